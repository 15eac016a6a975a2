// The history summariser: one model request that condenses the messages a
// trimmed prior conversation lost into a short summary, which the run loop
// then splices in front of what remains.
//
// The request goes through the transport's own request path
// (build_provider_request: the Anthropic API, an OpenAI-compatible endpoint
// with the chat-completions translation, Bedrock with SigV4, Vertex AI with
// its bearer token) and its reply is read as the Messages event stream, so
// every transport the model turn can talk to can also be summarised over. It
// has no retries, failover, budget accounting, usage totals or session
// events.
//
// summarize_history blocks: call it on a blocking-pool thread (the run loop
// hands it to vesko::co_offload); on an io thread of the runtime it returns
// an empty summary at once without sending anything. It ends within the total
// time-out (the options' total_timeout_ms when positive, else 120 s) and
// within about 50 ms of a cancellation of the options' cancel_token or of the
// session's cancel flag. It never throws and reports no error: every failure
// (unreachable endpoint, a status other than 200, an error event, a reply cut
// off, a time-out, a cancellation) gives an empty summary.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/crypto.hpp"

namespace vesko::query {

struct SessionOptions;
struct RunState;

// Where and how the summary request goes: the transport context of a run.
struct SummaryRoute {
    std::string url;    // Anthropic and OpenAI-compatible: base URL + endpoint path
    std::string model;  // the model asked for the summary (Bedrock path, Vertex AI URL)
    bool is_openai_compatible = false;
    bool is_bedrock = false;
    bool is_vertex = false;
    std::string aws_region;
    std::string aws_access_key_id;
    std::string aws_secret_access_key;
    std::string aws_session_token;
    std::string vertex_region;
    std::string vertex_project;
    std::string vertex_access_token;
    // The session's cancel flag (Session::Impl::cancel_requested), or null.
    const std::atomic<bool>* session_cancelled = nullptr;
};

// The route of a run as the run loop has set it up (URL, resolved model, AWS
// credentials, Vertex AI token, the session's cancel flag). Read while the
// run loop's coroutine is suspended in co_offload, or before it hands over.
SummaryRoute summary_route(const RunState& state);

// The route from the options alone, resolved as a run's start-up resolves
// it: the AWS credentials and region from the environment for Bedrock; for
// Vertex AI the service account of the environment, its region and project,
// and a freshly fetched token (a blocking request). A route whose
// credentials are missing leaves them empty, and the summary then fails.
// No session cancel flag.
SummaryRoute summary_route(const SessionOptions& options);

// The prompt text: the fixed instruction, the extra instructions when not
// empty ("\n\nAdditional instructions:\n" + them), "\n\n", the dropped JSON.
std::string summary_prompt(std::string_view dropped_json, std::string_view instructions);

// The Messages body of the summary request: model, max_tokens 1024,
// stream true, one user message holding the prompt.
nlohmann::json summary_request_body(std::string_view model, std::string_view dropped_json,
                                    std::string_view instructions);

// The total time-out of the summary request in milliseconds: the options'
// total_timeout_ms when positive, else 120000.
std::uint32_t summary_timeout_ms(const SessionOptions& options) noexcept;

// Summarises over the given route. See the header comment.
std::string summarize_history(const SessionOptions& options, const SummaryRoute& route,
                              std::string_view dropped_json, std::string_view instructions);

// The same over summary_route(options).
std::string summarize_history(const SessionOptions& options, std::string_view dropped_json,
                              std::string_view instructions);

// Summaries of the front of a conversation made by earlier runs of this
// process, so that a conversation trimmed run after run (a REPL's, a served
// session's) is summarised on from its latest summary, not from its start
// each time. A summary is found by the number of messages it covers and a
// digest of their texts, so a conversation that was edited or rewound never
// gets the summary of messages it no longer has. The 16 latest are kept;
// safe to call from any thread.
struct EarlierSummary {
    std::string text;        // empty when there is none
    std::size_t covers = 0;  // the messages it summarises: the first `covers`
};

// digests[i] is a SHA-256 digest of the first i message texts (chained: the
// digest before a text, then the text); one more entry than there are texts.
std::vector<vesko::crypto::Digest> prefix_digests(const std::vector<std::string>& message_texts);

// The remembered summary that covers the most messages, at most `limit`, of
// the conversation whose prefix digests are given; none when there is none.
EarlierSummary recall_summary(const std::vector<vesko::crypto::Digest>& digests, std::size_t limit);

// Remembers `text` as the summary of the first `covers` messages.
void remember_summary(const std::vector<vesko::crypto::Digest>& digests, std::size_t covers, std::string text);

// The messages to summarise up to `cut`, as a compact JSON array: the earlier
// summary, framed, as a user message when there is one, then the message
// texts from its end to `cut`.
std::string summary_input(const EarlierSummary& earlier, const std::vector<std::string>& message_texts,
                          std::size_t cut);

}  // namespace vesko::query

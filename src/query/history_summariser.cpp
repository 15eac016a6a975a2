/*
 * Sends one streamed model request that condenses dropped conversation messages into a summary,
 * and keeps a small process-wide memory of past summaries. A route comes either from a run's state
 * or from options alone. summarize_history builds the body, passes it through
 * build_provider_request, opens a ProviderStream and lets read_summary poll it in short slices,
 * folding text events through SummaryFold. prefix_digests, recall_summary, remember_summary and
 * summary_input let a later trim start from a remembered summary whose covered prefix still hashes
 * the same.
 */
#include "query/history_summariser.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "model_access/http_client.hpp"
#include "model_access/transport.hpp"
#include "model_access/vertex.hpp"
#include "base/text.hpp"
#include "query/compaction.hpp"
#include "os/environment.hpp"
#include "platform/async_runtime.hpp"
#include "query/cancellation_token.hpp"
#include "query/provider_request.hpp"
#include "query/provider_stream.hpp"
#include "query/run_loop.hpp"
#include "query/run_state.hpp"
#include "model_access/session_options.hpp"

namespace vesko::query {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kInstruction =
    "Summarize the following conversation history concisely (at most 300 words). Preserve key "
    "facts, decisions, file paths, code identifiers, and open tasks. Output ONLY the summary text.";
constexpr int kMaxTokens = 1024;
// Only the connect phase uses 30000 ms; the total limit is summary_timeout_ms, which falls back to
// kDefaultTotalTimeoutMs.
constexpr std::uint32_t kConnectTimeoutMs = 30000;
constexpr std::uint32_t kDefaultTotalTimeoutMs = 120000;
// How long one read waits before the cancel flags and the deadline are
// looked at again.
constexpr std::int64_t kPollSliceMs = 50;

// An unset variable and a set but empty one both give an empty string, so callers fall through to
// their next source either way.
std::string env_or_empty(const char* name) {
    std::string value;
    if (!os::get_env(name, value)) return {};
    return value;
}

// Either flag stops the summary: the session's own cancel flag, read with acquire ordering, or the
// options' cancel token. A null pointer for either counts as not cancelled.
bool cancelled(const SessionOptions& options, const SummaryRoute& route) {
    if (route.session_cancelled != nullptr && route.session_cancelled->load(std::memory_order_acquire)) {
        return true;
    }
    return options.cancel_token && options.cancel_token->is_cancelled();
}

// Bedrock is tested before OpenAI-compatible, so a route with both set reads as Bedrock. Vertex AI
// and the plain API both fall to the Messages kind.
ProviderStream::Kind stream_kind(const SummaryRoute& route) {
    if (route.is_bedrock) return ProviderStream::Kind::bedrock;
    if (route.is_openai_compatible) return ProviderStream::Kind::openai;
    return ProviderStream::Kind::messages;
}

// Collects the text of the reply's text blocks from the Messages events.
struct SummaryFold {
    // more keeps reading, stop marks a complete reply, and error abandons the reply.
    enum class Step { more, stop, error };

    std::string text;

    Step feed(const http::SseEvent& event) {
        // The parse does not throw on bad JSON. A malformed event is skipped unless its SSE event
        // name alone is error or message_stop.
        const json data = json::parse(event.data, nullptr, false);
        std::string name = event.event;
        // The name comes from the SSE event field, else from the JSON type member, so streams that
        // tag events only inside their data still fold.
        if (name.empty() && data.is_object()) {
            const auto type = data.find("type");
            if (type != data.end() && type->is_string()) name = type->get<std::string>();
        }
        if (name == "error") return Step::error;
        if (name == "message_stop") return Step::stop;
        if (!data.is_object()) return Step::more;
        // Text can arrive in a text block's start event and in its text_delta events. Both are
        // appended in arrival order; blocks of any other type add nothing.
        if (name == "content_block_start") {
            const auto block = data.find("content_block");
            if (block != data.end() && block->is_object() && block->value("type", "") == "text") {
                const auto start_text = block->find("text");
                if (start_text != block->end() && start_text->is_string()) {
                    text += start_text->get_ref<const std::string&>();
                }
            }
        } else if (name == "content_block_delta") {
            const auto delta = data.find("delta");
            if (delta != data.end() && delta->is_object() && delta->value("type", "") == "text_delta") {
                const auto piece = delta->find("text");
                if (piece != delta->end() && piece->is_string()) {
                    text += piece->get_ref<const std::string&>();
                }
            }
        }
        return Step::more;
    }
};

// Reads the reply until message_stop, an error, the end of the stream, the
// deadline or a cancellation. The summary, or empty.
std::string read_summary(ProviderStream& stream, const SessionOptions& options,
                         const SummaryRoute& route, Clock::time_point deadline) {
    SummaryFold fold;
    bool stopped = false;
    for (;;) {
        const auto now = Clock::now();
        // The underlying stream is closed before giving up, so the exchange does not run on after
        // the summary is abandoned.
        if (cancelled(options, route) || now >= deadline) {
            stream.stream->close();
            return {};
        }
        // The wait is clamped to 1..50 ms, so flags and deadline are checked at least every slice,
        // and it never becomes 0 while time remains. For example, 180 ms left waits 50 ms, and 20
        // ms left waits 20 ms.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        std::optional<http::SseEvent> event =
            stream.next(static_cast<std::uint32_t>(std::clamp<std::int64_t>(left, 1, kPollSliceMs)));
        if (!event) {
            // No event while still streaming only means the slice ran out; the loop goes round to
            // check the flags and the deadline again.
            if (stream.stream->status() == http::StreamStatus::streaming) continue;
            // Ended between the read and the status check: what is queued is all.
            event = stream.next(0);
            if (!event) break;
        }
        const SummaryFold::Step step = fold.feed(*event);
        // An error event discards any text already gathered.
        if (step == SummaryFold::Step::error) return {};
        if (step == SummaryFold::Step::stop) {
            stopped = true;
            break;
        }
    }
    // Only a complete reply with status 200 counts; a cut-off summary would
    // misstate what was dropped.
    if (!stopped) return {};
    if (stream.stream->http_status() != 200) return {};
    const auto status = stream.stream->status();
    // A reply that reached message_stop is still rejected if the stream ended as failed or
    // aborted.
    if (status == http::StreamStatus::failed || status == http::StreamStatus::aborted) return {};
    return std::move(fold.text);
}

}  // namespace

// Copies the run's already resolved route field by field, with no environment or network access.
// The cancel flag is a pointer into the session's Impl and stays valid only while that Impl lives.
SummaryRoute summary_route(const RunState& state) {
    SummaryRoute route;
    route.url = state.url;
    route.model = state.model;
    route.is_openai_compatible = state.is_openai_compatible;
    route.is_bedrock = state.is_bedrock;
    route.is_vertex = state.is_vertex;
    route.aws_region = state.aws_region;
    route.aws_access_key_id = state.aws_access_key_id;
    route.aws_secret_access_key = state.aws_secret_access_key;
    route.aws_session_token = state.aws_session_token;
    route.vertex_region = state.vertex.region;
    route.vertex_project = state.vertex.project;
    route.vertex_access_token = state.vertex.access_token;
    if (state.impl != nullptr) route.session_cancelled = &state.impl->cancel_requested;
    return route;
}

SummaryRoute summary_route(const SessionOptions& options) {
    SummaryRoute route;
    const std::string& transport = options.transport;
    std::string base = options.base_url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    route.url = base + std::string(model_transport::endpoint_path(transport));
    route.model = options.model;
    // An empty model falls back to the transport's default model.
    if (route.model.empty()) route.model = std::string(default_model_for_transport(transport));
    route.is_openai_compatible = model_transport::is_openai_compatible(transport);
    route.is_bedrock = model_transport::is_bedrock(transport);
    route.is_vertex = model_transport::is_vertex(transport);

    if (route.is_bedrock) {
        route.aws_access_key_id = env_or_empty("AWS_ACCESS_KEY_ID");
        route.aws_secret_access_key = env_or_empty("AWS_SECRET_ACCESS_KEY");
        route.aws_session_token = env_or_empty("AWS_SESSION_TOKEN");
        // The region is taken from the options, then AWS_REGION, then AWS_DEFAULT_REGION, then
        // us-east-1.
        route.aws_region = options.aws_region;
        if (route.aws_region.empty()) route.aws_region = env_or_empty("AWS_REGION");
        if (route.aws_region.empty()) route.aws_region = env_or_empty("AWS_DEFAULT_REGION");
        if (route.aws_region.empty()) route.aws_region = "us-east-1";
    }
    // Each failed step returns early with the Vertex AI token empty, which makes summarize_history
    // send nothing. If only the token fetch fails, region and project are still set.
    if (route.is_vertex) {
        const std::string credentials = google_credentials_json();
        if (credentials.empty()) return route;
        auto account = providers::vertex::parse_service_account(credentials);
        if (!account) return route;
        auto location = providers::vertex::resolve_location(options.vertex_region,
                                                            options.vertex_project, *account);
        if (!location) return route;
        route.vertex_region = location->region;
        route.vertex_project = location->project;
        // The current time is given to fetch_vertex_token in whole Unix seconds.
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        auto token = fetch_vertex_token(*account, now);
        if (token) route.vertex_access_token = std::move(*token);
    }
    return route;
}

std::string summary_prompt(std::string_view dropped_json, std::string_view instructions) {
    std::string prompt(kInstruction);
    if (!instructions.empty()) {
        prompt += "\n\nAdditional instructions:\n";
        prompt += instructions;
    }
    prompt += "\n\n";
    prompt += dropped_json;
    return prompt;
}

json summary_request_body(std::string_view model, std::string_view dropped_json,
                          std::string_view instructions) {
    json message = {{"role", "user"}, {"content", summary_prompt(dropped_json, instructions)}};
    return json{{"model", std::string(model)},
                {"max_tokens", kMaxTokens},
                {"stream", true},
                {"messages", json::array({std::move(message)})}};
}

std::uint32_t summary_timeout_ms(const SessionOptions& options) noexcept {
    if (options.total_timeout_ms > 0) return static_cast<std::uint32_t>(options.total_timeout_ms);
    return kDefaultTotalTimeoutMs;
}

std::string summarize_history(const SessionOptions& options, const SummaryRoute& route,
                              std::string_view dropped_json, std::string_view instructions) {
    try {
        // A blocking exchange must never hold an io thread of the runtime.
        if (async_runtime::in_io_thread) return {};
        // An empty model means no usable route, so nothing is sent.
        if (route.model.empty() || cancelled(options, route)) return {};

        // One total bounds both the HTTP request's timeout_ms and read_summary's deadline. That
        // deadline starts counting here, before connecting.
        const std::uint32_t timeout_ms = summary_timeout_ms(options);
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        const json body = summary_request_body(route.model, dropped_json, instructions);

        http::Request request;
        request.method = "POST";
        request.connect_timeout_ms = kConnectTimeoutMs;
        request.timeout_ms = timeout_ms;
        ProviderRequestInputs in{.request = request,
                                 .body = body,
                                 .model = route.model,
                                 .options = options,
                                 .is_bedrock = route.is_bedrock,
                                 .is_vertex = route.is_vertex,
                                 .is_openai_compatible = route.is_openai_compatible,
                                 .aws_region = route.aws_region,
                                 .aws_access_key_id = route.aws_access_key_id,
                                 .aws_secret_access_key = route.aws_secret_access_key,
                                 .aws_session_token = route.aws_session_token,
                                 .vertex_region = route.vertex_region,
                                 .vertex_project = route.vertex_project,
                                 .vertex_access_token = route.vertex_access_token,
                                 .url = route.url};
        // If the provider request cannot be built from these inputs, nothing is sent.
        if (!build_provider_request(in)) return {};
        // Vertex AI without a token would only be refused.
        if (route.is_vertex && route.vertex_access_token.empty()) return {};

        std::unique_ptr<ProviderStream> stream =
            ProviderStream::open(request, stream_kind(route), route.model);
        // A stream that failed to open gives an empty summary, like every other failure.
        if (!stream || !stream->stream) return {};
        return read_summary(*stream, options, route, deadline);
    } catch (...) {
        return {};
    }
}

std::string summarize_history(const SessionOptions& options, std::string_view dropped_json,
                              std::string_view instructions) {
    // The io-thread and cancel checks come before summary_route, because resolving a Vertex AI
    // route makes a blocking token request itself.
    try {
        if (async_runtime::in_io_thread) return {};
        if (options.cancel_token && options.cancel_token->is_cancelled()) return {};
        return summarize_history(options, summary_route(options), dropped_json, instructions);
    } catch (...) {
        return {};
    }
}

namespace {

// covers is the number of leading messages summarised. digest is prefix_digests()[covers] of the
// conversation the summary was made from, which recall_summary compares against.
struct RememberedSummary {
    std::size_t covers = 0;
    crypto::Digest digest{};
    std::string text;
};

// At most 16 entries are kept; remember_summary drops the oldest first.
constexpr std::size_t kRememberedSummaries = 16;

// Function-local statics are created on first use with thread-safe initialisation, and this mutex
// guards every access to the list.
std::mutex& memory_mutex() {
    static std::mutex m;
    return m;
}

std::deque<RememberedSummary>& remembered() {
    static std::deque<RememberedSummary> list;
    return list;
}

}  // namespace

std::vector<crypto::Digest> prefix_digests(const std::vector<std::string>& message_texts) {
    std::vector<crypto::Digest> digests;
    digests.reserve(message_texts.size() + 1);
    // digests[0] is the SHA-256 of nothing. Each later entry hashes the previous 32-byte digest
    // followed by the text, so entry i changes with the order or content of any of the first i
    // texts. Three texts give four digests.
    digests.push_back(crypto::sha256(std::string_view()));
    for (const std::string& text : message_texts) {
        crypto::Sha256 hasher;
        hasher.update(digests.back().data(), digests.back().size());
        hasher.update(text);
        digests.push_back(hasher.finish());
    }
    return digests;
}

EarlierSummary recall_summary(const std::vector<crypto::Digest>& digests, std::size_t limit) {
    EarlierSummary best;
    std::lock_guard<std::mutex> lock(memory_mutex());
    for (const RememberedSummary& entry : remembered()) {
        // covers must be at least 1, no more than limit, and a valid index. For example, with 5
        // messages (6 digests) and limit 4, entries covering 3 and 4 both qualify if their digests
        // match, and 4 wins.
        if (entry.covers == 0 || entry.covers > limit || entry.covers >= digests.size()) continue;
        // Only strictly greater coverage replaces the best, so among entries with equal coverage
        // the oldest in the list is kept.
        if (digests[entry.covers] != entry.digest || entry.covers <= best.covers) continue;
        best.text = entry.text;
        best.covers = entry.covers;
    }
    return best;
}

void remember_summary(const std::vector<crypto::Digest>& digests, std::size_t covers, std::string text) {
    // Zero coverage, coverage beyond the messages, or empty text is not remembered. The same
    // prefix remembered twice takes two slots.
    if (covers == 0 || covers >= digests.size() || text.empty()) return;
    std::lock_guard<std::mutex> lock(memory_mutex());
    auto& list = remembered();
    list.push_back(RememberedSummary{covers, digests[covers], std::move(text)});
    while (list.size() > kRememberedSummaries) list.pop_front();
}

// For example, with a summary covering 3 messages, cut 5 and six texts, the result is "[" + framed
// summary + "," + text 3 + "," + text 4 + "]". A summary covering more than cut is ignored, and
// the array starts from message 0.
std::string summary_input(const EarlierSummary& earlier, const std::vector<std::string>& message_texts,
                          std::size_t cut) {
    std::vector<std::string> parts;
    std::size_t from = 0;
    if (!earlier.text.empty() && earlier.covers <= cut) {
        // The -1 indent gives compact output, so the framed summary is one array element like each
        // message text.
        parts.push_back(text::safe_json_dump(
            json{{"role", "user"}, {"content", compaction::framed_summary(earlier.text)}}, -1));
        from = earlier.covers;
    }
    cut = std::min(cut, message_texts.size());
    std::string out = "[";
    for (const std::string& part : parts) out += part;
    for (std::size_t i = from; i < cut; ++i) {
        if (out.size() > 1) out += ',';
        // Each text is spliced in verbatim, so it must already be one JSON value. The size check
        // puts a comma before every element but the first, including the first text after a
        // summary.
        out += message_texts[i];
    }
    out += ']';
    return out;
}

}  // namespace vesko::query

// The state of one engine run, owned by the run loop's coroutine frame and
// lent by reference to the model turn and the tool step for the duration of
// each await. Everything here is touched only on the session's strand.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "diagnostics/span.hpp"
#include "diagnostics/trace_context.hpp"
#include "model_access/vertex.hpp"
#include "query/conversation.hpp"
#include "query/model_turn.hpp"
#include "query/session.hpp"

namespace vesko::query {

// Result of a model turn or a tool step. On aborted and failed the step has
// already reported (and ended the session); the loop then ends silently.
enum class TurnOutcome : std::uint8_t { continue_ = 0, aborted = 1, failed = 2 };

// Vertex AI access of a run, filled by the run loop's set-up.
struct VertexState {
    std::string region;
    std::string project;
    std::string access_token;
    providers::vertex::ServiceAccount account;
};

struct RunState {
    RunState(Session::Impl* session_impl, Session::Options opts, boost::asio::any_io_executor ex)
        : impl(session_impl),
          options(std::move(opts)),
          reporter(session_impl),
          wakes(session_impl),
          executor(std::move(ex)),
          run_span("agent.classic.run") {}
    RunState(const RunState&) = delete;
    RunState& operator=(const RunState&) = delete;

    Session::Impl* impl;      // the session's shared state (cancel flag, usage, history)
    Session::Options options;  // the run's own copy
    RunReporter reporter;      // every event and terminal report of the run
    // Held by the model turn while it folds the events at hand, released
    // before every wait (the model turn's, the tool step's) and at the end.
    WakeHold wakes;
    boost::asio::any_io_executor executor;  // the session's strand: timers and posts go here
    // Correlation ids of the run; re-installed on the io thread after every
    // resumption of the run's coroutines.
    trace::TraceContext trace_context;

    trace::Span run_span;                  // "agent.classic.run"
    std::optional<trace::Span> turn_span;  // "agent.classic.turn", one per turn

    // Transport.
    std::string base;  // base_url without trailing "/"
    bool is_openai_compatible = false;
    bool is_bedrock = false;
    bool is_vertex = false;
    std::string url;  // base + endpoint path of the transport
    std::string aws_access_key_id;
    std::string aws_secret_access_key;
    std::string aws_session_token;
    std::string aws_region;
    VertexState vertex;

    // Conversation and request contents. `conversation` holds every message
    // of the run, the prior conversation whole, and is what the session
    // stores; `window` says which part of it the requests send.
    nlohmann::json conversation = nlohmann::json::array();
    RequestWindow window;
    std::string model;  // options.model, or the transport's default when empty
    // The offered tools as the compact JSON array the requests send (what
    // safe_json_dump writes for their parsed schemas); empty when none.
    std::string tools_text;
    std::set<std::string> offered_names;
    // The compact JSON text of each message as the latest request sent it
    // (filled by each model turn; only the final reply's store reads it),
    // and whether those are the texts of the whole conversation unchanged.
    std::vector<std::string> message_texts;
    bool texts_are_conversation = false;

    // Turn budget.
    std::int64_t ceiling = 0;
    std::int64_t turn_limit = 0;
    std::int32_t turn_index = 0;  // turns begun
    bool tools_withheld = false;  // this turn is a tool-free wrap-up turn
    bool wrap_up_used = false;
    bool halt_requested = false;  // set by the tool step; cleared before each step
    bool halt_applied = false;
    std::uint64_t refused_calls = 0;  // set by the tool step; cleared before each step

    ReplyState reply;  // filled by each model turn, emptied at its start
};

// One model turn: builds and sends the request, folds the streamed reply into
// state.reply and books usage. Ends the session itself on aborted/failed.
boost::asio::awaitable<TurnOutcome> model_turn(RunState& state);

// One tool step: appends the assistant message of state.reply, runs every
// tool call through options.dispatch off the io thread, and appends one user
// message of tool results. Ends the session aborted on cancellation.
boost::asio::awaitable<TurnOutcome> tool_step(RunState& state);

// Re-installs the run's trace context on the current thread. The session's
// executor does this before every handler it runs; code that resumes on
// another executor calls it itself.
inline void reinstall_trace_context(const RunState& state) {
    trace::set_context(state.trace_context);
}

}  // namespace vesko::query

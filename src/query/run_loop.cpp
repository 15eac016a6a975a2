/*
 * Drives one session run as a coroutine on the session's strand. It derives the provider context
 * from the options and checks the credentials each transport needs, ending with a configuration
 * error before any request when they are missing. It then loads the prior conversation, trimming
 * and summarising its oldest part when it is over the history budget, appends the prompt and
 * normalises the tool schemas. The loop alternates model_turn and tool_step over the shared
 * RunState until a final reply is stored and reported done, a cancellation aborts, a step fails or
 * the turn budget runs out. The budget can grow adaptively up to turn_ceiling, be capped by a
 * runaway halt, or get one last tool-free wrap-up turn carrying kWrapUpNote.
 */
#include "query/run_loop.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "diagnostics/trace.hpp"
#include "query/loopback_url.hpp"
#include "model_access/transport.hpp"
#include "model_access/vertex.hpp"
#include "os/environment.hpp"
#include "base/env_int.hpp"
#include "base/json_scan.hpp"
#include "base/text.hpp"
#include "query/admission.hpp"
#include "query/compaction.hpp"
#include "query/conversation.hpp"
#include "query/history_summariser.hpp"
#include "query/model_turn.hpp"
#include "query/provider_request.hpp"
#include "query/offload.hpp"
#include "query/prompt_content.hpp"
#include "query/run_state.hpp"

namespace vesko::query {

const char* const kWrapUpNote =
    "[system] You have reached the maximum number of steps for this task and no further tools "
    "are available. Do NOT attempt any more tool calls. Using ONLY what you have already "
    "gathered, write your complete final answer now. If the work is only partial, clearly "
    "summarize what you found, what still remains, and any blockers.";

namespace {

using nlohmann::json;

using vesko::trace::kInfo;
using vesko::trace::kWarn;
using vesko::trace::kError;

// Returns an empty string both when the variable is unset and when it is set but empty; callers
// treat the two the same.
std::string env_or_empty(const char* name) {
    std::string value;
    if (!os::get_env(name, value)) return {};
    return value;
}

// Only queues an engine-error event through the reporter; it does not end the run, so callers
// follow it with finish_once.
void push_error(RunState& st, std::string text) {
    Session::Event e;
    e.kind = Session::Event::kEngineError;
    e.text = std::move(text);
    st.reporter.push(std::move(e));
}

// Ends the run with a configuration error (no model request was sent).
void fail_configuration(RunState& st, std::string message) {
    st.run_span.ok = false;
    push_error(st, std::move(message));
    // finish_once takes effect once per reporter, so any later terminal report of the same run is
    // ignored.
    st.reporter.finish_once(Session::State::errored, kReasonConfiguration);
}

// Adds the note as a text block to the last message when that is a user message with array
// content, rather than adding a second consecutive user message; otherwise (empty conversation,
// assistant last, string content) it appends a new user message holding only the note.
void append_wrap_up_note(json& conversation) {
    json block = {{"type", "text"}, {"text", kWrapUpNote}};
    if (!conversation.empty()) {
        json& last = conversation.back();
        if (last.is_object()) {
            auto role = last.find("role");
            auto content = last.find("content");
            if (role != last.end() && role->is_string() && *role == "user" &&
                content != last.end() && content->is_array()) {
                content->push_back(std::move(block));
                return;
            }
        }
    }
    conversation.push_back(json{{"role", "user"}, {"content", json::array({std::move(block)})}});
}

// The start-of-run budget of a prior conversation.
std::uint64_t history_budget(const RunState& st) {
    // An explicit option wins: a negative value gives 0, which disables trimming at the caller
    // through its budget > 0 test, and a positive value is used as is. Only 0 falls through to the
    // defaults.
    if (st.options.context_budget_tokens != 0) {
        return st.options.context_budget_tokens < 0
                   ? 0
                   : static_cast<std::uint64_t>(st.options.context_budget_tokens);
    }
    // With no explicit budget, an OpenAI-compatible transport on a loopback base URL gets 110000
    // tokens and every other transport gets 160000.
    if (st.is_openai_compatible &&
        vesko::mcp_client::is_loopback_url(st.options.base_url)) {
        return 110000;
    }
    return 160000;
}

// The summary of the messages the requests leave out (the first
// st.window.from of the conversation, whose texts are given), made on the
// blocking pool. A summary an earlier run made of the front of the same
// conversation is taken up: only the messages after it are summarised with
// it, or none when it covers them all. Empty when no summary could be made.
boost::asio::awaitable<std::string> summarise_left_out(RunState& st, const std::vector<std::string>& texts) {
    // cut is the number of leading messages the requests leave out; texts[0..cut) are their
    // serialised forms.
    const std::size_t cut = st.window.from;
    // Digests of the conversation prefixes key the summary cache, so a stored summary that covers
    // exactly cut messages is returned without a model call.
    const std::vector<crypto::Digest> digests = prefix_digests(texts);
    const EarlierSummary earlier = recall_summary(digests, cut);
    if (!earlier.text.empty() && earlier.covers == cut) co_return earlier.text;

    std::string instructions;
    // A throwing summary_instructions callback counts as no instructions rather than failing the
    // run.
    if (st.options.summary_instructions) {
        try {
            instructions = st.options.summary_instructions();
        } catch (...) {
            instructions.clear();
        }
    }
    // The text handed to the summariser is built by summary_input from the earlier summary and the
    // left-out texts.
    const std::string left_out = summary_input(earlier, texts, cut);
    std::string summary;
    const Session::Options& opts = st.options;
    const trace::TraceContext& ctx = st.trace_context;
    const SummaryRoute route = summary_route(st);
    // The lambda captures locals by reference; they stay valid because the coroutine frame is
    // suspended, not destroyed, until the offloaded call finishes.
    co_await vesko::co_offload([&ctx, &opts, &route, &left_out, &instructions, &summary] {
        // Installs the run's trace context on the pool thread for the length of the call.
        trace::ContextScope scope(ctx);
        try {
            // Any exception from the summariser becomes an empty summary, handled below.
            summary = summarize_history(opts, route, left_out, instructions);
        } catch (...) {
            summary.clear();
        }
    });
    // On failure the earlier summary is returned as is, which may itself be empty, leaving the
    // window with no summary.
    if (summary.empty()) co_return earlier.text;
    // Only a fresh summary is remembered and reported; exceptions from on_compacted are dropped.
    remember_summary(digests, cut, summary);
    if (st.options.on_compacted) {
        try {
            st.options.on_compacted(summary);
        } catch (...) {
        }
    }
    co_return summary;
}

}  // namespace

std::int64_t turn_ceiling(const Session::Options& options) {
    // m is max_turns floored at 1, and the default is 64*m but at least 512: max_turns 10 gives
    // max(640, 512) = 640, max_turns 4 gives 512.
    const std::int64_t m = std::max<std::int64_t>(options.max_turns, 1);
    const std::int64_t def = std::max<std::int64_t>(64 * m, 512);
    return env_int_clamped("VESKO_MAX_TURNS_CEILING", def, m, 1000000);
}

std::string_view default_model_for_transport(std::string_view transport) noexcept {
    // Only OpenAI-compatible transports have a default; every other transport gets an empty view,
    // which run_session turns into a configuration error.
    if (model_transport::is_openai_compatible(transport)) return "gpt-4o-mini";
    return {};
}

boost::asio::awaitable<void> run_session(Session::Impl* impl, Session::Options options) {
    boost::asio::any_io_executor executor;
    executor = co_await boost::asio::this_coro::executor;
    RunState st(impl, std::move(options), std::move(executor));
    // The trace context comes from the options; Session::open fills it with a root context when
    // the caller gave none.
    st.trace_context = st.options.trace_context;
    st.run_span.set_attribute("model", st.options.model);
    st.run_span.set_attribute("transport", st.options.transport);

    // Provider context.
    st.base = st.options.base_url;
    while (!st.base.empty() && st.base.back() == '/') st.base.pop_back();
    const std::string& transport = st.options.transport;
    st.is_openai_compatible = model_transport::is_openai_compatible(transport);
    st.is_bedrock = model_transport::is_bedrock(transport);
    st.is_vertex = model_transport::is_vertex(transport);
    st.url = st.base + std::string(model_transport::endpoint_path(transport));
    st.aws_region = st.options.aws_region;
    if (st.is_bedrock) {
        // Only Bedrock signs with the AWS credentials and region.
        st.aws_access_key_id = env_or_empty("AWS_ACCESS_KEY_ID");
        st.aws_secret_access_key = env_or_empty("AWS_SECRET_ACCESS_KEY");
        st.aws_session_token = env_or_empty("AWS_SESSION_TOKEN");
        // Region order: the explicit option, then AWS_REGION, then AWS_DEFAULT_REGION, then
        // us-east-1.
        if (st.aws_region.empty()) st.aws_region = env_or_empty("AWS_REGION");
        if (st.aws_region.empty()) st.aws_region = env_or_empty("AWS_DEFAULT_REGION");
        if (st.aws_region.empty()) st.aws_region = "us-east-1";
        // Registered with the session so engine-error texts have them redacted; the access key id
        // is not registered.
        impl->secrets.add(st.aws_secret_access_key);
        impl->secrets.add(st.aws_session_token);
    }

    // Checked only after the environment is read; a missing session token alone is not an error.
    if (st.is_bedrock && (st.aws_access_key_id.empty() || st.aws_secret_access_key.empty())) {
        fail_configuration(st, "bedrock: AWS_ACCESS_KEY_ID / AWS_SECRET_ACCESS_KEY not set");
        co_return;
    }

    // An empty model falls back to a model of the transport's own family; a
    // transport without a sensible default is a configuration error rather
    // than a request the provider is certain to refuse.
    st.model = st.options.model;
    if (st.model.empty()) st.model = std::string(default_model_for_transport(transport));
    if (st.model.empty()) {
        fail_configuration(st, "session: no model configured for transport \"" +
                                   (transport.empty() ? std::string("anthropic") : transport) +
                                   "\"; set a model name");
        co_return;
    }

    // A region that cannot stand in the endpoint's host name is said as such,
    // not as a request that failed to build.
    if (st.is_bedrock && bedrock_stream_url(st.aws_region, st.model).empty()) {
        // The region is sanitised as UTF-8 before it is echoed back in the message.
        fail_configuration(st, "bedrock: '" + vesko::text::sanitize_utf8(st.aws_region).text +
                                   "' is not an AWS region name (--aws-region, AWS_REGION or AWS_DEFAULT_REGION)");
        co_return;
    }

    if (st.is_vertex) {
        // Credentials, service-account parsing and location resolution each fail fast with their
        // own message before any token request is made.
        const std::string credentials = google_credentials_json();
        if (credentials.empty()) {
            fail_configuration(st, "vertex: GOOGLE_APPLICATION_CREDENTIALS[_JSON] not set / unreadable");
            co_return;
        }
        auto account = providers::vertex::parse_service_account(credentials);
        if (!account) {
            fail_configuration(st, std::string("vertex: bad service-account JSON (") +
                                       providers::vertex::auth_error_name(account.error()) + ")");
            co_return;
        }
        st.vertex.account = std::move(*account);
        auto location = providers::vertex::resolve_location(
            st.options.vertex_region, st.options.vertex_project, st.vertex.account);
        if (!location) {
            fail_configuration(st, location.error());
            co_return;
        }
        st.vertex.region = location->region;
        st.vertex.project = location->project;
        std::string token;
        // token_error starts as a generic message that the offloaded fetch replaces with the
        // outcome's error; an empty token after the await ends the run, whether or not the fetch
        // reported success.
        std::string token_error = "vertex: token request failed";
        const providers::vertex::ServiceAccount& account_ref = st.vertex.account;
        const trace::TraceContext& ctx = st.trace_context;
        co_await vesko::co_offload([&ctx, &account_ref, &token, &token_error] {
            trace::ContextScope scope(ctx);
            // The current Unix time in whole seconds is what the token fetch receives.
            const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
            auto outcome = fetch_vertex_token(account_ref, now);
            if (outcome) {
                token = std::move(*outcome);
            } else {
                token_error = outcome.error();
            }
        });
        if (token.empty()) {
            fail_configuration(st, token_error);
            co_return;
        }
        st.vertex.access_token = std::move(token);
        // The access token is registered for redaction like the AWS secrets.
        impl->secrets.add(st.vertex.access_token);
    }

    // Conversation. The keeper stores it on every road but the final reply,
    // before the terminal state is published.
    HistoryKeeper keeper(*impl, st.conversation);
    // Installed only here, so the configuration failures above end the run with no conversation
    // stored.
    st.reporter.before_finish = [&keeper] { keeper.store(); };

    // The prior conversation is kept whole; when it is over the history
    // budget, the requests leave out its oldest part, which is summarised.
    if (!st.options.history_json.empty()) {
        json prior = vesko::text::parse_json_lenient(st.options.history_json);
        // A prior history that does not parse to an array is dropped, and the emptiness test below
        // then skips trimming.
        if (prior.is_array()) st.conversation = std::move(prior);
        const std::uint64_t budget = history_budget(st);
        // Tokens are estimated as bytes / 4: a 700000-byte history is about 175000 tokens, over
        // the 160000 default, so a cut is tried; each message's estimate uses the same ratio.
        if (budget > 0 && st.options.history_json.size() / 4 > budget && !st.conversation.empty()) {
            std::vector<std::string> texts;
            std::vector<std::uint64_t> estimates;
            texts.reserve(st.conversation.size());
            estimates.reserve(st.conversation.size());
            for (const json& message : st.conversation) {
                texts.push_back(text::safe_json_dump(message, -1));
                estimates.push_back(texts.back().size() / 4);
            }
            // trim_cut decides how many leading messages the requests omit; 0 means nothing is
            // left out.
            st.window.from = compaction::trim_cut(st.conversation, estimates, budget);
            // Without summarize_trimmed the cut part is simply left out of the requests, with no
            // summary in its place.
            if (st.window.from > 0 && st.options.summarize_trimmed) {
                st.window.summary = co_await summarise_left_out(st, texts);
            }
        }
    }
    if (st.options.append_prompt) {
        json content = json::parse(build_user_content(st.options.prompt, st.options.images), nullptr, false);
        // The prompt and its images become a new user message after the whole prior conversation.
        st.conversation.push_back(json{{"role", "user"}, {"content", std::move(content)}});
    }

    // Each schema as the requests send it: a text already in the serializer's
    // form (the built-in ones are) goes as written; any other is parsed and
    // written out again, and one that does not parse is left out.
    std::vector<std::string> tool_texts;
    tool_texts.reserve(st.options.tool_schemas.size());
    for (const std::string& schema : st.options.tool_schemas) {
        if (vesko::text::json_is_dump_form(schema)) {
            std::string name;  // only an object's string member counts
            // Dump-form texts skip parsing; the name is read by scanning, and only when the text
            // is an object whose name member is a JSON string.
            if (schema.front() == '{' && vesko::text::json_string(vesko::text::json_member(schema, "name"), name)) {
                st.offered_names.insert(std::move(name));
            }
            tool_texts.push_back(schema);
            continue;
        }
        // Other texts are parsed with exceptions off, and one that does not parse is dropped from
        // both the offer and offered_names.
        json parsed = json::parse(schema, nullptr, false);
        if (parsed.is_discarded()) continue;
        if (parsed.is_object()) {
            auto name = parsed.find("name");
            if (name != parsed.end() && name->is_string()) st.offered_names.insert(name->get<std::string>());
        }
        tool_texts.push_back(vesko::text::safe_json_dump(parsed, -1));
    }
    // tools_text stays empty when no schema survives.
    if (!tool_texts.empty()) st.tools_text = join_json_array(tool_texts);

    st.ceiling = turn_ceiling(st.options);
    // The loop starts with max_turns as its limit; the ceiling bounds only adaptive growth.
    st.turn_limit = st.options.max_turns;

    for (;;) {
        const std::int32_t i = st.turn_index;
        // turn_index is raised before the limit test, so the pass that breaks leaves it one past
        // the turns run: with limit 3, turns 1 to 3 run and the fourth pass sets it to 4 and
        // breaks.
        st.turn_index = i + 1;
        if (i >= st.turn_limit) break;  // turn budget exhausted

        st.turn_span.emplace("agent.classic.turn");
        st.turn_span->set_attribute("turn.index", st.turn_index);
        st.turn_span->set_attribute("model", st.model);
        if (trace::enabled(kInfo)) {
            trace::log(kInfo, "engine",
                       "turn " + std::to_string(st.turn_index) + "/" + std::to_string(st.turn_limit) +
                           " model=" + st.model + " msgs=" + std::to_string(st.conversation.size()));
        }
        // Cancellation is checked at the start of each turn, after the turn span is opened.
        if (impl->cancel_requested.load()) {
            st.reporter.finish_once(Session::State::aborted, kReasonNone);
            co_return;
        }
        // tools_withheld is never cleared in this loop, so every later turn also gets the note.
        if (st.tools_withheld) {
            append_wrap_up_note(st.conversation);
            if (trace::enabled(kInfo)) {
                trace::log(kInfo, "engine",
                           "adaptive budget hit ceiling; forcing a tool-free wrap-up turn so the run "
                           "converges Done, not Errored");
            }
        }

        // The reply is reset before each turn; on any outcome but continue_ the model turn has
        // already ended the session, so the loop returns silently.
        st.reply = ReplyState{};
        TurnOutcome turn = TurnOutcome::failed;
        turn = co_await model_turn(st);
        if (turn != TurnOutcome::continue_) co_return;

        ReplyState& reply = st.reply;
        const bool cut = reply.stop_reason == "max_tokens";
        // In a reply cut at the output limit, calls that look complete are marked truncated and
        // get a placeholder input, while calls already truncated or holding partial JSON keep
        // theirs.
        if (cut) {
            for (ToolCall& call : reply.tool_calls) {
                if (!call.truncated && !call.saw_partial_json) {
                    call.truncated = true;
                    call.input = truncated_tool_input();
                }
            }
            if (reply.tool_calls.empty()) {
                // A reply cut by the output limit is continued in the next turn.
                if (append_assistant_message(st.conversation, reply, true)) continue;
            }
        }

        // The reply is final when there is nothing to run, no dispatcher, or a natural stop from
        // the provider, even when tool calls came with it.
        const bool final_reply = reply.tool_calls.empty() || !st.options.dispatch ||
                                 reply.stop_reason == "end_turn" ||
                                 reply.stop_reason == "stop_sequence";
        if (final_reply) {
            // The unrun calls are still reported as tool-call events so the caller sees them.
            for (const ToolCall& call : reply.tool_calls) {
                Session::Event e;
                e.kind = Session::Event::kToolCall;
                e.text = text::safe_json_dump(call.input, -1);
                e.name = call.name;
                e.id = call.id;
                st.reporter.push(std::move(e));
            }
            // The calls of a final reply never ran: the stored message keeps
            // only its thinking and text, so that the history stays one the
            // provider accepts (every tool_use needs a tool_result).
            append_assistant_message(st.conversation, reply, false);
            // A turn whose request sent the whole conversation unchanged
            // left the text of every message; only the reply's own message
            // is new. Otherwise the whole conversation is serialised.
            std::vector<std::string>& texts = st.message_texts;
            // Texts not taken from the whole conversation are all rebuilt; when exactly one
            // message, the reply, is new, only it is serialised; any other size mismatch rebuilds
            // all; equal sizes reuse the texts as they are.
            if (!st.texts_are_conversation) {
                texts.clear();
                for (const json& message : st.conversation) texts.push_back(text::safe_json_dump(message, -1));
            } else if (texts.size() + 1 == st.conversation.size()) {
                texts.push_back(text::safe_json_dump(st.conversation.back(), -1));
            } else if (texts.size() != st.conversation.size()) {
                texts.clear();
                for (const json& message : st.conversation) texts.push_back(text::safe_json_dump(message, -1));
            }
            std::string stored = join_json_array(texts);
            {
                // Published under the session mutex because Session::history_json reads it from
                // the caller's thread.
                std::lock_guard<std::mutex> lock(impl->mutex);
                impl->history = std::move(stored);
            }
            // The spans end first: once the end is published, the caller
            // waits only for the coroutine to unwind.
            st.turn_span->end();
            st.run_span.end();
            Session::Event done;
            done.kind = Session::Event::kRunComplete;
            st.reporter.push(std::move(done));
            // done is published only after the history, so a caller that sees done can read the
            // final history.
            st.reporter.finish_once(Session::State::done, kReasonNone);
            co_return;
        }

        st.halt_requested = false;
        st.refused_calls = 0;
        st.wakes.release();  // the reply's events are seen while the tools run
        TurnOutcome step = TurnOutcome::failed;
        step = co_await tool_step(st);
        if (step != TurnOutcome::continue_) co_return;

        // True only when the reply had calls and tool_step refused every one; such a step never
        // extends the budget.
        const bool all_refused =
            !reply.tool_calls.empty() && st.refused_calls == reply.tool_calls.size();
        // A runaway halt applies once per run and caps the limit at two turns past the current one
        // without ever raising it: a halt at turn 5 with limit 20 gives limit 7.
        if (st.halt_requested && !st.halt_applied) {
            st.halt_applied = true;
            st.turn_limit = std::min<std::int64_t>(st.turn_index + 2, st.turn_limit);
            if (trace::enabled(kWarn)) {
                trace::log(kWarn, "engine",
                           "runaway guard halt at turn " + std::to_string(st.turn_index) +
                               "; turn budget capped at " + std::to_string(st.turn_limit));
            }
        }
        // With adaptive_turns, reaching the limit extends it by m, up to the ceiling, unless a
        // halt was applied or every call was refused: max_turns 8 with ceiling 512 goes 8, 16, 24
        // and so on.
        if (st.options.adaptive_turns) {
            const std::int64_t m = std::max<std::int64_t>(st.options.max_turns, 1);
            if (!st.halt_applied && !all_refused && st.turn_index >= st.turn_limit &&
                st.turn_limit < st.ceiling) {
                st.turn_limit = std::min<std::int64_t>(st.turn_limit + m, st.ceiling);
                if (trace::enabled(kInfo)) {
                    trace::log(kInfo, "engine",
                               "adaptive turn budget extended to " + std::to_string(st.turn_limit) +
                                   "/" + std::to_string(st.ceiling));
                }
            } else if (st.turn_index >= st.turn_limit && !st.wrap_up_used) {
                st.turn_limit += 1;
                st.tools_withheld = true;
                st.wrap_up_used = true;
            }
        }
    }

    // Turn budget exhausted.
    if (trace::enabled(kError)) {
        trace::log(kError, "engine",
                   "STOP: turn budget (" + std::to_string(st.turn_limit) + ", ceiling " +
                       std::to_string(st.ceiling) + ") exceeded; agent loop terminated");
    }
    st.run_span.ok = false;
    // turn_index - 1 is the number of model turns begun, since the breaking pass raised turn_index
    // once more.
    push_error(st, "max_turns exceeded: stopped after " + std::to_string(st.turn_index - 1) +
                       " model turns; agent loop terminated");
    st.reporter.finish_once(Session::State::errored, kReasonRunFailure);
}

}  // namespace vesko::query

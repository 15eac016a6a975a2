#include "query/tool_step.hpp"

#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/tool_dispatch.hpp"
#include "diagnostics/trace.hpp"
#include "base/text.hpp"
#include "query/offload.hpp"
#include "query/run_state.hpp"

namespace vesko::query {

namespace {

using nlohmann::json;

using vesko::trace::kWarn;

std::string refusal_text(const std::string& name) {
    return "tool not offered: \"" + name +
           "\" is not in the tool list sent with this request; the call was not executed. Use "
           "only the listed tools.";
}

std::string truncation_text() {
    return std::string(kToolArgsTruncatedPrefix) +
           "the call was NOT executed and no file was changed (the arguments JSON was cut off "
           "\xE2\x80\x94 usually the value exceeded the per-turn output-token limit). Do NOT "
           "resend the same large call. For file writes, create the file with a small first "
           "write_file call, then call write_file with append:true to add each subsequent chunk "
           "(~200 lines per call).";
}

Session::Event tool_event(std::uint8_t kind, std::string text, const ToolCall& call,
                          bool is_error = false) {
    Session::Event e;
    e.kind = kind;
    e.text = std::move(text);
    e.name = call.name;
    e.id = call.id;
    e.is_error = is_error;
    return e;
}

// Calls the dispatch function for one call on a blocking-pool thread, under
// the run's trace context with the call's tool-use id. A handler's exception
// becomes an engine-error event and leaves the slot empty.
void run_dispatch(RunState& st, const ToolCall& call, const std::string& input,
                  std::optional<ToolResult>& slot) {
    trace::TraceContext ctx = st.trace_context;
    ctx.tool_use_id = call.id;
    trace::ContextScope scope(std::move(ctx));
    std::string failure;
    try {
        slot = st.options.dispatch(call.name, input, call.id);
        return;
    } catch (const std::bad_function_call&) {
        failure = "tool handler threw: bad function call";
    } catch (const std::exception& e) {
        failure = std::string("tool handler threw: ") + e.what();
    } catch (...) {
        failure = "tool handler threw unknown exception";
    }
    slot.reset();
    try {
        st.reporter.push(tool_event(Session::Event::kEngineError, std::move(failure), call));
    } catch (...) {
    }
}

// The tool_result block content: the result's own content blocks when the
// text is a JSON array whose first element is an object with a "type" key,
// else the text as a string.
json block_content(const std::string& text) {
    // Only a text that opens an array (after blanks, or a byte-order mark the
    // parser skips) can be one: any other text is not parsed at all.
    const std::size_t first = text.find_first_not_of(" \t\n\r");
    if (first == std::string::npos || (text[first] != '[' && text[first] != '\xEF')) return json(text);
    json parsed = json::parse(text, nullptr, false);
    if (parsed.is_array() && !parsed.empty() && parsed.front().is_object() &&
        parsed.front().contains("type")) {
        return parsed;
    }
    return json(text);
}

json tool_result_block(const std::string& id, json content, bool is_error) {
    return json{{"type", "tool_result"},
                {"tool_use_id", id},
                {"content", std::move(content)},
                {"is_error", is_error}};
}

// Reports the outcome of one call (tool-result event) and appends its block.
void close_call(RunState& st, const ToolCall& call, const std::optional<ToolResult>& result,
                json& blocks) {
    const std::string& raw = result ? result->content : std::string(kToolHandlerFailed);
    text::Utf8Repair repaired = text::sanitize_utf8(raw);
    if (repaired.replaced != 0 && trace::enabled(kWarn)) {
        trace::log(kWarn, "engine.utf8",
                   "recovered " + std::to_string(repaired.replaced) +
                       " invalid UTF-8 byte sequence(s) from tool " + call.name + " id=" + call.id);
    }
    const bool is_error = !result || result->is_error;
    if (result && result->halt) st.halt_requested = true;
    st.reporter.push(tool_event(Session::Event::kToolResult, repaired.text, call, is_error));
    blocks.push_back(tool_result_block(call.id, block_content(repaired.text), is_error));
}

std::string input_text(const ToolCall& call) {
    // A call without arguments is handed over as an empty object, as it is sent.
    if (call.input.is_null()) return "{}";
    return text::safe_json_dump(call.input, -1);
}

}  // namespace

boost::asio::awaitable<TurnOutcome> tool_step(RunState& st) {
    const std::vector<ToolCall>& calls = st.reply.tool_calls;
    const std::size_t n = calls.size();
    append_assistant_message(st.conversation, st.reply, true);

    std::vector<std::optional<ToolResult>> slots(n);
    std::vector<unsigned char> prerun(n, 0);
    std::vector<std::string> inputs(n);
    for (std::size_t i = 0; i < n; ++i) inputs[i] = input_text(calls[i]);
    json blocks = json::array();

    // Pre-run: the parallel-safe calls at the head of this reply run
    // concurrently ahead of the main pass. The first call of another tool ends
    // the head: a search the model asked for after an edit must see the edit.
    // Not under external dispatch, where the caller answers only calls it has
    // seen as tool-call events.
    if (st.options.parallel_tool_calls && st.options.dispatch && !st.options.external_dispatch) {
        std::vector<std::size_t> chosen;
        for (std::size_t i = 0; i < n; ++i) {
            const ToolCall& c = calls[i];
            if (!vesko_agent::is_parallel_safe_tool(c.name)) break;
            if (!c.truncated && !st.tools_withheld && st.offered_names.count(c.name) > 0) chosen.push_back(i);
        }
        if (chosen.size() >= 2 && !st.impl->cancel_requested.load()) {
            std::vector<std::function<void()>> tasks;
            tasks.reserve(chosen.size());
            for (std::size_t i : chosen) {
                prerun[i] = 1;
                tasks.push_back([&st, &calls, &inputs, &slots, i] {
                    run_dispatch(st, calls[i], inputs[i], slots[i]);
                });
            }
            co_await vesko::co_offload_all(std::move(tasks));
        }
    }

    // The main pass, in the calls' order. Calls that still have to run are
    // dispatched one after another on a single blocking-pool thread: one hop
    // off the io thread for the whole step instead of one per call. A step
    // whose calls all ran ahead (or were refused) stays on the io thread.
    bool cancelled = false;
    auto main_pass = [&st, &calls, &inputs, &slots, &prerun, &blocks, &cancelled, n] {
        for (std::size_t i = 0; i < n; ++i) {
            const ToolCall& call = calls[i];
            if (st.impl->cancel_requested.load()) {
                // Cancelled before this call: the calls that ran keep their
                // results (their side effects happened), every other call is
                // answered as not executed, so the stored conversation stays
                // complete and can be sent again.
                for (std::size_t j = i; j < n; ++j) {
                    if (prerun[j] != 0) {
                        st.reporter.push(tool_event(Session::Event::kToolCall, inputs[j], calls[j]));
                        close_call(st, calls[j], slots[j], blocks);
                    } else {
                        blocks.push_back(tool_result_block(
                            calls[j].id, json(std::string(kToolCancelledNotExecuted)), true));
                    }
                }
                cancelled = true;
                return;
            }

            // The call's event wakes the caller together with the previous
            // call's result; nothing is held while a handler runs.
            st.reporter.push(tool_event(Session::Event::kToolCall, inputs[i], call));
            st.wakes.release();
            std::optional<ToolResult> result;
            if (st.tools_withheld || st.offered_names.count(call.name) == 0) {
                ++st.refused_calls;
                if (trace::enabled(kWarn)) {
                    trace::log(kWarn, "engine", "refused tool not offered: " + call.name);
                }
                result = ToolResult{refusal_text(call.name), true, false};
            } else if (prerun[i] != 0) {
                result = std::move(slots[i]);
            } else if (!call.truncated) {
                run_dispatch(st, call, inputs[i], slots[i]);
                result = std::move(slots[i]);
            } else {
                if (trace::enabled(kWarn)) {
                    trace::log(kWarn, "engine", "tool " + call.name + " truncated (id=" + call.id + ")");
                }
                result = ToolResult{truncation_text(), true, false};
            }
            // Held until the next call's event or the next request.
            st.wakes.hold();
            close_call(st, call, result, blocks);
        }
    };
    bool needs_dispatch = false;
    for (std::size_t i = 0; i < n && !needs_dispatch; ++i) {
        needs_dispatch = prerun[i] == 0 && !calls[i].truncated && !st.tools_withheld &&
                         st.offered_names.count(calls[i].name) > 0;
    }
    if (needs_dispatch) {
        co_await vesko::co_offload(main_pass);
    } else {
        main_pass();
    }
    if (cancelled) {
        st.conversation.push_back(json{{"role", "user"}, {"content", std::move(blocks)}});
        st.reporter.finish_once(Session::State::aborted, kReasonNone);
        co_return TurnOutcome::aborted;
    }

    st.conversation.push_back(json{{"role", "user"}, {"content", std::move(blocks)}});
    co_return TurnOutcome::continue_;
}

}  // namespace vesko::query

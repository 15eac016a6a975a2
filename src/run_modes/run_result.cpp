/*
 * Builds the final "result" JSON message of a run from its RunOutcome, the session and the
 * arguments, and writes it as one stdout line. build_result_message fills the message;
 * mark_result_failed can then turn it into an error and add a message; write_result_message prints
 * it. The permission denials come from the session's tool layer, if present.
 */
#include "run_modes/run_result.hpp"
#include "base/path_text.hpp"
#include "run_modes/sdk_control.hpp"

#include <cstdio>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/text.hpp"

namespace vesko::run_modes {

std::string result_session_id(const vesko::cli::CliSession& session, const vesko::cli::Args& args) {
    // The session id is the session label first, then the stem of the --session path
    // ("runs/abc.jsonl" gives "abc"), then "headless".
    if (!session.session_label.empty()) return session.session_label;
    if (!args.session.empty()) return path_utf8(utf8_path(args.session).stem());
    return "headless";
}

nlohmann::json build_result_message(const RunOutcome& o, const vesko::cli::CliSession& session,
                                    const vesko::cli::Args& args, const std::string& model, bool stream_json) {
    const bool is_error = o.errored || o.interrupted || o.verification_failed;
    std::string subtype = "success";
    // Stream-json output uses one error subtype. Other output picks a specific one, checking
    // errored, then interrupted, then verification.
    if (stream_json) {
        if (is_error) subtype = "error_during_execution";
    } else if (o.errored) {
        subtype = "error_engine";
    } else if (o.interrupted) {
        subtype = "error_interrupted";
    } else if (o.verification_failed) {
        subtype = "error_verification";
    }
    std::string text = o.text;
    if (text.empty() && !o.history.empty()) {
        // The answer of the last assistant message when it was not collected.
        const auto h = nlohmann::json::parse(o.history, nullptr, false);
        if (h.is_array() && !h.empty() && h.back().is_object() && h.back().value("role", "") == "assistant") {
            const auto& c = h.back()["content"];
            // Only string content is taken. Content in any other form leaves the result empty.
            if (c.is_string()) text = c.get<std::string>();
        }
    }
    nlohmann::json m = nlohmann::json::object();
    m["type"] = "result";
    m["subtype"] = subtype;
    m["is_error"] = is_error;
    m["result"] = text;
    m["session_id"] = result_session_id(session, args);
    m["model"] = model;
    m["used_fallback_model"] = o.used_fallback_model;
    // Negative counters are clamped to 0.
    m["num_turns"] = o.usage.requests < 0 ? 0 : o.usage.requests;
    m["duration_ms"] = o.elapsed_ms < 0 ? 0 : o.elapsed_ms;
    // The cost key is left out when no cost is known.
    if (o.total_cost_usd) m["total_cost_usd"] = *o.total_cost_usd;
    m["usage"] = {{"input_tokens", o.usage.input_tokens},
                  {"output_tokens", o.usage.output_tokens},
                  {"cache_creation_input_tokens", o.usage.cache_creation_input_tokens},
                  {"cache_read_input_tokens", o.usage.cache_read_input_tokens}};
    nlohmann::json denials = nlohmann::json::array();
    if (session.tools) {
        for (const auto& d : session.tools->permission_denials()) {
            auto input = nlohmann::json::parse(d.tool_input, nullptr, false);
            // Input that is not valid JSON is kept as a plain string.
            if (input.is_discarded()) input = d.tool_input;
            denials.push_back({{"tool_name", d.tool_name},
                               {"tool_use_id", d.tool_use_id},
                               {"tool_input", input},
                               {"reason", d.reason}});
        }
    }
    m["permission_denials"] = denials;
    // "errors" appears only when the run recorded an error.
    if (!o.error.empty()) m["errors"] = nlohmann::json::array({o.error});
    return m;
}

void mark_result_failed(nlohmann::json& message, const std::string& error) {
    message["is_error"] = true;
    // Only "success" is changed; an existing error subtype is kept.
    if (message.value("subtype", std::string()) == "success") message["subtype"] = "error_during_execution";
    // A missing or non-array "errors" is replaced by an empty array before the push.
    if (!message.contains("errors") || !message["errors"].is_array()) message["errors"] = nlohmann::json::array();
    message["errors"].push_back(vesko::text::sanitize_utf8(error).text);
}

void write_result_message(const nlohmann::json& message) {
    // Under the output mutex too: a late tool thread may still write a
    // control request, and the two lines must not interleave.
    write_stdout_line(vesko::text::safe_json_dump(message));
}

}  // namespace vesko::run_modes

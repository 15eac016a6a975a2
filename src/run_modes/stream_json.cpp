/*
 * Writes the stream-json system init and history messages, and reads the first user message from
 * standard input when no control channel is used. Every output line goes through
 * write_stdout_line, so these lines share the output lock with control requests and results.
 */
#include "run_modes/stream_json.hpp"

#include <iostream>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "base/version.hpp"
#include "run_modes/run_result.hpp"
#include "run_modes/sdk_control.hpp"

namespace vesko::run_modes {

void write_stream_json_init(const vesko::cli::CliSession& session, const vesko::cli::Args& args,
                            const std::string& model) {
    nlohmann::json tools = nlohmann::json::array();
    if (session.tools) {
        // Only tool names are listed: each catalogue schema is parsed and its string name kept.
        // Schemas that fail to parse or lack a string name are left out, and a session without
        // tools gives an empty list.
        for (const auto& schema : session.tools->tool_catalog()) {
            const auto j = nlohmann::json::parse(schema, nullptr, false);
            if (j.is_object() && j.contains("name") && j["name"].is_string()) tools.push_back(j["name"]);
        }
    }
    // mcp_servers, agents and slash_commands are empty arrays, and apiKeySource and output_style
    // are fixed strings, whatever the session uses.
    nlohmann::json m = {{"type", "system"},
                        {"subtype", "init"},
                        {"cwd", args.root},
                        {"session_id", result_session_id(session, args)},
                        {"tools", tools},
                        {"mcp_servers", nlohmann::json::array()},
                        {"model", model},
                        {"permissionMode", session.run_mode_name},
                        {"apiKeySource", "ANTHROPIC_API_KEY"},
                        {"vesko_version", vesko::version::semver()},
                        {"output_style", "default"},
                        {"agents", nlohmann::json::array()},
                        {"slash_commands", nlohmann::json::array()}};
    write_stdout_line(vesko::text::safe_json_dump(m));
}

void write_stream_json_history(const std::string& history, const std::string& session_id) {
    if (history.empty()) return;
    const auto all = nlohmann::json::parse(history, nullptr, false);
    if (!all.is_array()) return;
    for (const auto& message : all) {
        if (!message.is_object()) continue;
        const auto role = message.find("role");
        if (role == message.end() || !role->is_string() || (*role != "assistant" && *role != "user")) continue;
        // The whole conversation message becomes the line's message member, with
        // parent_tool_use_id null.
        nlohmann::json line = {{"type", *role}, {"message", message}, {"session_id", session_id},
                               {"parent_tool_use_id", nullptr}};
        write_stdout_line(vesko::text::safe_json_dump(line));
    }
}

std::string read_stream_json_user_message() {
    std::string line;
    // Blank lines and lines that are not a user message with role user are skipped. Reading stops
    // at the first one that yields text, even empty text, which then looks the same as end of
    // input.
    while (std::getline(std::cin, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        if (auto text = vesko::sdk_control::user_content_text(line, true)) return *text;
    }
    return std::string();
}

}  // namespace vesko::run_modes

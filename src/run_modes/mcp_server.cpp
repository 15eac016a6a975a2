#include "run_modes/mcp_server.hpp"

#include <cstdint>
#include <cstdio>
#include <iostream>

#include <nlohmann/json.hpp>

#include "agent/tool_dispatcher.hpp"
#include "agent/tool_selection.hpp"
#include "base/text.hpp"
#include "mcp/client.hpp"
#include "perm/run_mode_effects.hpp"
#include "run_modes/sdk_control.hpp"
#include "run_modes/tool_layer.hpp"

namespace vesko::run_modes {

namespace {

using nlohmann::json;
namespace rpc = vesko::mcp_client;

constexpr std::int32_t kInvalidRequest = -32600;
constexpr std::int32_t kInvalidParams = -32602;
constexpr std::int32_t kMethodNotFound = -32601;
constexpr std::int32_t kInternalError = -32603;

// The tools offered to an MCP client: the catalogue's tools whose capability
// says they change nothing and risk nothing, in catalogue order, and which the
// read-only run mode lets run without asking: nobody can be asked here, so a
// tool it asks about (web_fetch) would be listed and then always refused.
json offered_tools(vesko::cli::ToolLayer& tools) {
    json list = json::array();
    for (const std::string& schema : tools.tool_catalog()) {
        const json entry = json::parse(schema, nullptr, false);
        if (entry.is_discarded() || !entry.is_object()) continue;
        const std::string name = entry.value("name", std::string());
        const auto capability = vesko_agent::tool_capability_class(name);
        if (capability.mutation_level != 0 || capability.risk_level != 0) continue;
        const auto cls = vesko::perm::action_class_of(name);
        if (cls != vesko::perm::ActionClass::read && cls != vesko::perm::ActionClass::session_state &&
            cls != vesko::perm::ActionClass::workflow_control) {
            continue;
        }
        json tool = json::object();
        tool["name"] = name;
        tool["description"] = entry.contains("description") ? entry["description"] : json("");
        tool["inputSchema"] = entry.contains("input_schema") ? entry["input_schema"] : json{{"type", "object"}};
        list.push_back(std::move(tool));
    }
    return list;
}

class McpStdioServer {
public:
    McpStdioServer(vesko::cli::ToolLayer& tools, const std::function<void(const std::string&)>& write_line)
        : tools_(tools), write_line_(write_line) {}

    void handle_line(const std::string& line) {
        if (line.empty()) return;
        // Nested deeper than any request needs: skipped like an invalid line
        // before anything reads it, since echoing its id or passing on its
        // params would serialise it level by level on the stack.
        if (vesko::text::json_nesting_depth(line) > vesko::text::kMaxJsonNesting) return;
        if (answer_wrong_version(line)) return;
        const auto decoded = rpc::decode_message(line);
        if (!decoded) return;
        const rpc::RpcMessage& m = *decoded;
        if (m.kind != rpc::RpcKind::request && m.kind != rpc::RpcKind::notification) return;
        const bool has_id = m.kind == rpc::RpcKind::request && m.id != "null";
        const std::string id = m.kind == rpc::RpcKind::request ? m.id : std::string("null");
        if (m.method == "initialize") {
            respond(id, json{{"protocolVersion", "2024-11-05"},
                             {"capabilities", {{"tools", json::object()}}},
                             {"serverInfo", {{"name", "vesko"}, {"version", "0.1.0"}}}});
        } else if (m.method == "tools/list") {
            respond(id, json{{"tools", offered_tools(tools_)}});
        } else if (m.method == "tools/call") {
            call_tool(id, m.params);
        } else if (m.method == "ping") {
            respond(id, json::object());
        } else if (has_id) {
            fail(id, kMethodNotFound, "method not found: " + m.method);
        }
    }

private:
    // A request (a method and an id that is not null) whose "jsonrpc" member
    // is not "2.0" is answered with the invalid-request error rather than
    // dropped, so its caller is not left waiting. True when it was one.
    bool answer_wrong_version(const std::string& line) {
        const json message = json::parse(line, nullptr, false);
        if (!message.is_object()) return false;
        const auto method = message.find("method");
        const auto id = message.find("id");
        if (method == message.end() || !method->is_string() || id == message.end() || id->is_null()) return false;
        const auto version = message.find("jsonrpc");
        if (version != message.end() && version->is_string() && version->get<std::string>() == "2.0") return false;
        fail(vesko::text::safe_json_dump(*id), kInvalidRequest, "invalid request: \"jsonrpc\" must be \"2.0\"");
        return true;
    }

    void call_tool(const std::string& id, const std::string& params_text) {
        const json params = json::parse(params_text, nullptr, false);
        std::string name;
        json arguments = json::object();
        if (!params.is_discarded() && params.is_object()) {
            if (const auto it = params.find("name"); it != params.end()) {
                if (!it->is_string()) {
                    fail(id, kInvalidParams, "invalid params: \"name\" must be a string");
                    return;
                }
                name = it->get<std::string>();
            }
            if (const auto it = params.find("arguments"); it != params.end() && it->is_object()) arguments = *it;
        }
        // Only what tools/list offers may run: the listing is the boundary of
        // what an MCP client may reach.
        bool offered = false;
        for (const auto& tool : offered_tools(tools_)) {
            if (tool["name"] == name) offered = true;
        }
        if (!offered) {
            fail(id, kInvalidParams, "tool not offered: " + name);
            return;
        }
        const std::string tool_use_id = "mcp_serve_" + std::to_string(++calls_);
        const auto result = tools_.dispatch(name, arguments.dump(), tool_use_id);
        if (!result) {
            fail(id, kInternalError, "tool '" + name + "' failed");
            return;
        }
        json text_block = {{"type", "text"}, {"text", vesko::text::sanitize_utf8(result->content).text}};
        respond(id, json{{"content", json::array({std::move(text_block)})}, {"isError", result->is_error}});
    }

    void respond(const std::string& id, const json& result) {
        if (auto line = rpc::encode_response(id, vesko::text::safe_json_dump(result))) write_line_(*line);
    }
    void fail(const std::string& id, std::int32_t code, const std::string& message) {
        if (auto line = rpc::encode_error_response(id, code, message)) write_line_(*line);
    }

    vesko::cli::ToolLayer& tools_;
    const std::function<void(const std::string&)>& write_line_;
    std::uint64_t calls_ = 0;
};

}  // namespace

int run_mcp_stdio_server(vesko::cli::ToolLayer& tools, bool quiet, std::istream& in,
                         const std::function<void(const std::string&)>& write_line) {
    // Every call from a client is judged under the read-only run mode.
    if (auto* d = tool_dispatcher(tools)) {
        d->run_mode = vesko::settings::RunMode::readonly;
        d->run_mode_name = "readonly";
        d->saved_run_mode = vesko::settings::RunMode::readonly;
    }
    if (!quiet) {
        std::fprintf(stderr, "[vesko] MCP stdio server \u2014 exposing native tools over JSON-RPC on stdin/stdout\n");
        std::fflush(stderr);
    }
    McpStdioServer server(tools, write_line);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        try {
            server.handle_line(line);
        } catch (const std::exception& e) {
            // One bad request never ends the server; it is skipped like an
            // invalid line.
            std::fprintf(stderr, "[vesko] MCP stdio server: request skipped: %s\n", e.what());
        }
    }
    return 0;
}

int run_mcp_serve(const vesko::cli::Args& args, const vesko::cli::RunPolicy& policy) {
    auto tools = make_tool_layer(args, &policy, false);
    if (!tools) {
        std::fprintf(stderr, "vesko: --mcp-serve: this build has no tool dispatcher\n");
        return 1;
    }
    return run_mcp_stdio_server(*tools, args.display == 0, std::cin, &write_stdout_line);
}

}  // namespace vesko::run_modes

#include "mcp/session_servers.hpp"

#include <cstdio>
#include <memory>

#include "agent/tool_dispatcher.hpp"
#include "diagnostics/trace.hpp"
#include "mcp/mcp_tools.hpp"
#include "mcp/server_registry.hpp"

namespace vesko::mcp_client {

namespace {

template <class Record>
std::vector<Record> allowed_by_policy(std::vector<Record> list, const vesko_agent::ToolDispatcher& d) {
    std::vector<Record> out;
    for (auto& r : list) {
        if (d.tool_policy.allows_mcp_server(r.name)) out.push_back(std::move(r));
        else mark_policy_denied(server_registry(), r.name);
    }
    return out;
}

// The plugin servers of the session started for one dispatcher (a child
// agent whose parent holds no connection): the same lists and policy check as
// the session's own servers. Plugin load errors are only traced: a session
// that starts its own servers has printed them already.
std::size_t start_plugin_servers(const vesko::mcp_config::ServerLists& plugins, vesko_agent::ToolDispatcher& d) {
    if (!d.mcp_enabled) return 0;
    for (const auto& e : plugins.errors) {
        if (vesko::trace::enabled(3)) vesko::trace::log(3, "mcp", "plugin mcp load error: " + e);
    }
    auto stdio = allowed_by_policy(plugins.stdio, d);
    auto http = allowed_by_policy(plugins.http, d);
    auto sse = allowed_by_policy(plugins.sse, d);
    if (stdio.empty() && http.empty() && sse.empty()) return 0;
    McpTools tools;
    tools.connect_all(stdio, http, sse, load_tunables().connect_timeout_ms, &d.elicitation_handler);
    const std::string who = d.agent_label.empty() ? std::string() : " (for " + d.agent_label + ")";
    for (const auto& e : tools.errors()) std::fprintf(stderr, "[vesko] MCP server %s%s\n", e.c_str(), who.c_str());
    tools.install(d);
    return d.mcp_clients.size();
}

}  // namespace

std::function<void(vesko_agent::ToolDispatcher&)> session_mcp_source(SessionServerOptions options) {
    return [options = std::move(options)](vesko_agent::ToolDispatcher& d) {
        // Offered even when the session itself starts no server: a child
        // agent that asks for MCP still gets the plugins' servers.
        d.load_plugin_mcp_servers = [plugins = options.extra](vesko_agent::ToolDispatcher& child) {
            return start_plugin_servers(plugins, child);
        };
        if (!d.mcp_enabled) return;
        vesko::mcp_config::LoadOptions load;
        load.project_root = options.root;
        load.project_trusted = options.trusted;
        auto with_extra = [](auto list, const auto& extra) {
            list.insert(list.end(), extra.begin(), extra.end());
            return list;
        };
        auto stdio = allowed_by_policy(with_extra(vesko::mcp_config::load_stdio_servers(load), options.extra.stdio), d);
        auto http = allowed_by_policy(with_extra(vesko::mcp_config::load_http_servers(load), options.extra.http), d);
        auto sse = allowed_by_policy(with_extra(vesko::mcp_config::load_sse_servers(load), options.extra.sse), d);
        for (const auto& e : options.extra.errors) std::fprintf(stderr, "[vesko] %s\n", e.c_str());
        if (const auto note = vesko::mcp_config::ignored_project_file_note(load); !note.empty()) {
            std::fprintf(stderr, "[vesko] %s\n", note.c_str());
        }
        if (const auto note = vesko::mcp_config::untrusted_project_servers_note(load); !note.empty()) {
            std::fprintf(stderr, "[vesko] %s\n", note.c_str());
        }
        if (stdio.empty() && http.empty() && sse.empty()) return;
        const Tunables tunables = load_tunables();
        McpTools tools;
        tools.connect_all(stdio, http, sse, tunables.connect_timeout_ms, &d.elicitation_handler);
        for (const auto& e : tools.errors()) std::fprintf(stderr, "[vesko] MCP server %s\n", e.c_str());
        tools.install(d);
    };
}

}  // namespace vesko::mcp_client

#include "mcp/mcp_tools.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

#include "agent/tool_dispatcher.hpp"
#include "base/text.hpp"
#include "diagnostics/trace.hpp"
#include "mcp/governor.hpp"
#include "mcp/oauth.hpp"
#include "mcp/server_registry.hpp"
#include "mcp/tool_names.hpp"
#include "platform/thread_start.hpp"
#include "platform/tool_dispatch.hpp"

namespace vesko::mcp_client {

namespace {

bool starts_with(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

// A failure after which the remote server must be connected again: the
// transport failed before any reply (not a time-out: the call may have run),
// the event stream ended, or the server no longer knows the session.
bool connection_lost(const std::string& transport, const std::string& error) {
    if (transport == "stdio") return false;  // the stdio client restarts its child itself
    if (starts_with(error, "mcp: http failed: ")) return error.find("timeout") == std::string::npos;
    if (error == "mcp: SSE stream closed") return true;
    return error == "mcp: http status 404" || (transport == "http" && error == "mcp: http status 400");
}

bool has_authorization(const std::unordered_map<std::string, std::string>& headers) {
    for (const auto& [name, value] : headers)
        if (vesko::text::ascii_lower(name) == "authorization") return true;
    return false;
}

std::int64_t wall_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Connects the server again unless another caller already did, the reconnect
// limit is used up, or the back-off has not passed yet.
Expected<std::shared_ptr<Client>, std::string> reconnect(McpServer& server, const std::shared_ptr<Client>& failed) {
    std::lock_guard serial(server.reconnect_mutex);
    if (auto now = server.current(); now && now != failed) return now;
    auto& registry = server_registry();
    if (auto st = server_state(registry, server.name)) {
        if (st->state == ServerStatus::gave_up) {
            return unexpected("mcp: " + server.name + ": gave up reconnecting after " + std::to_string(st->attempts) +
                              " attempts");
        }
        if (st->state == ServerStatus::retry_scheduled && st->next_retry_ms > wall_ms()) {
            return unexpected("mcp: " + server.name + ": reconnect due in " +
                              std::to_string(st->next_retry_ms - wall_ms()) + "ms");
        }
    }
    mark_disconnected(registry, server.name);
    if (vesko::trace::enabled(2)) vesko::trace::log(2, "mcp", "reconnecting " + server.name);
    return server.connect();
}

}  // namespace

std::shared_ptr<Client> McpServer::current() {
    std::lock_guard lock(mutex);
    return client;
}

Expected<std::shared_ptr<Client>, std::string> McpServer::connect() {
    auto& registry = server_registry();
    mark_connecting(registry, name, transport, transport == "stdio" ? stdio.command : remote.url, fingerprint);
    auto made = transport == "stdio"  ? connect_stdio(stdio)
                : transport == "http" ? connect_http(remote)
                                      : connect_sse(remote);
    if (!made) {
        mark_failed(registry, name, "connect_failed", made.error());
        return unexpected(made.error());
    }
    std::shared_ptr<Client> fresh(std::move(*made));
    mark_connected(registry, name, static_cast<std::int32_t>(fresh->tools().size()));
    std::shared_ptr<Client> old;
    {
        std::lock_guard lock(mutex);
        old = std::move(client);
        client = fresh;
    }
    if (old) old->close();
    return fresh;
}

Expected<std::string, std::string> call_server_tool(McpServer& server, const std::string& tool, std::string_view input) {
    Governor& governor = Governor::instance();
    governor.start_health_reporter();
    std::string reason;
    auto lease = governor.acquire(server.name, &reason);
    if (!lease) return unexpected("mcp: " + reason);
    const auto timeout = static_cast<std::int32_t>(governor.timeout_ms(server.name));
    auto client = server.current();
    Expected<std::string, std::string> r = client ? client->call_tool_raw(tool, input, timeout)
                                                  : Expected<std::string, std::string>(unexpected(std::string("mcp: server not connected")));
    if (!r && connection_lost(server.transport, r.error())) {
        auto again = reconnect(server, client);
        if (again) r = (*again)->call_tool_raw(tool, input, timeout);
        else r = unexpected(r.error() + " (reconnect: " + again.error() + ")");
    }
    // A result marked "isError" is a tool failure, not a server failure.
    lease->finish(r ? CallOutcome::ok : Governor::outcome_of_error(r.error()));
    return r;
}

void McpTools::connect_all(const std::vector<vesko::mcp_config::StdioServerConfig>& servers,
                           std::uint32_t request_timeout_ms) {
    connect_all(servers, {}, {}, static_cast<std::int32_t>(request_timeout_ms));
}

void McpTools::connect_all(const std::vector<vesko::mcp_config::StdioServerConfig>& stdio,
                           const std::vector<vesko::mcp_config::RemoteServerConfig>& http,
                           const std::vector<vesko::mcp_config::RemoteServerConfig>& sse, std::int32_t timeout_ms,
                           const ElicitationHandler* elicitation_handler) {
    std::vector<std::shared_ptr<McpServer>> servers;
    for (const auto& s : stdio) {
        auto m = std::make_shared<McpServer>();
        m->name = s.name;
        m->transport = "stdio";
        m->stdio.name = s.name;
        m->stdio.command = s.command;
        m->stdio.args = s.args;
        m->stdio.env = s.env;
        m->stdio.use_job = true;  // the child's whole tree ends with the session
        m->stdio.request_timeout_ms = static_cast<std::uint32_t>(timeout_ms);
        m->stdio.elicitation_handler = elicitation_handler;
        m->fingerprint = config_fingerprint({{"type", "stdio"}, {"command", s.command}, {"args", s.args}});
        servers.push_back(std::move(m));
    }
    auto add_remote = [&](const std::vector<vesko::mcp_config::RemoteServerConfig>& list, const char* transport) {
        for (const auto& s : list) {
            auto m = std::make_shared<McpServer>();
            m->name = s.name;
            m->transport = transport;
            m->remote.name = s.name;
            m->remote.url = s.url;
            m->remote.headers = s.headers;
            // A stored OAuth token, unless the configuration brings its own.
            if (!has_authorization(s.headers)) {
                if (auto bearer = vesko::mcp_oauth::bearer_token(s.name, transport, s.url, s.headers)) {
                    m->remote.headers["Authorization"] = *bearer;
                }
            }
            m->remote.timeout_ms = timeout_ms;
            m->remote.elicitation_handler = elicitation_handler;
            m->fingerprint = config_fingerprint({{"type", transport}, {"url", s.url}});
            servers.push_back(std::move(m));
        }
    };
    add_remote(http, "http");
    add_remote(sse, "sse");
    add_connected(std::move(servers));
}

void McpTools::add_connected(std::vector<std::shared_ptr<McpServer>> servers) {
    // Servers start in parallel: each connect may take seconds.
    std::vector<std::string> outcome(servers.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < servers.size(); ++i) {
        threads.push_back(vesko::spawn_worker_thread("mcp.connect", [&servers, &outcome, i] {
            auto c = servers[i]->connect();
            if (!c) outcome[i] = c.error();
        }));
    }
    for (auto& t : threads) t.join();
    for (std::size_t i = 0; i < servers.size(); ++i) {
        auto& server = servers[i];
        auto client = server->current();
        if (!client) {
            errors_.push_back(server->name + ": " + (outcome[i].empty() ? "mcp: not connected" : outcome[i]));
            continue;
        }
        for (const auto& t : client->tools()) routes_->push_back(Route{tool_name(server->name, t.name), t.name, server});
        servers_.push_back(server);
    }
}

std::vector<std::shared_ptr<Client>> McpTools::clients() const {
    std::vector<std::shared_ptr<Client>> out;
    for (const auto& s : servers_)
        if (auto c = s->current()) out.push_back(std::move(c));
    return out;
}

void McpTools::install(vesko_agent::ToolDispatcher& dispatcher) {
    dispatcher.mcp_tool_schemas.clear();
    for (const auto& r : *routes_) {
        const ToolInfo* info = nullptr;
        auto client = r.server->current();
        if (client) {
            for (const auto& t : client->tools())
                if (t.name == r.tool) info = &t;
        }
        nlohmann::json schema = nlohmann::json::parse(info ? info->input_schema : "{}", nullptr, false);
        if (schema.is_discarded() || !schema.is_object()) {
            schema = {{"type", "object"}, {"properties", nlohmann::json::object()}};
        }
        nlohmann::json entry = {{"name", r.full_name},
                                {"description", info ? info->description : std::string()},
                                {"input_schema", schema}};
        dispatcher.mcp_tool_schemas.push_back(vesko::text::safe_json_dump(entry));
    }
    std::shared_ptr<std::vector<Route>> routes = routes_;
    dispatcher.call_mcp_tool = [routes](std::string_view name,
                                        std::string_view input) -> std::optional<vesko::query::ToolResult> {
        for (const auto& r : *routes) {
            if (r.full_name != name) continue;
            auto raw = call_server_tool(*r.server, r.tool, input);
            if (!raw) return vesko_agent::tool_error(raw.error());
            std::string text = tool_result_text(*raw);
            if (tool_result_is_error(*raw)) return vesko_agent::tool_error(text);
            return vesko_agent::tool_ok(text);
        }
        return vesko_agent::tool_error("mcp: unknown tool " + std::string(name));
    };
}

void McpTools::close_all() {
    for (auto& s : servers_)
        if (auto c = s->current()) c->close();
}

}  // namespace vesko::mcp_client

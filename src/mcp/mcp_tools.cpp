#include "mcp/mcp_tools.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include "agent/handler_callbacks.hpp"
#include "agent/tool_dispatcher.hpp"
#include "base/text.hpp"
#include "diagnostics/trace.hpp"
#include "mcp/governor.hpp"
#include "mcp/oauth.hpp"
#include "mcp/server_registry.hpp"
#include "mcp/tool_names.hpp"
#include "platform/health_supervisor.hpp"
#include "platform/thread_start.hpp"
#include "platform/tool_dispatch.hpp"

namespace vesko::mcp_client {

namespace {

// A failure after which the remote server must be connected again: the
// transport failed before any reply (not a time-out: the call may have run),
// the event stream ended, or the server no longer knows the session.
bool connection_lost(const std::string& transport, const std::string& error) {
    if (transport == "stdio") return false;  // the stdio client restarts its child itself
    if (error.starts_with("mcp: http failed: ")) return error.find("timeout") == std::string::npos;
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

using Route = McpTools::Route;
using Catalog = McpTools::Catalog;

using NameNote = std::function<void(const std::string& server, const std::string& full)>;
using CollisionNote =
    std::function<void(const std::string& earlier, const std::string& later, const std::string& full)>;

// The routes of every connected server, in server order, then tool order.
// A tool whose full name is longer than the providers accept is left out (a
// request offering it would fail whole); `too_long` hears of each one.
// One route per full name: servers whose names sanitise alike ("a.b" and
// "a_b", or a plugin's server named like a configured one) would otherwise
// offer the same name twice, which providers refuse. The later registration
// takes the earlier one's place; `collides` hears of each.
std::vector<Route> routes_of_servers(const std::vector<std::shared_ptr<McpServer>>& servers,
                                     const NameNote& too_long = {}, const CollisionNote& collides = {}) {
    std::vector<Route> routes;
    std::unordered_map<std::string, std::size_t> index;  // full name -> its route
    for (const auto& server : servers) {
        auto client = server->current();
        if (!client) continue;
        for (const auto& t : client->tools()) {
            std::string full = tool_name(server->name, t.name);
            if (full.size() > kMaxToolNameBytes) {
                if (too_long) too_long(server->name, full);
                continue;
            }
            // Looked up by name, not by scanning the routes: a server may
            // offer a hundred thousand tools.
            const auto [at, fresh] = index.try_emplace(full, routes.size());
            if (!fresh) {
                Route& same = routes[at->second];
                if (collides) collides(same.server->name, server->name, full);
                same = Route{std::move(full), t.name, server};
                continue;
            }
            routes.push_back(Route{std::move(full), t.name, server});
        }
    }
    return routes;
}

// The schema texts offered to the model, one per route, with the server's
// own description and input schema.
// Each server's list is indexed once (the last tool of a name wins, as a
// scan would find it), so a server with a hundred thousand tools costs a
// hundred thousand lookups, not their square.
std::vector<std::string> schema_texts(const std::vector<Route>& routes) {
    std::vector<std::string> out;
    out.reserve(routes.size());
    using ToolIndex = std::unordered_map<std::string_view, const ToolInfo*>;
    // The clients stay alive while their index is used.
    std::unordered_map<const Client*, std::pair<std::shared_ptr<Client>, ToolIndex>> indexes;
    for (const auto& r : routes) {
        const ToolInfo* info = nullptr;
        auto client = r.server->current();
        if (client) {
            auto [it, fresh] = indexes.try_emplace(client.get());
            if (fresh) {
                it->second.first = client;
                for (const auto& t : client->tools()) it->second.second.insert_or_assign(std::string_view(t.name), &t);
            }
            if (auto found = it->second.second.find(r.tool); found != it->second.second.end()) info = found->second;
        }
        nlohmann::json schema = nlohmann::json::parse(info ? info->input_schema : "{}", nullptr, false);
        if (schema.is_discarded() || !schema.is_object()) {
            schema = {{"type", "object"}, {"properties", nlohmann::json::object()}};
        }
        nlohmann::json entry = {{"name", r.full_name},
                                {"description", info ? info->description : std::string()},
                                {"input_schema", schema}};
        out.push_back(vesko::text::safe_json_dump(entry));
    }
    return out;
}

std::optional<Route> find_route(const Catalog& catalog, std::string_view name) {
    std::shared_lock lock(catalog.mutex);
    for (const auto& r : catalog.routes)
        if (r.full_name == name) return r;
    return std::nullopt;
}

// Connects the server again with its tools listed anew, once no call is in
// flight on it; a failed connect keeps the old client.
void reconnect_for_refresh(McpServer& server) {
    std::unique_lock teardown(server.teardown);
    auto made = server.connect();
    if (!made && vesko::trace::enabled(3)) {
        vesko::trace::log(3, "mcp", "refresh of " + server.name + " failed: " + made.error());
    }
}

// The refresh on a route miss, at most once per cool-down (counted from the
// end of the last refresh): a targeted one of
// the server that the name names, or of every server when the name names
// none. True when a refresh ran: the routes are rebuilt and handed to
// `publish` before the next refresh can start.
bool refresh_catalog(Catalog& catalog, std::string_view name, std::int64_t cooldown_ms,
                     const std::function<void(const std::vector<Route>&)>& publish) {
    std::lock_guard serial(catalog.refresh_mutex);
    const auto now = std::chrono::steady_clock::now();
    if (catalog.last_refresh && now - *catalog.last_refresh < std::chrono::milliseconds(cooldown_ms)) return false;
    catalog.last_refresh = now;
    const auto parts = split_tool_name(name);
    if (parts) {
        if (vesko::trace::enabled(2)) vesko::trace::log(2, "mcp", "route miss; targeted refresh of " + parts->server);
        // Names in routes are sanitised: compare the server's sanitised name.
        for (const auto& server : catalog.servers) {
            if (sanitize_name_part(server->name) == parts->server) reconnect_for_refresh(*server);
        }
    } else {
        if (vesko::trace::enabled(2)) {
            vesko::trace::log(2, "mcp", "route miss; full catalog refresh for " + std::string(name));
        }
        for (const auto& server : catalog.servers) reconnect_for_refresh(*server);
    }
    auto routes = routes_of_servers(catalog.servers);
    publish(routes);
    // The cool-down runs from the end of the refresh: a server slow to
    // connect again (a loaded machine) would otherwise leave none of it, and
    // the next unknown name would start another refresh at once.
    catalog.last_refresh = std::chrono::steady_clock::now();
    std::unique_lock lock(catalog.mutex);
    catalog.routes = std::move(routes);
    return true;
}

// One routed call as the model's tool result; a result the server marks
// "isError" is a tool error.
vesko::query::ToolResult routed_call(const Route& route, std::string_view input,
                                     const std::shared_ptr<vesko::runtime::CancellationToken>& token = nullptr) {
    // An interrupt of the run ends the wait for a server that does not answer.
    const auto cancel = std::make_shared<std::atomic<bool>>(false);
    const vesko_agent::CancelFlagWatch watch(token.get(), cancel);
    auto raw = call_server_tool(*route.server, route.tool, input, cancel);
    if (!raw) return vesko_agent::tool_error(raw.error());
    std::string text = tool_result_text(*raw);
    if (tool_result_is_error(*raw)) return vesko_agent::tool_error(text);
    return vesko_agent::tool_ok(text);
}

// Levenshtein distance over bytes.
std::size_t edit_distance(std::string_view a, std::string_view b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// " Did you mean '<nearest>'? Available tools from this server: a, b, ..."
// for a name of a known server prefix; empty otherwise.
std::string unknown_tool_hint(std::string_view name, const std::vector<Route>& routes) {
    if (name.rfind("mcp__", 0) != 0) return "";
    const std::size_t sep = name.find("__", 5);
    if (sep == std::string_view::npos) return "";
    const std::string_view prefix = name.substr(0, sep + 2);
    std::vector<std::string> candidates;
    for (const auto& r : routes)
        if (r.full_name.rfind(prefix, 0) == 0) candidates.push_back(r.full_name);
    if (candidates.empty()) return "";
    std::sort(candidates.begin(), candidates.end());
    std::size_t best = 0;
    std::size_t best_distance = edit_distance(name, candidates[0]);
    for (std::size_t i = 1; i < candidates.size(); ++i) {
        const std::size_t d = edit_distance(name, candidates[i]);
        if (d < best_distance) {
            best = i;
            best_distance = d;
        }
    }
    std::string hint;
    if (best_distance <= std::max<std::size_t>(2, name.size() / 4)) hint = " Did you mean '" + candidates[best] + "'?";
    hint += " Available tools from this server: ";
    for (std::size_t i = 0; i < candidates.size() && i < 20; ++i) hint += (i ? ", " : "") + candidates[i];
    if (candidates.size() > 20) hint += ", ...";
    return hint + ".";
}

vesko::query::ToolResult unknown_tool_result(std::string_view name, const std::vector<Route>& routes) {
    return vesko_agent::tool_error(vesko::text::sanitize_utf8(
        "unknown MCP tool: " + std::string(name) +
        " \xE2\x80\x94 the catalog was refreshed but no connected MCP server exposes it." +
        unknown_tool_hint(name, routes)).text);
}

}  // namespace

std::shared_ptr<Client> McpServer::current() {
    std::lock_guard lock(mutex);
    return client;
}

Expected<std::shared_ptr<Client>, std::string> McpServer::connect() {
    auto& registry = server_registry();
    if (stored_bearer) {
        // The token taken at the session's start expires while a long session
        // runs; a connect made again (after the server refused it, say)
        // carries the one stored now, renewed when it is due.
        remote.headers = configured_headers;
        if (auto bearer = vesko::mcp_oauth::bearer_token(name, transport, remote.url, configured_headers)) {
            remote.headers["Authorization"] = *bearer;
        }
    }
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

Expected<std::string, std::string> call_server_tool(McpServer& server, const std::string& tool, std::string_view input,
                                                    const std::shared_ptr<std::atomic<bool>>& cancel) {
    Governor& governor = Governor::instance();
    governor.start_health_reporter();
    std::string reason;
    auto lease = governor.acquire(server.name, &reason);
    if (!lease) return unexpected("mcp: " + reason);
    // The adaptive time-out learns from fast calls; a call of a tool that is
    // slower by nature must still get the configured call time-out.
    const auto timeout = static_cast<std::int32_t>(
        std::max<std::int64_t>(governor.timeout_ms(server.name), load_tunables().call_timeout_ms));
    std::shared_lock teardown(server.teardown);
    auto client = server.current();
    Expected<std::string, std::string> r = client ? client->call_tool_raw(tool, input, timeout, cancel)
                                                  : Expected<std::string, std::string>(unexpected(std::string("mcp: server not connected")));
    // A server that refuses the stored bearer of a connected session: the
    // token expired meanwhile, and a connect made again renews it.
    const auto bearer_refused = [&] { return server.stored_bearer && r.error() == "mcp: http status 401"; };
    const auto cancelled = [&] { return cancel && cancel->load(); };
    if (!r && !cancelled() && (connection_lost(server.transport, r.error()) || bearer_refused())) {
        auto again = reconnect(server, client);
        if (again) r = (*again)->call_tool_raw(tool, input, timeout, cancel);
        else r = unexpected(r.error() + " (reconnect: " + again.error() + ")");
    }
    // A result marked "isError" is a tool failure, not a server failure.
    // A call the user cancelled says nothing about the server's health.
    lease->finish(r                                ? CallOutcome::ok
                  : !r && r.error() == kCallCancelled ? CallOutcome::shed
                                                      : Governor::outcome_of_error(r.error()));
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
            // A stored OAuth token, unless the configuration brings its own;
            // each connect looks it up (McpServer::connect).
            m->stored_bearer = !has_authorization(s.headers);
            m->configured_headers = s.headers;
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
        if (!servers[i]->current()) {
            errors_.push_back(servers[i]->name + ": " + (outcome[i].empty() ? "mcp: not connected" : outcome[i]));
        }
        // Kept even when it failed: a later refresh may connect it.
        catalog_->servers.push_back(servers[i]);
    }
    std::unique_lock lock(catalog_->mutex);
    const auto too_long = [this](const std::string& server, const std::string& full) {
        errors_.push_back(server + ": mcp: tool " + full + " is not offered: its name is longer than the " +
                          std::to_string(kMaxToolNameBytes) + " characters model providers accept (use a shorter server name)");
    };
    const auto collides = [this](const std::string& earlier, const std::string& later, const std::string& full) {
        errors_.push_back(later + ": mcp: tool " + full + " is offered from this server only: " +
                          (earlier == later ? std::string("another of its tools")
                                            : "server " + earlier + " has a tool") +
                          " of the same tool name (rename one of them)");
    };
    catalog_->routes = routes_of_servers(catalog_->servers, too_long, collides);
}

std::vector<std::shared_ptr<Client>> McpTools::clients() const {
    std::vector<std::shared_ptr<Client>> out;
    for (const auto& s : catalog_->servers)
        if (auto c = s->current()) out.push_back(std::move(c));
    return out;
}

std::uint64_t add_health_probe(const std::string& server) {
    namespace sv = vesko::supervise;
    static std::mutex mutex;
    static std::map<std::string, std::uint64_t> probes;  // server name -> probe id
    std::uint64_t id = 0;
    {
        std::lock_guard lock(mutex);
        if (const auto it = probes.find(server); it != probes.end()) return it->second;
        id = sv::Supervisor::instance().add_probe({"mcp", server, [server] {
            switch (static_cast<CircuitState>(Governor::instance().circuit_state(server))) {
                case CircuitState::open: return sv::Health::failed;
                case CircuitState::half_open: return sv::Health::degraded;
                default: return sv::Health::healthy;
            }
        }, {}});
        probes.emplace(server, id);
    }
    sv::Supervisor::instance().start(1500);
    return id;
}

namespace {

// The dispatcher's entries for the servers that hold a client now, in
// configuration (connect) order.
std::vector<vesko_agent::McpClientRef> connected_refs(const std::vector<std::shared_ptr<McpServer>>& servers) {
    std::vector<vesko_agent::McpClientRef> out;
    for (const auto& s : servers) {
        if (s->current()) out.push_back({s->name});
    }
    return out;
}

}  // namespace

void McpTools::install(vesko_agent::ToolDispatcher& dispatcher) {
    {
        std::shared_lock lock(catalog_->mutex);
        dispatcher.mcp_tool_schemas = schema_texts(catalog_->routes);
    }
    dispatcher.mcp_clients = connected_refs(catalog_->servers);
    for (const auto& server : catalog_->servers) {
        if (server->current()) add_health_probe(server->name);
    }
    const std::int64_t cooldown_ms = load_tunables().catalog_cooldown_ms;
    // The dispatcher owns this route and is never moved: the pointer stays valid.
    vesko_agent::ToolDispatcher* owner = &dispatcher;
    dispatcher.call_mcp_tool = [catalog = catalog_, owner, cooldown_ms](
                                   std::string_view name, std::string_view input) -> std::optional<vesko::query::ToolResult> {
        auto route = find_route(*catalog, name);
        const auto publish = [owner, &catalog](const std::vector<Route>& routes) {
            owner->mcp_tool_schemas = schema_texts(routes);
            owner->mcp_clients = connected_refs(catalog->servers);
        };
        if (!route && refresh_catalog(*catalog, name, cooldown_ms, publish)) route = find_route(*catalog, name);
        if (!route) {
            std::shared_lock lock(catalog->mutex);
            return unknown_tool_result(name, catalog->routes);
        }
        return routed_call(*route, input, owner->cancel_token);
    };
    dispatcher.share_mcp_tools = [catalog = catalog_](vesko_agent::ToolDispatcher& child,
                                                      const std::vector<std::string>& servers) -> std::size_t {
        auto shared = std::make_shared<std::vector<Route>>();
        std::set<const McpServer*> sharing;
        {
            std::shared_lock lock(catalog->mutex);
            for (const auto& r : catalog->routes) {
                if (!servers.empty() && std::find(servers.begin(), servers.end(), r.server->name) == servers.end()) {
                    continue;
                }
                shared->push_back(r);
                sharing.insert(r.server.get());
            }
        }
        child.mcp_tool_schemas = schema_texts(*shared);
        child.mcp_clients.clear();
        for (const auto& s : catalog->servers) {
            if (sharing.count(s.get())) child.mcp_clients.push_back({s->name});
        }
        // A fixed set of routes: the child reaches only these tools and never
        // makes the parent connect, reconnect or refresh a server.
        child.call_mcp_tool = [shared](std::string_view name,
                                       std::string_view input) -> std::optional<vesko::query::ToolResult> {
            for (const auto& r : *shared) {
                if (r.full_name == name) return routed_call(r, input);
            }
            return unknown_tool_result(name, *shared);
        };
        return sharing.size();
    };
    // Only this install's servers: a child that shares them gets no closer.
    dispatcher.close_mcp_servers = [catalog = catalog_] {
        for (const auto& s : catalog->servers)
            if (auto c = s->current()) c->close();
    };
}

void McpTools::close_all() {
    for (auto& s : catalog_->servers)
        if (auto c = s->current()) c->close();
}

}  // namespace vesko::mcp_client

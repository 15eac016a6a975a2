// Connects the configured MCP servers of a session (stdio, Streamable HTTP
// and SSE) and offers their tools through the tool dispatcher: each tool is
// registered under its full name ("mcp__<server>__<tool>"), and a call is
// routed to its server through the call governor. A result that the server
// marks "isError" reaches the model as a tool error (the server itself is
// healthy: the governor counts the call as a success).
//
// Every connect is recorded in the server state registry. A remote server
// whose connection is lost (transport failure, ended event stream, expired
// session), or that refuses the stored OAuth token with 401, is connected
// again with a new client (and the stored token looked up anew), at most the
// reconnect limit of the tunables times and not before its back-off has
// passed, and the call is repeated once; a stdio client restarts its own
// child.
//
// A call of a name that no route knows refreshes the catalogue, at most once
// per catalogue cool-down of the tunables: the server named in the call is
// connected again (every server, when the name names none) and its tools are
// listed anew, and the routes and the schemas that the dispatcher offers the
// model are rebuilt from the fresh lists. A server that added a tool after
// the session connected thus serves it on the model's first call of it, and
// the next run offers it. The refresh waits for calls in flight on the
// server it reconnects (its teardown lock) and never closes a client under
// one.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "mcp/client.hpp"
#include "mcp/mcp_config.hpp"
#include "mcp/remote_client.hpp"
#include "mcp/stdio_client.hpp"

namespace vesko_agent {
class ToolDispatcher;
}

namespace vesko::mcp_client {

// One configured server with its current client.
struct McpServer {
    std::string name;
    std::string transport;  // "stdio", "http" or "sse"
    StdioOptions stdio;
    RemoteOptions remote;
    // A remote server whose configuration brings no Authorization header:
    // every connect sends the stored OAuth bearer, looked up (and renewed
    // when it is about to expire) anew, over these configured headers.
    bool stored_bearer = false;
    std::unordered_map<std::string, std::string> configured_headers;
    std::string fingerprint;
    std::mutex mutex;            // guards client
    std::mutex reconnect_mutex;  // one reconnect at a time
    // Held shared by every call for its length, exclusively by a catalogue
    // refresh that replaces the client.
    std::shared_mutex teardown;
    std::shared_ptr<Client> client;

    // Connects (or connects again), recording the attempt in the registry.
    Expected<std::shared_ptr<Client>, std::string> connect();
    std::shared_ptr<Client> current();
};

class McpTools {
public:
    struct Route {
        std::string full_name;
        std::string tool;
        std::shared_ptr<McpServer> server;
    };

    // Connects every server (in parallel); a server that fails to connect is
    // left out and its error kept in errors().
    void connect_all(const std::vector<vesko::mcp_config::StdioServerConfig>& servers,
                     std::uint32_t request_timeout_ms = 30000);
    void connect_all(const std::vector<vesko::mcp_config::StdioServerConfig>& stdio,
                     const std::vector<vesko::mcp_config::RemoteServerConfig>& http,
                     const std::vector<vesko::mcp_config::RemoteServerConfig>& sse, std::int32_t timeout_ms,
                     const ElicitationHandler* elicitation_handler = nullptr);
    // Fills the dispatcher's MCP schemas, call route, sharing function and
    // closer (close_mcp_servers), and gives every connected server a health
    // probe (see add_health_probe). The route keeps the
    // servers alive; this object may go before the dispatcher. A refresh
    // rewrites the dispatcher's `mcp_tool_schemas` from inside an MCP call:
    // the dispatcher holds its tool lock shared for MCP calls and exclusively
    // for every other tool that reads the schemas, and the run reads them
    // only between runs, so nothing reads them while they change.
    void install(vesko_agent::ToolDispatcher& dispatcher);
    const std::vector<std::string>& errors() const { return errors_; }
    std::vector<std::shared_ptr<Client>> clients() const;
    void close_all();

    // Every configured server (connected or not) and the routes, shared by
    // this object and the installed call route.
    struct Catalog {
        std::vector<std::shared_ptr<McpServer>> servers;  // fixed after connect_all
        mutable std::shared_mutex mutex;                   // guards routes
        std::vector<Route> routes;
        std::mutex refresh_mutex;  // one refresh at a time; guards last_refresh
        std::optional<std::chrono::steady_clock::time_point> last_refresh;
    };

private:
    void add_connected(std::vector<std::shared_ptr<McpServer>> servers);

    std::shared_ptr<Catalog> catalog_ = std::make_shared<Catalog>();
    std::vector<std::string> errors_;
};

// Adds, once per server name and process, a probe of kind "mcp" to the
// health supervisor (and starts it, polling every 1500 ms) that reports the
// server's circuit in the call governor: closed healthy, half-open degraded,
// open failed. Returns the server's probe id (the same one every time).
std::uint64_t add_health_probe(const std::string& server);

// The result of one routed call, through the governor, with at most one
// reconnect of a lost remote server. A set `cancel` (the run was
// interrupted) ends the wait for the reply: the call fails with
// kCallCancelled, is not repeated, and does not count against the server.
Expected<std::string, std::string> call_server_tool(McpServer& server, const std::string& tool, std::string_view input,
                                                    const std::shared_ptr<std::atomic<bool>>& cancel = nullptr);

}  // namespace vesko::mcp_client

// Connects the configured MCP servers of a session (stdio, Streamable HTTP
// and SSE) and offers their tools through the tool dispatcher: each tool is
// registered under its full name ("mcp__<server>__<tool>"), and a call is
// routed to its server through the call governor. A result that the server
// marks "isError" reaches the model as a tool error (the server itself is
// healthy: the governor counts the call as a success).
//
// Every connect is recorded in the server state registry. A remote server
// whose connection is lost (transport failure, ended event stream, expired
// session) is connected again with a new client, at most the reconnect limit
// of the tunables times and not before its back-off has passed, and the call
// is repeated once; a stdio client restarts its own child.
#pragma once

#include <memory>
#include <mutex>
#include <string>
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
    std::string fingerprint;
    std::mutex mutex;            // guards client
    std::mutex reconnect_mutex;  // one reconnect at a time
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
    // Fills the dispatcher's MCP schemas and call route. The route keeps the
    // servers alive; this object may go before the dispatcher.
    void install(vesko_agent::ToolDispatcher& dispatcher);
    const std::vector<std::string>& errors() const { return errors_; }
    std::vector<std::shared_ptr<Client>> clients() const;
    void close_all();

private:
    void add_connected(std::vector<std::shared_ptr<McpServer>> servers);

    std::vector<std::shared_ptr<McpServer>> servers_;
    std::shared_ptr<std::vector<Route>> routes_ = std::make_shared<std::vector<Route>>();
    std::vector<std::string> errors_;
};

// The result of one routed call, through the governor, with at most one
// reconnect of a lost remote server.
Expected<std::string, std::string> call_server_tool(McpServer& server, const std::string& tool, std::string_view input);

}  // namespace vesko::mcp_client

// Connects the configured stdio MCP servers of a session and offers their
// tools through the tool dispatcher: each tool is registered under its full
// name ("mcp__<server>__<tool>"), and a call is routed to its server. A result
// that the server marks "isError" reaches the model as a tool error.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "mcp/client.hpp"
#include "mcp/mcp_config.hpp"

namespace vesko_agent {
class ToolDispatcher;
}

namespace vesko::mcp_client {

class McpTools {
public:
    struct Route {
        std::string full_name;
        std::string tool;
        std::shared_ptr<Client> client;
    };

    // Connects every server; a server that fails to connect is left out and its
    // error kept in errors().
    void connect_all(const std::vector<vesko::mcp_config::StdioServerConfig>& servers,
                     std::uint32_t request_timeout_ms = 30000);
    // Fills the dispatcher's MCP schemas and call route. The dispatcher keeps
    // a reference to this object's routes: this object must outlive it.
    void install(vesko_agent::ToolDispatcher& dispatcher, std::int32_t call_timeout_ms = 0);
    const std::vector<std::string>& errors() const { return errors_; }
    const std::vector<std::shared_ptr<Client>>& clients() const { return clients_; }
    void close_all();

private:
    std::vector<std::shared_ptr<Client>> clients_;
    std::shared_ptr<std::vector<Route>> routes_ = std::make_shared<std::vector<Route>>();
    std::vector<std::string> errors_;
};

}  // namespace vesko::mcp_client

// The MCP servers of a command-line session: a tool source that the program
// hands to the session set-up. Called with the session's tool dispatcher, it
// loads the configured servers of the project (the project's own ".mcp.json"
// only when the project is trusted), connects those the session's tool policy
// allows (and the extra servers given, such as those of plugins), offers
// their tools through the dispatcher and prints one line per server that
// failed to connect, and one line naming the servers of an untrusted
// project's ".mcp.json" that were not started; none of that happens when MCP
// is switched off. Either way it gives the dispatcher its
// load_plugin_mcp_servers: the extra servers started anew for a child agent
// whose parent holds no MCP connection.
#pragma once

#include <functional>
#include <string>

#include "mcp/mcp_config.hpp"

namespace vesko_agent {
class ToolDispatcher;
}

namespace vesko::mcp_client {

struct SessionServerOptions {
    std::string root;
    bool trusted = false;
    // Servers of other sources (the session's plugins), connected beside the
    // configured ones; their errors are printed like connect failures.
    vesko::mcp_config::ServerLists extra;
};

std::function<void(vesko_agent::ToolDispatcher&)> session_mcp_source(SessionServerOptions options);

}  // namespace vesko::mcp_client

// What the MCP tests ask of a connected client.
#pragma once

#include <string>

#include "mcp/client.hpp"

namespace vesko::testing {

// True when `c` lists a tool named `name`.
inline bool has_tool(const vesko::mcp_client::Client& c, const std::string& name) {
    for (const auto& t : c.tools())
        if (t.name == name) return true;
    return false;
}

}  // namespace vesko::testing

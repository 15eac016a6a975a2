// The resource policy of a session: which tools, skills and MCP servers exist
// at all for it, before any permission rule is looked at. Keys are
// "tool:<name>" (or the bare tool name), "skill:<name>" and "mcp:<server>",
// compared byte-wise. Set up before the dispatcher serves calls, then only
// read; the checks take no lock and never fail.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>

namespace vesko_agent {

struct ToolPolicy {
    bool default_visible = true;  // the answer for a key not hidden when `visible` is empty
    bool inherit_visible = true;  // a child's copy keeps `visible` and `default_visible`
    std::unordered_set<std::string> visible;  // when not empty, only what it names is visible
    std::unordered_set<std::string> hidden;   // never visible; wins over `visible`

    bool allows_key(std::string_view key) const;
    bool allows_tool(std::string_view name) const;
    bool allows_mcp_server(std::string_view server) const;
};

}  // namespace vesko_agent

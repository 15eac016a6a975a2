/*
 * Answers the resource-policy checks for keys, tools and MCP servers against the `hidden` and
 * `visible` sets. A hidden key always refuses. An empty `visible` gives `default_visible`.
 * Otherwise only the listed keys pass.
 */
#include "agent/tool_policy.hpp"

namespace vesko_agent {

bool ToolPolicy::allows_key(std::string_view key) const {
    const std::string k(key);
    if (hidden.count(k) != 0) return false;
    if (visible.empty()) return default_visible;
    return visible.count(k) != 0;
}

bool ToolPolicy::allows_tool(std::string_view name) const {
    const std::string bare(name);
    const std::string keyed = "tool:" + bare;
    // A tool is checked under both its "tool:<name>" key and its bare name.
    if (hidden.count(keyed) != 0 || hidden.count(bare) != 0) return false;
    // For "mcp__fs__read" the server is "fs", so a hidden "mcp:fs" hides every tool of that
    // server.
    if (name.size() > 6 && name.substr(0, 5) == "mcp__") {
        const std::size_t sep = name.find("__", 5);
        if (sep != std::string_view::npos) {
            if (hidden.count("mcp:" + std::string(name.substr(5, sep - 5))) != 0) return false;
        }
    }
    if (visible.empty()) return default_visible;
    return visible.count(keyed) != 0 || visible.count(bare) != 0;
}

bool ToolPolicy::allows_mcp_server(std::string_view server) const {
    const std::string keyed = "mcp:" + std::string(server);
    if (hidden.count(keyed) != 0) return false;
    if (visible.empty()) return default_visible;
    // The server is also visible when any visible entry names one of its tools, bare or keyed.
    if (visible.count(keyed) != 0) return true;
    const std::string tool_prefix = "mcp__" + std::string(server) + "__";
    const std::string keyed_prefix = "tool:" + tool_prefix;
    for (const std::string& entry : visible) {
        if (entry.starts_with(tool_prefix) || entry.starts_with(keyed_prefix)) return true;
    }
    return false;
}

}  // namespace vesko_agent

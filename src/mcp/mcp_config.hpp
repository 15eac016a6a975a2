// Configured MCP servers: the per-user table ("mcpServers" of ".vesko.json" in
// the configuration directory), the project table (".mcp.json" in the project
// root, read only for a trusted project and only when neither the file nor
// its directory can be written by other users) and the per-user table of one
// project ("projects" -> key -> "mcpServers"). Later scopes override earlier
// ones by server name: user, then project, then local.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace vesko::mcp_config {

enum class McpScope : std::uint8_t { user = 1, project = 2, local = 3 };

struct StdioServerConfig {
    std::string name;
    std::string command;
    std::vector<std::string> args;
    std::unordered_map<std::string, std::string> env;
    McpScope scope = McpScope::user;
};

struct LoadOptions {
    std::string project_root;
    std::optional<std::string> config_path;  // absent: user_config_path()
    bool include_user = true;
    bool include_local = true;
    // The project's ".mcp.json" is read only when the project is trusted.
    bool project_trusted = false;
};

std::string user_config_path();
std::string project_key(const std::string& project_root);
// True when `path` (a file or directory) can be written by a user other than
// its owner, or is owned by another user than this process's (root excepted).
bool writable_by_others(const std::string& path);

std::vector<StdioServerConfig> load_stdio_servers(const LoadOptions& options);

}  // namespace vesko::mcp_config

// Configured MCP servers: the per-user table ("mcpServers" of ".vesko.json" in
// the configuration directory), the project table (".mcp.json" in the project
// root, read only for a trusted project and only when neither the file nor
// its directory can be written by other users) and the per-user table of one
// project ("projects" -> key -> "mcpServers"). Later scopes override earlier
// ones by server name within one transport: user, then project, then local.
//
// An entry is stdio when its "type" is "stdio", or when it has no "type" and
// a string "command"; http or sse when "type" says so and "url" is a string.
// Nothing here throws or reports: bad files and entries contribute nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vesko::mcp_config {

enum class McpScope : std::uint8_t { user = 1, project = 2, local = 3 };

struct StdioServerConfig {
    std::string name;
    std::string command;
    std::vector<std::string> args;
    std::unordered_map<std::string, std::string> env;
    McpScope scope = McpScope::user;
};

struct RemoteServerConfig {
    std::string name;
    std::string url;
    std::unordered_map<std::string, std::string> headers;
    McpScope scope = McpScope::user;
};

// Servers of all three transports from one source (a plugin, for example),
// with the problems met while reading them.
struct ServerLists {
    std::vector<StdioServerConfig> stdio;
    std::vector<RemoteServerConfig> http;
    std::vector<RemoteServerConfig> sse;
    std::vector<std::string> errors;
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
// The JSON value of a file; nothing when it cannot be read or parsed.
std::optional<nlohmann::json> read_json_file(const std::string& path);

bool is_stdio_spec(const nlohmann::json& entry);
bool is_http_spec(const nlohmann::json& entry);
bool is_sse_spec(const nlohmann::json& entry);

// All three scopes merged.
std::vector<StdioServerConfig> load_stdio_servers(const LoadOptions& options);
std::vector<RemoteServerConfig> load_http_servers(const LoadOptions& options);
std::vector<RemoteServerConfig> load_sse_servers(const LoadOptions& options);
// One scope only (the include flags are not consulted; the project scope
// still needs a trusted project).
std::vector<StdioServerConfig> load_stdio_servers_in_scope(const LoadOptions& options, McpScope scope);
std::vector<RemoteServerConfig> load_http_servers_in_scope(const LoadOptions& options, McpScope scope);
std::vector<RemoteServerConfig> load_sse_servers_in_scope(const LoadOptions& options, McpScope scope);

const char* scope_name(McpScope scope);

// For a project that is not trusted: the names of the servers its
// ".mcp.json" lists (any transport), in name order, which no run starts
// until it is trusted; empty for a trusted project or without the file.
std::vector<std::string> untrusted_project_server_names(const LoadOptions& options);

// The note that says so: "mcp: the project is not trusted, so the <n>
// servers of <file> (<names>) are not started; pass --trust-project to use
// them" (or "the server <name> of <file> is"); empty when there are none.
std::string untrusted_project_servers_note(const LoadOptions& options);

// For a trusted project whose ".mcp.json" is left unread because the file or
// the project folder can be written by other users: the note saying so, for
// the user to see; empty otherwise.
std::string ignored_project_file_note(const LoadOptions& options);

}  // namespace vesko::mcp_config

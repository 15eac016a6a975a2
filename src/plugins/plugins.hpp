// Plugins: directories that bundle agent definitions, skills, slash commands,
// hooks and MCP servers. This finds the plugins installed and enabled for a
// project, names them, lists the MCP servers each declares (named
// "plugin:<plugin>:<server>", "${VESKO_PLUGIN_ROOT}" expanded to the
// plugin's directory) and summarises a plugin's contents.
//
// The install registry is "installed_plugins.json" in the plugin cache
// directory; a plugin is enabled by "enabledPlugins" (plugin id -> true) in
// the user's settings.json and, for a trusted project only, the project's
// .vesko/settings.json and .vesko/settings.local.json (later files win).
// Nothing here throws for a bad file; every call reads its files anew.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "mcp/mcp_config.hpp"

namespace vesko::plugins {

using PluginMcpServers = vesko::mcp_config::ServerLists;

struct EnabledPluginsOptions {
    std::string project_root;
    std::string config_dir;                    // the per-user configuration directory
    bool project_trusted = false;              // the project's settings files count only when trusted
    std::optional<std::string> cache_dir;      // replaces plugin_cache_dir()
    std::optional<std::vector<std::string>> settings_files;  // replaces the three settings files
};

struct PluginSummary {
    std::string name;
    std::string root;
    bool has_manifest = false;
    bool has_mcp_json = false;
    std::uint64_t stdio_servers = 0, http_servers = 0, sse_servers = 0;
    std::uint64_t agents = 0, skills = 0, commands = 0;
};

// VESKO_PLUGIN_CACHE_DIR, else "plugins" in `config_dir`.
std::string plugin_cache_dir(const std::string& config_dir);
// Root directories of the installed and enabled plugins, one per plugin id, in
// the byte order of the ids. A non-boolean "enabledPlugins" value is skipped.
std::vector<std::string> enabled_plugins(const EnabledPluginsOptions& options);
std::string plugin_name(const std::string& dir);
std::string plugin_server_name(const std::string& plugin, const std::string& server);
PluginMcpServers plugin_mcp_servers(const std::string& dir);
std::string expand_plugin_root(const std::string& text, const std::string& root);
nlohmann::json expand_plugin_root_json(const nlohmann::json& value, const std::string& root);
std::vector<PluginSummary> plugin_summary(const std::vector<std::string>& dirs);
// The REPL's listing of the summaries: per plugin its name (with
// "  (no manifest)"), its path, its MCP servers when it has a ".mcp.json",
// and its agents, skills and commands when there are any.
std::string describe_plugins(const std::vector<PluginSummary>& summaries);
std::string normalized_path(const std::string& path);

// The servers of the session's plugins: the --plugin-dir directories first,
// then each enabled plugin not already listed.
PluginMcpServers session_plugin_servers(const std::vector<std::string>& plugin_dirs,
                                        const EnabledPluginsOptions& options);

}  // namespace vesko::plugins

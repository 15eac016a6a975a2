// The agent registry: the built-in agents, plugin, user and project agent
// files and the --agents option, merged into one active set by precedence
// (flag over project over user over plugin over built-in).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent_defs/agent_definition.hpp"

namespace vesko::agent_defs {

AgentDefinition general_purpose_agent();
AgentDefinition explore_agent();
AgentDefinition plan_agent();
// general-purpose, Explore, Plan; built anew on every call.
std::vector<AgentDefinition> built_in_agents();

// The tool schema entries (JSON text, "name" read) the agent may use, in
// catalogue order. The six agent-control tools are never returned.
std::vector<std::string> tools_for_agent(const std::vector<std::string>& tool_schemas,
                                         const AgentDefinition& definition, bool shell_enabled);

struct AgentLoadOptions {
    std::vector<std::string> plugin_dirs;
    std::string agents_json;
};

struct AgentLoadFailure {
    std::string source;
    std::string message;
};

struct AgentRegistry {
    std::vector<AgentDefinition> active;       // one per name, sorted by name
    std::vector<AgentDefinition> definitions;  // every accepted one, load order
    std::vector<AgentLoadFailure> failures;
    const AgentDefinition* find(std::string_view name) const;
};

const AgentDefinition* find(const std::vector<AgentDefinition>& active, std::string_view name);

AgentRegistry load_agent_definitions(const std::string& root, const AgentLoadOptions& options);
AgentRegistry load_project_agents(const std::string& root);

// Regular files (links followed) named *.md directly in `dir`, sorted.
std::vector<std::filesystem::path> list_agent_files(const std::filesystem::path& dir);
bool is_agent_file(const std::filesystem::path& path);
std::vector<AgentDefinition> load_plugin_agents(const std::string& plugin_dir);
std::vector<std::filesystem::path> plugin_manifest_agent_paths(const std::filesystem::path& plugin_dir);
// Depth-first walk in name order. A directory reached a second time (a link
// cycle, or two links to one place) is not walked again.
void scan_agent_tree(const std::filesystem::path& dir, const std::vector<std::string>& ns,
                     std::vector<std::pair<std::filesystem::path, std::vector<std::string>>>& out);
void qualify_plugin_agent(AgentDefinition& definition, const std::string& plugin_name,
                          const std::vector<std::string>& ns, const std::filesystem::path& file,
                          const std::string& plugin_root);
std::vector<AgentDefinition> merge_by_source(const std::vector<AgentDefinition>& definitions);

// A plugin's name: its manifest's "name", else the directory's own name.
std::string plugin_name(const std::filesystem::path& plugin_dir);
// Every "${VESKO_PLUGIN_ROOT}" replaced by `root`.
std::string expand_plugin_root(std::string_view text, std::string_view root);

}  // namespace vesko::agent_defs

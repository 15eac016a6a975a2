// Edits of the MCP configuration files: add a server (a JSON spec, or a stdio
// command with arguments and environment) and remove one by name, in the user,
// project or local scope. Every edit reads the whole file, changes the
// document in memory and replaces the file atomically with the whole document
// (two-blank indent, members sorted), so members it does not touch are kept
// and a reader sees the old or the new file, never a mix. An existing file
// keeps its permission bits; a new user configuration file (it may hold
// tokens in "env" or "headers") is created owner-only. Edits of the user
// configuration file run one at a time under the lock of ".vesko.json.lock"
// beside it, so concurrent runs do not drop one another's servers.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vesko::mcp_config {

enum class AddStatus : std::uint8_t { added = 1, created = 2, exists = 3, failed = 4 };
enum class RemoveStatus : std::uint8_t { removed = 1, not_found = 2, failed = 3 };

struct EditResult {
    std::uint8_t status = 0;  // an AddStatus or a RemoveStatus
    std::string path;         // the file concerned (forward slashes); empty when none was chosen
    std::string error;
};

using EnvMap = std::unordered_map<std::string, std::string>;

bool validate_json_spec(const std::string& text, nlohmann::json& out, std::string& error);
nlohmann::json stdio_spec_json(const std::string& command, const std::vector<std::string>& args, const EnvMap& env);
// Replaces `path` with `text` atomically; `private_when_new` creates a missing
// file owner-only.
bool write_config_atomic(const std::string& path, const std::string& text, bool private_when_new = false);

// `config_path` empty: the user configuration file.
EditResult add_json_server_user(const std::string& name, const std::string& spec, bool replace,
                                const std::string& config_path);
EditResult add_json_server_project(const std::string& root, const std::string& name, const std::string& spec,
                                   bool replace);
EditResult add_json_server_local(const std::string& root, const std::string& name, const std::string& spec,
                                 bool replace, const std::string& config_path);
EditResult add_stdio_server_user(const std::string& name, const std::string& command,
                                 const std::vector<std::string>& args, const EnvMap& env, bool replace,
                                 const std::string& config_path);
EditResult add_stdio_server_project(const std::string& root, const std::string& name, const std::string& command,
                                    const std::vector<std::string>& args, const EnvMap& env, bool replace);
EditResult add_stdio_server_local(const std::string& root, const std::string& name, const std::string& command,
                                  const std::vector<std::string>& args, const EnvMap& env, bool replace,
                                  const std::string& config_path);
EditResult remove_server_user(const std::string& name, const std::string& config_path);
// The project scope is the project root's ".mcp.json" only.
EditResult remove_server_project(const std::string& root, const std::string& name);
EditResult remove_server_local(const std::string& root, const std::string& name, const std::string& config_path);

}  // namespace vesko::mcp_config

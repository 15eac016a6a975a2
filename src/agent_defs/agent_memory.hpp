// Agent memory: an agent whose definition names a memory scope ("user",
// "project" or "local") owns a folder holding MEMORY.md, which persists
// across runs. This file places the folder, creates it, reads and caps the
// file and writes the "# Persistent Agent Memory" section of the agent's
// system prompt. It never writes MEMORY.md: the agent keeps it with its
// ordinary file tools.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vesko::agent_memory {

// What of MEMORY.md enters the prompt.
inline constexpr std::size_t kMaxMemoryBytes = 25000;
inline constexpr std::size_t kMaxMemoryLines = 200;
// How much of MEMORY.md is read at all (only a regular file is read); the
// caps above then cut what enters the prompt.
inline constexpr std::size_t kMaxMemoryReadBytes = std::size_t{1} << 20;

struct MemoryDir {
    std::string agent;
    std::string scope;
    std::string path;
    bool has_memory_file = false;
    std::int64_t memory_bytes = 0;
};

// The agent's folder name: every byte outside [A-Za-z0-9._-] becomes '-'
// (so a plugin agent "p:reviewer" gets "p-reviewer"). Empty for a name that
// would be empty, "." or "..": such an agent has no memory folder, so a
// repository's agent file can never place its memory outside the memory root.
std::string memory_folder_name(std::string_view agent_name);

// The memory folder of the agent for the scope; empty for any other scope
// (matched exactly, with case) or an unusable name. Touches nothing.
std::string memory_dir_path(std::string_view agent_name, std::string_view scope, std::string_view root);

// The memory section for the agent (creating its folder), or empty.
std::string memory_prompt_section(std::string_view agent_name, std::string_view scope, std::string_view root);

// MEMORY.md text as it enters the prompt: trimmed, cut at 25000 bytes (at the
// last line feed within them, else at a UTF-8 boundary) and at 200 lines.
// `cut` tells whether either cap cut it.
std::string cap_memory_text(std::string_view text, bool& cut);

// The folders of all three scopes: project, user, local.
std::vector<MemoryDir> memory_dirs(std::string_view root);
void list_memory_dir(std::vector<MemoryDir>& out, const std::filesystem::path& dir, const std::string& scope);

}  // namespace vesko::agent_memory

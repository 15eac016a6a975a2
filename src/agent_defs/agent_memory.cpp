/*
 * Builds the persistent-memory part of an agent's system prompt and lists the memory folders that
 * already exist on disk. memory_folder_name turns an agent name into a folder name, and
 * memory_dir_path places that folder under the user config directory or under the project root.
 * memory_prompt_section then creates the folder, reads MEMORY.md from it, passes the text through
 * cap_memory_text and wraps it in a fixed heading and scope note. memory_dirs is separate from the
 * prompt path: it walks all three scope roots and reports each agent folder with the size of its
 * MEMORY.md.
 */
#include "agent_defs/agent_memory.hpp"

#include <algorithm>

#include "agent_defs/agent_definition.hpp"
#include "agent_defs/dir_entries.hpp"
#include "base/path_text.hpp"
#include "base/text.hpp"
#include "platform/fs.hpp"
#include "settings/config_dir.hpp"
#include "settings/text_file.hpp"

namespace vesko::agent_memory {
namespace {
namespace fs = std::filesystem;

// Callers reach this only after memory_dir_path has accepted the scope, so the last branch is
// reached only for "local".
std::string_view scope_note(std::string_view scope) {
    if (scope == "user")
        return "- Since this memory is user-scope, keep learnings general since they apply across all projects";
    if (scope == "project")
        return "- Since this memory is project-scope and shared with your team via version control, tailor your "
               "memories to this project";
    return "- Since this memory is local-scope (not checked into version control), tailor your memories to this "
           "project and machine";
}

}  // namespace

// Works byte by byte, so each byte of a multi-byte UTF-8 character becomes its own '-'. For
// example, "é" becomes "--" and "a/b" becomes "a-b".
std::string memory_folder_name(std::string_view agent_name) {
    std::string out;
    out.reserve(agent_name.size());
    for (const char c : agent_name) {
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                          c == '_' || c == '-';
        out.push_back(keep ? c : '-');
    }
    if (out.empty() || out == "." || out == "..") return {};
    return out;
}

std::string memory_dir_path(std::string_view agent_name, std::string_view scope, std::string_view root) {
    const std::string folder = memory_folder_name(agent_name);
    if (folder.empty()) return {};
    fs::path dir;
    // User scope ignores root, so every project shares one folder per agent name there. Project
    // and local scopes both sit under root's .vesko folder, in different subfolders.
    if (scope == "user") dir = vesko::utf8_path(settings::config_dir()) / "agent-memory";
    else if (scope == "project") dir = vesko::utf8_path(root) / ".vesko" / "agent-memory";
    else if (scope == "local") dir = vesko::utf8_path(root) / ".vesko" / "agent-memory-local";
    else return {};
    return vesko::path_utf8(dir / folder);
}

std::string cap_memory_text(std::string_view raw, bool& cut) {
    cut = false;
    const std::string trimmed = trim_whitespace(raw);
    std::string_view text = trimmed;
    // Example: 30000 bytes of text with a line feed at offset 24990 and none after it within the
    // first 25001 bytes are cut to 24990 bytes. The extra byte in the search window lets a line
    // feed at offset 25000 keep exactly 25000 bytes.
    if (text.size() > kMaxMemoryBytes) {
        const std::size_t nl = text.substr(0, kMaxMemoryBytes + 1).rfind('\n');
        // Without a line feed the cut falls at a character boundary, so the
        // prompt never carries half a UTF-8 sequence.
        text = nl != std::string_view::npos ? text.substr(0, nl) : text::utf8_prefix(text, kMaxMemoryBytes);
        cut = true;
    }
    // Counting starts at 1 because trimmed text with no line feed is one line. When the 200th line
    // feed is reached, lines becomes 201 and the text is cut just before that feed, so 200 lines
    // remain.
    std::size_t lines = 1;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\n') continue;
        if (++lines > kMaxMemoryLines) {
            text = text.substr(0, i);
            cut = true;
            break;
        }
    }
    return std::string(text);
}

std::string memory_prompt_section(std::string_view agent_name, std::string_view scope, std::string_view root) {
    const std::string dir = memory_dir_path(agent_name, scope, root);
    if (dir.empty()) return {};
    std::error_code ec;
    // The folder is created before the prompt names it, so the agent can write MEMORY.md there
    // with its file tools. The section is built whether or not the creation succeeded.
    fs::create_directories(vesko::utf8_path(dir), ec);
    bool cut = false;
    // Only a regular file is read, and only a little past the cap: a FIFO or
    // a link to a device in the memory folder can neither hang nor fill the run.
    // The project's memory files are read only where they really lie in the
    // project: one that links out of it counts as empty.
    const fs::path file = vesko::utf8_path(dir) / "MEMORY.md";
    // Only project and local memory are checked against root. User-scope memory lives in the
    // config directory and is taken wherever it resolves.
    const bool in_reach = scope == "user" || agent_defs::resolves_inside(file, vesko::utf8_path(root));
    // Any failed or refused read yields an empty string, so a missing MEMORY.md shows the
    // "currently empty" text below.
    const std::string text = cap_memory_text(
        in_reach ? vesko::fs::read_regular_file(vesko::path_utf8(file), kMaxMemoryReadBytes,
                                                vesko::fs::PastBound::keep_prefix)
                       .value_or(std::string())
                 : std::string(),
        cut);
    std::string out = "# Persistent Agent Memory\n\nYou have a persistent, file-based memory system found at: `";
    out += dir;
    out += "`\n\n";
    out += scope_note(scope);
    out += "\n\n## MEMORY.md\n\n";
    if (!text.empty()) {
        out += text;
        // The numbers in this warning are literal text and do not follow kMaxMemoryLines or
        // kMaxMemoryBytes if those change.
        if (cut) out += "\n\n> WARNING: MEMORY.md exceeds the 200-line / 25KB cap. Only part of it was loaded.";
    } else {
        out += "Your MEMORY.md is currently empty. When you save new memories, they will appear here.";
    }
    return out;
}

// Reports every subdirectory in the order sorted_dir_entries returns, whatever its name. The agent
// field is the folder name, which is the sanitized form from memory_folder_name and not the
// agent's original name.
void list_memory_dir(std::vector<MemoryDir>& out, const fs::path& dir, const std::string& scope) {
    std::error_code ec;
    const std::vector<fs::path> entries = agent_defs::sorted_dir_entries(dir);
    for (const fs::path& e : entries) {
        if (!fs::is_directory(e, ec)) continue;
        MemoryDir m;
        m.agent = vesko::path_utf8(e.filename());
        m.scope = scope;
        m.path = vesko::path_utf8(e);
        const fs::path file = e / "MEMORY.md";
        // When the file exists but its size cannot be read, memory_bytes stays 0 and
        // has_memory_file is still true.
        if (fs::is_regular_file(file, ec)) {
            m.has_memory_file = true;
            const auto size = fs::file_size(file, ec);
            m.memory_bytes = ec ? 0 : static_cast<std::int64_t>(size);
        }
        out.push_back(std::move(m));
    }
}

// The same agent can appear once per scope. Entries come grouped project, then user, then local,
// which is a different order from the scope checks in memory_dir_path.
std::vector<MemoryDir> memory_dirs(std::string_view root) {
    std::vector<MemoryDir> out;
    const fs::path r = vesko::utf8_path(root);
    list_memory_dir(out, r / ".vesko" / "agent-memory", "project");
    list_memory_dir(out, vesko::utf8_path(settings::config_dir()) / "agent-memory", "user");
    list_memory_dir(out, r / ".vesko" / "agent-memory-local", "local");
    return out;
}

}  // namespace vesko::agent_memory

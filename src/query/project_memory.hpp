// Project memory files: "VESKO.md" files in which the user keeps durable
// instructions for the model, for every project (scope "user", in the
// configuration directory), for a directory and everything below it (scope
// "project", the project root and its ancestors up to the home directory or
// "/") and for the project root alone (scope "local", "VESKO.local.md").
// A line made of "@" and a path imports another file.
//
// The memory text goes into the system prompt as pre-approved instructions
// and from there to a remote provider, so what is loaded is guarded:
//  - a memory file owned by someone other than the user or root, or lying in
//    a directory that others may write (without the sticky bit protecting
//    files of their owners), is skipped;
//  - imports of a project or local file stay inside the project root, imports
//    of a user file inside the configuration directory or the home
//    directory; symbolic links are resolved before that check, and imported
//    files pass the same owner checks.
// Nothing here prints or logs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"

namespace vesko::prompt {

struct MemoryFile {
    std::string path;            // canonical path text; also the file's identity
    std::string scope;           // "user", "project" or "local"
    std::uint64_t size_bytes = 0;
};

// The memory files that exist and may be trusted, in load order.
std::vector<MemoryFile> load_memory_files(std::string_view project_root);

// The memory section for the system prompt (it begins with "\n\n"), or ""
// when no memory file exists.
std::string append_project_memory(std::string_view project_root);

// Appends the note under "## Quick memory" in the project root's VESKO.md
// and returns the file's path; "" when nothing was written (blank note, or
// the file could not be written).
std::string add_quick_memory(std::string_view project_root, std::string_view note);

// The same, with the reason when nothing was written: "project memory: ..."
// for a blank note, an existing VESKO.md that cannot be read (it is left
// untouched) and a failed write.
Expected<std::string, std::string> add_quick_memory_checked(std::string_view project_root,
                                                            std::string_view note);

// Expands "@path" import lines of `text` against `base_dir`. `imported` holds
// the canonical paths already imported for the same memory file (shared with
// the nested calls). Import targets must be trusted files lying inside one of
// `allowed_roots` (canonical directories); with no roots nothing is imported.
std::string expand_imports(std::string_view text, const std::filesystem::path& base_dir,
                           std::set<std::string>& imported, int depth,
                           const std::vector<std::filesystem::path>& allowed_roots);

// Appends a record for `candidate` when it is a trusted regular file not yet
// in `loaded` (canonical path texts).
void add_memory_file(std::vector<MemoryFile>& files, const std::filesystem::path& candidate,
                     std::string_view scope, std::set<std::string>& loaded);

// The user's home directory: USERPROFILE when set, else HOME, else the
// password database; an empty path when none is known.
std::filesystem::path home_dir();

// The configuration directory: VESKO_CONFIG_DIR when set, else the system's
// per-user directory (VESKO_HOME, else <home>/.vesko).
std::filesystem::path config_dir();

}  // namespace vesko::prompt

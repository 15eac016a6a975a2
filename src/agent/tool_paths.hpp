// Tool paths and read state. The tool handlers turn the model's path text into
// a file-system path here: a relative text resolves against the dispatcher's
// root (never against a shell's current directory), and the resolved form
// (links followed for the part that exists, then lexically normal) must lie
// within the root or an added directory. Read tools may, with the
// read-anywhere setting, also read an existing absolute path elsewhere.
//
// The read state is the read-before-write record of one file: when and how
// completely the model last read it. write_file and edit_file refuse to
// overwrite a file that was not read whole, or that changed since.
//
// Free functions without state; the dispatcher owns the roots and the map and
// passes them in. The map has no lock: only tools that hold the exclusive side
// of the tool lock touch it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/tool_result.hpp"

namespace vesko_agent {

struct ReadState {
    std::uint64_t last_write_ns = 0;  // the file's mtime in ns when recorded; 0 when unreadable
    bool partial = false;             // the read saw only part of the file
    std::uint64_t content_hash = 0;   // XXH64 (seed 0) of the whole file; 0 when partial
};

// Resolved path text -> record.
using ReadStateMap = std::unordered_map<std::string, ReadState>;

// The resolved path when it lies within `root` or one of `added_dirs`;
// nothing otherwise. An empty text gives `root` unchanged.
std::optional<std::filesystem::path> resolve_tool_path(const std::filesystem::path& root, std::string_view text,
                                                       const std::vector<std::filesystem::path>& added_dirs);

// As resolve_tool_path; with `read_anywhere` also an existing absolute path
// anywhere (a relative text never reaches outside the roots).
std::optional<std::filesystem::path> resolve_read_path(const std::filesystem::path& root, std::string_view text,
                                                       const std::vector<std::filesystem::path>& added_dirs,
                                                       bool read_anywhere);

// The resolved file when `text` is an absolute path into the artifact folder
// of the session folder `session_dir` (links resolved on both sides, so a link
// inside the folder that points elsewhere does not count); nothing otherwise,
// and always nothing without a session folder. Offload notices name these
// files, and read tools may read them whatever the project roots are.
std::optional<std::filesystem::path> resolve_session_artifact_path(const std::filesystem::path& session_dir,
                                                                   std::string_view text);

// `candidate` (already resolved) lies at or under `base` (resolved here);
// false when the base cannot be resolved.
bool resolved_path_is_within(const std::filesystem::path& candidate, const std::filesystem::path& base);

// Both sides resolved (each falling back to its lexical normal form), then
// compared element by element.
bool path_is_within(const std::filesystem::path& child, const std::filesystem::path& base);

// The refusal of a read tool whose path did not resolve.
std::string read_path_error(std::string_view tool, std::string_view text, const std::filesystem::path& root,
                            const std::vector<std::filesystem::path>& added_dirs, bool read_anywhere);

// The refusal of a path outside the roots.
std::string outside_dirs_error(std::string_view tool, std::string_view text, const std::filesystem::path& root,
                               const std::vector<std::filesystem::path>& added_dirs);

// Makes or replaces the record of `path`.
void record_read_state(ReadStateMap& map, const std::filesystem::path& path, bool partial);

// Nothing when a write of `path` may go ahead; otherwise the refusal.
std::optional<vesko::query::ToolResult> check_read_state(const ReadStateMap& map, const std::filesystem::path& path);

// The last-write time in nanoseconds (links followed); 0 on any failure.
std::uint64_t last_write_ns(const std::filesystem::path& path);

// XXH64 (seed 0) of the whole file; 0 when it cannot be opened.
std::uint64_t file_content_hash(const std::filesystem::path& path);

}  // namespace vesko_agent

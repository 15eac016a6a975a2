// The deep agent's file system over the user's real project: a directory
// tree on disk, the repository root, with every path confined to it.
//
// Confinement: a path is taken relative to the root ("/src/a", "\src\a" and
// "src/a" name one file); an absolute path that lies inside the root is taken
// as it stands. The path is resolved with links followed, and anything that
// then lies outside the root ("..", a link that points out) is refused with
// "path escapes repo root". grep and glob hold every file they walk to the
// same rule, so a link planted inside the tree that points out is skipped,
// and they never descend into directory links.
//
// Listing, reading, downloading and searching go to the file system. Writing and editing
// go through the host's file tools ("read_file", then "write_file" or
// "edit_file", with root-relative forward-slash paths) when a host tool call
// is given, so permission rules, hooks and the read-before-write rule apply;
// without one the backend writes itself, atomically (a failed write leaves
// the file as it was).
//
// Patterns run on RE2 (linear time, no recursion): grep's pattern when it
// compiles, else it is searched for literally; file-name globs ('*' and '?'
// only, matched case-insensitively against the file name). grep stops at
// 2000 matches. No lock and no mutable state: any thread may call any
// operation; the host tool call must be safe for concurrent calls.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "delve/backends/protocol.hpp"

namespace vesko::agents_bridge {

// Calls one host tool with its argument JSON text: the host's error text when
// the call failed, nothing when it succeeded.
using RepoToolCall = std::function<std::optional<std::string>(std::string_view tool, std::string_view args_json)>;

inline constexpr std::size_t kRepoGrepMaxMatches = 2000;

class ZrRepoBackend : public delve::backends::BackendProtocol {
public:
    ZrRepoBackend(std::string root, RepoToolCall host_tool);

    delve::backends::LsResult ls_info(std::string_view path) override;
    delve::backends::ReadResult read(std::string_view path, std::int32_t offset, std::int32_t limit) override;
    delve::backends::GrepResult grep(std::string_view pattern, std::optional<std::string_view> path,
                                     std::optional<std::string_view> glob) override;
    delve::backends::GlobResult glob(std::string_view pattern, std::string_view path) override;
    delve::backends::WriteResult write(std::string_view path, std::string_view content) override;
    delve::backends::EditResult edit(std::string_view path, std::string_view old_text, std::string_view new_text,
                                     bool replace_all) override;
    // The whole bytes of each file, read directly; a missing file answers
    // kFileNotFound, a path outside the root or an unreadable file
    // kOperationFailed.
    std::vector<delve::backends::FileDownloadResponse> download_files(const std::vector<std::string>& paths) override;

    // The confined absolute path, or nothing when the path escapes the root.
    std::optional<std::filesystem::path> resolve_path(std::string_view path) const;
    const std::filesystem::path& root_path() const { return root_path_; }

private:
    // `resolved` relative to the root with forward slashes.
    std::string relative_text(const std::filesystem::path& resolved) const;
    bool inside_root(const std::filesystem::path& resolved) const;

    std::string root_text_;
    std::filesystem::path root_path_;
    RepoToolCall host_tool_;
};

// "^" + the glob with '*' -> ".*", '?' -> "." and the characters
// $ ( ) + . [ \ ] ^ { | } escaped + "$".
std::string glob_to_regex(std::string_view glob);

}  // namespace vesko::agents_bridge

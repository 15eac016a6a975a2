// How the permission code resolves the paths that commands and tools name,
// and the cache that lets one evaluation resolve each of them only once.
//
// A path is resolved as std::filesystem::weakly_canonical resolves it (links
// of the existing prefix followed, the rest normalised), with one difference:
// the walk stops where it enters the kernel's pseudo file systems (/dev,
// /proc, /sys). Their links describe the process that follows them:
// "/dev/stdin" leads through "/proc/self/fd/0" to the evaluating process's
// own standard input, which says nothing about what the command that will run
// reads there. Such a path is reported as it stands, marked `pseudo`.
//
// EvaluationCache is built on the stack by the evaluator, reached through
// ShellCtx::cache for the length of one evaluation, and only ever used on
// that thread. Without it every call asks the file system again.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "perm/read_only.hpp"

namespace vesko::perm {

struct Rule;
struct ShellCtx;

struct ResolvedPath {
    std::filesystem::path path;  // absolute, links resolved up to a pseudo file system
    bool pseudo = false;         // the path lies in /dev, /proc or /sys
    bool ok = true;              // false: a status read failed (no access, link loop)
    bool process_view = false;   // names files through a process's directories (see above)
};

// True when the absolute, lexically normal `path` lies in /dev, /proc or /sys.
bool in_pseudo_file_system(const std::filesystem::path& path);

// True when `text` (a path, or any word that may hold one, such as an inner
// command's text or "/proc/$$/cwd/x") reaches files through a process's
// working or root directory or through a directory descriptor.
bool names_process_view(std::string_view text);

// The resolver; keeps what it read of the file system (one status read per
// path prefix, one link read per link) for its own lifetime.
class PathResolver {
public:
    ResolvedPath resolve(const std::filesystem::path& path);

private:
    enum class NodeKind { missing, present, link, error };
    struct Node {
        NodeKind kind = NodeKind::missing;
        std::filesystem::path target;  // for links
        // For an entry that exists: the name the file system keeps it under
        // when the path spelled it otherwise (a Windows short name, another
        // letter case, trailing dots); empty when the name is as stored.
        std::filesystem::path stored;
    };
    const Node& node(const std::filesystem::path& path);
    // resolve without the cache of results.
    ResolvedPath walk(const std::filesystem::path& input);

    std::unordered_map<std::string, Node> nodes_;
    std::unordered_map<std::string, ResolvedPath> results_;
};

// Everything one evaluation resolves or checks more than once.
struct EvaluationCache {
    PathResolver resolver;
    // The project root and the added directories, resolved; filled on first use.
    std::optional<std::vector<std::filesystem::path>> roots;
    // check_path_token results, keyed by working directory, NUL, token.
    std::unordered_map<std::string, ReadOnlyCheck> path_tokens;
    // The untrusted location of a command word, keyed by working directory, NUL, word.
    std::unordered_map<std::string, std::optional<std::string>> programs;
    // check_shell_environment results, keyed by working directory.
    std::unordered_map<std::string, std::optional<std::string>> environments;
    // resolve_argument_path results, keyed by working directory, NUL, text.
    std::unordered_map<std::string, std::filesystem::path> argument_paths;
    // Whether an argument resolves through a process's view, keyed as above.
    std::unordered_map<std::string, bool> argument_views;
    // expand_path_pattern of each rule.
    std::unordered_map<const Rule*, std::string> patterns;
};

// The context's cache's answer when it has one, else a fresh resolution.
ResolvedPath resolve_path(const std::filesystem::path& path, const ShellCtx& ctx);

// The resolved path, or the lexically normal one when resolution failed.
std::filesystem::path resolved_or_normal(const std::filesystem::path& path, const ShellCtx& ctx);

// The resolved project root and added directories (empty ones left out).
std::vector<std::filesystem::path> resolved_roots(const ShellCtx& ctx);

// The key of a cache entry that depends on the working directory.
std::string cwd_key(const ShellCtx& ctx, std::string_view text);

}  // namespace vesko::perm

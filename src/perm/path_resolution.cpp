#include "perm/path_resolution.hpp"

#include <algorithm>
#include <deque>
#include <system_error>
#include <vector>

#include "base/path_text.hpp"
#include "os/files.hpp"
#include "perm/matchers.hpp"
#include "perm/run_mode_effects.hpp"
#include "perm/shell_ctx.hpp"

namespace fs = std::filesystem;

namespace vesko::perm {
namespace {

// As many links as the kernel follows in one lookup before it gives ELOOP.
constexpr int kMaxLinks = 40;

// `base` with the remaining components appended, lexically normal: the part
// of a path below a missing or pseudo-file-system component is not resolved.
fs::path with_rest(fs::path base, const std::deque<fs::path>& rest) {
    for (const fs::path& part : rest) base /= part;
    return base.lexically_normal();
}

// `current` with the missing entry `part` and the rest below it appended,
// each name as the file system would create it: Windows drops trailing dots
// and blanks, so "notes.txt." names the file "notes.txt" that a rule names.
fs::path with_missing_rest(const fs::path& current, const fs::path& part, const std::deque<fs::path>& rest) {
    fs::path out = current / utf8_path(os::entry_name_as_created(path_utf8(part)));
    for (const fs::path& name : rest) out /= utf8_path(os::entry_name_as_created(path_utf8(name)));
    return out.lexically_normal();
}

// The components of `text` from `from` on, split at "/" (empty ones left out),
// at most `limit` of them.
std::vector<std::string_view> components_from(std::string_view text, std::size_t from, std::size_t limit) {
    std::vector<std::string_view> parts;
    while (from < text.size() && parts.size() < limit) {
        const std::size_t end = std::min(text.find('/', from), text.size());
        if (end > from) parts.push_back(text.substr(from, end - from));
        from = end + 1;
    }
    return parts;
}

// The components after a "/proc/": a process slot (any text: a pid, "self",
// "thread-self", "$$", a wildcard), optionally "task" and a thread slot, then
// the process's working or root directory, or a descriptor used as a directory.
bool proc_tail_is_view(const std::vector<std::string_view>& parts) {
    std::size_t at = 1;
    if (parts.size() > 2 && parts[1] == "task") at = 3;
    if (parts.size() <= at) return false;
    if (parts[at] == "cwd" || parts[at] == "root") return true;
    return parts[at] == "fd" && parts.size() > at + 2;
}

}  // namespace

bool names_process_view(std::string_view text) {
    for (std::size_t at = text.find("/proc/"); at != std::string_view::npos; at = text.find("/proc/", at + 1)) {
        if (proc_tail_is_view(components_from(text, at + 6, 5))) return true;
    }
    // A relative text seen from "/" ("proc/self/cwd") or from inside /proc.
    if (text.starts_with("proc/") && proc_tail_is_view(components_from(text, 5, 5))) return true;
    for (std::size_t at = text.find("/dev/fd/"); at != std::string_view::npos; at = text.find("/dev/fd/", at + 1)) {
        if (components_from(text, at + 8, 2).size() > 1) return true;
    }
    return false;
}

bool in_pseudo_file_system(const fs::path& path) {
    for (const char* base : {"/dev", "/proc", "/sys"})
        if (path_within(path, fs::path(base), false)) return true;
    return false;
}

const PathResolver::Node& PathResolver::node(const fs::path& path) {
    auto [it, inserted] = nodes_.try_emplace(path_utf8(path));
    if (!inserted) return it->second;
    Node& n = it->second;
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(path, ec);
    if (ec) {
        // A missing entry, or a file where a directory should be, ends the
        // existing prefix; anything else (no access) is an error, as it is
        // for weakly_canonical.
        const bool missing = ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
        n.kind = missing ? NodeKind::missing : NodeKind::error;
    } else if (status.type() == fs::file_type::not_found) {
        n.kind = NodeKind::missing;
    } else if (status.type() == fs::file_type::symlink) {
        n.target = fs::read_symlink(path, ec);
        n.kind = ec ? NodeKind::error : NodeKind::link;
    } else {
        n.kind = NodeKind::present;
        const std::string stored = os::stored_entry_name(path_utf8(path));
        if (!stored.empty()) n.stored = utf8_path(stored);
    }
    return n;
}

ResolvedPath PathResolver::resolve(const fs::path& input) {
    const auto cached = results_.find(path_utf8(input));
    if (cached != results_.end()) return cached->second;
    ResolvedPath out = walk(input);
    out.process_view = names_process_view(path_utf8(out.path)) || names_process_view(path_utf8(input)) ||
                       names_process_view(path_utf8(input.lexically_normal()));
    return results_[path_utf8(input)] = out;
}

ResolvedPath PathResolver::walk(const fs::path& input) {

    ResolvedPath out;
    std::error_code ec;
    const fs::path absolute = input.is_absolute() ? input : fs::absolute(input, ec);
    if (ec) {
        out.ok = false;
        out.path = input.lexically_normal();
        return out;
    }
    std::deque<fs::path> pending;
    for (const fs::path& part : absolute.relative_path()) pending.push_back(part);
    fs::path current = absolute.root_path();
    int links = 0;
    while (!pending.empty()) {
        const fs::path part = pending.front();
        pending.pop_front();
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            current = current.parent_path();
            continue;
        }
        fs::path next = current / part;
        if (in_pseudo_file_system(next)) {
            out.path = with_rest(std::move(next), pending);
            out.pseudo = true;
            return out;
        }
        const Node& n = node(next);
        switch (n.kind) {
            case NodeKind::missing:
                out.path = with_missing_rest(current, part, pending);
                return out;
            case NodeKind::error:
                out.ok = false;
                out.path = absolute.lexically_normal();
                return out;
            case NodeKind::present:
                // The entry by the name it is stored under, so that a rule
                // written with its long name also governs the other
                // spellings that open the same file.
                current = n.stored.empty() ? std::move(next) : current / n.stored;
                break;
            case NodeKind::link: {
                if (++links > kMaxLinks) {
                    out.ok = false;
                    out.path = absolute.lexically_normal();
                    return out;
                }
                const fs::path& target = n.target;
                if (target.is_absolute()) current = target.root_path();
                const fs::path relative = target.relative_path();
                std::deque<fs::path> parts;
                for (const fs::path& piece : relative) parts.push_back(piece);
                pending.insert(pending.begin(), parts.begin(), parts.end());
                break;
            }
        }
    }
    out.path = current.lexically_normal();
    if (in_pseudo_file_system(out.path)) out.pseudo = true;
    return out;
}

ResolvedPath resolve_path(const fs::path& path, const ShellCtx& ctx) {
    if (ctx.cache != nullptr) return ctx.cache->resolver.resolve(path);
    PathResolver resolver;
    return resolver.resolve(path);
}

fs::path resolved_or_normal(const fs::path& path, const ShellCtx& ctx) {
    ResolvedPath resolved = resolve_path(path, ctx);
    return resolved.ok ? std::move(resolved.path) : path.lexically_normal();
}

std::vector<fs::path> resolved_roots(const ShellCtx& ctx) {
    if (ctx.cache != nullptr && ctx.cache->roots) return *ctx.cache->roots;
    std::vector<fs::path> roots;
    auto add = [&](const fs::path& root) {
        if (root.empty()) return;
        fs::path r = resolved_or_normal(root, ctx);
        if (!r.empty()) roots.push_back(std::move(r));
    };
    add(ctx.root);
    for (const fs::path& dir : ctx.extra_dirs) add(dir);
    if (ctx.cache != nullptr) ctx.cache->roots = roots;
    return roots;
}

std::string cwd_key(const ShellCtx& ctx, std::string_view text) {
    std::string key = path_utf8(ctx.cwd);
    key.push_back('\0');
    key.append(text);
    return key;
}

}  // namespace vesko::perm

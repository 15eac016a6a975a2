#include "perm/path_resolution.hpp"

#include <deque>
#include <system_error>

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

}  // namespace

bool in_pseudo_file_system(const fs::path& path) {
    for (const char* base : {"/dev", "/proc", "/sys"})
        if (path_within(path, fs::path(base), false)) return true;
    return false;
}

const PathResolver::Node& PathResolver::node(const fs::path& path) {
    auto [it, inserted] = nodes_.try_emplace(path.native());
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
    }
    return n;
}

ResolvedPath PathResolver::resolve(const fs::path& input) {
    const auto cached = results_.find(input.native());
    if (cached != results_.end()) return cached->second;

    ResolvedPath out;
    std::error_code ec;
    const fs::path absolute = input.is_absolute() ? input : fs::absolute(input, ec);
    if (ec) {
        out.ok = false;
        out.path = input.lexically_normal();
        return results_[input.native()] = out;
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
            return results_[input.native()] = out;
        }
        const Node& n = node(next);
        switch (n.kind) {
            case NodeKind::missing:
                out.path = with_rest(std::move(next), pending);
                return results_[input.native()] = out;
            case NodeKind::error:
                out.ok = false;
                out.path = absolute.lexically_normal();
                return results_[input.native()] = out;
            case NodeKind::present:
                current = std::move(next);
                break;
            case NodeKind::link: {
                if (++links > kMaxLinks) {
                    out.ok = false;
                    out.path = absolute.lexically_normal();
                    return results_[input.native()] = out;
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
    return results_[input.native()] = out;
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
    std::string key = ctx.cwd.native();
    key.push_back('\0');
    key.append(text);
    return key;
}

}  // namespace vesko::perm

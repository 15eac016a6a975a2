#include "perm/directory_changes.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include "perm/matchers.hpp"
#include "perm/shell_ctx.hpp"
#include "perm/wrappers.hpp"

namespace fs = std::filesystem;

namespace vesko::perm {
namespace {

// Past this many possible directories a segment's directory counts as unknown.
constexpr std::size_t kMaxDirectories = 8;

bool is_directory_change(const std::vector<std::string>& words, ShellDialect dialect) {
    if (words.empty()) return false;
    if (dialect == ShellDialect::posix) {
        const std::string& name = words.front();
        return name == "cd" || name == "pushd" || name == "popd";
    }
    const std::string name = program_basename(words.front());
    return name == "cd" || name == "chdir" || name == "pushd" || name == "popd" || name == "set-location" ||
           name == "sl" || name == "push-location" || name == "pop-location";
}

// The directory a POSIX cd moves to from `from`; nothing when the text does
// not say ("cd -", "cd $D", "cd ~user", "popd", several operands).
std::optional<fs::path> cd_target(const ShellSegment& segment, const std::vector<std::string>& words,
                                  const fs::path& from, const ShellCtx& ctx) {
    if (words.front() == "popd" || segment.has_expansion || segment.has_glob) return std::nullopt;
    std::vector<std::string> operands;
    bool options_done = false;
    for (std::size_t i = 1; i < words.size(); ++i) {
        const std::string& w = words[i];
        if (!options_done && w == "--") {
            options_done = true;
        } else if (!options_done && w.size() > 1 && w.front() == '-') {
            // -L, -P, -e, -@ only choose how links are followed.
            if (w.find_first_not_of("LPe@", 1) != std::string::npos) return std::nullopt;
        } else {
            operands.push_back(w);
        }
    }
    if (operands.size() > 1) return std::nullopt;
    if (operands.empty()) {
        if (words.front() == "pushd" || ctx.home.empty()) return std::nullopt;
        return ctx.home.lexically_normal();
    }
    const std::string& target = operands.front();
    if (target.empty() || target == "-" || target.find('$') != std::string::npos) return std::nullopt;
    if (target.front() == '~') {
        if (target != "~" && !target.starts_with("~/")) return std::nullopt;
        if (ctx.home.empty()) return std::nullopt;
        return (ctx.home / path_from_utf8(target.size() > 2 ? target.substr(2) : std::string())).lexically_normal();
    }
    if (words.front() == "pushd" && target.front() == '+') return std::nullopt;  // rotates the stack
    return join_if_relative(from, target, ctx.windows).lexically_normal();
}

void add_unique(std::vector<fs::path>& into, const fs::path& dir) {
    if (std::find(into.begin(), into.end(), dir) == into.end()) into.push_back(dir);
}

}  // namespace

bool changes_directory(const std::vector<ShellSegment>& segments, ShellDialect dialect) {
    return std::any_of(segments.begin(), segments.end(), [&](const ShellSegment& segment) {
        return is_directory_change(strip_command_wrappers(segment, dialect), dialect);
    });
}

std::vector<SegmentDirectories> segment_directories(const std::vector<ShellSegment>& segments, const ShellCtx& ctx) {
    std::vector<SegmentDirectories> out(segments.size());
    std::vector<fs::path> current = {ctx.cwd.lexically_normal()};
    // Where the segments run once the "&&" chain that follows a cd is left:
    // the cd may have failed, so every directory seen since stays possible.
    std::vector<fs::path> fallback;
    bool unknown = false;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const ShellSegment& segment = segments[i];
        if (unknown) {
            out[i].unknown = true;
            continue;
        }
        out[i].dirs = current;
        const std::vector<std::string> words = strip_command_wrappers(segment, ctx.dialect);
        const bool chained = segment.separator == "&&" || segment.separator == "|";
        if (is_directory_change(words, ctx.dialect)) {
            std::vector<fs::path> targets;
            for (const fs::path& from : current) {
                std::optional<fs::path> target;
                if (ctx.dialect == ShellDialect::posix) target = cd_target(segment, words, from, ctx);
                if (!target) {
                    unknown = true;
                    break;
                }
                add_unique(targets, *target);
            }
            if (unknown) continue;
            for (const fs::path& dir : current) add_unique(fallback, dir);
            // Only a cd that surely ran gates the segments after its "&&":
            // in "a || cd x && b", b also runs when a succeeded and cd never ran.
            const bool in_pipeline = segment.piped || segment.separator == "|";
            const bool may_be_skipped = i > 0 && segments[i - 1].separator == "||";
            if (segment.separator == "&&" && !in_pipeline && !may_be_skipped) {
                for (const fs::path& dir : targets) add_unique(fallback, dir);
                current = targets;
            } else {
                for (const fs::path& dir : targets) add_unique(current, dir);
                for (const fs::path& dir : current) add_unique(fallback, dir);
            }
        } else if (!chained && !fallback.empty()) {
            for (const fs::path& dir : fallback) add_unique(current, dir);
            fallback.clear();
        }
        if (current.size() > kMaxDirectories || fallback.size() > kMaxDirectories) unknown = true;
    }
    return out;
}

}  // namespace vesko::perm

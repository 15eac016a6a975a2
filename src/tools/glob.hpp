// Path patterns shared by the search tools and the project file index: a glob
// matcher with brace alternatives, the brace expander behind it, and
// gitignore-style rules.
//
// Everything works on bytes: nothing is case-folded or normalised, "/" is the
// only separator and "\" escapes the next pattern byte. Patterns come from the
// model, so the matcher is memoised (no exponential backtracking on patterns
// such as "**a**a**a...b") and brace expansion stops at
// kMaxBraceAlternatives; a pattern that would exceed it matches nothing, and
// callers that take patterns from outside check glob_pattern_error first to
// reply with a clear error. All functions are pure and may be called from any
// thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesko::tool {

// Most alternatives one pattern may expand to.
inline constexpr std::size_t kMaxBraceAlternatives = 4096;

// True when the whole text matches the whole pattern (trailing "/" trimmed
// from both; "{a,b}" alternatives tried in expansion order).
bool glob_match(std::string_view pattern, std::string_view text);

// Appends every brace alternative of `pattern` to `out` in expansion order
// (the pattern itself when it has no expandable group). Returns false, with
// `out` holding the first `limit` alternatives, when there would be more.
bool expand_braces(std::string_view pattern, std::vector<std::string>& out,
                   std::size_t limit = kMaxBraceAlternatives);

// "pattern too complex: <pattern> expands to more than 4096 alternatives"
// when expansion would exceed the cap; nothing for a usable pattern.
std::optional<std::string> glob_pattern_error(std::string_view pattern);

// A pattern expanded once, for matching many texts (the walkers).
class CompiledGlob {
public:
    explicit CompiledGlob(std::string_view pattern);
    bool matches(std::string_view text) const;
    bool too_complex() const noexcept { return too_complex_; }

private:
    std::vector<std::string> alternatives_;
    bool too_complex_ = false;
};

// True when `globs` is empty or any of them matches `text`: the walkers'
// include filter.
bool matches_any_or_none(const std::vector<CompiledGlob>& globs, std::string_view text);

struct GitignoreRule {
    std::string pattern;  // the glob matched (marks and anchors removed, escapes kept)
    std::string line;     // the source line without its line end
    bool negate = false;  // the line began with "!"
    bool dir_only = false;  // the line ended with "/"
    bool anchored = false;  // tied to the root: a leading "/" or a "/" inside
};

// Parses the whole text of a gitignore-style file; lines that yield no rule
// are skipped. Never fails.
std::vector<GitignoreRule> parse_gitignore(std::string_view text);

// True when the relative "/"-separated path (no leading "/") is ignored by
// the rules; the last rule that applies decides.
bool gitignore_match(const std::vector<GitignoreRule>& rules, std::string_view path, bool is_dir);

// The rules with their patterns expanded once, for walkers that ask about
// every directory entry.
class GitignoreMatcher {
public:
    explicit GitignoreMatcher(std::vector<GitignoreRule> rules);
    bool ignored(std::string_view path, bool is_dir) const;
    bool empty() const noexcept { return rules_.empty(); }

private:
    std::vector<GitignoreRule> rules_;
    std::vector<CompiledGlob> globs_;
};

}  // namespace vesko::tool

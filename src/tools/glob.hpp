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
#include <cstdint>
#include <map>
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
    // The shapes that are matched without the general matcher, with the
    // same result: a text without wildcards, "*" and a tail free of
    // wildcards and "/", "**" (or "**/") before such a tail or before
    // "*" and it, and "**" alone.
    enum class Shape : std::uint8_t { general, literal, name_suffix, any_suffix };
    struct Alternative {
        std::string pattern;
        Shape shape = Shape::general;
        std::string tail;  // the literal, or the tail a text must end with
    };
    static Alternative classify(std::string pattern);

    std::vector<Alternative> alternatives_;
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
    // Rules are sorted into buckets by the shape of their pattern, so that a
    // path is tested only against the rules that could apply to one of its
    // components (plus the rules of no simple shape); the last of those that
    // applies decides, as when every rule is tested in file order.
    enum class Shape : std::uint8_t { general, name, anchored_path, name_suffix, name_prefix };
    bool applies(std::size_t rule, std::string_view path, bool is_dir) const;
    bool applies_general(std::size_t rule, std::string_view path, bool is_dir) const;

    std::vector<GitignoreRule> rules_;
    std::vector<CompiledGlob> globs_;
    std::vector<Shape> shapes_;
    std::vector<std::string> literals_;  // per rule: the name, path, suffix or prefix
    std::map<std::string, std::vector<std::uint32_t>, std::less<>> by_name_;
    std::map<std::string, std::vector<std::uint32_t>, std::less<>> by_extension_;  // suffixes holding a "."
    std::map<char, std::vector<std::uint32_t>> by_first_byte_;  // prefixes
    std::vector<std::uint32_t> always_;  // every other rule
};

}  // namespace vesko::tool

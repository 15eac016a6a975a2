/*
 * Matches glob patterns against "/"-joined paths and decides gitignore rules on top of that. A
 * pattern loses its trailing slashes, its brace groups are expanded into plain alternatives, and
 * CompiledGlob sorts each alternative into a shape. Literal and suffix shapes are answered by
 * string comparison; the rest go to the backtracking PlainMatch. GitignoreMatcher keeps one
 * CompiledGlob per rule, plus buckets keyed by whole name, extension and first byte. Its ignored
 * method then tests only the rules that some component of the path could hit, latest rule first,
 * and the first rule that applies decides.
 */
#include "tools/glob.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>

namespace vesko::tool {
namespace {

// A lone "/" is kept; only slashes that follow other bytes are removed.
std::string_view trim_trailing_slashes(std::string_view s) {
    while (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
    return s;
}

// ---- Brace expansion ----

struct BraceExpansion {
    // out and limit are shared by the whole recursion, and limit counts every string in out,
    // including any that were there before expansion.
    std::vector<std::string>& out;
    std::size_t limit;
    bool overflow = false;
};

void expand_into(std::string_view pattern, BraceExpansion& ex);

// Expands the group pattern[open..close] (both braces included).
void expand_group(std::string_view pattern, std::size_t open, std::size_t close, BraceExpansion& ex) {
    std::string_view before = pattern.substr(0, open);
    std::string_view after = pattern.substr(close + 1);
    std::string_view content = pattern.substr(open + 1, close - open - 1);
    int depth = 0;
    std::size_t piece_start = 0;
    auto emit = [&](std::string_view alternative) {
        std::string joined;
        joined.reserve(before.size() + alternative.size() + after.size());
        joined.append(before).append(alternative).append(after);
        expand_into(joined, ex);
    };
    for (std::size_t i = 0; i < content.size() && !ex.overflow; ++i) {
        char c = content[i];
        // An escaped byte is stepped over so that "\," does not split; the backslash itself stays
        // in the alternative.
        if (c == '\\' && i + 1 < content.size()) {
            ++i;
        } else if (c == '{') {
            ++depth;
        } else if (c == '}') {
            --depth;
        } else if (c == ',' && depth == 0) {
            emit(content.substr(piece_start, i - piece_start));
            piece_start = i + 1;
        }
    }
    // The text after the last top-level comma is the final alternative.
    if (!ex.overflow) emit(content.substr(piece_start));
}

// Expands the first group that has a comma at its own level. A group without a comma, such as
// "{a}", and an unclosed "{" stay literal, and scanning moves on; so "{a}{b,c}" gives "{a}b" and
// "{a}c".
void expand_into(std::string_view pattern, BraceExpansion& ex) {
    if (ex.overflow) return;
    int depth = 0;
    std::size_t group_start = std::string_view::npos;
    std::size_t comma = std::string_view::npos;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        char c = pattern[i];
        if (c == '\\' && i + 1 < pattern.size()) {
            ++i;
        } else if (c == '{') {
            if (depth == 0 && group_start == std::string_view::npos) group_start = i;
            ++depth;
        } else if (c == '}') {
            --depth;
            if (depth == 0 && group_start != std::string_view::npos) {
                if (comma != std::string_view::npos) {
                    expand_group(pattern, group_start, i, ex);
                    return;
                }
                group_start = std::string_view::npos;
            }
        } else if (c == ',' && depth == 1 && comma == std::string_view::npos) {
            comma = i;
        }
    }
    // A pattern with nothing left to expand is one alternative. Reaching the limit sets overflow
    // instead of adding it, and every caller then stops expanding.
    if (ex.out.size() >= ex.limit) {
        ex.overflow = true;
        return;
    }
    ex.out.emplace_back(pattern);
}

// ---- The plain matcher ----

// One match of a brace-free pattern against one text. The rest of the
// pattern after a "*" or "**" is tried at many text positions; a failed
// (pattern position, text position) pair is remembered so that no pair is
// tried twice, which keeps patterns with many stars polynomial.
class PlainMatch {
public:
    // The failure table is used only for two or more stars; with fewer, no memo is allocated.
    PlainMatch(std::string_view pattern, std::string_view text) : p_(pattern), t_(text) {
        std::size_t stars = 0;
        for (char c : p_) stars += c == '*';
        memo_ = stars >= 2;
    }

    bool run() { return from(0, 0); }

private:
    bool rest(std::size_t pi, std::size_t ti) {
        if (!memo_) return from(pi, ti);
        // The table is allocated on first use, one byte per (pattern position, text position)
        // pair, indexed row by row.
        if (failed_.empty()) failed_.assign((p_.size() + 1) * (t_.size() + 1), 0);
        std::size_t key = pi * (t_.size() + 1) + ti;
        if (failed_[key]) return false;
        bool ok = from(pi, ti);
        if (!ok) failed_[key] = 1;
        return ok;
    }

    bool from(std::size_t pi, std::size_t ti) {
        const std::size_t pn = p_.size();
        const std::size_t tn = t_.size();
        while (true) {
            if (pi == pn) return ti == tn;
            char c = p_[pi];
            if (c == '*') {
                if (pi + 1 < pn && p_[pi + 1] == '*') {
                    std::size_t j = pi;
                    while (j < pn && p_[j] == '*') ++j;
                    if (j < pn && p_[j] == '/') ++j;
                    for (std::size_t k = ti; k <= tn; ++k)
                        if (rest(j, k)) return true;
                    return false;
                }
                // A single star tries the rest of the pattern at each position but stops at the
                // first "/", so it never spans a directory separator; at k == tn the rest gets a
                // final try against the empty remainder.
                for (std::size_t k = ti;; ++k) {
                    if (rest(pi + 1, k)) return true;
                    if (k == tn || t_[k] == '/') return false;
                }
            }
            if (c == '?') {
                // "?" matches any one byte except "/".
                if (ti == tn || t_[ti] == '/') return false;
                ++pi;
                ++ti;
                continue;
            }
            if (c == '[') {
                if (ti == tn) return false;
                std::size_t after = 0;
                int verdict = match_class(pi, static_cast<unsigned char>(t_[ti]), after);
                if (verdict == 0) return false;
                if (verdict == 1) {
                    pi = after;
                    ++ti;
                    continue;
                }
                // No closing bracket: "[" is an ordinary byte.
            }
            // A backslash makes the next pattern byte literal; a lone trailing backslash falls
            // through and matches a backslash.
            if (c == '\\' && pi + 1 < pn) {
                if (ti == tn || t_[ti] != p_[pi + 1]) return false;
                pi += 2;
                ++ti;
                continue;
            }
            if (ti == tn || t_[ti] != c) return false;
            ++pi;
            ++ti;
        }
    }

    // The class opening at p_[open] against one byte: 1 match (and `after`
    // set past the "]"), 0 mismatch, 2 not a class (no closing "]").
    int match_class(std::size_t open, unsigned char byte, std::size_t& after) const {
        const std::size_t pn = p_.size();
        // A "]" directly after "[" or after the negation mark is a member of the class, not its
        // end.
        std::size_t k = open + 1;
        bool negated = false;
        if (k < pn && (p_[k] == '!' || p_[k] == '^')) {
            negated = true;
            ++k;
        }
        const std::size_t first = k;
        bool found = false;
        // Bytes are compared as signed char, so in ranges, bytes at or above 0x80 order below
        // every ASCII byte.
        const auto b = static_cast<signed char>(byte);
        while (k < pn) {
            char m = p_[k];
            if (m == ']' && k != first) {
                after = k + 1;
                return found != negated ? 1 : 0;
            }
            // A "-" is a range only when an end byte follows that is not "]"; in "[a-]" both "a"
            // and "-" are plain members.
            if (k + 2 < pn && p_[k + 1] == '-' && p_[k + 2] != ']') {
                auto lo = static_cast<signed char>(m);
                auto hi = static_cast<signed char>(p_[k + 2]);
                if (b >= lo && b <= hi) found = true;
                k += 3;
            } else {
                if (static_cast<signed char>(m) == b) found = true;
                ++k;
            }
        }
        // With no closing "]" the caller treats "[" as an ordinary byte.
        return 2;
    }

    std::string_view p_;
    std::string_view t_;
    bool memo_ = false;
    std::vector<std::uint8_t> failed_;
};

bool plain_match(std::string_view pattern, std::string_view text) {
    return PlainMatch(pattern, text).run();
}

}  // namespace

bool expand_braces(std::string_view pattern, std::vector<std::string>& out, std::size_t limit) {
    // The limit counts new alternatives on top of whatever out already holds, and on overflow out
    // keeps the alternatives added before the limit was reached.
    BraceExpansion ex{out, out.size() + limit};
    expand_into(pattern, ex);
    return !ex.overflow;
}

std::optional<std::string> glob_pattern_error(std::string_view pattern) {
    std::vector<std::string> alternatives;
    // The only error reported here is brace expansion overflowing; the message quotes the pattern
    // as given, before trimming.
    if (expand_braces(trim_trailing_slashes(pattern), alternatives)) return std::nullopt;
    return "pattern too complex: " + std::string(pattern) + " expands to more than " +
           std::to_string(kMaxBraceAlternatives) + " alternatives";
}

namespace {

// A backslash counts as a wildcard, so escaped patterns always go to the general matcher.
bool has_wildcard(std::string_view text) { return text.find_first_of("*?[\\") != std::string_view::npos; }

}  // namespace

CompiledGlob::Alternative CompiledGlob::classify(std::string pattern) {
    Alternative alt;
    std::string_view p = pattern;
    // A pattern without wildcards must equal the text exactly.
    if (!has_wildcard(p)) {
        alt.shape = Shape::literal;
        alt.tail = pattern;
    } else if (p.size() >= 2 && p[0] == '*' && p[1] != '*' && !has_wildcard(p.substr(1)) &&
               p.find('/', 1) == std::string_view::npos) {
        alt.shape = Shape::name_suffix;  // "*" never crosses "/": the last component ends with the tail
        alt.tail = std::string(p.substr(1));
    } else if (p.size() >= 2 && p[0] == '*' && p[1] == '*') {
        std::size_t j = 0;
        while (j < p.size() && p[j] == '*') ++j;
        if (j < p.size() && p[j] == '/') ++j;
        std::string_view rest = p.substr(j);
        // The rest is tried at every position, so the text need only end with
        // a literal rest, or with the tail of "*<tail>" (the "*" matching nothing).
        if (!rest.empty() && rest[0] == '*' && rest.find('/') == std::string_view::npos &&
            !has_wildcard(rest.substr(1))) {
            rest.remove_prefix(1);
        }
        if (!has_wildcard(rest)) {
            alt.shape = Shape::any_suffix;
            alt.tail = std::string(rest);
        }
    }
    // The full pattern is kept for the general matcher.
    alt.pattern = std::move(pattern);
    return alt;
}

CompiledGlob::CompiledGlob(std::string_view pattern) {
    pattern = trim_trailing_slashes(pattern);
    // Without "{" no expansion runs, so a "}" or "," alone is an ordinary byte.
    if (pattern.find('{') == std::string_view::npos) {
        alternatives_.push_back(classify(std::string(pattern)));
        return;
    }
    std::vector<std::string> expanded;
    // On overflow no alternative is stored, so a glob that is too complex matches nothing.
    if (!expand_braces(pattern, expanded)) {
        too_complex_ = true;
        return;
    }
    alternatives_.reserve(expanded.size());
    for (auto& alternative : expanded) alternatives_.push_back(classify(std::move(alternative)));
}

bool CompiledGlob::matches(std::string_view text) const {
    // The text is trimmed too, so "src/" and "src" compare alike.
    text = trim_trailing_slashes(text);
    for (const auto& alternative : alternatives_) {
        switch (alternative.shape) {
            case Shape::literal:
                if (text == alternative.tail) return true;
                break;
            case Shape::name_suffix:
                if (text.ends_with(alternative.tail) &&
                    text.substr(0, text.size() - alternative.tail.size()).find('/') == std::string_view::npos)
                    return true;
                break;
            case Shape::any_suffix:
                if (text.ends_with(alternative.tail)) return true;
                break;
            case Shape::general:
                if (plain_match(alternative.pattern, text)) return true;
                break;
        }
    }
    return false;
}

bool matches_any_or_none(const std::vector<CompiledGlob>& globs, std::string_view text) {
    // An empty glob list accepts every text.
    if (globs.empty()) return true;
    for (const CompiledGlob& glob : globs) {
        if (glob.matches(text)) return true;
    }
    return false;
}

bool glob_match(std::string_view pattern, std::string_view text) {
    // The pattern is compiled afresh on every call.
    return CompiledGlob(pattern).matches(text);
}

// ---- gitignore ----

std::vector<GitignoreRule> parse_gitignore(std::string_view text) {
    // One rule per line. A CR before LF is dropped, leading blanks are removed before the "#"
    // test, so an indented "#" line is a comment, and blank and comment lines give no rule.
    std::vector<GitignoreRule> rules;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        std::string_view line = nl == std::string_view::npos ? text.substr(pos) : text.substr(pos, nl - pos);
        pos = nl == std::string_view::npos ? text.size() : nl + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

        GitignoreRule rule;
        rule.line = std::string(line);
        std::string_view p = line;
        while (!p.empty() && (p.front() == ' ' || p.front() == '\t')) p.remove_prefix(1);
        if (p.empty() || p.front() == '#') continue;
        // A "!" alone on a line gives no rule.
        if (p.front() == '!') {
            rule.negate = true;
            p.remove_prefix(1);
            if (p.empty()) continue;
        }
        // Trailing blanks are trimmed unless a backslash escapes the last one; the backslash stays
        // in the pattern.
        while (!p.empty() && (p.back() == ' ' || p.back() == '\t' || p.back() == '\r')) {
            if (p.size() >= 2 && p[p.size() - 2] == '\\') break;
            p.remove_suffix(1);
        }
        // A trailing "/" marks the rule directory-only. A lone "/" is not affected, and after the
        // anchoring step below it is empty and skipped.
        if (p.size() > 1 && p.back() == '/') {
            rule.dir_only = true;
            p.remove_suffix(1);
        }
        // A leading "/" anchors the rule and is removed, and an inner "/" anchors it too, so "a/b"
        // is matched only from the root.
        if (!p.empty() && p.front() == '/') {
            rule.anchored = true;
            p.remove_prefix(1);
        } else if (p.find('/') != std::string_view::npos) {
            rule.anchored = true;
        }
        if (p.empty()) continue;
        rule.pattern = std::string(p);
        rules.push_back(std::move(rule));
    }
    return rules;
}

// Sorts each rule into a fast shape and an index bucket. "build" becomes a name in
// by_name_["build"]; "*.log" a name_suffix in by_extension_["log"]; "tmp*" a name_prefix in
// by_first_byte_['t']; a literal anchored rule an anchored_path in always_. Rules with braces, and
// any other pattern, stay general and go to always_.
GitignoreMatcher::GitignoreMatcher(std::vector<GitignoreRule> rules) : rules_(std::move(rules)) {
    globs_.reserve(rules_.size());
    shapes_.assign(rules_.size(), Shape::general);
    literals_.resize(rules_.size());
    for (std::size_t r = 0; r < rules_.size(); ++r) {
        const GitignoreRule& rule = rules_[r];
        // Every rule gets a glob, fast shapes included, because applies_general uses it for paths
        // that are not clean.
        globs_.emplace_back(rule.pattern);
        const auto index = static_cast<std::uint32_t>(r);
        const std::string_view p = trim_trailing_slashes(rule.pattern);
        const bool braces = p.find('{') != std::string_view::npos;
        const bool slash = p.find('/') != std::string_view::npos;
        if (braces || p.empty()) {
            always_.push_back(index);
        } else if (!has_wildcard(p)) {
            shapes_[r] = rule.anchored ? Shape::anchored_path : Shape::name;
            literals_[r] = std::string(p);
            if (rule.anchored) always_.push_back(index);
            else by_name_[literals_[r]].push_back(index);
        } else if (!rule.anchored && !slash && p.size() >= 1 && p[0] == '*' && !has_wildcard(p.substr(1))) {
            shapes_[r] = Shape::name_suffix;
            literals_[r] = std::string(p.substr(1));
            const std::size_t dot = literals_[r].rfind('.');
            // A suffix without a dot cannot be found through an extension bucket, so its rule is
            // always tested. "*.tar.gz" is filed under "gz", the same text after the last dot that
            // ignored looks up.
            if (dot == std::string::npos) always_.push_back(index);
            else by_extension_[literals_[r].substr(dot + 1)].push_back(index);
        } else if (!rule.anchored && !slash && p.size() >= 2 && p.back() == '*' &&
                   !has_wildcard(p.substr(0, p.size() - 1))) {
            shapes_[r] = Shape::name_prefix;
            literals_[r] = std::string(p.substr(0, p.size() - 1));
            by_first_byte_[literals_[r][0]].push_back(index);
        } else {
            always_.push_back(index);
        }
    }
}

// self means the path, or for unanchored rules one of its tails, matches the glob. dir means a
// directory-only rule matched a leading part that ends before a "/", that is, an ancestor
// directory. For example, "logs/" against "a/logs/x.txt" matches "logs" as an ancestor.
bool GitignoreMatcher::applies_general(std::size_t r, std::string_view path, bool is_dir) const {
    const GitignoreRule& rule = rules_[r];
    const CompiledGlob& glob = globs_[r];
    bool self = false;
    bool dir = false;
    // The sub-paths tested: the whole path, and for unanchored rules every
    // tail that begins right after a "/".
    std::size_t start = 0;
    while (true) {
        std::string_view sub = path.substr(start);
        if (!self && glob.matches(sub)) self = true;
        if (rule.dir_only && !dir) {
            for (std::size_t cut = sub.find('/'); cut != std::string_view::npos; cut = sub.find('/', cut + 1)) {
                if (glob.matches(sub.substr(0, cut))) {
                    dir = true;
                    break;
                }
            }
        }
        // Anchored rules test only the whole path.
        if (rule.anchored) break;
        std::size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    // A self match of a directory-only rule counts only for a directory, while an ancestor match
    // counts for any entry.
    return dir || (self && (!rule.dir_only || is_dir));
}

// For a path of non-empty components joined by single "/": the rule's own
// test gives what applies_general would.
bool GitignoreMatcher::applies(std::size_t r, std::string_view path, bool is_dir) const {
    const GitignoreRule& rule = rules_[r];
    const std::string& literal = literals_[r];
    auto component_matches = [&](std::string_view name) {
        switch (shapes_[r]) {
            case Shape::name: return name == literal;
            case Shape::name_suffix: return name.ends_with(literal);
            case Shape::name_prefix: return name.substr(0, literal.size()) == literal;
            default: return false;
        }
    };
    switch (shapes_[r]) {
        case Shape::general:
            return applies_general(r, path, is_dir);
        case Shape::anchored_path: {
            // An anchored literal matches the exact path, or for a directory-only rule any path
            // inside it.
            if (path == literal) return !rule.dir_only || is_dir;
            return rule.dir_only && path.size() > literal.size() && path[literal.size()] == '/' &&
                   path.substr(0, literal.size()) == literal;
        }
        case Shape::name:
        case Shape::name_suffix:
        case Shape::name_prefix: {
            // Only a single component can match: the last one is the self
            // match, an earlier one a directory match.
            const std::size_t last = path.rfind('/');
            const std::string_view name = last == std::string_view::npos ? path : path.substr(last + 1);
            if (component_matches(name) && (!rule.dir_only || is_dir)) return true;
            // Ancestor components matter only for directory-only rules.
            if (!rule.dir_only || last == std::string_view::npos) return false;
            // The loop stops before the last component, so only earlier components are tested as
            // ancestor directories.
            for (std::size_t begin = 0; begin <= last;) {
                const std::size_t end = path.find('/', begin);
                if (component_matches(path.substr(begin, end - begin))) return true;
                begin = end + 1;
            }
            return false;
        }
    }
    return false;
}

bool GitignoreMatcher::ignored(std::string_view path, bool is_dir) const {
    if (rules_.empty()) return false;
    // A path with a leading or trailing "/" or an empty component skips the buckets and tests
    // every rule with applies_general, latest first.
    const bool clean = !path.empty() && path.front() != '/' && path.back() != '/' &&
                       path.find("//") == std::string_view::npos;
    if (!clean) {
        for (std::size_t r = rules_.size(); r-- > 0;)
            if (applies_general(r, path, is_dir)) return !rules_[r].negate;
        return false;
    }
    // The rules that could apply to some component, latest first.
    std::vector<std::uint32_t> candidates = always_;
    auto add = [&](const std::vector<std::uint32_t>& bucket) {
        candidates.insert(candidates.end(), bucket.begin(), bucket.end());
    };
    for (std::size_t begin = 0; begin <= path.size();) {
        std::size_t end = path.find('/', begin);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view name = path.substr(begin, end - begin);
        if (auto it = by_name_.find(name); it != by_name_.end()) add(it->second);
        if (const std::size_t dot = name.rfind('.'); dot != std::string_view::npos) {
            if (auto it = by_extension_.find(name.substr(dot + 1)); it != by_extension_.end()) add(it->second);
        }
        // Clean paths have no empty components, so name[0] exists.
        if (auto it = by_first_byte_.find(name[0]); it != by_first_byte_.end()) add(it->second);
        begin = end + 1;
    }
    // Sorting in descending order puts later rules first, so the last applicable rule in the file
    // decides. Deduplication drops a rule that several components collected.
    std::sort(candidates.begin(), candidates.end(), std::greater<>());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    for (std::uint32_t r : candidates)
        if (applies(r, path, is_dir)) return !rules_[r].negate;
    return false;
}

bool gitignore_match(const std::vector<GitignoreRule>& rules, std::string_view path, bool is_dir) {
    // A fresh matcher is built on every call.
    if (rules.empty()) return false;
    return GitignoreMatcher(rules).ignored(path, is_dir);
}

}  // namespace vesko::tool

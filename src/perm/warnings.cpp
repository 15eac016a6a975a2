/*
 * Builds two fixed tables of warning rules, one for bash-style commands and one for PowerShell,
 * each pairing a pattern with a one-line note, and returns the note of the first rule whose
 * pattern occurs in a command. Each rule owns a WarningMatcher that rewrites its pattern for RE2
 * and compiles it once. Plain rules are a single partial match, while the git clean rule pairs an
 * RE2 search with a linear scan for option dashes. The tables are function-local statics built on
 * first use and then only read. first_warning walks a table in order, so rule order decides which
 * note wins when several patterns match.
 */
#include "perm/warnings.hpp"

#include <cstddef>
#include <vector>

#include <re2/re2.h>

namespace vesko::perm {

// Each rule keeps its pattern in the ECMAScript form for reference; this
// turns such a pattern into an RE2 expression:
//  - "\s" becomes the ASCII white-space class with vertical tab, which RE2's
//    "\s" lacks;
//  - the text is matched as Latin-1, one character per byte, so every byte
//    (also of broken UTF-8) is one character, as in a byte-wise matcher.
// RE2 has no lookahead: the rules that used it are rewritten without it (the
// rm/del double lookahead as both orders of its two parts) or checked by a
// small scanner (the git clean negative lookahead).
class WarningMatcher {
public:
    // regex rules are decided by RE2 alone; git_clean rules use RE2 only to locate each "git
    // clean" and leave the option check to git_clean_matches.
    enum class Kind { regex, git_clean };

    // Only "\s" is rewritten, so `ecmascript` must already avoid constructs RE2 lacks, such as
    // lookahead. A pattern RE2 rejects still yields a matcher, because errors are neither logged
    // nor thrown here; that matcher then never matches.
    WarningMatcher(std::string_view ecmascript, bool case_sensitive, Kind kind = Kind::regex)
        : kind_(kind), case_sensitive_(case_sensitive) {
        RE2::Options options;
        options.set_encoding(RE2::Options::EncodingLatin1);
        options.set_case_sensitive(case_sensitive);
        options.set_log_errors(false);
        // Caps RE2's memory budget for this pattern at 64 << 20 bytes, that is 64 MiB.
        options.set_max_mem(64 << 20);
        re_ = std::make_unique<RE2>(translate(ecmascript), options);
    }

    bool matches(std::string_view text) const {
        // A pattern that failed to compile reports no match instead of an error, so a bad rule
        // silences only its own note.
        if (!re_->ok()) return false;
        if (kind_ == Kind::regex) return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *re_);
        return git_clean_matches(text);
    }

private:
    // Example: "\bgit\s+clean" becomes "\bgit[\t\n\v\f\r ]+clean", and "[^\s]" becomes
    // "[^\t\n\v\f\r ]", since inside a class only the members are inserted. Any other escape is
    // copied as its two characters, so "\[" never opens a class. A lone trailing backslash is
    // copied unchanged.
    static std::string translate(std::string_view pattern) {
        std::string out;
        bool in_class = false;
        for (std::size_t i = 0; i < pattern.size(); ++i) {
            const char c = pattern[i];
            if (c == '\\' && i + 1 < pattern.size()) {
                if (pattern[i + 1] == 's') {
                    out += in_class ? "\\t\\n\\v\\f\\r " : "[\\t\\n\\v\\f\\r ]";
                } else {
                    out += c;
                    out += pattern[i + 1];
                }
                // Skips the escaped character so it is not read again as "[" or "]".
                ++i;
                continue;
            }
            // in_class tracks a single level: the first "]" after "[" closes it.
            if (c == '[' && !in_class) in_class = true;
            else if (c == ']' && in_class) in_class = false;
            out += c;
        }
        return out;
    }

    // These are the same command separators the ECMAScript patterns exclude with "[^;&|\n]".
    static bool is_terminator(char c) noexcept { return c == ';' || c == '&' || c == '|' || c == '\n'; }

    static bool is_ascii_letter(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

    // `lower` must be a lowercase ASCII letter. In case-insensitive mode its uppercase, found by
    // shifting from 'a' to 'A', also counts, e.g. 'F' for 'f'.
    bool same_letter(char c, char lower) const noexcept {
        return c == lower || (!case_sensitive_ && c == static_cast<char>(lower - 'a' + 'A'));
    }

    // "\bgit\s+clean\b(?![^;&|\n]*(?:-[a-zA-Z]*n|--dry-run))[^;&|\n]*-[a-zA-Z]*f":
    // some "git clean" is followed, before the next ";", "&", "|" or line
    // feed, by a "-" whose run of letters holds an "f", and by no "-" whose
    // run of letters holds an "n" (which "--dry-run" also has). Linear: one
    // right-to-left pass computes, for every position, whether such dashes
    // follow within the same command.
    bool git_clean_matches(std::string_view text) const {
        // Quick exit: a text with no "git clean" at all skips building the two position tables.
        if (!RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *re_)) return false;
        const std::size_t n = text.size();
        // has_f[q] / has_n[q]: a dash of that kind starts at q or later, before a terminator.
        std::vector<char> has_f(n + 1, 0);
        std::vector<char> has_n(n + 1, 0);
        bool run_f = false;  // the letter run starting at q+1 holds an "f"
        bool run_n = false;
        // Walks from the last byte to the first, so at index k run_f and run_n still describe the
        // letters after k, and has_f[k + 1] is already final. Trace "-fd": at 'd' and 'f' the run
        // gathers f; at '-' dash_f is set, then the run resets because '-' is not a letter.
        for (std::size_t k = n; k-- > 0;) {
            const char c = text[k];
            bool dash_f = false;
            bool dash_n = false;
            // For "--dry-run", the dash before "run" sets dash_n. The dash before "dry" sees an
            // empty run, because the second dash already reset it.
            if (c == '-') {
                dash_f = run_f;
                dash_n = run_n;
            }
            if (is_ascii_letter(c)) {
                run_f = run_f || same_letter(c, 'f');
                run_n = run_n || same_letter(c, 'n');
            } else {
                run_f = false;
                run_n = false;
            }
            // A terminator clears both flags, so a dash in a later command cannot count for this
            // one: in "git clean; rm -f x", has_f after "clean" stays 0.
            if (is_terminator(c)) {
                has_f[k] = 0;
                has_n[k] = 0;
            } else {
                has_f[k] = static_cast<char>(dash_f || has_f[k + 1]);
                has_n[k] = static_cast<char>(dash_n || has_n[k + 1]);
            }
        }
        const re2::StringPiece whole(text.data(), text.size());
        std::size_t from = 0;
        while (from < n) {
            re2::StringPiece match;
            // Finds the next "git clean" at or after `from`, and returns false once none is left.
            if (!re_->Match(whole, from, n, RE2::UNANCHORED, &match, 1)) return false;
            const std::size_t end = static_cast<std::size_t>(match.data() - text.data()) + match.size();
            // Checks the position right after the match, where the ECMAScript lookahead stood. For
            // "git clean -fd" the match ends at 9; the dash at 10 sets has_f[9] and has_n[9] stays
            // clear, so the rule fires. "git clean -n -f" has has_n set, so the loop moves on to
            // any later "git clean".
            if (has_f[end] && !has_n[end]) return true;
            // Guarantees progress even on an empty match, so the loop ends after at most n rounds.
            from = end > from ? end : from + 1;
        }
        return false;
    }

    Kind kind_;
    bool case_sensitive_;
    // RE2 objects cannot be copied, so the compiled expression is held by pointer, and rules share
    // the whole matcher through shared_ptr.
    std::unique_ptr<RE2> re_;
};

namespace {

// `pattern` is what gets compiled. `written`, when given, is only stored as the rule's displayed
// ECMAScript form, for rules whose RE2 text differs from it (the lookahead rewrites and git
// clean).
WarningRule make_rule(std::string_view pattern, bool case_sensitive, std::string note,
                      WarningMatcher::Kind kind = WarningMatcher::Kind::regex, std::string_view written = {}) {
    WarningRule rule;
    rule.pattern = std::string(written.empty() ? pattern : written);
    rule.case_insensitive = !case_sensitive;
    rule.note = std::move(note);
    rule.matcher = std::make_shared<const WarningMatcher>(pattern, case_sensitive, kind);
    return rule;
}

// Order matters because first_warning stops at the first hit: the combined "rm -rf" rule sits
// before the plain "-r" and "-f" rules, so "rm -rf x" gets the stronger note.
std::vector<WarningRule> build_command_rules() {
    constexpr bool cs = true;
    constexpr bool ci = false;
    const auto git_clean = WarningMatcher::Kind::git_clean;
    std::vector<WarningRule> rules;
    rules.push_back(make_rule(R"(\bgit\s+reset\s+--hard\b)", cs, "Note: may discard uncommitted changes"));
    rules.push_back(make_rule(R"(\bgit\s+push\b[^;&|\n]*[ \t](--force|--force-with-lease|-f)\b)", cs,
                              "Note: may overwrite remote history"));
    // Compiles only "git clean" itself. The lookahead part is checked by git_clean_matches, and
    // the full ECMAScript form is kept as the stated pattern.
    rules.push_back(make_rule(R"(\bgit\s+clean\b)", cs, "Note: may permanently delete untracked files", git_clean,
                              R"(\bgit\s+clean\b(?![^;&|\n]*(?:-[a-zA-Z]*n|--dry-run))[^;&|\n]*-[a-zA-Z]*f)"));
    // Matches only a bare "." (optionally after "--") that ends the command: "git checkout ."
    // matches, "git checkout ./src" does not.
    rules.push_back(make_rule(R"(\bgit\s+checkout\s+(--\s+)?\.[ \t]*($|[;&|\n]))", cs,
                              "Note: may discard all working tree changes"));
    rules.push_back(make_rule(R"(\bgit\s+restore\s+(--\s+)?\.[ \t]*($|[;&|\n]))", cs,
                              "Note: may discard all working tree changes"));
    rules.push_back(
        make_rule(R"(\bgit\s+stash[ \t]+(drop|clear)\b)", cs, "Note: may permanently remove stashed changes"));
    rules.push_back(make_rule(R"(\bgit\s+branch\s+(-D[ \t]|--delete\s+--force|--force\s+--delete)\b)", cs,
                              "Note: may force-delete a branch"));
    rules.push_back(
        make_rule(R"(\bgit\s+(commit|push|merge)\b[^;&|\n]*--no-verify\b)", cs, "Note: may skip safety hooks"));
    rules.push_back(make_rule(R"(\bgit\s+commit\b[^;&|\n]*--amend\b)", cs, "Note: may rewrite the last commit"));
    // Both letter orders are spelled out: "rm -fr x" fails the first branch, which needs an f
    // after the r, and matches the second. rm must start the text or follow a separator, so "echo
    // rm -rf" does not match.
    rules.push_back(make_rule(
        R"((^|[;&|\n]\s*)rm\s+-[a-zA-Z]*[rR][a-zA-Z]*f|(^|[;&|\n]\s*)rm\s+-[a-zA-Z]*f[a-zA-Z]*[rR])", cs,
        "Note: may recursively force-remove files"));
    rules.push_back(make_rule(R"((^|[;&|\n]\s*)rm\s+-[a-zA-Z]*[rR])", cs, "Note: may recursively remove files"));
    rules.push_back(make_rule(R"((^|[;&|\n]\s*)rm\s+-[a-zA-Z]*f)", cs, "Note: may force-remove files"));
    // (?=[^;&|\n]*/s(\s|/|$))(?=[^;&|\n]*/q(\s|/|$)): both switches before the
    // end of the command, in either order; the switch that comes first ends at
    // a blank or a "/" (possibly the one that starts the second switch).
    rules.push_back(make_rule(R"((^|[;&|\n]\s*)(rmdir|rd)\s(?:[^;&|\n]*/s(?:[ \t\v\f\r/][^;&|\n]*)?/q|)"
                              R"([^;&|\n]*/q(?:[ \t\v\f\r/][^;&|\n]*)?/s)(\s|/|$))",
                              ci, "Note: may recursively force-remove files", WarningMatcher::Kind::regex,
                              R"((^|[;&|\n]\s*)(rmdir|rd)\s(?=[^;&|\n]*/s(\s|/|$))(?=[^;&|\n]*/q(\s|/|$)))"));
    // Case-insensitive like the cmd commands it targets, so "RD /S dir" matches. The switch must
    // end at a blank, a "/" or the end, so "/sx" does not count.
    rules.push_back(
        make_rule(R"((^|[;&|\n]\s*)(rmdir|rd)\s[^;&|\n]*/s(\s|/|$))", ci, "Note: may recursively remove files"));
    // Uses the same two-order rewrite as the rmdir rule, with /q or /f as the force switch.
    rules.push_back(make_rule(R"((^|[;&|\n]\s*)(del|erase)\s(?:[^;&|\n]*/s(?:[ \t\v\f\r/][^;&|\n]*)?/[qf]|)"
                              R"([^;&|\n]*/[qf](?:[ \t\v\f\r/][^;&|\n]*)?/s)(\s|/|$))",
                              ci, "Note: may recursively force-remove files", WarningMatcher::Kind::regex,
                              R"((^|[;&|\n]\s*)(del|erase)\s(?=[^;&|\n]*/s(\s|/|$))(?=[^;&|\n]*/[qf](\s|/|$)))"));
    rules.push_back(
        make_rule(R"((^|[;&|\n]\s*)(del|erase)\s[^;&|\n]*/s(\s|/|$))", ci, "Note: may recursively remove files"));
    rules.push_back(
        make_rule(R"((^|[;&|\n]\s*)(del|erase)\s[^;&|\n]*/[qf](\s|/|$))", ci, "Note: may force-remove files"));
    rules.push_back(make_rule(R"(\b(DROP|TRUNCATE)\s+(TABLE|DATABASE|SCHEMA)\b)", ci,
                              "Note: may drop or truncate database objects"));
    // Matches only when the table name is followed by nothing but blanks before ";", a quote, a
    // line feed or the end. So "DELETE FROM users;" matches, while "DELETE FROM users WHERE id=1"
    // does not.
    rules.push_back(make_rule(R"(\bDELETE\s+FROM\s+\w+[ \t]*(;|"|'|\n|$))", ci,
                              "Note: may delete all rows from a database table"));
    rules.push_back(make_rule(R"(\bkubectl\s+delete\b)", cs, "Note: may delete Kubernetes resources"));
    rules.push_back(make_rule(R"(\bterraform\s+destroy\b)", cs, "Note: may destroy Terraform infrastructure"));
    return rules;
}

// Every PowerShell rule is case-insensitive. `head` matches a removal command at the start or
// after "|", ";", "&", a line feed, "(" or "{", and lets the rest of that command (stopping at "}"
// too) come before the switch.
std::vector<WarningRule> build_powershell_rules() {
    constexpr bool ci = false;
    const auto git_clean = WarningMatcher::Kind::git_clean;
    constexpr std::string_view head = R"((?:^|[|;&\n({])\s*(Remove-Item|rm|del|rd|rmdir|ri)\b[^|;&\n}]*)";
    // Accepts "-r" through "-recurse" and "-fo" through "-force" as parameter prefixes; a bare
    // "-f" is not accepted. \b rejects longer words such as "-recursion" or "-forcex".
    const std::string recurse = R"(-(r|re|rec|recu|recur|recurs|recurse)\b)";
    const std::string force = R"(-(fo|for|forc|force)\b)";
    const std::string gap = R"([^|;&\n}]*)";
    std::vector<WarningRule> rules;
    // Both orders come first, so "ri x -Force -Recurse" gets the combined note before the
    // single-switch rules below are tried.
    rules.push_back(make_rule(std::string(head) + recurse + gap + force, ci, "Note: may recursively force-remove files"));
    rules.push_back(make_rule(std::string(head) + force + gap + recurse, ci, "Note: may recursively force-remove files"));
    rules.push_back(make_rule(std::string(head) + recurse, ci, "Note: may recursively remove files"));
    rules.push_back(make_rule(std::string(head) + force, ci, "Note: may force-remove files"));
    // Needs a "*" later in the same command, e.g. "Clear-Content *.log".
    rules.push_back(make_rule(R"(\bClear-Content\b[^|;&\n]*\*)", ci, "Note: may clear content of multiple files"));
    rules.push_back(make_rule(R"(\bFormat-Volume\b)", ci, "Note: may format a disk volume"));
    rules.push_back(make_rule(R"(\bClear-Disk\b)", ci, "Note: may clear a disk"));
    rules.push_back(make_rule(R"(\bgit\s+reset\s+--hard\b)", ci, "Note: may discard uncommitted changes"));
    rules.push_back(make_rule(R"(\bgit\s+push\b[^|;&\n]*\s+(--force|--force-with-lease|-f)\b)", ci,
                              "Note: may overwrite remote history"));
    rules.push_back(make_rule(R"(\bgit\s+clean\b)", ci, "Note: may permanently delete untracked files", git_clean,
                              R"(\bgit\s+clean\b(?![^|;&\n]*(?:-[a-zA-Z]*n|--dry-run))[^|;&\n]*-[a-zA-Z]*f)"));
    rules.push_back(
        make_rule(R"(\bgit\s+stash\s+(drop|clear)\b)", ci, "Note: may permanently remove stashed changes"));
    rules.push_back(make_rule(R"(\b(DROP|TRUNCATE)\s+(TABLE|DATABASE|SCHEMA)\b)", ci,
                              "Note: may drop or truncate database objects"));
    rules.push_back(make_rule(R"(\bStop-Computer\b)", ci, "Note: will shut down the computer"));
    rules.push_back(make_rule(R"(\bRestart-Computer\b)", ci, "Note: will restart the computer"));
    rules.push_back(make_rule(R"(\bClear-RecycleBin\b)", ci, "Note: permanently deletes recycled files"));
    return rules;
}

}  // namespace

// A rule without a matcher, such as a default-constructed one, never matches.
bool WarningRule::matches(std::string_view text) const { return matcher && matcher->matches(text); }

std::span<const WarningRule> command_warning_rules() {
    // Built on the first call; C++ makes initialization of a function-local static thread-safe.
    // The returned span stays valid for the life of the program.
    static const std::vector<WarningRule> rules = build_command_rules();
    return rules;
}

std::span<const WarningRule> powershell_warning_rules() {
    static const std::vector<WarningRule> rules = build_powershell_rules();
    return rules;
}

// Returns the note of the earliest matching rule in table order. An empty table, or text with no
// hit, gives nullopt.
std::optional<std::string> first_warning(std::span<const WarningRule> table, std::string_view text) {
    for (const WarningRule& rule : table) {
        try {
            // An exception from one rule is swallowed, and the loop goes on to the next rule.
            if (rule.matches(text)) return rule.note;
        } catch (...) {
            // A rule whose search fails counts as not found.
        }
    }
    return std::nullopt;
}

std::optional<std::string> dangerous_command_warnings(std::string_view text) {
    return first_warning(command_warning_rules(), text);
}

std::optional<std::string> dangerous_powershell_warnings(std::string_view text) {
    return first_warning(powershell_warning_rules(), text);
}

}  // namespace vesko::perm

/*
 * Decides whether a word that a read-only command takes as a path may be opened without a prompt.
 * check_single_token rejects text that a shell or Windows would expand or reinterpret. It resolves
 * what is left against the working directory in two ways, lexically first and through links, and
 * requires both results inside the allowed roots and, off Windows, outside the pseudo file
 * systems. It then asks the deny and ask read rules about both forms. A pass can still carry such
 * a rule's deny or ask decision; only a fail means the token is not read-only. PowerShell comma
 * lists are split, and each piece is checked on its own.
 */
#include "perm/path_tokens.hpp"

#include <array>
#include <system_error>

#include "perm/evaluator.hpp"
#include "perm/matchers.hpp"
#include "perm/rule.hpp"
#include "perm/run_mode_effects.hpp"
#include "perm/shell_ctx.hpp"
#include "base/path_text.hpp"

namespace fs = std::filesystem;

namespace vesko::perm {
namespace {

// A path rule counts for reads only when one of its tools is among these names.
constexpr std::array<std::string_view, 5> kReadTools = {"read_file", "grep", "find_files", "glob_search",
                                                        "list_dir"};

ReadOnlyCheck unsafe(std::string_view token) {
    return ReadOnlyCheck::fail("unsafe path token: " + std::string(token));
}

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool windows_dialect(ShellDialect dialect) {
    return dialect == ShellDialect::cmd || dialect == ShellDialect::powershell;
}

// "[" is a wildcard only in the POSIX dialect.
bool glob_char(char c, ShellDialect dialect) {
    return c == '*' || c == '?' || (dialect == ShellDialect::posix && c == '[');
}

// Windows device names are only meaningful where Windows resolves paths: in
// the cmd and PowerShell dialects and under Windows path rules. On POSIX
// "aux.c" is an ordinary file; devices live under /dev (handled below).
bool device_names_apply(const ShellCtx& ctx) { return windows_dialect(ctx.dialect) || ctx.windows; }

// Every component, split at "/" or "\", is tested, so "a/CON.log" and "dir\nul" are both refused.
bool names_reserved_device(std::string_view token) {
    std::size_t start = 0;
    for (std::size_t i = 0; i <= token.size(); ++i) {
        if (i == token.size() || token[i] == '/' || token[i] == '\\') {
            if (is_reserved_device_name(token.substr(start, i - start))) return true;
            start = i + 1;
        }
    }
    return false;
}

// Every ":" must be the colon of a leading drive ("C:/x", "C:\x").
bool colons_are_drive_only(std::string_view token) {
    for (std::size_t i = 0; i < token.size(); ++i) {
        if (token[i] != ':') continue;
        const bool drive = i == 1 && is_ascii_letter(token[0]) && token.size() > 2 &&
                           (token[2] == '\\' || token[2] == '/');
        if (!drive) return false;
    }
    return true;
}

// Only deny and ask rules on path content are relevant; allow rules never affect a read here.
bool is_read_path_rule(const Rule& rule) {
    if (rule.content_kind != ContentKind::path) return false;
    if (rule.effect != RuleEffect::deny && rule.effect != RuleEffect::ask) return false;
    for (const std::string& tool : rule.tools)
        for (std::string_view read_tool : kReadTools)
            if (tool == read_tool) return true;
    return false;
}

// On this platform the kernel's pseudo file systems and device nodes are not
// files a read-only command should open, even when a root contains them (a
// project opened at "/"): reading a disk device bypasses every path rule, and
// /proc exposes other processes' memory and environment. The null device is
// the one harmless exception.
bool in_pseudo_fs(const fs::path& path) {
    for (const char* base : {"/dev", "/proc", "/sys"})
        if (path_within(path, fs::path(base), false)) return true;
    return false;
}

// fs::status follows links, so a link to a device counts as that device; a type the library cannot
// name counts as special.
bool is_special_file(const fs::path& path) {
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (ec) return false;  // missing: weakly canonical keeps it lexically; nothing to open
    switch (status.type()) {
        case fs::file_type::block:
        case fs::file_type::character:
        case fs::file_type::fifo:
        case fs::file_type::socket:
        case fs::file_type::unknown:
            return true;
        default:
            return false;
    }
}

// Declared ahead because check_comma_list and check_single_token call each other.
ReadOnlyCheck check_single_token(std::string_view token, const ShellCtx& ctx);

ReadOnlyCheck check_comma_list(std::string_view token, const ShellCtx& ctx) {
    std::optional<Decision> held;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= token.size(); ++i) {
        if (i != token.size() && token[i] != ',') continue;
        std::string_view piece = token.substr(start, i - start);
        // An empty piece, as in "a,,b" or a trailing ",", fails the whole list.
        if (piece.empty()) return unsafe(token);
        ReadOnlyCheck check = check_single_token(piece, ctx);
        // The first piece that fails decides the result; passing pieces merge their rule
        // decisions.
        if (!check.read_only) return check;
        merge_path_decision(held, check.path_decision);
        start = i + 1;
    }
    return ReadOnlyCheck::pass(held);
}

ReadOnlyCheck check_single_token(std::string_view token, const ShellCtx& ctx) {
    const ShellDialect dialect = ctx.dialect;
    // An empty token passes and carries no decision.
    if (token.empty()) return ReadOnlyCheck::pass();
    if (dialect == ShellDialect::powershell && token.find(',') != std::string_view::npos)
        return check_comma_list(token, ctx);

    // Text that a shell or Windows would expand or reinterpret.
    if (token.front() == '~') return unsafe(token);
    // Network paths such as "\\server" or "//host".
    if (token.substr(0, 2) == "\\\\" || token.substr(0, 2) == "//") return unsafe(token);
    if (token.find('$') != std::string_view::npos) return unsafe(token);
    if (windows_dialect(dialect) && token.find('%') != std::string_view::npos) return unsafe(token);
    // The Windows device namespaces "\\.\" and "\\?\".
    if (token.size() >= 4 &&
        (token.find("\\\\.\\") != std::string_view::npos || token.find("\\\\?\\") != std::string_view::npos))
        return unsafe(token);
    if (dialect == ShellDialect::posix &&
        (token.find("=~") != std::string_view::npos || token.find(":~") != std::string_view::npos))
        return unsafe(token);
    if (device_names_apply(ctx) && names_reserved_device(token)) return unsafe(token);
    if (ctx.windows && !colons_are_drive_only(token)) return unsafe(token);

    // A wildcard: only the text before it is resolved; ".." beside a wildcard
    // could climb anywhere.
    std::string_view text = token;
    for (std::size_t i = 0; i < token.size(); ++i) {
        if (!glob_char(token[i], dialect)) continue;
        // Any ".." anywhere in a token that has a wildcard fails.
        if (token.size() >= 2 && token.find("..") != std::string_view::npos) return unsafe(token);
        text = token.substr(0, i);
        if (text.empty()) text = ".";
        break;
    }

    fs::path path;
    try {
        path = join_if_relative(ctx.cwd, text, ctx.windows);
    } catch (...) {
        // Any exception while turning the text into a path makes the token unsafe.
        return unsafe(token);
    }
    std::error_code ec_lexical;
    std::error_code ec_resolved;
    // The two forms can differ. With cwd /p and l a link to /etc, "l/.." is /p lexically but "/"
    // through the link, so both must pass the checks below.
    const fs::path lexical = fs::weakly_canonical(path.lexically_normal(), ec_lexical);
    const fs::path resolved = fs::weakly_canonical(path, ec_resolved);
    if (ec_lexical || ec_resolved) return unsafe(token);

    // /dev/null passes before the root test, and only in its resolved form.
    if (!ctx.windows && resolved == fs::path("/dev/null")) return ReadOnlyCheck::pass();
    if (!within_roots(lexical, ctx) || !within_roots(resolved, ctx))
        return ReadOnlyCheck::fail("path outside allowed roots: " + std::string(token));
    if (!ctx.windows && (in_pseudo_fs(lexical) || in_pseudo_fs(resolved) || is_special_file(resolved)))
        return unsafe(token);

    const std::optional<Decision> first = path_rule_read_decision(lexical, ctx);
    const std::optional<Decision> second = path_rule_read_decision(resolved, ctx);
    auto is = [](const std::optional<Decision>& d, Verdict v) { return d && d->verdict == v; };
    // A deny from either form wins over any ask; within each tier the lexical form is reported
    // first.
    if (is(first, Verdict::deny)) return ReadOnlyCheck::pass(first);
    if (is(second, Verdict::deny)) return ReadOnlyCheck::pass(second);
    if (is(first, Verdict::ask)) return ReadOnlyCheck::pass(first);
    if (is(second, Verdict::ask)) return ReadOnlyCheck::pass(second);
    return ReadOnlyCheck::pass();
}

}  // namespace

ReadOnlyCheck check_path_token(std::string_view token, const ShellCtx& ctx) {
    return check_single_token(token, ctx);
}

bool is_reserved_device_name(std::string_view element) {
    // The stem is the text before the first "." with trailing blanks dropped, so "nul .txt" gives
    // "NUL".
    std::string_view stem = element.substr(0, std::min(element.find('.'), element.size()));
    while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
    std::string upper(stem);
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL" || upper == "CONIN$" ||
        upper == "CONOUT$")
        return true;
    // "COM1" through "COM9" and "LPT1" through "LPT9" only; "COM0" and "COM10" are not reserved.
    if (upper.size() == 4 && (upper.compare(0, 3, "COM") == 0 || upper.compare(0, 3, "LPT") == 0))
        return upper[3] >= '1' && upper[3] <= '9';
    return false;
}

bool has_read_path_rules(const ShellCtx& ctx) {
    // With no rule set there are no read rules.
    if (ctx.rules == nullptr) return false;
    for (const Rule& rule : ctx.rules->rules)
        if (is_read_path_rule(rule)) return true;
    return false;
}

std::optional<Decision> path_rule_read_decision(const fs::path& path, const ShellCtx& ctx) {
    if (ctx.rules == nullptr) return std::nullopt;
    std::string text = generic_utf8(path);
    // The same text form that path_match_text gives.
    if (text.size() > 1 && text.back() == '/') text.pop_back();

    std::optional<Decision> ask;
    for (const Rule& rule : ctx.rules->rules) {
        if (!is_read_path_rule(rule)) continue;
        // Under Windows path rules the glob compares ASCII letters without case.
        if (!glob_matches(expand_path_pattern(rule, ctx), text, ctx.windows)) continue;
        Decision decision;
        decision.rule = rule.text;
        if (rule.effect == RuleEffect::deny) {
            decision.verdict = Verdict::deny;
            decision.reason = "path rule " + rule.text + " (" + rule.source + ") denies reading " + text;
            // The first matching deny, in rule order, returns at once.
            return decision;
        }
        // Only the first matching ask is kept, and it is returned only when no deny matches.
        if (!ask) {
            decision.verdict = Verdict::ask;
            decision.reason = "path rule " + rule.text + " (" + rule.source + ") asks before reading " + text;
            ask = std::move(decision);
        }
    }
    return ask;
}

}  // namespace vesko::perm

#include "perm/read_only.hpp"

#include <system_error>

#include "perm/evaluator.hpp"
#include "perm/git_read_only.hpp"
#include "perm/matchers.hpp"
#include "perm/path_resolution.hpp"
#include "perm/path_tokens.hpp"
#include "perm/read_only_tables.hpp"
#include "perm/run_mode_effects.hpp"
#include "perm/shell_ctx.hpp"
#include "base/path_text.hpp"

namespace fs = std::filesystem;

namespace vesko::perm {
namespace {

constexpr std::string_view kReadOnly = "read-only command";
// A wildcard operand of a listing tool is expanded here against one
// directory; past this many entries the operand is refused instead.
constexpr std::size_t kMaxGlobEntries = 10000;

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool contains_any(std::string_view text, std::string_view chars) {
    return text.find_first_of(chars) != std::string_view::npos;
}

ReadOnlyVerdict verdict_from(const ReadOnlyCheck& check) {
    ReadOnlyVerdict verdict;
    verdict.read_only = check.read_only;
    verdict.reason = check.reason;
    verdict.path_decision = check.path_decision;
    return verdict;
}

ReadOnlyVerdict not_read_only(std::string reason) {
    ReadOnlyVerdict verdict;
    verdict.reason = std::move(reason);
    return verdict;
}

// PATH pieces: every piece counts, an empty one too.
std::vector<std::string> split_path_list(std::string_view value, char separator) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= value.size(); ++i) {
        if (i == value.size() || value[i] == separator) {
            pieces.emplace_back(value.substr(start, i - start));
            start = i + 1;
        }
    }
    return pieces;
}

bool windows_path_entry_ok(std::string piece) {
    if (piece.size() >= 2 && piece.front() == '"' && piece.back() == '"') piece = piece.substr(1, piece.size() - 2);
    if (piece.size() >= 3 && is_ascii_letter(piece[0]) && piece[1] == ':' && (piece[2] == '\\' || piece[2] == '/'))
        return true;
    return piece.size() >= 2 && piece[0] == '\\' && piece[1] == '\\';
}

// cmd and PowerShell look in the working directory before PATH: a file there
// named like the command (with any executable extension, or ".ps1") runs in
// its place.
std::optional<std::string> shadowing_file(const std::string& word, const ShellCtx& ctx) {
    std::vector<std::string> candidates{word};
    for (const std::string& ext : executable_extensions(ctx)) candidates.push_back(word + ext);
    candidates.push_back(word + ".ps1");
    for (const std::string& candidate : candidates) {
        if (ctx.path_exists(ctx.cwd / path_from_utf8(candidate))) return candidate;
    }
    return std::nullopt;
}

bool others_can_write(const fs::path& path) {
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (ec) return false;
    return (status.permissions() & fs::perms::others_write) != fs::perms::none;
}

bool is_executable_file(const fs::path& path) {
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (ec || status.type() != fs::file_type::regular) return false;
    return (status.permissions() & (fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec)) !=
           fs::perms::none;
}

// POSIX: the program that runs is the first executable of that name along
// PATH. A program found inside the allowed roots or the working directory
// (say a project's ".venv/bin" on PATH) is something the agent itself may
// have written, and one in a place any user may write is as bad: neither is
// trusted to be the read-only tool of the table. Every entry met before the
// program that runs counts, since a shell passes over entries it cannot run.
std::optional<std::string> find_untrusted_program(const std::string& word, const ShellCtx& ctx) {
    const fs::path cwd = resolved_or_normal(ctx.cwd, ctx);
    for (const std::string& piece : split_path_list(ctx.path_env, ':')) {
        const fs::path dir =
            piece.empty() || piece.front() != '/' ? ctx.cwd / path_from_utf8(piece) : path_from_utf8(piece);
        const fs::path candidate = dir / path_from_utf8(word);
        if (!ctx.path_exists(candidate)) continue;
        const fs::path resolved_dir = resolved_or_normal(dir, ctx);
        const fs::path resolved = resolved_or_normal(candidate, ctx);
        const bool untrusted = within_roots(resolved_dir, ctx) || within_roots(resolved, ctx) ||
                               (!cwd.empty() && (path_within(resolved_dir, cwd, ctx.windows) ||
                                                 path_within(resolved, cwd, ctx.windows))) ||
                               others_can_write(dir) || others_can_write(candidate) ||
                               others_can_write(resolved.parent_path());
        if (untrusted) return generic_utf8(candidate);
        if (ctx.exists || is_executable_file(candidate)) return std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::string> untrusted_program(const std::string& word, const ShellCtx& ctx) {
    if (ctx.cache == nullptr) return find_untrusted_program(word, ctx);
    std::string key = cwd_key(ctx, word);
    const auto found = ctx.cache->programs.find(key);
    if (found != ctx.cache->programs.end()) return found->second;
    std::optional<std::string> program = find_untrusted_program(word, ctx);
    ctx.cache->programs.emplace(std::move(key), program);
    return program;
}

std::optional<std::string> find_environment_problem(const ShellCtx& ctx) {
    const bool posix = ctx.dialect != ShellDialect::cmd && ctx.dialect != ShellDialect::powershell;
    for (const std::string& piece : split_path_list(ctx.path_env, posix ? ':' : ';')) {
        const bool ok = posix ? (!piece.empty() && piece.front() == '/') : windows_path_entry_ok(piece);
        if (!ok) return std::string("PATH contains current/relative directory");
    }
    if (!within_roots(resolved_or_normal(ctx.cwd, ctx), ctx)) return std::string("cwd outside allowed roots");
    return std::nullopt;
}

// A superset of what the shell's pattern matches: "*" any run, "?" one
// character, a bracket expression any one character. Used only to find the
// entries a wildcard could expand to, so matching too much is safe.
bool glob_superset_matches(std::string_view pattern, std::string_view name) {
    enum Kind { literal, one, star };
    struct Token {
        Kind kind;
        char c;
    };
    std::vector<Token> tokens;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        if (c == '*') {
            tokens.push_back({star, 0});
        } else if (c == '?') {
            tokens.push_back({one, 0});
        } else if (c == '[') {
            std::size_t j = i + 1;
            if (j < pattern.size() && (pattern[j] == '!' || pattern[j] == '^')) ++j;
            if (j < pattern.size() && pattern[j] == ']') ++j;
            const std::size_t close = pattern.find(']', j);
            if (close == std::string_view::npos) {
                tokens.push_back({literal, c});
            } else {
                tokens.push_back({one, 0});
                i = close;
            }
        } else {
            tokens.push_back({literal, c});
        }
    }
    std::size_t p = 0, t = 0, star_at = std::string_view::npos, mark = 0;
    while (t < name.size()) {
        if (p < tokens.size() && tokens[p].kind == star) {
            star_at = p++;
            mark = t;
        } else if (p < tokens.size() && (tokens[p].kind == one || tokens[p].c == name[t])) {
            ++p;
            ++t;
        } else if (star_at != std::string_view::npos) {
            p = star_at + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < tokens.size() && tokens[p].kind == star) ++p;
    return p == tokens.size();
}

// POSIX shells expand a wildcard before the tool runs. For a listing tool the
// expansion is judged here: every entry it may produce must itself pass as a
// path token (a link in the directory may point out of the roots), and a
// leading wildcard must not produce a name that the tool would read as an
// option (a file named "-o" or "--compress-program=sh").
std::optional<ReadOnlyCheck> check_listing_glob(std::string_view operand, bool after_dashdash,
                                                const ShellCtx& ctx, std::optional<Decision>& held) {
    std::string_view text = operand;
    while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
    const std::size_t slash = text.rfind('/');
    const std::string dir_part(slash == std::string_view::npos ? std::string_view() : text.substr(0, slash + 1));
    const std::string_view pattern = slash == std::string_view::npos ? text : text.substr(slash + 1);
    const auto unsafe_glob = [&] { return ReadOnlyCheck::fail("unsafe glob: " + std::string(operand)); };
    if (has_glob_chars(dir_part, ShellDialect::posix) || pattern.empty()) return unsafe_glob();

    const fs::path dir = dir_part.empty() ? ctx.cwd : join_if_relative(ctx.cwd, dir_part, ctx.windows);
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return std::nullopt;  // nothing to expand: the shell passes the word on unchanged
    std::size_t seen = 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return unsafe_glob();
        if (++seen > kMaxGlobEntries) return unsafe_glob();
        const std::string name = path_utf8(it->path().filename());
        if (!glob_superset_matches(pattern, name)) continue;
        if (dir_part.empty() && !after_dashdash && !name.empty() && name.front() == '-')
            return ReadOnlyCheck::fail("glob may expand to an option: " + std::string(operand));
        ReadOnlyCheck entry = check_path_token(dir_part + name, ctx);
        if (!entry.read_only) return entry;
        merge_path_decision(held, entry.path_decision);
    }
    return std::nullopt;
}

struct Operand {
    std::string text;
    std::size_t index = 0;
    bool glob = false;
    bool after_dashdash = false;
};

}  // namespace

ReadOnlyCheck ReadOnlyCheck::pass(std::optional<Decision> decision) {
    ReadOnlyCheck check;
    check.read_only = true;
    check.reason = std::string(kReadOnly);
    check.path_decision = std::move(decision);
    return check;
}

ReadOnlyCheck ReadOnlyCheck::fail(std::string reason) {
    ReadOnlyCheck check;
    check.reason = std::move(reason);
    return check;
}

void merge_path_decision(std::optional<Decision>& held, const std::optional<Decision>& incoming) {
    if (!incoming) return;
    if (!held || (held->verdict == Verdict::ask && incoming->verdict == Verdict::deny)) held = incoming;
}

bool has_glob_chars(std::string_view text, ShellDialect dialect) {
    return contains_any(text, dialect == ShellDialect::posix ? std::string_view("*?[") : std::string_view("*?"));
}

bool segment_word_is_glob(const ShellSegment& segment, std::size_t index, ShellDialect dialect) {
    if (index >= segment.words.size()) return false;
    if (dialect == ShellDialect::posix && index < segment.word_globbed.size()) return segment.word_globbed[index];
    return has_glob_chars(segment.words[index], dialect);
}

std::vector<std::string> executable_extensions(const ShellCtx& ctx) { return ctx.executable_extensions(); }

bool is_option_word(std::string_view word, ShellDialect dialect) {
    if (dialect == ShellDialect::cmd && word.starts_with("/")) return true;
    return word.size() >= 2 && word.front() == '-';
}

bool option_contains_path(std::string_view option, ShellDialect dialect) {
    if (dialect == ShellDialect::cmd && option.starts_with("/")) {
        if (option.size() == 1) return true;
        if (!is_ascii_letter(option[1]) && option[1] != '?') return true;
        for (std::size_t i = 2; i < option.size(); ++i) {
            const char c = option[i];
            if (!is_ascii_letter(c) && !is_ascii_digit(c) && c != ':' && c != '+' && c != '-') return true;
        }
        return false;
    }
    if (dialect == ShellDialect::powershell) {
        if (option.size() < 2 || option[0] != '-' || !is_ascii_letter(option[1])) return true;
        for (std::size_t i = 2; i < option.size(); ++i)
            if (!is_ascii_letter(option[i]) && !is_ascii_digit(option[i])) return true;
        return false;
    }
    return contains_any(option, "/\\~");
}

std::optional<ReadOnlyCheck> check_option_value(std::string_view option, const ShellCtx& ctx,
                                                std::optional<Decision>& held) {
    const std::size_t eq = option.find('=');
    const std::string_view name = option.substr(0, eq);
    if (contains_any(name, "/\\~")) return ReadOnlyCheck::fail("option contains path: " + std::string(option));
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string_view value = option.substr(eq + 1);
    if (value.empty()) return std::nullopt;
    ReadOnlyCheck check = check_path_token(value, ctx);
    if (!check.read_only) return check;
    merge_path_decision(held, check.path_decision);
    return std::nullopt;
}

std::optional<std::string> check_shell_environment(const ShellCtx& ctx) {
    if (ctx.cache == nullptr) return find_environment_problem(ctx);
    const auto found = ctx.cache->environments.find(path_utf8(ctx.cwd));
    if (found != ctx.cache->environments.end()) return found->second;
    std::optional<std::string> problem = find_environment_problem(ctx);
    ctx.cache->environments.emplace(path_utf8(ctx.cwd), problem);
    return problem;
}

ReadOnlyCheck check_tool_arguments(const ReadOnlyTool& tool, const ShellSegment& segment, const ShellCtx& ctx,
                                   std::string_view name) {
    if (tool.arg_rule == ArgRule::git) return check_git_read_only(segment, ctx);
    const ShellDialect dialect = ctx.dialect;
    const std::vector<std::string>& words = segment.words;
    const std::size_t argument_count = words.empty() ? 0 : words.size() - 1;
    const bool examine = tool.arg_rule != ArgRule::unchecked && tool.arg_rule != ArgRule::stdin_filter;
    const auto rule_failure = [&] { return ReadOnlyCheck::fail("argument rule: " + std::string(name)); };

    std::optional<Decision> held;
    std::vector<Operand> operands;
    if (examine) {
        bool after_dashdash = false;
        for (std::size_t i = 1; i < words.size(); ++i) {
            const std::string& word = words[i];
            if (tool.rejects_cmd_separators && contains_any(word, ",;="))
                return ReadOnlyCheck::fail("unsafe path token: " + word);
            if (after_dashdash) {
                // Forbidden options stay forbidden after "--": find reads its
                // whole expression after it ("find -- . -delete"), and for
                // other tools refusing such a file name costs nothing.
                if (is_option_word(word, dialect) && tool.forbids_option(word, dialect))
                    return ReadOnlyCheck::fail("forbidden option: " + word);
                operands.push_back({word, i, segment_word_is_glob(segment, i, dialect), true});
                continue;
            }
            if (word == "--" && dialect != ShellDialect::cmd) {
                after_dashdash = true;
                continue;
            }
            if (is_option_word(word, dialect)) {
                if (tool.forbids_option(word, dialect)) return ReadOnlyCheck::fail("forbidden option: " + word);
                // The shell would replace an unquoted wildcard option by the
                // names of matching files, which may spell any option.
                if (dialect == ShellDialect::posix && segment_word_is_glob(segment, i, dialect))
                    return ReadOnlyCheck::fail("glob in an option: " + word);
                if (word.starts_with("--") && word.find('=') != std::string::npos) {
                    if (auto failure = check_option_value(word, ctx, held)) return *failure;
                } else if (option_contains_path(word, dialect)) {
                    return ReadOnlyCheck::fail("option contains path: " + word);
                }
                continue;
            }
            operands.push_back({word, i, segment_word_is_glob(segment, i, dialect), false});
        }
    }

    switch (tool.arg_rule) {
        case ArgRule::no_operands:
            if (!operands.empty()) return rule_failure();
            break;
        case ArgRule::no_arguments:
            if (argument_count > 0) return rule_failure();
            break;
        case ArgRule::date_format:
            if (argument_count > 1 || (argument_count == 1 && !std::string_view(words[1]).starts_with("+"))) return rule_failure();
            break;
        case ArgRule::one_operand:
            if (operands.size() >= 2) return rule_failure();
            break;
        case ArgRule::stdin_filter:
            if (!segment.reads_file && !segment.piped) return rule_failure();
            break;
        default:
            break;
    }
    if (!examine) return ReadOnlyCheck::pass();

    for (const Operand& operand : operands) {
        if (operand.glob && !tool.is_listing_tool())
            return ReadOnlyCheck::fail("glob argument in a content reader");
        ReadOnlyCheck check = check_path_token(operand.text, ctx);
        if (!check.read_only) return check;
        merge_path_decision(held, check.path_decision);
        if (operand.glob && dialect == ShellDialect::posix) {
            if (auto failure = check_listing_glob(operand.text, operand.after_dashdash, ctx, held)) return *failure;
        }
    }
    return ReadOnlyCheck::pass(held);
}

ReadOnlyVerdict check_read_only_segment(const ShellSegment& segment, const ShellCtx& ctx) {
    if (segment.writes_file) return not_read_only("write redirect");
    if (segment.background) return not_read_only("background command");
    if (segment.has_assignment) return not_read_only("variable assignment");
    if (segment.has_expansion) return not_read_only("variable expansion");
    if (segment.words.empty()) return not_read_only("empty command");

    const std::string& word = segment.words.front();
    const std::string name = normalize_command_name(word);
    const ReadOnlyTool* tool = find_read_only_tool(ctx.dialect, word);
    if (tool == nullptr || (tool->windows_alias_only && !ctx.windows)) return not_read_only("not read-only: " + name);

    if (ctx.dialect == ShellDialect::cmd || ctx.dialect == ShellDialect::powershell) {
        if (auto candidate = shadowing_file(word, ctx)) return not_read_only("shadowed by file in cwd: " + *candidate);
    } else if (auto program = untrusted_program(word, ctx)) {
        return not_read_only("untrusted program location: " + *program);
    }

    ReadOnlyCheck arguments = check_tool_arguments(*tool, segment, ctx, name);
    if (!arguments.read_only) return verdict_from(arguments);
    std::optional<Decision> held = arguments.path_decision;

    for (const std::string& target : segment.input_files) {
        if (has_glob_chars(target, ctx.dialect)) return not_read_only("glob argument in a content reader");
        ReadOnlyCheck check = check_path_token(target, ctx);
        if (!check.read_only) return verdict_from(check);
        merge_path_decision(held, check.path_decision);
    }
    return verdict_from(ReadOnlyCheck::pass(held));
}

ReadOnlyVerdict is_read_only_command(std::string_view command, const ShellCtx& ctx) {
    const ParsedCommand parsed = parse_shell_command(command, ctx.dialect);
    if (!parsed.ok) return not_read_only("cannot parse: " + parsed.error);
    return is_read_only_command(parsed.segments, ctx);
}

ReadOnlyVerdict is_read_only_command(const std::vector<ShellSegment>& segments, const ShellCtx& ctx) {
    ReadOnlyVerdict scratch;
    return is_read_only_command(segments, ctx, [&](std::size_t i) -> const ReadOnlyVerdict& {
        scratch = check_read_only_segment(segments[i], ctx);
        return scratch;
    });
}

ReadOnlyVerdict is_read_only_command(const std::vector<ShellSegment>& segments, const ShellCtx& ctx,
                                     const std::function<const ReadOnlyVerdict&(std::size_t)>& segment_verdict) {
    if (segments.empty()) return not_read_only("empty command");
    if (auto reason = check_shell_environment(ctx)) return not_read_only(*reason);

    std::optional<Decision> held;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const ReadOnlyVerdict& verdict = segment_verdict(i);
        if (!verdict.read_only) return not_read_only(verdict.reason);
        merge_path_decision(held, verdict.path_decision);
    }
    if (held) {
        ReadOnlyVerdict verdict = not_read_only(held->reason);
        verdict.path_decision = held;
        return verdict;
    }
    ReadOnlyVerdict verdict;
    verdict.read_only = true;
    verdict.reason = std::string(kReadOnly);
    verdict.env = harden_git_env(segments, ctx);
    return verdict;
}

}  // namespace vesko::perm

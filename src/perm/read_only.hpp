// The read-only command verdict: whether the command text of one `bash` or
// `PowerShell` tool call only reads files inside the allowed roots, so that
// it may run without asking. The text is parsed in the context's dialect, the
// environment the command inherits is checked (PATH, working directory), and
// every segment must pass on its own, whatever operator joins it to the next.
//
// A command name that is not in the read-only tables, an argument that cannot
// be classified, a path that cannot be resolved or lies outside the roots, an
// option that writes or runs a program: each makes the command not read-only,
// and the first failing check names the reason.
//
// Callers: the permission evaluator (whole commands, and single segments when
// allow rules are matched segment by segment). Everything runs on the caller's
// thread, shares nothing mutable, never throws for any command text and never
// runs anything; it only looks at the file system (status, links, listing of
// one directory for a wildcard operand).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "perm/decision.hpp"
#include "perm/shell_parser.hpp"

namespace vesko::perm {

struct ShellCtx;
struct ReadOnlyTool;

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// The verdict of the command check and of the segment check.
struct ReadOnlyVerdict {
    bool read_only = false;
    // "read-only command" when read_only; otherwise the first failing check's
    // message, or the reason of `path_decision`.
    std::string reason;
    // The strongest deny or ask decision of a read-path rule met on a path the
    // command reads; empty when no path rule applied.
    std::optional<Decision> path_decision;
    // Environment to set when the command runs (git hardening). Filled only
    // by is_read_only_command, and only when read_only.
    EnvPairs env;
};

// The result of the inner checks (argument rules, path tokens, git). A failure
// never carries a decision.
struct ReadOnlyCheck {
    bool read_only = false;
    std::string reason;
    std::optional<Decision> path_decision;

    static ReadOnlyCheck pass(std::optional<Decision> decision = std::nullopt);
    static ReadOnlyCheck fail(std::string reason);
};

// The whole command: parse, environment check, every segment, then the git
// hardening entries.
ReadOnlyVerdict is_read_only_command(std::string_view command, const ShellCtx& ctx);
// The same for a command already parsed (the segments of a successful parse).
ReadOnlyVerdict is_read_only_command(const std::vector<ShellSegment>& segments, const ShellCtx& ctx);
// The same, with the verdict of each segment (check_read_only_segment of
// segments[i] in `ctx`) from `segment_verdict`, for callers that keep them.
ReadOnlyVerdict is_read_only_command(const std::vector<ShellSegment>& segments, const ShellCtx& ctx,
                                     const std::function<const ReadOnlyVerdict&(std::size_t)>& segment_verdict);

// One parsed segment on its own; `env` stays empty.
ReadOnlyVerdict check_read_only_segment(const ShellSegment& segment, const ShellCtx& ctx);

// The reason when the inherited environment makes every command unsafe
// ("PATH contains current/relative directory", "cwd outside allowed roots");
// nothing otherwise.
std::optional<std::string> check_shell_environment(const ShellCtx& ctx);

// The argument rules of a table entry applied to a segment's arguments.
// `name` is the normalised command name (used in messages).
ReadOnlyCheck check_tool_arguments(const ReadOnlyTool& tool, const ShellSegment& segment,
                                   const ShellCtx& ctx, std::string_view name);

// cmd: any word beginning with "/"; every dialect: a word of two or more
// characters beginning with "-".
bool is_option_word(std::string_view word, ShellDialect dialect);

// True when the option's text may carry a path.
bool option_contains_path(std::string_view option, ShellDialect dialect);

// An option "--name=value": nothing when the value passed as a path token (its
// decision merged into `held`); otherwise the failing check.
std::optional<ReadOnlyCheck> check_option_value(std::string_view option, const ShellCtx& ctx,
                                                std::optional<Decision>& held);

// "*" or "?" in cmd and PowerShell; "*", "?" or "[" in POSIX.
bool has_glob_chars(std::string_view text, ShellDialect dialect);

// Whether word `index` of the segment is a wildcard pattern (POSIX: the
// parser's unquoted-wildcard flag). False past the last word.
bool segment_word_is_glob(const ShellSegment& segment, std::size_t index, ShellDialect dialect);

// Keeps the held decision unless none is held yet or the held one asks and
// the new one denies: a deny outranks an ask, the first of equals wins.
void merge_path_decision(std::optional<Decision>& held, const std::optional<Decision>& incoming);

// The context's executable extensions (PATHEXT, or ".COM;.EXE;.BAT;.CMD").
std::vector<std::string> executable_extensions(const ShellCtx& ctx);

}  // namespace vesko::perm

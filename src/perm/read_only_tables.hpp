// The tables of read-only tools (POSIX shell, cmd) and cmdlets (PowerShell):
// which command names the read-only verdict accepts, how their arguments are
// judged, and which options make them write, run a program or read through
// links. Also the lookup of a command word and the matching of an option
// word against the forbidden-option specifications.
//
// The tables are constants built once on first use (thread-safe) and never
// changed. Lookups are pure and never throw.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "perm/shell_parser.hpp"

namespace vesko::perm {

// How the arguments of a table entry are judged.
enum class ArgRule : std::uint8_t {
    paths = 0,         // options are tested; every operand is a path token
    no_operands = 1,   // options only; any operand fails
    no_arguments = 2,  // any argument fails
    unchecked = 3,     // arguments are not examined
    date_format = 4,   // no arguments, or exactly one that begins with "+"
    one_operand = 5,   // at most one operand, which is a path token
    stdin_filter = 6,  // arguments not examined; needs piped or redirected input
    git = 7,           // the git check replaces the argument rules
};

struct ReadOnlyTool {
    std::string name;  // lower case, as looked up
    ArgRule arg_rule = ArgRule::paths;
    // Option specifications: "--long" (exact, "=value" or abbreviation), "=word"
    // (the exact word), "/x" (cmd switch prefix), "-x" (a short letter, also
    // inside combined short options), "-Name" (PowerShell parameter prefix).
    std::vector<std::string> forbidden_options;
    bool rejects_cmd_separators = false;  // arguments with ",", ";" or "=" fail
    bool windows_alias_only = false;      // accepted only under Windows path rules

    // True when `option` matches one of the forbidden specifications.
    bool forbids_option(std::string_view option, ShellDialect dialect) const;
    // "ls", "dir", "tree", "du", "get-childitem", "gci": may take wildcard operands.
    bool is_listing_tool() const;
};

// What the evaluator needs to know about a command word.
struct ReadOnlyToolInfo {
    ArgRule arg_rule = ArgRule::paths;
    bool windows_alias_only = false;
    std::string name;
};

// The table entry for `word` in `dialect`, or nullptr. The entry lives for the
// life of the process.
const ReadOnlyTool* find_read_only_tool(ShellDialect dialect, std::string_view word);

std::optional<ReadOnlyToolInfo> read_only_tool_info(ShellDialect dialect, std::string_view word);

// ASCII lower case, then a trailing ".exe" removed when at least four long.
std::string normalize_command_name(std::string_view word);

// POSIX: the word as written; cmd and PowerShell: normalize_command_name.
std::string tool_lookup_key(ShellDialect dialect, std::string_view word);

bool option_spec_matches(std::string_view spec, std::string_view option, ShellDialect dialect);

}  // namespace vesko::perm

// The shell command parser of the permission code: the text of a `bash` or
// `PowerShell` tool call split into simple commands (segments) with quoting
// removed, redirections noted and a few flags for constructs that make a
// command hard to judge.
//
// The parser never runs anything. It is strict: a construct whose effect
// cannot be read off the text (command substitution, here-documents,
// subshells and groups, compound commands, variable expansion or wildcards in
// the command name, escapes it does not model) makes the parse fail with a
// short message naming the construct; callers then treat the command as one
// that cannot be judged.
//
// Three dialects: a POSIX shell (the dialect of the `bash` tool here, whose
// commands run through bash), cmd.exe and Windows PowerShell. Every function
// is pure, runs on the caller's thread, never throws for any input and takes
// time linear in the length of the text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesko::perm {

// Stored as this integer in the shell context; the values are fixed.
enum class ShellDialect : std::int32_t { posix = 0, cmd = 1, powershell = 2 };

// The dialect of the commands the `bash` tool runs on this platform: the
// POSIX shell's, cmd.exe's on Windows.
#if defined(_WIN32)
inline constexpr ShellDialect kBashToolDialect = ShellDialect::cmd;
#else
inline constexpr ShellDialect kBashToolDialect = ShellDialect::posix;
#endif

// One simple command.
struct ShellSegment {
    // The command name followed by its arguments, quotes and escapes removed.
    // POSIX `NAME=value` prefix words (see `assignments`), descriptor numbers
    // of redirections and redirection targets are not included.
    std::vector<std::string> words;
    // The raw text of the segment between its operators, blanks trimmed.
    std::string text;
    // An output redirection to anything but the null device, or POSIX "<>".
    bool writes_file = false;
    // At least one input redirection.
    bool reads_file = false;
    // POSIX: ended by a single "&".
    bool background = false;
    // POSIX: at least one `NAME=value` (or `NAME+=value`) prefix word was
    // taken out of `words`; true exactly when `assignments` is not empty.
    bool has_assignment = false;
    // An argument or redirection target holds an unquoted "$" (POSIX only).
    bool has_expansion = false;
    // A word holds an unquoted wildcard character.
    bool has_glob = false;
    // Targets of the input redirections, in order.
    std::vector<std::string> input_files;
    // Targets of the redirections that write (">", ">>", ">|", "&>", "<>"
    // and the other dialects' forms), in order; the null device left out.
    std::vector<std::string> output_files;
    // One per word: the word had a quoted part or a backslash-escaped character.
    std::vector<bool> word_quoted;
    // One per word: the word holds an unquoted wildcard character.
    std::vector<bool> word_globbed;
    // The segment is the right-hand side of a "|".
    bool piped = false;
    // The operator that ends the segment: "&&", "||", ";", "|" or "&"; empty
    // for the last segment.
    std::string separator;
    // POSIX: the `NAME=value` prefix words that were taken out of `words`, in
    // order, quotes removed ("LD_PRELOAD=/tmp/x.so", "PATH+=:/tmp"). They are
    // set in the environment of the command, so they can change which program
    // runs (PATH), what it loads (LD_PRELOAD, LD_LIBRARY_PATH) or what a shell
    // runs first (BASH_ENV, ENV). Callers must not judge such a segment by its
    // words alone: the evaluator asks (or refuses) instead of allowing it on
    // its words, and the whitelist refuses it.
    std::vector<std::string> assignments;
};

// The result of one parse: either the segments, or the refusal message.
struct ParsedCommand {
    bool ok = false;
    std::string error;                   // empty when ok
    std::vector<ShellSegment> segments;  // empty when not ok
};

// Splits `text` (UTF-8 bytes) into segments in `dialect`. A text that is
// empty or only spaces and tabs is ok with no segments.
//
// The POSIX dialect reads the text as bash does, and refuses beyond the plain
// scanner what would make the words differ from what runs:
//  - a segment whose first word is a reserved word ("compound command");
//  - a command name holding an unquoted wildcard, other than the test
//    command "[" ("wildcard in the command name");
//  - a NUL byte ("NUL byte in command");
//  - a subscript-evaluating builtin ("test -v", "printf -v", "declare",
//    "read", ...) with an argument, or an assignment, holding "[" and then
//    "$" or a backtick, even quoted ("array subscript expansion").
// "NAME+=value" counts as an assignment like "NAME=value", and a backslash
// before a line feed inside double quotes removes both, as in bash.
ParsedCommand parse_shell_command(std::string_view text, ShellDialect dialect);

// "bash" gives `bash_dialect`, "PowerShell" gives powershell, anything else
// nothing. Callers here pass kBashToolDialect for `bash`.
std::optional<ShellDialect> dialect_for_tool(std::string_view tool, ShellDialect bash_dialect);

// Leading and trailing spaces and tabs dropped, inner runs of them turned
// into one space; every other byte (line feeds included) kept.
std::string collapse_blanks(std::string_view text);

// The command-name form of a word: the part after the last "/" or backslash,
// ASCII letters lowered, a trailing ".exe" removed when the result is at least
// four bytes long.
std::string program_basename(std::string_view word);

// True for the words the POSIX shell reads as reserved at the start of a
// command ("if", "then", "for", "!", "[[", "time", ...).
bool is_posix_reserved_word(std::string_view word) noexcept;

}  // namespace vesko::perm

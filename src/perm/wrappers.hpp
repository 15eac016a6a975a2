// Commands that only run another command ("sudo make", "nice -n 5 make",
// "env A=1 make", "timeout 10 make", cmd's "start" and "call"): stripping
// them from a segment's words leaves the words of the command that really
// runs, so rules for "make" also meet "sudo make". Also the test whether a
// command starts a nested shell or command interpreter, whose inner command
// cannot be read from its words; callers treat such commands as ones that
// content rules cannot judge.
//
// Pure functions; the wrapper table is built once on first use and then only
// read, from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "perm/shell_parser.hpp"

namespace vesko::perm {

// One wrapper command.
struct WrapperSpec {
    std::string name;                        // command-name form (program_basename)
    bool cmd_only = false;                   // applies in the cmd dialect only
    std::vector<std::string> value_options;  // options whose value is the next word
    std::uint8_t positional = 0;             // positional arguments dropped with it
};

// The wrapper table, in lookup order.
std::span<const WrapperSpec> wrapper_table();

// The words of the command that really runs, after every stacked wrapper (with
// its options and fixed positional arguments) and every leading `NAME=value`
// word is removed. Options are read as the wrappers' own option parsers read
// them: short options may be clustered ("-Eu root"), a value may be attached
// ("-n5", "--user=root"), and a unique prefix of a long option that takes a
// value takes it too ("--chd /tmp"). Stripping stops, leaving the wrapper in
// place for `runs_nested_shell`, at a wrapper that runs a command string
// ("flock l -c ...", "env -S ...").
std::vector<std::string> strip_command_wrappers(const ShellSegment& segment, ShellDialect dialect);

// How many leading words strip_command_wrappers removes from `words`, read
// as words without quotes.
std::size_t wrapper_prefix_length(std::span<const std::string> words, ShellDialect dialect);

// True when the command starts a shell or interpreter of command text ("bash",
// "sh -c", "eval", "source", "iex", "script -c", "flock l -c", "env -S", ...)
// or runs a command given in its arguments that stripping cannot expose
// ("find -exec", "parallel"), judged on the first word's command-name form.
bool runs_nested_shell(std::span<const std::string> words);

// For words beginning with "flock": whether flock runs a command string.
bool flock_runs_command(const std::vector<std::string>& words);

// "-c", "--command" or "--command=...".
bool is_command_option(std::string_view word) noexcept;

}  // namespace vesko::perm

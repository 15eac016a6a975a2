// The commands that one simple command runs from among its own words: the
// commands of find's -exec family, and the commands that tracers, sandboxes
// and remote shells take among their arguments ("valgrind -q rm x", "ssh host
// rm x"), followed a few levels deep. Also the forms in which git's own
// options stand for other words (command-line aliases), and the settings and
// variables through which git runs a command given as text (core.pager,
// GIT_SSH_COMMAND, ...), whose inner command cannot be read from the words.
//
// The look-through is bounded per evaluation by an ExpansionBudget: the words
// of a command can name runners inside runners, and without a bound the
// number of inner commands grows as a power of the word count. Past the bound
// the caller must treat the command as one it cannot check. Every word list
// is taken once (duplicates are found through a hash set, not by scanning).
//
// Pure functions on the caller's thread; never throw for any words.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "perm/shell_parser.hpp"

namespace vesko::perm {

// What one evaluation may spend on inner commands and on the candidate texts
// built from them. Shared by all segments of the command.
struct ExpansionBudget {
    std::size_t max_commands = 16384;              // inner word lists named, duplicates included
    std::size_t max_bytes = std::size_t{8} << 20;  // bytes of those lists' records and of candidate texts
    std::size_t commands = 0;
    std::size_t bytes = 0;
    bool exceeded = false;

    // Records the spending; false (and `exceeded` set for good) once either
    // limit is passed.
    bool spend(std::size_t command_count, std::size_t byte_count);
};

// One inner command: two views of a run of the outer command's words.
struct InnerCommand {
    std::span<const std::string> words;     // as they stand in the outer command
    std::span<const std::string> stripped;  // the same without wrappers
};

// The inner commands of a command given by its words after wrapper stripping,
// up to four levels deep, each distinct word list once, in discovery order.
// The views point into `stripped`, which must outlive them; nothing is
// copied. When the budget runs out the list is cut there and
// `budget.exceeded` is set.
std::vector<InnerCommand> inner_commands(std::span<const std::string> stripped, ShellDialect dialect,
                                         ExpansionBudget& budget);

// Aliases defined on the git command line ("git -c alias.p=push p") make the
// subcommand word stand for other words. `expanded` is the command with the
// alias replaced ("git push ..."), empty when no alias applies; `hidden` is
// set when the alias runs a shell command ("!...") or takes its value from
// the environment (--config-env).
struct GitAliasUse {
    bool hidden = false;
    std::vector<std::string> expanded;
};
GitAliasUse git_alias_use(std::span<const std::string> words);

// "git <global options> sub args" -> "git sub args"; empty when there were none.
std::vector<std::string> without_git_global_options(std::span<const std::string> words);

// For words beginning with git: the first setting given with "-c" or
// "--config-env" whose value git runs as a command or which makes git run
// programs it names (core.pager, core.sshCommand, diff.external,
// filter.<driver>.clean, include.path, ...); nothing otherwise.
std::optional<std::string> git_command_setting(std::span<const std::string> words);

// True for an environment variable through which git runs a command or
// reads settings that may (GIT_PAGER, GIT_SSH_COMMAND, GIT_EXTERNAL_DIFF,
// GIT_CONFIG_PARAMETERS, GIT_CONFIG_KEY_<n>, ...). With `runs_git`, also the
// general PAGER, EDITOR and VISUAL, which git falls back to.
bool is_git_command_variable(std::string_view name, bool runs_git);

// The reason a segment's inner command cannot be read from its words, or
// nothing: a nested shell (also inside find -exec or a runner), an option in
// the command-name place, a git alias that runs a shell command, a git
// setting or an environment variable through which git runs a command.
// `stripped` and `inner` are the segment's stripped words and inner commands.
std::optional<std::string> hidden_command(const ShellSegment& segment, std::span<const std::string> stripped,
                                          std::span<const InnerCommand> inner);

}  // namespace vesko::perm

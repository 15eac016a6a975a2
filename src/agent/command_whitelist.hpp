// The command whitelist of the shell tools (--bash-whitelist a,b). With a
// non-empty list every command the bash or PowerShell tool is asked to run
// must pass these static checks before it starts (they parse and look at the
// file system; they never run anything), and the child runs with a PATH of
// absolute directories only. With an empty list all of them do nothing.
//
// On this platform bash commands are read in the POSIX dialect; a segment
// with a leading NAME=value assignment is refused (it could change which
// program runs: LD_PRELOAD, PATH); PATH is split at ":" and a program must be
// a regular file with an execute bit.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesko_agent {

using EnvOverrides = std::vector<std::pair<std::string, std::string>>;

std::optional<std::string> check_command_whitelist(std::string_view tool, std::string_view command,
                                                   const std::vector<std::string>& allowed);

// For bash only: every command name is a shell built-in, an absolute path to
// an executable file, or found on the (absolute-only) search path outside
// the working directory.
std::optional<std::string> check_whitelist_resolution(std::string_view command, const std::vector<std::string>& allowed,
                                                      const std::string& cwd, const EnvOverrides& overrides);

// Sets the child's PATH to the absolute entries of the PATH it would get.
void apply_whitelist_path(std::map<std::string, std::string>& child_env, const std::vector<std::string>& allowed,
                          const EnvOverrides& overrides);

// The PATH the child will see: the last PATH override, else the process's.
std::string env_path(const EnvOverrides& overrides);

}  // namespace vesko_agent

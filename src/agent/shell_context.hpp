// The shell context of one permission check, built by the dispatcher for
// every tool call it evaluates (path rules and allowed roots apply to the file
// tools too). On this platform "bash" commands are read in the POSIX dialect
// (they run under /bin/sh), "PowerShell" commands in the PowerShell dialect;
// paths compare case-sensitively (`windows` false) and "~" is $HOME.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "perm/shell_ctx.hpp"

namespace vesko::perm {
struct CompiledRules;
}

namespace vesko_agent {

vesko::perm::ShellCtx make_shell_ctx(std::string_view tool, const vesko::perm::CompiledRules& rules,
                                     const std::filesystem::path& root, const std::string& shell_cwd,
                                     const std::vector<std::filesystem::path>& extra_dirs);

// "GIT_CONFIG_COUNT" as a decimal 32-bit integer: optional "-", digits making
// up the whole value without overflow; anything else, or a negative value, 0.
std::int32_t parse_git_config_count(std::string_view text);

}  // namespace vesko_agent

// How a user-configured command text (a hook, the status line) is run: by
// /bin/sh -c, named by its full path so neither PATH nor the working
// directory picks the shell, with BASH_ENV and ENV removed so no start-up
// file of the user's shell runs first, in its own process group so a
// time-out ends the whole tree, and with only the absolute entries of PATH. The payload goes to standard input.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/subprocess.hpp"

namespace vesko::settings {

inline constexpr const char* kUserCommandShell = "/bin/sh";

subprocess::Options user_command_options(std::string_view command, std::string_view cwd, std::uint32_t timeout_ms,
                                         std::uint64_t max_output_bytes, std::string stdin_data);

}  // namespace vesko::settings

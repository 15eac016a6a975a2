#include "settings/user_command.hpp"

#include "os/environment.hpp"
#include "platform/executable_search.hpp"

namespace vesko::settings {

subprocess::Options user_command_options(std::string_view command, std::string_view cwd, std::uint32_t timeout_ms,
                                         std::uint64_t max_output_bytes, std::string stdin_data) {
    subprocess::Options options;
    options.argv = {"sh", "-c", std::string(command)};
    options.executable = kUserCommandShell;
    options.command_line = std::string(command);
    options.cwd = std::string(cwd);
    options.timeout_ms = timeout_ms;
    options.max_output_bytes = max_output_bytes;
    options.kill_tree = true;
    options.stdin_data = std::move(stdin_data);
    options.env_remove = {"BASH_ENV", "ENV"};
    // Bare command names resolve through absolute PATH entries only: an empty
    // or relative entry would let the working directory supply programs.
    std::string path;
    if (os::get_env("PATH", path)) options.env["PATH"] = subprocess::sanitize_path_list(path);
    return options;
}

}  // namespace vesko::settings

#include "cluster/shell_task.hpp"

#include <limits>

#include "model_access/credential_env.hpp"

namespace vesko::cluster {

Expected<subprocess::RunResult, subprocess::Error> run_shell_task(std::string_view command, std::string stdin_text,
                                                                  std::int64_t timeout_ms) {
    subprocess::Options options;
    options.executable = subprocess::cmd_exe_path();
    options.argv = {options.executable, "-c", std::string(command)};
    options.command_line = subprocess::cmd_command_line(command);
    options.stdin_data = stdin_text.empty() ? std::string("null") : std::move(stdin_text);
    options.timeout_ms = timeout_ms <= 0 ? kShellTaskDefaultTimeoutMs
                         : timeout_ms > std::numeric_limits<std::uint32_t>::max()
                             ? std::numeric_limits<std::uint32_t>::max()
                             : static_cast<std::uint32_t>(timeout_ms);
    options.max_output_bytes = kShellTaskOutputCap;
    options.kill_tree = true;
    // The command may come from a model: it never sees the credentials this
    // process holds (the worker's provider key, its worker token).
    options.env_remove = credentials::credential_variables();
    return subprocess::run(options);
}

}  // namespace vesko::cluster

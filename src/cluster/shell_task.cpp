/*
 * Fills one subprocess::Options from a command, a payload, a limit and the environment changes,
 * then hands it to subprocess::run, which blocks until the child ends or the limit kills its tree.
 * shell_output_cut_text builds the message callers use when a step's output reached the cap.
 */
#include "cluster/shell_task.hpp"

#include <limits>

namespace vesko::cluster {

std::string shell_output_cut_text() {
    return "the output is larger than the " + std::to_string(kShellTaskOutputCap) + "-byte cap and was cut";
}

Expected<subprocess::RunResult, subprocess::Error> run_shell_task(std::string_view command, std::string stdin_text,
                                                                  std::int64_t timeout_ms, const ShellTaskEnv& env) {
    subprocess::Options options;
    options.executable = subprocess::cmd_exe_path();
    options.argv = {options.executable, "-c", std::string(command)};
    options.command_line = subprocess::cmd_command_line(command);
    options.stdin_data = stdin_text.empty() ? std::string("null") : std::move(stdin_text);
    // A limit above the 32-bit range is clamped rather than wrapped: 5000000000 ms becomes
    // 4294967295 ms, while 0 or -3 gives the 120000 ms default.
    options.timeout_ms = timeout_ms <= 0 ? kShellTaskDefaultTimeoutMs
                         : timeout_ms > std::numeric_limits<std::uint32_t>::max()
                             ? std::numeric_limits<std::uint32_t>::max()
                             : static_cast<std::uint32_t>(timeout_ms);
    options.max_output_bytes = kShellTaskOutputCap;
    options.kill_tree = true;
    // A step the model or a job wrote sees no process but its own.
    options.isolate_processes = true;
    for (const auto& [name, value] : env.set) options.env[name] = value;
    // Assigned after the caller's `set` entries, so a BASH_ENV or ENV given there is overwritten
    // with an empty value.
    options.env["BASH_ENV"] = "";
    options.env["ENV"] = "";
    options.env_remove = env.remove;
    return subprocess::run(options);
}

}  // namespace vesko::cluster

// The one shell core of cluster tasks: a command text run by the POSIX shell
// (`<shell> -c <command>`) with a JSON payload on its standard input, under a
// time limit that ends the whole process tree, with each output stream kept
// up to kShellTaskOutputCap bytes, isolated from every other process (see
// subprocess::command_isolation). Used by the worker side of a task
// (`vesko --worker-exec`) and by the shell tasks of local nodes; each caller
// words its own errors. Blocks the calling thread; any thread may call it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/expected.hpp"
#include "platform/subprocess.hpp"

namespace vesko::cluster {

inline constexpr std::uint64_t kShellTaskOutputCap = 16u << 20;
// The limit of a shell task that names none.
inline constexpr std::uint32_t kShellTaskDefaultTimeoutMs = 120000;

// The reason a step's standard output that does not parse was cut at
// kShellTaskOutputCap: what was read of it is an unfinished document, so the
// parser's own message (which quotes what it read) says nothing useful.
std::string shell_output_cut_text();

// Changes to the child's environment: `set` is applied, then `remove`.
// The shell never runs a start-up file (BASH_ENV and ENV are empty).
struct ShellTaskEnv {
    std::vector<std::pair<std::string, std::string>> set;
    std::vector<std::string> remove;
};

// `timeout_ms` 0 or negative: kShellTaskDefaultTimeoutMs. An empty
// `stdin_text` is sent as "null" (the compact form of no payload), so the
// child never reads the caller's own standard input.
Expected<subprocess::RunResult, subprocess::Error> run_shell_task(std::string_view command, std::string stdin_text,
                                                                  std::int64_t timeout_ms,
                                                                  const ShellTaskEnv& env = {});

}  // namespace vesko::cluster

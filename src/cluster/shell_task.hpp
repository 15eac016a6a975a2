// The one shell core of cluster tasks: a command text run by the POSIX shell
// (`<shell> -c <command>`) with a JSON payload on its standard input, under a
// time limit that ends the whole process tree, with each output stream kept
// up to kShellTaskOutputCap bytes. Used by the worker side of a task
// (`vesko --worker-exec`) and by the shell tasks of local nodes; each caller
// words its own errors. The child's environment is this process's without
// the credential variables (credentials::credential_variables). Blocks the calling thread; any thread may call it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/expected.hpp"
#include "platform/subprocess.hpp"

namespace vesko::cluster {

inline constexpr std::uint64_t kShellTaskOutputCap = 16u << 20;
// The limit of a shell task that names none.
inline constexpr std::uint32_t kShellTaskDefaultTimeoutMs = 120000;

// `timeout_ms` 0 or negative: kShellTaskDefaultTimeoutMs. An empty
// `stdin_text` is sent as "null" (the compact form of no payload), so the
// child never reads the caller's own standard input.
Expected<subprocess::RunResult, subprocess::Error> run_shell_task(std::string_view command, std::string stdin_text,
                                                                  std::int64_t timeout_ms);

}  // namespace vesko::cluster

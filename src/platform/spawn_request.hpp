// The part of a spawn request that runs and interactive sessions share: the
// shell's argument vector for the command line when one is given (`-c
// <command line>`, or cmd.exe's `/d /s /c <command line>` on Windows; see
// os::shell_command_argv), else the argument vector, the environment block when overrides are given, the working
// directory, isolation when asked for and active. Internal to the
// child-process code of this folder.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "os/process.hpp"
#include "os/shell.hpp"
#include "platform/subprocess.hpp"

namespace vesko::subprocess {

inline os::SpawnRequest base_spawn_request(const std::string& program, const std::string& command_line,
                                           const std::vector<std::string>& argv,
                                           const std::unordered_map<std::string, std::string>& env,
                                           const std::string& cwd,
                                           const std::vector<std::string>& env_remove,
                                           bool isolate_processes) {
    os::SpawnRequest request;
    request.program = program;
    if (!command_line.empty()) {
        request.argv = os::shell_command_argv(command_line);
        request.argv.front() = program;
    } else {
        request.argv = argv;
    }
    if (!env.empty() || !env_remove.empty()) {
        request.inherit_environment = false;
        request.environment = build_environment_block(env, env_remove);
    }
    request.cwd = cwd;
    request.isolate_processes = isolation_for_command(isolate_processes);
    return request;
}

}  // namespace vesko::subprocess

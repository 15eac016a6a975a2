// The permission gate every shell command of a cluster task must pass
// before it runs on a local node.
//
// The gate is supplied by the program (it applies the session's permission
// rules and run mode to the command as the shell tool's calls are judged);
// this library never runs a command without asking it. An allowed command
// runs with the gate's `env` set and without the variables it names in
// `env_remove` (credentials of the model providers), and `after_run` is
// called when it has ended.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>


namespace vesko::cluster {

struct ShellVerdict {
    bool allowed = false;
    std::string denial;  // shown as the task's error when not allowed
    std::vector<std::pair<std::string, std::string>> env;  // set for the command
    std::vector<std::string> env_remove;                    // removed for the command
    // Called once the allowed command has ended (may be empty): a non-empty
    // text fails the task with it (the program put back what the command
    // must not have changed).
    std::function<std::string()> after_run;
};

// Judges one command of task `task_id`; called from executor threads, so it
// must be safe for concurrent calls.
using ShellGate = std::function<ShellVerdict(const std::string& command, const std::string& task_id)>;

}  // namespace vesko::cluster

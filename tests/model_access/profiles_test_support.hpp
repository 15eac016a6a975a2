// Shared pieces of the model-profile, credential and snapshot tests: a lookup
// over a fixed variable map, and forked children with a bounded wait (for
// process-wide state such as tracing, and for several writer processes).
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "model_access/transport.hpp"

namespace vesko::testing {

inline vesko::model_profiles::LookupFn lookup_of(std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](std::string_view name) -> std::string {
        auto it = vars.find(std::string(name));
        return it != vars.end() ? it->second : std::string();
    };
}

// Starts `body` in a forked child that exits with its result (98 on an
// exception). Returns the child's pid, or -1.
inline pid_t start_child(const std::function<int()>& body) {
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    int rc = 99;
    try {
        rc = body();
    } catch (...) {
        rc = 98;
    }
    ::_exit(rc);
}

// Waits at most `timeout` for the child; kills it when the time runs out.
// Returns its exit status, or -1 when it did not end normally in time.
inline int wait_child(pid_t pid, std::chrono::seconds timeout = std::chrono::seconds(60)) {
    if (pid < 0) return -1;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (true) {
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        if (r < 0 || std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline int run_in_child(const std::function<int()>& body) { return wait_child(start_child(body)); }

}  // namespace vesko::testing

// Part of a test run in a child process of its own, on Windows, where there
// is no fork: for behaviour that belongs to a whole process (tracing, caches
// read once, what a process leaves when it ends).
//
// The child is this test program run again on the current test alone. It
// runs the test from its start, as a death test of GoogleTest does: the
// temporary folders the test makes are the parent's (TempDir adopts them, in
// the order they were made), the earlier runs of this function return what
// they returned in the parent without running, and the run the parent asked
// for applies `env`, runs `body` and ends the process with its result. What
// the test does before that point is therefore done again in the child, on
// the same folders: it must not depend on being done once. A child's
// failures before that point show in the output; they do not change the
// result.
#pragma once

#if defined(_WIN32)

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "os/process.hpp"

namespace vesko::testing {

// Variables set (or, with a null value, removed) before the body runs.
using EnvOverrides = std::vector<std::pair<std::string, const char*>>;

// Runs `body` in the child (see above) and returns its exit status, or -1
// when the child could not start or did not end within 60 seconds (it is
// then killed). `child_pid` receives the child's process id.
int run_in_child_process(const EnvOverrides& env, const std::function<int()>& body,
                         std::uint64_t* child_pid = nullptr);

// Starts the child and returns at once, for children that run side by side
// or that the test ends itself; the caller waits for `out`. In a child, a
// start the parent made before leaves `out` empty (not valid()).
void start_in_child_process(const EnvOverrides& env, const std::function<int()>& body, os::ChildProcess& out);

// True in a child started by run_in_child_process.
bool in_child_process();

// The id of a process that ran here and has ended (0 when none could run):
// a number no live process of this test has.
std::uint64_t pid_of_an_ended_process();

// A process that runs until the object goes: cmd.exe waiting for a line on
// its input, which the object holds.
class WaitingProcess {
public:
    WaitingProcess();
    ~WaitingProcess();
    WaitingProcess(const WaitingProcess&) = delete;
    WaitingProcess& operator=(const WaitingProcess&) = delete;

    bool running() { return child_.valid() && child_.running(); }
    std::uint64_t pid() const { return static_cast<std::uint64_t>(child_.pid()); }

private:
    os::PipePair input_;
    os::ChildProcess child_;
};

// For TempDir: the folder a child takes over as its next temporary folder
// (empty in the parent, or when the parent made no more), and the note of a
// folder the parent made.
std::filesystem::path adopted_temp_dir();
void note_temp_dir(const std::filesystem::path& dir);

}  // namespace vesko::testing

#endif

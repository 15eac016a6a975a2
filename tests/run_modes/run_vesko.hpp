// Runs the real vesko binary for a test: a clean environment of the test's
// choosing, a working folder, standard input text, optional SIGINT after a
// delay, captured standard output and error, and a bounded wait.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.hpp"

namespace vesko::testing {

struct VeskoRun {
    int exit_code = -1;  // -1: killed after the time limit
    std::string out, err;
};

struct VeskoCall {
    std::string program;  // the binary run; empty: vesko of the build tree
    std::vector<std::string> args;
    std::map<std::string, std::string> env;  // the whole environment besides PATH
    std::string cwd;
    std::string input;            // written to standard input, then closed
    int interrupt_after_ms = -1;  // send interrupt_signal after this long
    int interrupt_signal = SIGINT;
    // With a pseudo terminal as standard input and error (for the console
    // question); `input` is typed into it.
    bool terminal = false;
    // With a terminal, in place of `input`: texts typed one after another,
    // each once its prompt has appeared on standard error after the previous
    // one was typed.
    std::vector<std::pair<std::string, std::string>> answers;
    int timeout_ms = 30000;
};

VeskoRun run_vesko(const VeskoCall& call);

}  // namespace vesko::testing

// Runs a shell command line for a test and captures its standard output,
// and requires a program a test compares against.
#pragma once

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/wait.h>
#endif

#include <cstdio>
#include <string>

namespace vesko::testing {

struct CommandResult {
    int status = -1;  // exit status, or -1 when the command did not exit normally
    std::string out;
};

inline CommandResult run_command(const std::string& command) {
    CommandResult result;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return result;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) result.out.append(buf, n);
    int raw = ::pclose(pipe);
#if defined(_WIN32)
    result.status = raw;  // the command's exit code
#else
    if (raw != -1 && WIFEXITED(raw)) result.status = WEXITSTATUS(raw);
#endif
    return result;
}

inline bool have_program(const std::string& name) {
    return run_command("command -v " + name + " >/dev/null 2>&1").status == 0;
}

// Single-quotes a word for /bin/sh.
inline std::string sh_quote(const std::string& word) {
    std::string out = "'";
    for (char c : word) {
        if (c == '\'') out += "'\\''";
        else out.push_back(c);
    }
    return out + "'";
}

}  // namespace vesko::testing

// In a test body: fails the test when `program` is not installed. The
// Windows build has none of the programs the tests compare against (openssl,
// python3, node, curl, the POSIX tools), nor the POSIX shell the command
// lines are written for: there the test is skipped and says why.
#if defined(_WIN32)
#define VESKO_REQUIRE_PROGRAM(program) \
    GTEST_SKIP() << "needs " << (program) << ", which this Windows build does not have"
#else
#define VESKO_REQUIRE_PROGRAM(program)                             \
    ASSERT_TRUE(::vesko::testing::have_program(program)) << (program) \
                                                        << " is needed by this test and is not installed"
#endif

// How many processors a walk may use: those no other runnable thread wants,
// read from the "procs_running" line of /proc/stat, which counts the caller.
#include <gtest/gtest.h>

#include <string>

#include "os/system_info.hpp"

namespace {

// The idle count is available less the other running threads, meaning procs_running less one for
// the caller, and never below 1. So 4 running of 8 leaves 5, and 9 or 17 leave 1. A missing, zero
// or numberless count leaves all available. The key counts only at a line's start, the first line
// included.
TEST(IdleCpus, AreTheAvailableOnesLessTheOtherRunningThreads) {
    const std::string head = "cpu  1 2 3\ncpu0 1 2 3\nintr 5 0 0\nctxt 77\n";
    struct Case {
        const char* name;
        std::string stat;
        std::size_t available;
        std::size_t idle;
    };
    const Case cases[] = {
        {"only the caller runs", head + "procs_running 1\nprocs_blocked 0\n", 8, 8},
        {"three others run", head + "procs_running 4\nprocs_blocked 2\n", 8, 5},
        {"the machine is full", head + "procs_running 9\n", 8, 1},
        {"twice over", head + "procs_running 17\nprocs_blocked 0\n", 8, 1},
        {"no final newline", head + "procs_running 2", 4, 3},
        {"a count of zero", head + "procs_running 0\n", 4, 4},
        {"the line missing", head, 6, 6},
        {"a line that only looks like it", head + "xprocs_running 5\n", 6, 6},
        {"no number", head + "procs_running \n", 6, 6},
        {"the first line", "procs_running 3\n", 6, 4},
        {"empty text", "", 2, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(vesko::os::idle_cpus_of(c.stat, c.available), c.idle);
    }
    // The live call can only be bounded: at least 1, at most available_cpus.
    const std::size_t idle = vesko::os::idle_cpus();
    EXPECT_GE(idle, 1u);
    EXPECT_LE(idle, vesko::os::available_cpus());
}

}  // namespace

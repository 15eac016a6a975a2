// Many sessions at once, with one and with four io threads: a child program
// (helpers/session_swarm) runs them, so that each gets its own process-wide
// runtime with the thread count of its environment. A hang is caught by the
// time-out around the child.
#include <string>

#include <gtest/gtest.h>

#include "run_command.hpp"
#include "temp_dir.hpp"

namespace {

using vesko::testing::build_path;
using vesko::testing::run_command;
using vesko::testing::sh_quote;

TEST(SessionConcurrency, ManySessionsEndWithOneAndFourIoThreads) {
    ASSERT_TRUE(vesko::testing::have_program("timeout")) << "coreutils timeout is required";
    const std::string swarm = build_path("tests/query/session_swarm").string();
    for (const char* threads : {"1", "4"}) {
        SCOPED_TRACE(std::string("VESKO_ASYNC_IO_THREADS=") + threads);
        const auto r = run_command(std::string("VESKO_ASYNC_IO_THREADS=") + threads + " timeout -k 5 120 " +
                                   sh_quote(swarm) + " 48 3 2>&1");
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find("ok sessions=48 rounds=3"), std::string::npos) << r.out;
    }
}

}  // namespace

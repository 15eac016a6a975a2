#include "platform/bgshell.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "os/process.hpp"
#include "temp_dir.hpp"
#include "test_util.hpp"
#include "windows_host.hpp"

#if defined(_WIN32)
#include <psapi.h>  // the working set
#endif

using namespace std::chrono_literals;
using vesko::bgshell::Registry;
using vesko::bgshell::ShellOutput;
using vesko::bgshell::Status;

namespace {

using Clock = std::chrono::steady_clock;

using vesko::testing::eventually;

std::string start_shell(Registry& registry, const std::string& command) {
    return registry.start(command, Registry::shell_options(command));
}

#if defined(_WIN32)
// The shell is cmd.exe here; this test program's helper stands in for the
// POSIX programs (sleep, printf, yes, cat) the commands run elsewhere.
std::string helper() {
    return "\"" +
           vesko::testing::utf8_text(std::filesystem::absolute(std::filesystem::path(VESKO_SUBPROCESS_HELPER)).make_preferred()) +
           "\"";
}

// The bytes as hex digits, for the helper's "write".
std::string hex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(kDigits[c >> 4]);
        out.push_back(kDigits[c & 15]);
    }
    return out;
}
#endif

// Runs a command in a background shell only once the test opens its gate, so
// that the test knows the shell's pid and can wait until it has exited (a
// process in the middle of exiting no longer shows its arguments, so they
// alone cannot tell).
class GatedShell {
public:
    GatedShell(Registry& registry, const std::string& command) {
#if defined(_WIN32)
        go_ = vesko::testing::utf8_text(dir_ / "go");
        const std::string text = helper() + " wait-for \"" + go_ + "\" & " + command;
#else
        go_ = (dir_ / "go").string();
        const std::string text =
            "while [ ! -e '" + go_ + "' ]; do sleep 0.01; done; " + command;
#endif
        id = registry.start(text, Registry::shell_options(text));
    }

    // Opens the gate and waits until the shell has exited (it may stay a
    // zombie until the registry reaps it).
    bool run_to_exit() {
        std::vector<int> pids;
        if (!eventually([&] { return !(pids = vesko::os::processes_with_argument(go_)).empty(); }))
            return false;
        vesko::testing::write_text(go_, "");
        return eventually([&] {
            return std::none_of(pids.begin(), pids.end(),
                                [](int pid) { return vesko::os::process_alive(pid); });
        });
    }

    std::string id;

private:
    vesko::testing::TempDir dir_;
    std::string go_;
};

#if defined(_WIN32)
// Resident memory of this process in KiB (its working set), 0 when unknown.
std::uint64_t resident_kib() {
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    if (!::K32GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof counters)) return 0;
    return counters.WorkingSetSize / 1024;
}
#else
// Resident memory of this process in KiB (VmRSS), 0 when unknown.
std::uint64_t resident_kib() {
    const std::string status = vesko::testing::read_text("/proc/self/status");
    const auto at = status.find("VmRSS:");
    if (at == std::string::npos) return 0;
    return std::strtoull(status.c_str() + at + 6, nullptr, 10);
}
#endif

std::size_t count_lines(const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

}  // namespace

TEST(BgShell, IdsAreNumberedAndFailedStartsUseNoNumber) {
#if defined(_WIN32)
    Registry registry;
    EXPECT_EQ(start_shell(registry, "exit /b 0"), "bash_1");
    vesko::subprocess::SessionOptions missing;
    missing.argv = {"C:\\nonexistent\\shell.exe"};
    EXPECT_EQ(registry.start("x", missing), "");
    EXPECT_EQ(start_shell(registry, "exit /b 0"), "bash_2");

    EXPECT_FALSE(registry.output("bash_9").found);
    ShellOutput unknown = registry.output("nope");
    EXPECT_EQ(unknown.status, Status::failed);
    EXPECT_EQ(unknown.exit_code, -1);
    EXPECT_FALSE(registry.kill("bash_9"));
#else
    Registry registry;
    EXPECT_EQ(start_shell(registry, "true"), "bash_1");
    vesko::subprocess::SessionOptions missing;
    missing.argv = {"/nonexistent/shell"};
    EXPECT_EQ(registry.start("x", missing), "");
    EXPECT_EQ(start_shell(registry, "true"), "bash_2");

    EXPECT_FALSE(registry.output("bash_9").found);
    ShellOutput unknown = registry.output("nope");
    EXPECT_EQ(unknown.status, Status::failed);
    EXPECT_EQ(unknown.exit_code, -1);
    EXPECT_FALSE(registry.kill("bash_9"));
#endif
}

TEST(BgShell, StatusNames) {
    EXPECT_STREQ(vesko::bgshell::status_name(Status::running), "running");
    EXPECT_STREQ(vesko::bgshell::status_name(Status::completed), "completed");
    EXPECT_STREQ(vesko::bgshell::status_name(Status::killed), "killed");
    EXPECT_STREQ(vesko::bgshell::status_name(Status::failed), "failed");
    EXPECT_STREQ(vesko::bgshell::status_name(static_cast<Status>(7)), "unknown");
}

TEST(BgShell, LargeOutputIsPolledInWindowsAndReapedWithTheLastOne) {
    Registry registry;
#if defined(_WIN32)
    GatedShell shell(registry, helper() + " padded 100 999");
#else
    GatedShell shell(registry, "i=0; while [ $i -lt 100 ]; do printf '%0999d\\n' $i; i=$((i+1)); done");
#endif
    const std::string& id = shell.id;
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(shell.run_to_exit());
    // The shell has exited, but its output may still be on its way through
    // the pipe: wait until all 100 lines are buffered.
    ASSERT_TRUE(eventually([&] { return registry.buffered_bytes(id) >= 100u * 1000; }));

    ShellOutput first = registry.output(id);
    EXPECT_TRUE(first.found);
    EXPECT_EQ(first.status, Status::running);
    const std::string note(vesko::bgshell::kTruncationNote);
    EXPECT_EQ(note.size(), 65u);
    ASSERT_GE(first.out.size(), note.size());
    EXPECT_EQ(first.out.substr(first.out.size() - note.size()), note);
    EXPECT_EQ(first.out.size(), 66u * 1000 + note.size());

    ShellOutput second = registry.output(id);
    EXPECT_EQ(count_lines(second.out), 34u);
    EXPECT_EQ(second.out.size(), 34u * 1000);
    EXPECT_EQ(second.out.substr(0, 999), std::string(997, '0') + "66");
    EXPECT_EQ(second.status, Status::completed);
    EXPECT_EQ(second.exit_code, 0);

    ShellOutput third = registry.output(id);
    EXPECT_TRUE(third.out.empty());
    EXPECT_EQ(third.status, Status::completed);
}

TEST(BgShell, QuietRunningShellsBlankLinesStderrAndKill) {
    Registry registry;
#if defined(_WIN32)
    const std::string quiet = start_shell(registry, helper() + " sleep 30000");
#else
    const std::string quiet = start_shell(registry, "sleep 30");
#endif
    ShellOutput q = registry.output(quiet);
    EXPECT_TRUE(q.out.empty());
    EXPECT_EQ(q.status, Status::running);
    EXPECT_EQ(q.exit_code, -1);
    EXPECT_TRUE(registry.kill(quiet));
    ShellOutput killed = registry.output(quiet);
    EXPECT_EQ(killed.status, Status::killed);

#if defined(_WIN32)
    GatedShell shell(registry, helper() + " write " + hex("a\r\n\n\nb\r\n") + " " + hex("oops\n") + " 4");
#else
    GatedShell shell(registry, "printf 'a\\r\\n\\n\\nb\\r\\n'; echo oops >&2; exit 4");
#endif
    const std::string& id = shell.id;
    ASSERT_TRUE(shell.run_to_exit());
    ShellOutput done = registry.output(id);
    EXPECT_EQ(done.out, "a\nb\n");
    EXPECT_EQ(done.err, "oops\n");
    EXPECT_EQ(done.status, Status::failed);
    EXPECT_EQ(done.exit_code, 4);
    // Standard error is returned by every poll; a reaped shell has no output.
    ShellOutput again = registry.output(id);
    EXPECT_EQ(again.err, "oops\n");
    EXPECT_TRUE(again.out.empty());
    // kill after the end keeps the exit code and marks the shell killed.
    EXPECT_TRUE(registry.kill(id));
    ShellOutput after_kill = registry.output(id);
    EXPECT_EQ(after_kill.status, Status::killed);
    EXPECT_EQ(after_kill.exit_code, 4);
}

TEST(BgShell, AChattyShellNobodyPollsStaysWithinItsBuffer) {
    Registry registry;
#if defined(_WIN32)
    const std::string yes = helper() + " yes y";
#else
    const std::string yes = "yes";
#endif
    vesko::subprocess::SessionOptions options = Registry::shell_options(yes);
    const std::uint64_t cap = options.max_buffered_stdout_bytes;
    ASSERT_EQ(cap, 8u << 20);
    const std::uint64_t rss_before = resident_kib();
    ASSERT_GT(rss_before, 0u);
    const std::string id = registry.start(yes, options);
    ASSERT_FALSE(id.empty());
    std::uint64_t peak = 0;
    const auto until = Clock::now() + 3s;
    while (Clock::now() < until) {
        peak = std::max(peak, registry.buffered_bytes(id));
        std::this_thread::sleep_for(25ms);
    }
    // yes writes far more than the cap in three seconds; what is held stays
    // within it, and so does the memory of the process (1-byte lines are the
    // costliest kind to queue).
    EXPECT_GT(peak, cap / 2);
    EXPECT_LE(peak, cap);
    EXPECT_LT(resident_kib(), rss_before + 3 * (cap / 1024));
    ShellOutput poll = registry.output(id);
    EXPECT_EQ(poll.status, Status::running);
    EXPECT_EQ(poll.out.rfind("[output dropped: ", 0), 0u) << poll.out.substr(0, 80);
    EXPECT_LE(poll.out.size(), vesko::bgshell::kPollOutputBytes + 200);
    EXPECT_TRUE(registry.kill(id));
    EXPECT_EQ(registry.output(id).status, Status::killed);
    EXPECT_EQ(registry.buffered_bytes(id), 0u);
}

TEST(BgShell, DestroyingTheRegistryEndsItsShells) {
    const std::string sleep_arg =
        "1000." + std::to_string(Clock::now().time_since_epoch().count() % 1000000);
    std::vector<int> pids;
    {
        Registry registry;
#if defined(_WIN32)
        // cmd.exe's command line and the helper's both carry the argument.
        ASSERT_FALSE(start_shell(registry, helper() + " sleep 1000000 " + sleep_arg + " & exit /b 0").empty());
#else
        ASSERT_FALSE(start_shell(registry, "sleep " + sleep_arg + "; true").empty());
#endif
        ASSERT_TRUE(eventually([&] { return (pids = vesko::os::processes_with_argument(sleep_arg)).size() == 2; }));
    }
    for (int pid : pids) EXPECT_TRUE(eventually([&] { return !vesko::os::process_alive(pid); }, 3s));
}

// Destroying the registry closes its open shells side by side, not one after
// another: each of two shells, once its input has been closed, waits for the
// other's input to be closed too. One after another, the first would be ended
// before the second's input closed and would never see it. What a shell does
// after its input closes must fit in the close's wait for it to exit (two
// seconds) on a busy machine too, so it starts as few programs as it can there
// (none on Windows, where starting one under Wine can take that long): the
// shell's own commands write the files and poll.
TEST(BgShell, DestructorClosesOpenShellsSideBySide) {
    vesko::testing::TempDir dir;
#if defined(_WIN32)
    auto shell_for = [&](const std::string& me, const std::string& other) {
        const std::string d = vesko::testing::utf8_text(dir.path());
        return helper() + " cat >NUL & echo.>\"" + d + "\\" + me + "_closed\" & for /L %i in (1,1,1000000) do @if exist \"" +
               d + "\\" + other + "_closed\" (echo.>\"" + d + "\\" + me + "_saw_" + other + "\" & exit 0)";
    };
#else
    auto shell_for = [&](const std::string& me, const std::string& other) {
        const std::string d = dir.str();
        return "cat > /dev/null; : > '" + d + "/" + me + "_closed'; i=0; while [ ! -e '" + d + "/" + other +
               "_closed' ] && [ $i -lt 2000 ]; do sleep 0.01; i=$((i+1)); done; [ -e '" + d + "/" + other +
               "_closed' ] && : > '" + d + "/" + me + "_saw_" + other + "'";
    };
#endif
    {
        Registry registry;
        ASSERT_EQ(start_shell(registry, shell_for("a", "b")), "bash_1");
        ASSERT_EQ(start_shell(registry, shell_for("b", "a")), "bash_2");
    }
    EXPECT_TRUE(std::filesystem::exists(dir / "a_saw_b"));
    EXPECT_TRUE(std::filesystem::exists(dir / "b_saw_a"));
}

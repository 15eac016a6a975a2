#include "platform/subprocess.hpp"

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#endif
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "os/console.hpp"
#include "os/environment.hpp"
#include "os/process.hpp"
#include "os/shell.hpp"
#include "os/thread.hpp"
#include "base/text.hpp"
#include "temp_dir.hpp"
#include "test_util.hpp"
#include "windows_host.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using SubprocessError = vesko::subprocess::Error;
using vesko::subprocess::Options;
using vesko::subprocess::run;
using vesko::testing::read_text;
using vesko::testing::TempDir;

namespace {

#if !defined(_WIN32)
Options sh_options(const std::string& script) {
    Options o;
    o.argv = {"/bin/sh", "-c", script};
    o.timeout_ms = 20000;
    return o;
}

std::string sh_quote(const std::string& word) {
    std::string out;
    vesko::subprocess::quote_arg(word, out);
    return out;
}
#endif

using vesko::testing::eventually;

#if defined(_WIN32)
// The programs the POSIX cases run (sh, cat, sleep, printf, yes) are not
// here: cmd.exe and this test's helper program stand in for them.
Options cmd_options(const std::string& command) {
    Options o;
    o.argv = vesko::os::shell_command_argv(command);
    o.timeout_ms = 20000;
    return o;
}

// The helper's full path in Windows form: cmd.exe's start takes a path that
// begins with "/" for a switch.
std::string helper_path() {
    return vesko::testing::utf8_text(fs::absolute(fs::path(VESKO_SUBPROCESS_HELPER)).make_preferred());
}

std::vector<std::string> helper_argv(std::vector<std::string> args) {
    args.insert(args.begin(), helper_path());
    return args;
}

Options helper_options(std::vector<std::string> args) {
    Options o;
    o.argv = helper_argv(std::move(args));
    o.timeout_ms = 20000;
    return o;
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

// The handles this process holds open.
std::size_t open_handle_count() {
    DWORD count = 0;
    ::GetProcessHandleCount(::GetCurrentProcess(), &count);
    return count;
}
#else
std::size_t open_fd_count() {
    std::size_t n = 0;
    for (auto it = fs::directory_iterator("/proc/self/fd"); it != fs::directory_iterator(); ++it) ++n;
    return n;
}
#endif

}  // namespace

// ---- Argument checks and start failures ----

TEST(SubprocessRun, ArgumentAndSpawnFailures) {
#if defined(_WIN32)
    Options empty;
    empty.command_line = "echo hi";
    empty.executable = vesko::subprocess::cmd_exe_path();
    auto r = run(empty);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), SubprocessError::invalid_argument);

    Options no_exe = cmd_options("exit /b 0");
    no_exe.command_line = "echo hi";
    r = run(no_exe);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), SubprocessError::spawn_failure);

    struct Case {
        const char* what;
        Options options;
    };
    TempDir dir;
    Options missing_path;
    missing_path.argv = {"C:\\nonexistent\\dir\\program.exe"};
    Options missing_name;
    missing_name.argv = {"vesko-no-such-program-on-path"};
    // A file whose extension is not one of PATHEXT's.
    vesko::testing::write_text(dir / "notes.txt", "text\r\n");
    Options not_executable;
    not_executable.argv = {vesko::testing::utf8_text(dir / "notes.txt")};
    Options bad_cwd = cmd_options("exit /b 0");
    bad_cwd.cwd = "C:\\nonexistent\\working\\dir";
    // An extension that says "program", but no program the system can run.
    vesko::testing::write_text(dir / "not-a-program.exe", "\x01\x02 no format\n");
    Options bad_format;
    bad_format.argv = {vesko::testing::utf8_text(dir / "not-a-program.exe")};
    for (const bool isolated : {false, true}) {
        for (Case c : {Case{"missing path", missing_path}, Case{"missing on PATH", missing_name},
                       Case{"not executable", not_executable}, Case{"bad cwd", bad_cwd},
                       Case{"bad format", bad_format}}) {
            c.options.isolate_processes = isolated;
            auto result = run(c.options);
            ASSERT_FALSE(result) << c.what << (isolated ? ", isolated" : "");
            EXPECT_EQ(result.error(), SubprocessError::spawn_failure) << c.what;
        }
    }
#else
    Options empty;
    empty.command_line = "echo hi";
    empty.executable = "/bin/sh";
    auto r = run(empty);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), SubprocessError::invalid_argument);

    Options no_exe = sh_options("true");
    no_exe.command_line = "echo hi";
    r = run(no_exe);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), SubprocessError::spawn_failure);

    struct Case {
        const char* what;
        Options options;
    };
    Options missing_path;
    missing_path.argv = {"/nonexistent/dir/program"};
    Options missing_name;
    missing_name.argv = {"vesko-no-such-program-on-path"};
    Options not_executable;
    not_executable.argv = {"/etc/hostname"};
    Options bad_cwd = sh_options("true");
    bad_cwd.cwd = "/nonexistent/working/dir";
    // Executable, but no program the system can run: the exec itself fails.
    TempDir dir;
    vesko::testing::write_text(dir / "not-a-program", "\x01\x02 no format\n");
    fs::permissions(dir / "not-a-program", fs::perms::owner_all);
    Options bad_format;
    bad_format.argv = {(dir / "not-a-program").string()};
    for (const bool isolated : {false, true}) {
        for (Case c : {Case{"missing path", missing_path}, Case{"missing on PATH", missing_name},
                       Case{"not executable", not_executable}, Case{"bad cwd", bad_cwd},
                       Case{"bad format", bad_format}}) {
            c.options.isolate_processes = isolated;
            auto result = run(c.options);
            ASSERT_FALSE(result) << c.what << (isolated ? ", isolated" : "");
            EXPECT_EQ(result.error(), SubprocessError::spawn_failure) << c.what;
        }
    }
#endif
}

TEST(SubprocessRun, ErrorNames) {
    EXPECT_STREQ(vesko::subprocess::error_name(SubprocessError::ok), "ok");
    EXPECT_STREQ(vesko::subprocess::error_name(SubprocessError::invalid_argument), "invalid_argument");
    EXPECT_STREQ(vesko::subprocess::error_name(SubprocessError::spawn_failure), "spawn_failure");
    EXPECT_STREQ(vesko::subprocess::error_name(SubprocessError::pipe_failure), "pipe_failure");
    EXPECT_STREQ(vesko::subprocess::error_name(SubprocessError::out_of_memory), "out_of_memory");
    EXPECT_STREQ(vesko::subprocess::error_name(SubprocessError::internal_error), "internal_error");
    EXPECT_STREQ(vesko::subprocess::error_name(SubprocessError::io_failure), "unknown");
    EXPECT_STREQ(vesko::subprocess::error_name(static_cast<SubprocessError>(99)), "unknown");
}

// ---- Exit statuses ----

TEST(SubprocessRun, ExitCodesAndSignalledChildren) {
#if defined(_WIN32)
    // No signals here: an exit status is the child's 32-bit exit code.
    struct Case {
        const char* script;
        int exit_code;
    };
    const Case cases[] = {
        {"exit /b 0", 0}, {"exit /b 3", 3}, {"exit /b 255", 255}, {"exit /b 256", 256}, {"exit /b 70000", 70000},
    };
    for (const bool isolated : {false, true}) {
        for (const Case& c : cases) {
            Options o = cmd_options(c.script);
            o.isolate_processes = isolated;
            auto r = run(o);
            ASSERT_TRUE(r) << c.script;
            EXPECT_EQ(r->exit_code, c.exit_code) << c.script << (isolated ? ", isolated" : "");
            EXPECT_FALSE(r->timed_out) << c.script;
        }
    }
#else
    struct Case {
        const char* script;
        int exit_code;
    };
    const Case cases[] = {
        {"exit 0", 0},
        {"exit 3", 3},
        {"exit 255", 255},
        {"kill -TERM $$", 128 + 15},
        {"kill -KILL $$", 128 + 9},
        {"kill -SEGV $$", 128 + 11},
    };
    // An isolated shell is not the first process of its PID namespace (which
    // would drop the signals it sends itself): the same codes.
    for (const bool isolated : {false, true}) {
        for (const Case& c : cases) {
            Options o = sh_options(c.script);
            o.isolate_processes = isolated;
            auto r = run(o);
            ASSERT_TRUE(r) << c.script;
            EXPECT_EQ(r->exit_code, c.exit_code) << c.script << (isolated ? ", isolated" : "");
            EXPECT_FALSE(r->timed_out) << c.script;
        }
    }
#endif
}

#if !defined(_WIN32)  // Windows has no signal dispositions to pass on
// This process ignores SIGPIPE and the calling thread blocks a signal; the
// child must still start with default dispositions and an empty mask (a
// shell cannot undo an ignored SIGPIPE), so `yes` dies of SIGPIPE (141) when
// `head` stops reading instead of failing with a write error.
TEST(SubprocessRun, ChildStartsWithDefaultSignalDispositions) {
    vesko::os::ignore_sigpipe();
    sigset_t usr1, old;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &usr1, &old);
    for (const bool isolated : {false, true}) {
        Options o;
        o.argv = {"/bin/bash", "-c",
                  "yes | head -c 10 >/dev/null; echo \"yes=${PIPESTATUS[0]}\"; "
                  "exec grep -E '^Sig(Ign|Blk):' /proc/self/status"};
        o.isolate_processes = isolated;
        auto r = run(o);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->out, "yes=141\nSigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n")
            << (isolated ? "isolated" : "");
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}
#endif

// ---- Input and output ----

TEST(SubprocessRun, InputTextReachesTheChildAndIsClosed) {
#if defined(_WIN32)
    Options o = helper_options({"cat"});
    o.stdin_data = "line one\nline two\n";
    auto r = run(o);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exit_code, 0);
    EXPECT_EQ(r->out, "line one\nline two\n");

    // More input than a pipe holds, echoed back at once: the input is written
    // while the output is drained, so neither side blocks.
    std::string big;
    for (int i = 0; big.size() < 3 * 1024 * 1024; ++i) big += "row " + std::to_string(i) + "\n";
    o.stdin_data = big;
    o.max_output_bytes = 0;
    r = run(o);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exit_code, 0);
    EXPECT_EQ(r->out.size(), big.size());
    EXPECT_TRUE(r->out == big);
    EXPECT_FALSE(r->stdout_truncated);

    // A child that never reads its input: the broken pipe is not an error.
    Options ignores = cmd_options("echo done");
    ignores.stdin_data = big;
    r = run(ignores);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exit_code, 0);
    EXPECT_EQ(r->out, "done\r\n");
#else
    Options o;
    o.argv = {"/bin/cat"};
    o.stdin_data = "line one\nline two\n";
    auto r = run(o);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exit_code, 0);
    EXPECT_EQ(r->out, "line one\nline two\n");

    // More input than a pipe holds, echoed back at once: the input is written
    // while the output is drained, so neither side blocks.
    std::string big;
    for (int i = 0; big.size() < 3 * 1024 * 1024; ++i) big += "row " + std::to_string(i) + "\n";
    o.stdin_data = big;
    o.max_output_bytes = 0;
    r = run(o);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exit_code, 0);
    EXPECT_EQ(r->out.size(), big.size());
    EXPECT_TRUE(r->out == big);
    EXPECT_FALSE(r->stdout_truncated);

    // A child that never reads its input: the broken pipe is not an error.
    Options ignores = sh_options("echo done");
    ignores.stdin_data = big;
    r = run(ignores);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exit_code, 0);
    EXPECT_EQ(r->out, "done\n");
#endif
}

TEST(SubprocessRun, OutputCapsKeepTheFirstBytes) {
#if defined(_WIN32)
    struct Case {
        const char* what;
        std::string bytes;
        std::uint64_t cap;
        std::string out;
        bool truncated;
    };
    const Case cases[] = {
        {"over the cap", "0123456789abcdefghijklmno", 10, "0123456789", true},
        {"exactly the cap", "0123456789", 10, "0123456789", false},
        {"no cap", "0123456789abcdefghijklmno", 0, "0123456789abcdefghijklmno", false},
        // "a" then U+00E9 (2 bytes) then "b": a cap of 2 would split the e-acute.
        {"cut at a character", "a\303\251b", 2, "a", true},
    };
    for (const Case& c : cases) {
        Options o = helper_options({"write", hex(c.bytes)});
        o.max_output_bytes = c.cap;
        auto r = run(o);
        ASSERT_TRUE(r) << c.what;
        EXPECT_EQ(r->out, c.out) << c.what;
        EXPECT_EQ(r->stdout_truncated, c.truncated) << c.what;
        EXPECT_FALSE(r->stderr_truncated) << c.what;
    }
#else
    struct Case {
        const char* what;
        std::string script;
        std::uint64_t cap;
        std::string out;
        bool truncated;
    };
    const Case cases[] = {
        {"over the cap", "printf 0123456789abcdefghijklmno", 10, "0123456789", true},
        {"exactly the cap", "printf 0123456789", 10, "0123456789", false},
        {"no cap", "printf 0123456789abcdefghijklmno", 0, "0123456789abcdefghijklmno", false},
        // "a" then U+00E9 (2 bytes) then "b": a cap of 2 would split the e-acute.
        {"cut at a character", "printf 'a\\303\\251b'", 2, "a", true},
    };
    for (const Case& c : cases) {
        Options o = sh_options(c.script);
        o.max_output_bytes = c.cap;
        auto r = run(o);
        ASSERT_TRUE(r) << c.what;
        EXPECT_EQ(r->out, c.out) << c.what;
        EXPECT_EQ(r->stdout_truncated, c.truncated) << c.what;
        EXPECT_FALSE(r->stderr_truncated) << c.what;
    }
#endif
}

// 50 MiB on each stream against a 1 KiB cap: the child is never blocked on a
// full pipe, the run ends with the child, and memory stays at the cap.
TEST(SubprocessRun, ChattyChildFinishesAgainstASmallCap) {
#if defined(_WIN32)
    for (const char* stream : {"out", "err"}) {
        Options o = helper_options({"spew", "52428800", stream});
        o.max_output_bytes = 1024;
        o.timeout_ms = 60000;
        auto r = run(o);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->exit_code, 0);
        EXPECT_FALSE(r->timed_out);
        const bool to_out = std::string(stream) == "out";
        const std::string& capped = to_out ? r->out : r->err;
        bool truncated = to_out ? r->stdout_truncated : r->stderr_truncated;
        EXPECT_EQ(capped.size(), 1024u);
        EXPECT_TRUE(truncated);
        EXPECT_EQ(capped.substr(0, 22), "0123456789\n0123456789\n");
    }
#else
    for (const char* redirect : {"", " >&2"}) {
        Options o = sh_options(std::string("yes 0123456789 | head -c 52428800") + redirect + "; echo end >&2");
        o.max_output_bytes = 1024;
        o.timeout_ms = 60000;
        auto r = run(o);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->exit_code, 0);
        EXPECT_FALSE(r->timed_out);
        const std::string& capped = *redirect == '\0' ? r->out : r->err;
        bool truncated = *redirect == '\0' ? r->stdout_truncated : r->stderr_truncated;
        EXPECT_EQ(capped.size(), 1024u);
        EXPECT_TRUE(truncated);
        EXPECT_EQ(capped.substr(0, 22), "0123456789\n0123456789\n");
    }
#endif
}

TEST(SubprocessRun, OutputIsDecodedToValidUtf8) {
#if defined(_WIN32)
    // Output that is not UTF-8 is read in the OEM code page console
    // programs write in; 0x82 is "é" in the pages 437 and 850 alike.
    auto r = run(helper_options({"write", hex("ok \xE2\x82\xAC"), hex("caf\x82")}));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out, "ok \xE2\x82\xAC");  // valid UTF-8 unchanged
    const UINT page = ::GetOEMCP();
    if (page == 437 || page == 850) EXPECT_EQ(r->err, "caf\xC3\xA9");
    EXPECT_TRUE(vesko::text::is_valid_utf8(r->err));
#else
    auto r = run(sh_options("printf 'ok \\342\\202\\254'; printf 'bad \\377\\376' >&2"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out, "ok \xE2\x82\xAC");  // valid UTF-8 unchanged
    EXPECT_EQ(r->err, "bad \xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_TRUE(vesko::text::is_valid_utf8(r->err));
#endif
}

TEST(SubprocessRun, EnvironmentOverridesAndWorkingDirectory) {
#if defined(_WIN32)
    // Names are compared without regard to case here: an override in lower
    // case replaces the parent's variable.
    TempDir dir;
    vesko::testing::ScopedEnv parent("VESKO_T_CASE", "parent");
    Options o = helper_options({"describe", "VESKO_T_ONE", "VESKO_T_CASE", "VESKO_T_EMPTY", "VESKO_T_UNSET"});
    o.env = {{"VESKO_T_ONE", "one"}, {"vesko_t_case", "child"}, {"VESKO_T_EMPTY", ""}};
    o.cwd = vesko::testing::utf8_text(dir.path());
    for (const bool isolated : {false, true}) {
        o.isolate_processes = isolated;
        auto r = run(o);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->out, "VESKO_T_ONE=one\nVESKO_T_CASE=child\nVESKO_T_EMPTY=\nVESKO_T_UNSET unset\ncwd=" +
                              vesko::testing::utf8_text(dir.path()) + "\n")
            << (isolated ? "isolated" : "");
    }
    // The programs of PATH are still found.
    Options path = cmd_options("where cmd >NUL && echo path");
    path.env = {{"VESKO_T_ONE", "one"}};
    auto r = run(path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out, "path\r\n");
#else
    TempDir dir;
    Options o = sh_options("printf '%s|%s|%s|' \"$VESKO_T_ONE\" \"$vesko_t_one\" \"$VESKO_T_EMPTY\"; "
                   "printf '%s|' \"${VESKO_T_EMPTY+set}\"; command -v ls >/dev/null && printf 'path|'; pwd -P");
    o.env = {{"VESKO_T_ONE", "one"}, {"vesko_t_one", "lower"}, {"VESKO_T_EMPTY", ""}};
    o.cwd = dir.str();
    for (const bool isolated : {false, true}) {
        o.isolate_processes = isolated;
        auto r = run(o);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->out, "one|lower||set|path|" + fs::canonical(dir.path()).string() + "\n")
            << (isolated ? "isolated" : "");
    }
#endif
}

#if !defined(_WIN32)  // handles: the Windows process tests check the handle list
// The child gets 0, 1 and 2 only, even while this process holds descriptors
// without close-on-exec.
TEST(SubprocessRun, ChildSeesOnlyTheStandardDescriptors) {
    int leaked[2];
    ASSERT_EQ(::pipe(leaked), 0);  // no O_CLOEXEC on purpose
    int high = ::dup2(leaked[1], 57);
    ASSERT_EQ(high, 57);
    ASSERT_EQ(::fcntl(high, F_GETFD) & FD_CLOEXEC, 0);

    for (const int variant : {0, 1, 2}) {
        const bool with_input = variant == 1;
        Options o;
        o.argv = {"/bin/ls", "/proc/self/fd"};
        if (with_input) o.stdin_data = "x";
        o.isolate_processes = variant == 2;
        auto r = run(o);
        ASSERT_TRUE(r);
        std::set<std::string> fds;
        std::istringstream lines(r->out);
        for (std::string line; std::getline(lines, line);) fds.insert(line);
        // ls's own descriptor for the directory it lists is the only extra.
        std::set<std::string> expected = {"0", "1", "2", "3"};
        EXPECT_EQ(fds, expected) << r->out;
    }
    ::close(leaked[0]);
    ::close(leaked[1]);
    ::close(high);
}
#endif

// ---- Time limit, cancel and tree kill ----

namespace {

#if defined(_WIN32)
// cmd.exe starting three background programs (start /b) that write their
// process ids to files in `dir`, then, once all are known, writing "ready"
// and waiting for a foreground program.
const char* const kTreePidFiles[] = {"a.pid", "b.pid", "c.pid"};

std::string tree_script(const TempDir& dir) {
    const std::string d = vesko::testing::utf8_text(dir.path());
    const std::string helper = "\"" + helper_path() + "\"";
    std::string script;
    for (const char* name : kTreePidFiles)
        script += "start /b \"\" " + helper + " pid-then-sleep \"" + d + "\\" + name + "\" 300000 & ";
    for (const char* name : kTreePidFiles) script += helper + " wait-for \"" + d + "\\" + name + "\" & ";
    return script + "echo ready>\"" + d + "\\ready\" & " + helper + " sleep 300000";
}
#else
// A shell that starts background children: one in its group, one in a new
// session (setsid), one fully detached through a double fork (setsid -f, its
// parent exits, so it is re-parented away from the tree), and one that
// ignores SIGTERM. Each writes its pid to a file in `dir`; the shell writes
// "ready" when all four are known and then sleeps.
std::string tree_script(const TempDir& dir) {
    std::string d = sh_quote(dir.str());
    return "D=" + d + "\n"
           "sleep 300 & echo $! > \"$D/group.pid\"\n"
           "setsid sleep 300 & echo $! > \"$D/session.pid\"\n"
           "setsid -f /bin/sh -c 'echo $$ > \"$1/detached.pid\"; exec sleep 300' sh \"$D\"\n"
           "(trap '' TERM; exec sleep 300) & echo $! > \"$D/noterm.pid\"\n"
           "while [ ! -s \"$D/detached.pid\" ]; do sleep 0.01; done\n"
           "echo $$ > \"$D/shell.pid\"\n"
           "echo ready > \"$D/ready\"\n"
           "sleep 300\n";
}

const char* const kTreePidFiles[] = {"group.pid", "session.pid", "detached.pid", "noterm.pid",
                                     "shell.pid"};
#endif

std::vector<int> tree_pids(const TempDir& dir) {
    std::vector<int> pids;
    for (const char* name : kTreePidFiles) {
        std::string text = read_text(dir / name);
        pids.push_back(text.empty() ? 0 : std::stoi(text));
    }
    return pids;
}

void expect_tree_gone(const TempDir& dir, const char* what) {
    std::vector<int> pids = tree_pids(dir);
    for (std::size_t i = 0; i < pids.size(); ++i) {
        ASSERT_GT(pids[i], 0) << what << ": " << kTreePidFiles[i] << " was not written";
        int pid = pids[i];
        EXPECT_TRUE(eventually([pid] { return !vesko::os::process_alive(pid); }, 3000ms))
            << what << ": " << kTreePidFiles[i] << " (pid " << pid << ") survived";
    }
    for (int pid : pids)
        if (pid > 0 && vesko::os::process_alive(pid)) vesko::os::kill_process_tree(pid, 0, "", 0);
}

}  // namespace

// The time-out must end the whole tree once it stands; how long the tree
// takes to stand up depends on the machine's load, so a run whose time-out
// came first is repeated with twice the time-out.
TEST(SubprocessTree, TimeOutEndsTheWholeTree) {
    for (std::chrono::milliseconds timeout = 3000ms;; timeout *= 2) {
        TempDir dir;
#if defined(_WIN32)
        Options o = cmd_options(tree_script(dir));
#else
        Options o = sh_options(tree_script(dir));
#endif
        o.timeout_ms = static_cast<std::uint32_t>(timeout.count());
        const auto start = std::chrono::steady_clock::now();
        auto r = run(o);
        ASSERT_TRUE(r);
        EXPECT_TRUE(r->timed_out);
        EXPECT_EQ(r->exit_code, -1);
        EXPECT_LT(std::chrono::steady_clock::now() - start, timeout + 5s);
        if (read_text(dir / "ready").empty()) {
            for (int pid : tree_pids(dir))
                if (pid > 0 && vesko::os::process_alive(pid)) vesko::os::kill_process_tree(pid, 0, "", 0);
            ASSERT_LT(timeout, 48000ms) << "the tree was never complete at the time-out";
            continue;
        }
        expect_tree_gone(dir, "time-out");
        return;
    }
}

TEST(SubprocessTree, CancelEndsTheWholeTreePromptly) {
    TempDir dir;
#if defined(_WIN32)
    Options o = cmd_options(tree_script(dir));
#else
    Options o = sh_options(tree_script(dir));
#endif
    o.timeout_ms = 120000;
    o.cancel = std::make_shared<std::atomic<bool>>(false);
    std::chrono::steady_clock::time_point cancelled;
    std::thread canceller([&] {
        // However long the tree takes to stand up on a busy machine.
        eventually([&] { return !read_text(dir / "ready").empty(); }, 100000ms);
        cancelled = std::chrono::steady_clock::now();
        o.cancel->store(true);
    });
    auto r = run(o);
    canceller.join();
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->timed_out);
    EXPECT_EQ(r->exit_code, -1);
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 10s);
    expect_tree_gone(dir, "cancel");
}

TEST(SubprocessTree, TreeKillByPidEndsTheWholeTree) {
#if defined(_WIN32)
    TempDir dir;
    vesko::os::SpawnRequest request;
    request.argv = vesko::os::shell_command_argv(tree_script(dir));
    vesko::os::ChildProcess child;
    ASSERT_EQ(vesko::os::spawn_process(request, child), 0);
    ASSERT_TRUE(eventually([&] { return !read_text(dir / "ready").empty(); }, 100000ms));
    EXPECT_FALSE(vesko::os::processes_with_tree_token(child.tree_token()).empty());

    vesko::subprocess::tree_kill(static_cast<std::uint32_t>(child.pid()));
    EXPECT_TRUE(child.wait_for(5000));
    EXPECT_EQ(child.exit_status().code, 1);  // ended with its job
    expect_tree_gone(dir, "tree_kill");
    // A process that has just ended can be listed a little longer on a busy
    // machine (under Wine its job lists it until the wine server has reaped
    // it); one the kill missed stays.
    EXPECT_TRUE(eventually([&] { return vesko::os::processes_with_tree_token(child.tree_token()).empty(); }, 30000ms))
        << vesko::os::processes_with_tree_token(child.tree_token()).size() << " process(es) of the tree left";
#else
    TempDir dir;
    vesko::os::SpawnRequest request;
    request.argv = {"/bin/sh", "-c", tree_script(dir)};
    vesko::os::ChildProcess child;
    ASSERT_EQ(vesko::os::spawn_process(request, child), 0);
    ASSERT_TRUE(eventually([&] { return !read_text(dir / "ready").empty(); }, 100000ms));
    EXPECT_FALSE(vesko::os::processes_with_tree_token(child.tree_token()).empty());

    vesko::subprocess::tree_kill(static_cast<std::uint32_t>(child.pid()));
    EXPECT_TRUE(child.wait_for(5000));
    EXPECT_EQ(child.exit_status().code, 128 + 15);
    expect_tree_gone(dir, "tree_kill");
    // A process that has just ended can be listed a little longer on a busy
    // machine (under Wine its job lists it until the wine server has reaped
    // it); one the kill missed stays.
    EXPECT_TRUE(eventually([&] { return vesko::os::processes_with_tree_token(child.tree_token()).empty(); }, 30000ms))
        << vesko::os::processes_with_tree_token(child.tree_token()).size() << " process(es) of the tree left";
#endif
}

#if !defined(_WIN32)  // the job of a child is its tree: it ends with the child's ChildProcess
TEST(SubprocessTree, WithoutTreeKillOnlyTheChildEnds) {
    TempDir dir;
    std::string marker = "vesko-kill-tree-off-" + std::to_string(::getpid());
    Options o = sh_options("exec -a " + marker + " sleep 300 & exec sleep 300");
    o.argv[0] = "/bin/bash";
    o.timeout_ms = 300;
    o.kill_tree = false;
    auto r = run(o);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->timed_out);
    // The background sleep holds the output pipes; the run returned anyway.
    std::vector<int> left = vesko::os::processes_with_argument(marker);
    EXPECT_EQ(left.size(), 1u);
    for (int pid : left) vesko::os::kill_process_tree(pid, 0, "", 0);
}
#endif

TEST(SubprocessRun, TimeOutOfZeroEndsTheChildAtOnce) {
#if defined(_WIN32)
    Options o = helper_options({"sleep", "30000"});
    o.timeout_ms = 0;
    auto r = run(o);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->timed_out);
    EXPECT_EQ(r->exit_code, -1);
    EXPECT_LT(r->elapsed_ms, 3000);
#else
    Options o;
    o.argv = {"/bin/sleep", "30"};
    o.timeout_ms = 0;
    auto r = run(o);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->timed_out);
    EXPECT_EQ(r->exit_code, -1);
    EXPECT_LT(r->elapsed_ms, 3000);
#endif
}

TEST(SubprocessRun, CancelSetBeforeTheRunReportsMinusOne) {
#if defined(_WIN32)
    Options o = cmd_options("exit /b 0");
    o.cancel = std::make_shared<std::atomic<bool>>(true);
    auto r = run(o);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exit_code, -1);
    EXPECT_FALSE(r->timed_out);
#else
    Options o = sh_options("exit 0");
    o.cancel = std::make_shared<std::atomic<bool>>(true);
    auto r = run(o);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exit_code, -1);
    EXPECT_FALSE(r->timed_out);
#endif
}

// A background program that inherited the output pipes does not keep the run
// waiting once the child itself has ended; with use_job it is ended too.
TEST(SubprocessRun, DescendantsHoldingThePipesDoNotHoldTheRun) {
#if defined(_WIN32)
    // The child's job is its tree: what it left running ends with the run,
    // with use_job or without.
    for (bool job : {false, true}) {
        const std::string marker = "vesko-holder-" + std::to_string(vesko::os::current_process_id()) +
                                   (job ? "-job" : "-plain");
        Options o = cmd_options("start /b \"\" \"" + helper_path() + "\" sleep 300000 " + marker + " & echo started");
        o.use_job = job;
        auto start = std::chrono::steady_clock::now();
        auto r = run(o);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->exit_code, 0);
        EXPECT_EQ(r->out, "started\r\n");
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
        EXPECT_TRUE(eventually([&] { return vesko::os::processes_with_argument(marker).empty(); }, 3000ms))
            << "the leftover survived the run";
        for (int pid : vesko::os::processes_with_argument(marker)) vesko::os::kill_process_tree(pid, 0, "", 0);
    }
#else
    for (bool job : {false, true}) {
        std::string marker = "vesko-holder-" + std::to_string(::getpid()) + (job ? "-job" : "-plain");
        Options o = sh_options("(exec -a " + marker + " sleep 300) & echo started");
        o.argv[0] = "/bin/bash";
        o.use_job = job;
        auto start = std::chrono::steady_clock::now();
        auto r = run(o);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->exit_code, 0);
        EXPECT_EQ(r->out, "started\n");
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
        std::vector<int> left = vesko::os::processes_with_argument(marker);
        if (job) {
            EXPECT_TRUE(left.empty()) << "the job's leftover survived";
        } else {
            EXPECT_EQ(left.size(), 1u) << "a plain run leaves background programs alone";
        }
        for (int pid : left) vesko::os::kill_process_tree(pid, 0, "", 0);
    }
#endif
}

// ---- Isolation ----

#if !defined(_WIN32)
namespace {

Options isolated_sh(const std::string& script) {
    Options o = sh_options(script);
    o.isolate_processes = true;
    return o;
}

}  // namespace
#endif

#if !defined(_WIN32)  // namespaces: the job is the isolation there is
// Through /proc an isolated command finds only itself and the init that
// runs it (the names are read by shell builtins, which start no process).
TEST(SubprocessIsolation, TheCommandSeesOnlyItsOwnProcesses) {
    ASSERT_TRUE(vesko::subprocess::command_isolation().active) << vesko::subprocess::command_isolation_warning();
    auto r = run(isolated_sh("for p in /proc/[0-9]*; do read -r name < $p/comm && echo $name; done"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exit_code, 0) << r->err;
    std::multiset<std::string> names;
    std::istringstream lines(r->out);
    for (std::string line; std::getline(lines, line);) names.insert(line);
    EXPECT_EQ(names, (std::multiset<std::string>{"sh", "vesko-init"})) << r->out;
}
#endif

#if !defined(_WIN32)  // namespaces: the job is the isolation there is
// The init passes the signals it gets on to the command, and reaps the
// orphans that fall to it: a zombie would stay otherwise, and the command's
// wait for none to be left would last until the time limit.
TEST(SubprocessIsolation, TheInitPassesSignalsOnAndReapsOrphans) {
    auto r = run(isolated_sh("kill -TERM 1; sleep 20; echo survived"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exit_code, 128 + 15) << r->out;
    EXPECT_FALSE(r->timed_out);

    TempDir dir;
    std::string done;
    vesko::subprocess::quote_arg((dir / "done").string(), done);
    r = run(isolated_sh("sh -c '(sleep 0.1; : > " + done + ") &'; while [ ! -e " + done +
                        " ]; do sleep 0.01; done; while grep -q '^[0-9]* ([^)]*) Z' /proc/[0-9]*/stat; do sleep "
                        "0.01; done; echo reaped"));
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->timed_out);
    EXPECT_EQ(r->out, "reaped\n");
}
#endif

#if !defined(_WIN32)  // namespaces: the job is the isolation there is
// A time-out ends the command and everything it started, the process that
// ignores SIGTERM and the one that replaced the shell included.
TEST(SubprocessIsolation, ATimeOutEndsEverythingTheCommandStarted) {
    const std::string tag = "300.0" + std::to_string(std::random_device{}() % 100000);
    Options o = isolated_sh("sleep " + tag + " & (trap '' TERM; exec sleep " + tag + ") & exec sleep " + tag);
    o.timeout_ms = 1500;
    auto r = run(o);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->timed_out);
    EXPECT_EQ(r->exit_code, -1);
    EXPECT_TRUE(eventually([&] { return vesko::os::processes_with_argument(tag).empty(); }, 5000ms));
}
#endif

TEST(SubprocessRun, JobMemoryLimitIsTheAddressSpaceLimit) {
#if defined(_WIN32)
    if (vesko::testing::running_under_wine())
        GTEST_SKIP() << "Wine 8 keeps no per-process memory limit of a job: the allocation succeeds";
    Options o = helper_options({"alloc", "512"});
    o.use_job = true;
    o.process_memory_limit = 256ull * 1024 * 1024;
    auto r = run(o);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exit_code, 3) << "the allocation past the job's limit was not refused";
    o.use_job = false;  // the limits belong to the job
    r = run(o);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exit_code, 0);
#else
    Options o;
    o.argv = {"/bin/bash", "-c", "ulimit -v"};
    o.use_job = true;
    o.process_memory_limit = 256ull * 1024 * 1024;
    o.active_process_limit = 8;  // not enforced here: a warning only
    auto r = run(o);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out, "262144\n");
    o.use_job = false;  // the limits belong to the job
    r = run(o);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out, "unlimited\n");
#endif
}

TEST(SubprocessRun, ConcurrentRunsLeakNoDescriptors) {
#if defined(_WIN32)
    // The first run makes what the process layer keeps for later ones.
    Options warm = helper_options({"cat"});
    warm.stdin_data = "warm";
    ASSERT_TRUE(run(warm));
    std::size_t before = open_handle_count();
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([t, &good] {
            for (int i = 0; i < 10; ++i) {
                std::string word = "t" + std::to_string(t) + "-" + std::to_string(i);
                Options o = helper_options({"cat"});
                o.stdin_data = word;
                auto r = run(o);
                if (r && r->out == word && r->exit_code == 0) ++good;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(good.load(), 60);
    EXPECT_EQ(open_handle_count(), before);
#else
    std::size_t before = open_fd_count();
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([t, &good] {
            for (int i = 0; i < 10; ++i) {
                std::string word = "t" + std::to_string(t) + "-" + std::to_string(i);
                Options o;
                o.argv = {"/bin/cat"};
                o.stdin_data = word;
                auto r = run(o);
                if (r && r->out == word && r->exit_code == 0) ++good;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(good.load(), 60);
    EXPECT_EQ(open_fd_count(), before);
#endif
}

TEST(SubprocessRun, ElapsedTimeCoversTheChild) {
#if defined(_WIN32)
    auto r = run(helper_options({"sleep", "300"}));
    ASSERT_TRUE(r);
    EXPECT_GE(r->elapsed_ms, 250);
    EXPECT_LT(r->elapsed_ms, 10000);
#else
    auto r = run(sh_options("sleep 0.3"));
    ASSERT_TRUE(r);
    EXPECT_GE(r->elapsed_ms, 250);
    EXPECT_LT(r->elapsed_ms, 10000);
#endif
}

// ---- Helpers shared with the sessions ----

TEST(SubprocessQuoting, QuotedArgumentsReadBackThroughTheShell) {
    struct Case {
        std::string arg;
        std::string quoted;
    };
    const Case cases[] = {
        {"plain-word_1.txt", "plain-word_1.txt"},
        {"", "''"},
        {"two words", "'two words'"},
        {"it's", "'it'\\''s'"},
        {"back\\slash", "'back\\slash'"},
        {"$HOME", "'$HOME'"},
        {"a\"b", "'a\"b'"},
        {"tab\there", "'tab\there'"},
        {"new\nline", "'new\nline'"},
        {"*", "'*'"},
    };
    std::vector<std::string> args;
    std::string expected;
    for (const Case& c : cases) {
        std::string out;
        vesko::subprocess::quote_arg(c.arg, out);
        EXPECT_EQ(out, c.quoted) << c.arg;
        args.push_back(c.arg);
        expected += "[" + c.arg + "]";
    }
    EXPECT_EQ(vesko::subprocess::build_command_line({"a", "b c", ""}), "a 'b c' ''");
#if !defined(_WIN32)  // the words are for a POSIX shell (a remote one), which Windows has not

    Options o;
    o.argv = {"printf"};
    o.executable = vesko::subprocess::cmd_exe_path();
    o.command_line = vesko::subprocess::cmd_command_line(
        "printf '[%s]' " + vesko::subprocess::build_command_line(args));
    auto r = run(o);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out, expected);
#endif
}

TEST(SubprocessEnvironment, BlockMergesOverridesCaseSensitively) {
#if defined(_WIN32)
    // Windows compares names without regard to case: an override replaces
    // the parent's variable whatever the case, and the block is sorted so.
    vesko::testing::ScopedEnv path("VESKO_T_BLOCK", "parent");
    auto block = vesko::subprocess::build_environment_block(
        {{"vesko_t_block", "child"}, {"", "x"}, {"A=B", "x"}, {"VESKO_T_NEW", ""}});
    auto upper_name = [](const std::string& entry) {
        std::string name = entry.substr(0, entry.find('='));
        for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return name;
    };
    EXPECT_TRUE(std::is_sorted(block.begin(), block.end(), [&](const std::string& a, const std::string& b) {
        return upper_name(a) < upper_name(b);
    }));
    auto count = [&](const std::string& entry) { return std::count(block.begin(), block.end(), entry); };
    auto named = [&](const std::string& name) {
        return std::count_if(block.begin(), block.end(), [&](const std::string& e) { return upper_name(e) == name; });
    };
    EXPECT_EQ(count("vesko_t_block=child"), 1);
    EXPECT_EQ(named("VESKO_T_BLOCK"), 1);
    EXPECT_EQ(count("VESKO_T_NEW="), 1);
    for (const std::string& e : block) {
        EXPECT_NE(e.front(), '=');
        EXPECT_NE(e.rfind("A=B=", 0), 0u);
    }
    EXPECT_EQ(named("PATH"), 1);
    // Removal is without regard to case too.
    auto without = vesko::subprocess::build_environment_block({}, {"vesko_t_block"});
    EXPECT_EQ(std::count_if(without.begin(), without.end(),
                            [&](const std::string& e) { return upper_name(e) == "VESKO_T_BLOCK"; }),
              0);
#else
    vesko::testing::ScopedEnv path("VESKO_T_BLOCK", "parent");
    auto block = vesko::subprocess::build_environment_block(
        {{"VESKO_T_BLOCK", "child"}, {"vesko_t_block", "other"}, {"", "x"}, {"A=B", "x"}, {"VESKO_T_NEW", ""}});
    EXPECT_TRUE(std::is_sorted(block.begin(), block.end(), [](const std::string& a, const std::string& b) {
        return a.substr(0, a.find('=')) < b.substr(0, b.find('='));
    }));
    auto count = [&](const std::string& entry) { return std::count(block.begin(), block.end(), entry); };
    EXPECT_EQ(count("VESKO_T_BLOCK=child"), 1);
    EXPECT_EQ(count("VESKO_T_BLOCK=parent"), 0);
    EXPECT_EQ(count("vesko_t_block=other"), 1);
    EXPECT_EQ(count("VESKO_T_NEW="), 1);
    for (const std::string& e : block) {
        EXPECT_NE(e.front(), '=');
        EXPECT_NE(e.rfind("A=B=", 0), 0u);
    }
    bool has_path = std::any_of(block.begin(), block.end(), [](const std::string& e) { return e.rfind("PATH=", 0) == 0; });
    EXPECT_TRUE(has_path);
#endif
}

TEST(SubprocessPaths, ShellsAndSystemDirectory) {
#if defined(_WIN32)
    const std::string shell = vesko::subprocess::cmd_exe_path();
    EXPECT_EQ(shell, vesko::os::posix_shell_path());
    EXPECT_EQ(vesko::subprocess::cmd_command_line("echo \"a b\" 2>NUL"), "echo \"a b\" 2>NUL");
    wchar_t folder[MAX_PATH];
    const UINT length = ::GetSystemDirectoryW(folder, MAX_PATH);
    const std::string system = vesko::testing::utf8_text(fs::path(std::wstring(folder, length)));
    EXPECT_EQ(vesko::subprocess::system_dir(), system);
    EXPECT_EQ(vesko::subprocess::system_dir_path("cmd.exe"), system + "\\cmd.exe");
    EXPECT_EQ(vesko::subprocess::system_dir_path("cmd.exe"), shell);
    EXPECT_EQ(vesko::subprocess::system_dir_path(""), "");
    // PowerShell: the system's own first (os/shell.hpp; the Windows shell
    // tests show the order).
    EXPECT_EQ(vesko::subprocess::powershell_path(), vesko::os::powershell_path());
#else
    std::string shell = vesko::subprocess::cmd_exe_path();
    EXPECT_TRUE(shell == "/bin/bash" || shell == "/bin/sh") << shell;
    EXPECT_EQ(vesko::subprocess::cmd_command_line("echo 'a b' 2>/dev/null"), "echo 'a b' 2>/dev/null");
    EXPECT_EQ(vesko::subprocess::system_dir(), "/usr/bin");
    EXPECT_EQ(vesko::subprocess::system_dir_path("env"), "/usr/bin/env");
    EXPECT_EQ(vesko::subprocess::system_dir_path(""), "");

    // PowerShell: a fake pwsh on PATH is found first, then powershell; none gives "".
    TempDir dir;
    vesko::testing::write_text(dir / "a" / "powershell", "#!/bin/sh\n");
    vesko::testing::write_text(dir / "b" / "pwsh", "#!/bin/sh\n");
    fs::permissions(dir / "a" / "powershell", fs::perms::owner_all);
    fs::permissions(dir / "b" / "pwsh", fs::perms::owner_all);
    {
        vesko::testing::ScopedEnv path("PATH", ((dir / "a").string() + ":" + (dir / "b").string()).c_str());
        EXPECT_EQ(vesko::subprocess::powershell_path(), (dir / "b" / "pwsh").string());
    }
    {
        vesko::testing::ScopedEnv path("PATH", (dir / "a").string().c_str());
        EXPECT_EQ(vesko::subprocess::powershell_path(), (dir / "a" / "powershell").string());
    }
    {
        vesko::testing::ScopedEnv path("PATH", dir.str().c_str());
        EXPECT_EQ(vesko::subprocess::powershell_path(), "");
    }
#endif
}

TEST(SubprocessText, DecodingCapsAndConversions) {
    using vesko::subprocess::console_output_to_utf8;
    EXPECT_EQ(console_output_to_utf8(""), "");
    EXPECT_EQ(console_output_to_utf8("caf\xC3\xA9"), "caf\xC3\xA9");
#if defined(_WIN32)
    const UINT page = ::GetOEMCP();
    if (page == 437 || page == 850) EXPECT_EQ(console_output_to_utf8("caf\x82"), "caf\xC3\xA9");
#else
    EXPECT_EQ(console_output_to_utf8("caf\xE9"), "caf\xEF\xBF\xBD");
    EXPECT_EQ(console_output_to_utf8("cut \xE2\x82"), "cut \xEF\xBF\xBD\xEF\xBF\xBD");
#endif

    std::string buffer;
    bool truncated = false;
    vesko::subprocess::append_capped(buffer, truncated, 5, "abc");
    vesko::subprocess::append_capped(buffer, truncated, 5, "d\xC3\xA9");  // 3 bytes, 1 fits
    EXPECT_TRUE(truncated);
    vesko::subprocess::append_capped(buffer, truncated, 5, "later");
    EXPECT_EQ(buffer, "abcd");
    // A cut between whole characters keeps everything up to the cap.
    std::string exact;
    bool cut = false;
    vesko::subprocess::append_capped(exact, cut, 4, "ab\xC3\xA9xyz");
    EXPECT_EQ(exact, "ab\xC3\xA9");
    EXPECT_TRUE(cut);

    EXPECT_EQ(vesko::subprocess::to_wide("a\xC3\xA9\xF0\x9F\x98\x80"), std::u16string(u"a\u00E9\U0001F600"));
    EXPECT_EQ(vesko::subprocess::to_utf8(u"a\u00E9\U0001F600"), "a\xC3\xA9\xF0\x9F\x98\x80");
    EXPECT_TRUE(vesko::subprocess::to_wide("bad \xFF").empty());
    EXPECT_TRUE(vesko::subprocess::to_utf8(std::u16string(1, static_cast<char16_t>(0xD800))).empty());

    EXPECT_EQ(vesko::subprocess::program_name({"/usr/bin/git", "status"}), "git");
#if defined(_WIN32)
    EXPECT_EQ(vesko::subprocess::program_name({"C:\\Program Files\\Git\\git.exe", "status"}), "git.exe");
    EXPECT_EQ(vesko::subprocess::program_name({"odd\\name"}), "name");
#else
    EXPECT_EQ(vesko::subprocess::program_name({"odd\\name"}), "odd\\name");
#endif
    EXPECT_EQ(vesko::subprocess::program_name({}), "<missing>");
    EXPECT_EQ(vesko::subprocess::program_name({std::string(200, 'x')}).size(), 128u);
}

// ---- Whole-process behaviour, in a helper program ----

namespace {
Options helper(std::vector<std::string> args) {
    Options o;
    o.argv = {VESKO_SUBPROCESS_HELPER};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.timeout_ms = 60000;
    return o;
}
}  // namespace

TEST(SubprocessRecords, AbnormalExitsLeaveOneErrorRecordEach) {
    TempDir dir;
    fs::path log = dir / "agent-1.log";
    Options o = helper({"records"});
    o.env = {{"VESKO_TRACE_LOG", log.string()}};
    auto r = run(o);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->exit_code, 0) << r->err;
    std::string text = read_text(log);
    std::vector<std::string> records;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (line.find("abnormal exit") != std::string::npos) records.push_back(line);
    ASSERT_EQ(records.size(), 2u) << text;
#if defined(_WIN32)
    // The helper runs itself where the POSIX one runs sh and sleep.
    EXPECT_NE(records[0].find("[subprocess] abnormal exit program=subprocess_helper.exe pid="), std::string::npos)
        << records[0];
#else
    EXPECT_NE(records[0].find("[subprocess] abnormal exit program=sh pid="), std::string::npos) << records[0];
#endif
    EXPECT_NE(records[0].find(" exit_code=3 exit_hex=0x00000003 timed_out=0 elapsed_ms="), std::string::npos);
    EXPECT_NE(records[0].find(" stdout_bytes=3 stderr_bytes=0 stdout_truncated=0 stderr_truncated=0"),
              std::string::npos)
        << records[0];
#if defined(_WIN32)
    EXPECT_NE(records[1].find("abnormal exit program=subprocess_helper.exe pid="), std::string::npos) << records[1];
#else
    EXPECT_NE(records[1].find("abnormal exit program=sleep pid="), std::string::npos) << records[1];
#endif
    EXPECT_NE(records[1].find(" exit_code=-1 exit_hex=0xffffffff timed_out=1 "), std::string::npos)
        << records[1];
}

TEST(SubprocessRecords, RunsFromPoolWorkersDoNotNeedFreeWorkers) {
    Options o = helper({"pool-full", "6"});
    o.env = {{"VESKO_BLOCKING_POOL_MAX", "2"}};
    auto r = run(o);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exit_code, 0) << r->out << r->err;
    EXPECT_EQ(r->out, "ok 6 cap 2\n");
}

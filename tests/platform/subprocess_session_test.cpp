/*
 * Runs real child programs through subprocess sessions, over plain pipes and over a pseudo
 * terminal. It checks line and raw reads, the cutting and repair of lines, the capping of unread
 * output and standard error, and how close ends stubborn children and what they leave behind. It
 * also covers close on an io thread, concurrent readers, and the trace line written for an
 * abnormal exit. The helpers in the anonymous namespace build the session options and wrap the
 * read calls with deadlines. Windows branches use cmd.exe and this program's helper, and POSIX
 * branches use sh, cat, yes, bash and python3.
 */
#include "platform/subprocess_session.hpp"

#if defined(_WIN32)
#include <windows.h>
#endif

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

#include "diagnostics/trace.hpp"
#include "os/environment.hpp"
#include "os/process.hpp"
#include "os/shell.hpp"
#include "platform/async_runtime.hpp"
#include "run_command.hpp"
#include "temp_dir.hpp"
#include "test_util.hpp"
#include "windows_host.hpp"

using namespace std::chrono_literals;
using SubprocessError = vesko::subprocess::Error;
using vesko::subprocess::ReadResult;
using vesko::subprocess::ReadStatus;
using vesko::subprocess::Session;
using vesko::subprocess::SessionOptions;

namespace {

using Clock = std::chrono::steady_clock;

// Turns a failed spawn into a non-fatal test failure plus a null pointer, so each caller follows
// with ASSERT_TRUE(s).
std::unique_ptr<Session> start(SessionOptions options) {
    auto spawned = vesko::subprocess::spawn(options);
    if (!spawned) {
        ADD_FAILURE() << "spawn failed: " << vesko::subprocess::error_name(spawned.error());
        return nullptr;
    }
    return std::move(*spawned);
}

// Only argv is set; every other option keeps its default, which means pipes in line mode.
SessionOptions pipes(std::vector<std::string> argv) {
    SessionOptions o;
    o.argv = std::move(argv);
    return o;
}

// The same as pipes, but the child gets a pseudo terminal instead of pipes.
SessionOptions terminal(std::vector<std::string> argv) {
    SessionOptions o;
    o.argv = std::move(argv);
    o.pseudo_console = true;
    return o;
}

#if defined(_WIN32)
// cmd.exe and this test program's helper stand in for the POSIX programs
// (sh, cat, yes, python3) here.
SessionOptions cmd(const std::string& script) { return pipes(vesko::os::shell_command_argv(script)); }

// The helper's full path in Windows form (cmd.exe's start reads a path that
// begins with "/" as a switch).
std::string helper_path() {
    // make_preferred turns the separators into backslashes before the path is converted to UTF-8
    // text.
    return vesko::testing::utf8_text(std::filesystem::absolute(std::filesystem::path(VESKO_SUBPROCESS_HELPER)).make_preferred());
}

SessionOptions helper(std::vector<std::string> args) {
    // The helper path becomes argv[0], followed by the helper's command and its arguments.
    args.insert(args.begin(), helper_path());
    return pipes(std::move(args));
}

// The bytes as hex digits, for the helper's "write".
std::string hex(std::string_view bytes) {
    // Each byte becomes two lowercase digits, high nibble first, so "\r\n" becomes "0d0a".
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(kDigits[c >> 4]);
        out.push_back(kDigits[c & 15]);
    }
    return out;
}

// The exit code of a child the session had to end: its job ends it with 1.
constexpr std::int32_t kEndedCode = 1;
#else
// The script runs as a single argument to /bin/sh -c.
SessionOptions sh(const std::string& script) { return pipes({"/bin/sh", "-c", script}); }
#endif

// Raw output until it holds `needle` or `limit` passes; everything read is kept.
bool read_raw_until(Session& s, const std::string& needle, std::string& seen,
                    std::chrono::milliseconds limit = 10s) {
    // Reads in 100 ms steps and keeps everything in `seen`. If output ends first, the result says
    // whether the needle had already arrived.
    const auto until = Clock::now() + limit;
    while (seen.find(needle) == std::string::npos) {
        if (Clock::now() >= until) return false;
        ReadResult r = s.read_stdout_raw(100);
        if (r.status == ReadStatus::closed) return seen.find(needle) != std::string::npos;
        seen += r.text;
    }
    return true;
}

// The next line, waiting at most `limit`.
std::string next_line(Session& s, std::uint32_t limit_ms = 10000) {
    // A status other than data is recorded as a failure, but the text is still returned so the
    // caller can compare it.
    ReadResult r = s.read_stdout(limit_ms);
    EXPECT_EQ(r.status, ReadStatus::data);
    return r.text;
}

// All remaining lines until the end of output.
std::vector<std::string> lines_until_closed(Session& s) {
    std::vector<std::string> lines;
    // Each read waits up to one second and timeouts are skipped. Only the 20 second limit or a
    // closed stream stops the loop.
    const auto until = Clock::now() + 20s;
    while (Clock::now() < until) {
        ReadResult r = s.read_stdout(1000);
        if (r.status == ReadStatus::closed) return lines;
        if (r.status == ReadStatus::data) lines.push_back(r.text);
    }
    ADD_FAILURE() << "output did not end";
    return lines;
}

using vesko::testing::eventually;

#if !defined(_WIN32)
// Records a fatal failure naming the program when it is missing or not executable.
void require_program(const char* path) {
    ASSERT_TRUE(vesko::os::is_executable_file(path)) << path << " is needed by this test";
}
#endif

}  // namespace

// ---- Pseudo terminal ----

TEST(SessionPty, InteractiveBashRunsAndCloseEndsTheWholeTree) {
#if defined(_WIN32)
    // An interactive cmd.exe on a pseudo console.
    if (vesko::testing::running_under_wine())
        GTEST_SKIP() << "Wine gives a program on a pseudo console no standard handles; cmd.exe writes nowhere";
    // The switches /d, /q and /k skip AutoRun commands, turn echo off and keep the shell running
    // after its command line.
    SessionOptions o = terminal({vesko::os::posix_shell_path(), "/d", "/q", "/k"});
    // $G$S in cmd.exe's PROMPT expands to "> ", which gives the "PROMPT> " the test waits for.
    o.env = {{"PROMPT", "PROMPT$G$S"}};
    o.columns = 0;  // 0 x 0 is 80 x 24
    o.rows = 0;
    auto s = start(o);
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->running());

    std::string seen;
    ASSERT_TRUE(read_raw_until(*s, "PROMPT> ", seen)) << seen;
    ASSERT_TRUE(s->write_line("set /a 6*7"));
    ASSERT_TRUE(read_raw_until(*s, "42", seen)) << seen;
    EXPECT_EQ(s->read_stdout(0).status, ReadStatus::timeout);  // everything lands in the raw buffer
    EXPECT_TRUE(s->stderr_text().empty());

    // A background program; closing the console must not leave it behind.
    vesko::testing::TempDir dir;
    const std::string pid_file = vesko::testing::utf8_text(dir / "job.pid");
    // start /b runs the helper in the background of the same console. The helper writes its pid to
    // the file and then sleeps.
    ASSERT_TRUE(s->write_line("start /b \"\" \"" + helper_path() + "\" pid-then-sleep \"" + pid_file + "\" 1000000"));
    // Waits until the background helper has written its pid.
    ASSERT_TRUE(eventually([&] { return !vesko::testing::read_text(dir / "job.pid").empty(); }));
    const int job_pid = std::atoi(vesko::testing::read_text(dir / "job.pid").c_str());
    ASSERT_GT(job_pid, 0);

    const auto before = Clock::now();
    s->close();
    // close has to finish well within 8 seconds, even with a background program still holding the
    // console.
    EXPECT_LT(Clock::now() - before, 8s);
    EXPECT_TRUE(eventually([&] { return !vesko::os::process_alive(job_pid); }, 3s));
    EXPECT_FALSE(s->running());
    EXPECT_FALSE(s->write("x"));
    // Drains the raw output for up to 5 seconds until the session reports the end.
    const auto until = Clock::now() + 5s;
    ReadResult r;
    do {
        r = s->read_stdout_raw(100);
    } while (r.status != ReadStatus::closed && Clock::now() < until);
    EXPECT_EQ(r.status, ReadStatus::closed);
#else
    require_program("/bin/bash");
    // --norc and --noprofile keep startup files from changing the prompt or the output; -i makes
    // bash interactive on the terminal.
    SessionOptions o = terminal({"/bin/bash", "--norc", "--noprofile", "-i"});
    // A dumb TERM keeps bash from adding escape sequences around the known prompt.
    o.env = {{"PS1", "PROMPT> "}, {"TERM", "dumb"}};
    o.columns = 0;  // 0 x 0 is 80 x 24
    o.rows = 0;
    auto s = start(o);
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->running());

    std::string seen;
    ASSERT_TRUE(read_raw_until(*s, "PROMPT> ", seen)) << seen;
    ASSERT_TRUE(s->write_line("echo result=$((6*7)); stty size"));
    // stty size prints rows then columns, so a 0 x 0 request shows up as "24 80".
    ASSERT_TRUE(read_raw_until(*s, "24 80", seen)) << seen;
    EXPECT_NE(seen.find("result=42"), std::string::npos) << seen;

    // Everything lands in the raw buffer: line reads never see data.
    EXPECT_EQ(s->read_stdout(0).status, ReadStatus::timeout);
    EXPECT_TRUE(s->stderr_text().empty());

    // Raw bytes and a plain write both reach the program (the terminal echoes
    // what was typed, so the expected output never appears in the typed text).
    ASSERT_TRUE(s->write("printf 'raw%s\\n' "));
    ASSERT_TRUE(s->write("=ok\n"));
    ASSERT_TRUE(read_raw_until(*s, "raw=ok", seen)) << seen;

    // A background job that ignores the hang-up and SIGTERM; a closed
    // terminal must not leave it behind.
    ASSERT_TRUE(s->write_line(
        "sh -c 'trap \"\" HUP TERM; exec sleep 1000' & echo \"job\"\"_pid=$!:\""));
    seen.clear();
    ASSERT_TRUE(read_raw_until(*s, "job_pid=", seen)) << seen;
    // Reads on until the ":" arrives so the whole pid is in `tail`. The 8 skipped characters are
    // "job_pid=".
    std::string tail = seen.substr(seen.find("job_pid="));
    ASSERT_TRUE(read_raw_until(*s, ":", tail)) << tail;
    const int job_pid = std::atoi(tail.c_str() + 8);
    ASSERT_GT(job_pid, 1) << tail;
    ASSERT_TRUE(eventually([&] { return vesko::os::process_alive(job_pid); }));

    const auto before = Clock::now();
    const std::int32_t code = s->close();
    const auto took = Clock::now() - before;
    EXPECT_EQ(code, 0);  // bash leaves on end of input
    EXPECT_LT(took, 8s);
    EXPECT_TRUE(eventually([&] { return !vesko::os::process_alive(job_pid); }, 3s));
    EXPECT_FALSE(s->running());
    EXPECT_FALSE(s->write("x"));
    // A second close does not run the shutdown again; it returns the code of the first.
    EXPECT_EQ(s->close(), code);

    // Reads still work after close and end with `closed`.
    const auto until = Clock::now() + 5s;
    ReadResult r;
    do {
        r = s->read_stdout_raw(100);
    } while (r.status != ReadStatus::closed && Clock::now() < until);
    EXPECT_EQ(r.status, ReadStatus::closed);
    // Line reads report the end too, once close has run.
    EXPECT_EQ(s->read_stdout(0).status, ReadStatus::closed);
#endif
}

TEST(SessionPty, SizeAndPythonPromptAndEscalationOfAStubbornChild) {
#if defined(_WIN32)
    // On Windows the test does nothing beyond the program check.
    VESKO_REQUIRE_PROGRAM("python3");
#else
    require_program("/usr/bin/python3");
    {
        SessionOptions o = terminal({"/usr/bin/python3", "-i", "-q"});
        // python reports the size as columns then lines, so the expected output is "size 100 30
        // 42".
        o.columns = 100;
        o.rows = 30;
        auto s = start(o);
        ASSERT_TRUE(s);
        std::string seen;
        ASSERT_TRUE(read_raw_until(*s, ">>> ", seen)) << seen;
        ASSERT_TRUE(s->write_line("import os; print('size', *os.get_terminal_size(0), 6*7)"));
        ASSERT_TRUE(read_raw_until(*s, "size 100 30 42", seen)) << seen;
        EXPECT_EQ(s->close(), 0);  // Ctrl-D at the prompt ends python
    }
    {
        // Ignores end of input, the hang-up and SIGTERM: only SIGKILL ends it.
        auto s = start(terminal(
            {"/usr/bin/python3", "-c",
             "import signal, sys, time\n"
             "for sig in (signal.SIGHUP, signal.SIGTERM): signal.signal(sig, signal.SIG_IGN)\n"
             "print('ready', flush=True)\n"
             "while True: time.sleep(1)\n"}));
        ASSERT_TRUE(s);
        std::string seen;
        ASSERT_TRUE(read_raw_until(*s, "ready", seen)) << seen;
        // The pid is taken before close so the test can check afterwards that the process is gone.
        const auto pid = static_cast<int>(s->pid());
        const auto before = Clock::now();
        // 128 + 9 = 137 is the shell-style code for a child killed by signal 9, SIGKILL.
        EXPECT_EQ(s->close(), 128 + 9);
        EXPECT_LT(Clock::now() - before, 8s);
        EXPECT_FALSE(vesko::os::process_alive(pid));
    }
#endif
}

// ---- Pipes ----

TEST(SessionPipes, LineAndRawConversationsWithRealPrograms) {
#if defined(_WIN32)
    {
        auto s = start(helper({"cat"}));
        ASSERT_TRUE(s);
        EXPECT_EQ(s->read_stdout(0).status, ReadStatus::timeout);  // never waits
        ASSERT_TRUE(s->write_line("hello"));
        // A write without a newline and the write_line after it form a single line, "world".
        ASSERT_TRUE(s->write("wor"));
        ASSERT_TRUE(s->write_line("ld"));
        EXPECT_EQ(next_line(*s), "hello");
        EXPECT_EQ(next_line(*s), "world");
        EXPECT_EQ(s->close(), 0);
        EXPECT_EQ(s->read_stdout(0).status, ReadStatus::closed);
    }
    {
        SessionOptions o = helper({"cat"});
        o.raw_stdout = true;
        auto s = start(o);
        ASSERT_TRUE(s);
        // In raw mode the bytes come back exactly as written, CR LF included, with no line
        // cutting.
        ASSERT_TRUE(s->write("Content-Length: 2\r\n\r\n{}"));
        std::string seen;
        ASSERT_TRUE(read_raw_until(*s, "{}", seen));
        EXPECT_EQ(seen, "Content-Length: 2\r\n\r\n{}");
        EXPECT_EQ(s->read_stdout(0).status, ReadStatus::timeout);  // no lines in raw mode
        EXPECT_EQ(s->close(), 0);
    }
    {
        // A line conversation with standard error beside it.
        auto s = start(helper({"squares"}));
        ASSERT_TRUE(s);
        for (int n : {2, 3, 12}) {
            ASSERT_TRUE(s->write_line(std::to_string(n)));
            EXPECT_EQ(next_line(*s), "sq " + std::to_string(n * n));
        }
        EXPECT_TRUE(eventually([&] { return s->stderr_text() == "err 2\nerr 3\nerr 12\n"; }))
            << s->stderr_text();
        // The child is still waiting for input. close ends its input, the child then exits on its
        // own with 3, and a second close returns the same code.
        EXPECT_TRUE(s->running());
        EXPECT_EQ(s->close(), 3);
        EXPECT_EQ(s->close(), 3);
        EXPECT_FALSE(s->running());
    }
#else
    {
        auto s = start(pipes({"cat"}));
        ASSERT_TRUE(s);
        EXPECT_EQ(s->read_stdout(0).status, ReadStatus::timeout);  // never waits
        ASSERT_TRUE(s->write_line("hello"));
        ASSERT_TRUE(s->write("wor"));
        ASSERT_TRUE(s->write_line("ld"));
        EXPECT_EQ(next_line(*s), "hello");
        EXPECT_EQ(next_line(*s), "world");
        EXPECT_EQ(s->close(), 0);
        EXPECT_EQ(s->read_stdout(0).status, ReadStatus::closed);
    }
    {
        SessionOptions o = pipes({"cat"});
        o.raw_stdout = true;
        auto s = start(o);
        ASSERT_TRUE(s);
        ASSERT_TRUE(s->write("Content-Length: 2\r\n\r\n{}"));
        std::string seen;
        ASSERT_TRUE(read_raw_until(*s, "{}", seen));
        EXPECT_EQ(seen, "Content-Length: 2\r\n\r\n{}");
        EXPECT_EQ(s->read_stdout(0).status, ReadStatus::timeout);  // no lines in raw mode
        EXPECT_EQ(s->close(), 0);
    }
    {
        require_program("/usr/bin/python3");
        // -u turns off python's buffering, so each answer reaches the session before the next
        // number is written.
        auto s = start(pipes({"/usr/bin/python3", "-u", "-c",
                              "import sys\n"
                              "for line in sys.stdin:\n"
                              "    n = int(line)\n"
                              "    print('sq', n * n)\n"
                              "    print('err', n, file=sys.stderr)\n"
                              "sys.exit(3)\n"}));
        ASSERT_TRUE(s);
        for (int n : {2, 3, 12}) {
            ASSERT_TRUE(s->write_line(std::to_string(n)));
            EXPECT_EQ(next_line(*s), "sq " + std::to_string(n * n));
        }
        // Standard error is collected in the background, so the test polls until all three lines
        // have arrived.
        EXPECT_TRUE(eventually([&] { return s->stderr_text() == "err 2\nerr 3\nerr 12\n"; }))
            << s->stderr_text();
        EXPECT_TRUE(s->running());
        EXPECT_EQ(s->close(), 3);
        EXPECT_EQ(s->close(), 3);
        EXPECT_FALSE(s->running());
    }
#endif
}

TEST(SessionPipes, LineCuttingAndStreamEdges) {
#if defined(_WIN32)
    // Each row gives bytes the helper writes exactly as given and the lines the session must
    // produce from them.
    struct Row {
        const char* name;
        const char* bytes;
        std::vector<std::string> lines;
    };
    const std::vector<Row> rows = {
        {"empty line and CR dropped, last line without LF", "a\r\n\r\nb", {"a", "b"}},
        {"a final CR without LF is kept", "c\r", {"c\r"}},
        {"only one CR is removed", "x\r\r\ny\n", {"x\r", "y"}},
    };
    std::vector<Row> all = rows;
    // A line that is not UTF-8 is read in the OEM code page console programs
    // write in; 0x82 is "é" in the pages 437 and 850 alike.
    if (const UINT page = ::GetOEMCP(); page == 437 || page == 850) {
        // The expected text is the same letter in UTF-8.
        all.push_back({"not UTF-8 is read in the OEM code page", "caf\x82\n", {"caf\xC3\xA9"}});
    }
    for (const Row& row : all) {
        SCOPED_TRACE(row.name);
        auto s = start(helper({"write", hex(row.bytes)}));
        ASSERT_TRUE(s);
        EXPECT_EQ(lines_until_closed(*s), row.lines);
        EXPECT_EQ(s->close(), 0);
    }
#else
    struct Row {
        const char* name;
        const char* script;
        std::vector<std::string> lines;
    };
    // Empty lines are dropped, a single CR before the LF is removed, and a last line without an LF
    // is still delivered when output ends.
    const std::vector<Row> rows = {
        {"empty line and CR dropped, last line without LF", "printf 'a\\r\\n\\r\\nb'", {"a", "b"}},
        {"a final CR without LF is kept", "printf 'c\\r'", {"c\r"}},
        {"only one CR is removed", "printf 'x\\r\\r\\ny\\n'", {"x\r", "y"}},
        {"invalid UTF-8 is repaired", "printf 'ok\\377\\n'", {"ok\xEF\xBF\xBD"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto s = start(sh(row.script));
        ASSERT_TRUE(s);
        EXPECT_EQ(lines_until_closed(*s), row.lines);
        EXPECT_EQ(s->close(), 0);
    }
#endif
}

TEST(SessionPipes, WritesStderrCapAndSpawnFailures) {
#if defined(_WIN32)
    {
        auto s = start(cmd("exit /b 0"));
        ASSERT_TRUE(s);
        // Waits for cmd.exe to end before writing to its input.
        ASSERT_TRUE(eventually([&] { return !s->running(); }));
        EXPECT_TRUE(s->write(""));  // empty write while open: no system call
        // Wine closes an ended program's handles a moment after its end is
        // seen, so the pipe may take that moment to break.
        EXPECT_TRUE(eventually([&] { return !s->write("gone\n"); }, 3s));
        EXPECT_EQ(s->close(), 0);
        // After close, even an empty write fails, with io_failure.
        auto after = s->write("");
        ASSERT_FALSE(after);
        EXPECT_EQ(after.error(), SubprocessError::io_failure);
        EXPECT_STREQ(vesko::subprocess::error_name(after.error()), "unknown");
    }
    {
        // The helper writes 100000 bytes to standard error and nothing to standard output.
        auto s = start(helper({"repeat", "100000", "65", "err"}));
        ASSERT_TRUE(s);
        EXPECT_EQ(lines_until_closed(*s).size(), 0u);
        EXPECT_EQ(s->close(), 0);
        // Only the first 65536 bytes of standard error are kept.
        EXPECT_EQ(s->stderr_text(), std::string(65536, 'e'));
    }
    {
        // Options without argv are rejected before any program starts.
        SessionOptions empty;
        auto r = vesko::subprocess::spawn(empty);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), SubprocessError::invalid_argument);

        // A command line without exe cannot be run, so spawn fails.
        SessionOptions no_exe = pipes({"cmd"});
        no_exe.command_line = "echo hi";
        r = vesko::subprocess::spawn(no_exe);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), SubprocessError::spawn_failure);

        // A missing program fails in spawn itself, over pipes and over a pseudo console alike.
        for (bool pty : {false, true}) {
            SessionOptions missing = pipes({"C:\\nonexistent\\program.exe"});
            missing.pseudo_console = pty;
            r = vesko::subprocess::spawn(missing);
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), SubprocessError::spawn_failure);
        }
    }
    {
        // exe with a command line runs the command text through that shell.
        SessionOptions o = pipes({"cmd"});
        o.exe = vesko::os::posix_shell_path();
        // The & separates two commands; cd with no argument prints the current directory, which
        // should be the temporary cwd.
        o.command_line = "echo %GREETING% from& cd";
        o.env = {{"GREETING", "hi"}};
        vesko::testing::TempDir dir;
        o.cwd = vesko::testing::utf8_text(dir.path());
        auto s = start(o);
        ASSERT_TRUE(s);
        auto lines = lines_until_closed(*s);
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0], "hi from");
        // canonical makes the two paths comparable whatever form the shell printed.
        EXPECT_EQ(std::filesystem::canonical(vesko::testing::utf8_path_of(lines[1])),
                  std::filesystem::canonical(dir.path()));
        s->close();
    }
#else
    {
        auto s = start(sh("exit 0"));
        ASSERT_TRUE(s);
        ASSERT_TRUE(eventually([&] { return !s->running(); }));
        EXPECT_TRUE(s->write(""));  // empty write while open: no system call
        EXPECT_FALSE(s->write("gone\n"));
        EXPECT_EQ(s->close(), 0);
        auto after = s->write("");
        ASSERT_FALSE(after);
        EXPECT_EQ(after.error(), SubprocessError::io_failure);
        EXPECT_STREQ(vesko::subprocess::error_name(after.error()), "unknown");
    }
    {
        require_program("/usr/bin/python3");
        auto s = start(pipes({"/usr/bin/python3", "-c", "import sys; sys.stderr.write('e' * 100000)"}));
        ASSERT_TRUE(s);
        EXPECT_EQ(lines_until_closed(*s).size(), 0u);
        EXPECT_EQ(s->close(), 0);
        EXPECT_EQ(s->stderr_text(), std::string(65536, 'e'));
    }
    {
        SessionOptions empty;
        auto r = vesko::subprocess::spawn(empty);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), SubprocessError::invalid_argument);

        SessionOptions no_exe = pipes({"sh"});
        no_exe.command_line = "echo hi";
        r = vesko::subprocess::spawn(no_exe);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), SubprocessError::spawn_failure);

        for (bool pty : {false, true}) {
            SessionOptions missing = pipes({"/nonexistent/program"});
            missing.pseudo_console = pty;
            r = vesko::subprocess::spawn(missing);
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), SubprocessError::spawn_failure);
        }
    }
    {
        // exe with a command line runs the command text through that shell.
        SessionOptions o = pipes({"sh"});
        o.exe = "/bin/sh";
        // The quoted $GREETING comes from env and pwd shows the cwd, giving the two expected
        // lines.
        o.command_line = "echo \"$GREETING\" from; pwd";
        o.env = {{"GREETING", "hi"}};
        vesko::testing::TempDir dir;
        o.cwd = dir.str();
        auto s = start(o);
        ASSERT_TRUE(s);
        auto lines = lines_until_closed(*s);
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0], "hi from");
        EXPECT_EQ(std::filesystem::canonical(lines[1]), std::filesystem::canonical(dir.path()));
        s->close();
    }
#endif
}

TEST(SessionPipes, CloseEndsAChildThatIgnoresItsInputAndItsEscapedDescendant) {
#if defined(_WIN32)
    // The child never reads; a program it started in the background holds
    // its output. Windows has no signals to ignore: the job ends them both.
    vesko::testing::TempDir dir;
    const std::string pid_file = vesko::testing::utf8_text(dir / "grandchild.pid");
    // The background helper writes the grandchild's pid; the foreground helper then sleeps without
    // reading, so only the session's job can end both.
    auto s = start(cmd("start /b \"\" \"" + helper_path() + "\" pid-then-sleep \"" + pid_file + "\" 1000000 & \"" +
                       helper_path() + "\" sleep 1000000"));
    ASSERT_TRUE(s);
    ASSERT_TRUE(eventually([&] { return !vesko::testing::read_text(dir / "grandchild.pid").empty(); }));
    const int grandchild = std::atoi(vesko::testing::read_text(dir / "grandchild.pid").c_str());
    ASSERT_GT(grandchild, 0);
    const auto before = Clock::now();
    EXPECT_EQ(s->close(), kEndedCode);
    EXPECT_LT(Clock::now() - before, 8s);
    EXPECT_TRUE(eventually([&] { return !vesko::os::process_alive(grandchild); }, 3s));
#else
    // The child ignores SIGTERM and never reads; its descendant left the
    // process group (setsid) and ignores SIGTERM and SIGHUP as well.
    auto s = start(sh("trap '' TERM HUP; "
                      "setsid sh -c 'trap \"\" TERM HUP; echo grandchild=$$; exec sleep 1000' & "
                      "exec sleep 1000"));
    ASSERT_TRUE(s);
    const std::string line = next_line(*s);
    ASSERT_EQ(line.rfind("grandchild=", 0), 0u) << line;
    // The 11 skipped characters are "grandchild=".
    const int grandchild = std::atoi(line.c_str() + 11);
    ASSERT_GT(grandchild, 1);
    const auto before = Clock::now();
    // 137 shows that close had to go all the way to SIGKILL.
    EXPECT_EQ(s->close(), 128 + 9);
    EXPECT_LT(Clock::now() - before, 8s);
    // The descendant that left the process group must still be gone within 3 seconds.
    EXPECT_TRUE(eventually([&] { return !vesko::os::process_alive(grandchild); }, 3s));
#endif
}

TEST(SessionPipes, UseJobEndsWhatTheChildLeftBehind) {
#if defined(_WIN32)
    vesko::testing::TempDir dir;
    const std::string pid_file = vesko::testing::utf8_text(dir / "left.pid");
    // <NUL >NUL detach the background helper from the session's pipes, and cmd.exe exits at once
    // with 0.
    SessionOptions o = cmd("start /b \"\" \"" + helper_path() + "\" pid-then-sleep \"" + pid_file +
                           "\" 1000000 <NUL >NUL & exit /b 0");
    o.use_job = true;
    auto s = start(o);
    ASSERT_TRUE(s);
    ASSERT_TRUE(eventually([&] { return !vesko::testing::read_text(dir / "left.pid").empty(); }));
    const int left = std::atoi(vesko::testing::read_text(dir / "left.pid").c_str());
    ASSERT_GT(left, 0);
    EXPECT_EQ(s->close(), 0);
    EXPECT_TRUE(eventually([&] { return !vesko::os::process_alive(left); }, 3s));
#else
    // The descendant reads from /dev/null and writes to standard error, so the child's own
    // standard output closes when sh exits. use_job must still end the descendant.
    SessionOptions o = sh("setsid sh -c 'echo left=$$; exec sleep 1000' </dev/null >&2 & exit 0");
    o.use_job = true;
    auto s = start(o);
    ASSERT_TRUE(s);
    // Waits for the newline so the whole pid has arrived; the 5 skipped characters are "left=".
    ASSERT_TRUE(eventually([&] { return s->stderr_text().find('\n') != std::string::npos; }));
    const int left = std::atoi(s->stderr_text().c_str() + 5);
    ASSERT_GT(left, 1) << s->stderr_text();
    // close returns the child's own exit code, 0, even though the job still ends the left-behind
    // descendant.
    EXPECT_EQ(s->close(), 0);
    EXPECT_TRUE(eventually([&] { return !vesko::os::process_alive(left); }, 3s));
#endif
}

#if defined(_WIN32)
// Asio on Windows cannot always hand a pipe's handle back (Wine cannot
// detach it from the completion port); the session must then close it once,
// not a second time after the number went to a file opened meanwhile.
TEST(SessionPipes, ClosingASessionLeavesOtherHandlesOpen) {
    vesko::testing::TempDir dir;
    const std::string path = vesko::testing::utf8_text(dir / "other.txt");
    // One pass has close end a long sleep; the other uses a short sleep, labelled as ending by
    // itself.
    for (const bool forced : {false, true}) {
        SCOPED_TRACE(forced ? "ended by close" : "ended by itself");
        vesko::os::FileHandle other;
        {
            auto s = start(forced ? helper({"sleep", "1000000"}) : helper({"sleep", "10"}));
            ASSERT_TRUE(s);
            s->close();
            // Opened while the session's state still exists: it may get a
            // number the session just gave up.
            ASSERT_EQ(vesko::os::open_for_append(path, 0644, other), 0);
        }
        // Starting and closing another session is where a second close of a stale handle number
        // would hit `other`.
        auto next = start(cmd("exit /b 0"));
        ASSERT_TRUE(next);
        next->close();
        // `other` must still be writable after both sessions are gone.
        EXPECT_EQ(vesko::os::write_all(other.fd(), "x\n", 2), 0) << "the file's handle was closed";
    }
}
#endif

// ---- Bounded output ----

TEST(SessionBuffers, UnreadLinesAreCappedAndTheGapIsMarked) {
#if defined(_WIN32)
    SessionOptions o = helper({"yes", "line"});
    // The unread line queue is capped at 256 KiB.
    o.max_buffered_stdout_bytes = 256 * 1024;
    auto s = start(o);
    ASSERT_TRUE(s);
    std::uint64_t peak = 0;
    // Nothing is read for 1.5 seconds; the queue size is sampled every 20 ms.
    const auto until = Clock::now() + 1500ms;
    while (Clock::now() < until) {
        peak = std::max(peak, s->buffered_stdout_bytes());
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_LE(peak, o.max_buffered_stdout_bytes);
    // More than four times the cap (1 MiB) must have been dropped, which shows the child kept
    // writing instead of waiting.
    EXPECT_GT(s->dropped_stdout_bytes(), 4 * o.max_buffered_stdout_bytes);
    EXPECT_TRUE(s->running());
    const std::string first = next_line(*s);
    // The first line read is a marker that starts with "[output dropped: " and contains "not read
    // in time]".
    EXPECT_EQ(first.rfind("[output dropped: ", 0), 0u) << first;
    EXPECT_NE(first.find("not read in time]"), std::string::npos) << first;
    int real = 0;
    // Reads up to 1000 lines until one real line comes through; every other line has to be a
    // marker.
    for (int i = 0; i < 1000 && real == 0; ++i) {
        const std::string next = next_line(*s);
        if (next == "line") {
            ++real;
        } else {
            EXPECT_EQ(next.rfind("[output dropped: ", 0), 0u) << next;
        }
    }
    EXPECT_EQ(real, 1);
    // The helper never reads its input: close ends it.
    EXPECT_EQ(s->close(), kEndedCode);
#else
    require_program("/usr/bin/yes");
    SessionOptions o = pipes({"/usr/bin/yes", "line"});
    o.max_buffered_stdout_bytes = 256 * 1024;
    auto s = start(o);
    ASSERT_TRUE(s);
    // Nobody reads for a while; the child keeps running and the queue stays
    // within its cap.
    std::uint64_t peak = 0;
    const auto until = Clock::now() + 1500ms;
    while (Clock::now() < until) {
        peak = std::max(peak, s->buffered_stdout_bytes());
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_LE(peak, o.max_buffered_stdout_bytes);
    EXPECT_GT(s->dropped_stdout_bytes(), 4 * o.max_buffered_stdout_bytes);
    EXPECT_TRUE(s->running());
    const std::string first = next_line(*s);
    EXPECT_EQ(first.rfind("[output dropped: ", 0), 0u) << first;
    EXPECT_NE(first.find("not read in time]"), std::string::npos) << first;
    // The child keeps writing, so markers for newer gaps may come between
    // the lines; real lines still get through.
    int real = 0;
    for (int i = 0; i < 1000 && real == 0; ++i) {
        const std::string next = next_line(*s);
        if (next == "line") {
            ++real;
        } else {
            EXPECT_EQ(next.rfind("[output dropped: ", 0), 0u) << next;
        }
    }
    EXPECT_EQ(real, 1);
    // yes never reads its input: close ends it with SIGTERM.
    EXPECT_EQ(s->close(), 128 + 15);
#endif
}

TEST(SessionBuffers, RawOutputPausesInsteadOfDroppingAndAGiantLineIsReplaced) {
#if defined(_WIN32)
    {
        // The helper writes 5 MiB in which byte i has the value i % 251.
        SessionOptions o = helper({"bytes", std::to_string(5 * 1024 * 1024)});
        o.raw_stdout = true;
        o.max_buffered_stdout_bytes = 128 * 1024;
        auto s = start(o);
        ASSERT_TRUE(s);
        std::this_thread::sleep_for(300ms);
        // The raw buffer may go at most 4096 bytes over its cap; in raw mode the child waits
        // instead of losing data.
        EXPECT_LE(s->buffered_stdout_bytes(), o.max_buffered_stdout_bytes + 4096);
        EXPECT_TRUE(s->running());  // waiting in its write
        std::string all;
        const auto until = Clock::now() + 20s;
        for (;;) {
            ASSERT_LT(Clock::now(), until);
            EXPECT_LE(s->buffered_stdout_bytes(), o.max_buffered_stdout_bytes + 4096);
            ReadResult r = s->read_stdout_raw(1000);
            if (r.status == ReadStatus::closed) break;
            all += r.text;
        }
        ASSERT_EQ(all.size(), 5u * 1024 * 1024);
        bool same = true;
        // Checks order and content byte by byte: the stream must match the i % 251 pattern
        // exactly.
        for (std::size_t i = 0; i < all.size() && same; ++i)
            same = static_cast<unsigned char>(all[i]) == i % 251;
        EXPECT_TRUE(same);
        // Raw mode never drops, so the whole 5 MiB arrives.
        EXPECT_EQ(s->dropped_stdout_bytes(), 0u);
        EXPECT_EQ(s->close(), 0);
    }
    {
        // One 300 KiB line is bigger than the 64 KiB cap.
        SessionOptions o = helper({"long-line", std::to_string(300 * 1024)});
        o.max_buffered_stdout_bytes = 64 * 1024;
        auto s = start(o);
        ASSERT_TRUE(s);
        auto lines = lines_until_closed(*s);
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_EQ(lines[0], "before");
        // The oversized line is replaced by a single marker for one line of 300 KiB; the lines
        // before and after it arrive intact.
        EXPECT_EQ(lines[1], vesko::subprocess::dropped_lines_marker(1, 300 * 1024));
        EXPECT_EQ(lines[2], "after");
        EXPECT_EQ(s->close(), 0);
    }
#else
    require_program("/usr/bin/python3");
    {
        SessionOptions o = pipes({"/usr/bin/python3", "-c",
                                  "import sys\n"
                                  "data = bytes(i % 251 for i in range(5 * 1024 * 1024))\n"
                                  "sys.stdout.buffer.write(data)\n"});
        o.raw_stdout = true;
        o.max_buffered_stdout_bytes = 128 * 1024;
        auto s = start(o);
        ASSERT_TRUE(s);
        std::this_thread::sleep_for(300ms);
        EXPECT_LE(s->buffered_stdout_bytes(), o.max_buffered_stdout_bytes + 4096);
        EXPECT_TRUE(s->running());  // waiting in its write
        std::string all;
        const auto until = Clock::now() + 20s;
        for (;;) {
            ASSERT_LT(Clock::now(), until);
            EXPECT_LE(s->buffered_stdout_bytes(), o.max_buffered_stdout_bytes + 4096);
            ReadResult r = s->read_stdout_raw(1000);
            if (r.status == ReadStatus::closed) break;
            all += r.text;
        }
        ASSERT_EQ(all.size(), 5u * 1024 * 1024);
        bool same = true;
        for (std::size_t i = 0; i < all.size() && same; ++i)
            same = static_cast<unsigned char>(all[i]) == i % 251;
        EXPECT_TRUE(same);
        EXPECT_EQ(s->dropped_stdout_bytes(), 0u);
        EXPECT_EQ(s->close(), 0);
    }
    {
        SessionOptions o = pipes({"/usr/bin/python3", "-c",
                                  "import sys\n"
                                  "print('before'); print('x' * (300 * 1024)); print('after')\n"});
        o.max_buffered_stdout_bytes = 64 * 1024;
        auto s = start(o);
        ASSERT_TRUE(s);
        auto lines = lines_until_closed(*s);
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_EQ(lines[0], "before");
        EXPECT_EQ(lines[1], vesko::subprocess::dropped_lines_marker(1, 300 * 1024));
        EXPECT_EQ(lines[2], "after");
        EXPECT_EQ(s->close(), 0);
    }
#endif
}

// ---- Threads ----

TEST(SessionThreads, CloseOnAnIoThreadDoesNotWaitForTheStreamHandlers) {
    // With one io thread, a close that waited there for the handlers (which
    // need that very thread) would never return.
#if defined(_WIN32)
    auto s = start(helper({"cat"}));
#else
    auto s = start(pipes({"cat"}));
#endif
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->write_line("ping"));
    EXPECT_EQ(next_line(*s), "ping");
    std::promise<std::int32_t> closed;
    auto code = closed.get_future();
    // Runs close as a task on the shared runtime's io context. The -100 result marks a task that
    // did not run on an io thread.
    boost::asio::post(vesko::async_runtime::instance().io, [&] {
        closed.set_value(vesko::async_runtime::in_io_thread ? s->close() : -100);
    });
    ASSERT_EQ(code.wait_for(10s), std::future_status::ready);
    // cat exits with 0 once close ends its input.
    EXPECT_EQ(code.get(), 0);
    // The handlers still finish on the runtime afterwards.
    const auto until = Clock::now() + 5s;
    // Polls until the stream handlers, which finish on the runtime after close, report the end.
    while (s->read_stdout(100).status != ReadStatus::closed && Clock::now() < until) {
    }
    EXPECT_EQ(s->read_stdout(0).status, ReadStatus::closed);
    s.reset();  // the state record outlives the handle while handlers hold it
}

TEST(SessionThreads, ConcurrentReadersShareLinesExactlyOnce) {
#if defined(_WIN32)
    auto s = start(helper({"count", "2000"}));
#else
    // The child prints the numbers 0 to 1999, one per line.
    auto s = start(sh("i=0; while [ $i -lt 2000 ]; do echo $i; i=$((i+1)); done"));
#endif
    ASSERT_TRUE(s);
    std::mutex m;
    std::vector<int> got;
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        // Each reader waits up to 200 ms per read and stops when output ends.
        readers.emplace_back([&] {
            const auto until = Clock::now() + 20s;
            while (Clock::now() < until) {
                ReadResult r = s->read_stdout(200);
                if (r.status == ReadStatus::closed) return;
                if (r.status == ReadStatus::data) {
                    std::lock_guard<std::mutex> lock(m);
                    got.push_back(std::stoi(r.text));
                }
            }
        });
    }
    for (auto& t : readers) t.join();
    // After sorting, 2000 entries with got[i] == i prove each line was read exactly once, with
    // none lost or doubled.
    std::sort(got.begin(), got.end());
    ASSERT_EQ(got.size(), 2000u);
    for (int i = 0; i < 2000; ++i) ASSERT_EQ(got[i], i);
    EXPECT_EQ(s->close(), 0);
}

// ---- Exit report ----

namespace {

// Runs in a fresh copy of this test program whose trace log was opened at
// start-up from VESKO_TRACE_LOG.
[[noreturn]] void exit_reports_in_child() {
    // Each failed check exits with its own code, 9 to 15, so the death test's result shows which
    // check failed. Only std::exit(0) counts as success.
    std::string log_path;
    if (!vesko::os::get_env("VESKO_TRACE_LOG", log_path)) std::_Exit(9);
    // Spawns the session and closes it at once; a failed spawn exits with 10.
    auto run = [](SessionOptions o) {
        auto s = vesko::subprocess::spawn(o);
        if (!s) std::_Exit(10);
        (*s)->close();
    };
#if defined(_WIN32)
    // A program that never reads its input is ended by its job (code 1).
    run(cmd("exit /b 3"));
    // A zero exit must produce no line; check 13 fails if " exit_code=0 " appears anywhere in the
    // log.
    run(cmd("exit /b 0"));
    // A child that never reads its input has to be ended by close, and that is reported as a
    // forced shutdown.
    run(helper({"sleep", "1000000"}));
    // Exit code 1 with 100000 bytes of standard error is reported with the capped 65536 bytes and
    // the truncated flag.
    run(helper({"repeat", "100000", "00", "err", "1"}));
    // Flushes the tracer so every line is in the file before the log is read.
    vesko::trace::Tracer::instance().flush();
    std::string log = vesko::testing::read_text(vesko::testing::utf8_path_of(log_path));
    auto has = [&](const std::string& text) { return log.find(text) != std::string::npos; };
    if (!has("session abnormal exit program=cmd.exe pid=")) std::_Exit(11);
    if (!has(" exit_code=3 exit_hex=0x00000003 forced_shutdown=0 stderr_bytes=0 stderr_truncated=0"))
        std::_Exit(12);
    if (has(" exit_code=0 ")) std::_Exit(13);
    if (!has(" exit_code=1 exit_hex=0x00000001 forced_shutdown=1")) std::_Exit(14);
#else
    run(sh("exit 3"));
    run(sh("exit 0"));
    run(sh("trap '' TERM; exec sleep 1000"));
    run(sh("head -c 100000 /dev/zero >&2; exit 1"));
    vesko::trace::Tracer::instance().flush();
    std::string log = vesko::testing::read_text(log_path);
    auto has = [&](const std::string& text) { return log.find(text) != std::string::npos; };
    if (!has("session abnormal exit program=sh pid=")) std::_Exit(11);
    if (!has(" exit_code=3 exit_hex=0x00000003 forced_shutdown=0 stderr_bytes=0 stderr_truncated=0"))
        std::_Exit(12);
    if (has(" exit_code=0 ")) std::_Exit(13);
    // 137 is 0x89, the SIGKILL code of the sh child that ignores SIGTERM.
    if (!has(" exit_code=137 exit_hex=0x00000089 forced_shutdown=1")) std::_Exit(14);
#endif
    if (!has(" exit_code=1 exit_hex=0x00000001 forced_shutdown=0 stderr_bytes=65536 stderr_truncated=1"))
        std::_Exit(15);
    std::exit(0);
}

}  // namespace

TEST(SessionReport, AbnormalExitsAreTraced) {
    // The threadsafe style runs the whole test program again for the death test, instead of
    // forking the current process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child runs this test again from the top: it must keep the parent's
    // log path, which it opened at start-up, instead of making a new one.
    std::string log;
    std::optional<vesko::testing::TempDir> dir;
    // In the parent the variable is unset, so a new temporary directory is made. The re-run child
    // inherits the variable and uses the same file.
    if (!vesko::os::get_env("VESKO_TEST_SESSION_REPORT_LOG", log)) {
        dir.emplace();
        log = (*dir / "agent-1.log").string();
    }
    // Both variables stay set while the child is running, so the child finds the log path and its
    // tracer writes to the same file.
    vesko::testing::ScopedEnv report_log("VESKO_TEST_SESSION_REPORT_LOG", log.c_str());
    vesko::testing::ScopedEnv trace_log("VESKO_TRACE_LOG", log.c_str());
    EXPECT_EXIT(exit_reports_in_child(), ::testing::ExitedWithCode(0), "");
}

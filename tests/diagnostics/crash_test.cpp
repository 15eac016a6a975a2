// Crash handling. The handlers are process-wide, so everything that installs
// them runs in the crash_child helper; the pure parts (names, rotation,
// reports) are tested in this process. POSIX; crash_windows_test.cpp tests the
// Windows side.
#if !defined(_WIN32)
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "diagnostics/crash.hpp"
#include "diagnostics/crash_report.hpp"
#include "diagnostics/crash_time.hpp"
#include "diagnostics/trace_context.hpp"
#include "base/version.hpp"
#include "helpers/crash_files.hpp"
#include "temp_dir.hpp"

// The process environment, copied into the child's with the VESKO_ entries filtered out.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using vesko::testing::read_text;
using vesko::testing::ScopedEnv;
using vesko::testing::TempDir;
using vesko::testing::write_text;
using crash_files::count_of;
using crash_files::Dump;
using crash_files::is_iso_utc;
using crash_files::names_in;
using crash_files::parse_dump;
using crash_files::split_lines;
using crash_files::with_suffix;

// ---------------------------------------------------------------------------
// Running the helper

struct ChildResult {
    // Stays -1 when posix_spawn fails.
    pid_t pid = -1;
    int status = 0;
    // True only when waitpid reaped the child before the deadline; false after a kill.
    bool finished = false;
    std::string out;
    std::string err;

    // Requires finished, so a child killed at the 60 s deadline never counts as signalled.
    bool signalled_with(int signal) const {
        return finished && WIFSIGNALED(status) && WTERMSIG(status) == signal;
    }
    bool exited_zero() const { return finished && WIFEXITED(status) && WEXITSTATUS(status) == 0; }
};

// Runs crash_child with `args` in `work` (so a kernel core, if any, lands
// there), with every VESKO_ variable of this process removed and `env` added.
ChildResult run_child(const std::vector<std::string>& args, const fs::path& work,
                      const std::map<std::string, std::string>& env = {}) {
    ChildResult result;
    // argv[0] is the helper's path, VESKO_CRASH_CHILD. posix_spawn does not search PATH, so it
    // must be a usable path.
    std::vector<std::string> argv_text{VESKO_CRASH_CHILD};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The char pointers point into argv_text, which must stay alive until posix_spawn returns.
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> env_text;
    // Drops every inherited VESKO_ variable so the host's dump folder, trace log or off switch
    // cannot reach the child; only `env` sets them.
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::string(*e).rfind("VESKO_", 0) != 0) env_text.emplace_back(*e);
    }
    for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    const std::string out_path = (work / "child.out").string();
    const std::string err_path = (work / "child.err").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // stdout and stderr go to files in work, truncated each run, with mode 0600.
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    // The child runs in work, so relative paths and any kernel core land there.
    posix_spawn_file_actions_addchdir_np(&actions, work.c_str());
    // posix_spawn returns an error number rather than setting errno.
    const int rc = posix_spawn(&result.pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        ADD_FAILURE() << "cannot start " << VESKO_CRASH_CHILD << ": " << rc;
        return result;
    }
    // Polls every 5 ms with WNOHANG instead of blocking, so a hung child can be killed at 60 s.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        const pid_t done = waitpid(result.pid, &result.status, WNOHANG);
        if (done == result.pid) {
            result.finished = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!result.finished) {
        // SIGKILL, then a blocking waitpid reaps the child so no zombie remains.
        kill(result.pid, SIGKILL);
        waitpid(result.pid, &result.status, 0);
        ADD_FAILURE() << "crash_child did not end within 60 s";
    }
    result.out = read_text(out_path);
    result.err = read_text(err_path);
    // The capture files are removed, so tests listing work see only what the child itself created.
    fs::remove(out_path);
    fs::remove(err_path);
    return result;
}

// ---------------------------------------------------------------------------
// What a dump folder holds

struct Ids {
    // In the same order as the report's correlation block.
    std::string session_id, run_id, parent_run_id, trace_id, span_id, traj_id, tool_use_id,
        agent_id, mcp_server, dag_node_id;
};

// The ids crash_child sets before it fails.
const Ids kChildIds{"sess-1",
                    "run-2",
                    "run-1",
                    "0123456789abcdef0123456789abcdef",
                    "0123456789abcdef",
                    "traj-3",
                    "toolu_4",
                    "agent-5",
                    "mcp-6",
                    "node-7"};

// dump_detail defaults to "triage" and trace_log_path to empty, which is what a report shows when
// no trace log is set.
struct ExpectedReport {
    std::string reason;
    std::uint64_t pid = 0;
    std::string detail;
    std::string dump_detail = "triage";
    Ids ids;
    std::string trace_log_path;
    std::string dump_path;
};

// Escapes with a 1 MiB limit, large enough that no expected value here is cut, so the quoting
// matches the report's own.
std::string quoted(const std::string& s) {
    return vesko::crash::json_escape_truncated(s, 1 << 20);
}

// The report must be exactly the fixed layout, line by line.
void expect_report(const std::string& text, const ExpectedReport& e) {
    ASSERT_FALSE(text.empty()) << "no report";
    ASSERT_EQ(text.back(), '\n');
    const std::vector<std::string> lines = split_lines(text);
    // 22 lines: the braces, six top-level values, the correlation block with its ten ids and
    // closing line, and the two paths.
    ASSERT_EQ(lines.size(), 22u) << text;
    const std::vector<std::string> expected = {
        "{",
        "  \"reason\": " + quoted(e.reason) + ",",
        "  \"pid\": " + std::to_string(e.pid) + ",",
        "",  // timestamp, checked by shape
        "  \"platform\": \"linux\",",
        "  \"detail\": " + quoted(e.detail) + ",",
        "  \"dump_detail\": " + quoted(e.dump_detail) + ",",
        "  \"correlation\": {",
        "    \"session_id\": " + quoted(e.ids.session_id) + ",",
        "    \"run_id\": " + quoted(e.ids.run_id) + ",",
        "    \"parent_run_id\": " + quoted(e.ids.parent_run_id) + ",",
        "    \"trace_id\": " + quoted(e.ids.trace_id) + ",",
        "    \"span_id\": " + quoted(e.ids.span_id) + ",",
        "    \"traj_id\": " + quoted(e.ids.traj_id) + ",",
        "    \"tool_use_id\": " + quoted(e.ids.tool_use_id) + ",",
        "    \"agent_id\": " + quoted(e.ids.agent_id) + ",",
        "    \"mcp_server\": " + quoted(e.ids.mcp_server) + ",",
        "    \"dag_node_id\": " + quoted(e.ids.dag_node_id),
        "  },",
        "  \"trace_log_path\": " + quoted(e.trace_log_path) + ",",
        "  \"dump_path\": " + quoted(e.dump_path),
        "}",
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        if (i == 3) {
            const std::string prefix = "  \"timestamp\": \"";
            ASSERT_EQ(lines[3].rfind(prefix, 0), 0u) << lines[3];
            ASSERT_EQ(lines[3].size(), prefix.size() + 22);
            EXPECT_TRUE(is_iso_utc(lines[3].substr(prefix.size(), 20))) << lines[3];
            EXPECT_EQ(lines[3].substr(lines[3].size() - 2), "\",");
        } else {
            EXPECT_EQ(lines[i], expected[i]) << "report line " << i + 1;
        }
    }
    // allow_exceptions is false, so bad JSON yields a discarded value instead of throwing.
    EXPECT_FALSE(nlohmann::json::parse(text, nullptr, false).is_discarded()) << text;
}

// Function names addr2line gives for the frames of `program` in a backtrace.
std::vector<std::string> frame_functions(const std::vector<std::string>& backtrace,
                                         const std::string& program) {
    // -f prints the function name and -C demangles it.
    std::string command = "addr2line -f -C -e '" + program + "'";
    bool any = false;
    for (const auto& line : backtrace) {
        // Frames of the program appear as "program(+0xOFFSET)". The +2 skips "(" and "+", so each
        // offset goes to addr2line as "0x...".
        const std::size_t at = line.find(program + "(+0x");
        if (at == std::string::npos) continue;
        const std::size_t start = at + program.size() + 2;
        const std::size_t end = line.find(')', start);
        if (end == std::string::npos) continue;
        command += " " + line.substr(start, end - start);
        any = true;
    }
    std::vector<std::string> functions;
    // Without an own frame, addr2line is not run and the list is empty.
    if (!any) return functions;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return functions;
    char buffer[4096];
    // addr2line prints a name line and then a location line per address, so only every other line
    // is kept. Names keep their trailing newline, which find ignores.
    bool name_line = true;
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
        if (name_line) functions.emplace_back(buffer);
        name_line = !name_line;
    }
    pclose(pipe);
    return functions;
}

bool tool_available(const char* name) {
    // "command -v" in the shell exits 0 only when the tool is found.
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// ---------------------------------------------------------------------------
// Fatal failures in a child process

struct FatalCase {
    const char* name;
    // The argument that tells crash_child how to fail.
    const char* mode;
    // The signal that must end the child.
    int signal;
    const char* reason;
    const char* detail;
    // The reason as it appears in the file name.
    const char* file_reason;
};

// Lets gtest print only the case name instead of raw struct bytes.
void PrintTo(const FatalCase& c, std::ostream* os) {
    *os << c.name;
}

class FatalFailure : public ::testing::TestWithParam<FatalCase> {};

TEST_P(FatalFailure, LeavesDumpNoteAndReportThenDiesOfTheSignal) {
    const FatalCase& c = GetParam();
    TempDir work;
    const fs::path dumps = work / "dumps";
    // Child arguments: failure mode, dump folder, detail level.
    const ChildResult child = run_child({c.mode, dumps.string(), "triage"}, work.path());
    ASSERT_TRUE(child.signalled_with(c.signal))
        << "status " << child.status << "\nstderr: " << child.err;

    const std::vector<std::string> names = names_in(dumps);
    // A fatal failure leaves exactly three files: the note, the dump and its report.
    ASSERT_EQ(names.size(), 3u) << ::testing::PrintToString(names);
    const std::vector<std::string> dmp = with_suffix(names, ".dmp");
    ASSERT_EQ(dmp.size(), 1u);
    // The stem drops ".dmp" (4 characters).
    const std::string stem = dmp[0].substr(0, dmp[0].size() - 4);
    // The name is agent-<pid>-<reason>- followed by the time stamp.
    EXPECT_EQ(stem.rfind("agent-" + std::to_string(child.pid) + "-" + c.file_reason + "-", 0), 0u)
        << stem;
    EXPECT_TRUE(vesko::crash::is_own_artifact_name(dmp[0]));
    EXPECT_EQ(names,
              (std::vector<std::string>{stem + ".crash", stem + ".dmp", stem + ".dmp.json"}));

    const std::string dump_path = (dumps / dmp[0]).string();
    ExpectedReport expected;
    expected.reason = c.reason;
    expected.pid = static_cast<std::uint64_t>(child.pid);
    expected.detail = c.detail;
    expected.ids = kChildIds;
    expected.dump_path = dump_path;
    // The report sits beside the dump under dump + ".json". trace_log_path is empty because no
    // trace log was passed and run_child removed inherited ones.
    expect_report(read_text(dump_path + ".json"), expected);

    const Dump dump = parse_dump(read_text(dump_path));
    ASSERT_TRUE(dump.header.is_object()) << "header is not JSON";
    EXPECT_EQ(dump.header.value("reason", ""), c.reason);
    EXPECT_EQ(dump.header.value("pid", 0), child.pid);
    EXPECT_EQ(dump.header.value("version", ""), vesko::version::full());
    EXPECT_EQ(dump.header.value("dump_detail", ""), "triage");
    EXPECT_EQ(dump.header.value("format", ""), "vesko-dump-1");
    EXPECT_TRUE(is_iso_utc(dump.header.value("timestamp", "")));
    EXPECT_TRUE(dump.header.contains("tid"));
    // Signal modes record the signal, its name as the reason, and the faulting thread's name.
    // throw and purecall are captures with signal 0 and the fixed exception code.
    if (std::string(c.mode) == "segv" || std::string(c.mode) == "abort" ||
        std::string(c.mode) == "overflow") {
        EXPECT_EQ(dump.header.value("signal", 0), c.signal);
        EXPECT_EQ(dump.header.value("signal_name", ""), c.reason);
        EXPECT_EQ(dump.header.value("thread_name", ""), "crash_child.main");
    } else {
        EXPECT_EQ(dump.header.value("signal", -1), 0);  // a capture, not a fault
        EXPECT_EQ(dump.header.value("exception_code", ""), "0xe0000001");
    }
    // ended means the dump's closing marker was written, so the dump is complete.
    ASSERT_TRUE(dump.ended) << "dump is not complete";
    ASSERT_TRUE(dump.sections.count("backtrace"));
    // At least three frames, each with a bracketed address.
    EXPECT_GE(dump.sections.at("backtrace").size(), 3u);
    for (const auto& frame : dump.sections.at("backtrace"))
        EXPECT_NE(frame.find("[0x"), std::string::npos) << frame;
    ASSERT_TRUE(dump.sections.count("registers"));
#if defined(__x86_64__)
    const char* pc_name = "rip ";
#else
    const char* pc_name = "pc ";
#endif
    EXPECT_TRUE(std::any_of(dump.sections.at("registers").begin(),
                            dump.sections.at("registers").end(),
                            [pc_name](const std::string& l) { return l.rfind(pc_name, 0) == 0; }));
    ASSERT_TRUE(dump.sections.count("modules"));
    const auto& modules = dump.sections.at("modules");
    EXPECT_TRUE(std::any_of(modules.begin(), modules.end(), [](const std::string& l) {
        return l.find(fs::path(VESKO_CRASH_CHILD).filename().string()) != std::string::npos;
    })) << "the helper is not among the loaded modules";

    // The note is plain "key: value" lines.
    const std::string note = read_text(dumps / (stem + ".crash"));
    EXPECT_NE(note.find(std::string("reason: ") + c.reason + "\n"), std::string::npos) << note;
    EXPECT_NE(note.find(std::string("detail: ") + c.detail + "\n"), std::string::npos) << note;
    EXPECT_NE(note.find("dump: " + dump_path + "\n"), std::string::npos) << note;
    EXPECT_NE(note.find("session_id: sess-1\n"), std::string::npos) << note;
    EXPECT_NE(note.find("dag_node_id: node-7\n"), std::string::npos) << note;

    // Only segv has a fixed fault address and a faulting function that can be named, so only it is
    // symbolized.
    if (std::string(c.mode) == "segv") {
        EXPECT_EQ(dump.header.value("fault_address", ""), "0x0000000000000010");
        ASSERT_TRUE(tool_available("addr2line"))
            << "addr2line (binutils) is needed to read the backtrace";
        const auto functions = frame_functions(dump.sections.at("backtrace"), VESKO_CRASH_CHILD);
        EXPECT_TRUE(std::any_of(
            functions.begin(), functions.end(),
            [](const std::string& f) { return f.find("crash_by_segv") != std::string::npos; }))
            << "the faulting function is not in the backtrace: "
            << ::testing::PrintToString(functions);
    }
}

// Five cases. An uncaught exception and a pure-virtual call end by SIGABRT but report their own
// reasons; a stack overflow ends by SIGSEGV like a plain fault.
INSTANTIATE_TEST_SUITE_P(
    CrashChild, FatalFailure,
    ::testing::Values(FatalCase{"segv", "segv", SIGSEGV, "SIGSEGV", "os signal", "SIGSEGV"},
                      FatalCase{"abort", "abort", SIGABRT, "SIGABRT", "os signal", "SIGABRT"},
                      FatalCase{"uncaught_exception", "throw", SIGABRT, "terminate",
                                "std::exception: boom from crash_child", "terminate"},
                      FatalCase{"pure_virtual_call", "purecall", SIGABRT, "purecall",
                                "pure virtual function call", "purecall"},
                      FatalCase{"stack_overflow", "overflow", SIGSEGV, "SIGSEGV", "os signal",
                                "SIGSEGV"}),
    [](const ::testing::TestParamInfo<FatalCase>& info) { return std::string(info.param.name); });

TEST(CrashChild, TwoThreadsFailingAtOnceGiveOneDump) {
    // Three rounds, because a race between the two threads may not show in a single run.
    for (int round = 0; round < 3; ++round) {
        TempDir work;
        const fs::path dumps = work / "dumps";
        const fs::path log = work / "logs" / "agent-1.log";
        const ChildResult child = run_child({"two-threads", dumps.string(), "triage"}, work.path(),
                                            {{"VESKO_TRACE_LOG", log.string()}});
        ASSERT_TRUE(child.signalled_with(SIGSEGV)) << "status " << child.status << " " << child.err;
        // Both threads fault, but only one FATAL line is written, and the single dump names one of
        // the two threads.
        EXPECT_EQ(count_of(read_text(log), "[crash] FATAL "), 1u) << read_text(log);
        const std::vector<std::string> names = names_in(dumps);
        ASSERT_EQ(with_suffix(names, ".dmp").size(), 1u) << ::testing::PrintToString(names);
        ASSERT_EQ(with_suffix(names, ".crash").size(), 1u) << ::testing::PrintToString(names);
        ASSERT_EQ(with_suffix(names, ".json").size(), 1u) << ::testing::PrintToString(names);
        const Dump dump = parse_dump(read_text(dumps / with_suffix(names, ".dmp")[0]));
        EXPECT_TRUE(dump.ended);
        const std::string thread = dump.header.value("thread_name", "");
        EXPECT_TRUE(thread == "crash_child.a" || thread == "crash_child.b") << thread;
    }
}

TEST(CrashChild, TheTraceLogGetsTheFatalLineAndTheDumpPath) {
    TempDir work;
    const fs::path dumps = work / "dumps";
    const fs::path log = work / "logs" / "agent-1.log";
    const ChildResult child = run_child({"segv", dumps.string(), "triage"}, work.path(),
                                        {{"VESKO_TRACE_LOG", log.string()}});
    ASSERT_TRUE(child.signalled_with(SIGSEGV)) << child.err;
    const std::vector<std::string> dmp = with_suffix(names_in(dumps), ".dmp");
    ASSERT_EQ(dmp.size(), 1u);
    const std::string dump_path = (dumps / dmp[0]).string();
    const std::string text = read_text(log);
    // The FATAL line has the reason, the detail and the correlation context, which holds only the
    // trace, run, span, tool, agent and mcp ids.
    const std::string fatal =
        "[crash] FATAL SIGSEGV: os signal trace=0123456789abcdef0123456789abcdef run=run-2 "
        "span=0123456789abcdef tool=toolu_4 agent=agent-5 mcp=mcp-6\n";
    EXPECT_EQ(count_of(text, fatal), 1u) << text;
    EXPECT_EQ(count_of(text, "[crash] dump written: " + dump_path + "\n"), 1u) << text;
    // The FATAL line is written before the dump-written line.
    EXPECT_LT(text.find("[crash] FATAL "), text.find("[crash] dump written: "));
    EXPECT_NE(
        read_text(dump_path + ".json").find("  \"trace_log_path\": \"" + log.string() + "\",\n"),
        std::string::npos);
}

// After writing its evidence, segv-hang hangs. The child must still die of SIGSEGV, well inside
// run_child's 60 s deadline.
TEST(CrashChild, AHangAfterTheEvidenceStillEndsTheProcessWithTheSignal) {
    TempDir work;
    const fs::path dumps = work / "dumps";
    const fs::path log = work / "logs" / "agent-1.log";
    const auto start = std::chrono::steady_clock::now();
    const ChildResult child = run_child({"segv-hang", dumps.string(), "triage"}, work.path(),
                                        {{"VESKO_TRACE_LOG", log.string()}});
    ASSERT_TRUE(child.signalled_with(SIGSEGV)) << child.status << " " << child.err;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    const std::vector<std::string> names = names_in(dumps);
    ASSERT_EQ(with_suffix(names, ".dmp").size(), 1u) << ::testing::PrintToString(names);
    EXPECT_EQ(with_suffix(names, ".crash").size(), 1u);
    EXPECT_TRUE(parse_dump(read_text(dumps / with_suffix(names, ".dmp")[0])).ended);
}

TEST(CrashChild, OnDemandDumpsKeepTheProcessAliveAndGetDistinctNames) {
    TempDir work;
    const fs::path dumps = work / "dumps";
    const char* reason = "worker-unknown-exc-blocking_pool.worker";
    const ChildResult child =
        run_child({"ondemand", dumps.string(), "triage", reason, reason, "NULL"}, work.path());
    ASSERT_TRUE(child.exited_zero()) << child.status << " " << child.err;
    const std::vector<std::string> lines = split_lines(child.out);
    // One path per reason, one more line, then "alive", which shows the process went on.
    ASSERT_EQ(lines.size(), 5u) << child.out;
    EXPECT_EQ(lines[4], "alive");
    const std::string prefix = (dumps / ("agent-" + std::to_string(child.pid) + "-")).string();
    // The '.' in the reason becomes '-' in the file name.
    EXPECT_EQ(lines[0].rfind(prefix + "worker-unknown-exc-blocking_pool-worker-", 0), 0u)
        << lines[0];
    EXPECT_EQ(lines[1].rfind(prefix + "worker-unknown-exc-blocking_pool-worker-", 0), 0u)
        << lines[1];
    // Two dumps with the same reason in the same second still get distinct names, as with the -3
    // form in OwnArtifactNames.
    EXPECT_NE(lines[0], lines[1]) << "a second dump in the same second replaced the first";
    EXPECT_EQ(lines[2].rfind(prefix + "crash-", 0), 0u) << lines[2];

    const std::vector<std::string> names = names_in(dumps);
    EXPECT_EQ(with_suffix(names, ".dmp").size(), 3u);
    EXPECT_EQ(with_suffix(names, ".dmp.json").size(), 3u);
    // On-demand dumps write a report but no .crash note.
    EXPECT_TRUE(with_suffix(names, ".crash").empty()) << "an on-demand dump is not a crash";
    EXPECT_TRUE(with_suffix(names, ".tmp").empty());

    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(fs::is_regular_file(lines[i])) << lines[i];
        ExpectedReport expected;
        expected.reason = i < 2 ? reason : "unknown";
        expected.pid = static_cast<std::uint64_t>(child.pid);
        expected.detail = "on-demand dump";
        expected.ids = kChildIds;
        expected.dump_path = lines[i];
        expect_report(read_text(lines[i] + ".json"), expected);
        Dump dump = parse_dump(read_text(lines[i]));
        EXPECT_EQ(dump.header.value("exception_code", ""), "0xe0000001");
        EXPECT_EQ(dump.header.value("signal", -1), 0);
        EXPECT_EQ(dump.header.value("reason", ""), i < 2 ? reason : "unknown");
        EXPECT_TRUE(dump.ended);
        EXPECT_FALSE(dump.sections["backtrace"].empty());
    }
}

// "full" detail is marked in both the dump header and the report. lines[1] shows the process's
// core size limits.
TEST(CrashChild, FullDetailMarksTheDumpAndAllowsAKernelCore) {
    TempDir work;
    const fs::path dumps = work / "dumps";
    const ChildResult child = run_child({"ondemand", dumps.string(), "full", "probe"}, work.path());
    ASSERT_TRUE(child.exited_zero()) << child.err;
    const std::vector<std::string> lines = split_lines(child.out);
    ASSERT_EQ(lines.size(), 3u) << child.out;
    EXPECT_EQ(parse_dump(read_text(lines[0])).header.value("dump_detail", ""), "full");
    EXPECT_NE(read_text(lines[0] + ".json").find("  \"dump_detail\": \"full\",\n"),
              std::string::npos);
    // "Max core file size   <soft>   <hard>   bytes": the soft limit is raised to the hard one.
    std::vector<std::string> words;
    std::string word;
    // Splits the rest of the line on spaces into words; the first two are the soft and hard
    // limits. Equal words mean the soft limit was raised to the hard one.
    for (char ch : lines[1].substr(std::string("Max core file size").size())) {
        if (ch == ' ') {
            if (!word.empty()) words.push_back(word);
            word.clear();
        } else {
            word += ch;
        }
    }
    if (!word.empty()) words.push_back(word);
    ASSERT_GE(words.size(), 2u) << lines[1];
    EXPECT_EQ(words[0], words[1]) << lines[1];
}

struct SwitchCase {
    const char* value;
    bool dumps;
};

TEST(CrashChild, DumpOffSwitch) {
    // "1", "yes" and even "false" switch dumps off; "0", "0x" and an empty value leave them on.
    const SwitchCase cases[] = {{"1", false}, {"yes", false}, {"false", false},
                                {"0", true},  {"0x", true},   {"", true}};
    for (const SwitchCase& c : cases) {
        SCOPED_TRACE(std::string("VESKO_DUMP_OFF=") + c.value);
        TempDir work;
        const fs::path dumps = work / "dumps";
        const fs::path log = work / "logs" / "agent-1.log";
        const ChildResult child =
            run_child({"ondemand", dumps.string(), "triage", "probe"}, work.path(),
                      {{"VESKO_DUMP_OFF", c.value}, {"VESKO_TRACE_LOG", log.string()}});
        ASSERT_TRUE(child.exited_zero()) << child.err;
        const std::vector<std::string> lines = split_lines(child.out);
        ASSERT_EQ(lines.size(), 3u) << child.out;
        if (c.dumps) {
            EXPECT_TRUE(fs::is_regular_file(lines[0])) << lines[0];
        } else {
            // With dumps off, the on-demand call gives an empty path.
            EXPECT_EQ(lines[0], "");
            // No dump folder is created and no [crash] line is logged.
            EXPECT_FALSE(fs::exists(dumps)) << "nothing is installed, not even the folder";
            EXPECT_EQ(count_of(read_text(log), "[crash]"), 0u) << read_text(log);
        }
    }
    // A crash with dumps off still ends with the original signal, and leaves nothing.
    TempDir work;
    const fs::path dumps = work / "dumps";
    const ChildResult child =
        run_child({"segv", dumps.string(), "triage"}, work.path(), {{"VESKO_DUMP_OFF", "1"}});
    // With dumps off, a crash still ends by SIGSEGV and leaves no folder.
    EXPECT_TRUE(child.signalled_with(SIGSEGV)) << child.status;
    EXPECT_FALSE(fs::exists(dumps));
}

// The helper installs a second time with another folder, and later dumps must land in
// work/dumps-second.
TEST(CrashChild, ASecondInstallationMovesLaterDumps) {
    TempDir work;
    const fs::path dumps = work / "dumps";
    const ChildResult child =
        run_child({"reinstall-ondemand", dumps.string(), "triage", "probe"}, work.path());
    ASSERT_TRUE(child.exited_zero()) << child.err;
    EXPECT_EQ(fs::path(split_lines(child.out).at(0)).parent_path(), work / "dumps-second");
}

TEST(CrashChild, AnUnwritableDumpFolderLeavesOnlyTheTraceLines) {
    TempDir work;
    // A plain file stands where a parent folder is needed, so the dump folder cannot be created.
    write_text(work / "blocker", "a file where the dump folder's parent should be");
    const fs::path dumps = work / "blocker" / "dumps";
    const fs::path log = work / "logs" / "agent-1.log";
    const ChildResult child = run_child({"segv", dumps.string(), "triage"}, work.path(),
                                        {{"VESKO_TRACE_LOG", log.string()}});
    ASSERT_TRUE(child.signalled_with(SIGSEGV)) << child.err;
    const std::string text = read_text(log);
    EXPECT_EQ(count_of(text, "[crash] FATAL SIGSEGV: os signal"), 1u) << text;
    // Exactly two [crash] lines: the FATAL line and the unavailable line, with no dump-written
    // line.
    EXPECT_EQ(count_of(text, "[crash] dump unavailable (see OS core/WER)\n"), 1u) << text;
    EXPECT_EQ(count_of(text, "[crash]"), 2u) << text;
    // Nothing else is created in work; run_child removes its own capture files.
    EXPECT_EQ(names_in(work.path()), (std::vector<std::string>{"blocker", "logs"}));
}

TEST(CrashChild, DumpFolderComesFromTheEnvironmentWhenNotGiven) {
    TempDir work;
    const fs::path dumps = work / "from-env";
    // "-" as the folder argument makes the helper take the folder from VESKO_DUMP_DIR.
    const ChildResult child = run_child({"ondemand", "-", "triage", "probe"}, work.path(),
                                        {{"VESKO_DUMP_DIR", dumps.string()}});
    ASSERT_TRUE(child.exited_zero()) << child.err;
    EXPECT_EQ(fs::path(split_lines(child.out).at(0)).parent_path(), dumps);
}

// ---------------------------------------------------------------------------
// Rotation

fs::path own_name(const fs::path& dir, int n, const char* ext) {
    // Builds agent-100-test- with a fixed stamp whose last two digits are n, a form
    // is_own_artifact_name accepts.
    char name[96];
    std::snprintf(name, sizeof name, "agent-100-test-20260101-0000%02d%s", n, ext);
    return dir / name;
}

// Backdates the modification time by age_seconds; rotation keeps the newest by this time.
void make_file(const fs::path& path, int age_seconds) {
    write_text(path, "x");
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(age_seconds));
}

struct LimitCase {
    // The value of VESKO_DUMP_MAX_FILES and how many of the ten artefacts must remain.
    const char* value;  // nullptr: unset
    int kept;
};

TEST(CrashRotation, KeepsTheNewestAndDeletesTheRestWithTheirReports) {
    // "3" keeps 3 and "5 files" keeps 5. Zero, "10001", "abc", unset and "-2" all keep 8.
    const LimitCase cases[] = {{"3", 3},       {"0", 8},     {"10001", 8}, {"abc", 8},
                               {"5 files", 5}, {nullptr, 8}, {"-2", 8}};
    for (const LimitCase& c : cases) {
        SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
        ScopedEnv limit("VESKO_DUMP_MAX_FILES", c.value);
        TempDir dir;
        // Ten artefacts, the first the newest; every fourth is a crash note.
        std::vector<fs::path> files;
        for (int i = 0; i < 10; ++i) {
            // i = 3 and 7 are .crash notes; they count toward the limit like dumps.
            const fs::path f = own_name(dir.path(), i, i % 4 == 3 ? ".crash" : ".dmp");
            // Age grows with i: file 0 is 10 s old and the newest, file 9 is 100 s old and the
            // oldest.
            make_file(f, 10 + i * 10);
            make_file(f.string() + ".json", 10 + i * 10);
            files.push_back(f);
        }
        vesko::crash::rotate_dump_files(dir.str());
        for (int i = 0; i < 10; ++i) {
            // With 3 kept, files 0 to 2 stay with their reports and files 3 to 9 go with theirs.
            const bool keep = i < c.kept;
            EXPECT_EQ(fs::exists(files[i]), keep) << files[i];
            EXPECT_EQ(fs::exists(files[i].string() + ".json"), keep) << files[i];
        }
    }
}

TEST(CrashRotation, TouchesOnlyItsOwnArtefacts) {
    ScopedEnv limit("VESKO_DUMP_MAX_FILES", "1");
    TempDir dir;
    const fs::path newest = own_name(dir.path(), 0, ".dmp");
    make_file(newest, 10);
    make_file(newest.string() + ".json", 10);
    // Names rotation must not touch: another prefix, a pid that is not a number, an upper-case
    // extension, a short stamp, an extra suffix, an empty pid, and a report without its dump.
    const std::vector<fs::path> foreign = {
        dir / "core.dmp",
        dir / "agent-x.dmp",
        dir / "agent-100-test-20260101-000001.DMP",
        dir / "notes.crash",
        dir / "agent-100-test-2026.dmp",
        dir / "agent-100-test-20260101-000002.dmp.bak",
        dir / "agent--test-20260101-000003.dmp",
        dir / "agent-100-y-20200101-000000.dmp.json",  // a report without its dump
    };
    for (const auto& f : foreign) make_file(f, 1000);
    // A directory with an own-looking name must also be left alone.
    const fs::path folder = dir / "agent-100-dir-20260101-000004.dmp";
    fs::create_directory(folder);
    const fs::path old_own = own_name(dir.path(), 5, ".dmp");
    // Older than newest, so with a limit of 1 it is removed.
    make_file(old_own, 500);
    vesko::crash::rotate_dump_files(dir.str());
    EXPECT_TRUE(fs::exists(newest));
    EXPECT_TRUE(fs::exists(newest.string() + ".json")) << "a report whose dump stays is kept";
    EXPECT_FALSE(fs::exists(old_own));
    for (const auto& f : foreign) EXPECT_TRUE(fs::exists(f)) << f;
    EXPECT_TRUE(fs::is_directory(folder));
}

TEST(CrashRotation, ADumpAndItsNoteCountAsOneArtefact) {
    ScopedEnv limit("VESKO_DUMP_MAX_FILES", "2");
    TempDir dir;
    // Each stem gets a dump, a note and a report, each of the three stems older than the last.
    for (int i = 0; i < 3; ++i) {
        make_file(own_name(dir.path(), i, ".dmp"), 10 + i * 10);
        make_file(own_name(dir.path(), i, ".crash"), 10 + i * 10);
        make_file(own_name(dir.path(), i, ".dmp.json"), 10 + i * 10);
    }
    vesko::crash::rotate_dump_files(dir.str());
    // With a limit of 2, only the oldest stem's three files go, leaving six.
    EXPECT_EQ(names_in(dir.path()).size(), 6u) << ::testing::PrintToString(names_in(dir.path()));
    EXPECT_FALSE(fs::exists(own_name(dir.path(), 2, ".dmp")));
    EXPECT_FALSE(fs::exists(own_name(dir.path(), 2, ".crash")));
    EXPECT_FALSE(fs::exists(own_name(dir.path(), 2, ".dmp.json")));
}

TEST(CrashRotation, AMissingFolderIsNotAnError) {
    EXPECT_NO_THROW(vesko::crash::rotate_dump_files("/nonexistent/vesko-dumps"));
    // Neither a missing folder nor an empty path throws.
    EXPECT_NO_THROW(vesko::crash::rotate_dump_files(""));
}

TEST(CrashChild, RotationAfterRealDumpsSparesForeignFiles) {
    TempDir work;
    const fs::path dumps = work / "dumps";
    fs::create_directories(dumps);
    // Three own dumps, 100 to 102 s old, plus two foreign files.
    for (int i = 0; i < 3; ++i) {
        make_file(own_name(dumps, i, ".dmp"), 100 + i);
        make_file(own_name(dumps, i, ".dmp.json"), 100 + i);
    }
    make_file(dumps / "minidump.dmp", 1000);
    // An upper-case extension is foreign, so this file is kept despite its age.
    make_file(dumps / "agent-100-test-20260101-000009.DMP", 1000);
    // The child writes three on-demand dumps with a limit of 2. Only its two newest dumps stay,
    // and every older own dump is removed.
    const ChildResult child = run_child({"ondemand", dumps.string(), "triage", "a", "b", "c"},
                                        work.path(), {{"VESKO_DUMP_MAX_FILES", "2"}});
    ASSERT_TRUE(child.exited_zero()) << child.err;
    const std::vector<std::string> lines = split_lines(child.out);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_FALSE(fs::exists(lines[0])) << "the oldest of the child's dumps is rotated away";
    EXPECT_FALSE(fs::exists(lines[0] + ".json"));
    EXPECT_TRUE(fs::exists(lines[1]) && fs::exists(lines[1] + ".json"));
    EXPECT_TRUE(fs::exists(lines[2]) && fs::exists(lines[2] + ".json"));
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(fs::exists(own_name(dumps, i, ".dmp")));
    EXPECT_TRUE(fs::exists(dumps / "minidump.dmp"));
    EXPECT_TRUE(fs::exists(dumps / "agent-100-test-20260101-000009.DMP"));
}

// ---------------------------------------------------------------------------
// Names, folders, texts

TEST(CrashNames, SanitizeReason) {
    const std::string sixty(60, 'r');
    // Null and empty give "crash". Each run of characters other than letters, digits, '_' and '-'
    // becomes one '-', and an existing "--" is kept. The result is capped at 40 characters: sixty
    // r's become forty.
    const struct {
        const char* in;
        std::string out;
    } cases[] = {
        {nullptr, "crash"},
        {"", "crash"},
        {"SIGSEGV", "SIGSEGV"},
        {"worker-unknown-exc-blocking_pool.worker", "worker-unknown-exc-blocking_pool-worker"},
        {"a b..c", "a-b-c"},
        {sixty.c_str(), std::string(40, 'r')},
        {"h\xC3\xA9llo", "h-llo"},
        {"...", "-"},
        {"a--b", "a--b"},
        {"../../etc/passwd", "-etc-passwd"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vesko::crash::sanitize_reason(c.in), c.out)
            << (c.in != nullptr ? c.in : "(null)");
    }
}

TEST(CrashNames, OwnArtifactNames) {
    // Own names are agent-<digits>-<reason>-<8 digits>-<6 digits>, with an optional -N suffix. The
    // extension must be exactly .dmp or .crash. A .dmp.json report, an empty or dotted reason, and
    // a non-numeric pid are refused.
    const struct {
        const char* name;
        bool own;
    } cases[] = {
        {"agent-12-SIGSEGV-20260101-120000.dmp", true},
        {"agent-12-SIGSEGV-20260101-120000.crash", true},
        {"agent-12-SIGSEGV-20260101-120000-3.dmp", true},
        {"agent-12-a-b-c-20260101-120000.dmp", true},
        {"agent-12-SIGSEGV-20260101-120000.dmp.json", false},
        {"agent-12-SIGSEGV-20260101-120000.DMP", false},
        {"agent-12-SIGSEGV-20260101-1200.dmp", false},
        {"agent-x-SIGSEGV-20260101-120000.dmp", false},
        {"agent-12--20260101-120000.dmp", false},
        {"agent-12-a.b-20260101-120000.dmp", false},
        {"core.dmp", false},
        {"agent-12.log", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vesko::crash::is_own_artifact_name(c.name), c.own) << c.name;
}

TEST(CrashNames, ArtifactPathInTheDumpFolder) {
    TempDir dir;
    ScopedEnv env("VESKO_DUMP_DIR", dir.str().c_str());
    // The reason "a b" is sanitized to "a-b" and follows the pid in the name.
    const fs::path p = vesko::crash::make_artifact_path("a b", ".dmp");
    EXPECT_EQ(p.parent_path(), dir.path());
    const std::string name = p.filename().string();
    EXPECT_EQ(name.rfind("agent-" + std::to_string(getpid()) + "-a-b-", 0), 0u) << name;
    EXPECT_TRUE(vesko::crash::is_own_artifact_name(name)) << name;
}

TEST(CrashNames, ResolveDumpDir) {
    std::error_code ec;
    const std::string cwd_default = (fs::current_path(ec) / ".vesko" / "trace").string();
    // Precedence, as the cases show. VESKO_DUMP_DIR comes first, then the trace log's folder if
    // the log path has one, then VESKO_HOME/trace. After those come USERPROFILE, then HOME, each
    // with .vesko/trace, and last the working folder. Empty values count as unset.
    const struct {
        const char* name;
        std::map<std::string, const char*> env;
        std::string expected;
    } cases[] = {
        {"dump dir", {{"VESKO_DUMP_DIR", "/d"}, {"VESKO_HOME", "/vh"}}, "/d"},
        {"beside the trace log",
         {{"VESKO_TRACE_LOG", "/logs/agent-1.log"}, {"VESKO_HOME", "/vh"}},
         "/logs"},
        {"bare log name falls through",
         {{"VESKO_TRACE_LOG", "agent-1.log"}, {"VESKO_HOME", "/vh"}},
         "/vh/trace"},
        {"user profile", {{"USERPROFILE", "/up"}, {"HOME", "/h"}}, "/up/.vesko/trace"},
        {"home", {{"HOME", "/h"}}, "/h/.vesko/trace"},
        {"empty values are unset", {{"VESKO_DUMP_DIR", ""}, {"HOME", "/h"}}, "/h/.vesko/trace"},
        {"nothing", {}, cwd_default},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<ScopedEnv>> scope;
        // All five variables are set or cleared for every case, so the host's environment cannot
        // change the result.
        for (const char* var :
             {"VESKO_DUMP_DIR", "VESKO_TRACE_LOG", "VESKO_HOME", "USERPROFILE", "HOME"}) {
            auto it = c.env.find(var);
            scope.push_back(
                std::make_unique<ScopedEnv>(var, it == c.env.end() ? nullptr : it->second));
        }
        EXPECT_EQ(vesko::crash::resolve_dump_dir(), c.expected);
    }
}

TEST(CrashText, JsonEscapeTruncated) {
    const std::string long_detail(2000, 'd');
    const std::string exact(1024, 'e');
    const struct {
        // Longer input is cut to the limit plus a marker, backing off so no character is split:
        // with a limit of 2, "a" plus a 2-byte character keeps only "a". Input exactly at the
        // limit gets no marker.
        const char* name;
        std::string in;
        std::size_t limit;
        std::string out;
    } cases[] = {
        {"plain", "plain", 10, "\"plain\""},
        {"empty", "", 10, "\"\""},
        {"specials",
         std::string("a\tb\"c\\d\x01"
                     "e"),
         100, "\"a\\tb\\\"c\\\\d\\u0001e\""},
        {"control letters", "\b\f\n\r", 10, "\"\\b\\f\\n\\r\""},
        {"other controls", std::string("\x1f\x00", 2), 10, "\"\\u001f\\u0000\""},
        {"del and utf-8 kept", "\x7f\xC3\xA9", 10, "\"\x7f\xC3\xA9\""},
        {"cut with marker", long_detail, 1024, "\"" + std::string(1024, 'd') + "...[truncated]\""},
        {"exact limit, no marker", exact, 1024, "\"" + exact + "\""},
        {"cut backs off to a character boundary", "a\xC3\xA9", 2, "\"a...[truncated]\""},
        {"invalid bytes repaired", "x\xFFy", 10, "\"x\xEF\xBF\xBDy\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vesko::crash::json_escape_truncated(c.in, c.limit), c.out) << c.name;
}

TEST(CrashText, FormatCorrelationContext) {
    {
        vesko::trace::ContextScope scope(vesko::trace::TraceContext{});
        // With an empty context the text is empty, with no leading space.
        EXPECT_EQ(vesko::crash::format_correlation_context(), "");
    }
    vesko::trace::TraceContext ids;
    ids.session_id = "S";
    ids.run_id = "R";
    ids.parent_run_id = "P";
    ids.trace_id = "T";
    ids.span_id = "SP";
    ids.traj_id = "J";
    ids.tool_use_id = "U";
    ids.agent_id = "A";
    ids.mcp_server = "M";
    ids.dag_node_id = "D";
    vesko::trace::ContextScope scope(ids);
    // Only six ids appear, in this order and each with a leading space; session, parent run, traj
    // and dag node ids are left out.
    EXPECT_EQ(vesko::crash::format_correlation_context(),
              " trace=T run=R span=SP tool=U agent=A mcp=M");
}

TEST(CrashText, DescribeCurrentException) {
    // Outside a catch block there is no active exception to describe.
    EXPECT_EQ(vesko::crash::describe_current_exception(), "non-C++ / no active exception");
    try {
        throw std::runtime_error("disk full");
    } catch (...) {
        EXPECT_EQ(vesko::crash::describe_current_exception(), "std::exception: disk full");
    }
    try {
        throw "plain text";
    } catch (...) {
        // A thrown string literal is described by its text.
        EXPECT_EQ(vesko::crash::describe_current_exception(), "char*: plain text");
    }
    try {
        throw 42;
    } catch (...) {
        // Any other type gets only a generic description.
        EXPECT_EQ(vesko::crash::describe_current_exception(),
                  "unknown C++ exception (not derived from std::exception)");
    }
}

TEST(CrashText, CivilTime) {
    const struct {
        std::int64_t seconds;
        const char* iso;
        // Covers the epoch itself, a leap day in a year divisible by 400, a year's last second,
        // the day after February in a century year, and a second before the epoch.
        const char* stamp;
    } cases[] = {
        {0, "1970-01-01T00:00:00Z", "19700101-000000"},
        {951782400, "2000-02-29T00:00:00Z", "20000229-000000"},
        {1767225599, "2025-12-31T23:59:59Z", "20251231-235959"},
        {4107542400, "2100-03-01T00:00:00Z", "21000301-000000"},
        {-1, "1969-12-31T23:59:59Z", "19691231-235959"},
    };
    for (const auto& c : cases) {
        const vesko::crash::CivilTime t = vesko::crash::civil_time(c.seconds);
        // 20 ISO characters and 15 stamp characters, each plus the terminating NUL.
        char iso[21];
        char stamp[16];
        vesko::crash::format_iso_utc(t, iso);
        vesko::crash::format_file_stamp(t, stamp);
        EXPECT_STREQ(iso, c.iso) << c.seconds;
        EXPECT_STREQ(stamp, c.stamp) << c.seconds;
    }
}

// ---------------------------------------------------------------------------
// Reports written in this process

TEST(CrashReport, ExactLayoutWithTracePathAndNullReason) {
    TempDir dir;
    ScopedEnv log("VESKO_TRACE_LOG", "/logs/agent-7.log");
    vesko::trace::TraceContext ids;
    ids.session_id = "s\"1";
    // 300 bytes, cut to 256 plus the marker.
    ids.dag_node_id = std::string(300, 'n');
    vesko::trace::ContextScope scope(ids);
    const std::string dump = (dir / "agent-1-x-20260101-000000.dmp").string();
    // 12 bytes of text come first: "tab", a tab, "here", a space, a backslash, a space and 0x01.
    // The 1024-byte cut therefore leaves 1012 'z'.
    const std::string detail = std::string("tab\there \\ \x01") + std::string(2000, 'z');
    // A null reason is reported as "unknown". The trace log path comes from VESKO_TRACE_LOG.
    vesko::crash::write_triage_report(dump, nullptr, detail);

    ExpectedReport expected;
    expected.reason = "unknown";
    expected.pid = static_cast<std::uint64_t>(getpid());
    expected.detail = detail;
    expected.ids.session_id = "s\"1";
    expected.ids.dag_node_id = std::string(300, 'n');
    expected.trace_log_path = "/logs/agent-7.log";
    expected.dump_path = dump;
    const std::string text = read_text(dump + ".json");
    // expect_report escapes without a limit; the limits show in the text itself.
    EXPECT_NE(text.find("\"detail\": \"tab\\there \\\\ \\u0001" + std::string(1024 - 12, 'z') +
                        "...[truncated]\",\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\"dag_node_id\": \"" + std::string(256, 'n') + "...[truncated]\"\n"),
              std::string::npos);
    expected.detail = std::string("tab\there \\ \x01") + std::string(1024 - 12, 'z');
    expected.ids.dag_node_id = std::string(256, 'n');
    // With the markers taken out, the rest of the layout is as usual.
    std::string unmarked = text;
    const std::string marker = "...[truncated]";
    // Removing the markers lets expect_report, whose quoting has no limit, compare the cut values.
    for (std::size_t at; (at = unmarked.find(marker)) != std::string::npos;)
        unmarked.erase(at, marker.size());
    expect_report(unmarked, expected);
    // Only the report is written; the dump path itself is not created.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"agent-1-x-20260101-000000.dmp.json"});
}

TEST(CrashReport, NothingForAnEmptyPathOrAnUnwritableFolder) {
    EXPECT_NO_THROW(vesko::crash::write_triage_report("", "r", "d"));
    EXPECT_NO_THROW(vesko::crash::write_triage_report("/nonexistent/dir/x.dmp", "r", "d"));
    // Writing into a missing folder does not create it.
    EXPECT_FALSE(fs::exists("/nonexistent/dir"));
}

TEST(CrashReport, OnDemandDumpBeforeInstallationIsInert) {
    // This process never installs the handlers.
    EXPECT_FALSE(vesko::crash::handlers_installed());
    // Without installed handlers, an on-demand dump writes nothing and returns an empty path.
    EXPECT_EQ(vesko::crash::write_on_demand_dump("probe"), "");
    EXPECT_NO_THROW(vesko::crash::reserve_thread_stack());
}

}  // namespace

#endif  // !defined(_WIN32)

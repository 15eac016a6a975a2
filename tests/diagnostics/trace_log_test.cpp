// The trace log read back from disk. Tracing is process-wide state and the
// integer settings are cached once per process, so every scenario runs in a
// forked child (environment set, log opened, records written, _exit) and the
// parent reads the file the child left. Windows has no fork: there the child
// is this program run again on the test (child_run.hpp).
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "diagnostics/redaction.hpp"
#include "diagnostics/trace.hpp"
#include "diagnostics/trace_context.hpp"
#include "os/environment.hpp"
#include "os/process.hpp"
#include "os/security.hpp"
#include "os/thread.hpp"
#include "child_run.hpp"
#include "temp_dir.hpp"
#include "windows_host.hpp"

namespace fs = std::filesystem;
using vesko::testing::read_lines;
using vesko::testing::read_text;
using vesko::testing::TempDir;
using vesko::testing::write_text;
namespace trace = vesko::trace;

namespace {

#if defined(_WIN32)
// A variable's value for the child: set (from text, or from a path, which is
// wide text here) or removed (nullptr).
struct EnvValue {
    // Implicit from nullptr so a row can write nullptr to remove a variable, the same way the
    // POSIX EnvList below does.
    EnvValue(std::nullptr_t) {}
    EnvValue(const char* text) : set(text != nullptr), value(text != nullptr ? text : "") {}
    // On Windows, fs::path::c_str() gives wide text, so a path value is turned into UTF-8 here and
    // then carried as narrow text like any other value.
    EnvValue(const wchar_t* path) : set(path != nullptr) {
        if (path != nullptr) value = vesko::testing::utf8_text(fs::path(path));
    }
    bool set = false;
    std::string value;
};
using EnvList = std::vector<std::pair<std::string, EnvValue>>;
#else
using EnvList = std::vector<std::pair<std::string, const char*>>;  // nullptr value: unset
#endif

// Every one of these is cleared in each child before that scenario's own env is applied, so
// nothing in the test runner's environment reaches a scenario. The Windows static-initialiser
// child is spawned without them too. HOME is not listed, so rows that depend on it set or remove
// it themselves.
const char* const kTraceVariables[] = {
    "VESKO_TRACE_OFF",           "VESKO_TRACE_LEVEL",          "VESKO_TRACE_LOG",
    "VESKO_HOME",                "USERPROFILE",                "VESKO_TRACE_MAX_FILES",
    "VESKO_TRACE_AREAS",         "VESKO_TRACE_EXCLUDE_AREAS",  "VESKO_TRACE_LOSSLESS",
    "VESKO_TRACE_ROTATION_BYTES", "VESKO_TRACE_AUTO_FLUSH",    "VESKO_TRACE_MAX_PER_SEC",
    "VESKO_TRACE_CRUMB_TO_HUB",  "VESKO_TRACE_FULL_PAYLOAD",
};

// Runs `body` in a forked child whose tracing variables are exactly `env`.
// Returns the child's exit status, or -1 when it did not end normally within
// 60 seconds (it is then killed). `child_pid` receives the child's pid.
#if defined(_WIN32)
int run_in_child(const EnvList& env, const std::function<int()>& body, pid_t* child_pid = nullptr) {
    // Every listed variable is first entered as removed, and env's own entries are appended after
    // those removals.
    vesko::testing::EnvOverrides overrides;
    for (const char* name : kTraceVariables) overrides.emplace_back(name, nullptr);
    for (const auto& [name, value] : env) overrides.emplace_back(name, value.set ? value.value.c_str() : nullptr);
    std::uint64_t pid = 0;
    const int status = vesko::testing::run_in_child_process(overrides, body, &pid);
    // The child's id comes back as a 64-bit number and is narrowed to pid_t for callers that put
    // it in file names and expected lines.
    if (child_pid != nullptr) *child_pid = static_cast<pid_t>(pid);
    return status;
}
#else
int run_in_child(const EnvList& env, const std::function<int()>& body, pid_t* child_pid = nullptr) {
    // Flushes all stdio streams before forking, so output still buffered in the parent is not
    // copied into the child and written twice.
    std::fflush(nullptr);
    pid_t pid = ::fork();
    // A failed fork is reported like a child that did not end normally.
    if (pid < 0) return -1;
    if (pid == 0) {
        // Unsetting every tracing variable first, then applying env, leaves the child with exactly
        // env, whatever the parent had set.
        for (const char* name : kTraceVariables) ::unsetenv(name);
        for (const auto& [name, value] : env) {
            if (value != nullptr) {
                ::setenv(name.c_str(), value, 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
        // 98 marks an escaped exception, so the parent sees a failing status instead of gtest's
        // code running inside the child. _exit skips atexit handlers, static destructors and stdio
        // flushing in the child.
        int rc = 99;
        try {
            rc = body();
        } catch (...) {
            rc = 98;
        }
        ::_exit(rc);
    }
    if (child_pid != nullptr) *child_pid = pid;
    // Polls every 5 ms with WNOHANG instead of blocking, so a hung child can be killed once the
    // 60-second deadline passes.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int status = 0;
    while (true) {
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        // After SIGKILL the blocking waitpid reaps the child so it does not linger as a zombie.
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A child killed by a signal returns -1, like a timeout, so callers only need to compare
    // against their expected exit code.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
#endif

// Opens the log named by VESKO_TRACE_LOG, as start-up does.
void open_from_env() { trace::init(trace::Tracer::instance(), "/nonexistent-fallback"); }

// Lines whose "[area] message" part is exactly `tail`.
std::size_t count_ending(const std::vector<std::string>& lines, const std::string& tail) {
    // Suffix match: the tail must end the line, so "[rot] x" in the middle of a longer message
    // does not count. Short tails like "] seen" match every area's record with that message.
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
        return l.size() >= tail.size() && l.compare(l.size() - tail.size(), tail.size(), tail) == 0;
    }));
}

bool contains(const std::vector<std::string>& lines, const std::string& needle) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(needle) != std::string::npos; });
}

std::string hex8(std::uint64_t v) {
    char buf[24];
    // "0x" and at least eight lowercase hex digits, zero-padded. For example, 4242 gives
    // "0x00001092"; wider values print in full.
    std::snprintf(buf, sizeof buf, "0x%08llx", static_cast<unsigned long long>(v));
    return buf;
}

// "YYYY-MM-DD HH:MM:SS.ffffff" with digits where digits belong.
bool is_timestamp(const std::string& ts) {
    // 'd' marks a position that must hold a digit. Every other character must match exactly, and
    // the length must be 26.
    const std::string shape = "dddd-dd-dd dd:dd:dd.dddddd";
    if (ts.size() != shape.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(ts[i])) : ts[i] != shape[i]) {
            return false;
        }
    }
    return true;
}

struct ParsedLine {
    std::string timestamp;
    std::string rest;  // everything after "] "
};

// Splits "[<timestamp>] <rest>"; the timestamp is checked separately.
bool split_line(const std::string& line, ParsedLine& out) {
    // 29 is '[' plus the 26-character timestamp plus "] ". That puts the timestamp at positions 1
    // to 26, "] " at 27 and 28, and the rest from 29 on.
    if (line.size() < 29 || line[0] != '[' || line.compare(27, 2, "] ") != 0) return false;
    out.timestamp = line.substr(1, 26);
    out.rest = line.substr(29);
    return true;
}

std::string local_date_today() {
    // Local time, because the first record's timestamp date is compared against it.
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}

void set_mtime(const fs::path& p, int seconds_ago) {
    // Moves the file's mtime back by the given seconds from the file clock's now. The pruning test
    // uses this to order logs from oldest to newest.
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(seconds_ago));
}

}  // namespace

// ---- pure functions: level words, area lists, area patterns, log names ----

TEST(TraceFacade, LevelWords) {
    // Words are matched regardless of case: trace 0, debug 1, info 2, warn or warning 3, error or
    // fatal 4. Null, empty, unknown words, a trailing space ("info ") or extra letters
    // ("warnings") all give the fallback, e.g. 7 stays 7.
    struct Row {
        const char* text;
        int fallback;
        int expected;
    } rows[] = {
        {nullptr, 3, 3}, {"", 3, 3},       {"trace", 3, 0},   {"debug", 3, 1}, {"Info", 3, 2},
        {"warn", 3, 3},  {"WARNING", 2, 3}, {"error", 3, 4},  {"FATAL", 3, 4}, {"verbose", 3, 3},
        {"info ", 7, 7}, {"warnings", 7, 7},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(trace::parse_level(r.text, r.fallback), r.expected)
            << (r.text != nullptr ? r.text : "(null)");
    }
}

TEST(TraceFacade, AreaListsAreSplitAndTrimmed) {
    using V = std::vector<std::string>;
    // Entries are trimmed of spaces, tabs, CR and LF, and empty entries are dropped. A lone ","
    // therefore gives an empty list, the same as null.
    EXPECT_EQ(trace::parse_area_list(nullptr), V{});
    EXPECT_EQ(trace::parse_area_list(""), V{});
    EXPECT_EQ(trace::parse_area_list(" rag* ,\tturn.tx\r\n,,  ,mcp"), (V{"rag*", "turn.tx", "mcp"}));
    EXPECT_EQ(trace::parse_area_list(","), V{});
}

TEST(TraceFacade, AreaPatterns) {
    // As the rows show, a trailing * matches as a prefix, and the bare prefix counts too ("rag*"
    // allows "rag"). Without *, the area must match exactly ("turn.tx" rejects "turn.txn"). A
    // non-empty include list rejects all it does not match, an exclude wins over an include, and
    // matching is case-sensitive.
    struct Row {
        std::vector<std::string> include, exclude;
        const char* area;
        bool allowed;
    } rows[] = {
        {{}, {}, "anything", true},
        {{"rag*", "turn.tx"}, {}, "rag.index.completed", true},
        {{"rag*", "turn.tx"}, {}, "rag", true},
        {{"rag*", "turn.tx"}, {}, "turn.tx", true},
        {{"rag*", "turn.tx"}, {}, "turn.txn", false},
        {{"rag*", "turn.tx"}, {}, "retrieval.provider.failed", false},
        {{"rag*", "turn.tx"}, {"rag.embedding.failed"}, "rag.embedding.failed", false},
        {{"rag*", "turn.tx"}, {"rag.embedding.failed"}, "rag.index.completed", true},
        {{}, {"*"}, "rag.index.completed", false},
        {{"*"}, {}, "x", true},
        {{"Rag*"}, {}, "rag.index", false},  // case-sensitive
    };
    for (const Row& r : rows) {
        trace::set_area_filters(r.include, r.exclude);
        EXPECT_EQ(trace::area_allowed(r.area), r.allowed) << r.area;
    }
    // Filters are process-wide, so they are reset here to keep the last row from changing later
    // tests in this process.
    trace::set_area_filters({}, {});
}

// Per the rows, an own name is "agent-", one or more digits and ".log", optionally followed by "."
// and digits only. Anything else is foreign, and the pruning test relies on this split.
TEST(TraceFacade, OwnLogNames) {
    struct Row {
        const char* name;
        bool own;
    } rows[] = {
        {"agent-123.log", true},     {"agent-1.log.1", true},     {"agent-77.log.12", true},
        {"agent-.log", false},       {"agent-12x.log", false},    {"agent-notes.txt", false},
        {"agent-5.log.bak", false},  {"agent-5.log.", false},     {"agent-5.log.1.gz", false},
        {"agent-5.logs", false},     {"xagent-5.log", false},     {"other.log", false},
        {"agent-5", false},
    };
    for (const Row& r : rows) EXPECT_EQ(trace::is_trace_log_name(r.name), r.own) << r.name;
}

// ---- the log file ----

TEST(TraceLog, LineLayoutCarriesContextIdsAndKernelThreadId) {
    TempDir dir;
    fs::path log = dir / "layout.log";
    pid_t pid = 0;
    // log.c_str() is narrow text on POSIX and wide on Windows, where EnvValue converts it. The pid
    // is captured so the parent can build the expected "pid=" slot.
    int rc = run_in_child({{"VESKO_TRACE_LOG", log.c_str()}}, [] {
        open_from_env();
        trace::TraceContext ctx;
        ctx.session_id = "sess";
        ctx.run_id = "run-1";
        ctx.trace_id = "0123456789abcdef0123456789abcdef";
        ctx.span_id = "00000000000000aa";
        ctx.tool_use_id = "toolu_9";
        ctx.agent_id = "agent-x";
        ctx.mcp_server = "files";
        ctx.dag_node_id = "node-3";
        {
            // The record inside the scope carries the ids in fixed order: trace, run, span, tool,
            // agent, mcp, dag. session_id appears nowhere in the expected line.
            trace::ContextScope scope(ctx);
            trace::log(3, "subprocess", "stage=spawn exit=1");
        }
        // A thread that installs nothing writes empty id slots; its message
        // names its own kernel thread id so the parent can check the tid slot.
        std::thread worker([] {
            trace::log(4, "worker", "tid=" + std::to_string(vesko::os::current_thread_id()));
        });
        worker.join();
        trace::log(3, "after", "scope restored");
        trace::shutdown();
        return 0;
    }, &pid);
    ASSERT_EQ(rc, 0);

    auto lines = read_lines(log);
    // One record inside the scope, one from the worker, one after the scope.
    ASSERT_EQ(lines.size(), 3u) << read_text(log);
    std::string pid_text = std::to_string(pid);
#if defined(_WIN32)
    // A Windows thread id is not the process id: the main thread's is the one
    // its records show, the same in the first and the last.
    const std::size_t main_tid_at = lines[0].find(" tid=");
    ASSERT_NE(main_tid_at, std::string::npos) << lines[0];
    // stoull with base 16 accepts the "0x" prefix that the slot prints.
    const std::uint64_t main_tid = std::stoull(lines[0].substr(main_tid_at + 5), nullptr, 16);
#else
    // On Linux the main thread's kernel thread id equals the process id.
    const std::uint64_t main_tid = static_cast<std::uint64_t>(pid);
#endif

    ParsedLine first;
    ASSERT_TRUE(split_line(lines[0], first)) << lines[0];
    EXPECT_TRUE(is_timestamp(first.timestamp)) << first.timestamp;
    // The first 10 characters of the timestamp are the local date.
    EXPECT_EQ(first.timestamp.substr(0, 10), local_date_today());
    // Level 3 is written as the word "warning".
    EXPECT_EQ(first.rest, "pid=" + pid_text + " tid=" + hex8(main_tid) +
                              " warning trace=0123456789abcdef0123456789abcdef run=run-1"
                              " span=00000000000000aa tool=toolu_9 agent=agent-x mcp=files"
                              " dag=node-3 [subprocess] stage=spawn exit=1");

    ParsedLine second;
    ASSERT_TRUE(split_line(lines[1], second)) << lines[1];
    EXPECT_TRUE(is_timestamp(second.timestamp));
    // rfind finds the message's own decimal "tid=", not the slot's hex one earlier in the line.
    std::size_t tid_at = second.rest.rfind("tid=");
    ASSERT_NE(tid_at, std::string::npos);
    std::uint64_t worker_tid = std::stoull(second.rest.substr(tid_at + 4));
    EXPECT_NE(worker_tid, main_tid);
    // Level 4 is written as "error". A thread that installed no context prints each slot as its
    // key and "=" with nothing after it.
    EXPECT_EQ(second.rest, "pid=" + pid_text + " tid=" + hex8(worker_tid) +
                               " error trace= run= span= tool= agent= mcp= dag= [worker] tid=" +
                               std::to_string(worker_tid));

    ParsedLine third;
    ASSERT_TRUE(split_line(lines[2], third));
    EXPECT_EQ(third.rest, "pid=" + pid_text + " tid=" + hex8(main_tid) +
                              " warning trace= run= span= tool= agent= mcp= dag= [after] scope restored");
}

// The log holds prompts, paths and error texts: it and its rotations are
// created owner-only, whatever the umask.
TEST(TraceLog, LogAndRotationsAreCreatedOwnerOnly) {
#if defined(_WIN32)
    if (vesko::testing::running_under_wine())
        GTEST_SKIP() << "Wine reads an access list back from the Unix mode, not from what was written";
    TempDir dir;
    fs::path log = dir / "private.log";
    // With 1048576-byte rotation, 400 records of about 4 KB (about 1.6 MB) cross one rotation, so
    // both the log and ".1" exist to be checked.
    int rc = run_in_child({{"VESKO_TRACE_LOG", log.c_str()}, {"VESKO_TRACE_ROTATION_BYTES", "1048576"}}, [] {
        open_from_env();
        const std::string line(4096, 'x');
        for (int i = 0; i < 400; ++i) trace::log(3, "area", line);  // past one rotation
        trace::shutdown();
        return 0;
    });
    ASSERT_EQ(rc, 0);
    for (const fs::path& p : {log, fs::path(log.string() + ".1")}) {
        ASSERT_TRUE(fs::exists(p)) << p;
        const vesko::os::OwnerOnlyCheck check = vesko::os::check_owner_only(vesko::testing::utf8_text(p));
        EXPECT_EQ(check.error, 0) << p;
        EXPECT_EQ(check.verdict, vesko::os::OwnerOnlyVerdict::owner_only) << p;
    }
#else
    TempDir dir;
    fs::path log = dir / "private.log";
    int rc = run_in_child({{"VESKO_TRACE_LOG", log.c_str()}, {"VESKO_TRACE_ROTATION_BYTES", "1048576"}}, [] {
        ::umask(0);
        open_from_env();
        const std::string line(4096, 'x');
        for (int i = 0; i < 400; ++i) trace::log(3, "area", line);  // past one rotation
        trace::shutdown();
        return 0;
    });
    ASSERT_EQ(rc, 0);
    for (const fs::path& p : {log, fs::path(log.string() + ".1")}) {
        ASSERT_TRUE(fs::exists(p)) << p;
        // fs::perms::mask keeps only the permission bits, which must be exactly owner read and
        // write.
        EXPECT_EQ(fs::status(p).permissions() & fs::perms::mask, fs::perms::owner_read | fs::perms::owner_write) << p;
    }
#endif
}

// A registered secret (a session's credential) is masked in every record,
// whatever text carries it; once no scope holds it, it is not.
TEST(TraceLog, RegisteredSecretsAreMaskedInEveryRecord) {
    TempDir dir;
    fs::path log = dir / "masked.log";
    int rc = run_in_child({{"VESKO_TRACE_LOG", log.c_str()}}, [] {
        open_from_env();
        {
            // The secret is registered only while scope lives. The first record is written inside
            // it, the second after it.
            vesko::redaction::SecretScope scope;
            scope.add("plain-looking-credential-42");
            trace::log(3, "engine", "provider said: invalid key plain-looking-credential-42 (http 401)");
        }
        trace::log(3, "engine", "later: plain-looking-credential-42");
        trace::shutdown();
        return 0;
    });
    ASSERT_EQ(rc, 0);
    auto lines = read_lines(log);
    ASSERT_EQ(lines.size(), 2u) << read_text(log);
    EXPECT_NE(lines[0].find("[engine] provider said: invalid key [REDACTED] (http 401)"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("later: plain-looking-credential-42"), std::string::npos) << lines[1];
}

// Per the rows: unset stays at warning, and trace, debug and info all come out as info. An unknown
// word such as "verbose" gives the default warning, and "error" writes errors only.
TEST(TraceLog, LevelIsRaisedToInfoAndWordsSelectIt) {
    struct Row {
        const char* level;  // VESKO_TRACE_LEVEL, nullptr: unset
        std::vector<std::string> written;
    } rows[] = {
        {nullptr, {"warning", "error"}},
        {"trace", {"info", "warning", "error"}},
        {"debug", {"info", "warning", "error"}},
        {"Info", {"info", "warning", "error"}},
        {"WARNING", {"warning", "error"}},
        {"verbose", {"warning", "error"}},
        {"error", {"error"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.level != nullptr ? row.level : "(unset)");
        TempDir dir;
        fs::path log = dir / "levels.log";
        int rc = run_in_child({{"VESKO_TRACE_LOG", log.c_str()}, {"VESKO_TRACE_LEVEL", row.level}}, [] {
            open_from_env();
            // trace and debug are never enabled, whatever was asked for.
            if (trace::enabled(0) || trace::enabled(1)) return 1;
            for (int level = 0; level <= 4; ++level) {
                trace::log(level, "lvl", "level=" + std::to_string(level));
            }
            trace::log(9, "lvl", "level=9");  // out of range: written as info when it passes
            trace::shutdown();
            return 0;
        });
        ASSERT_EQ(rc, 0);
        auto lines = read_lines(log);
        std::vector<std::string> severities;
        for (const auto& l : lines) {
            if (l.find("[lvl] level=9") != std::string::npos) {
                EXPECT_NE(l.find(" info trace="), std::string::npos) << l;
                continue;
            }
            // The severity word is the token just before " trace=", found by searching back from
            // there for the previous space.
            std::size_t at = l.find(" trace=");
            std::size_t start = l.rfind(' ', at - 1);
            severities.push_back(l.substr(start + 1, at - start - 1));
        }
        EXPECT_EQ(severities, row.written);
        // Levels 0 and 1 never reach the file, even when "trace" or "debug" was asked for.
        EXPECT_FALSE(contains(lines, "[lvl] level=0"));
        EXPECT_FALSE(contains(lines, "[lvl] level=1"));
    }
}

TEST(TraceLog, TraceOffSwitch) {
    struct Row {
        const char* value;
        bool on;
    } rows[] = {{"1", false}, {"true", false}, {"yes", false}, {"false", false},
                {"0", true},  {"", true},      {"0x", true}};
    // The child returns 10 or 11 to carry enabled(4) out to the parent. As the rows show, "1",
    // "true", "yes" and even "false" turn tracing off, while "0", empty and "0x" leave it on.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.value);
        TempDir dir;
        fs::path log = dir / "off.log";
        int rc = run_in_child({{"VESKO_TRACE_LOG", log.c_str()}, {"VESKO_TRACE_OFF", row.value}}, [] {
            open_from_env();
            trace::log(4, "off", "probe");
            int on = trace::enabled(4) ? 10 : 11;
            trace::shutdown();
            return on;
        });
        EXPECT_EQ(rc, row.on ? 10 : 11);
        // When tracing is off, no log file is created at all.
        EXPECT_EQ(fs::exists(log), row.on);
        if (row.on) {
            EXPECT_TRUE(contains(read_lines(log), "[off] probe"));
        }
    }
}

TEST(TraceLog, AreaFiltersFromEnvironment) {
    TempDir dir;
    fs::path log = dir / "areas.log";
    // Of the six areas written, three pass: "rag.index.completed" and "rag" by the prefix, and
    // "turn.tx" exactly. "turn.txn" and "retrieval.provider.failed" match no include, and
    // "rag.embedding.failed" is excluded.
    int rc = run_in_child({{"VESKO_TRACE_LOG", log.c_str()},
                           {"VESKO_TRACE_AREAS", "rag*, turn.tx"},
                           {"VESKO_TRACE_EXCLUDE_AREAS", "rag.embedding.failed"}},
                          [] {
                              open_from_env();
                              for (const char* area : {"rag.index.completed", "turn.tx", "turn.txn",
                                                       "retrieval.provider.failed",
                                                       "rag.embedding.failed", "rag"}) {
                                  trace::log(3, area, "x");
                              }
                              trace::shutdown();
                              return 0;
                          });
    ASSERT_EQ(rc, 0);
    auto lines = read_lines(log);
    EXPECT_EQ(lines.size(), 3u);
    EXPECT_EQ(count_ending(lines, "[rag.index.completed] x"), 1u);
    EXPECT_EQ(count_ending(lines, "[turn.tx] x"), 1u);
    EXPECT_EQ(count_ending(lines, "[rag] x"), 1u);

    fs::path silent = dir / "silent.log";
    // An exclude of "*" with no include silences every area, error records included.
    rc = run_in_child({{"VESKO_TRACE_LOG", silent.c_str()}, {"VESKO_TRACE_EXCLUDE_AREAS", "*"}}, [] {
        open_from_env();
        trace::log(4, "any", "x");
        trace::log(3, "other", "y");
        trace::shutdown();
        return 0;
    });
    ASSERT_EQ(rc, 0);
    EXPECT_TRUE(read_lines(silent).empty());
}

TEST(TraceLog, PerAreaRateLimit) {
    auto scenario = [] {
        open_from_env();
        // The level is set to info so the level-2 records are written at all. Only the first 1000
        // info records in "busy" are written. The warnings and errors logged after that bucket is
        // used up still all appear.
        for (int i = 0; i < 1005; ++i) trace::log(2, "busy", "info");
        for (int i = 0; i < 10; ++i) trace::log(3, "busy", "warn");
        for (int i = 0; i < 2; ++i) trace::log(4, "busy", "error");
        for (int i = 0; i < 5; ++i) trace::log(2, "quiet", "info");
        trace::shutdown();
        return 0;
    };
    TempDir dir;
    fs::path limited = dir / "limited.log";
    ASSERT_EQ(run_in_child({{"VESKO_TRACE_LOG", limited.c_str()}, {"VESKO_TRACE_LEVEL", "info"}}, scenario), 0);
    auto lines = read_lines(limited);
    EXPECT_EQ(count_ending(lines, "[busy] info"), 1000u);  // the 1001st and later dropped
    EXPECT_EQ(count_ending(lines, "[busy] warn"), 10u);
    EXPECT_EQ(count_ending(lines, "[busy] error"), 2u);
    EXPECT_EQ(count_ending(lines, "[quiet] info"), 5u);  // buckets are per area

    fs::path lossless = dir / "lossless.log";
    // VESKO_TRACE_LOSSLESS=1 turns the per-area limit off, so all 1005 info records are written.
    ASSERT_EQ(run_in_child({{"VESKO_TRACE_LOG", lossless.c_str()},
                            {"VESKO_TRACE_LEVEL", "info"},
                            {"VESKO_TRACE_LOSSLESS", "1"}},
                           scenario),
              0);
    EXPECT_EQ(count_ending(read_lines(lossless), "[busy] info"), 1005u);
}

TEST(TraceLog, AreasBeyondTheTableShareTheOverflowBucket) {
    TempDir dir;
    fs::path log = dir / "overflow.log";
    int rc = run_in_child({{"VESKO_TRACE_LOG", log.c_str()},
                           {"VESKO_TRACE_LEVEL", "info"},
                           {"VESKO_TRACE_MAX_PER_SEC", "3"}},
                          [] {
                              open_from_env();
                              // Fills the per-area table with distinct areas a0, a1, ... at one
                              // record each, under a limit of 3 per area.
                              for (std::size_t i = 0; i < trace::kRateTableKeys; ++i) {
                                  trace::log(2, "a" + std::to_string(i), "seen");
                              }
                              // The five late areas find no free slot and share one overflow
                              // bucket of 3, so late1 to late3 are written and late4 and late5 are
                              // dropped.
                              for (int i = 1; i <= 5; ++i) trace::log(2, "late" + std::to_string(i), "new");
                              for (int i = 0; i < 3; ++i) trace::log(2, "a0", "again");
                              trace::shutdown();
                              return 0;
                          });
    ASSERT_EQ(rc, 0);
    auto lines = read_lines(log);
    EXPECT_EQ(count_ending(lines, "] seen"), trace::kRateTableKeys);
    // Five new areas, one shared bucket of three.
    EXPECT_EQ(count_ending(lines, "] new"), 3u);
    EXPECT_TRUE(contains(lines, "[late1] new"));
    EXPECT_FALSE(contains(lines, "[late4] new"));
    // An area already in the table keeps its own bucket: two more fit in a0's window.
    EXPECT_EQ(count_ending(lines, "[a0] again"), 2u);
}

TEST(TraceLog, SizeRotationMovesTheFullFileAside) {
    // 1000 bytes asked for; the minimum of 1 MiB applies.
    TempDir dir;
    // About 3000 records of about 1 KB, roughly 3 MB in all, fill the active file, ".1" and ".2"
    // at 1 MiB each, leaving no ".3".
    fs::path log = dir / "rot.log";
    const int records = 3000;
    int rc = run_in_child({{"VESKO_TRACE_LOG", log.c_str()}, {"VESKO_TRACE_ROTATION_BYTES", "1000"}}, [&] {
        open_from_env();
        std::string pad(900, 'p');
        for (int i = 0; i < records; ++i) trace::log(3, "rot", "n=" + std::to_string(i) + " " + pad);
        trace::shutdown();
        return 0;
    });
    ASSERT_EQ(rc, 0);
    ASSERT_TRUE(fs::exists(log));
    ASSERT_TRUE(fs::exists(dir / "rot.log.1"));
    ASSERT_TRUE(fs::exists(dir / "rot.log.2"));
    EXPECT_FALSE(fs::exists(dir / "rot.log.3"));  // about 3 MB in 1 MiB files

    // Oldest records in the highest number, newest in the active file, nothing lost.
    std::vector<int> order;
    // Reads from oldest (".2") to newest (the active file). The record numbers must run 0 to 2999
    // in order, so nothing was lost or reordered across a move.
    for (const fs::path& p : {dir / "rot.log.2", dir / "rot.log.1", log}) {
        EXPECT_LE(fs::file_size(p), 1048576u) << p;
        for (const auto& l : read_lines(p)) {
            std::size_t at = l.find("[rot] n=");
            ASSERT_NE(at, std::string::npos);
            order.push_back(std::stoi(l.substr(at + 8)));
        }
    }
    ASSERT_EQ(order.size(), static_cast<std::size_t>(records));
    for (int i = 0; i < records; ++i) ASSERT_EQ(order[static_cast<std::size_t>(i)], i);
    // ".1" holds over a million bytes. That shows it was moved at the 1 MiB minimum, not at the
    // 1000 bytes asked for.
    EXPECT_GT(fs::file_size(dir / "rot.log.1"), 1000000u);  // moved aside when full
}

TEST(TraceLog, RotationsBeyondTheFileLimitAreDropped) {
    TempDir dir;
    fs::path log = dir / "agent-42.log";
    int rc = run_in_child({{"VESKO_TRACE_LOG", log.c_str()},
                           {"VESKO_TRACE_ROTATION_BYTES", "1048576"},
                           {"VESKO_TRACE_MAX_FILES", "2"}},
                          [] {
                              open_from_env();
                              std::string pad(1000, 'q');
                              // 5200 records of about 1.1 KB, roughly 5.7 MB, would need more than
                              // two rotations. With VESKO_TRACE_MAX_FILES=2 only ".1" and ".2"
                              // remain.
                              for (int i = 0; i < 5200; ++i) {
                                  trace::log(3, "rot", "n=" + std::to_string(i) + " " + pad);
                              }
                              trace::shutdown();
                              return 0;
                          });
    ASSERT_EQ(rc, 0);
    EXPECT_TRUE(fs::exists(log));
    EXPECT_TRUE(fs::exists(dir / "agent-42.log.1"));
    EXPECT_TRUE(fs::exists(dir / "agent-42.log.2"));
    EXPECT_FALSE(fs::exists(dir / "agent-42.log.3"));
    auto first_n = [](const fs::path& p) {
        auto lines = read_lines(p);
        return lines.empty() ? -1 : std::stoi(lines[0].substr(lines[0].find("[rot] n=") + 8));
    };
    EXPECT_LT(first_n(dir / "agent-42.log.2"), first_n(dir / "agent-42.log.1"));
    EXPECT_LT(first_n(dir / "agent-42.log.1"), first_n(log));
    // The first record left in ".2" is past 0, so the earliest records went with the dropped
    // rotation. -1 here would mean ".2" was empty.
    EXPECT_GT(first_n(dir / "agent-42.log.2"), 0);  // the oldest rotation was dropped
}

TEST(TraceLog, FailuresToRotateOrOpenNeverReachTheCaller) {
    TempDir dir;
    // The rotation target is a non-empty directory: the file cannot be moved
    // aside, so it keeps growing and no record is lost.
    fs::path log = dir / "stuck.log";
    // Creating "keep" makes "stuck.log.1" a non-empty directory where the rotation would go.
    write_text(dir / "stuck.log.1" / "keep", "x");
    int rc = run_in_child({{"VESKO_TRACE_LOG", log.c_str()},
                           {"VESKO_TRACE_ROTATION_BYTES", "1048576"},
                           {"VESKO_TRACE_MAX_FILES", "1"}},
                          [] {
                              open_from_env();
                              std::string pad(1000, 'r');
                              // About 2.5 MB of records, more than two rotations' worth. Every
                              // record must still be in stuck.log, and "keep" must be untouched.
                              for (int i = 0; i < 2500; ++i) trace::log(3, "rot", pad);
                              trace::shutdown();
                              return 0;
                          });
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(count_ending(read_lines(log), "[rot] " + std::string(1000, 'r')), 2500u);
    EXPECT_TRUE(fs::exists(dir / "stuck.log.1" / "keep"));

    // The log path is a directory: nothing can be written, emit still returns.
    fs::path not_a_file = dir / "a-directory";
    fs::create_directories(not_a_file);
    // Here the log path itself is a directory. The child must still reach return 0, not throw (98)
    // or crash (-1), through log, flush and shutdown.
    rc = run_in_child({{"VESKO_TRACE_LOG", not_a_file.c_str()}}, [] {
        open_from_env();
        for (int i = 0; i < 10; ++i) trace::log(4, "lost", "error record");
        trace::Tracer::instance().flush();
        trace::shutdown();
        return 0;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(fs::is_directory(not_a_file));
}

TEST(TraceLog, PruningKeepsTheNewestOwnLogsOnly) {
    TempDir dir;
    fs::path trace_dir = dir / "home" / "trace";
    // Our own logs, oldest first.
    const char* own[] = {"agent-101.log", "agent-102.log",   "agent-103.log", "agent-104.log",
                         "agent-105.log", "agent-106.log.1", "agent-106.log"};
    // Ages run from 1000 seconds down to 400 in steps of 100, so agent-101.log is the oldest. The
    // two agent-106 files count as separate logs.
    int age = 1000;
    for (const char* name : own) {
        write_text(trace_dir / name, "old\n");
        set_mtime(trace_dir / name, age);
        age -= 100;
    }
    // Foreign files, all older than any log: never touched.
    const char* foreign[] = {"agent-notes.txt", "agent-12x.log", "agent-5.log.bak", "agent-.log",
                             "other.log",       "agent-9.log.1.gz"};
    for (const char* name : foreign) {
        write_text(trace_dir / name, "keep\n");
        // Foreign files are older than every own log, so age alone would pick them first. Their
        // name is what keeps them.
        set_mtime(trace_dir / name, 5000);
    }
    fs::create_directories(trace_dir / "agent-2.log");  // our name, but not a regular file

    pid_t pid = 0;
    std::string home = (dir / "home").string();
    // Only VESKO_HOME is set, so the child opens VESKO_HOME/trace/agent-<pid>.log and prunes that
    // directory.
    int rc = run_in_child({{"VESKO_HOME", home.c_str()}}, [] {
        open_from_env();
        trace::log(3, "start", "up");
        trace::shutdown();
        return 0;
    }, &pid);
    ASSERT_EQ(rc, 0);

    // The three oldest own logs are deleted. The four newest remain beside the log this child
    // opened.
    for (const char* name : {"agent-101.log", "agent-102.log", "agent-103.log"}) {
        EXPECT_FALSE(fs::exists(trace_dir / name)) << name;
    }
    for (const char* name : {"agent-104.log", "agent-105.log", "agent-106.log.1", "agent-106.log"}) {
        EXPECT_TRUE(fs::exists(trace_dir / name)) << name;
    }
    for (const char* name : foreign) {
        EXPECT_EQ(read_text(trace_dir / name), "keep\n") << name;
    }
    // A directory carrying an own name is not a regular file and is left in place.
    EXPECT_TRUE(fs::is_directory(trace_dir / "agent-2.log"));
    fs::path opened = trace_dir / ("agent-" + std::to_string(pid) + ".log");
    EXPECT_TRUE(contains(read_lines(opened), "[start] up"));
}

TEST(TraceLog, InitChoosesTheDefaultFile) {
    TempDir dir;
    std::string vesko_home = (dir / "vh").string();
    std::string profile = (dir / "profile").string();
    std::string home = (dir / "home").string();
    std::string fallback = (dir / "fallback").string();
    struct Row {
        const char* name;
        EnvList env;
        fs::path expected_dir;
    } rows[] = {
        {"VESKO_HOME", {{"VESKO_HOME", vesko_home.c_str()}, {"USERPROFILE", profile.c_str()}},
         dir / "vh" / "trace"},
        {"USERPROFILE", {{"USERPROFILE", profile.c_str()}, {"HOME", home.c_str()}},
         dir / "profile" / ".vesko" / "trace"},
        {"HOME", {{"HOME", home.c_str()}}, dir / "home" / ".vesko" / "trace"},
        {"fallback", {{"HOME", nullptr}}, dir / "fallback" / ".vesko" / "trace"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        pid_t pid = 0;
        // The lambda captures row and fallback by reference. It runs in the child, which has its
        // own copy of them.
        int rc = run_in_child(row.env, [&] {
            trace::init(trace::Tracer::instance(), fallback);
            std::string expected =
                (row.expected_dir / ("agent-" + std::to_string(::getpid()) + ".log")).string();
            // init also stores the chosen path in VESKO_TRACE_LOG. A missing or different value
            // fails the child with 1.
            const char* stored = std::getenv("VESKO_TRACE_LOG");
            if (stored == nullptr || expected != stored) return 1;
            trace::log(2, "init", "info is below warn");
            trace::log(3, "init", "warn");
            trace::log(4, "init", "error");
            trace::shutdown();
            return 0;
        }, &pid);
        ASSERT_EQ(rc, 0);
        auto lines = read_lines(row.expected_dir / ("agent-" + std::to_string(pid) + ".log"));
        // The default level is warning, so the info record is not written and two lines remain.
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(count_ending(lines, "[init] warn"), 1u);
        EXPECT_EQ(count_ending(lines, "[init] error"), 1u);
    }
}

TEST(TraceLog, ErrorRecordsAreInTheFileWhenEmitReturns) {
    TempDir dir;
    fs::path log = dir / "flush.log";
    int rc = run_in_child({{"VESKO_TRACE_LOG", log.c_str()}}, [] {
        open_from_env();
        trace::log(3, "flush", "warn before");
        trace::log(4, "flush", "error");
        ::_exit(0);  // no shutdown, no stdio flush at exit
        return 1;
    });
    ASSERT_EQ(rc, 0);
    auto lines = read_lines(log);
    // The warning before the error is present as well, so writing the error also pushed out what
    // was buffered before it.
    EXPECT_EQ(count_ending(lines, "[flush] warn before"), 1u);
    EXPECT_EQ(count_ending(lines, "[flush] error"), 1u);

    // With auto flush every record is in the file at once.
    fs::path eager = dir / "eager.log";
    // With VESKO_TRACE_AUTO_FLUSH=1, a lone warning is on disk before the abrupt exit.
    rc = run_in_child({{"VESKO_TRACE_LOG", eager.c_str()}, {"VESKO_TRACE_AUTO_FLUSH", "1"}}, [] {
        open_from_env();
        trace::log(3, "flush", "warn only");
        ::_exit(0);
        return 1;
    });
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(count_ending(read_lines(eager), "[flush] warn only"), 1u);
}

TEST(TraceLog, ConcurrentWritersLeaveWholeLinesAcrossRotation) {
    TempDir dir;
    fs::path log = dir / "agent-7.log";
    const int threads = 4;
    const int per_thread = 400;
    // 4 threads × 400 records of about 1 KB, roughly 1.6 MB, cross one 1 MiB rotation while the
    // threads are writing.
    int rc = run_in_child({{"VESKO_TRACE_LOG", log.c_str()}, {"VESKO_TRACE_ROTATION_BYTES", "1048576"}}, [&] {
        open_from_env();
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([t, per_thread] {
                // Each thread pads with its own letter. A line mixed from two records would fail
                // the suffix match, so every count staying at 400 shows whole lines.
                std::string pad(1000, static_cast<char>('a' + t));
                for (int i = 0; i < per_thread; ++i) trace::log(3, "w" + std::to_string(t), pad);
            });
        }
        for (auto& w : workers) w.join();
        trace::shutdown();
        return 0;
    });
    ASSERT_EQ(rc, 0);
    ASSERT_TRUE(fs::exists(dir / "agent-7.log.1"));
    std::vector<std::string> lines;
    for (const fs::path& p : {dir / "agent-7.log.1", log}) {
        auto part = read_lines(p);
        lines.insert(lines.end(), part.begin(), part.end());
    }
    // The 1600 lines are spread over ".1" and the active file, with none lost or split.
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(threads * per_thread));
    for (int t = 0; t < threads; ++t) {
        std::string tail = "[w" + std::to_string(t) + "] " + std::string(1000, static_cast<char>('a' + t));
        EXPECT_EQ(count_ending(lines, tail), static_cast<std::size_t>(per_thread)) << t;
    }
}

namespace {
// Plain globals, because the hook is a plain function pointer. The child writes its own copies of
// them, and the parent never reads them.
int hook_calls = 0;
std::string hook_seen;
void counting_hook(int level, std::string_view area, std::string_view message) {
    ++hook_calls;
    hook_seen = std::to_string(level) + "|" + std::string(area) + "|" + std::string(message);
}
}  // namespace

// The hook sees only records that pass the level and area filters and are written. After shutdown
// every level from -1 to 5 reports disabled, and neither log nor flush writes or calls the hook.
TEST(TraceLog, HookSeesWrittenRecordsAndShutdownStopsEverything) {
    TempDir dir;
    fs::path log = dir / "hook.log";
    int rc = run_in_child({{"VESKO_TRACE_LOG", log.c_str()}, {"VESKO_TRACE_EXCLUDE_AREAS", "hidden"}}, [] {
        open_from_env();
        trace::set_trace_hook(&counting_hook);
        trace::log(3, "shown", "k=v");
        // Each distinct return code names the check that failed.
        if (hook_calls != 1 || hook_seen != "3|shown|k=v") return 1;
        trace::log(2, "shown", "below level");
        trace::log(4, "hidden", "filtered");
        if (hook_calls != 1) return 2;
        trace::shutdown();
        for (int level = -1; level <= 5; ++level) {
            if (trace::enabled(level)) return 3;
        }
        trace::log(4, "shown", "after shutdown");
        if (hook_calls != 1) return 4;
        trace::Tracer::instance().flush();  // harmless while off
        return 0;
    });
    ASSERT_EQ(rc, 0);
    auto lines = read_lines(log);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(count_ending(lines, "[shown] k=v"), 1u);
}

// The static initialiser opens VESKO_TRACE_LOG before main: a fresh process
// (this test program run again, on this test alone) finds tracing on without
// calling init, writes one record and exits.
TEST(TraceLog, StaticInitialiserOpensTheLogBeforeMain) {
    // The marker variable is set only in the process this test starts below, so this branch runs
    // there alone. enabled(3) without enabled(2) means the log was already open at the default
    // warning level before main ran.
    if (const char* child = std::getenv("VESKO_TRACE_TEST_STATIC_CHILD"); child != nullptr) {
        bool on = trace::enabled(3) && !trace::enabled(2);
        trace::log(3, "static", on ? "on before main" : "off");
        // main copies the command line's tracing flags into the environment
        // after this and then calls init: the open log takes them over.
        vesko::os::set_env("VESKO_TRACE_LEVEL", "info");
        vesko::os::set_env("VESKO_TRACE_EXCLUDE_AREAS", "hidden");
        // init takes over the open log and applies the level and exclusions set just before, so
        // the info record is written and the "hidden" one is not.
        trace::init(trace::Tracer::instance(), "/nonexistent-fallback");
        trace::log(2, "static", "info after init");
        trace::log(3, "hidden", "excluded after init");
        trace::shutdown();
        // _Exit ends the run here with 0 only if tracing was on before main, skipping destructors
        // and atexit handlers.
        std::_Exit(on ? 0 : 1);
    }
    TempDir dir;
    fs::path log = dir / "static.log";
#if defined(_WIN32)
    vesko::os::SpawnRequest request;
    // Runs this same test program on this test alone, with an environment holding none of the
    // tracing variables apart from the log path and the child marker.
    request.argv = {vesko::os::executable_path(), "--gtest_filter=TraceLog.StaticInitialiserOpensTheLogBeforeMain",
                    "--gtest_brief=1"};
    request.inherit_environment = false;
    for (const std::string& entry : vesko::os::current_environment()) {
        const std::string name = entry.substr(0, entry.find('='));
        if (std::find(std::begin(kTraceVariables), std::end(kTraceVariables), name) == std::end(kTraceVariables))
            request.environment.push_back(entry);
    }
    request.environment.push_back("VESKO_TRACE_LOG=" + vesko::testing::utf8_text(log));
    request.environment.push_back("VESKO_TRACE_TEST_STATIC_CHILD=1");
    vesko::os::ChildProcess child;
    ASSERT_EQ(vesko::os::spawn_process(request, child), 0);
    if (!child.wait_for(60000)) {
        child.kill_tree(0);
        FAIL() << "child did not finish";
    }
    EXPECT_EQ(child.exit_status().code, 0);
    EXPECT_EQ(count_ending(read_lines(log), "[static] on before main"), 1u);
    EXPECT_EQ(count_ending(read_lines(log), "[static] info after init"), 1u);
    EXPECT_EQ(count_ending(read_lines(log), "[hidden] excluded after init"), 0u);
#else
    // The path this program was started from, read through the /proc link.
    std::string self = fs::read_symlink("/proc/self/exe").string();
    std::fflush(nullptr);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The tracing variables are cleared, then only the log path and the marker are set.
        for (const char* name : kTraceVariables) ::unsetenv(name);
        ::setenv("VESKO_TRACE_LOG", log.c_str(), 1);
        ::setenv("VESKO_TRACE_TEST_STATIC_CHILD", "1", 1);
        // Output from the re-run test program goes to /dev/null so it does not mix with the
        // parent's gtest output. 96 and 97 tell a failed redirect apart from a failed exec.
        if (std::freopen("/dev/null", "w", stdout) == nullptr) ::_exit(96);
        ::execl(self.c_str(), self.c_str(),
                "--gtest_filter=TraceLog.StaticInitialiserOpensTheLogBeforeMain", nullptr);
        ::_exit(97);
    }
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The same 5 ms polling and 60-second deadline as run_in_child, killing and reaping a child
    // that hangs.
    while (::waitpid(pid, &status, WNOHANG) != pid) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            FAIL() << "child did not finish";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(count_ending(read_lines(log), "[static] on before main"), 1u);
    EXPECT_EQ(count_ending(read_lines(log), "[static] info after init"), 1u);
    EXPECT_EQ(count_ending(read_lines(log), "[hidden] excluded after init"), 0u);
#endif
}

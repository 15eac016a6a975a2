// Crash handling on Windows. Every fatal failure of the crash_child helper
// (an access violation, abort, an uncaught C++ exception, a pure virtual
// call, a stack overflow, an invalid parameter to the C runtime) leaves a
// minidump, a crash note naming the exception and a triage report, and ends
// the process with the status the failure gives without a handler. The
// same behaviour on POSIX is tested in crash_test.cpp.
#if defined(_WIN32)
#include <gtest/gtest.h>

#include <windows.h>

#include <aclapi.h>
#include <dbghelp.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "diagnostics/crash.hpp"
#include "diagnostics/crash_report.hpp"
#include "diagnostics/trace_context.hpp"
#include "base/path_text.hpp"
#include "helpers/crash_files.hpp"
#include "temp_dir.hpp"
#include "windows_host.hpp"

namespace {

namespace fs = std::filesystem;
using crash_files::count_of;
using crash_files::Dump;
using crash_files::names_in;
using crash_files::parse_dump;
using crash_files::split_lines;
using crash_files::with_suffix;
using vesko::testing::read_text;
using vesko::testing::running_under_wine;
using vesko::testing::ScopedEnv;
using vesko::testing::TempDir;

constexpr DWORD kAbortExit = 3;  // the C runtime's status for abort
constexpr std::uint32_t kCaptureCode = 0xE0000001;
constexpr std::uint32_t kAbortStatus = 0x40000015;  // STATUS_FATAL_APP_EXIT

// ---------------------------------------------------------------------------
// Running the helper

// crash_child.exe lies beside this test program in the build tree.
fs::path child_program() {
    // Holds up to 32768 wide characters, enough for an extended-length path. Only the first n
    // characters are used, because GetModuleFileNameW returns the length without the terminating
    // NUL.
    wchar_t self[32768];
    const DWORD n = GetModuleFileNameW(nullptr, self, sizeof self / sizeof self[0]);
    return fs::path(std::wstring(self, n)).parent_path() / L"crash_child.exe";
}

// One argument as CommandLineToArgvW reads it back.
std::wstring quote_argument(const std::wstring& arg) {
    // An argument with no blank, tab, newline, vertical tab or quote goes through bare. An empty
    // argument still gets quoted, so it becomes "" and is not dropped from the argument list.
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
    std::wstring out = L"\"";
    // Each pass takes a run of backslashes and then one character. Backslashes count literally
    // unless a quote or the closing quote follows them, so they are doubled only in those two
    // cases.
    for (std::size_t i = 0;; ++i) {
        std::size_t backslashes = 0;
        while (i < arg.size() && arg[i] == L'\\') {
            ++backslashes;
            ++i;
        }
        if (i == arg.size()) {
            out.append(backslashes * 2, L'\\');
            break;
        }
        // A backslash run before a quote is doubled, plus one more backslash to escape the quote
        // itself. For example, a\"b becomes "a\\\"b".
        if (arg[i] == L'"') {
            out.append(backslashes * 2 + 1, L'\\');
        } else {
            out.append(backslashes, L'\\');
        }
        out.push_back(arg[i]);
    }
    out.push_back(L'"');
    return out;
}

// Converts UTF-8 text to the native wide form through the project's path conversion, so non-ASCII
// arguments and environment values reach the child unchanged.
std::wstring wide(const std::string& utf8) {
    return vesko::utf8_path(utf8).native();
}

// Holds what one child run produced. finished is true only when the child ended within the timeout
// and its exit code was read. pid stays 0 when the start fails.
struct ChildResult {
    DWORD pid = 0;
    DWORD exit_code = 0;
    bool finished = false;
    std::string out;
    std::string err;
};

// Runs `program` (crash_child) with `args` in `work`, with every VESKO_
// variable of this process removed and `env` added; its output goes to files
// in `work`, and comes back with the C runtime's CR before each LF removed.
ChildResult run_program(const fs::path& program, const std::vector<std::string>& args,
                        const fs::path& work, const std::map<std::string, std::string>& env = {}) {
    ChildResult result;
    std::wstring command = quote_argument(program.native());
    // Every argument is quoted separately, so the child's argv matches args exactly, including
    // spaces and embedded quotes.
    for (const std::string& arg : args) command += L" " + quote_argument(wide(arg));

    std::wstring block;
    // Copies this process's environment without any entry whose name starts with VESKO_ (a
    // case-sensitive match). This keeps the tester's own settings out of the child, so only `env`
    // decides what the crash handler sees.
    if (wchar_t* current = GetEnvironmentStringsW()) {
        for (const wchar_t* entry = current; *entry != L'\0'; entry += wcslen(entry) + 1) {
            if (std::wstring_view(entry).substr(0, 6) != L"VESKO_") {
                block.append(entry).push_back(L'\0');
            }
        }
        FreeEnvironmentStringsW(current);
    }
    // Each entry in the block is NUL-terminated. The extra NUL on the next line ends the whole
    // block, which CREATE_UNICODE_ENVIRONMENT reads as wide characters.
    for (const auto& [name, value] : env) block.append(wide(name + "=" + value)).push_back(L'\0');
    block.push_back(L'\0');

    // The file handles are created inheritable, and CreateProcessW is called with bInheritHandles
    // TRUE, so the child writes its stdout and stderr straight into these files.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    const fs::path out_path = work / "child.out";
    const fs::path err_path = work / "child.err";
    // Shared for deletion: Wine may close the child's copies of these a
    // moment after the child is reported ended.
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    HANDLE out = CreateFileW(out_path.c_str(), GENERIC_WRITE, share, &inherit, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    HANDLE err = CreateFileW(err_path.c_str(), GENERIC_WRITE, share, &inherit, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = out;
    startup.hStdError = err;
    PROCESS_INFORMATION process{};
    const BOOL started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE,
                                        CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, block.data(),
                                        work.c_str(), &startup, &process);
    // The parent's copies are closed right away. Afterwards only the child holds the files, and
    // they close when the child ends.
    CloseHandle(out);
    CloseHandle(err);
    if (!started) {
        ADD_FAILURE() << "cannot start " << program.string() << ": error " << GetLastError();
        return result;
    }
    CloseHandle(process.hThread);
    result.pid = process.dwProcessId;
    // Minidumps take seconds under Wine; a child that ends on its own is far
    // quicker than this.
    if (WaitForSingleObject(process.hProcess, 120000) == WAIT_OBJECT_0) {
        result.finished = GetExitCodeProcess(process.hProcess, &result.exit_code) != 0;
    } else {
        // On timeout the child is killed and waited for, so the output files are no longer in use
        // when they are read. finished stays false, so callers that assert it fail.
        TerminateProcess(process.hProcess, 1);
        WaitForSingleObject(process.hProcess, INFINITE);
        ADD_FAILURE() << "crash_child did not end within 120 s";
    }
    CloseHandle(process.hProcess);
    result.out = read_text(out_path);
    result.err = read_text(err_path);
    // Removes every CR, not only those before an LF, so comparisons can use plain \n.
    std::erase(result.out, '\r');
    std::erase(result.err, '\r');
    std::error_code ec;
    // Removal errors are ignored through the error_code overload. A leftover file would only sit
    // in the test's temporary folder.
    fs::remove(out_path, ec);
    fs::remove(err_path, ec);
    return result;
}

ChildResult run_child(const std::vector<std::string>& args, const fs::path& work,
                      const std::map<std::string, std::string>& env = {}) {
    return run_program(child_program(), args, work, env);
}

std::string hex(std::uint64_t value) {
    // The buffer has room for "0x", 16 hex digits and the NUL.
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

// ---------------------------------------------------------------------------
// Reading a minidump

struct Minidump {
    // valid is set only after every stream directory entry was read without running past the end
    // of the bytes. The other fields may be partly filled when it stays false.
    bool valid = false;
    std::uint64_t flags = 0;  // the MINIDUMP_TYPE it was written with
    std::vector<std::uint32_t> streams;
    bool has_exception = false;
    std::uint32_t exception_thread = 0;
    std::uint32_t exception_code = 0;
    // Holds the exception record's parameters, at most 15 (the size of ExceptionInformation).
    std::vector<std::uint64_t> exception_information;
    // Holds thread IDs in the order of the thread list stream.
    std::vector<std::uint32_t> threads;
    std::vector<std::string> modules;  // file names
};

constexpr ULONG32 kMinidumpSignature = 0x504D444D;  // "MDMP"

template <typename T>
bool read_at(const std::string& bytes, std::uint64_t offset, T& out) {
    // The check is written as size minus offset so that a large offset cannot wrap around. Any
    // read that would run past the end returns false and leaves `out` untouched.
    if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) return false;
    std::memcpy(&out, bytes.data() + offset, sizeof(T));
    return true;
}

Minidump read_minidump(const std::string& bytes) {
    Minidump dump;
    MINIDUMP_HEADER header;
    // Bytes that are too short or carry the wrong signature give a dump with valid false and
    // nothing else set.
    if (!read_at(bytes, 0, header) || header.Signature != kMinidumpSignature) return dump;
    dump.flags = header.Flags;
    for (ULONG32 i = 0; i < header.NumberOfStreams; ++i) {
        MINIDUMP_DIRECTORY entry;
        // Directory entries lie back to back from StreamDirectoryRva. The index is widened to 64
        // bits so that a large stream count cannot overflow the offset.
        if (!read_at(bytes, header.StreamDirectoryRva + std::uint64_t{i} * sizeof entry, entry)) {
            return dump;
        }
        dump.streams.push_back(entry.StreamType);
        const std::uint64_t at = entry.Location.Rva;
        if (entry.StreamType == ExceptionStream) {
            MINIDUMP_EXCEPTION_STREAM stream;
            if (!read_at(bytes, at, stream)) return dump;
            dump.has_exception = true;
            dump.exception_thread = stream.ThreadId;
            dump.exception_code = stream.ExceptionRecord.ExceptionCode;
            // NumberParameters comes from the file and is capped at the array's 15 entries, so a
            // corrupt count cannot read past the record.
            for (ULONG32 k = 0; k < stream.ExceptionRecord.NumberParameters && k < 15; ++k)
                dump.exception_information.push_back(
                    stream.ExceptionRecord.ExceptionInformation[k]);
        } else if (entry.StreamType == ThreadListStream) {
            ULONG32 count = 0;
            if (!read_at(bytes, at, count)) return dump;
            for (ULONG32 k = 0; k < count; ++k) {
                MINIDUMP_THREAD thread;
                // A thread list starts with a 32-bit count, followed by the MINIDUMP_THREAD
                // entries, which is why the entries begin 4 bytes in.
                if (!read_at(bytes, at + 4 + std::uint64_t{k} * sizeof thread, thread)) return dump;
                dump.threads.push_back(thread.ThreadId);
            }
        } else if (entry.StreamType == ModuleListStream) {
            ULONG32 count = 0;
            if (!read_at(bytes, at, count)) return dump;
            for (ULONG32 k = 0; k < count; ++k) {
                MINIDUMP_MODULE module;
                ULONG32 name_bytes = 0;
                // A module name is a 32-bit byte length followed by UTF-16 text. The third test
                // cannot wrap around, because the length was just read at ModuleNameRva, so at
                // least 4 bytes remain after it.
                if (!read_at(bytes, at + 4 + std::uint64_t{k} * sizeof module, module) ||
                    !read_at(bytes, module.ModuleNameRva, name_bytes) ||
                    bytes.size() - module.ModuleNameRva - 4 < name_bytes) {
                    return dump;
                }
                // Half the byte count gives the number of UTF-16 units. Only the file name is
                // kept, so module paths compare as plain names such as crash_child.exe.
                std::wstring name(name_bytes / 2, L'\0');
                std::memcpy(name.data(), bytes.data() + module.ModuleNameRva + 4, name.size() * 2);
                dump.modules.push_back(vesko::path_utf8(fs::path(name).filename()));
            }
        }
    }
    dump.valid = true;
    return dump;
}

// The value of "<key>: " in a crash note, or "".
std::string note_value(const std::string& note, const std::string& key) {
    for (const std::string& line : split_lines(note)) {
        // Uses the first line that starts with the key followed by a colon and a space. For
        // example, key "pid" on the line "pid: 4242" gives "4242", and the line "thread_name: x"
        // does not match the key "thread".
        if (line.rfind(key + ": ", 0) == 0) return line.substr(key.size() + 2);
    }
    return {};
}

// Lists the correlation fields and values that every triage report from crash_child must carry
// under "correlation". The child's environment gets no VESKO_ variables from the tests that check
// these.
const std::map<std::string, std::string> kChildIds = {
    {"session_id", "sess-1"},        {"run_id", "run-2"},
    {"parent_run_id", "run-1"},      {"trace_id", "0123456789abcdef0123456789abcdef"},
    {"span_id", "0123456789abcdef"}, {"traj_id", "traj-3"},
    {"tool_use_id", "toolu_4"},      {"agent_id", "agent-5"},
    {"mcp_server", "mcp-6"},         {"dag_node_id", "node-7"},
};

// The triage report of `dump_path`: valid JSON with the fixed fields of a
// report from crash_child.
void expect_report(const std::string& dump_path, const char* reason, const char* detail,
                   DWORD pid) {
    const std::string text = read_text(dump_path + ".json");
    // Checks the raw text first, for two-space indenting and a field that is not the last one,
    // because parsing alone would hide the layout.
    EXPECT_NE(text.find("\n  \"platform\": \"windows\",\n"), std::string::npos) << text;
    // Parsing with exceptions off turns bad JSON into a discarded value, which is not an object.
    // The assertion then stops the check with the text shown.
    const nlohmann::json report = nlohmann::json::parse(text, nullptr, false);
    ASSERT_TRUE(report.is_object()) << text;
    // value() returns the fallback when a key is missing, so a missing field fails as a mismatch
    // instead of throwing.
    EXPECT_EQ(report.value("reason", ""), reason);
    EXPECT_EQ(report.value("detail", ""), detail);
    EXPECT_EQ(report.value("pid", 0u), pid);
    EXPECT_EQ(report.value("dump_path", ""), dump_path);
    EXPECT_EQ(report.value("dump_detail", ""), "triage");
    const nlohmann::json ids = report.value("correlation", nlohmann::json::object());
    for (const auto& [key, value] : kChildIds) EXPECT_EQ(ids.value(key, ""), value) << key;
}

// ---------------------------------------------------------------------------
// Fatal failures in a child process

struct FatalCase {
    const char* name;
    const char* mode;
    DWORD exit_code;
    const char* reason;
    const char* detail;
    std::uint32_t dump_code;  // the exception of the minidump
    // nullptr means the note must have neither an exception line nor a signal line, as for
    // failures that do not come from an OS exception or a signal.
    const char* note_fault;   // the note's exception or signal line, up to the address
    const char* wine_skip;    // why Wine is no evidence, or nullptr
    const char* thread = "crash_child.main";  // the failing thread's name
};

// Lets gtest print only the case name instead of the struct's bytes.
void PrintTo(const FatalCase& c, std::ostream* os) {
    *os << c.name;
}

class WindowsFatalFailure : public ::testing::TestWithParam<FatalCase> {};

TEST_P(WindowsFatalFailure, LeavesMinidumpNoteAndReportThenEndsWithTheFailuresStatus) {
    const FatalCase& c = GetParam();
    // Skips only the cases that carry a reason for Wine, and only when running under Wine.
    if (c.wine_skip != nullptr && running_under_wine()) GTEST_SKIP() << c.wine_skip;
    TempDir work;
    const fs::path dumps = work / "dumps";
    const ChildResult child = run_child({c.mode, vesko::path_utf8(dumps), "triage"}, work.path());
    ASSERT_TRUE(child.finished);
    // Exit status 4 from invalid-parameter means the C runtime returned an error instead of
    // calling the handler. Nothing can be checked then, so the case is skipped before the status
    // comparison.
    if (std::string(c.mode) == "invalid-parameter" && child.exit_code == 4) {
        GTEST_SKIP()
            << "this C runtime returns an error for an invalid parameter instead of calling "
               "its handler (msvcrt.dll does; the universal C runtime calls it)";
    }
    EXPECT_EQ(child.exit_code, c.exit_code) << hex(child.exit_code) << "\nstderr: " << child.err;

    const std::vector<std::string> names = names_in(dumps);
    // Requires exactly three files: the dump, the note and the report. A fourth file, or a missing
    // one, fails here, before any of them is read.
    ASSERT_EQ(names.size(), 3u) << ::testing::PrintToString(names);
    const std::vector<std::string> dmp = with_suffix(names, ".dmp");
    ASSERT_EQ(dmp.size(), 1u);
    // The stem is the dump name without ".dmp" (4 characters). The note and the report are named
    // after it.
    const std::string stem = dmp[0].substr(0, dmp[0].size() - 4);
    // The name must start with agent-, the pid and the sanitized reason, each followed by a
    // hyphen. For example, pid 4242 and reason SIGABRT give the prefix "agent-4242-", then the
    // sanitized reason, then "-".
    EXPECT_EQ(stem.rfind("agent-" + std::to_string(child.pid) + "-" +
                             vesko::crash::sanitize_reason(c.reason) + "-",
                         0),
              0u)
        << stem;
    EXPECT_TRUE(vesko::crash::is_own_artifact_name(dmp[0]));
    // The expected list is in byte order, with .crash before .dmp and .dmp before .dmp.json, so it
    // matches a sorted listing.
    EXPECT_EQ(names,
              (std::vector<std::string>{stem + ".crash", stem + ".dmp", stem + ".dmp.json"}));

    const std::string dump_path = vesko::path_utf8(dumps / dmp[0]);
    expect_report(dump_path, c.reason, c.detail, child.pid);

    const std::string note = read_text(dumps / (stem + ".crash"));
    EXPECT_EQ(note_value(note, "reason"), c.reason) << note;
    EXPECT_EQ(note_value(note, "detail"), c.detail) << note;
    EXPECT_EQ(note_value(note, "dump"), dump_path) << note;
    EXPECT_EQ(note_value(note, "report"), dump_path + ".json") << note;
    EXPECT_EQ(note_value(note, "pid"), std::to_string(child.pid));
    EXPECT_EQ(note_value(note, "thread"), c.thread);
    EXPECT_EQ(note_value(note, "session_id"), "sess-1");
    EXPECT_EQ(note_value(note, "dag_node_id"), "node-7");
    if (c.note_fault != nullptr) {
        // Matches the fault line from its start up to " address 0x"; the address itself varies
        // except in the segv case.
        EXPECT_NE(note.find(std::string("\n") + c.note_fault + " address 0x"), std::string::npos)
            << note;
    } else {
        EXPECT_EQ(note.find("\nexception: "), std::string::npos) << note;
        EXPECT_EQ(note.find("\nsignal: "), std::string::npos) << note;
    }

    const std::string bytes = read_text(dump_path);
    ASSERT_EQ(bytes.substr(0, 4), "MDMP") << "not a minidump: " << bytes.substr(0, 200);
    const Minidump dump = read_minidump(bytes);
    ASSERT_TRUE(dump.valid) << "the minidump's streams do not parse";
    ASSERT_TRUE(dump.has_exception);
    EXPECT_EQ(dump.exception_code, c.dump_code) << hex(dump.exception_code);
    // The tid in the note must be the thread the minidump blames, and that thread must also appear
    // in the dump's thread list.
    EXPECT_EQ(std::to_string(dump.exception_thread), note_value(note, "tid"));
    EXPECT_NE(std::find(dump.threads.begin(), dump.threads.end(), dump.exception_thread),
              dump.threads.end());
    EXPECT_NE(std::find(dump.modules.begin(), dump.modules.end(), "crash_child.exe"),
              dump.modules.end())
        << ::testing::PrintToString(dump.modules);
    // A triage dump must not be written with MiniDumpWithFullMemory;
    // FullDetailWritesTheWholeMemory checks the opposite for the full detail.
    EXPECT_EQ(dump.flags & MiniDumpWithFullMemory, 0u)
        << "a triage dump holds the stacks, not all memory";
    // Only segv has a fixed fault address, so only that case can pin down the exception parameters
    // and the note's padded 16-digit address.
    if (std::string(c.mode) == "segv") {
        // A write (1) of address 0x10, as crash_child's bad pointer says.
        EXPECT_EQ(dump.exception_information, (std::vector<std::uint64_t>{1, 0x10}));
        EXPECT_NE(note.find(" address 0x0000000000000010\n"), std::string::npos) << note;
    }
}

// The generator uses each case's name as the test name, so names must stay identifier characters
// such as underscores. Cases ending by terminate, purecall or invalid parameter expect
// kCaptureCode in the dump and no fault line, while OS exceptions expect their own code.
INSTANTIATE_TEST_SUITE_P(
    CrashChild, WindowsFatalFailure,
    ::testing::Values(
        FatalCase{"access_violation", "segv", 0xC0000005, "EXCEPTION_ACCESS_VIOLATION",
                  "os exception", 0xC0000005,
                  "exception: 0xc0000005 EXCEPTION_ACCESS_VIOLATION code 1", nullptr},
        FatalCase{"abort", "abort", kAbortExit, "SIGABRT", "os signal", kAbortStatus,
                  "signal: 22 SIGABRT code 0", nullptr},
        FatalCase{"uncaught_exception", "throw", kAbortExit, "terminate",
                  "std::exception: boom from crash_child", kCaptureCode, nullptr, nullptr},
        FatalCase{"uncaught_exception_on_a_thread", "throw-in-thread", kAbortExit, "terminate",
                  "std::exception: boom from a thread of crash_child", kCaptureCode, nullptr,
                  nullptr, "crash_child.worker"},
        // Above the main thread and std::thread bodies the start-up code of
        // mingw-w64 lets the C++ runtime's throw continue; from a thread the C
        // runtime starts, the throw reaches the unhandled-exception filter,
        // which must do the same so that std::terminate reports it.
        FatalCase{"uncaught_exception_on_a_runtime_thread", "throw-in-runtime-thread", kAbortExit,
                  "terminate", "std::exception: boom from a thread of crash_child", kCaptureCode,
                  nullptr, nullptr, "crash_child.worker"},
        FatalCase{"pure_virtual_call", "purecall", kAbortExit, "purecall",
                  "pure virtual function call", kCaptureCode, nullptr, nullptr},
        FatalCase{"invalid_parameter", "invalid-parameter", kAbortExit, "invalid_parameter",
                  "invalid parameter passed to a C runtime function", kCaptureCode, nullptr,
                  nullptr},
        FatalCase{"stack_overflow", "overflow", 0xC00000FD, "EXCEPTION_STACK_OVERFLOW",
                  "os exception", 0xC00000FD,
                  "exception: 0xc00000fd EXCEPTION_STACK_OVERFLOW code 0",
                  "Wine ends a thread whose stack runs out without dispatching the stack overflow "
                  "(it does not honour SetThreadStackGuarantee)"}),
    [](const ::testing::TestParamInfo<FatalCase>& info) { return std::string(info.param.name); });

// Both threads fault, but the log must get a single FATAL line and the folder a single set of
// files. The note names whichever thread got there first.
TEST(CrashChildWindows, TwoThreadsFailingAtOnceGiveOneDump) {
    TempDir work;
    const fs::path dumps = work / "dumps";
    const fs::path log = work / "logs" / "agent-1.log";
    const ChildResult child = run_child({"two-threads", vesko::path_utf8(dumps), "triage"},
                                        work.path(), {{"VESKO_TRACE_LOG", vesko::path_utf8(log)}});
    ASSERT_TRUE(child.finished);
    EXPECT_EQ(child.exit_code, 0xC0000005) << hex(child.exit_code) << " " << child.err;
    EXPECT_EQ(count_of(read_text(log), "[crash] FATAL "), 1u) << read_text(log);
    const std::vector<std::string> names = names_in(dumps);
    ASSERT_EQ(with_suffix(names, ".dmp").size(), 1u) << ::testing::PrintToString(names);
    ASSERT_EQ(with_suffix(names, ".crash").size(), 1u) << ::testing::PrintToString(names);
    // with_suffix with ".json" also matches ".dmp.json", so this counts the report.
    ASSERT_EQ(with_suffix(names, ".json").size(), 1u) << ::testing::PrintToString(names);
    const std::string thread =
        note_value(read_text(dumps / with_suffix(names, ".crash")[0]), "thread");
    EXPECT_TRUE(thread == "crash_child.a" || thread == "crash_child.b") << thread;
}

TEST(CrashChildWindows, TheTraceLogGetsTheFatalLineAndTheDumpPath) {
    TempDir work;
    const fs::path dumps = work / "dumps";
    const fs::path log = work / "logs" / "agent-1.log";
    const ChildResult child = run_child({"segv", vesko::path_utf8(dumps), "triage"}, work.path(),
                                        {{"VESKO_TRACE_LOG", vesko::path_utf8(log)}});
    ASSERT_TRUE(child.finished);
    EXPECT_EQ(child.exit_code, 0xC0000005) << hex(child.exit_code);
    const std::vector<std::string> dmp = with_suffix(names_in(dumps), ".dmp");
    ASSERT_EQ(dmp.size(), 1u);
    const std::string dump_path = vesko::path_utf8(dumps / dmp[0]);
    const std::string text = read_text(log);
    // The trace and run values in the FATAL line are the trace_id and run_id of kChildIds. Each
    // line must appear exactly once, so a repeated log write also fails.
    EXPECT_EQ(count_of(text,
                       "[crash] FATAL EXCEPTION_ACCESS_VIOLATION: os exception trace="
                       "0123456789abcdef0123456789abcdef run=run-2"),
              1u)
        << text;
    EXPECT_EQ(count_of(text, "[crash] dump written: " + dump_path), 1u) << text;
    // The report stores the log path JSON-escaped, so Windows backslashes appear doubled. The
    // expected text is built with the same escaping and the same 4096 limit.
    EXPECT_NE(read_text(dump_path + ".json")
                  .find("\"trace_log_path\": " +
                        vesko::crash::json_escape_truncated(vesko::path_utf8(log), 4096)),
              std::string::npos);
}

// The exit status must still be the access violation, and the dump must be a complete minidump,
// because the evidence is written before the hang.
TEST(CrashChildWindows, AHangAfterTheEvidenceStillEndsTheProcessWithTheException) {
    // The crash path hangs in its trace line; the watchdog ends the process.
    TempDir work;
    const fs::path dumps = work / "dumps";
    const fs::path log = work / "logs" / "agent-1.log";
    const ChildResult child = run_child({"segv-hang", vesko::path_utf8(dumps), "triage"},
                                        work.path(), {{"VESKO_TRACE_LOG", vesko::path_utf8(log)}});
    ASSERT_TRUE(child.finished);
    EXPECT_EQ(child.exit_code, 0xC0000005) << hex(child.exit_code);
    const std::vector<std::string> names = names_in(dumps);
    ASSERT_EQ(with_suffix(names, ".dmp").size(), 1u) << ::testing::PrintToString(names);
    EXPECT_EQ(with_suffix(names, ".crash").size(), 1u);
    EXPECT_EQ(read_text(dumps / with_suffix(names, ".dmp")[0]).substr(0, 4), "MDMP");
}

TEST(CrashChildWindows, OnDemandDumpsAreMinidumpsOfTheCaptureAndKeepTheProcessAlive) {
    TempDir work;
    const fs::path dumps = work / "dumps";
    // The child writes one dump path per reason argument, then "alive" once both captures are
    // done. "probe" names its dump, while "NULL" gives a file named crash- and a report whose
    // reason is unknown.
    const ChildResult child =
        run_child({"ondemand", vesko::path_utf8(dumps), "triage", "probe", "NULL"}, work.path());
    ASSERT_TRUE(child.finished);
    ASSERT_EQ(child.exit_code, 0u) << child.err;
    const std::vector<std::string> lines = split_lines(child.out);
    ASSERT_EQ(lines.size(), 3u) << child.out;
    EXPECT_EQ(lines[2], "alive");
    const std::string prefix =
        vesko::path_utf8(dumps / ("agent-" + std::to_string(child.pid) + "-"));
    EXPECT_EQ(lines[0].rfind(prefix + "probe-", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind(prefix + "crash-", 0), 0u) << lines[1];
    const std::vector<std::string> names = names_in(dumps);
    // On-demand captures write reports but no .crash note. Two .dmp.json files means one report
    // per capture.
    EXPECT_TRUE(with_suffix(names, ".crash").empty()) << "an on-demand dump is not a crash";
    EXPECT_EQ(with_suffix(names, ".dmp.json").size(), 2u);
    for (int i = 0; i < 2; ++i) {
        const Minidump dump = read_minidump(read_text(vesko::utf8_path(lines[i])));
        ASSERT_TRUE(dump.valid) << lines[i];
        EXPECT_TRUE(dump.has_exception);
        // Both captures are recorded with kCaptureCode, the same code as the handled failures that
        // are not OS exceptions.
        EXPECT_EQ(dump.exception_code, kCaptureCode) << hex(dump.exception_code);
        const nlohmann::json report =
            nlohmann::json::parse(read_text(vesko::utf8_path(lines[i] + ".json")), nullptr, false);
        EXPECT_EQ(report.value("detail", ""), "on-demand dump");
        EXPECT_EQ(report.value("reason", ""), i == 0 ? "probe" : "unknown");
    }
}

// Wine's per-program setting that no dbghelp.dll loads into `program_name`,
// removed again at the end of the scope.
class WithoutDbgHelp {
public:
    explicit WithoutDbgHelp(const std::wstring& program_name)
        : key_(L"Software\\Wine\\AppDefaults\\" + program_name) {
        HKEY key = nullptr;
        ok_ = RegCreateKeyExW(HKEY_CURRENT_USER, (key_ + L"\\DllOverrides").c_str(), 0, nullptr, 0,
                              KEY_SET_VALUE, nullptr, &key, nullptr) == ERROR_SUCCESS;
        // If the key cannot be created, ok() stays false. The destructor still calls
        // RegDeleteTreeW, which then has nothing to delete.
        if (!ok_) return;
        const wchar_t disabled[] = L"";  // an empty load order: never loaded
        // sizeof disabled counts the one wide NUL, so the stored REG_SZ is an empty,
        // NUL-terminated string.
        ok_ = RegSetValueExW(key, L"dbghelp", 0, REG_SZ, reinterpret_cast<const BYTE*>(disabled),
                             sizeof disabled) == ERROR_SUCCESS;
        RegCloseKey(key);
    }
    ~WithoutDbgHelp() { RegDeleteTreeW(HKEY_CURRENT_USER, key_.c_str()); }
    WithoutDbgHelp(const WithoutDbgHelp&) = delete;
    WithoutDbgHelp& operator=(const WithoutDbgHelp&) = delete;
    bool ok() const { return ok_; }

private:
    std::wstring key_;
    bool ok_ = false;
};

TEST(CrashChildWindows, FullDetailWritesTheWholeMemory) {
    TempDir work;
    const fs::path dumps = work / "dumps";
    const ChildResult child =
        run_child({"ondemand", vesko::path_utf8(dumps), "full", "probe"}, work.path());
    ASSERT_TRUE(child.finished);
    ASSERT_EQ(child.exit_code, 0u) << child.err;
    const std::string path = split_lines(child.out).at(0);
    const Minidump dump = read_minidump(read_text(vesko::utf8_path(path)));
    ASSERT_TRUE(dump.valid) << path;
    EXPECT_NE(dump.flags & MiniDumpWithFullMemory, 0u);
    // A full-memory dump keeps the memory in a Memory64ListStream. The stream list is printed when
    // it is missing.
    EXPECT_NE(std::find(dump.streams.begin(), dump.streams.end(), Memory64ListStream),
              dump.streams.end())
        << ::testing::PrintToString(dump.streams);
    EXPECT_NE(read_text(vesko::utf8_path(path + ".json")).find("\n  \"dump_detail\": \"full\",\n"),
              std::string::npos);
}

TEST(CrashChildWindows, WithoutDbgHelpTheDumpIsTheOwnFormat) {
    // Wine can keep a DLL out of one program by name; Windows has no such switch.
    if (!running_under_wine()) GTEST_SKIP() << "only Wine can keep DbgHelp out of a process";
    TempDir work;
    const fs::path program = work / "crash_child_without_dbghelp.exe";
    // The override is keyed by program name, so a copy under a unique name keeps DbgHelp out of
    // this run only and leaves crash_child.exe unchanged.
    fs::copy_file(child_program(), program);
    const WithoutDbgHelp setting(program.filename().native());
    ASSERT_TRUE(setting.ok());
    const fs::path dumps = work / "dumps";
    const ChildResult child =
        run_program(program, {"segv", vesko::path_utf8(dumps), "triage"}, work.path());
    ASSERT_TRUE(child.finished);
    EXPECT_EQ(child.exit_code, 0xC0000005) << hex(child.exit_code);
    const std::vector<std::string> names = names_in(dumps);
    ASSERT_EQ(names.size(), 3u) << ::testing::PrintToString(names);
    const std::vector<std::string> dmp = with_suffix(names, ".dmp");
    ASSERT_EQ(dmp.size(), 1u);
    // Without DbgHelp the handler writes a text dump: a JSON header, then named sections. ended
    // reports whether the dump ran to its end marker.
    const Dump dump = parse_dump(read_text(dumps / dmp[0]));
    ASSERT_TRUE(dump.header.is_object()) << "header is not JSON";
    EXPECT_EQ(dump.header.value("format", ""), "vesko-dump-1");
    EXPECT_EQ(dump.header.value("exception_code", ""), "0xc0000005");
    // The fault address is written as 16 hex digits, matching the bad pointer of segv.
    EXPECT_EQ(dump.header.value("fault_address", ""), "0x0000000000000010");
    EXPECT_EQ(dump.header.value("signal", 0),
              11);  // SIGSEGV, the signal of the same fault on POSIX
    EXPECT_EQ(dump.header.value("signal_name", ""), "EXCEPTION_ACCESS_VIOLATION");
    EXPECT_EQ(dump.header.value("si_code", -1), 1);
    EXPECT_EQ(dump.header.value("thread_name", ""), "crash_child.main");
    EXPECT_EQ(dump.header.value("pid", 0u), child.pid);
    ASSERT_TRUE(dump.ended) << "dump is not complete";
    const auto& backtrace = dump.sections.at("backtrace");
    EXPECT_GE(backtrace.size(), 3u);
    // Every backtrace frame must carry a bracketed address, and at least one must name the copied
    // program with an offset, so frames from the program itself are resolved.
    for (const auto& frame : backtrace) EXPECT_NE(frame.find(" [0x"), std::string::npos) << frame;
    EXPECT_TRUE(std::any_of(backtrace.begin(), backtrace.end(), [](const std::string& frame) {
        return frame.find("crash_child_without_dbghelp.exe(+0x") != std::string::npos;
    })) << ::testing::PrintToString(backtrace);
    const auto& registers = dump.sections.at("registers");
    EXPECT_TRUE(std::any_of(registers.begin(), registers.end(),
                            [](const std::string& l) { return l.rfind("rip 0x", 0) == 0; }));
    const auto& modules = dump.sections.at("modules");
    EXPECT_TRUE(std::any_of(modules.begin(), modules.end(), [](const std::string& l) {
        return l.rfind("0x", 0) == 0 &&
               l.find("crash_child_without_dbghelp.exe") != std::string::npos;
    })) << ::testing::PrintToString(modules);
}

// Checks the dump folder and the first on-demand dump. Each must have a protected DACL (no
// inherited entries) with exactly two ACEs.
TEST(CrashChildWindows, CrashFilesAreOwnerOnly) {
    if (running_under_wine()) {
        GTEST_SKIP() << "Wine reads an access list back with entries it was not given";
    }
    TempDir work;
    const fs::path dumps = work / "dumps";
    const ChildResult child =
        run_child({"ondemand", vesko::path_utf8(dumps), "triage", "probe"}, work.path());
    ASSERT_EQ(child.exit_code, 0u) << child.err;
    for (const fs::path& path : {dumps, vesko::utf8_path(split_lines(child.out).at(0))}) {
        PACL dacl = nullptr;
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        ASSERT_EQ(GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                        nullptr, nullptr, &dacl, nullptr, &descriptor),
                  static_cast<DWORD>(ERROR_SUCCESS))
            << path;
        // The dacl pointer points into the descriptor, so the descriptor is freed with LocalFree
        // only when this scope ends, after the last use of dacl.
        std::unique_ptr<void, decltype(&LocalFree)> owned(descriptor, &LocalFree);
        SECURITY_DESCRIPTOR_CONTROL control = 0;
        DWORD revision = 0;
        ASSERT_TRUE(GetSecurityDescriptorControl(descriptor, &control, &revision));
        EXPECT_NE(control & SE_DACL_PROTECTED, 0) << "inherits entries: " << path;
        ASSERT_NE(dacl, nullptr);
        EXPECT_EQ(dacl->AceCount, 2u) << "user and SYSTEM alone: " << path;
    }
}

// ---------------------------------------------------------------------------
// Folders and reports in this process

TEST(CrashWindowsNames, DumpFolderFromTheEnvironment) {
    // Each case lists the variables that are set; every other variable among the five is cleared.
    // The expected folder shows the order: VESKO_DUMP_DIR, then the trace log's folder, then
    // VESKO_HOME\trace, then USERPROFILE\.vesko\trace, and HOME only after those.
    const struct {
        const char* name;
        std::map<std::string, const char*> env;
        std::string expected;
    } cases[] = {
        {"dump dir", {{"VESKO_DUMP_DIR", "C:\\d"}, {"VESKO_HOME", "C:\\vh"}}, "C:\\d"},
        {"beside the trace log", {{"VESKO_TRACE_LOG", "C:\\logs\\agent-1.log"}}, "C:\\logs"},
        {"vesko home",
         {{"VESKO_HOME", "C:\\vh"}, {"USERPROFILE", "C:\\Users\\u"}},
         "C:\\vh\\trace"},
        {"user profile",
         {{"USERPROFILE", "C:\\Users\\u"}, {"HOME", "C:\\h"}},
         "C:\\Users\\u\\.vesko\\trace"},
        {"a profile beyond the code page",
         {{"USERPROFILE", "C:\\Users\\J\xC3\xB6rg-\xE2\x82\xAC"}},
         "C:\\Users\\J\xC3\xB6rg-\xE2\x82\xAC\\.vesko\\trace"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every one of the five variables is set or cleared in each case, so values from the
        // machine running the test cannot change the result. The ScopedEnv objects are restored
        // when the vector goes out of scope.
        std::vector<std::unique_ptr<ScopedEnv>> scope;
        for (const char* var :
             {"VESKO_DUMP_DIR", "VESKO_TRACE_LOG", "VESKO_HOME", "USERPROFILE", "HOME"}) {
            auto it = c.env.find(var);
            scope.push_back(
                std::make_unique<ScopedEnv>(var, it == c.env.end() ? nullptr : it->second));
        }
        EXPECT_EQ(vesko::crash::resolve_dump_dir(), c.expected);
    }
}

TEST(CrashWindowsNames, ArtifactPathUsesTheBackslash) {
    TempDir dir;
    ScopedEnv env("VESKO_DUMP_DIR", vesko::path_utf8(dir.path()).c_str());
    // The reason "a b" shows up as "a-b" in the name, and the file lands directly in
    // VESKO_DUMP_DIR.
    const fs::path p = vesko::crash::make_artifact_path("a b", ".dmp");
    EXPECT_EQ(p.parent_path(), dir.path());
    const std::string name = vesko::path_utf8(p.filename());
    EXPECT_EQ(name.rfind("agent-" + std::to_string(GetCurrentProcessId()) + "-a-b-", 0), 0u)
        << name;
    EXPECT_TRUE(vesko::crash::is_own_artifact_name(name)) << name;
}

TEST(CrashWindowsReport, NamesThePlatformAndKeepsAPathBeyondTheCodePage) {
    TempDir dir;
    // A UTF-8 folder name, passed through utf8_path so that the wide path keeps characters a
    // narrow code page could lose.
    const fs::path folder = dir.path() / vesko::utf8_path("d\xC3\xBC-\xE2\x82\xAC");
    fs::create_directory(folder);
    // Runs with an empty trace context, so the report depends on nothing set by other tests.
    vesko::trace::ContextScope scope(vesko::trace::TraceContext{});
    const std::string dump = vesko::path_utf8(folder / "agent-1-x-20260101-000000.dmp");
    // Only the report is written. The .dmp itself is never created, so the folder must hold just
    // the .dmp.json.
    vesko::crash::write_triage_report(dump, "r", "d");
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"agent-1-x-20260101-000000.dmp.json"});
    const std::string text = read_text(vesko::utf8_path(dump + ".json"));
    EXPECT_NE(text.find("\n  \"platform\": \"windows\",\n"), std::string::npos) << text;
    const nlohmann::json report = nlohmann::json::parse(text, nullptr, false);
    ASSERT_TRUE(report.is_object()) << text;
    // The dump path read back from JSON must equal the UTF-8 input byte for byte.
    EXPECT_EQ(report.value("dump_path", ""), dump);
}

}  // namespace

#endif  // defined(_WIN32)

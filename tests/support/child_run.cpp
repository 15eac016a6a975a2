/*
 * Runs one call of a GoogleTest test in a fresh process on Windows by starting this test program
 * again, filtered to the current test, and letting the child replay the test up to that call. One
 * process-wide TestState, guarded by a single mutex, holds the current test's earlier calls and
 * temporary folders. spawn_child passes these to the child in two environment variables, and the
 * child decodes them once in parse_child_variables. In the child, the earlier calls of
 * run_in_child_process and start_in_child_process return the parent's recorded results without
 * running; the call the child was started for applies the overrides, runs the body and exits with
 * its result.
 */
#include "child_run.hpp"

#if defined(_WIN32)

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include "os/environment.hpp"
#include "os/process.hpp"
#include "os/shell.hpp"

namespace vesko::testing {

namespace {

// "<test>|<index>|<status>:<pid>|<status>:<pid>|..." for the child: the
// test it belongs to, which of the test's runs it is, and what the earlier
// runs gave.
constexpr const char* kRunVariable = "VESKO_TEST_CHILD_RUN";
// The parent's temporary folders of the test, in the order they were made,
// separated by '|' (which no Windows file name holds).
constexpr const char* kTempVariable = "VESKO_TEST_CHILD_TEMP";

// Splits at every '|' and keeps empty fields, because the loop also runs when start equals the
// size: "a||b" gives three parts, "a|" gives "a" and "", and "" gives one empty part.
std::vector<std::string> split_bars(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('|', start);
        if (end == std::string_view::npos) end = text.size();
        out.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// Gives "Suite.Name", or an empty string outside a running test; follow_test compares it to tell
// one test from the next.
std::string current_test_name() {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    if (info == nullptr) return {};
    return std::string(info->test_suite_name()) + "." + info->name();
}

// A call that could not start keeps status -1 and pid 0; a child that timed out keeps status -1
// with its real pid.
struct Run {
    int status = -1;
    std::uint64_t pid = 0;
};

// What this process knows of the current test: its earlier runs, its
// temporary folders and, in a child, what the parent passed.
struct TestState {
    // Guards every other field; each public function here takes it before it parses the variables
    // or follows the test.
    std::mutex mutex;
    std::string test;
    // One entry per run or start call of the current test, in call order, so its size is the index
    // of the next call.
    std::vector<Run> runs;
    std::vector<std::filesystem::path> temp_dirs;
    // Makes the environment be read at most once per process, however many calls ask.
    bool parsed = false;
    bool child = false;
    // The index of the call the child was started for; every call before it is replayed.
    std::size_t child_index = 0;
    std::vector<Run> parent_runs;
    std::vector<std::string> parent_temp_dirs;
    // How many of parent_temp_dirs have been handed out, so each adopted_temp_dir call gets the
    // next one.
    std::size_t adopted = 0;

    // Starts over when another test runs.
    void follow_test() {
        std::string now = current_test_name();
        // The same test keeps its runs and folders; a different name, including the empty name
        // outside a test, clears them.
        if (now == test) return;
        test = std::move(now);
        runs.clear();
        temp_dirs.clear();
    }

    // Decodes kRunVariable: parts[0] is the test name and is not read here, parts[1] the call
    // index, and the rest "status:pid" pairs. Example: "S.T|2|0:1234|-1:0" gives child_index 2 and
    // parent runs {0, 1234} and {-1, 0}. With fewer than two parts the process stays a parent.
    void parse_child_variables() {
        if (parsed) return;
        parsed = true;
        std::string run;
        if (!os::get_env(kRunVariable, run)) return;
        std::vector<std::string> parts = split_bars(run);
        if (parts.size() < 2) return;
        child = true;
        child_index = std::strtoull(parts[1].c_str(), nullptr, 10);
        for (std::size_t i = 2; i < parts.size(); ++i) {
            const std::size_t colon = parts[i].find(':');
            // An entry without a colon is skipped, so every later entry moves one position earlier
            // in parent_runs.
            if (colon == std::string::npos) continue;
            Run r;
            r.status = std::atoi(parts[i].substr(0, colon).c_str());
            r.pid = std::strtoull(parts[i].c_str() + colon + 1, nullptr, 10);
            parent_runs.push_back(r);
        }
        std::string temps;
        // An empty value is checked first because split_bars("") would give one empty folder name.
        if (os::get_env(kTempVariable, temps) && !temps.empty()) parent_temp_dirs = split_bars(temps);
    }
};

TestState& state() {
    // Built on first use and shared by every thread of the process.
    static TestState s;
    return s;
}

// Example: encode_runs("S.T", 1, {{0, 42}}) gives "S.T|1|0:42", which parse_child_variables turns
// back into index 1 and one run.
std::string encode_runs(const std::string& test, std::size_t index, const std::vector<Run>& runs) {
    std::string text = test + "|" + std::to_string(index);
    for (const Run& r : runs) text += "|" + std::to_string(r.status) + ":" + std::to_string(r.pid);
    return text;
}

std::string utf8_of(const std::filesystem::path& path) {
    // The path's UTF-8 bytes go into the variable so adopted_temp_dir can rebuild the same path
    // from them.
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

void apply(const EnvOverrides& env) {
    for (const auto& [name, value] : env) {
        // A null value removes the variable instead of setting it.
        if (value != nullptr) {
            os::set_env(name, value);
        } else {
            os::unset_env(name);
        }
    }
}

}  // namespace

bool in_child_process() {
    TestState& s = state();
    std::lock_guard lock(s.mutex);
    s.parse_child_variables();
    return s.child;
}

std::filesystem::path adopted_temp_dir() {
    TestState& s = state();
    std::lock_guard lock(s.mutex);
    s.parse_child_variables();
    // Returns an empty path in a parent and once every parent folder has been taken; otherwise
    // each call takes the next folder in the order the parent made them.
    if (!s.child || s.adopted >= s.parent_temp_dirs.size()) return {};
    const std::string& text = s.parent_temp_dirs[s.adopted++];
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

void note_temp_dir(const std::filesystem::path& dir) {
    TestState& s = state();
    std::lock_guard lock(s.mutex);
    // Following the test first drops the folders noted during a previous test.
    s.follow_test();
    s.temp_dirs.push_back(dir);
}

namespace {

// In a child: returns the earlier run's record (true), or runs the body
// when this is the run the child was started for (and does not return).
bool replay_or_run(TestState& s, std::unique_lock<std::mutex>& lock, const EnvOverrides& env,
                   const std::function<int()>& body, Run& earlier) {
    // This call's position among the current test's calls, compared with the index the child was
    // started for.
    const std::size_t index = s.runs.size();
    if (index < s.child_index) {
        // A call the parent has no record for replays as a default Run, status -1 and pid 0.
        earlier = index < s.parent_runs.size() ? s.parent_runs[index] : Run{};
        s.runs.push_back(earlier);
        return true;
    }
    // The lock is released before the body runs so the body can call the functions here without
    // blocking on the non-recursive mutex.
    lock.unlock();
    // The variables are removed so that processes started by the body do not inherit them.
    os::unset_env(kRunVariable);
    os::unset_env(kTempVariable);
    apply(env);
    // The exit status when the body throws.
    int status = 98;
    try {
        status = body();
    } catch (...) {
    }
    // Ends the process at once without running static destructors or atexit handlers, so
    // GoogleTest's end-of-run code does not run and the exit status is the body's result.
    std::_Exit(status);
}

// Starts the child for the next run of the current test.
int spawn_child(TestState& s, std::unique_lock<std::mutex>& lock, os::ChildProcess& out) {
    std::string temps;
    // Folder names joined by '|' in the order they were noted.
    for (const auto& dir : s.temp_dirs) temps += (temps.empty() ? "" : "|") + utf8_of(dir);
    os::SpawnRequest request;
    // The child runs only the current test, with brief output.
    request.argv = {os::executable_path(), "--gtest_filter=" + s.test, "--gtest_brief=1"};
    request.inherit_environment = false;
    for (std::string& entry : os::current_environment()) {
        const std::string_view name = std::string_view(entry).substr(0, entry.find('='));
        // Inherited copies of the two variables are dropped so the child sees only the values
        // added below.
        if (name == kRunVariable || name == kTempVariable) continue;
        request.environment.push_back(std::move(entry));
    }
    // The index is runs.size(), this call's position, and the earlier runs go with it for replay.
    request.environment.push_back(std::string(kRunVariable) + "=" + encode_runs(s.test, s.runs.size(), s.runs));
    request.environment.push_back(std::string(kTempVariable) + "=" + temps);
    request.kill_with_parent_thread = false;
    // The lock is released while spawning and all output streams are flushed, so the parent's
    // buffered output is written before the child starts; the lock is taken again because callers
    // hold it on return.
    lock.unlock();
    std::fflush(nullptr);
    const int err = os::spawn_process(request, out);
    lock.lock();
    return err;
}

}  // namespace

int run_in_child_process(const EnvOverrides& env, const std::function<int()>& body, std::uint64_t* child_pid) {
    TestState& s = state();
    std::unique_lock lock(s.mutex);
    s.parse_child_variables();
    s.follow_test();
    Run run;
    if (s.child) {
        // In a child this either returns the parent's record for an earlier call or runs the body
        // and never returns.
        replay_or_run(s, lock, env, body, run);
        if (child_pid != nullptr) *child_pid = run.pid;
        return run.status;
    }
    os::ChildProcess child;
    // A result of 0 means the child started.
    if (spawn_child(s, lock, child) == 0) {
        run.pid = static_cast<std::uint64_t>(child.pid());
        // Unlocked while waiting up to 60 seconds so other threads can use the state meanwhile.
        lock.unlock();
        if (child.wait_for(60000)) {
            run.status = child.exit_status().code;
        } else {
            // On timeout the whole tree is killed and waited for up to 5 seconds; the status stays
            // -1.
            child.kill_tree(0);
            child.wait_for(5000);
        }
        lock.lock();
    }
    // Recorded even when the start failed, so the call indices stay in step with a child's replay.
    s.runs.push_back(run);
    if (child_pid != nullptr) *child_pid = run.pid;
    return run.status;
}

void start_in_child_process(const EnvOverrides& env, const std::function<int()>& body, os::ChildProcess& out) {
    TestState& s = state();
    std::unique_lock lock(s.mutex);
    s.parse_child_variables();
    s.follow_test();
    // Reset first, so a child that replays this call leaves out empty.
    out = os::ChildProcess();
    Run run;
    if (s.child) {
        replay_or_run(s, lock, env, body, run);
        return;
    }
    if (spawn_child(s, lock, out) == 0) {
        // A started child is recorded with status 0, since the parent does not wait for it; a
        // child replaying this call gets that record.
        run.status = 0;
        run.pid = static_cast<std::uint64_t>(out.pid());
    }
    s.runs.push_back(run);
}

std::uint64_t pid_of_an_ended_process() {
    os::SpawnRequest request;
    // A shell that exits at once; its pid is returned only after it has ended within 20 seconds,
    // else 0.
    request.argv = os::shell_command_argv("exit 0");
    os::ChildProcess child;
    if (os::spawn_process(request, child) != 0 || !child.wait_for(20000)) return 0;
    return static_cast<std::uint64_t>(child.pid());
}

WaitingProcess::WaitingProcess() {
    // Without a pipe no process is started and child_ stays empty.
    if (os::make_pipe(input_) != 0) return;
    os::SpawnRequest request;
    // The shell reads one line from the pipe, so it runs until that read ends.
    request.argv = os::shell_command_argv("set /p line=");
    request.stdin_fd = input_.read_end.fd();
    request.kill_with_parent_thread = false;
    // A failed spawn leaves child_ empty, so valid() and running() are false.
    if (os::spawn_process(request, child_) != 0) child_ = os::ChildProcess();
    // The parent closes its copy of the read end so that closing the write end later ends the
    // child's input.
    input_.read_end.close();
}

WaitingProcess::~WaitingProcess() {
    input_.write_end.close();  // the line never comes: its end does
    // The child is waited for up to 5 seconds after its input ends, then killed with its tree.
    if (child_.valid() && !child_.wait_for(5000)) child_.kill_tree(0);
}

}  // namespace vesko::testing

#endif

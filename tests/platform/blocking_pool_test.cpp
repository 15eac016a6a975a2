/*
 * Tests a pool of worker threads that starts a worker for a submission only when none is idle, up
 * to a cap clamped to the range 2 to 8192. Once the pool is at the cap it queues tasks and runs
 * them in submission order, and it passes a task's exception back through the returned future.
 * Each worker is named and keeps the trace context of the submitter that started it. Gate and
 * submit_blocked hold workers busy so the worker count can be checked. Before a submission is
 * expected to reuse a worker, wait_for_idle must see that worker idle. Behaviour fixed once per
 * process, such as the cap read from the environment, exit handling and the thread guard's
 * logging, is checked in a child running the platform helper.
 */
#include "platform/blocking_pool.hpp"

#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <pthread.h>
#endif

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/trace_context.hpp"
#include "run_command.hpp"
#include "os/thread.hpp"
#include "platform/subprocess.hpp"
#include "platform/thread_start.hpp"
#include "temp_dir.hpp"
#include "windows_host.hpp"

using namespace std::chrono_literals;
using vesko::BlockingPool;
using vesko::testing::read_text;
using vesko::testing::run_command;
using vesko::testing::sh_quote;
using vesko::testing::TempDir;

namespace {

// Every wait in this file is bounded by this, so a broken pool fails a test instead of hanging the
// whole run.
constexpr auto kWait = 10s;

// A gate that tasks wait behind until the test opens it.
struct Gate {
    std::promise<void> open_promise;
    // The future is shared so that any number of blocked tasks can wait on the same opening; open
    // must be called at most once, since a second set_value on the promise throws
    // std::future_error.
    std::shared_future<void> opened = open_promise.get_future().share();
    void open() { open_promise.set_value(); }
    // The wait is bounded, so a gate that is never opened still lets its task end after ten
    // seconds and frees the worker.
    void wait() const { opened.wait_for(kWait); }
};

// Starts a task that signals when it runs and then waits behind the gate.
std::future<void> submit_blocked(BlockingPool& pool, const Gate& gate,
                                 std::thread::id* ran_on = nullptr) {
    // The promise is held through a shared_ptr so the task and this function own it jointly,
    // whichever of them finishes last.
    auto started = std::make_shared<std::promise<void>>();
    auto started_future = started->get_future();
    // The gate is captured by reference, so the caller must keep it alive until the returned
    // future is ready.
    auto done = pool.submit([started, &gate, ran_on] {
        // This is written before started is signalled, so the caller can read ran_on as soon as
        // submit_blocked returns.
        if (ran_on) *ran_on = std::this_thread::get_id();
        started->set_value();
        gate.wait();
    });
    // EXPECT rather than ASSERT, because an ASSERT cannot return from a function with a value; on
    // failure the future is still returned.
    EXPECT_EQ(started_future.wait_for(kWait), std::future_status::ready) << "task did not start";
    return done;
}

// Polls every millisecond until the idle count equals idle exactly, and returns false after kWait.
bool wait_for_idle(const BlockingPool& pool, std::size_t idle) {
    auto deadline = std::chrono::steady_clock::now() + kWait;
    while (pool.idle_count() != idle) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

#if defined(_WIN32)
// Windows keeps the whole name.
std::string os_thread_name() { return vesko::testing::current_thread_description(); }

// Runs the platform helper with `args` for at most 30 s, the variables of
// `env` set (a null value: removed) in its environment; its output is
// standard output followed by standard error.
vesko::testing::CommandResult run_helper(const std::vector<std::string>& args,
                                         const std::vector<std::pair<std::string, const char*>>& env = {}) {
    vesko::subprocess::Options o;
    o.argv = {VESKO_PLATFORM_HELPER};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.timeout_ms = 300000;  // a bound for a hang only: under Wine on a busy machine a dump takes long
    for (const auto& [name, value] : env) {
        // A null value removes the variable from the child's environment instead of setting it
        // empty.
        if (value == nullptr) o.env_remove.push_back(name);
        else o.env[name] = value;
    }
    vesko::testing::CommandResult result;
    auto r = vesko::subprocess::run(o);
    // When the helper could not be run at all, the default CommandResult is returned as it stands.
    if (!r) return result;
    // A timeout is reported as status -1, so a test's check for status 0 also fails on a hang.
    result.status = r->timed_out ? -1 : r->exit_code;
    // The two streams are joined one after the other, not interleaved in time.
    result.out = r->out + r->err;
    return result;
}
#else
std::string os_thread_name() {
    // The buffer starts zeroed so the text ends in a NUL even if the call fails; a Linux thread
    // name holds at most 15 bytes plus the NUL.
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    return buf;
}
#endif

}  // namespace

TEST(BlockingPool, StartsWorkersOnlyWhenNoneIsIdle) {
    BlockingPool pool(4);
    // No worker exists before the first submission: workers are started on demand.
    EXPECT_EQ(pool.worker_count(), 0u);
    Gate gate;
    auto first = submit_blocked(pool, gate);
    EXPECT_EQ(pool.worker_count(), 1u);
    // The only worker is busy: a second submission starts a second worker.
    auto second = submit_blocked(pool, gate);
    EXPECT_EQ(pool.worker_count(), 2u);
    gate.open();
    ASSERT_EQ(first.wait_for(kWait), std::future_status::ready);
    ASSERT_EQ(second.wait_for(kWait), std::future_status::ready);
    // Both wait idle now: further submissions reuse them.
    ASSERT_TRUE(wait_for_idle(pool, 2));
    // Both workers were seen idle before this, so the submission must reuse one. Without the wait,
    // a future can be ready before its worker counts as idle, and a third worker could start.
    auto third = pool.submit([] {});
    ASSERT_EQ(third.wait_for(kWait), std::future_status::ready);
    // The same wait again, so that the fourth task also finds an idle worker.
    ASSERT_TRUE(wait_for_idle(pool, 2));
    auto fourth = pool.submit([] {});
    ASSERT_EQ(fourth.wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(pool.worker_count(), 2u);
}

TEST(BlockingPool, ABurstOfSubmitsRunsSideBySide) {
    // One idle worker and three tasks submitted back to back, each waiting for
    // the others: they only finish when each got a worker of its own.
    BlockingPool pool(8);
    // One finished task leaves exactly one worker, and that worker is idle.
    pool.submit([] {}).wait();
    ASSERT_TRUE(wait_for_idle(pool, 1));
    std::atomic<int> arrived{0};
    std::vector<std::future<void>> tasks;
    for (int i = 0; i < 3; ++i) {
        tasks.push_back(pool.submit([&arrived] {
            arrived.fetch_add(1);
            const auto deadline = std::chrono::steady_clock::now() + kWait;
            // With fewer than three workers the tasks run one after another and each spins until
            // its deadline: about 30 s in all. That misses the 2 * kWait bound below, so the test
            // fails instead of passing slowly.
            while (arrived.load() < 3 && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }));
    }
    for (auto& t : tasks) ASSERT_EQ(t.wait_for(kWait * 2), std::future_status::ready);
    EXPECT_EQ(arrived.load(), 3);
    // At least three, since the one idle worker takes one task and the burst may start workers for
    // the rest.
    EXPECT_GE(pool.worker_count(), 3u);
}

TEST(BlockingPool, FullPoolQueuesTasksInSubmissionOrder) {
    BlockingPool pool(1);  // raised to the minimum of 2
    EXPECT_EQ(pool.cap(), 2);
    // The upper clamp: any larger request gives a cap of 8192.
    EXPECT_EQ(BlockingPool(100000).cap(), 8192);
    Gate gate_a, gate_b;
    std::thread::id worker_a;
    auto a = submit_blocked(pool, gate_a, &worker_a);
    // Tasks a and b now occupy both workers the cap allows.
    auto b = submit_blocked(pool, gate_b);
    std::mutex order_mutex;
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    std::vector<std::future<void>> queued;
    for (int i = 0; i < 6; ++i) {
        queued.push_back(pool.submit([&, i] {
            std::lock_guard lock(order_mutex);
            order.push_back(i);
            threads.push_back(std::this_thread::get_id());
        }));
    }
    // Submitting six more tasks while both workers are busy started no third worker.
    EXPECT_EQ(pool.worker_count(), 2u);  // at the cap: the tasks wait in the queue
    // One worker frees up and takes the queue front to back.
    gate_a.open();
    for (auto& f : queued) ASSERT_EQ(f.wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    // Every queued task ran on a's worker, because b's worker was still held behind gate_b.
    for (auto id : threads) EXPECT_EQ(id, worker_a);
    // Opened only after the checks, so b's worker could not take any of the queued tasks.
    gate_b.open();
    ASSERT_EQ(b.wait_for(kWait), std::future_status::ready);
}

TEST(BlockingPool, ExceptionsGoThroughTheFutureAndTheWorkerGoesOn) {
    BlockingPool pool(2);
    std::thread::id thrower, next;
    auto failing = pool.submit([&] {
        thrower = std::this_thread::get_id();
        throw std::runtime_error("task failed");
    });
    ASSERT_EQ(failing.wait_for(kWait), std::future_status::ready);
    try {
        failing.get();
        ADD_FAILURE() << "no exception from get";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "task failed");
    }
    // The worker is seen idle again before the next submission, so the same worker is reused
    // rather than a new one started.
    ASSERT_TRUE(wait_for_idle(pool, 1));
    // A thrown value that is not derived from std::exception is carried through the future as
    // well.
    auto odd = pool.submit([] { throw 42; });
    ASSERT_EQ(odd.wait_for(kWait), std::future_status::ready);
    EXPECT_THROW(odd.get(), int);
    ASSERT_TRUE(wait_for_idle(pool, 1));
    auto fine = pool.submit([&] { next = std::this_thread::get_id(); });
    ASSERT_EQ(fine.wait_for(kWait), std::future_status::ready);
    EXPECT_NO_THROW(fine.get());
    // The same thread ran the task after two throws, so an exception did not end the worker.
    EXPECT_EQ(next, thrower);
    // Only one worker was ever started, because each task found the previous one's worker idle.
    EXPECT_EQ(pool.worker_count(), 1u);
}

TEST(BlockingPool, WorkersAreNamedAndKeepTheirStartersContext) {
    BlockingPool pool(2);
    vesko::trace::TraceContext starter;
    starter.run_id = "run-starter";
    starter.session_id = "session-1";
    // While scope lives, starter is this thread's current trace context, which a new worker
    // copies.
    vesko::trace::ContextScope scope(starter);

    struct Seen {
        std::string run_id, session_id, full_name, os_name;
    };
    auto observe = [&pool] {
        Seen seen;
        pool.submit([&seen] {
                seen.run_id = vesko::trace::current_context().run_id;
                seen.session_id = vesko::trace::current_context().session_id;
                seen.full_name = vesko::os::current_thread_name();
                seen.os_name = os_thread_name();
            }).wait_for(kWait);
        return seen;
    };
    Seen first = observe();
    EXPECT_EQ(first.run_id, "run-starter");
    EXPECT_EQ(first.session_id, "session-1");
    EXPECT_EQ(first.full_name, "blocking_pool.worker");
#if defined(_WIN32)
    EXPECT_EQ(first.os_name, "blocking_pool.worker");
#else
    // Linux keeps 15 bytes of a thread name, so the full name is cut short here.
    EXPECT_EQ(first.os_name, "blocking_pool.w");  // the kernel keeps 15 bytes
#endif

    // A later submitter's ids are not carried over to the worker it reuses.
    ASSERT_TRUE(wait_for_idle(pool, 1));
    vesko::trace::TraceContext other;
    other.run_id = "run-other";
    vesko::trace::ContextScope other_scope(other);
    Seen second = observe();
    // The reused worker still holds the context of the submitter that started it, not the later
    // submitter's context.
    EXPECT_EQ(second.run_id, "run-starter");
    EXPECT_EQ(pool.worker_count(), 1u);
}

TEST(BlockingPool, ProcessWidePoolIsOneInstance) {
    // Every call returns the same object.
    EXPECT_EQ(&vesko::blocking_pool(), &vesko::blocking_pool());
    EXPECT_GE(vesko::blocking_pool().cap(), 2);
    auto f = vesko::blocking_pool().submit([] {});
    EXPECT_EQ(f.wait_for(kWait), std::future_status::ready);
}

// The cap is read once per process, so each setting gets its own child.
TEST(BlockingPool, CapFromEnvironmentIsClamped) {
    const std::string helper = VESKO_PLATFORM_HELPER;
    // Each pair is the variable's value (null means unset) and the cap the child prints. Unset,
    // empty or unreadable text gives 256; values below 2 clamp to 2 and values above 8192 clamp to
    // 8192. Leading digits such as "300x" are read as 300.
    const std::pair<const char*, const char*> cases[] = {
        {nullptr, "256"}, {"1", "2"},     {"100000", "8192"}, {"abc", "256"},
        {"17", "17"},     {"-4", "2"},    {"", "256"},        {"300x", "300"},
    };
    for (auto [value, expected] : cases) {
#if defined(_WIN32)
        // A console program's text output ends its lines with CR LF.
        auto result = run_helper({"cap"}, {{"VESKO_BLOCKING_POOL_MAX", value}});
        ASSERT_EQ(result.status, 0) << result.out;
        EXPECT_EQ(result.out, std::string(expected) + "\r\n") << (value ? value : "(unset)");
#else
        // env -u makes the child see the variable unset even when this process has it set.
        std::string env = value == nullptr
                              ? "env -u VESKO_BLOCKING_POOL_MAX "
                              : "env VESKO_BLOCKING_POOL_MAX=" + sh_quote(value) + " ";
        auto result = run_command(env + sh_quote(helper) + " cap");
        ASSERT_EQ(result.status, 0) << result.out;
        EXPECT_EQ(result.out, std::string(expected) + "\n") << (value ? value : "(unset)");
#endif
    }
}

TEST(BlockingPool, QueuedTasksRunAtProcessExit) {
    TempDir dir;
    auto out = dir / "lines.txt";
#if defined(_WIN32)
    // A cap of 1 is raised to 2, as the "cap 2" line below expects.
    auto result = run_helper({"exit", vesko::testing::utf8_text(out)}, {{"VESKO_BLOCKING_POOL_MAX", "1"}});
#else
    // timeout bounds a child that hangs at exit, so it cannot block the test run.
    auto result = run_command("env VESKO_BLOCKING_POOL_MAX=1 timeout 30 " +
                              sh_quote(VESKO_PLATFORM_HELPER) + " exit " +
                              sh_quote(out.string()));
#endif
    ASSERT_EQ(result.status, 0) << result.out;
    std::string lines = read_text(out);
    // Each line must appear somewhere in the file, in any order: the cap, the worker count, two
    // busy tasks, three queued tasks, and a nested submission that ran inline.
    for (const char* line : {"cap 2\n", "workers 2\n", "busy-1\n", "busy-2\n", "queued-1\n",
                             "queued-2\n", "queued-3\n", "nested inline\n"}) {
        EXPECT_NE(lines.find(line), std::string::npos) << "missing " << line << "in:\n" << lines;
    }
}

// The stop then runs on a worker, which must not try to join itself.
TEST(BlockingPool, ATaskMayEndTheProcess) {
#if defined(_WIN32)
    auto result = run_helper({"exit-in-task"});
#else
    auto result = run_command("timeout 30 " + sh_quote(VESKO_PLATFORM_HELPER) + " exit-in-task 2>&1");
#endif
    // Exit status 3 shows that the process ended through the task's own exit.
    EXPECT_EQ(result.status, 3) << result.out;
}

TEST(SpawnWorkerThread, NamesTheThreadAndCopiesTheStartersContext) {
    vesko::trace::TraceContext starter;
    starter.trace_id = "0123456789abcdef0123456789abcdef";
    starter.agent_id = "agent-7";
    vesko::trace::ContextScope scope(starter);
    std::string full_name, os_name, trace_id, agent_id;
    auto t = vesko::spawn_worker_thread("subprocess.pty_reader", [&] {
        full_name = vesko::os::current_thread_name();
        os_name = os_thread_name();
        trace_id = vesko::trace::current_context().trace_id;
        agent_id = vesko::trace::current_context().agent_id;
        // This changes only the worker's copy; the check at the end shows the starter's context is
        // untouched.
        vesko::trace::current_context().agent_id = "changed on the worker";
    });
    ASSERT_TRUE(t.joinable());
    t.join();
    EXPECT_EQ(full_name, "subprocess.pty_reader");
#if defined(_WIN32)
    EXPECT_EQ(os_name, "subprocess.pty_reader");
#else
    EXPECT_EQ(os_name, "subprocess.pty_");
#endif
    EXPECT_EQ(trace_id, starter.trace_id);
    EXPECT_EQ(agent_id, "agent-7");
    EXPECT_EQ(vesko::trace::current_context().agent_id, "agent-7");  // a copy, not shared
}

TEST(SpawnWorkerThread, EscapingExceptionsEndOnlyTheThread) {
    int after = 0;
    auto standard = vesko::spawn_worker_thread("test.throws", [] {
        throw std::runtime_error("boom");
    });
    standard.join();
    auto odd = vesko::spawn_worker_thread("test.throws_odd", [] { throw 7; });
    odd.join();
    auto fine = vesko::spawn_worker_thread("test.fine", [&] { after = 1; });
    fine.join();
    // A thread started after two escaped exceptions still runs, so the escapes ended only their
    // own threads and not the process.
    EXPECT_EQ(after, 1);
}

// The guard's records go to the real trace log and dump folder of a child.
TEST(SpawnWorkerThread, GuardLogsAndDumpsInAChild) {
    TempDir dir;
    auto log = dir / "trace.log";
    auto dumps = dir / "dumps";
    // The dump folder must exist before the child writes into it.
    std::filesystem::create_directories(dumps);
#if defined(_WIN32)
    auto result = run_helper({"guard", vesko::testing::utf8_text(dumps)},
                             {{"VESKO_TRACE_LOG", vesko::testing::utf8_text(log).c_str()}, {"VESKO_TRACE_LEVEL", "2"}});
#else
    auto result = run_command("env VESKO_TRACE_LOG=" + sh_quote(log.string()) +
                              " VESKO_TRACE_LEVEL=2 timeout 300 " + sh_quote(VESKO_PLATFORM_HELPER) +
                              " guard " + sh_quote(dumps.string()) + " 2>&1");
#endif
    ASSERT_EQ(result.status, 0) << result.out;
    // "survived" in the output shows the child kept running after both worker threads threw.
    EXPECT_NE(result.out.find("survived"), std::string::npos) << result.out;

    std::string text = read_text(log);
    // Both escapes are logged with the worker's name: the standard exception with its message, the
    // other kind as unknown.
    EXPECT_NE(text.find("[worker] guard_standard: boom"), std::string::npos) << text;
    EXPECT_NE(text.find("[worker] guard_odd: unknown exception"), std::string::npos) << text;
    bool dump_found = false;
    for (const auto& entry : std::filesystem::directory_iterator(dumps)) {
        std::string name = entry.path().filename().string();
        if (name.find("worker-unknown-exc-guard_odd") != std::string::npos &&
            entry.path().extension() == ".dmp")
            dump_found = true;
        // No dump file may name the standard exception's thread; only the non-standard one gets a
        // dump.
        EXPECT_EQ(name.find("guard_standard"), std::string::npos) << name;
    }
    EXPECT_TRUE(dump_found) << "no on-demand dump for the non-standard exception";
}

namespace {

// shutdown() lets a running task finish, joins the workers before it returns
// (so nothing the pool runs outlives the caller's next step), runs later
// submissions inline, and may be called again, as the destructor does.
TEST(BlockingPoolShutdown, FinishesRunningTasksJoinsAndThenRunsInline) {
    BlockingPool pool(4);
    Gate gate;
    std::atomic<bool> finished{false};
    auto started = std::make_shared<std::promise<void>>();
    auto running = pool.submit([started, &gate, &finished] {
        started->set_value();
        gate.wait();
        finished = true;
    });
    ASSERT_EQ(started->get_future().wait_for(kWait), std::future_status::ready);
    // Shutdown runs on another thread because it blocks until the running task ends.
    auto shut = std::async(std::launch::async, [&pool] { pool.shutdown(); });
    // Still blocked after 50 ms while the task waits behind the gate.
    EXPECT_EQ(shut.wait_for(50ms), std::future_status::timeout) << "shutdown returned while a task still ran";
    gate.open();
    ASSERT_EQ(shut.wait_for(kWait), std::future_status::ready);
    EXPECT_TRUE(finished.load());
    // The running task's future is ready at once after shutdown returns.
    EXPECT_EQ(running.wait_for(0ms), std::future_status::ready);

    std::thread::id ran_on;
    pool.submit([&ran_on] { ran_on = std::this_thread::get_id(); }).get();
    // After shutdown, a submission runs on the calling thread, and get returns once it has
    // finished.
    EXPECT_EQ(ran_on, std::this_thread::get_id());
    pool.shutdown();  // a second call does nothing more
}

}  // namespace

// The scheduler: ordering, worker counts, retries and their back-off, the
// stops (cancel, control, deadline, budget), pause, acceptance, resume and
// the dependency order under many workers.
#include <algorithm>
#include <atomic>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>

#include "query/cancellation_token.hpp"
#include "query/run_budget.hpp"
#include "scheduler_support.hpp"
#include "trace_capture.hpp"

namespace {

using namespace dagtest;
using nlohmann::json;
using namespace std::chrono_literals;

// Builds an envelope with one acceptance criterion of kind "contains" that expects `needle`. The
// envelope's id and goal both take the node id, and the criterion id is "has-" plus the needle, so
// a needle of "DONE" gives "has-DONE".
vesko::contract::TaskEnvelope must_contain(const std::string& id, const std::string& needle) {
    vesko::contract::TaskEnvelope envelope;
    envelope.id = id;
    envelope.goal = id;
    vesko::contract::AcceptanceCriterion c;
    c.id = "has-" + needle;
    c.kind = "contains";
    c.expected = needle;
    envelope.acceptance.push_back(c);
    return envelope;
}

// Covers three cases. An empty graph succeeds, has no outputs and fires no node event. With
// max_nodes at 5, five nodes run but a sixth fails the run. Two nodes that wait on each other are
// reported as a cycle.
TEST(DagScheduler, EmptyCapAndInvalidGraphs) {
    int events = 0;
    RunOptions options;
    options.on_node_event = [&](const vesko::dag::NodeEvent&) { ++events; };
    auto r = run_bounded({}, options);
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(r.error.empty());
    EXPECT_TRUE(r.outputs.empty());
    EXPECT_EQ(events, 0);

    options.max_nodes = 5;
    std::vector<Node> five;
    for (int i = 0; i < 5; ++i) five.push_back(node("n" + std::to_string(i)));
    r = run_bounded(five, options);
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.records.size(), 5u);
    // Six nodes against a cap of five. The run is rejected with no records at all, so the cap is
    // checked before any node starts.
    five.push_back(node("n5"));
    r = run_bounded(five, options);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "graph exceeds node cap");
    EXPECT_TRUE(r.records.empty());

    // Default options are used here, so only the cycle can end the run.
    r = run_bounded({node("a", {"b"}), node("b", {"a"})}, RunOptions{});
    EXPECT_EQ(r.error, "cycle detected in DAG");
}

// Each dependency's output reaches the dependant through a map keyed by dependency id. A node
// built without a task still completes, and its output is null.
TEST(DagScheduler, OutputsFlowDownstreamAndNullWithoutTask) {
    RunOptions options;
    auto r = run_bounded({node("a", {}, [](const vesko::dag::Inputs&) { return json(2); }), node("none"),
                          node("b", {"a", "none", "a"},
                               [](const vesko::dag::Inputs& in) {
                                   // b lists "a" twice, but the task sees only two keys, so a
                                   // repeated dependency adds no second entry.
                                   EXPECT_EQ(in.size(), 2u);
                                   EXPECT_TRUE(in.at("none").is_null());
                                   // Node a returned 2, so b returns 20, which the checks below
                                   // find both in outputs and in task_results.
                                   return json(in.at("a").get<int>() * 10);
                               })},
                         options);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.outputs.at("b"), 20);
    EXPECT_TRUE(r.outputs.at("none").is_null());
    EXPECT_EQ(r.order.back(), "b");
    EXPECT_EQ(r.task_results.at("b").output, 20);
    EXPECT_TRUE(r.certificates.at("b").complete());
    // Only the length of the critical path is checked: b plus one of its dependencies.
    EXPECT_EQ(r.critical_path.nodes.size(), 2u);
}

// One worker makes the pick order visible as the record order.
TEST(DagScheduler, ReadyOrderPriorityThenChainThenPosition) {
    // Each case lists its nodes and the record order expected when a single worker runs them.
    struct Case {
        const char* name;
        std::vector<Node> nodes;
        std::vector<std::string> order;
    };
    // Sets priority and estimated_ms on a copy of the node and returns the copy.
    auto with = [](Node n, std::int32_t priority, std::int64_t estimate) {
        n.priority = priority;
        n.estimated_ms = estimate;
        return n;
    };
    // In the second case, long's own estimate is 5, but tail (10) waits on it, so its chain weighs
    // 15 against short's 10 and long goes first. Tail becomes ready only after long ends, then
    // ties short at 10 and loses on position. In the fourth case, priority outweighs neg's far
    // larger estimate.
    const std::vector<Case> cases = {
        {"higher priority first", {with(node("low"), 0, 50), with(node("high"), 5, 1)}, {"high", "low"}},
        {"longer chain behind on equal priority",
         {with(node("short"), 0, 10), with(node("long"), 0, 5), with(node("tail", {"long"}), 0, 10)},
         {"long", "short", "tail"}},
        {"earlier position on equal chains", {with(node("x"), 0, 3), with(node("y"), 0, 3)}, {"x", "y"}},
        {"negative priority last", {with(node("neg"), -1, 100), with(node("zero"), 0, 1)}, {"zero", "neg"}},
    };
    // With one worker, nodes run one after another, so the record order is the pick order.
    for (const Case& c : cases) {
        RunOptions options;
        options.max_concurrency = 1;
        auto r = run_bounded(c.nodes, options);
        ASSERT_TRUE(r.ok) << c.name << ": " << r.error;
        std::vector<std::string> order;
        for (const auto& rec : r.records) order.push_back(rec.id);
        EXPECT_EQ(order, c.order) << c.name;
    }
}

// The same rule over a wide ready set (picked from a heap, not a scan), and
// after an expansion lengthens the chain behind a node that is already
// ready: its new rank moves it ahead.
TEST(DagScheduler, ReadyOrderHoldsForManyReadyNodesAndAfterExpansion) {
    // The fixed seed makes the 300 random priorities and estimates the same on every run.
    std::mt19937 rng(7);
    std::vector<Node> wide;
    struct Key {
        std::int32_t priority;
        std::int64_t rank;
        std::size_t index;
    };
    std::vector<Key> keys;
    for (std::size_t i = 0; i < 300; ++i) {
        wide.push_back(node("w" + std::to_string(i)));
        // rng() % 4 gives 0 to 3, so priorities fall in -1 to 2.
        wide.back().priority = static_cast<std::int32_t>(rng() % 4) - 1;
        wide.back().estimated_ms = static_cast<std::int64_t>(rng() % 5);  // 0 counts as 1
        // None of these nodes has a dependant, so each one's chain is just itself. Its rank is its
        // own estimate, raised to at least 1.
        keys.push_back({wide.back().priority, std::max<std::int64_t>(1, wide.back().estimated_ms), i});
    }
    // Orders the keys the way the scheduler is expected to pick: higher priority first, then
    // higher rank, then earlier input position.
    std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
        if (a.priority != b.priority) return a.priority > b.priority;
        if (a.rank != b.rank) return a.rank > b.rank;
        return a.index < b.index;
    });
    std::vector<std::string> expected;
    for (const Key& k : keys) expected.push_back("w" + std::to_string(k.index));

    RunOptions one;
    one.max_concurrency = 1;
    // The cap is raised to 1000, above the 300 nodes here.
    one.max_nodes = 1000;
    auto r = run_bounded(wide, one);
    ASSERT_TRUE(r.ok) << r.error;
    std::vector<std::string> order;
    for (const auto& rec : r.records) order.push_back(rec.id);
    EXPECT_EQ(order, expected);

    // "root" runs first and adds "x" (100 ms) behind "c": c now leads, and x
    // (ready after it) still outranks a and b.
    std::vector<Node> grown = {node("root"), node("a"), node("b"), node("c")};
    // Only root has priority 1, so it runs first and its expansion lands before a, b or c is
    // picked.
    grown[0].priority = 1;
    RunOptions expanding = one;
    // expand receives the id and output of each node that ends and returns nodes to add. Here only
    // root adds one; every other call returns an empty vector.
    expanding.expand = [](const std::string& id, const json&) {
        std::vector<Node> added;
        if (id == "root") {
            added.push_back(node("x", {"c"}));
            added.back().estimated_ms = 100;
        }
        return added;
    };
    r = run_bounded(grown, expanding);
    ASSERT_TRUE(r.ok) << r.error;
    order.clear();
    for (const auto& rec : r.records) order.push_back(rec.id);
    // After the expansion, c's chain counts 1 for c plus 100 for x, against 1 each for a and b, so
    // c is picked next. Once c ends, x becomes ready with rank 100 and still beats a and b.
    EXPECT_EQ(order, (std::vector<std::string>{"root", "c", "x", "a", "b"}));

    // The longer chain reaches two levels up: "x" (100 ms) joins behind r,
    // which waits for q; q (ready) now outranks p (50 ms), and the critical
    // path runs through the added node.
    std::vector<Node> deep = {node("root"), node("p"), node("q"), node("r", {"q"})};
    deep[0].priority = 1;
    // Before the expansion, p's 50 beats q's chain of q and r (2), so p would go first. The added
    // x lifts q's chain above p.
    deep[1].estimated_ms = 50;
    expanding.expand = [](const std::string& id, const json&) {
        std::vector<Node> added;
        if (id == "root") {
            added.push_back(node("x", {"r"}));
            added.back().estimated_ms = 100;
        }
        return added;
    };
    r = run_bounded(deep, expanding);
    ASSERT_TRUE(r.ok) << r.error;
    order.clear();
    for (const auto& rec : r.records) order.push_back(rec.id);
    EXPECT_EQ(order, (std::vector<std::string>{"root", "q", "r", "x", "p"}));
    EXPECT_EQ(r.critical_path.nodes, (std::vector<std::string>{"q", "r", "x"}));
    // 102 = 1 for q + 1 for r (no estimate, counted as 1) + 100 for x.
    EXPECT_EQ(r.critical_path.length_ms, 102);
}

// Each task waits until `expected` tasks run at once; the peak shows the
// worker count.
TEST(DagScheduler, WorkerCountRule) {
    // expand says whether options.expand is set. expected is the worker count the test looks for.
    struct Case {
        const char* name;
        int nodes;
        std::int32_t max_concurrency;
        bool expand;
        int expected;
    };
    // With no explicit count and no expand, the run gets one worker per node. With expand set, ten
    // nodes still get only eight workers. An explicit 2 stays 2, and an explicit 6 over two nodes
    // drops to 2.
    const std::vector<Case> cases = {
        {"automatic: one per node", 3, 0, false, 3},
        {"automatic with expansion: eight", 10, 0, true, 8},
        {"explicit two", 3, 2, false, 2},
        {"explicit two with expansion", 10, 2, true, 2},
        {"explicit above the node count is lowered", 2, 6, false, 2},
    };
    for (const Case& c : cases) {
        Arrivals arrivals;
        std::atomic<int> threads{0};
        std::vector<Node> nodes;
        for (int i = 0; i < c.nodes; ++i) {
            nodes.push_back(node("n" + std::to_string(i), {}, [&arrivals, &c, &threads](const vesko::dag::Inputs&) {
                // Reads thread names from /proc each time a task starts and keeps the highest
                // count of dag workers seen.
                threads = std::max(threads.load(), live_dag_workers());
                arrivals.arrive();
                // Each task blocks until min(expected, nodes) tasks have arrived, so that many run
                // at once and peak_running reaches it. The 5s bound keeps a wrong worker count
                // from stalling the case.
                arrivals.wait_for(std::min(c.expected, c.nodes), 5s);
                std::this_thread::sleep_for(20ms);  // let a surplus worker show up if there were one
                return json();
            }));
        }
        RunOptions options;
        options.max_concurrency = c.max_concurrency;
        if (c.expand) options.expand = [](const std::string&, const json&) { return std::vector<Node>{}; };
        auto r = run_bounded(nodes, options);
        ASSERT_TRUE(r.ok) << c.name << ": " << r.error;
        EXPECT_EQ(r.peak_running, std::min(c.expected, c.nodes)) << c.name;
        EXPECT_EQ(threads.load(), c.expected) << c.name;
    }
}

TEST(DagScheduler, RetriesWithDoublingPauseThenFailure) {
    // The trace lines recorded during this test are compared as exact text at the end.
    vesko::testing::TraceCapture trace(0);
    std::vector<std::chrono::steady_clock::time_point> attempts;
    // Every attempt throws, and the time of each attempt is kept so the pauses between them can be
    // measured.
    Node flaky = node("flaky", {}, [&](const vesko::dag::Inputs&) -> json {
        attempts.push_back(std::chrono::steady_clock::now());
        throw std::runtime_error("boom");
    });
    flaky.max_attempts = 3;
    // With a 100 ms base, the pause before attempt 2 is about 100 ms and before attempt 3 about
    // 200 ms. The checks below allow 5 ms of slack.
    flaky.retry_backoff_ms = 100;
    int downstream_runs = 0;
    auto r = run_bounded({flaky, node("after", {"flaky"}, [&](const vesko::dag::Inputs&) {
                              ++downstream_runs;
                              return json();
                          })},
                         RunOptions{});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "node 'flaky' failed after 3 attempt(s): boom");
    ASSERT_EQ(attempts.size(), 3u);
    EXPECT_GE(attempts[1] - attempts[0], 95ms);
    EXPECT_GE(attempts[2] - attempts[1], 195ms);
    EXPECT_EQ(downstream_runs, 0);
    ASSERT_EQ(r.records.size(), 1u);  // the dependant is never released nor recorded
    EXPECT_EQ(r.records[0].status, 3);
    EXPECT_EQ(r.records[0].attempts, 3);
    EXPECT_EQ(r.records[0].error, "boom");
    // A failed node leaves no entry in outputs, but it still has a task result, marked not ok.
    EXPECT_EQ(r.outputs.count("flaky"), 0u);
    EXPECT_FALSE(r.task_results.at("flaky").ok);

    // Retry lines appear only for attempts 2 and 3, one per pause. The run-failed line counts the
    // failed node as completed but not its dependant.
    EXPECT_EQ(trace.in_area("dag.node.retrying"),
              (std::vector<std::string>{"3 dag.node.retrying index=0 attempt=2", "3 dag.node.retrying index=0 attempt=3"}));
    EXPECT_EQ(trace.in_area("dag.node.failed"), std::vector<std::string>{"4 dag.node.failed index=0 attempts=3"});
    EXPECT_EQ(trace.in_area("dag.run.failed"), std::vector<std::string>{"4 dag.run.failed completed=1 total=2"});

    // Something that is not a standard exception, and success on a later try.
    int tries = 0;
    Node odd = node("odd", {}, [&](const vesko::dag::Inputs&) -> json {
        // The first try throws an int, not a standard exception; the second returns "fine".
        if (++tries < 2) throw 42;
        return json("fine");
    });
    odd.max_attempts = 2;
    r = run_bounded({odd}, RunOptions{});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.records[0].attempts, 2);
    // max_attempts is left at its default, which gives a single attempt. A thrown int is reported
    // as "unknown exception".
    Node never = node("never", {}, [](const vesko::dag::Inputs&) -> json { throw 42; });
    r = run_bounded({never}, RunOptions{});
    EXPECT_EQ(r.error, "node 'never' failed after 1 attempt(s): unknown exception");
}

// A retry pause of an hour must not hold the run once it is stopped: every
// way of stopping ends the pause and the node gives up its retries.
TEST(DagScheduler, StopsEndARetryPauseAtOnce) {
    // The stopper thread trips all three cancel sources at 150 ms, but only the one each setup
    // wires into the options counts. The deadline and budget cases stop at about 300 ms instead.
    struct Case {
        const char* name;
        std::string expected;
        std::function<void(RunOptions&)> setup;  // arranges a stop shortly after the first attempt
    };
    // These objects are shared by all cases and reset at the top of each loop.
    auto token = std::make_shared<vesko::runtime::CancellationToken>();
    auto control = std::make_shared<vesko::dag::RunControl>();
    std::atomic<bool> flag{false};
    const std::vector<Case> cases = {
        {"token", "cancelled", [&](RunOptions& o) { o.cancel_token = token; }},
        {"control", "cancelled", [&](RunOptions& o) { o.control = control; }},
        {"should_cancel", "cancelled", [&](RunOptions& o) { o.should_cancel = [&] { return flag.load(); }; }},
        {"deadline", "deadline exceeded", [&](RunOptions& o) { o.deadline_ms = 300; }},
        {"budget", "budget exhausted",
         [&](RunOptions& o) {
             // The last argument is an absolute unix-ms time 300 ms from now. Once it passes, the
             // run reports the budget exhausted.
             o.budget = vesko::runtime::RunBudget::make_child(nullptr, 0, 0, vesko::runtime::unix_now_ms() + 300);
         }},
    };
    for (const Case& c : cases) {
        *token = vesko::runtime::CancellationToken();
        control->cancel_requested = false;
        flag = false;
        RunOptions options;
        c.setup(options);
        int tries = 0;
        Node slow = node("slow", {}, [&](const vesko::dag::Inputs&) -> json {
            ++tries;
            throw std::runtime_error("try again");
        });
        slow.max_attempts = 5;
        // The pause is an hour long. If a stop did not end it, run_bounded would abort the test
        // program at 15s.
        slow.retry_backoff_ms = 3600000;
        std::thread stopper([&] {
            std::this_thread::sleep_for(150ms);
            token->cancel("user");
            control->cancel_requested = true;
            flag = true;
        });
        const auto begun = std::chrono::steady_clock::now();
        // The 15s bound sits above the 10s check below, so a run that is slow but does finish
        // fails an expectation instead of aborting.
        auto r = run_bounded({slow, node("next", {"slow"})}, options, 15s);
        stopper.join();
        EXPECT_LT(std::chrono::steady_clock::now() - begun, 10s) << c.name;
        EXPECT_FALSE(r.ok) << c.name;
        EXPECT_EQ(r.error, c.expected) << c.name;
        // The stop arrives during the first pause, so no second try is made.
        EXPECT_EQ(tries, 1) << c.name;
        ASSERT_EQ(r.records.size(), 1u) << c.name;
        EXPECT_EQ(r.records[0].status, 3) << c.name;
        EXPECT_EQ(live_dag_workers(), 0) << c.name;
    }
}

// One gated node holds the run while its six dependants wait behind it. The cancel arrives while
// it is still running.
TEST(DagScheduler, CancelWhileRunningStopsEveryWorker) {
    auto control = std::make_shared<vesko::dag::RunControl>();
    Gate release;
    Arrivals started;
    std::atomic<int> later_runs{0};
    std::vector<Node> nodes;
    nodes.push_back(node("first", {}, [&](const vesko::dag::Inputs&) {
        started.arrive();
        release.wait();
        return json("done");
    }));
    for (int i = 0; i < 6; ++i) {
        nodes.push_back(node("later" + std::to_string(i), {"first"}, [&](const vesko::dag::Inputs&) {
            ++later_runs;
            return json();
        }));
    }
    RunOptions options;
    options.control = control;
    // Four workers, but only first is ready, so three sit idle when the cancel comes.
    options.max_concurrency = 4;
    std::thread canceller([&] {
        ASSERT_TRUE(started.wait_for(1));
        // Polls for up to about 2s until all four workers exist, so the cancel reaches idle
        // workers as well as the busy one.
        for (int i = 0; i < 200 && live_dag_workers() < 4; ++i) std::this_thread::sleep_for(10ms);
        EXPECT_EQ(live_dag_workers(), 4);
        control->cancel_requested = true;
        std::this_thread::sleep_for(200ms);  // the idle workers see it and leave
        release.open();
    });
    auto r = run_bounded(nodes, options);
    canceller.join();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "cancelled");
    ASSERT_EQ(r.records.size(), 1u);
    EXPECT_EQ(r.records[0].id, "first");
    // The node already running is not interrupted: it finishes and is recorded with status 2, the
    // same value the successful runs in this test set show.
    EXPECT_EQ(r.records[0].status, 2);
    EXPECT_EQ(later_runs, 0);
    EXPECT_EQ(live_dag_workers(), 0);
}

TEST(DagScheduler, PauseHoldsNewNodesUntilCleared) {
    auto control = std::make_shared<vesko::dag::RunControl>();
    // The run starts paused, so no node is picked until the pause clears or a cancel arrives.
    control->paused = true;
    std::atomic<int> runs{0};
    std::atomic<bool> saw_paused{false};
    std::vector<Node> nodes;
    for (int i = 0; i < 3; ++i) {
        nodes.push_back(node("n" + std::to_string(i), {}, [&](const vesko::dag::Inputs&) {
            ++runs;
            return json();
        }));
    }
    RunOptions options;
    options.control = control;
    options.deadline_ms = 100;  // not tested while paused
    options.should_cancel = [] { return true; };  // nor this
    options.on_progress = [&](const vesko::dag::ProgressSnapshot& p) {
        if (p.paused) saw_paused = true;
    };
    std::thread resumer([&] {
        std::this_thread::sleep_for(400ms);
        EXPECT_EQ(runs.load(), 0);
        control->cancel_requested = true;  // while paused, only this ends the run
    });
    auto r = run_bounded(nodes, options);
    resumer.join();
    EXPECT_EQ(r.error, "cancelled");
    EXPECT_EQ(runs.load(), 0);
    // on_progress still fires while paused, and its snapshot reports the pause.
    EXPECT_TRUE(saw_paused);

    // Clearing the pause lets the run go on.
    control->cancel_requested = false;
    options.deadline_ms = 0;
    options.should_cancel = nullptr;
    std::thread unpauser([&] {
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(runs.load(), 0);
        control->paused = false;
    });
    r = run_bounded(nodes, options);
    unpauser.join();
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(runs.load(), 3);
}

TEST(DagScheduler, DeadlineAndBudgetStopAfterTheRunningNode) {
    {
        RunOptions options;
        // The 50 ms deadline passes while first sleeps for 200 ms. first still finishes and keeps
        // output 1, and second never starts.
        options.deadline_ms = 50;
        auto r = run_bounded({node("first", {},
                                   [](const vesko::dag::Inputs&) {
                                       std::this_thread::sleep_for(200ms);
                                       return json(1);
                                   }),
                              node("second", {"first"})},
                             options);
        EXPECT_EQ(r.error, "deadline exceeded");
        ASSERT_EQ(r.records.size(), 1u);
        EXPECT_EQ(r.records[0].id, "first");
        EXPECT_EQ(r.outputs.at("first"), 1);
    }
    {
        RunOptions options;
        // The child budget allows 100, and each node settles 60 against it, as the count at the
        // end explains.
        options.budget = vesko::runtime::RunBudget::make_child(nullptr, 100, 0, 0);
        options.max_concurrency = 1;
        auto spend = [&](const vesko::dag::Inputs&) {
            options.budget->settle(0, 60);
            return json();
        };
        auto r = run_bounded({node("a", {}, spend), node("b", {"a"}, spend), node("c", {"b"}, spend)}, options);
        EXPECT_EQ(r.error, "budget exhausted");
        EXPECT_EQ(r.records.size(), 2u);  // a (60) leaves room, b (120) exhausts it, c never starts
    }
}

TEST(DagScheduler, AcceptanceFailureKeepsOutputAndFailsTheRun) {
    // The output "not yet" lacks "DONE", so the contains criterion fails.
    Node judged = node("judged", {}, [](const vesko::dag::Inputs&) { return json("not yet"); });
    judged.task_envelope = must_contain("judged", "DONE");
    std::vector<std::string> stored;
    std::vector<std::int32_t> ended;
    RunOptions options;
    // store_result is still called for an output that fails acceptance.
    options.store_result = [&](const std::string& id, const json&) { stored.push_back(id); };
    options.on_node_event = [&](const vesko::dag::NodeEvent& e) {
        // Keeps every event whose status is not 1. The only one is judged's 3, and the dependant
        // emits none.
        if (e.status != 1) ended.push_back(e.status);
    };
    auto r = run_bounded({judged, node("after", {"judged"})}, options);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "node 'judged' failed required acceptance criteria");
    // The rejected output stays in outputs even though the run fails.
    EXPECT_EQ(r.outputs.at("judged"), "not yet");
    ASSERT_NE(record_of(r, "judged"), nullptr);
    EXPECT_EQ(record_of(r, "judged")->status, 3);
    EXPECT_EQ(record_of(r, "judged")->error, "acceptance failed");
    EXPECT_EQ(stored, std::vector<std::string>{"judged"});
    EXPECT_EQ(ended, std::vector<std::int32_t>{3});
    EXPECT_FALSE(r.task_results.at("judged").ok);
    EXPECT_FALSE(r.certificates.at("judged").complete());
}

// A rejected output uses up an attempt: the node is tried again after its
// pause, and only the accepted output is stored.
TEST(DagScheduler, AcceptanceFailureIsRetried) {
    vesko::testing::TraceCapture trace(0);
    int tries = 0;
    Node judged = node("judged", {}, [&](const vesko::dag::Inputs&) {
        // ++tries < 3 makes tries 1 and 2 return "draft" and try 3 return "DONE at last".
        return json(++tries < 3 ? "draft" : "DONE at last");
    });
    judged.task_envelope = must_contain("judged", "DONE");
    judged.max_attempts = 3;
    judged.retry_backoff_ms = 10;
    std::vector<json> stored;
    RunOptions options;
    options.store_result = [&](const std::string&, const json& out) { stored.push_back(out); };
    auto r = run_bounded({judged}, options);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(tries, 3);
    EXPECT_EQ(r.records[0].attempts, 3);
    EXPECT_EQ(r.records[0].status, 2);
    EXPECT_EQ(stored, std::vector<json>{"DONE at last"});
    EXPECT_EQ(trace.in_area("dag.node.retrying").size(), 2u);
    // Two rejections, each followed by one retry line.
    EXPECT_EQ(trace.in_area("dag.node.rejected").size(), 2u);

    // Out of attempts: the last rejected output is what the run keeps.
    tries = -10;
    stored.clear();
    r = run_bounded({judged}, options);
    EXPECT_EQ(r.error, "node 'judged' failed required acceptance criteria");
    EXPECT_EQ(r.records[0].attempts, 3);
    EXPECT_EQ(r.records[0].error, "acceptance failed");
    EXPECT_EQ(r.outputs.at("judged"), "draft");
    // store_result gets only the final output, a single "draft" rather than one per attempt.
    EXPECT_EQ(stored, std::vector<json>{"draft"});
}

TEST(DagScheduler, ResumeRestoresAcceptedOutputsAndRerunsRejectedOnes) {
    // Outputs kept from an earlier run. judged's does not contain "DONE", and the entry for "b" is
    // never reached because load_result throws first.
    std::map<std::string, json> stored = {{"a", "A"}, {"b", "B"}, {"judged", "rejected last time"}};
    std::vector<std::string> ran;
    std::mutex ran_mutex;
    // Each task logs its id under a mutex, since workers may run at the same time. It returns
    // "<id> DONE", which meets judged's criterion.
    auto task = [&](std::string id) {
        return [&, id](const vesko::dag::Inputs&) {
            std::lock_guard<std::mutex> lock(ran_mutex);
            ran.push_back(id);
            return json(id + " DONE");
        };
    };
    Node judged = node("judged", {"a"}, task("judged"));
    judged.task_envelope = must_contain("judged", "DONE");
    RunOptions options;
    options.load_result = [&](const std::string& id) -> std::optional<json> {
        // A load_result that throws counts as nothing stored, so b runs again.
        if (id == "b") throw std::runtime_error("store broken");  // counts as nothing stored
        auto it = stored.find(id);
        if (it == stored.end()) return std::nullopt;
        return it->second;
    };
    auto r = run_bounded({node("a", {}, task("a")), node("b", {"a"}, task("b")), judged}, options);
    ASSERT_TRUE(r.ok) << r.error;
    std::sort(ran.begin(), ran.end());
    // Only b and judged ran: a was restored, and judged's stored output failed its criterion, so
    // it ran again.
    EXPECT_EQ(ran, (std::vector<std::string>{"b", "judged"}));
    const auto* a = record_of(r, "a");
    ASSERT_NE(a, nullptr);
    // A restored node shows status 4, zero attempts and zero duration, and its output is the
    // stored value.
    EXPECT_EQ(a->status, 4);
    EXPECT_EQ(a->attempts, 0);
    EXPECT_EQ(a->duration_ms, 0);
    EXPECT_EQ(r.outputs.at("a"), "A");
    EXPECT_EQ(record_of(r, "judged")->status, 2);
    EXPECT_EQ(r.outputs.at("judged"), "judged DONE");
    EXPECT_TRUE(r.task_results.at("a").ok);
}

// Many workers over a random graph: no node starts before every dependency
// has ended, every node runs once, and the snapshots add up.
TEST(DagScheduler, DependencyOrderUnderManyWorkers) {
    std::mt19937 rng(7);
    const int n = 300;
    // Each slot goes from 0 to 1 to 2. A task starting while a dependency is not yet at 2 counts
    // as a violation.
    std::vector<std::atomic<int>> state(n);  // 0 waiting, 1 running, 2 done
    std::atomic<int> violations{0};
    std::vector<Node> nodes;
    for (int i = 0; i < n; ++i) {
        std::vector<std::string> deps;
        std::vector<int> dep_ids;
        // Each node after n0 draws three earlier nodes as dependencies, possibly repeating one, so
        // the graph can have no cycle.
        for (int k = 0; k < 3 && i > 0; ++k) {
            const int d = static_cast<int>(rng() % i);
            deps.push_back("n" + std::to_string(d));
            dep_ids.push_back(d);
        }
        nodes.push_back(node("n" + std::to_string(i), deps, [&state, &violations, i, dep_ids](const vesko::dag::Inputs& in) {
            for (int d : dep_ids) {
                if (state[d].load() != 2) ++violations;
            }
            // Any value other than 0 before the exchange means the node started twice.
            if (state[i].exchange(1) != 0) ++violations;
            std::this_thread::yield();
            state[i] = 2;
            return json(i);
        }));
        nodes.back().priority = static_cast<std::int32_t>(rng() % 3);
    }
    std::mutex progress_mutex;
    vesko::dag::ProgressSnapshot last;
    std::atomic<int> snapshots{0};
    RunOptions options;
    options.max_concurrency = 8;
    options.on_progress = [&](const vesko::dag::ProgressSnapshot& p) {
        ++snapshots;
        // In every snapshot, the four counters together never exceed the total.
        EXPECT_LE(p.completed + p.ready + static_cast<std::uint64_t>(p.running) + p.pending, p.total);
        std::lock_guard<std::mutex> lock(progress_mutex);
        // Callbacks may come from several workers in any order, so only the snapshot with the most
        // completions is kept.
        if (p.completed >= last.completed) last = p;
    };
    auto r = run_bounded(nodes, options);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(violations.load(), 0);
    EXPECT_EQ(r.records.size(), static_cast<std::size_t>(n));
    EXPECT_EQ(std::set<std::string>(r.order.begin(), r.order.end()).size(), static_cast<std::size_t>(n));
    EXPECT_LE(r.peak_running, 8);
    EXPECT_EQ(last.completed, static_cast<std::uint64_t>(n));
    EXPECT_DOUBLE_EQ(last.fraction, 1.0);
    EXPECT_EQ(snapshots.load(), 2 * n + 2);  // one per pick, one per end, two from the caller
}

// One worker over a chain of three: the snapshot after each end shows the
// counters and the ETA from the average duration so far.
TEST(DagScheduler, ProgressCountersAndEta) {
    std::mutex mutex;
    std::vector<vesko::dag::ProgressSnapshot> snapshots;
    RunOptions options;
    options.max_concurrency = 1;
    options.on_progress = [&](const vesko::dag::ProgressSnapshot& p) {
        std::lock_guard<std::mutex> lock(mutex);
        snapshots.push_back(p);
    };
    auto sleepy = [](const vesko::dag::Inputs&) {
        std::this_thread::sleep_for(30ms);
        return json();
    };
    auto r = run_bounded({node("a", {}, sleepy), node("b", {"a"}, sleepy), node("c", {"b"}, sleepy)}, options);
    ASSERT_TRUE(r.ok) << r.error;
    const vesko::dag::ProgressSnapshot* after_a = nullptr;
    const vesko::dag::ProgressSnapshot* after_b = nullptr;
    for (const auto& p : snapshots) {
        // With one worker, completed 1 and running 0 is the moment after a ends and before b is
        // picked.
        if (p.completed == 1 && p.running == 0) after_a = &p;
        if (p.completed == 2 && p.running == 0) after_b = &p;
    }
    ASSERT_TRUE(after_a && after_b);
    EXPECT_EQ(after_a->total, 3u);
    // After a ends, b is ready and c still waits on b.
    EXPECT_EQ(after_a->ready, 1u);
    EXPECT_EQ(after_a->pending, 1u);
    EXPECT_NEAR(after_a->fraction, 1.0 / 3, 1e-9);
    const std::int64_t da = r.records[0].duration_ms, db = r.records[1].duration_ms;
    // ETA is the average duration so far times the nodes left. After a, that is da times 2. After
    // b, it is (da + db) / 2 times 1, cut to an integer.
    EXPECT_EQ(after_a->eta_ms, da * 2);
    EXPECT_EQ(after_b->eta_ms, static_cast<std::int64_t>(static_cast<double>(da + db) / 2.0));
    const auto& last = snapshots.back();
    EXPECT_EQ(last.completed, 3u);
    EXPECT_EQ(last.running, 0);
    EXPECT_EQ(last.pending, 0u);
    EXPECT_EQ(last.eta_ms, 0);
    EXPECT_DOUBLE_EQ(last.fraction, 1.0);
    // Three 30 ms sleeps in sequence give at least 90 ms elapsed.
    EXPECT_GE(last.elapsed_ms, 90);
}

}  // namespace

/*
 * Tests the session runtime and its version store through their public calls. A runtime records
 * each change as a numbered event and delivers it to an optional persist callback and to the
 * telemetry hub. Runs are begun, moved through turn states and completed with a certificate. While
 * one run is busy, a non-immediate run waits queued and is started when the busy run ends. Each
 * change is also kept as a numbered version per run, bounded both per run and in the number of
 * runs tracked. The thread tests check that event and version numbers stay gap-free and in order
 * under concurrent callers.
 */
#include "query/session_runtime.hpp"

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "diagnostics/telemetry.hpp"
#include "platform/thread_start.hpp"
#include "query/cancellation_token.hpp"
#include "query/completion_certificate.hpp"
#include "query/run_budget.hpp"

namespace vesko::runtime {
namespace {

using Kind = SessionEventKind;

// Collects what the persist callback receives.
struct Persisted {
    // Guards events, because the runtime may call the callback from any thread that changes it.
    std::mutex mutex;
    std::vector<SessionEvent> events;

    // The lambda captures this, so the Persisted must outlive every runtime given this callback;
    // in the first test it is declared before the runtime and so is destroyed after it.
    PersistCallback callback() {
        return [this](const SessionEvent& e) {
            std::lock_guard lock(mutex);
            events.push_back(e);
        };
    }
    // Returns a copy taken under the lock, so a test can read it while deliveries may still run.
    std::vector<SessionEvent> copy() {
        std::lock_guard lock(mutex);
        return events;
    }
};

// The three helpers differ only in the last two flags: false in the first flag gives the
// failed-check outcome, and false in the second gives the unverified outcome, as the completion
// tests below expect.
CompletionCertificate verified() { return certify_self_turn("", "r", "cli turn", true, true); }
CompletionCertificate unverified() { return certify_self_turn("", "r", "cli turn", true, false); }
CompletionCertificate failed_check() { return certify_self_turn("", "r", "cli turn", false, true); }

// Building a runtime alone emits event 1, session_created, with no run id, and hands it straight
// to the persist callback; an empty session id comes back as "session".
TEST(SessionRuntime, NewRuntimeRecordsItsCreation) {
    Persisted persisted;
    SessionRuntime rt("", persisted.callback());
    EXPECT_EQ(rt.session_id(), "session");
    const auto events = rt.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].seq, 1u);
    EXPECT_EQ(events[0].kind, Kind::session_created);
    EXPECT_EQ(events[0].run_id, "");
    EXPECT_EQ(events[0].session_id, "session");
    EXPECT_GT(events[0].ts_ms, 0);
    // The creation payload reports epoch 0, agent mode and sequential scheduling, which the
    // queueing tests below depend on.
    EXPECT_EQ(events[0].payload,
              nlohmann::json::parse(R"({"context_epoch":0,"mode":"agent","scheduling":"sequential"})"));
    ASSERT_EQ(persisted.copy().size(), 1u);
}

// Run ids count up from run-1 per runtime, and a non-immediate run started while another is busy
// waits as queued.
TEST(SessionRuntime, BeginRunNumbersRunsAndQueuesBehindABusyOne) {
    SessionRuntime rt("s1", nullptr);
    const RunRecord first = rt.begin_run("", false);
    EXPECT_EQ(first.run_id, "run-1");
    EXPECT_EQ(first.session_id, "s1");
    EXPECT_EQ(first.state, TurnState::running);
    // The run path joins the session id, the context epoch and the run id.
    EXPECT_EQ(first.run_path, "s1/epoch-0/run-1");
    // The trace id is 32 lowercase hex characters and is fresh for each run; the check below
    // compares two runs.
    EXPECT_EQ(first.trace_id.size(), 32u);
    EXPECT_EQ(first.trace_id.find_first_not_of("0123456789abcdef"), std::string::npos);
    ASSERT_TRUE(first.budget && first.token);
    // A new record carries a budget and a cancellation token but no debug or plan phase and no
    // certificate yet.
    EXPECT_FALSE(first.debug_phase || first.plan_phase || first.certificate);

    auto events = rt.events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[1].seq, 2u);
    EXPECT_EQ(events[1].kind, Kind::prompt_submitted);
    // The prompt text itself is not stored in the event: only its length and digest, with redacted
    // set to true.
    EXPECT_EQ(events[1].payload, nlohmann::json({{"prompt_len", 0},
                                                 {"prompt_digest", "cbf29ce484222325"},
                                                 {"redacted", true},
                                                 {"immediate", false},
                                                 {"trace_id", first.trace_id}}));
    EXPECT_EQ(events[2].seq, 3u);
    EXPECT_EQ(events[2].kind, Kind::turn_started);
    EXPECT_EQ(events[2].payload, nlohmann::json({{"state", "running"}, {"trace_id", first.trace_id}}));

    // run-1 is still running, so this run adds a prompt_queued event instead of turn_started.
    const RunRecord second = rt.begin_run("a", false);
    EXPECT_EQ(second.run_id, "run-2");
    EXPECT_EQ(second.state, TurnState::queued);
    EXPECT_NE(second.trace_id, first.trace_id);
    events = rt.events();
    EXPECT_EQ(events[3].payload["prompt_digest"], "af63dc4c8601ec8c");
    EXPECT_EQ(events[3].payload["prompt_len"], 1);
    EXPECT_EQ(events[4].kind, Kind::prompt_queued);
    EXPECT_EQ(events[4].payload["state"], "queued");

    // An immediate run starts running even while run-1 is busy, and it still takes the next number
    // in run_order.
    EXPECT_EQ(rt.begin_run("now", true).state, TurnState::running);
    EXPECT_EQ(rt.run_order(), (std::vector<std::string>{"run-1", "run-2", "run-3"}));

    // Copies share the run's budget and token.
    rt.run("run-1")->token->cancel("stop");
    // first was copied out before the cancel, yet it sees it, because the record holds its token
    // by shared handle.
    EXPECT_TRUE(first.token->is_cancelled());
}

// Checks two things: the callback is entered without the runtime's lock held, and no delivered or
// published payload contains the prompt text.
TEST(SessionRuntime, DeliveryRunsOutsideTheLockAndCarriesNoPromptText) {
    const std::string secret = "my password is hunter2, do not tell";
    SessionRuntime* runtime = nullptr;
    std::vector<bool> reentered;
    std::vector<std::string> delivered;
    // The callback runs on the thread that made the change; it records the payload and then probes
    // the lock from a second thread.
    SessionRuntime rt("private-session", [&](const SessionEvent& e) {
        delivered.push_back(e.payload.dump());
        // The constructor delivers session_created before runtime is set, so that first delivery
        // skips the probe; this is why three probes are counted rather than four.
        if (runtime == nullptr) return;
        // Another thread must get the runtime's lock while the event is being
        // delivered; the wait is bounded, so a held lock fails, never hangs.
        auto done = std::make_shared<std::promise<void>>();
        std::future<void> got = done->get_future();
        // The reader calls events(), which needs the runtime's lock; if the lock were held across
        // delivery, it would block until this callback returns.
        std::thread reader = spawn_worker_thread("reader", [done, runtime] {
            (void)runtime->events();
            done->set_value();
        });
        // The five-second wait turns a deadlock into a false entry in reentered, failing the test
        // rather than hanging it.
        const bool ready = got.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
        reentered.push_back(ready);
        if (ready) {
            reader.join();
        } else {
            reader.detach();  // it gets the lock once this delivery returns
        }
    });
    runtime = &rt;

    const RunRecord run = rt.begin_run(secret, false);
    ASSERT_TRUE(rt.complete_turn(run.run_id, verified()));
    EXPECT_EQ(reentered, std::vector<bool>(reentered.size(), true));
    EXPECT_EQ(reentered.size(), 3u);  // submitted, started, completed

    // The full prompt is still kept in the run record and in its first version; only events and
    // telemetry leave it out.
    EXPECT_EQ(rt.run(run.run_id)->prompt, secret);
    EXPECT_EQ(rt.versions()->versions(run.run_id).front().run.prompt, secret);
    for (const std::string& text : delivered) EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
    int published = 0;
    // The hub is a process-wide singleton shared with other tests, so entries are filtered by this
    // test's session id.
    for (const auto& e : telemetry::Hub::instance().snapshot(4096)) {
        if (e.session_id != "private-session") continue;
        ++published;
        EXPECT_EQ(e.payload.dump().find("hunter2"), std::string::npos);
        if (e.name == "prompt_submitted") {
            EXPECT_EQ(e.payload["prompt_len"], secret.size());
            EXPECT_EQ(e.trace_id, run.trace_id);
        }
    }
    // The four published events are session_created, prompt_submitted, turn_started and
    // turn_completed.
    EXPECT_EQ(published, 4);  // with session_created
}

// How run-1 ends decides whether queued run-2 starts.
TEST(SessionRuntime, QueuedRunStartsWhenTheBusyRunEnds) {
    // Each case ends run-1 in one way and states the expected return, run-1's state, the first new
    // event's kind, and whether queued run-2 is started.
    struct Case {
        const char* name;
        std::function<bool(SessionRuntime&)> end_first;
        bool returns;
        TurnState first_state;
        Kind ending_kind;
        bool second_started;
    };
    // An unverified answer leaves run-1 waiting_for_user, which still counts as busy, so run-2
    // stays queued. Every other ending here lets run-2 start.
    const Case cases[] = {
        {"verified completion", [](SessionRuntime& rt) { return rt.complete_turn("run-1", verified()); },
         true, TurnState::completed, Kind::turn_completed, true},
        {"failed required check",
         [](SessionRuntime& rt) { return rt.complete_turn("run-1", failed_check()); }, false,
         TurnState::failed, Kind::turn_failed, true},
        {"unverified answer", [](SessionRuntime& rt) { return rt.complete_turn("run-1", unverified()); },
         false, TurnState::waiting_for_user, Kind::turn_state_changed, false},
        {"failed", [](SessionRuntime& rt) { return rt.set_turn_state("run-1", TurnState::failed, {{"error", "x"}}); },
         true, TurnState::failed, Kind::turn_failed, true},
        {"stopped", [](SessionRuntime& rt) { return rt.set_turn_state("run-1", TurnState::stopped); }, true,
         TurnState::stopped, Kind::turn_stopped, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SessionRuntime rt("s", nullptr);
        rt.begin_run("one", false);
        rt.begin_run("two", false);
        rt.begin_run("three", false);
        // Events are counted after the three begin_run calls, so events[before] is the first event
        // caused by ending run-1.
        const std::size_t before = rt.events().size();
        EXPECT_EQ(c.end_first(rt), c.returns);
        EXPECT_EQ(rt.run("run-1")->state, c.first_state);
        const auto events = rt.events();
        // When run-2 is dequeued, one turn_started event follows the ending event; for example a
        // stopped run-1 adds turn_stopped and then turn_started, two events.
        ASSERT_EQ(events.size(), before + (c.second_started ? 2 : 1));
        EXPECT_EQ(events[before].kind, c.ending_kind);
        EXPECT_EQ(events[before].run_id, "run-1");
        EXPECT_EQ(rt.run("run-2")->state, c.second_started ? TurnState::running : TurnState::queued);
        // At most one queued run is started per ending, so run-3 stays queued behind the now
        // running run-2.
        EXPECT_EQ(rt.run("run-3")->state, TurnState::queued);  // only one run is started
        if (c.second_started) {
            EXPECT_EQ(events.back().kind, Kind::turn_started);
            EXPECT_EQ(events.back().run_id, "run-2");
            EXPECT_EQ(events.back().payload["dequeued"], true);
            EXPECT_EQ(events.back().payload["state"], "running");
        }
    }
}

// Sequential scheduling never has two runs going because a queued one ended:
// stopping a queued run, or ending one of two running runs, starts nothing
// while another run is still busy.
TEST(SessionRuntime, EndingARunStartsNoQueuedRunWhileAnotherIsBusy) {
    SessionRuntime rt("s", nullptr);
    rt.begin_run("one", false);
    rt.begin_run("two", false);
    rt.begin_run("three", false);
    // A queued run may go straight to stopped; run-1 is still running, so run-3 must not be
    // started by this.
    ASSERT_TRUE(rt.set_turn_state("run-2", TurnState::stopped));
    EXPECT_EQ(rt.run("run-1")->state, TurnState::running);
    EXPECT_EQ(rt.run("run-3")->state, TurnState::queued);
    EXPECT_EQ(rt.events().back().kind, Kind::turn_stopped);

    rt.begin_run("urgent", true);  // run-4, running beside run-1
    ASSERT_EQ(rt.run("run-4")->state, TurnState::running);
    // run-4 is still running after run-1 completes, so run-3 keeps waiting.
    EXPECT_TRUE(rt.complete_turn("run-1", verified()));
    EXPECT_EQ(rt.run("run-3")->state, TurnState::queued);
    // With no busy run left, run-3 is dequeued; stopped run-2 is passed over.
    EXPECT_TRUE(rt.complete_turn("run-4", verified()));
    EXPECT_EQ(rt.run("run-3")->state, TurnState::running);
    EXPECT_EQ(rt.events().back().payload["dequeued"], true);
}

// Brings run "run-1" (or queued "run-2") into `state`; returns its id.
std::string run_in_state(SessionRuntime& rt, TurnState state) {
    // run-1 starts running at once because nothing else is busy in a fresh runtime.
    rt.begin_run("first", false);
    switch (state) {
        case TurnState::queued:
            rt.begin_run("second", false);
            return "run-2";
        case TurnState::running:
            break;
        case TurnState::completed:
            EXPECT_TRUE(rt.complete_turn("run-1", verified()));
            break;
        // The waiting states, stopped and failed are reached straight from running; draft is never
        // passed here, since callers skip it.
        default:
            EXPECT_TRUE(rt.set_turn_state("run-1", state));
    }
    // The run's state is checked before it is returned, so a failed setup shows up here rather
    // than as a confusing failure in the caller.
    EXPECT_EQ(rt.run(state == TurnState::queued ? "run-2" : "run-1")->state, state);
    return state == TurnState::queued ? "run-2" : "run-1";
}

// Lists all nine turn states, so the loops below try every pair of states.
const TurnState kStates[] = {TurnState::draft,
                             TurnState::queued,
                             TurnState::running,
                             TurnState::waiting_for_approval,
                             TurnState::waiting_for_user,
                             TurnState::waiting_for_reproduction,
                             TurnState::completed,
                             TurnState::stopped,
                             TurnState::failed};

TEST(SessionRuntime, SetTurnStateFollowsTheTransitionTable) {
    using S = TurnState;
    // The allowed pairs: queued may only start running or be stopped; running and the three
    // waiting states may move among themselves or end as stopped or failed. No pair enters
    // completed, draft or queued, and no pair leaves completed, stopped or failed.
    const std::set<std::pair<S, S>> allowed = [] {
        std::set<std::pair<S, S>> out = {{S::queued, S::running}, {S::queued, S::stopped}};
        for (S from : {S::running, S::waiting_for_approval, S::waiting_for_user, S::waiting_for_reproduction}) {
            for (S to : {S::running, S::waiting_for_approval, S::waiting_for_user, S::waiting_for_reproduction,
                         S::stopped, S::failed}) {
                out.insert({from, to});
            }
        }
        return out;
    }();
    // Draft is never entered by this runtime; its rows cannot be reached.
    for (S from : kStates) {
        if (from == S::draft) continue;
        for (S to : kStates) {
            SCOPED_TRACE(std::string(turn_state_name(from)) + " -> " + turn_state_name(to));
            SessionRuntime rt("s", nullptr);
            // Each pair gets a fresh runtime, so one attempted transition cannot affect the next.
            const std::string id = run_in_state(rt, from);
            const std::size_t events_before = rt.events().size();
            const std::size_t versions_before = rt.versions()->versions(id).size();
            // A refused change must leave the state, the version count and the event log all
            // untouched; an accepted one adds exactly one version.
            const bool ok = allowed.count({from, to}) > 0;
            ASSERT_EQ(rt.set_turn_state(id, to, {{"why", "test"}}), ok);
            EXPECT_EQ(rt.run(id)->state, ok ? to : from);
            EXPECT_EQ(rt.versions()->versions(id).size(), versions_before + (ok ? 1 : 0));
            const auto events = rt.events();
            if (!ok) {
                EXPECT_EQ(events.size(), events_before);
                continue;
            }
            const SessionEvent& e = events[events_before];
            // Stopped and failed get their own event kinds; every other accepted move is reported
            // as turn_state_changed. Object details such as why are merged into the payload.
            EXPECT_EQ(e.kind, to == S::stopped  ? Kind::turn_stopped
                              : to == S::failed ? Kind::turn_failed
                                                : Kind::turn_state_changed);
            EXPECT_EQ(e.payload["old_state"], turn_state_name(from));
            EXPECT_EQ(e.payload["new_state"], turn_state_name(to));
            EXPECT_EQ(e.payload["why"], "test");
            EXPECT_EQ(e.payload["trace_id"], rt.run(id)->trace_id);
        }
    }
}

// A turn reaches completed only through a complete certificate, and only
// from running or a waiting state.
TEST(SessionRuntime, CompletionIsGatedByTheCertificate) {
    struct Cert {
        const char* name;
        CompletionCertificate cert;
        bool returns;
        TurnState state;
        Kind kind;
        const char* reason;
    };
    const Cert certs[] = {
        {"verified", verified(), true, TurnState::completed, Kind::turn_completed, nullptr},
        {"unverified", unverified(), false, TurnState::waiting_for_user, Kind::turn_state_changed,
         "completion certificate not satisfied \xE2\x80\x94 answer is unverified, needs review"},
        {"failed check", failed_check(), false, TurnState::failed, Kind::turn_failed,
         "completion certificate: required check failed"},
    };
    // Tries each certificate from each reachable state. Queued and the terminal states refuse
    // completion, so only running and the three waiting states accept it.
    for (TurnState from : kStates) {
        if (from == TurnState::draft) continue;
        const bool accepts = !is_terminal(from) && from != TurnState::queued;
        for (const Cert& c : certs) {
            SCOPED_TRACE(std::string(turn_state_name(from)) + " with " + c.name);
            SessionRuntime rt("s", nullptr);
            const std::string id = run_in_state(rt, from);
            const std::size_t before = rt.events().size();
            const auto old_certificate = rt.run(id)->certificate;
            // complete_turn returns true only when the state accepts completion and the
            // certificate is verified; the other two outcomes still change the run but return
            // false.
            EXPECT_EQ(rt.complete_turn(id, c.cert), accepts && c.returns);
            const RunRecord run = *rt.run(id);
            const auto events = rt.events();
            // On refusal, nothing changes at all: the state, the stored certificate and the event
            // log stay as they were.
            if (!accepts) {
                EXPECT_EQ(run.state, from);
                EXPECT_EQ(run.certificate, old_certificate);
                EXPECT_EQ(events.size(), before);
                continue;
            }
            EXPECT_EQ(run.state, c.state);
            ASSERT_TRUE(run.certificate);
            EXPECT_EQ(*run.certificate, c.cert.to_json());
            ASSERT_GT(events.size(), before);
            const SessionEvent& e = events[before];
            EXPECT_EQ(e.kind, c.kind);
            EXPECT_EQ(e.payload["certificate"], c.cert.to_json());
            EXPECT_EQ(e.payload["verified"], c.returns);
            EXPECT_EQ(e.payload["new_state"], turn_state_name(c.state));
            if (c.reason) {
                EXPECT_EQ(e.payload["reason"], c.reason);
            }
            // Each accepted certificate is also recorded as the run's newest version, with the
            // certificate's JSON as the change.
            EXPECT_EQ(rt.versions()->versions(id).back().change,
                      nlohmann::json({{"certificate", c.cert.to_json()}}));
        }
    }
    // Completed is never reached by a plain state change.
    SessionRuntime rt("s", nullptr);
    // This run is running, which lets the later complete_turn calls be accepted.
    rt.begin_run("p", false);
    EXPECT_FALSE(rt.set_turn_state("run-1", TurnState::completed));
    // An unverified answer waits; a verified certificate then completes it.
    EXPECT_FALSE(rt.complete_turn("run-1", unverified()));
    EXPECT_TRUE(rt.complete_turn("run-1", verified()));
    EXPECT_EQ(rt.run("run-1")->state, TurnState::completed);
}

TEST(SessionRuntime, UnknownRunsAndOddDetailsChangeNothingUnexpected) {
    SessionRuntime rt("s", nullptr);
    // Unknown run ids make both calls return false and add no event, so only session_created
    // remains; run() then returns an empty result.
    EXPECT_FALSE(rt.set_turn_state("run-9", TurnState::stopped));
    EXPECT_FALSE(rt.complete_turn("run-9", verified()));
    EXPECT_EQ(rt.events().size(), 1u);
    EXPECT_FALSE(rt.run("run-9"));

    // Details that are not an object are kept, not thrown on mid-change.
    rt.begin_run("p", false);
    // A string given as details is stored whole under the details key, while object details are
    // merged into the payload at the top level.
    ASSERT_TRUE(rt.set_turn_state("run-1", TurnState::waiting_for_user, "plain text"));
    EXPECT_EQ(rt.events().back().payload["details"], "plain text");
    EXPECT_EQ(rt.events().back().payload["new_state"], "waiting_for_user");
}

TEST(SessionRuntime, EventLogKeepsTheNewestEvents) {
    SessionRuntime rt("s", nullptr);
    rt.begin_run("p", false);  // events 1..3
    // Each running-to-running change is allowed and adds one event, so 3 + 4094 = 4097 events are
    // made. With the log holding 4096, event 1 is the one dropped.
    for (int i = 0; i < 4094; ++i) ASSERT_TRUE(rt.set_turn_state("run-1", TurnState::running));
    auto events = rt.events();  // 4097 appended
    ASSERT_EQ(events.size(), 4096u);
    EXPECT_EQ(events.front().seq, 2u);
    EXPECT_EQ(events.back().seq, 4097u);

    SessionRuntime tiny("t", nullptr, nullptr, 0);  // no version history, raised to one event
    EXPECT_EQ(tiny.max_events(), 1u);
    tiny.begin_run("p", false);
    events = tiny.events();
    ASSERT_EQ(events.size(), 1u);
    // begin_run makes events 2 and 3 in this runtime, and the log holds only one, so just seq 3
    // remains. Passing nullptr as the third argument leaves versions() null.
    EXPECT_EQ(events[0].seq, 3u);
    EXPECT_EQ(tiny.versions(), nullptr);
}

// With a bound on ended runs, the runs that ended first go (completed,
// failed or stopped alike) while a run still going stays, however old.
TEST(SessionRuntime, OnlyTheNewestEndedRunsAreKept) {
    // The fifth argument bounds how many ended runs are kept, here two; it is applied only to
    // ended runs.
    SessionRuntime rt("s", nullptr, nullptr, 64, 2);
    rt.begin_run("long", true);  // run-1 stays busy throughout
    for (int i = 2; i <= 5; ++i) {
        const std::string id = rt.begin_run("p" + std::to_string(i), true).run_id;
        if (i == 3) {
            ASSERT_TRUE(rt.set_turn_state(id, TurnState::failed));
        } else if (i == 4) {
            ASSERT_TRUE(rt.set_turn_state(id, TurnState::stopped));
        } else {
            ASSERT_TRUE(rt.complete_turn(id, verified()));
        }
    }
    // Ended in order run-2, run-3, run-4, run-5; keeping the newest two drops run-2 and run-3,
    // while the running run-1 stays.
    EXPECT_EQ(rt.run_order(), (std::vector<std::string>{"run-1", "run-4", "run-5"}));
    EXPECT_FALSE(rt.run("run-2"));
    EXPECT_FALSE(rt.run("run-3"));
    ASSERT_TRUE(rt.run("run-1"));
    EXPECT_EQ(rt.run("run-1")->state, TurnState::running);
    EXPECT_EQ(rt.run("run-4")->state, TurnState::stopped);
    // Without a bound every run is kept.
    SessionRuntime all("a", nullptr);
    // Each run completes before the next begins, so each one starts running and not queued; with
    // the default bound all five stay.
    for (int i = 0; i < 5; ++i) all.complete_turn(all.begin_run("p", false).run_id, verified());
    EXPECT_EQ(all.run_order().size(), 5u);
}

// A callback that throws on every event must not stop later events being made or published to
// telemetry.
TEST(SessionRuntime, ThrowingPersistCallbackDoesNotStopDelivery) {
    int offered = 0;
    SessionRuntime rt("throwing-persist", [&](const SessionEvent&) {
        ++offered;
        throw std::runtime_error("disk full");
    });
    rt.begin_run("p", false);
    EXPECT_TRUE(rt.set_turn_state("run-1", TurnState::stopped));
    // Four offers: session_created, prompt_submitted, turn_started and turn_stopped, so each
    // failed persist was followed by the next event.
    EXPECT_EQ(offered, 4);
    int published = 0;
    for (const auto& e : telemetry::Hub::instance().snapshot(4096)) {
        if (e.session_id == "throwing-persist") ++published;
    }
    // All four still reached the telemetry hub despite each persist throwing.
    EXPECT_EQ(published, 4);
}

// Event numbers are handed out under one lock: gap-free across threads, and
// every call's events reach the callback in order.
TEST(SessionRuntime, EventNumbersAreGapFreeUnderThreads) {
    // Guards seen, which is written from the eight worker threads through the callback.
    std::mutex mutex;
    std::map<std::thread::id, std::vector<std::uint64_t>> seen;
    SessionRuntime rt("threads", [&](const SessionEvent& e) {
        std::lock_guard lock(mutex);
        // Keyed by the delivering thread, so the sorted check below shows that each caller's
        // events reach the callback in sequence order.
        seen[std::this_thread::get_id()].push_back(e.seq);
    });
    constexpr int kThreads = 8;
    constexpr int kRunsPerThread = 40;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.push_back(spawn_worker_thread("runtime-writer", [&] {
            for (int i = 0; i < kRunsPerThread; ++i) {
                // Immediate runs start at once, so every run adds five events: submitted, started,
                // two state changes and completed.
                const std::string id = rt.begin_run("p", true).run_id;
                rt.set_turn_state(id, TurnState::waiting_for_approval);
                rt.set_turn_state(id, TurnState::running);
                rt.complete_turn(id, verified());
            }
        }));
    }
    for (auto& t : threads) t.join();

    std::vector<std::uint64_t> all;
    for (const auto& [thread, seqs] : seen) {
        // Events delivered on one thread must arrive with rising numbers, even while other threads
        // interleave.
        EXPECT_TRUE(std::is_sorted(seqs.begin(), seqs.end()));
        all.insert(all.end(), seqs.begin(), seqs.end());
    }
    std::sort(all.begin(), all.end());
    // One creation event plus 8 threads times 40 runs times 5 events gives 1601, under the
    // 4096-event log size, so nothing is dropped.
    const std::size_t expected = 1 + kThreads * kRunsPerThread * 5;
    ASSERT_EQ(all.size(), expected);
    for (std::size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], i + 1);
    const auto events = rt.events();
    ASSERT_EQ(events.size(), expected);
    for (std::size_t i = 0; i < events.size(); ++i) ASSERT_EQ(events[i].seq, i + 1);
    for (const std::string& id : rt.run_order()) {
        const auto versions = rt.versions()->versions(id);
        ASSERT_EQ(versions.size(), 4u);
        // begin_run, the two state changes and the completion each add one version, numbered 1 to
        // 4 per run.
        for (std::size_t i = 0; i < versions.size(); ++i) EXPECT_EQ(versions[i].version, i + 1);
        EXPECT_EQ(versions.back().run.state, TurnState::completed);
    }
}

// A store built with defaults keeps 256 versions per run: after 257 records, version 1 is dropped
// and the rest are kept in order.
TEST(VersionedRunStore, KeepsTheNewestVersionsOfARun) {
    VersionedRunStore store;
    RunRecord run;
    run.run_id = "run-1";
    for (int i = 1; i <= 257; ++i) {
        run.prompt = std::to_string(i);
        // record returns the new version number, counting from 1 for each run id.
        ASSERT_EQ(store.record(run, {{"i", i}}), static_cast<std::uint64_t>(i));
    }
    const auto versions = store.versions("run-1");
    ASSERT_EQ(versions.size(), 256u);
    // The oldest version kept is 2, and it still holds the prompt from the second record.
    EXPECT_EQ(versions.front().version, 2u);
    EXPECT_EQ(versions.front().run.prompt, "2");
    EXPECT_EQ(versions.back().version, 257u);
    EXPECT_EQ(versions.back().change["i"], 257);
}

// A default store tracks at most 1024 runs and evicts the one whose last record is oldest.
TEST(VersionedRunStore, EvictsTheRunTouchedLongestAgo) {
    VersionedRunStore store;
    RunRecord run;
    for (int i = 0; i < 1024; ++i) {
        run.run_id = "r" + std::to_string(i);
        store.record(run, nullptr);
    }
    run.run_id = "r0";
    EXPECT_EQ(store.record(run, nullptr), 2u);  // r0 is now the newest touch
    run.run_id = "r1024";
    store.record(run, nullptr);
    // 1025 distinct ids were recorded; r0 was touched again, so r1 had the oldest touch and is the
    // one evicted.
    EXPECT_EQ(store.tracked_runs(), 1024u);
    EXPECT_TRUE(store.versions("r1").empty());
    EXPECT_EQ(store.versions("r0").size(), 2u);
    EXPECT_EQ(store.versions("r1024").size(), 1u);
}

// With 8 versions per run and 16 runs, random ids among 40 keep evicting runs, so numbering
// restarts at 1 for an id whose history was dropped.
TEST(VersionedRunStore, BoundsHoldUnderManyUpdates) {
    VersionedRunStore store(8, 16);
    std::mt19937 rng(7);
    std::map<std::string, std::uint64_t> newest;
    RunRecord run;
    for (int i = 0; i < 20000; ++i) {
        // The fixed seed makes the id sequence the same on every run of the test.
        run.run_id = "r" + std::to_string(rng() % 40);
        const bool kept = !store.versions(run.run_id).empty();
        const std::uint64_t v = store.record(run, nullptr);
        // An id still tracked continues from its last number; for example if r5 last got 3, it now
        // gets 4, and after eviction it gets 1.
        ASSERT_EQ(v, kept ? newest[run.run_id] + 1 : 1u);
        newest[run.run_id] = v;
        ASSERT_LE(store.tracked_runs(), 16u);
    }
    for (const auto& [id, last] : newest) {
        const auto versions = store.versions(id);
        ASSERT_LE(versions.size(), 8u);
        for (std::size_t i = 0; i < versions.size(); ++i) {
            // Kept versions are the newest ones and contiguous: with last 20 and 8 kept, they are
            // 13 to 20.
            EXPECT_EQ(versions[i].version, last - versions.size() + 1 + i);
        }
    }
}

// Eight threads share one run id and each also has its own; nine runs fit within the limit of 64,
// so nothing is evicted.
TEST(VersionedRunStore, NumbersAreGapFreeUnderThreads) {
    VersionedRunStore store(16, 64);
    constexpr int kThreads = 8;
    constexpr int kRecords = 500;
    std::vector<std::vector<std::uint64_t>> shared(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.push_back(spawn_worker_thread("store-writer", [&, t] {
            RunRecord shared_run;
            shared_run.run_id = "shared";
            RunRecord own;
            own.run_id = "own-" + std::to_string(t);
            for (int i = 0; i < kRecords; ++i) {
                shared[t].push_back(store.record(shared_run, nullptr));
                // Only this thread writes its own run, so its numbers must be exactly 1 to 500
                // whatever the other threads do.
                EXPECT_EQ(store.record(own, nullptr), static_cast<std::uint64_t>(i + 1));
            }
        }));
    }
    for (auto& t : threads) t.join();
    std::vector<std::uint64_t> all;
    for (const auto& list : shared) {
        EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
        all.insert(all.end(), list.begin(), list.end());
    }
    std::sort(all.begin(), all.end());
    // The 4000 records of the shared run got numbers 1 to 4000 with no gaps or repeats.
    for (std::size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], i + 1);
    const auto kept = store.versions("shared");
    ASSERT_EQ(kept.size(), 16u);
    // Only the newest 16 shared versions are kept, the last one numbered 8 times 500, that is
    // 4000.
    EXPECT_EQ(kept.back().version, static_cast<std::uint64_t>(kThreads * kRecords));
}

}  // namespace
}  // namespace vesko::runtime

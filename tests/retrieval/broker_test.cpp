/*
 * Tests the retrieval broker: merge_hits' weighted reciprocal rank fusion with deduplication, and
 * Broker::search with per-provider failure isolation, time-outs, a circuit breaker and lexical
 * rescoring. Helpers build search functions that return fixed hits, throw, or block on a Gate
 * until it is released. Each search fills a SearchReport with a status, hit count and duration per
 * provider, and counter reads metrics from the process-wide registry under its mutex. Breaker
 * state is shared between copies of a Broker and survives between searches, so the order of
 * searches in each test matters.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <xxhash.h>

#include "diagnostics/span.hpp"
#include "retrieval/broker.hpp"
#include "run_command.hpp"
#include "temp_dir.hpp"
#include "trace_capture.hpp"

namespace vesko::retrieval {
namespace {

// The id defaults to the text, and the span source is "src/" plus the id, so a merged hit's spans
// show which list each part came from.
Hit text_hit(std::string text, std::string id = "") {
    Hit h;
    h.id = id.empty() ? text : id;
    h.text = std::move(text);
    h.span.source = "src/" + h.id;
    return h;
}

// Ignores both query and k and returns the same captured list on every call.
SearchFn returning(std::vector<Hit> hits) {
    return [hits](std::string_view, int) { return hits; };
}

SearchFn throwing() {
    return [](std::string_view, int) -> std::vector<Hit> { throw std::runtime_error("index broken"); };
}

// Blocks every call until released (or 10 s have passed), then answers.
struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    // Counts entries into the blocking function, which proves whether a search skipped by the
    // breaker still called it.
    std::atomic<int> calls{0};
    // Sets the flag under the mutex before notifying, so a waiter that checks the predicate cannot
    // miss the wake-up.
    void release() {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        cv.notify_all();
    }
};

// The lambda holds its own reference to the Gate, so the Gate stays alive for a call that is still
// waiting after the search has moved on.
SearchFn blocking(std::shared_ptr<Gate> gate) {
    return [gate](std::string_view, int) {
        ++gate->calls;
        std::unique_lock<std::mutex> lock(gate->mutex);
        // Returns after release or after 10 s; either way it answers with a single "late" hit.
        gate->cv.wait_for(lock, std::chrono::seconds(10), [&] { return gate->open; });
        return std::vector<Hit>{text_hit("late")};
    };
}

// Returns 0 for a series not recorded yet, so tests compare values before and after.
double counter(const std::string& name, const std::string& labels) {
    auto& m = trace::MetricRegistry::instance();
    std::lock_guard<std::mutex> lock(m.mutex);
    const auto it = m.counters.find(trace::series_key(name, labels));
    return it == m.counters.end() ? 0 : it->second;
}

// Worked score for "same": weight 1.0 at rank 1 gives 1/61, and weight 0.6 at rank 3 gives 0.6/63,
// so each list adds weight/(60 + rank).
TEST(MergeHits, ReciprocalRankFusionWithDeduplication) {
    ProviderHits a{"a", 1.0, {text_hit("same", "a1"), text_hit("only-a")}};
    ProviderHits b{"b", 0.6, {text_hit("x"), text_hit("y"), text_hit("same", "b3")}};
    // A limit of -1 keeps every fused hit; 0 returns none; 2 keeps the top two.
    const auto fused = merge_hits({a, b}, -1);
    ASSERT_EQ(fused.size(), 4u);
    EXPECT_EQ(fused[0].text, "same");
    EXPECT_DOUBLE_EQ(fused[0].score, 1.0 / 61 + 0.6 / 63);
    // The merged hit keeps the first list's provider name but collects the provider:id provenance
    // and the spans of both.
    EXPECT_EQ(fused[0].provider, "a");
    EXPECT_EQ(fused[0].provenance, (std::vector<std::string>{"a:a1", "b:b3"}));
    ASSERT_EQ(fused[0].spans.size(), 2u);
    EXPECT_EQ(fused[0].spans[1].source, "src/b3");
    EXPECT_EQ(fused[0].key, XXH3_64bits("same", 4));

    // Text-less hits are keyed by their source; a given key is kept.
    Hit p1, p2, keyed = text_hit("k");
    p1.span.source = p2.span.source = "src/path.c";
    keyed.key = 42;
    const auto by_source = merge_hits({{"f", 1.0, {p1, keyed}}, {"g", 1.0, {p2}}}, -1);
    ASSERT_EQ(by_source.size(), 2u);
    EXPECT_EQ(by_source[0].provenance.size(), 2u);
    // The merged source hit scores 1/61 + 1/61 and ranks first, so the keyed hit, at 1/62, is
    // second.
    EXPECT_EQ(by_source[1].key, 42u);

    EXPECT_TRUE(merge_hits({a, b}, 0).empty());
    EXPECT_EQ(merge_hits({a, b}, 2).size(), 2u);
}

// The fused scores against an independent computation in numpy.
TEST(MergeHits, ScoresMatchNumpyReference) {
    // A fixed interpreter path; without numpy the test fails rather than skips.
    const std::string python = "/usr/bin/python3";
    ASSERT_EQ(testing::run_command(python + " -c 'import numpy' 2>/dev/null").status, 0)
        << "python3-numpy is missing: run scripts/setup.sh";
    std::vector<ProviderHits> lists;
    nlohmann::json spec = nlohmann::json::array();
    const double weights[] = {1.0, 0.8, 1.1, 0.6};
    for (int p = 0; p < 4; ++p) {
        ProviderHits list{"p" + std::to_string(p), weights[p], {}};
        nlohmann::json texts = nlohmann::json::array();
        for (int r = 0; r < 24; ++r) {
            // 37 is prime and every multiplier p+3 is below it, so the 24 texts of one list are
            // distinct while the lists overlap, and fusion must add scores across lists.
            const std::string t = "doc" + std::to_string((r * (p + 3) + p) % 37);
            list.hits.push_back(text_hit(t));
            texts.push_back(t);
        }
        spec.push_back({{"weight", weights[p]}, {"texts", texts}});
        lists.push_back(std::move(list));
    }
    testing::TempDir dir;
    std::ofstream(dir / "lists.json") << spec.dump();
    // Zero-based ranks plus 61 equal one-based ranks plus 60; np.add.at adds repeated indexes
    // instead of overwriting them.
    std::ofstream(dir / "rrf.py") << R"(import json, sys
import numpy as np
lists = json.load(open(sys.argv[1]))
docs = sorted({t for l in lists for t in l["texts"]})
index = {d: i for i, d in enumerate(docs)}
scores = np.zeros(len(docs))
for l in lists:
    ranks = np.arange(len(l["texts"]), dtype=np.float64)
    np.add.at(scores, [index[t] for t in l["texts"]], l["weight"] / (ranks + 61.0))
print(json.dumps({d: float(scores[index[d]]) for d in docs}))
)";
    const auto run = testing::run_command(python + " " + (dir / "rrf.py").string() + " " + (dir / "lists.json").string());
    ASSERT_EQ(run.status, 0) << run.out;
    const auto expected = nlohmann::json::parse(run.out);
    const auto fused = merge_hits(lists, -1);
    // After deduplication each distinct text appears exactly once, matching the reference's key
    // count.
    ASSERT_EQ(fused.size(), expected.size());
    for (std::size_t i = 0; i < fused.size(); ++i) {
        EXPECT_NEAR(fused[i].score, expected.at(fused[i].text).get<double>(), 1e-12) << fused[i].text;
        if (i > 0) {
            // Fused output must also be ordered by non-increasing score.
            EXPECT_GE(fused[i - 1].score, fused[i].score);
        }
    }
}

TEST(Broker, InlineProvidersFailAlone) {
    testing::TraceCapture capture(3);
    Broker broker;
    broker.add_provider("good", returning({text_hit("g1"), text_hit("g2")}), 0);  // weight 0 acts as 1
    broker.add_provider("bad", throwing(), 1.0);
    broker.add_provider("none", returning({}), 1.0);
    // An empty search function is skipped entirely and gets no report entry.
    broker.add_provider("absent", SearchFn{}, 1.0);
    const double errors_before = counter("retrieval.provider.errors", "provider=bad");
    SearchReport report;
    const auto hits = broker.search("q", SearchOptions{}, &report);
    ASSERT_EQ(hits.size(), 2u);
    // The weight-0 provider's top hit scores as weight 1 at rank 1.
    EXPECT_DOUBLE_EQ(hits[0].score, 1.0 / 61);
    ASSERT_EQ(report.providers.size(), 3u);  // the empty search function is passed over
    EXPECT_EQ(report.providers[0].status, ProviderStatus::ok);
    EXPECT_EQ(report.providers[0].hits, 2);
    EXPECT_EQ(report.providers[1].status, ProviderStatus::failed);
    EXPECT_EQ(report.providers[2].status, ProviderStatus::empty);
    EXPECT_EQ(counter("retrieval.provider.errors", "provider=bad"), errors_before + 1);
    EXPECT_EQ(capture.in_area("retrieval.provider.failed").size(), 1u);
    // The failure trace names the provider's position among the reported ones, 1 for "bad".
    EXPECT_NE(capture.in_area("retrieval.provider.failed")[0].find("index=1 status=failed"), std::string::npos);
    bool logged = false;
    // The exception message is logged in the worker area after the provider's name with the
    // "retrieval." prefix.
    for (const auto& r : capture.in_area("worker")) logged |= r.find("retrieval.bad: index broken") != std::string::npos;
    EXPECT_TRUE(logged);

    // A broker with no providers returns no hits.
    EXPECT_TRUE(Broker{}.search("q", SearchOptions{}, &report).empty());
}

TEST(Broker, HungProviderIsCutByItsTimeoutAndHandedToTheDrain) {
    auto gate = std::make_shared<Gate>();
    Broker broker;
    broker.add_provider("slow", blocking(gate), 1.0);
    broker.add_provider("fast", returning({text_hit("f")}), 1.0);
    SearchOptions options;
    options.timeout_ms = 100;
    // One failure opens the circuit, and the long cooldown keeps it open through the second
    // search.
    options.breaker_failures = 1;
    options.breaker_cooldown_ms = 60000;
    SearchReport report;
    const auto started = std::chrono::steady_clock::now();
    const auto hits = broker.search("q", options, &report);
    const auto took = std::chrono::steady_clock::now() - started;
    // The time-out counts as a failure: the circuit is open for the next search.
    SearchReport again;
    const auto second = broker.search("q", options, &again);
    // Released only after the second search, so the slow call is still blocked; one call in total
    // proves the second search never entered it.
    gate->release();
    ASSERT_EQ(again.providers.size(), 2u);
    EXPECT_EQ(again.providers[0].status, ProviderStatus::circuit_open);
    EXPECT_EQ(gate->calls.load(), 1);
    EXPECT_EQ(second.size(), 1u);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].text, "f");
    ASSERT_EQ(report.providers.size(), 2u);
    EXPECT_EQ(report.providers[0].status, ProviderStatus::timed_out);
    EXPECT_EQ(report.providers[0].hits, 0);
    // The reported duration covers at least the 100 ms timeout.
    EXPECT_GE(report.providers[0].duration_ms, 100);
    EXPECT_EQ(report.providers[1].status, ProviderStatus::ok);
    EXPECT_LT(took, std::chrono::seconds(5));  // not the provider's 10 s
}

TEST(Broker, BreakerOpensAfterConsecutiveFailuresAndRetriesAfterCooldown) {
    testing::TraceCapture capture(3);
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto fail = std::make_shared<std::atomic<bool>>(true);
    Broker broker;
    broker.add_provider("flaky", [calls, fail](std::string_view, int) {
        ++*calls;
        if (*fail) throw std::runtime_error("down");
        return std::vector<Hit>{text_hit("up")};
    }, 1.0);
    SearchOptions options;
    options.breaker_failures = 2;
    options.breaker_cooldown_ms = 150;
    const Broker copy = broker;  // copies share the circuit

    auto status_of = [&](const Broker& b) {
        SearchReport report;
        b.search("q", options, &report);
        return report.providers.at(0);
    };
    // One failure through the broker and one through the copy reach the threshold of 2 together.
    EXPECT_EQ(status_of(broker).status, ProviderStatus::failed);
    EXPECT_EQ(status_of(copy).status, ProviderStatus::failed);
    const ProviderReport skipped = status_of(broker);
    EXPECT_EQ(skipped.status, ProviderStatus::circuit_open);
    // A skipped provider is not called, so it reports 0 ms and the call count stays at 2.
    EXPECT_EQ(skipped.duration_ms, 0);
    EXPECT_EQ(calls->load(), 2);
    EXPECT_EQ(capture.in_area("retrieval.provider.skipped").size(), 1u);

    // 200 ms passes the 150 ms cooldown, so one trial call is allowed; consecutive failures were
    // not reset, so a single failure reaches 3 and reopens the circuit.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(status_of(broker).status, ProviderStatus::failed);  // one more failure re-opens at once
    EXPECT_EQ(status_of(broker).status, ProviderStatus::circuit_open);
    EXPECT_EQ(broker.health("flaky").consecutive_failures, 3);

    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    *fail = false;
    EXPECT_EQ(status_of(broker).status, ProviderStatus::ok);  // closes and resets
    EXPECT_EQ(broker.health("flaky").consecutive_failures, 0);
    EXPECT_EQ(broker.health("flaky").open_until_ms, 0);
    // Health of a provider the broker does not know reads as zero failures.
    EXPECT_EQ(Broker{}.health("flaky").consecutive_failures, 0);
}

TEST(Broker, RescoringTakesThePoolThenCutsToTheLimit) {
    // 30 hits; the fused order favours "filler" texts, the lexical score the
    // ones holding the query words.
    std::vector<Hit> hits;
    for (int i = 0; i < 30; ++i) {
        hits.push_back(text_hit(i >= 20 ? "parse json " + std::to_string(i) : "filler " + std::to_string(i)));
    }
    Broker broker;
    broker.add_provider("p", returning(hits), 1.0);
    SearchOptions options;
    options.limit = 5;
    options.rescore = true;
    // The pool of 24 takes fused ranks 0 to 23, so only "parse json 20" to "23" can be lifted by
    // the lexical score.
    options.rescore_pool = 24;
    options.rescore_weight = 0.5;
    // The report pointer may be null.
    const auto out = broker.search("parse json", options, nullptr);
    ASSERT_EQ(out.size(), 5u);
    // Ranks 20..23 are inside the pool and win; 24..29 were cut before re-scoring.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(out[i].text, "parse json " + std::to_string(20 + i));
    // The fifth slot goes to the best fused hit that is left, filler 0.
    EXPECT_EQ(out[4].text, "filler 0");
}

}  // namespace
}  // namespace vesko::retrieval

/*
 * Runs one query against every registered provider and fuses the answers. search first starts each
 * provider whose circuit is closed, either inline or on a worker thread that fills a shared
 * promise. It then waits for the threads in registration order, updates the shared health map, the
 * report and the metrics for each provider, and finally hands the successful lists to merge_hits
 * and, optionally, rescore_hits. Slot carries one provider's status, hits, future and thread
 * through these phases, and Outcome is what a single call yields.
 */
#include "retrieval/broker.hpp"

#include <algorithm>
#include <chrono>
#include <future>
#include <system_error>
#include <thread>
#include <unordered_map>

#include <xxhash.h>

#include "platform/worker_drain.hpp"
#include "diagnostics/span.hpp"
#include "diagnostics/trace.hpp"
#include "platform/thread_start.hpp"
#include "retrieval/lexical_score.hpp"

namespace vesko::retrieval {
namespace {

// The RRF constant, applied with the 0-based rank as r + 61. With weight 1, a hit at rank 0 in two
// lists scores 2/61 ≈ 0.0328, while a hit found at rank 0 by only one provider scores 1/61 ≈
// 0.0164.
constexpr double kRrfK = 60.0;

// Uses the steady clock, so stored circuit deadlines do not move when the wall clock changes. Its
// epoch is unspecified, so these values only compare with each other.
std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Callers build the message string before this check, even when level 3 is off.
void warn(const char* area, const std::string& message) {
    if (trace::enabled(3)) trace::log(3, area, message);
}

// The result of one provider call on a worker thread.
struct Outcome {
    // Empty whenever error is set.
    std::vector<Hit> hits;
    std::optional<ProviderError> error;
};

// One provider's place in a search.
struct Slot {
    // Keeps circuit_open only for a provider skipped in phase 1. Every started slot gets another
    // status before phase 3.
    ProviderStatus status = ProviderStatus::circuit_open;
    // Set once a call or a thread start was attempted. Only started slots get a nonzero duration
    // and touch the breaker.
    bool started = false;
    std::int64_t start_ms = 0;
    std::vector<Hit> hits;
    // Valid only in threaded mode after a successful thread start. Phase 2 skips invalid futures.
    std::future<Outcome> future;
    // After phase 2 this is either joined or handed to the worker drain on time-out.
    std::thread thread;
};

// Turns an exception from the provider into a ProviderError instead of letting it leave the
// search. On failure the hits are cleared, so an Outcome never carries both hits and an error.
Outcome call_guarded(const std::string& task, const SearchFn& fn, std::string_view query, int k) {
    Outcome out;
    WorkerError error;
    if (!run_guarded(task, [&] { out.hits = fn(query, k); }, error)) {
        out.hits.clear();
        out.error = ProviderError{error.worker, error.kind, error.message};
    }
    return out;
}

// Starts the worker thread of one provider. The thread owns copies of all it
// uses and shares only the promise, so it may outlive the search.
void start_provider_thread(Slot& slot, const Broker::Provider& provider, std::string_view query, int k) {
    // Held by both the lambda and the slot's future, so a late set_value after a time-out still
    // has a live promise even once the slot is gone.
    auto promise = std::make_shared<std::promise<Outcome>>();
    slot.future = promise->get_future();
    slot.thread = spawn_worker_thread(
        "retrieval.thread." + provider.name,
        [promise, fn = provider.search, query = std::string(query), k, name = provider.name] {
            WorkerError error;
            // This outer guard catches failures around the provider call, such as in the span or
            // set_value. The provider's own exceptions are already turned into an Outcome by
            // call_guarded.
            const bool ok = run_guarded("retrieval.thread." + name, [&] {
                trace::Span span("retrieval.provider");
                span.set_attribute("provider", name);
                Outcome out = call_guarded("retrieval." + name, fn, query, k);
                span.set_attribute("hits", out.error ? 0 : static_cast<std::int64_t>(out.hits.size()));
                // set_value precedes span.end, so the waiting search resumes before the span
                // closes. The join in phase 2 covers that tail.
                promise->set_value(std::move(out));
                span.end();
            }, error);
            // If the failure came after set_value, a second set_value throws future_error, which
            // is ignored. Otherwise the waiter gets a failed Outcome instead of a broken promise.
            if (!ok) {
                Outcome failed;
                failed.error = ProviderError{error.worker, error.kind, error.message};
                try {
                    promise->set_value(std::move(failed));
                } catch (const std::future_error&) {
                    // Already delivered before the failure.
                }
            }
        });
}

// An error gives failed and drops the hits, no hits gives empty, and anything else gives ok. Empty
// and ok both count as success for the breaker and both feed merging.
void take_outcome(Slot& slot, Outcome outcome) {
    if (outcome.error) {
        slot.status = ProviderStatus::failed;
        return;
    }
    slot.hits = std::move(outcome.hits);
    slot.status = slot.hits.empty() ? ProviderStatus::empty : ProviderStatus::ok;
}

// A nonzero key set by the provider wins. Otherwise the hash of the text is used, falling back to
// the span's source when the text is empty, so identical texts from different providers merge into
// one hit.
std::uint64_t key_of(const Hit& hit) {
    if (hit.key != 0) return hit.key;
    const std::string& basis = hit.text.empty() ? hit.span.source : hit.text;
    return XXH3_64bits(basis.data(), basis.size());
}

}  // namespace

const char* provider_status_name(ProviderStatus status) noexcept {
    switch (status) {
        case ProviderStatus::ok: return "ok";
        case ProviderStatus::empty: return "empty";
        case ProviderStatus::failed: return "failed";
        case ProviderStatus::timed_out: return "timed_out";
        case ProviderStatus::circuit_open: return "circuit_open";
    }
    // Reached only for a value outside the enumerators, such as static_cast<ProviderStatus>(9).
    return "unknown";
}

// Takes the lists by value so it can fill defaults into the hits and move them into the result.
std::vector<Hit> merge_hits(std::vector<ProviderHits> lists, std::int32_t limit) {
    std::size_t total = 0;
    for (const ProviderHits& list : lists) total += list.hits.size();
    // Sized for the worst case, where every hit is distinct.
    std::unordered_map<std::uint64_t, std::size_t> where;
    where.reserve(total);
    std::vector<Hit> merged;
    std::vector<double> totals;
    merged.reserve(total);
    totals.reserve(total);
    for (ProviderHits& list : lists) {
        for (std::size_t r = 0; r < list.hits.size(); ++r) {
            Hit& hit = list.hits[r];
            // Defaults are filled before the hit is moved or merged, so every merged hit names a
            // provider and carries at least its own provenance and span.
            if (hit.provider.empty()) hit.provider = list.provider;
            hit.key = key_of(hit);
            if (hit.provenance.empty()) hit.provenance.push_back(hit.provider + ":" + hit.id);
            if (hit.spans.empty()) hit.spans.push_back(hit.span);
            // Example: weight 1.1 at r = 0 gives 1.1/61 ≈ 0.0180, and weight 0.8 at r = 3 gives
            // 0.8/64 = 0.0125.
            const double share = list.weight / (static_cast<double>(r) + kRrfK + 1.0);
            // where maps a key to its index in merged. try_emplace inserts only on first sight, so
            // later duplicates find the existing index.
            const auto [it, inserted] = where.try_emplace(hit.key, merged.size());
            if (inserted) {
                merged.push_back(std::move(hit));
                totals.push_back(share);
                continue;
            }
            Hit& first = merged[it->second];
            first.provenance.push_back(hit.provider + ":" + hit.id);
            first.spans.push_back(hit.span);
            // Sums are kept apart from the hits' score field, which still holds the provider's own
            // score until the loop below.
            totals[it->second] += share;
        }
    }
    // Overwrites each provider's raw score with the fused score.
    for (std::size_t i = 0; i < merged.size(); ++i) merged[i].score = totals[i];
    // Being stable, the sort leaves ties in first-seen order: earlier lists first, then earlier
    // ranks.
    std::stable_sort(merged.begin(), merged.end(), [](const Hit& a, const Hit& b) { return a.score > b.score; });
    // A negative limit keeps everything, and a limit of 0 returns an empty list.
    if (limit >= 0 && static_cast<std::size_t>(limit) < merged.size()) merged.resize(static_cast<std::size_t>(limit));
    return merged;
}

Broker::Broker()
    : health_mutex_(std::make_shared<std::mutex>()), health_(std::make_shared<std::map<std::string, Health>>()) {}

void Broker::add_provider(std::string name, SearchFn search, double weight) {
    providers_.push_back(Provider{std::move(name), std::move(search), weight > 0 ? weight : 1.0});
}

Broker::Health Broker::health(const std::string& name) const {
    std::lock_guard<std::mutex> lock(*health_mutex_);
    const auto it = health_->find(name);
    return it == health_->end() ? Health{} : it->second;
}

std::vector<Hit> Broker::search(std::string_view query, const SearchOptions& options, SearchReport* report) const {
    // A timeout_ms of 0 or below runs providers inline, one after another, with no time-out.
    const bool threaded = options.timeout_ms >= 1;
    const bool breaker = options.breaker_failures > 0;
    std::vector<Slot> slots(providers_.size());

    // 1. Start every provider whose circuit is closed.
    const std::int64_t search_start = now_ms();
    for (std::size_t i = 0; i < providers_.size(); ++i) {
        const Provider& provider = providers_[i];
        // A provider without a search function gets no call, report line, metrics or health entry.
        if (!provider.search) continue;
        Slot& slot = slots[i];
        bool open = false;
        {
            std::lock_guard<std::mutex> lock(*health_mutex_);
            // operator[] creates a zeroed Health entry on first lookup.
            const Health& h = (*health_)[provider.name];
            // An expired deadline lets the provider run again without resetting
            // consecutive_failures. With breaker_failures 3 and a count of 3, one more failure
            // makes 4, which reopens the circuit at once.
            open = breaker && h.open_until_ms > search_start;
        }
        if (open) {
            warn("retrieval.provider.skipped", "index=" + std::to_string(i) + " reason=circuit_open");
            continue;
        }
        slot.start_ms = search_start;
        slot.started = true;
        if (!threaded) {
            // Inline mode takes the outcome at once, so a slow provider delays every later one.
            take_outcome(slot, call_guarded("retrieval." + provider.name, provider.search, query,
                                            options.per_provider_k));
            continue;
        }
        try {
            start_provider_thread(slot, provider, query, options.per_provider_k);
        } catch (const std::system_error& e) {
            // No thread for this provider: it fails alone; the others still run.
            if (trace::enabled(4)) trace::log(4, "worker", "retrieval.thread." + provider.name + ": " + e.what());
            // Clears the future so phase 2 skips this slot.
            slot.future = {};
            slot.status = ProviderStatus::failed;
        }
    }

    // 2. Wait for each thread in turn, up to timeout_ms from when its wait begins.
    if (threaded) {
        // Each wait lasts up to timeout_ms from its own start, so the total can reach the provider
        // count times timeout_ms. Providers that finished early are collected without waiting.
        for (std::size_t i = 0; i < slots.size(); ++i) {
            Slot& slot = slots[i];
            if (!slot.started || !slot.future.valid()) continue;
            if (slot.future.wait_for(std::chrono::milliseconds(options.timeout_ms)) != std::future_status::ready) {
                slot.status = ProviderStatus::timed_out;
                warn("retrieval.provider.timed_out", "index=" + std::to_string(i));
                // The thread is not joined here; its slot keeps no hits, and the drain takes the
                // thread.
                worker_drain().submit(std::move(slot.thread));
                continue;
            }
            Outcome outcome = slot.future.get();
            // The thread may still be closing its span after set_value, so join waits for that.
            if (slot.thread.joinable()) slot.thread.join();
            take_outcome(slot, std::move(outcome));
        }
    }

    // 3. Report, keep the circuits and collect what to merge.
    std::vector<ProviderHits> lists;
    lists.reserve(providers_.size());
    auto& metrics = trace::MetricRegistry::instance();
    for (std::size_t i = 0; i < slots.size(); ++i) {
        const Provider& provider = providers_[i];
        if (!provider.search) continue;
        Slot& slot = slots[i];
        const std::int64_t now = now_ms();
        const std::int64_t duration = slot.started ? std::max<std::int64_t>(0, now - slot.start_ms) : 0;
        // Only failed and timed_out count against the breaker. Skipped slots neither add to the
        // count nor reset it.
        const bool failed = slot.status == ProviderStatus::failed || slot.status == ProviderStatus::timed_out;
        if (failed) {
            warn("retrieval.provider.failed",
                 "index=" + std::to_string(i) + " status=" + provider_status_name(slot.status));
        }
        if (slot.started && breaker) {
            std::lock_guard<std::mutex> lock(*health_mutex_);
            // Providers sharing a name update one entry, in registration order within this search.
            Health& h = (*health_)[provider.name];
            if (failed) {
                ++h.consecutive_failures;
                // Example: with breaker_failures 2 and a cooldown of 30000, the second failure in
                // a row sets open_until_ms to now + 30000, and searches starting before then skip
                // the provider.
                if (h.consecutive_failures >= options.breaker_failures) h.open_until_ms = now + options.breaker_cooldown_ms;
            } else if (slot.status == ProviderStatus::ok || slot.status == ProviderStatus::empty) {
                // Any success, even an empty one, closes the circuit and clears the count.
                h = Health{};
            }
        }
        // One line per provider with a search function, in registration order. Skipped providers
        // appear as circuit_open with 0 hits and duration 0.
        if (report) {
            report->providers.push_back(
                ProviderReport{provider.name, slot.status, static_cast<std::int32_t>(slot.hits.size()), duration});
        }
        const std::string labels = "provider=" + provider.name;
        // Recorded for skipped providers too, with a duration of 0.
        trace::record_histogram(metrics, "retrieval.provider.duration_ms", static_cast<double>(duration), labels);
        if (failed) trace::record_counter(metrics, "retrieval.provider.errors", 1, labels);
        // Lists follow registration order, which decides ties in the stable sort of merge_hits.
        if (slot.status == ProviderStatus::ok || slot.status == ProviderStatus::empty)
            lists.push_back(ProviderHits{provider.name, provider.weight, std::move(slot.hits)});
    }

    // 4. Fuse, and re-score when asked.
    if (!options.rescore) return merge_hits(std::move(lists), options.limit);
    // Fuses a larger pool so re-scoring can see hits below the limit. With limit -1 and pool 24
    // the cut is 24, so at most 24 hits come back.
    std::vector<Hit> fused = merge_hits(std::move(lists), std::max(options.limit, options.rescore_pool));
    rescore_hits(query, fused, options.rescore_weight);
    // The cut to limit comes only after re-scoring has seen the whole pool.
    if (options.limit >= 0 && static_cast<std::size_t>(options.limit) < fused.size())
        fused.resize(static_cast<std::size_t>(options.limit));
    return fused;
}

}  // namespace vesko::retrieval

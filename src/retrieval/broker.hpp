// The retrieval broker answers one query with evidence from several
// providers at once. Each provider is a named search function with a weight.
// The broker calls them all, each under a time-out (on its own worker thread
// when SearchOptions::timeout_ms is 1 or more, inline on the calling thread
// otherwise) and a circuit breaker, reports how each fared, and fuses their
// ranked lists by weighted reciprocal-rank fusion (k = 60) with
// de-duplication on a 64-bit key; optionally the fused list is re-scored
// lexically (rescore_hits).
//
// search never throws for anything a provider does: a failing, timed-out or
// skipped provider only loses its own contribution. A provider thread that
// misses its time-out is handed to the process-wide worker drain, which
// joins it when it ends; it owns copies of everything it touches, so it may
// outlive the search and the broker. Copies of a broker share their circuit
// state; providers of one search run in parallel and must tolerate that.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "retrieval/hit.hpp"

namespace vesko::retrieval {

// (query, k) -> hits in the provider's rank order, best first. May throw.
using SearchFn = std::function<std::vector<Hit>(std::string_view query, int k)>;

struct SearchOptions {
    std::int32_t limit = 5;                // most hits returned; negative: no limit
    std::int32_t per_provider_k = 24;      // the k handed to every provider
    std::int64_t timeout_ms = 0;           // per provider; below 1: inline, one after another, no time-out
    std::int32_t breaker_failures = 0;     // consecutive failures that open a circuit; 0 or less: no breaker
    std::int64_t breaker_cooldown_ms = 30000;
    bool rescore = false;
    std::int32_t rescore_pool = 24;        // re-scoring takes the best max(limit, rescore_pool) fused hits
    double rescore_weight = 0.5;
};

enum class ProviderStatus : std::int32_t { ok = 0, empty = 1, failed = 2, timed_out = 3, circuit_open = 4 };

// "ok", "empty", "failed", "timed_out", "circuit_open".
const char* provider_status_name(ProviderStatus status) noexcept;

struct ProviderReport {
    std::string provider;
    ProviderStatus status = ProviderStatus::ok;
    std::int32_t hits = 0;
    std::int64_t duration_ms = 0;
};

struct SearchReport {
    std::vector<ProviderReport> providers;
};

struct ProviderError {
    std::string source;   // the task name of the failed call
    std::int32_t kind = 0;  // 0 a standard exception, 1 anything else
    std::string message;
};

struct ProviderHits {
    std::string provider;
    double weight = 1.0;
    std::vector<Hit> hits;
};

// Weighted reciprocal-rank fusion: each hit at 0-based rank r of a list adds
// weight / (r + 61) to the merged hit of its key (the hit's key, else XXH3-64
// of its text, else of its span's source). The first hit of a key stays; the
// later ones add their provenance and spans. Best first, cut to `limit` when
// that is 0 or more.
std::vector<Hit> merge_hits(std::vector<ProviderHits> lists, std::int32_t limit);

class Broker {
public:
    struct Provider {
        std::string name;
        SearchFn search;
        double weight = 1.0;  // always above 0
    };

    struct Health {
        std::int32_t consecutive_failures = 0;
        std::int64_t open_until_ms = 0;  // steady clock; 0: closed
    };

    Broker();

    // A weight that is not above 0 becomes 1. Names may repeat; providers
    // with one name share one circuit.
    void add_provider(std::string name, SearchFn search, double weight);

    // Hits best first. With `report`, one line per provider considered (a
    // provider with an empty search function is passed over entirely).
    std::vector<Hit> search(std::string_view query, const SearchOptions& options, SearchReport* report) const;

    const std::vector<Provider>& providers() const noexcept { return providers_; }
    // A copy of the named provider's circuit state (zero when never looked up).
    Health health(const std::string& name) const;

private:
    std::vector<Provider> providers_;
    std::shared_ptr<std::mutex> health_mutex_;
    std::shared_ptr<std::map<std::string, Health>> health_;
};

}  // namespace vesko::retrieval

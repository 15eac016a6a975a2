// The bounds of one indexing step's calls to its embedder, shared by every
// call of the step (all folders, all compute pool threads): an overall
// deadline and a breaker that opens after a number of time-outs in a row.
// Once either has stopped the step, `open` is false for good, the calls
// still waiting are cancelled, and the step leaves its remaining chunks
// without embeddings (found by keywords).
//
// Time-outs that end after the deadline count as the deadline's, so a step
// whose calls all ran into it says so. Any thread may use a budget at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "retrieval/embedder.hpp"

namespace vesko::rag {

class EmbedBudget {
public:
    enum class Stop : std::uint8_t { none, deadline, breaker };

    // `within` 0 or less: no deadline; `breaker_timeouts` 0 or less: no breaker.
    EmbedBudget(std::chrono::milliseconds within, int breaker_timeouts);
    // No deadline and no breaker.
    EmbedBudget() : EmbedBudget(std::chrono::milliseconds(0), 0) {}

    // Whether the step may still call the embedder; false from the moment the
    // deadline passed or the breaker opened.
    bool open();
    // The limits of one call now.
    EmbedLimits limits() const;
    // Counts one call's outcome: a time-out adds to the run, an answer ends it.
    void record(EmbedStatus status);

    Stop stop() const { return static_cast<Stop>(stop_.load()); }
    std::chrono::milliseconds within() const { return within_; }
    int breaker_timeouts() const { return breaker_timeouts_; }

private:
    void close(Stop why);

    std::chrono::milliseconds within_;
    int breaker_timeouts_;
    std::chrono::steady_clock::time_point deadline_;
    std::shared_ptr<std::atomic<bool>> cancel_ = std::make_shared<std::atomic<bool>>(false);
    std::atomic<int> timeouts_in_a_row_{0};
    std::atomic<std::uint8_t> stop_{0};
};

}  // namespace vesko::rag

// The text embedder of retrieval: turns a text into a dense vector of floats.
//
// Implementations are shared by shared pointer and `embed` may be called from
// several threads at once (the index builder embeds chunks on the compute
// pool). An empty vector means "no embedding": callers then rank by keywords
// alone. `dim` is the configured dimension, which a successful `embed`
// returns vectors of.
//
// `embed_within` is the same call held to limits: it returns by the deadline
// (or soon after `cancel` is set) and says whether it ran out of time. An
// embedder that computes locally has nothing to bound and simply embeds.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace vesko::rag {

// How one bounded embedding call ended: with an answer (a vector, or empty
// for "no embedding"), out of time (the deadline, a time-out of the endpoint
// or `cancel`), or failed otherwise.
enum class EmbedStatus : std::uint8_t { answered, timed_out, failed };

struct EmbedLimits {
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    std::shared_ptr<std::atomic<bool>> cancel;  // null: nothing cancels
};

struct EmbedOutcome {
    std::vector<float> vector;
    EmbedStatus status = EmbedStatus::answered;
};

class Embedder {
public:
    virtual ~Embedder() = default;
    virtual std::vector<float> embed(std::string_view text) const = 0;
    virtual std::int32_t dim() const = 0;

    virtual EmbedOutcome embed_within(std::string_view text, const EmbedLimits& /*limits*/) const {
        return {embed(text), EmbedStatus::answered};
    }
};

}  // namespace vesko::rag

// The process's embedder from the environment, and the cache in front of it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "retrieval/caching_embedder.hpp"
#include "retrieval/embedder_factory.hpp"
#include "temp_dir.hpp"

namespace {

using vesko::embedding::CachingEmbedder;
using vesko::embedding::EmbedConfig;
using vesko::testing::ScopedEnv;

// One row of the environment table. A null pointer leaves that variable unset for the row. The
// expected key joins kind, model, dimension and base URL with `|`.
struct EnvCase {
    const char* name;
    const char* base_url;
    const char* model;
    const char* dim;
    std::int32_t kind;
    std::int32_t expected_dim;
    std::string key;
};

// `from_env` re-reads the variables on each call. A remote config (kind 1) needs both a base URL
// and a non-empty model; otherwise the hash embedder is chosen. The dimension takes leading digits
// after spaces and a sign ("  +42px" gives 42). Zero, a negative value or no digits give 1. An
// empty or unset value gives the default: 512 for hash, 1536 for remote.
TEST(EmbedConfig, ComesFromTheEnvironmentOnEveryCall) {
    const std::vector<EnvCase> cases = {
        {"nothing set", nullptr, nullptr, nullptr, 0, 512, "hash|hash-xxh3-v1|512|"},
        {"only a base URL", "http://127.0.0.1:9", nullptr, nullptr, 0, 512, "hash|hash-xxh3-v1|512|"},
        {"empty model", "http://127.0.0.1:9", "", nullptr, 0, 512, "hash|hash-xxh3-v1|512|"},
        {"remote", "http://127.0.0.1:9", "emb", nullptr, 1, 1536, "openai|emb|1536|http://127.0.0.1:9"},
        {"remote with dim", "http://h/v1", "emb", "768", 1, 768, "openai|emb|768|http://h/v1"},
        {"dim 0 is 1", nullptr, nullptr, "0", 0, 1, "hash|hash-xxh3-v1|1|"},
        {"negative dim is 1", nullptr, nullptr, "-5", 0, 1, "hash|hash-xxh3-v1|1|"},
        {"no digits is 1", nullptr, nullptr, "abc", 0, 1, "hash|hash-xxh3-v1|1|"},
        {"leading digits count", nullptr, nullptr, "  +42px", 0, 42, "hash|hash-xxh3-v1|42|"},
        {"empty dim is the default", nullptr, nullptr, "", 0, 512, "hash|hash-xxh3-v1|512|"},
    };
    for (const EnvCase& c : cases) {
        // All three variables are set or cleared in every row, so no row depends on what the
        // previous row left.
        ScopedEnv base("VESKO_EMBED_BASE_URL", c.base_url);
        ScopedEnv model("VESKO_EMBED_MODEL", c.model);
        ScopedEnv dim("VESKO_EMBED_DIM", c.dim);
        const EmbedConfig cfg = EmbedConfig::from_env();
        EXPECT_EQ(cfg.kind, c.kind) << c.name;
        EXPECT_EQ(cfg.dim, c.expected_dim) << c.name;
        EXPECT_EQ(cfg.key, c.key) << c.name;
        EXPECT_EQ(cfg.model, c.kind == 1 ? std::string("emb") : std::string("hash-xxh3-v1")) << c.name;
    }
}

// `make_default_embedder` hands out one shared `CachingEmbedder` per configuration for as long as
// a caller holds it.
TEST(DefaultEmbedder, OneSharedEmbedderPerConfigurationWhileHeld) {
    ScopedEnv base("VESKO_EMBED_BASE_URL", nullptr);
    ScopedEnv model("VESKO_EMBED_MODEL", nullptr);
    // A dimension no other test of this process uses: the broker keeps the
    // default configuration's embedder for the life of the process.
    ScopedEnv dim("VESKO_EMBED_DIM", "333");
    auto first = vesko::embedding::make_default_embedder(4096);
    ASSERT_NE(dynamic_cast<CachingEmbedder*>(first.get()), nullptr);
    EXPECT_EQ(first->dim(), 333);
    EXPECT_EQ(first->embed("hello world").size(), 333u);
    // Capacity 1 still returns the same instance, so capacity only matters when an embedder is
    // first built.
    EXPECT_EQ(vesko::embedding::make_default_embedder(1).get(), first.get());  // capacity ignored

    {
        // A different dimension is a different configuration, so a second, separate embedder is
        // built alongside the first.
        ScopedEnv other_dim("VESKO_EMBED_DIM", "64");
        auto other = vesko::embedding::make_default_embedder(16);
        EXPECT_NE(other.get(), first.get());
        EXPECT_EQ(other->dim(), 64);
    }
    {
        ScopedEnv remote_base("VESKO_EMBED_BASE_URL", "http://127.0.0.1:9");
        ScopedEnv remote_model("VESKO_EMBED_MODEL", "emb");
        ScopedEnv remote_dim("VESKO_EMBED_DIM", nullptr);
        // A remote configuration without a dimension reports 1536 from `dim()`.
        EXPECT_EQ(vesko::embedding::make_default_embedder(16)->dim(), 1536);
    }

    // The registry holds no strong reference: once released, a fresh one
    // (with an empty cache) is built.
    auto* cache = dynamic_cast<CachingEmbedder*>(first.get());
    // The single embed of "hello world" above left one vector in the cache.
    EXPECT_EQ(cache->cached(), 1u);
    // Dropping the last strong reference is what lets the next call build anew. The embedders of
    // the inner blocks were already released at their scope ends.
    first.reset();
    auto again = vesko::embedding::make_default_embedder(4096);
    EXPECT_EQ(dynamic_cast<CachingEmbedder*>(again.get())->cached(), 0u);

    // Threads asking at once get one embedder.
    std::vector<std::future<std::shared_ptr<vesko::rag::Embedder>>> asks;
    // `again` is still held, so all eight concurrent calls must resolve to that same instance,
    // never to a second one built in a race.
    for (int i = 0; i < 8; ++i) {
        asks.push_back(std::async(std::launch::async, [] { return vesko::embedding::make_default_embedder(8); }));
    }
    for (auto& a : asks) EXPECT_EQ(a.get().get(), again.get());
}

// Counts calls; "none" has no embedding; "slow" waits until released.
class CountingEmbedder : public vesko::rag::Embedder {
public:
    // `calls` is counted before any branch, so "none" and "slow" calls count too. The returned
    // vector depends only on the text length.
    std::vector<float> embed(std::string_view text) const override {
        ++calls;
        if (text == "none") return {};
        if (text == "slow") {
            std::unique_lock<std::mutex> lock(mutex);
            // Waits at most 10 seconds. The predicate guards against spurious wake-ups, and
            // against a release signalled before the wait began.
            released.wait_for(lock, std::chrono::seconds(10), [&] { return release; });
        }
        return {static_cast<float>(text.size()), 1.0f};
    }
    std::int32_t dim() const override { return 2; }

    mutable std::atomic<int> calls{0};
    mutable std::mutex mutex;
    mutable std::condition_variable released;
    // Read only under `mutex`, which the test also holds when setting it.
    bool release = false;
};

// Trace of the first row (capacity 2): A misses (1 call), B misses (2), A hits, C misses (3) and
// evicts B, the least recent. A and C then hit, giving 3 calls and 2 cached. Capacity 0 acts as 1:
// A miss, A hit, B miss evicts A, A miss, giving 3 calls. An empty result is not stored, so each
// "none" reaches the inner embedder.
TEST(CachingEmbedder, KeepsTheMostRecentlyUsedVectors) {
    struct Case {
        std::uint64_t capacity;
        std::vector<std::string> texts;
        int inner_calls;
        std::size_t cached;
    };
    const std::vector<Case> cases = {
        {2, {"A", "B", "A", "C", "A", "C"}, 3, 2},  // B was least recent when C came
        {2, {"A", "B", "A", "C", "B"}, 4, 2},
        {0, {"A", "A", "B", "A"}, 3, 1},  // capacity 0 keeps one
        {4, {"none", "none", "A"}, 3, 1},  // no embedding is never cached
    };
    for (const Case& c : cases) {
        auto inner = std::make_shared<CountingEmbedder>();
        // The key string plays no part in these cases.
        CachingEmbedder cache(inner, "hash|hash-xxh3-v1|2|", c.capacity);
        for (const std::string& t : c.texts) {
            const auto v = cache.embed(t);
            // "none" yields an empty vector, so only the other texts are compared.
            if (t != "none") {
                EXPECT_EQ(v, (std::vector<float>{static_cast<float>(t.size()), 1.0f}));
            }
        }
        EXPECT_EQ(inner->calls.load(), c.inner_calls) << c.capacity;
        EXPECT_EQ(cache.cached(), c.cached) << c.capacity;
        EXPECT_EQ(cache.dim(), 2);
    }
}

// The cache must not hold a lock across the inner call. "fast" has to finish while "slow" is still
// blocked inside the inner embedder.
TEST(CachingEmbedder, ASlowEmbeddingBlocksNoOtherText) {
    auto inner = std::make_shared<CountingEmbedder>();
    CachingEmbedder cache(inner, "k", 16);
    auto slow = std::async(std::launch::async, [&] { return cache.embed("slow"); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Polling until the inner embedder has been entered ensures "slow" is already under way before
    // "fast" starts.
    while (inner->calls.load() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(inner->calls.load(), 1);
    const auto fast = std::async(std::launch::async, [&] { return cache.embed("fast"); });
    ASSERT_EQ(fast.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    {
        // `release` is set under the mutex, so the waiting thread cannot miss it between checking
        // the predicate and sleeping.
        std::lock_guard<std::mutex> lock(inner->mutex);
        inner->release = true;
    }
    inner->released.notify_all();
    EXPECT_EQ(slow.get().size(), 2u);
    // Once released, both results are stored: "fast" and "slow".
    EXPECT_EQ(cache.cached(), 2u);
}

}  // namespace

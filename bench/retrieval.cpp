// Retrieval's hot paths timed in one process; bench/retrieval.sh runs this
// beside its references (numpy, xxhsum) in the same run and prints ratios.
//   bench_retrieval search <entries> <dim> <rounds>   embeddings-index search, top 10
//   bench_retrieval hash <corpus file>                 tokenise + hash throughput
//   bench_retrieval pool                               parallel_for alone at pool sizes 1, 2, 4, 8
//   bench_retrieval build <root> <file limit>          index build at pool sizes 1, 2, 4, 8,
//                                                      with the hashing embedder and with one
//                                                      that waits 100 us per call (limit / 10)
// Output lines: "<name> <value> <unit>".
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "memory/term_vector.hpp"
#include "retrieval/compute_pool.hpp"
#include "retrieval/hash_embedder.hpp"
#include "retrieval/index_builder.hpp"
#include "retrieval/lexical_index.hpp"
#include "retrieval/vector_index.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The query's vector, precomputed: the query embedding is not timed.
class FixedEmbedder : public vesko::rag::Embedder {
public:
    explicit FixedEmbedder(std::vector<float> v) : v_(std::move(v)) {}
    std::vector<float> embed(std::string_view) const override { return v_; }
    std::int32_t dim() const override { return static_cast<std::int32_t>(v_.size()); }

private:
    std::vector<float> v_;
};

std::vector<float> unit_vector(std::mt19937& rng, std::size_t dim) {
    std::normal_distribution<float> normal;
    std::vector<float> v(dim);
    double sum = 0;
    for (float& x : v) {
        x = normal(rng);
        sum += static_cast<double>(x) * x;
    }
    const float scale = static_cast<float>(1.0 / std::sqrt(sum));
    for (float& x : v) x *= scale;
    return v;
}

int bench_search(std::size_t entries, std::size_t dim, int rounds) {
    std::mt19937 rng(42);
    const std::vector<float> query = unit_vector(rng, dim);
    vesko::rag::Index index(std::make_shared<FixedEmbedder>(query));
    vesko::retrieval::VectorIndex flat(dim, vesko::retrieval::VectorIndex::Metric::inner_product);
    for (std::size_t i = 0; i < entries; ++i) {
        std::vector<float> v = unit_vector(rng, dim);
        flat.add(i, v);
        // One distinct token per entry keeps the keyword part out of the way
        // (the query's term is in no entry).
        index.add_with_vec(std::to_string(i), "entry" + std::to_string(i), std::move(v));
    }
    double best_index = 1e9, best_flat = 1e9;
    float sink = 0;
    for (int r = 0; r < rounds; ++r) {
        auto start = Clock::now();
        const auto hits = index.search("zzquery", 10, 0.0f);
        best_index = std::min(best_index, seconds_since(start));
        start = Clock::now();
        const auto near = flat.search(query, 10);
        best_flat = std::min(best_flat, seconds_since(start));
        sink += hits.empty() ? 0 : hits[0].score;
        sink += near.empty() ? 0 : near[0].second;
    }
    std::printf("search_index %.3f ns/entry\n", best_index * 1e9 / static_cast<double>(entries));
    std::printf("search_flat %.3f ns/entry\n", best_flat * 1e9 / static_cast<double>(entries));
    std::fflush(stdout);
    std::fprintf(stderr, "(checksum %f)\n", sink);
    return 0;
}

int bench_hash(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buf;
    buf << in.rdbuf();
    const std::string corpus = buf.str();
    if (corpus.empty()) {
        std::fprintf(stderr, "bench_retrieval: empty corpus %s\n", path.c_str());
        return 1;
    }
    const double mb = static_cast<double>(corpus.size()) / 1e6;
    double best_tokens = 1e9, best_embed = 1e9;
    std::uint64_t sink = 0;
    const vesko::rag::HashEmbedder embedder(512);
    for (int r = 0; r < 3; ++r) {
        auto start = Clock::now();
        vesko::rag::for_each_token(corpus, [&](std::string_view token) { sink += vesko::rag::term_hash(token); });
        best_tokens = std::min(best_tokens, seconds_since(start));
        // The hashing embedder as the index builder calls it: 1200-byte chunks.
        start = Clock::now();
        for (std::size_t at = 0; at < corpus.size(); at += 1200) {
            sink += embedder.embed(std::string_view(corpus).substr(at, 1200)).size();
        }
        best_embed = std::min(best_embed, seconds_since(start));
    }
    std::printf("tokenise_hash %.1f MB/s\n", mb / best_tokens);
    std::printf("hash_embed_chunks %.1f MB/s\n", mb / best_embed);
    std::fflush(stdout);
    std::fprintf(stderr, "(checksum %llu)\n", static_cast<unsigned long long>(sink));
    return 0;
}

// The hashing embedder behind a fixed wait per call: an embedder whose cost
// is latency (a remote endpoint), which is what the pool is there for.
class WaitingEmbedder : public vesko::rag::Embedder {
public:
    explicit WaitingEmbedder(std::chrono::microseconds wait) : wait_(wait) {}
    std::vector<float> embed(std::string_view text) const override {
        std::this_thread::sleep_for(wait_);
        return inner_.embed(text);
    }
    std::int32_t dim() const override { return inner_.dim(); }

private:
    std::chrono::microseconds wait_;
    vesko::rag::HashEmbedder inner_{512};
};

void time_builds(const char* label, const std::string& root, std::uint64_t limit,
                 const std::shared_ptr<const vesko::rag::Embedder>& embedder, int rounds) {
    for (std::uint64_t threads : {1, 2, 4, 8}) {
        vesko::Px1 pool(threads);
        double best = 1e9;
        std::size_t chunks = 0;
        for (int r = 0; r < rounds; ++r) {
            const auto start = Clock::now();
            const auto index = vesko::rag::build_index_from_dir(root, embedder, limit, 1200, pool);
            best = std::min(best, seconds_since(start));
            chunks = index ? index->size() : 0;
        }
        std::printf("%s_pool_%llu %.3f s (%zu chunks)\n", label, static_cast<unsigned long long>(threads), best, chunks);
        std::fflush(stdout);
    }
}

int bench_build(const std::string& root, std::uint64_t limit) {
    auto hashing = std::make_shared<vesko::rag::HashEmbedder>(512);
    {
        vesko::Px1 warm(1);
        vesko::rag::build_index_from_dir(root, hashing, limit, 1200, warm);  // warms the page cache
    }
    time_builds("build_hashing", root, limit, hashing, 2);
    // A tenth of the files, so the waits stay short.
    time_builds("build_waiting_100us", root, std::max<std::uint64_t>(limit / 10, 1),
                std::make_shared<WaitingEmbedder>(std::chrono::microseconds(100)), 1);
    return 0;
}

// parallel_for alone: 2000 bodies of about 100 us of arithmetic each, at
// every pool size, beside the same bodies run in a plain loop. Shows how much
// parallelism the machine offers at the moment of the run.
int bench_pool() {
    auto body = [](std::uint64_t i) {
        double x = static_cast<double>(i);
        for (int k = 0; k < 60000; ++k) x = x * 0.9999999 + 1e-9;
        return x;
    };
    constexpr std::uint64_t kBodies = 2000;
    std::vector<double> out(kBodies);
    auto start = Clock::now();
    for (std::uint64_t i = 0; i < kBodies; ++i) out[i] = body(i);
    const double serial = seconds_since(start);
    std::printf("pool_serial %.3f s\n", serial);
    for (std::uint64_t threads : {1, 2, 4, 8}) {
        vesko::Px1 pool(threads);
        start = Clock::now();
        pool.parallel_for(kBodies, [&](std::uint64_t i) { out[i] = body(i); });
        const double t = seconds_since(start);
        std::printf("pool_%llu %.3f s (speed-up %.2f)\n", static_cast<unsigned long long>(threads), t, serial / t);
    }
    std::fflush(stdout);
    return out[0] > 0 ? 0 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "search" && argc == 5) {
        return bench_search(std::strtoull(argv[2], nullptr, 10), std::strtoull(argv[3], nullptr, 10), std::atoi(argv[4]));
    }
    if (mode == "hash" && argc == 3) return bench_hash(argv[2]);
    if (mode == "pool" && argc == 2) return bench_pool();
    if (mode == "build" && argc == 4) return bench_build(argv[2], std::strtoull(argv[3], nullptr, 10));
    std::fprintf(stderr,
                 "usage: bench_retrieval search <entries> <dim> <rounds>\n"
                 "       bench_retrieval hash <corpus file>\n"
                 "       bench_retrieval build <root> <file limit>\n"
                 "       bench_retrieval pool\n");
    return 2;
}

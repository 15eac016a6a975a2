// The key-value store's put, get and namespace scan, and the resume cost of
// key-value checkpoints, timed in one process. bench/kv_store.sh runs this
// beside RocksDB's db_bench with the same workload and options and prints
// the ratios; run by hand:
//   bench_kv_store <dir> [entries]          store put/get/scan
//   bench_kv_store --checkpoints <dir>      checkpoint resume at 100, 1000, 10000 steps
// Output lines follow db_bench's: "<name> : <micros> micros/op <ops> ops/sec".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents_bridge/kv_checkpoint_saver.hpp"
#include "kv/store.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// 16-byte stored keys like db_bench's --key_size=16: a 6-byte namespace
// ("n" + 5 digits, 100 keys each), the separator and a 9-digit key.
std::string ns_of(std::uint64_t i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "n%05llu", static_cast<unsigned long long>(i / 100));
    return buf;
}
std::string key_of(std::uint64_t i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%09llu", static_cast<unsigned long long>(i));
    return buf;
}

// 100-byte values that compress to about half, as db_bench's
// --compression_ratio=0.5 makes them.
std::string value_of(std::mt19937_64& rng) {
    std::string v(100, ' ');
    for (int i = 0; i < 50; ++i) v[i] = static_cast<char>('a' + rng() % 26);
    for (int i = 50; i < 100; ++i) v[i] = v[i - 50];
    return v;
}

void report(const char* name, std::uint64_t ops, Clock::duration took) {
    const double micros = std::chrono::duration<double, std::micro>(took).count() / static_cast<double>(ops);
    std::printf("%-12s : %11.3f micros/op %ld ops/sec\n", name, micros, static_cast<long>(1e6 / micros));
}

int store_bench(const std::string& dir, std::uint64_t n) {
    std::filesystem::remove_all(dir);
    vesko::kv::Store store(dir);
    if (!store.is_open()) {
        std::fprintf(stderr, "cannot open %s\n", dir.c_str());
        return 1;
    }
    std::mt19937_64 rng(301);
    std::vector<std::uint64_t> order(n);
    for (std::uint64_t i = 0; i < n; ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);

    auto t0 = Clock::now();
    for (std::uint64_t i : order) store.put(ns_of(i), key_of(i), value_of(rng));
    report("fillrandom", n, Clock::now() - t0);

    std::uniform_int_distribution<std::uint64_t> pick(0, n - 1);
    std::uint64_t found = 0;
    t0 = Clock::now();
    for (std::uint64_t r = 0; r < n; ++r) {
        const std::uint64_t i = pick(rng);
        found += store.get(ns_of(i), key_of(i)) ? 1 : 0;
    }
    report("readrandom", n, Clock::now() - t0);
    if (found != n) std::fprintf(stderr, "readrandom found %llu of %llu\n", (unsigned long long)found, (unsigned long long)n);

    const std::uint64_t scans = n / 100;
    std::uint64_t entries = 0;
    t0 = Clock::now();
    for (std::uint64_t r = 0; r < scans; ++r) entries += store.scan(ns_of(pick(rng))).size();
    report("scan100", scans, Clock::now() - t0);
    if (entries != scans * 100) std::fprintf(stderr, "scans returned %llu entries\n", (unsigned long long)entries);
    return 0;
}

// A checkpoint of a modest graph state (about 1 KB of channel values).
trellis::checkpoint::Checkpoint checkpoint_at(int step) {
    trellis::checkpoint::Checkpoint c;
    char id[32];
    std::snprintf(id, sizeof id, "c-%08d", step);
    c.id = id;
    c.step = step;
    c.channel_values["messages"] = nlohmann::json::array();
    for (int m = 0; m < 8; ++m) {
        c.channel_values["messages"].push_back({{"role", m % 2 ? "assistant" : "user"}, {"content", std::string(100, 'x')}});
    }
    c.channel_versions["messages"] = step;
    c.next_active = {"agent"};
    return c;
}

int checkpoint_bench(const std::string& dir) {
    for (int steps : {100, 1000, 10000}) {
        const std::string path = dir + "/ckpt-" + std::to_string(steps);
        std::filesystem::remove_all(path);
        auto saver = std::make_shared<vesko::agents_bridge::ZrFileCheckpointSaver>(path);
        for (int s = 0; s < steps; ++s) saver->put({"thread", std::nullopt}, checkpoint_at(s));
        const int rounds = steps >= 10000 ? 5 : steps >= 1000 ? 30 : 300;
        auto t0 = Clock::now();
        for (int r = 0; r < rounds; ++r) {
            if (!saver->get({"thread", std::nullopt})) return 1;
        }
        const std::string name = "resume" + std::to_string(steps);
        report(name.c_str(), static_cast<std::uint64_t>(rounds), Clock::now() - t0);
        t0 = Clock::now();
        for (int r = 0; r < rounds; ++r) saver->get({"thread", std::string("c-00000050")});
        const std::string by_id = "byid" + std::to_string(steps);
        report(by_id.c_str(), static_cast<std::uint64_t>(rounds), Clock::now() - t0);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::string(argv[1]) == "--checkpoints") return checkpoint_bench(argv[2]);
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_kv_store <dir> [entries] | --checkpoints <dir>\n");
        return 2;
    }
    const std::uint64_t n = argc >= 3 ? std::strtoull(argv[2], nullptr, 10) : 200000;
    return store_bench(argv[1], n);
}

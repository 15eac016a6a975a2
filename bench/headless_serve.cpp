// The headless API's server on loopback under a small concurrent client:
// requests per second (items_per_second) and latency percentiles (p50_us,
// p90_us, p99_us, max_us) for 1, 4 and 16 clients, each opening one
// connection per request as the server requires. The requests pass the whole
// guard (Host, token) and the health route. Also the guard alone, in process.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/thread_start.hpp"
#include "raw_http.hpp"
#include "run_modes/headless/guard.hpp"
#include "run_modes/headless/routes.hpp"
#include "run_modes/http_server/http_server.hpp"

namespace {

// Sixty-four copies of 'a'; the same value is the server's token and the one each request presents
// as a Bearer token.
const std::string kToken(64, 'a');

// One server for the whole program, serving the guarded routes.
struct LoopbackServer {
    vesko::headless::Policy policy;
    vesko::http_server::Handler handler;
    vesko::http_server::Server server;
    std::atomic<bool> stop{false};
    std::atomic<std::uint16_t> port{0};
    std::thread thread;

    LoopbackServer() {
        policy.token = kToken;
        handler = vesko::headless::make_guarded_handler(policy, vesko::headless::serve_routes("", "", ""));
        // The server stores the port it actually bound here; the benchmark reads it from this
        // field to address its requests.
        server.bound_port = &port;
        server.exclusive_address = true;
        std::mutex m;
        std::condition_variable cv;
        // Runs on the server thread once the socket is listening; it copies the port into the
        // policy under the mutex, and the constructor below waits for that.
        server.on_listening = [&](std::uint16_t p) {
            std::lock_guard<std::mutex> lock(m);
            policy.port = p;
            cv.notify_all();
        };
        thread = vesko::spawn_worker_thread("bench.http_server", [this] { server.run(handler, &stop); });
        std::unique_lock<std::mutex> lock(m);
        // Waits up to ten seconds for a nonzero port; if the server never reports listening, the
        // constructor returns anyway with the port still 0.
        cv.wait_for(lock, std::chrono::seconds(10), [&] { return policy.port != 0; });
    }
    // Setting stop and then joining lets run return and the worker thread finish before the
    // members are destroyed.
    ~LoopbackServer() {
        stop.store(true);
        if (thread.joinable()) thread.join();
    }
};

// A function-local static, so the server is started by the first benchmark that calls this and is
// torn down at program exit.
LoopbackServer& loopback_server() {
    static LoopbackServer s;
    return s;
}

// Picks the element at index floor(p × (n − 1)) of an already sorted vector; for 200 samples and p
// = 0.99 that is 0.99 × 199 = 197.01, so index 197. An empty vector gives 0.
double percentile(std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0;
    const auto i = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1));
    return sorted[i];
}

void BM_HealthOverLoopback(benchmark::State& state) {
    auto& s = loopback_server();
    const int clients = static_cast<int>(state.range(0));
    constexpr int kPerClient = 200;
    const std::uint16_t port = s.port.load();
    const std::string request = vesko::testing::http_request(
        "GET", "/api/health", {{"Host", "127.0.0.1:" + std::to_string(port)}, {"Authorization", "Bearer " + kToken}});
    // Collects latencies across every iteration, so the percentiles cover all requests the run
    // made.
    std::vector<double> all;
    std::int64_t failures = 0;
    std::int64_t done = 0;
    for (auto _ : state) {
        // One vector per client, so each thread writes only its own slot and no locking is needed.
        std::vector<std::vector<double>> lat(clients);
        std::vector<std::int64_t> failed(clients, 0);
        std::vector<std::thread> threads;
        for (int c = 0; c < clients; ++c) {
            threads.push_back(vesko::spawn_worker_thread("bench.client", [&, c] {
                lat[c].reserve(kPerClient);
                for (int i = 0; i < kPerClient; ++i) {
                    const auto t0 = std::chrono::steady_clock::now();
                    const auto r = vesko::testing::raw_http(port, request, 10000);
                    const auto t1 = std::chrono::steady_clock::now();
                    // A failed request is counted but its latency is still recorded, so failures
                    // show up in the percentiles too.
                    if (r.status != 200) ++failed[c];
                    lat[c].push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
                }
            }));
        }
        for (auto& t : threads) t.join();
        for (int c = 0; c < clients; ++c) {
            all.insert(all.end(), lat[c].begin(), lat[c].end());
            failures += failed[c];
        }
        // Counts every request, failed or not, towards items_per_second.
        done += static_cast<std::int64_t>(clients) * kPerClient;
    }
    std::sort(all.begin(), all.end());
    state.SetItemsProcessed(done);
    state.counters["p50_us"] = percentile(all, 0.50);
    state.counters["p90_us"] = percentile(all, 0.90);
    state.counters["p99_us"] = percentile(all, 0.99);
    state.counters["max_us"] = all.empty() ? 0 : all.back();
    state.counters["failed"] = static_cast<double>(failures);
}
// Real time is used because the work runs on client threads, not on the benchmark's own thread.
BENCHMARK(BM_HealthOverLoopback)->Arg(1)->Arg(4)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);

// The guard's decision for a request that passes and for a DNS-rebinding one.
void BM_GuardCheck(benchmark::State& state) {
    vesko::headless::Policy policy;
    policy.port = 8080;
    policy.token = kToken;
    policy.allowed_origins = {"http://localhost:5173"};
    vesko::http_server::Request r;
    r.method = "GET";
    r.path = "/api/health";
    // Argument 0 sends a Host that matches the policy's port 8080; argument 1 sends a different
    // host with the same port.
    r.headers["host"] = state.range(0) == 0 ? "127.0.0.1:8080" : "attacker.example:8080";
    r.headers["authorization"] = "Bearer " + kToken;
    r.headers["origin"] = "http://localhost:5173";
    vesko::headless::HeaderMap extra;
    for (auto _ : state) benchmark::DoNotOptimize(vesko::headless::check_request(policy, r, extra));
}
BENCHMARK(BM_GuardCheck)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();

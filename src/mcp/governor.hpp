// The MCP call governor: every call of an MCP server's tool asks it for
// admission first. Per server name it keeps a circuit breaker (closed, open,
// half-open), an adaptive concurrency limit with a bounded wait queue, running
// averages of latency and failures, and an adaptive per-call time-out. A
// caller gets a lease or a refusal with its reason, calls the tool with
// timeout_ms(), and finishes the lease with the call's outcome.
//
// One process-wide instance. acquire() may block its thread in the server's
// queue for at most the server's adaptive time-out; never call it on the
// async runtime's threads.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace vesko::mcp_client {

enum class CircuitState : std::int32_t { closed = 0, open = 1, half_open = 2 };

// 0 ok, 1 time-out, 2 error (also an abandoned lease), 3 shed. 1 and 2 are failures.
enum class CallOutcome : std::int32_t { ok = 0, timeout = 1, error = 2, shed = 3 };

class Governor;

class GovernorLease {
public:
    GovernorLease() = default;
    GovernorLease(Governor* governor, std::string server, std::int64_t admitted_ns)
        : governor_(governor), server_(std::move(server)), admitted_ns_(admitted_ns) {}
    GovernorLease(GovernorLease&& other) noexcept { *this = std::move(other); }
    GovernorLease& operator=(GovernorLease&& other) noexcept;
    GovernorLease(const GovernorLease&) = delete;
    GovernorLease& operator=(const GovernorLease&) = delete;
    ~GovernorLease() { finish(CallOutcome::error); }

    // Ends the lease once; a finished or moved-from lease does nothing.
    void finish(CallOutcome outcome);

private:
    Governor* governor_ = nullptr;
    std::string server_;
    std::int64_t admitted_ns_ = 0;
};

class Governor {
public:
    struct ServerEntry {
        std::int32_t in_flight = 0;
        std::int32_t queued = 0;
        double limit = 1.0;
        double min_latency_ms = 0;
        double mean_latency_ms = 0;
        double latency_var = 0;
        double peak_latency_ms = 0;
        std::int64_t min_latency_at = 0;
        CircuitState circuit = CircuitState::closed;
        double fail_ewma = 0;
        std::uint64_t samples = 0;
        std::int32_t trips = 0;
        std::int64_t open_until = 0;
        std::int32_t probes = 0;
        std::uint64_t ok_count = 0, timeout_count = 0, error_count = 0, shed_count = 0;
        std::unique_ptr<std::condition_variable> wake = std::make_unique<std::condition_variable>();
    };

    static Governor& instance();
    ~Governor();

    std::optional<GovernorLease> acquire(const std::string& server, std::string* reason);
    std::int64_t timeout_ms(const std::string& server);
    std::int32_t circuit_state(const std::string& server);
    std::int32_t suggested_limit();
    void start_health_reporter();
    void record_outcome(const std::string& server, CallOutcome outcome, double elapsed_ms);

    // The outcome of a failed call by its error text: a time-out when it says
    // "timeout" or "timed out", else an error.
    static CallOutcome outcome_of_error(const std::string& error);

private:
    Governor() = default;
    ServerEntry& entry(const std::string& server);
    std::int64_t adaptive_timeout(const ServerEntry& e) const;
    void update(ServerEntry& e, CallOutcome outcome, double elapsed_ms, std::int64_t now);
    void open_circuit(ServerEntry& e, std::int64_t now);
    void report_health();

    std::mutex mutex_;
    std::map<std::string, ServerEntry> servers_;
    std::thread reporter_;
    std::mutex reporter_mutex_;
    std::condition_variable reporter_cv_;
    bool stop_ = false;
    bool started_ = false;
};

}  // namespace vesko::mcp_client

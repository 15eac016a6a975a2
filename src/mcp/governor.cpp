/*
 * Gives each MCP server an adaptive admission controller: a concurrency limit, a latency-derived
 * time-out, a bounded wait queue and a circuit breaker, all kept in a ServerEntry under one mutex.
 * A caller asks acquire for a GovernorLease before a call and finishes the lease with the call's
 * outcome. finish feeds the elapsed time to record_outcome, whose update call adjusts the limit,
 * latency statistics and circuit state and wakes one queued waiter. Tuning values come from
 * VESKO_ADAPT_* environment settings. A background thread can log every entry's health
 * periodically.
 */
#include "mcp/governor.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "base/env_int.hpp"
#include "diagnostics/span.hpp"
#include "diagnostics/trace.hpp"
#include "platform/thread_start.hpp"

namespace vesko::mcp_client {

namespace {

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::int64_t setting(std::string_view name, std::int64_t fallback) {
    return vesko::env_int_cached(vesko::env_int_cache(), name, fallback);
}

// Settings given in thousandths become fractions; for example VESKO_ADAPT_FAIL_PERMILLE=250
// becomes 0.25.
double permille(std::string_view name, std::int64_t fallback) { return static_cast<double>(setting(name, fallback)) / 1000.0; }

double limit_ceiling() { return static_cast<double>(std::clamp<std::int64_t>(setting("VESKO_ADAPT_LIMIT_CEIL", 1024), 4, 65536)); }

// A fractional limit is floored and never drops below one slot; for example a limit of 4.6 admits
// four calls.
std::int32_t in_flight_cap(double limit) { return std::max<std::int32_t>(1, static_cast<std::int32_t>(std::floor(limit))); }

// a + b nanoseconds, saturating instead of overflowing.
std::int64_t add_saturated(std::int64_t a, double b_ns) {
    const double sum = static_cast<double>(a) + b_ns;
    if (sum >= static_cast<double>(std::numeric_limits<std::int64_t>::max())) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(sum);
}

void count_shed(const std::string& server, const char* reason) {
    vesko::trace::record_counter(vesko::trace::MetricRegistry::instance(), "mcp.governor.shed", 1,
                                 "server=" + server + ",reason=" + reason);
}

}  // namespace

// A lease being overwritten is first finished as an error, so its slot is returned before this
// object takes over the other lease, and the source is disarmed so it reports nothing.
GovernorLease& GovernorLease::operator=(GovernorLease&& other) noexcept {
    if (this != &other) {
        finish(CallOutcome::error);
        governor_ = other.governor_;
        server_ = std::move(other.server_);
        admitted_ns_ = other.admitted_ns_;
        other.governor_ = nullptr;
    }
    return *this;
}

// governor_ is cleared before reporting, so a second finish, or the one run by move assignment, is
// a no-op. Elapsed time is in milliseconds from admitted_ns_.
void GovernorLease::finish(CallOutcome outcome) {
    if (governor_ == nullptr) return;
    Governor* g = governor_;
    governor_ = nullptr;
    const double elapsed = static_cast<double>(now_ns()) / 1e6 - static_cast<double>(admitted_ns_) / 1e6;
    g->record_outcome(server_, outcome, elapsed);
}

Governor& Governor::instance() {
    static Governor governor;
    return governor;
}

Governor::~Governor() {
    {
        // stop_ is set under the reporter's mutex so the waiting predicate cannot miss it before
        // the notify.
        std::lock_guard lock(reporter_mutex_);
        stop_ = true;
    }
    reporter_cv_.notify_all();
    if (reporter_.joinable()) reporter_.join();
}

// Any error text containing "timeout" or "timed out" counts as a time-out, which cuts the limit
// harder in update than a plain error does.
CallOutcome Governor::outcome_of_error(const std::string& error) {
    return error.find("timeout") != std::string::npos || error.find("timed out") != std::string::npos
               ? CallOutcome::timeout
               : CallOutcome::error;
}

// operator[] creates a default entry on first use, so timeout_ms and circuit_state also register a
// server.
Governor::ServerEntry& Governor::entry(const std::string& server) { return servers_[server]; }

std::int64_t Governor::adaptive_timeout(const ServerEntry& e) const {
    const double ceiling = static_cast<double>(setting("VESKO_ADAPT_TIMEOUT_CEIL_MS", 60000));
    // With no samples yet the time-out is a quarter of the ceiling, for example 15000 ms with the
    // default 60000.
    if (e.samples == 0) return setting("VESKO_ADAPT_TIMEOUT_CEIL_MS", 60000) / 4;
    const double floor_ms = static_cast<double>(setting("VESKO_ADAPT_TIMEOUT_FLOOR_MS", 250));
    // Mean plus four standard deviations, clamped between twice the minimum (at least the floor)
    // and three times the peak, and capped by the ceiling. Example: mean 100, variance 400, min 40
    // and peak 150 give estimate 180, low 250 and high 450, so the result is 250.
    const double estimate = e.mean_latency_ms + 4.0 * std::sqrt(std::max(e.latency_var, 0.0));
    const double low = std::max(2.0 * e.min_latency_ms, floor_ms);
    const double high = std::max(3.0 * e.peak_latency_ms, low);
    return static_cast<std::int64_t>(std::min(std::clamp(estimate, low, high), ceiling));
}

std::optional<GovernorLease> Governor::acquire(const std::string& server, std::string* reason) {
    std::unique_lock lock(mutex_);
    ServerEntry& e = entry(server);
    const std::int64_t now = now_ns();
    // 2. The circuit.
    if (e.circuit == CircuitState::open) {
        if (now < e.open_until) {
            ++e.shed_count;
            const std::int64_t remaining = (e.open_until - now) / 1000000;
            if (reason) *reason = "circuit open for " + server + " (cooldown " + std::to_string(remaining) + "ms)";
            if (vesko::trace::enabled(3)) {
                vesko::trace::log(3, "gov", "SHED " + server + ": circuit open (cooldown " + std::to_string(remaining) + "ms)");
            }
            count_shed(server, "circuit");
            return std::nullopt;
        }
        // Once the cooldown has passed, the next acquire moves the circuit to half-open and clears
        // the probe count, so exactly one probe may pass.
        e.circuit = CircuitState::half_open;
        e.probes = 0;
        if (vesko::trace::enabled(2)) vesko::trace::log(2, "gov", "circuit HALF-OPEN " + server + " (probing)");
    }
    // 3-4. The time-out, then admission at once.
    const std::int64_t t = adaptive_timeout(e);
    auto try_admit = [&e] {
        if (e.circuit == CircuitState::half_open) {
            // In the half-open state only a single call is allowed, and only when nothing else is
            // in flight.
            if (e.probes >= 1 || e.in_flight >= 1) return false;
            e.probes = 1;
        } else if (e.in_flight >= in_flight_cap(e.limit)) {
            return false;
        }
        ++e.in_flight;
        return true;
    };
    // An immediate admission stamps the lease with the time taken at entry.
    if (try_admit()) return GovernorLease(this, server, now);
    // 5-6. The queue's capacity: the calls that can drain through the slots in time.
    // Before the first measured latency there is nothing to estimate from, so the
    // queue takes up to its cap: a model that opens with a few parallel calls to a
    // fresh server gets them run one after the other, not refused.
    const std::int32_t k = e.circuit == CircuitState::half_open ? 1 : in_flight_cap(e.limit);
    std::int64_t capacity = 8 * static_cast<std::int64_t>(k);
    if (e.mean_latency_ms > 0) {
        // Capacity is how many calls drain through k slots within t. Example: k 4, mean 200 ms and
        // t 1000 ms give floor(1000/50) = 20, which lies within 1..32.
        const double n = std::floor(static_cast<double>(t) / std::max(e.mean_latency_ms / k, 1.0));
        capacity = n > 8.0 * k ? 8 * k : n < 1 ? 1 : static_cast<std::int64_t>(n);
    }
    if (e.queued >= capacity) {
        ++e.shed_count;
        if (reason) {
            *reason = "backpressure: " + server + " queue full (" + std::to_string(e.queued) + "/" +
                      std::to_string(capacity) + ", would exceed adaptive timeout " + std::to_string(t) + "ms)";
        }
        if (vesko::trace::enabled(3)) {
            vesko::trace::log(3, "gov", "OVERFLOW drop " + server + " queued=" + std::to_string(e.queued) + "/" +
                                            std::to_string(capacity));
        }
        count_shed(server, "queue_overflow");
        return std::nullopt;
    }
    // 7-8. Wait in the queue until admitted, the deadline, or an open circuit.
    ++e.queued;
    vesko::trace::record_histogram(vesko::trace::MetricRegistry::instance(), "mcp.governor.queue_depth", e.queued,
                                   "server=" + server);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(t);
    bool admitted = false;
    for (;;) {
        // The loop re-checks after every wake, including spurious ones, and gives up at the
        // deadline or as soon as the circuit has opened.
        e.wake->wait_until(lock, deadline);
        if (std::chrono::steady_clock::now() >= deadline || e.circuit == CircuitState::open) break;
        if (try_admit()) {
            admitted = true;
            break;
        }
    }
    --e.queued;
    if (!admitted) {
        ++e.shed_count;
        if (reason) *reason = "backpressure: " + server + " waited past adaptive timeout " + std::to_string(t) + "ms in queue";
        if (vesko::trace::enabled(3)) {
            vesko::trace::log(3, "gov", "SHED " + server + ": queue wait exceeded " + std::to_string(t) + "ms");
        }
        return std::nullopt;
    }
    // A lease admitted from the queue is stamped after the wait, so queue time is not counted as
    // call latency.
    return GovernorLease(this, server, now_ns());
}

std::int64_t Governor::timeout_ms(const std::string& server) {
    std::lock_guard lock(mutex_);
    return adaptive_timeout(entry(server));
}

std::int32_t Governor::circuit_state(const std::string& server) {
    std::lock_guard lock(mutex_);
    return static_cast<std::int32_t>(entry(server).circuit);
}

std::int32_t Governor::suggested_limit() {
    std::lock_guard lock(mutex_);
    const std::int32_t p = std::max(1u, std::thread::hardware_concurrency());
    bool all_open = !servers_.empty();
    for (const auto& [name, e] : servers_) all_open = all_open && e.circuit == CircuitState::open;
    // The suggestion is four times the hardware threads unless every known server's circuit is
    // open; with no servers at all it is also four times. The result is capped by the ceiling.
    const std::int32_t s = all_open ? p : 4 * p;
    return std::max<std::int32_t>(1, std::min<std::int32_t>(s, static_cast<std::int32_t>(limit_ceiling())));
}

void Governor::open_circuit(ServerEntry& e, std::int64_t now) {
    ++e.trips;
    // The base is five times the mean latency kept within 1 to 30 s, doubled per trip. Because
    // trips is raised first, a mean of 100 ms gives 2000 ms on the first trip and 4000 ms on the
    // second; add_saturated caps the huge values that large trip counts produce.
    const double base = std::min(30000.0, std::max(1000.0, 5.0 * e.mean_latency_ms));
    const double cooldown_ms = std::ldexp(base, std::min(e.trips, 1000));
    e.circuit = CircuitState::open;
    e.open_until = add_saturated(now, cooldown_ms * 1e6);
}

void Governor::update(ServerEntry& e, CallOutcome outcome, double x, std::int64_t now) {
    ++e.samples;
    const double failed = outcome == CallOutcome::timeout || outcome == CallOutcome::error ? 1.0 : 0.0;
    const double f = permille("VESKO_ADAPT_FAIL_PERMILLE", 250);
    e.fail_ewma = (1 - f) * e.fail_ewma + f * failed;
    if (outcome == CallOutcome::ok && x > 0) {
        // A new minimum resets its timestamp; a minimum older than 10 s rises by 5% per ok call,
        // so one old fast sample cannot pin the lower time-out bound for ever.
        if (e.min_latency_ms <= 0 || x < e.min_latency_ms) {
            e.min_latency_ms = x;
            e.min_latency_at = now;
        }
        if (now - e.min_latency_at > 10'000'000'000LL) {
            e.min_latency_ms *= 1.05;
            e.min_latency_at = now;
        }
        const double w = permille("VESKO_ADAPT_EWMA_PERMILLE", 200);
        const double d = x - e.mean_latency_ms;
        // The first ok sample sets the mean to x, and since d is then x the variance starts at
        // w·x²; for example x 100 with w 0.2 gives 2000.
        e.mean_latency_ms = e.mean_latency_ms > 0 ? e.mean_latency_ms + w * d : x;
        e.latency_var = (1 - w) * e.latency_var + w * d * d;
        e.peak_latency_ms = std::max(e.peak_latency_ms, x);
        // g shrinks toward 0.5 as latency rises above the minimum. Example: limit 4 with x at the
        // minimum gives g 1, target 4 + 2 = 6, and with b 0.3 a new limit of 4.6.
        const double g = std::clamp((e.min_latency_ms > 0 ? e.min_latency_ms : x) / std::max(x, 1e-6), 0.5, 1.0);
        const double target = e.limit * g + std::sqrt(std::max(e.limit, 1.0));
        const double b = permille("VESKO_ADAPT_LIMIT_PERMILLE", 300);
        e.limit = std::clamp(e.limit + b * (target - e.limit), 1.0, limit_ceiling());
    } else if (outcome == CallOutcome::timeout) {
        // A time-out cuts the limit by 30% and an error by 10%, neither below 1; a shed outcome
        // leaves the limit unchanged.
        e.limit = std::max(1.0, 0.7 * e.limit);
    } else if (outcome == CallOutcome::error) {
        e.limit = std::max(1.0, 0.9 * e.limit);
    }
    // The probe's outcome decides the half-open state: ok closes the circuit and forgets past
    // trips and failures, while a time-out or error reopens it with a longer cooldown.
    if (e.circuit == CircuitState::half_open) {
        if (e.probes > 0) --e.probes;
        if (outcome == CallOutcome::ok) {
            e.circuit = CircuitState::closed;
            e.trips = 0;
            e.fail_ewma = 0.0;
        } else if (failed > 0) {
            open_circuit(e, now);
        }
    } else if (e.circuit == CircuitState::closed) {
        // A closed circuit trips only after the warm-up sample count, when the failure average
        // exceeds the trip fraction (0.5 by default).
        if (static_cast<std::int64_t>(e.samples) >= setting("VESKO_ADAPT_WARMUP", 8) &&
            e.fail_ewma > permille("VESKO_ADAPT_TRIP_PERMILLE", 500)) {
            open_circuit(e, now);
        }
    }
}

void Governor::record_outcome(const std::string& server, CallOutcome outcome, double elapsed_ms) {
    std::lock_guard lock(mutex_);
    auto it = servers_.find(server);
    // Outcomes for a server never seen by acquire are dropped.
    if (it == servers_.end()) return;
    ServerEntry& e = it->second;
    if (e.in_flight > 0) --e.in_flight;
    switch (outcome) {
        case CallOutcome::ok: ++e.ok_count; break;
        case CallOutcome::timeout: ++e.timeout_count; break;
        case CallOutcome::error: ++e.error_count; break;
        case CallOutcome::shed: ++e.shed_count; break;
    }
    const CircuitState before = e.circuit;
    const std::int64_t now = now_ns();
    update(e, outcome, elapsed_ms, now);
    vesko::trace::record_histogram(vesko::trace::MetricRegistry::instance(), "mcp.call.duration_ms", elapsed_ms,
                                   "server=" + server);
    if (before != CircuitState::open && e.circuit == CircuitState::open && vesko::trace::enabled(3)) {
        vesko::trace::log(3, "gov",
                          "circuit OPEN " + server + " (fail_ewma=" + std::to_string(static_cast<int>(e.fail_ewma * 100)) +
                              "%, cooldown=" + std::to_string((e.open_until - now) / 1000000) +
                              "ms, limit=" + std::to_string(static_cast<long long>(e.limit)) + ")");
    }
    if (before == CircuitState::half_open && e.circuit == CircuitState::closed && vesko::trace::enabled(2)) {
        vesko::trace::log(2, "gov", "circuit RECOVER " + server + " (probe ok, limit=" +
                                        std::to_string(static_cast<long long>(e.limit)) + ")");
    }
    // Each finished call frees at most one slot, so one queued waiter is woken to try it.
    e.wake->notify_one();
}

void Governor::report_health() {
    std::lock_guard lock(mutex_);
    for (const auto& [name, e] : servers_) {
        vesko::trace::log(2, "gov",
                          "health " + name + " in_flight=" + std::to_string(e.in_flight) + " queued=" +
                              std::to_string(e.queued) + " limit=" + std::to_string(e.limit) + " min_ms=" +
                              std::to_string(e.min_latency_ms) + " mean_ms=" + std::to_string(e.mean_latency_ms) +
                              " timeout_ms=" + std::to_string(adaptive_timeout(e)) + " circuit=" +
                              std::to_string(static_cast<int>(e.circuit)) + " ok=" + std::to_string(e.ok_count) +
                              " timeout=" + std::to_string(e.timeout_count) + " error=" + std::to_string(e.error_count) +
                              " shed=" + std::to_string(e.shed_count));
    }
}

void Governor::start_health_reporter() {
    std::lock_guard lock(reporter_mutex_);
    // started_ ensures that only one reporter thread exists however many times this is called.
    if (started_) return;
    started_ = true;
    reporter_ = vesko::spawn_worker_thread("gov.health_reporter", [this] {
        // A period of 0 or less would spin: it is raised to one second.
        const std::int64_t period = std::max<std::int64_t>(setting("VESKO_ADAPT_HEALTH_MS", 15000), 1000);
        for (;;) {
            {
                std::unique_lock lk(reporter_mutex_);
                // The predicate form returns true only when stop_ is set, so the thread ends
                // promptly on destruction instead of sleeping out the period.
                if (reporter_cv_.wait_for(lk, std::chrono::milliseconds(period), [this] { return stop_; })) return;
            }
            if (vesko::trace::enabled(2)) report_health();
        }
    });
}

}  // namespace vesko::mcp_client

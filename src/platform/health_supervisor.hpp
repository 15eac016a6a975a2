// vesko::supervise: the process-wide health supervisor. One background thread
// polls the registered probes at a fixed interval, keeps each probe's latest
// result, and runs a probe's failure action once when the probe reports
// `failed`, re-arming it when the probe reports `healthy` again.
//
// The tool dispatcher adds one probe per MCP server and starts the thread;
// the program's exit calls `shutdown`. Checks and failure actions run on the
// polling thread with no supervisor lock held: they may add probes and must
// not call `stop`. A check or action that throws is caught; the pass goes on
// with the other probes, and the throwing probe's status stays as it was.
// Probes are never removed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vesko::supervise {

enum class Health : std::uint8_t {
    healthy = 0,    // re-arms the failure action
    degraded = 1,   // recorded only
    unhealthy = 2,  // recorded only (no probe of this system reports it)
    failed = 3,     // runs the failure action once until re-armed
};

struct Probe {
    std::string kind;                       // what is probed ("mcp"); stored only
    std::string name;                       // the probed thing's name; stored only
    std::function<Health()> check;          // empty counts as healthy
    std::function<void()> on_failure;       // may be empty
};

// One registered probe and its status.
struct ProbeEntry {
    Probe probe;
    Health last_health = Health::healthy;  // result of the latest poll
    bool fired = false;                    // the action ran since the last `healthy`
    std::int64_t changed_at_ns = 0;        // steady clock, when last_health last changed
    std::uint64_t fire_count = 0;          // times the failure action has run
};

class Supervisor {
public:
    // The process-wide supervisor, created on first use. At process exit it is
    // stopped as `stop` does.
    static Supervisor& instance();

    ~Supervisor();
    Supervisor(const Supervisor&) = delete;
    Supervisor& operator=(const Supervisor&) = delete;

    // Registers a probe (any thread, before or after start); a probe added
    // during a pass is first polled in the next pass.
    std::uint64_t add_probe(Probe probe);

    // Starts the polling thread (named "supervise.poller") unless it runs;
    // the first pass comes one interval after the start, each later one an
    // interval after the end of the previous pass. A second start while
    // running is ignored, its interval too. An interval of 0 ms or less means
    // the default of 1500 ms. Throws std::system_error when no thread can be
    // started (the supervisor then stays stopped, so a later start retries).
    void start(std::int64_t interval_ms);

    // Stops the polling thread and joins it, waiting at most 5000 ms for a
    // pass in progress (see stop_for). Nothing happens when it is not
    // running. Called from a check or failure action (the polling thread) it
    // throws std::system_error (resource_deadlock_would_occur); the thread
    // then ends after the current pass.
    void stop();

    // As stop, waiting at most `limit` for the thread to end. True when the
    // thread ended and was joined (or none ran); false when a check or action
    // still runs after `limit`: the thread is then detached and ends, without
    // polling again, once that call returns.
    bool stop_for(std::chrono::milliseconds limit);

    // Runs one polling pass on the calling thread.
    void poll_once();

    // A copy of a probe's entry, or nothing for an unknown id.
    std::optional<ProbeEntry> status(std::uint64_t id) const;

    struct State;

private:
    Supervisor();
    std::shared_ptr<State> state_;
};

// Stops the process-wide supervisor (program exit).
void shutdown();

}  // namespace vesko::supervise

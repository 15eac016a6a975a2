/*
 * Runs the health supervisor's polling thread and the probe table it shares with callers. Both
 * live in a State held through a shared pointer that the thread's closure also holds, so a
 * detached thread can outlive the Supervisor. probe_mutex guards the probe map; thread_mutex
 * guards the start and stop flags and the generation. start bumps the generation and spawns
 * run_loop, which waits one interval and then runs poll_pass; stop_for sets stop, wakes the loop,
 * and waits for thread_done before it joins or detaches.
 */
#include "platform/health_supervisor.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/thread_start.hpp"

namespace vesko::supervise {

using Clock = std::chrono::steady_clock;

struct Supervisor::State {
    mutable std::mutex probe_mutex;
    // Keyed by ids from next_id, so the first probe gets 1 and 0 is never handed out.
    std::unordered_map<std::uint64_t, ProbeEntry> probes;
    std::atomic<std::uint64_t> next_id{1};

    std::mutex thread_mutex;
    std::condition_variable wake;
    std::thread thread;
    bool running = false;
    bool stop = false;
    std::int64_t interval_ms = 1500;
    // Each started thread polls only while the generation it was started
    // with is current, so a thread left running by a bounded stop never
    // polls beside its successor.
    std::uint64_t generation = 0;
    bool thread_done = true;  // the current generation's loop has returned
};

namespace {

constexpr std::int64_t kDefaultIntervalMs = 1500;
constexpr auto kStopJoinLimit = std::chrono::milliseconds(5000);
// Deadlines saturate here rather than at the clock's end, which the wait's
// conversions could overflow.
constexpr std::int64_t kLongestIntervalMs = std::int64_t{100} * 365 * 24 * 3600 * 1000;

std::int64_t steady_now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// Copies each id and check under the lock, then runs the checks unlocked, so a check may call
// add_probe without deadlock; a probe added meanwhile is not in the snapshot and is first polled
// in the next pass.
void poll_pass(Supervisor::State& state) {
    std::vector<std::pair<std::uint64_t, std::function<Health()>>> snapshot;
    {
        std::lock_guard lock(state.probe_mutex);
        snapshot.reserve(state.probes.size());
        for (const auto& [id, entry] : state.probes) snapshot.emplace_back(id, entry.probe.check);
    }
    for (auto& [id, check] : snapshot) {
        Health health = Health::healthy;
        try {
            if (check) health = check();
        } catch (...) {
            // One misbehaving probe must not silence the others.
            continue;
        }
        std::function<void()> action;
        {
            std::lock_guard lock(state.probe_mutex);
            auto found = state.probes.find(id);
            // The entry is looked up again under the lock, because the lock was released while the
            // check ran.
            if (found == state.probes.end()) continue;
            ProbeEntry& entry = found->second;
            if (health != entry.last_health) {
                entry.last_health = health;
                entry.changed_at_ns = steady_now_ns();
            }
            // Example: the sequence failed, failed, degraded, failed runs the action once, since
            // only healthy clears fired; healthy and then failed would run it a second time.
            if (health == Health::failed) {
                if (!entry.fired && entry.probe.on_failure) {
                    entry.fired = true;
                    ++entry.fire_count;
                    action = entry.probe.on_failure;
                }
            } else if (health == Health::healthy) {
                entry.fired = false;
            }
        }
        // The action runs after the lock is released, so it too may add probes; anything it throws
        // is swallowed.
        if (action) {
            try {
                action();
            } catch (...) {
            }
        }
    }
}

void run_loop(const std::shared_ptr<Supervisor::State>& state, std::uint64_t generation) {
    for (;;) {
        std::unique_lock lock(state->thread_mutex);
        // Also true once a later start has bumped the generation, so a detached older thread quits
        // without polling again.
        auto quit = [&] { return state->stop || state->generation != generation; };
        const auto deadline =
            Clock::now() + std::chrono::milliseconds(std::min(state->interval_ms, kLongestIntervalMs));
        if (quit()) break;
        state->wake.wait_until(lock, deadline, quit);
        if (quit()) break;
        lock.unlock();
        try {
            poll_pass(*state);
        } catch (...) {
            // Only the snapshot's allocation can throw here; the next pass retries.
        }
    }
    {
        std::lock_guard lock(state->thread_mutex);
        // Only the current generation sets thread_done, so an old detached thread ending late
        // cannot tell a newer stop_for that the newer thread ended.
        if (state->generation == generation) state->thread_done = true;
    }
    state->wake.notify_all();
}

}  // namespace

Supervisor::Supervisor() : state_(std::make_shared<State>()) {}

Supervisor::~Supervisor() {
    try {
        stop();
    } catch (...) {
    }
}

Supervisor& Supervisor::instance() {
    static Supervisor supervisor;
    return supervisor;
}

std::uint64_t Supervisor::add_probe(Probe probe) {
    const std::uint64_t id = state_->next_id.fetch_add(1);
    ProbeEntry entry;
    entry.probe = std::move(probe);
    entry.changed_at_ns = steady_now_ns();
    std::lock_guard lock(state_->probe_mutex);
    state_->probes.emplace(id, std::move(entry));
    return id;
}

void Supervisor::start(std::int64_t interval_ms) {
    std::lock_guard lock(state_->thread_mutex);
    if (state_->running) return;
    // Example: start(0) or start(-5) polls every 1500 ms.
    state_->interval_ms = interval_ms > 0 ? interval_ms : kDefaultIntervalMs;
    state_->running = true;
    state_->stop = false;
    state_->thread_done = false;
    const std::uint64_t generation = ++state_->generation;
    try {
        state_->thread = spawn_worker_thread(
            "supervise.poller", [state = state_, generation] { run_loop(state, generation); });
    } catch (...) {
        // The flags are restored so a later start tries again.
        state_->running = false;
        state_->thread_done = true;
        throw;
    }
}

void Supervisor::stop() { stop_for(kStopJoinLimit); }

bool Supervisor::stop_for(std::chrono::milliseconds limit) {
    State& state = *state_;
    {
        std::lock_guard lock(state.thread_mutex);
        if (!state.running) return true;
        state.stop = true;
        // Joining itself would deadlock, so this throws; stop is already set, so the loop still
        // ends after the current pass.
        if (state.thread.joinable() && state.thread.get_id() == std::this_thread::get_id()) {
            throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur),
                                    "supervise: stop called from the polling thread");
        }
    }
    state.wake.notify_all();
    std::thread thread;
    bool ended;
    {
        std::unique_lock lock(state.thread_mutex);
        // Waiting on thread_done rather than joining keeps the wait bounded; on timeout the thread
        // is detached and finishes later on its own State reference.
        ended = state.wake.wait_for(lock, limit, [&] { return state.thread_done; });
        thread = std::move(state.thread);
        // Cleared either way, so a later start spawns a new generation.
        state.running = false;
    }
    if (thread.joinable()) {
        if (ended) thread.join();
        else thread.detach();
    }
    return ended;
}

// Runs on the caller's thread and may overlap a pass on the polling thread; each step takes
// probe_mutex on its own.
void Supervisor::poll_once() { poll_pass(*state_); }

std::optional<ProbeEntry> Supervisor::status(std::uint64_t id) const {
    std::lock_guard lock(state_->probe_mutex);
    auto found = state_->probes.find(id);
    if (found == state_->probes.end()) return std::nullopt;
    // The copy is made while the lock is held.
    return found->second;
}

void shutdown() { Supervisor::instance().stop(); }

}  // namespace vesko::supervise

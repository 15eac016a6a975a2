// Admission control of model requests: one process-wide limiter that caps how
// many model requests run at the same time against one provider endpoint. A
// provider's overload reply (429, 503) halves the endpoint's cap; the cap
// grows back by one per 3 s as later requests take permits. Loopback
// endpoints (a local model server) are never limited.
//
// Every model turn of every session and sub-agent takes a permit before each
// attempt (unless VESKO_MODEL_ADMISSION is exactly "0") and returns it when the
// attempt ends. A turn that finds the cap reached waits on a timer of its own
// executor for at most 200 ms at a time; a returned permit or a halving wakes
// every waiter by posting a cancel of its timer to the waiter's executor, so
// a timer is only ever touched on its own executor (the session's strand).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace vesko::query {

// Settings, read from the environment at every use. The two numbers count
// when their leading decimal digits give a value above 0, else the default.
bool admission_enabled();            // false only when VESKO_MODEL_ADMISSION is exactly "0"
int model_max_inflight();            // VESKO_MODEL_MAX_INFLIGHT, default 8
int model_min_inflight();            // VESKO_MODEL_MIN_INFLIGHT, default 3
int recovery_ceiling();              // max(model_max_inflight(), 16)

// "model:" + the authority of the base URL (the text after the first "://",
// or the whole URL, up to the first "/"); the base URL itself when that
// authority is empty (so "" gives "").
std::string admission_key(std::string_view base_url);

// True when the key's host is loopback: "localhost", a name ending in
// ".localhost", an IPv4 address in 127.0.0.0/8, the IPv6 loopback "::1"
// (bracketed or bare) or the unspecified address 0.0.0.0. The port does not
// matter; a host that merely contains such text ("127.0.0.1.example.com") is
// not loopback.
bool is_loopback_admission_key(std::string_view key);

struct AdmissionEntry {
    int in_flight = 0;  // permits held for the key
    int limit = 0;      // current cap of in_flight
    bool unlimited = false;
    std::chrono::steady_clock::time_point last_change{};
};

class AdmissionController;

// One held permit; returns itself on destruction (or release()). Movable.
class AdmissionPermit {
public:
    AdmissionPermit() = default;
    AdmissionPermit(AdmissionController* owner, std::string key);
    ~AdmissionPermit();
    AdmissionPermit(AdmissionPermit&& other) noexcept;
    AdmissionPermit& operator=(AdmissionPermit&& other) noexcept;
    AdmissionPermit(const AdmissionPermit&) = delete;
    AdmissionPermit& operator=(const AdmissionPermit&) = delete;

    bool held() const noexcept { return held_; }
    const std::string& key() const noexcept { return key_; }
    // Returns the permit (once); later calls do nothing.
    void release() noexcept;

private:
    AdmissionController* owner_ = nullptr;
    std::string key_;
    bool held_ = false;
};

class AdmissionController {
public:
    // The process-wide controller, created on first use and never destroyed.
    static AdmissionController& instance();

    // A controller of its own (tests); the process uses instance().
    AdmissionController() = default;
    AdmissionController(const AdmissionController&) = delete;
    AdmissionController& operator=(const AdmissionController&) = delete;

    // Guards the entries, the waiters and the waiter ids.
    std::mutex mutex;

    // The entry of `key`, created on first use (in_flight 0, last_change now;
    // a loopback key unlimited with limit recovery_ceiling(), any other key
    // limited to model_max_inflight()). The caller holds `mutex`.
    AdmissionEntry& entry(const std::string& key);

    // Wake callbacks: ids start at 1. wake_waiters copies the callbacks under
    // the mutex and calls the copies after unlocking.
    std::uint64_t add_waiter(std::function<void()> wake);
    void remove_waiter(std::uint64_t id);
    void wake_waiters();

    // One try at a permit, under the mutex: an unlimited entry grants at once;
    // a limited one first grows its limit by one per full 3 s since
    // last_change (up to recovery_ceiling(), when below it), then grants when
    // in_flight is below limit. Never waits.
    std::optional<AdmissionPermit> try_acquire(const std::string& key);

    // Returns one permit of `key` (in_flight never drops below 0), then wakes
    // every waiter.
    void release(const std::string& key);

    // The provider reported overload: limit = max(limit / 2,
    // min(model_min_inflight(), model_max_inflight())) for a limited entry,
    // last_change = now, then wakes every waiter. Unlimited entries stay.
    void halve(const std::string& key);

    // A copy of the entry of `key` (created on first use), for reports and tests.
    AdmissionEntry snapshot(const std::string& key);

private:
    std::map<std::string, AdmissionEntry> entries_;
    std::map<std::uint64_t, std::function<void()>> waiters_;
    std::uint64_t next_waiter_id_ = 1;
};

// How often a waiting turn re-reads its entry without being woken.
inline constexpr int kAdmissionPollMs = 200;

// Waits until a permit for `key` is granted, or `cancel_requested` is seen
// (checked before every try; nothing then). Runs on the awaiting coroutine's
// executor, which must serialise its handlers (a strand, or one thread).
boost::asio::awaitable<std::optional<AdmissionPermit>> acquire_admission(
    AdmissionController& controller, std::string key, const std::atomic<bool>& cancel_requested);

}  // namespace vesko::query

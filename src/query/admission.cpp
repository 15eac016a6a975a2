/*
 * Admission control for model requests: each endpoint key has an entry in the controller's map
 * with its in-flight count, cap and time of last cap change, all under one mutex. try_acquire
 * grants or refuses at once, a permit gives its slot back through release, and halve cuts the cap
 * after overload. Waiting callers register a wake callback and poll with a timer on their own
 * executor; they are woken early whenever a permit returns or a cap is halved.
 */
#include "query/admission.hpp"

#include <algorithm>
#include <memory>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "query/loopback_url.hpp"
#include "os/environment.hpp"

namespace vesko::query {

namespace {

// One full step of this length since last_change raises a limited entry's cap by one in
// try_acquire.
constexpr auto kRecoveryStep = std::chrono::seconds(3);

// The value of a numeric admission setting: its leading decimal digits when
// they give a number above 0, else the default. Read at every call.
int env_positive(const char* name, int fallback) {
    std::string value;
    if (!vesko::os::get_env(name, value)) return fallback;
    std::int64_t number = 0;
    std::size_t i = 0;
    for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) {
        number = number * 10 + (value[i] - '0');
        if (number > 1000000) {  // far above any sensible cap; keeps int arithmetic safe
            number = 1000000;
            break;
        }
    }
    // Worked cases: "12abc" gives 12, "0" or "abc" give the fallback, and "99999999" stops at
    // 1000000 after seven digits.
    if (i == 0 || number <= 0) return fallback;
    return static_cast<int>(number);
}

std::string_view url_authority(std::string_view url) {
    auto scheme = url.find("://");
    std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
    auto slash = rest.find('/');
    return slash == std::string_view::npos ? rest : rest.substr(0, slash);
}

}  // namespace

bool admission_enabled() {
    std::string value;
    if (!vesko::os::get_env("VESKO_MODEL_ADMISSION", value)) return true;
    return value != "0";
}

int model_max_inflight() { return env_positive("VESKO_MODEL_MAX_INFLIGHT", 8); }
int model_min_inflight() { return env_positive("VESKO_MODEL_MIN_INFLIGHT", 3); }
int recovery_ceiling() { return std::max(model_max_inflight(), 16); }

std::string admission_key(std::string_view base_url) {
    std::string_view authority = url_authority(base_url);
    if (authority.empty()) return std::string(base_url);
    return "model:" + std::string(authority);
}

bool is_loopback_admission_key(std::string_view key) {
    std::string_view authority = key.rfind("model:", 0) == 0 ? key.substr(6) : url_authority(key);
    if (authority.empty()) return false;
    return vesko::mcp_client::is_loopback_url(std::string("http://") + std::string(authority));
}

// ---------------------------------------------------------------------------

AdmissionPermit::AdmissionPermit(AdmissionController* owner, std::string key)
    : owner_(owner), key_(std::move(key)), held_(owner != nullptr) {}

AdmissionPermit::~AdmissionPermit() { release(); }

AdmissionPermit::AdmissionPermit(AdmissionPermit&& other) noexcept
    : owner_(other.owner_), key_(std::move(other.key_)), held_(other.held_) {
    other.held_ = false;
    other.owner_ = nullptr;
}

AdmissionPermit& AdmissionPermit::operator=(AdmissionPermit&& other) noexcept {
    if (this != &other) {
        release();
        owner_ = other.owner_;
        key_ = std::move(other.key_);
        held_ = other.held_;
        other.held_ = false;
        other.owner_ = nullptr;
    }
    return *this;
}

void AdmissionPermit::release() noexcept {
    if (!held_) return;
    // Cleared before the call, so a second release, even after a throw, does nothing.
    held_ = false;
    try {
        if (owner_ != nullptr) owner_->release(key_);
    } catch (...) {
        // Releasing only takes a mutex and copies callbacks; nothing to report.
    }
}

// ---------------------------------------------------------------------------

AdmissionController& AdmissionController::instance() {
    // Never destroyed: permits and waiters may outlive static destruction order.
    static AdmissionController* controller = new AdmissionController();
    return *controller;
}

AdmissionEntry& AdmissionController::entry(const std::string& key) {
    auto it = entries_.find(key);
    if (it != entries_.end()) return it->second;
    AdmissionEntry e;
    e.in_flight = 0;
    e.last_change = std::chrono::steady_clock::now();
    // A new loopback entry still gets a limit, recovery_ceiling(), which only shows in snapshots
    // because try_acquire never compares against it.
    if (is_loopback_admission_key(key)) {
        e.unlimited = true;
        e.limit = recovery_ceiling();
    } else {
        e.unlimited = false;
        e.limit = model_max_inflight();
    }
    return entries_.emplace(key, e).first->second;
}

std::uint64_t AdmissionController::add_waiter(std::function<void()> wake) {
    std::lock_guard<std::mutex> lock(mutex);
    std::uint64_t id = next_waiter_id_++;
    waiters_.emplace(id, std::move(wake));
    return id;
}

void AdmissionController::remove_waiter(std::uint64_t id) {
    std::lock_guard<std::mutex> lock(mutex);
    waiters_.erase(id);
}

void AdmissionController::wake_waiters() {
    std::vector<std::function<void()>> copies;
    {
        std::lock_guard<std::mutex> lock(mutex);
        copies.reserve(waiters_.size());
        for (const auto& [id, wake] : waiters_) copies.push_back(wake);
    }
    // The callbacks run after the unlock: a callback that reached add_waiter or remove_waiter
    // while the non-recursive mutex was held would deadlock.
    for (auto& wake : copies) {
        if (wake) wake();
    }
}

std::optional<AdmissionPermit> AdmissionController::try_acquire(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex);
    AdmissionEntry& e = entry(key);
    if (e.unlimited) {
        e.in_flight += 1;
        return AdmissionPermit(this, key);
    }
    auto now = std::chrono::steady_clock::now();
    int ceiling = recovery_ceiling();
    // Example: limit 4, ceiling 16 and 7.5 s since last_change give two whole steps, so limit
    // becomes 6 and last_change becomes now; the leftover half step is not carried.
    if (now - e.last_change >= kRecoveryStep && e.limit < ceiling) {
        auto steps = (now - e.last_change) / kRecoveryStep;
        std::int64_t grown = static_cast<std::int64_t>(e.limit) + static_cast<std::int64_t>(steps);
        e.limit = static_cast<int>(std::min<std::int64_t>(grown, ceiling));
        e.last_change = now;
    }
    if (e.in_flight < e.limit) {
        e.in_flight += 1;
        return AdmissionPermit(this, key);
    }
    return std::nullopt;
}

void AdmissionController::release(const std::string& key) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        AdmissionEntry& e = entry(key);
        if (e.in_flight > 0) e.in_flight -= 1;
    }
    wake_waiters();
}

void AdmissionController::halve(const std::string& key) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        AdmissionEntry& e = entry(key);
        // This return leaves the whole function, so halving a loopback entry wakes nobody.
        if (e.unlimited) return;
        int floor = std::min(model_min_inflight(), model_max_inflight());
        // Example with the defaults: limit 8 becomes 4, then max(2, 3) = 3, where it stays;
        // resetting last_change postpones regrowth by a full step.
        e.limit = std::max(e.limit / 2, floor);
        e.last_change = std::chrono::steady_clock::now();
    }
    wake_waiters();
}

AdmissionEntry AdmissionController::snapshot(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex);
    return entry(key);
}

// ---------------------------------------------------------------------------

boost::asio::awaitable<std::optional<AdmissionPermit>> acquire_admission(
    AdmissionController& controller, std::string key, const std::atomic<bool>& cancel_requested) {
    auto executor = co_await boost::asio::this_coro::executor;
    auto timer = std::make_shared<boost::asio::steady_timer>(executor);
    // The wake callback runs on whichever thread returned a permit; it only
    // posts the cancel to this coroutine's executor, where the timer lives.
    std::weak_ptr<boost::asio::steady_timer> weak_timer = timer;
    // The callback holds only a weak reference, so once the coroutine ends and drops the timer, a
    // late wake posts a handler that finds nothing to cancel.
    std::uint64_t waiter = controller.add_waiter([weak_timer, executor]() {
        boost::asio::post(executor, [weak_timer]() {
            if (auto t = weak_timer.lock()) t->cancel();
        });
    });
    // Removes the waiter on every exit, including an exception or destruction of the suspended
    // coroutine, so the waiter map keeps no callbacks of finished waits.
    struct WaiterGuard {
        AdmissionController& controller;
        std::uint64_t id;
        ~WaiterGuard() { controller.remove_waiter(id); }
    } guard{controller, waiter};

    std::optional<AdmissionPermit> permit;
    for (;;) {
        if (cancel_requested.load(std::memory_order_acquire)) break;
        permit = controller.try_acquire(key);
        if (permit) break;
        timer->expires_after(std::chrono::milliseconds(kAdmissionPollMs));
        boost::system::error_code ec;
        // A wake cancels the wait, which ends it early with operation_aborted; the error is
        // captured in ec instead of thrown, and either outcome loops back to try again.
        co_await timer->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }
    co_return permit;
}

}  // namespace vesko::query

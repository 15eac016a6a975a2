/*
 * Joins handed-over threads on one drain thread. submit appends to a bounded vector under mutex_
 * and blocks on not_full_ while it is full; drain_loop takes from the back, so the newest thread
 * is joined first, and joins it outside the lock. The destructor sets closed_, wakes both sides
 * and joins the drain thread, which first empties the queue; once closed, submit joins on the
 * caller. run_guarded is a separate catch-all that also reports the failure in a WorkerError.
 */
#include "platform/worker_drain.hpp"

#include <exception>
#include <system_error>

#include "diagnostics/crash.hpp"
#include "diagnostics/trace.hpp"
#include "base/env_int.hpp"
#include "platform/thread_start.hpp"

namespace vesko {

WorkerDrain::WorkerDrain()
    : WorkerDrain(static_cast<std::size_t>(env_int_clamped("VESKO_WORKER_DRAIN_CAPACITY", 64, 1, 65536))) {}

// A capacity of 0 is raised to 1, otherwise the not_full_ predicate could never hold and every
// submit would block until closure.
WorkerDrain::WorkerDrain(std::size_t capacity) : capacity_(capacity < 1 ? 1 : capacity) {
    drain_thread_ = spawn_worker_thread("worker.drain", [this] { drain_loop(); });
}

WorkerDrain::~WorkerDrain() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
    }
    not_empty_.notify_all();
    not_full_.notify_all();
    // The drain thread cannot join itself, so destroying the drain from it ends the process.
    if (drain_thread_.get_id() == std::this_thread::get_id()) std::terminate();
    if (drain_thread_.joinable()) drain_thread_.join();
}

void WorkerDrain::submit(std::thread thread) {
    if (!thread.joinable()) return;
    // Counted before the closed check, so threads joined on the caller after closure are counted
    // too.
    ++handed_over_;
    std::unique_lock<std::mutex> lock(mutex_);
    if (closed_) {
        lock.unlock();
        thread.join();
        return;
    }
    // Wakes when drain_loop frees a slot or when the drain closes; after closure the thread is
    // joined here instead of being queued.
    not_full_.wait(lock, [this] { return closed_ || queue_.size() < capacity_; });
    if (closed_) {
        lock.unlock();
        thread.join();
        return;
    }
    queue_.push_back(std::move(thread));
    lock.unlock();
    not_empty_.notify_one();
}

void WorkerDrain::drain_loop() {
    for (;;) {
        std::thread next;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            not_empty_.wait(lock, [this] { return closed_ || !queue_.empty(); });
            // Returns only when the queue is empty, so after closed_ is set every queued thread is
            // still joined before the destructor's join completes.
            if (queue_.empty()) return;
            next = std::move(queue_.back());
            queue_.pop_back();
        }
        not_full_.notify_one();
        if (!next.joinable()) continue;
        // Joining itself would never return; the throw leaves drain_loop, and the worker guard
        // around it logs the error and ends the drain thread.
        if (next.get_id() == std::this_thread::get_id()) {
            throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
        }
        next.join();
    }
}

WorkerDrain& worker_drain() {
    static WorkerDrain drain;
    return drain;
}

// kind 0 marks a std::exception and 1 anything else; both paths trace at level 4 and return false.
bool run_guarded(const std::string& name, const std::function<void()>& body, WorkerError& error) {
    try {
        body();
        return true;
    } catch (const std::exception& e) {
        if (trace::enabled(4)) trace::Tracer::instance().emit(4, "worker", name + ": " + e.what());
        error = {name, 0, e.what()};
    } catch (...) {
        if (trace::enabled(4)) trace::Tracer::instance().emit(4, "worker", name + ": unknown exception");
        crash::write_on_demand_dump(("worker-unknown-exc-" + name).c_str());
        error = {name, 1, "unknown exception"};
    }
    return false;
}

}  // namespace vesko

/*
 * Cancellation tokens form a tree of shared states, each with its own mutex. A parent keeps weak
 * references to its children, and cancelling a state marks it and every live descendant once, with
 * the first reason given. Callbacks registered by on_cancel run once, outside any lock: either
 * when the state is cancelled, or at once if they are registered too late. A child made from a
 * cancelled parent starts cancelled with the parent's reason.
 */
#include "query/cancellation_token.hpp"

#include <algorithm>
#include <utility>

namespace vesko::runtime {

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

void CancellationToken::cancel(std::string reason) {
    // Walk the subtree one state at a time, holding only that state's mutex,
    // and collect the callbacks; run them afterwards with no lock held.
    std::vector<std::shared_ptr<State>> work{state_};
    std::vector<std::function<void()>> to_run;
    while (!work.empty()) {
        std::shared_ptr<State> state = std::move(work.back());
        work.pop_back();
        std::lock_guard lock(state->mutex);
        // An already cancelled state keeps its first reason, and its children were handled when it
        // was cancelled, so the walk stops there.
        if (state->cancelled.load(std::memory_order_relaxed)) continue;
        state->reason = reason;
        state->cancelled.store(true, std::memory_order_release);
        for (auto& entry : state->callbacks) to_run.push_back(std::move(entry.second));
        state->callbacks.clear();
        for (const auto& weak_child : state->children) {
            // Children go on a stack, so the subtree is walked depth first and the last-added live
            // child is handled first; expired ones are skipped.
            if (auto child = weak_child.lock()) work.push_back(std::move(child));
        }
        state->children.clear();
    }
    for (auto& callback : to_run) {
        if (callback) callback();
    }
}

std::uint64_t CancellationToken::on_cancel(std::function<void()> callback) {
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->cancelled.load(std::memory_order_relaxed)) {
            const std::uint64_t id = state_->next_callback_id++;
            state_->callbacks.emplace_back(id, std::move(callback));
            return id;
        }
    }
    // A callback registered too late runs here on the caller's thread and gets id 0, which
    // remove_callback rejects.
    if (callback) callback();
    return 0;
}

bool CancellationToken::remove_callback(std::uint64_t id) {
    if (id == 0) return false;
    std::function<void()> removed;  // destroyed after the lock is released
    {
        std::lock_guard lock(state_->mutex);
        auto& callbacks = state_->callbacks;
        for (auto it = callbacks.begin(); it != callbacks.end(); ++it) {
            if (it->first != id) continue;
            removed = std::move(it->second);
            callbacks.erase(it);
            return true;
        }
    }
    return false;
}

std::size_t CancellationToken::child_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->children.size();
}

std::size_t CancellationToken::callback_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->callbacks.size();
}

std::string CancellationToken::reason() const {
    std::lock_guard lock(state_->mutex);
    return state_->reason;
}

bool CancellationToken::is_cancelled() const noexcept {
    return state_->cancelled.load(std::memory_order_acquire);
}

CancellationToken CancellationToken::child() {
    CancellationToken made;
    std::string parent_reason;
    bool parent_cancelled = false;
    {
        std::lock_guard lock(state_->mutex);
        parent_cancelled = state_->cancelled.load(std::memory_order_relaxed);
        if (parent_cancelled) {
            parent_reason = state_->reason;
        } else {
            // Children that died are dropped here, so a long-lived parent
            // holds only the children that still live.
            auto& children = state_->children;
            children.erase(std::remove_if(children.begin(), children.end(),
                                          [](const std::weak_ptr<State>& c) { return c.expired(); }),
                           children.end());
            // Only a weak reference is kept, so the parent never keeps a child's state alive.
            children.push_back(made.state_);
        }
    }
    // Cancelled after the parent's lock is released; made's state is held only by made at this
    // point, so no other thread can see it between creation and cancel.
    if (parent_cancelled) made.cancel(std::move(parent_reason));
    return made;
}

}  // namespace vesko::runtime

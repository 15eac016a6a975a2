// vesko::runtime::CancellationToken: a one-way cancellation flag with a reason
// text, callbacks run on cancellation, and weakly held child tokens that are
// cancelled together with their parent. Tokens form a tree (a dispatcher's
// token, a child per sub-agent it starts, one per DAG run).
//
// Copies share one state: copying a token copies a pointer. Cancellation is
// final and the first reason that reaches a state stays. Callbacks run exactly
// once, on the thread that cancels (or registers, when already cancelled), and
// never under a lock, so a callback may cancel tokens, register callbacks or
// make children. No threads of its own; every operation may be called from
// any thread. A callback that throws ends the cancel with that exception and
// the callbacks after it do not run: callbacks are written not to throw.
//
// A registration can be taken back (remove_callback) by a holder whose
// callback has become pointless, so a long-lived token does not collect the
// callbacks of every short-lived thing that once watched it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace vesko::runtime {

class CancellationToken {
public:
    struct State {
        std::atomic<bool> cancelled{false};  // written under `mutex`, read without it
        std::mutex mutex;
        std::string reason;                              // first reason that reached this state
        std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;  // registration order, by id
        std::uint64_t next_callback_id = 1;
        std::vector<std::weak_ptr<State>> children;      // registration order
    };

    // A token with a new state, not cancelled.
    CancellationToken();

    // Cancels this token and, transitively, every child that is still alive:
    // depth first, most recently registered child first; each state's own
    // callbacks in registration order, all run after the walk with no lock
    // held. A state that is already cancelled is left alone (its subtree too).
    void cancel(std::string reason);

    // Registers `callback`; runs it at once on the calling thread when the
    // token is already cancelled. Empty callables are never called. Returns
    // the registration's id for remove_callback, or 0 when the callback ran
    // at once (nothing stays registered).
    std::uint64_t on_cancel(std::function<void()> callback);

    // Takes back the registration `id`: true when it was still waiting and is
    // now gone. False when a cancel has already taken it to run (it runs, or
    // has run, on the cancelling thread) or the id is unknown; the holder must
    // then tolerate that one late call.
    bool remove_callback(std::uint64_t id);

    // How many callbacks wait for a cancellation (0 once cancelled).
    std::size_t callback_count() const;
    // How many children this token holds: those alive, and those that died
    // since the last child() (0 once cancelled).
    std::size_t child_count() const;

    // The reason, empty while not cancelled.
    std::string reason() const;

    // The flag, read without locking.
    bool is_cancelled() const noexcept;

    // A new token registered as a child of this one; when this token is
    // already cancelled, the new token comes back cancelled with its reason.
    // Registering drops the children that have died.
    CancellationToken child();

private:
    std::shared_ptr<State> state_;
};

}  // namespace vesko::runtime

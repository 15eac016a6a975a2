// The breadth-first directory walk shared by glob_search, grep and the file
// index, run on several threads with the result of a serial walk: a queue of
// relative directory paths starting at the root, each directory listed in
// name order, hidden, ignored and excluded entries skipped and never
// entered. Directories that cannot be listed are passed over silently.
//
// Directories are listed, and the per-entry work done, on worker threads in
// any order; the results are then taken in exactly the serial order
// (breadth first, by name within a directory) by one thread at a time, which
// may end the walk (a result cap): what comes after is then dropped. Kinds
// come from the directory's own records, so no entry is examined with a
// status query unless the caller's work asks for one.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs.hpp"
#include "tools/glob.hpp"

namespace vesko::tool {

struct TreeWalkFilter {
    bool skip_hidden = false;
    const GitignoreMatcher* gitignore = nullptr;  // may be null
    const std::vector<CompiledGlob>* excludes = nullptr;  // may be null
    // Directory names never listed nor entered (".git" for the file index).
    std::vector<std::string> skip_dir_names;
};

// One entry of a listed directory that passed the filter.
struct WalkEntry {
    std::string rel;              // relative to the root, "/"-joined
    std::size_t name_offset = 0;  // where the entry's own name begins in `rel`
    fs::Kind kind = fs::Kind::other;  // as the directory records it; a link is never a directory
    std::string_view name() const noexcept { return std::string_view(rel).substr(name_offset); }
};

// `root` joined with a relative path ("/" left out when root already ends in
// "/" or "\"); the root itself for an empty relative path.
std::string join_root(std::string_view root, std::string_view rel);

// Threads a walk uses: VESKO_SEARCH_THREADS (read once, 1 to 64), by default
// the processors this process may run on that other runnable threads do not
// want at the moment (os::idle_cpus, at most 64), asked anew for each walk.
std::size_t search_threads();

// Lists the directory `rel` below `root` in name order and appends the
// entries that pass `filter` to `out`; false when it cannot be listed.
bool list_filtered(const std::string& root, const std::string& rel, const TreeWalkFilter& filter,
                   std::vector<WalkEntry>& out);

// Runs `body` on `count` threads (the calling thread and count - 1 started
// through the named-thread routine as "<name>.<i>"; fewer when no more can
// be started) and returns when every one has returned.
void run_on_threads(std::size_t count, const char* name, const std::function<void()>& body);

// The walk: `work` (entry, its result) runs on any worker thread, several at
// once, for every entry that passes the filter, directories included;
// `commit` (entry, its result) then runs for the same entries one at a time
// in the serial walk's order and returns false to end the walk. `batch` is
// the number of listed entries one worker takes at a time, in listing order
// and across directories (0: a directory's entries all in the task that lists
// it): small for costly work such as reading files. An exception from either callable ends the walk and is
// rethrown to the caller once every thread has stopped.
template <typename Result>
void walk_ordered(const std::string& root, const TreeWalkFilter& filter, std::size_t batch,
                  const std::function<void(const WalkEntry&, Result&)>& work,
                  const std::function<bool(const WalkEntry&, Result&)>& commit);

// ---- Implementation ----

namespace walk_detail {

// Directories are listed by tasks taken from a queue under a lock, once per
// directory. With a batch size, a listing appends its entries to one shared
// list in listing order instead of queueing tasks for them, and threads claim
// the next `batch` of that list by moving an atomic cursor: a thread that is
// descheduled holds no lock and no one else's work, only its own batch.
template <typename Result>
class OrderedWalk {
public:
    OrderedWalk(const std::string& root, const TreeWalkFilter& filter, std::size_t batch,
                const std::function<void(const WalkEntry&, Result&)>& work,
                const std::function<bool(const WalkEntry&, Result&)>& commit)
        : root_(root), filter_(filter), batch_(batch), work_(work), commit_(commit) {}

    void run() {
        blocks_.push_back(std::make_unique<Block>());
        head_ = tail_ = blocks_.back().get();
        Node* top = new_node(std::string());
        commit_queue_.push_back(top);
        queue_.push_back(top);
        outstanding_ = 1;
        step(false);  // the root alone, so that a walk of one directory starts no thread
        if (outstanding_ > 0 || work_waiting()) run_on_threads(search_threads(), "tool.walk", [this] { step(true); });
        if (error_) std::rethrow_exception(error_);
    }

private:
    struct Node {
        std::string rel;
        std::vector<WalkEntry> entries;
        std::vector<Result> results;
        std::vector<Node*> children;  // per entry: the node of a directory, else null
        std::atomic<std::size_t> pending{1};  // the listing and each entry whose work is to be done
        std::atomic<bool> done{false};
    };

    // One entry of the shared work list.
    struct Item {
        Node* node;
        std::size_t index;
    };
    // The work list is a chain of fixed blocks, so that appending never moves
    // what a reader may be looking at.
    static constexpr std::size_t kBlockItems = 1024;
    struct Block {
        Item items[kBlockItems];
        std::atomic<Block*> next{nullptr};
    };
    // Where one thread is in the chain; it only moves forward, as the cursor.
    struct Reader {
        Block* block;
        std::size_t base = 0;
        const Item& at(std::size_t i) {
            while (i >= base + kBlockItems) {
                block = block->next.load(std::memory_order_acquire);
                base += kBlockItems;
            }
            return block->items[i - base];
        }
    };

    Node* new_node(std::string rel) {
        auto node = std::make_unique<Node>();
        node->rel = std::move(rel);
        Node* raw = node.get();
        nodes_.push_back(std::move(node));
        return raw;
    }

    bool work_waiting() const {
        return cursor_.load(std::memory_order_relaxed) < published_.load(std::memory_order_acquire);
    }

    // Takes work until none is left anywhere (entries first, then listings);
    // with `repeat` false, one listing.
    void step(bool repeat) {
        Reader reader{head_};
        for (;;) {
            if (repeat && claim_and_work(reader)) continue;
            Node* node = nullptr;
            {
                std::unique_lock<std::mutex> lock(queue_mutex_);
                queue_ready_.wait(lock, [&] { return !queue_.empty() || outstanding_ == 0 || work_waiting(); });
                if (queue_.empty()) {
                    if (!repeat || (outstanding_ == 0 && !work_waiting())) return;
                    continue;  // entries to work on
                }
                node = queue_.front();
                queue_.pop_front();
            }
            try {
                if (!stop_.load(std::memory_order_relaxed)) list(node);
            } catch (...) {
                fail(std::current_exception());
            }
            finish(node, 1);
            {
                std::lock_guard<std::mutex> lock(queue_mutex_);
                if (--outstanding_ == 0) queue_ready_.notify_all();
            }
            if (!repeat) return;
        }
    }

    // Claims the next batch of the work list and works on it; false when
    // nothing is waiting.
    bool claim_and_work(Reader& reader) {
        std::size_t begin = cursor_.load(std::memory_order_relaxed);
        std::size_t end = 0;
        do {
            const std::size_t limit = published_.load(std::memory_order_acquire);
            if (begin >= limit) return false;
            end = std::min(limit, begin + batch_);
        } while (!cursor_.compare_exchange_weak(begin, end, std::memory_order_relaxed, std::memory_order_relaxed));
        Node* run_node = nullptr;  // entries of one node in a row are finished together
        std::size_t run = 0;
        for (std::size_t i = begin; i < end; ++i) {
            const Item& item = reader.at(i);
            if (item.node != run_node) {
                finish(run_node, run);
                run_node = item.node;
                run = 0;
            }
            if (!stop_.load(std::memory_order_relaxed)) {
                try {
                    work_(item.node->entries[item.index], item.node->results[item.index]);
                } catch (...) {
                    fail(std::current_exception());
                }
            }
            ++run;
        }
        finish(run_node, run);
        return true;
    }

    // Counts `count` parts of the node's work as done; the last one lets the
    // commits advance.
    void finish(Node* node, std::size_t count) {
        if (!node || count == 0) return;
        if (node->pending.fetch_sub(count, std::memory_order_acq_rel) != count) return;
        node->done.store(true, std::memory_order_release);
        try {
            advance();
        } catch (...) {
            fail(std::current_exception());
        }
    }

    void fail(std::exception_ptr error) {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        if (!error_) error_ = error;
        stop_.store(true);
    }

    void list(Node* node) {
        list_filtered(root_, node->rel, filter_, node->entries);
        const std::size_t n = node->entries.size();
        node->results.resize(n);
        node->children.assign(n, nullptr);
        const bool shared = batch_ > 0 && n > 0;
        if (shared) node->pending.fetch_add(n, std::memory_order_relaxed);
        std::size_t listings = 0;
        {
            std::lock_guard<std::mutex> lock(queue_mutex_);
            for (std::size_t i = 0; i < n; ++i) {
                if (node->entries[i].kind != fs::Kind::directory) continue;
                node->children[i] = new_node(node->entries[i].rel);
                queue_.push_back(node->children[i]);
                ++listings;
            }
            outstanding_ += listings;
            if (shared) publish(node);
        }
        if (listings + (shared ? n : 0) > 1) queue_ready_.notify_all();
        else if (listings + (shared ? n : 0) == 1) queue_ready_.notify_one();
        if (batch_ == 0) {
            for (std::size_t i = 0; i < n && !stop_.load(std::memory_order_relaxed); ++i)
                work_(node->entries[i], node->results[i]);
        }
    }

    // Appends the node's entries to the work list; under queue_mutex_.
    void publish(Node* node) {
        std::size_t at = published_.load(std::memory_order_relaxed);
        for (std::size_t i = 0; i < node->entries.size(); ++i, ++at) {
            if (at == tail_base_ + kBlockItems) {
                blocks_.push_back(std::make_unique<Block>());
                tail_->next.store(blocks_.back().get(), std::memory_order_release);
                tail_ = blocks_.back().get();
                tail_base_ += kBlockItems;
            }
            tail_->items[at - tail_base_] = Item{node, i};
        }
        published_.store(at, std::memory_order_release);
    }

    // Commits, in the serial order, every directory whose work is complete.
    // A thread that finds another committing leaves the work to it (the
    // request is seen before that one lets go) and goes back to its tasks.
    void advance() {
        advance_requested_.store(true);
        while (advance_requested_.load()) {
            std::unique_lock<std::mutex> lock(commit_mutex_, std::try_to_lock);
            if (!lock.owns_lock()) return;
            advance_requested_.store(false);
            advance_locked();
        }
    }

    void advance_locked() {
        while (!commit_queue_.empty() && !committed_all_) {
            Node* node = commit_queue_.front();
            if (!node->done.load(std::memory_order_acquire)) return;
            if (!stop_.load()) {
                for (std::size_t i = 0; i < node->entries.size(); ++i) {
                    if (!commit_(node->entries[i], node->results[i])) {
                        committed_all_ = true;
                        stop_.store(true);
                        break;
                    }
                    if (node->children[i]) commit_queue_.push_back(node->children[i]);
                }
            }
            std::vector<WalkEntry>().swap(node->entries);
            std::vector<Result>().swap(node->results);
            commit_queue_.pop_front();
        }
    }

    const std::string& root_;
    const TreeWalkFilter& filter_;
    const std::size_t batch_;
    const std::function<void(const WalkEntry&, Result&)>& work_;
    const std::function<bool(const WalkEntry&, Result&)>& commit_;

    std::mutex queue_mutex_;  // guards queue_, outstanding_, nodes_, error_, blocks_ and tail_
    std::condition_variable queue_ready_;
    std::deque<Node*> queue_;  // directories to list
    std::size_t outstanding_ = 0;  // listings queued or running
    std::vector<std::unique_ptr<Node>> nodes_;
    std::exception_ptr error_;
    std::atomic<bool> stop_{false};

    std::vector<std::unique_ptr<Block>> blocks_;
    Block* head_ = nullptr;  // set before any thread starts
    Block* tail_ = nullptr;
    std::size_t tail_base_ = 0;            // the index of tail_'s first item
    std::atomic<std::size_t> published_{0};  // items appended (written under queue_mutex_)
    alignas(64) std::atomic<std::size_t> cursor_{0};  // items claimed

    std::mutex commit_mutex_;  // guards commit_queue_ and committed_all_
    std::atomic<bool> advance_requested_{false};
    std::deque<Node*> commit_queue_;
    bool committed_all_ = false;
};

}  // namespace walk_detail

template <typename Result>
void walk_ordered(const std::string& root, const TreeWalkFilter& filter, std::size_t batch,
                  const std::function<void(const WalkEntry&, Result&)>& work,
                  const std::function<bool(const WalkEntry&, Result&)>& commit) {
    walk_detail::OrderedWalk<Result>(root, filter, batch, work, commit).run();
}

}  // namespace vesko::tool

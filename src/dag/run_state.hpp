// The state of one scheduler run, shared by its workers (internal to
// vesko_dag: scheduler.cpp runs it, expansion.cpp grows it).
//
// One mutex (`mutex`) guards everything below it, with one condition
// variable. Node storage is a deque: appending never moves existing nodes,
// because a worker keeps using its node without the lock while another
// worker appends follow-ups.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "dag/records.hpp"

namespace vesko::dag::detail {

struct RunState {
    explicit RunState(const RunOptions& o) : options(o) {}

    // A ready node with the keys it is ordered by, kept in the entry so that
    // ordering the set reads no node.
    struct Ready {
        std::int32_t priority;
        std::int64_t rank;
        std::size_t index;
    };
    // True when ready node `a` starts after ready node `b`: the lower
    // priority, then the shorter chain behind it, then the later position.
    static bool starts_after(const Ready& a, const Ready& b) {
        if (a.priority != b.priority) return a.priority < b.priority;
        if (a.rank != b.rank) return a.rank < b.rank;
        return a.index > b.index;
    }

    const RunOptions& options;
    std::mutex mutex;
    std::condition_variable wake;

    std::deque<Node> nodes;
    std::unordered_map<std::string, std::size_t> ids;
    std::vector<std::int32_t> remaining;  // unsatisfied depends_on entries
    // Once per listing, in list order. A listing on a node that had already
    // returned when an expansion added it is kept too (for the critical
    // path) but never counted in `remaining`.
    std::vector<std::vector<std::size_t>> dependants;
    std::vector<std::vector<std::size_t>> upstream;  // positions of depends_on, once per listing
    std::vector<char> started;                       // taken from the ready set
    // Upward rank: own estimate + heaviest dependant chain. Kept exact for
    // nodes not yet started, the only ones whose rank still orders anything.
    std::vector<std::int64_t> rank;
    std::vector<Ready> ready;  // a heap under starts_after: the front starts next
    // The result's critical path is taken, once at the end, over the first
    // `charted` nodes: the graph as of the start or of the last accepted
    // expansion before any refused one that left nodes behind.
    std::size_t charted = 0;
    bool chart_frozen = false;

    std::uint64_t total = 0;
    std::uint64_t completed = 0;
    std::int32_t running = 0;
    std::int32_t peak = 0;
    std::int32_t backing_off = 0;  // workers pausing between attempts
    bool failed = false;
    bool cancelled = false;
    std::string error;
    std::int64_t busy_ms = 0;
    std::chrono::steady_clock::time_point start;
    std::int32_t workers = 1;

    RunResult result;
    // Nodes given their stored output on a resume. Only a node whose every
    // upstream node is among them may be restored too: a stored output was
    // made from the upstream outputs of its own run.
    std::unordered_set<std::string> restored;

    std::int64_t elapsed_ms() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count();
    }

    // Adds node `index` to the ready set.
    void make_ready(std::size_t index);
    // Removes and returns the ready node to start next; the set is not empty.
    std::size_t take_ready();

    // Appends a node with no registrations yet; returns its position.
    std::size_t append(Node node);
    // Upward ranks of the whole graph, before the run starts.
    void rank_graph();
    // Ranks of the nodes from `first` on, just wired in by an expansion, and
    // of every node not yet started below them, whose chains they may have
    // lengthened; reorders the ready set when a ready node's rank changed.
    // Costs the size of that region, not of the graph.
    void rank_expansion(std::size_t first);
    // The result's critical path over the charted nodes.
    void chart();
    // Drops a dependant count for each of the first `listed` listings of the
    // node's dependants, moves those that reach 0 to the back of the ready
    // set, then fails the run with `stall_message` when nothing is ready or
    // running but nodes remain. Wakes every worker on a stop or at the end,
    // else one worker per node that joined the ready set since it held
    // `ready_before` entries, less the one the calling worker will take.
    void release_dependants(std::size_t index, std::size_t listed, const char* stall_message,
                            std::size_t ready_before);

private:
    // Ranks every node reachable from `roots` along dependants whose rank is
    // unset, each from its dependants' ranks (set ones are taken as they are).
    void fill_ranks(const std::vector<std::size_t>& roots);
};

// Merges the follow-ups of node `expanded` under the run lock. Returns an
// empty text when accepted, else the refusal, already written into the
// run's error text (the caller sets the failed flag).
std::string merge_expansion(RunState& state, std::vector<Node> added);

}  // namespace vesko::dag::detail

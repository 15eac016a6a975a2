// vesko::dag::run: executes a node list on worker threads it starts for the
// run ("dag.worker-0", "dag.worker-1", ...) and joins before returning.
//
// A node starts once every node it depends on has finished; among ready
// nodes the higher priority wins, then the longer estimated chain behind the
// node, then the earlier position. A task is tried up to max_attempts times
// with a doubling pause; the pause is a wait on the run itself, so a cancel,
// deadline, budget or another node's failure ends it at once (within 100 ms
// for flags that are only polled) and the node gives up its retries. A node
// whose task returned is judged against its envelope's acceptance criteria;
// an output that fails a required one uses up an attempt like an exception,
// and the last such output is kept, stored and recorded as rejected.
// The first failure, rejected acceptance, cancel (token, should_cancel or
// RunControl), deadline or exhausted budget stops the run: running tasks
// finish (they are not interrupted), nothing new starts. While paused, only
// RunControl's cancel_requested is tested.
//
// Resume: a stored output from load_result restores a node (status skipped)
// when it passes the node's required acceptance criteria; an output that
// fails them is not trusted and the node runs again. A restored node is
// expanded like a finished one, so follow-ups spawned in an earlier run are
// added again (and restored or run by their own ids).
//
// The caller's callbacks run on the worker threads, several at once, outside
// the run lock, except should_cancel (and RunBudget::exhausted), which run
// under it and must not call back into the run. Exceptions from callbacks are
// ignored; bounds: RunOptions::max_nodes and max_expansion_per_node.
#pragma once

#include <vector>

#include "dag/records.hpp"

namespace vesko::dag {

RunResult run(std::vector<Node> nodes, const RunOptions& options);

}  // namespace vesko::dag

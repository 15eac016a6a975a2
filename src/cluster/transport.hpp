// A transport is the executor's only way to reach a worker node: it runs one
// task on one node, runs a list of tasks on one node, and probes a node's
// health. Transports are built once, shared by pointer between the
// executor's threads and never change afterwards, so every operation may be
// called from many threads at once. They do not catch exceptions: the
// executor's attempt step turns an escaping exception into a failed attempt.
//
// LocalTransport runs tasks in-process through the host program's runner
// (which must be safe for concurrent calls); RoutingTransport picks the
// local, ssh or http transport by the node's `transport` field.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "cluster/records.hpp"

namespace vesko::cluster {

class ITransport {
public:
    virtual ~ITransport() = default;
    virtual TaskResult run(const NodeSpec& node, const TaskSpec& task) = 0;
    // One result per task, in task order. The default calls run() for each
    // task in turn on the calling thread and ignores max_concurrency.
    virtual std::vector<TaskResult> run_batch(const NodeSpec& node, const std::vector<TaskSpec>& tasks,
                                              std::int32_t max_concurrency);
    virtual NodeHealth health(const NodeSpec& node) = 0;
};

using TaskRunner = std::function<LocalResult(const TaskSpec&)>;

class LocalTransport : public ITransport {
public:
    explicit LocalTransport(TaskRunner runner) : runner_(std::move(runner)) {}
    TaskResult run(const NodeSpec& node, const TaskSpec& task) override;
    // Always online, with capacity max_parallel x weight.
    NodeHealth health(const NodeSpec& node) override;

private:
    TaskRunner runner_;  // may be empty: every task then fails
};

class RoutingTransport : public ITransport {
public:
    RoutingTransport(std::shared_ptr<ITransport> local, std::shared_ptr<ITransport> ssh,
                     std::shared_ptr<ITransport> http)
        : local_(std::move(local)), ssh_(std::move(ssh)), http_(std::move(http)) {}
    TaskResult run(const NodeSpec& node, const TaskSpec& task) override;
    std::vector<TaskResult> run_batch(const NodeSpec& node, const std::vector<TaskSpec>& tasks,
                                      std::int32_t max_concurrency) override;
    // A node kind without a transport is reported offline.
    NodeHealth health(const NodeSpec& node) override;

private:
    ITransport* pick(const NodeSpec& node) const;

    std::shared_ptr<ITransport> local_;
    std::shared_ptr<ITransport> ssh_;
    std::shared_ptr<ITransport> http_;
};

}  // namespace vesko::cluster

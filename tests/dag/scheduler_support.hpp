// Helpers of the scheduler tests: node builders, a bounded run, and a gate
// that holds tasks until released.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "dag/scheduler.hpp"

namespace dagtest {

using vesko::dag::Node;
using vesko::dag::RunOptions;
using vesko::dag::RunResult;

inline Node node(std::string id, std::vector<std::string> deps = {}, vesko::dag::Task task = {}) {
    Node n;
    n.id = std::move(id);
    n.depends_on = std::move(deps);
    n.task = std::move(task);
    return n;
}

// Runs on another thread and aborts the test program when the run has not
// returned within `limit`: a hung scheduler fails loudly instead of hanging CI.
inline RunResult run_bounded(std::vector<Node> nodes, const RunOptions& options,
                             std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto future = std::async(std::launch::async,
                             [&options, nodes = std::move(nodes)]() mutable { return vesko::dag::run(std::move(nodes), options); });
    if (future.wait_for(limit) != std::future_status::ready) {
        std::fprintf(stderr, "dag run did not return within %lld s\n", static_cast<long long>(limit.count()));
        std::abort();
    }
    return future.get();
}

// Tasks block in wait() until open() is called (or the bound passes).
class Gate {
public:
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }
    bool wait(std::chrono::milliseconds bound = std::chrono::milliseconds(10000)) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, bound, [this] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

// Counts arrivals; waits until `n` have arrived (or the bound passes).
class Arrivals {
public:
    void arrive() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++count_;
        cv_.notify_all();
    }
    bool wait_for(int n, std::chrono::milliseconds bound = std::chrono::milliseconds(10000)) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, bound, [&] { return count_ >= n; });
    }
    int count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return count_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int count_ = 0;
};

// Names of this process's threads that start with "dag.worker-".
inline int live_dag_workers() {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name.rfind("dag.worker-", 0) == 0) ++count;
    }
    return count;
}

inline const vesko::dag::NodeRecord* record_of(const RunResult& r, const std::string& id) {
    for (const auto& rec : r.records) {
        if (rec.id == id) return &rec;
    }
    return nullptr;
}

}  // namespace dagtest

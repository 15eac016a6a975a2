// The key-value sink of trajectories: each finished record goes to the
// key-value store as three entries,
//   "trajectory"      traj_id                      -> the record's compact JSON
//   "trajectory_bin"  binary_sha256 "/" traj_id    -> the timestamp (only with a sha256)
//   "trajectory_time" timestamp "/" traj_id        -> traj_id
// so records list by time (the timestamps sort) and by target. A record
// without an id is not stored; a closed or read-only store keeps nothing.
// Made from a plain pointer, the store must outlive the sink; made from a
// shared one, the sink keeps the store open.
#pragma once

#include <memory>

#include "trajectory/recorder.hpp"

namespace vesko::kv {
class Store;
}

namespace vesko::trajectory {

class RocksDbSink : public ISink {
public:
    explicit RocksDbSink(vesko::kv::Store* store) : store_(store) {}
    explicit RocksDbSink(std::shared_ptr<vesko::kv::Store> store) : kept_(std::move(store)), store_(kept_.get()) {}
    ~RocksDbSink() override = default;
    void write(const Record& record) override;

private:
    std::shared_ptr<vesko::kv::Store> kept_;
    vesko::kv::Store* store_;
};

}  // namespace vesko::trajectory

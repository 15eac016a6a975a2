/*
 * Stores each finished trajectory record as up to three key-value entries, so it can be fetched by
 * id and listed either by time or by target binary hash.
 */
#include "trajectory/kv_sink.hpp"

#include "base/text.hpp"
#include "kv/store.hpp"

namespace vesko::trajectory {

void RocksDbSink::write(const Record& record) {
    if (store_ == nullptr || record.traj_id.empty()) return;
    store_->put("trajectory", record.traj_id, vesko::text::safe_json_dump(to_json(record)));
    if (!record.task.target.binary_sha256.empty()) {
        store_->put("trajectory_bin", record.task.target.binary_sha256 + "/" + record.traj_id, record.header.timestamp);
    }
    store_->put("trajectory_time", record.header.timestamp + "/" + record.traj_id, record.traj_id);
}

}  // namespace vesko::trajectory

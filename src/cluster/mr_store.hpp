// KvResumeStore: map-reduce checkpoints in a key-value store of their own
// (the folder named by --mapreduce-resume).
//
//   "mr_map"    <name>@<job digest>                       the complete map output
//   "mr_reduce" <name>@<job digest>/<p>#<input digest>   one partition's output
//
// Values are compact JSON arrays of {"key","value"} objects. A value that is
// not such an array counts as no checkpoint, so the phase runs again. The
// store's own put is durable once it returns (the database's write-ahead
// log), so checkpoints survive the coordinator being killed. Writes to a
// closed or read-only store are dropped (saves still answer true).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cluster/mapreduce.hpp"

namespace vesko::kv {
class Store;
}

namespace vesko::cluster::mapreduce {

// Compact, non-ASCII unescaped; "[]" for no pairs.
std::string pairs_to_json_text(const std::vector<KeyValue>& pairs);
// None unless the text is a JSON array of pair objects with string keys.
std::optional<std::vector<KeyValue>> pairs_from_json_text(const std::string& text);

class KvResumeStore : public IResumeStore {
public:
    explicit KvResumeStore(std::unique_ptr<kv::Store> store);
    ~KvResumeStore() override;

    bool is_open() const;

    bool save_map_output(const JobSpec& job, const std::vector<KeyValue>& pairs) override;
    std::optional<std::vector<KeyValue>> load_map_output(const JobSpec& job) override;
    bool save_reduce_output(const JobSpec& job, std::int32_t partition, std::string_view input_digest,
                            const std::vector<KeyValue>& pairs) override;
    std::optional<std::vector<KeyValue>> load_reduce_output(const JobSpec& job, std::int32_t partition,
                                                            std::string_view input_digest) override;
    // Drops the checkpoints of every version of the job's name.
    void clear(const JobSpec& job) override;

private:
    std::unique_ptr<kv::Store> store_;
};

}  // namespace vesko::cluster::mapreduce

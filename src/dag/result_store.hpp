// DagResultStore: the outputs of the finished nodes of one DAG run, kept in
// the key-value store at the run's checkpoint_db, so that a later run with
// the same run id can restore them instead of running the nodes again.
//
// Namespace "dag:" + run id; one entry per node whose key is the node id,
// followed by "#" and the digest of the node's definition when the caller
// gives one (definition_digest in dag_file.hpp): a node whose definition changed
// since its output was stored finds nothing and runs again. The value is the
// output as compact JSON text with sorted keys and raw UTF-8; text that is
// not valid UTF-8 is repaired before it is written. Values are never deleted.
//
// Nothing here reports an error: an unopenable database makes is_open()
// false (the runner then runs without persistence); a database another
// process holds opens read-only, so load works and save is dropped; a stored
// value that is not valid JSON loads as nothing. load and save may be called
// from several worker threads at once.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "dag/dag_file.hpp"
#include "kv/store.hpp"

namespace vesko::dag {

class DagResultStore {
public:
    explicit DagResultStore(const DagPersist& persist);

    // The store holds a database (a read-only open counts).
    bool is_open() const noexcept { return store_.is_open(); }
    const std::string& name_space() const noexcept { return namespace_; }

    std::optional<nlohmann::json> load(const std::string& id, std::string_view digest = {});
    void save(const std::string& id, const nlohmann::json& output, std::string_view digest = {});

    // The key of a node's entry.
    static std::string key_for(const std::string& id, std::string_view digest);

private:
    kv::Store store_;
    std::string namespace_;
    std::mutex mutex_;
};

}  // namespace vesko::dag

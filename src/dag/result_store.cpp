/*
 * Reads and writes node outputs as JSON text under the run's namespace, keyed by node id plus an
 * optional digest. One mutex serialises every access to the underlying store.
 */
#include "dag/result_store.hpp"

#include "base/text.hpp"

namespace vesko::dag {

DagResultStore::DagResultStore(const DagPersist& persist)
    : store_(persist.checkpoint_db), namespace_("dag:" + persist.run_id) {}

// For example, id "fetch" with digest "ab12" gives "fetch#ab12", and an empty digest gives
// "fetch".
std::string DagResultStore::key_for(const std::string& id, std::string_view digest) {
    if (digest.empty()) return id;
    std::string key = id;
    key += '#';
    key.append(digest);
    return key;
}

std::optional<nlohmann::json> DagResultStore::load(const std::string& id, std::string_view digest) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::optional<std::string> text = store_.get(namespace_, key_for(id, digest));
    if (!text) return std::nullopt;
    nlohmann::json value = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

void DagResultStore::save(const std::string& id, const nlohmann::json& output, std::string_view digest) {
    // Repair and serialisation happen on a copy before the lock is taken, so the lock covers only
    // the store write.
    nlohmann::json repaired = output;
    text::sanitize_json_utf8(repaired);
    const std::string text = repaired.dump();
    std::lock_guard<std::mutex> lock(mutex_);
    store_.put(namespace_, key_for(id, digest), text);
}

}  // namespace vesko::dag

/*
 * Checkpoints map-reduce phase outputs in a key-value store: one namespace holds each job's whole
 * map output and another holds each reduce partition's output. Keys combine the job name with its
 * digest, so a job whose spec changes never reads an older version's results. Saves turn pair
 * lists into compact JSON text, and loads parse it back, treating any malformed value as absent.
 * clear scans by name prefix and erases only keys shaped like a version of exactly that name.
 */
#include "cluster/mr_store.hpp"

#include "kv/store.hpp"

namespace vesko::cluster::mapreduce {

namespace {

constexpr std::string_view kMapNs = "mr_map";
constexpr std::string_view kReduceNs = "mr_reduce";

// Example: name "wc" with digest D gives "wc@D". The digest keeps different versions of the same
// named job apart.
std::string job_key(const JobSpec& job) { return job.name + "@" + job_digest(job); }

// Example: "wc@D/3#abc" for partition 3 with input digest "abc". Because the input digest is in
// the key, a partition whose input changed finds no checkpoint.
std::string reduce_key(const JobSpec& job, std::int32_t partition, std::string_view input_digest) {
    return job_key(job) + "/" + std::to_string(partition) + "#" + std::string(input_digest);
}

bool is_hex_digest(std::string_view text) {
    // Only 32 lowercase hex characters pass; uppercase digits fail.
    if (text.size() != 32) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// A stored key (without namespace) of a version of the job named `name`:
// name "@" 32 hex digits, then the end or "/".
bool belongs_to_name(const std::string& key, const std::string& name) {
    const std::string head = name + "@";
    if (key.compare(0, head.size(), head) != 0) return false;
    std::string_view rest(key);
    rest.remove_prefix(head.size());
    // The prefix scan also returns other names that merely start with "wc@". For name "wc", the
    // key "wc@x@D" is rejected because "x@D" does not begin with 32 hex digits.
    if (rest.size() < 32 || !is_hex_digest(rest.substr(0, 32))) return false;
    // A map key ends right after the digest, and a reduce key continues with "/".
    return rest.size() == 32 || rest[32] == '/';
}

}  // namespace

std::string pairs_to_json_text(const std::vector<KeyValue>& pairs) {
    Json array = Json::array();
    for (const auto& p : pairs) array.push_back(pair_to_json(p));
    // Indent -1 gives compact output. The false leaves non-ASCII unescaped, and the replace
    // handler substitutes invalid UTF-8 instead of throwing.
    return array.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<std::vector<KeyValue>> pairs_from_json_text(const std::string& text) {
    // With exceptions off, unparsable text yields a discarded value, which is not an array, so it
    // reads as no checkpoint.
    Json value = Json::parse(text, nullptr, false);
    if (!value.is_array()) return std::nullopt;
    std::vector<KeyValue> pairs;
    pairs.reserve(value.size());
    for (const auto& element : value) {
        if (!element.is_object()) return std::nullopt;
        auto key = element.find("key");
        // Only the key's presence and type are checked here; the element is then handed to
        // pair_from_json as is.
        if (key == element.end() || !key->is_string()) return std::nullopt;
        pairs.push_back(pair_from_json(element));
    }
    return pairs;
}

KvResumeStore::KvResumeStore(std::unique_ptr<kv::Store> store) : store_(std::move(store)) {}
KvResumeStore::~KvResumeStore() = default;

// False when there is no backing store at all.
bool KvResumeStore::is_open() const { return store_ && store_->is_open(); }

bool KvResumeStore::save_map_output(const JobSpec& job, const std::vector<KeyValue>& pairs) {
    // The put's outcome is not inspected.
    if (store_) store_->put(kMapNs, job_key(job), pairs_to_json_text(pairs));
    return true;
}

std::optional<std::vector<KeyValue>> KvResumeStore::load_map_output(const JobSpec& job) {
    if (!store_) return std::nullopt;
    auto text = store_->get(kMapNs, job_key(job));
    if (!text) return std::nullopt;
    return pairs_from_json_text(*text);
}

bool KvResumeStore::save_reduce_output(const JobSpec& job, std::int32_t partition, std::string_view input_digest,
                                       const std::vector<KeyValue>& pairs) {
    if (store_) store_->put(kReduceNs, reduce_key(job, partition, input_digest), pairs_to_json_text(pairs));
    return true;
}

std::optional<std::vector<KeyValue>> KvResumeStore::load_reduce_output(const JobSpec& job, std::int32_t partition,
                                                                       std::string_view input_digest) {
    if (!store_) return std::nullopt;
    auto text = store_->get(kReduceNs, reduce_key(job, partition, input_digest));
    if (!text) return std::nullopt;
    return pairs_from_json_text(*text);
}

void KvResumeStore::clear(const JobSpec& job) {
    if (!store_) return;
    for (auto ns : {kMapNs, kReduceNs}) {
        // The prefix alone can match other job names, so each key is filtered by belongs_to_name
        // before erasing. Every version of the name goes, not only the current digest.
        for (const auto& [key, _] : store_->scan_prefix(ns, job.name + "@")) {
            if (belongs_to_name(key, job.name)) store_->erase(ns, key);
        }
    }
}

}  // namespace vesko::cluster::mapreduce

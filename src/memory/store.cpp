/*
 * Keeps memory entries in a key-value store and finds them again by scoring a query against them.
 * add repairs the text, embeds it as a sparse term vector, writes it as JSON, drops the cached
 * namespace and trims entries over the limit. load_namespace parses a namespace once into a cache
 * sorted newest first; search, list and add all read through it. search scores each entry by
 * vector dot product plus term coverage, and format_recall_block renders the hits within a byte
 * budget.
 */
#include "memory/store.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "kv/store.hpp"

namespace vesko::memory {

namespace {

using json = nlohmann::json;

// Wall-clock milliseconds since the epoch; these become each entry's "ts" and so set both the
// newest-first order and which entries get trimmed.
std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string repaired(const std::string& s) {
    return text::is_valid_utf8(s) ? s : text::sanitize_utf8(s).text;
}

// One stored value as an entry; false for anything of the wrong shape.
bool entry_from_value(const std::string& key, const std::string& value, Entry& out) {
    // Parsing without exceptions: bad JSON gives a discarded value, and only that entry is
    // skipped.
    const json j = json::parse(value, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return false;
    out.id = key;
    // Missing members keep the Entry defaults; only a member that is present with the wrong type
    // rejects the entry.
    if (auto it = j.find("text"); it != j.end()) {
        if (!it->is_string()) return false;
        out.text = it->get<std::string>();
    }
    if (auto it = j.find("meta"); it != j.end()) {
        if (!it->is_string()) return false;
        out.meta = it->get<std::string>();
    }
    if (auto it = j.find("ts"); it != j.end()) {
        if (!it->is_number()) return false;
        out.ts = it->get<std::int64_t>();
    }
    // A non-array "nz" is ignored, and pairs of the wrong length are skipped. A non-numeric index
    // or weight rejects the whole entry; "dim" is never read back.
    if (auto it = j.find("nz"); it != j.end() && it->is_array()) {
        for (const json& pair : *it) {
            if (!pair.is_array() || pair.size() != 2) continue;
            if (!pair[0].is_number() || !pair[1].is_number()) return false;
            out.nz[static_cast<std::uint32_t>(pair[0].get<std::int64_t>())] = pair[1].get<float>();
        }
    }
    return true;
}

}  // namespace

std::string storage_namespace(const std::string& ns) { return "mem:" + ns; }

std::string derived_id(std::string_view text) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : text) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    char buf[20];
    // The buffer holds "m" + 16 hex digits + NUL, which is 18 bytes.
    std::snprintf(buf, sizeof buf, "m%016llx", static_cast<unsigned long long>(h));
    return buf;
}

Store::Store(kv::Store* kv, int dimension, std::uint64_t max_entries)
    : kv_(kv), builtin_(dimension), embedder_(&builtin_), max_entries_(max_entries) {}

const std::vector<Entry>& Store::load_namespace(const std::string& ns) {
    if (auto it = cache_.find(ns); it != cache_.end()) return it->second;
    std::vector<Entry> entries;
    // With no key-value store, an empty list is cached and every lookup finds nothing.
    if (kv_ != nullptr) {
        for (const auto& [key, value] : kv_->scan(storage_namespace(ns))) {
            Entry e;
            if (entry_from_value(key, value, e)) entries.push_back(std::move(e));
        }
    }
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.ts > b.ts; });
    // The returned reference lives in cache_, and the next invalidate of this namespace ends it.
    return cache_.emplace(ns, std::move(entries)).first->second;
}

std::string Store::add(const std::string& ns, const std::string& text_in, const std::string& meta_in,
                       const std::string& id_in) {
    const std::string text = repaired(text_in);
    const std::string meta = meta_in.empty() ? "{}" : repaired(meta_in);
    // The id is derived from the repaired text, so the same text added twice overwrites one key.
    const std::string id = id_in.empty() ? derived_id(text) : repaired(id_in);
    json nz = json::array();
    for (const auto& [index, weight] : embedder_->embed(text)) nz.push_back(json::array({index, static_cast<double>(weight)}));
    const json value = {{"dim", embedder_->dim()}, {"meta", meta}, {"nz", std::move(nz)}, {"text", text}, {"ts", now_ms()}};
    // Without a key-value store, nothing is stored, but the id is still returned.
    if (kv_ == nullptr) return id;
    kv_->put(storage_namespace(ns), id, value.dump());
    // The cache is dropped so the reload below sees the new entry.
    invalidate(ns);
    if (max_entries_ != 0) {
        const std::vector<Entry>& entries = load_namespace(ns);
        std::vector<std::string> doomed;
        // Entries are newest first, so every index from max_entries_ on is older than the kept
        // ones. For example, a limit of 3 with 4 entries erases index 3. The new id is spared in
        // case equal timestamps sort it past the limit.
        for (std::size_t i = max_entries_; i < entries.size(); ++i) {
            if (entries[i].id != id) doomed.push_back(entries[i].id);
        }
        for (const std::string& old : doomed) kv_->erase(storage_namespace(ns), old);
        invalidate(ns);
    }
    return id;
}

std::vector<std::string> query_terms(std::string_view text) {
    std::vector<std::string> out;
    std::string term;
    for (unsigned char c : text) {
        const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (alnum) {
            // Unlike content_tokens, one-letter terms are kept, and they count in coverage.
            term.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));
        } else if (!term.empty()) {
            out.push_back(std::move(term));
            term.clear();
        }
    }
    if (!term.empty()) out.push_back(std::move(term));
    return out;
}

std::vector<Hit> Store::search(const std::string& ns, const std::string& query, int k) {
    if (k <= 0) k = 5;
    const rag::SparseVector q = embedder_->embed(query);
    const std::vector<std::string> terms = query_terms(query);
    std::vector<Hit> hits;
    for (const Entry& e : load_namespace(ns)) {
        double dot = 0;
        for (const auto& [index, weight] : e.nz) {
            // Both vectors come from the same embedder and are normalised, so the dot product lies
            // between 0 and 1.
            if (auto it = q.find(index); it != q.end()) dot += static_cast<double>(it->second) * static_cast<double>(weight);
        }
        double coverage = 0;
        if (!terms.empty()) {
            const std::string lowered = text::ascii_lower(e.text);
            std::size_t found = 0;
            // Coverage is a substring test, so "cat" counts as found inside "category". For
            // example, 2 terms with 1 found add 0.25 × 0.5 = 0.125.
            for (const std::string& t : terms) found += lowered.find(t) != std::string::npos ? 1 : 0;
            coverage = static_cast<double>(found) / static_cast<double>(terms.size());
        }
        const double score = dot + 0.25 * coverage;
        if (score > 0) hits.push_back({e.id, e.text, e.meta, e.ts, score});
    }
    std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
        // Equal scores keep the newer entry first.
        if (a.score != b.score) return a.score > b.score;
        return a.ts > b.ts;
    });
    if (hits.size() > static_cast<std::size_t>(k)) hits.resize(static_cast<std::size_t>(k));
    return hits;
}

std::string Store::recall(const std::string& ns, const std::string& query, int k, std::size_t budget) {
    return format_recall_block(search(ns, query, k), budget);
}

std::vector<Hit> Store::list(const std::string& ns) {
    std::vector<Hit> out;
    for (const Entry& e : load_namespace(ns)) out.push_back({e.id, e.text, e.meta, e.ts, 0.0});
    return out;
}

std::string format_recall_block(const std::vector<Hit>& hits, std::size_t budget) {
    static const std::string heading = "## Relevant memory\n";
    if (hits.empty()) return "";
    std::string block = heading;
    for (const Hit& h : hits) {
        char score[64];
        // "%f" writes six decimals, for example "score=0.412000".
        std::snprintf(score, sizeof score, "%f", h.score);
        std::string line = "- [memory:" + h.id + "] score=" + score + " " + h.text;
        if (!h.meta.empty() && h.meta != "{}") line += " meta=" + h.meta;
        line += "\n";
        // The first line that does not fit ends the block, and later shorter lines are not tried.
        if (block.size() + line.size() > budget) break;
        block += line;
    }
    // When no line fits, including when the budget is smaller than the heading, the result is
    // empty rather than a bare heading.
    return block.size() > heading.size() ? block : "";
}

}  // namespace vesko::memory

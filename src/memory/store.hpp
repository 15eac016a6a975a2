// Long-term memory: short texts from earlier turns in the key-value store,
// grouped by a caller's namespace, found again by a new prompt and formatted
// as a "## Relevant memory" block.
//
// Namespace N lives in the key-value namespace "mem:" + N; the key is the
// entry id, the value compact JSON {"dim","meta","nz","text","ts"} with "nz"
// the sparse embedding as [index, weight] pairs. An entry added without an id
// gets "m" + 16 hex digits of the FNV-1a 64 hash of its text, so the same text
// added twice is one entry. Scoring is local: the dot product of the hashed
// term vectors plus 0.25 times the share of query terms found in the text.
//
// A namespace is loaded once per Store and cached until an add to it. Stored
// values that are not JSON objects, or whose members have the wrong types,
// are skipped one by one: a wrong entry never hides the rest. Text that is
// not UTF-8 is stored repaired (U+FFFD). A Store is used by one thread at a
// time; the key-value store it points at must outlive it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "memory/term_vector.hpp"

namespace vesko::kv {
class Store;
}

namespace vesko::memory {

// The abstract memory embedder.
class Ex1 {
public:
    virtual ~Ex1() = default;
    virtual rag::SparseVector embed(std::string_view text) const = 0;
    virtual int dim() const = 0;
};

// The built-in embedder: hashed term vectors (512 dimensions for 0 or less).
class Hx1 : public Ex1 {
public:
    explicit Hx1(int dimension) : dimension_(dimension <= 0 ? 512 : dimension) {}
    rag::SparseVector embed(std::string_view text) const override { return rag::hashed_term_vector(text, dimension_); }
    int dim() const override { return dimension_; }

private:
    int dimension_;
};

struct Entry {
    std::string id;
    std::string text;
    std::string meta = "{}";
    std::int64_t ts = 0;
    rag::SparseVector nz;
};

struct Hit {
    std::string id;
    std::string text;
    std::string meta;
    std::int64_t ts = 0;
    double score = 0;
};

class Store {
public:
    Store(kv::Store* kv, int dimension, std::uint64_t max_entries);
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Writes one entry and returns its id (the given one, or derived from the
    // text). With max_entries set, the oldest entries past it are erased.
    std::string add(const std::string& ns, const std::string& text, const std::string& meta, const std::string& id);
    // Up to k hits (k <= 0: 5), best first; only scores above 0.
    std::vector<Hit> search(const std::string& ns, const std::string& query, int k);
    // format_recall_block(search(ns, query, k), budget).
    std::string recall(const std::string& ns, const std::string& query, int k, std::size_t budget);
    // Every entry, newest first, score 0.
    std::vector<Hit> list(const std::string& ns);

    const std::vector<Entry>& load_namespace(const std::string& ns);
    void invalidate(const std::string& ns) { cache_.erase(ns); }

private:
    kv::Store* kv_;
    Hx1 builtin_;
    const Ex1* embedder_;
    std::uint64_t max_entries_;
    std::unordered_map<std::string, std::vector<Entry>> cache_;
};

// "mem:" + ns.
std::string storage_namespace(const std::string& ns);

// Maximal runs of ASCII letters and digits, lower-cased, however short.
std::vector<std::string> query_terms(std::string_view text);

// "## Relevant memory\n" and one line per hit while the block stays within
// `budget` bytes; empty when no line fits. Lines are never cut.
std::string format_recall_block(const std::vector<Hit>& hits, std::size_t budget);

// "m" + the FNV-1a 64 hash of the text as 16 lower-case hex digits.
std::string derived_id(std::string_view text);

}  // namespace vesko::memory

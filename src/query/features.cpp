/*
 * Holds the switches in one function-local static table behind bounds-checked accessors, and adds
 * a name-to-slot parser whose result can be handed straight to them.
 */
#include "query/features.hpp"
#include "base/text.hpp"

#include <string>


namespace vesko::features {

Table& table() {
    static Table slots{};  // value-initialised: every slot 0 (off)
    return slots;
}

bool is_enabled(const Table& t, std::uint32_t slot) {
    // Relaxed ordering only: a switch change publishes no other data, so a reader may see it late
    // but never half-written.
    return slot < kAreaCount && t[slot].load(std::memory_order_relaxed) != 0;
}

void set_enabled(Table& t, std::uint32_t slot, bool value) {
    if (slot < kAreaCount) t[slot].store(value ? 1 : 0, std::memory_order_relaxed);
}

std::uint32_t parse_area(std::string_view name) {
    // Names are lower-cased first, so "RAG" and "Rag" both give retrieval. unknown_area (6) lies
    // outside the table, and both accessors ignore it.
    const std::string n = vesko::text::ascii_lower(name);
    if (n == "sandbox") return sandbox;
    if (n == "distributed" || n == "cluster") return distributed;
    if (n == "trajectory" || n == "trace") return trajectory;
    if (n == "critic" || n == "verify") return critic;
    if (n == "router" || n == "model-router") return router;
    if (n == "retrieval" || n == "rag") return retrieval;
    return unknown_area;
}

}  // namespace vesko::features

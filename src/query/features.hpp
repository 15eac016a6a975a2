// Six process-wide on/off switches for optional areas. Start-up sets them from
// the command line, the interactive loop lists and changes them, and the run
// paths read them. Lock-free: each slot is an atomic byte.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string_view>

namespace vesko::features {

enum Area : std::uint32_t {
    sandbox = 0,
    distributed = 1,
    trajectory = 2,
    critic = 3,
    router = 4,
    retrieval = 5,
    unknown_area = 6,  // parse_area of a name that is no area
};

inline constexpr std::uint32_t kAreaCount = 6;

using Table = std::array<std::atomic<std::uint8_t>, kAreaCount>;

// The process-wide table, every slot off until something sets it.
Table& table();

// A slot of 6 or more reads as off.
bool is_enabled(const Table& table, std::uint32_t slot);
// A slot of 6 or more is ignored.
void set_enabled(Table& table, std::uint32_t slot, bool value);

// The slot of an area name, lower-cased byte by byte: "sandbox";
// "distributed"/"cluster"; "trajectory"/"trace"; "critic"/"verify";
// "router"/"model-router"; "retrieval"/"rag"; anything else 6.
std::uint32_t parse_area(std::string_view name);

}  // namespace vesko::features

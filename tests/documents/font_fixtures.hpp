// The system fonts the document tests load, and the big-endian writers they
// build small font files with.
#pragma once

#include <cstdint>
#include <string>

namespace vesko::testing {

inline constexpr const char* kDejaVu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
inline constexpr const char* kWqy = "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc";

// Appends `v` as a big-endian 16-bit value.
inline void u16(std::string& s, std::uint32_t v) {
    s.push_back(static_cast<char>(v >> 8));
    s.push_back(static_cast<char>(v));
}

// Appends `v` as a big-endian 32-bit value.
inline void u32(std::string& s, std::uint32_t v) {
    u16(s, v >> 16);
    u16(s, v & 0xFFFF);
}

}  // namespace vesko::testing

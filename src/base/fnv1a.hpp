// 64-bit FNV-1a (offset basis 0xcbf29ce484222325, prime 0x100000001b3) of a
// byte string. Not a digest: for buckets and short stable ids only.
#pragma once

#include <cstdint>
#include <string_view>

namespace vesko {

constexpr std::uint64_t fnv1a_64(std::string_view bytes) noexcept {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (char c : bytes) {
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001b3ULL;
    }
    return h;
}

}  // namespace vesko

// Validating copy kernels for UTF-8.
//
// The AVX-512 kernel classifies every byte together with the one before it
// through three 64-entry lookups (the high nibble of the previous byte, its
// low nibble, the high nibble of this byte). Each lookup yields a set of
// error classes that pair could belong to; the pair is in error when all
// three agree on a class. One class is special: "two continuation bytes in a
// row" is an error unless a three- or four-byte lead two or three bytes back
// asks for exactly that, so that bit is compared with a mask built from the
// bytes two and three back instead of being taken as an error outright.
// Bytes before the text and after it read as zeros, which makes a sequence
// cut at either end show up as an ordinary pair error.
//
// This file is compiled as C++23 for std::string::resize_and_overwrite: a
// validating copy into a string that was zero-filled first would pay a second
// pass over the bytes for nothing.
#include "base/utf8_kernel.hpp"

#include <array>
#include <cstdint>
#include <cstring>

#include <simdjson.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace vesko::text::detail {
namespace {

// Error classes of a byte pair (previous byte, this byte).
constexpr std::uint8_t kTooShort = 1 << 0;    // lead byte, then a non-continuation
constexpr std::uint8_t kTooLong = 1 << 1;     // ASCII, then a continuation
constexpr std::uint8_t kOverlong3 = 1 << 2;   // E0 followed by 80..9F
constexpr std::uint8_t kTooLarge = 1 << 3;    // F4 90.., F5.. and above
constexpr std::uint8_t kSurrogate = 1 << 4;   // ED followed by A0..BF
constexpr std::uint8_t kOverlong2 = 1 << 5;   // C0 or C1 as a lead
constexpr std::uint8_t kTooLarge1000 = 1 << 6; // F5.. followed by 80..8F
constexpr std::uint8_t kOverlong4 = 1 << 6;   // F0 followed by 80..8F (same bit:
                                              // the lead nibble tells them apart)
constexpr std::uint8_t kTwoConts = 1 << 7;    // continuation, then continuation
constexpr std::uint8_t kCarry = kTooShort | kTooLong | kTwoConts;  // decided by the high nibbles

// By the high nibble of the previous byte.
constexpr std::uint8_t kPrevHigh[16] = {
    kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong,  // 0x00..0x7F
    kTwoConts, kTwoConts, kTwoConts, kTwoConts,                                      // 0x80..0xBF
    kTooShort | kOverlong2,                                                          // 0xC0..0xCF
    kTooShort,                                                                       // 0xD0..0xDF
    kTooShort | kOverlong3 | kSurrogate,                                             // 0xE0..0xEF
    kTooShort | kTooLarge | kTooLarge1000 | kOverlong4,                              // 0xF0..0xFF
};

// By the low nibble of the previous byte.
constexpr std::uint8_t kPrevLow[16] = {
    kCarry | kOverlong3 | kOverlong2 | kOverlong4,  // x0: C0, E0, F0
    kCarry | kOverlong2,                            // x1: C1
    kCarry,
    kCarry,
    kCarry | kTooLarge,                             // x4: F4
    kCarry | kTooLarge | kTooLarge1000,             // x5..xF: F5.. (and harmless for others)
    kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000 | kSurrogate,  // xD: ED
    kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000,
};

// By the high nibble of this byte.
constexpr std::uint8_t kThisHigh[16] = {
    kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,  // ASCII
    kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge1000 | kOverlong4,            // 80..8F
    kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge,                             // 90..9F
    kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,                             // A0..AF
    kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,                             // B0..BF
    kTooShort, kTooShort, kTooShort, kTooShort,                                             // leads
};

// The tables widened to 64 entries so that a byte permute can index them
// with six bits of a byte and no masking: the high-nibble tables are read
// with the byte shifted right by two (entry k belongs to nibble k >> 2), the
// low-nibble table with the byte as it is (entry k to nibble k & 15).
struct WideTables {
    alignas(64) std::uint8_t prev_high[64];
    alignas(64) std::uint8_t prev_low[64];
    alignas(64) std::uint8_t this_high[64];
};

constexpr WideTables make_wide_tables() {
    WideTables t{};
    for (int k = 0; k < 64; ++k) {
        t.prev_high[k] = kPrevHigh[k >> 2];
        t.prev_low[k] = kPrevLow[k & 15];
        t.this_high[k] = kThisHigh[k >> 2];
    }
    return t;
}

constexpr WideTables kWide = make_wide_tables();

// Portable kernel: the SIMD validator of the JSON library (it picks the
// widest vector unit it knows at run time), then a copy.
bool copy_check_portable(const char* src, std::size_t n, char* dst) noexcept {
    if (dst != nullptr && n != 0) std::memcpy(dst, src, n);
    return simdjson::validate_utf8(src, n);
}

#if defined(__x86_64__)

#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx512vbmi,bmi2")
// The byte permute intrinsic starts from an undefined vector, which this
// compiler reports as maybe uninitialised.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

struct Avx512Consts {
    __m512i prev_high, prev_low, this_high;
    __m512i third_base, fourth_base, high_bit;
};

// The error bits of one 64-byte block: `in` the bytes, p1/p2/p3 the bytes one,
// two and three places earlier.
__attribute__((always_inline)) inline __m512i block_errors(const Avx512Consts& k, __m512i in, __m512i p1,
                                                           __m512i p2, __m512i p3) {
    const __m512i a = _mm512_permutexvar_epi8(_mm512_srli_epi16(p1, 2), k.prev_high);
    const __m512i b = _mm512_permutexvar_epi8(p1, k.prev_low);
    const __m512i c = _mm512_permutexvar_epi8(_mm512_srli_epi16(in, 2), k.this_high);
    const __m512i classes = _mm512_ternarylogic_epi32(a, b, c, 0x80);  // a & b & c
    // 0x80 where a lead two back is E0.. or three back is F0..: there the pair
    // must be two continuations, and nowhere else.
    const __m512i must = _mm512_ternarylogic_epi32(_mm512_subs_epu8(p2, k.third_base),
                                                   _mm512_subs_epu8(p3, k.fourth_base), k.high_bit,
                                                   0xA8);  // (x | y) & 0x80
    return _mm512_xor_si512(must, classes);
}

// Bits [lo, hi) of a 64-bit mask, with lo and hi clamped to [0, 64].
inline __mmask64 span_mask(std::int64_t lo, std::int64_t hi) {
    if (lo < 0) lo = 0;
    if (hi > 64) hi = 64;
    if (hi <= lo) return 0;
    return _bzhi_u64(~0ULL, static_cast<unsigned>(hi)) & ~_bzhi_u64(~0ULL, static_cast<unsigned>(lo));
}

// Address arithmetic that may point before or past the text: only lanes
// inside it are ever touched (masked lanes do not fault).
inline const char* offset(const char* p, std::int64_t off) {
    return reinterpret_cast<const char*>(reinterpret_cast<std::uintptr_t>(p) + static_cast<std::uintptr_t>(off));
}

// A block at `i` that reaches before the start or past the end: lanes
// outside the text read as zeros and are not stored.
__attribute__((always_inline)) inline __m512i edge_block(const Avx512Consts& k, const char* src, std::int64_t n,
                                                         char* dst, std::int64_t i) {
    const __mmask64 here = span_mask(-i, n - i);
    const __m512i in = _mm512_maskz_loadu_epi8(here, offset(src, i));
    if (dst != nullptr) _mm512_mask_storeu_epi8(dst + i, here, in);
    return block_errors(k, in, _mm512_maskz_loadu_epi8(span_mask(1 - i, n + 1 - i), offset(src, i - 1)),
                        _mm512_maskz_loadu_epi8(span_mask(2 - i, n + 2 - i), offset(src, i - 2)),
                        _mm512_maskz_loadu_epi8(span_mask(3 - i, n + 3 - i), offset(src, i - 3)));
}

template <bool Store>
bool avx512_run(const char* src, std::size_t size, char* dst) noexcept {
    Avx512Consts k;
    k.prev_high = _mm512_load_si512(kWide.prev_high);
    k.prev_low = _mm512_load_si512(kWide.prev_low);
    k.this_high = _mm512_load_si512(kWide.this_high);
    k.third_base = _mm512_set1_epi8(static_cast<char>(0xE0 - 0x80));
    k.fourth_base = _mm512_set1_epi8(static_cast<char>(0xF0 - 0x80));
    k.high_bit = _mm512_set1_epi8(static_cast<char>(0x80));
    const std::int64_t n = static_cast<std::int64_t>(size);
    char* const out = Store ? dst : nullptr;
    __m512i err = _mm512_setzero_si512();
    std::int64_t i = 0;
    if (n >= 64) {
        err = edge_block(k, src, n, out, 0);
        i = 64;
    }
    // Whole blocks: the bytes before each one are read with overlapping
    // loads, which is cheaper than shifting them in from the last block.
#pragma GCC unroll 4
    for (; i + 64 <= n; i += 64) {
        const __m512i in = _mm512_loadu_si512(src + i);
        if constexpr (Store) _mm512_storeu_si512(dst + i, in);
        const __m512i p3 = _mm512_loadu_si512(src + i - 3);
        // Only ASCII from three bytes back on: nothing to check.
        if (_mm512_movepi8_mask(_mm512_or_si512(in, p3)) == 0) continue;
        err = _mm512_or_si512(err, block_errors(k, in, _mm512_loadu_si512(src + i - 1),
                                                _mm512_loadu_si512(src + i - 2), p3));
    }
    // The last part block, up to and including the byte after the end: a
    // lead byte cut off there meets a zero, which is a pair error.
    for (; i <= n; i += 64) err = _mm512_or_si512(err, edge_block(k, src, n, out, i));
    return _mm512_test_epi8_mask(err, err) == 0;
}

#pragma GCC diagnostic pop
#pragma GCC pop_options

bool copy_check_avx512(const char* src, std::size_t n, char* dst) noexcept {
    return dst != nullptr ? avx512_run<true>(src, n, dst) : avx512_run<false>(src, n, nullptr);
}

bool cpu_has_avx512_kernel() noexcept {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("bmi2");
}

#endif

struct KernelSet {
    std::array<Utf8Kernel, 2> list{};
    std::size_t count = 0;
};

KernelSet make_kernel_set() noexcept {
    KernelSet set;
#if defined(__x86_64__)
    if (cpu_has_avx512_kernel()) set.list[set.count++] = {"avx512", &copy_check_avx512};
#endif
    set.list[set.count++] = {"portable", &copy_check_portable};
    return set;
}

const KernelSet& kernel_set() noexcept {
    static const KernelSet set = make_kernel_set();
    return set;
}

}  // namespace

std::span<const Utf8Kernel> utf8_kernels() noexcept {
    const KernelSet& set = kernel_set();
    return {set.list.data(), set.count};
}

const Utf8Kernel& utf8_kernel() noexcept { return kernel_set().list[0]; }

bool copy_checked_utf8(const Utf8Kernel& kernel, std::string_view bytes, std::string& out) {
    bool valid = false;
    out.clear();
    // The size handed to the callback is not used: this library version may
    // pass the grown capacity instead of the size asked for.
    out.resize_and_overwrite(bytes.size(), [&](char* buf, std::size_t) {
        valid = kernel.copy_check(bytes.data(), bytes.size(), buf);
        return bytes.size();
    });
    return valid;
}

}  // namespace vesko::text::detail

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
// compiler reports as (maybe) uninitialised.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

struct Avx512Consts {
    __m512i prev_high, prev_low, this_high;
    __m512i third_base, fourth_base, high_bit;
    __m512i back1, back2, back3;  // two-source permutes: the bytes 1, 2, 3 places earlier
    __m512i cut_limit;            // per lane: above this, a lead runs past the block
};

// Indexes for _mm512_permutex2var_epi8(previous block, index, this block):
// lane j takes the byte `back` places before it, from this block when j >=
// back (index 64 + j - back) and from the end of the previous one otherwise.
struct Avx512Lanes {
    alignas(64) std::uint8_t back[3][64];
    alignas(64) std::uint8_t cut_limit[64];
};

constexpr Avx512Lanes make_lanes() {
    Avx512Lanes t{};
    for (int back = 1; back <= 3; ++back)
        for (int j = 0; j < 64; ++j) t.back[back - 1][j] = static_cast<std::uint8_t>(64 + j - back);
    for (int j = 0; j < 64; ++j) t.cut_limit[j] = 0xFF;
    t.cut_limit[61] = 0xEF;  // a four-byte lead three from the end
    t.cut_limit[62] = 0xDF;  // a three- or four-byte lead two from the end
    t.cut_limit[63] = 0xBF;  // any lead in the last lane
    return t;
}

constexpr Avx512Lanes kLanes = make_lanes();

// Folds the errors of one 64-byte block into `err`: `in` the bytes, p1/p2/p3
// the bytes one, two and three places earlier.
__attribute__((always_inline)) inline __m512i block_errors(const Avx512Consts& k, __m512i err, __m512i in,
                                                           __m512i p1, __m512i p2, __m512i p3) {
    const __m512i a = _mm512_permutexvar_epi8(_mm512_srli_epi16(p1, 2), k.prev_high);
    const __m512i b = _mm512_permutexvar_epi8(p1, k.prev_low);
    const __m512i c = _mm512_permutexvar_epi8(_mm512_srli_epi16(in, 2), k.this_high);
    const __m512i classes = _mm512_ternarylogic_epi32(a, b, c, 0x80);  // a & b & c
    // 0x80 where a lead two back is E0.. or three back is F0..: there the pair
    // must be two continuations, and nowhere else.
    const __m512i must = _mm512_ternarylogic_epi32(_mm512_subs_epu8(p2, k.third_base),
                                                   _mm512_subs_epu8(p3, k.fourth_base), k.high_bit,
                                                   0xA8);  // (x | y) & 0x80
    return _mm512_ternarylogic_epi32(err, must, classes, 0xF6);  // err | (must ^ classes)
}

// One load per block: the bytes before it come from the previous block in a
// register (two-source byte permutes), not from overlapping loads, which
// would cross a cache line on every block. Before the text the previous
// block is zeros; the last part block reads zeros past the end, so a
// sequence cut at either end meets a zero, which is a pair error.
template <bool Store>
bool avx512_run(const char* src, std::size_t size, char* dst) noexcept {
    Avx512Consts k;
    k.prev_high = _mm512_load_si512(kWide.prev_high);
    k.prev_low = _mm512_load_si512(kWide.prev_low);
    k.this_high = _mm512_load_si512(kWide.this_high);
    k.third_base = _mm512_set1_epi8(static_cast<char>(0xE0 - 0x80));
    k.fourth_base = _mm512_set1_epi8(static_cast<char>(0xF0 - 0x80));
    k.high_bit = _mm512_set1_epi8(static_cast<char>(0x80));
    k.back1 = _mm512_load_si512(kLanes.back[0]);
    k.back2 = _mm512_load_si512(kLanes.back[1]);
    k.back3 = _mm512_load_si512(kLanes.back[2]);
    k.cut_limit = _mm512_load_si512(kLanes.cut_limit);
    __m512i err = _mm512_setzero_si512();
    __m512i prev = _mm512_setzero_si512();
    // Non-zero where the previous block ends inside a sequence; an ASCII
    // block after it, which is not checked pair by pair, is then an error.
    __m512i cut = _mm512_setzero_si512();
    auto check = [&](__m512i in) __attribute__((always_inline)) {
        err = block_errors(k, err, in, _mm512_permutex2var_epi8(prev, k.back1, in),
                           _mm512_permutex2var_epi8(prev, k.back2, in), _mm512_permutex2var_epi8(prev, k.back3, in));
    };
    std::size_t i = 0;
#pragma GCC unroll 4
    for (; i + 64 <= size; i += 64) {
        const __m512i in = _mm512_loadu_si512(src + i);
        if constexpr (Store) _mm512_storeu_si512(dst + i, in);
        if (_mm512_movepi8_mask(in) == 0) {
            err = _mm512_or_si512(err, cut);
            cut = _mm512_setzero_si512();
        } else {
            check(in);
            cut = _mm512_subs_epu8(in, k.cut_limit);
        }
        prev = in;
    }
    // The last part block, possibly empty, with zeros past the end.
    const __mmask64 rest = _bzhi_u64(~0ULL, static_cast<unsigned>(size - i));
    const __m512i in = _mm512_maskz_loadu_epi8(rest, src + i);
    if constexpr (Store) _mm512_mask_storeu_epi8(dst + i, rest, in);
    check(in);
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

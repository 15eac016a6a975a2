// Validating copy kernels for UTF-8.
//
// The AVX2 kernel classifies every byte together with the one before it
// through three lookups (the high nibble of the previous byte, its low
// nibble, the high nibble of this byte). Each lookup yields a set of error
// classes that pair could belong to; the pair is in error when all three
// agree on a class. One class is special: "two continuation bytes in a row"
// is an error unless a three- or four-byte lead two or three bytes back asks
// for exactly that, so that bit is compared with a mask built from the bytes
// two and three back instead of being taken as an error outright. Bytes
// before the text and after it read as zeros, which makes a sequence cut at
// either end show up as an ordinary pair error.
//
// The AVX-512 kernel checks the same rules with fewer operations a block
// (block_errors): a lane must hold a continuation byte exactly when a lead
// one, two or three places back asks for one, and the byte right after a
// lead must lie in the range that lead allows, which one lookup by the lead
// gives. In front of that it puts a cheaper test: most text has only leads
// whose continuation bytes may take any value (C2..DF, E1..EC, EE, EF), and
// a block made of those is valid exactly when continuation bytes stand
// where a lead one or two places before asks for them. Blocks that fail
// that test or hold one of the other leads go through the exact check.
//
// This file is compiled as C++23 for std::string::resize_and_overwrite: a
// validating copy into a string that was zero-filled first would pay a second
// pass over the bytes for nothing.
#include "base/utf8_kernel.hpp"

#include <array>
#include <cstdint>
#include <cstring>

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

// Portable kernel: a copy, then the SIMD validator of the JSON library (it
// picks the widest vector unit it knows at run time) where it is at hand.
bool copy_check_portable(const char* src, std::size_t n, char* dst) noexcept {
    if (dst != nullptr && n != 0) std::memcpy(dst, src, n);
    return simdjson_validate_utf8(src, n);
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
    __m512i lead_base, third_base, fourth_base, cont_bias;
    __m512i back1, back2, back3;          // two-source permutes: the bytes 1, 2, 3 places earlier
    __m512i rare_low, rare_high;          // rare_leads below, split in two for a two-source permute
    __m512i bias_low, bias_high;          // second_byte_bias below, split the same way
};

// Indexes for _mm512_permutex2var_epi8(previous block, index, this block):
// lane j takes the byte `back` places before it, from this block when j >=
// back (index 64 + j - back) and from the end of the previous one otherwise.
struct Avx512Lanes {
    alignas(64) std::uint8_t back[3][64];
    // Indexed by the low seven bits of the byte plus 0x40 with signed
    // saturation, which puts the leads C0..FF at 00..3F and every other byte
    // at 40..7F: 0x80 for the leads that need more than the sequence shape:
    // C0 and C1 (overlong), E0 (second byte from A0), ED (second byte below
    // A0), F0..F4 (four-byte sequences and their limits), F5..FF (never
    // valid). All other leads are valid with any continuation bytes.
    alignas(64) std::uint8_t rare_leads[128];
    // Added to the byte after the byte 0x80 + k: the sum has bit 7 clear
    // exactly when that byte, if it is a continuation byte (80..BF), may
    // follow. After a continuation byte or a lead that takes any
    // continuation, +0x80 (giving 00..3F); after E0 only A0..BF may (+0x60),
    // after ED only 80..9F (+0xE0), after F0 only 90..BF (+0x70), after F4
    // only 80..8F (+0xF0), after C0, C1 and F5..FF none (+0).
    alignas(64) std::uint8_t second_byte_bias[128];
};

constexpr Avx512Lanes make_lanes() {
    Avx512Lanes t{};
    for (int back = 1; back <= 3; ++back)
        for (int j = 0; j < 64; ++j) t.back[back - 1][j] = static_cast<std::uint8_t>(64 + j - back);
    for (int k = 0; k < 64; ++k) {
        const int lead = 0xC0 + k;
        t.rare_leads[k] = (lead <= 0xC1 || lead == 0xE0 || lead == 0xED || lead >= 0xF0) ? 0x80 : 0;
    }
    for (int k = 0; k < 128; ++k) {
        const int b = 0x80 + k;
        std::uint8_t bias = 0x80;
        if (b == 0xC0 || b == 0xC1 || b >= 0xF5) bias = 0x00;
        if (b == 0xE0) bias = 0x60;
        if (b == 0xED) bias = 0xE0;
        if (b == 0xF0) bias = 0x70;
        if (b == 0xF4) bias = 0xF0;
        t.second_byte_bias[k] = bias;
    }
    return t;
}

constexpr Avx512Lanes kLanes = make_lanes();

// The errors of one 64-byte block, bit 7 set in each lane in error: `in`
// the bytes, p1/p2/p3 the bytes one, two and three places earlier. A lane
// must hold a continuation byte exactly when a lead one place back (C0..),
// two back (E0..) or three back (F0..) asks for one; and a continuation
// byte right after a lead must lie in the range that lead allows (the
// second byte is the only one a lead restricts: overlongs, surrogates and
// values past U+10FFFF all show there, and C0, C1, F5..FF allow none). The
// bias lookup reads seven bits of p1, so an ASCII byte reads the entry of
// the byte 0x80 above it; that is harmless: after an ASCII byte a
// continuation byte is an error of the shape, in this lane (no lead asks for
// it) or in the one before (which then holds the ASCII byte where a
// continuation byte was asked for).
__attribute__((always_inline)) inline __m512i block_errors(const Avx512Consts& k, __m512i in, __m512i p1, __m512i p2,
                                                           __m512i p3) {
    const __m512i biased = _mm512_add_epi8(in, _mm512_permutex2var_epi8(k.bias_low, p1, k.bias_high));
    const __m512i must = _mm512_ternarylogic_epi32(_mm512_subs_epu8(p1, k.lead_base), _mm512_subs_epu8(p2, k.third_base),
                                                   _mm512_subs_epu8(p3, k.fourth_base), 0xFE);  // x | y | z
    // Bit 7 of the saturating add: this is a continuation byte (80..BF).
    const __m512i conts = _mm512_adds_epi8(in, k.cont_bias);
    return _mm512_ternarylogic_epi32(must, conts, biased, 0xBC);  // (must ^ conts) | (conts & biased)
}

// The checker walks the text block by block. Most text needs only its shape
// checked: with no rare lead (rare_leads) in or just before a block, the
// block is valid exactly when continuation bytes stand where a lead one or
// two places earlier asks for them. That is a few operations; a block that
// fails it, or has a rare lead, or follows a block with a rare lead or a
// flaw in its last three lanes, goes through block_errors, which is exact.
// The bytes before a block come from the previous block in a register (two-
// source byte permutes), not from overlapping loads that would cross a
// cache line on every block. Before the text the previous block is zeros.
struct Avx512Checker {
    const Avx512Consts& k;
    __m512i err = _mm512_setzero_si512();
    __m512i prev = _mm512_setzero_si512();
    std::uint64_t recheck_next = 0;  // non-zero: the next block must go through block_errors
    unsigned exact_chunks = 0;       // chunks still to check exactly without the shape test
    static constexpr unsigned kExactChunksAfterFlaw = 8;  // 2 KiB

    // Bit 7 set where the shape check fails, and where a rare lead stands.
    struct Flaws {
        __m512i shape, rare;
    };

    __attribute__((always_inline)) Flaws flaws(__m512i before, __m512i in) const {
        const __m512i p1 = _mm512_permutex2var_epi8(before, k.back1, in);
        const __m512i p2 = _mm512_permutex2var_epi8(before, k.back2, in);
        // Bit 7 set for the continuation bytes (80..BF); the leads go to
        // 00..3F and the rest to 40..7F, the index rare_leads needs.
        const __m512i conts = _mm512_adds_epi8(in, k.cont_bias);
        // Bit 7: (a lead >= C0 one back, or >= E0 two back) differs from
        // "this is a continuation byte".
        const __m512i shape = _mm512_ternarylogic_epi32(_mm512_subs_epu8(p1, k.lead_base),
                                                        _mm512_subs_epu8(p2, k.third_base), conts, 0x56);  // (x | y) ^ z
        return {shape, _mm512_permutex2var_epi8(k.rare_low, conts, k.rare_high)};
    }

    __attribute__((always_inline)) __m512i exact_errors(__m512i before, __m512i in) const {
        return block_errors(k, in, _mm512_permutex2var_epi8(before, k.back1, in),
                            _mm512_permutex2var_epi8(before, k.back2, in),
                            _mm512_permutex2var_epi8(before, k.back3, in));
    }

    __attribute__((always_inline)) void exact(__m512i before, __m512i in) {
        err = _mm512_or_si512(err, exact_errors(before, in));
    }

    // The same for the block loaded from `at`, with at[-3, 0) inside the
    // text: the bytes two and three back are loaded again from there. Those
    // loads cross a cache line, but the load units have room for them, while
    // permutes take the vector units that the check itself keeps busy; on
    // text that goes through the exact check in every block this is about 8%
    // faster. (The byte one back still comes by a permute: that way is
    // faster for it.)
    __attribute__((always_inline)) __m512i exact_errors_at(__m512i before, __m512i in, const char* at) const {
        return block_errors(k, in, _mm512_permutex2var_epi8(before, k.back1, in), _mm512_loadu_si512(at - 2),
                            _mm512_loadu_si512(at - 3));
    }

    // Four blocks, with two steps on the chain of `err`; `at` as for
    // exact_errors_at, or null where the text does not reach three bytes
    // before the chunk. The empty asm hides that the blocks are those the
    // shape test just read: the compiler would otherwise keep that test's
    // eight permutes live across the branch for reuse here and spill
    // registers on every chunk.
    __attribute__((always_inline)) void exact4(__m512i before, __m512i a, __m512i b, __m512i c, __m512i d,
                                               const char* at) {
        asm("" : "+v"(before), "+v"(a), "+v"(b), "+v"(c), "+v"(d));
        if (at != nullptr) {
            err = _mm512_ternarylogic_epi32(err, exact_errors_at(before, a, at), exact_errors_at(a, b, at + 64), 0xFE);
            err = _mm512_ternarylogic_epi32(err, exact_errors_at(b, c, at + 128), exact_errors_at(c, d, at + 192), 0xFE);
        } else {
            err = _mm512_ternarylogic_epi32(err, exact_errors(before, a), exact_errors(a, b), 0xFE);  // err | x | y
            err = _mm512_ternarylogic_epi32(err, exact_errors(b, c), exact_errors(c, d), 0xFE);
        }
    }

    // One block.
    __attribute__((always_inline)) void block(__m512i in) {
        const Flaws f = flaws(prev, in);
        const std::uint64_t flagged = _mm512_movepi8_mask(_mm512_or_si512(f.shape, f.rare));
        if ((flagged | recheck_next) != 0) exact(prev, in);
        // A rare lead in the last three lanes reaches into the next block.
        recheck_next = flagged >> 61;
        prev = in;
    }

    // Four blocks with one test: a flaw in any sends all four through the
    // exact check, and the next block too. Text with rare leads has them in
    // most blocks (emoji, most Indic scripts, part of Hangul), where the
    // shape test would only add to the exact check; so after a flagged
    // chunk the next few go straight to it (exact_chunk).
    __attribute__((always_inline)) void chunk(__m512i a, __m512i b, __m512i c, __m512i d) {
        if (exact_chunks != 0) {
            exact_chunk(a, b, c, d, nullptr);
            return;
        }
        const Flaws fa = flaws(prev, a), fb = flaws(a, b), fc = flaws(b, c), fd = flaws(c, d);
        const __m512i any = _mm512_or_si512(
            _mm512_ternarylogic_epi32(fa.shape, fa.rare, fb.shape, 0xFE),
            _mm512_ternarylogic_epi32(fb.rare, fc.shape, _mm512_ternarylogic_epi32(fc.rare, fd.shape, fd.rare, 0xFE),
                                      0xFE));
        const std::uint64_t flagged = _mm512_movepi8_mask(any);
        if ((flagged | recheck_next) != 0) {
            exact4(prev, a, b, c, d, nullptr);
            if (flagged != 0) exact_chunks = kExactChunksAfterFlaw;
        }
        recheck_next = flagged;
        prev = d;
    }

    // One of the chunks after a flagged one, loaded from `at` (as for
    // exact4).
    __attribute__((always_inline)) void exact_chunk(__m512i a, __m512i b, __m512i c, __m512i d, const char* at) {
        --exact_chunks;
        exact4(prev, a, b, c, d, at);
        recheck_next = 1;  // not known: the chunk after is checked exactly too
        prev = d;
    }
};

// A masked load or store whose masked-out lanes reach into another page is
// slow even when nothing faults: the CPU's fault suppression takes a
// microcode assist of about a hundred cycles, more than checking a whole
// short text. So a part block is loaded and stored with masks only when its
// 64-byte window lies in one page, and goes through a buffer on the stack
// otherwise.
inline bool window_in_one_page(const void* window) noexcept {
    return (reinterpret_cast<std::uintptr_t>(window) & 4095) <= 4096 - 64;
}

// The lanes [first, first + count) of the 64-byte window at `window` (the
// other lanes zero), copied to the same lanes of the window at `to` when
// Store.
template <bool Store>
__attribute__((always_inline)) inline __m512i part_block(const char* window, char* to, unsigned first, unsigned count) {
    if (count == 0) return _mm512_setzero_si512();
    const __mmask64 lanes = _bzhi_u64(~0ULL, count) << first;
    __m512i in;
    alignas(64) char bounce[64];
    const bool direct_load = window_in_one_page(window);
    if (direct_load) {
        in = _mm512_maskz_loadu_epi8(lanes, window);
    } else {
        std::memset(bounce, 0, sizeof bounce);
        std::memcpy(bounce + first, window + first, count);
        in = _mm512_load_si512(bounce);
    }
    if constexpr (Store) {
        if (window_in_one_page(to)) {
            _mm512_mask_storeu_epi8(to, lanes, in);
        } else {
            if (direct_load) _mm512_store_si512(bounce, in);
            std::memcpy(to + first, bounce + first, count);
        }
    }
    return in;
}

// True when the text before `bytes + i` ends inside a sequence: a lead in
// the last byte, a three- or four-byte lead in the one before, a four-byte
// lead before that.
inline bool ends_inside_sequence(const unsigned char* bytes, std::size_t i) noexcept {
    return (i >= 1 && bytes[i - 1] >= 0xC0) || (i >= 2 && bytes[i - 2] >= 0xE0) || (i >= 3 && bytes[i - 3] >= 0xF0);
}

// The chunks after a flagged one from the chunk at `i` on, each checked
// exactly, while the checker asks for that and whole chunks are left;
// returns the offset of the last chunk done. The bytes before each block
// are loaded again (exact4); with LateStore, the last block of each chunk is
// stored after the next chunk (avx512_run says why of both).
template <bool Store, bool LateStore>
std::size_t run_exact_chunks(Avx512Checker& check, const char* src, char* dst, std::size_t i, std::size_t size,
                             bool& test_ascii) noexcept {
    for (; check.exact_chunks != 0 && i + 512 <= size; i += 256) {
        const char* at = src + i + 256;
        const __m512i a = _mm512_loadu_si512(at);
        const __m512i b = _mm512_loadu_si512(at + 64);
        const __m512i c = _mm512_loadu_si512(at + 128);
        const __m512i d = _mm512_loadu_si512(at + 192);
        const __m512i last = check.prev;  // the block before, at dst + i + 192
        if constexpr (Store && !LateStore) {
            _mm512_storeu_si512(dst + i + 256, a);
            _mm512_storeu_si512(dst + i + 320, b);
            _mm512_storeu_si512(dst + i + 384, c);
            _mm512_storeu_si512(dst + i + 448, d);
        }
        check.exact_chunk(a, b, c, d, at);
        if constexpr (Store && LateStore) {
            // For the first chunk here the caller has stored that block
            // already; this writes the same bytes again.
            _mm512_storeu_si512(dst + i + 192, last);
            _mm512_storeu_si512(dst + i + 256, a);
            _mm512_storeu_si512(dst + i + 320, b);
            _mm512_storeu_si512(dst + i + 384, c);
        }
        test_ascii = _mm512_movepi8_mask(d) == 0;
    }
    if constexpr (Store && LateStore) _mm512_storeu_si512(dst + i + 192, check.prev);
    return i;
}

template <bool Store>
bool avx512_run(const char* src, std::size_t size, char* dst) noexcept {
    Avx512Consts k;
    k.lead_base = _mm512_set1_epi8(0xC0 - 0x80);        // subs: >= 0x80 from C0 on
    k.third_base = _mm512_set1_epi8(0xE0 - 0x80);       // subs: >= 0x80 from E0 on
    k.fourth_base = _mm512_set1_epi8(0xF0 - 0x80);      // subs: >= 0x80 from F0 on
    k.cont_bias = _mm512_set1_epi8(0x40);               // adds: bit 7 only for 80..BF
    k.back1 = _mm512_load_si512(kLanes.back[0]);
    k.back2 = _mm512_load_si512(kLanes.back[1]);
    k.back3 = _mm512_load_si512(kLanes.back[2]);
    k.rare_low = _mm512_load_si512(kLanes.rare_leads);
    k.rare_high = _mm512_load_si512(kLanes.rare_leads + 64);
    k.bias_low = _mm512_load_si512(kLanes.second_byte_bias);
    k.bias_high = _mm512_load_si512(kLanes.second_byte_bias + 64);
    Avx512Checker check{k};
    const auto* bytes = reinterpret_cast<const unsigned char*>(src);
    std::size_t i = 0;
    // A first part block up to a 64-byte boundary of the destination (of the
    // source when only checking), so that the whole blocks after it are
    // stored without splitting cache lines. Its lanes before the text are
    // zeros and are neither read nor written.
    const std::uintptr_t aligned_on = reinterpret_cast<std::uintptr_t>(Store ? static_cast<const char*>(dst) : src);
    if (const std::size_t head = (64 - (aligned_on & 63)) & 63; head != 0 && size >= 256) {
        const std::uintptr_t back = 64 - head;  // the block starts this far before the text
        const auto* from = reinterpret_cast<const char*>(reinterpret_cast<std::uintptr_t>(src) - back);
        auto* to = Store ? reinterpret_cast<char*>(reinterpret_cast<std::uintptr_t>(dst) - back) : nullptr;
        check.block(part_block<Store>(from, to, static_cast<unsigned>(back), static_cast<unsigned>(head)));
        i = head;
    }
    // Four blocks at a time, so that one test skips 256 bytes of ASCII (when
    // the text before does not end inside a sequence). Where text is not
    // ASCII the test only costs (the chunk checks take ASCII as it comes),
    // so a chunk whose last block is not ASCII skips it for the next one.
    bool test_ascii = true;
    // A destination up to 256 bytes past the source, counted in the low
    // twelve bits of the addresses, as when it was allocated right after the
    // text: the loads of each chunk then seem to the CPU to depend on the
    // stores of the one before (their addresses agree in those bits), and
    // wait for them. Storing a chunk's last block only after the next chunk
    // is loaded and checked avoids that for the exact check of dense text,
    // where it cost about 20%; elsewhere the later store costs a few percent,
    // so it is only done there.
    //
    // Both that and loading the bytes before each block again (exact4) pay
    // only while source and copy stay in the first-level cache: on a text of
    // 1 MiB, streaming through the outer caches, they cost 8 to 15% in the
    // exact check of dense text. So they are kept to texts up to 16 KiB.
    const bool in_first_level_cache = size <= 16384;
    const bool late_stores =
        Store && in_first_level_cache &&
        ((reinterpret_cast<std::uintptr_t>(dst) - reinterpret_cast<std::uintptr_t>(src)) & 4095) < 256;
    for (; i + 256 <= size; i += 256) {
        const __m512i a = _mm512_loadu_si512(src + i);
        const __m512i b = _mm512_loadu_si512(src + i + 64);
        const __m512i c = _mm512_loadu_si512(src + i + 128);
        const __m512i d = _mm512_loadu_si512(src + i + 192);
        if constexpr (Store) {
            _mm512_storeu_si512(dst + i, a);
            _mm512_storeu_si512(dst + i + 64, b);
            _mm512_storeu_si512(dst + i + 128, c);
            _mm512_storeu_si512(dst + i + 192, d);
        }
        if (test_ascii) {
            const __m512i any = _mm512_ternarylogic_epi32(a, b, _mm512_or_si512(c, d), 0xFE);  // a | b | c | d
            if (_mm512_movepi8_mask(any) == 0 && !ends_inside_sequence(bytes, i)) {
                check.recheck_next = 0;
                check.exact_chunks = 0;
                check.prev = d;
                continue;
            }
        }
        check.chunk(a, b, c, d);
        test_ascii = _mm512_movepi8_mask(d) == 0;
        if (check.exact_chunks == 0 || !in_first_level_cache) continue;
        // In a text that fits the first-level cache, the chunks after a
        // flagged one run in a short loop of their own (in the loop above
        // they cost about 3% more, and the shape test 2%); beyond, the loop
        // above takes them (chunk), which is as fast there.
        i = late_stores ? run_exact_chunks<Store, true>(check, src, dst, i, size, test_ascii)
                        : run_exact_chunks<Store, false>(check, src, dst, i, size, test_ascii);
    }
    for (; i + 64 <= size; i += 64) {
        const __m512i in = _mm512_loadu_si512(src + i);
        if constexpr (Store) _mm512_storeu_si512(dst + i, in);
        check.block(in);
    }
    // The last part block, possibly empty, reads zeros past the end, so a
    // sequence cut there meets a zero where a continuation byte must stand.
    const __m512i in = part_block<Store>(src + i, Store ? dst + i : nullptr, 0, static_cast<unsigned>(size - i));
    check.exact(check.prev, in);
    return _mm512_movepi8_mask(check.err) == 0;
}

#pragma GCC diagnostic pop
#pragma GCC pop_options

bool copy_check_avx512(const char* src, std::size_t n, char* dst) noexcept {
    return dst != nullptr ? avx512_run<true>(src, n, dst) : avx512_run<false>(src, n, nullptr);
}

// The same classification 32 bytes at a time for CPUs without AVX-512: the
// three lookups are 16-entry in-lane shuffles of nibbles, and the bytes
// before a block are loaded again one, two and three places back (before
// the text's first block, where those loads would leave the text, they come
// from a zero block by a lane swap and byte aligns). The last part block is
// the 32 bytes that end the text, so no load leaves the text there either.
#pragma GCC push_options
#pragma GCC target("avx2")

struct Avx2Consts {
    __m256i prev_high, prev_low, this_high;
    __m256i third_base, fourth_base, high_bit, low_nibble;
    __m256i cut_limit;  // per lane: above this, a lead runs past the block
};

struct Avx2Lanes {
    alignas(32) std::uint8_t cut_limit[32];
};

constexpr Avx2Lanes make_avx2_lanes() {
    Avx2Lanes t{};
    for (int j = 0; j < 32; ++j) t.cut_limit[j] = 0xFF;
    t.cut_limit[29] = 0xEF;
    t.cut_limit[30] = 0xDF;
    t.cut_limit[31] = 0xBF;
    return t;
}

constexpr Avx2Lanes kAvx2Lanes = make_avx2_lanes();

// The errors of the block `in`, given the same block shifted by one, two and
// three bytes (p1, p2, p3: each lane holds the byte that many places before).
__attribute__((always_inline)) inline __m256i avx2_errors(const Avx2Consts& k, __m256i err, __m256i in, __m256i p1,
                                                          __m256i p2, __m256i p3) {
    const __m256i a = _mm256_shuffle_epi8(k.prev_high, _mm256_and_si256(_mm256_srli_epi16(p1, 4), k.low_nibble));
    const __m256i b = _mm256_shuffle_epi8(k.prev_low, _mm256_and_si256(p1, k.low_nibble));
    const __m256i c = _mm256_shuffle_epi8(k.this_high, _mm256_and_si256(_mm256_srli_epi16(in, 4), k.low_nibble));
    const __m256i classes = _mm256_and_si256(_mm256_and_si256(a, b), c);
    const __m256i must = _mm256_and_si256(
        _mm256_or_si256(_mm256_subs_epu8(p2, k.third_base), _mm256_subs_epu8(p3, k.fourth_base)), k.high_bit);
    return _mm256_or_si256(err, _mm256_xor_si256(must, classes));
}

// The same with the bytes before the block taken from the previous block
// `prev` by a lane swap and byte aligns.
__attribute__((always_inline)) inline __m256i avx2_block_errors(const Avx2Consts& k, __m256i err, __m256i in,
                                                                __m256i prev) {
    const __m256i before = _mm256_permute2x128_si256(prev, in, 0x21);  // prev's high lane, in's low lane
    return avx2_errors(k, err, in, _mm256_alignr_epi8(in, before, 15), _mm256_alignr_epi8(in, before, 14),
                       _mm256_alignr_epi8(in, before, 13));
}

template <bool Store>
bool avx2_run(const char* src, std::size_t size, char* dst) noexcept {
    Avx2Consts k;
    k.prev_high = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(kPrevHigh)));
    k.prev_low = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(kPrevLow)));
    k.this_high = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(kThisHigh)));
    k.third_base = _mm256_set1_epi8(static_cast<char>(0xE0 - 0x80));
    k.fourth_base = _mm256_set1_epi8(static_cast<char>(0xF0 - 0x80));
    k.high_bit = _mm256_set1_epi8(static_cast<char>(0x80));
    k.low_nibble = _mm256_set1_epi8(0x0F);
    k.cut_limit = _mm256_load_si256(reinterpret_cast<const __m256i*>(kAvx2Lanes.cut_limit));
    __m256i err = _mm256_setzero_si256();
    __m256i prev = _mm256_setzero_si256();
    __m256i cut = _mm256_setzero_si256();
    std::size_t i = 0;
    const auto load = [src](std::size_t at) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + at)); };
    const auto store = [dst](std::size_t at, __m256i v) {
        if constexpr (Store) _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + at), v);
    };
    // A whole block of ASCII only settles the cut of the block before.
    if (size >= 32) {
        const __m256i in = load(0);
        store(0, in);
        if (_mm256_movemask_epi8(in) != 0) {
            err = avx2_block_errors(k, err, in, prev);
            cut = _mm256_subs_epu8(in, k.cut_limit);
        }
        prev = in;
        i = 32;
    }
    // After the first block the bytes one, two and three places back are
    // loaded from the text, which is all inside it: the loads take the
    // place of a lane swap and three byte aligns, and the shuffle units,
    // which bound this loop, are left the three lookups.
#pragma GCC unroll 2
    for (; i + 32 <= size; i += 32) {
        const __m256i in = load(i);
        store(i, in);
        if (_mm256_movemask_epi8(in) == 0) {
            err = _mm256_or_si256(err, cut);
            cut = _mm256_setzero_si256();
        } else {
            err = avx2_errors(k, err, in, load(i - 1), load(i - 2), load(i - 3));
            cut = _mm256_subs_epu8(in, k.cut_limit);
        }
    }
    if (i != 0) prev = load(i - 32);
    // A lead in the last lanes of the last whole block that runs past the end.
    if (i == size) {
        err = _mm256_or_si256(err, cut);
        return _mm256_testz_si256(err, err) != 0;
    }
    if (size >= 64) {
        // The last part block as the 32 bytes that end at the end of the
        // text, with the 32 before them: no byte outside the text is read.
        // Bytes checked twice give the same answer (a byte's check depends
        // only on it and the three before it), and this check is exact, so
        // the earlier block's cut is settled by it; what is left is a
        // sequence cut at the end, which the cut limits catch.
        const __m256i last = load(size - 32);
        store(size - 32, last);
        err = avx2_errors(k, err, last, load(size - 33), load(size - 34), load(size - 35));
        err = _mm256_or_si256(err, _mm256_subs_epu8(last, k.cut_limit));
        return _mm256_testz_si256(err, err) != 0;
    }
    // The last part block of a short text, through a zeroed buffer: zeros
    // past the end make a cut sequence a pair error.
    alignas(32) char part[32] = {};
    std::memcpy(part, src + i, size - i);
    if constexpr (Store) std::memcpy(dst + i, part, size - i);
    err = avx2_block_errors(k, err, _mm256_load_si256(reinterpret_cast<const __m256i*>(part)), prev);
    return _mm256_testz_si256(err, err) != 0;
}

#pragma GCC pop_options

bool copy_check_avx2(const char* src, std::size_t n, char* dst) noexcept {
    return dst != nullptr ? avx2_run<true>(src, n, dst) : avx2_run<false>(src, n, nullptr);
}

bool cpu_has_avx512_kernel() noexcept {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("bmi2");
}

#endif

struct KernelSet {
    std::array<Utf8Kernel, 3> list{};
    std::size_t count = 0;
};

KernelSet make_kernel_set() noexcept {
    KernelSet set;
#if defined(__x86_64__)
    if (cpu_has_avx512_kernel()) set.list[set.count++] = {"avx512", &copy_check_avx512};
    if (__builtin_cpu_supports("avx2")) set.list[set.count++] = {"avx2", &copy_check_avx2};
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

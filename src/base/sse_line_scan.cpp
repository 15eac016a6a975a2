#include "base/sse_line_scan.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>

#include <immintrin.h>

namespace vesko::http::line_scan {

namespace {

// Every kernel has the same shape: one vector first (most SSE lines are
// short), then aligned rounds of four vectors tested together (the AVX2
// copy aligns them on the destination), then the
// last bytes of the range through one vector that ends exactly at `end`
// (its bytes before the current position were already found clean, so
// their bits are zero). Ranges shorter than one vector go to the narrower
// kernel. Nothing is read outside the range. The copying kernels store
// every vector they load at the same offset of `out`, so all their writes
// stay inside out[0, end - p).
//
// A kernel that is AVX-512 throughout (64-byte vectors, masked loads) was
// measured too: on AMD Zen 4, which runs 512-bit operations in two halves,
// it was slower than AVX2 on short lines. The AVX-512 kernel below is the
// AVX2 one except for the copy of a line expected to be long.

// The first `to`-aligned address after p. The rounds after the first vector
// start there: aligned loads never straddle two cache lines, which halves
// the lines touched when the bytes come from far caches or memory.
inline const char* next_aligned(const char* p, std::uintptr_t to) noexcept {
    return p + (to - (reinterpret_cast<std::uintptr_t>(p) & (to - 1)));
}

// ---- SSE2: two compares per vector ----------------------------------------

inline int eol_sse2(__m128i v) noexcept {
    return _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\n')),
                                          _mm_cmpeq_epi8(v, _mm_set1_epi8('\r'))));
}

inline __m128i load_sse2(const char* p) noexcept { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void store_sse2(char* p, __m128i v) noexcept { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

const char* find_scalar(const char* p, const char* end) noexcept {
    while (p != end && *p != '\n' && *p != '\r') ++p;
    return p;
}

const char* find_sse2(const char* p, const char* end) noexcept {
    if (end - p < 16) return find_scalar(p, end);
    if (int m = eol_sse2(load_sse2(p))) return p + __builtin_ctz(static_cast<unsigned>(m));
    p = next_aligned(p, 16);
    while (end - p >= 64) {
        const __m128i a = load_sse2(p), b = load_sse2(p + 16), c = load_sse2(p + 32), d = load_sse2(p + 48);
        const __m128i lf = _mm_set1_epi8('\n'), cr = _mm_set1_epi8('\r');
        const __m128i any = _mm_or_si128(
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(a, lf), _mm_cmpeq_epi8(a, cr)),
                         _mm_or_si128(_mm_cmpeq_epi8(b, lf), _mm_cmpeq_epi8(b, cr))),
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(c, lf), _mm_cmpeq_epi8(c, cr)),
                         _mm_or_si128(_mm_cmpeq_epi8(d, lf), _mm_cmpeq_epi8(d, cr))));
        if (_mm_movemask_epi8(any) != 0) {
            for (int i = 0;; i += 16)
                if (int m = eol_sse2(load_sse2(p + i))) return p + i + __builtin_ctz(static_cast<unsigned>(m));
        }
        p += 64;
    }
    while (end - p >= 16) {
        if (int m = eol_sse2(load_sse2(p))) return p + __builtin_ctz(static_cast<unsigned>(m));
        p += 16;
    }
    if (p == end) return end;
    const char* q = end - 16;
    if (int m = eol_sse2(load_sse2(q))) return q + __builtin_ctz(static_cast<unsigned>(m));
    return end;
}

const char* copy_sse2(const char* p, const char* end, char* out) noexcept {
    const char* const start = p;
    if (end - p < 16) {
        while (p != end && *p != '\n' && *p != '\r') *out++ = *p++;
        return p;
    }
    {
        const __m128i v = load_sse2(p);
        store_sse2(out, v);
        if (int m = eol_sse2(v)) return p + __builtin_ctz(static_cast<unsigned>(m));
        p = next_aligned(p, 16);
    }
    while (end - p >= 64) {
        const __m128i a = load_sse2(p), b = load_sse2(p + 16), c = load_sse2(p + 32), d = load_sse2(p + 48);
        char* o = out + (p - start);
        store_sse2(o, a);
        store_sse2(o + 16, b);
        store_sse2(o + 32, c);
        store_sse2(o + 48, d);
        if (int m = eol_sse2(a)) return p + __builtin_ctz(static_cast<unsigned>(m));
        if (int m = eol_sse2(b)) return p + 16 + __builtin_ctz(static_cast<unsigned>(m));
        if (int m = eol_sse2(c)) return p + 32 + __builtin_ctz(static_cast<unsigned>(m));
        if (int m = eol_sse2(d)) return p + 48 + __builtin_ctz(static_cast<unsigned>(m));
        p += 64;
    }
    while (end - p >= 16) {
        const __m128i v = load_sse2(p);
        store_sse2(out + (p - start), v);
        if (int m = eol_sse2(v)) return p + __builtin_ctz(static_cast<unsigned>(m));
        p += 16;
    }
    if (p == end) return end;
    const char* q = end - 16;
    const __m128i v = load_sse2(q);
    store_sse2(out + (q - start), v);
    if (int m = eol_sse2(v)) return q + __builtin_ctz(static_cast<unsigned>(m));
    return end;
}

// ---- AVX2: one shuffle and one compare per vector --------------------------
// The shuffle looks each byte's low four bits up in a table whose entry i is
// i itself only for LF and CR (bytes from 0x80 up look up zero), so a byte
// equals its entry exactly when it is LF or CR.

#define VESKO_EOL_TABLE 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, '\n', 0, 0, '\r', 0, 0

[[gnu::target("avx2"), gnu::always_inline]] inline std::uint32_t eol_avx2(__m256i v) noexcept {
    const __m256i table = _mm256_setr_epi8(VESKO_EOL_TABLE, VESKO_EOL_TABLE);
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_shuffle_epi8(table, v), v)));
}

[[gnu::target("avx2"), gnu::always_inline]] inline __m256i load_avx2(const char* p) noexcept {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

[[gnu::target("avx2"), gnu::always_inline]] inline __m256i eq_avx2(__m256i v) noexcept {
    const __m256i table = _mm256_setr_epi8(VESKO_EOL_TABLE, VESKO_EOL_TABLE);
    return _mm256_cmpeq_epi8(_mm256_shuffle_epi8(table, v), v);
}

// The first line end among four compared vectors at p, or nullptr.
[[gnu::target("avx2"), gnu::always_inline]] inline const char* in_round_avx2(const char* p, __m256i a, __m256i b,
                                                                             __m256i c, __m256i d) noexcept {
    if (_mm256_testz_si256(_mm256_or_si256(_mm256_or_si256(a, b), _mm256_or_si256(c, d)), _mm256_set1_epi8(-1)))
        return nullptr;
    const std::uint64_t lo = static_cast<std::uint32_t>(_mm256_movemask_epi8(a)) |
                             std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(b))} << 32;
    if (lo != 0) return p + __builtin_ctzll(lo);
    const std::uint64_t hi = static_cast<std::uint32_t>(_mm256_movemask_epi8(c)) |
                             std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(d))} << 32;
    return p + 64 + __builtin_ctzll(hi);
}

// One round of the AVX2 find: the line end in [p, p + 128), or nullptr.
[[gnu::target("avx2"), gnu::always_inline]] inline const char* find_round_avx2(const char* p) noexcept {
    return in_round_avx2(p, eq_avx2(load_avx2(p)), eq_avx2(load_avx2(p + 32)), eq_avx2(load_avx2(p + 64)),
                         eq_avx2(load_avx2(p + 96)));
}

// The rounds of the AVX2 find from a 32-aligned p on, to the end.
[[gnu::target("avx2"), gnu::always_inline]] inline const char* find_avx2_rest(const char* p, const char* end) noexcept {
    while (end - p >= 128) {
        if (const char* at = find_round_avx2(p)) return at;
        p += 128;
    }
    while (end - p >= 32) {
        if (std::uint32_t m = eol_avx2(load_avx2(p))) return p + __builtin_ctz(m);
        p += 32;
    }
    if (p == end) return end;
    const char* q = end - 32;
    if (std::uint32_t m = eol_avx2(load_avx2(q))) return q + __builtin_ctz(m);
    return end;
}

[[gnu::target("avx2")]] const char* find_avx2(const char* p, const char* end) noexcept {
    if (end - p < 32) return find_sse2(p, end);
    if (std::uint32_t m = eol_avx2(load_avx2(p))) return p + __builtin_ctz(m);
    return find_avx2_rest(next_aligned(p, 32), end);
}

// The rounds of the AVX2 copy from a 32-aligned p on, to the end; `start`
// is where the range began, whose bytes go to out[0].
// One round of the AVX2 copy: stores [p, p + 128) at out + (p - start) and
// gives the line end in it, or nullptr.
[[gnu::target("avx2"), gnu::always_inline]] inline const char* copy_round_avx2(const char* p, const char* start,
                                                                               char* out) noexcept {
    const __m256i a = load_avx2(p), b = load_avx2(p + 32), c = load_avx2(p + 64), d = load_avx2(p + 96);
    char* o = out + (p - start);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), a);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + 32), b);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + 64), c);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + 96), d);
    return in_round_avx2(p, eq_avx2(a), eq_avx2(b), eq_avx2(c), eq_avx2(d));
}

[[gnu::target("avx2"), gnu::always_inline]] inline const char* copy_avx2_rest(const char* p, const char* end,
                                                                              const char* start, char* out) noexcept {
    while (end - p >= 128) {
        if (const char* at = copy_round_avx2(p, start, out)) return at;
        p += 128;
    }
    while (end - p >= 32) {
        const __m256i v = load_avx2(p);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + (p - start)), v);
        if (std::uint32_t m = eol_avx2(v)) return p + __builtin_ctz(m);
        p += 32;
    }
    if (p == end) return end;
    const char* q = end - 32;
    const __m256i v = load_avx2(q);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + (q - start)), v);
    if (std::uint32_t m = eol_avx2(v)) return q + __builtin_ctz(m);
    return end;
}

[[gnu::target("avx2")]] const char* copy_avx2(const char* p, const char* end, char* out) noexcept {
    if (end - p < 32) return copy_sse2(p, end, out);
    const __m256i v = load_avx2(p);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), v);
    if (std::uint32_t m = eol_avx2(v)) return p + __builtin_ctz(m);
    // The rounds are aligned on the destination rather than the source: a
    // store that straddles two cache lines costs more than such a load, and
    // the data buffer stays in near cache for the reader while the source
    // streams past once (measured: 200-byte to 4 KiB lines 5-10 % faster).
    return copy_avx2_rest(p + (next_aligned(out, 32) - out), end, p, out);
}

// ---- AVX-512: 64-byte vectors for a long line ------------------------------
// Only the copy for lines expected to be long (see copy_long). Its first
// vector is the AVX2 one; where at least kWide bytes are left after it,
// rounds of four 64-byte vectors go on from the next 64-aligned byte, then
// the AVX2 rounds finish the range. A copy of bytes that come from far caches
// or memory waits on how many of them the out-of-order window holds in
// flight; 64-byte loads and stores halve the operations per byte, so the
// window holds more bytes. The same lookup as the AVX2 kernel, within each
// 16-byte lane, gives a mask bit per line end.
//
// Everything else stays AVX2: on the lines of a model stream, from a few
// hundred bytes to a few KiB, the 64-byte code measured no faster, and
// slower in places (2 to 4 KiB lines, and by a few per cent 200-byte ones).

constexpr std::ptrdiff_t kWide = 512;

alignas(64) constexpr signed char kEolTable512[64] = {VESKO_EOL_TABLE, VESKO_EOL_TABLE, VESKO_EOL_TABLE,
                                                      VESKO_EOL_TABLE};

[[gnu::target("avx512f,avx512bw,avx2"), gnu::always_inline]] inline std::uint64_t eol_avx512(__m512i v) noexcept {
    const __m512i table = _mm512_load_si512(kEolTable512);
    return _mm512_cmpeq_epi8_mask(_mm512_shuffle_epi8(table, v), v);
}

// The first line end in a round of four vectors whose masks are not all zero.
inline const char* in_round(const char* p, std::uint64_t ma, std::uint64_t mb, std::uint64_t mc,
                            std::uint64_t md) noexcept {
    if (ma != 0) return p + __builtin_ctzll(ma);
    if (mb != 0) return p + 64 + __builtin_ctzll(mb);
    if (mc != 0) return p + 128 + __builtin_ctzll(mc);
    return p + 192 + __builtin_ctzll(md);
}

[[gnu::target("avx512f,avx512bw,avx2")]] const char* copy_long_avx512(const char* p, const char* end, char* out) noexcept {
    if (end - p < 32) return copy_sse2(p, end, out);
    const char* const start = p;
    {
        const __m256i v = load_avx2(p);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), v);
        if (std::uint32_t m = eol_avx2(v)) return p + __builtin_ctz(m);
        p = next_aligned(p, 32);
    }
    if (end - p >= kWide) {
        if ((reinterpret_cast<std::uintptr_t>(p) & 32) != 0) {
            const __m256i v = load_avx2(p);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + (p - start)), v);
            if (std::uint32_t m = eol_avx2(v)) return p + __builtin_ctz(m);
            p += 32;
        }
        while (end - p >= 256) {
            const __m512i a = _mm512_load_si512(p), b = _mm512_load_si512(p + 64);
            const __m512i c = _mm512_load_si512(p + 128), d = _mm512_load_si512(p + 192);
            char* o = out + (p - start);
            _mm512_storeu_si512(o, a);
            _mm512_storeu_si512(o + 64, b);
            _mm512_storeu_si512(o + 128, c);
            _mm512_storeu_si512(o + 192, d);
            const std::uint64_t ma = eol_avx512(a), mb = eol_avx512(b), mc = eol_avx512(c), md = eol_avx512(d);
            if ((ma | mb | mc | md) != 0) return in_round(p, ma, mb, mc, md);
            p += 256;
        }
    }
    return copy_avx2_rest(p, end, start, out);
}

// ---- choice ------------------------------------------------------------------

constexpr Kernels kSse2{Kernel::sse2, find_sse2, copy_sse2, copy_sse2};
constexpr Kernels kAvx2{Kernel::avx2, find_avx2, copy_avx2, copy_avx2};
constexpr Kernels kAvx512{Kernel::avx512, find_avx2, copy_avx2, copy_long_avx512};

bool supported(Kernel kernel) noexcept {
    __builtin_cpu_init();  // may run before the library's own constructors
    switch (kernel) {
        case Kernel::sse2:
            return true;
        case Kernel::avx2:
            return __builtin_cpu_supports("avx2");
        case Kernel::avx512:
            return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
    }
    return false;
}

const Kernels* kernels_for(Kernel kernel) noexcept {
    switch (kernel) {
        case Kernel::avx512:
            return &kAvx512;
        case Kernel::avx2:
            return &kAvx2;
        case Kernel::sse2:
            break;
    }
    return &kSse2;
}

std::atomic<const Kernels*> g_active{nullptr};

}  // namespace

Kernel best_supported() noexcept {
    // The 512-bit kernel only where 512-bit integer work runs at full clock:
    // the CPUs with AVX512-VBMI2 (Intel from Ice Lake, AMD from Zen 4). The
    // first Intel ones with AVX-512 lower their clock for it, and the whole
    // core would pay for a faster scan.
    if (supported(Kernel::avx512) && __builtin_cpu_supports("avx512vbmi2")) return Kernel::avx512;
    if (supported(Kernel::avx2)) return Kernel::avx2;
    return Kernel::sse2;
}

const Kernels& active() noexcept {
    const Kernels* k = g_active.load(std::memory_order_acquire);
    if (k == nullptr) {
        k = kernels_for(best_supported());
        g_active.store(k, std::memory_order_release);
    }
    return *k;
}

bool use(Kernel kernel) noexcept {
    if (!supported(kernel)) return false;
    g_active.store(kernels_for(kernel), std::memory_order_release);
    return true;
}

const char* name(Kernel kernel) noexcept {
    switch (kernel) {
        case Kernel::avx512:
            return "avx512";
        case Kernel::avx2:
            return "avx2";
        case Kernel::sse2:
            break;
    }
    return "sse2";
}

}  // namespace vesko::http::line_scan

#include "base/sse_line_scan.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>

#include <immintrin.h>

namespace vesko::http::line_scan {

namespace {

// Every kernel has the same shape: one vector first (most SSE lines are
// short), then aligned rounds of four vectors tested together, then the
// last bytes of the range through one vector that ends exactly at `end`
// (its bytes before the current position were already found clean, so
// their bits are zero). Ranges shorter than one vector go to the narrower
// kernel. Nothing is read outside the range. The copying kernels store
// every vector they load at the same offset of `out`, so all their writes
// stay inside out[0, end - p).
//
// An AVX-512 kernel (64-byte vectors, masked loads) was measured too: on
// AMD Zen 4, which runs 512-bit operations in two halves, it was slower
// than AVX2 on short lines and no faster on long ones, so there is none.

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

[[gnu::target("avx2")]] const char* find_avx2(const char* p, const char* end) noexcept {
    if (end - p < 32) return find_sse2(p, end);
    if (std::uint32_t m = eol_avx2(load_avx2(p))) return p + __builtin_ctz(m);
    p = next_aligned(p, 32);
    while (end - p >= 128) {
        const __m256i a = eq_avx2(load_avx2(p)), b = eq_avx2(load_avx2(p + 32));
        const __m256i c = eq_avx2(load_avx2(p + 64)), d = eq_avx2(load_avx2(p + 96));
        if (!_mm256_testz_si256(_mm256_or_si256(_mm256_or_si256(a, b), _mm256_or_si256(c, d)),
                                _mm256_set1_epi8(-1))) {
            const std::uint64_t lo = static_cast<std::uint32_t>(_mm256_movemask_epi8(a)) |
                                     std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(b))} << 32;
            if (lo != 0) return p + __builtin_ctzll(lo);
            const std::uint64_t hi = static_cast<std::uint32_t>(_mm256_movemask_epi8(c)) |
                                     std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(d))} << 32;
            return p + 64 + __builtin_ctzll(hi);
        }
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

[[gnu::target("avx2")]] const char* copy_avx2(const char* p, const char* end, char* out) noexcept {
    const char* const start = p;
    if (end - p < 32) return copy_sse2(p, end, out);
    {
        const __m256i v = load_avx2(p);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), v);
        if (std::uint32_t m = eol_avx2(v)) return p + __builtin_ctz(m);
        p = next_aligned(p, 32);
    }
    while (end - p >= 128) {
        const __m256i a = load_avx2(p), b = load_avx2(p + 32), c = load_avx2(p + 64), d = load_avx2(p + 96);
        char* o = out + (p - start);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), a);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + 32), b);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + 64), c);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + 96), d);
        const __m256i ea = eq_avx2(a), eb = eq_avx2(b), ec = eq_avx2(c), ed = eq_avx2(d);
        if (!_mm256_testz_si256(_mm256_or_si256(_mm256_or_si256(ea, eb), _mm256_or_si256(ec, ed)),
                                _mm256_set1_epi8(-1))) {
            const std::uint64_t lo = static_cast<std::uint32_t>(_mm256_movemask_epi8(ea)) |
                                     std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(eb))} << 32;
            if (lo != 0) return p + __builtin_ctzll(lo);
            const std::uint64_t hi = static_cast<std::uint32_t>(_mm256_movemask_epi8(ec)) |
                                     std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(ed))} << 32;
            return p + 64 + __builtin_ctzll(hi);
        }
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

// ---- choice ------------------------------------------------------------------

constexpr Kernels kSse2{Kernel::sse2, find_sse2, copy_sse2};
constexpr Kernels kAvx2{Kernel::avx2, find_avx2, copy_avx2};

bool supported(Kernel kernel) noexcept {
    __builtin_cpu_init();  // may run before the library's own constructors
    switch (kernel) {
        case Kernel::sse2:
            return true;
        case Kernel::avx2:
            return __builtin_cpu_supports("avx2");
    }
    return false;
}

const Kernels* kernels_for(Kernel kernel) noexcept {
    switch (kernel) {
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
        case Kernel::avx2:
            return "avx2";
        case Kernel::sse2:
            break;
    }
    return "sse2";
}

}  // namespace vesko::http::line_scan

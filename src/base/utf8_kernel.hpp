// The validating kernels behind is_valid_utf8 and sanitize_utf8. Each one
// checks well-formedness (no overlongs, surrogates, values above U+10FFFF or
// cut sequences) and, given a destination, copies the bytes: the AVX-512 and
// AVX2 kernels in the same pass, so valid text costs one read and one write;
// the portable one copies, then checks. The widest kernel the CPU can run is
// chosen once; the others stay callable so tests can compare them all.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/text.hpp"

namespace vesko::text::detail {

struct Utf8Kernel {
    const char* name;
    // Copies n bytes from src to dst (when dst is not null) and returns true
    // when they are well-formed UTF-8. dst must not overlap src.
    bool (*copy_check)(const char* src, std::size_t n, char* dst) noexcept;
};

// Every kernel this CPU runs, the chosen one first; the last is portable.
std::span<const Utf8Kernel> utf8_kernels() noexcept;

// The chosen kernel.
const Utf8Kernel& utf8_kernel() noexcept;

// Replaces `out` with a copy of `bytes` made by `kernel` without first
// zero-filling the buffer; returns whether the bytes are well-formed.
bool copy_checked_utf8(const Utf8Kernel& kernel, std::string_view bytes, std::string& out);

// Index of the first byte of p[0, n) that does not start a well-formed
// sequence, or n: the byte-by-byte check.
std::size_t first_invalid_utf8(const unsigned char* p, std::size_t n) noexcept;

// Whether p[0, n) is well-formed UTF-8, by simdjson's SIMD validator where
// it is at hand and the text is long enough to gain from it, else by the
// byte-by-byte check (simdjson_loader.cpp). The portable kernel's check.
bool simdjson_validate_utf8(const char* p, std::size_t n) noexcept;

// sanitize_utf8 with `kernel` for the check of the whole text; what follows
// the first bad byte is repaired byte by byte, whichever kernel ran.
Utf8Repair sanitize_utf8_with(const Utf8Kernel& kernel, std::string_view bytes);

}  // namespace vesko::text::detail

// Line-end scanning for the SSE parser: the first CR or LF of a byte range,
// found alone or while the bytes before it are copied out in the same pass.
//
// Three kernels do the same work at different vector widths: SSE2, AVX2, and
// AVX-512, which is AVX2 except where it copies a line expected to be long.
// The widest one this CPU and its operating system support well is chosen
// on first use; the program itself is built for plain x86-64, so it runs on
// a CPU without AVX2. Tests switch to every kernel the machine runs.
//
// The kernels never read or write outside the ranges they are given and
// never throw.
#pragma once

namespace vesko::http::line_scan {

enum class Kernel { sse2, avx2, avx512 };

struct Kernels {
    Kernel kernel;
    // The first CR or LF in [p, end), or end.
    const char* (*find)(const char* p, const char* end) noexcept;
    // Like find, and copies the bytes of [p, result) to out. May also write
    // bytes past result - p, but only inside out[0, end - p).
    const char* (*copy)(const char* p, const char* end, char* out) noexcept;
    // The same as copy, for a line expected to be long (tens of KiB: the
    // last data value was): the AVX-512 kernel moves 64 bytes a vector
    // here; the others use copy itself.
    const char* (*copy_long)(const char* p, const char* end, char* out) noexcept;
};

// The kernels in use.
const Kernels& active() noexcept;

// The kernel chosen for this machine: the widest it runs, except AVX-512 on
// CPUs that lower their clock for it (those get AVX2).
Kernel best_supported() noexcept;

// Makes `kernel` the one in use from now on. Returns false, changing nothing,
// when this machine cannot run it. Meant for tests and benchmarks: call it
// while no parser is running on another thread.
bool use(Kernel kernel) noexcept;

// "sse2", "avx2" or "avx512", for test and benchmark names.
const char* name(Kernel kernel) noexcept;

}  // namespace vesko::http::line_scan

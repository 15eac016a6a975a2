// The line-end kernels of the SSE parser, each one this CPU runs (find, copy
// and the copy for long lines), against a byte loop: every start alignment
// and length up to a few vectors, long ranges with line ends at every
// position, bytes that share a low nibble with CR or LF, and guard bytes
// around the copy target that must stay untouched.
#include "base/sse_line_scan.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace vesko::http::line_scan {
namespace {

std::vector<Kernel> kernels_here() {
    std::vector<Kernel> out;
    for (Kernel k : {Kernel::sse2, Kernel::avx2, Kernel::avx512})
        if (use(k)) out.push_back(k);
    use(best_supported());
    return out;
}

const char* byte_loop(const char* p, const char* end) {
    while (p != end && *p != '\n' && *p != '\r') ++p;
    return p;
}

TEST(SseLineScan, TheWidestKernelIsChosenAndNarrowerOnesCanBeForced) {
    const std::vector<Kernel> here = kernels_here();
    ASSERT_FALSE(here.empty());
    EXPECT_EQ(here.front(), Kernel::sse2);  // every x86-64 CPU runs it
    EXPECT_EQ(active().kernel, best_supported());
    // The chosen one is the widest here, or AVX2 beside an AVX-512 that
    // this CPU runs at a lower clock.
    EXPECT_TRUE(here.back() == best_supported() ||
                (here.back() == Kernel::avx512 && best_supported() == Kernel::avx2))
        << name(best_supported());
    for (Kernel k : here) {
        ASSERT_TRUE(use(k));
        EXPECT_EQ(active().kernel, k);
    }
    use(best_supported());
}

TEST(SseLineScan, EveryKernelAgreesWithAByteLoop) {
    // Bytes that are not line ends but look alike to a nibble lookup or a
    // signed compare: 0x1A, 0x8A, 0x8D, 0xFD, NUL, 0x0B, 0x0C, 0x0E.
    const std::string lookalikes = std::string("\x1a\x2a\x8a\xfa\x1d\x8d\xfd\x00\x01\x0b\x0c\x0e\x10\x80\xff", 15);
    std::mt19937 rng(424242);
    for (Kernel k : kernels_here()) {
        SCOPED_TRACE(name(k));
        ASSERT_TRUE(use(k));
        const Kernels& scan = active();
        for (int round = 0; round < 12; ++round) {
            // 700 bytes of look-alikes and letters, with at most one line end.
            std::string buf(700, 'x');
            for (char& c : buf) c = rng() % 3 == 0 ? lookalikes[rng() % lookalikes.size()] : static_cast<char>('a' + rng() % 26);
            const std::size_t eol_at = rng() % (buf.size() + 200);  // sometimes none
            if (eol_at < buf.size()) buf[eol_at] = rng() % 2 ? '\n' : '\r';
            for (std::size_t start = 0; start < 70; start += 1 + (round % 3)) {
                for (std::size_t len = 0; start + len <= buf.size(); len += len < 300 ? 1 : 37) {
                    const char* p = buf.data() + start;
                    const char* end = p + len;
                    const char* want = byte_loop(p, end);
                    ASSERT_EQ(scan.find(p, end) - p, want - p) << "start " << start << " len " << len;

                    for (auto copy : {scan.copy, scan.copy_long}) {
                        std::string out(len + 128, '#');  // 64 guard bytes on each side
                        const char* got = copy(p, end, out.data() + 64);
                        ASSERT_EQ(got - p, want - p) << "copy, start " << start << " len " << len;
                        ASSERT_EQ(out.compare(64, static_cast<std::size_t>(want - p), p, static_cast<std::size_t>(want - p)), 0);
                        ASSERT_EQ(out.substr(0, 64), std::string(64, '#')) << "wrote before out";
                        ASSERT_EQ(out.substr(64 + len), std::string(64, '#')) << "wrote past out + (end - p)";
                    }
                }
            }
        }
    }
    use(best_supported());
}

// Ranges long enough for every round of the widest kernel: the line end at
// every position of the first thousand bytes, across each kernel's switch
// from narrower code, and anywhere further on, at several start alignments.
TEST(SseLineScan, LongRangesAgreeWithAByteLoopAtEveryLineEndPosition) {
    std::mt19937 rng(31337);
    std::string buf(2300, 'x');
    const std::string lookalikes = std::string("\x1a\x1d\x8a\x8d\xfa\xfd\x00\x0b\x0c\x0e", 10);
    for (char& c : buf)
        c = rng() % 4 == 0 ? lookalikes[rng() % lookalikes.size()]
                           : static_cast<char>(rng() % 2 ? 'a' + rng() % 26 : 0x80 + rng() % 128);
    std::vector<std::size_t> positions;
    for (std::size_t i = 0; i < 1100; ++i) positions.push_back(i);
    for (std::size_t i = 1100; i < 2200; i += 7) positions.push_back(i);
    positions.push_back(std::string::npos);  // no line end at all
    for (Kernel k : kernels_here()) {
        SCOPED_TRACE(name(k));
        ASSERT_TRUE(use(k));
        const Kernels& scan = active();
        for (std::size_t at : positions) {
            for (std::size_t start : {0, 1, 31, 33, 63}) {
                std::string s = buf;
                if (at != std::string::npos) s[start + at] = at % 2 ? '\r' : '\n';
                for (std::size_t len : {2200 - start, 1100 + at % 97, 577 + at % 64}) {
                    const char* p = s.data() + start;
                    const char* end = p + len;
                    const char* want = byte_loop(p, end);
                    ASSERT_EQ(scan.find(p, end) - p, want - p) << "at " << at << " start " << start << " len " << len;
                    for (auto copy : {scan.copy, scan.copy_long}) {
                        std::string out(len + 128, '#');
                        const char* got = copy(p, end, out.data() + 64);
                        ASSERT_EQ(got - p, want - p) << "copy, at " << at << " start " << start << " len " << len;
                        ASSERT_EQ(out.compare(64, static_cast<std::size_t>(want - p), p, static_cast<std::size_t>(want - p)), 0);
                        ASSERT_EQ(out.substr(0, 64), std::string(64, '#')) << "wrote before out";
                        ASSERT_EQ(out.substr(64 + len), std::string(64, '#')) << "wrote past out + (end - p)";
                    }
                }
            }
        }
    }
    use(best_supported());
}

}  // namespace
}  // namespace vesko::http::line_scan

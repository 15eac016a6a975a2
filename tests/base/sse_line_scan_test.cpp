// The line-end kernels of the SSE parser, each one this CPU runs, against a
// byte loop: every start alignment and length up to a few vectors, line ends
// at every position, bytes that share a low nibble with CR or LF, and guard
// bytes around the copy target that must stay untouched.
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
    for (Kernel k : {Kernel::sse2, Kernel::avx2})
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
    EXPECT_EQ(here.back(), best_supported());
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

                    std::string out(len + 128, '#');  // 64 guard bytes on each side
                    const char* got = scan.copy(p, end, out.data() + 64);
                    ASSERT_EQ(got - p, want - p) << "copy, start " << start << " len " << len;
                    ASSERT_EQ(out.compare(64, static_cast<std::size_t>(want - p), p, static_cast<std::size_t>(want - p)), 0);
                    ASSERT_EQ(out.substr(0, 64), std::string(64, '#')) << "wrote before out";
                    ASSERT_EQ(out.substr(64 + len), std::string(64, '#')) << "wrote past out + (end - p)";
                }
            }
        }
    }
    use(best_supported());
}

}  // namespace
}  // namespace vesko::http::line_scan

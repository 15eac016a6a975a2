// Every validating kernel this CPU runs, compared with a plain decoder written
// here: exhaustively over short sequences, at every position around the
// 64-byte block edges, and on random text with random damage. The copies
// they make must equal the input.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "base/utf8_kernel.hpp"

using vesko::text::detail::Utf8Kernel;
using vesko::text::detail::utf8_kernels;

namespace {

// Decodes code point by code point and checks the ranges by value.
bool reference_valid(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        std::size_t len;
        std::uint32_t cp;
        if (b < 0x80) {
            ++i;
            continue;
        } else if ((b & 0xE0) == 0xC0) {
            len = 2, cp = b & 0x1F;
        } else if ((b & 0xF0) == 0xE0) {
            len = 3, cp = b & 0x0F;
        } else if ((b & 0xF8) == 0xF0) {
            len = 4, cp = b & 0x07;
        } else {
            return false;
        }
        if (i + len > s.size()) return false;
        for (std::size_t k = 1; k < len; ++k) {
            const auto c = static_cast<unsigned char>(s[i + k]);
            if ((c & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (c & 0x3F);
        }
        const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < least[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

// Checks `text` with every kernel, validating only and copying.
void expect_agree(std::string_view text, const char* what) {
    const bool want = reference_valid(text);
    for (const Utf8Kernel& k : utf8_kernels()) {
        ASSERT_EQ(k.copy_check(text.data(), text.size(), nullptr), want) << k.name << ": " << what;
        std::string copy;
        ASSERT_EQ(vesko::text::detail::copy_checked_utf8(k, text, copy), want) << k.name << ": " << what;
        ASSERT_EQ(copy, text) << k.name << ": " << what;
    }
}

}  // namespace

TEST(Utf8Kernels, ThePortableKernelIsAlwaysThereAndTheChosenOneComesFirst) {
    const auto kernels = utf8_kernels();
    ASSERT_FALSE(kernels.empty());
    EXPECT_STREQ(kernels.back().name, "portable");
    EXPECT_EQ(&vesko::text::detail::utf8_kernel(), &kernels.front());
    for (const Utf8Kernel& k : kernels) std::printf("[ kernel   ] %s\n", k.name);
}

// Every one-, two- and three-byte string, each placed so that it straddles a
// block edge in different ways, inside ASCII and at the very end of the text.
TEST(Utf8Kernels, AgreeWithTheDecoderOnEveryShortSequence) {
    std::string buf(130, 'a');
    const std::size_t places[] = {0, 62, 63, 64};
    auto check_at = [&](const std::string& seq) {
        for (std::size_t at : places) {
            std::string s = buf;
            s.replace(at, seq.size(), seq);
            expect_agree(s, "inside");
            expect_agree(std::string_view(s).substr(0, at + seq.size()), "at the end");
        }
    };
    for (int a = 0; a < 256; ++a) {
        check_at(std::string(1, static_cast<char>(a)));
        for (int b = 0; b < 256; ++b) check_at({static_cast<char>(a), static_cast<char>(b)});
    }
    // Three-byte strings: every lead from C0 up with every second byte, and
    // a third byte from the classes that matter.
    const int thirds[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC2, 0xE0, 0xF0, 0xFF};
    for (int a = 0xC0; a < 256; ++a)
        for (int b = 0; b < 256; ++b)
            for (int c : thirds)
                expect_agree(std::string{static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)}, "three bytes");
}

TEST(Utf8Kernels, AgreeOnFourByteLeadsAndTheirLimits) {
    const int conts[] = {0x00, 0x7F, 0x80, 0x8F, 0x90, 0xBF, 0xC0, 0xFF};
    for (int a = 0xF0; a < 256; ++a)
        for (int b = 0; b < 256; ++b)
            for (int c : conts)
                for (int d : conts) {
                    const std::string seq = {static_cast<char>(a), static_cast<char>(b), static_cast<char>(c),
                                             static_cast<char>(d)};
                    expect_agree(seq, "four bytes");
                    expect_agree(std::string(61, 'x') + seq + "y", "four bytes across a block edge");
                }
}

// Long random texts of every length class, valid and with one or a few bytes
// damaged; sanitize_utf8 must leave the valid ones unchanged and turn the
// damaged ones into valid text.
TEST(Utf8Kernels, AgreeOnRandomTextWithRandomDamage) {
    std::mt19937 rng(20261215);
    const char* pieces[] = {"a", "z ", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xED\x9F\xBF",
                            "\xEF\xBF\xBF", "\xF4\x8F\xBF\xBF", "\x7F", "\xC2\x80"};
    for (int round = 0; round < 3000; ++round) {
        const std::size_t target = rng() % (round < 2000 ? 300 : 5000);
        std::string s;
        while (s.size() < target) s += pieces[rng() % std::size(pieces)];
        expect_agree(s, "valid random text");
        EXPECT_EQ(vesko::text::sanitize_utf8(s).text, s);
        const int damage = 1 + static_cast<int>(rng() % 3);
        for (int d = 0; d < damage && !s.empty(); ++d) s[rng() % s.size()] = static_cast<char>(rng() % 256);
        expect_agree(s, "damaged random text");
        const auto repaired = vesko::text::sanitize_utf8(s);
        EXPECT_TRUE(reference_valid(repaired.text));
        EXPECT_EQ(repaired.replaced == 0, reference_valid(s));
    }
}

// Every validating kernel this CPU runs, compared with a plain decoder written
// here: exhaustively over short sequences, at every position around the
// 64-byte block edges, and on random text with random damage. The copies
// they make must equal the input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <sys/mman.h>
#endif

#include "base/text.hpp"
#include "base/utf8_kernel.hpp"

using vesko::text::detail::Utf8Kernel;
using vesko::text::detail::utf8_kernels;

namespace {

// Length of the well-formed sequence at s[i], decoded and checked by value;
// 0 when s[i] does not start one.
std::size_t reference_length(std::string_view s, std::size_t i) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t len;
    std::uint32_t cp;
    if (b < 0x80) {
        return 1;
    } else if ((b & 0xE0) == 0xC0) {
        len = 2, cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
        len = 3, cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
        len = 4, cp = b & 0x07;
    } else {
        return 0;
    }
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (c & 0x3F);
    }
    const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

bool reference_valid(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t len = reference_length(s, i);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

// The repair as it is defined: each byte that does not start a well-formed
// sequence becomes U+FFFD and the next byte is judged afresh.
vesko::text::Utf8Repair reference_repair(std::string_view s) {
    vesko::text::Utf8Repair r;
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t len = reference_length(s, i);
        if (len == 0) {
            r.text += "\xEF\xBF\xBD";
            ++r.replaced;
            ++i;
        } else {
            r.text.append(s.substr(i, len));
            i += len;
        }
    }
    return r;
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
    const std::size_t places[] = {0, 30, 31, 32, 62, 63, 64};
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

// Repair goes through the kernel for the check and byte by byte after the
// first bad byte; every kernel must give the reference's text and count.
void expect_repaired_like_reference(std::string_view text, const std::string& what) {
    const auto want = reference_repair(text);
    for (const Utf8Kernel& k : utf8_kernels()) {
        const auto got = vesko::text::detail::sanitize_utf8_with(k, text);
        ASSERT_EQ(got.text, want.text) << k.name << ": " << what;
        ASSERT_EQ(got.replaced, want.replaced) << k.name << ": " << what;
    }
    const auto got = vesko::text::sanitize_utf8(text);
    ASSERT_EQ(got.text, want.text) << what;
    ASSERT_EQ(got.replaced, want.replaced) << what;
}

TEST(Utf8Repair, EveryKernelRepairsLikeTheReferenceAroundBlockEdges) {
    struct Case {
        const char* name;
        std::string bytes;
    };
    std::vector<Case> cases = {
        {"overlong two-byte C0 80", "\xC0\x80"},
        {"overlong two-byte C1 BF", "\xC1\xBF"},
        {"overlong three-byte E0 80 80", "\xE0\x80\x80"},
        {"overlong three-byte E0 9F BF", "\xE0\x9F\xBF"},
        {"overlong four-byte F0 80 80 80", "\xF0\x80\x80\x80"},
        {"overlong four-byte F0 8F BF BF", "\xF0\x8F\xBF\xBF"},
        {"first surrogate ED A0 80", "\xED\xA0\x80"},
        {"last surrogate ED BF BF", "\xED\xBF\xBF"},
        {"above U+10FFFF F4 90 80 80", "\xF4\x90\x80\x80"},
        {"lead F5", "\xF5\x80\x80\x80"},
        {"lead F8", "\xF8\x88\x80\x80\x80"},
        {"byte FE", "\xFE"},
        {"byte FF", "\xFF"},
        {"lone continuation 80", "\x80"},
        {"lone continuation BF", "\xBF"},
        {"two leads in a row", "\xC3\xC3\xA9"},
        {"four-byte lead with two continuations then a lead", "\xF0\x9F\x98\xE2\x82\xAC"},
        {"five continuations after a lead", "\xC3\xA9\x80\x80\x80\x80"},
        // Well-formed sequences, the rare leads among them, must pass
        // unchanged wherever they fall, across block and chunk edges too.
        {"valid two-byte", "\xC3\xA9"},
        {"valid three-byte", "\xE2\x82\xAC"},
        {"valid E0 lead", "\xE0\xA4\x85"},
        {"valid ED lead", "\xED\x9F\xBF"},
        {"valid F0 lead", "\xF0\x9F\x98\x80"},
        {"valid F4 lead", "\xF4\x8F\xBF\xBF"},
    };
    // Every cut of every sequence length, cut before its last byte or earlier.
    const char* whole[] = {"\xC3\xA9", "\xE2\x82\xAC", "\xED\x9F\xBF", "\xEF\xBF\xBF", "\xF0\x9F\x98\x80",
                           "\xF4\x8F\xBF\xBF"};
    for (const char* seq : whole) {
        const std::string s(seq);
        for (std::size_t cut = 1; cut < s.size(); ++cut)
            cases.push_back({"cut sequence", s.substr(0, cut)});
    }
    // Each placed at every position (the kernels work in blocks of 32 and 64
    // bytes and skip ASCII 256 bytes at a time) of ASCII text and of
    // multi-byte text (the bytes it replaces are overwritten, so the
    // text around it may itself become damaged, which the reference judges
    // too), and at the very end.
    const std::string ascii(600, 'a');
    std::string mixed;
    while (mixed.size() < 600) mixed += "x\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    // A rare lead at the start and none after it, long enough for the
    // kernel to go back from exact checks to shape checks somewhere in it.
    std::string rare_then_common = "\xF0\x9F\x98\x80";
    while (rare_then_common.size() < 2600) rare_then_common += "x\xC3\xA9\xE2\x82\xAC";
    const std::string* bases[] = {&ascii, &mixed, &rare_then_common};
    for (const Case& c : cases) {
        for (const std::string* base : bases) {
            for (std::size_t at = 0; at + c.bytes.size() <= base->size(); ++at) {
                std::string s = *base;
                s.replace(at, c.bytes.size(), c.bytes);
                expect_repaired_like_reference(s, std::string(c.name) + " at " + std::to_string(at));
                expect_repaired_like_reference(std::string_view(s).substr(0, at + c.bytes.size()),
                                               std::string(c.name) + " at the end, " + std::to_string(at));
            }
        }
    }
}

TEST(Utf8Repair, EveryKernelRepairsRandomDamageLikeTheReference) {
    std::mt19937 rng(7121531);
    const char* pieces[] = {"a", "\n", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xED\x9F\xBF",
                            "\xE0\xA4\x85", "\xF4\x8F\xBF\xBF", "\xC2\x80"};
    for (int round = 0; round < 2000; ++round) {
        const std::size_t target = rng() % (round < 1500 ? 260 : 3000);
        std::string s;
        while (s.size() < target) s += pieces[rng() % std::size(pieces)];
        const int damage = 1 + static_cast<int>(rng() % 4);
        for (int d = 0; d < damage && !s.empty(); ++d) {
            const std::size_t at = rng() % s.size();
            switch (rng() % 3) {
                case 0: s[at] = static_cast<char>(rng() % 256); break;   // any byte
                case 1: s.erase(at, 1); break;                             // a byte lost
                default: s.insert(at, 1, static_cast<char>(0x80 | (rng() % 0x80))); break;  // a byte added
            }
        }
        expect_repaired_like_reference(s, "round " + std::to_string(round));
    }
}

// Every kernel against the byte-by-byte check (first_invalid_utf8) on
// random bytes drawn near the class edges (ASCII, continuations, every
// lead and the bytes that never occur), at lengths that end inside, at and
// just past the kernels' blocks, so that cut sequences at the end and in
// the last part block come up often.
TEST(Utf8Kernels, AgreeWithTheByteByByteCheckOnRandomBytes) {
    std::mt19937 rng(4012027);
    const unsigned char edges[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2,
                                   0xDF, 0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF};
    const char* valid[] = {"a", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xED\x9F\xBF", "\xE0\xA4\x85"};
    for (int round = 0; round < 20000; ++round) {
        const std::size_t n = round % 4 == 0 ? rng() % 3000 : rng() % 140;
        std::string s;
        // Mostly well-formed pieces with a few odd bytes, or bytes alone.
        const unsigned odd_in_256 = round % 3 == 0 ? 256 : 1 + rng() % 16;
        while (s.size() < n) {
            if (rng() % 256 < odd_in_256)
                s.push_back(static_cast<char>(rng() % 2 ? edges[rng() % std::size(edges)] : rng() % 256));
            else
                s += valid[rng() % std::size(valid)];
        }
        s.resize(n);
        const auto* bytes = reinterpret_cast<const unsigned char*>(s.data());
        const bool want = vesko::text::detail::first_invalid_utf8(bytes, s.size()) == s.size();
        ASSERT_EQ(want, reference_valid(s)) << "round " << round;
        for (const Utf8Kernel& k : utf8_kernels()) {
            ASSERT_EQ(k.copy_check(s.data(), s.size(), nullptr), want) << k.name << ": round " << round;
            std::string copy;
            ASSERT_EQ(vesko::text::detail::copy_checked_utf8(k, s, copy), want) << k.name << ": round " << round;
            ASSERT_EQ(copy, s) << k.name << ": round " << round;
        }
    }
}

// The kernels start with a part block up to an aligned address, so every
// offset of source and destination takes a different path into the blocks.
TEST(Utf8Kernels, AgreeWhateverTheAlignmentOfSourceAndDestination) {
    std::string valid;
    while (valid.size() < 700) valid += "x\xC3\xA9 \xE2\x82\xAC abc \xF0\x9F\x98\x80 \xE0\xA4\x85 ";
    std::vector<std::pair<std::string, const char*>> texts = {{valid, "valid"}};
    for (std::size_t at : {0, 1, 2, 3, 60, 63, 64, 65, 130, 255, 256, 300, 511, 650}) {
        std::string s = valid;
        s[at] = '\xFF';
        texts.push_back({s, "one bad byte"});
        texts.push_back({s.substr(0, at + 1), "a bad last byte"});
        texts.push_back({valid.substr(0, at) + "\xE2\x82", "cut at the end"});
    }
    std::vector<char> src(800 + 64), dst(800 + 128);
    for (const auto& [text, what] : texts) {
        const bool want = reference_valid(text);
        for (const Utf8Kernel& k : utf8_kernels()) {
            for (std::size_t so = 0; so < 64; ++so) {
                std::memcpy(src.data() + so, text.data(), text.size());
                ASSERT_EQ(k.copy_check(src.data() + so, text.size(), nullptr), want)
                    << k.name << ": " << what << " +" << so;
                for (std::size_t d = 0; d < 64; d += so % 4 == 0 ? 1 : 13) {
                    std::fill(dst.begin(), dst.end(), '\x55');
                    ASSERT_EQ(k.copy_check(src.data() + so, text.size(), dst.data() + 64 + d), want)
                        << k.name << ": " << what << " +" << so << " to +" << d;
                    ASSERT_EQ(std::string_view(dst.data() + 64 + d, text.size()), text) << k.name << ": " << what;
                    // Nothing written before or after the copy.
                    const auto untouched = [](char c) { return c == '\x55'; };
                    ASSERT_TRUE(std::all_of(dst.begin(), dst.begin() + 64 + d, untouched));
                    ASSERT_TRUE(std::all_of(dst.begin() + 64 + d + text.size(), dst.end(), untouched));
                }
            }
        }
    }
}

// A copy that lies a little past its source in the low twelve bits of the
// addresses (as a string allocated right after the text does) is stored in
// another order by the AVX-512 kernel; text dense in rare leads, long enough
// for many chunks after a flagged one, valid and damaged, at such distances
// and at others.
TEST(Utf8Kernels, AgreeWhenTheCopyLiesJustPastTheSourceInAPage) {
    std::string valid;
    while (valid.size() < 3000) valid += "ok \xF0\x9F\x98\x80 \xE0\xA4\xA8\xE0\xA5\x8D \xED\x95\x9C\xEA\xB5\xAD ";
    std::vector<std::pair<std::string, const char*>> texts = {{valid, "valid"}};
    for (std::size_t at : {300, 700, 1000, 1023, 2500, 2999}) {
        std::string s = valid;
        s[at] = '\xFF';
        texts.push_back({s, "one bad byte"});
        texts.push_back({valid.substr(0, at) + "\xF0\x9F", "cut at the end"});
    }
    std::vector<char> area(3 * 4096 + 8192);
    char* const src = area.data();
    for (const auto& [text, what] : texts) {
        const bool want = reference_valid(text);
        std::memcpy(src, text.data(), text.size());
        for (std::size_t gap : {0, 1, 32, 64, 100, 192, 255, 256, 300}) {
            char* const to = src + 4096 + gap;  // past the text, `gap` past the source modulo a page
            for (const Utf8Kernel& k : utf8_kernels()) {
                std::fill(src + 4096, area.data() + area.size(), '\x55');
                ASSERT_EQ(k.copy_check(src, text.size(), to), want) << k.name << ": " << what << " gap " << gap;
                ASSERT_EQ(std::string_view(to, text.size()), text) << k.name << ": " << what << " gap " << gap;
                const auto untouched = [](char c) { return c == '\x55'; };
                ASSERT_TRUE(std::all_of(src + 4096, to, untouched)) << k.name << " gap " << gap;
                ASSERT_TRUE(std::all_of(to + text.size(), area.data() + area.size(), untouched)) << k.name << " gap " << gap;
            }
        }
    }
}

#if !defined(_WIN32)
// Text that ends where an inaccessible page begins, or begins right after
// one, is read and copied without touching that page (a part block near a
// page edge goes through a buffer), with the same answers and copies. (POSIX
// guard pages; the kernels are the same code on Windows.)
TEST(Utf8Kernels, AgreeAtTheEdgeOfAnInaccessiblePage) {
    constexpr std::size_t kPage = 4096;
    auto* area = static_cast<char*>(::mmap(nullptr, 4 * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(area, MAP_FAILED);
    // Pages: [0] guard, [1] text, [2] guard, [3] copies.
    ASSERT_EQ(::mprotect(area, kPage, PROT_NONE), 0);
    ASSERT_EQ(::mprotect(area + 2 * kPage, kPage, PROT_NONE), 0);
    char* const text_page = area + kPage;
    std::string valid;
    while (valid.size() < 700) valid += "x\xC3\xA9 \xE2\x82\xAC abc \xF0\x9F\x98\x80 \xE0\xA4\x85 ";
    for (std::size_t n : {1, 5, 40, 63, 64, 65, 127, 128, 200, 255, 256, 300, 333, 512, 700}) {
        for (const bool cut : {false, true}) {
            std::string text = valid.substr(0, n);
            if (cut) text.back() = '\xE2';  // a sequence cut at the end
            const bool want = reference_valid(text);
            // Ending at the guard above, or starting just after the one below;
            // the copy goes to a few misalignments (which move the first part
            // block's window across the start of the text page).
            for (char* at : {text_page + kPage - text.size(), text_page, text_page + 1, text_page + 17}) {
                std::memcpy(at, text.data(), text.size());
                for (const Utf8Kernel& k : utf8_kernels()) {
                    ASSERT_EQ(k.copy_check(at, text.size(), nullptr), want) << k.name << " n=" << n;
                    for (std::size_t d : {0, 5, 40, 63}) {
                        char* to = area + 3 * kPage + d;
                        ASSERT_EQ(k.copy_check(at, text.size(), to), want) << k.name << " n=" << n << " d=" << d;
                        ASSERT_EQ(std::string_view(to, text.size()), text) << k.name << " n=" << n << " d=" << d;
                    }
                }
            }
        }
    }
    ::munmap(area, 4 * kPage);
}
#endif

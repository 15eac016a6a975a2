// Address texts as the destination checks read them: IPv4 in every notation
// inet_aton accepts (our own reader, compared with the C library's inet_aton
// on Linux), the strict IPv4 and IPv6 texts of inet_pton through the
// platform layer, and the default rule applied to them, on both platforms.
#include "base/address_policy.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "os/net.hpp"

#if !defined(_WIN32)
#include <arpa/inet.h>
#include <netinet/in.h>
#endif

namespace vesko::http {
namespace {

#if !defined(_WIN32)
// What the resolver makes of `text`: inet_aton, for the texts made only of
// the characters of a number notation (inet_aton also takes blanks and
// anything after them, which the reader refuses) and at most 64 bytes long.
std::optional<std::uint32_t> inet_aton_reading(std::string_view text) {
    // Texts that are empty, longer than 64 bytes, or contain anything but hex digits, x/X and dots
    // are refused before inet_aton, which would accept trailing blanks and text after them.
    if (text.empty() || text.size() > 64) return std::nullopt;
    for (char c : text) {
        const bool number_char = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
                                 c == 'x' || c == 'X' || c == '.';
        if (!number_char) return std::nullopt;
    }
    // string_view need not end in NUL and inet_aton takes a C string, so a copy is made.
    const std::string copy(text);
    in_addr address;
    if (::inet_aton(copy.c_str(), &address) == 0) return std::nullopt;
    return ntohl(address.s_addr);
}
#endif

// A nullopt address means the reader must refuse the text.
struct NotationCase {
    const char* name;
    std::string text;
    std::optional<std::uint32_t> address;
};

TEST(Ipv4AnyNotation, ReadsEveryNotationAsInetAtonDoes) {
    // Worked example: in "10.1.258" the last of three parts fills 16 bits, 258 = 0x0102, giving
    // 0x0a010102; in "127.1" the 1 fills the low 24 bits.
    const NotationCase cases[] = {
        {"dotted quad", "127.0.0.1", 0x7f000001},
        {"two parts: the last fills 24 bits", "127.1", 0x7f000001},
        {"three parts: the last fills 16 bits", "10.1.258", 0x0a010102},
        {"one decimal part", "2130706433", 0x7f000001},
        {"one hex part", "0x7f000001", 0x7f000001},
        {"hex prefix and digits in either case", "0X7F.0xA.0.0xFf", 0x7f0a00ff},
        {"octal parts", "0177.0.0.01", 0x7f000001},
        {"leading zeros of an octal part", "000000000000000000000000000000000177.1", 0x7f000001},
        {"zero", "0", 0},
        {"largest lone part", "4294967295", 0xffffffff},
        {"largest last of two", "1.16777215", 0x01ffffff},
        {"largest last of three", "1.2.65535", 0x0102ffff},
        {"lone part too large", "4294967296", std::nullopt},
        {"hex part too large", "0x100000000", std::nullopt},
        {"past 64 bits", "99999999999999999999999", std::nullopt},
        {"last of two too large", "1.16777216", std::nullopt},
        {"last of three too large", "1.2.65536", std::nullopt},
        {"last of four too large", "1.2.3.256", std::nullopt},
        {"leading part too large", "256.1", std::nullopt},
        {"five parts", "1.2.3.4.5", std::nullopt},
        {"empty part", "1..2", std::nullopt},
        {"trailing dot", "1.2.3.", std::nullopt},
        {"leading dot", ".1", std::nullopt},
        {"0x without digits", "0x", std::nullopt},
        {"0x without digits before a dot", "0x.1", std::nullopt},
        {"8 is no octal digit", "08", std::nullopt},
        {"9 is no octal digit", "1.09", std::nullopt},
        {"hex digits without the prefix", "1a", std::nullopt},
        {"empty", "", std::nullopt},
        {"trailing blank (inet_aton takes it)", "127.0.0.1 ", std::nullopt},
        {"text after a blank (inet_aton takes it)", "127.0.0.1 x", std::nullopt},
        {"leading blank", " 127.0.0.1", std::nullopt},
        {"sign", "+1", std::nullopt},
        {"NUL inside", std::string("127.0.0.1\0.5", 12), std::nullopt},
        {"longer than 64 bytes", std::string(65, '0'), std::nullopt},
    };
    for (const NotationCase& c : cases) {
        // On Linux each row is also checked against inet_aton, so the table itself is validated,
        // not just the reader.
        EXPECT_EQ(parse_ipv4_any_notation(c.text), c.address) << c.name << ": \"" << c.text << "\"";
#if !defined(_WIN32)
        EXPECT_EQ(inet_aton_reading(c.text), c.address) << "the table disagrees with inet_aton: " << c.name;
#endif
    }
}

// Every text of up to five characters from digits, hex letters, the prefix
// letter and dots, and random longer ones: the reader and inet_aton agree.
TEST(Ipv4AnyNotation, AgreesWithInetAtonOnGeneratedTexts) {
#if defined(_WIN32)
    GTEST_SKIP() << "needs the C library's inet_aton, which this Windows build does not have";
#else
    int compared = 0;
    const auto compare = [&](const std::string& text) {
        ++compared;
        // ASSERT_EQ in a lambda only returns from the lambda; ASSERT_NO_FATAL_FAILURE at the call
        // sites stops the test at the first disagreement.
        ASSERT_EQ(parse_ipv4_any_notation(text), inet_aton_reading(text)) << "\"" << text << "\"";
    };
    // Seven characters: octal digits, 8 (not octal), a hex letter, the prefix letter and the dot.
    const std::string small = "0178ax.";
    std::string text;
    for (std::size_t length = 1; length <= 5; ++length) {
        // combinations = 7^length; for length 5 that is 16807 texts.
        std::size_t combinations = 1;
        for (std::size_t i = 0; i < length; ++i) combinations *= small.size();
        for (std::size_t n = 0; n < combinations; ++n) {
            text.clear();
            // n is read as base-7 digits, least significant first, each choosing one character.
            for (std::size_t k = 0, rest = n; k < length; ++k, rest /= small.size()) text += small[rest % small.size()];
            ASSERT_NO_FATAL_FAILURE(compare(text));
        }
    }
    // The repeated dots make dots more likely to be drawn.
    const std::string all = "0123456789abcdefABCDEFxX....";
    // A fixed seed makes the random texts the same on every run.
    std::mt19937 rng(20240611);
    std::uniform_int_distribution<std::size_t> length(1, 40), pick(0, all.size() - 1);
    for (int i = 0; i < 200000; ++i) {
        text.assign(length(rng), '0');
        for (char& c : text) c = all[pick(rng)];
        ASSERT_NO_FATAL_FAILURE(compare(text));
    }
    // The exhaustive pass gives 7 + 49 + 343 + 2401 + 16807 = 19607 texts, so more than 200000
    // comparisons shows both loops ran.
    EXPECT_GT(compared, 200000);
#endif
}

struct TextCase {
    const char* text;
    bool ipv4;  // os::parse_ipv4_text accepts it
    bool ipv6;  // parse_ipv6_literal accepts it
};

// The strict texts of inet_pton, as the platform layer reads them: the same
// answers on Linux and on Windows.
TEST(AddressText, StrictIpv4AndIpv6TextsReadAlikeOnEveryPlatform) {
    // The strict IPv4 reader refuses shorthand, blanks, hex and signs. The IPv6 reader accepts
    // brackets, zone ids and a dotted IPv4 in the last 32 bits, but refuses a leading zero in that
    // IPv4 and a group of five hex digits.
    const TextCase cases[] = {
        {"1.2.3.4", true, false},
        {"255.255.255.255", true, false},
        {"0.0.0.0", true, false},
        {"1.2.3", false, false},
        {"1.2.3.4.5", false, false},
        {"256.1.1.1", false, false},
        {"1.2.3.4 ", false, false},
        {" 1.2.3.4", false, false},
        {"0x1.2.3.4", false, false},
        {"1.2.3.-4", false, false},
        {"", false, false},
        {"::", false, true},
        {"::1", false, true},
        {"[::1]", false, true},
        {"fe80::1%eth0", false, true},
        {"[fe80::1%25eth0]", false, true},
        {"1:2:3:4:5:6:7:8", false, true},
        {"1::", false, true},
        {"::ffff:1.2.3.4", false, true},
        {"1:2:3:4:5:6:1.2.3.4", false, true},
        {"64:ff9b::10.0.0.1", false, true},
        {"1:2:3:4:5:6:7:8:9", false, false},
        {"1::2::3", false, false},
        {"12345::", false, false},
        {":1", false, false},
        {"1:", false, false},
        {"::ffff:1.2.3", false, false},
        {"::ffff:1.2.3.256", false, false},
        {"::ffff:01.2.3.4", false, false},
        {"1:2:3:4:5:6:7::", false, true},
        {"::00001", false, false},
        {"g::", false, false},
        {"[::1", false, false},
        {"::1]", false, false},
    };
    for (const TextCase& c : cases) {
        EXPECT_EQ(os::parse_ipv4_text(c.text).has_value(), c.ipv4) << "\"" << c.text << "\" as IPv4";
        EXPECT_EQ(parse_ipv6_literal(c.text).has_value(), c.ipv6) << "\"" << c.text << "\" as IPv6";
    }
    EXPECT_EQ(os::parse_ipv4_text("10.20.30.40"), (os::Ipv4Octets{10, 20, 30, 40}));
    // A NUL inside the view is refused; it does not end the text early.
    EXPECT_EQ(os::parse_ipv4_text(std::string_view("1.2.3.4\0", 8)), std::nullopt) << "a NUL ends no text";
    // Each group becomes two big-endian bytes: "203" gives 0x02, 0x03 and "ff00" gives 0xff, 0x00.
    EXPECT_EQ(parse_ipv6_literal("1:203:4:5:6:7:8:ff00"),
              (Ipv6Bytes{0, 1, 2, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8, 0xff, 0}));
    EXPECT_EQ(parse_ipv6_literal("::ffff:1.2.3.4"), (Ipv6Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4}));
}

struct RuleCase {
    const char* address;
    bool allowed;           // with loopback not allowed
    bool allowed_loopback;  // with loopback allowed
};

// The default rule on the texts libcurl reports for a peer.
TEST(AddressText, DefaultRuleOnPeerTexts) {
    const RuleCase cases[] = {
        {"127.0.0.1", false, true},       {"::1", false, true},          {"[::1]", false, true},
        {"::ffff:127.0.0.1", false, true}, {"10.1.2.3", false, false},    {"169.254.169.254", false, false},
        {"fd00:ec2::254", false, false},  {"fe80::1%eth0", false, false}, {"8.8.8.8", true, true},
        {"2606:4700::1111", true, true},  {"::ffff:8.8.8.8", true, true}, {"127.1", false, false},
        {"2130706433", false, false},     {"localhost", false, false},    {"", false, false},
    };
    for (const RuleCase& c : cases) {
        EXPECT_EQ(address_text_allowed(c.address, false), c.allowed) << c.address;
        EXPECT_EQ(address_text_allowed(c.address, true), c.allowed_loopback) << c.address << " (loopback allowed)";
    }
}

}  // namespace
}  // namespace vesko::http

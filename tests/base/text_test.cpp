#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text.hpp"

using vesko::text::parse_json_lenient;
using vesko::text::safe_json_dump;
using vesko::text::sanitize_json_utf8;
using vesko::text::sanitize_utf8;

namespace {
const std::string kFffd = "\xEF\xBF\xBD";
std::string times(const std::string& s, int n) {
    std::string r;
    for (int i = 0; i < n; ++i) r += s;
    return r;
}
}  // namespace

TEST(Utf8Repair, ReplacesOnlyTheLeadByteOfBrokenSequences) {
    struct Case {
        const char* name;
        std::string in;
        std::string out;
        std::uint64_t replaced;
    };
    const Case cases[] = {
        {"overlong C0 80", "\xC0\x80", times(kFffd, 2), 2},
        {"truncated E2 82 at end", "\xE2\x82", times(kFffd, 2), 2},
        {"encoded surrogate", "\xED\xA0\x80", times(kFffd, 3), 3},
        {"above U+10FFFF", "\xF4\x90\x80\x80", times(kFffd, 4), 4},
        {"euro sign", "\xE2\x82\xAC", "\xE2\x82\xAC", 0},
        {"four-byte emoji", "a\xF0\x9F\x98\x80z", "a\xF0\x9F\x98\x80z", 0},
        {"stray continuation in ascii", "abcdefgh\x80xyz", "abcdefgh" + kFffd + "xyz", 1},
        {"broken lead then valid", "\xE2\x28\xA1", kFffd + "(" + kFffd, 2},
        {"empty", "", "", 0},
        {"F5 and FF", "\xF5\xFF", times(kFffd, 2), 2},
    };
    for (const auto& c : cases) {
        auto r = sanitize_utf8(c.in);
        EXPECT_EQ(r.text, c.out) << c.name;
        EXPECT_EQ(r.replaced, c.replaced) << c.name;
        EXPECT_TRUE(vesko::text::is_valid_utf8(r.text)) << c.name;
    }
}

TEST(Utf8Repair, JsonKeysThatCollideKeepTheLaterOne) {
    nlohmann::json v = nlohmann::json::object();
    v[std::string("a\xFF")] = 1;
    v[std::string("a\xFE")] = 2;
    v["ok"] = {std::string("x\x80"), 3};
    EXPECT_EQ(sanitize_json_utf8(v), 3u);
    EXPECT_EQ(v.size(), 2u);
    EXPECT_EQ(v["a" + kFffd], 1);  // "a\xFF" sorts after "a\xFE"
    EXPECT_EQ(v["ok"][0], "x" + kFffd);
}

TEST(Json, LenientParseAcceptsCommentsAndRepairs) {
    std::uint64_t n = 99;
    auto v = parse_json_lenient("{\"a\": 1} // trailing", &n);
    ASSERT_FALSE(v.is_discarded());
    EXPECT_EQ(v["a"], 1);
    EXPECT_EQ(n, 0u);

    auto bad = parse_json_lenient("{abc", &n);
    EXPECT_TRUE(bad.is_discarded());
    EXPECT_EQ(n, 0u);

    auto s = parse_json_lenient("\"x\xFF\"", &n);
    EXPECT_EQ(s, "x" + kFffd);
    EXPECT_EQ(n, 1u);
}

// An escape of half a surrogate pair decodes to no character at all: the
// parser refuses it, and the lenient parse replaces it as it does bad bytes.
TEST(Json, LenientParseReplacesLoneSurrogateEscapes) {
    struct Row {
        const char* text;
        std::string value;
        std::uint64_t repairs;
    };
    const Row rows[] = {
        {R"({"t":"a\udc80b"})", "a" + kFffd + "b", 1},             // a low half alone
        {R"({"t":"a\ud800"})", "a" + kFffd, 1},                     // a high half at the end
        {R"({"t":"\ud83d\ud83d\ude00"})", kFffd + "\xF0\x9F\x98\x80", 1},  // a high half, then a pair
        {R"({"t":"\ud83d\ude00"})", "\xF0\x9F\x98\x80", 0},            // a pair stays
        {R"({"t":"\\udc80\udc80"})", "\\udc80" + kFffd, 1},            // an escaped backslash, then "udc80"
        {"{\"t\":\"\\udc80\xFF\"}", kFffd + kFffd, 2},          // with a bad byte too
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        std::uint64_t n = 99;
        const auto v = parse_json_lenient(row.text, &n);
        ASSERT_TRUE(v.is_object());
        EXPECT_EQ(v["t"], row.value);
        EXPECT_EQ(n, row.repairs);
    }
    EXPECT_TRUE(parse_json_lenient(R"({"t":"\udc80)").is_discarded());  // still not JSON
}

TEST(Json, LenientParseRefusesAbsurdNesting) {
    // Deep enough to overflow the stack of any recursive walk or dump later.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    EXPECT_TRUE(parse_json_lenient(deep).is_discarded());
    const std::string limit = std::string(1000, '[') + std::string(1000, ']');
    EXPECT_FALSE(parse_json_lenient(limit).is_discarded());
    // Brackets inside strings (and escaped quotes) do not count as nesting.
    const std::string quoted = "[\"\\\"" + std::string(5000, '[') + "\"]";
    auto v = parse_json_lenient(quoted);
    ASSERT_FALSE(v.is_discarded());
    EXPECT_EQ(v[0].get<std::string>().size(), 5001u);
}

TEST(Json, SafeDumpNeverThrows) {
    nlohmann::json v = {{"b", std::string("\xFF")}, {"a", 1}};
    EXPECT_EQ(safe_json_dump(v), "{\"a\":1,\"b\":\"" + kFffd + "\"}");
    EXPECT_EQ(safe_json_dump(nlohmann::json::object(), 2), "{}");
}

// The one-line dump is written by the program's own serializer; it must give
// the same bytes as the library's, byte for byte, for every kind of value.
TEST(Json, OneLineDumpWritesWhatTheLibrarysSerializerWrites) {
    using nlohmann::json;
    const auto reference = [](const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); };
    std::vector<json> values = {
        json::object(), json::array(), json(nullptr), json(true), json(false), json(""),
        json(std::numeric_limits<std::int64_t>::min()), json(std::numeric_limits<std::int64_t>::max()),
        json(std::numeric_limits<std::uint64_t>::max()), json(0), json(-7), json(1.0), json(-0.0), json(0.1),
        json(1e300), json(std::nan("")), json(std::numeric_limits<double>::infinity()),
        json::binary({1, 2, 3}, 7), json(json::value_t::discarded),
        json::parse(R"({"b":[1,{"c":null}],"a":{"":[]},"\n\"":"x"})"),
        json{{"system", times("You are a careful agent.\n\tUse \"tools\" and \\paths\\. ", 300)}},
        json("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \x7f"),
        json("bad \xff byte"), json("cut \xe2\x82"), json("\xed\xa0\x80 surrogate"), json("\xc0\xaf overlong"),
        json{{"k\xff", "v"}},
    };
    std::string every_byte;
    for (int c = 0; c < 0x80; ++c) every_byte += static_cast<char>(c);
    values.emplace_back(every_byte);
    // A byte that needs a look at every place of the eight-byte words.
    for (const char* stop : {"\"", "\\", "\n", "\x01", "\x1f", "\xc3\xa9", "\xff"}) {
        for (int at = 0; at < 17; ++at) values.emplace_back(std::string(at, 'a') + stop + std::string(20 - at, 'b'));
    }
    // Random strings over an alphabet of plain, escaped and multi-byte text.
    const std::string pieces[] = {"a", "Z", " ", "\"", "\\", "\n", "\t", "\x02", "\x7f", "\xc3\xa9", "\xe2\x82\xac",
                                  "\xf0\x9f\x98\x80", "\xff", "\xc3", "/"};
    std::uint32_t seed = 12345;
    const auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
    for (int i = 0; i < 300; ++i) {
        std::string text;
        const int n = static_cast<int>(next() % 40);
        for (int j = 0; j < n; ++j) text += pieces[(next() >> 8) % std::size(pieces)];
        values.push_back(json{{text, json::array({text, static_cast<int>(next() % 1000)})}});
    }
    for (const json& v : values) {
        EXPECT_EQ(safe_json_dump(v), reference(v)) << reference(v);
    }
}

TEST(Utf8Prefix, NeverEndsInsideACharacter) {
    const std::string s = "ab\xE2\x82\xAC" "c";  // a b € c
    EXPECT_EQ(vesko::text::utf8_prefix(s, 2), "ab");
    EXPECT_EQ(vesko::text::utf8_prefix(s, 3), "ab");
    EXPECT_EQ(vesko::text::utf8_prefix(s, 4), "ab");
    EXPECT_EQ(vesko::text::utf8_prefix(s, 5), "ab\xE2\x82\xAC");
    EXPECT_EQ(vesko::text::utf8_prefix(s, 100), s);
}

TEST(Text, AsciiLowerTouchesOnlyAsciiLetters) {
    EXPECT_EQ(vesko::text::ascii_lower("AbC-\xc3\x89Z@[`{"), "abc-\xc3\x89z@[`{");
    EXPECT_EQ(vesko::text::ascii_lower(""), "");
}

// The strict JSON scan: which texts it takes, and that over every text it
// takes its lookups give exactly what the lenient parser's value holds.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json_scan.hpp"
#include "base/text.hpp"

namespace {

using nlohmann::json;
using vesko::text::json_integer;
using vesko::text::json_member;
using vesko::text::json_scan_strict;
using vesko::text::json_string;

// Checks every lookup over `raw` against the parsed `value`, all the way down.
void expect_same(std::string_view raw, const json& value, const std::string& where) {
    SCOPED_TRACE(where);
    EXPECT_EQ(json::parse(raw), value);
    std::string s = "untouched";
    if (value.is_string()) {
        ASSERT_TRUE(json_string(raw, s));
        EXPECT_EQ(s, value.get<std::string>());
    } else {
        EXPECT_FALSE(json_string(raw, s));
        EXPECT_EQ(s, "untouched");
    }
    std::int64_t n = 7;
    if (value.is_number_unsigned()) {
        ASSERT_TRUE(json_integer(raw, n));
        const auto u = value.get<std::uint64_t>();
        EXPECT_EQ(n, u > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(u));
    } else if (value.is_number_integer()) {
        ASSERT_TRUE(json_integer(raw, n));
        EXPECT_EQ(n, value.get<std::int64_t>());
    } else {
        EXPECT_FALSE(json_integer(raw, n));
    }
    EXPECT_TRUE(json_member(raw, "no such member").empty());
    if (value.is_object()) {
        for (const auto& [key, member] : value.items()) {
            const std::string_view slice = json_member(raw, key);
            ASSERT_FALSE(slice.empty()) << key;
            expect_same(slice, member, where + "." + key);
        }
    } else if (value.is_array()) {
        // Members of arrays are reached through the parsed comparison above.
    } else {
        EXPECT_TRUE(json_member(raw, "type").empty());
    }
}

TEST(JsonScan, TakenTextsReadAsTheParserReadsThem) {
    const char* const taken[] = {
        R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hello"}})",
        "  {\"a\" : 1 ,\n\t\"b\" :\r [ 1 , 2 , {\"c\" : null} ] }  ",
        R"({})",
        R"([])",
        R"("just a string")",
        R"(42)",
        R"(null)",
        R"({"t\u0079pe":"escaped key","type":"plain key"})",
        R"({"dup":1,"dup":"second","dup":{"third":true}})",
        R"({"s":"quote \" slash \\ solidus \/ \b\f\n\r\t end"})",
        R"({"u":"\u00e9\u4e2d\ud83d\ude00 and \u0000 nul"})",
        "{\"raw\":\"caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80\"}",
        "{\"del\":\"\x7F\"}",
        R"({"n":[0,-0,1,-1,9223372036854775807,9223372036854775808,18446744073709551615,-9223372036854775808]})",
        R"({"big":18446744073709551616,"neg":-9223372036854775809,"f":1.5,"e":1e3,"E":-2.5E-3,"z":0.0})",
        R"({"nested":{"a":{"b":{"c":{"d":"deep"}}}},"arr":[[[]]],"obj":{"x":[{"y":"}]\""}]}})",
        R"({"index":"3","text":5,"delta":"not an object"})",
        R"({"a":true,"b":false,"c":null})",
        R"({"k":"x\\","next":"y\\\"z\\","obj":{"q":"\\\"}"},"n":1})",
        R"({"arr":["]","}","\"",{"a":"[{"}],"after":"ok"})",
    };
    for (const char* text : taken) {
        ASSERT_TRUE(json_scan_strict(text)) << text;
        const json parsed = vesko::text::parse_json_lenient(text);
        ASSERT_FALSE(parsed.is_discarded()) << text;
        expect_same(text, parsed, text);
    }
}

TEST(JsonScan, LeavesEverythingElseToTheLenientParser) {
    std::string deep;
    for (std::size_t i = 0; i <= vesko::text::kJsonScanMaxDepth; ++i) deep += '[';
    for (std::size_t i = 0; i <= vesko::text::kJsonScanMaxDepth; ++i) deep += ']';
    const std::string left[] = {
        "",
        "   ",
        R"({"a":1 // a comment
        })",
        R"({"a":/* c */1})",
        "\xEF\xBB\xBF{}",                       // byte-order mark
        "{\"bad\":\"\xC3\x28\"}",               // invalid UTF-8
        "{\"bad\":\"\xED\xA0\x80\"}",           // an encoded surrogate
        "{\"ctl\":\"a\x01z\"}",                 // raw control character
        "{\"tab\":\"a\tz\"}",
        R"({"lone":"\ud800"})",
        R"({"lone":"\udc00x"})",
        R"({"pair":"\ud800\u0041"})",
        R"({"esc":"\x"})",
        R"({"esc":"\u12G4"})",
        R"({"a":01})",
        R"({"a":1.})",
        R"({"a":.5})",
        R"({"a":1e})",
        R"({"a":+1})",
        R"({"a":1e999})",
        R"({"a":-1e999})",
        R"({"a":123456789012345678901})",
        R"({"a":1,})",
        R"([1,])",
        R"({"a" 1})",
        R"({a:1})",
        R"({'a':1})",
        R"({"a":1}x)",
        R"({"a":1}{"b":2})",
        R"({"a":tru})",
        R"({"a":nul})",
        R"({"a":NaN})",
        R"({"a":"unterminated})",
        R"({"a":[1,2)",
        deep,
    };
    for (const std::string& text : left) {
        EXPECT_FALSE(json_scan_strict(text)) << text;
    }
    // Just inside the depth limit is still taken.
    std::string inside;
    for (std::size_t i = 0; i < vesko::text::kJsonScanMaxDepth; ++i) inside += '[';
    for (std::size_t i = 0; i < vesko::text::kJsonScanMaxDepth; ++i) inside += ']';
    EXPECT_TRUE(json_scan_strict(inside));
}

TEST(JsonScan, LookupsOnValuesThatAreNoObjects) {
    std::string s;
    std::int64_t n = 0;
    EXPECT_TRUE(json_member("[1,2]", "a").empty());
    EXPECT_TRUE(json_member("\"{\\\"a\\\":1}\"", "a").empty());
    EXPECT_TRUE(json_member("", "a").empty());
    EXPECT_FALSE(json_string("", s));
    EXPECT_FALSE(json_integer("", n));
    EXPECT_FALSE(json_integer("-", n));
    EXPECT_FALSE(json_integer("true", n));
    ASSERT_TRUE(json_integer(" 12 ", n));
    EXPECT_EQ(n, 12);
    ASSERT_TRUE(json_string(" \"x\" ", s));
    EXPECT_EQ(s, "x");
}

}  // namespace

// The strict JSON scan: which texts it takes, and that over every text it
// takes its lookups give exactly what the lenient parser's value holds.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_scan.hpp"
#include "base/text.hpp"

namespace {

using nlohmann::json;
using vesko::text::json_integer;
using vesko::text::json_is_dump_form;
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


// The serializer's own form: a text taken as it stands must be exactly what
// parsing and writing it out again gives; each row also says whether it is
// taken (the rows marked "left to the parse" are in that form, but the check
// does not know it).
// Both checks skip plain string bytes a word at a time: a byte that needs a
// look must be seen at every place of a word, and at the very end.
TEST(JsonScan, StringBytesThatNeedALookAreSeenAtEveryPlace) {
    for (int at = 0; at < 19; ++at) {
        SCOPED_TRACE(at);
        const std::string before(at, 'a');
        const std::string after(18 - at, 'b');
        const auto text = [&](const std::string& middle) { return "{\"k\":\"" + before + middle + after + "\"}"; };
        EXPECT_TRUE(json_scan_strict(text("\\n")));
        EXPECT_TRUE(json_is_dump_form(text("\\n")));
        EXPECT_TRUE(json_is_dump_form(text("\xc3\xa9")));
        EXPECT_FALSE(json_scan_strict(text("\n")));      // a raw control character
        EXPECT_FALSE(json_scan_strict(text("\xff")));    // invalid UTF-8
        EXPECT_FALSE(json_is_dump_form(text("\xc3")));   // a cut sequence
        EXPECT_FALSE(json_scan_strict(text("\\q")));    // an unknown escape
        EXPECT_FALSE(json_scan_strict(text("\"")));      // the string ends early
        std::string name;
        ASSERT_TRUE(json_string(json_member(text("\\\""), "k"), name));
        EXPECT_EQ(name, before + "\"" + after);
    }
}

// Answers for long texts are kept; a text of the same length with other
// bytes (another name, one byte that breaks the form) gets its own answer.
TEST(JsonScan, KeptAnswersBelongToTheWholeText) {
    const std::string pad(600, 'x');
    const auto schema = [&](const std::string& name, const std::string& tail) {
        return R"({"description":")" + pad + R"(","name":")" + name + "\"" + tail;
    };
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(vesko::text::schema_head(schema("grep", "}")).name, "grep");
        EXPECT_EQ(vesko::text::schema_head(schema("bash", "}")).name, "bash");
        EXPECT_TRUE(json_is_dump_form(schema("grep", "}")));
        EXPECT_FALSE(json_is_dump_form(schema("grep", " ")));
        EXPECT_FALSE(vesko::text::schema_head(schema("grep", " ")).object);
    }
    for (int i = 0; i < 1200; ++i) vesko::text::schema_head(schema("t" + std::to_string(i), "}"));
    EXPECT_EQ(vesko::text::schema_head(schema("t7", "}")).name, "t7");
}

namespace {

// Equal values with equal types everywhere (5 unsigned and 5 signed compare
// equal in the library, but are not the same value to a caller).
void expect_same_value(const json& a, const json& b, const std::string& at) {
    ASSERT_EQ(a.type(), b.type()) << at;
    if (a.is_object()) {
        ASSERT_EQ(a.size(), b.size()) << at;
        for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
            ASSERT_EQ(ia.key(), ib.key()) << at;
            expect_same_value(ia.value(), ib.value(), at + "/" + ia.key());
        }
    } else if (a.is_array()) {
        ASSERT_EQ(a.size(), b.size()) << at;
        for (std::size_t i = 0; i < a.size(); ++i) expect_same_value(a[i], b[i], at + "/" + std::to_string(i));
    } else if (a.is_number_float()) {
        EXPECT_EQ(std::memcmp(&a.get_ref<const double&>(), &b.get_ref<const double&>(), sizeof(double)), 0) << at;
    } else {
        EXPECT_EQ(a, b) << at;
    }
}

}  // namespace

// The built value is the parser's, member for member and type for type; a
// text the strict check does not take is left to the parser.
TEST(JsonScan, StrictParseBuildsWhatTheParserBuilds) {
    const std::vector<std::string> taken = {
        R"({"b":1,"a":[true,false,null],"c":{"d":"e"}})",
        R"(  [ 0 , -0 , 5 , -5 , 18446744073709551615 , -9223372036854775808 , 9223372036854775808 ] )",
        R"([1.5, -0.0, 1e300, 2.2250738585072014e-308, 0.1, 123456789012345678e-5, 1E+2, 4.9e-324])",
        R"({"a":1,"a":{"x":2},"a":[3]})",
        R"({"k":"q\" b\\ \/ \b\f\n\r\t \u0000 \u00e9 \ud83d\ude00 caf\u00e9"})",
        "{\"utf8\":\"caf\xc3\xa9 \xe2\x82\xac\",\"\":{}}",
        R"("just a string")", "12", "-3", "true", "null", "[]", "{}", "[[[[[]]]]]",
        "{\"command\":\"" + std::string(300000, 'x') + " && ls\"}",
    };
    for (const std::string& text : taken) {
        SCOPED_TRACE(text.substr(0, 80));
        const auto built = vesko::text::json_parse_strict(text);
        ASSERT_TRUE(built.has_value());
        expect_same_value(*built, json::parse(text), "");
    }
    for (const std::string text : {"{\"a\":1,}", "[01]", "// c\n{}", "{\"a\":184467440737095516160}", "\"\xff\"",
                                   "[1e999]", "", "{\"a\":\"\\ud800\"}"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(vesko::text::json_parse_strict(text).has_value());
    }
}

TEST(JsonScan, DumpFormIsExactlyWhatTheSerializerWrites) {
    struct Case {
        const char* name;
        std::string text;
        bool taken;
    };
    const Case cases[] = {
        {"a tool schema", R"({"description":"Runs it.","input_schema":{"properties":{"n":{"minimum":0,"type":"integer"}},"required":["n"],"type":"object"},"name":"bash"})", true},
        {"literals, arrays, negative integers", R"({"a":[true,false,null,-12,0,[],{}],"b":""})", true},
        {"an empty object", "{}", true},
        {"a string alone", R"("x")", true},
        {"UTF-8 kept as it is", "{\"a\":\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \x7f\"}", true},
        {"the serializer's escapes", R"({"a":"q\" b\\ \b\f\n\r\t \u0001\u001f"})", true},
        {"the name that sorts first by bytes", "{\"B\":1,\"a\":2,\"\xc3\xa9\":3}", true},
        {"members out of order", R"({"b":1,"a":2})", false},
        {"a name twice", R"({"a":1,"a":2})", false},
        {"a space after a colon", R"({"a": 1})", false},
        {"a space around the value", " {}", false},
        {"a newline between members", "{\"a\":1,\n\"b\":2}", false},
        {"an escaped slash", R"({"a":"\/"})", false},
        {"an escaped letter", R"({"a":"\u0041"})", false},
        {"an upper-case hex escape", R"({"a":"\u001F"})", false},
        {"a short escape written long", R"({"a":"\u000a"})", false},
        {"invalid UTF-8", "{\"a\":\"\xc3\"}", false},
        {"an overlong form", "{\"a\":\"\xc0\xaf\"}", false},
        {"a surrogate", "{\"a\":\"\xed\xa0\x80\"}", false},
        {"minus zero", R"({"a":-0})", false},
        {"a leading zero", R"({"a":01})", false},
        {"bad syntax", R"({"a":1,})", false},
        {"a fraction (left to the parse)", R"({"a":1.5})", false},
        {"an escape in a name (left to the parse)", R"({"\n":1})", false},
        {"nineteen digits (left to the parse)", R"({"a":1000000000000000000})", false},
        {"empty text", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(json_is_dump_form(c.text), c.taken);
        const json parsed = json::parse(c.text, nullptr, false);
        const bool in_form = !parsed.is_discarded() && vesko::text::safe_json_dump(parsed, -1) == c.text;
        if (c.taken) {
            EXPECT_TRUE(in_form);
            EXPECT_TRUE(json_scan_strict(c.text));
        }
    }
    // Nesting is bounded as the strict scan bounds it.
    std::string deepest(vesko::text::kJsonScanMaxDepth, '[');
    deepest.append(vesko::text::kJsonScanMaxDepth, ']');
    EXPECT_TRUE(json_is_dump_form(deepest));
    EXPECT_FALSE(json_is_dump_form("[" + deepest + "]"));
}

}  // namespace

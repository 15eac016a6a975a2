// The Server-Sent Events parser: field rules, and the same events however the
// body is cut into chunks (every split point of a fixture with all the line
// ends, random splits of a large body, and a cross-check against the npm
// parser eventsource-parser).
#include "base/sse_parser.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "temp_dir.hpp"

namespace vesko::http {
namespace {

using Events = std::vector<SseEvent>;

Events parse_chunks(const std::vector<std::string_view>& chunks) {
    SseParser parser;
    Events out;
    for (auto c : chunks) parser.feed(c, [&](SseEvent&& e) { out.push_back(std::move(e)); });
    return out;
}

Events parse_whole(std::string_view body) { return parse_chunks({body}); }

Events parse_bytewise(std::string_view body) {
    std::vector<std::string_view> chunks;
    for (std::size_t i = 0; i < body.size(); ++i) chunks.push_back(body.substr(i, 1));
    return parse_chunks(chunks);
}

std::string describe(const Events& evs) {
    std::string s;
    for (const auto& e : evs) {
        nlohmann::json j = {{"event", e.event}, {"data", e.data}, {"id", e.id}, {"retry", e.retry}, {"error", e.error}};
        s += j.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace) + "\n";
    }
    return s;
}

SseEvent ev(std::string event, std::string data, std::string id = {}, std::uint32_t retry = 0,
           std::string error = {}) {
    return SseEvent{std::move(event), std::move(data), std::move(id), retry, std::move(error)};
}

struct FieldCase {
    const char* name;
    std::string body;
    Events expected;
};

TEST(SseParser, FieldRules) {
    using namespace std::string_literals;
    const std::vector<FieldCase> cases = {
        {"crlf_multi_line_data", "data: a\r\ndata: b\r\n\r\n", {ev("", "a\nb")}},
        {"cr_only_line_ends", "data: a\rdata: b\r\r", {ev("", "a\nb")}},
        {"no_space_after_colon", "data:x\n\n", {ev("", "x")}},
        {"one_space_removed", "data: x\n\n", {ev("", "x")}},
        {"only_one_space_removed", "data:  x\n\n", {ev("", " x")}},
        {"tab_is_kept", "data:\tx\n\n", {ev("", "\tx")}},
        {"id_with_nul_ignored", "id: a\0b\ndata: x\n\n"s, {ev("", "x")}},
        {"id_nul_keeps_earlier_id", "id: good\nid: a\0b\ndata: x\n\n"s, {ev("", "x", "good")}},
        {"retry_not_digits", "retry: 12a\ndata: x\n\n", {ev("", "x")}},
        {"retry_too_large", "retry: 4294967296\ndata: x\n\n", {ev("", "x")}},
        {"retry_max", "retry: 4294967295\ndata: x\n\n", {ev("", "x", "", 4294967295u)}},
        {"retry_leading_zeros", "retry: 000000000007\ndata: x\n\n", {ev("", "x", "", 7)}},
        {"retry_empty", "retry:\ndata: x\n\n", {ev("", "x")}},
        {"retry_signed", "retry: +5\ndata: x\n\n", {ev("", "x")}},
        {"nothing_carries_over", "event: a\nid: 1\nretry: 5\ndata: x\n\ndata: y\n\n",
         {ev("a", "x", "1", 5), ev("", "y")}},
        {"event_without_data", "event: ping\n\n", {ev("ping", "")}},
        {"blank_lines_alone", "\n\n\r\n\r\r", {}},
        {"comments_ignored", ": keep-alive\n:\ndata: x\n: more\n\n", {ev("", "x")}},
        {"comment_alone_not_pending", ": keep-alive\n\n", {}},
        {"empty_first_data", "data:\ndata: x\n\n", {ev("", "x")}},
        {"empty_last_data", "data: x\ndata:\n\n", {ev("", "x\n")}},
        {"data_without_colon", "data\n\n", {ev("", "")}},
        {"data_without_colon_appends", "data: x\ndata\n\n", {ev("", "x\n")}},
        {"unknown_field_makes_pending", "foo: bar\n\n", {ev("", "")}},
        {"error_field_kept_apart", "error: {\"message\":\"boom\"}\nerror: more\n\n",
         {ev("", "", "", 0, "{\"message\":\"boom\"}\nmore")}},
        {"error_field_does_not_carry_over", "error: x\n\ndata: y\n\n", {ev("", "", "", 0, "x"), ev("", "y")}},
        {"field_names_case_sensitive", "Data: x\nEVENT: y\n\n", {ev("", "")}},
        {"bom_kept_in_first_field", "\xEF\xBB\xBF" "data: x\n\ndata: y\n\n", {ev("", ""), ev("", "y")}},
        {"last_event_value_wins", "event: a\nevent: b\ndata: x\n\n", {ev("b", "x")}},
        {"colon_in_value", "data: a:b: c\n\n", {ev("", "a:b: c")}},
        {"unterminated_event_dropped", "data: a\n\ndata: b\n", {ev("", "a")}},
        {"crlf_blank_after_lf", "data: a\n\r\n", {ev("", "a")}},
        {"lf_cr_is_two_line_ends", "data: a\n\rdata: b\n\n", {ev("", "a"), ev("", "b")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(describe(parse_whole(c.body)), describe(c.expected));
        EXPECT_EQ(describe(parse_bytewise(c.body)), describe(c.expected));
    }
}

// A fixture with every construct the parser knows, in every line-end style.
std::string mixed_fixture() {
    using namespace std::string_literals;
    return "\xEF\xBB\xBF" "data: first\r\n\r\n"s
           ": comment one\n"
           "event: message_start\r"
           "id: 42\r\n"
           "retry: 1500\n"
           "data: {\"type\":\"start\"}\r"
           "data: second line\n"
           "data:third\r\n"
           "\r"
           "event: ping\n"
           "\n"
           "data: \xC3\xA9t\xC3\xA9 \xE2\x82\xAC\r\n"
           "id: a\0b\r\n"s
           "retry: 99x\r"
           ":\r\n"
           "\r\n"
           "data\r"
           "data:  two spaces\n"
           "unknown: field\r\n"
           "\n"
           "\r\n"
           "event: last\r"
           "data: cr only\r"
           "\r"
           "data: unterminated";
}

TEST(SseParser, EverySplitPointGivesTheSameEvents) {
    const std::string body = mixed_fixture();
    const std::string want = describe(parse_whole(body));
    ASSERT_EQ(parse_whole(body).size(), 6u) << want;
    EXPECT_EQ(describe(parse_bytewise(body)), want);
    std::string_view b(body);
    for (std::size_t i = 0; i <= b.size(); ++i) {
        ASSERT_EQ(describe(parse_chunks({b.substr(0, i), b.substr(i)})), want) << "split at " << i;
        for (std::size_t j = i; j <= b.size(); ++j) {
            ASSERT_EQ(describe(parse_chunks({b.substr(0, i), b.substr(i, j - i), b.substr(j)})), want)
                << "splits at " << i << " and " << j;
        }
    }
}

// A large body: random events, random line ends, long data lines.
std::string large_fixture(std::mt19937& rng, std::size_t events) {
    // A CR followed by an LF line end would merge into one CR LF, so after a
    // CR the next line end is never a bare LF.
    const char* ends[] = {"\n", "\r", "\r\n"};
    bool after_cr = false;
    auto end = [&] {
        std::string e = ends[after_cr ? 1 + rng() % 2 : rng() % 3];
        after_cr = e == "\r";
        return e;
    };
    auto word = [&](std::size_t n) {
        std::string s;
        for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('a' + rng() % 26));
        return s;
    };
    std::string body;
    for (std::size_t e = 0; e < events; ++e) {
        if (rng() % 5 == 0) body += ": keep-alive" + end();
        if (rng() % 3 == 0) body += "event: " + word(1 + rng() % 12) + end();
        if (rng() % 4 == 0) body += "id: " + std::to_string(e) + end();
        if (rng() % 10 == 0) body += "retry: " + std::to_string(rng() % 100000) + end();
        std::size_t lines = 1 + rng() % 3;
        for (std::size_t l = 0; l < lines; ++l) body += "data: " + word(1 + rng() % 400) + end();
        body += end();
    }
    return body;
}

TEST(SseParser, RandomSplitsOfALargeBodyGiveTheSameEvents) {
    std::mt19937 rng(20250117);
    const std::string body = large_fixture(rng, 1500);
    const Events whole = parse_whole(body);
    ASSERT_EQ(whole.size(), 1500u);
    const std::string want = describe(whole);
    for (int round = 0; round < 30; ++round) {
        std::vector<std::string_view> chunks;
        std::size_t max_chunk = round < 10 ? 3 : round < 20 ? 64 : 20000;
        for (std::size_t pos = 0; pos < body.size();) {
            std::size_t n = std::min<std::size_t>(body.size() - pos, 1 + rng() % max_chunk);
            chunks.emplace_back(body.data() + pos, n);
            pos += n;
        }
        ASSERT_EQ(describe(parse_chunks(chunks)), want) << "round " << round;
    }
}

TEST(SseParser, ResetForgetsPartialEventAndTrailingCr) {
    SseParser parser;
    Events out;
    auto sink = [&](SseEvent&& e) { out.push_back(std::move(e)); };
    parser.feed("event: x\nid: 7\ndata: partial\r", sink);
    parser.reset();
    // After the reset the LF is a line end of its own (a blank line with
    // nothing pending), and nothing of the old event survives.
    parser.feed("\ndata: fresh\n\n", sink);
    EXPECT_EQ(describe(out), describe({ev("", "fresh")}));
    parser.feed("data: half", sink);
    parser.reset();
    parser.feed("\n\n", sink);
    EXPECT_EQ(out.size(), 1u);
}

// ---- cross-check against eventsource-parser ---------------------------------

std::string run_capture(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

// The reference parser (like browsers) strips a leading byte-order mark,
// dispatches only events with at least one data line, starts the data with LF
// after an empty first data line and keeps retry out of the event; the fixture
// avoids those differences and NUL bytes.
TEST(SseParser, AgreesWithEventsourceParser) {
    const std::filesystem::path support = std::filesystem::path(VESKO_TEST_SOURCE_DIR) / "tests/support";
    ASSERT_TRUE(std::filesystem::exists(support / "node_modules/eventsource-parser/package.json"))
        << "npm package eventsource-parser missing: run npm ci in tests/support";
    ASSERT_FALSE(run_capture("command -v node").empty()) << "node is not installed";

    std::mt19937 rng(7);
    std::string body = large_fixture(rng, 1500);
    body += "event: tail\r\ndata: \xE2\x9C\x93 utf8\r\n\r\n";
    vesko::testing::TempDir dir;
    vesko::testing::write_text(dir / "body.txt", body);

    const std::string script = R"JS(
const {createRequire} = require('module');
const fs = require('fs');
const req = createRequire(process.argv[2] + '/package.json');
const {createParser} = req('eventsource-parser');
const text = fs.readFileSync(process.argv[3], 'utf8');
let seed = 12345;
const rand = () => (seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648;
const out = [];
const parser = createParser({onEvent: (e) => out.push([e.event || '', e.data, e.id || ''])});
for (let i = 0; i < text.length;) { const n = 1 + Math.floor(rand() * 50); parser.feed(text.slice(i, i + n)); i += n; }
process.stdout.write(JSON.stringify(out));
)JS";
    vesko::testing::write_text(dir / "ref.js", script);
    std::string reference = run_capture("node '" + (dir / "ref.js").string() + "' '" + support.string() + "' '" +
                                        (dir / "body.txt").string() + "'");
    nlohmann::json ref = nlohmann::json::parse(reference, nullptr, false);
    ASSERT_TRUE(ref.is_array()) << "reference parser failed: " << reference.substr(0, 500);

    nlohmann::json mine = nlohmann::json::array();
    for (const auto& e : parse_bytewise(body)) mine.push_back({e.event, e.data, e.id});
    ASSERT_EQ(mine.size(), 1501u);
    EXPECT_EQ(mine, ref);
}

}  // namespace
}  // namespace vesko::http

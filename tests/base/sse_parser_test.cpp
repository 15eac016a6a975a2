// The Server-Sent Events parser: field rules, and the same events however the
// body is cut into chunks (every split point of a fixture with all the line
// ends, random splits of a large body, a table of streams with long lines
// checked against a line-by-line reference under every line-end kernel, and
// a cross-check against the npm parser eventsource-parser).
#include "base/sse_parser.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/sse_line_scan.hpp"
#include "run_command.hpp"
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

// One event may hold at most kMaxEventBytes across chunks, whichever field
// makes it grow; past it the parser drops the event, holds nothing and takes
// no more until reset. An event just under the bound still comes through.
TEST(SseParser, AnEventPastTheBoundIsDroppedAndStopsTheParser) {
    constexpr std::size_t kChunk = 16384;  // what libcurl hands over at a time
    const std::string filler(kChunk, 'x');
    struct Case {
        const char* name;
        std::string head;     // opens the event
        std::string repeat;   // fed again and again
        bool passes_bound;    // fed until past the bound, else just under it
    };
    const Case cases[] = {
        {"one data line that never ends", "data: ", filler, true},
        {"many data lines without a blank line", "", "data: " + filler + "\n", true},
        {"error lines without a blank line", "", "error: " + filler + "\n", true},
        {"a field line that never ends", "event", filler, true},
        {"a data line just under the bound", "data: ", filler, false},
    };
    for (const Case& c : cases) {
        SseParser parser;
        Events out;
        auto sink = [&](SseEvent&& e) { out.push_back(std::move(e)); };
        parser.feed(c.head, sink);
        const std::size_t limit = SseParser::kMaxEventBytes - (c.passes_bound ? 0 : 2 * c.repeat.size());
        while (parser.pending_bytes() + c.repeat.size() <= limit && !parser.too_large()) parser.feed(c.repeat, sink);
        if (c.passes_bound) {
            for (int i = 0; i < 4 && !parser.too_large(); ++i) parser.feed(c.repeat, sink);
            EXPECT_TRUE(parser.too_large()) << c.name;
            EXPECT_EQ(parser.pending_bytes(), 0u) << c.name;
            parser.feed("\n\ndata: after\n\n", sink);
            EXPECT_TRUE(out.empty()) << c.name;
            parser.reset();
            parser.feed("data: after\n\n", sink);
            EXPECT_EQ(describe(out), describe({ev("", "after")})) << c.name;
        } else {
            EXPECT_FALSE(parser.too_large()) << c.name;
            parser.feed("\n\n", sink);
            ASSERT_EQ(out.size(), 1u) << c.name;
            EXPECT_GT(out[0].data.size(), SseParser::kMaxEventBytes - 4 * kChunk) << c.name;
        }
    }
}

// ---- differential check against a line-by-line reference ----------------------

// The field rules of the header, applied one complete line at a time: the
// parser must give exactly these events however the body is fed.
Events reference_parse(std::string_view body) {
    Events out;
    SseEvent ev;
    bool pending = false;
    std::size_t i = 0;
    while (i < body.size()) {
        std::size_t j = i;
        while (j < body.size() && body[j] != '\r' && body[j] != '\n') ++j;
        if (j == body.size()) break;  // a last line without its end is never complete
        const std::string_view line = body.substr(i, j - i);
        i = j + 1;
        if (body[j] == '\r' && i < body.size() && body[i] == '\n') ++i;
        if (line.empty()) {
            if (pending) out.push_back(std::move(ev));
            ev = SseEvent{};
            pending = false;
            continue;
        }
        if (line[0] == ':') continue;
        pending = true;
        const std::size_t colon = line.find(':');
        const std::string_view name = line.substr(0, colon);
        std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
        if (!value.empty() && value[0] == ' ') value.remove_prefix(1);
        if (name == "event") {
            ev.event = value;
        } else if (name == "data" || name == "error") {
            std::string& field = name == "data" ? ev.data : ev.error;
            if (!field.empty()) field += '\n';
            field += value;
        } else if (name == "id") {
            if (value.find('\0') == std::string_view::npos) ev.id = value;
        } else if (name == "retry" && !value.empty()) {
            std::uint64_t n = 0;
            bool ok = true;
            for (char c : value) {
                ok = ok && c >= '0' && c <= '9' && (n = n * 10 + static_cast<std::uint64_t>(c - '0')) <= 0xFFFFFFFFull;
                if (!ok) break;
            }
            if (ok) ev.retry = static_cast<std::uint32_t>(n);
        }
    }
    return out;
}

// Where two event lists first differ, in a few words (the values may be MBs).
std::string first_difference(const Events& got, const Events& want) {
    for (std::size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
        if (got[i] == want[i]) continue;
        auto field = [&](const std::string& a, const std::string& b, const char* what) -> std::string {
            if (a == b) return {};
            std::size_t k = 0;
            while (k < a.size() && k < b.size() && a[k] == b[k]) ++k;
            return std::string(what) + " differs at byte " + std::to_string(k) + " (sizes " + std::to_string(a.size()) +
                   " and " + std::to_string(b.size()) + ") ";
        };
        return "event " + std::to_string(i) + ": " + field(got[i].event, want[i].event, "event") +
               field(got[i].data, want[i].data, "data") + field(got[i].id, want[i].id, "id") +
               field(got[i].error, want[i].error, "error") +
               (got[i].retry != want[i].retry ? "retry differs" : "");
    }
    return got.size() == want.size() ? std::string() : "event counts " + std::to_string(got.size()) + " and " +
                                                           std::to_string(want.size());
}

// Feeds `body` in pieces whose sizes `next_size` gives, to a target that
// takes each event's buffers (like the stream queue) or one that only reads
// the event and leaves its buffers to the parser.
Events parse_pieces(std::string_view body, const std::function<std::size_t()>& next_size, bool take) {
    SseParser parser;
    Events out;
    const SseParser::Target target = [&](SseEvent&& e) {
        if (take)
            out.push_back(std::move(e));
        else
            out.push_back(e);
    };
    for (std::size_t pos = 0; pos < body.size();) {
        const std::size_t n = std::min(body.size() - pos, std::max<std::size_t>(1, next_size()));
        parser.feed(body.substr(pos, n), target);
        pos += n;
    }
    return out;
}

// Letters mixed with bytes from 0x80 up and bytes that share a low nibble
// with CR or LF, never a line end itself.
std::string value_bytes(std::mt19937& rng, std::size_t n) {
    static const std::string odd("\x8a\x8d\x1a\x1d\xfa\xfd\xc3\xa9\xe2\x82\xac\x00\x0b\x0c\x0e\x7f\xff\t :", 23);
    std::string s(n, 'x');
    for (char& c : s) c = rng() % 4 == 0 ? odd[rng() % odd.size()] : static_cast<char>('a' + rng() % 26);
    return s;
}

struct Stream {
    const char* name;
    std::string body;
};

std::vector<Stream> differential_streams() {
    using namespace std::string_literals;
    std::mt19937 rng(99);
    std::vector<Stream> out;
    out.push_back({"every_construct", mixed_fixture()});

    // Long data lines under every line end, and long lines of the other
    // kinds, which go through the partial-line buffer instead.
    std::string longs;
    const char* ends[] = {"\n", "\r", "\r\n"};
    const std::size_t lengths[] = {65536, 70000, 131077, 65535, 16384, 16385};
    for (std::size_t i = 0; i < std::size(lengths); ++i) {
        const std::string e = ends[i % 3];
        longs += "event: big" + std::to_string(i) + e + "data: " + value_bytes(rng, lengths[i]) + e;
        if (i % 2 == 1) longs += "data:" + value_bytes(rng, lengths[i] / 3) + e;
        longs += e;
    }
    longs += ": " + value_bytes(rng, 70000) + "\r\n";
    longs += "event: " + value_bytes(rng, 20000) + "\rid: " + value_bytes(rng, 17000) + "\n";
    longs += "error: " + value_bytes(rng, 40000) + "\r\nunknown: " + value_bytes(rng, 30000) + "\n\n";
    out.push_back({"long_lines", longs});

    // Data lengths that shrink and grow from event to event: the room a
    // read-only target leaves in the data buffer is too much, exactly
    // enough, a byte short or far too little.
    std::string sizes;
    const std::size_t data_lengths[] = {65539, 200, 65539, 65539, 65540, 65603, 65604, 65700, 10, 0, 1,
                                        5000,  4999, 5063, 5064, 5065, 64, 63, 300000, 299999, 7};
    for (std::size_t i = 0; i < std::size(data_lengths); ++i) {
        const std::string e = ends[(i * 7) % 3];
        sizes += "data: " + value_bytes(rng, data_lengths[i]) + e + e;
    }
    out.push_back({"data_lengths_shrink_and_grow", sizes});

    // Values of every length around the copy for long lines' switches
    // (first vector, alignment, the 64-byte rounds), each right after a long
    // value, which is when the parser takes that copy.
    std::string after_long;
    const std::size_t short_lengths[] = {0, 1, 31, 32, 33, 63, 64, 65, 95, 96, 97, 511, 512, 543, 544, 545,
                                         575, 576, 577, 607, 608, 609, 831, 832, 833, 1000, 16383, 16384};
    for (std::size_t i = 0; i < std::size(short_lengths); ++i) {
        const std::string e = ends[i % 3];
        after_long += "data: " + value_bytes(rng, 16384 + i * 97) + e + e;
        after_long += "data: " + value_bytes(rng, short_lengths[i]) + e + e;
    }
    out.push_back({"values_after_long_ones", after_long});

    // Runs of values of one length: for a reading target the data buffer's
    // room ends exactly where the line end is, under every line end, and
    // the event name is rewritten in place.
    std::string equal;
    const std::size_t equal_lengths[] = {1, 15, 16, 31, 32, 33, 197, 4096, 20000};
    for (std::size_t i = 0; i < std::size(equal_lengths); ++i) {
        for (int rep = 0; rep < 6; ++rep) {
            const std::string e = ends[(i + static_cast<std::size_t>(rep)) % 3];
            equal += "event: " + std::string(rep % 2 ? "name_longer_than_sso" : "short") + e;
            equal += "data: " + value_bytes(rng, equal_lengths[i]) + e + e;
        }
    }
    out.push_back({"values_of_equal_length", equal});

    // Several data lines per event, of mixed lengths, some empty.
    std::string multi;
    for (int ev = 0; ev < 60; ++ev) {
        const int lines = 1 + static_cast<int>(rng() % 6);
        for (int l = 0; l < lines; ++l) {
            const std::size_t n = rng() % 5 == 0 ? 0 : rng() % 7 == 0 ? 20000 + rng() % 50000 : rng() % 700;
            multi += (rng() % 3 == 0 ? "data:" : "data: ") + value_bytes(rng, n) + ends[rng() % 2 ? 0 : 2];
        }
        if (rng() % 4 == 0) multi += "data\n";
        if (rng() % 5 == 0) multi += "id: x\0y\n"s;
        multi += "\r\n";
    }
    out.push_back({"several_data_lines", multi});

    // A model-like stream: short event and data lines, some comments and ids.
    std::string model;
    for (int ev = 0; ev < 800; ++ev) {
        if (ev % 50 == 0) model += ": ping\n";
        model += "event: content_block_delta\n";
        if (ev % 9 == 0) model += "id: " + std::to_string(ev) + "\n";
        model += "data: {\"delta\":\"" + value_bytes(rng, 100 + rng() % 200) + "\"}\n\n";
    }
    model += "event: tail\ndata: never closed";
    out.push_back({"model_stream", model});
    return out;
}

std::vector<line_scan::Kernel> kernels_here() {
    std::vector<line_scan::Kernel> out;
    for (auto k : {line_scan::Kernel::sse2, line_scan::Kernel::avx2, line_scan::Kernel::avx512})
        if (line_scan::use(k)) out.push_back(k);
    line_scan::use(line_scan::best_supported());
    return out;
}

TEST(SseParser, AgreesWithALineByLineReferenceHoweverTheBodyIsSplit) {
    const std::vector<Stream> streams = differential_streams();
    std::mt19937 rng(5150);
    for (line_scan::Kernel kernel : kernels_here()) {
        ASSERT_TRUE(line_scan::use(kernel));
        for (const Stream& stream : streams) {
            const Events want = reference_parse(stream.body);
            ASSERT_FALSE(want.empty()) << stream.name;
            for (bool take : {true, false}) {
                SCOPED_TRACE(std::string(line_scan::name(kernel)) + " " + stream.name +
                             (take ? " taking target" : " reading target"));
                const std::size_t whole = stream.body.size();
                EXPECT_EQ(first_difference(parse_pieces(stream.body, [&] { return whole; }, take), want), "")
                    << "fed whole";
                std::vector<std::size_t> sizes;
                for (std::size_t k = 1; k <= 64; ++k) sizes.push_back(k);
                for (std::size_t k : {127, 128, 129, 255, 256, 257, 4095, 4096, 4097, 16383, 16384, 16385, 65536, 65537})
                    sizes.push_back(k);
                for (std::size_t k : sizes) {
                    ASSERT_EQ(first_difference(parse_pieces(stream.body, [&] { return k; }, take), want), "")
                        << "pieces of " << k << " bytes";
                }
                for (int round = 0; round < 6; ++round) {
                    const std::size_t max_piece = round < 2 ? 17 : round < 4 ? 700 : 40000;
                    ASSERT_EQ(first_difference(
                                  parse_pieces(stream.body, [&] { return 1 + rng() % max_piece; }, take), want),
                              "")
                        << "random pieces up to " << max_piece << " bytes, round " << round;
                }
            }
        }
    }
    line_scan::use(line_scan::best_supported());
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
    VESKO_REQUIRE_PROGRAM("node");
    const std::filesystem::path support = std::filesystem::path(VESKO_TEST_SOURCE_DIR) / "tests/support";
    ASSERT_TRUE(std::filesystem::exists(support / "node_modules/eventsource-parser/package.json"))
        << "npm package eventsource-parser missing: run npm ci in tests/support";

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

// The Bedrock event-stream decoder against frames made by an independent
// encoder (@smithy/eventstream-codec, through tests/support/
// make_bedrock_fixtures.js): committed fixtures, plus random frames made live.
#include "model_access/bedrock_eventstream.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "run_command.hpp"
#include "temp_dir.hpp"

namespace bedrock = vesko::providers::bedrock;
using vesko::testing::read_text;
using vesko::testing::run_command;
using vesko::testing::sh_quote;
using vesko::testing::TempDir;

namespace {

// VESKO_TEST_SOURCE_DIR comes from the build, so the fixtures are found wherever the test runs.
const std::filesystem::path kFixtures =
    std::filesystem::path(VESKO_TEST_SOURCE_DIR) / "tests/model_access/fixtures";

// One encoded stream (the .bin file) and what decoding it must give (the .json file).
struct Fixture {
    std::string bytes;
    nlohmann::json expected;  // {"messages": [...]}, from the encoder
};

Fixture load(const std::filesystem::path& dir, const std::string& name) {
    Fixture f;
    f.bytes = read_text(dir / (name + ".bin"));
    f.expected = nlohmann::json::parse(read_text(dir / (name + ".json")));
    return f;
}

// A failed decode records a non-fatal failure and gives an empty string, so the comparison that
// uses it also fails visibly.
std::string b64(const std::string& text) {
    // The manifest's payload is standard padded Base64; our lenient decoder
    // reads it too, and it is checked on its own below.
    auto decoded = bedrock::base64_decode(text);
    EXPECT_TRUE(decoded.has_value());
    return decoded.value_or("");
}

// Checks the message count, then each message's headers, its payload against the Base64 text, and
// its decoded event; a null "event" means decode_payload must return nothing.
void expect_messages(const std::vector<bedrock::EventStreamMessage>& got,
                     const nlohmann::json& expected, const std::string& what) {
    // ASSERT in a void helper returns only from this helper, so the caller's remaining checks
    // still run.
    ASSERT_EQ(got.size(), expected["messages"].size()) << what;
    for (std::size_t i = 0; i < got.size(); ++i) {
        const auto& want = expected["messages"][i];
        std::map<std::string, std::string> headers = want["headers"];
        EXPECT_EQ(got[i].headers, headers) << what << " message " << i;
        EXPECT_EQ(got[i].payload, b64(want["payload_b64"])) << what << " message " << i;
        auto event = bedrock::decode_payload(got[i]);
        if (want["event"].is_null()) {
            EXPECT_FALSE(event.has_value()) << what << " message " << i;
        } else {
            ASSERT_TRUE(event.has_value()) << what << " message " << i;
            EXPECT_EQ(*event, want["event"].get<std::string>()) << what << " message " << i;
        }
    }
}

// Byte offsets at which each frame of a well-formed stream ends.
std::vector<std::size_t> frame_ends(const std::string& bytes) {
    // Reads the big-endian total length at each frame start and jumps by it; frames of 100 and 80
    // bytes give {100, 180}. Fewer than 4 bytes left ends the walk.
    std::vector<std::size_t> ends;
    std::size_t p = 0;
    while (p + 4 <= bytes.size()) {
        auto b = reinterpret_cast<const unsigned char*>(bytes.data() + p);
        // Bytes 00 00 01 2C give 300; only the top byte needs widening, since the others are
        // shifted 16 bits or less after promotion to int.
        std::size_t total = (std::size_t{b[0]} << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
        p += total;
        ends.push_back(p);
    }
    return ends;
}

// Writes v big-endian: 0x0000012C becomes 00 00 01 2C at offsets at..at+3.
void put_u32(std::string& bytes, std::size_t at, std::uint32_t v) {
    bytes[at] = static_cast<char>(v >> 24);
    bytes[at + 1] = static_cast<char>(v >> 16);
    bytes[at + 2] = static_cast<char>(v >> 8);
    bytes[at + 3] = static_cast<char>(v);
}

// A frame around the given header and payload bytes, checksums computed.
std::string make_frame(const std::string& headers, const std::string& payload) {
    // The 12 zero bytes are the prelude: total length, headers length and prelude CRC.
    std::string f(12, '\0');
    // 16 covers the 12-byte prelude and the 4-byte trailing CRC; 7 header bytes and the payload
    // "{}" give a total of 25.
    put_u32(f, 0, static_cast<std::uint32_t>(16 + headers.size() + payload.size()));
    put_u32(f, 4, static_cast<std::uint32_t>(headers.size()));
    // The prelude CRC covers only the two length fields, the first 8 bytes.
    put_u32(f, 8, bedrock::crc32(std::string_view(f.data(), 8)));
    f += headers;
    f += payload;
    // Room for the message CRC, which covers every byte before it, prelude included.
    f.resize(f.size() + 4);
    put_u32(f, f.size() - 4, bedrock::crc32(std::string_view(f.data(), f.size() - 4)));
    return f;
}

// Each name needs both a .bin and a .json file in kFixtures.
const char* const kFixtureNames[] = {"bedrock_text", "bedrock_tool_use", "bedrock_exception",
                                     "bedrock_header_types", "bedrock_empty"};

}  // namespace

// 0xCBF43926 is the published CRC-32 check value for "123456789".
TEST(BedrockCrc32, MatchesTheStandardCheckValue) {
    EXPECT_EQ(bedrock::crc32("123456789"), 0xCBF43926u);
    EXPECT_EQ(bedrock::crc32(""), 0u);
    // Incremental use gives the same value.
    EXPECT_EQ(bedrock::crc32("6789", bedrock::crc32("12345")), 0xCBF43926u);
}

TEST(BedrockDecoder, DecodesEncoderFixturesWholeAndInEverySplit) {
    for (const char* name : kFixtureNames) {
        SCOPED_TRACE(name);
        Fixture f = load(kFixtures, name);
        ASSERT_FALSE(f.bytes.empty());

        bedrock::EventStreamDecoder whole;
        expect_messages(whole.feed(f.bytes), f.expected, "whole");
        EXPECT_FALSE(whole.failed());
        EXPECT_EQ(whole.buffered_bytes(), 0u);

        // One byte per piece: a message comes out exactly when its last byte arrives.
        const auto ends = frame_ends(f.bytes);
        // next_end points at the next frame end still to come; any byte other than a frame's last
        // must yield nothing.
        bedrock::EventStreamDecoder bytewise;
        std::vector<bedrock::EventStreamMessage> all;
        std::size_t next_end = 0;
        for (std::size_t i = 0; i < f.bytes.size(); ++i) {
            auto got = bytewise.feed(std::string_view(f.bytes).substr(i, 1));
            if (next_end < ends.size() && i + 1 == ends[next_end]) {
                ASSERT_EQ(got.size(), 1u) << "at byte " << i;
                ++next_end;
            } else {
                ASSERT_TRUE(got.empty()) << "at byte " << i;
            }
            for (auto& m : got) all.push_back(std::move(m));
        }
        expect_messages(all, f.expected, "bytewise");

        // Two pieces, cut at every position.
        for (std::size_t cut = 0; cut <= f.bytes.size(); ++cut) {
            bedrock::EventStreamDecoder d;
            auto first = d.feed(std::string_view(f.bytes).substr(0, cut));
            auto second = d.feed(std::string_view(f.bytes).substr(cut));
            first.insert(first.end(), second.begin(), second.end());
            ASSERT_EQ(first.size(), f.expected["messages"].size()) << "cut " << cut;
            ASSERT_FALSE(d.failed()) << "cut " << cut;
        }
    }
}

TEST(BedrockDecoder, KeepsTheStartOfAnIncompleteMessage) {
    Fixture f = load(kFixtures, "bedrock_text");
    const auto ends = frame_ends(f.bytes);
    ASSERT_GE(ends.size(), 3u);
    bedrock::EventStreamDecoder d;
    // Stops 5 bytes into the third frame: two messages come out and those 5 bytes wait in the
    // buffer.
    auto got = d.feed(std::string_view(f.bytes).substr(0, ends[1] + 5));
    EXPECT_EQ(got.size(), 2u);
    EXPECT_EQ(d.buffered_bytes(), 5u);
    // ends[2] - ends[1] - 5 is exactly the rest of the third frame, so it completes with nothing
    // left over.
    got = d.feed(std::string_view(f.bytes).substr(ends[1] + 5, ends[2] - ends[1] - 5));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(bedrock::decode_payload(got[0]), f.expected["messages"][2]["event"].get<std::string>());
    EXPECT_EQ(d.buffered_bytes(), 0u);
}

// Corruption of the third message: the first two come back, the third and
// everything after it are lost, and the decoder stays failed.
TEST(BedrockDecoder, RefusesCorruptFramesForGood) {
    Fixture f = load(kFixtures, "bedrock_text");
    const auto ends = frame_ends(f.bytes);
    ASSERT_GE(ends.size(), 4u);
    // The third message starts where the second ends.
    const std::size_t third = ends[1];
    // Byte 7 is the low byte of the big-endian headers length, so the offsets below rely on the
    // third message's headers being under 256 bytes.
    const std::size_t third_headers = static_cast<unsigned char>(f.bytes[third + 7]);

    struct Case {
        const char* name;
        std::size_t offset;  // byte of the third message to change
        unsigned char mask;
    };
    // Offsets are relative to the third message: 12 + headers reaches its payload, byte 13 is
    // inside its headers, bytes 4–7 hold the headers length, 0–3 the total length, 8–11 the
    // prelude CRC, and the last byte is part of the message CRC.
    const Case cases[] = {
        {"payload bit", 12 + third_headers + 3, 0x01},
        {"header byte", 12 + 1, 0x20},
        {"headers length", 7, 0x01},
        {"headers length high", 4, 0x80},
        {"total length", 3, 0x02},
        {"prelude checksum", 9, 0x10},
        {"message checksum", ends[2] - third - 1, 0x01},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes = f.bytes;
        // XOR with the mask flips exactly that one bit.
        bytes[third + c.offset] = static_cast<char>(bytes[third + c.offset] ^ c.mask);
        bedrock::EventStreamDecoder d;
        auto got = d.feed(bytes);
        EXPECT_EQ(got.size(), 2u);
        EXPECT_TRUE(d.failed());
        // Valid messages afterwards are ignored too.
        EXPECT_TRUE(d.feed(f.bytes).empty());
    }
}

TEST(BedrockDecoder, RefusesImpossibleAndOversizedLengthsAtThePrelude) {
    // Only a prelude with a correct CRC is sent, so refusal has to come from the length checks
    // alone.
    auto prelude = [](std::uint32_t total, std::uint32_t headers) {
        std::string p(12, '\0');
        put_u32(p, 0, total);
        put_u32(p, 4, headers);
        put_u32(p, 8, bedrock::crc32(std::string_view(p.data(), 8)));
        return p;
    };
    struct Case {
        const char* name;
        std::uint32_t total, headers;
        bool refused;
    };
    const std::uint32_t max = static_cast<std::uint32_t>(bedrock::kMaxMessageBytes);
    // A message is at least 16 bytes, and the headers get at most total − 16 bytes: 84 of 100
    // fits, 85 does not.
    const Case cases[] = {
        {"below the minimum", 15, 0, true},
        {"zero", 0, 0, true},
        {"headers longer than the room", 100, 85, true},
        {"payload above 16 MiB", 16 + 16 * 1024 * 1024 + 1, 0, true},
        {"headers above 128 KiB", 16 + 128 * 1024 + 1, 128 * 1024 + 1, true},
        {"4 GiB", 0xFFFFFFFFu, 0, true},
        {"largest allowed", max, 128 * 1024, false},
        {"headers fill the message", 100, 84, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bedrock::EventStreamDecoder d;
        // Refused as soon as the 12 prelude bytes are there, before any
        // payload is waited for.
        EXPECT_TRUE(d.feed(prelude(c.total, c.headers)).empty());
        // An accepted prelude also returns nothing, because the decoder is still waiting for the
        // rest of the message.
        EXPECT_EQ(d.failed(), c.refused);
    }
}

TEST(BedrockDecoder, WalksEveryHeaderTypeAndRefusesBrokenLayouts) {
    // The encoder's fixture with all ten types and a repeated name is in
    // DecodesEncoderFixtures; here the layout errors, framed with valid checksums.
    const std::string name1 = std::string("\x01") + "a";
    struct Case {
        const char* name;
        std::string headers;
        bool ok;
    };
    const Case cases[] = {
        {"string", name1 + std::string("\x07\x00\x02hi", 5), true},
        {"uuid", name1 + "\x09" + std::string(16, 'u'), true},
        {"type above 9", name1 + "\x0a", false},
        {"uuid cut short", name1 + "\x09" + std::string(15, 'u'), false},
        {"string longer than the section", name1 + std::string("\x07\x00\x05hi", 5), false},
        {"string length cut", name1 + std::string("\x07\x00", 2), false},
        {"name runs past the end", std::string("\x05" "ab", 3), false},
        {"type byte missing", name1, false},
        {"long with a spare byte", name1 + "\x05" + std::string(9, '\0'), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bedrock::EventStreamDecoder d;
        // The payload "{}" and the checksums are valid, so only the header layout decides the
        // result.
        auto got = d.feed(make_frame(c.headers, "{}"));
        EXPECT_EQ(got.size(), c.ok ? 1u : 0u);
        EXPECT_EQ(d.failed(), !c.ok);
    }
}

// decode_payload Base64-decodes the string in the object's "bytes" field and ignores other fields;
// a payload that is not an object, or a "bytes" field that is missing, not a string or not Base64,
// gives nothing.
TEST(BedrockPayload, DecodesBytesAndRecognisesExceptions) {
    bedrock::EventStreamMessage m;
    m.payload = R"({"p":"xyz","bytes":"eyJ0eXBlIjoicGluZyJ9"})";
    EXPECT_EQ(bedrock::decode_payload(m), R"({"type":"ping"})");
    EXPECT_FALSE(bedrock::decode_exception(m).has_value());
    for (const char* payload : {"", "not json", "[1]", R"({"bytes":5})", R"({"bytes":"a-b"})",
                                R"({"message":"no bytes"})"}) {
        m.payload = payload;
        EXPECT_FALSE(bedrock::decode_payload(m).has_value()) << payload;
    }

    // The fixture's first message is an ordinary event; the second is an exception that turns into
    // an error JSON with a message and a type.
    Fixture f = load(kFixtures, "bedrock_exception");
    bedrock::EventStreamDecoder d;
    auto got = d.feed(f.bytes);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_FALSE(bedrock::decode_exception(got[0]).has_value());
    auto error = bedrock::decode_exception(got[1]);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(*error,
              R"({"error":{"message":"Too many requests, please wait before trying again.",)"
              R"("type":"rate_limit_error"},"type":"error"})");

    // When the exception payload is not JSON, the error message is the exception-type header and
    // the type is "api_error".
    bedrock::EventStreamMessage other;
    other.headers[":message-type"] = "exception";
    other.headers[":exception-type"] = "modelStreamErrorException";
    other.payload = "\xff not json";
    EXPECT_EQ(bedrock::decode_exception(other),
              R"({"error":{"message":"modelStreamErrorException","type":"api_error"},"type":"error"})");
}

// Whitespace anywhere is skipped and padding may be missing or doubled; three pads, data after a
// pad, or characters outside the standard alphabet (the URL-safe "-" and "_" too) give nullopt.
TEST(BedrockBase64, AcceptsTheStandardAlphabetLeniently) {
    struct Case {
        const char* text;
        std::optional<std::string> decoded;
    };
    const Case cases[] = {
        {"aGVsbG8=", "hello"},
        {"aGVs\nbG8=", "hello"},
        {" aG Vs\tbG8\r\n= ", "hello"},
        {"aGVsbG8", "hello"},  // unpadded
        {"aGVsbG8==", "hello"},
        {"", ""},
        {"+/+/", "\xfb\xff\xbf"},
        {"aGVs=bG8", std::nullopt},   // data after a pad
        {"aGVsbG8===", std::nullopt}, // three pads
        {"-_-_", std::nullopt},       // URL-safe alphabet
        {"aGVs*G8=", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(bedrock::base64_decode(c.text), c.decoded) << c.text;
    }
}

// Random frames (every header type, payloads up to a few KiB) from the
// encoder, made now, decoded in random pieces.
TEST(BedrockDecoder, DecodesRandomFramesFromTheLiveEncoder) {
    const auto support = std::filesystem::path(VESKO_TEST_SOURCE_DIR) / "tests/support";
    ASSERT_TRUE(vesko::testing::have_program("node"))
        << "node is required (the setup script installs nodejs)";
    ASSERT_TRUE(std::filesystem::exists(support / "node_modules/@smithy/eventstream-codec"))
        << "tests/support/node_modules is missing: run `npm ci` in tests/support "
           "(scripts/test.sh does)";
    // A fixed seed makes the piece sizes the same on every run, so a failure can be reproduced.
    std::mt19937 rng(20250101);
    for (int seed : {1, 2, 3}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        TempDir dir;
        // 2>&1 puts the script's error output into run.out, which the assertion prints on failure.
        auto run = run_command("node " + sh_quote((support / "make_bedrock_fixtures.js").string()) +
                               " " + sh_quote(dir.str()) + " " + std::to_string(seed) + " 60 2>&1");
        ASSERT_EQ(run.status, 0) << run.out;
        Fixture f = load(dir.path(), "bedrock_random");
        bedrock::EventStreamDecoder d;
        std::vector<bedrock::EventStreamMessage> all;
        // Pieces are 1 to 700 bytes; substr stops at the end of the data, so the last piece may be
        // shorter and the loop ends once p passes the size.
        for (std::size_t p = 0; p < f.bytes.size();) {
            std::size_t n = std::uniform_int_distribution<std::size_t>(1, 700)(rng);
            auto got = d.feed(std::string_view(f.bytes).substr(p, n));
            all.insert(all.end(), got.begin(), got.end());
            p += n;
        }
        EXPECT_FALSE(d.failed());
        expect_messages(all, f.expected, "random");
    }
}

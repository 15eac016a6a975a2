/*
 * Checks the crypto helpers against fixed vectors and against openssl, basenc, curl and a loopback
 * server. The helpers covered are SHA-256, HMAC-SHA256, hex, both base64 alphabets, URI escaping,
 * SigV4 request signing and RS256/JWT signing. Tests that shell out skip when the program is
 * absent, work inside a TempDir and compare exact strings. Random inputs come from fixed seeds, so
 * any failure repeats with the same bytes. The SigV4 curl test starts a one-shot Python server
 * through popen and reads its port before running curl; it closes the server pipe before reading
 * what the server recorded.
 */
#include "base/crypto.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "run_command.hpp"
#include "temp_dir.hpp"

namespace crypto = vesko::crypto;
using vesko::testing::read_text;
using vesko::testing::run_command;
using vesko::testing::sh_quote;
using vesko::testing::TempDir;
using vesko::testing::write_text;

namespace {

// Each int becomes one char, so values 128..255 keep their byte pattern even where char is signed:
// {0xfb} gives the single byte 0xfb.
std::string bytes_of(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

// Draws n independent bytes in 0..255 from the caller's generator, so a fixed seed always yields
// the same message.
std::string random_bytes(std::mt19937& rng, std::size_t n) {
    std::uniform_int_distribution<int> byte(0, 255);
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(byte(rng));
    return out;
}

// The first field of `openssl dgst -r` output: the hex digest.
std::string first_word(const std::string& text) { return text.substr(0, text.find(' ')); }

}  // namespace

// Both sha256 overloads must agree with the fixed digests, including the empty string and a
// one-million-byte input.
TEST(Sha256, PublishedVectors) {
    struct Case {
        const char* name;
        std::string message;
        const char* hex;
    };
    const Case cases[] = {
        {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"896 bits",
         "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlm"
         "nopqrsmnopqrstnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {"one million a", std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(crypto::to_hex(crypto::sha256(c.message)), c.hex) << c.name;
        EXPECT_EQ(crypto::to_hex(crypto::sha256(c.message.data(), c.message.size())), c.hex)
            << c.name;
    }
    // Fed in uneven pieces, across block boundaries, the incremental hasher agrees.
    crypto::Sha256 h;
    // The same million-byte input as the last vector is fed through update so the streamed result
    // can be compared with the one-shot digest.
    std::string million(1000000, 'a');
    std::size_t at = 0, step = 1;
    while (at < million.size()) {
        std::size_t n = std::min(step, million.size() - at);
        h.update(million.data() + at, n);
        at += n;
        // The step sequence runs 1, 4, 13, 40, 121, 153, 38, ... and always stays between 1 and
        // 211, so pieces are uneven and often straddle 64-byte block edges.
        step = step * 3 % 211 + 1;
    }
    // min in the loop trims the last piece so that exactly one million bytes reach update.
    EXPECT_EQ(crypto::to_hex(h.finish()),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    // finish resets the hasher.
    EXPECT_EQ(crypto::to_hex(h.finish()),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Fixed key, data and MAC triples, including keys longer than the 64-byte block, checked through
// to_hex.
TEST(HmacSha256, Rfc4231Cases) {
    struct Case {
        const char* name;
        std::string key, data;
        const char* hex;  // case 5 gives only the first 128 bits
    };
    std::string key4;
    // Key bytes 1, 2, ..., 25 in order.
    for (int i = 1; i <= 25; ++i) key4.push_back(static_cast<char>(i));
    const Case cases[] = {
        {"1", std::string(20, '\x0b'), "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"2", "Jefe", "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"3", std::string(20, '\xaa'), std::string(50, '\xdd'),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {"4", key4, std::string(50, '\xcd'),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {"5 truncated", std::string(20, '\x0c'), "Test With Truncation",
         "a3b6167473100ee06e0c796c2955552b"},
        {"6 key of 131 bytes", std::string(131, '\xaa'),
         "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {"7 key and data longer than a block", std::string(131, '\xaa'),
         "This is a test using a larger than block-size key and a larger than block-size data. "
         "The key needs to be hashed before being used by the HMAC algorithm.",
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    for (const auto& c : cases) {
        std::string hex = crypto::to_hex(crypto::hmac_sha256(c.key, c.data));
        // Only the expected prefix is compared: a 32-digit expected value checks just the first 16
        // bytes of the MAC, and 64 digits check all of it.
        EXPECT_EQ(hex.substr(0, std::string(c.hex).size()), c.hex) << "RFC 4231 case " << c.name;
    }
    // A 65-byte key is hashed first, a 64-byte key is used as it is.
    std::string key64(64, 'k'), key65(65, 'k');
    // A 65-byte key exceeds the 64-byte block, so HMAC first replaces it with its digest; handing
    // that digest in directly must give the same MAC.
    auto key65_digest = crypto::sha256(key65);
    std::string hashed(reinterpret_cast<const char*>(key65_digest.data()), key65_digest.size());
    EXPECT_EQ(crypto::hmac_sha256(key65, "m"), crypto::hmac_sha256(hashed, "m"));
    auto key64_digest = crypto::sha256(key64);
    std::string hashed64(reinterpret_cast<const char*>(key64_digest.data()), key64_digest.size());
    // A 64-byte key fits the block and is used unhashed, so substituting its digest must change
    // the MAC.
    EXPECT_NE(crypto::hmac_sha256(key64, "m"), crypto::hmac_sha256(hashed64, "m"));
}

// Every SHA-256 and HMAC result must equal openssl's for the same file, covering fixed edge
// lengths plus six random ones, 18 messages in all.
TEST(Sha256, MatchesOpensslOnRandomInputs) {
    VESKO_REQUIRE_PROGRAM("openssl");
    TempDir dir;
    std::mt19937 rng(20240611);
    // Lengths around the padding boundaries, then random ones.
    std::vector<std::size_t> lengths = {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 128, 4103};
    // Random lengths are drawn from 0 to 3000 inclusive after the fixed list is built, so they
    // come from the same seeded stream.
    std::uniform_int_distribution<std::size_t> any(0, 3000);
    // 55 is the longest message whose padding fits one block (55 + 1 + 8 = 64); 56 and 57 need a
    // second block, and 119/120 sit at the same edge one block later.
    for (int i = 0; i < 6; ++i) lengths.push_back(any(rng));
    // Key lengths cycle by index: message 3 gets a 64-byte key and message 4 a 65-byte one, so
    // both sides of the key-hashing rule meet openssl.
    std::vector<std::size_t> key_lengths = {1, 20, 63, 64, 65, 131};
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        std::string message = random_bytes(rng, lengths[i]);
        // The key is drawn after the message, so the random stream order is message, key, message,
        // key.
        std::string key = random_bytes(rng, key_lengths[i % key_lengths.size()]);
        auto file = dir / ("m" + std::to_string(i));
        write_text(file, message);

        // With -r openssl prints the hex digest, a space and the file name; first_word keeps only
        // the digest.
        auto digest = run_command("openssl dgst -sha256 -r " + sh_quote(file.string()));
        ASSERT_EQ(digest.status, 0) << digest.out;
        EXPECT_EQ(crypto::to_hex(crypto::sha256(message)), first_word(digest.out))
            << "length " << message.size();

        // The key goes to openssl as hex so that arbitrary bytes, including zero and quote bytes,
        // survive the command line unchanged.
        auto mac = run_command("openssl dgst -sha256 -mac HMAC -macopt hexkey:" +
                               crypto::to_hex(key) + " -r " + sh_quote(file.string()));
        ASSERT_EQ(mac.status, 0) << mac.out;
        // The length of both message and key is printed so a mismatch points to the boundary case
        // that failed.
        EXPECT_EQ(crypto::to_hex(crypto::hmac_sha256(key, message)), first_word(mac.out))
            << "length " << message.size() << ", key length " << key.size();
    }
}

// Output is lower case with two digits per byte, so 0x0f becomes "0f" and a zero byte "00".
TEST(Hex, LowerCaseTwoDigitsPerByte) {
    EXPECT_EQ(crypto::to_hex(std::string_view(bytes_of({0x00, 0x0f, 0xa0, 0xff}))), "000fa0ff");
    EXPECT_EQ(crypto::to_hex(std::string_view()), "");
    // Value initialisation zeroes every byte; the digest is 32 bytes, so the expected text is 2 +
    // 60 + 2 = 64 digits.
    crypto::Digest d{};
    d[0] = 0xab;
    d[31] = 0x01;
    EXPECT_EQ(crypto::to_hex(d), "ab" + std::string(60, '0') + "01");
}

// The URL-safe encoder writes no padding, and decoding must return the original bytes.
TEST(Base64Url, VectorsAndRoundTrip) {
    const std::pair<std::string, const char*> cases[] = {
        {"", ""},
        {bytes_of({0xfb}), "-w"},
        {bytes_of({0xfb, 0xff}), "-_8"},
        {bytes_of({0xfb, 0xff, 0xbf}), "-_-_"},
        {"foobar", "Zm9vYmFy"},
        {"fooba", "Zm9vYmE"},
    };
    // 0xfb is 11111011: its top six bits give 62, written '-', and the leftover 11 padded with
    // four zero bits gives 48, written 'w', hence "-w".
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(crypto::base64url_encode(bytes), text);
        auto back = crypto::base64url_decode(text);
        ASSERT_TRUE(back.has_value()) << text;
        EXPECT_EQ(*back, bytes) << text;
    }
    // The decoder accepts padding, but only the amount that fits the digit count: two digits take
    // "==", three take "=".
    EXPECT_EQ(crypto::base64url_decode("-_8="), bytes_of({0xfb, 0xff}));  // padding accepted
    EXPECT_EQ(crypto::base64url_decode("-w=="), bytes_of({0xfb}));

    // Each rejected text breaks one rule: leftover bits set, bad padding, padding inside the text,
    // whitespace or the standard alphabet.
    const char* rejected[] = {
        "A",      // a single digit left over
        "-x",     // low bits set below the last whole byte
        "-w=",    // padding that does not fit the digits
        "-_8==",  // too much padding
        "Zm9v====",
        "Zm9v=",
        "a b",
        "+/",  // standard alphabet
        "Zm=9",
    };
    // An empty optional must come back; the test never checks any partial result.
    for (const char* text : rejected) EXPECT_FALSE(crypto::base64url_decode(text)) << text;
}

// The standard alphabet always pads to a multiple of four, and its decoder needs that exact
// padding.
TEST(Base64Std, VectorsAndStrictDecoding) {
    const std::pair<std::string, const char*> cases[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
        {"foo", "Zm9v"},  {"foobar", "Zm9vYmFy"}, {bytes_of({0xfb, 0xff, 0xbf}), "+/+/"},
    };
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(crypto::base64_encode(bytes), text);
        EXPECT_EQ(crypto::base64_decode(text), bytes) << text;
    }
    // "Zg" lacks padding and "Zh==" has nonzero leftover bits (h is 33, binary 100001); a newline,
    // the URL alphabet or padding with no data all fail.
    for (const char* text : {"Zg", "Zg=", "Zh==", "Zm9v\n", "-_-_", "Z===", "===="})
        EXPECT_FALSE(crypto::base64_decode(text)) << text;
}

// basenc is the reference for both alphabets, on lengths that leave remainders 1, 2 and 0 when
// divided by 3, plus longer inputs.
TEST(Base64, MatchesBasencOnRandomBytes) {
    VESKO_REQUIRE_PROGRAM("basenc");
    TempDir dir;
    std::mt19937 rng(7);
    // Each pass overwrites the same b.bin, so only one file exists at a time.
    for (std::size_t n : {1u, 2u, 3u, 100u, 1001u}) {
        std::string bytes = random_bytes(rng, n);
        auto file = dir / "b.bin";
        write_text(file, bytes);
        // -w0 turns off line wrapping, so the whole encoding arrives as one line.
        auto url = run_command("basenc --base64url -w0 " + sh_quote(file.string()));
        auto std64 = run_command("basenc --base64 -w0 " + sh_quote(file.string()));
        ASSERT_EQ(url.status, 0);
        ASSERT_EQ(std64.status, 0);
        // basenc pads its URL-safe output; cutting at the first '=' gives the unpadded form this
        // encoder writes.
        std::string unpadded = url.out.substr(0, url.out.find('='));
        EXPECT_EQ(crypto::base64url_encode(bytes), unpadded) << n;
        EXPECT_EQ(crypto::base64_encode(bytes), std64.out) << n;
        // The padded basenc text must also decode, using the decoder's optional padding.
        EXPECT_EQ(crypto::base64url_decode(url.out), bytes) << n;
        EXPECT_EQ(crypto::base64_decode(std64.out), bytes) << n;
    }
}

// Only A-Z, a-z, 0-9 and "-._~" pass through; every other byte becomes %XX with upper-case hex,
// and '/' is kept unless the second argument is true.
TEST(UriEncoding, EncodeAndDecodeVectors) {
    EXPECT_EQ(crypto::uri_encode("a b/c~", false), "a%20b/c~");
    EXPECT_EQ(crypto::uri_encode("a b/c~", true), "a%20b%2Fc~");
    // Multibyte UTF-8 is escaped byte by byte, so two bytes give two escapes.
    EXPECT_EQ(crypto::uri_encode("\xc3\xa9", false), "%C3%A9");
    EXPECT_EQ(crypto::uri_encode("%+=&-._~AZaz09", true), "%25%2B%3D%26-._~AZaz09");
    // The string is built with an explicit length so that its zero byte is counted and escaped as
    // %00.
    EXPECT_EQ(crypto::uri_encode(std::string("\0\x7f", 2), true), "%00%7F");
    EXPECT_EQ(crypto::uri_encode("", true), "");

    // Decoding turns only '%' plus two hex digits of either case into a byte; a bad or cut-off
    // escape stays as text and '+' stays '+'.
    const std::pair<const char*, const char*> decodes[] = {
        {"%zz%4", "%zz%4"},  {"a+b%2Fc", "a+b/c"}, {"%41%4a%4A", "AJJ"},
        {"%", "%"},          {"abc%", "abc%"},     {"%4", "%4"},
        {"%%41", "%A"},      {"%2", "%2"},         {"", ""},
    };
    // "%%41": the first '%' is followed by "%4", not two hex digits, so it stays and the "%41"
    // after it becomes 'A'.
    for (auto [in, out] : decodes) EXPECT_EQ(crypto::uri_decode(in), out) << in;
    // Decoded bytes may be zero or above 0x7f, so the expected string is built with an explicit
    // length.
    EXPECT_EQ(crypto::uri_decode("%00%ff"), std::string("\0\xff", 2));
}

// Leading and trailing runs of spaces and tabs are dropped, and each inner run becomes a single
// space.
TEST(CanonicalHeaderValue, TrimsAndCollapsesBlanks) {
    const std::pair<const char*, const char*> cases[] = {
        {"  a \t b  ", "a b"},
        {"", ""},
        {" \t ", ""},
        {"a\t\tb c", "a b c"},
        {"application/json", "application/json"},
        {"a\nb", "a\nb"},  // only spaces and tabs are blanks
    };
    for (auto [in, out] : cases) EXPECT_EQ(crypto::canonical_header_value(in), out) << in;
}

// Each URL maps to the host, path and query used for signing; an unparsable URL gives three empty
// strings.
TEST(CanonicalizeUrl, Table) {
    struct Case {
        const char* url;
        const char* host;
        const char* path;
        const char* query;
    };
    // The host keeps any user info and port, an empty path becomes "/", and a bare name such as
    // "x" becomes "x=".
    const Case cases[] = {
        {"https://h:8443", "h:8443", "/", ""},
        {"https://h?b=2&a=1&a=", "h", "/", "a=&a=1&b=2"},
        {"https://h/x y/z", "h", "/x%20y/z", ""},
        {"no scheme here", "", "", ""},
        {"ab", "", "", ""},
        {"https://h/p?v=a%2Fb", "h", "/p", "v=a%2Fb"},
        {"https://h/p?v=a/b", "h", "/p", "v=a%2Fb"},
        {"https://h/p?v=a+b", "h", "/p", "v=a%2Bb"},
        {"https://h/p?x", "h", "/p", "x="},
        {"https://h/p?a&&b=", "h", "/p", "=&a=&b="},
        {"https://h/p?", "h", "/p", ""},
        {"https://h/p?b=1&a=2&a=10", "h", "/p", "a=10&a=2&b=1"},
        {"https://h/p?ab=1&a=2", "h", "/p", "a=2&ab=1"},  // a proper prefix sorts first
        {"https://user@h:1/p%41", "user@h:1", "/p%2541", ""},  // the path is not decoded first
        {"https://h/p#frag?x=1", "h", "/p%23frag", "x=1"},
        {"https://h/model/a.b-v1:0/invoke", "h", "/model/a.b-v1%3A0/invoke", ""},
        {"http:///x", "", "/x", ""},
        {"https://h/a?k=%zz", "h", "/a", "k=%25zz"},
    };
    // All three parts are checked for each URL, and the URL is printed on failure.
    for (const auto& c : cases) {
        auto got = crypto::canonicalize_url(c.url);
        EXPECT_EQ(got.host, c.host) << c.url;
        EXPECT_EQ(got.path, c.path) << c.url;
        EXPECT_EQ(got.query, c.query) << c.url;
    }
}

namespace {

// A fixed request for the SigV4 tests; the blanks around the Content-Type value test value
// canonicalisation.
crypto::SigV4Request bedrock_request() {
    crypto::SigV4Request r;
    r.method = "POST";
    r.url = "https://bedrock-runtime.us-east-1.amazonaws.com/model/m/invoke";
    r.region = "us-east-1";
    r.service = "bedrock";
    r.access_key_id = "AKID";
    r.secret_access_key = "SECRET";
    // A mixed-case header name here must come out lower case in the signed list.
    r.headers = {{"Content-Type", "  application/json \t"}};
    r.payload = "{\"a\":1}";
    r.amz_date = "20240102T030405Z";
    return r;
}

// Keeps header names in list order, since the tests check both the order and the names.
std::vector<std::string> names_of(const crypto::HeaderList& list) {
    std::vector<std::string> out;
    for (const auto& h : list) out.push_back(h.first);
    return out;
}

// Returns the text between "SignedHeaders=" (14 characters) and the next comma, which is the
// ';'-joined list of names that were signed.
std::string signed_headers_of(const std::string& authorization) {
    auto at = authorization.find("SignedHeaders=");
    auto end = authorization.find(',', at);
    return authorization.substr(at + 14, end - at - 14);
}

}  // namespace

// The signed result lists the lower-case signed headers in sorted order, with Authorization always
// last.
TEST(SigV4, HeaderListShape) {
    auto r = bedrock_request();
    auto signed_list = crypto::sigv4_sign(r);
    ASSERT_TRUE(signed_list);
    // Expected order is content-type, host, x-amz-content-sha256, x-amz-date, then Authorization.
    EXPECT_EQ(names_of(*signed_list),
              (std::vector<std::string>{"content-type", "host", "x-amz-content-sha256",
                                        "x-amz-date", "Authorization"}));
    const auto& list = *signed_list;
    // The padded input value comes back trimmed, so the value sent is the value signed.
    EXPECT_EQ(list[0].second, "application/json");
    EXPECT_EQ(list[1].second, "bedrock-runtime.us-east-1.amazonaws.com");
    // The content hash header holds the hex SHA-256 of the payload.
    EXPECT_EQ(list[2].second, crypto::to_hex(crypto::sha256(r.payload)));
    EXPECT_EQ(list[3].second, "20240102T030405Z");
    const std::string& auth = list[4].second;
    // The credential scope takes the first eight characters of amz_date, then region, service and
    // the fixed terminator.
    EXPECT_EQ(auth.rfind("AWS4-HMAC-SHA256 Credential=AKID/20240102/us-east-1/bedrock/aws4_request, "
                         "SignedHeaders=content-type;host;x-amz-content-sha256;x-amz-date, "
                         "Signature=",
                         0),
              0u)
        << auth;
    // After the last '=' come 64 hex digits, the 32-byte HMAC result.
    EXPECT_EQ(auth.size() - auth.rfind('=') - 1, 64u);

    // A session token adds x-amz-security-token, which sorts after x-amz-date, is signed and still
    // comes before Authorization.
    r.session_token = "TOKEN";
    auto with_token = crypto::sigv4_sign(r);
    ASSERT_TRUE(with_token);
    EXPECT_EQ(names_of(*with_token),
              (std::vector<std::string>{"content-type", "host", "x-amz-content-sha256",
                                        "x-amz-date", "x-amz-security-token", "Authorization"}));
    // Index 4 is the token header, since it sorts after the four base headers.
    EXPECT_EQ((*with_token)[4].second, "TOKEN");
    EXPECT_EQ(signed_headers_of(with_token->back().second),
              "content-type;host;x-amz-content-sha256;x-amz-date;x-amz-security-token");

    // A caller's Host replaces the added one; its canonical value is signed and returned.
    r = bedrock_request();
    // An upper-case, padded Host from the caller replaces the host taken from the URL instead of
    // adding a second entry.
    r.headers.emplace_back("HOST", " proxy.local:8080 ");
    auto with_host = crypto::sigv4_sign(r);
    ASSERT_TRUE(with_host);
    // Exactly one "host" entry may remain after the caller's Host is merged.
    EXPECT_EQ(std::count_if(with_host->begin(), with_host->end(),
                            [](const auto& h) { return h.first == "host"; }),
              1);
    // The caller's Host is lower-cased, trimmed and kept at the sorted position of the derived
    // host.
    EXPECT_EQ((*with_host)[1], (std::pair<std::string, std::string>{"host", "proxy.local:8080"}));
    EXPECT_NE(with_host->back().second, signed_list->back().second);

    // Every signed input changes the signature.
    auto signature_with = [](auto change) {
        // Each call starts from a fresh fixture and changes one field, so any signature difference
        // comes from that field alone.
        auto req = bedrock_request();
        change(req);
        // The result is dereferenced without a check, so each change must still leave a request
        // that signs.
        return crypto::sigv4_sign(req)->back().second;
    };
    const std::string base = signed_list->back().second;
    EXPECT_NE(signature_with([](auto& q) { q.payload += " "; }), base);
    // The method is signed as given, so "post" and "POST" sign differently.
    EXPECT_NE(signature_with([](auto& q) { q.method = "post"; }), base);
    EXPECT_NE(signature_with([](auto& q) { q.url += "?a=1"; }), base);
    EXPECT_NE(signature_with([](auto& q) { q.region = "us-west-2"; }), base);
    EXPECT_NE(signature_with([](auto& q) { q.secret_access_key = "SECRET2"; }), base);
    EXPECT_NE(signature_with([](auto& q) { q.amz_date = "20240102T030406Z"; }), base);
    // Removing the blanks from the header value does not change the signature, because values are
    // canonicalised before signing.
    EXPECT_EQ(signature_with([](auto& q) { q.headers[0].second = "application/json"; }), base);
}

// Checks which error wins when a request has more than one problem, and the names error_name
// returns.
TEST(SigV4, ValidationOrder) {
    auto r = bedrock_request();
    // Seven characters are too few for the eight-character date the credential scope uses.
    r.amz_date = "2024010";  // seven characters
    EXPECT_EQ(crypto::sigv4_sign(r).error(), crypto::Error::invalid_input);
    // Credentials are checked before the date, so an empty secret reports missing_credentials even
    // though the date is still short.
    r.secret_access_key.clear();  // missing credentials win over the short date
    EXPECT_EQ(crypto::sigv4_sign(r).error(), crypto::Error::missing_credentials);
    r = bedrock_request();
    r.access_key_id.clear();
    EXPECT_EQ(crypto::sigv4_sign(r).error(), crypto::Error::missing_credentials);
    r = bedrock_request();
    // A URL without a scheme, one with an empty host and an empty string all fail as invalid_url.
    for (const char* url : {"bedrock-runtime/model", "https:///model/x", ""}) {
        r.url = url;
        EXPECT_EQ(crypto::sigv4_sign(r).error(), crypto::Error::invalid_url) << url;
    }
    r = bedrock_request();
    // Eight characters, the date alone with no time, are accepted.
    r.amz_date = "20240102";  // eight characters are enough
    EXPECT_TRUE(crypto::sigv4_sign(r));

    EXPECT_STREQ(crypto::error_name(crypto::Error::invalid_input), "invalid_input");
    EXPECT_STREQ(crypto::error_name(crypto::Error::missing_credentials), "missing_credentials");
    EXPECT_STREQ(crypto::error_name(crypto::Error::invalid_url), "invalid_url");
    EXPECT_STREQ(crypto::error_name(crypto::Error::crypto_failure), "crypto_failure");
    // A value outside the listed errors maps to "unknown".
    EXPECT_STREQ(crypto::error_name(static_cast<crypto::Error>(9)), "unknown");
}

namespace {

// A loopback HTTP server that answers one request and records it as JSON.
constexpr const char* kRecordingServer = R"PY(
import http.server, json, sys
out = sys.argv[1]
class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        n = int(self.headers.get('Content-Length') or 0)
        body = self.rfile.read(n)
        with open(out, 'w') as f:
            json.dump({'method': self.command, 'path': self.path,
                       'headers': [[k, v] for k, v in self.headers.items()],
                       'body_hex': body.hex()}, f)
        self.send_response(200)
        self.send_header('Content-Length', '2')
        self.end_headers()
        self.wfile.write(b'ok')
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(('127.0.0.1', 0), Handler)
server.timeout = 15
print(server.server_address[1], flush=True)
server.handle_request()
)PY";

// Holds the request the loopback server wrote, so tests can look up headers.
struct Recorded {
    nlohmann::json request;
    // Names are lower-cased before comparing, so lower_name must already be lower case; the first
    // match wins and a missing header gives "".
    std::string header(const std::string& lower_name) const {
        for (const auto& h : request["headers"]) {
            std::string name = h[0];
            std::transform(name.begin(), name.end(), name.begin(),
                           [](unsigned char c) { return std::tolower(c); });
            if (name == lower_name) return h[1];
        }
        return "";
    }
};

// Turns each pair of hex digits into one byte; a final odd digit is ignored.
std::string from_hex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

}  // namespace

// curl's own SigV4 signer is the reference. curl 7.88 signs host, x-amz-date
// and the headers given with -H, so the content hash is passed to it as a
// header, and it leaves the query unsorted, so the query used here is sorted.
TEST(SigV4, MatchesCurlSigner) {
    // Both curl and python3 are needed: curl as the reference signer and python3 for the recording
    // server.
    VESKO_REQUIRE_PROGRAM("curl");
    VESKO_REQUIRE_PROGRAM("python3");
    // The system interpreter starts fastest; a version manager's shim on PATH is slow.
    const std::string python =
        std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    // The server script, the request body and the server's record all live in this directory.
    TempDir dir;
    write_text(dir / "server.py", kRecordingServer);
    // The body has UTF-8 bytes, an escaped backslash-n inside the JSON and a real trailing
    // newline, and --data-binary sends it unchanged.
    const std::string body = "{\"messages\":[{\"content\":\"h\xc3\xa9llo\\n\"}]}\n";
    write_text(dir / "body.json", body);
    const std::string date = "20240102T030405Z";

    struct Case {
        const char* name;
        const char* path_and_query;
        const char* session_token;
    };
    // One case has a query that is already sorted and escaped; the other has no query but a
    // session token with '/', '+' and '='.
    const Case cases[] = {
        {"sorted query", "/model/anthropic.model-v2/invoke?a=1&b=x%2Fy", ""},
        {"session token", "/model/m/invoke-with-response-stream", "FQoGZXIvYXdzEJr//token+x="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto record = dir / "request.json";
        // The old record is removed so that each case reads only what its own request wrote.
        std::filesystem::remove(record);
        // The server binds port 0 so the OS chooses a free port, prints that port, serves one
        // request and exits; its output comes back through the pipe.
        FILE* server = ::popen((python + " " + sh_quote((dir / "server.py").string()) + " " +
                                sh_quote(record.string()))
                                   .c_str(),
                               "r");
        ASSERT_NE(server, nullptr);
        // fgets waits until the server prints its port, so curl never connects before the socket
        // is listening.
        char port_line[32] = {};
        ASSERT_NE(std::fgets(port_line, sizeof port_line, server), nullptr)
            << "the loopback server did not start";
        // Converting through stoi removes the trailing newline from the port line.
        const std::string port = std::to_string(std::stoi(port_line));
        const std::string url = "http://127.0.0.1:" + port + c.path_and_query;

        // The Content-Type value has extra blanks so that curl's canonicalisation meets ours; the
        // content hash is passed as a header so curl signs it too.
        std::string command =
            "curl -s -S --max-time 15 --aws-sigv4 'aws:amz:us-east-1:bedrock' --user "
            "'AKID:wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY'"
            " -H 'X-Amz-Date: " + date + "'"
            " -H 'Content-Type:  application/json '"
            " -H 'x-amz-content-sha256: " + crypto::to_hex(crypto::sha256(body)) + "'";
        // The token is quoted because it contains shell-sensitive characters.
        if (*c.session_token)
            command += " -H " + sh_quote(std::string("x-amz-security-token: ") + c.session_token);
        command += " --data-binary @" + sh_quote((dir / "body.json").string()) + " " +
                   sh_quote(url) + " 2>&1";
        // stderr is merged into the output, so on success the output is exactly the server's "ok"
        // body.
        auto curl = run_command(command);
        ::pclose(server);
        ASSERT_EQ(curl.status, 0) << curl.out;
        ASSERT_EQ(curl.out, "ok");

        // pclose waits for the server to exit, so the record file is complete before it is parsed.
        Recorded rec{nlohmann::json::parse(read_text(record))};
        // The body is compared byte for byte, using the server's hex form.
        ASSERT_EQ(from_hex(rec.request["body_hex"]), body);
        const std::string curl_auth = rec.header("authorization");
        ASSERT_FALSE(curl_auth.empty());

        crypto::SigV4Request r;
        r.method = "POST";
        r.url = url;
        r.region = "us-east-1";
        r.service = "bedrock";
        r.access_key_id = "AKID";
        r.secret_access_key = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
        r.session_token = c.session_token;
        // Content-Type is given here without blanks; both signers must reduce the padded and plain
        // forms to the same value.
        r.headers = {{"Content-Type", "application/json"}};
        r.payload = body;
        r.amz_date = date;
        auto ours = crypto::sigv4_sign(r);
        ASSERT_TRUE(ours);
        // The full Authorization value must equal curl's, including the scope, the signed header
        // list and the signature.
        EXPECT_EQ(ours->back().second, curl_auth);
        // This also confirms that curl signed the content hash and token headers this test depends
        // on.
        EXPECT_EQ(signed_headers_of(curl_auth),
                  std::string("content-type;host;x-amz-content-sha256;x-amz-date") +
                      (*c.session_token ? ";x-amz-security-token" : ""));
        // The headers we would send are the ones the server saw.
        for (std::size_t i = 0; i + 1 < ours->size(); ++i) {
            const auto& [name, value] = (*ours)[i];
            // The server's header is canonicalised first, since HTTP does not keep blank runs
            // exactly.
            EXPECT_EQ(crypto::canonical_header_value(rec.header(name)), value) << name;
        }
    }
}

namespace {

// Keeps the TempDir beside the paths so that the key files exist as long as this object does.
struct KeyFiles {
    TempDir dir;
    std::string private_pem;
    std::filesystem::path private_path, public_path;
};

// Writes a new 2048-bit RSA private key and its public PEM, and keeps the private PEM text.
void make_rsa_key(KeyFiles& keys) {
    keys.private_path = keys.dir / "key.pem";
    keys.public_path = keys.dir / "pub.pem";
    // The second openssl call runs only if the first one succeeds.
    auto gen = run_command("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " +
                           sh_quote(keys.private_path.string()) + " 2>&1 && openssl pkey -in " +
                           sh_quote(keys.private_path.string()) + " -pubout -out " +
                           sh_quote(keys.public_path.string()) + " 2>&1");
    // A failed ASSERT only returns from this void function, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop the test.
    ASSERT_EQ(gen.status, 0) << gen.out;
    keys.private_pem = read_text(keys.private_path);
}

}  // namespace

// A JWT made here must verify with openssl and carry exactly the signature openssl itself makes
// over the same input.
TEST(Rs256, JwtVerifiesWithOpensslAndMatchesItsSignature) {
    VESKO_REQUIRE_PROGRAM("openssl");
    KeyFiles keys;
    ASSERT_NO_FATAL_FAILURE(make_rsa_key(keys));

    const std::string header = R"({"alg":"RS256","typ":"JWT"})";
    // The claims include a UTF-8 byte pair and a space, to show the JSON bytes are encoded exactly
    // as given.
    const std::string claims =
        "{\"iss\":\"svc@project.iam.gserviceaccount.com\",\"aud\":\"https://oauth2.googleapis.com/"
        "token\",\"iat\":1700000000,\"exp\":1700003600, \"n\":\"\xc3\xa9\"}";
    // On failure the error name is printed.
    auto jwt = crypto::sign_jwt_rs256(header, claims, keys.private_pem);
    ASSERT_TRUE(jwt) << crypto::error_name(jwt.error());
    // Header, claims and signature are joined by two dots, and base64url writes no '=' padding.
    EXPECT_EQ(std::count(jwt->begin(), jwt->end(), '.'), 2);
    EXPECT_EQ(jwt->find('='), std::string::npos);

    auto first_dot = jwt->find('.'), last_dot = jwt->rfind('.');
    const std::string signing_input = jwt->substr(0, last_dot);
    // The signing input is everything before the last dot; its two parts must decode back to the
    // header and claims as given.
    EXPECT_EQ(crypto::base64url_decode(jwt->substr(0, first_dot)), header);
    EXPECT_EQ(crypto::base64url_decode(signing_input.substr(first_dot + 1)), claims);
    auto signature = crypto::base64url_decode(jwt->substr(last_dot + 1));
    ASSERT_TRUE(signature);
    // 256 bytes matches the 2048-bit modulus.
    EXPECT_EQ(signature->size(), 256u);

    write_text(keys.dir / "input.txt", signing_input);
    write_text(keys.dir / "sig.bin", *signature);
    // openssl hashes the input with SHA-256 and checks the raw signature against the public key.
    auto verify = run_command("openssl dgst -sha256 -verify " + sh_quote(keys.public_path.string()) +
                              " -signature " + sh_quote((keys.dir / "sig.bin").string()) + " " +
                              sh_quote((keys.dir / "input.txt").string()) + " 2>&1");
    EXPECT_EQ(verify.status, 0) << verify.out;
    EXPECT_NE(verify.out.find("Verified OK"), std::string::npos) << verify.out;

    // PKCS#1 v1.5 is deterministic: openssl's own signature is the same bytes.
    auto reference = run_command("openssl dgst -sha256 -sign " +
                                 sh_quote(keys.private_path.string()) + " " +
                                 sh_quote((keys.dir / "input.txt").string()));
    ASSERT_EQ(reference.status, 0);
    // The signature is deterministic, so the bytes must be identical, not just valid.
    EXPECT_EQ(reference.out, *signature);

    // A changed input does not verify.
    write_text(keys.dir / "input.txt", signing_input + "x");
    // One extra byte in the input must make openssl's check fail.
    auto tampered = run_command("openssl dgst -sha256 -verify " +
                                sh_quote(keys.public_path.string()) + " -signature " +
                                sh_quote((keys.dir / "sig.bin").string()) + " " +
                                sh_quote((keys.dir / "input.txt").string()) + " 2>&1");
    EXPECT_NE(tampered.status, 0) << tampered.out;

    // The traditional PKCS#1 form of the same key signs identically.
    auto trad = run_command("openssl rsa -in " + sh_quote(keys.private_path.string()) +
                            " -traditional 2>/dev/null");
    // The re-encoded key must use the traditional PKCS#1 header.
    ASSERT_EQ(trad.status, 0);
    ASSERT_NE(trad.out.find("BEGIN RSA PRIVATE KEY"), std::string::npos);
    // sign_rs256 must accept this form too and produce the same signature.
    EXPECT_EQ(crypto::sign_rs256(trad.out, signing_input).value(), *signature);
}

// Every unusable key must fail with invalid_input, both from sign_rs256 and from sign_jwt_rs256.
TEST(Rs256, KeysThatCannotSignRs256AreInvalidInput) {
    VESKO_REQUIRE_PROGRAM("openssl");
    KeyFiles keys;
    ASSERT_NO_FATAL_FAILURE(make_rsa_key(keys));
    // The passphrase-protected copy must be rejected without any prompt for the passphrase.
    auto encrypted = run_command("openssl pkey -in " + sh_quote(keys.private_path.string()) +
                                 " -aes256 -passout pass:secret 2>/dev/null");
    ASSERT_EQ(encrypted.status, 0);
    // A P-256 EC key is valid PEM but cannot make RS256 signatures.
    auto ec = run_command("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 2>/dev/null");
    ASSERT_EQ(ec.status, 0);

    // The truncated case keeps the first half of a valid PEM, so its footer is missing.
    const std::pair<const char*, std::string> cases[] = {
        {"no key at all", "not a pem"},
        {"empty", ""},
        {"public key only", read_text(keys.public_path)},
        {"pass phrase protected (never prompts)", encrypted.out},
        {"not an RSA key", ec.out},
        {"truncated", keys.private_pem.substr(0, keys.private_pem.size() / 2)},
    };
    // Both functions are checked, so the JWT path reports the same error and does not produce a
    // token.
    for (const auto& [name, pem] : cases) {
        auto sig = crypto::sign_rs256(pem, "data");
        ASSERT_FALSE(sig) << name;
        EXPECT_EQ(sig.error(), crypto::Error::invalid_input) << name;
        auto jwt = crypto::sign_jwt_rs256("{}", "{}", pem);
        ASSERT_FALSE(jwt) << name;
        EXPECT_EQ(jwt.error(), crypto::Error::invalid_input) << name;
    }
}

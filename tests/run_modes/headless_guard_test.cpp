// The guard of the headless API on its own: the Host check (loopback names,
// DNS-rebinding names, IPv4 and IPv6 literals, wildcard binds), Origin
// normalisation and the allow-list, pre-flights, the bearer token, the
// security headers on every answer, and the user's token file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "run_modes/headless/guard.hpp"
#include "run_modes/headless/token_file.hpp"
#include "run_modes/http_server/http_server.hpp"
#include "temp_dir.hpp"

namespace hl = vesko::headless;
namespace hs = vesko::http_server;
namespace vt = vesko::testing;

namespace {

// Tests the headless API's guard functions directly, with no socket: the Host check, the IPv4,
// IPv6 and loopback checks, normalize_origin, parse_bearer and tokens_equal. It then tests
// check_request and make_guarded_handler, which put those checks together, along with the JSON
// error helpers and the token file reader and writer. policy_on and request build a policy and a
// request that pass every check, so each case changes one thing and the status and reason show
// which check refused it. The guard tests show that the Host is judged before Origin and token,
// and that refusals and passes alike carry Cache-Control and X-Content-Type-Options.
const std::string kToken = "0123456789abcdef0123456789abcdef";

hl::Policy policy_on(const std::string& host, std::uint16_t port = 8080) {
    hl::Policy p;
    p.host = host;
    p.port = port;
    p.token = kToken;
    p.allowed_origins = {"http://localhost:5173"};
    return p;
}

// The request has a matching bearer token and no Origin header, and an absent Origin passes the
// guard (the no-token case fails on the token, not the origin), so tests add an origin only where
// they test it.
hs::Request request(const std::string& host, const std::string& method = "GET") {
    hs::Request r;
    r.method = method;
    r.path = "/api/health";
    r.headers["host"] = host;
    r.headers["authorization"] = "Bearer " + kToken;
    return r;
}

std::string body_of(const hs::Response& r) { return r.body; }

}  // namespace

TEST(HeadlessHost, LoopbackBindAcceptsOnlyLoopbackNamesWithTheBoundPort) {
    const auto p = policy_on("127.0.0.1");
    struct Case {
        const char* host;
        bool allowed;
    };
    // A Host with a port must name the bound port by numeric value: 08080 has five digits and
    // equals 8080, so it passes, while 008080 and a bare trailing colon are refused.
    const Case cases[] = {
        {"localhost:8080", true},
        {"127.0.0.1:8080", true},
        {"[::1]:8080", true},
        {"localhost", true},
        {"LOCALHOST:8080", true},
        {"::1", true},  // an unbracketed IPv6 address is a host without a port
        {"localhost:8081", false},
        {"127.0.0.1:80", false},
        {"[::1]:8081", false},
        {"localhost:08080", true},  // five digits with the right value
        {"localhost:008080", false},
        {"localhost:", false},
        {"[::1]:", false},
        {"[::1", false},
        {"[::1]x", false},
        {"", false},
        {":8080", false},
        // Names that resolve to this machine through someone else's DNS:
        // the rebinding attack, refused by name.
        {"attacker.example:8080", false},
        {"attacker.example", false},
        {"localhost.attacker.example:8080", false},
        {"127.0.0.1.nip.io:8080", false},
        // Other loopback spellings are not the bound address either.
        {"127.0.0.2:8080", false},
        {"[::ffff:127.0.0.1]:8080", false},
        {"[0:0:0:0:0:0:0:1]:8080", false},
        {"2130706433:8080", false},
    };
    for (const auto& c : cases) EXPECT_EQ(p.host_allowed(c.host), c.allowed) << c.host;
}

TEST(HeadlessHost, WildcardAndNamedBinds) {
    // A wildcard IPv4 bind accepts any canonical dotted IPv4 literal and loopback names, still
    // only on the bound port, and refuses other names.
    const auto any4 = policy_on("0.0.0.0");
    EXPECT_TRUE(any4.host_allowed("192.168.1.20:8080"));
    EXPECT_TRUE(any4.host_allowed("10.0.0.1"));
    EXPECT_TRUE(any4.host_allowed("localhost:8080"));
    EXPECT_FALSE(any4.host_allowed("192.168.1.20:9"));
    EXPECT_FALSE(any4.host_allowed("attacker.example:8080"));
    EXPECT_FALSE(any4.host_allowed("192.168.01.20:8080"));  // leading zero
    EXPECT_FALSE(any4.host_allowed("256.1.1.1:8080"));
    EXPECT_FALSE(any4.host_allowed("[192.168.1.20]:8080"));  // IPv4 in brackets

    // The IPv6 wildcard accepts bracketed IPv6 literals; a second :: or a name inside the brackets
    // is refused, as is a bare name.
    const auto any6 = policy_on("::");
    EXPECT_TRUE(any6.host_allowed("[fe80::1]:8080"));
    EXPECT_TRUE(any6.host_allowed("[2001:db8::8a2e:370:7334]:8080"));
    EXPECT_FALSE(any6.host_allowed("[fe80::1::2]:8080"));
    EXPECT_FALSE(any6.host_allowed("[attacker.example]:8080"));
    EXPECT_FALSE(any6.host_allowed("attacker.example:8080"));

    // A bracketed IPv6 bind address matches hex digits in any case, and ::1 is accepted alongside
    // it.
    const auto v6 = policy_on("[2001:db8::1]");
    EXPECT_TRUE(v6.host_allowed("[2001:DB8::1]:8080"));
    EXPECT_TRUE(v6.host_allowed("[::1]:8080"));
    EXPECT_FALSE(v6.host_allowed("[2001:db8::2]:8080"));

    // A specific IPv4 bind accepts that address only, so the next address up and any name are
    // refused.
    const auto lan = policy_on("192.168.1.20");
    EXPECT_TRUE(lan.host_allowed("192.168.1.20:8080"));
    EXPECT_FALSE(lan.host_allowed("192.168.1.21:8080"));
    EXPECT_FALSE(lan.host_allowed("attacker.example:8080"));
}

TEST(HeadlessHost, IpLiterals) {
    // An IPv4 literal needs exactly four decimal parts from 0 to 255, with no leading zeros and
    // nothing before or after, so a trailing space fails.
    for (const char* ok : {"0.0.0.0", "127.0.0.1", "255.255.255.255", "10.1.20.200"}) {
        EXPECT_TRUE(hl::is_ipv4_literal(ok)) << ok;
    }
    for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "01.2.3.4", "1.2.3.256", "1..2.3", "a.b.c.d", "1.2.3.4 "}) {
        EXPECT_FALSE(hl::is_ipv4_literal(bad)) << bad;
    }
    // An IPv6 literal has at most one ::, which must stand for at least one group, so
    // 1:2:3:4:5:6:7:: is valid and 1:2:3:4:5:6:7::8 is not. Groups are up to four hex digits in
    // either case, a dotted IPv4 tail may end the address, and brackets are not part of the
    // literal.
    for (const char* ok : {"::", "::1", "1::", "fe80::1", "1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7::", "::ffff:127.0.0.1",
                           "1:2:3:4:5:6:1.2.3.4", "ABCD::ef01"}) {
        EXPECT_TRUE(hl::is_ipv6_literal(ok)) << ok;
    }
    for (const char* bad : {"", ":", ":1", "1:", ":::", "1::2::3", "1:2:3:4:5:6:7", "1:2:3:4:5:6:7:8:9",
                            "1:2:3:4:5:6:7::8", "12345::", "g::1", "1.2.3.4::", "::1.2.3", "[::1]"}) {
        EXPECT_FALSE(hl::is_ipv6_literal(bad)) << bad;
    }
    // is_loopback_host, unlike is_ipv6_literal, accepts bracketed ::1 and localhost in any case; a
    // trailing dot, other 127 addresses and the wildcard addresses do not count.
    for (const char* yes : {"127.0.0.1", "LocalHost", "::1", "[::1]"}) EXPECT_TRUE(hl::is_loopback_host(yes)) << yes;
    for (const char* no : {"0.0.0.0", "127.0.0.2", "localhost.", "::"}) EXPECT_FALSE(hl::is_loopback_host(no)) << no;
}

TEST(HeadlessOrigin, Normalisation) {
    struct Case {
        const char* in;
        const char* out;  // nullptr: refused
    };
    // Normalising lower-cases the scheme and host, drops leading zeros from the port (05173
    // becomes 5173) and removes a single trailing slash. A longer path, userinfo, query, fragment,
    // empty port, port above 65535, scheme not starting with a letter, empty host, or the opaque
    // origin null in any case is refused.
    const Case cases[] = {
        {"HTTP://LocalHost:05173/", "http://localhost:5173"},
        {"http://localhost:5173", "http://localhost:5173"},
        {"https://example.com", "https://example.com"},
        {"http://[::1]:8080", "http://[::1]:8080"},
        {"chrome-extension://abcdef", "chrome-extension://abcdef"},
        {"http://h:0", "http://h:0"},
        {"null", nullptr},
        {"NULL", nullptr},
        {"http://localhost:5173/app", nullptr},
        {"http://localhost:5173//", nullptr},
        {"http://user@localhost:5173", nullptr},
        {"http://localhost:65536", nullptr},
        {"http://localhost:123456", nullptr},
        {"http://localhost:", nullptr},
        {"http://localhost?x", nullptr},
        {"http://localhost#x", nullptr},
        {"http://", nullptr},
        {"://localhost", nullptr},
        {"1http://localhost", nullptr},
        {"localhost:5173", nullptr},
        {"http://[]:80", nullptr},
        {"http://[::1", nullptr},
        {"http://lo cal", nullptr},
    };
    for (const auto& c : cases) {
        const auto got = hl::normalize_origin(c.in);
        if (c.out == nullptr) EXPECT_FALSE(got.has_value()) << c.in << " -> " << got.value_or("");
        else EXPECT_EQ(got.value_or("<refused>"), c.out) << c.in;
    }
}

TEST(HeadlessToken, BearerParsingAndComparison) {
    // The scheme word matches in any case and spaces around or between the parts are ignored, but
    // a tab separator fails and exactly one token must follow.
    EXPECT_EQ(hl::parse_bearer("Bearer abc").value_or(""), "abc");
    EXPECT_EQ(hl::parse_bearer("BEARER abc   ").value_or(""), "abc");
    EXPECT_EQ(hl::parse_bearer("  bearer    abc").value_or(""), "abc");
    for (const char* bad : {"", "Bearer", "Bearer ", "Bearer\tabc", "Bearer abc def", "Basic abc", "Token abc",
                            "Bearerabc"}) {
        EXPECT_FALSE(hl::parse_bearer(bad).has_value()) << bad;
    }
    // tokens_equal needs equal length and equal content; changing only the last character is still
    // caught.
    EXPECT_TRUE(hl::tokens_equal(kToken, kToken));
    EXPECT_FALSE(hl::tokens_equal(kToken, kToken.substr(0, 31)));
    EXPECT_FALSE(hl::tokens_equal(kToken, kToken + "0"));
    std::string last = kToken;
    last.back() = 'X';
    EXPECT_FALSE(hl::tokens_equal(kToken, last));
    EXPECT_FALSE(hl::tokens_equal("", ""));  // no token configured refuses everything
}

TEST(HeadlessGuard, RefusalsAndPassesCarryTheRightHeaders) {
    const auto p = policy_on("127.0.0.1");
    hl::HeaderMap extra;
    auto ok = [](const hs::Request&) -> std::optional<hs::Response> { return hs::make_json_response("{}", 200); };
    // ok answers 200 with {}, so a 200 below means the guard let the request through to it.
    const auto handler = hl::make_guarded_handler(p, ok);

    auto expect_security = [](const hs::Response& r) {
        EXPECT_EQ(r.headers.at("Cache-Control"), "no-store");
        EXPECT_EQ(r.headers.at("X-Content-Type-Options"), "nosniff");
    };

    {  // no token
        auto r = request("localhost:8080");
        r.headers.erase("authorization");
        const auto res = handler(r);
        EXPECT_EQ(res.status, 401);
        EXPECT_EQ(body_of(res), R"({"error":"unauthorized"})");
        // A 401 names the Bearer scheme and the realm, so the client knows which credentials are
        // wanted.
        EXPECT_EQ(res.headers.at("WWW-Authenticate"), "Bearer realm=\"vesko\"");
        expect_security(res);
    }
    {  // a wrong token of the right length
        auto r = request("localhost:8080");
        // The token has the same length as kToken, so the refusal cannot rest on a length
        // difference.
        r.headers["authorization"] = "Bearer " + std::string(kToken.size(), 'x');
        EXPECT_EQ(handler(r).status, 401);
    }
    {  // a foreign Host with a valid token: the host check comes first
        const auto res = handler(request("attacker.example:8080"));
        EXPECT_EQ(res.status, 403);
        EXPECT_EQ(body_of(res), R"({"error":"forbidden","reason":"host"})");
        expect_security(res);
    }
    {  // a missing Host
        auto r = request("");
        // request("") would still send an empty Host; erasing the header tests a request with no
        // Host at all.
        r.headers.erase("host");
        EXPECT_EQ(handler(r).status, 403);
    }
    // An Origin that is present but empty is refused like a foreign one, while an absent Origin
    // passes; no origin refusal sends Access-Control-Allow-Origin back.
    for (const char* origin : {"http://attacker.example", "null", "http://localhost:5173/path",
                               "http://u@localhost:5173", "http://localhost:99999", ""}) {
        auto r = request("localhost:8080");
        r.headers["origin"] = origin;
        const auto res = handler(r);
        EXPECT_EQ(res.status, 403) << origin;
        EXPECT_EQ(body_of(res), R"({"error":"forbidden","reason":"origin"})") << origin;
        EXPECT_EQ(res.headers.count("Access-Control-Allow-Origin"), 0u);
        expect_security(res);
    }
    {  // an allowed Origin in another spelling passes with CORS headers
        auto r = request("localhost:8080");
        r.headers["origin"] = "HTTP://LOCALHOST:05173/";
        // The response returns the normalised origin rather than the spelling sent, and Vary:
        // Origin marks the answer as depending on that header.
        const auto res = handler(r);
        EXPECT_EQ(res.status, 200);
        EXPECT_EQ(res.headers.at("Access-Control-Allow-Origin"), "http://localhost:5173");
        EXPECT_EQ(res.headers.at("Vary"), "Origin");
        expect_security(res);
    }
    {  // an allowed Origin without the token: 401 with CORS so the page can read it
        auto r = request("localhost:8080");
        r.headers["origin"] = "http://localhost:5173";
        r.headers.erase("authorization");
        const auto res = handler(r);
        EXPECT_EQ(res.status, 401);
        EXPECT_EQ(res.headers.at("Access-Control-Allow-Origin"), "http://localhost:5173");
    }
}

TEST(HeadlessGuard, PreflightNeedsAnAllowedOriginButNoToken) {
    const auto p = policy_on("127.0.0.1");
    hl::HeaderMap extra;
    auto r = request("localhost:8080", "OPTIONS");
    r.headers.erase("authorization");
    // Without an Origin an OPTIONS request is refused with reason origin, unlike the GET requests
    // above, and the missing token plays no part.
    auto refused = hl::check_request(p, r, extra);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403);
    EXPECT_EQ(refused->body, R"({"error":"forbidden","reason":"origin"})");

    r.headers["origin"] = "http://localhost:5173";
    // With the allowed origin the pre-flight is answered by the guard itself, still with no token:
    // 204, an empty body, the allowed methods and headers, and a Max-Age of 600 seconds.
    auto pre = hl::check_request(p, r, extra);
    ASSERT_TRUE(pre);
    EXPECT_EQ(pre->status, 204);
    EXPECT_EQ(pre->body, "");
    EXPECT_EQ(pre->headers.at("Access-Control-Allow-Methods"), "GET, POST");
    EXPECT_EQ(pre->headers.at("Access-Control-Allow-Headers"), "authorization, content-type");
    EXPECT_EQ(pre->headers.at("Access-Control-Max-Age"), "600");
    EXPECT_EQ(pre->headers.at("Access-Control-Allow-Origin"), "http://localhost:5173");
    EXPECT_EQ(pre->headers.at("Cache-Control"), "no-store");

    // A pre-flight for a foreign Host is refused before the origin is looked at.
    r.headers["host"] = "attacker.example:8080";
    auto host = hl::check_request(p, r, extra);
    ASSERT_TRUE(host);
    EXPECT_EQ(host->body, R"({"error":"forbidden","reason":"host"})");
}

TEST(HeadlessGuard, RouteOutcomesBecome404And500WithSecurityHeaders) {
    const auto p = policy_on("127.0.0.1");
    // A route returning nullopt becomes a JSON 404, so a route reports an unknown path by
    // returning nothing.
    const auto none = hl::make_guarded_handler(p, [](const hs::Request&) -> std::optional<hs::Response> {
        return std::nullopt;
    });
    const auto res404 = none(request("localhost:8080"));
    EXPECT_EQ(res404.status, 404);
    EXPECT_EQ(res404.body, R"({"error":"not found"})");
    EXPECT_EQ(res404.headers.at("X-Content-Type-Options"), "nosniff");

    const auto throws = hl::make_guarded_handler(p, [](const hs::Request&) -> std::optional<hs::Response> {
        throw std::runtime_error("boom");
    });
    // The exception becomes a generic 500 whose body leaves out the message; the message goes only
    // to stderr, captured here to check its exact form.
    testing::internal::CaptureStderr();
    const auto res500 = throws(request("localhost:8080"));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(res500.status, 500);
    EXPECT_EQ(res500.body, R"({"error":"internal"})");
    EXPECT_EQ(res500.headers.at("Cache-Control"), "no-store");
    EXPECT_EQ(err, "vesko: --serve route error: boom\n");
}

TEST(HeadlessJson, EscapeAndErrorBodies) {
    EXPECT_EQ(hs::json_escape(std::string("a\"b\\c\b\f\n\r\t\x01\x1f\xc3\xa9", 14)),
              "a\\\"b\\\\c\\b\\f\\n\\r\\t\\u0001\\u001f\xc3\xa9");
    EXPECT_EQ(hs::json_error_response(403, "forbidden", "host").body, R"({"error":"forbidden","reason":"host"})");
    // An empty reason leaves the reason field out rather than writing an empty one.
    EXPECT_EQ(hs::json_error_response(404, "not found", "").body, R"({"error":"not found"})");
    EXPECT_EQ(hs::json_error_response(404, "x", "").content_type, "application/json; charset=utf-8");
}

class TokenFile : public ::testing::Test {
protected:
    vt::TempDir dir;
    // Each call writes a new file t1, t2 and so on; chmod after the write sets the given mode
    // exactly, whatever umask applied when the file was created.
    std::filesystem::path file(const std::string& content, mode_t mode = 0600) {
        const auto p = dir / ("t" + std::to_string(++n_));
        vt::write_text(p, content);
        ::chmod(p.c_str(), mode);
        return p;
    }

private:
    int n_ = 0;
};

TEST_F(TokenFile, ReadsOneLineOrJsonAndRefusesTheRest) {
    const std::string t16 = "abcdefghijklmnop";
    struct Case {
        std::string content;
        std::optional<hl::TokenFileError> error;
        std::string token;
    };
    // A token file is either one line, trimmed of spaces and CR, or a JSON object with a string
    // token field. A second line, an inner space, a non-string or misnamed field, broken JSON,
    // blank content or a non-ASCII token gives no_usable_token, and 15 characters is too_short
    // while 16 is enough.
    const Case cases[] = {
        {t16 + "\n", std::nullopt, t16},
        {"\xEF\xBB\xBF  " + t16 + " \r\n", std::nullopt, t16},
        {R"({"token":")" + t16 + R"("})", std::nullopt, t16},
        {t16 + "\n" + t16 + "\n", hl::TokenFileError::no_usable_token, ""},
        {"abcdefgh ijklmnopq", hl::TokenFileError::no_usable_token, ""},
        {R"({"token":1234567890123456789})", hl::TokenFileError::no_usable_token, ""},
        {R"({"tok":"abcdefghijklmnopq"})", hl::TokenFileError::no_usable_token, ""},
        {"{not json", hl::TokenFileError::no_usable_token, ""},
        {"   \n", hl::TokenFileError::no_usable_token, ""},
        {"abcdefghijklmno", hl::TokenFileError::too_short, ""},
        {R"({"token":"short"})", hl::TokenFileError::too_short, ""},
        {R"({"token":"abcdefgh\u00e9ijklmnop"})", hl::TokenFileError::no_usable_token, ""},
        {std::string(65537, 'a'), hl::TokenFileError::no_usable_token, ""},
    };
    for (const auto& c : cases) {
        const auto got = hl::read_token_file(file(c.content));
        if (c.error) {
            // substr(0, 40) keeps the 64 KiB cases from flooding the failure output.
            ASSERT_FALSE(got) << c.content.substr(0, 40);
            EXPECT_EQ(got.error(), *c.error) << c.content.substr(0, 40);
        } else {
            ASSERT_TRUE(got) << c.content.substr(0, 40);
            EXPECT_EQ(*got, c.token);
        }
    }
    // 65536 bytes is the largest file read: the case above with 65537 is refused, and this one is
    // returned whole.
    const auto max = hl::read_token_file(file(std::string(65536, 'a')));
    ASSERT_TRUE(max);
    EXPECT_EQ(max->size(), 65536u);
}

TEST_F(TokenFile, RefusesFilesOthersCanReadMissingFilesAndDirectories) {
    // Any group or other permission bit makes the file not_private, even a read-only bit such as
    // 0640.
    const auto open = hl::read_token_file(file("abcdefghijklmnopq", 0644));
    ASSERT_FALSE(open);
    EXPECT_EQ(open.error(), hl::TokenFileError::not_private);
    const auto group = hl::read_token_file(file("abcdefghijklmnopq", 0640));
    ASSERT_FALSE(group);
    EXPECT_EQ(group.error(), hl::TokenFileError::not_private);
    const auto missing = hl::read_token_file(dir / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), hl::TokenFileError::not_found);
    // A directory exists but cannot be read as a token, which gives unreadable rather than
    // not_found.
    const auto folder = hl::read_token_file(dir.path());
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error(), hl::TokenFileError::unreadable);
}

TEST_F(TokenFile, GeneratedTokenAndRecordFile) {
    // Generated tokens are 64 lowercase hex characters, and two calls give different ones.
    const std::string a = hl::generate_token();
    const std::string b = hl::generate_token();
    ASSERT_EQ(a.size(), 64u);
    EXPECT_NE(a, b);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);

    const auto path = dir / "headless" / "serve-1234.token";
    std::error_code ec;
    // The headless directory does not exist yet, so the writer must create it. The record is
    // written as one JSON line with its keys in alphabetical order and mode 0600.
    ASSERT_TRUE(hl::write_token_file(path, {a, "127.0.0.1", 1234, 42, "2026-01-02T03:04:05Z"}, ec));
    EXPECT_FALSE(ec);
    EXPECT_EQ(vt::read_text(path), R"({"created_at":"2026-01-02T03:04:05Z","host":"127.0.0.1","pid":42,"port":1234,"token":")" +
                                       a + "\"}\n");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The file it writes is one the reader accepts.
    EXPECT_EQ(hl::read_token_file(path).value_or(""), a);
    // The timestamp is 20 characters ending in Z, the form YYYY-MM-DDTHH:MM:SSZ.
    const std::string ts = hl::utc_timestamp();
    EXPECT_EQ(ts.size(), 20u);
    EXPECT_EQ(ts.back(), 'Z');
}

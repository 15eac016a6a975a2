// OAuth for remote MCP servers: the encoders and keys, the credentials file,
// the loopback callback server over real sockets, and the whole login and
// renewal against an authorization server written on the MCP SDK's auth
// router (tests/support/oauth_server.mjs), with curl as the browser.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/tool_dispatcher.hpp"
#include "mcp/mcp_tools.hpp"
#include "mcp/oauth.hpp"
#include "node_server.hpp"
#include "oauth_server.hpp"
#include "run_command.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace oa = vesko::mcp_oauth;
using nlohmann::json;
using nlohmann::ordered_json;
namespace vt = vesko::testing;

// Wall-clock milliseconds since the epoch; the cases below build "expiresAt" from it, so now_ms()
// + 600000 is ten minutes ahead.
std::uint64_t now_ms() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// Returns only the permission bits (for example 0600), so a mode can be compared directly with an
// octal literal; a failed stat gives 0, which fails any owner-only expectation.
unsigned file_mode(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
}

TEST(OAuthText, EncodersSplittersAndUrls) {
    // Unreserved characters (letters, digits, "~", "-", ".", "_") stay as they are, while space
    // and "/" are escaped.
    EXPECT_EQ(oa::percent_encode("a b/c~d-e._"), "a%20b%2Fc~d-e._");
    EXPECT_EQ(oa::form_encode({{"grant_type", "refresh_token"}, {"x y", "1&2"}}), "grant_type=refresh_token&x%20y=1%262");
    // Decoding is form-style: a bare "+" becomes a space, while the escape %2B yields a literal
    // "+".
    EXPECT_EQ(oa::percent_decode("a%2Bb+c"), "a+b c");
    // Malformed escapes, such as a non-hex pair or a trailing "%4", are copied through unchanged
    // rather than rejected.
    EXPECT_EQ(oa::percent_decode("%zz%4"), "%zz%4");
    struct UrlCase {
        const char* url;
        const char* origin;
        const char* path;
    };
    for (const UrlCase& c : {UrlCase{"https://h:8443/mcp/v1/", "https://h:8443", "/mcp/v1"},
                             UrlCase{"https://h", "https://h", ""}, UrlCase{"https://h///", "https://h", ""},
                             UrlCase{"no-scheme/x", "", ""}, UrlCase{"ab", "", ""}}) {
        EXPECT_EQ(oa::url_origin(c.url), c.origin) << c.url;
        EXPECT_EQ(oa::url_path(c.url), c.path) << c.url;
    }
    // The expected query order is response_type, client_id, redirect_uri, code_challenge,
    // code_challenge_method=S256, state, resource. The redirect URI and the resource are
    // percent-encoded, and the empty final argument adds no parameter.
    EXPECT_EQ(oa::authorize_url("https://a/authorize", "c", "http://localhost:1/callback", "ch", "st",
                                "https://s/mcp", ""),
              "https://a/authorize?response_type=code&client_id=c&redirect_uri=http%3A%2F%2Flocalhost%3A1%2Fcallback"
              "&code_challenge=ch&code_challenge_method=S256&state=st&resource=https%3A%2F%2Fs%2Fmcp");
    // An endpoint that already has a query gets "&" rather than a second "?". rfind(prefix, 0) ==
    // 0 is a starts-with check.
    EXPECT_EQ(oa::authorize_url("https://a/authorize?x=1", "c", "r", "ch", "st", "", "").rfind(
                  "https://a/authorize?x=1&response_type=code", 0),
              0u);
    for (const auto& [url, ok] : std::vector<std::pair<std::string, bool>>{{"https://idp.example/authorize", true},
                                                                          {"HTTPS://idp.example/a", true},
                                                                          {"http://127.0.0.1:9/token", true},
                                                                          {"http://localhost/token", true},
                                                                          {"http://idp.example/token", false},
                                                                          {"file:///etc/passwd", false},
                                                                          {"javascript:alert(1)", false},
                                                                          {"http://127.0.0.1.evil.example/", false}}) {
        EXPECT_EQ(oa::secure_or_loopback_url(url), ok) << url;
    }
}

TEST(OAuthText, KeysPkceAndState) {
    // The key is the server name, "|", then 16 hex characters. The inequalities show that a header
    // value, the case of a header name, and the transport type each change the digest.
    const std::string k1 = oa::entry_key("srv", "http", "https://s/mcp", oa::headers_to_json({{"X-Team", "a"}}));
    EXPECT_EQ(k1.rfind("srv|", 0), 0u);
    EXPECT_EQ(k1.size(), 4u + 16u);
    EXPECT_NE(k1, oa::entry_key("srv", "http", "https://s/mcp", oa::headers_to_json({{"X-Team", "b"}})));
    EXPECT_NE(k1, oa::entry_key("srv", "http", "https://s/mcp", oa::headers_to_json({{"x-team", "a"}})));
    EXPECT_NE(k1, oa::entry_key("srv", "sse", "https://s/mcp", oa::headers_to_json({{"X-Team", "a"}})));
    // The fingerprint digest, computed independently.
    const auto py = vt::run_command(
        "python3 -c 'import hashlib,sys; print(hashlib.sha256(b\"{\\\"type\\\":\\\"http\\\",\\\"url\\\":\\\"https://s/mcp\\\","
        "\\\"headers\\\":{\\\"X-Team\\\":\\\"a\\\"}}\").hexdigest()[:16])'");
    // ASSERT rather than EXPECT, because the comparison below is meaningless without python's
    // output.
    ASSERT_EQ(py.status, 0);
    // Python hashes the compact JSON {"type","url","headers"} in that member order. Any change to
    // how the fingerprint is serialized therefore changes every stored key.
    EXPECT_EQ(k1, "srv|" + py.out.substr(0, 16));

    // The challenge is 43 characters because 32 SHA-256 bytes in unpadded base64url take
    // ceil(32*4/3) = 43 characters.
    const oa::Pkce p = oa::make_pkce();
    ASSERT_EQ(p.verifier.size(), 64u);
    ASSERT_EQ(p.challenge.size(), 43u);
    // The verifier can be spliced into the python bytes literal because its alphabet, checked
    // below, holds no quote or backslash.
    const auto check = vt::run_command("python3 -c 'import hashlib,base64; print(base64.urlsafe_b64encode("
                                       "hashlib.sha256(b\"" + p.verifier + "\").digest()).decode().rstrip(\"=\"))'");
    // Python's print appends a newline, hence the "\n".
    EXPECT_EQ(check.out, p.challenge + "\n");
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";
    // A long draw makes any character from outside the allowed 66 likely to appear if the
    // generator can produce one.
    const std::string s = oa::random_string(4000);
    EXPECT_EQ(s.find_first_not_of(alphabet), std::string::npos);
    EXPECT_NE(oa::random_string(32), oa::random_string(32));
}

TEST(OAuthCredentials, SavesMergeOwnerOnlyAndNeverDropAnUnreadableFile) {
    vt::TempDir dir;
    const fs::path file = dir / ".credentials.json";
    // The file is seeded with an unrelated top-level member, another entry with a clientSecret,
    // and mode 0644. This lets the test see that saving merges and narrows the mode to 0600.
    vt::write_text(file, R"({"other":1,"mcpOAuth":{"b|1":{"accessToken":"keep","clientSecret":"s"}}})");
    ::chmod(file.c_str(), 0644);
    ordered_json e = ordered_json::object();
    e["serverName"] = "a";
    e["accessToken"] = "t1";
    e["expiresAt"] = 5;
    ASSERT_TRUE(oa::save_entry(file, "a|1", e).ok);
    EXPECT_EQ(file_mode(file), 0600u);
    // The refreshed triple is access token, refresh token and expiry. The entry's other members,
    // such as clientSecret, are kept.
    ASSERT_TRUE(oa::save_refreshed_tokens(file, "b|1", {"t2", "r2", 7}).ok);
    const auto doc = json::parse(vt::read_text(file));
    EXPECT_EQ(doc["other"], 1);
    EXPECT_EQ(doc["mcpOAuth"]["a|1"]["accessToken"], "t1");
    EXPECT_EQ(doc["mcpOAuth"]["b|1"]["accessToken"], "t2");
    EXPECT_EQ(doc["mcpOAuth"]["b|1"]["clientSecret"], "s");  // a member the renewal does not name stays
    // No space anywhere means the file is written without indentation.
    EXPECT_EQ(vt::read_text(file).find(' '), std::string::npos);  // compact
    const auto loaded = oa::load_entry(file, "b|1");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->refresh_token, "r2");
    EXPECT_EQ(loaded->expires_at, 7u);
    EXPECT_EQ(loaded->client_secret, "s");

    // A file that does not hold an object is read as empty and never replaced.
    for (const std::string bad : {"[1,2]", "{not json"}) {
        // For an array or unparsable text, the load finds nothing and the save refuses with "not
        // overwritten", so the bytes on disk stay exactly as written.
        vt::write_text(file, bad);
        EXPECT_FALSE(oa::load_entry(file, "a|1"));
        const auto r = oa::save_entry(file, "a|1", e);
        EXPECT_FALSE(r.ok);
        EXPECT_NE(r.error.find("not overwritten"), std::string::npos) << r.error;
        EXPECT_EQ(vt::read_text(file), bad);
    }
}

// bearer_token sends a stored token as is unless it is inside the five-minute renewal window, in
// which case it must first renew.
TEST(OAuthCredentials, BearerRenewsOnlyInsideTheLastFiveMinutes) {
    vt::TempDir dir;
    const fs::path file = dir / ".credentials.json";
    const oa::Headers headers;
    // "no-scheme" has no origin, so any renewal fails with "no token endpoint". Each case
    // therefore shows whether bearer_token sends the stored token without renewing.
    const std::string key = oa::entry_key("s", "http", "no-scheme", oa::headers_to_json(headers));
    struct Case {
        const char* name;
        std::string access;
        std::string refresh;
        std::uint64_t expires_at;
        bool sent;
    };
    // Renewal cannot succeed here (the URL has no origin, so "no token
    // endpoint"): a token that needs renewal is never sent.
    const Case cases[] = {
        {"no expiry", "a", "", 0, true},
        {"ten minutes left", "a", "r", now_ms() + 600000, true},
        {"four minutes left", "a", "r", now_ms() + 240000, false},
        {"expired without refresh token", "a", "", now_ms() - 1, false},
        {"empty access token", "", "r", 0, false},
    };
    // Expiry 0 means no expiry, so the token is sent. 600000 ms left is outside the 300000 ms
    // window, so it is sent. 240000 ms is inside it, the renewal fails and nothing is sent. An
    // empty access token is never sent.
    for (const Case& c : cases) {
        ordered_json e = ordered_json::object();
        e["accessToken"] = c.access;
        e["refreshToken"] = c.refresh;
        e["expiresAt"] = c.expires_at;
        // Removing the file first makes the entry hold only this case's members.
        std::filesystem::remove(file);
        ASSERT_TRUE(oa::save_entry(file, key, e).ok);
        const auto b = oa::bearer_token("s", "http", "no-scheme", headers, file);
        EXPECT_EQ(b.has_value(), c.sent) << c.name;
        if (c.sent) {
            EXPECT_EQ(*b, "Bearer a") << c.name;
        }
    }
    // The two refresh failures are told apart: an entry whose URL yields no endpoint, and a key
    // with no entry at all.
    EXPECT_EQ(oa::refresh_stored_tokens(file, key, "no-scheme").error, "no token endpoint");
    EXPECT_EQ(oa::refresh_stored_tokens(file, "absent", "x").error, "no stored entry");
    // Secrets never travel in clear off this machine.
    EXPECT_FALSE(oa::refresh_grant("http://idp.example/token", "r", "c", "s", "").tokens);
}

// Connects to the listener, sends `request` and returns the answer.
std::string send_to(std::uint16_t port, const std::string& request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connect returns a marker string that no expectation matches, so the test fails
    // instead of hanging.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return "connect failed";
    }
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    // The loop above reads until the peer closes, so this relies on the listener closing each
    // connection after its answer.
    return out;
}

TEST(OAuthCallback, AnswersEachCaseAndOnlyTheCallbackEndsTheWait) {
    struct Case {
        const char* query;
        const char* code;
        const char* error;
        const char* status;
    };
    // A provider error is reported even with the wrong state, with status 200. A missing query
    // counts as a state mismatch, and an empty code is its own error. A path that only starts with
    // "/callback" is still accepted, and its code is percent-decoded, so a%2Bb becomes a+b.
    const Case cases[] = {
        {"?code=abc&state=S", "abc", "", "200 OK"},
        {"?state=WRONG&error=access_denied", "", "provider returned error: access_denied", "200 OK"},
        {"?code=abc&state=WRONG", "", "state mismatch", "400 Bad Request"},
        {"", "", "state mismatch", "400 Bad Request"},
        {"?state=S&code=", "", "missing authorization code", "400 Bad Request"},
        {"XYZ?code=a%2Bb&state=S", "a+b", "", "200 OK"},
    };
    for (const Case& c : cases) {
        // A fresh listener for each case, since a callback ends its wait.
        oa::LoopbackListener listener;
        ASSERT_NE(listener.port(), 0);
        std::string favicon, answer;
        // The favicon request goes first. It must get a 404 without ending the wait, so only the
        // later callback decides the result.
        std::thread browser([&] {
            favicon = send_to(listener.port(), "GET /favicon.ico HTTP/1.1\r\nHost: x\r\n\r\n");
            answer = send_to(listener.port(), std::string("GET /callback") + c.query + " HTTP/1.1\r\nHost: x\r\n\r\n");
        });
        // The 20 s timeout is only an upper bound; a passing case returns as soon as the callback
        // arrives.
        const auto r = oa::wait_for_callback(listener, "S", 20000);
        browser.join();
        EXPECT_EQ(r.code, c.code) << c.query;
        EXPECT_EQ(r.error, c.error) << c.query;
        EXPECT_EQ(favicon.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << favicon;
        EXPECT_EQ(answer.rfind(std::string("HTTP/1.1 ") + c.status + "\r\nContent-Type: text/html\r\n", 0), 0u)
            << answer;
    }
    oa::LoopbackListener listener;
    // With a zero timeout and no client, the wait returns the timeout error at once.
    EXPECT_EQ(oa::wait_for_callback(listener, "S", 0).error, "timed out waiting for the browser callback");
}

TEST(OAuthCallback, AClientThatSendsNothingDoesNotHoldTheWait) {
    oa::LoopbackListener listener;
    ASSERT_NE(listener.port(), 0);
    // Connected first, silent, and kept open until the wait has returned.
    const int quiet = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(listener.port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The connect completes against the listen backlog before any accept, so the silent client is
    // already queued when the wait starts.
    ASSERT_EQ(::connect(quiet, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    std::string answer;
    std::thread browser([&] {
        // The delay makes sure the wait is already underway, with the quiet connection pending,
        // before the real callback arrives.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        answer = send_to(listener.port(), "GET /callback?code=c1&state=S HTTP/1.1\r\n\r\n");
    });
    // If the wait blocked reading the silent connection, the callback would sit unread until the
    // 30 s limit and the code would be empty.
    const auto r = oa::wait_for_callback(listener, "S", 30000);
    browser.join();
    ::close(quiet);
    EXPECT_EQ(r.code, "c1") << r.error;
}

// curl stands in for the browser: it follows the authorization redirect to
// the loopback callback.
void curl_browser(const std::string& url) {
    // Detached so login is not blocked while curl runs. -L follows the authorization redirect to
    // the loopback callback, and --max-time bounds how long the thread lives.
    std::thread([url] { vt::run_command("curl -s -L --max-time 20 " + vt::sh_quote(url) + " >/dev/null"); }).detach();
}

TEST(OAuthLogin, RegistersAuthorizesExchangesStoresAndRenews) {
    // A 60-second token lifetime is under the five-minute window, so the first bearer look-up must
    // renew.
    vt::AuthServer server("60");  // one minute: every look-up renews
    vt::TempDir dir;
    oa::LoginOptions o;
    o.server_name = "remote";
    o.transport_type = "http";
    o.url = server.origin() + "/mcp";
    o.headers = {{"X-Team", "blue"}};
    o.credentials_path = dir / ".credentials.json";
    o.open_browser = curl_browser;
    o.callback_timeout_ms = 20000;
    const auto r = oa::login(o);
    ASSERT_TRUE(r.ok) << r.error;
    // One registration, one authorization and one code exchange per login.
    EXPECT_EQ(server.count("/register"), 1u);
    EXPECT_EQ(server.count("/authorize"), 1u);
    EXPECT_EQ(server.count("/token", "authorization_code"), 1u);
    EXPECT_EQ(file_mode(o.credentials_path), 0600u);

    const std::string key = oa::entry_key("remote", "http", o.url, oa::headers_to_json(o.headers));
    const auto doc = ordered_json::parse(vt::read_text(o.credentials_path));
    const auto& entry = doc["mcpOAuth"][key];
    std::vector<std::string> members;
    for (auto it = entry.begin(); it != entry.end(); ++it) members.push_back(it.key());
    // ordered_json keeps insertion order, so this checks both the exact set of members and their
    // order. No clientSecret is stored here.
    EXPECT_EQ(members, (std::vector<std::string>{"serverName", "serverUrl", "accessToken", "refreshToken", "expiresAt",
                                                 "clientId", "discoveryState"}));
    EXPECT_EQ(entry["discoveryState"]["authorizationServerUrl"], server.origin());
    const std::string first_access = entry["accessToken"];
    const std::string first_refresh = entry["refreshToken"];

    // Less than five minutes left: the look-up renews with the refresh grant
    // (the resource is the whole server URL) and stores the new pair.
    const auto bearer = oa::bearer_token("remote", "http", o.url, o.headers, o.credentials_path);
    // The look-up renews because the token expires within five minutes.
    ASSERT_TRUE(bearer);
    // The renewed access token differs from the one the login stored.
    EXPECT_NE(*bearer, "Bearer " + first_access);
    EXPECT_EQ(server.count("/token", "refresh_token"), 1u);
    // The refresh request must carry the full server URL as the resource and the refresh token
    // from the login.
    for (const auto& req : server.requests()) {
        if (req["path"] == "/token" && req["body"].value("grant_type", "") == "refresh_token") {
            EXPECT_EQ(req["body"]["resource"], o.url);
            EXPECT_EQ(req["body"]["refresh_token"], first_refresh);
        }
    }
    // The stored entry must match the bearer just sent, and its refresh token must have been
    // rotated.
    const auto renewed = oa::load_entry(o.credentials_path, key);
    ASSERT_TRUE(renewed);
    EXPECT_EQ("Bearer " + renewed->access_token, *bearer);
    EXPECT_NE(renewed->refresh_token, first_refresh);

    // A later login reuses the stored client id: no second registration.
    o.callback_timeout_ms = 1500;
    // A browser hook that does nothing makes the second login time out after 1.5 s. The register
    // count staying at 1 shows that the stored clientId was reused.
    o.open_browser = [](const std::string&) {};
    EXPECT_EQ(oa::login(o).error, "timed out waiting for the browser callback");
    EXPECT_EQ(server.count("/register"), 1u);
}

TEST(OAuthLogin, RedirectingTokenEndpointIsNotFollowed) {
    vt::AuthServer server("3600");
    // The endpoint answers with a 307. The refresh grant must report that status instead of
    // following the redirect.
    const auto r = oa::refresh_grant(server.origin() + "/token-redirect", "secret-refresh", "c", "secret-client", "");
    EXPECT_FALSE(r.tokens);
    EXPECT_EQ(r.error, "token endpoint HTTP 307");
    EXPECT_EQ(server.count("/token-redirect"), 1u);
    EXPECT_EQ(server.count("/token"), 0u);  // the form was not re-sent to the redirect target
}

// A configured remote server gets the stored bearer as its "Authorization"
// header; without one it is refused by the server.
TEST(OAuthBearer, StoredTokenIsSentToTheServer) {
    vt::TempDir dir;
    // The node script reads its port from PORT, which is presumably how NodeServer passes this
    // free port.
    const int port = vt::free_port();
    const fs::path script = dir / "mcp.js";
    std::ofstream(script) << R"JS(
const http = require('http');
http.createServer((q, s) => {
  let body = '';
  q.on('data', c => body += c);
  q.on('end', () => {
    const json = (code, v) => { s.writeHead(code, {'Content-Type': 'application/json'}); s.end(JSON.stringify(v)); };
    if (q.url !== '/mcp') return json(404, {});
    if (q.headers.authorization !== 'Bearer good') return json(401, {error: 'unauthorized'});
    const m = JSON.parse(body);
    if (m.id === undefined) { s.writeHead(202); return s.end(); }
    json(200, {jsonrpc: '2.0', id: m.id, result: m.method === 'tools/list' ? {tools: [{name: 't'}]} : {}});
  });
}).listen(Number(process.env.PORT), '127.0.0.1');
)JS";
    // The script answers 401 to any request without "Bearer good". Notifications, which carry no
    // id, get 202 with no body.
    vt::NodeServer server({script.string()}, port);
    const std::string url = server.url("/mcp");
    // Credentials are saved below at dir/.credentials.json. The test expects McpTools to find them
    // through this config directory.
    vt::ScopedEnv config("VESKO_CONFIG_DIR", dir.str().c_str());
    vesko::mcp_client::McpTools without;
    // No entry is stored yet, so the connect has no bearer to send and the server's 401 surfaces
    // as the error.
    without.connect_all({}, {vesko::mcp_config::RemoteServerConfig{"srv", url, {}, {}}}, {}, 10000);
    ASSERT_EQ(without.errors().size(), 1u);
    EXPECT_EQ(without.errors()[0], "srv: mcp: http status 401");
    ordered_json e = ordered_json::object();
    e["accessToken"] = "good";
    // The key must be built from the same name, the "http" transport, the URL and the empty
    // headers that the remote config yields. Otherwise the connect would look under a different
    // key.
    ASSERT_TRUE(oa::save_entry(dir / ".credentials.json", oa::entry_key("srv", "http", url, oa::headers_to_json({})), e).ok);
    vesko::mcp_client::McpTools with;
    with.connect_all({}, {vesko::mcp_config::RemoteServerConfig{"srv", url, {}, {}}}, {}, 10000);
    // errors()[0] is only streamed when the assertion fails, that is, when the list is not empty.
    ASSERT_TRUE(with.errors().empty()) << with.errors()[0];
    ASSERT_EQ(with.clients().size(), 1u);
    EXPECT_EQ(with.clients()[0]->tools().size(), 1u);
}

// The access token a session connected with runs out while the session
// goes on: the server refuses the next call with 401, and the call connects
// again with the stored token renewed through the refresh grant, instead of
// failing for the rest of the session.
TEST(OAuthBearer, ATokenThatRunsOutMidSessionIsRenewedOnTheNextConnect) {
    vt::TempDir dir;
    const int port = vt::free_port();
    const fs::path script = dir / "mcp.js";
    // /expire stops the server accepting tok1. /token accepts only refresh_token=r1 and rotates to
    // tok2/r2. Discovery is served from the same origin's well-known path.
    std::ofstream(script) << R"JS(
const http = require('http');
let current = 'tok1';
http.createServer((q, s) => {
  let body = '';
  q.on('data', c => body += c);
  q.on('end', () => {
    const json = (code, v) => { s.writeHead(code, {'Content-Type': 'application/json'}); s.end(JSON.stringify(v)); };
    const origin = 'http://127.0.0.1:' + process.env.PORT;
    if (q.url === '/.well-known/oauth-authorization-server') return json(200, {token_endpoint: origin + '/token'});
    if (q.url === '/expire') { current = 'none'; return json(200, {}); }
    if (q.url === '/token') {
      if (!body.includes('refresh_token=r1')) return json(400, {error: 'invalid_grant'});
      current = 'tok2';
      return json(200, {access_token: 'tok2', refresh_token: 'r2', expires_in: 3600});
    }
    if (q.url !== '/mcp') return json(404, {});
    if (q.headers.authorization !== 'Bearer ' + current) return json(401, {error: 'unauthorized'});
    const m = JSON.parse(body);
    if (m.id === undefined) { s.writeHead(202); return s.end(); }
    const result = m.method === 'tools/list' ? {tools: [{name: 'whoami'}]}
                 : m.method === 'tools/call' ? {content: [{type: 'text', text: 'token ' + current}]} : {};
    json(200, {jsonrpc: '2.0', id: m.id, result});
  });
}).listen(Number(process.env.PORT), '127.0.0.1');
)JS";
    vt::NodeServer server({script.string()}, port);
    const std::string url = server.url("/mcp");
    vt::ScopedEnv config("VESKO_CONFIG_DIR", dir.str().c_str());
    const fs::path creds = dir / ".credentials.json";
    const std::string key = oa::entry_key("srv", "http", url, oa::headers_to_json({}));
    ordered_json e = ordered_json::object();
    e["accessToken"] = "tok1";
    e["refreshToken"] = "r1";
    // With expiry an hour ahead, the first connect sends tok1 without renewing.
    e["expiresAt"] = now_ms() + 3600000;
    ASSERT_TRUE(oa::save_entry(creds, key, e).ok);

    vesko::mcp_client::McpTools tools;
    tools.connect_all({}, {vesko::mcp_config::RemoteServerConfig{"srv", url, {}, {}}}, {}, 10000);
    ASSERT_TRUE(tools.errors().empty()) << tools.errors()[0];
    vesko_agent::ToolDispatcher d;
    // Installing registers each server tool under "mcp__<server>__<tool>".
    tools.install(d);
    auto first = d.call_mcp_tool("mcp__srv__whoami", "{}");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->content, "token tok1");

    // The hour passes: the server no longer takes tok1, and the stored expiry
    // is behind us.
    ASSERT_EQ(vt::run_command("curl -s -o /dev/null '" + server.url("/expire") + "'").status, 0);
    // Expiry is moved into the past so that the reconnect after the 401 renews through the refresh
    // grant.
    e["expiresAt"] = now_ms() - 1000;
    ASSERT_TRUE(oa::save_entry(creds, key, e).ok);
    // This call gets a 401 with tok1 and must reconnect with the renewed tok2.
    auto later = d.call_mcp_tool("mcp__srv__whoami", "{}");
    ASSERT_TRUE(later);
    EXPECT_FALSE(later->is_error) << later->content;
    EXPECT_EQ(later->content, "token tok2");
    const auto renewed = oa::load_entry(creds, key);
    ASSERT_TRUE(renewed);
    EXPECT_EQ(renewed->access_token, "tok2");
    EXPECT_EQ(renewed->refresh_token, "r2");
    // Sessions are closed before the node server is torn down at the end of scope.
    tools.close_all();
}

TEST(OAuthLogin, InvalidServerUrlFailsBeforeAnyTraffic) {
    oa::LoginOptions o;
    o.server_name = "x";
    o.url = "not a url";
    // Any browser launch fails the test, showing that the URL is rejected before authorization
    // starts.
    o.open_browser = [](const std::string&) { ADD_FAILURE() << "no browser for an invalid url"; };
    EXPECT_EQ(oa::login(o).error, "invalid server url");
}

}  // namespace

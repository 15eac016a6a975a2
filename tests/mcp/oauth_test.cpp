// Stored OAuth tokens of remote MCP servers against an authorization server
// and an MCP endpoint on loopback (a node script): the bearer sent, renewal
// shortly before expiry, a redirecting token endpoint refused, and a
// credentials file that does not parse left as it is.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mcp/mcp_tools.hpp"
#include "mcp/oauth_credentials.hpp"
#include "mcp/oauth_login.hpp"
#include "os/loopback.hpp"
#include "node_server.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace oa = vesko::mcp_oauth;
using nlohmann::json;
using vesko::testing::NodeServer;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::uint64_t now_ms() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

std::vector<json> log_lines(const fs::path& p) {
    std::vector<json> out;
    std::ifstream in(p);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(json::parse(line));
    return out;
}

class OAuth : public ::testing::Test {
protected:
    vesko::testing::TempDir dir;
    fs::path creds, log;
    int port = 0;
    std::unique_ptr<NodeServer> server;
    std::string base;
    fs::path script_;

    void SetUp() override {
        creds = dir / ".credentials.json";
        log = dir / "requests.log";
        port = vesko::testing::free_port();
        base = "http://127.0.0.1:" + std::to_string(port);
        const fs::path script = dir / "auth.js";
        std::ofstream(script) << R"JS(
const http = require('http'); const fs = require('fs');
const [logFile, port, mode] = [process.argv[2], Number(process.env.PORT), process.argv[3] || ''];
const base = 'http://127.0.0.1:' + port;
http.createServer((q, s) => {
  let body = '';
  q.on('data', c => body += c);
  q.on('end', () => {
    fs.appendFileSync(logFile, JSON.stringify({method: q.method, url: q.url, auth: q.headers.authorization || '', body}) + '\n');
    const json = (code, v) => { s.writeHead(code, {'Content-Type': 'application/json'}); s.end(JSON.stringify(v)); };
    if (q.url === '/.well-known/oauth-authorization-server') {
      if (mode === 'evil') return json(200, {authorization_endpoint: 'file:///etc/passwd', registration_endpoint: base + '/register'});
      return json(200, {token_endpoint: base + '/token', registration_endpoint: base + '/register'});
    }
    if (q.url === '/register') return json(201, {client_id: 'c1'});
    if (q.url === '/.well-known/oauth-authorization-server/r') return json(200, {token_endpoint: base + '/redirect-token'});
    if (q.url === '/token') return json(200, {access_token: 'new-access', expires_in: 120});
    if (q.url === '/redirect-token') { s.writeHead(307, {Location: base + '/token'}); return s.end(); }
    if (q.url === '/mcp') {
      if (q.headers.authorization !== 'Bearer good') return json(401, {error: 'unauthorized'});
      const m = JSON.parse(body);
      if (m.id === undefined) { s.writeHead(202); return s.end(); }
      const result = m.method === 'tools/list' ? {tools: [{name: 't'}]} : {};
      return json(200, {jsonrpc: '2.0', id: m.id, result});
    }
    json(404, {});
  });
}).listen(port, '127.0.0.1');
)JS";
        server = std::make_unique<NodeServer>(std::vector<std::string>{script.string(), log.string()}, port);
        script_ = script;
    }

    std::string key_for(const std::string& url) { return oa::entry_key("srv", "http", url, oa::headers_to_json({})); }
    void store(const std::string& key, const json& entry) {
        std::ofstream(creds) << json{{"other", 1}, {"mcpOAuth", {{"someone|0000000000000000", {{"accessToken", "theirs"}}}, {key, entry}}}}.dump();
        ::chmod(creds.c_str(), 0644);
    }
};

TEST_F(OAuth, BearerRenewalAndRefusals) {
    const std::string url = base + "/mcp";
    const std::string key = key_for(url);
    EXPECT_EQ(key.substr(0, 4), "srv|");
    EXPECT_EQ(key.size(), 20u);
    // A token without a known expiry is sent as it is; the file is made private.
    store(key, {{"accessToken", "good"}, {"expiresAt", 0}});
    EXPECT_EQ(oa::bearer_token("srv", "http", url, {}, creds.string()).value_or(""), "Bearer good");
    struct stat st {};
    ::stat(creds.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Another header set is another entry.
    EXPECT_FALSE(oa::bearer_token("srv", "http", url, {{"X", "1"}}, creds.string()));

    // Less than five minutes left: renewed through the discovered endpoint;
    // the old refresh token stays when the answer has none.
    store(key, {{"accessToken", "old"}, {"refreshToken", "r1"}, {"expiresAt", now_ms() + 299000}, {"clientId", "cid"},
                {"clientSecret", "sec"}, {"discoveryState", {{"authorizationServerUrl", base}}}});
    EXPECT_EQ(oa::bearer_token("srv", "http", url, {}, creds.string()).value_or(""), "Bearer new-access");
    const json doc = json::parse(slurp(creds));
    EXPECT_EQ(doc["other"], 1);
    EXPECT_EQ(doc["mcpOAuth"]["someone|0000000000000000"]["accessToken"], "theirs");
    EXPECT_EQ(doc["mcpOAuth"][key]["accessToken"], "new-access");
    EXPECT_EQ(doc["mcpOAuth"][key]["refreshToken"], "r1");
    EXPECT_NEAR(static_cast<double>(doc["mcpOAuth"][key]["expiresAt"].get<std::uint64_t>()),
                static_cast<double>(now_ms() + 120000), 5000);
    bool posted = false;
    for (const auto& l : log_lines(log)) {
        if (l["url"] != "/token") continue;
        posted = true;
        EXPECT_EQ(l["body"], "grant_type=refresh_token&refresh_token=r1&resource=" + oa::percent_encode(url) +
                                 "&client_id=cid&client_secret=sec");
    }
    EXPECT_TRUE(posted);

    // Expired without a refresh token: nothing is sent.
    store(key, {{"accessToken", "stale"}, {"expiresAt", now_ms() - 1}});
    EXPECT_FALSE(oa::bearer_token("srv", "http", url, {}, creds.string()));

    // A token endpoint that redirects is not followed: the secrets stay put.
    fs::remove(log);
    store(key, {{"refreshToken", "r2"}, {"clientSecret", "sec"}, {"discoveryState", {{"authorizationServerUrl", base + "/r"}}}});
    const auto redirected = oa::refresh_stored_tokens(creds.string(), key, url);
    EXPECT_EQ(redirected.error, "token endpoint HTTP 307");
    for (const auto& l : log_lines(log)) EXPECT_NE(l["url"], "/token") << l.dump();
    EXPECT_EQ(oa::refresh_grant("http://example.com/token", "r", "", "", "").error, "token endpoint must use https");

    // A credentials file that does not parse is read as empty and never overwritten.
    std::ofstream(creds) << "{broken";
    EXPECT_FALSE(oa::load_entry(creds.string(), key));
    EXPECT_FALSE(oa::save_entry(creds.string(), key, {{"accessToken", "x"}}));
    EXPECT_FALSE(oa::save_refreshed_tokens(creds.string(), key, {"a", "b", 1}));
    EXPECT_EQ(slurp(creds), "{broken");

    EXPECT_EQ(oa::percent_encode("a b/~"), "a%20b%2F~");
    EXPECT_EQ(oa::url_origin("https://h:1/a/b/"), "https://h:1");
    EXPECT_EQ(oa::url_path("https://h:1/a/b/"), "/a/b");
    EXPECT_EQ(oa::url_path("https://h:1//"), "");
}

TEST_F(OAuth, StoredTokenIsSentToTheServer) {
    const std::string url = base + "/mcp";
    ::setenv("VESKO_CONFIG_DIR", dir.str().c_str(), 1);
    vesko::mcp_client::McpTools without;
    without.connect_all({}, {vesko::mcp_config::RemoteServerConfig{"srv", url, {}, {}}}, {}, 10000);
    ASSERT_EQ(without.errors().size(), 1u);
    EXPECT_EQ(without.errors()[0], "srv: mcp: http status 401");
    store(key_for(url), {{"accessToken", "good"}});
    vesko::mcp_client::McpTools with;
    with.connect_all({}, {vesko::mcp_config::RemoteServerConfig{"srv", url, {}, {}}}, {}, 10000);
    ::unsetenv("VESKO_CONFIG_DIR");
    EXPECT_TRUE(with.errors().empty()) << with.errors()[0];
    ASSERT_EQ(with.clients().size(), 1u);
    EXPECT_EQ(with.clients()[0]->tools().size(), 1u);
}

// Sends raw request bytes to the listener's port and returns the reply.
std::string send_raw(std::uint16_t port, const std::string& bytes, bool close_after_send = true) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return "connect failed";
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    std::string reply;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return reply;
}

TEST(OAuthCallback, AnswersAndResults) {
    struct Case {
        const char* name;
        std::string request;
        std::string code, error, status;
    };
    const std::vector<Case> cases = {
        {"code", "GET /callback?code=a%2Bb+c&state=S HTTP/1.1\r\n\r\n", "a+b c", "", "200 OK"},
        {"prefix path", "GET /callbackXYZ?state=S&code=k HTTP/1.1\r\n\r\n", "k", "", "200 OK"},
        {"provider error first", "GET /callback?state=wrong&error=access_denied HTTP/1.1\r\n\r\n", "",
         "provider returned error: access_denied", "200 OK"},
        {"state mismatch", "GET /callback?code=k&state=T HTTP/1.1\r\n\r\n", "", "state mismatch", "400 Bad Request"},
        {"no query", "GET /callback HTTP/1.1\r\n\r\n", "", "state mismatch", "400 Bad Request"},
        {"missing code", "GET /callback?state=S&code= HTTP/1.1\r\n\r\n", "", "missing authorization code", "400 Bad Request"},
    };
    bool first = true;
    for (const auto& c : cases) {
        vesko::os::LoopbackListener l;
        ASSERT_TRUE(l.open());
        auto waiting = std::async(std::launch::async, [&] { return oa::wait_for_callback(l, "S", 20000); });
        // A client that connects and sends nothing (dropped after a few
        // seconds), and a favicon request, do not end the wait.
        int silent = first ? ::socket(AF_INET, SOCK_STREAM, 0) : -1;
        first = false;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(l.port());
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (silent >= 0) ::connect(silent, reinterpret_cast<sockaddr*>(&a), sizeof a);
        EXPECT_NE(send_raw(l.port(), "GET /favicon.ico HTTP/1.1\r\n\r\n").find("404 Not Found"), std::string::npos);
        const std::string reply = send_raw(l.port(), c.request);
        if (silent >= 0) ::close(silent);
        ASSERT_EQ(waiting.wait_for(std::chrono::seconds(30)), std::future_status::ready) << c.name;
        const auto r = waiting.get();
        EXPECT_EQ(r.code, c.code) << c.name;
        EXPECT_EQ(r.error, c.error) << c.name;
        EXPECT_EQ(reply.rfind("HTTP/1.1 " + c.status, 0), 0u) << c.name << ": " << reply;
    }
    vesko::os::LoopbackListener l;
    ASSERT_TRUE(l.open());
    EXPECT_EQ(oa::wait_for_callback(l, "S", 0).error, "timed out waiting for the browser callback");
    vesko::os::LoopbackListener closed;
    EXPECT_EQ(oa::wait_for_callback(closed, "S", 1000).error, "callback server failed to bind");
    EXPECT_EQ(oa::percent_decode("%zz%4"), "%zz%4");
}

TEST(OAuthLogin, PkceStateAndAuthorizeUrl) {
    const auto p = oa::make_pkce();
    EXPECT_EQ(p.verifier.size(), 64u);
    EXPECT_EQ(p.challenge.size(), 43u);
    EXPECT_EQ(p.verifier.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~"),
              std::string::npos);
    EXPECT_EQ(p.challenge.find('='), std::string::npos);
    EXPECT_NE(oa::make_pkce().verifier, p.verifier);
    EXPECT_EQ(oa::random_string(32).size(), 32u);
    EXPECT_EQ(oa::authorize_url("https://a/auth?x=1", "c i", "http://localhost:9/callback", "ch", "st", "https://s/mcp", ""),
              "https://a/auth?x=1&response_type=code&client_id=c%20i&redirect_uri=http%3A%2F%2Flocalhost%3A9%2Fcallback"
              "&code_challenge=ch&code_challenge_method=S256&state=st&resource=https%3A%2F%2Fs%2Fmcp");
    EXPECT_EQ(oa::login({"s", "http", "no-scheme", {}, "", nullptr, 1000}).error, "invalid server url");
}

TEST_F(OAuth, LoginRefusesAForeignSchemeAndReportsAFailedSave) {
    // The authorization endpoint comes from the server's metadata: a file URL
    // is never opened.
    const int evil_port = vesko::testing::free_port();
    NodeServer evil({script_.string(), (dir / "evil.log").string(), "evil"}, evil_port);
    bool opened = false;
    oa::LoginOptions o;
    o.server_name = "srv";
    o.transport_type = "http";
    o.url = "http://127.0.0.1:" + std::to_string(evil_port) + "/mcp";
    o.credentials_path = creds.string();
    o.open_browser = [&](const std::string&) { opened = true; };
    o.callback_timeout_ms = 2000;
    EXPECT_EQ(oa::login(o).error, "authorization endpoint must use https: file:///etc/passwd");
    EXPECT_FALSE(opened);

    // A login whose tokens cannot be saved fails (here: no such directory).
    o.url = base + "/mcp";
    o.credentials_path = (dir / "missing-dir" / ".credentials.json").string();
    o.open_browser = [](const std::string& url) {
        // The browser: follow the authorize URL to the listener with a code.
        const auto redirect = oa::percent_decode(url.substr(url.find("redirect_uri=") + 13, url.find("&code_challenge") - url.find("redirect_uri=") - 13));
        const auto state = url.substr(url.find("&state=") + 7, 32);
        std::thread([redirect, state] {
            const auto port = static_cast<std::uint16_t>(std::stoi(redirect.substr(redirect.rfind(':') + 1)));
            send_raw(port, "GET /callback?code=abc&state=" + state + " HTTP/1.1\r\n\r\n");
        }).detach();
    };
    const auto r = oa::login(o);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error.rfind("failed to save credentials: ", 0), 0u) << r.error;
    // The same login with a writable path stores the tokens and the client id.
    o.credentials_path = creds.string();
    const auto ok = oa::login(o);
    EXPECT_TRUE(ok.ok) << ok.error;
    const auto entry = oa::load_entry(creds.string(), oa::entry_key("srv", "http", o.url, oa::headers_to_json({})));
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->access_token, "new-access");
    EXPECT_EQ(entry->client_id, "c1");
    EXPECT_EQ(entry->authorization_server_url, base);
}

}  // namespace

// Stored OAuth tokens of remote MCP servers against an authorization server
// and an MCP endpoint on loopback (a node script): the bearer sent, renewal
// shortly before expiry, a redirecting token endpoint refused, and a
// credentials file that does not parse left as it is.
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mcp/mcp_tools.hpp"
#include "mcp/oauth_credentials.hpp"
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

    void SetUp() override {
        creds = dir / ".credentials.json";
        log = dir / "requests.log";
        port = vesko::testing::free_port();
        base = "http://127.0.0.1:" + std::to_string(port);
        const fs::path script = dir / "auth.js";
        std::ofstream(script) << R"JS(
const http = require('http'); const fs = require('fs');
const [logFile, port] = [process.argv[2], Number(process.env.PORT)];
const base = 'http://127.0.0.1:' + port;
http.createServer((q, s) => {
  let body = '';
  q.on('data', c => body += c);
  q.on('end', () => {
    fs.appendFileSync(logFile, JSON.stringify({method: q.method, url: q.url, auth: q.headers.authorization || '', body}) + '\n');
    const json = (code, v) => { s.writeHead(code, {'Content-Type': 'application/json'}); s.end(JSON.stringify(v)); };
    if (q.url === '/.well-known/oauth-authorization-server') return json(200, {token_endpoint: base + '/token'});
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

}  // namespace

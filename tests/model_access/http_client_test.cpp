// One-shot HTTP requests against the scripted model server on loopback, the
// destination address policy, and the User-Agent text.
#include "model_access/http_client.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <strings.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "model_access/user_agent.hpp"
#include "base/address_policy.hpp"
#include "model_access/http_curl.hpp"
#include "model_server.hpp"
#include "temp_dir.hpp"
#include "test_util.hpp"

namespace vesko::http {
namespace {

using nlohmann::json;
using testing::ScriptedModelServer;
using Clock = std::chrono::steady_clock;

using vesko::testing::ms_since;

Request get(const std::string& url) {
    Request r;
    r.method = "GET";
    r.url = url;
    r.connect_timeout_ms = 5000;
    r.timeout_ms = 20000;
    return r;
}

TEST(UserAgent, ProductVersionAndDetail) {
    EXPECT_EQ(vesko_agent::user_agent_string("webfetch"), "vesko/0.1.0 (webfetch)");
    EXPECT_EQ(default_user_agent(), "vesko/0.1.0 (libcurl)");
    EXPECT_EQ(default_sse_user_agent(), "vesko/0.1.0 (libcurl-sse)");
}

TEST(HttpClient, ErrorNames) {
    const std::vector<std::pair<Error, const char*>> rows = {
        {Error::ok, "ok"}, {Error::invalid_url, "invalid_url"}, {Error::dns_failure, "dns_failure"},
        {Error::connect_failure, "connect_failure"}, {Error::tls_failure, "tls_failure"},
        {Error::send_failure, "send_failure"}, {Error::recv_failure, "recv_failure"},
        {Error::timeout, "timeout"}, {Error::too_many_redirects, "too_many_redirects"},
        {Error::body_too_large, "body_too_large"}, {Error::aborted_by_caller, "aborted_by_caller"},
        {Error::curl_init_failure, "curl_init_failure"}, {Error::invalid_header, "invalid_header"},
        {Error::serialize_error, "serialize_error"}, {Error::event_too_large, "event_too_large"},
        {static_cast<Error>(15), "unknown"},
        {static_cast<Error>(255), "unknown"}};
    for (const auto& [e, name] : rows) EXPECT_EQ(error_name(e), name);
}

// Four replies matched by path; the server logs every request it receives, so the test can check
// afterwards what actually went over the wire.
TEST(HttpClient, StatusHeadersBodyAndRequestAsSent) {
    ScriptedModelServer server(json{{"replies", json::array({
        {{"path", "/v1/echo"}, {"status", 200}, {"body", "hello body"}, {"headers", {{"x-reply", "yes"}}}},
        {{"path", "/v1/missing"}, {"status", 404}},
        {{"path", "/v1/put"}, {"body", "{}"}},
        {{"path", "/v1/custom-ua"}, {"body", "{}"}},
    })}});
    server.start();

    Request r = get(server.base_url() + "/v1/echo?q=1");
    r.method = "POST";
    r.body = "{\"k\":\"v\"}";
    r.headers = {{"Content-Type", "application/json"}, {"X-Trace", "abc"}};
    // request makes one exchange and returns an Expected: a Response for any HTTP status, or an
    // Error only when the exchange itself fails.
    auto resp = request(r);
    ASSERT_TRUE(resp.has_value()) << error_name(resp.error());
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body, "hello body");
    // Header lookup ignores letter case: the script set x-reply and the test asks for X-REPLY.
    EXPECT_EQ(resp->header("X-REPLY"), "yes");
    // The script gives no request-id, so the scripted server adds this header on its own.
    EXPECT_EQ(resp->header("request-id"), "req_scripted_1");
    EXPECT_EQ(resp->redirect_count, 0);
    // With no redirects the effective URL is the requested one, query string included.
    EXPECT_EQ(resp->effective_url, server.base_url() + "/v1/echo?q=1");

    // A 404 is a response, not an error.
    auto missing = request(get(server.base_url() + "/v1/missing"));
    ASSERT_TRUE(missing.has_value());
    EXPECT_EQ(missing->status, 404);
    EXPECT_NE(missing->body.find("not_found_error"), std::string::npos);

    Request put = get(server.base_url() + "/v1/put");
    put.method = "PUT";  // empty body, still sent as a body of length 0
    ASSERT_TRUE(request(put).has_value());

    Request ua = get(server.base_url() + "/v1/custom-ua");
    // A caller's User-Agent, in any letter case, replaces the default instead of being sent beside
    // it; the loop below counts the copies that arrived.
    ua.headers = {{"user-AGENT", "probe/2"}};
    ASSERT_TRUE(request(ua).has_value());

    auto reqs = server.requests();
    // Four requests were made, so the log must hold exactly four, in the order they were sent.
    ASSERT_EQ(reqs.size(), 4u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/v1/echo?q=1");
    EXPECT_EQ(reqs[0].body, "{\"k\":\"v\"}");
    EXPECT_EQ(reqs[0].header("x-trace"), "abc");
    // The first request set no User-Agent, so the default_user_agent text went out.
    EXPECT_EQ(reqs[0].header("user-agent"), "vesko/0.1.0 (libcurl)");
    EXPECT_EQ(reqs[1].method, "GET");
    EXPECT_EQ(reqs[2].method, "PUT");
    EXPECT_EQ(reqs[2].header("content-length"), "0");
    EXPECT_EQ(reqs[3].header("user-agent"), "probe/2");
    int ua_headers = 0;
    // strcasecmp returns 0 on a case-insensitive match, so the sum counts every User-Agent line
    // the server saw, whatever its spelling.
    for (const auto& [k, v] : reqs[3].headers) ua_headers += strcasecmp(k.c_str(), "user-agent") == 0;
    EXPECT_EQ(ua_headers, 1);
}

TEST(HttpClient, ForbiddenHeaderCharactersRefuseTheRequest) {
    ScriptedModelServer server(json{{"replies", json::array({{{"body", "{}"}, {"path", "/x"}}})}});
    server.start();
    // The bad headers carry CR and LF in a value, LF or a colon in a name, an empty name, or a NUL
    // byte; the NUL case needs the length constructor because a C string would stop at it.
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"X-Inject", "a\r\nX-Evil: 1"}, {"X-Bad\nName", "v"}, {"X:Colon", "v"},
        {"", "empty name"}, {"X-Lf", "a\nb"}, {"X-Nul", std::string("a\0b", 3)}};
    for (const auto& [name, value] : bad) {
        Request r = get(server.base_url() + "/x");
        // A valid header comes first, so the check must cover the whole list and not only its
        // first entry.
        r.headers = {{"X-Ok", "fine"}, {name, value}};
        auto resp = request(r);
        ASSERT_FALSE(resp.has_value()) << name;
        EXPECT_EQ(resp.error(), Error::invalid_header) << name;
    }
    EXPECT_EQ(server.request_count(), 0u);  // nothing was sent
}

TEST(HttpClient, BodyCapAcceptsExactSizeAndRefusesOneByteMore) {
    const std::string body(100000, 'b');
    // A 100000-byte body; "repeat" serves the same reply to each of the three requests.
    ScriptedModelServer server(json{{"repeat", true}, {"replies", json::array({{{"path", "/big"}, {"body", body}}})}});
    server.start();
    Request r = get(server.base_url() + "/big");
    // A cap equal to the body length succeeds, so the limit is inclusive.
    r.max_response_bytes = body.size();
    auto exact = request(r);
    ASSERT_TRUE(exact.has_value()) << error_name(exact.error());
    EXPECT_EQ(exact->body.size(), body.size());

    // One byte under the body, 99999 against 100000, fails with body_too_large instead of
    // returning a cut-off body.
    r.max_response_bytes = body.size() - 1;
    auto over = request(r);
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error(), Error::body_too_large);

    r.max_response_bytes = 0;  // unlimited
    EXPECT_TRUE(request(r).has_value());
}

TEST(HttpClient, RedirectLimitsAndSchemes) {
    // /r1 to /r2 to /r3 to /final takes three hops mixing 302, 301 and 307 with relative Location
    // values; /to-file points at a file URL.
    ScriptedModelServer server(json{{"repeat", true}, {"replies", json::array({
        {{"path", "/r1"}, {"status", 302}, {"headers", {{"location", "/r2"}}}},
        {{"path", "/r2"}, {"status", 301}, {"headers", {{"location", "/r3"}}}},
        {{"path", "/r3"}, {"status", 307}, {"headers", {{"location", "/final"}}}},
        {{"path", "/final"}, {"body", "arrived"}},
        {{"path", "/to-file"}, {"status", 302}, {"headers", {{"location", "file:///etc/passwd"}}}},
    })}});
    server.start();
    Request r = get(server.base_url() + "/r1");

    // Three hops need max_redirects of at least 3; redirect_count then reports 3 and effective_url
    // the final path.
    r.max_redirects = 3;
    auto ok = request(r);
    ASSERT_TRUE(ok.has_value()) << error_name(ok.error());
    EXPECT_EQ(ok->status, 200);
    EXPECT_EQ(ok->body, "arrived");
    EXPECT_EQ(ok->redirect_count, 3);
    EXPECT_EQ(ok->effective_url, server.base_url() + "/final");
    EXPECT_TRUE(ok->header("location").empty());  // headers of the last response only

    // With a limit of 2 the third hop exceeds it, and the whole call fails instead of returning
    // the last 3xx.
    r.max_redirects = 2;
    auto too_many = request(r);
    ASSERT_FALSE(too_many.has_value());
    EXPECT_EQ(too_many.error(), Error::too_many_redirects);

    r.max_redirects = 0;  // the 3xx itself comes back
    auto first = request(r);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->status, 302);
    EXPECT_EQ(first->header("location"), "/r2");

    // A request carrying a credential header is never redirected: the key
    // must not travel to whatever host a Location names.
    for (const char* secret_header : {"x-api-key", "Authorization", "X-Goog-Api-Key"}) {
        Request keyed = get(server.base_url() + "/r1");
        keyed.max_redirects = 3;
        // The credential header names differ in letter case; each request still stops at the first
        // 302 although max_redirects allows three hops.
        keyed.headers.push_back({secret_header, "sk-planted"});
        auto held = request(keyed);
        ASSERT_TRUE(held.has_value()) << secret_header;
        EXPECT_EQ(held->status, 302) << secret_header;
        EXPECT_EQ(held->header("location"), "/r2") << secret_header;
    }

    // Only http and https, for the first request and for every redirect.
    Request to_file = get(server.base_url() + "/to-file");
    // The first hop is http and goes through; the refusal comes from the file Location and is
    // reported as invalid_url, not as a redirect error.
    auto refused = request(to_file);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), Error::invalid_url);
    // Other schemes, and a host containing a space, are refused as invalid_url.
    for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/", "gopher://127.0.0.1/", "http://exa mple/"}) {
        auto bad = request(get(url));
        ASSERT_FALSE(bad.has_value()) << url;
        EXPECT_EQ(bad.error(), Error::invalid_url) << url;
    }
}

TEST(HttpClient, TimeoutsAndRefusedConnections) {
    // The headers are delayed 5 s against a 300 ms overall limit set below.
    ScriptedModelServer server(json{{"repeat", true}, {"replies", json::array({
        {{"path", "/slow-headers"}, {"body", "late"}, {"headers_delay_ms", 5000}},
    })}});
    server.start();
    Request r = get(server.base_url() + "/slow-headers");
    r.timeout_ms = 300;
    auto t0 = Clock::now();
    auto slow = request(r);
    ASSERT_FALSE(slow.has_value());
    EXPECT_EQ(slow.error(), Error::timeout);
    // At least 250 ms (the limit less some slack) and far below the 5 s delay shows that the limit
    // ended the exchange, not the server.
    EXPECT_GE(ms_since(t0), 250);
    EXPECT_LT(ms_since(t0), 3000);

    // A port nobody listens on: the server's own, after it stopped.
    std::string url = server.base_url() + "/x";
    // Once the server stops, the saved URL points at a port with no listener, so the connection is
    // refused and reported as connect_failure.
    server.stop();
    auto refused = request(get(url));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), Error::connect_failure);
}

// A cancel flag set while the exchange waits for a slow server ends it as
// aborted by the caller, long before its time limit.
TEST(HttpClient, CancelFlagEndsAWaitingExchange) {
    ScriptedModelServer server(json{{"repeat", true}, {"replies", json::array({
        {{"path", "/slow-headers"}, {"body", "late"}, {"headers_delay_ms", 60000}},
    })}});
    server.start();
    Request r = get(server.base_url() + "/slow-headers");
    r.timeout_ms = 20000;
    // cancel is a shared atomic flag; the test keeps its own shared_ptr so another thread can set
    // it while request blocks.
    r.cancel = std::make_shared<std::atomic<bool>>(false);
    auto flag = r.cancel;
    auto cancelled = std::async(std::launch::async, [&server, flag] {
        // The flag is set only after the server has logged the request, or after 10 s, so the
        // cancel reaches an exchange that is already waiting.
        server.wait_for_requests(1, std::chrono::seconds(10));
        flag->store(true);
    });
    auto out = request(r);
    // get() joins the helper thread before the result is checked.
    cancelled.get();
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(), Error::aborted_by_caller);
}

TEST(HttpClient, ProxySettings) {
    ScriptedModelServer server(json{{"repeat", true}, {"replies", json::array({{{"path", "/direct"}, {"body", "direct"}}})}});
    server.start();
    // An empty proxy means no proxy at all: the environment's is ignored.
    {
        // The environment names a proxy on port 9; if it were honoured the request would fail, so
        // reaching "direct" shows that the empty proxy field means no proxy.
        testing::ScopedEnv a("http_proxy", "http://127.0.0.1:9");
        testing::ScopedEnv b("HTTP_PROXY", "http://127.0.0.1:9");
        testing::ScopedEnv c("no_proxy", nullptr);
        testing::ScopedEnv d("NO_PROXY", nullptr);
        auto resp = request(get(server.base_url() + "/direct"));
        ASSERT_TRUE(resp.has_value()) << error_name(resp.error());
        EXPECT_EQ(resp->body, "direct");
    }
    // Through a proxy (the scripted server plays it: it records the
    // absolute-form target and the credentials, and answers 404).
    Request via = get("http://upstream.example/v1/thing");
    // The scripted server stands in as the proxy, so the upstream host only appears in the
    // absolute-form request line and is never connected to.
    via.proxy = server.base_url();
    via.proxy_username = "user";
    via.proxy_password = "secret";
    via.proxy_auth = 1;  // Basic, sent at once
    auto resp = request(via);
    ASSERT_TRUE(resp.has_value()) << error_name(resp.error());
    auto reqs = server.requests();
    // The first logged request is the direct one from the block above, so the proxied one sits at
    // index 1.
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].target, "http://upstream.example/v1/thing");
    // Checks the Proxy-Authorization value the proxy got, present on the first request because
    // Basic was chosen up front.
    EXPECT_EQ(reqs[1].header("proxy-authorization"), "Basic dXNlcjpzZWNyZXQ=");
}

TEST(HttpClient, PoolKeepsAtMostEightIdleHandles) {
    // The 300 ms header delay keeps the twelve calls in flight together, so many pool handles are
    // leased at the same time.
    ScriptedModelServer server(json{{"repeat", true}, {"replies", json::array({{{"path", "/slow"}, {"body", "ok"}, {"headers_delay_ms", 300}}})}});
    server.start();
    std::vector<std::future<Expected<Response, Error>>> calls;
    for (int i = 0; i < 12; ++i)
        calls.push_back(std::async(std::launch::async, [&] { return request(get(server.base_url() + "/slow")); }));
    for (auto& c : calls) {
        auto r = c.get();
        ASSERT_TRUE(r.has_value()) << error_name(r.error());
        EXPECT_EQ(r->body, "ok");
    }
    EXPECT_TRUE(server.wait_for_requests(12, std::chrono::seconds(5)));
    // After every call has returned, no handle is still leased, and the pool holds between one and
    // eight idle ones.
    EXPECT_EQ(HandlePool::instance().leased_count(), 0u);
    EXPECT_LE(HandlePool::instance().idle_count(), 8u);
    EXPECT_GE(HandlePool::instance().idle_count(), 1u);
}

// ---- TLS against a real TLS server (python3 ssl, certificates from openssl) ----

class TlsServer {
public:
    explicit TlsServer(const testing::TempDir& dir) : dir_(dir) {
        const std::string d = dir.str();
        const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
        std::string cmd =
            "cd '" + d + "' && printf 'subjectAltName=IP:127.0.0.1\\n' > san.ext"
            " && openssl req -x509" + ec + "-keyout ca.key -out ca.pem -days 2 -subj /CN=vesko-test-ca"
            " && openssl req" + ec + "-keyout srv.key -out srv.csr -subj /CN=127.0.0.1"
            " && openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2 -extfile san.ext"
            " && openssl req" + ec + "-keyout cli.key -out cli.csr -subj /CN=vesko-client"
            " && openssl x509 -req -in cli.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out cli.pem -days 2";
        // All output is discarded, so ok_ reflects only the shell's exit status; if any openssl
        // step failed, nothing else is set up.
        ok_ = std::system(("(" + cmd + ") >/dev/null 2>&1").c_str()) == 0;
        if (!ok_) return;
        // CERT_OPTIONAL accepts clients with or without a certificate; the port is written to a
        // temporary file and then renamed, so the polling loop never reads a partial number.
        testing::write_text(dir / "srv.py", R"PY(
import http.server, os, ssl, sys, threading
d = sys.argv[1]
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def do_GET(self):
        cert = self.connection.getpeercert()
        who = dict(x[0] for x in cert['subject'])['commonName'] if cert else 'none'
        body = ('client=' + who).encode()
        self.send_response(200)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a):
        pass
srv = http.server.ThreadingHTTPServer(('127.0.0.1', 0), H)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(d + '/srv.pem', d + '/srv.key')
ctx.verify_mode = ssl.CERT_OPTIONAL
ctx.load_verify_locations(d + '/ca.pem')
srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
threading.Thread(target=srv.serve_forever, daemon=True).start()
with open(d + '/port.tmp', 'w') as f:
    f.write(str(srv.server_address[1]))
os.rename(d + '/port.tmp', d + '/port')
sys.stdin.read()  # runs until the test closes our standard input
)PY");
        // popen in write mode holds the script's standard input open; exec makes the shell become
        // python3, so closing the pipe reaches the script itself.
        pipe_ = ::popen(("exec python3 '" + (dir / "srv.py").string() + "' '" + d + "'").c_str(), "w");
        auto t0 = Clock::now();
        // Polls every 20 ms, for up to 30 s, for the port file.
        while (pipe_ != nullptr && ms_since(t0) < 30000 && !std::filesystem::exists(dir / "port"))
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        port_ = testing::read_text(dir / "port");
        // ok_ holds only when a non-empty port was read.
        ok_ = !port_.empty();
    }
    // pclose closes the script's standard input, which ends its blocking read and so the process,
    // and waits for it to exit.
    ~TlsServer() {
        if (pipe_ != nullptr) ::pclose(pipe_);
    }
    bool ok() const { return ok_; }
    // The host is a parameter so a test can reach the same port by a name the certificate does not
    // list.
    std::string url(const std::string& host = "127.0.0.1") const { return "https://" + host + ":" + port_ + "/"; }
    std::string pem(const char* name) const { return testing::read_text(dir_ / name); }

private:
    // Held by reference, so the TempDir must outlive this object.
    const testing::TempDir& dir_;
    FILE* pipe_ = nullptr;
    std::string port_;
    bool ok_ = false;
};

TEST(HttpClient, TlsVerificationCaBundleAndClientCertificate) {
    testing::TempDir dir;
    TlsServer server(dir);
    ASSERT_TRUE(server.ok()) << "needs openssl and python3 to run a TLS server";

    // The system store does not know the test CA.
    auto untrusted = request(get(server.url()));
    ASSERT_FALSE(untrusted.has_value());
    EXPECT_EQ(untrusted.error(), Error::tls_failure);

    Request trusted = get(server.url());
    // ca_pem carries the CA as PEM text, not as a path; with it verification passes, and the
    // server reports that no client certificate was sent.
    trusted.ca_pem = server.pem("ca.pem");
    auto ok = request(trusted);
    ASSERT_TRUE(ok.has_value()) << error_name(ok.error());
    EXPECT_EQ(ok->status, 200);
    EXPECT_EQ(ok->body, "client=none");

    // The certificate names 127.0.0.1, not localhost.
    Request wrong_name = trusted;
    wrong_name.url = server.url("localhost");
    auto mismatch = request(wrong_name);
    ASSERT_FALSE(mismatch.has_value());
    EXPECT_EQ(mismatch.error(), Error::tls_failure);

    Request unchecked = get(server.url("localhost"));
    // Turning verification off accepts the same name mismatch.
    unchecked.verify_tls = false;
    EXPECT_TRUE(request(unchecked).has_value());

    Request with_client = trusted;
    // The client certificate and key are also passed as PEM text; the body then names the client
    // certificate's common name.
    with_client.client_cert_pem = server.pem("cli.pem");
    with_client.client_key_pem = server.pem("cli.key");
    auto client = request(with_client);
    ASSERT_TRUE(client.has_value()) << error_name(client.error());
    EXPECT_EQ(client->body, "client=vesko-client");
}

// ---- destination address policy ------------------------------------------------

struct PolicyRow {
    // Address text, IPv4 or IPv6, as handed to address_text_allowed.
    const char* address;
    bool allowed;           // with loopback not allowed
    bool allowed_loopback;  // with loopback allowed
};

TEST(AddressPolicy, Table) {
    const std::vector<PolicyRow> rows = {
        // loopback: only with the switch
        {"127.0.0.1", false, true}, {"127.255.255.254", false, true}, {"::1", false, true},
        {"::ffff:127.0.0.1", false, true}, {"64:ff9b::7f00:1", false, true}, {"::127.0.0.1", false, true},
        // unspecified
        {"0.0.0.0", false, false}, {"0.1.2.3", false, false}, {"::", false, false}, {"::ffff:0.0.0.0", false, false},
        // private, shared, link-local, metadata: never
        {"10.1.2.3", false, false}, {"100.64.0.1", false, false}, {"100.100.1.1", false, false},
        {"100.127.255.255", false, false}, {"100.100.100.200", false, false}, {"169.254.169.254", false, false},
        {"172.16.0.1", false, false}, {"172.31.0.1", false, false}, {"192.168.0.1", false, false},
        {"192.0.0.192", false, false}, {"198.18.0.1", false, false}, {"198.19.255.255", false, false},
        {"::ffff:198.18.7.7", false, false}, {"fd00:ec2::254", false, false}, {"fc00::1", false, false},
        {"fe80::1", false, false}, {"febf::1", false, false}, {"fec0::1", false, false},
        // IPv4 rules reached through IPv6 forms
        {"::ffff:169.254.169.254", false, false}, {"::ffff:10.0.0.1", false, false},
        {"::ffff:192.168.1.1", false, false}, {"64:ff9b::a9fe:a9fe", false, false}, {"64:ff9b::10.0.0.1", false, false},
        {"::10.0.0.1", false, false}, {"::ffff:a00:1", false, false},
        // multicast and broadcast
        {"224.0.0.1", false, false}, {"239.255.255.250", false, false}, {"255.255.255.255", false, false},
        {"ff02::1", false, false}, {"ff05::1:3", false, false},
        // public: allowed either way
        {"172.32.0.1", true, true}, {"172.15.255.255", true, true}, {"100.128.0.1", true, true},
        {"100.63.255.255", true, true}, {"8.8.8.8", true, true}, {"192.169.0.1", true, true},
        {"169.255.0.1", true, true}, {"198.17.255.255", true, true}, {"198.20.0.0", true, true},
        {"11.0.0.1", true, true}, {"128.0.0.1", true, true},
        {"2606:4700::1111", true, true}, {"::ffff:8.8.8.8", true, true}, {"64:ff9b::808:808", true, true},
        {"fe00::1", true, true}, {"2001:db8::1", true, true}, {"64:ff9b:1::1", true, true},
        // not an address
        {"", false, false}, {"localhost", false, false}, {"2130706433", false, false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(address_text_allowed(row.address, false), row.allowed) << row.address;
        EXPECT_EQ(address_text_allowed(row.address, true), row.allowed_loopback) << row.address << " (loopback allowed)";
    }
    // ipv4_allowed takes the address as an integer; this value is judged like the loopback rows,
    // refused without the switch and allowed with it.
    EXPECT_FALSE(ipv4_allowed(0x7f000001u, false));
    EXPECT_TRUE(ipv4_allowed(0x7f000001u, true));
}

// Every spelling of the loopback address reaches the same socket-level check.
TEST(AddressPolicy, EveryNotationIsCheckedAtTheSocket) {
    ScriptedModelServer server(json{{"repeat", true}, {"replies", json::array({{{"path", "/p"}, {"body", "reached"}}})}});
    server.start();
    const std::string port = std::to_string(server.port());
    // Decimal, hex, octal, shortened dotted forms and a name all reach loopback; the text table
    // refuses several of these spellings, so blocking must come from the resolved address at the
    // socket.
    const std::vector<std::string> hosts = {"127.0.0.1", "2130706433", "0x7f000001", "127.1", "0177.0.0.1",
                                            "017700000001", "0x7f.0.0.1", "127.0.1", "localhost"};
    for (const auto& host : hosts) {
        Request r = get("http://" + host + ":" + port + "/p");
        // With blocking on and loopback off, the socket check refuses and request reports
        // connect_failure.
        r.block_private_addresses = true;
        auto blocked = request(r);
        ASSERT_FALSE(blocked.has_value()) << host;
        EXPECT_EQ(blocked.error(), Error::connect_failure) << host;

        // Turning on allow_loopback, with blocking still on, lets the same host connect.
        r.allow_loopback = true;
        auto allowed = request(r);
        ASSERT_TRUE(allowed.has_value()) << host << ": " << error_name(allowed.error());
        EXPECT_EQ(allowed->body, "reached") << host;

        // With both off the policy is not applied, and the plain request succeeds.
        r.block_private_addresses = false;
        r.allow_loopback = false;
        EXPECT_TRUE(request(r).has_value()) << host << " without the policy";
    }
    // IPv6 spellings of loopback never connect (requests use IPv4 only, and
    // the policy would judge a mapped address by its IPv4 rules).
    for (const std::string host : {"[::ffff:127.0.0.1]", "[::ffff:7f00:1]", "[::1]"}) {
        // Only the blocked case is checked, since these spellings never connect with or without
        // the switch.
        Request r = get("http://" + host + ":" + port + "/p");
        r.block_private_addresses = true;
        auto blocked = request(r);
        ASSERT_FALSE(blocked.has_value()) << host;
        EXPECT_EQ(blocked.error(), Error::connect_failure) << host;
    }
}

// A kept-alive connection opened without the policy is not reused by a
// request that asks for it.
TEST(AddressPolicy, ReusedConnectionIsCheckedToo) {
    ScriptedModelServer server(json{{"repeat", true}, {"replies", json::array({{{"path", "/k"}, {"body", "k"}}})}});
    server.start();
    const std::string url = server.base_url() + "/k";
    ASSERT_TRUE(request(get(url)).has_value());  // leaves a live connection in the pooled handle
    Request r = get(url);
    // Same host and port as the kept-alive connection; reusing it would open no socket and skip
    // the check, so connect_failure shows the policy was applied anyway.
    r.block_private_addresses = true;
    auto blocked = request(r);
    ASSERT_FALSE(blocked.has_value());
    EXPECT_EQ(blocked.error(), Error::connect_failure);
    r.allow_loopback = true;
    EXPECT_TRUE(request(r).has_value());
}

TEST(AddressPolicy, SocketCallbackRefusesNullAndBlockedAddresses) {
    // Calls the socket-open callback directly with an enforcing policy; a null address and a
    // link-local address must both yield CURL_SOCKET_BAD.
    AddressPolicy policy;
    policy.enforce = true;
    EXPECT_EQ(open_socket_checked(&policy, CURLSOCKTYPE_IPCXN, nullptr), CURL_SOCKET_BAD);
    // The curl_sockaddr is filled in by hand for an IPv4 stream socket, with a sockaddr_in copied
    // into its addr field.
    curl_sockaddr addr{};
    addr.family = AF_INET;
    addr.socktype = SOCK_STREAM;
    addr.protocol = 0;
    addr.addrlen = sizeof(sockaddr_in);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    ::inet_pton(AF_INET, "169.254.169.254", &in.sin_addr);
    std::memcpy(&addr.addr, &in, sizeof in);
    EXPECT_EQ(open_socket_checked(&policy, CURLSOCKTYPE_IPCXN, &addr), CURL_SOCKET_BAD);
    // The callback also sets refused on the policy, so the refusal can be seen after it returns.
    EXPECT_TRUE(policy.refused);
}

}  // namespace
}  // namespace vesko::http

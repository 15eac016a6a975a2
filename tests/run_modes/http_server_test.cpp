// The embedded HTTP server over real loopback sockets: binding and the bound
// port, exclusive binds, one request per connection with "Connection: close",
// the request limits and the read budget, handler failures, the target
// rules, and a stop that still answers every queued connection.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/thread_start.hpp"
#include "raw_http.hpp"
#include "run_modes/http_server/http_server.hpp"

namespace hs = vesko::http_server;
namespace vt = vesko::testing;

namespace {

// A server running on its own thread until the fixture ends.
class RunningServer {
public:
    // Runs hs::Server on a worker thread against real sockets and checks its behaviour from raw
    // clients. RunningServer sets an exclusive bind, a read timeout, an atomic for the bound port
    // and an on_listening callback. It then starts run on a worker thread and blocks in its
    // constructor until the callback reports a port or run returns, waiting at most ten seconds.
    // stop sets the shared stop flag, joins the thread and returns run's result. echo joins the
    // method, path, query, x-probe header and body with bars, so a response body shows how the
    // request was parsed.
    explicit RunningServer(hs::Handler handler, std::int64_t read_timeout_ms = 2000, std::string host = "127.0.0.1")
        : handler_(std::move(handler)) {
        server_.host = std::move(host);
        server_.read_timeout_ms = read_timeout_ms;
        server_.bound_port = &bound_;
        server_.exclusive_address = true;
        // This callback runs on the server thread; the mutex and condition variable hand the port
        // to the constructor waiting below.
        server_.on_listening = [this](std::uint16_t port) {
            std::lock_guard<std::mutex> lock(mutex_);
            listening_port_ = port;
            cv_.notify_all();
        };
        // ended_ is set under the same mutex, so a run that fails to bind wakes the constructor
        // instead of leaving it to wait the full ten seconds.
        thread_ = vesko::spawn_worker_thread("test.http_server", [this] {
            result_ = server_.run(handler_, &stop_);
            std::lock_guard<std::mutex> lock(mutex_);
            ended_ = true;
            cv_.notify_all();
        });
        std::unique_lock<std::mutex> lock(mutex_);
        // If neither happens in time the constructor returns anyway, and port() then reads
        // whatever bound_ holds, possibly 0, which tests check with ASSERT_NE.
        cv_.wait_for(lock, std::chrono::seconds(10), [this] { return listening_port_ != 0 || ended_; });
    }
    // Joining in the destructor keeps the thread from outliving handler_, server_ and the stop
    // flag it uses.
    ~RunningServer() { stop(); }

    // port comes from the atomic the server writes, listening_port from the callback; the first
    // test checks that they agree.
    std::uint16_t port() const { return bound_.load(); }
    std::uint16_t listening_port() const { return listening_port_; }
    bool ended() {
        std::lock_guard<std::mutex> lock(mutex_);
        return ended_;
    }
    // A second call finds the thread already joined and returns the stored result again.
    bool stop() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
        return result_;
    }

private:
    hs::Handler handler_;
    hs::Server server_;
    std::atomic<std::uint16_t> bound_{0};
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable cv_;
    std::uint16_t listening_port_ = 0;
    bool ended_ = false;
    bool result_ = false;
    std::thread thread_;
};

// A missing header reads as empty, so GET /a with no query, probe or body gives GET|/a|||.
hs::Response echo(const hs::Request& r) {
    hs::Response res;
    res.body = r.method + "|" + r.path + "|" + r.query + "|" + r.header("x-probe") + "|" + r.body;
    return res;
}

std::string get(const std::string& target, const std::string& version = "HTTP/1.1") {
    return vt::http_request("GET", target, {{"Host", "localhost"}}, "", version);
}

}  // namespace

TEST(HttpServer, BindsPortZeroAndReportsItBeforeServing) {
    RunningServer s(echo);
    ASSERT_NE(s.port(), 0);
    EXPECT_EQ(s.port(), s.listening_port());
    const auto r = vt::raw_http(s.port(), get("/a"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "GET|/a|||");
    EXPECT_EQ(r.header("server"), "vesko");
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.header("content-length"), std::to_string(r.body.size()));
    EXPECT_TRUE(s.stop());
}

TEST(HttpServer, RefusesASecondListenerAndHostNames) {
    RunningServer first(echo);
    ASSERT_NE(first.port(), 0);
    hs::Server second;
    // Both servers ask for an exclusive bind on the same port, so the second run must fail instead
    // of sharing it.
    second.port = first.port();
    second.exclusive_address = true;
    std::atomic<bool> stop{false};
    EXPECT_FALSE(second.run(echo, &stop));

    hs::Server named;
    named.host = "localhost";  // a name, not an address
    EXPECT_FALSE(named.run(echo, &stop));
}

TEST(HttpServer, ServesIpv6Loopback) {
    RunningServer s(echo, 2000, "::1");
    ASSERT_NE(s.port(), 0);
    const auto r = vt::raw_http(s.port(), get("/six"), 5000, "::1");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "GET|/six|||");
}

TEST(HttpServer, OneResponsePerConnectionThenClose) {
    RunningServer s(echo);
    // Two pipelined keep-alive requests: only the first is answered.
    const std::string two = vt::http_request("GET", "/one", {{"Host", "x"}, {"Connection", "keep-alive"}}) +
                            vt::http_request("GET", "/two", {{"Host", "x"}});
    const auto r = vt::raw_http(s.port(), two);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("connection"), "close");
    EXPECT_EQ(r.body, "GET|/one|||");
    EXPECT_TRUE(r.closed);
    EXPECT_EQ(r.raw.find("/two"), std::string::npos);

    // HTTP/1.0 gets no Connection header.
    const auto old = vt::raw_http(s.port(), get("/old", "HTTP/1.0"));
    EXPECT_EQ(old.status, 200);
    EXPECT_TRUE(old.raw.rfind("HTTP/1.0 200", 0) == 0) << old.raw;
    EXPECT_FALSE(old.has_header("connection"));
}

TEST(HttpServer, RequestLimitsAndTheReadBudget) {
    // A 400 ms read budget keeps the half-request case below short.
    RunningServer s(echo, 400);
    const auto big_header =
        vt::raw_http(s.port(), vt::http_request("GET", "/", {{"Host", "x"}, {"X-Big", std::string(9000, 'a')}}));
    EXPECT_EQ(big_header.status, -1);
    EXPECT_TRUE(big_header.closed);

    // The body limit is 1048576 bytes: one byte more gets no answer, and exactly that many are
    // served.
    const auto big_body = vt::raw_http(s.port(), vt::http_request("POST", "/", {{"Host", "x"}}, std::string(1048577, 'b')));
    EXPECT_EQ(big_body.status, -1);

    const auto at_limit = vt::raw_http(s.port(), vt::http_request("POST", "/", {{"Host", "x"}}, std::string(1048576, 'b')));
    EXPECT_EQ(at_limit.status, 200);

    // Chunked bodies are decoded, so chunks of 3 and 2 bytes reach the handler as the 5-byte body
    // abcde.
    const auto chunked = vt::raw_http(
        s.port(), "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
    EXPECT_EQ(chunked.body, "POST|/c|||abcde");

    const auto malformed = vt::raw_http(s.port(), "NOT A REQUEST\r\n\r\n");
    EXPECT_EQ(malformed.status, -1);
    EXPECT_TRUE(malformed.closed);

    // Half a request, then silence: cut off when the budget is spent, even
    // though the peer keeps the connection open.
    const auto start = std::chrono::steady_clock::now();
    const auto half = vt::raw_http(s.port(), "GET / HTTP/1.1\r\nHost: x\r\n", 5000);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(half.status, -1);
    EXPECT_TRUE(half.closed);
    // 3000 ms is far above the 400 ms budget but below the client's own 5000 ms wait, so passing
    // shows the server ended the connection.
    EXPECT_LT(took, std::chrono::milliseconds(3000));
}

// Clients that send half a request and stay silent are read without a
// worker: more of them than the pool has workers and queue places together
// still leave another client answered at once, long before their read budget
// (head and body) runs out and cuts them off.
TEST(HttpServer, SilentClientsHoldNoWorker) {
    // An 8000 ms budget keeps the silent clients open for the whole test, so the quick answer
    // cannot come from them being cut off.
    RunningServer s(echo, 8000);
    constexpr int kSilent = 100;  // above 16 workers plus a queue of 64
    std::vector<std::unique_ptr<vt::SilentClient>> silent;
    for (int i = 0; i < kSilent; ++i) {
        // Half stall in the head and half in a body that promises 100 bytes but sends 3, covering
        // both read phases.
        const std::string first = i % 2 == 0 ? "GET / HTTP/1.1\r\nHost: x\r\n"  // the head is never finished
                                             : "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc";
        silent.push_back(std::make_unique<vt::SilentClient>(s.port(), first));
        ASSERT_TRUE(silent.back()->connected());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // all of them accepted and stalled
    const auto start = std::chrono::steady_clock::now();
    const auto r = vt::raw_http(s.port(), get("/now"), 7000);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.status, 200);
    EXPECT_LT(took, std::chrono::milliseconds(3000));
}

TEST(HttpServer, HandlerFailuresAndInvalidResponses) {
    RunningServer s([](const hs::Request& r) -> hs::Response {
        if (r.path == "/std") throw std::runtime_error("bad \"thing\"\n");
        if (r.path == "/other") throw 42;
        if (r.path == "/nobody204") {
            hs::Response res;
            res.status = 204;
            res.body = "x";
            return res;
        }
        if (r.path == "/inject") {
            hs::Response res;
            res.headers["X-Evil"] = "a\r\nSet-Cookie: b";
            return res;
        }
        hs::Response res;
        res.status = 299;
        res.headers["X-Custom"] = "yes";
        return res;
    });
    // A std::exception becomes a JSON 500 that carries the message, JSON-escaped; any other thrown
    // value gets a fixed message.
    const auto std_ex = vt::raw_http(s.port(), get("/std"));
    EXPECT_EQ(std_ex.status, 500);
    EXPECT_EQ(std_ex.header("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(std_ex.body,
              R"({"error":{"code":"worker_exception","worker":"http.handler","message":"bad \"thing\"\n"}})");
    const auto other = vt::raw_http(s.port(), get("/other"));
    EXPECT_EQ(other.body,
              R"({"error":{"code":"worker_unknown_exception","worker":"http.handler","message":"unknown exception"}})");

    testing::internal::CaptureStderr();
    // The 204-with-body and header-injection responses get no status at all. The log line goes to
    // stderr, and the short sleep gives the server thread time to write it before capture stops.
    const auto no204 = vt::raw_http(s.port(), get("/nobody204"));
    const auto inject = vt::raw_http(s.port(), get("/inject"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(no204.status, -1);
    EXPECT_NE(err.find("[http_server] connection handler threw: invalid response body\n"), std::string::npos) << err;
    EXPECT_EQ(inject.status, -1);  // a header value that would split the response is never sent
    EXPECT_EQ(inject.raw.find("Set-Cookie"), std::string::npos);

    // The non-standard status 299 is sent as is, custom headers pass through, and the empty body
    // gets Content-Length 0.
    const auto custom = vt::raw_http(s.port(), get("/x"));
    EXPECT_EQ(custom.status, 299);
    EXPECT_EQ(custom.header("x-custom"), "yes");
    EXPECT_EQ(custom.header("content-length"), "0");
}

TEST(HttpServer, TargetRulesAndHeaders) {
    RunningServer s(echo);
    struct Case {
        std::string target;
        std::string expect;  // method|path|query|x-probe|body
    };
    // %20 in the path is decoded to a space and an invalid escape such as %zz stays as written.
    // The query is passed undecoded and split at the first ? only, so /q?a?b has query a?b, and *
    // and absolute-form targets are kept as the path.
    const Case cases[] = {
        {"/a%20b+c?x=1+2&y=%41", "GET|/a b+c|x=1+2&y=%41||"},
        {"/p?", "GET|/p|||"},
        {"/q?a?b", "GET|/q|a?b||"},
        {"*", "GET|*|||"},
        {"/bad%zz+x?q", "GET|/bad%zz x|q||"},
        {"http://host/abs+x?k", "GET|http://host/abs x|k||"},
    };
    for (const auto& c : cases) {
        const auto r = vt::raw_http(s.port(), get(c.target));
        EXPECT_EQ(r.body, c.expect) << c.target;
    }
    const auto dup = vt::raw_http(
        s.port(), "GET / HTTP/1.1\r\nHost: x\r\nX-PROBE: first\r\nx-probe: second\r\n\r\n");
    EXPECT_EQ(dup.body, "GET|/||second|");
    // A method outside the usual set reaches the handler unchanged.
    const auto custom_method = vt::raw_http(s.port(), "BREW /pot HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(custom_method.body, "BREW|/pot|||");
}

TEST(HttpServer, StopAnswersEveryQueuedConnection) {
    std::atomic<int> served{0};
    auto s = std::make_unique<RunningServer>([&](const hs::Request&) {
        // Each request takes 150 ms, so with 24 clients started together many are still queued or
        // in flight when stop comes 100 ms later.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        ++served;
        return hs::Response{};
    });
    const std::uint16_t port = s->port();
    constexpr int kClients = 24;
    std::vector<vt::RawReply> replies(kClients);
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(vesko::spawn_worker_thread("test.client", [&, i] {
            replies[i] = vt::raw_http(port, get("/slow"), 20000);
        }));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(s->stop());
    for (auto& t : clients) t.join();
    // served counts handler runs, so equality means every handled request got its 200 and no 200
    // came without a handler run; at least one must have been served.
    int ok = 0;
    for (const auto& r : replies) ok += r.status == 200 ? 1 : 0;
    // Every connection accepted before the stop was answered.
    EXPECT_EQ(ok, served.load());
    EXPECT_GT(ok, 0);
}

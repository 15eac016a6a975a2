// The HTTP layer: the URL policy over a table of host notations, the libcurl
// client against loopback listeners (methods, statuses, redirects to
// refused addresses checked at connect time, stopping a stream), the chunk
// channel and the SSE parser's field rules.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "corvane/http/channel.hpp"
#include "corvane/http/curl_client.hpp"
#include "corvane/http/http.hpp"
#include "corvane/http/url_policy.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;

// ---- URL policy ------------------------------------------------------------------------

UrlPolicy all_blocked() {
    // Every block flag is set so each table row tests its own category, while the allow and deny
    // lists stay default-constructed.
    UrlPolicy p;
    p.block_loopback = p.block_link_local = p.block_private = p.block_metadata = p.block_file_scheme = true;
    return p;
}

// Turns the throwing mode (third argument true) into a value: the empty string means the URL
// passed, otherwise the exception text, so rows can compare reasons as plain strings.
std::string refusal(const std::string& url, const UrlPolicy& policy) {
    try {
        check_url_policy(url, policy, true);
        return "";
    } catch (const UnsafeURLError& e) {
        return e.what();
    }
}

// Rows spell the same kinds of address in several notations (case, trailing dot, shortened, single
// number, hex, octal, IPv4-mapped IPv6), so a check that matched only literal text would miss some
// of them.
TEST(UrlPolicy, NotationTable) {
    struct Row {
        const char* url;
        const char* reason;  // "" when allowed
    };
    const Row rows[] = {
        {"https://api.example.com/v1", ""},
        {"http://localhost/", "loopback"},
        {"http://LOCALHOST/", "loopback"},
        {"http://LocalHost./", "loopback"},
        {"http://127.0.0.1./", "loopback"},
        {"http://127.0.0.2/", "loopback"},
        {"http://127.999.0.1/", "loopback"},
        {"http://127.1/", "loopback"},
        {"http://2130706433/", "loopback"},
        {"http://0x7f.0.0.1/", "loopback"},
        {"http://0177.0.0.1/", "loopback"},
        {"http://0.0.0.0/", "loopback"},
        {"http://[::1]/", "loopback"},
        {"http://[0:0:0:0:0:0:0:1]/", "loopback"},
        {"http://[::ffff:127.0.0.1]/", "loopback"},
        {"http://169.254.169.254/latest", "metadata service"},
        {"http://[::ffff:169.254.169.254]/", "metadata service"},
        {"http://0xa9fea9fe/", "metadata service"},
        {"http://169.254.1.1/", "link-local"},
        {"http://[fe80::1]/", "link-local"},
        {"http://[FE80::1]/", "link-local"},
        {"http://[febf::1]/", "link-local"},
        {"http://10.1.2.3/", "private network"},
        {"http://10.1/", "private network"},
        {"http://192.168.0.1/", "private network"},
        {"http://172.16.0.1/", "private network"},
        {"http://172.31.255.255/", "private network"},
        {"http://[fd00::1]/", "private network"},
        {"http://[::ffff:10.0.0.1]/", "private network"},
        {"http://172.15.0.1/", ""},
        {"http://172.32.0.1/", ""},
        {"http://100.0.0.1/", ""},
        {"http://[2001:db8::1]/", ""},
        {"file:///etc/passwd", "file://"},
        {"FILE:///etc/passwd", "file://"},
        {"not a url", "invalid URL"},
        {"", "invalid URL"},
        {"/relative/path", "invalid URL"},
        {"mailto:someone@example.com", ""},
        {"https://example.com/#fragment", ""},
    };
    const UrlPolicy policy = all_blocked();
    for (const auto& row : rows) {
        const std::string got = refusal(row.url, policy);
        // An empty reason marks an allowed row; with false as the third argument, check_url_policy
        // is expected to return a bool that agrees with the throwing mode instead of throwing.
        if (*row.reason == 0) {
            EXPECT_EQ(got, "") << row.url;
            EXPECT_TRUE(check_url_policy(row.url, policy, false)) << row.url;
        } else {
            // The message format is fixed as prefix, reason in parentheses, then the URL exactly
            // as given, so the input's case and trailing dots appear unchanged.
            EXPECT_EQ(got, std::string("Blocked by SSRF policy (") + row.reason + "): " + row.url) << row.url;
            EXPECT_FALSE(check_url_policy(row.url, policy, false)) << row.url;
        }
    }
}

TEST(UrlPolicy, ListsAndRuleOrder) {
    UrlPolicy p = all_blocked();
    p.allow_hosts = {"127.0.0.1", "169.254.169.254", "10."};
    // The deny match is expected to ignore case and a trailing dot, since "Evil.Example" refuses
    // "EVIL.example."; the empty entry matches a URL with no host.
    p.deny_hosts = {"Evil.Example", "127.0.0.1", ""};
    EXPECT_TRUE(check_url_policy("http://127.0.0.1:8080/", p, true));  // allow wins over deny
    EXPECT_TRUE(check_url_policy("http://169.254.169.254/", p, true));
    EXPECT_EQ(refusal("file:///x", p), "Blocked by SSRF policy (file://): file:///x");
    EXPECT_TRUE(check_url_policy("http://10.0.0.1/", p, true));
    // "10." keeps its dot: it never admits 100.x or a name beginning "10".
    EXPECT_EQ(refusal("http://100.0.0.1/", p), "");
    // "10abc" is a name with no matching rule, so it passes even though it starts with the allow
    // prefix's digits.
    EXPECT_EQ(refusal("http://10abc/", p), "");
    EXPECT_EQ(refusal("http://EVIL.example./", p), "Blocked by SSRF policy (explicit deny: EVIL.example.): http://EVIL.example./");
    // mailto has no host, so the empty deny entry matches it, and the reason shows the empty entry
    // after the colon.
    EXPECT_EQ(refusal("mailto:a@b", p), "Blocked by SSRF policy (explicit deny: ): mailto:a@b");

    UrlPolicy only_link_local;
    only_link_local.block_link_local = true;
    EXPECT_EQ(refusal("http://169.254.169.254/", only_link_local),
              "Blocked by SSRF policy (link-local): http://169.254.169.254/");
    EXPECT_EQ(refusal("file:///x", only_link_local), "");
}

// ---- a loopback HTTP listener -----------------------------------------------------------

class Listener {
public:
    using Handler = std::function<std::string(const std::string& request_head)>;
    // Binds to loopback on port 0 so the kernel picks a free port, which getsockname reads back;
    // connections are then served on a dedicated thread.
    explicit Listener(Handler handler) : handler_(std::move(handler)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(fd_, 16), 0);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // Shutting the socket down wakes the blocked accept in serve, which returns a negative value
    // and ends the loop; setting stop_ alone would not wake it, and join would hang.
    ~Listener() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    int port() const { return port_; }
    std::string url(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    // Incremented after each request head is read, so tests can tell whether any request reached
    // this listener.
    std::atomic<int> requests{0};
    std::string last_head;

private:
    // Serves one connection at a time: reads until the blank line ending the head (a request body
    // is never read), calls the handler, and writes the whole reply before closing.
    void serve() {
        while (!stop_) {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            std::string head;
            char buf[4096];
            while (head.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                head.append(buf, static_cast<std::size_t>(n));
            }
            ++requests;
            last_head = head;
            std::string reply = handler_(head);
            std::size_t off = 0;
            while (off < reply.size()) {
                // MSG_NOSIGNAL turns a write to a peer that already hung up into an error return
                // instead of SIGPIPE ending the test process.
                ssize_t n = ::send(c, reply.data() + off, reply.size() - off, MSG_NOSIGNAL);
                if (n <= 0) break;
                off += static_cast<std::size_t>(n);
            }
            ::close(c);
        }
    }
    Handler handler_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Builds a minimal response with a matching Content-Length and Connection: close; each header in
// extra must end with its own CRLF, since the blank line follows directly.
std::string reply(int status, const std::string& body, const std::string& extra = "") {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n" + extra + "\r\n" + body;
}

TEST(CurlHttpClient, MethodsStatusesAndHeaders) {
    Listener server([](const std::string& head) {
        // rfind at position 0 is a prefix test; the body echoes the first word of the request
        // line, so the test sees which method actually went out.
        return reply(head.rfind("GET /missing", 0) == 0 ? 404 : 200, "body of " + head.substr(0, head.find(' ')),
                     "X-Reply: one\r\n");
    });
    http::CurlHttpClient client;
    http::HttpRequest req;
    req.url = server.url("/missing");
    // The method is left at its default, which the echoed "GET" shows, and the body is expected
    // not to appear in what the listener received.
    req.body = "never sent";
    auto missing = client.send(req);
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "body of GET");
    EXPECT_EQ(missing.headers.at("X-Reply"), "one");
    EXPECT_EQ(server.last_head.find("never sent"), std::string::npos);

    // A lower-case method is accepted, and of two header names that differ only in case the later
    // value is expected to be the one sent.
    req.method = "post";
    req.url = server.url("/x");
    req.headers = {{"X-Case", "lower wins? no"}, {"x-case", "later name wins"}};
    EXPECT_EQ(client.send(req).body, "body of POST");
    EXPECT_NE(server.last_head.find("later name wins"), std::string::npos);
    EXPECT_EQ(server.last_head.find("lower wins"), std::string::npos);

    // Mixed case and PATCH are refused by the client itself with a transport error naming the
    // method.
    for (const char* bad : {"Post", "PATCH"}) {
        req.method = bad;
        try {
            client.send(req);
            FAIL() << bad;
        } catch (const http::HttpTransportError& e) {
            EXPECT_EQ(std::string(e.what()), std::string("Unsupported HTTP method: ") + bad);
        }
    }
}

TEST(CurlHttpClient, TransportErrorsAndStoppedStreams) {
    // The 100000-byte body is large enough to arrive in more than one piece, so stopping after the
    // first piece is observable.
    Listener server([](const std::string&) { return reply(200, std::string(100000, 'x')); });
    http::CurlHttpClient client;
    http::HttpRequest req;
    req.url = server.url("/stream");
    int pieces = 0;
    try {
        client.send_streaming(req, [&](std::string_view) {
            ++pieces;
            return false;
        });
        FAIL();
    } catch (const http::HttpTransportError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("cpr stream transport error: ", 0), 0u) << e.what();
    }
    // Exactly one piece: returning false stops delivery, and the stop surfaces as a transport
    // error rather than a normal return.
    EXPECT_EQ(pieces, 1);

    http::HttpRequest closed;
    // The test expects nothing to be listening here, so the connection fails and send reports it
    // with the non-stream prefix.
    closed.url = "http://127.0.0.1:1/";
    try {
        client.send(closed);
        FAIL();
    } catch (const http::HttpTransportError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("cpr transport error: ", 0), 0u) << e.what();
    }
}

// The redirect goes to an address the URL text of the first request never
// named: the check at connect time refuses it before any request reaches it.
TEST(CurlHttpClient, RedirectsToRefusedAddressesAreCheckedAtConnectTime) {
    // The target's request counter shows whether any refused redirect still reached it.
    Listener target([](const std::string&) { return reply(200, "secret"); });
    const std::string port = std::to_string(target.port());

    // A host name that resolves to loopback without naming it.
    std::string loopback_name;
    {
        // Looks for an alias on a line starting with "127." in /etc/hosts that does not mention
        // localhost; if none is found, that row is skipped.
        std::ifstream hosts("/etc/hosts");
        std::string line;
        while (std::getline(hosts, line) && loopback_name.empty()) {
            std::istringstream words(line);
            std::string address, name;
            words >> address;
            if (address.rfind("127.", 0) != 0) continue;
            while (words >> name)
                if (name != "localhost" && name.find("localhost") == std::string::npos && name[0] != '#') {
                    loopback_name = name;
                    break;
                }
        }
    }
    struct Row {
        std::string location;
        std::string reason;
    };
    std::vector<Row> rows = {
        {"http://localhost:" + port + "/", "loopback"},
        {"http://127.2:" + port + "/", "loopback"},
        {"http://[::ffff:127.0.0.1]:" + port + "/", "loopback"},
    };
    if (!loopback_name.empty()) rows.push_back({"http://" + loopback_name + ":" + port + "/", "loopback"});
    for (const auto& row : rows) {
        // A fresh redirector per row keeps its request count starting at zero; every request it
        // gets is answered with a 302 to the row's location.
        Listener redirector([&](const std::string&) { return reply(302, "", "Location: " + row.location + "\r\n"); });
        UrlPolicy policy = all_blocked();
        // The listener's own host is allowed by name; its redirect is not.
        policy.allow_hosts = {"127.0.0.1"};
        http::CurlHttpClient client(policy);
        http::HttpRequest req;
        req.url = redirector.url("/start");
        const int before = target.requests.load();
        try {
            client.send(req);
            FAIL() << row.location;
        } catch (const UnsafeURLError& e) {
            EXPECT_EQ(std::string(e.what()).rfind("Blocked by SSRF policy (" + row.reason + "): ", 0), 0u)
                << e.what();
        }
        // The target count is unchanged and the redirector saw one request, so the refusal came
        // after the first hop and before any request reached the redirect target.
        EXPECT_EQ(target.requests.load(), before) << row.location;
        EXPECT_EQ(redirector.requests.load(), 1);
    }

    // Without a policy the redirect is followed (up to the library's default of 50).
    Listener redirector([&](const std::string&) {
        return reply(302, "", "Location: http://127.0.0.1:" + port + "/next\r\n");
    });
    // Without a policy the client follows the 302 to the target, whose body proves the second hop
    // happened.
    http::CurlHttpClient open_client;
    http::HttpRequest req;
    req.url = redirector.url("/start");
    EXPECT_EQ(open_client.send(req).body, "secret");

    // A policy refuses the URL text before anything is sent.
    http::CurlHttpClient strict(all_blocked());
    EXPECT_THROW(strict.send(req), UnsafeURLError);
}

// ---- awaitable HTTP and the channel -----------------------------------------------------

TEST(Channel, BoundedQueueAndCloseOrder) {
    // Capacity 2: two pushes fit, and a third must wait.
    auto ch = std::make_shared<Channel<std::string>>(2);
    EXPECT_TRUE(ch->push("a"));
    EXPECT_TRUE(ch->push("b"));
    std::atomic<int> pushed{-1};
    // The atomic starts at -1 so the main thread can tell a push that is still blocked from one
    // that returned true (1) or false (0).
    std::thread producer([&] { pushed = ch->push("c") ? 1 : 0; });
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(pushed.load(), -1);  // blocked on the full queue
    // Closing with an error wakes the blocked producer, whose push then returns false.
    ch->close(std::make_exception_ptr(std::runtime_error("broken")));
    producer.join();
    EXPECT_EQ(pushed.load(), 0);
    ch->close(nullptr);  // the first close decides
    // Items queued before the close are still delivered in order; only after them is the stored
    // error rethrown.
    EXPECT_EQ(*ch->receive(), "a");
    EXPECT_EQ(*ch->receive(), "b");
    EXPECT_THROW(ch->receive(), std::runtime_error);

    auto normal = std::make_shared<Channel<std::string>>(4);
    // The normal close comes first, so the later error close is ignored and receive reports end of
    // stream as an empty optional.
    normal->close(nullptr);
    normal->close(std::make_exception_ptr(std::runtime_error("late")));
    EXPECT_FALSE(normal->receive().has_value());
}

// The receiver and the producer share one thread: the producer's pushes can
// only run while the receiver waits without holding that thread. A receive
// that held it would never see an item; the watchdog then ends it with an
// error after 5 s instead of letting the test hang.
TEST(Channel, AsyncReceiveHoldsNoThreadWhileWaiting) {
    auto ch = std::make_shared<Channel<std::string>>(4);
    std::vector<std::string> got;
    std::thread::id receiver_thread, producer_thread;
    std::mutex finished_mutex;
    std::condition_variable finished_cv;
    bool finished = false;
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> lock(finished_mutex);
        // wait_for with a predicate returns false only when the 5 s pass with finished still
        // false.
        if (!finished_cv.wait_for(lock, 5s, [&] { return finished; })) {
            ch->close(std::make_exception_ptr(std::runtime_error("the receive held the only thread")));
        }
    });
    // Pushes two items 30 ms apart from a timer on the same executor, then closes normally so the
    // receive loop sees end of stream and exits.
    auto producer = [&]() -> Awaitable<void> {
        producer_thread = std::this_thread::get_id();
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
        for (const char* item : {"x", "y"}) {
            timer.expires_after(30ms);
            co_await timer.async_wait(boost::asio::use_awaitable);
            ch->push(item);
        }
        ch->close(nullptr);
    };
    EXPECT_NO_THROW(run_sync([&]() -> Awaitable<void> {
        receiver_thread = std::this_thread::get_id();
        // Spawning detached on the receiver's own executor puts the producer on the same thread
        // that run_sync drives.
        boost::asio::co_spawn(co_await boost::asio::this_coro::executor, producer(), boost::asio::detached);
        for (;;) {
            auto item = co_await async_receive(ch);
            if (!item) break;
            got.push_back(*item);
        }
    }()));
    {
        // finished is set under the mutex so the watchdog's predicate sees it; the notify then
        // lets the watchdog return without closing the channel.
        std::lock_guard<std::mutex> lock(finished_mutex);
        finished = true;
    }
    finished_cv.notify_all();
    watchdog.join();
    EXPECT_EQ(producer_thread, receiver_thread);
    EXPECT_EQ(got, (std::vector<std::string>{"x", "y"}));
}

// A client whose blocking streaming sends scripted pieces, then optionally fails.
class ScriptedClient : public http::HttpClient {
public:
    std::vector<std::string> pieces;
    bool fail_after = false;
    std::atomic<int> delivered{0};
    // Returns status 500 without throwing, so the test can show send_async passes the status
    // through.
    http::HttpResponse send(const http::HttpRequest&) override { return {500, {}, "error body"}; }
    // Mimics the blocking streaming contract: pieces go to on_data in order, a false return ends
    // with a transport error, and fail_after adds an error after every piece has been delivered.
    void send_streaming(const http::HttpRequest&, const DataFn& on_data) override {
        for (const auto& p : pieces) {
            if (!on_data(p)) throw http::HttpTransportError("cpr stream transport error: stopped");
            ++delivered;
        }
        if (fail_after) throw http::HttpTransportError("cpr stream transport error: reset");
    }
};

TEST(AsyncHttp, PiecesInOrderErrorsAfterThemAndEarlyStop) {
    auto client = std::make_shared<ScriptedClient>();
    client->pieces = {"a", "b", "c"};
    client->fail_after = true;
    std::vector<std::string> got;
    // The error comes after all three pieces, and the test expects each piece to reach on_data in
    // order before the error is rethrown.
    EXPECT_THROW(run_sync(client->send_streaming_async({}, [&](std::string p) -> Awaitable<bool> {
                     got.push_back(p);
                     co_return true;
                 })),
                 http::HttpTransportError);
    EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c"}));

    got.clear();
    client->fail_after = false;
    client->pieces.assign(500, "p");  // far more than the channel holds
    // The consumer stops after the first piece; the test expects run_sync to return normally with
    // only that piece delivered, despite 500 pending pieces.
    run_sync(client->send_streaming_async({}, [&](std::string p) -> Awaitable<bool> {
        got.push_back(p);
        co_return false;
    }));
    EXPECT_EQ(got.size(), 1u);

    // on_data throwing while the worker is blocked on a full channel: no hang.
    EXPECT_THROW(run_sync(client->send_streaming_async({}, [&](std::string) -> Awaitable<bool> {
                     // The sleep gives the worker time to fill the channel and block on it before
                     // the consumer throws.
                     std::this_thread::sleep_for(20ms);
                     throw std::logic_error("consumer failed");
                     co_return true;
                 })),
                 std::logic_error);

    EXPECT_EQ(run_sync(client->send_async({})).status, 500);  // only the caller judges a status
}

// ---- SSE ------------------------------------------------------------------------------------

std::vector<http::SseEvent> parse_sse(const std::vector<std::string>& pieces) {
    // Feeds the pieces in order and collects every dispatched event, so fields split across feeds
    // are exercised.
    std::vector<http::SseEvent> out;
    http::SseParser parser([&](const http::SseEvent& e) { out.push_back(e); });
    for (const auto& p : pieces) parser.feed(p);
    return out;
}

TEST(SseParser, FieldRules) {
    // A line split across two feeds is rejoined, and one space after the colon is dropped.
    auto split = parse_sse({"data: hel", "lo\n\n"});
    ASSERT_EQ(split.size(), 1u);
    EXPECT_EQ(split[0].data, "hello");

    auto crlf = parse_sse({"data: v\r\n\r\n"});
    ASSERT_EQ(crlf.size(), 1u);
    EXPECT_EQ(crlf[0].data, "v");

    // Data lines join with newlines, and an empty data line adds an empty string, so "a" followed
    // by an empty line gives "a\n".
    auto joined = parse_sse({"data: a\ndata: b\n\ndata:\ndata: b\n\ndata: a\ndata:\n\n"});
    ASSERT_EQ(joined.size(), 3u);
    EXPECT_EQ(joined[0].data, "a\nb");
    EXPECT_EQ(joined[1].data, "b");
    EXPECT_EQ(joined[2].data, "a\n");

    // An event with no data field is still dispatched, with empty data.
    auto ping = parse_sse({"event: ping\n\n"});
    ASSERT_EQ(ping.size(), 1u);
    EXPECT_EQ(ping[0].event, "ping");
    EXPECT_EQ(ping[0].data, "");

    // The comment line is ignored; the second event's empty id shows id does not carry over to the
    // next event, and only one leading space is removed from "  two".
    auto carried = parse_sse({"id: 7\nretry: 3000\n\n: comment\ndata:x\n\ndata:  two\n\n"});
    ASSERT_EQ(carried.size(), 2u);
    EXPECT_EQ(carried[0].id, "7");
    EXPECT_EQ(carried[0].retry, 3000);
    EXPECT_EQ(carried[0].data, "x");
    EXPECT_EQ(carried[1].id, "");
    EXPECT_EQ(carried[1].data, " two");

    // Without the blank line that ends an event, nothing is dispatched, whether or not the last
    // line has its line ending.
    EXPECT_TRUE(parse_sse({"data: never dispatched"}).empty());
    EXPECT_TRUE(parse_sse({"data: never dispatched\n"}).empty());
}

TEST(SseParser, AnEventWithoutEndIsBounded) {
    http::SseParser parser([](const http::SseEvent&) {});
    // One MiB per feed after an open data field; the test expects a transport error within twenty
    // feeds instead of unbounded buffering.
    const std::string mib(1u << 20, 'x');
    parser.feed("data: ");
    EXPECT_THROW(
        {
            for (int i = 0; i < 20; ++i) parser.feed(mib);
        },
        http::HttpTransportError);
}

}  // namespace
}  // namespace corvane

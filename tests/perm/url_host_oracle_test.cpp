// The host that domain rules judge is the host libcurl really connects to.
// Two loopback listeners stand for the hosts "a.test" and "b.test" (libcurl
// is told to connect each name to its listener); for every URL of the table
// the listener that receives the connection must be the one of url_host's
// answer, and a URL for which url_host has no host must reach neither.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "perm/evaluator.hpp"
#include "perm/matchers.hpp"

namespace vesko::perm {
namespace {

class Listener {
public:
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = 0;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd_, 16) != 0) {
            ADD_FAILURE() << "loopback listener: cannot listen";
            return;
        }
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~Listener() {
        if (fd_ >= 0) ::close(fd_);
    }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    int port() const { return port_; }

    // Takes every waiting connection; how many there were.
    int drain() {
        int count = 0;
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 0) <= 0) return count;
            const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) return count;
            ::close(client);
            ++count;
        }
    }

    bool has_connection(int timeout_ms) {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, timeout_ms) > 0;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

// Lets libcurl open the connection for `url` (no request is sent) and tells
// which listener received it: "a.test", "b.test" or nothing.
std::optional<std::string> connected_host(const std::string& url, Listener& a, Listener& b) {
    a.drain();
    b.drain();
    CURL* easy = curl_easy_init();
    curl_slist* connect_to = nullptr;
    for (const char* name : {"a.test", "a.test."}) {
        connect_to = curl_slist_append(connect_to, (std::string(name) + "::127.0.0.1:" + std::to_string(a.port())).c_str());
    }
    for (const char* name : {"b.test", "b.test."}) {
        connect_to = curl_slist_append(connect_to, (std::string(name) + "::127.0.0.1:" + std::to_string(b.port())).c_str());
    }
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connect_to);
    curl_easy_setopt(easy, CURLOPT_CONNECT_ONLY, 1L);
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, 2000L);
    // An https URL waits for a TLS answer that never comes: stop as soon
    // as a listener holds the connection.
    CURLM* multi = curl_multi_init();
    curl_multi_add_handle(multi, easy);
    std::optional<std::string> host;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    int running = 1;
    while (std::chrono::steady_clock::now() < deadline) {
        curl_multi_perform(multi, &running);
        if (a.has_connection(0)) host = "a.test";
        if (b.has_connection(0)) host = host ? "both" : "b.test";
        if (host || running == 0) break;
        curl_multi_poll(multi, nullptr, 0, 10, nullptr);
    }
    if (!host) {
        // A connection libcurl finished just before it gave up still counts.
        if (a.has_connection(50)) host = "a.test";
        if (b.has_connection(0)) host = host ? "both" : "b.test";
    }
    curl_multi_remove_handle(multi, easy);
    curl_multi_cleanup(multi);
    curl_easy_cleanup(easy);
    curl_slist_free_all(connect_to);
    return host;
}

const std::vector<std::string> kUrls = {
    "http://a.test/",
    "http://a.test:8080/x",
    "HTTP://A.TEST./x",
    "https://a.test/",
    "http://%61.test/",
    "http:///a.test/",
    // user information is never the host, whatever it looks like
    "http://u:p@a.test/",
    "http://b.test@a.test/",
    "http://b.test:80@a.test/",
    "http://[::1]@b.test/",
    "http://a.test:@b.test/",
    // a backslash does not end the authority for libcurl: it is user information here
    "http://a.test\\@b.test/",
    "https://a.test\\@b.test/",
    "http://a.test:80\\@b.test/",
    "http://a.test\\\\@b.test",
    "http://a.test%2f@b.test/",
    "http://a.test;@b.test/",
    // the authority ends at "/", "?" and "#"
    "http://a.test/@b.test",
    "http://a.test?@b.test/",
    "http://a.test#@b.test/",
    "http://a.test/\\@b.test",
    // refused by libcurl: no request, so no host
    "http://a.test\\b.test/",
    "http://a.test@b.test@a.test/",
    "http://u@a.test:99@b.test/",
    "http://a.test:8x/",
    "http://a .test/",
};

TEST(UrlHostOracle, RuleHostIsTheHostLibcurlConnectsTo) {
    ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);
    Listener a;
    Listener b;
    ASSERT_GT(a.port(), 0);
    ASSERT_GT(b.port(), 0);
    int reached = 0;
    for (const std::string& url : kUrls) {
        const std::optional<std::string> host = url_host(url);
        const std::optional<std::string> connected = connected_host(url, a, b);
        EXPECT_EQ(host, connected) << url;
        if (connected) ++reached;
    }
    // The table must really reach both listeners.
    EXPECT_GE(reached, 15);
}

// The same URLs through the evaluator: an allow rule for one host never
// lets through a request that goes to the other.
TEST(UrlHostOracle, DomainRulesFollowTheConnectedHost) {
    CompiledRules rules;
    rules.rules.push_back(*parse_rule("WebFetch(domain:a.test)", RuleEffect::allow, RuleOrigin::project_settings, "s"));
    rules.rules.push_back(*parse_rule("WebFetch(domain:b.test)", RuleEffect::deny, RuleOrigin::project_settings, "s"));
    ShellCtx shell;
    shell.root = "/nonexistent-project";
    shell.cwd = shell.root;
    shell.rules = &rules;
    for (const char* url : {"http://a.test\\@b.test/", "https://a.test:80\\@b.test/", "http://a.test%2f@b.test/",
                            "http://a.test;@b.test/"}) {
        const nlohmann::json input = {{"url", url}};
        const Decision d = evaluate(EvalRequest{"web_fetch", input, settings::RunMode::ask, false, false, shell, rules,
                                                "agent", ""});
        EXPECT_EQ(d.verdict, Verdict::deny) << url << ": " << d.reason;
    }
    for (const char* url : {"http://b.test@a.test/", "http://a.test/@b.test", "http://a.test#@b.test/"}) {
        const nlohmann::json input = {{"url", url}};
        const Decision d = evaluate(EvalRequest{"web_fetch", input, settings::RunMode::ask, false, false, shell, rules,
                                                "agent", ""});
        EXPECT_EQ(d.verdict, Verdict::allow) << url << ": " << d.reason;
    }
}

}  // namespace
}  // namespace vesko::perm

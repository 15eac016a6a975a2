// A raw HTTP/1.x client for tests and benchmarks: sends exactly the bytes a
// test writes (any Host, Origin or malformed line) to a loopback port, reads
// until the server closes the connection (bounded by a time limit) and splits
// the reply into status, headers and body.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vesko::testing {

struct RawReply {
    int status = -1;  // -1: no status line (no reply, or the connection failed)
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
    std::string raw;
    bool closed = false;  // the server closed the connection within the time limit

    bool has_header(const std::string& name) const { return headers.count(name) != 0; }
    std::string header(const std::string& name) const {
        const auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

// "METHOD target HTTP/1.1\r\n" + the headers + Content-Length for a body.
inline std::string http_request(const std::string& method, const std::string& target,
                                const std::vector<std::pair<std::string, std::string>>& headers,
                                const std::string& body = std::string(), const std::string& version = "HTTP/1.1") {
    std::string out = method + " " + target + " " + version + "\r\n";
    for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
    if (!body.empty() || method == "POST") out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    out += "\r\n";
    out += body;
    return out;
}

inline RawReply parse_raw_reply(std::string raw) {
    RawReply r;
    r.raw = std::move(raw);
    const std::size_t end = r.raw.find("\r\n\r\n");
    if (end == std::string::npos || r.raw.rfind("HTTP/", 0) != 0) return r;
    const std::size_t sp = r.raw.find(' ');
    r.status = std::atoi(r.raw.c_str() + sp + 1);
    std::size_t pos = r.raw.find("\r\n") + 2;
    while (pos < end) {
        const std::size_t eol = r.raw.find("\r\n", pos);
        const std::string line = r.raw.substr(pos, eol - pos);
        const std::size_t colon = line.find(':');
        if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            r.headers[name] = value;
        }
        pos = eol + 2;
    }
    r.body = r.raw.substr(end + 4);
    return r;
}

// A connected socket to `address` (numeric IPv4 or IPv6) and `port`, or -1.
inline int raw_connect(std::uint16_t port, const std::string& address = "127.0.0.1") {
    const bool v6 = address.find(':') != std::string::npos;
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int rc;
    if (v6) {
        sockaddr_in6 sa{};
        sa.sin6_family = AF_INET6;
        sa.sin6_port = htons(port);
        ::inet_pton(AF_INET6, address.c_str(), &sa.sin6_addr);
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    } else {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    }
    if (rc != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Writes all of `bytes`; false when the peer stopped taking them.
inline bool raw_send(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// A client that sends the first bytes of a request and then stays silent,
// holding its connection open until it goes (a slow or stalled client).
class SilentClient {
public:
    SilentClient(std::uint16_t port, const std::string& first_bytes, const std::string& address = "127.0.0.1")
        : fd_(raw_connect(port, address)) {
        if (fd_ >= 0) raw_send(fd_, first_bytes);
    }
    ~SilentClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    SilentClient(const SilentClient&) = delete;
    SilentClient& operator=(const SilentClient&) = delete;
    bool connected() const { return fd_ >= 0; }

private:
    int fd_;
};

// Connects to `address` (numeric IPv4 or IPv6) and `port`, sends `request`
// and reads until the peer closes or `timeout_ms` has passed.
inline RawReply raw_http(std::uint16_t port, const std::string& request, int timeout_ms = 10000,
                         const std::string& address = "127.0.0.1") {
    const int fd = raw_connect(port, address);
    if (fd < 0) return {};
    raw_send(fd, request);
    std::string raw;
    bool closed = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    char buf[8192];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            closed = true;
            break;
        }
        raw.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    RawReply r = parse_raw_reply(std::move(raw));
    r.closed = closed;
    return r;
}

}  // namespace vesko::testing

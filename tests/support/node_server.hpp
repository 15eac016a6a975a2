// A node program that listens on a loopback port for a test (an npm
// reference server in one of its network modes, or a small script), killed
// when the object goes; and a free loopback port to give it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vesko::testing {

// The loopback address with `port` (0: the kernel picks one).
inline sockaddr_in loopback_address(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Binds a fresh socket to the loopback `port`, then closes it: the port
// bound (the kernel's choice for 0), or 0 when the port is held.
inline int bind_and_release(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in a = loopback_address(port);
    int bound = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        socklen_t len = sizeof a;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) bound = ntohs(a.sin_port);
    }
    ::close(fd);
    return bound;
}

// A loopback port that nothing holds, for a server started later. It lies
// outside the kernel's ephemeral range: a port from bind(0) lies inside it,
// and under load any outgoing connection on the machine can take it as its
// local port before the server it was meant for has bound it.
inline int free_port() {
    int low = 32768;
    int high = 60999;
    if (std::FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (std::fscanf(f, "%d %d", &low, &high) != 2) low = 32768, high = 60999;
        std::fclose(f);
    }
    int first = 0;
    int last = -1;
    if (low - 1 - 10000 >= 1024) {
        first = low - 10000, last = low - 1;
    } else if (high + 10000 <= 65535) {
        first = high + 1, last = high + 10000;
    }
    static std::mt19937 pick(std::random_device{}());
    static std::mutex pick_mutex;
    for (int attempt = 0; last >= first && attempt < 500; ++attempt) {
        int port = 0;
        {
            std::lock_guard lock(pick_mutex);
            port = std::uniform_int_distribution<int>(first, last)(pick);
        }
        if (bind_and_release(port) == port) return port;
    }
    return bind_and_release(0);  // no room outside the range: the kernel's choice
}

inline bool port_open(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const sockaddr_in a = loopback_address(port);
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// A node program (or another interpreter's, `program`) listening on a
// loopback port, killed when the object goes.
class NodeServer {
public:
    NodeServer(std::vector<std::string> args, int port, std::string program = "node") : port_(port) {
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setenv("PORT", std::to_string(port).c_str(), 1);
            std::vector<char*> argv;
            argv.push_back(program.data());
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            std::freopen("/dev/null", "w", stdout);
            ::execvp(program.c_str(), argv.data());
            ::_exit(127);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!port_open(port) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_TRUE(port_open(port)) << program << " server on port " << port << " did not start";
    }
    ~NodeServer() { stop(); }
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

private:
    pid_t pid_ = -1;
    int port_;
};

}  // namespace vesko::testing

// A one-shot HTTP listener's sockets on the IPv4 loopback address (the OAuth
// login's redirect target), and opening a URL in the user's browser.
//
// Every wait is bounded: accept and read take a time limit, so a local client
// that connects and sends nothing cannot hold the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace vesko::os {

class LoopbackListener {
public:
    LoopbackListener() = default;
    ~LoopbackListener() { close(); }
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    // Binds 127.0.0.1 with a port the system picks; false when that fails.
    bool open();
    std::uint16_t port() const { return port_; }
    // A connected socket, or -1 when none arrived within `timeout_ms`.
    int accept(std::uint32_t timeout_ms);
    void close();

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// Reads until `complete` says the data is whole, the peer closes, `max_bytes`
// are read or `timeout_ms` has passed.
std::string read_socket(int fd, std::uint32_t timeout_ms, std::size_t max_bytes,
                        const std::function<bool(const std::string&)>& complete);
bool write_socket(int fd, std::string_view data);
void close_socket(int fd);

// Opens the URL with the program named by BROWSER, else xdg-open, started
// directly (no shell) and detached. False when it could not be started.
bool open_browser(const std::string& url);

}  // namespace vesko::os

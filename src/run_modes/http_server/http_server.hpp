// A small blocking HTTP/1.1 server for the headless API. It listens on one
// numeric address, accepts on the calling thread and reads exactly one
// request per connection there, asynchronously and for many connections at
// once (at most 512), so a client that sends half a request holds no
// worker. A request read in full goes to a fixed pool of 2 to 16 workers (a
// bounded queue in between, so a burst ends in back-pressure on the
// accepting thread), which calls one handler and answers with "Connection:
// close". No routing, keep-alive, TLS or streaming: routing and policy live
// in the handler. Reading a whole request (head and body) and writing a
// whole response are each bounded by one per-connection deadline; a read
// past its deadline ends the connection without an answer. No exception
// leaves a thread.
//
// The handler is called concurrently from the workers and must be safe for
// that. This header carries no Asio or Beast types; they stay in the .cpp.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vesko::http_server {

struct Request {
    std::string method;  // as sent ("GET", "POST", or an unknown method's text)
    std::string path;    // percent-decoded
    std::string query;   // after the first "?", as sent
    std::string body;
    // Names lower-cased (ASCII); the last occurrence of a name wins.
    std::unordered_map<std::string, std::string> headers;

    // The value under `name` (pass it lower-case), or "".
    std::string header(std::string_view name) const;

    // True once the client has closed its connection (or it broke): no
    // answer will reach it, so a long handler may give up. Set by the server
    // for the handler's call; call it only from the handler's own thread
    // while the handler runs. Empty for a request built elsewhere.
    std::function<bool()> client_gone;
};

struct Response {
    int status = 200;
    std::string content_type = "text/plain; charset=utf-8";
    std::string body;
    std::unordered_map<std::string, std::string> headers;
};

using Handler = std::function<Response(const Request&)>;

struct Server {
    std::string host = "127.0.0.1";  // numeric IPv4 or IPv6; "0.0.0.0" all IPv4 interfaces
    std::uint16_t port = 0;          // 0: the system chooses
    std::atomic<std::uint16_t>* bound_port = nullptr;
    std::int64_t read_timeout_ms = 10000;   // whole request; <= 0 no limit
    std::int64_t write_timeout_ms = 10000;  // whole response; <= 0 no limit
    // Called once on the accepting thread after listening, before the first accept.
    std::function<void(std::uint16_t)> on_listening;
    bool exclusive_address = false;

    // Blocks. False when the listener cannot be set up (nothing accepted);
    // true only after `stop` was seen set, once every queued and running
    // connection has been answered. With a null `stop` it does not return
    // once accepting has begun.
    bool run(const Handler& handler, std::atomic<bool>* stop) const;
};

// `body` with the status and "application/json; charset=utf-8".
Response make_json_response(std::string body, int status);

// {"error":code} or {"error":code,"reason":reason} (reason only when not empty).
Response json_error_response(int status, std::string_view code, std::string_view reason);

// The text escaped for a JSON string literal (no quotes added): \b \t \n \f \r
// \" \\, other bytes below 0x20 as \u00xx; every other byte unchanged.
std::string json_escape(std::string_view text);

}  // namespace vesko::http_server

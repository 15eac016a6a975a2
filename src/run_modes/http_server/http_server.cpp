#include "run_modes/http_server/http_server.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <unordered_set>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include "base/crypto.hpp"
#include "base/text.hpp"
#include "os/net.hpp"
#include "platform/worker_drain.hpp"
#include "platform/thread_start.hpp"

namespace vesko::http_server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

std::string Request::header(std::string_view name) const {
    const auto it = headers.find(std::string(name));
    return it == headers.end() ? std::string() : it->second;
}

Response make_json_response(std::string body, int status) {
    Response r;
    r.status = status;
    r.content_type = "application/json; charset=utf-8";
    r.body = std::move(body);
    return r;
}

Response json_error_response(int status, std::string_view code, std::string_view reason) {
    std::string body = "{\"error\":\"" + json_escape(code) + "\"";
    if (!reason.empty()) body += ",\"reason\":\"" + json_escape(reason) + "\"";
    body += "}";
    return make_json_response(std::move(body), status);
}

std::string json_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    vesko::text::append_json_escaped(text, out);
    return out;
}

namespace {

// The socket of one connection as Beast's synchronous write stream: every
// write takes what is left of one deadline for the whole response, started
// at the first write. Each write runs asynchronously on the worker's own
// io_context for at most the time left and is cancelled when that runs out,
// so a peer that reads slowly cannot stretch the budget.
class DeadlineStream {
public:
    using executor_type = tcp::socket::executor_type;

    DeadlineStream(tcp::socket& socket, asio::io_context& io, std::int64_t write_timeout_ms)
        : socket_(socket), io_(io), write_timeout_ms_(write_timeout_ms) {}

    executor_type get_executor() { return socket_.get_executor(); }

    template <class Buffers>
    std::size_t write_some(const Buffers& buffers, error_code& ec) {
        std::optional<std::chrono::milliseconds> budget;
        if (write_timeout_ms_ > 0) {
            if (!write_started_) {
                write_started_ = true;
                write_deadline_ = Clock::now() + std::chrono::milliseconds(write_timeout_ms_);
            }
            budget = remaining(write_deadline_);
            if (budget->count() == 0) {
                ec = asio::error::timed_out;
                return 0;
            }
        }
        return run_bounded(budget, ec, [&](auto handler) { socket_.async_write_some(buffers, handler); });
    }
    template <class Buffers>
    std::size_t write_some(const Buffers& buffers) {
        error_code ec;
        const std::size_t n = write_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }

private:
    // Milliseconds until `deadline`, rounded up; 0 once it has passed.
    static std::chrono::milliseconds remaining(Clock::time_point deadline) {
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) return std::chrono::milliseconds(0);
        return std::chrono::ceil<std::chrono::milliseconds>(left);
    }

    template <class Start>
    std::size_t run_bounded(std::optional<std::chrono::milliseconds> budget, error_code& ec, Start start) {
        bool done = false;
        std::size_t n = 0;
        start([&](const error_code& e, std::size_t k) {
            ec = e;
            n = k;
            done = true;
        });
        io_.restart();
        if (budget) io_.run_for(*budget);
        else io_.run();
        if (!done) {
            error_code ignored;
            socket_.cancel(ignored);
            io_.restart();
            io_.run();
            ec = asio::error::timed_out;
            n = 0;
        }
        return n;
    }

    tcp::socket& socket_;
    asio::io_context& io_;
    std::int64_t write_timeout_ms_;
    Clock::time_point write_deadline_{};
    bool write_started_ = false;
};

// The request target as path and query. An origin-form target is decoded by
// the URL library ("+" stays "+"); anything else is split at its first "?"
// and its path decoded form-style ("+" becomes a space, a "%" without two hex
// digits stays).
void split_target(std::string_view target, std::string& path, std::string& query) {
    if (const auto origin = boost::urls::parse_origin_form(target); origin) {
        path = origin->path();
        query = origin->has_query() ? std::string(origin->encoded_query()) : std::string();
        return;
    }
    const std::size_t q = target.find('?');
    std::string raw(target.substr(0, q));
    query = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
    std::replace(raw.begin(), raw.end(), '+', ' ');  // before decoding, so "%2B" stays "+"
    path = vesko::crypto::uri_decode(raw);
}

// A header name or value that would break the response framing.
void check_header_text(std::string_view name, std::string_view value) {
    if (name.empty()) throw std::invalid_argument("invalid header field name");
    for (const char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7F || c == ':') throw std::invalid_argument("invalid header field name");
    }
    for (const char c : value) {
        if (c == '\r' || c == '\n' || c == '\0') throw std::invalid_argument("invalid header field value");
    }
}

Response guard_failure_response(const vesko::WorkerError& error) {
    Response r;
    r.status = 500;
    r.content_type = "application/json; charset=utf-8";
    r.body = std::string("{\"error\":{\"code\":\"") +
             (error.kind == 0 ? "worker_exception" : "worker_unknown_exception") +
             "\",\"worker\":\"http.handler\",\"message\":\"" + json_escape(error.message) + "\"}}";
    return r;
}

// A request read in full, with the connection it came on.
struct ReadRequest {
    tcp::socket socket;
    http::request<http::string_body> message;
};

void handle_connection(tcp::socket& socket, asio::io_context& io, const Handler& handler,
                       http::request<http::string_body>& message, std::int64_t write_timeout_ms) {
    DeadlineStream stream(socket, io, write_timeout_ms);
    error_code ec;
    Request request;
    request.method = std::string(message.method_string());
    for (const auto& field : message) {
        request.headers[vesko::text::ascii_lower(field.name_string())] = std::string(field.value());
    }
    split_target(message.target(), request.path, request.query);
    request.body = std::move(message.body());
    // A peek that finds the end of the stream (or a reset) means the client
    // left; data or nothing yet means it still waits for the answer. The
    // peek never waits: the socket is non-blocking for it only.
    request.client_gone = [&socket] {
        error_code peek_ec;
        socket.non_blocking(true, peek_ec);
        if (peek_ec) return false;
        char byte = 0;
        socket.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, peek_ec);
        error_code ignored;
        socket.non_blocking(false, ignored);
        return peek_ec == asio::error::eof || peek_ec == asio::error::connection_reset ||
               peek_ec == asio::error::connection_aborted || peek_ec == asio::error::broken_pipe;
    };

    Response response;
    vesko::WorkerError error;
    if (!vesko::run_guarded("http.handler", [&] { response = handler(request); }, error)) {
        response = guard_failure_response(error);
    }

    http::response<http::string_body> out;
    out.version(message.version());
    out.result(static_cast<unsigned>(response.status));
    out.set(http::field::server, "vesko");
    check_header_text("Content-Type", response.content_type);
    out.set(http::field::content_type, response.content_type);
    for (const auto& [name, value] : response.headers) {
        check_header_text(name, value);
        out.set(name, value);
    }
    out.keep_alive(false);
    const int status = response.status;
    if (!response.body.empty() && ((status >= 100 && status < 200) || status == 204 || status == 304)) {
        throw std::runtime_error("invalid response body");
    }
    out.set(http::field::content_length, std::to_string(response.body.size()));
    out.body() = std::move(response.body);
    http::serializer<false, http::string_body> serializer(out);
    http::write(stream, serializer, ec);
    error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
}

// The fixed pool of connection workers and the bounded queue between the
// accepting thread and them. Only requests read in full reach the queue.
class ConnectionPool {
public:
    ConnectionPool(const Handler& handler, std::size_t capacity, std::int64_t write_timeout_ms)
        : handler_(handler), capacity_(capacity), write_timeout_ms_(write_timeout_ms) {}
    ~ConnectionPool() { stop(); }

    // Throws std::system_error when a worker cannot start (the started ones
    // are stopped again by the destructor).
    void start(std::size_t workers) {
        for (std::size_t i = 0; i < workers; ++i) {
            const std::string index = std::to_string(i);
            threads_.push_back(vesko::spawn_worker_thread("http.connection_thread." + index, [this, index] {
                vesko::WorkerError outer;
                vesko::run_guarded(
                    "http.connection_thread." + index,
                    [&] {
                        vesko::WorkerError inner;
                        vesko::run_guarded("http.connection." + index, [&] { worker_loop(); }, inner);
                    },
                    outer);
            }));
        }
    }

    // Blocks while the queue is full; closes the socket once stopping.
    void submit(ReadRequest request) {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            if (stopping_) {
                error_code ignored;
                request.socket.close(ignored);
                return;
            }
            if (queue_.size() < capacity_) {
                queue_.push_back(std::move(request));
                not_empty_.notify_one();
                return;
            }
            not_full_.wait(lock);
        }
    }

    // Lets the workers finish the queued connections, then joins them.
    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) return;
            stopping_ = true;
        }
        not_empty_.notify_all();
        not_full_.notify_all();
        for (auto& t : threads_) {
            if (t.joinable()) t.join();
        }
    }

private:
    void worker_loop() {
        asio::io_context io;
        for (;;) {
            std::optional<ReadRequest> taken;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                not_empty_.wait(lock, [&] { return !queue_.empty() || stopping_; });
                if (queue_.empty()) return;
                taken.emplace(std::move(queue_.front()));
                queue_.pop_front();
                not_full_.notify_one();
            }
            tcp::socket socket(io);
            try {
                error_code ec;
                const auto protocol = taken->socket.local_endpoint(ec).protocol();
                if (!ec) {
                    const auto handle = taken->socket.release(ec);
                    if (!ec) socket.assign(protocol, handle, ec);
                }
                if (!ec) handle_connection(socket, io, handler_, taken->message, write_timeout_ms_);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "[http_server] connection handler threw: %s\n", e.what());
            } catch (...) {
                std::fprintf(stderr, "[http_server] connection handler threw a non-std exception\n");
            }
            try {
                error_code ignored;
                socket.close(ignored);
                taken->socket.close(ignored);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "[http_server] connection handler threw: %s\n", e.what());
            } catch (...) {
                std::fprintf(stderr, "[http_server] connection handler threw a non-std exception\n");
            }
        }
    }

    const Handler& handler_;
    const std::size_t capacity_;
    const std::int64_t write_timeout_ms_;
    std::mutex mutex_;
    std::condition_variable not_empty_;
    std::condition_variable not_full_;
    std::deque<ReadRequest> queue_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

// Reads the requests of accepted connections on the accepting thread's
// io_context, all at once and without a worker: a client that sends half a
// request and stays silent holds a socket and a timer, never a worker, and
// is cut off when the read deadline (head and body together) passes. A
// request read in full goes to the pool; a failed read ends its connection
// without an answer. At most kMaxReading connections are read at a time;
// past that, new connections wait in the listener's backlog.
class RequestReader {
public:
    static constexpr std::size_t kMaxReading = 512;

    RequestReader(asio::io_context& io, ConnectionPool& pool, std::int64_t read_timeout_ms)
        : io_(io), pool_(pool), read_timeout_ms_(read_timeout_ms) {}

    bool has_room() const { return reading_.size() < kMaxReading; }

    void start(tcp::socket socket) {
        auto read = std::make_shared<Reading>(std::move(socket), io_);
        read->parser.header_limit(8192);
        read->parser.body_limit(1048576);
        reading_.insert(read.get());
        if (read_timeout_ms_ > 0) {
            read->timer.expires_after(std::chrono::milliseconds(read_timeout_ms_));
            read->timer.async_wait([read](const error_code& e) {
                if (e) return;  // cancelled: the read ended first
                error_code ignored;
                read->socket.cancel(ignored);
            });
        }
        http::async_read(read->socket, read->buffer, read->parser,
                         [this, read](const error_code& e, std::size_t) { finish(read, e); });
    }

    // Ends every read still under way (their connections get no answer).
    void cancel_all() {
        for (Reading* read : reading_) {
            error_code ignored;
            read->socket.cancel(ignored);
            read->timer.cancel();
        }
    }

private:
    struct Reading {
        Reading(tcp::socket s, asio::io_context& io) : socket(std::move(s)), timer(io) {}
        tcp::socket socket;
        asio::steady_timer timer;
        beast::flat_buffer buffer;
        http::request_parser<http::string_body> parser;
    };

    void finish(const std::shared_ptr<Reading>& read, const error_code& e) {
        reading_.erase(read.get());
        read->timer.cancel();
        if (e) {
            error_code ignored;
            read->socket.shutdown(tcp::socket::shutdown_both, ignored);
            read->socket.close(ignored);
            return;
        }
        pool_.submit(ReadRequest{std::move(read->socket), read->parser.release()});
    }

    asio::io_context& io_;
    ConnectionPool& pool_;
    const std::int64_t read_timeout_ms_;
    std::unordered_set<Reading*> reading_;
};

std::size_t worker_count() {
    const unsigned n = std::thread::hardware_concurrency();
    if (n < 2) return 2;
    return n > 16 ? 16 : n;
}

}  // namespace

bool Server::run(const Handler& handler, std::atomic<bool>* stop) const {
    try {
        asio::io_context io;
        error_code ec;
        asio::ip::address address;
        if (host == "0.0.0.0") {
            address = asio::ip::address_v4::any();
        } else {
            address = asio::ip::make_address(host, ec);
            if (ec) return false;
        }
        const tcp::endpoint endpoint(address, port);
        tcp::acceptor acceptor(io);
        acceptor.open(endpoint.protocol(), ec);
        if (ec) return false;
        // No other process may take this port's connections: POSIX refuses a
        // second listener on a bound address and port unless SO_REUSEPORT is
        // set (never here), so address reuse gives that and still lets a
        // restart bind at once; Windows needs SO_EXCLUSIVEADDRUSE instead.
        if (vesko::os::make_listener_exclusive(acceptor.native_handle()) != 0 && exclusive_address) return false;
        acceptor.bind(endpoint, ec);
        if (ec) return false;
        acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) return false;
        const tcp::endpoint local = acceptor.local_endpoint(ec);
        if (ec) return false;
        const std::uint16_t bound = local.port();
        if (bound_port != nullptr) bound_port->exchange(bound);
        if (on_listening) on_listening(bound);
        if (stop != nullptr && stop->load()) return true;

        const std::size_t workers = worker_count();
        ConnectionPool pool(handler, std::max<std::size_t>(4 * workers, 8), write_timeout_ms);
        try {
            pool.start(workers);
        } catch (...) {
            return false;
        }
        RequestReader reader(io, pool, read_timeout_ms);

        // Accepting and reading run on `io`, driven here in slices of 20 ms
        // so that the stop flag is seen within 20 ms.
        std::uint64_t failures = 0;
        bool accepting = false;
        bool stopping = false;  // set once: nothing is accepted or re-armed after it
        asio::steady_timer retry(io);
        std::function<void()> accept_next = [&] {
            accepting = true;
            acceptor.async_accept([&](const error_code& e, tcp::socket socket) {
                accepting = false;
                if (e == asio::error::operation_aborted || stopping) return;  // a stop closes `socket`
                if (e) {
                    if (e != asio::error::interrupted && e != asio::error::connection_aborted) {
                        ++failures;
                        if (failures % 100 == 0) {
                            std::fprintf(stderr, "[http_server] accept failed %llu times in a row (last error %d)\n",
                                         static_cast<unsigned long long>(failures), e.value());
                        }
                    }
                    accepting = true;  // the retry timer re-arms the accept
                    retry.expires_after(std::chrono::milliseconds(20));
                    retry.async_wait([&](const error_code& te) {
                        accepting = false;
                        if (!te && !stopping && reader.has_room()) accept_next();
                    });
                    return;
                }
                failures = 0;
                reader.start(std::move(socket));
                if (reader.has_room()) accept_next();
            });
        };
        for (;;) {
            if (stop != nullptr && stop->load()) {
                stopping = true;
                error_code ignored;
                acceptor.cancel(ignored);
                retry.cancel();
                reader.cancel_all();
                io.restart();
                io.run();
                pool.stop();
                acceptor.close(ec);
                return true;
            }
            if (!accepting && reader.has_room()) accept_next();
            io.restart();
            io.run_for(std::chrono::milliseconds(20));
        }
    } catch (...) {
        return false;
    }
}

}  // namespace vesko::http_server

/*
 * Provides a blocking HTTP/HTTPS worker transport driven by one Asio io thread running coroutines.
 * A caller's thread enlists a Waiter, spawns a coroutine on the io_context, and blocks on the
 * Waiter's promise until the coroutine's completion handler settles it. Connections are kept per
 * origin in an idle pool guarded by pool_mutex. They are checked for staleness when taken and
 * closed when the pool is full or the reply refuses keep-alive. If io.run fails kIoRuns times, the
 * io thread marks the state dead and fails every enlisted Waiter, and any later enlist throws. The
 * destructor stops and joins the io thread before closing pooled connections.
 */
#include "cluster_asio/async_transport.hpp"

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "cluster/executor.hpp"
#include "cluster/wire.hpp"
#include "model_access/user_agent.hpp"
#include "platform/thread_start.hpp"

namespace vesko::cluster {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
template <typename T>
using awaitable = asio::awaitable<T>;

namespace {

// A connection returned while its origin already holds this many idle ones is closed instead.
constexpr std::size_t kMaxIdlePerOrigin = 8;
constexpr std::int32_t kHealthTimeoutMs = 10000;
// The number of failed io.run passes io_main tolerates before declaring the io thread dead.
constexpr int kIoRuns = 3;
const char* const kDeadText = "io thread ended";

// One connection, plain or TLS; its TCP stream carries the deadline.
struct Connection {
    // connect sets exactly one of these two: plain for http, secure for https.
    std::unique_ptr<beast::tcp_stream> plain;
    std::unique_ptr<beast::ssl_stream<beast::tcp_stream>> secure;

    // For TLS this is the tcp_stream under the SSL layer, so deadlines and shutdown reach the real
    // socket either way.
    beast::tcp_stream& tcp() { return secure ? beast::get_lowest_layer(*secure) : *plain; }
    void close() {
        // Shutdown errors are ignored because the socket is closed right after regardless.
        beast::error_code ignored;
        tcp().socket().shutdown(tcp::socket::shutdown_both, ignored);
        tcp().close();
    }
};
using ConnectionPtr = std::unique_ptr<Connection>;

// An idle connection that the worker closed (EOF waiting) or that holds
// unasked-for bytes cannot carry a request: peek without blocking.
bool looks_stale(Connection& connection) {
    auto& socket = connection.tcp().socket();
    if (!socket.is_open()) return true;
    beast::error_code ec;
    socket.non_blocking(true, ec);
    if (ec) return true;
    char byte;
    // would_block means the socket is open and holds no unread bytes. Any data, EOF or other error
    // means stale.
    socket.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, ec);
    beast::error_code restore;
    // Blocking mode is restored even if the peek failed; the restore error is discarded.
    socket.non_blocking(false, restore);
    return ec != asio::error::would_block;
}

// Something a blocking caller waits for; failed at once when the io thread dies.
struct Waiter {
    std::mutex mutex;
    bool settled = false;
    std::promise<void> promise;

    void finish(std::exception_ptr error) {
        std::lock_guard lock(mutex);
        // Both the completion handler and io_main's death path may call finish; this flag makes
        // the first call win. Setting a std::promise twice would throw.
        if (settled) return;
        settled = true;
        if (error) promise.set_exception(error);
        else promise.set_value();
    }
};

}  // namespace

struct AsioHttpTransport::State {
    std::int32_t default_timeout_ms = 0;
    std::string token;
    // Each request sends this value as its User-Agent header.
    std::string user_agent = vesko_agent::user_agent_string("asio");
    asio::io_context io;
    asio::ssl::context tls{asio::ssl::context::tls_client};
    // While engaged, the guard keeps io.run from returning when no coroutine is pending.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
    std::thread io_thread;

    mutable std::mutex pool_mutex;
    // Keyed by endpoint origin; each deque is taken from the front and refilled at the back.
    std::unordered_map<std::string, std::deque<ConnectionPtr>> idle;

    std::mutex waiters_mutex;
    bool dead = false;
    // Waiters whose callers are still blocked; io_main fails them all if the io thread dies.
    std::unordered_set<std::shared_ptr<Waiter>> waiters;

    // ---- the io thread ----

    void io_main() {
        int failures = 0;
        auto pause = std::chrono::milliseconds(10);
        while (true) {
            bool failed = false;
            // A normal return from io.run (guard released, io stopped) ends the thread without
            // marking it dead.
            run_guarded(
                "cluster.asio_run",
                [&] {
                    beast::error_code ec;
                    io.run(ec);
                    if (ec) throw boost::system::system_error(ec);
                },
                [&](const WorkerFailure&) { failed = true; });
            if (!failed) return;
            if (++failures >= kIoRuns) break;
            std::this_thread::sleep_for(pause);
            // With kIoRuns at 3, the pauses are 10 ms and then 20 ms before the third failure
            // exits the loop. The 100 ms cap is never reached.
            pause = std::min(pause * 2, std::chrono::milliseconds(100));
        }
        std::unordered_set<std::shared_ptr<Waiter>> pending;
        {
            std::lock_guard lock(waiters_mutex);
            // Setting dead and taking the set under one lock means no enlist can add a waiter that
            // would never be finished.
            dead = true;
            pending.swap(waiters);
        }
        auto error = std::make_exception_ptr(std::runtime_error(kDeadText));
        // The waiters are finished outside the lock; finish takes each waiter's own mutex.
        for (const auto& waiter : pending) waiter->finish(error);
    }

    std::shared_ptr<Waiter> enlist() {
        auto waiter = std::make_shared<Waiter>();
        std::lock_guard lock(waiters_mutex);
        // Callers turn this into a failed task or an offline node.
        if (dead) throw std::runtime_error(kDeadText);
        waiters.insert(waiter);
        return waiter;
    }

    void discharge(const std::shared_ptr<Waiter>& waiter) {
        std::lock_guard lock(waiters_mutex);
        waiters.erase(waiter);
    }

    // Runs a coroutine on the io thread and waits for it on the caller's.
    template <typename T>
    T call(awaitable<T> work) {
        auto waiter = enlist();
        // The value is shared with the completion handler, which writes it on the io thread before
        // finishing the waiter.
        auto value = std::make_shared<std::optional<T>>();
        auto future = waiter->promise.get_future();
        asio::co_spawn(io, std::move(work), [waiter, value](std::exception_ptr error, T result) {
            if (!error) *value = std::move(result);
            waiter->finish(error);
        });
        try {
            // This rethrows the coroutine's exception, or the io-thread-dead error set by io_main.
            future.get();
        } catch (...) {
            discharge(waiter);
            throw;
        }
        discharge(waiter);
        // The value is set whenever the future completes without an exception.
        return std::move(**value);
    }

    // ---- pools ----

    ConnectionPtr take_idle(const std::string& origin) {
        while (true) {
            ConnectionPtr connection;
            {
                std::lock_guard lock(pool_mutex);
                auto found = idle.find(origin);
                if (found == idle.end() || found->second.empty()) return nullptr;
                connection = std::move(found->second.front());
                found->second.pop_front();
            }
            // The staleness check runs outside the lock, so other threads can use the pool
            // meanwhile. Stale connections are closed, and the loop tries the next one.
            if (!looks_stale(*connection)) return connection;
            connection->close();
        }
    }

    void return_idle(const std::string& origin, ConnectionPtr connection) {
        // Drops the finished exchange's deadline while the connection sits idle; each exchange
        // sets a fresh one.
        connection->tcp().expires_never();
        {
            std::lock_guard lock(pool_mutex);
            auto& queue = idle[origin];
            if (queue.size() < kMaxIdlePerOrigin) {
                queue.push_back(std::move(connection));
                return;
            }
        }
        connection->close();
    }

    // ---- connections and exchanges (coroutines on the io thread) ----

    awaitable<ConnectionPtr> connect(const WorkerEndpoint& endpoint, std::int32_t timeout_ms) {
        auto connection = std::make_unique<Connection>();
        tcp::resolver resolver(io);
        // Name resolution is not under the connection deadline set below.
        auto addresses = co_await resolver.async_resolve(endpoint.host, endpoint.port, asio::use_awaitable);
        if (!endpoint.tls) {
            connection->plain = std::make_unique<beast::tcp_stream>(io);
            connection->plain->expires_after(std::chrono::milliseconds(timeout_ms));
            co_await connection->plain->async_connect(addresses, asio::use_awaitable);
            // Disabling Nagle's algorithm keeps small requests and replies from being delayed.
            connection->plain->socket().set_option(tcp::no_delay(true));
            co_return connection;
        }
        connection->secure = std::make_unique<beast::ssl_stream<beast::tcp_stream>>(io, tls);
        // Sets SNI so the server can present the certificate for this host name.
        if (!SSL_set_tlsext_host_name(connection->secure->native_handle(), endpoint.host.c_str())) {
            throw boost::system::system_error(
                beast::error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()));
        }
        connection->secure->set_verify_callback(asio::ssl::host_name_verification(endpoint.host));
        // This one deadline on the TCP layer covers both the connect and the TLS handshake below.
        connection->tcp().expires_after(std::chrono::milliseconds(timeout_ms));
        co_await connection->tcp().async_connect(addresses, asio::use_awaitable);
        connection->tcp().socket().set_option(tcp::no_delay(true));
        co_await connection->secure->async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
        co_return connection;
    }

    http::request<http::string_body> make_request(const WorkerEndpoint& endpoint, http::verb method,
                                                  const std::string& target, std::string body) const {
        // 11 means HTTP/1.1, which keep-alive reuse relies on.
        http::request<http::string_body> request{method, target, 11};
        request.set(http::field::host, endpoint.host + ":" + endpoint.port);
        request.set(http::field::user_agent, user_agent);
        const bool post = method == http::verb::post;
        if (post) request.set(http::field::content_type, "application/json");
        request.keep_alive(true);
        request.body() = std::move(body);
        // A POST always gets a Content-Length, even when its body is empty; a GET without a body
        // gets none.
        if (post || !request.body().empty()) request.prepare_payload();
        if (!token.empty()) request.set(http::field::authorization, wire::bearer(token));
        return request;
    }

    template <typename Stream>
    awaitable<ExchangeResult> exchange_on(Stream& stream, beast::tcp_stream& tcp_layer,
                                          http::request<http::string_body>& request, std::int32_t timeout_ms,
                                          bool& written, bool& closed_unanswered) {
        // One deadline covers both writing the request and reading the whole reply.
        tcp_layer.expires_after(std::chrono::milliseconds(timeout_ms));
        co_await http::async_write(stream, request, asio::use_awaitable);
        // Once set, a later failure means the worker may have received the full request, so
        // perform retries only when closed_unanswered also holds.
        written = true;
        beast::flat_buffer buffer;
        http::response_parser<http::string_body> parser;
        parser.header_limit(8192);
        // Replies larger than 8 MiB (kMaxReplyBytes), or headers over 8 KiB, fail the read.
        parser.body_limit(wire::kMaxReplyBytes);
        beast::error_code ec;
        co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            // This is the case of a pooled keep-alive connection the worker had already closed: no
            // reply byte arrived, and the error is end-of-stream or reset.
            closed_unanswered = !parser.got_some() && buffer.size() == 0 &&
                                (ec == http::error::end_of_stream || ec == asio::error::eof ||
                                 ec == asio::error::connection_reset);
            throw boost::system::system_error(ec);
        }
        auto& reply = parser.get();
        ExchangeResult result;
        result.status = static_cast<std::int32_t>(reply.result_int());
        result.keep_alive = reply.keep_alive();
        result.body = std::move(reply.body());
        co_return result;
    }

    // The request sequence: a pooled connection when one is alive, else a new
    // one. A second attempt only when a pooled connection failed before the
    // request was fully written, or was closed by the worker (end of stream,
    // reset) before a single reply byte; never after a time-out.
    awaitable<ExchangeResult> perform(WorkerEndpoint endpoint, http::verb method, std::string target,
                                      std::string body, std::int32_t timeout_ms) {
        // Arguments are taken by value because the coroutine frame outlives the caller's
        // expression.
        for (int attempt = 0;; ++attempt) {
            ConnectionPtr connection = take_idle(endpoint.origin);
            const bool pooled = connection != nullptr;
            // Failures in connect happen outside the try below, so they propagate at once and are
            // never retried.
            if (!connection) connection = co_await connect(endpoint, timeout_ms);
            auto request = make_request(endpoint, method, target, body);
            bool written = false;
            bool closed_unanswered = false;
            std::exception_ptr failure;
            bool retry = false;
            std::optional<ExchangeResult> result;
            try {
                if (connection->secure) {
                    result = co_await exchange_on(*connection->secure, connection->tcp(), request, timeout_ms, written, closed_unanswered);
                } else {
                    result = co_await exchange_on(*connection->plain, connection->tcp(), request, timeout_ms, written, closed_unanswered);
                }
            } catch (const boost::system::system_error& error) {
                failure = std::current_exception();
                // For example, a pooled connection that the worker closed before the request was
                // written fails with written false, so a second attempt runs. A time-out, a fresh
                // connection or a second attempt all rethrow.
                retry = pooled && attempt == 0 && error.code() != beast::error::timeout && (!written || closed_unanswered);
            } catch (const std::exception&) {
                // Errors that are not system errors are never retried.
                failure = std::current_exception();
            }
            if (result) {
                // A reply that disallows keep-alive closes the connection instead of pooling it.
                if (result->keep_alive) return_idle(endpoint.origin, std::move(connection));
                else connection->close();
                co_return std::move(*result);
            }
            connection->close();
            if (!retry) std::rethrow_exception(failure);
        }
    }

    std::int32_t task_timeout(const TaskSpec& task) const {
        // The limit comes from int32 inputs or kDefaultTaskTimeoutMs, so the cast back to int32
        // keeps its value.
        return static_cast<std::int32_t>(wire::task_time_limit_ms(task, default_timeout_ms));
    }

    // One task on the io thread; every failure is a result.
    awaitable<TaskResult> run_one(WorkerEndpoint endpoint, TaskSpec task, std::string node_id) {
        TaskResult result;
        result.task_id = task.id;
        result.node_id = std::move(node_id);
        const std::int64_t t0 = monotonic_ms();
        std::string failure;
        std::optional<ExchangeResult> reply;
        try {
            std::string body = wire::encode_task(task);
            reply = co_await perform(std::move(endpoint), http::verb::post, std::string(wire::kTaskPath),
                                     std::move(body), task_timeout(task));
        } catch (const std::exception& error) {
            failure = error.what();
            // Keeps the error text from ending with an empty reason.
            if (failure.empty()) failure = "failed";
        }
        // The elapsed time is measured before decoding, so it covers encoding and the exchange
        // only.
        result.elapsed_ms = monotonic_ms() - t0;
        if (!reply) {
            result.ok = false;
            result.error = "asio transport error: " + failure;
        } else {
            decode(*reply, result);
        }
        co_return result;
    }

    static void decode(ExchangeResult& reply, TaskResult& result) {
        // The body of a non-2xx reply is copied into the error text as received.
        if (reply.status < 200 || reply.status > 299) {
            result.ok = false;
            result.error = "asio transport: status " + std::to_string(reply.status) + ": " + reply.body;
            return;
        }
        std::string problem = wire::decode_reply(reply.body, result);
        if (!problem.empty()) {
            result.ok = false;
            result.error = "asio transport: bad result JSON: " + problem;
        }
    }
};

AsioHttpTransport::AsioHttpTransport(std::int32_t default_timeout_ms, bool verify_peer, std::string worker_token)
    : state_(std::make_shared<State>()) {
    State& s = *state_;
    s.default_timeout_ms = default_timeout_ms;
    s.token = std::move(worker_token);
    SSL_CTX* context = s.tls.native_handle();
    // Refuses TLS versions below 1.2.
    if (SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1) {
        throw boost::system::system_error(beast::error_code(static_cast<int>(::ERR_get_error()),
                                                             asio::error::get_ssl_category()),
                                          "context");
    }
    s.tls.set_options(asio::ssl::context::no_compression);
    beast::error_code ec;
    // Trusts the platform's default CA locations.
    s.tls.set_default_verify_paths(ec);
    if (ec) throw boost::system::system_error(ec, "set_default_verify_paths");
    s.tls.set_verify_mode(verify_peer ? asio::ssl::verify_peer : asio::ssl::verify_none);
    // The guard must be engaged before the thread starts, or io.run could return at once with no
    // work.
    s.guard.emplace(s.io.get_executor());
    State* raw = state_.get();
    // A raw pointer is enough here because the destructor joins this thread while state_ still
    // holds the State.
    s.io_thread = spawn_worker_thread("cluster.asio_io", [raw] { raw->io_main(); });
}

AsioHttpTransport::~AsioHttpTransport() {
    State& s = *state_;
    // Releasing the guard and stopping io makes io.run return normally, so io_main exits without
    // marking the state dead.
    s.guard.reset();
    s.io.stop();
    if (s.io_thread.joinable()) s.io_thread.join();
    // After the join, no coroutine can touch the pool; the lock matches every other access to it.
    std::lock_guard lock(s.pool_mutex);
    for (auto& [origin, queue] : s.idle) {
        for (auto& connection : queue) connection->close();
    }
    s.idle.clear();
}

TaskResult AsioHttpTransport::run(const NodeSpec& node, const TaskSpec& task) {
    State& s = *state_;
    TaskResult result;
    result.task_id = task.id;
    result.node_id = node.id;
    const std::int64_t t0 = monotonic_ms();
    // Only http and https addresses parse. For any other address, this returns an error result
    // without touching the io thread.
    auto endpoint = parse_worker_address(node.address);
    if (!endpoint) {
        result.error = "asio transport: unsupported address (need http/https): " + node.address;
        result.elapsed_ms = monotonic_ms() - t0;
        return result;
    }
    try {
        std::string body = wire::encode_task(task);
        // This blocks the calling thread until the io thread finishes the coroutine, or dies.
        ExchangeResult reply = s.call(s.perform(*endpoint, http::verb::post, std::string(wire::kTaskPath),
                                                std::move(body), s.task_timeout(task)));
        result.elapsed_ms = monotonic_ms() - t0;
        State::decode(reply, result);
    } catch (const std::exception& error) {
        result.ok = false;
        result.error = std::string("asio transport error: ") + error.what();
        result.elapsed_ms = monotonic_ms() - t0;
    }
    return result;
}

std::vector<TaskResult> AsioHttpTransport::run_batch(const NodeSpec& node, const std::vector<TaskSpec>& tasks,
                                                     std::int32_t max_concurrency) {
    State& s = *state_;
    std::vector<TaskResult> results(tasks.size());
    if (tasks.empty()) return results;
    auto endpoint = parse_worker_address(node.address);
    auto fail_all = [&](const std::string& error) {
        for (std::size_t i = 0; i < tasks.size(); ++i) {
            if (!results[i].task_id.empty()) continue;
            results[i].task_id = tasks[i].id;
            results[i].node_id = node.id;
            results[i].ok = false;
            results[i].error = error;
        }
    };
    if (!endpoint) {
        fail_all("asio transport: unsupported address (need http/https): " + node.address);
        return results;
    }
    // For example, max_concurrency 0, max_parallel 0 and 10 tasks give 4 workers; with only 2
    // tasks, the cap below gives 2.
    std::int64_t workers = max_concurrency >= 1 ? max_concurrency : (node.max_parallel >= 1 ? node.max_parallel : 4);
    workers = std::min<std::int64_t>(workers, static_cast<std::int64_t>(tasks.size()));

    // Shared with the coroutines; they only touch it on the io thread, and the
    // caller reads the results once every worker has ended.
    struct Batch {
        std::atomic<std::size_t> next{0};
        // Counts worker completions; the last completion handler settles the waiter.
        std::atomic<std::int64_t> remaining{0};
        std::vector<TaskResult> results;
    };
    auto batch = std::make_shared<Batch>();
    batch->results.resize(tasks.size());
    batch->remaining = workers;
    std::shared_ptr<Waiter> waiter;
    try {
        // Enlisting before spawning means an io thread that dies mid-batch still wakes this
        // caller.
        waiter = s.enlist();
    } catch (const std::exception& error) {
        fail_all(std::string("asio transport error: ") + error.what());
        return results;
    }
    auto future = waiter->promise.get_future();
    // The tasks are copied so the coroutines never read the caller's vector, which may be gone if
    // the io thread dies first.
    auto shared_tasks = std::make_shared<const std::vector<TaskSpec>>(tasks);
    for (std::int64_t w = 0; w < workers; ++w) {
        auto worker = [](State* state, std::shared_ptr<Batch> batch, std::shared_ptr<const std::vector<TaskSpec>> list,
                         WorkerEndpoint endpoint, std::string node_id) -> awaitable<void> {
            while (true) {
                // Each worker claims the next unclaimed index, so every task runs exactly once
                // across the workers.
                std::size_t i = batch->next.fetch_add(1);
                if (i >= list->size()) co_return;
                // run_one turns every failure of its task into that task's result,
                // so one bad task never ends the worker.
                batch->results[i] = co_await state->run_one(endpoint, (*list)[i], node_id);
            }
        };
        asio::co_spawn(s.io, worker(&s, batch, shared_tasks, *endpoint, node.id),
                       [batch, waiter](std::exception_ptr) {
                           if (batch->remaining.fetch_sub(1) == 1) waiter->finish(nullptr);
                       });
    }
    std::string failure;
    try {
        future.get();
    } catch (const std::exception& error) {
        failure = std::string("asio transport error: ") + error.what();
    }
    // Discharged on both paths, so io_main never finishes a waiter whose caller has already left.
    s.discharge(waiter);
    if (!failure.empty()) {
        // The io thread ended: coroutines may still hold the batch; report
        // every task failed without reading their slots.
        fail_all(failure);
        return results;
    }
    results = std::move(batch->results);
    // Fills only slots still lacking a task_id, that is, tasks whose worker coroutine ended by an
    // exception.
    fail_all("asio transport coroutine failed; task skipped");
    return results;
}

NodeHealth AsioHttpTransport::health(const NodeSpec& node) {
    State& s = *state_;
    NodeHealth health;
    health.node_id = node.id;
    // Capacity is set before probing, so an offline result still reports it.
    health.capacity = wire::node_capacity(node);
    health.checked_ms = monotonic_ms();
    auto endpoint = parse_worker_address(node.address);
    if (!endpoint) {
        health.state = NodeState::offline;
        return health;
    }
    try {
        ExchangeResult reply =
            s.call(s.perform(*endpoint, http::verb::get, std::string(wire::kHealthPath), {}, kHealthTimeoutMs));
        if (reply.status < 200 || reply.status > 299) {
            health.state = NodeState::offline;
            return health;
        }
        health.state = NodeState::online;
        // Fields the reply omits, or that stop the read early, keep the values set above.
        wire::read_health_reply(reply.body, health);
    } catch (const std::exception&) {
        // Any failure, including a dead io thread, reports the node offline.
        health.state = NodeState::offline;
    }
    return health;
}

std::size_t AsioHttpTransport::idle_count(const std::string& origin) const {
    // Reads the pool size under pool_mutex, as the io thread may change it concurrently.
    std::lock_guard lock(state_->pool_mutex);
    auto found = state_->idle.find(origin);
    return found == state_->idle.end() ? 0 : found->second.size();
}

void AsioHttpTransport::inject_io_failure() {
    // The exception escapes io.run on the io thread and sends io_main through its failure and
    // retry path.
    asio::post(state_->io, [] { throw std::runtime_error("injected io failure"); });
}

bool AsioHttpTransport::io_alive() const {
    std::lock_guard lock(state_->waiters_mutex);
    // Becomes false only after io_main has given up on io.run.
    return !state_->dead;
}

}  // namespace vesko::cluster

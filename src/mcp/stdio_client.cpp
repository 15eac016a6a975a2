/*
 * Runs an MCP server as a child process and exchanges line-delimited JSON-RPC with it. connect
 * spawns the process, does the initialize handshake and fetches the tool list. Each request
 * registers a Pending entry under its id, writes its line and waits. A reader thread per process
 * matches responses to those entries, answers the server's own requests, and fails every waiting
 * entry when the process ends. A tool call whose error shows a lost connection calls reconnect,
 * which bumps the generation and restarts the process under an exclusive call lock, and the call
 * is then sent once more.
 */
#include "mcp/stdio_client.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "base/text.hpp"
#include "diagnostics/trace.hpp"
#include "platform/subprocess_session.hpp"
#include "platform/thread_start.hpp"

namespace vesko::mcp_client {

namespace {

constexpr const char* kInitializeParams =
    R"({"protocolVersion":"2024-11-05","capabilities":{"elicitation":{}},"clientInfo":{"name":"vesko-agent","version":"0.1.0"}})";

class StdioClient final : public Client {
public:
    // Shared by the waiting caller and the reader thread; done and outcome change only under
    // mutex. outcome stays the no-response error unless the reader or fail_all_pending fills it.
    struct Pending {
        std::mutex mutex;
        std::condition_variable cond;
        bool done = false;
        Expected<std::string, std::string> outcome{unexpected(std::string("mcp: no response"))};
    };

    explicit StdioClient(StdioOptions options) : options_(std::move(options)) {}
    ~StdioClient() override { close(); }

    std::string_view name() const override { return options_.name; }
    const std::vector<ToolInfo>& tools() const override { return tools_; }

    Expected<std::string, std::string> call_tool_raw(std::string_view tool, std::string_view arguments,
                                                     std::int32_t timeout_ms,
                                                     const std::shared_ptr<std::atomic<bool>>& cancel) override {
        nlohmann::json args = vesko::text::parse_json_lenient(arguments);
        // Arguments that do not parse, or are not an object, are sent as {} instead of failing the
        // call.
        if (args.is_discarded() || !args.is_object()) args = nlohmann::json::object();
        nlohmann::json params = {{"name", std::string(tool)}, {"arguments", args}};
        std::string params_text = vesko::text::safe_json_dump(params);
        if (closed_) return unexpected(std::string("mcp: session closed"));
        // Each attempt takes a new id and a shared hold on call_lock_. reconnect needs that lock
        // exclusively, so it waits until no call is inside request.
        auto once = [&] {
            std::int32_t id = next_id_.fetch_add(1);
            std::shared_lock lock(call_lock_);
            return request(id, "tools/call", params_text, timeout_ms, cancel.get());
        };
        auto r = once();
        if (!r && !closed_ && !(cancel && cancel->load())) {
            const std::string& e = r.error();
            // Only these error texts, made in this file, count as a lost connection. A timeout or
            // a JSON-RPC error from the server is returned without a retry.
            bool lost = e.find("server exited") != std::string::npos || e.find("unexpected EOF") != std::string::npos ||
                        e.find("session closed") != std::string::npos ||
                        e.find("reconnecting") != std::string::npos || e.find("write failed") != std::string::npos;
            // reconnect returns true at once when another thread has already restarted the
            // process. The call is repeated at most once.
            if (lost && reconnect()) r = once();
        }
        return r;
    }

    void close() override {
        // exchange makes the body run only once, whether close is called directly or from the
        // destructor.
        if (closed_.exchange(true)) return;
        alive_ = false;
        std::lock_guard life(lifecycle_mutex_);
        if (session_) session_->close();
        if (reader_.joinable()) reader_.join();
        // Anything the reader left registered is failed, so no caller waits out its timeout.
        fail_all_pending("mcp: session closed");
    }

    Expected<void, std::string> connect() {
        // Generation 0 matches generation_'s starting value, so the first reader stays current
        // until a reconnect.
        auto s = start(0);
        if (!s) return s;
        std::int32_t id = next_id_.fetch_add(1);
        auto list = request(id, "tools/list", "{}", 0);
        if (!list) return unexpected(list.error());
        auto parsed = parse_tools_list(*list);
        if (!parsed) return unexpected(parsed.error());
        // tools_ is only set here; a later reconnect keeps this list.
        tools_ = std::move(*parsed);
        return {};
    }

private:
    Expected<void, std::string> start(std::uint64_t generation) {
        vesko::subprocess::SessionOptions so;
        if (!options_.argv.empty()) {
            so.argv = options_.argv;
        } else {
            so.argv.push_back(options_.command);
            so.argv.insert(so.argv.end(), options_.args.begin(), options_.args.end());
        }
        so.cwd = options_.cwd;
        so.env = options_.env;
        so.process_memory_limit = options_.job_memory_limit;
        so.active_process_limit = options_.job_process_limit;
        so.use_job = options_.use_job;
        so.max_buffered_stdout_bytes = kMaxStdioMessageBytes;
        auto spawned = vesko::subprocess::spawn(so);
        if (!spawned) return unexpected(std::string("mcp: spawn failed: ") + vesko::subprocess::error_name(spawned.error()));
        std::shared_ptr<vesko::subprocess::Session> session(std::move(*spawned));
        {
            std::lock_guard w(write_mutex_);
            // session_ is swapped under write_mutex_ because request and the notification below
            // read it under that lock.
            session_ = session;
        }
        alive_ = true;
        // The reader keeps its own copy of the session and its generation. It reads only the
        // process it was started for, and stops once generation_ moves on.
        reader_ = vesko::spawn_worker_thread("mcp.stdio_reader",
                                                       [this, session, generation] { reader_loop(session, generation); });
        std::int32_t id = next_id_.fetch_add(1);
        // The reader must already be running, as only it completes this request's Pending entry.
        auto init = request(id, "initialize", kInitializeParams, 0);
        if (!init) return unexpected(init.error());
        if (auto n = encode_notification("notifications/initialized", "")) {
            std::lock_guard w(write_mutex_);
            if (session_) (void)session_->write_line(*n);
        }
        return {};
    }

    Expected<std::string, std::string> request(std::int32_t id, std::string_view method, std::string_view params,
                                               std::int32_t timeout_ms, const std::atomic<bool>* cancel = nullptr) {
        if (closed_) return unexpected(std::string("mcp: session closed"));
        auto line = encode_request(std::to_string(id), method, params);
        if (!line) return unexpected(std::string("mcp: encode failed: ") + rpc_status_name(line.error()));
        // The entry is registered before the line is written, so a response that arrives at once
        // finds it. closed_ is checked again under the lock because close may have run since the
        // first check.
        auto pending = std::make_shared<Pending>();
        {
            std::lock_guard p(pending_mutex_);
            if (closed_) return unexpected(std::string("mcp: session closed"));
            pending_[id] = pending;
        }
        {
            std::lock_guard w(write_mutex_);
            // Every early return removes the entry it added, so pending_ holds only requests that
            // are still waiting.
            if (!session_ || closed_) {
                forget_pending(id);
                return unexpected(std::string("mcp: session closed"));
            }
            if (!alive_) {
                forget_pending(id);
                return unexpected(std::string("mcp: server exited"));
            }
            auto wr = session_->write_line(*line);
            if (!wr) {
                forget_pending(id);
                return unexpected(std::string("mcp: write failed: ") + vesko::subprocess::error_name(wr.error()));
            }
        }
        // A positive timeout_ms wins; zero or less uses options_.request_timeout_ms.
        std::uint32_t wait_ms = timeout_ms > 0 ? static_cast<std::uint32_t>(timeout_ms) : options_.request_timeout_ms;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
        std::unique_lock lk(pending->mutex);
        // Waited in slices when the caller may cancel, so a cancel is seen soon.
        while (!pending->done) {
            if (cancel && cancel->load()) {
                lk.unlock();
                forget_pending(id);
                return unexpected(std::string(kCallCancelled));
            }
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) break;
            auto slice = deadline - now;
            // With a cancel flag, a 250 ms timeout waits 100, 100, then 50 ms, and checks the flag
            // before each wait.
            if (cancel) slice = std::min<std::chrono::steady_clock::duration>(slice, std::chrono::milliseconds(100));
            pending->cond.wait_for(lk, slice);
        }
        // Also checked after the loop, since the reader may complete the entry just as the
        // deadline passes.
        if (pending->done) return pending->outcome;
        lk.unlock();
        // Without the entry, a late response finds nothing in pending_ and the reader drops it.
        forget_pending(id);
        return unexpected(std::string("mcp: request timeout"));
    }

    void reader_loop(std::shared_ptr<vesko::subprocess::Session> session, std::uint64_t generation) {
        for (;;) {
            // An old reader left behind by reconnect stops here once generation_ has changed.
            if (closed_ || generation_ != generation) {
                fail_all_pending("mcp: session closed");
                return;
            }
            auto r = session->read_stdout(100);
            if (r.status == vesko::subprocess::ReadStatus::timeout) {
                // A running server that is silent is normal; only a timeout with the process gone
                // counts as an exit.
                if (session->running()) continue;
                alive_ = false;
                fail_all_pending("mcp: server exited");
                return;
            }
            if (r.status == vesko::subprocess::ReadStatus::closed) {
                alive_ = false;
                fail_all_pending("mcp: unexpected EOF");
                return;
            }
            if (r.text.starts_with(vesko::subprocess::kDroppedLinesMarkerPrefix)) {
                // Which request the dropped message answered is unknown:
                // every waiting one fails now rather than at its time-out.
                fail_all_pending("mcp: a message from the server was larger than " +
                                 std::to_string(kMaxStdioMessageBytes) + " bytes and was dropped");
                continue;
            }
            auto m = decode_message(r.text);
            if (!m || m->kind == RpcKind::notification) continue;
            std::string answer;
            // Requests from the server, such as elicitation, are answered on the session this
            // reader owns. The write is under write_mutex_ so the reply does not interleave with a
            // request line.
            if (answer_server_request(*m, options_.elicitation_handler, answer)) {
                std::lock_guard w(write_mutex_);
                (void)session->write_line(answer);
                continue;
            }
            if (m->kind != RpcKind::response) continue;
            auto id = response_id(*m);
            if (!id) continue;
            std::shared_ptr<Pending> p;
            {
                std::lock_guard pl(pending_mutex_);
                auto it = pending_.find(*id);
                // An id with no entry belongs to a request that already timed out, was cancelled
                // or was failed.
                if (it == pending_.end()) continue;
                p = it->second;
                pending_.erase(it);
            }
            {
                std::lock_guard pk(p->mutex);
                if (m->has_error) {
                    p->outcome = unexpected(m->error_message.empty() ? std::string("mcp: JSON-RPC error")
                                                                     : m->error_message);
                } else {
                    p->outcome = m->result;
                }
                p->done = true;
            }
            p->cond.notify_all();
        }
    }

    // Reads the decimal digits at the start: "17abc" gives 17, and "abc" gives nothing.
    static std::optional<std::int32_t> read_leading_int(const std::string& t) {
        const char* s = t.c_str();
        char* end = nullptr;
        long long v = std::strtoll(s, &end, 10);
        if (end == s) return std::nullopt;
        return static_cast<std::int32_t>(v);
    }

    // The id may come as a JSON integer, as a JSON string that starts with digits, or as raw text
    // that starts with digits. An empty or null id matches no request.
    static std::optional<std::int32_t> response_id(const RpcMessage& m) {
        if (m.id.empty() || m.id == "null") return std::nullopt;
        nlohmann::json v = nlohmann::json::parse(m.id, nullptr, false);
        if (!v.is_discarded() && v.is_number_integer()) return static_cast<std::int32_t>(v.get<std::int64_t>());
        if (!v.is_discarded() && v.is_string()) return read_leading_int(v.get<std::string>());
        return read_leading_int(m.id);
    }

    void fail_all_pending(const std::string& text) {
        std::unordered_map<std::int32_t, std::shared_ptr<Pending>> taken;
        {
            std::lock_guard pl(pending_mutex_);
            // The map is swapped out and its entries are completed afterwards, so pending_mutex_
            // is not held while each entry's lock is taken.
            taken.swap(pending_);
        }
        for (auto& [id, p] : taken) {
            {
                std::lock_guard pk(p->mutex);
                // An entry the reader already completed keeps its answer.
                if (p->done) continue;
                p->outcome = unexpected(text);
                p->done = true;
            }
            p->cond.notify_all();
        }
    }

    void forget_pending(std::int32_t id) {
        std::lock_guard pl(pending_mutex_);
        pending_.erase(id);
    }

    bool reconnect() {
        if (closed_) return false;
        std::lock_guard life(lifecycle_mutex_);
        if (closed_) return false;
        // Another caller may have reconnected while this one waited; alive_ then reflects the new
        // process and no second restart happens.
        if (alive_) return true;
        std::unique_lock exclusive(call_lock_);
        // Raising the generation before the close makes the old reader stop at its next check.
        std::uint64_t gen = ++generation_;
        if (session_) session_->close();
        if (reader_.joinable()) reader_.join();
        fail_all_pending("mcp: reconnecting");
        // start repeats the initialize handshake; the tool list is not fetched again.
        auto s = start(gen);
        if (s) {
            if (vesko::trace::enabled(2)) {
                vesko::trace::log(2, "mcp.stdio", "reconnected " + options_.name + " (gen " + std::to_string(gen) + ")");
            }
            return true;
        }
        if (vesko::trace::enabled(3)) {
            vesko::trace::log(3, "mcp.stdio", "reconnect FAILED " + options_.name + ": " + s.error());
        }
        return false;
    }

    StdioOptions options_;
    std::shared_ptr<vesko::subprocess::Session> session_;
    std::vector<ToolInfo> tools_;
    // Atomic, so concurrent callers get distinct ids.
    std::atomic<std::int32_t> next_id_{1};
    std::atomic<bool> closed_{false};
    // True from spawn until the reader sees the process end or close runs; request refuses to
    // write while it is false.
    std::atomic<bool> alive_{false};
    std::atomic<std::uint64_t> generation_{0};
    std::shared_mutex call_lock_;
    std::mutex lifecycle_mutex_;
    // Guards session_ and every write to the process's stdin.
    std::mutex write_mutex_;
    std::mutex pending_mutex_;
    std::unordered_map<std::int32_t, std::shared_ptr<Pending>> pending_;
    std::thread reader_;
};

}  // namespace

Expected<std::unique_ptr<Client>, std::string> connect_stdio(const StdioOptions& options) {
    if (options.command.empty() && options.argv.empty()) return unexpected(std::string("mcp: empty command"));
    auto client = std::make_unique<StdioClient>(options);
    auto c = client->connect();
    // On failure the client is destroyed here; its destructor closes the process and joins the
    // reader.
    if (!c) return unexpected(c.error());
    return std::unique_ptr<Client>(std::move(client));
}

}  // namespace vesko::mcp_client

/*
 * Runs streaming HTTP requests on one shared worker thread and hands their response bodies to
 * callers as queued events. SseStream::open builds a libcurl easy handle and a Transfer and passes
 * them to Worker::add. The worker then drives every transfer through one multi handle, and its
 * write, header and progress callbacks fill the StreamState that the caller reads from.
 * StreamState is the only state both threads touch: its mutex guards the queue, status and reply
 * data, and its atomics carry cancel, pause, timeout and failure flags between them. Transfer
 * lives on the worker side only and is freed by Worker::finish, which sets done last so close()
 * can return.
 */
#include "model_access/sse_stream.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "diagnostics/trace.hpp"
#include "model_access/http_curl.hpp"
#include "base/env_int.hpp"
#include "base/text.hpp"
#include "platform/thread_start.hpp"

namespace vesko::http {

namespace {

using vesko::trace::kWarn;
using vesko::trace::kError;
// Cap on the bytes kept in error_body; a longer body is cut with text::utf8_prefix.
constexpr std::size_t kErrorBodyMax = 8192;
// Longest single curl_multi_poll wait; poll_timeout_ms shortens it to the nearest running limit.
constexpr std::int64_t kPollMaxMs = 1000;
constexpr std::int64_t kNsPerMs = 1000000;

// Builds the "error=<what>" message only when the level is enabled, so a disabled trace costs no
// string work.
void trace_stream_failure(int level, std::string_view what) {
    if (!trace::enabled(level)) return;
    std::string msg = "error=";
    msg += what;
    trace::log(level, "http.stream.failed", msg);
}

// Read once per open into StreamState::high_bytes; values outside 4096..1073741824 are clamped and
// the default is 16777216.
std::uint64_t queue_high_bytes() {
    return static_cast<std::uint64_t>(
        env_int_clamped("VESKO_SSE_QUEUE_HIGH_BYTES", 16777216, 4096, 1073741824));
}

std::uint32_t clamp_limit(std::uint32_t ms) noexcept {
    return std::min<std::uint32_t>(ms, 0x7fffffffu);
}

// Ids start at 1 and fetch_add gives concurrent opens distinct ids; cancel and resume go by id, so
// an id whose transfer has ended simply finds nothing in active_.
std::atomic<std::uint64_t> g_next_transfer_id{1};

}  // namespace

// ---- state ------------------------------------------------------------------

struct StreamState {
    // Guards queue, queued_bytes, status, error, done, http_status, response_headers, error_body,
    // notifier and the pause counters; cond waits on it.
    std::mutex mutex;
    std::condition_variable cond;
    std::deque<SseEvent> queue;
    // Counts only the data field of each queued event, the measure both the pause and the resume
    // thresholds use.
    std::uint64_t queued_bytes = 0;
    // Set by the worker and cleared by the reader, both under mutex; stream_progress reads it
    // without the lock.
    std::atomic<bool> paused{false};
    StreamStatus status = StreamStatus::streaming;
    Error error = Error::ok;
    std::atomic<bool> cancel_requested{false};
    std::atomic<bool> timed_out{false};
    std::atomic<bool> callback_failed{false};  // the notifier threw: the transfer ends failed
    std::atomic<bool> event_too_large{false};  // one event passed the parser's bound
    // Set last, by finish or fail_at_start; close() waits for it.
    bool done = false;
    // Stays 0 for a stream that failed before reaching the worker; close() then returns early on
    // done and never queues it.
    std::uint64_t transfer_id = 0;
    std::int32_t http_status = 0;
    HeaderList response_headers;
    // Code of the latest status line; stream_write reads it to send a non-2xx body to error_body
    // instead of the parser.
    std::int32_t last_status_code = 0;  // worker thread only
    std::string error_body;
    bool raw = false;
    bool allow_loopback = false;
    SseParser parser;  // worker thread only
    std::function<void()> notifier;
    std::uint64_t high_bytes = 16777216;  // VESKO_SSE_QUEUE_HIGH_BYTES, read at open
    std::uint64_t pauses = 0;
    std::uint64_t resumes = 0;
    std::uint64_t resumed_at_bytes = 0;

    // Appends the events, wakes one reader and calls the notifier, outside the lock.
    void push_events(std::vector<SseEvent>& events) {
        // The notifier is copied under the lock, so set_notifier can swap it concurrently, and it
        // is run after the lock is released. The vector is cleared so Transfer::batch can be
        // reused for the next chunk.
        if (events.empty()) return;
        std::function<void()> notify;
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (auto& ev : events) {
                queued_bytes += ev.data.size();
                queue.push_back(std::move(ev));
            }
            notify = notifier;
        }
        events.clear();
        // notify_one wakes a next_event waiter; the queue is non-empty now, so its predicate
        // holds.
        cond.notify_one();
        if (notify) call_notifier(notify);
    }

    // Publishes the end state; notify_all wakes every waiter on cond, since next_event's predicate
    // also ends on a status other than streaming.
    void set_status(StreamStatus s, Error e) {
        std::function<void()> notify;
        {
            std::lock_guard<std::mutex> lock(mutex);
            status = s;
            error = e;
            notify = notifier;
        }
        cond.notify_all();
        if (notify) call_notifier(notify);
    }

    // Runs the caller's notifier. On the worker thread a throw would end the
    // thread that every stream of the process runs on, so it is caught here:
    // it is traced, and the stream it belongs to ends failed at the next step
    // of its transfer.
    void call_notifier(const std::function<void()>& notify) noexcept {
        try {
            notify();
        } catch (const std::exception& e) {
            notifier_failed(e.what());
        } catch (...) {
            notifier_failed("unknown exception");
        }
    }

    // The flag makes stream_write return 0 and makes finish report failed/aborted_by_caller. The
    // trace call is wrapped so this noexcept function cannot throw.
    void notifier_failed(const char* what) noexcept {
        callback_failed.store(true);
        try {
            trace_stream_failure(kError, std::string("notifier_threw ") + what);
        } catch (...) {
        }
    }

    // A stream that never reached the worker.
    void fail_at_start(Error e) {
        // done is set after the status, so a later close() sees done and returns without queueing
        // a cancel for transfer id 0.
        set_status(StreamStatus::failed, e);
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
        cond.notify_all();
    }
};

// Owned by the worker once Worker::add accepts it and freed at the end of finish; the three
// libcurl callbacks receive it as their user pointer.
struct Transfer {
    std::uint64_t id = 0;
    CURL* easy = nullptr;
    StreamState* state = nullptr;
    curl_slist* headers = nullptr;
    std::int64_t started_ns = 0;
    std::int64_t last_activity_ns = 0;
    bool got_data = false;
    std::uint32_t first_byte_timeout_ms = 0;
    std::uint32_t idle_timeout_ms = 0;
    bool paused = false;     // worker side: paused by stream_write, until the resume is processed
    // Must outlive the easy handle, since libcurl reads the request body from this string and not
    // from a copy.
    std::string body;        // the request body; libcurl reads it in place
    AddressPolicy policy;    // user data of the address checks
    std::vector<SseEvent> batch;  // events parsed from the current chunk

    // True when the first-byte or idle limit has passed at `now`.
    bool limit_passed(std::int64_t now) const noexcept {
        // A limit of 0 disables it. Example: first_byte_timeout_ms 5000, started_ns 0, now
        // 5,000,000,000 gives 5000 >= 5000, so the limit has passed. Once data has arrived, only
        // the idle limit counts, measured from last_activity_ns.
        if (got_data)
            return idle_timeout_ms != 0 && (now - last_activity_ns) / kNsPerMs >= idle_timeout_ms;
        return first_byte_timeout_ms != 0 && (now - started_ns) / kNsPerMs >= first_byte_timeout_ms;
    }
    // Nanoseconds until the running limit passes; -1 when none runs.
    std::int64_t ns_to_limit(std::int64_t now) const noexcept {
        // Negative once the limit has passed. Example: idle 3000 ms, last_activity_ns 1e9, now 2e9
        // gives 1e9 + 3e9 - 2e9 = 2e9 ns left.
        if (got_data)
            return idle_timeout_ms == 0 ? -1
                                        : last_activity_ns + std::int64_t{idle_timeout_ms} * kNsPerMs - now;
        return first_byte_timeout_ms == 0 ? -1
                                          : started_ns + std::int64_t{first_byte_timeout_ms} * kNsPerMs - now;
    }
};

// Unlisted codes become recv_failure. CURLE_WRITE_ERROR and CURLE_ABORTED_BY_CALLBACK are what a
// write callback returning 0 and a progress callback returning 1 produce, so both map to
// aborted_by_caller.
Error stream_error_from_curl(CURLcode code) noexcept {
    switch (code) {
    case CURLE_OK: return Error::ok;
    case CURLE_URL_MALFORMAT: return Error::invalid_url;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST: return Error::dns_failure;
    case CURLE_COULDNT_CONNECT: return Error::connect_failure;
    case CURLE_WRITE_ERROR:
    case CURLE_ABORTED_BY_CALLBACK: return Error::aborted_by_caller;
    case CURLE_OPERATION_TIMEDOUT: return Error::timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION: return Error::tls_failure;
    default: return Error::recv_failure;
    }
}

// ---- worker -----------------------------------------------------------------

namespace {

// Other threads reach the worker only through the add, cancel and resume queues under mutex_,
// followed by curl_multi_wakeup; active_ and the easy handles are touched only by the worker
// thread.
class Worker {
public:
    // The process-wide worker, created on first use. Its memory is never freed,
    // so streams closed during process exit still find its queues; the thread
    // is stopped and joined at exit.
    static Worker& instance() {
        static Worker* worker = new Worker();
        // Reaper is a function-local static, so its destructor runs at exit and calls shutdown,
        // while the Worker object itself is never deleted.
        static struct Reaper {
            Worker* w;
            ~Reaper() { w->shutdown(); }
        } reaper{worker};
        return *worker;
    }

    // Hands a new transfer to the worker; false when there is no worker.
    bool add(Transfer* t) {
        std::lock_guard<std::mutex> lock(mutex_);
        // multi_ is null when initialisation or thread start failed, and stopping_ is set by
        // shutdown; in both cases the caller frees the transfer itself.
        if (multi_ == nullptr || stopping_) return false;
        add_queue_.push_back(t);
        // Ends a curl_multi_poll in progress, so the new transfer starts without waiting out the
        // poll timeout.
        curl_multi_wakeup(multi_);
        return true;
    }
    // Ids that are not in active_ when run takes them (already ended) are skipped there.
    void cancel(std::uint64_t id) { push_id(cancel_queue_, id); }
    void resume(std::uint64_t id) { push_id(resume_queue_, id); }

private:
    Worker() {
        HandlePool::instance();  // built first, so its share handle outlives every stream
        // On either early return multi_ stays null, so add refuses transfers and push_id drops
        // ids.
        if (ensure_global_init() != CURLE_OK) return;
        multi_ = curl_multi_init();
        if (multi_ == nullptr) return;
        curl_multi_setopt(multi_, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
        try {
            // If the thread cannot start, the multi handle is released and multi_ reset, which
            // leaves the worker in the same refusing state as a failed init.
            thread_ = spawn_worker_thread("http.worker", [this] { run(); });
        } catch (const std::exception& e) {
            if (trace::enabled(kError)) trace::log(kError, "http.stream.failed", std::string("error=worker_start ") + e.what());
            curl_multi_cleanup(multi_);
            multi_ = nullptr;
        }
    }

    void push_id(std::vector<std::uint64_t>& q, std::uint64_t id) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (multi_ == nullptr) return;
        q.push_back(id);
        curl_multi_wakeup(multi_);
    }

    // stopping_ blocks new adds under mutex_, and stop_ is what run reads at the top of each
    // round.
    void shutdown() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (multi_ == nullptr) return;
            stopping_ = true;
            stop_.store(true);
            curl_multi_wakeup(multi_);
        }
        if (thread_.joinable() && thread_.get_id() == std::this_thread::get_id()) {
            // The process ends from the worker thread itself (a notifier
            // called exit): it cannot be joined, and its handles stay.
            thread_.detach();
            return;
        }
        // The multi handle is cleaned up only after the thread has returned from run, which has
        // finished every transfer by then.
        if (thread_.joinable()) thread_.join();
        std::lock_guard<std::mutex> lock(mutex_);
        curl_multi_cleanup(multi_);
        multi_ = nullptr;
    }

    void run();
    void finish(Transfer* t, CURLcode result);
    void expire_limits();
    long poll_timeout_ms();

    CURLM* multi_ = nullptr;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<Transfer*> add_queue_;
    std::vector<std::uint64_t> cancel_queue_;
    std::vector<std::uint64_t> resume_queue_;
    bool stopping_ = false;
    std::map<std::uint64_t, Transfer*> active_;  // worker thread only
    std::atomic<bool> stop_{false};
};

// Each round: take the three queues, add new handles, cancel, resume, expire limits, let libcurl
// perform, reap completed transfers, then poll. Added ids are processed before cancelled ones, so
// a cancel queued right after an add in the same round still finds its transfer.
void Worker::run() {
    for (;;) {
        std::vector<Transfer*> added;
        std::vector<std::uint64_t> cancelled, resumed;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Swapping under the lock leaves the shared queues empty for producers, and the round
            // works on local copies without holding mutex_.
            added.swap(add_queue_);
            cancelled.swap(cancel_queue_);
            resumed.swap(resume_queue_);
        }
        if (stop_.load()) {
            // Every stream still running ends here, also those not yet added.
            for (Transfer* t : added) finish(t, CURLE_ABORTED_BY_CALLBACK);
            // The map is moved out and cleared, so active_ is empty however the moved-from map was
            // left.
            auto active = std::move(active_);
            active_.clear();
            for (auto& [id, t] : active) finish(t, CURLE_ABORTED_BY_CALLBACK);
            return;
        }
        for (Transfer* t : added) {
            // CURLOPT_PRIVATE lets curl_multi_info_read's easy handle lead back to this Transfer.
            curl_easy_setopt(t->easy, CURLOPT_PRIVATE, t);
            if (curl_multi_add_handle(multi_, t->easy) != CURLM_OK) finish(t, CURLE_FAILED_INIT);
            else active_.emplace(t->id, t);
        }
        for (std::uint64_t id : cancelled) {
            auto it = active_.find(id);
            if (it == active_.end()) continue;  // already ended
            Transfer* t = it->second;
            // Erased before finish deletes the Transfer, so active_ never holds a freed pointer.
            active_.erase(it);
            finish(t, CURLE_ABORTED_BY_CALLBACK);
        }
        for (std::uint64_t id : resumed) {
            auto it = active_.find(id);
            if (it == active_.end()) continue;
            it->second->paused = false;
            // The idle clock restarts at resume, so time spent paused for the reader never counts
            // toward the idle limit.
            it->second->last_activity_ns = monotonic_ns();
            curl_easy_pause(it->second->easy, CURLPAUSE_CONT);
        }
        // Runs before perform, so a transfer past its limit is ended in this round rather than
        // after another poll.
        expire_limits();
        int running = 0;
        curl_multi_perform(multi_, &running);
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
            if (msg->msg != CURLMSG_DONE) continue;
            Transfer* t = nullptr;
            curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&t));
            CURLcode result = msg->data.result;
            if (t == nullptr) continue;
            active_.erase(t->id);
            finish(t, result);  // msg is invalid from here on
        }
        // Sleeps until socket activity, the nearest limit, or a curl_multi_wakeup from add,
        // push_id or shutdown.
        curl_multi_poll(multi_, nullptr, 0, static_cast<int>(poll_timeout_ms()), nullptr);
    }
}

// The limits are checked here as well as in the progress callback, so a
// stalled transfer ends close to its limit rather than at the library's next
// progress call. A transfer paused for its reader runs no limit.
void Worker::expire_limits() {
    std::int64_t now = monotonic_ns();
    for (auto it = active_.begin(); it != active_.end();) {
        Transfer* t = it->second;
        // A cancelled transfer is left for the cancel queue, so it ends as aborted instead of
        // timed out.
        if (!t->paused && !t->state->cancel_requested.load() && t->limit_passed(now)) {
            t->state->timed_out.store(true);
            it = active_.erase(it);
            finish(t, CURLE_OPERATION_TIMEDOUT);
        } else {
            ++it;
        }
    }
}

long Worker::poll_timeout_ms() {
    // Rounds up to whole ms. Example: with the 1000 ms cap and one transfer 250,300,000 ns from
    // its limit, wait_ns becomes 250,300,000 and the poll waits 251 ms, so it does not wake just
    // before the limit.
    std::int64_t wait_ns = kPollMaxMs * kNsPerMs;
    std::int64_t now = monotonic_ns();
    for (auto& [id, t] : active_) {
        // Paused transfers run no limit, so they must not shorten the wait.
        if (t->paused) continue;
        std::int64_t left = t->ns_to_limit(now);
        if (left >= 0 && left < wait_ns) wait_ns = left;
    }
    return static_cast<long>((wait_ns + kNsPerMs - 1) / kNsPerMs);
}

// Releases one transfer: removes it from the multi handle, resets the parser, records the response
// code, picks the end status, publishes it and frees the handles, and only then sets done. The
// checks go in this priority: caller cancel, notifier throw, oversized event, libcurl success,
// timeout flag, libcurl error. So a transfer that completed OK still ends failed if its notifier
// threw.
void Worker::finish(Transfer* t, CURLcode result) {
    StreamState* st = t->state;
    curl_multi_remove_handle(multi_, t->easy);
    // The parser is reset here so partial event data does not carry into a later feed.
    st->parser.reset();
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    {
        std::lock_guard<std::mutex> lock(st->mutex);
        st->http_status = static_cast<std::int32_t>(code);
    }
    StreamStatus status;
    Error error;
    if (st->cancel_requested.load()) {
        status = StreamStatus::aborted;
        error = Error::aborted_by_caller;
    } else if (st->callback_failed.load()) {
        status = StreamStatus::failed;
        error = Error::aborted_by_caller;
    } else if (st->event_too_large.load()) {
        status = StreamStatus::failed;
        error = Error::event_too_large;
        trace_stream_failure(kWarn, "event_too_large");
    } else if (result == CURLE_OK) {
        status = StreamStatus::finished;
        error = Error::ok;
    } else if (st->timed_out.load()) {
        status = StreamStatus::failed;
        error = Error::timeout;
        trace_stream_failure(kWarn, "timeout");
    } else {
        status = StreamStatus::failed;
        // When the address policy refused the peer, the resulting connect or callback abort is
        // reported as connect_failure rather than the raw mapping.
        error = t->policy.refused && (result == CURLE_COULDNT_CONNECT || result == CURLE_ABORTED_BY_CALLBACK)
                    ? Error::connect_failure
                    : stream_error_from_curl(result);
        // Streams still running at process exit end quietly: the trace log
        // may already be gone.
        if (!stop_.load()) trace_stream_failure(kWarn, error_name(error));
    }
    // Wakes readers and calls the notifier while the Transfer and its easy handle are still valid.
    st->set_status(status, error);
    curl_easy_cleanup(t->easy);
    curl_slist_free_all(t->headers);
    delete t;
    // The waiter in close() may free the state as soon as it sees done, so it
    // is woken under the lock and nothing touches the state afterwards.
    std::lock_guard<std::mutex> lock(st->mutex);
    st->done = true;
    st->cond.notify_all();
}

// ---- transfer callbacks (worker thread) -----------------------------------------

std::size_t stream_write(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    StreamState* st = t->state;
    // Returning 0 instead of n makes libcurl end the transfer with a write error; finish then
    // reports the cause from the flags.
    if (st->cancel_requested.load() || st->callback_failed.load()) return 0;
    {
        std::lock_guard<std::mutex> lock(st->mutex);
        // The pause flag is set while the queue is already at or above high_bytes. With
        // CURL_WRITEFUNC_PAUSE, libcurl keeps this chunk and delivers it again after
        // CURLPAUSE_CONT.
        if (st->queued_bytes >= st->high_bytes) {
            // Checked and set under the lock that next_event pops under, so a
            // reader can never empty the queue between the check and the pause
            // and leave the transfer paused for good.
            st->paused.store(true);
            ++st->pauses;
            t->paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
    }
    // Computed after the pause check, so a chunk that is paused and not consumed is not counted as
    // activity.
    std::size_t n = size * count;
    if (n > 0) {
        t->got_data = true;
        t->last_activity_ns = monotonic_ns();
    }
    std::string_view chunk(data, n);
    try {
        // last_status_code is written only by stream_header on this same thread, so it is read
        // without the lock. Code 0 (no status line yet) is treated like 2xx.
        int code = st->last_status_code;
        if (code != 0 && (code < 200 || code > 299)) {
            {
                std::lock_guard<std::mutex> lock(st->mutex);
                // Example: with 8000 bytes kept and a 500-byte chunk, room is 192, so only a
                // UTF-8-bounded prefix of at most 192 bytes is appended; once 8192 are kept, room
                // is 0.
                std::size_t room = kErrorBodyMax - std::min(kErrorBodyMax, st->error_body.size());
                if (room > 0) {
                    if (chunk.size() <= room) st->error_body.append(chunk);
                    else st->error_body.append(text::utf8_prefix(chunk, room));
                }
            }
            if (!st->raw) return n;  // the body of a failed response is not parsed
        }
        if (st->raw) {
            // Raw mode turns each chunk into one event whose data is the chunk and whose other
            // fields are empty or 0.
            t->batch.push_back(SseEvent{{}, std::string(chunk), {}, 0, {}});
        } else {
            // The parser emits only complete events; a partial event stays inside it until a later
            // chunk completes it.
            st->parser.feed(chunk, [t](SseEvent&& ev) { t->batch.push_back(std::move(ev)); });
        }
        // Events parsed before an oversized one are still queued and readable.
        st->push_events(t->batch);
        if (st->parser.too_large()) {
            st->event_too_large.store(true);
            return 0;  // ends the transfer
        }
    } catch (...) {
        // Any throw while buffering or parsing drops the half-built batch and ends the transfer.
        // Unless another flag is set, finish reports it as failed/aborted_by_caller through
        // CURLE_WRITE_ERROR.
        t->batch.clear();
        return 0;
    }
    // push_events may have run a notifier that threw; call_notifier caught it and set this flag.
    if (st->callback_failed.load()) return 0;  // the notifier threw: end this transfer
    return n;
}

// Called once per header line, including the status line of every response in a redirect or 1xx
// sequence. A status line clears the headers and error body, so both always describe the latest
// response.
std::size_t stream_header(char* line, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    StreamState* st = t->state;
    std::size_t n = size * count;
    std::string_view s(line, n);
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
    auto trim = [](std::string_view v) {
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
        while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
        return v;
    };
    try {
        // Example: "HTTP/1.1 404 Not Found" has its first space at index 8, the next three
        // characters "404" give 404; "HTTP/2 200" gives 200.
        if (s.size() >= 5 && s.substr(0, 5) == "HTTP/") {
            int code = 0;
            auto space = s.find(' ');
            if (space != std::string_view::npos) {
                std::string_view digits = s.substr(space + 1, 3);
                for (char c : digits) {
                    // Any non-digit in the three characters makes the code 0, which stream_write
                    // treats like success.
                    if (c < '0' || c > '9') {
                        code = 0;
                        break;
                    }
                    code = code * 10 + (c - '0');
                }
            }
            st->last_status_code = code;
            std::lock_guard<std::mutex> lock(st->mutex);
            st->response_headers.clear();
            st->error_body.clear();
            // 1xx codes leave http_status unchanged, so it keeps only final status codes.
            if (code >= 200) st->http_status = code;
        } else if (auto colon = s.find(':'); colon != std::string_view::npos) {
            std::lock_guard<std::mutex> lock(st->mutex);
            st->response_headers.emplace_back(std::string(trim(s.substr(0, colon))),
                                              std::string(trim(s.substr(colon + 1))));
        }
    } catch (...) {
        // A header that cannot be kept is dropped.
    }
    // Always returns the full length, so a header problem never ends the transfer.
    return n;
}

int stream_progress(void* user, curl_off_t /*dltotal*/, curl_off_t dlnow, curl_off_t /*ultotal*/,
                    curl_off_t /*ulnow*/) {
    auto* t = static_cast<Transfer*>(user);
    StreamState* st = t->state;
    // A nonzero return aborts the transfer with CURLE_ABORTED_BY_CALLBACK.
    if (st->cancel_requested.load()) return 1;
    // No limit runs while paused. The worker's own flag is cleared only when
    // it processes the resume (which restarts the idle clock), so a reader
    // that has just cleared the shared flag cannot let a stale clock fire.
    if (st->paused.load() || t->paused) return 0;
    std::int64_t now = monotonic_ns();
    // Any downloaded byte, even one not yet passed to stream_write, switches from the first-byte
    // limit to the idle limit.
    if (dlnow > 0 && !t->got_data) {
        t->got_data = true;
        t->last_activity_ns = now;
    }
    if (t->limit_passed(now)) {
        // The flag is set before aborting, so finish reports timeout instead of the plain callback
        // abort.
        st->timed_out.store(true);
        return 1;
    }
    return 0;
}

}  // namespace

// ---- SseStream ----------------------------------------------------------------

SseStream::SseStream() : state_(std::make_unique<StreamState>()) {}

// close() may wait on the worker; any exception is swallowed, so destruction never throws.
SseStream::~SseStream() {
    try {
        close();
    } catch (...) {
    }
}

// Each failure before the worker accepts the transfer releases what was built so far and returns a
// stream already ended through fail_at_start. After a successful add, the worker owns the
// Transfer, its easy handle and its header list.
std::unique_ptr<SseStream> SseStream::open(const Request& req) {
    std::unique_ptr<SseStream> stream(new SseStream());
    StreamState* st = stream->state_.get();
    st->raw = req.raw_stream;
    st->allow_loopback = req.allow_loopback;
    // Read at each open, so a changed environment value applies to streams opened later.
    st->high_bytes = queue_high_bytes();

    if (ensure_global_init() != CURLE_OK) {
        trace_stream_failure(kError, "curl_init_failure");
        st->fail_at_start(Error::curl_init_failure);
        return stream;
    }
    CURL* h = curl_easy_init();
    if (h == nullptr) {
        trace_stream_failure(kError, "handle_unavailable");
        st->fail_at_start(Error::curl_init_failure);
        return stream;
    }
    HandlePool& pool = HandlePool::instance();
    if (pool.share() != nullptr) curl_easy_setopt(h, CURLOPT_SHARE, pool.share());
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);

    // On failure, its error becomes the stream's error.
    auto list = build_header_list(req.headers);
    if (!list) {
        curl_easy_cleanup(h);
        st->fail_at_start(list.error());
        return stream;
    }

    auto t = std::make_unique<Transfer>();
    t->id = g_next_transfer_id.fetch_add(1);
    t->easy = h;
    t->state = st;
    t->headers = *list;
    t->body = req.body;
    // A limit of 0 stays 0, which disables that limit in Transfer.
    t->first_byte_timeout_ms = clamp_limit(req.first_byte_timeout_ms);
    t->idle_timeout_ms = clamp_limit(req.idle_timeout_ms);
    t->policy.enforce = req.block_private_addresses;
    t->policy.allow_loopback = st->allow_loopback;

    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
    install_address_policy(h, &t->policy);
    apply_method_and_body(h, req.method, t->body);  // the transfer's copy of the body
    if (t->headers != nullptr) curl_easy_setopt(h, CURLOPT_HTTPHEADER, t->headers);
    if (!has_user_agent(req.headers)) curl_easy_setopt(h, CURLOPT_USERAGENT, default_sse_user_agent().c_str());
    if (req.connect_timeout_ms != 0)
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout_ms));
    if (req.timeout_ms != 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout_ms));
    // Name resolution is limited to IPv4 addresses.
    curl_easy_setopt(h, CURLOPT_IPRESOLVE, static_cast<long>(CURL_IPRESOLVE_V4));
    apply_tls_options(h, req);
    apply_proxy_options(h, req, false);
    // Asks for HTTP/2 over TLS, which the worker's multiplexing multi handle can share connections
    // for.
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    // An empty string lets libcurl offer every encoding it supports and decode the body before
    // stream_write sees it.
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    apply_redirect_options(h, req);

    // The first-byte clock starts here, so time spent waiting in the add queue counts toward it.
    t->started_ns = monotonic_ns();
    t->last_activity_ns = t->started_ns;
    // Set before the add, so a close() racing the worker already has the id to cancel.
    st->transfer_id = t->id;
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &stream_write);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &stream_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &stream_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, t.get());
    // Progress callbacks are off by default in libcurl; stream_progress needs them to run the
    // limits and the cancel check.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

    if (!Worker::instance().add(t.get())) {
        curl_easy_cleanup(h);
        curl_slist_free_all(t->headers);
        st->fail_at_start(Error::recv_failure);
        return stream;
    }
    t.release();  // owned by the worker now
    return stream;
}

std::optional<SseEvent> SseStream::next_event(std::int64_t timeout_ms) {
    StreamState* st = state_.get();
    // The wait is clamped to 0..one year (in ms), so a negative timeout becomes 0 and a huge one
    // cannot overflow the deadline arithmetic.
    constexpr std::int64_t kMaxWaitMs = std::int64_t{365} * 24 * 3600 * 1000;
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::milliseconds(std::clamp<std::int64_t>(timeout_ms, 0, kMaxWaitMs));
    std::optional<SseEvent> out;
    bool resume = false;
    std::uint64_t id = 0;
    {
        std::unique_lock<std::mutex> lock(st->mutex);
        // A zero wait only looks: a condition wait on a deadline already
        // passed still puts the thread to sleep until the timer fires.
        if (timeout_ms > 0) {
            st->cond.wait_until(lock, deadline,
                                [st] { return !st->queue.empty() || st->status != StreamStatus::streaming; });
        }
        // Nothing is returned when the queue is empty, whether the wait timed out or the stream
        // ended.
        if (st->queue.empty()) return std::nullopt;
        out.emplace(std::move(st->queue.front()));
        st->queue.pop_front();
        // The min keeps the counter from wrapping below 0.
        st->queued_bytes -= std::min<std::uint64_t>(st->queued_bytes, out->data.size());
        // Hysteresis: with high_bytes 16777216, the transfer pauses at 16777216 queued bytes and
        // resumes only once the queue is at or below 8388608.
        if (st->paused.load() && st->queued_bytes <= st->high_bytes / 2) {
            st->paused.store(false);
            ++st->resumes;
            st->resumed_at_bytes = st->queued_bytes;
            resume = true;
            id = st->transfer_id;
        }
    }
    // Sent outside the lock; the worker clears its own paused flag and restarts the idle clock
    // when it processes this id.
    if (resume) Worker::instance().resume(id);
    return out;
}

StreamStatus SseStream::status() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->status;
}

Error SseStream::error() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->error;
}

std::int32_t SseStream::http_status() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->http_status;
}

std::string SseStream::error_body() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->error_body;
}

HeaderList SseStream::response_headers() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->response_headers;
}

StreamStats SseStream::stats() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return StreamStats{state_->queued_bytes, state_->queue.size(), state_->pauses, state_->resumes,
                       state_->resumed_at_bytes};
}

void SseStream::set_notifier(std::function<void()> notifier) {
    std::function<void()> call_now;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->notifier = std::move(notifier);
        // The immediate call covers events or an end that happened before the notifier was set. It
        // runs on the caller's thread, outside call_notifier, so a throw reaches the caller.
        if (state_->notifier && (!state_->queue.empty() || state_->status != StreamStatus::streaming))
            call_now = state_->notifier;
    }
    if (call_now) call_now();
}

void SseStream::close() {
    // A stream whose state was moved away or never built has nothing to close.
    if (!state_) return;
    StreamState* st = state_.get();
    {
        std::lock_guard<std::mutex> lock(st->mutex);
        if (st->done) return;
    }
    // Set before queueing the cancel, so the write and progress callbacks stop the transfer even
    // before the worker reads the cancel queue.
    st->cancel_requested.store(true);
    Worker::instance().cancel(st->transfer_id);
    std::unique_lock<std::mutex> lock(st->mutex);
    // Waits for finish, which sets done under this mutex as its last step.
    st->cond.wait(lock, [st] { return st->done; });
}

std::string_view stream_status_name(StreamStatus s) noexcept {
    switch (s) {
    case StreamStatus::streaming: return "streaming";
    case StreamStatus::finished: return "finished";
    case StreamStatus::aborted: return "aborted";
    case StreamStatus::failed: return "failed";
    }
    // Reached only for values outside the four enumerators.
    return "unknown";
}

}  // namespace vesko::http

#include "platform/subprocess_session.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/strand.hpp>

#include "diagnostics/trace.hpp"
#include "os/files.hpp"
#include "os/process.hpp"
#include "os/pty.hpp"
#include "platform/spawn_request.hpp"
#include "base/text.hpp"
#include "platform/thread_start.hpp"
#include "platform/async_runtime.hpp"

namespace vesko::subprocess {
namespace {

using Clock = std::chrono::steady_clock;
using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

constexpr std::size_t kSessionReadChunk = 4096;
constexpr std::size_t kMaxWriteChunk = std::size_t{1} << 30;
constexpr int kWriteSliceMs = 50;
constexpr auto kWriterLockTry = std::chrono::milliseconds(2000);
constexpr int kPipeExitWaitMs = 2000;
constexpr int kPtyExitWaitMs = 1500;
constexpr int kHangUpWaitMs = 500;
constexpr int kAfterKillWaitMs = 3000;
constexpr int kWaiterSettleMs = 250;
// What one queued line costs beyond its text (the string and the queue's
// slot), so that a flood of short lines is bounded by memory, not by bytes of
// text alone. A marker line costs this much as well.
constexpr std::uint64_t kLineOverhead = 64;
// How often end of input is typed again while a terminal program is given
// time to leave (a program may switch its terminal mode and lose typed input).
constexpr int kEndOfInputRepeatMs = 250;
using vesko::trace::kInfo;
using vesko::trace::kError;

const int kEagain = static_cast<int>(std::errc::resource_unavailable_try_again);

Clock::time_point deadline_after(std::uint32_t timeout_ms) {
    const Clock::time_point now = Clock::now();
    const auto wait = std::chrono::milliseconds(timeout_ms);
    if (Clock::time_point::max() - now < wait) return Clock::time_point::max();
    return now + wait;
}

void log_record(int level, const char* area, const std::string& message) noexcept {
    if (!trace::enabled(level)) return;
    try {
        trace::log(level, area, message);
    } catch (...) {
    }
}

// Blocks until `fd` is readable or `timeout_ms` passes (negative: no limit).
bool wait_readable(os::NativeHandle fd, int timeout_ms) {
    os::PollItem item;
    item.fd = fd;
    item.want_read = true;
    return os::poll_fds(&item, 1, timeout_ms) > 0 && item.readable;
}

// Writes one byte to a stop pipe. Its read end stays readable from then on, so
// every thread that polls it sees the request, however often it looks.
void signal_stop(os::PipePair& pipe) noexcept {
    const char byte = 1;
    if (pipe.write_end.is_open()) os::write_some(pipe.write_end.fd(), &byte, 1);
}

// Takes the read end back from Asio's pipe object, so that its FileHandle
// stays the one owner that closes it. Asio on Windows first detaches the
// handle from its completion port and refuses to let go where the system
// cannot do that (Wine has no FileReplaceCompletionInformation): the pipe
// object then closes the handle itself, and the FileHandle forgets it. A
// second close of the number could end whatever handle of the process got
// it since: the trace log, a file being written.
void take_back(boost::asio::readable_pipe& pipe, os::FileHandle& fd) noexcept {
    if (!pipe.is_open()) return;
    boost::system::error_code ec;
    pipe.release(ec);
    if (!ec) return;
    pipe.close(ec);
    (void)fd.release();  // the pipe object closed it
}

}  // namespace

std::string dropped_lines_marker(std::uint64_t lines, std::uint64_t bytes) {
    return std::string(kDroppedLinesMarkerPrefix) + std::to_string(lines) + " line" + (lines == 1 ? "" : "s") +
           " (" + std::to_string(bytes) + " bytes) not read in time]";
}

// One queued stdout line, or (dropped_lines > 0) the marker standing where
// unread lines were dropped.
struct QueuedLine {
    std::string text;
    std::uint64_t dropped_lines = 0;
    std::uint64_t dropped_bytes = 0;
};

struct Session::Impl : std::enable_shared_from_this<Session::Impl> {
    // ---- Output group: out_mutex / out_cv ----
    std::mutex out_mutex;
    std::condition_variable out_cv;
    std::deque<QueuedLine> lines;
    std::uint64_t line_bytes = 0;  // bytes accounted to `lines`
    std::string raw;
    bool end_of_output = false;
    // Raw back-pressure: the buffer is full and no read is outstanding.
    bool stdout_paused = false;
    std::uint64_t dropped_total = 0;
    std::uint64_t max_buffered = 0;

    // ---- Error group ----
    mutable std::mutex err_mutex;
    std::string err;
    std::uint64_t err_cap = 0;
    bool err_truncated = false;

    // ---- Reader group: reader_mutex / reader_cv ----
    std::mutex reader_mutex;
    std::condition_variable reader_cv;
    int handlers_running = 0;
    bool stop_done = false;

    // ---- Writer ----
    std::timed_mutex writer_mutex;
    // Set by close when a writer holds the lock too long: the writer gives up
    // within one poll slice, so the input is never closed under it.
    std::atomic<bool> writes_aborted{false};

    // ---- Process group ----
    std::mutex process_mutex;
    bool closed = false;
    std::int32_t exit_code = -1;

    // ---- Fixed after spawn ----
    bool raw_stdout = false;
    bool pty = false;
    bool use_job = false;
    std::string program;
    std::uint32_t pid = 0;
    // Pipe mode: the write end of the child's standard input. Pseudo-terminal
    // mode: the master, which carries input and output.
    os::FileHandle input;
    os::ChildProcess child;

    // Pipe mode. The pipe objects only borrow the descriptors, which the
    // FileHandles own (take_back ends the loan); every use of the pipe
    // objects and of the fields below runs on the strand.
    std::unique_ptr<Strand> strand;
    os::FileHandle out_fd;
    os::FileHandle err_fd;
    std::unique_ptr<boost::asio::readable_pipe> out_pipe;
    std::unique_ptr<boost::asio::readable_pipe> err_pipe;
    std::string pending_line;
    bool discarding_line = false;  // the pending line outgrew the buffer
    std::uint64_t discarded_bytes = 0;
    bool stdout_finished = false;
    bool stderr_finished = false;
    bool stopping = false;
    std::array<char, kSessionReadChunk> out_buf{};
    std::array<char, kSessionReadChunk> err_buf{};

    // Pseudo-terminal mode.
    std::thread reader;
    std::thread waiter;
    std::atomic<std::uint8_t> pty_closed{0};
    bool reader_stopping = false;  // guarded by out_mutex
    os::PipePair reader_stop;
    os::PipePair waiter_stop;

    ~Impl() {
        if (out_pipe) take_back(*out_pipe, out_fd);
        if (err_pipe) take_back(*err_pipe, err_fd);
        if (reader.joinable()) reader.detach();
        if (waiter.joinable()) waiter.detach();
    }

    // ---- Output buffering (callers hold out_mutex) ----

    static std::uint64_t cost(const QueuedLine& line) {
        return kLineOverhead + (line.dropped_lines > 0 ? 0 : line.text.size());
    }

    // Drops the oldest lines until `needed` more bytes fit beside a marker
    // line, which then stands at the front for everything dropped.
    void drop_oldest_until_room(std::uint64_t needed) {
        if (line_bytes + needed <= max_buffered) return;
        std::uint64_t lines_gone = 0;
        std::uint64_t bytes_gone = 0;
        while (!lines.empty() && line_bytes + needed + kLineOverhead > max_buffered) {
            QueuedLine& front = lines.front();
            if (front.dropped_lines > 0) {
                lines_gone += front.dropped_lines;
                bytes_gone += front.dropped_bytes;
            } else {
                lines_gone += 1;
                bytes_gone += front.text.size();
                dropped_total += front.text.size();
            }
            line_bytes -= cost(front);
            lines.pop_front();
        }
        if (lines_gone == 0) return;
        lines.push_front(QueuedLine{{}, lines_gone, bytes_gone});
        line_bytes += kLineOverhead;
    }

    void queue_line(std::string line) {
        QueuedLine item{std::move(line), 0, 0};
        drop_oldest_until_room(cost(item));
        line_bytes += cost(item);
        lines.push_back(std::move(item));
        out_cv.notify_one();
    }

    void queue_marker(std::uint64_t dropped_lines, std::uint64_t dropped_bytes) {
        dropped_total += dropped_bytes;
        if (!lines.empty() && lines.back().dropped_lines > 0) {
            lines.back().dropped_lines += dropped_lines;
            lines.back().dropped_bytes += dropped_bytes;
        } else {
            drop_oldest_until_room(kLineOverhead);
            line_bytes += kLineOverhead;
            lines.push_back(QueuedLine{{}, dropped_lines, dropped_bytes});
        }
        out_cv.notify_one();
    }

    void set_end_of_output() {
        std::lock_guard<std::mutex> lock(out_mutex);
        end_of_output = true;
        out_cv.notify_all();
    }

    // ---- Line mode cutting (strand only) ----

    // Cuts a chunk of standard output into lines. An LF ends a line after one
    // trailing CR is removed; empty lines are never queued. A line that grows
    // past the buffer cap is dropped whole and a marker stands in its place.
    void cut_lines(const char* data, std::size_t size) {
        std::vector<QueuedLine> complete;  // lines and markers, in stream order
        std::size_t pos = 0;
        while (pos < size) {
            const char* lf = static_cast<const char*>(std::memchr(data + pos, '\n', size - pos));
            const std::size_t end = lf ? static_cast<std::size_t>(lf - data) : size;
            if (discarding_line) {
                discarded_bytes += end - pos;
            } else {
                pending_line.append(data + pos, end - pos);
                if (pending_line.size() + 2 * kLineOverhead > max_buffered) {
                    discarding_line = true;
                    discarded_bytes = pending_line.size();
                    std::string().swap(pending_line);
                }
            }
            if (!lf) break;
            if (discarding_line) {
                complete.push_back(QueuedLine{{}, 1, discarded_bytes});
                discarding_line = false;
                discarded_bytes = 0;
            } else {
                if (!pending_line.empty() && pending_line.back() == '\r') pending_line.pop_back();
                if (!pending_line.empty()) complete.push_back(QueuedLine{std::move(pending_line), 0, 0});
                pending_line.clear();
            }
            pos = end + 1;
        }
        if (complete.empty()) return;
        std::lock_guard<std::mutex> lock(out_mutex);
        for (auto& item : complete) {
            if (item.dropped_lines > 0) {
                queue_marker(item.dropped_lines, item.dropped_bytes);
            } else {
                queue_line(std::move(item.text));
            }
        }
    }

    void flush_pending_line() {
        std::lock_guard<std::mutex> lock(out_mutex);
        if (discarding_line) {
            queue_marker(1, discarded_bytes);
            discarding_line = false;
        } else if (!pending_line.empty()) {
            queue_line(std::move(pending_line));
        }
        pending_line.clear();
    }

    // ---- Pipe mode handlers (strand only) ----

    void finish_stream(bool& finished) {
        if (finished) return;
        finished = true;
        std::lock_guard<std::mutex> lock(reader_mutex);
        if (handlers_running > 0 && --handlers_running == 0) reader_cv.notify_all();
    }

    void finish_stdout() {
        if (stdout_finished) return;
        if (!raw_stdout) flush_pending_line();
        set_end_of_output();
        finish_stream(stdout_finished);
    }

    void start_stdout_read() {
        if (stdout_finished) return;
        if (stopping || !out_pipe->is_open()) {
            finish_stdout();
            return;
        }
        auto self = shared_from_this();
        out_pipe->async_read_some(
            boost::asio::buffer(out_buf),
            boost::asio::bind_executor(*strand, [self](const boost::system::error_code& ec,
                                                       std::size_t n) { self->on_stdout(ec, n); }));
    }

    void start_stderr_read() {
        if (stderr_finished) return;
        if (stopping || !err_pipe->is_open()) {
            finish_stream(stderr_finished);
            return;
        }
        auto self = shared_from_this();
        err_pipe->async_read_some(
            boost::asio::buffer(err_buf),
            boost::asio::bind_executor(*strand, [self](const boost::system::error_code& ec,
                                                       std::size_t n) { self->on_stderr(ec, n); }));
    }

    // Takes n bytes just read into out_buf. False when reading must pause
    // (raw buffer full).
    bool consume_stdout(std::size_t n) {
        if (!raw_stdout) {
            cut_lines(out_buf.data(), n);
            return true;
        }
        std::lock_guard<std::mutex> lock(out_mutex);
        raw.append(out_buf.data(), n);
        out_cv.notify_one();
        if (raw.size() < max_buffered) return true;
        // Nothing more is read until the owner takes the buffer.
        stdout_paused = true;
        return false;
    }

    void consume_stderr(std::size_t n) {
        std::lock_guard<std::mutex> lock(err_mutex);
        if (err_truncated) return;  // bytes past the cap are dropped
        if (err.size() + n > err_cap) {
            if (err.size() < err_cap) err.append(err_buf.data(), err_cap - err.size());
            err_truncated = true;
        } else {
            err.append(err_buf.data(), n);
        }
    }

    void on_stdout(const boost::system::error_code& ec, std::size_t n) {
        if (ec || n == 0) {
            finish_stdout();
            return;
        }
        if (consume_stdout(n)) start_stdout_read();
    }

    void on_stderr(const boost::system::error_code& ec, std::size_t n) {
        if (ec || n == 0) {
            finish_stream(stderr_finished);
            return;
        }
        consume_stderr(n);
        start_stderr_read();
    }

    // Takes what the pipes hold right now, so that output written before the
    // child exited is not lost when the streams are stopped. Bounded, since a
    // descendant may still be writing.
    void drain_pipes() {
        constexpr int kMaxDrainReads = 256;
        bool paused = false;
        {
            std::lock_guard<std::mutex> lock(out_mutex);
            paused = stdout_paused;
        }
        for (int i = 0; !paused && !stdout_finished && out_fd.is_open() && i < kMaxDrainReads; ++i) {
            const std::int64_t n = os::read_some(out_fd.fd(), out_buf.data(), out_buf.size());
            if (n <= 0) break;
            if (!consume_stdout(static_cast<std::size_t>(n))) break;
        }
        for (int i = 0; !stderr_finished && err_fd.is_open() && i < kMaxDrainReads; ++i) {
            const std::int64_t n = os::read_some(err_fd.fd(), err_buf.data(), err_buf.size());
            if (n <= 0) break;
            consume_stderr(static_cast<std::size_t>(n));
        }
    }

    // Posted by close: ends both streams. A read still outstanding completes
    // with operation_aborted and finishes its stream; a paused stdout is
    // finished here, since no read of it will complete.
    void stop_streams() {
        drain_pipes();
        stopping = true;
        take_back(*out_pipe, out_fd);
        take_back(*err_pipe, err_fd);
        out_fd.close();
        err_fd.close();
        bool paused = false;
        {
            std::lock_guard<std::mutex> lock(out_mutex);
            paused = stdout_paused;
            stdout_paused = false;
        }
        if (paused) finish_stdout();
        std::lock_guard<std::mutex> lock(reader_mutex);
        stop_done = true;
        reader_cv.notify_all();
    }

    // Called by a reader that emptied the raw buffer.
    void resume_after_take() {
        if (pty) {
            out_cv.notify_all();
            return;
        }
        auto self = shared_from_this();
        boost::asio::post(*strand, [self] { self->start_stdout_read(); });
    }

    // ---- Pseudo-terminal threads ----

    // Closes the pseudo terminal once: the first of the waiter and close to
    // get here stops the reader. The master itself is closed by close after
    // both threads are joined, which hangs up whatever is still on it.
    void close_pty() {
        std::uint8_t expected = 0;
        if (!pty_closed.compare_exchange_strong(expected, 1)) return;
        {
            std::lock_guard<std::mutex> lock(out_mutex);
            reader_stopping = true;
        }
        out_cv.notify_all();
        signal_stop(reader_stop);
    }

    void pty_reader_body() {
        const os::NativeHandle master = input.fd();
        std::array<char, kSessionReadChunk> buf{};
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(out_mutex);
                out_cv.wait(lock, [&] { return raw.size() < max_buffered || reader_stopping; });
                if (reader_stopping) break;
            }
            os::PollItem items[2];
            items[0].fd = master;
            items[0].want_read = true;
            items[1].fd = reader_stop.read_end.fd();
            items[1].want_read = true;
            if (os::poll_fds(items, 2, -1) < 0) break;
            if (items[1].readable) break;
            if (!items[0].readable) continue;
            std::int64_t n = os::read_some(master, buf.data(), buf.size());
            if (n > 0) {
                std::lock_guard<std::mutex> lock(out_mutex);
                raw.append(buf.data(), static_cast<std::size_t>(n));
                out_cv.notify_one();
                continue;
            }
            if (n == -kEagain) continue;
            break;  // end of input: EIO once nothing holds the terminal
        }
        // What the terminal still holds is taken, as far as the buffer allows.
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(out_mutex);
                if (raw.size() >= max_buffered) break;
            }
            std::int64_t n = os::read_some(master, buf.data(), buf.size());
            if (n <= 0) break;
            std::lock_guard<std::mutex> lock(out_mutex);
            raw.append(buf.data(), static_cast<std::size_t>(n));
            out_cv.notify_one();
        }
        set_end_of_output();
    }

    void pty_waiter_body() {
        const os::NativeHandle exit_fd = child.exit_fd();
        for (;;) {
            os::PollItem items[2];
            items[0].fd = waiter_stop.read_end.fd();
            items[0].want_read = true;
            items[1].fd = exit_fd;
            items[1].want_read = exit_fd != os::invalid_handle();
            os::poll_fds(items, 2, items[1].want_read ? -1 : 100);
            if (items[0].readable) return;  // close gave up on the child
            if (child.wait_for(0)) break;
        }
        if (wait_readable(waiter_stop.read_end.fd(), kWaiterSettleMs)) return;
        close_pty();
    }

    // ---- Close steps ----

    // Takes the writer lock within bounded time; true when it was taken.
    bool take_writer_lock(bool& forced_shutdown) {
        if (writer_mutex.try_lock_for(kWriterLockTry)) return true;
        forced_shutdown = true;
        log_record(kInfo, "subprocess.close.writer_blocked", "action=kill_child");
        writes_aborted = true;
        if (child.valid()) child.kill_tree(kTreeKillGraceMs);
        if (writer_mutex.try_lock_for(kWriterLockTry)) return true;
        log_record(kError, "subprocess.close.writer_stuck", "action=close_unlocked");
        return false;
    }

    void store_exit_code() {
        if (!child.valid() || !child.has_exited()) return;
        std::lock_guard<std::mutex> lock(process_mutex);
        exit_code = child.exit_status().code;
    }

    // Ends whatever still carries this child's tree marker.
    // A process caught in the middle of an exec can hide its environment for a
    // moment, so the sweep is repeated until a pass finds nothing.
    void end_remaining_tree() {
        if (!child.valid() || child.tree_token().empty()) return;
        for (int pass = 0; pass < 5; ++pass) {
            if (os::processes_with_tree_token(child.tree_token()).empty()) {
                if (pass > 0) return;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                if (os::processes_with_tree_token(child.tree_token()).empty()) return;
            }
            os::kill_process_tree(child.pid(), child.process_group(), child.tree_token(),
                                  kTreeKillGraceMs);
        }
    }

    std::int32_t close_pty_session(bool forced_shutdown) {
        const bool locked = take_writer_lock(forced_shutdown);
        // End of input for the program on the terminal, as a closed input is
        // for a program on pipes. It is typed again while the program is
        // given time to leave: a program that switches its terminal mode
        // right then (a shell redrawing its prompt) may flush what was typed.
        bool exited = !child.valid();
        for (int waited = 0; !exited && waited < kPtyExitWaitMs; waited += kEndOfInputRepeatMs) {
            if (locked && input.is_open()) {
                const char eof = os::kTerminalEndOfInput;
                os::write_some(input.fd(), &eof, 1);
            }
            exited = child.wait_for(std::min(kEndOfInputRepeatMs, kPtyExitWaitMs - waited));
        }
        if (locked) writer_mutex.unlock();
        if (!exited) {
            // The hang-up a closed terminal gives, then the tree kill.
            os::signal_process_group(child.process_group(), os::Intent::hang_up);
            if (!child.wait_for(kHangUpWaitMs)) {
                child.kill_tree(kTreeKillGraceMs);
                child.wait_for(kAfterKillWaitMs);
            }
        }
        // A closed terminal keeps no programs: background jobs of an
        // interactive shell go with it.
        end_remaining_tree();
        close_pty();
        signal_stop(waiter_stop);
        if (waiter.joinable()) waiter.join();
        if (reader.joinable()) reader.join();
        if (locked) input.close();
        store_exit_code();
        std::lock_guard<std::mutex> lock(process_mutex);
        return exit_code;
    }

    void stop_pipe_handlers() {
        {
            std::lock_guard<std::mutex> lock(reader_mutex);
            if (handlers_running == 0) return;
        }
        async_runtime::Runtime& runtime = async_runtime::instance();
        auto self = shared_from_this();
        boost::asio::post(*strand, [self] { self->stop_streams(); });
        if (async_runtime::in_io_thread) return;
        std::unique_lock<std::mutex> lock(reader_mutex);
        // A runtime already shut down (process exit) never runs the task.
        while (!(handlers_running == 0 && stop_done)) {
            if (reader_cv.wait_for(lock, std::chrono::milliseconds(100),
                                   [&] { return handlers_running == 0 && stop_done; }))
                break;
            if (runtime.stopped()) break;
        }
    }

    void write_exit_report(std::int32_t code, bool forced_shutdown) noexcept {
        if (!trace::enabled(kError)) return;
        try {
            std::size_t err_bytes = 0;
            bool truncated = false;
            {
                std::lock_guard<std::mutex> lock(err_mutex);
                err_bytes = err.size();
                truncated = err_truncated;
            }
            char hex[16];
            std::snprintf(hex, sizeof hex, "0x%08x", static_cast<std::uint32_t>(code));
            std::string msg = "session abnormal exit program=" + program +
                              " pid=" + std::to_string(pid) +
                              " exit_code=" + std::to_string(code) + " exit_hex=" + hex +
                              " forced_shutdown=" + (forced_shutdown ? "1" : "0") +
                              " stderr_bytes=" + std::to_string(err_bytes) +
                              " stderr_truncated=" + (truncated ? "1" : "0");
            trace::log(kError, "subprocess", msg);
        } catch (...) {
        }
    }

    std::int32_t close_pipe_session(bool forced_shutdown) {
        const bool locked = take_writer_lock(forced_shutdown);
        // A writer that never let go keeps its descriptor; it is closed with
        // the state record, never under a write.
        if (locked) input.close();
        if (locked) writer_mutex.unlock();
        if (child.valid() && !child.wait_for(kPipeExitWaitMs)) {
            forced_shutdown = true;
            child.kill_tree(kTreeKillGraceMs);
            child.wait_for(kAfterKillWaitMs);
        }
        store_exit_code();
        // A job kills what is left of it when it is closed.
        if (use_job) end_remaining_tree();
        stop_pipe_handlers();
        std::int32_t code;
        {
            std::lock_guard<std::mutex> lock(process_mutex);
            code = exit_code;
        }
        if (code != 0) write_exit_report(code, forced_shutdown);
        return code;
    }

    std::int32_t close() {
        {
            std::lock_guard<std::mutex> lock(process_mutex);
            if (closed) return exit_code;
            closed = true;
        }
        return pty ? close_pty_session(false) : close_pipe_session(false);
    }
};

// ---- Session ----

Session::Session(std::shared_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}

Session::~Session() {
    if (impl_) impl_->close();
}

Session::Session(Session&&) noexcept = default;

Session& Session::operator=(Session&& other) noexcept {
    if (this != &other) {
        if (impl_) impl_->close();
        impl_ = std::move(other.impl_);
    }
    return *this;
}

Expected<void, Error> Session::write(std::string_view bytes) {
    if (!impl_) return unexpected(Error::io_failure);
    Impl& s = *impl_;
    std::lock_guard<std::timed_mutex> writer(s.writer_mutex);
    {
        std::lock_guard<std::mutex> lock(s.process_mutex);
        if (s.closed) return unexpected(Error::io_failure);
    }
    if (bytes.empty()) return {};
    if (!s.input.is_open()) return unexpected(Error::io_failure);
    const os::NativeHandle fd = s.input.fd();
    std::size_t done = 0;
    while (done < bytes.size()) {
        if (s.writes_aborted.load() || s.pty_closed.load() != 0) return unexpected(Error::io_failure);
        const std::size_t piece = std::min(bytes.size() - done, kMaxWriteChunk);
        const std::int64_t n = os::write_some(fd, bytes.data() + done, piece);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n == -kEagain) {
            // The child is not reading yet: wait in slices, so that close can
            // make this writer give up.
            os::PollItem item;
            item.fd = fd;
            item.want_write = true;
            os::poll_fds(&item, 1, kWriteSliceMs);
            continue;
        }
        return unexpected(Error::io_failure);
    }
    return {};
}

Expected<void, Error> Session::write_line(std::string_view text) {
    auto first = write(text);
    if (!first) return first;
    return write("\n");
}

ReadResult Session::read_stdout(std::uint32_t timeout_ms) {
    ReadResult result;
    if (!impl_) {
        result.status = ReadStatus::closed;
        return result;
    }
    Impl& s = *impl_;
    const Clock::time_point deadline = deadline_after(timeout_ms);
    std::unique_lock<std::mutex> lock(s.out_mutex);
    s.out_cv.wait_until(lock, deadline, [&] { return !s.lines.empty() || s.end_of_output; });
    if (s.lines.empty()) {
        result.status = s.end_of_output ? ReadStatus::closed : ReadStatus::timeout;
        return result;
    }
    QueuedLine line = std::move(s.lines.front());
    s.lines.pop_front();
    s.line_bytes -= Session::Impl::cost(line);
    lock.unlock();
    result.status = ReadStatus::data;
    result.text = line.dropped_lines > 0 ? dropped_lines_marker(line.dropped_lines, line.dropped_bytes)
                                         : console_output_to_utf8(line.text);
    return result;
}

ReadResult Session::read_stdout_raw(std::uint32_t timeout_ms) {
    ReadResult result;
    if (!impl_) {
        result.status = ReadStatus::closed;
        return result;
    }
    Impl& s = *impl_;
    const Clock::time_point deadline = deadline_after(timeout_ms);
    bool resume = false;
    {
        std::unique_lock<std::mutex> lock(s.out_mutex);
        s.out_cv.wait_until(lock, deadline, [&] { return !s.raw.empty() || s.end_of_output; });
        if (s.raw.empty()) {
            result.status = s.end_of_output ? ReadStatus::closed : ReadStatus::timeout;
            return result;
        }
        result.status = ReadStatus::data;
        result.text.swap(s.raw);
        if (s.stdout_paused) {
            s.stdout_paused = false;
            resume = true;
        }
        if (s.pty) resume = true;
    }
    if (resume) s.resume_after_take();
    return result;
}

std::string Session::stderr_text() const {
    if (!impl_) return {};
    std::lock_guard<std::mutex> lock(impl_->err_mutex);
    return impl_->err;
}

bool Session::running() {
    if (!impl_) return false;
    Impl& s = *impl_;
    std::lock_guard<std::mutex> lock(s.process_mutex);
    if (s.closed || !s.child.valid()) return false;
    return s.child.running();
}

std::int32_t Session::close() { return impl_ ? impl_->close() : -1; }

std::uint32_t Session::pid() const noexcept { return impl_ ? impl_->pid : 0; }

std::uint64_t Session::buffered_stdout_bytes() const {
    if (!impl_) return 0;
    std::lock_guard<std::mutex> lock(impl_->out_mutex);
    return impl_->line_bytes + impl_->raw.size();
}

std::uint64_t Session::dropped_stdout_bytes() const {
    if (!impl_) return 0;
    std::lock_guard<std::mutex> lock(impl_->out_mutex);
    return impl_->dropped_total;
}

// ---- spawn ----

namespace {

os::SpawnRequest spawn_request(const SessionOptions& options) {
    os::SpawnRequest request =
        base_spawn_request(options.exe, options.command_line, options.argv, options.env, options.cwd,
                           options.env_remove, options.isolate_processes && !options.pseudo_console);
    request.new_process_group = true;
    // The child outlives the spawning thread: its session owns it.
    request.kill_with_parent_thread = false;
    return request;
}

void trace_spawn_failure(const SessionOptions& options, const os::SpawnFailure& failure) {
    if (!trace::enabled(3)) return;
    try {
        trace::log(3, "subprocess",
                   "session spawn failed program=" + program_name(options.argv) +
                       " stage=" + os::spawn_stage_name(failure.stage) +
                       " errno=" + std::to_string(failure.error));
    } catch (...) {
    }
}

Expected<void, Error> spawn_on_pipes(Session::Impl& s, const SessionOptions& options) {
    os::PipePair in_pipe, out_pipe, err_pipe;
    if (os::make_pipe(in_pipe) != 0) return unexpected(Error::pipe_failure);
    if (os::make_pipe(out_pipe) != 0) return unexpected(Error::pipe_failure);
    if (os::make_pipe(err_pipe) != 0) return unexpected(Error::pipe_failure);
    if (os::set_nonblocking(in_pipe.write_end.fd(), true) != 0 ||
        os::set_nonblocking(out_pipe.read_end.fd(), true) != 0 ||
        os::set_nonblocking(err_pipe.read_end.fd(), true) != 0)
        return unexpected(Error::pipe_failure);

    async_runtime::Runtime& runtime = async_runtime::instance();
    s.strand = std::make_unique<Strand>(boost::asio::make_strand(runtime.io));
    try {
        s.out_pipe = std::make_unique<boost::asio::readable_pipe>(runtime.io);
        s.err_pipe = std::make_unique<boost::asio::readable_pipe>(runtime.io);
        s.out_pipe->assign(out_pipe.read_end.fd());
        s.err_pipe->assign(err_pipe.read_end.fd());
    } catch (const boost::system::system_error&) {
        if (s.out_pipe) take_back(*s.out_pipe, out_pipe.read_end);
        if (s.err_pipe) take_back(*s.err_pipe, err_pipe.read_end);
        return unexpected(Error::pipe_failure);
    }
    s.out_fd = std::move(out_pipe.read_end);
    s.err_fd = std::move(err_pipe.read_end);

    os::SpawnRequest request = spawn_request(options);
    request.stdin_fd = in_pipe.read_end.fd();
    request.stdout_fd = out_pipe.write_end.fd();
    request.stderr_fd = err_pipe.write_end.fd();
    if (options.use_job) {
        request.address_space_limit = options.process_memory_limit;
        if (options.active_process_limit != 0 && trace::enabled(3)) {
            trace::log(3, "subprocess",
                       "active_process_limit=" + std::to_string(options.active_process_limit) +
                           " not enforced on this platform program=" + s.program);
        }
    }
    os::SpawnFailure failure;
    const int rc = os::spawn_process(request, s.child, &failure);
    // The child has its own ends; the parent's copies go at once so that end
    // of output and a broken input are seen.
    in_pipe.read_end.close();
    out_pipe.write_end.close();
    err_pipe.write_end.close();
    if (rc != 0) {
        trace_spawn_failure(options, failure);
        take_back(*s.out_pipe, s.out_fd);
        take_back(*s.err_pipe, s.err_fd);
        return unexpected(Error::spawn_failure);
    }
    s.input = std::move(in_pipe.write_end);
    s.pid = static_cast<std::uint32_t>(s.child.pid());
    s.handlers_running = 2;
    auto self = s.shared_from_this();
    boost::asio::post(*s.strand, [self] {
        self->start_stdout_read();
        self->start_stderr_read();
    });
    return {};
}

Expected<void, Error> spawn_on_pty(Session::Impl& s, const SessionOptions& options) {
    if (os::make_pipe(s.reader_stop) != 0 || os::make_pipe(s.waiter_stop) != 0)
        return unexpected(Error::pipe_failure);
    os::PtyChild started;
    os::SpawnFailure failure;
    const int rc = os::spawn_on_pty(spawn_request(options), options.columns, options.rows,
                                    /*nonblocking_master=*/true, started, &failure);
    if (rc != 0) {
        trace_spawn_failure(options, failure);
        return unexpected(Error::spawn_failure);
    }
    s.input = std::move(started.master);
    s.child = std::move(started.process);
    s.pid = static_cast<std::uint32_t>(s.child.pid());
    auto self = s.shared_from_this();
    s.reader = spawn_worker_thread("subprocess.pty_reader", [self] { self->pty_reader_body(); });
    try {
        s.waiter = spawn_worker_thread("subprocess.pty_waiter", [self] { self->pty_waiter_body(); });
    } catch (...) {
        // No session comes of it: the reader is stopped and joined and the
        // child ended before the failure goes to the caller.
        s.close_pty();
        s.reader.join();
        s.child.kill_tree(0);
        s.child.wait_for(kAfterKillWaitMs);
        throw;
    }
    return {};
}

}  // namespace

Expected<std::unique_ptr<Session>, Error> spawn(const SessionOptions& options) {
    if (options.argv.empty()) return unexpected(Error::invalid_argument);
    if (!options.command_line.empty() && options.exe.empty()) return unexpected(Error::spawn_failure);

    auto impl = std::make_shared<Session::Impl>();
    impl->err_cap = options.max_stderr_bytes;
    impl->raw_stdout = options.raw_stdout;
    impl->pty = options.pseudo_console;
    impl->use_job = options.use_job && !options.pseudo_console;
    impl->program = program_name(options.argv);
    impl->max_buffered = std::max<std::uint64_t>(options.max_buffered_stdout_bytes, kSessionReadChunk);

    auto started = options.pseudo_console ? spawn_on_pty(*impl, options)
                                          : spawn_on_pipes(*impl, options);
    if (!started) return unexpected(started.error());
    return std::make_unique<Session>(std::move(impl));
}

}  // namespace vesko::subprocess

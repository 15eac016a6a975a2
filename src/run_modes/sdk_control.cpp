/*
 * Implements the stream-json control channel and the process-wide standard-output line writer. A
 * reader thread started by start_reader polls the input handle together with a wake pipe, splits
 * the input into lines and passes each line to on_input_line. That method either fills a pending
 * request slot by id or queues user text. request_permission and request_elicitation register an
 * id, write a control_request through the writer, then block in wait_response until that slot is
 * filled, the channel closes, the interrupt flag is set or the deadline passes. One mutex and
 * condition variable guard pending_, queue_, closed_ and the counter.
 */
#include "run_modes/sdk_control.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "cli/interrupt.hpp"
#include "platform/worker_drain.hpp"
#include "platform/thread_start.hpp"
#include "os/process.hpp"

namespace vesko::run_modes {

namespace {
// A function-local static, so the mutex is constructed on first use whatever order other statics
// are initialized in.
std::mutex& stdout_mutex() {
    static std::mutex m;
    return m;
}
}  // namespace

// The lock covers the text, the line feed and the flush together, so lines written from different
// threads never interleave within one line.
void write_stdout_line(const std::string& line) {
    std::lock_guard<std::mutex> lock(stdout_mutex());
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

}  // namespace vesko::run_modes

namespace vesko::sdk_control {

namespace {

using nlohmann::json;

// Marks a slot filled by an error response so callers can tell it from a success body; an error
// text "no" is stored as "__error__:no", and substr(sizeof(kErrorPrefix) - 1), that is substr(10),
// gives back "no".
const char kErrorPrefix[] = "__error__:";

// String content is returned as is. For an array, only object blocks with type "text" and a string
// text contribute, concatenated in order with no separator, so [{"type":"image"}] gives an empty
// string rather than nullopt.
std::optional<std::string> content_text(const json& message) {
    if (!message.is_object()) return std::nullopt;
    const auto c = message.find("content");
    if (c == message.end()) return std::nullopt;
    if (c->is_string()) return c->get<std::string>();
    if (!c->is_array()) return std::nullopt;
    std::string text;
    for (const auto& block : *c) {
        if (!block.is_object()) continue;
        const auto t = block.find("type");
        const auto x = block.find("text");
        if (t != block.end() && t->is_string() && *t == "text" && x != block.end() && x->is_string()) {
            text += x->get<std::string>();
        }
    }
    return text;
}

using vesko::text::string_member;

std::string dump(const json& j) { return vesko::text::safe_json_dump(j); }

// A line from the controlling program, its bytes that are not UTF-8 replaced
// first, so one bad byte in a prompt or an answer never drops the whole line.
json parse_input_line(const std::string& line) { return vesko::text::parse_json_lenient(line); }

// A negative timeout counts as zero, so the deadline is now and a wait checks its predicate once
// and returns.
std::chrono::steady_clock::time_point deadline_of(std::int64_t timeout_ms) {
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
}

}  // namespace

// The outer type must be "user" in every case; require_user_role also demands message.role "user".
// The result may be an empty string when content has no text.
std::optional<std::string> user_content_text(const std::string& line, bool require_user_role) {
    const json j = parse_input_line(line);
    if (!j.is_object() || string_member(j, "type") != "user") return std::nullopt;
    const auto m = j.find("message");
    if (m == j.end() || !m->is_object()) return std::nullopt;
    if (require_user_role && string_member(*m, "role") != "user") return std::nullopt;
    return content_text(*m);
}

Controller::Controller(LineWriter writer) : writer_(std::move(writer)) {}

Controller::~Controller() { stop_reader(); }

// Only two line types act: control_response fills a pending slot and user queues text. Every other
// type and every malformed line is dropped silently.
void Controller::on_input_line(const std::string& line) {
    if (line.empty()) return;
    const json j = parse_input_line(line);
    if (!j.is_object()) return;  // not JSON, or not an object: skipped
    const std::string type = string_member(j, "type");
    if (type == "control_response") {
        const auto r = j.find("response");
        if (r == j.end() || !r->is_object()) return;
        const std::string id = string_member(*r, "request_id");
        if (id.empty()) return;
        std::string text;
        // An error reply becomes the prefix plus its error text, or "denied" when the error is
        // absent or not a string. A success reply stores the inner response dumped as JSON, or
        // "{}" when absent.
        if (string_member(*r, "subtype") == "error") {
            const auto e = r->find("error");
            text = std::string(kErrorPrefix) + (e != r->end() && e->is_string() ? e->get<std::string>() : "denied");
        } else {
            const auto inner = r->find("response");
            text = inner == r->end() ? "{}" : dump(*inner);
        }
        // The text is built before taking the lock. An id not in pending_ (never issued, or
        // already collected by wait_response) is dropped, and a second reply arriving before
        // collection overwrites the first.
        std::lock_guard<std::mutex> lock(mutex_);
        const auto slot = pending_.find(id);
        if (slot == pending_.end()) return;
        slot->second = std::move(text);
        cv_.notify_all();
        return;
    }
    if (type == "user") {
        const auto m = j.find("message");
        if (m == j.end()) return;
        auto text = content_text(*m);
        // Empty text is never queued, so next_user_message never yields an empty prompt.
        if (!text || text->empty()) return;
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(std::move(*text));
        cv_.notify_all();
    }
}

// Closing wakes every waiter: next_user_message still hands out the queued messages, while
// wait_response returns whatever its slot holds.
void Controller::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    cv_.notify_all();
}

bool Controller::closed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
}

// Queued messages come out in arrival order, even after close; nullopt means none arrived before
// the deadline or the close.
std::optional<std::string> Controller::next_user_message(std::int64_t timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_until(lock, deadline_of(timeout_ms), [&] { return !queue_.empty() || closed_; });
    if (queue_.empty()) return std::nullopt;
    std::string text = std::move(queue_.front());
    queue_.pop_front();
    return text;
}

// The id is registered as pending before any request is written, so a reply that arrives before
// the waiter starts waiting still finds its slot.
std::string Controller::new_request_id() {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string id = "zr-req-" + std::to_string(counter_++);
    pending_[id] = std::nullopt;
    return id;
}

// Returns the slot's text when answered, otherwise nullopt on close, interrupt or timeout. In
// every case the id is erased, so a late reply for it is dropped.
std::optional<std::string> Controller::wait_response(const std::string& id, std::int64_t timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto deadline = deadline_of(timeout_ms);
    const auto answered = [&] {
        const auto it = pending_.find(id);
        return closed_ || (it != pending_.end() && it->second.has_value());
    };
    // Waited for in short steps: Ctrl-C only sets the process's interrupt
    // flag, and it ends an unanswered question as it does at a console.
    while (!answered() && !vesko::cli::interrupt_flag().load() && std::chrono::steady_clock::now() < deadline) {
        // Capping each step at 200 ms bounds how long a set interrupt flag goes unseen; a 600000
        // ms wait still checks it about five times a second.
        cv_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(200)),
                       answered);
    }
    std::optional<std::string> result;
    const auto it = pending_.find(id);
    if (it != pending_.end()) {
        result = std::move(it->second);
        pending_.erase(it);
    }
    return result;
}

PermissionReply Controller::request_permission(const std::string& tool_name, const std::string& input_json,
                                               const std::string& tool_use_id, std::int64_t timeout_ms,
                                               const PermissionDetails& details) {
    const std::string id = new_request_id();
    // Input that is not valid JSON is sent as an empty object rather than failing the request.
    json input = json::parse(input_json, nullptr, false);
    if (input.is_discarded()) input = json::object();
    json body = {{"subtype", "can_use_tool"}, {"tool_name", tool_name}, {"input", input},
                 {"tool_use_id", tool_use_id}, {"reason", details.reason}};
    if (details.warning) body["warning"] = *details.warning;
    if (!details.agent_label.empty()) body["agent_label"] = details.agent_label;
    // Without a writer nothing is sent, and the call waits until timeout, close or interrupt.
    if (writer_) writer_(dump(json{{"type", "control_request"}, {"request_id", id}, {"request", body}}));
    const auto response = wait_response(id, timeout_ms);
    PermissionReply reply;
    // No reply means timed out and not allowed. An error reply is also not allowed, with its error
    // text as the message.
    if (!response) {
        reply.timed_out = true;
        reply.message = "permission request timed out or stream closed";
        return reply;
    }
    if (response->rfind(kErrorPrefix, 0) == 0) {
        reply.message = response->substr(sizeof(kErrorPrefix) - 1);
        return reply;
    }
    // A success body that is not an object leaves allow false with an empty message; only behavior
    // "allow" approves.
    const json r = json::parse(*response, nullptr, false);
    if (!r.is_object()) return reply;
    reply.allow = string_member(r, "behavior") == "allow";
    reply.message = string_member(r, "message");
    return reply;
}

std::string Controller::request_elicitation(const std::string& params_json, std::int64_t timeout_ms) {
    const std::string id = new_request_id();
    // Parameters that are not a JSON object become an empty object. subtype is set afterwards,
    // replacing any subtype the parameters carried.
    json body = json::parse(params_json, nullptr, false);
    if (!body.is_object()) body = json::object();
    body["subtype"] = "elicitation";
    if (writer_) writer_(dump(json{{"type", "control_request"}, {"request_id", id}, {"request", body}}));
    const auto response = wait_response(id, timeout_ms);
    // Timeout, close, interrupt and error replies all give an empty string; a success gives the
    // dumped inner response, "{}" when it had none.
    if (!response || response->rfind(kErrorPrefix, 0) == 0) return std::string();
    return *response;
}

void Controller::start_reader(os::NativeHandle fd) {
    // A second call while a reader exists does nothing.
    if (reader_end_) return;
    // If the pipe cannot be made the reader polls the input alone, and stop_reader then waits
    // until the input itself ends.
    if (os::make_pipe(wake_) != 0) wake_ = {};
    auto end = std::make_shared<ReaderEnd>();
    // The reader's last act is to say it ended; the worker drain joins the
    // thread, so this controller may go before the thread has finished.
    std::thread reader = vesko::spawn_worker_thread("sdk.stdin_thread", [this, fd, end] {
        read_loop(fd);
        std::lock_guard<std::mutex> lock(end->mutex);
        end->ended = true;
        end->cv.notify_all();
    });
    reader_end_ = end;
    vesko::worker_drain().submit(std::move(reader));
}

void Controller::read_loop(os::NativeHandle fd) {
    // Whatever ends the loop, the channel ends closed so no waiter hangs.
    struct CloseOnExit {
        Controller* c;
        ~CloseOnExit() { c->close(); }
    } guard{this};
    std::string buffer;
    char chunk[65536];
    const bool wakeable = wake_.read_end.is_open();
    for (;;) {
        os::PollItem items[2];
        items[0].fd = fd;
        items[0].want_read = true;
        items[1].fd = wake_.read_end.fd();
        items[1].want_read = wakeable;
        // A poll failure or a wake byte returns at once without handling a pending partial line;
        // end of input or a read error breaks out and still handles it below.
        if (os::poll_fds(items, wakeable ? 2 : 1, -1) < 0) return;
        if (wakeable && items[1].readable) return;
        // When the poll returns without the input being readable, it polls again.
        if (!items[0].readable) continue;
        const std::int64_t got = os::read_some(fd, chunk, sizeof chunk);
        if (got <= 0) break;
        // Only the bytes just read can hold a line feed: what the buffer held
        // before has none. Searching it all again at every read made one long
        // line cost time in the square of its length.
        const std::size_t fresh = buffer.size();
        buffer.append(chunk, static_cast<std::size_t>(got));
        std::size_t start = 0;
        // start marks the first unconsumed byte. For example, a buffer "ab\ncd\ne" yields "ab" and
        // "cd", and the erase keeps "e" for the next read.
        for (std::size_t nl, from = fresh; (nl = buffer.find('\n', from)) != std::string::npos;
             start = nl + 1, from = start) {
            std::string line = buffer.substr(start, nl - start);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            // A throwing handler costs only that line; reading goes on.
            try {
                on_input_line(line);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "vesko: sdk.stdin: skipped a control line: %s\n", e.what());
            }
        }
        buffer.erase(0, start);
    }
    // Input that ends without a final line feed still has its last line handled, with any
    // exception ignored.
    if (!buffer.empty()) {
        try {
            on_input_line(buffer);
        } catch (const std::exception&) {
        }
    }
}

// One byte on the wake pipe makes a poll blocked on input return, then the call waits for the
// reader's end flag. Because wake_ is reset and ended stays true, a second call writes nothing and
// returns at once.
void Controller::stop_reader() {
    if (wake_.write_end.is_open()) {
        const char b = 1;
        os::write_some(wake_.write_end.fd(), &b, 1);
    }
    if (reader_end_) {
        std::unique_lock<std::mutex> lock(reader_end_->mutex);
        reader_end_->cv.wait(lock, [this] { return reader_end_->ended; });
    }
    wake_ = {};
    close();
}

}  // namespace vesko::sdk_control

// The control channel of a stream-json run: a controlling program on the
// other end of standard input and output answers the run's permission
// questions and MCP elicitations. `Controller` writes control requests as
// lines through its line writer, a reader thread feeds every standard-input
// line into `on_input_line`, and responses are matched to waiting requests by
// id ("zr-req-" and a counter). User messages from standard input are queued;
// the run takes its prompt from that queue.
//
// Malformed lines (not JSON, members of the wrong JSON type) are skipped and
// the reader goes on. The reader polls standard input together with a wake
// pipe, so `stop_reader` ends it even while the controller keeps standard
// input open, and the process can exit after the result.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "os/process.hpp"

namespace vesko::sdk_control {

struct PermissionReply {
    bool allow = false;
    std::string message;
    bool timed_out = false;
};

struct PermissionDetails {
    std::string reason;
    std::optional<std::string> warning;
    std::string agent_label;
};

class Controller {
public:
    using LineWriter = std::function<void(const std::string&)>;
    explicit Controller(LineWriter writer);
    ~Controller();
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;

    void on_input_line(const std::string& line);
    void close();
    bool closed();
    std::optional<std::string> next_user_message(std::int64_t timeout_ms);
    std::string new_request_id();
    PermissionReply request_permission(const std::string& tool_name, const std::string& input_json,
                                       const std::string& tool_use_id, std::int64_t timeout_ms,
                                       const PermissionDetails& details);
    std::string request_elicitation(const std::string& params_json, std::int64_t timeout_ms);
    std::optional<std::string> wait_response(const std::string& id, std::int64_t timeout_ms);

    // Starts the standard-input reader thread on `fd` (normally standard
    // input, os::standard_handle(0)) and hands
    // it at once to the process worker drain, which joins it; the thread
    // closes the channel when the input ends or fails.
    void start_reader(os::NativeHandle fd);
    // Wakes the reader and waits until its loop has ended (idempotent); the
    // channel ends closed.
    void stop_reader();

private:
    void read_loop(os::NativeHandle fd);

    LineWriter writer_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::uint64_t counter_ = 1;
    std::map<std::string, std::optional<std::string>> pending_;
    bool closed_ = false;
    std::deque<std::string> queue_;
    os::PipePair wake_;
    // Set by the reader thread, which the process worker drain owns, when
    // its loop has ended.
    struct ReaderEnd {
        std::mutex mutex;
        std::condition_variable cv;
        bool ended = false;
    };
    std::shared_ptr<ReaderEnd> reader_end_;
};

// The text of a user message's `content`: a string, or the concatenated
// `text` of the text blocks of an array. Nothing for another shape.
std::optional<std::string> user_content_text(const std::string& line, bool require_user_role);

}  // namespace vesko::sdk_control

namespace vesko::run_modes {

// Writes the text, a line feed and flushes standard output under the one
// process-wide output mutex; every stream-json line goes through here.
void write_stdout_line(const std::string& line);

}  // namespace vesko::run_modes

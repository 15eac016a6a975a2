/*
 * Runs the node OTLP receiver script with a request log in its own temporary folder, learns the
 * port from the "listening PORT" line it prints first, and reads that log back as records. start()
 * must succeed before url() or records() mean anything, and it refuses a second start while a
 * process is alive. stop() lets held answers go, then ends the process and resets it so a later
 * start() works; the destructor calls it. With hold set, answers wait until release() creates the
 * release file whose path the script was given.
 */
#include "otlp_receiver.hpp"

#include <chrono>
#include <thread>

#include "os/environment.hpp"
#include "os/files.hpp"

namespace vesko::testing {

namespace {

std::filesystem::path support_dir() {
    return std::filesystem::path(VESKO_TEST_SOURCE_DIR) / "tests/support";
}

bool node_on_path() {
    std::string path;
    // False when PATH is unset, so a missing PATH reads as a missing node.
    return os::get_env("PATH", path) && !os::find_program_on_path("node", path).empty();
}

}  // namespace

OtlpReceiver::~OtlpReceiver() { stop(); }

std::string OtlpReceiver::start(const Options& options) {
    // A live child means start already succeeded; starting again would orphan it.
    if (node_.valid()) return "receiver already started";
    if (!node_on_path()) return "node is required for the OTLP receiver (scripts/setup.sh installs nodejs)";
    if (!std::filesystem::exists(support_dir() / "node_modules/@opentelemetry/otlp-transformer")) {
        return "tests/support/node_modules lacks @opentelemetry/otlp-transformer: run `npm ci` in "
               "tests/support (scripts/test.sh does)";
    }
    hold_ = options.hold;
    std::vector<std::string> args = {"node", (support_dir() / "otlp_receiver.js").string(),
                                     "--log", (dir_ / "requests.jsonl").string(),
                                     "--port", std::to_string(options.port)};
    if (!options.statuses.empty()) {
        std::string list;
        // Comma-joined in order, for example {503, 200} becomes "503,200".
        for (int s : options.statuses) list += (list.empty() ? "" : ",") + std::to_string(s);
        args.insert(args.end(), {"--statuses", list});
    }
    // The script gets the path of a file that release() creates later.
    if (hold_) args.insert(args.end(), {"--hold", (dir_ / "release").string()});

    os::PipePair out;
    if (os::make_pipe(out) != 0) return "pipe failed";
    os::SpawnRequest request;
    request.argv = args;
    request.stdout_fd = out.write_end.fd();
    // The receiver outlives the thread that starts it (a test may stop it
    // from another one).
    request.kill_with_parent_thread = false;
    if (int err = os::spawn_process(request, node_); err != 0) return "node could not be started: " + os::error_text(err);
    out.write_end.close();
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    // Reads until the first newline, giving up on the 15 s deadline, a poll timeout or error, or
    // end of file when node exits before printing.
    while (line.find('\n') == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now()).count();
        os::PollItem item;
        item.fd = out.read_end.fd();
        item.want_read = true;
        if (left <= 0 || os::poll_fds(&item, 1, static_cast<int>(left)) <= 0) break;
        char buf[256];
        std::int64_t n = os::read_some(out.read_end.fd(), buf, sizeof buf);
        if (n <= 0) break;
        line.append(buf, static_cast<std::size_t>(n));
    }
    out.read_end.close();
    // Empty, partial or unexpected output all end the child, and the text read so far goes into
    // the error.
    if (line.rfind("listening ", 0) != 0) {
        stop();
        return "the OTLP receiver did not start: " + line;
    }
    // 10 skips "listening "; stoi stops at the newline, so "listening 4318\n" gives 4318.
    port_ = std::stoi(line.substr(10));
    return "";
}

void OtlpReceiver::stop() {
    if (!node_.valid()) return;
    // Held answers are let go before the process is asked to end.
    release();
    node_.send(os::Intent::terminate);
    // Two seconds to exit after terminate, then a kill and an unbounded wait.
    if (!node_.wait_for(2000)) {
        node_.send(os::Intent::kill);
        node_.wait_for(-1);
    }
    // Resetting makes valid() false, so stop() becomes a no-op and start() may run again.
    node_ = os::ChildProcess();
}

std::string OtlpReceiver::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> OtlpReceiver::records() const {
    // Only whole lines: the receiver may be writing the next one.
    std::vector<std::string> out;
    const std::string text = read_text(dir_ / "requests.jsonl");
    std::size_t begin = 0;
    for (std::size_t nl; (nl = text.find('\n', begin)) != std::string::npos; begin = nl + 1) {
        // Empty lines are skipped, and text after the last newline is left for a later call.
        if (nl > begin) out.push_back(text.substr(begin, nl - begin));
    }
    return out;
}

bool OtlpReceiver::wait_for_records(std::size_t count, int timeout_ms) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // Rereads the whole log every 10 ms; a count already reached returns true without waiting.
    while (records().size() < count) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

void OtlpReceiver::release() {
    // Without hold there is nothing to release.
    if (hold_) write_text(dir_ / "release", "");
}

}  // namespace vesko::testing

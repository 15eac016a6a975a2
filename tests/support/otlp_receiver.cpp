#include "otlp_receiver.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "run_command.hpp"

namespace vesko::testing {

namespace {

std::filesystem::path support_dir() {
    return std::filesystem::path(VESKO_TEST_SOURCE_DIR) / "tests/support";
}

}  // namespace

OtlpReceiver::~OtlpReceiver() { stop(); }

std::string OtlpReceiver::start(const Options& options) {
    if (pid_ > 0) return "receiver already started";
    if (!have_program("node")) return "node is required for the OTLP receiver (scripts/setup.sh installs nodejs)";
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
        for (int s : options.statuses) list += (list.empty() ? "" : ",") + std::to_string(s);
        args.insert(args.end(), {"--statuses", list});
    }
    if (hold_) args.insert(args.end(), {"--hold", (dir_ / "release").string()});

    int out[2];
    if (::pipe(out) != 0) return "pipe failed";
    pid_t pid = ::fork();
    if (pid < 0) return "fork failed";
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::close(out[1]);
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execvp("node", argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    pid_ = pid;
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (line.find('\n') == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now()).count();
        pollfd p{out[0], POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
        char buf[256];
        ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        line.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    if (line.rfind("listening ", 0) != 0) {
        stop();
        return "the OTLP receiver did not start: " + line;
    }
    port_ = std::stoi(line.substr(10));
    return "";
}

void OtlpReceiver::stop() {
    if (pid_ <= 0) return;
    release();
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 200; ++i) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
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
        if (nl > begin) out.push_back(text.substr(begin, nl - begin));
    }
    return out;
}

bool OtlpReceiver::wait_for_records(std::size_t count, int timeout_ms) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (records().size() < count) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

void OtlpReceiver::release() {
    if (hold_) write_text(dir_ / "release", "");
}

}  // namespace vesko::testing

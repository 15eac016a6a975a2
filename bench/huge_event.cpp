// One streamed model event of 1 GiB (VESKO_BENCH_EVENT_BYTES to change it):
// the real program runs a one-shot prompt against a loopback server that
// answers with message_start, then one content_block_delta whose data line
// is that long, then message_delta and message_stop. Reported: the wall time
// of the run, the program's peak resident memory (from wait4), its exit code
// and how many bytes the server got to send before the program hung up.
//
//   build/bench/bench_huge_event                      # the program of this build
//   VESKO_BENCH_BINARY=/path/to/vesko bench_huge_event  # another build of it
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/thread_start.hpp"

// The process environment, as declared for POSIX programs.
extern char** environ;

namespace {

// VESKO_BENCH_BINARY overrides the path; otherwise the vesko binary in the build directory is
// used.
std::string vesko_path() {
    const char* path = std::getenv("VESKO_BENCH_BINARY");
    return path != nullptr ? path : std::string(VESKO_BENCH_BINARY_DIR) + "/vesko";
}

// Defaults to 1 << 30 bytes (1 GiB). A value strtoull cannot parse becomes 0, and then no bytes of
// the data line are sent.
std::uint64_t event_bytes() {
    const char* v = std::getenv("VESKO_BENCH_EVENT_BYTES");
    return v != nullptr ? std::strtoull(v, nullptr, 10) : (std::uint64_t{1} << 30);
}

// Repeats send until every byte has gone. MSG_NOSIGNAL makes a closed peer show up as an error
// instead of a SIGPIPE. Returns false on an error or a zero-byte send.
bool send_all(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        const ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
        if (k <= 0) return false;
        p += k;
        n -= static_cast<std::size_t>(k);
    }
    return true;
}

// Serves one connection with the huge event; counts the bytes it sent.
class HugeEventServer {
public:
    // The address is zeroed, so the port is 0 and the kernel chooses one; getsockname then reads
    // back which port it picked.
    explicit HugeEventServer(std::uint64_t bytes) : bytes_(bytes) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        ::listen(listener_, 4);
        socklen_t len = sizeof sa;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
        thread_ = vesko::spawn_worker_thread("bench.huge_event", [this] { serve(); });
    }
    // Shutting down the listener lets a serve thread still blocked in accept4 return, so the join
    // does not hang when the program never connected.
    ~HugeEventServer() {
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        if (thread_.joinable()) thread_.join();
    }
    std::uint16_t port() const { return port_; }
    std::uint64_t sent() const { return sent_.load(); }

private:
    // Serves a single connection and then returns.
    void serve() {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        // The request: its head, then as much body as it announces.
        std::string in;
        char buf[65536];
        std::size_t head_end = std::string::npos;
        while (head_end == std::string::npos) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            in.append(buf, static_cast<std::size_t>(n));
            head_end = in.find("\r\n\r\n");
        }
        std::size_t body = 0;
        // The 15 skips the matched text "ontent-Length: ", which matches whether the header's
        // first letter is upper or lower case.
        if (const auto cl = in.find("ontent-Length: "); cl != std::string::npos) body = std::strtoull(in.c_str() + cl + 15, nullptr, 10);
        // Reads the whole announced body (after the 4-byte blank line) before answering, so the
        // request is fully consumed first.
        while (head_end != std::string::npos && in.size() < head_end + 4 + body) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            in.append(buf, static_cast<std::size_t>(n));
        }
        // The head ends just after "data: ", so the blocks that follow make up the data line of
        // one content_block_delta.
        const std::string head =
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n"
            "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"m\",\"type\":\"message\","
            "\"role\":\"assistant\",\"content\":[],\"model\":\"bench\",\"usage\":{\"input_tokens\":1,"
            "\"output_tokens\":0}}}\n\nevent: content_block_delta\ndata: ";
        bool ok = send_all(fd, head.data(), head.size());
        const std::string block(1 << 20, 'x');
        for (std::uint64_t left = bytes_; ok && left > 0;) {
            // The last chunk may be shorter: for 2.5 MiB the sends are 1, 1 and 0.5 MiB.
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
            ok = send_all(fd, block.data(), n);
            if (ok) {
                // Only chunks that were fully sent are counted. The counter is atomic because the
                // benchmark thread reads it through sent().
                sent_ += n;
                left -= n;
            }
        }
        const std::string tail =
            "\n\nevent: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"},"
            "\"usage\":{\"output_tokens\":1}}\n\nevent: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
        // The tail is sent only if the whole data line went out; it ends that line with a blank
        // line and finishes the stream.
        if (ok) send_all(fd, tail.data(), tail.size());
        ::close(fd);
    }

    std::uint64_t bytes_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<std::uint64_t> sent_{0};
    std::thread thread_;
};

struct ChildRun {
    // Stays -1 if the spawn failed or the child did not exit normally, for example when it was
    // killed by a signal.
    int exit_code = -1;
    long peak_rss_kb = 0;
};

// The child's stdout and stderr go to /dev/null. argv[0] is used as a path with no PATH lookup,
// and env is the child's entire environment.
ChildRun run_child(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = 0;
    ChildRun out;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) return out;
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    out.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    out.peak_rss_kb = usage.ru_maxrss;
    return out;
}

void BM_OneShotWithAHugeEvent(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    const std::uint64_t bytes = event_bytes();
    // mkdtemp replaces the X's in place; HOME points the program at this fresh, empty directory.
    char home[] = "/tmp/vesko-bench-home-XXXXXX";
    if (::mkdtemp(home) == nullptr) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    double wall_ms = 0;
    ChildRun run;
    std::uint64_t sent = 0;
    for (auto _ : state) {
        // A new server is started each iteration, because it serves only one connection.
        HugeEventServer server(bytes);
        const std::vector<std::string> env = {
            "HOME=" + std::string(home), "PATH=/usr/bin:/bin", "VESKO_TRACE_OFF=1", "VESKO_DUMP_OFF=1",
            "ANTHROPIC_API_KEY=sk-bench", "ANTHROPIC_BASE_URL=http://127.0.0.1:" + std::to_string(server.port()),
            "ANTHROPIC_MODEL=bench"};
        const auto start = Clock::now();
        run = run_child({vesko_path(), "--no-auto-session", "--no-tools", "x"}, env);
        // The wall time includes the program's start-up and exit as well as the stream.
        wall_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        // Read after the child has exited; it equals the full event size only if the program kept
        // reading to the end.
        sent = server.sent();
    }
    state.counters["wall_ms"] = wall_ms;
    state.counters["peak_rss_MiB"] = static_cast<double>(run.peak_rss_kb) / 1024.0;
    state.counters["exit_code"] = run.exit_code;
    state.counters["sent_MiB"] = static_cast<double>(sent) / (1024.0 * 1024.0);
    // Removes the temporary home once the run is over.
    std::string rm = std::string("rm -rf ") + home;
    if (std::system(rm.c_str()) != 0) state.SkipWithError("cleanup failed");
}
BENCHMARK(BM_OneShotWithAHugeEvent)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();

// A strict OTLP/HTTP JSON collector for tests: runs tests/support/otlp_receiver.js
// under node on 127.0.0.1 and reads back what it decoded. Each request it got
// is one JSON text (see the script): path, status, authorization,
// content_type, ok, error, decoded, raw.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "os/process.hpp"
#include "run_command.hpp"
#include "temp_dir.hpp"

// The first statement of a test that starts a receiver. The Windows build
// has no node: there the test is skipped and says why. Elsewhere start()
// reports a missing node itself, and the test fails on it.
#if defined(_WIN32)
#define VESKO_REQUIRE_OTLP_RECEIVER() VESKO_REQUIRE_PROGRAM("node")
#else
#define VESKO_REQUIRE_OTLP_RECEIVER() static_cast<void>(0)
#endif

namespace vesko::testing {

class OtlpReceiver {
public:
    struct Options {
        int port = 0;                 // 0: the kernel chooses
        std::vector<int> statuses;    // answers to decoded requests in turn; the last repeats
        bool hold = false;            // answers wait until release() (at most 20 s)

        static Options answering(std::vector<int> statuses) {
            Options o;
            o.statuses = std::move(statuses);
            return o;
        }
        static Options holding() {
            Options o;
            o.hold = true;
            return o;
        }
        static Options on_port(int port) {
            Options o;
            o.port = port;
            return o;
        }
    };

    OtlpReceiver() = default;
    ~OtlpReceiver();
    OtlpReceiver(const OtlpReceiver&) = delete;
    OtlpReceiver& operator=(const OtlpReceiver&) = delete;

    // Starts the receiver; an empty text on success, else what went wrong
    // (node or the npm packages missing, no "listening" line within 15 s).
    std::string start(const Options& options);
    // Ends the process (asked to terminate, then killed) and waits for it.
    void stop();

    int port() const { return port_; }
    std::string url(const std::string& path) const;  // http://127.0.0.1:PORT + path

    // One JSON text per request received so far.
    std::vector<std::string> records() const;
    // Waits until at least `count` requests were received; false after `timeout_ms`.
    bool wait_for_records(std::size_t count, int timeout_ms) const;
    // Lets held answers go.
    void release();

private:
    TempDir dir_;
    os::ChildProcess node_;
    int port_ = 0;
    bool hold_ = false;
};

}  // namespace vesko::testing

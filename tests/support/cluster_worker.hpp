// The HTTP test worker (cluster_worker.py) started for a test: it listens on
// a loopback port the kernel picks, speaks the worker wire protocol (a task
// POST, a health GET, a token check) and counts requests. The object starts
// it from a JSON configuration (see the script's header for the keys) and
// ends it, with every process it started, when it goes or when kill() cuts
// it off mid-task.
//
// Every process of one worker carries a marker in its environment, so kill()
// also ends the task children that left the worker's process group (a shell
// run by `vesko --worker-exec` gets a group of its own).
//
// ClusterWorkerProcess has no test-framework ties (the benchmarks use it);
// TestWorker fails the running test when the worker does not start.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>  // TestWorker only
#include <nlohmann/json.hpp>

#include "node_server.hpp"
#include "raw_http.hpp"
#include "run_command.hpp"
#include "temp_dir.hpp"

namespace vesko::testing {

inline std::string cluster_worker_script() { return std::string(VESKO_TEST_SOURCE_DIR) + "/tests/support/cluster_worker.py"; }

// The Debian python3 (setup.sh installs it); a python3 found on PATH only
// where that is missing, since version-manager shims on PATH cost a second
// or more per start.
inline std::string python3_program() {
    return ::access("/usr/bin/python3", X_OK) == 0 ? std::string("/usr/bin/python3") : std::string("python3");
}

// How the deploy files start a worker program on a node: `--worker-serve
// <port> [--worker-token <t>] [--sandbox <p>]`, with its environment.
struct WorkerServeStart {
    int port = 0;
    std::string token;
    std::string sandbox;
    std::map<std::string, std::string> env;
};

class ClusterWorkerProcess {
public:
    // `config` without "port_file"; `dir` holds the worker's files. `launcher`
    // comes before the interpreter (for example "ip netns exec <name>").
    ClusterWorkerProcess(nlohmann::json config, const std::filesystem::path& dir,
                         std::vector<std::string> launcher = {}) {
        std::filesystem::create_directories(dir);
        const std::string port_file = (dir / "port").string();
        std::filesystem::remove(port_file);
        config["port_file"] = port_file;
        const std::string config_file = (dir / "worker.json").string();
        write_text(config_file, config.dump());
        std::vector<std::string> words = std::move(launcher);
        for (const std::string& w : {python3_program(), cluster_worker_script(), std::string("--config"), config_file})
            words.push_back(w);
        if (!spawn(words, {})) return;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline && alive()) {
            const std::string text = read_text(port_file);
            if (!text.empty()) {
                port_ = std::atoi(text.c_str());
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (port_ <= 0) problem_ = "the HTTP test worker did not start (config " + config_file + ")";
    }

    // Started as a worker program is started on a node.
    explicit ClusterWorkerProcess(const WorkerServeStart& start) {
        std::vector<std::string> words{python3_program(), cluster_worker_script(), "--worker-serve",
                                       std::to_string(start.port)};
        if (!start.token.empty()) words.insert(words.end(), {"--worker-token", start.token});
        if (!start.sandbox.empty()) words.insert(words.end(), {"--sandbox", start.sandbox});
        if (!spawn(words, start.env)) return;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline && alive() && !port_open(start.port))
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (port_open(start.port)) port_ = start.port;
        else problem_ = "the HTTP test worker did not start serving on port " + std::to_string(start.port);
    }
    ~ClusterWorkerProcess() { kill(); }
    ClusterWorkerProcess(const ClusterWorkerProcess&) = delete;
    ClusterWorkerProcess& operator=(const ClusterWorkerProcess&) = delete;

    bool started() const { return port_ > 0; }
    // Why it did not start; empty when it did.
    const std::string& problem() const { return problem_; }

    int port() const { return port_; }
    // The node address of this worker (at `host` when it listens elsewhere).
    std::string address(const std::string& host = "127.0.0.1") const {
        return "http://" + host + ":" + std::to_string(port_);
    }

    // The request counts: "tasks", "refused", "health", "in_flight".
    nlohmann::json stats() const {
        const auto reply = raw_http(static_cast<std::uint16_t>(port_),
                                    http_request("GET", "/_stats", {{"Host", "127.0.0.1"}, {"Connection", "close"}}, ""),
                                    10000);
        return nlohmann::json::parse(reply.body, nullptr, false);
    }

    // Ends the worker at once (SIGKILL), as a node that is cut off.
    void kill() {
        if (pid_ > 0) {
            ::kill(-pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        if (!marker_.empty()) kill_marked(marker_);
    }

private:
    bool spawn(std::vector<std::string> words, const std::map<std::string, std::string>& env) {
        if (python3_program() == "python3" && !have_program("python3")) {
            problem_ = "the HTTP test worker needs python3 (scripts/setup.sh installs it)";
            return false;
        }
        marker_ = "cw-" + std::to_string(::getpid()) + "-" + std::to_string(next_serial()) + "-" +
                  std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setsid();
            ::setenv("VESKO_TEST_WORKER_MARK", marker_.c_str(), 1);
            for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
            std::vector<char*> argv;
            for (auto& w : words) argv.push_back(w.data());
            argv.push_back(nullptr);
            ::execvp(argv[0], argv.data());
            ::_exit(127);
        }
        return pid_ > 0;
    }

    bool alive() {
        if (pid_ <= 0) return false;
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        return true;
    }

    static int next_serial() {
        static int serial = 0;
        return ++serial;
    }

    // Processes whose environment holds VESKO_TEST_WORKER_MARK=<marker>.
    static void kill_marked(const std::string& marker) {
        const std::string needle = "VESKO_TEST_WORKER_MARK=" + marker;
        DIR* proc = ::opendir("/proc");
        if (proc == nullptr) return;
        while (dirent* entry = ::readdir(proc)) {
            const std::string name = entry->d_name;
            if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::ifstream env("/proc/" + name + "/environ", std::ios::binary);
            std::stringstream all;
            all << env.rdbuf();
            const std::string text = all.str();
            std::size_t at = 0;
            while ((at = text.find(needle, at)) != std::string::npos) {
                const bool starts = at == 0 || text[at - 1] == '\0';
                const std::size_t end = at + needle.size();
                if (starts && (end == text.size() || text[end] == '\0')) {
                    ::kill(std::atoi(name.c_str()), SIGKILL);
                    break;
                }
                at = end;
            }
        }
        ::closedir(proc);
    }

    pid_t pid_ = -1;
    int port_ = 0;
    std::string marker_;
    std::string problem_;
};

class TestWorker : public ClusterWorkerProcess {
public:
    TestWorker(nlohmann::json config, const std::filesystem::path& dir, std::vector<std::string> launcher = {})
        : ClusterWorkerProcess(std::move(config), dir, std::move(launcher)) {
        if (!started()) ADD_FAILURE() << problem();
    }
    explicit TestWorker(const WorkerServeStart& start) : ClusterWorkerProcess(start) {
        if (!started()) ADD_FAILURE() << problem();
    }
};

}  // namespace vesko::testing

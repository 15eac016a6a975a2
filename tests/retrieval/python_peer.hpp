// The Debian python3 of this machine as a test peer: reference computations
// with numpy and a loopback embeddings endpoint. Tests that need it fail
// with a clear message when it (or numpy, or xxhsum) is missing.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "run_command.hpp"
#include "temp_dir.hpp"

namespace vesko::testing {

inline constexpr const char* kPython = "/usr/bin/python3";

inline std::string retrieval_script(const std::string& name) {
    return std::string(VESKO_TEST_SOURCE_DIR) + "/tests/retrieval/" + name;
}

// Empty when python3 with numpy and xxhsum are there, else what is missing.
inline std::string missing_oracle_programs() {
    if (run_command(std::string(kPython) + " -c 'import numpy' 2>/dev/null").status != 0) {
        return "/usr/bin/python3 with numpy (package python3-numpy)";
    }
    if (!have_program("xxhsum")) return "xxhsum (package xxhash)";
    return {};
}

// Runs score_oracle.py on `input` and returns its JSON.
inline nlohmann::json run_score_oracle(const nlohmann::json& input) {
    TempDir dir;
    const auto path = dir / "case.json";
    {
        std::ofstream out(path, std::ios::binary);
        out << input.dump();
    }
    const CommandResult r =
        run_command(std::string(kPython) + " " + sh_quote(retrieval_script("score_oracle.py")) + " " + sh_quote(path.string()));
    EXPECT_EQ(r.status, 0) << "score_oracle.py failed";
    return nlohmann::json::parse(r.out, nullptr, false);
}

// embeddings_server.py on a kernel-chosen loopback port, killed when the
// object goes. requests() reads what it has received so far.
class EmbeddingsServer {
public:
    explicit EmbeddingsServer(int dim) {
        const std::string port_file = (dir_ / "port").string();
        log_ = (dir_ / "requests.jsonl").string();
        const std::string script = retrieval_script("embeddings_server.py");
        const std::string dim_text = std::to_string(dim);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execl(kPython, kPython, script.c_str(), port_file.c_str(), log_.c_str(), dim_text.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!std::filesystem::exists(port_file) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::ifstream in(port_file);
        in >> port_;
        EXPECT_GT(port_, 0) << "embeddings_server.py did not start (needs /usr/bin/python3)";
    }
    ~EmbeddingsServer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    EmbeddingsServer(const EmbeddingsServer&) = delete;
    EmbeddingsServer& operator=(const EmbeddingsServer&) = delete;

    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

    std::vector<nlohmann::json> requests() const {
        std::vector<nlohmann::json> out;
        std::ifstream in(log_);
        std::string line;
        while (std::getline(in, line)) out.push_back(nlohmann::json::parse(line));
        return out;
    }
    void clear() const { std::filesystem::remove(log_); }

private:
    TempDir dir_;
    std::string log_;
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace vesko::testing

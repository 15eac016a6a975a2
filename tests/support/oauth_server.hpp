// The OAuth authorization server of tests/support/oauth_server.mjs (on the
// MCP SDK's auth router) under node, on a port it chose, with the requests it
// received read back from its record file.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "temp_dir.hpp"

#ifndef VESKO_TEST_SUPPORT_DIR
// Used when the build does not define it: the support folder under the source tree.
#define VESKO_TEST_SUPPORT_DIR VESKO_TEST_SOURCE_DIR "/tests/support"
#endif

namespace vesko::testing {

// Starts node in the constructor, learns the port from the server's first output line, and ends
// the process in the destructor; requests() and count() read the record file the server appends
// to.
class AuthServer {
public:
    // `expires_in`: the lifetime in seconds of the access tokens it issues.
    explicit AuthServer(const std::string& expires_in) {
        record_ = dir_ / "requests.jsonl";
        const std::filesystem::path script = std::filesystem::path(VESKO_TEST_SUPPORT_DIR) / "oauth_server.mjs";
        // Only an expectation, so construction goes on and the port check below reports the
        // failure too.
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(VESKO_TEST_SUPPORT_DIR) / "node_modules" / "@modelcontextprotocol" / "sdk"))
            << "missing test peer @modelcontextprotocol/sdk: run npm ci in tests/support";
        int out[2];
        EXPECT_EQ(::pipe(out), 0);
        pid_ = ::fork();
        // In the child, stdout goes to the pipe; if exec fails it exits with 127 at once, without
        // running the parent's cleanup.
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            ::execlp("node", "node", script.c_str(), record_.c_str(), expires_in.c_str(), nullptr);
            std::_Exit(127);
        }
        ::close(out[1]);
        FILE* f = ::fdopen(out[0], "r");
        char line[256] = {0};
        // Blocks until the first line or end of file; a child that exits silently leaves port_ at
        // 0, and "listening 40123" sets it to 40123.
        if (std::fgets(line, sizeof line, f) != nullptr) std::sscanf(line, "listening %d", &port_);
        std::fclose(f);
        EXPECT_GT(port_, 0) << "the OAuth test server did not start (node missing?)";
    }
    ~AuthServer() {
        // A failed fork leaves -1, so no signal is sent.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::vector<nlohmann::json> requests() const {
        std::vector<nlohmann::json> out;
        std::ifstream in(record_);
        std::string line;
        while (std::getline(in, line)) out.push_back(nlohmann::json::parse(line));
        return out;
    }
    std::size_t count(const std::string& path, const std::string& grant = "") const {
        std::size_t n = 0;
        for (const auto& r : requests()) {
            if (r["path"] != path) continue;
            // An empty grant counts every request to the path; otherwise only those whose body is
            // an object with that grant_type, such as count("/token", "refresh_token").
            if (!grant.empty() && (!r["body"].is_object() || r["body"].value("grant_type", "") != grant)) continue;
            ++n;
        }
        return n;
    }

private:
    TempDir dir_;
    std::filesystem::path record_;
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace vesko::testing

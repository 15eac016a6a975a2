// `vesko --serve` as a user runs it: the real program in the background, its
// start-up line and owner-only token file, and requests over loopback
// sockets. Without the token, with a foreign Host (a DNS-rebinding name, other
// loopback spellings, IPv6 literals) or a foreign Origin nothing gets
// through; a chat runs against the scripted model server, and a chat whose
// model fails is never answered 200.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "model_server.hpp"
#include "raw_http.hpp"
#include "run_vesko.hpp"
#include "temp_dir.hpp"

namespace vt = vesko::testing;

namespace {

// The program serving in the background until the test ends.
class ServeProcess {
public:
    ServeProcess(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
        int out[2], err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
        std::vector<std::string> argv_s{vt::build_path("vesko").string()};
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        std::vector<std::string> env_s{std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin")};
        for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setpgid(0, 0);
            const int devnull = ::open("/dev/null", O_RDONLY);
            ::dup2(devnull, 0);
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            std::vector<char*> argv, envp;
            for (auto& s : argv_s) argv.push_back(s.data());
            argv.push_back(nullptr);
            for (auto& s : env_s) envp.push_back(s.data());
            envp.push_back(nullptr);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(err[1]);
        out_ = out[0];
        err_ = err[0];
        // The start-up line, within 15 s.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (line_.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0) continue;
            char buf[512];
            const ssize_t n = ::read(out_, buf, sizeof buf);
            if (n <= 0) break;
            line_.append(buf, static_cast<std::size_t>(n));
        }
        if (const auto h = line_.find("http://"); h != std::string::npos && h + 7 < line_.size()) {
            const auto colon = line_[h + 7] == '[' ? line_.find("]:", h) + 1 : line_.find(':', h + 7);
            if (colon != std::string::npos) port_ = static_cast<std::uint16_t>(std::atoi(line_.c_str() + colon + 1));
        }
        const auto tf = line_.find("token file: ");
        if (tf != std::string::npos) token_file_ = line_.substr(tf + 12, line_.find("  [", tf) - tf - 12);
    }
    ~ServeProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            for (int i = 0; i < 100; ++i) {
                if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                    pid_ = -1;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            if (pid_ > 0) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
            }
        }
        if (out_ >= 0) ::close(out_);
        if (err_ >= 0) ::close(err_);
    }

    const std::string& line() const { return line_; }
    // What the program has written to standard error so far.
    std::string err_text() {
        for (;;) {
            pollfd p{err_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) break;
            char buf[512];
            const ssize_t n = ::read(err_, buf, sizeof buf);
            if (n <= 0) break;
            err_seen_.append(buf, static_cast<std::size_t>(n));
        }
        return err_seen_;
    }
    std::uint16_t port() const { return port_; }
    const std::string& token_file() const { return token_file_; }
    std::string token() const {
        const auto j = nlohmann::json::parse(vt::read_text(token_file_), nullptr, false);
        return j.is_object() && j.contains("token") ? j["token"].get<std::string>() : std::string();
    }

private:
    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
    std::string line_;
    std::uint16_t port_ = 0;
    std::string token_file_;
    std::string err_seen_;
};

class Serve : public ::testing::Test {
protected:
    vt::TempDir home;

    std::map<std::string, std::string> env(const vt::ScriptedModelServer* model) const {
        std::map<std::string, std::string> e{{"HOME", home.str()},
                                             {"VESKO_CONFIG_DIR", (home / ".vesko").string()},
                                             {"VESKO_TRACE_OFF", "1"},
                                             {"VESKO_DUMP_OFF", "1"}};
        if (model != nullptr) {
            e["ANTHROPIC_API_KEY"] = "sk-test";
            e["ANTHROPIC_BASE_URL"] = model->base_url();
            e["ANTHROPIC_MODEL"] = "scripted-model";
        }
        return e;
    }

    static vt::RawReply send(const ServeProcess& s, const std::string& method, const std::string& target,
                             std::vector<std::pair<std::string, std::string>> headers, const std::string& body = "",
                             const std::string& address = "127.0.0.1") {
        return vt::raw_http(s.port(), vt::http_request(method, target, headers, body), 30000, address);
    }
    static std::string host_of(const ServeProcess& s) { return "127.0.0.1:" + std::to_string(s.port()); }
};

void expect_security_headers(const vt::RawReply& r, const std::string& what) {
    EXPECT_EQ(r.header("cache-control"), "no-store") << what;
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff") << what;
    EXPECT_NE(r.header("access-control-allow-origin"), "*") << what;
}

}  // namespace

TEST_F(Serve, StartsWithAnOwnerOnlyTokenFileNamedAfterTheBoundPort) {
    ServeProcess s({"--serve", "0"}, env(nullptr));
    ASSERT_NE(s.port(), 0) << s.line();
    EXPECT_EQ(s.line(), "vesko headless server on http://127.0.0.1:" + std::to_string(s.port()) +
                            "  token file: " + (home / ".vesko" / "headless").string() + "/serve-" +
                            std::to_string(s.port()) + ".token  [chat off]\n");
    struct stat st {};
    ASSERT_EQ(::stat(s.token_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const auto record = nlohmann::json::parse(vt::read_text(s.token_file()));
    EXPECT_EQ(record["port"], s.port());
    EXPECT_EQ(record["host"], "127.0.0.1");
    EXPECT_EQ(record["token"].get<std::string>().size(), 64u);
    EXPECT_TRUE(record["pid"].is_number_integer());

    const auto health = send(s, "GET", "/api/health", {{"Host", host_of(s)}, {"Authorization", "Bearer " + s.token()}});
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, R"({"chat":false,"ok":true})");
    const auto chat = send(s, "POST", "/api/chat", {{"Host", host_of(s)}, {"Authorization", "Bearer " + s.token()}},
                           R"({"prompt":"hi"})");
    EXPECT_EQ(chat.status, 503);
    EXPECT_EQ(chat.body, R"x({"error":"chat disabled (no ANTHROPIC_API_KEY)"})x");
}

TEST_F(Serve, EveryRequestWithoutTokenWithForeignHostOrForeignOriginIsRefused) {
    vt::ScriptedModelServer model(nlohmann::json{{"replies", nlohmann::json::array()}});
    model.start();
    ServeProcess s({"--serve", "0", "--serve-allow-origin", "http://localhost:5173"}, env(&model));
    ASSERT_NE(s.port(), 0) << s.line();
    const std::string token = s.token();
    ASSERT_EQ(token.size(), 64u);
    const std::string port = std::to_string(s.port());
    const std::string other_port = std::to_string(s.port() == 65535 ? 1 : s.port() + 1);
    std::string wrong = token;
    wrong[10] = wrong[10] == 'a' ? 'b' : 'a';

    struct Case {
        std::string name;
        std::string method;
        std::string target;
        std::vector<std::pair<std::string, std::string>> headers;
        int status;
        std::string body;  // "" to skip
    };
    const std::string bearer = "Bearer " + token;
    const std::vector<Case> cases = {
        {"no token", "GET", "/api/health", {{"Host", "127.0.0.1:" + port}}, 401, R"({"error":"unauthorized"})"},
        {"no token on chat", "POST", "/api/chat", {{"Host", "127.0.0.1:" + port}}, 401, ""},
        {"wrong token", "GET", "/api/health", {{"Host", "127.0.0.1:" + port}, {"Authorization", "Bearer " + wrong}}, 401, ""},
        {"token prefix", "GET", "/api/health", {{"Host", "127.0.0.1:" + port}, {"Authorization", bearer.substr(0, 40)}}, 401, ""},
        {"other scheme", "GET", "/api/health", {{"Host", "127.0.0.1:" + port}, {"Authorization", "Basic " + token}}, 401, ""},
        {"rebinding name", "GET", "/api/health", {{"Host", "attacker.example:" + port}, {"Authorization", bearer}}, 403,
         R"({"error":"forbidden","reason":"host"})"},
        {"rebinding name without port", "GET", "/api/health", {{"Host", "attacker.example"}, {"Authorization", bearer}}, 403, ""},
        {"rebinding chat", "POST", "/api/chat", {{"Host", "attacker.example:" + port}, {"Authorization", bearer}}, 403, ""},
        {"localhost subdomain", "GET", "/api/health", {{"Host", "localhost.attacker.example:" + port}, {"Authorization", bearer}}, 403, ""},
        {"other port", "GET", "/api/health", {{"Host", "127.0.0.1:" + other_port}, {"Authorization", bearer}}, 403, ""},
        {"no host", "GET", "/api/health", {{"Authorization", bearer}}, 403, ""},
        {"ipv6 mapped loopback", "GET", "/api/health", {{"Host", "[::ffff:127.0.0.1]:" + port}, {"Authorization", bearer}}, 403, ""},
        {"ipv6 long loopback", "GET", "/api/health", {{"Host", "[0:0:0:0:0:0:0:1]:" + port}, {"Authorization", bearer}}, 403, ""},
        {"ipv6 link local", "GET", "/api/health", {{"Host", "[fe80::1]:" + port}, {"Authorization", bearer}}, 403, ""},
        {"ipv6 loopback other port", "GET", "/api/health", {{"Host", "[::1]:" + other_port}, {"Authorization", bearer}}, 403, ""},
        {"foreign origin", "GET", "/api/health",
         {{"Host", "127.0.0.1:" + port}, {"Authorization", bearer}, {"Origin", "http://attacker.example"}}, 403,
         R"({"error":"forbidden","reason":"origin"})"},
        {"null origin", "GET", "/api/health", {{"Host", "127.0.0.1:" + port}, {"Authorization", bearer}, {"Origin", "null"}}, 403, ""},
        {"origin with path", "POST", "/api/chat",
         {{"Host", "127.0.0.1:" + port}, {"Authorization", bearer}, {"Origin", "http://localhost:5173/x"}}, 403, ""},
        {"allowed origin's other port", "GET", "/api/health",
         {{"Host", "127.0.0.1:" + port}, {"Authorization", bearer}, {"Origin", "http://localhost:5174"}}, 403, ""},
        {"preflight without origin", "OPTIONS", "/api/chat", {{"Host", "127.0.0.1:" + port}}, 403, ""},
        {"preflight of foreign origin", "OPTIONS", "/api/chat",
         {{"Host", "127.0.0.1:" + port}, {"Origin", "http://attacker.example"}}, 403, ""},
        // What does get through.
        {"loopback name", "GET", "/api/health", {{"Host", "localhost:" + port}, {"Authorization", bearer}}, 200,
         R"({"chat":true,"ok":true})"},
        {"ipv6 loopback literal", "GET", "/api/health", {{"Host", "[::1]:" + port}, {"Authorization", bearer}}, 200, ""},
        {"capital scheme, trailing spaces", "GET", "/api/health",
         {{"Host", "localhost"}, {"Authorization", "BEARER " + token + "   "}}, 200, ""},
        {"allowed origin", "GET", "/api/health",
         {{"Host", "127.0.0.1:" + port}, {"Authorization", bearer}, {"Origin", "http://localhost:5173"}}, 200, ""},
        {"preflight of allowed origin", "OPTIONS", "/api/chat",
         {{"Host", "127.0.0.1:" + port}, {"Origin", "http://localhost:5173"}}, 204, ""},
        {"unknown route", "GET", "/api/chat", {{"Host", "127.0.0.1:" + port}, {"Authorization", bearer}}, 404,
         R"({"error":"not found"})"},
    };
    for (const auto& c : cases) {
        const auto r = send(s, c.method, c.target, c.headers);
        EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.raw;
        if (!c.body.empty()) EXPECT_EQ(r.body, c.body) << c.name;
        expect_security_headers(r, c.name);
        if (c.status == 401) EXPECT_EQ(r.header("www-authenticate"), "Bearer realm=\"vesko\"") << c.name;
        EXPECT_EQ(r.header("connection"), "close") << c.name;
    }
    // None of the refused chats reached the model.
    EXPECT_EQ(model.request_count(), 0u);
    const auto ok_origin = send(s, "GET", "/api/health",
                                {{"Host", "127.0.0.1:" + port}, {"Authorization", bearer}, {"Origin", "http://localhost:5173"}});
    EXPECT_EQ(ok_origin.header("access-control-allow-origin"), "http://localhost:5173");
    EXPECT_EQ(ok_origin.header("vary"), "Origin");
}

TEST_F(Serve, AChatRunsAgainstTheModelAndAFailedOneIsNotA200) {
    vt::ScriptedModelServer model(nlohmann::json{
        {"replies",
         {{{"content", {{{"type", "text"}, {"deltas", {"Hello ", "from the model."}}}}}},
          {{"status", 400}, {"error", {{"type", "invalid_request_error"}, {"message", "scripted refusal"}}}}}}});
    model.start();
    ServeProcess s({"--serve", "0"}, env(&model));
    ASSERT_NE(s.port(), 0) << s.line();
    EXPECT_NE(s.line().find("[chat on]"), std::string::npos);
    const std::vector<std::pair<std::string, std::string>> auth = {{"Host", host_of(s)},
                                                                   {"Authorization", "Bearer " + s.token()},
                                                                   {"Content-Type", "application/json"}};
    const auto ok = send(s, "POST", "/api/chat", auth, R"({"prompt":"say hello"})");
    EXPECT_EQ(ok.status, 200) << ok.raw;
    EXPECT_EQ(ok.body, R"({"text":"Hello from the model."})");
    ASSERT_EQ(model.request_count(), 1u);
    const auto sent = model.requests()[0].json();
    EXPECT_EQ(sent["model"], "scripted-model");
    EXPECT_NE(sent["messages"].dump().find("say hello"), std::string::npos);
    EXPECT_EQ(model.requests()[0].header("x-api-key"), "sk-test");

    const auto failed = send(s, "POST", "/api/chat", auth, R"({"prompt":"again"})");
    EXPECT_NE(failed.status, 200) << failed.raw;
    EXPECT_EQ(failed.status, 502);
    const auto body = nlohmann::json::parse(failed.body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << failed.body;
    EXPECT_EQ(body["error"], "engine");
    EXPECT_FALSE(body.value("reason", "").empty());
    EXPECT_EQ(body.dump().find("sk-test"), std::string::npos);

    // Body limits and prompts.
    EXPECT_EQ(send(s, "POST", "/api/chat", auth, std::string(65537, 'x')).status, 413);
    const auto at_limit = send(s, "POST", "/api/chat", auth, std::string(65536, 'x'));
    EXPECT_EQ(at_limit.status, 400);
    EXPECT_EQ(at_limit.body, R"({"error":"empty prompt"})");
    EXPECT_EQ(send(s, "POST", "/api/chat", auth, R"({"prompt":""})").status, 400);
    EXPECT_EQ(send(s, "POST", "/api/chat", auth, R"({"prompt":42})").body, R"({"error":"internal"})");
}

// A prompt holding a byte that is not UTF-8 (text pasted from a file in
// another encoding) is a prompt, not an empty one: it runs repaired.
TEST_F(Serve, AChatPromptWithABadByteRunsRepaired) {
    vt::ScriptedModelServer model(nlohmann::json{{"replies", {{{"text", "answered"}}}}});
    model.start();
    ServeProcess s({"--serve", "0"}, env(&model));
    ASSERT_NE(s.port(), 0) << s.line();
    const auto r = send(s, "POST", "/api/chat", {{"Host", host_of(s)}, {"Authorization", "Bearer " + s.token()}},
                        "{\"prompt\":\"caf\xff au lait\"}");
    EXPECT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body, R"({"text":"answered"})");
    ASSERT_EQ(model.request_count(), 1u);
    EXPECT_NE(model.requests()[0].json()["messages"].dump().find("caf\xEF\xBF\xBD au lait"), std::string::npos);
}

TEST_F(Serve, AChatWithoutAModelAddressFailsAsAnEngineError) {
    auto e = env(nullptr);
    e["ANTHROPIC_API_KEY"] = "sk-test";
    ServeProcess s({"--serve", "0"}, e);
    ASSERT_NE(s.port(), 0) << s.line();
    const auto r = send(s, "POST", "/api/chat", {{"Host", host_of(s)}, {"Authorization", "Bearer " + s.token()}},
                        R"({"prompt":"hi"})");
    EXPECT_EQ(r.status, 502) << r.raw;
    EXPECT_NE(r.body.find("\"error\":\"engine\""), std::string::npos) << r.body;
}

TEST_F(Serve, IPv6LoopbackBindAndAUserTokenFile) {
    const auto token_path = home / "my.token";
    vt::write_text(token_path, "user-provided-token-0123456789\n");
    ::chmod(token_path.c_str(), 0600);
    ServeProcess s({"--serve", "0", "--serve-host", "[::1]", "--serve-token-file", token_path.string()}, env(nullptr));
    ASSERT_NE(s.port(), 0) << s.line();
    EXPECT_EQ(s.line(), "vesko headless server on http://[::1]:" + std::to_string(s.port()) +
                            "  token file: " + token_path.string() + "  [chat off]\n");
    EXPECT_FALSE(std::filesystem::exists(home / ".vesko" / "headless"));
    const auto r = send(s, "GET", "/api/health",
                        {{"Host", "[::1]:" + std::to_string(s.port())}, {"Authorization", "Bearer user-provided-token-0123456789"}},
                        "", "::1");
    EXPECT_EQ(r.status, 200) << r.raw;
    const auto foreign = send(s, "GET", "/api/health",
                              {{"Host", "attacker.example:" + std::to_string(s.port())},
                               {"Authorization", "Bearer user-provided-token-0123456789"}},
                              "", "::1");
    EXPECT_EQ(foreign.status, 403);
}

TEST_F(Serve, RefusesToStartOnBadOptionsAndUnsafeTokenFiles) {
    const auto open_token = home / "open.token";
    vt::write_text(open_token, "user-provided-token-0123456789\n");
    ::chmod(open_token.c_str(), 0644);
    const auto short_token = home / "short.token";
    vt::write_text(short_token, "tooshort\n");
    ::chmod(short_token.c_str(), 0600);
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{"--serve", "0", "--serve-token-file", open_token.string()}, 1,
         "vesko: --serve-token-file '" + open_token.string() + "' is not private (other users can read it); restrict it with: chmod 600 '" +
             open_token.string() + "'"},
        {{"--serve", "0", "--serve-token-file", short_token.string()}, 1,
         "vesko: --serve-token-file '" + short_token.string() + "' holds a token shorter than 16 bytes\n"},
        {{"--serve", "0", "--serve-token-file", (home / "missing").string()}, 1,
         "vesko: --serve-token-file '" + (home / "missing").string() + "' does not exist\n"},
        {{"--serve", "0", "--serve-allow-origin", "http://localhost:5173/app"}, 2,
         "vesko: invalid --serve-allow-origin 'http://localhost:5173/app' (expected scheme://host[:port] with no path, e.g. "
         "http://localhost:5173)\n"},
        {{"--serve", "0", "--serve-host", "example.invalid"}, 1, "vesko: failed to bind example.invalid:0\n"},
    };
    for (const auto& c : cases) {
        vt::VeskoCall call;
        call.args = c.args;
        call.env = env(nullptr);
        call.cwd = home.str();
        call.timeout_ms = 15000;
        const auto r = vt::run_vesko(call);
        EXPECT_EQ(r.exit_code, c.code) << c.args.back() << "\n" << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(Serve, ASecondServerOnTheSamePortFailsToBind) {
    ServeProcess first({"--serve", "0"}, env(nullptr));
    ASSERT_NE(first.port(), 0) << first.line();
    vt::VeskoCall call;
    call.args = {"--serve", std::to_string(first.port())};
    call.env = env(nullptr);
    call.cwd = home.str();
    call.timeout_ms = 15000;
    const auto r = vt::run_vesko(call);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "vesko: failed to bind 127.0.0.1:" + std::to_string(first.port()) + "\n");
}

TEST_F(Serve, AGeneratedTokenThatCannotBeStoredStopsTheServerBeforeItServes) {
    // The token folder's place is taken by a file: the token cannot be
    // written, so nobody could use the server; it must not run.
    vt::write_text(home / ".vesko" / "headless", "in the way");
    vt::VeskoCall call;
    call.args = {"--serve", "0"};
    call.env = env(nullptr);
    call.cwd = home.str();
    call.timeout_ms = 15000;
    const auto r = vt::run_vesko(call);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("vesko: cannot write token file " + (home / ".vesko" / "headless").string() + "/serve-", 0), 0u)
        << r.err;
}

// (The wildcard bind is covered by the guard's unit tests: tests listen on
// loopback only.)
TEST_F(Serve, LocalhostInAnyCaseBindsTheLoopbackAddressWithoutAWarning) {
    ServeProcess s({"--serve", "0", "--serve-host", "LocalHost"}, env(nullptr));
    ASSERT_NE(s.port(), 0) << s.line();
    EXPECT_EQ(s.line().rfind("vesko headless server on http://127.0.0.1:", 0), 0u) << s.line();
    EXPECT_EQ(s.err_text().find("WARNING"), std::string::npos);
    const std::string port = std::to_string(s.port());
    EXPECT_EQ(send(s, "GET", "/api/health", {{"Host", "LOCALHOST:" + port}, {"Authorization", "Bearer " + s.token()}}).status,
              200);
}

// Slow clients against the real server: as many half-sent requests as the
// pool could ever hold leave a health check answered at once; a chat whose
// model endpoint never answers is ended at the chat's time-out and answered
// 504, not held for the model's own time limits.
TEST_F(Serve, SlowClientsAndAModelThatNeverAnswersHoldNoWorkerForLong) {
    vt::ScriptedModelServer model(nlohmann::json{{"replies", {{{"text", "late"}, {"headers_delay_ms", 60000}}}}});
    model.start();
    auto e = env(&model);
    e["VESKO_SERVE_CHAT_TIMEOUT_MS"] = "2000";
    ServeProcess s({"--serve", "0"}, e);
    ASSERT_NE(s.port(), 0) << s.line();
    const std::vector<std::pair<std::string, std::string>> auth = {{"Host", host_of(s)},
                                                                    {"Authorization", "Bearer " + s.token()}};
    std::vector<std::unique_ptr<vt::SilentClient>> silent;
    for (int i = 0; i < 100; ++i) {
        silent.push_back(std::make_unique<vt::SilentClient>(
            s.port(), "POST /api/chat HTTP/1.1\r\nHost: " + host_of(s) + "\r\nContent-Length: 50\r\n\r\n{\"pro"));
        ASSERT_TRUE(silent.back()->connected());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto start = std::chrono::steady_clock::now();
    const auto health = send(s, "GET", "/api/health", auth);
    EXPECT_EQ(health.status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3000));

    start = std::chrono::steady_clock::now();
    const auto chat = send(s, "POST", "/api/chat", auth, R"({"prompt":"hi"})");
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(chat.status, 504) << chat.raw;
    EXPECT_EQ(chat.body, R"({"error":"timeout","reason":"the model turn took longer than 2000 ms"})");
    EXPECT_LT(took, std::chrono::milliseconds(6000));
}

// A client that leaves while its chat waits for the model ends that chat: the
// turn is cancelled and its worker is free again long before the chat's time
// limit. Every worker of the server (as many as it starts on this machine)
// holds such a chat when the clients leave; a request after that is answered
// only once they have let go.
TEST_F(Serve, AChatWhoseClientLeftIsCancelledAndFreesItsWorker) {
    vt::ScriptedModelServer model(
        nlohmann::json{{"repeat", true}, {"replies", {{{"text", "late"}, {"headers_delay_ms", 3600000}}}}});
    model.start();
    auto e = env(&model);
    e["VESKO_SERVE_CHAT_TIMEOUT_MS"] = "3600000";
    ServeProcess s({"--serve", "0"}, e);
    ASSERT_NE(s.port(), 0) << s.line();
    const std::vector<std::pair<std::string, std::string>> auth = {{"Host", host_of(s)},
                                                                    {"Authorization", "Bearer " + s.token()}};
    const std::size_t workers = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 16);
    std::vector<std::unique_ptr<vt::SilentClient>> leaving;
    for (std::size_t i = 0; i < workers; ++i) {
        leaving.push_back(std::make_unique<vt::SilentClient>(
            s.port(), vt::http_request("POST", "/api/chat", auth, R"({"prompt":"hi"})")));
        ASSERT_TRUE(leaving.back()->connected());
    }
    ASSERT_TRUE(model.wait_for_requests(workers, std::chrono::seconds(60))) << model.request_count();
    leaving.clear();  // every client closes its connection
    const auto health = vt::raw_http(s.port(), vt::http_request("GET", "/api/health", auth), 60000);
    EXPECT_EQ(health.status, 200) << health.raw;
    EXPECT_EQ(model.request_count(), workers) << "a chat whose client left is not sent again";
}

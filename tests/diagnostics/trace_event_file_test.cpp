// The trace event file read back from disk: line format, redaction of
// secrets, payload summaries, UTF-8 repair, and whole lines under concurrent
// writers (threads and processes). The process-wide instance and tracing are
// global state, so the scenario that uses them runs in a forked child (on
// Windows, this program run again on the test: child_run.hpp).
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "diagnostics/trace.hpp"
#include "diagnostics/trace_event_file.hpp"
#include "child_run.hpp"
#include "os/process.hpp"
#include "platform/thread_start.hpp"
#include "run_command.hpp"
#include "temp_dir.hpp"
#include "test_util.hpp"
#include "windows_host.hpp"

namespace fs = std::filesystem;
namespace tf = vesko::trace_file;
using nlohmann::json;
using vesko::testing::read_text;
using vesko::testing::read_lines;
using vesko::testing::ScopedEnv;
using vesko::testing::TempDir;

namespace {

std::vector<std::string> keys_of(const json& object) {
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
    return keys;
}

using vesko::testing::now_ms;

// Forks, runs `body` in the child and returns its exit status (-1 when it
// did not end normally within 60 seconds).
#if defined(_WIN32)
int run_in_child(const vesko::testing::EnvOverrides& env, const std::function<int()>& body) {
    return vesko::testing::run_in_child_process(env, body);
}
#else
int run_in_child(const std::function<int()>& body) {
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        int rc = 98;
        try {
            rc = body();
        } catch (...) {
        }
        ::_exit(rc);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) != pid) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
#endif

class TraceEventFile : public ::testing::Test {
protected:
    ScopedEnv full_off_{"VESKO_TRACE_FULL_PAYLOAD", nullptr};
    TempDir dir_;
    fs::path path_ = dir_ / "nested" / "deeper" / "events.jsonl";
    tf::TraceFile file_;

    void SetUp() override {
        file_.open(path_.string());
        ASSERT_TRUE(file_.is_open());
    }
    json only_line() {
        auto lines = read_lines(path_);
        EXPECT_EQ(lines.size(), 1u);
        return lines.empty() ? json() : json::parse(lines.back());
    }
};

}  // namespace

TEST_F(TraceEventFile, LineIsCompactSortedJsonWithTimeAndType) {
    std::int64_t before = now_ms();
    file_.write("critic_verdict", {{"score", 0.9}, {"accepted", true}, {"critique", "ok ✓"}});
    std::string text = read_text(path_);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    json line = json::parse(text);
    EXPECT_EQ(keys_of(line), (std::vector<std::string>{"accepted", "critique", "score", "ts", "type"}));
    EXPECT_GE(line["ts"].get<std::int64_t>(), before);
    EXPECT_LE(line["ts"].get<std::int64_t>(), now_ms());
    // Compact and UTF-8 as is: the whole line up to "ts" is fixed.
    EXPECT_EQ(text.rfind("{\"accepted\":true,\"critique\":\"ok ✓\",\"score\":0.9,\"ts\":", 0), 0u) << text;
    EXPECT_NE(text.find(",\"type\":\"critic_verdict\"}\n"), std::string::npos);

#if !defined(_WIN32)
    // Made owner-only whatever the umask: full payloads put prompts and tool
    // output in it.
    {
        const fs::path fresh = dir_ / "fresh.jsonl";
        const mode_t old_mask = ::umask(0);
        tf::TraceFile owner_only;
        owner_only.open(fresh.string());
        ::umask(old_mask);
        ASSERT_TRUE(owner_only.is_open());
        EXPECT_EQ(fs::status(fresh).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
    }
#endif

    // Successive opens append: the file is never truncated.
    tf::TraceFile again;
    again.open(path_.string());
    again.write("critic_verdict", json::object());
    EXPECT_EQ(read_lines(path_).size(), 2u);
}

TEST_F(TraceEventFile, DataThatIsNotAnObjectOrNamesTsOrTypeIsOverridden) {
    file_.write("a", json::array({1, 2}));
    file_.write("b", "text");
    file_.write("c", {{"ts", 5}, {"type", "forged"}, {"n", 1}});
    auto lines = read_lines(path_);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(keys_of(json::parse(lines[0])), (std::vector<std::string>{"ts", "type"}));
    EXPECT_EQ(keys_of(json::parse(lines[1])), (std::vector<std::string>{"ts", "type"}));
    json c = json::parse(lines[2]);
    EXPECT_EQ(c["type"], "c");
    EXPECT_GT(c["ts"].get<std::int64_t>(), 5);
    EXPECT_EQ(c["n"], 1);
}

TEST(TraceEventScrub, MembersAndStrings) {
    const json redacted = "[REDACTED]";
    const json bearing = "[REDACTED credential-bearing text]";
    const json summary_of_hi = tf::summarize_payload("hi");
    struct Row {
        const char* name;
        json in;
        json expected;
    };
    const std::vector<Row> rows = {
        {"credential key even with object value", {{"apiKey", {{"a", 1}}}}, {{"apiKey", redacted}}},
        {"token header", {{"X-Auth-Token", "t"}}, {{"X-Auth-Token", redacted}}},
        {"cookie header", {{"Set-Cookie", "c=1"}}, {{"Set-Cookie", redacted}}},
        {"hyphenated api key header", {{"x-api-key", "k"}}, {{"x-api-key", redacted}}},
        {"private key member", {{"private_key", "k"}}, {{"private_key", redacted}}},
        {"password nested in array", {{"users", {{{"password", "p"}}}}}, {{"users", {{{"password", redacted}}}}}},
        {"numeric token counts kept", {{"input_tokens", 10}, {"outputTokens", 2.5}},
         {{"input_tokens", 10}, {"outputTokens", 2.5}}},
        {"token count that is text is redacted", {{"input_tokens", "10"}}, {{"input_tokens", redacted}}},
        {"numeric value under another credential word", {{"secret_tokens", 3}}, {{"secret_tokens", redacted}}},
        {"payload keys summarised whole-key, any case", {{"Content", "hi"}, {"PROMPT", "hi"}},
         {{"Content", summary_of_hi}, {"PROMPT", summary_of_hi}}},
        {"near payload key scrubbed recursively", {{"contents", {{"Bearer", "Bearer abc"}}}},
         {{"contents", {{"Bearer", bearing}}}}},
        {"bearer without a space stays", {{"note", "a bearer\tor bearer_x"}}, {{"note", "a bearer\tor bearer_x"}}},
        {"x-api-key header text", {{"h", "X-Api-Key: abc"}}, {{"h", bearing}}},
        {"authorization header text", {{"h", "Authorization: Basic dXNlcjpw"}}, {{"h", bearing}}},
        {"api key shape in prose", {{"msg", "use sk-ant-api03-AbCdEfGhIjKlMnOpQrStUv now"}}, {{"msg", bearing}}},
        {"short sk- word stays", {{"msg", "the task-sk-1 is done"}}, {{"msg", "the task-sk-1 is done"}}},
        {"stripe key in prose", {{"msg", "charge with sk_live_51HqLyjWDarjtT1zdp7dc0123"}}, {{"msg", bearing}}},
        {"aws secret assignment", {{"msg", "aws_secret_access_key = wJalrXUtnFEMI/K7MDENG"}}, {{"msg", bearing}}},
        {"pem private key", {{"pem", "-----BEGIN RSA PRIVATE KEY-----\nMII"}}, {{"pem", bearing}}},
        {"plain values copied", {{"n", nullptr}, {"b", false}, {"x", 1.5}}, {{"n", nullptr}, {"b", false}, {"x", 1.5}}},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(tf::scrub(row.in, false), row.expected) << row.name;
    }
    // Full payload turns off the summaries only.
    EXPECT_EQ(tf::scrub({{"apiKey", 1}, {"content", "Bearer x"}, {"output", "ok"}}, true),
              json({{"apiKey", redacted}, {"content", bearing}, {"output", "ok"}}));
}

// Secrets planted in every way an event can carry them never reach the file,
// with summaries or with full payloads.
TEST_F(TraceEventFile, PlantedSecretsNeverReachTheFile) {
    const std::vector<std::string> secrets = {
        "sk-proj-PLANTEDabcdefghijklmnop1234", "PLANTEDbearer0123456789", "PLANTEDxapikey42",
        "PLANTEDhunter2",                      "PLANTEDcookie77",         "PLANTEDsvcaccount",
        "ghp_PLANTEDabcdefghijklmnopqrstuv"};
    const json request = {
        {"headers", {{"Authorization", "Bearer " + secrets[1]}, {"x-api-key", secrets[2]}}},
        {"curl", "curl -H 'Authorization: Bearer " + secrets[1] + "' -H 'x-api-key: " + secrets[2] + "'"},
        {"config", {{"api_key", secrets[0]}, {"db", {{"user", "me"}, {"password", secrets[3]}}}}},
        {"note", "key was " + secrets[0]},
        {"cookies", {"Cookie: s=" + secrets[4]}},
        {"service", {{"private_key", secrets[5]}, {"client_email", "a@b.c"}}},
        {"env", {"GITHUB=" + secrets[6]}},
        {"input_tokens", 1200},
    };
    for (int full = 0; full < 2; ++full) {
        ScopedEnv mode("VESKO_TRACE_FULL_PAYLOAD", full ? "1" : nullptr);
        file_.write("http_request", request);
        file_.write("tool_result", {{"output", request["curl"]}, {"meta", request}});
        file_.write("turn_done", {{"assistant", "done"}, {"prompt", request}, {"response", request}});
    }
    std::string text = read_text(path_);
    ASSERT_EQ(read_lines(path_).size(), 6u);
    for (const std::string& secret : secrets) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }
    EXPECT_EQ(text.find("PLANTED"), std::string::npos);
    // What is not a secret survives.
    EXPECT_NE(text.find("\"input_tokens\":1200"), std::string::npos);
    EXPECT_NE(text.find("a@b.c"), std::string::npos);
}

TEST_F(TraceEventFile, PayloadEventsAreSummarisedUnlessFullPayload) {
    const json data = {{"output", "Permission denied: ✓"}, {"tool", "bash"}};
    file_.write("tool_result", data);
    json line = only_line();
    EXPECT_EQ(keys_of(line), (std::vector<std::string>{"byte_length", "output_looks_like_error",
                                                       "redacted", "sha256", "ts", "type"}));
    EXPECT_EQ(line["redacted"], true);
    EXPECT_EQ(line["output_looks_like_error"], true);

    // Length and digest are those of the compact sorted JSON text of the data,
    // as an independent serialiser writes it.
#if defined(_WIN32)
    VESKO_REQUIRE_PROGRAM("python3");
#endif
    ASSERT_TRUE(vesko::testing::have_program("python3")) << "python3 is needed for this test";
    auto peer = vesko::testing::run_command(
        "python3 -c 'import json,hashlib,sys; t=json.dumps(json.loads(sys.argv[1]),sort_keys=True,"
        "separators=(\",\",\":\"),ensure_ascii=False).encode(); print(len(t), hashlib.sha256(t).hexdigest())' " +
        vesko::testing::sh_quote(data.dump()));
    ASSERT_EQ(peer.status, 0);
    EXPECT_EQ(peer.out, std::to_string(line["byte_length"].get<int>()) + " " +
                            line["sha256"].get<std::string>() + "\n");

    // A summary never depends on a secret inside the payload.
    EXPECT_EQ(tf::summarize_payload(tf::scrub({{"password", "a"}}, true)),
              tf::summarize_payload(tf::scrub({{"password", "b"}}, true)));
    file_.write("user_prompt", {{"text", "x"}, {"password", "a"}});
    file_.write("user_prompt", {{"text", "x"}, {"password", "b"}});
    auto lines = read_lines(path_);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(json::parse(lines[1])["sha256"], json::parse(lines[2])["sha256"]);

    // Full payload: the members are written, scrubbed.
    ScopedEnv full("VESKO_TRACE_FULL_PAYLOAD", "1");
    file_.write("tool_result", {{"output", "fine"}, {"token", "t"}});
    json full_line = json::parse(read_lines(path_).back());
    EXPECT_EQ(full_line["output"], "fine");
    EXPECT_EQ(full_line["token"], "[REDACTED]");
    EXPECT_FALSE(full_line.contains("sha256"));
}

// The process-wide file from VESKO_TRACE_FILE, and UTF-8 repair reported to
// the trace log once per event.
TEST(TraceEventFileProcess, WriteEventUsesTheVariableAndReportsRepairs) {
#if defined(_WIN32)
    TempDir dir;
    fs::path events = dir / "run" / "events.jsonl";
    fs::path log = dir / "trace.log";
    const std::string events_text = vesko::testing::utf8_text(events);
    const std::string log_text = vesko::testing::utf8_text(log);
    int rc = run_in_child({{"VESKO_TRACE_FILE", events_text.c_str()},
                           {"VESKO_TRACE_LOG", log_text.c_str()},
                           {"VESKO_TRACE_OFF", nullptr},
                           {"VESKO_TRACE_FULL_PAYLOAD", nullptr}},
                          [] {
                              vesko::trace::init(vesko::trace::Tracer::instance(), "/nonexistent-fallback");
                              tf::write_event("note", {{"text", std::string("a\xFF") + "b"}});
                              tf::write_event("note", {{"text", "clean"}});
                              vesko::trace::shutdown();
                              return 0;
                          });
    ASSERT_EQ(rc, 0);
    auto lines = read_lines(events);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(json::parse(lines[0])["text"], "a\xEF\xBF\xBD" "b");
    std::string trace_text = read_text(log);
    const std::string record = "[trace.utf8] recovered 1 invalid UTF-8 byte sequence(s) from trace event";
    auto first = trace_text.find(record);
    EXPECT_NE(first, std::string::npos) << trace_text;
    EXPECT_EQ(trace_text.find(record, first + 1), std::string::npos);

    // Without the variable nothing is written anywhere.
    rc = run_in_child({{"VESKO_TRACE_FILE", nullptr}}, [] {
        tf::write_event("note", {{"x", 1}});
        return tf::TraceFile::instance().is_open() ? 1 : 0;
    });
    EXPECT_EQ(rc, 0);
#else
    TempDir dir;
    fs::path events = dir / "run" / "events.jsonl";
    fs::path log = dir / "trace.log";
    int rc = run_in_child([&] {
        ::setenv("VESKO_TRACE_FILE", events.c_str(), 1);
        ::setenv("VESKO_TRACE_LOG", log.c_str(), 1);
        ::unsetenv("VESKO_TRACE_OFF");
        ::unsetenv("VESKO_TRACE_FULL_PAYLOAD");
        vesko::trace::init(vesko::trace::Tracer::instance(), "/nonexistent-fallback");
        tf::write_event("note", {{"text", std::string("a\xFF") + "b"}});
        tf::write_event("note", {{"text", "clean"}});
        vesko::trace::shutdown();
        return 0;
    });
    ASSERT_EQ(rc, 0);
    auto lines = read_lines(events);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(json::parse(lines[0])["text"], "a\xEF\xBF\xBD" "b");
    std::string trace_text = read_text(log);
    const std::string record = "[trace.utf8] recovered 1 invalid UTF-8 byte sequence(s) from trace event";
    auto first = trace_text.find(record);
    EXPECT_NE(first, std::string::npos) << trace_text;
    EXPECT_EQ(trace_text.find(record, first + 1), std::string::npos);

    // Without the variable nothing is written anywhere.
    rc = run_in_child([&] {
        ::unsetenv("VESKO_TRACE_FILE");
        tf::write_event("note", {{"x", 1}});
        return tf::TraceFile::instance().is_open() ? 1 : 0;
    });
    EXPECT_EQ(rc, 0);
#endif
}

TEST(TraceEventFileFailures, UnopenableOrFailingFilesLoseEventsQuietly) {
    TempDir dir;
    vesko::testing::write_text(dir / "plain", "x");
    tf::TraceFile under_a_file;
    under_a_file.open((dir / "plain" / "events.jsonl").string());
    EXPECT_FALSE(under_a_file.is_open());
    under_a_file.write("note", {{"x", 1}});

#if !defined(_WIN32)  // Windows has no device whose every write fails
    tf::TraceFile full_device;  // every write fails with ENOSPC
    full_device.open("/dev/full");
    ASSERT_TRUE(full_device.is_open());
    full_device.write("note", {{"x", 1}});
    full_device.write("note", {{"x", 2}});
#endif
}

// Threads of one process and several processes append to one file at once;
// every line stays whole.
TEST(TraceEventFileConcurrency, ThreadsAndProcessesNeverInterleaveLines) {
#if defined(_WIN32)
    if (vesko::testing::running_under_wine())
        GTEST_SKIP() << "Wine appends through an append-only handle with a seek and a write, so the lines of "
                        "several processes interleave there (Windows appends each write whole)";
#endif
    ScopedEnv full_off("VESKO_TRACE_FULL_PAYLOAD", nullptr);
    TempDir dir;
    const std::string path = (dir / "shared.jsonl").string();
    constexpr int kProcesses = 3;
    constexpr int kThreads = 4;
    constexpr int kPerWriter = 300;
    const std::string filler(3000, 'x');  // lines of ~3 KB make a torn line likely to show

    auto write_lines = [&](tf::TraceFile& file, const std::string& writer) {
        for (int i = 0; i < kPerWriter; ++i) {
            file.write("load", {{"writer", writer}, {"i", i}, {"filler", filler}});
        }
    };

#if defined(_WIN32)
    std::vector<vesko::os::ChildProcess> children(kProcesses);
    for (int p = 0; p < kProcesses; ++p) {
        vesko::testing::start_in_child_process({}, [&, p] {
            tf::TraceFile file;
            file.open(path);
            write_lines(file, "p" + std::to_string(p));
            return 0;
        }, children[static_cast<std::size_t>(p)]);
    }
#else
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        std::fflush(nullptr);
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            tf::TraceFile file;
            file.open(path);
            write_lines(file, "p" + std::to_string(p));
            ::_exit(0);
        }
        children.push_back(pid);
    }
#endif
    tf::TraceFile file;
    file.open(path);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.push_back(vesko::spawn_worker_thread("test.trace_writer", [&, t] {
            write_lines(file, "t" + std::to_string(t));
        }));
    }
    for (auto& thread : threads) thread.join();
#if defined(_WIN32)
    for (auto& child : children) {
        ASSERT_TRUE(child.valid());
        if (!child.wait_for(60000)) child.kill_tree(0);
        EXPECT_TRUE(child.has_exited() && child.exit_status().code == 0);
    }
#else
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (pid_t pid : children) {
        int status = 0;
        while (::waitpid(pid, &status, WNOHANG) != pid) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
#endif

    std::map<std::string, int> next;  // per writer, lines arrive in order
    auto lines = read_lines(path);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>((kProcesses + kThreads) * kPerWriter));
    for (const std::string& text : lines) {
        json line = json::parse(text, nullptr, false);
        ASSERT_FALSE(line.is_discarded()) << text.substr(0, 200);
        ASSERT_EQ(line["filler"], filler);
        std::string writer = line["writer"];
        EXPECT_EQ(line["i"].get<int>(), next[writer]++) << writer;
    }
    EXPECT_EQ(next.size(), static_cast<std::size_t>(kProcesses + kThreads));
}

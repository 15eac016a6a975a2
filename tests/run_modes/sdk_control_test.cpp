// The stream-json control channel: the controller on its own (ids, response
// forms, close, malformed lines), and the real vesko binary driven by a small
// controlling program over pipes against the scripted model server.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "model_server.hpp"
#include "platform/worker_drain.hpp"
#include "run_modes/sdk_control.hpp"
#include "run_vesko.hpp"
#include "temp_dir.hpp"

namespace vt = vesko::testing;
using vesko::sdk_control::Controller;
using nlohmann::json;

namespace {

TEST(SdkController, RequestsCarryCountedIdsAndResponsesAreMatched) {
    std::vector<std::string> written;
    std::mutex m;
    auto c = std::make_shared<Controller>([&](const std::string& line) {
        std::lock_guard<std::mutex> lock(m);
        written.push_back(line);
    });
    // A reply thread answers each request as it appears.
    std::thread answer([&] {
        for (std::size_t seen = 0; seen < 4;) {
            std::string line;
            {
                std::lock_guard<std::mutex> lock(m);
                if (written.size() > seen) line = written[seen];
            }
            if (line.empty()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                continue;
            }
            const auto req = json::parse(line);
            const std::string id = req["request_id"];
            // Malformed lines first: none of them may disturb the channel.
            c->on_input_line("not json");
            c->on_input_line(R"({"type":5,"request_id":7})");
            c->on_input_line(R"({"type":"control_response","response":{"request_id":7}})");
            c->on_input_line(R"({"type":"control_response","response":"x"})");
            switch (seen) {
            case 0:  // an allow with its message
                c->on_input_line(json{{"type", "control_response"},
                                      {"response",
                                       {{"request_id", id},
                                        {"response", {{"behavior", "allow"}, {"message", "go"}}}}}}
                                     .dump());
                break;
            case 1:
                c->on_input_line(json{{"type", "control_response"},
                                      {"response", {{"request_id", id}, {"subtype", "error"}}}}
                                     .dump());
                break;
            case 2:
                c->on_input_line(json{{"type", "control_response"}, {"response", {{"request_id", id}}}}.dump());
                break;
            case 3:
                c->on_input_line(json{{"type", "control_response"},
                                      {"response", {{"request_id", id}, {"response", {{"answer", 42}}}}}}
                                     .dump());
                break;
            }
            ++seen;
        }
    });
    const auto a = c->request_permission("write_file", R"({"path":"a"})", "", 5000, {"edits a file", "careful", ""});
    const auto b = c->request_permission("bash", "not json", "", 5000, {"runs a command", std::nullopt, "helper"});
    const auto e = c->request_permission("bash", "{}", "", 5000, {});
    const auto elicited = c->request_elicitation("[1,2]", 5000);
    answer.join();

    EXPECT_TRUE(a.allow);
    EXPECT_EQ(a.message, "go");
    EXPECT_FALSE(b.allow);
    EXPECT_EQ(b.message, "denied");
    EXPECT_FALSE(e.allow);
    EXPECT_EQ(e.message, "");
    EXPECT_FALSE(e.timed_out);
    EXPECT_EQ(elicited, R"({"answer":42})");

    ASSERT_EQ(written.size(), 4u);
    const auto r0 = json::parse(written[0]), r1 = json::parse(written[1]), r3 = json::parse(written[3]);
    EXPECT_EQ(r0["request_id"], "zr-req-1");
    EXPECT_EQ(r1["request_id"], "zr-req-2");
    EXPECT_EQ(r0["type"], "control_request");
    EXPECT_EQ(r0["request"]["subtype"], "can_use_tool");
    EXPECT_EQ(r0["request"]["input"]["path"], "a");
    EXPECT_EQ(r0["request"]["warning"], "careful");
    EXPECT_FALSE(r0["request"].contains("agent_label"));
    EXPECT_EQ(r1["request"]["input"], json::object());
    EXPECT_EQ(r1["request"]["agent_label"], "helper");
    EXPECT_EQ(r3["request"], json({{"subtype", "elicitation"}}));
}

TEST(SdkController, UserMessagesQueueAndEndOfInputEndsWaits) {
    auto c = std::make_shared<Controller>(nullptr);
    c->on_input_line(R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":"a"},)"
                     R"({"type":"image"},{"type":"text","text":"b"}]}})");
    c->on_input_line(R"({"type":"user","message":{"content":[{"type":"text","text":""}]}})");
    c->on_input_line(R"({"type":"user","message":{"content":"second"}})");
    EXPECT_EQ(c->next_user_message(0).value_or("?"), "ab");
    std::thread closer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        c->close();
    });
    const auto started = std::chrono::steady_clock::now();
    const auto reply = c->request_permission("bash", "{}", "", 60000, {});
    closer.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_TRUE(reply.timed_out);
    EXPECT_EQ(reply.message, "permission request timed out or stream closed");
    EXPECT_EQ(c->next_user_message(0).value_or("?"), "second");  // queued before the close
    EXPECT_FALSE(c->next_user_message(0).has_value());
}

TEST(SdkController, ReaderStopsWhileInputStaysOpen) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    auto c = std::make_shared<Controller>(nullptr);
    const std::uint64_t handed_over = vesko::worker_drain().handed_over();
    c->start_reader(fds[0]);
    // The reader belongs to the process worker drain from its start.
    EXPECT_EQ(vesko::worker_drain().handed_over(), handed_over + 1);
    const std::string lines = "garbage\n{\"type\":\"user\",\"message\":{\"content\":\"hi\"}}\n";
    ASSERT_EQ(::write(fds[1], lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
    EXPECT_EQ(c->next_user_message(10000).value_or("?"), "hi");
    // A line longer than many reads, its line feed in the write that starts
    // the next line, which ends in one more write.
    const std::string big(300000, 'x');
    const std::string head = "{\"type\":\"user\",\"message\":{\"content\":\"" + big.substr(0, 150000);
    const std::string rest = big.substr(150000) + "\"}}";
    std::thread writer([&] {
        for (const std::string& piece : {head, rest, std::string("\n{\"type\":\"user\",\"message\":"),
                                         std::string("{\"content\":\"next\"}}\n")}) {
            for (std::size_t at = 0; at < piece.size();) {
                const ssize_t n = ::write(fds[1], piece.data() + at, piece.size() - at);
                if (n <= 0) return;
                at += static_cast<std::size_t>(n);
            }
        }
    });
    EXPECT_EQ(c->next_user_message(30000).value_or("?"), big);
    EXPECT_EQ(c->next_user_message(30000).value_or("?"), "next");
    writer.join();
    c->stop_reader();  // the write end is still open
    EXPECT_TRUE(c->closed());
    ::close(fds[0]);
    ::close(fds[1]);
}

// A controlling program: vesko with its standard streams on pipes.
class Driven {
public:
    Driven(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
           const std::string& cwd) {
        int in[2], out[2];
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        // Everything the child needs is built before the fork.
        std::string binary = vt::build_path("vesko").string();
        std::vector<std::string> envs;
        envs.push_back(std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"));
        for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
        std::vector<char*> argv{binary.data()}, envp;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        for (auto& e : envs) envp.push_back(e.data());
        envp.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            if (::chdir(cwd.c_str()) != 0) ::_exit(127);
            ::execve(binary.c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        to_ = in[1];
        from_ = out[0];
    }
    ~Driven() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (to_ >= 0) ::close(to_);
        ::close(from_);
    }
    void send(const std::string& line) {
        const std::string l = line + "\n";
        EXPECT_EQ(::write(to_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
    }
    void close_input() {
        ::close(to_);
        to_ = -1;
    }
    void interrupt() { ::kill(pid_, SIGINT); }
    // The next stdout line, or nothing at end of output or after 30 s.
    std::optional<std::string> line() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
                std::string l = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return l;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{from_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[4096];
            const ssize_t n = ::read(from_, chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    // The exit code, or -1 when the process does not end within `ms`.
    int wait_exit(int ms) {
        for (int waited = 0; waited < ms; waited += 20) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                reaped_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int to_ = -1, from_ = -1;
    std::string buffer_;
};

class StreamJson : public ::testing::Test {
protected:
    vt::TempDir home, project;
    std::map<std::string, std::string> env(const vt::ScriptedModelServer& server) const {
        return {{"HOME", home.str()},           {"VESKO_TRACE_OFF", "1"}, {"VESKO_DUMP_OFF", "1"},
                {"ANTHROPIC_API_KEY", "sk-test"}, {"ANTHROPIC_BASE_URL", server.base_url()},
                {"ANTHROPIC_MODEL", "scripted-model"}};
    }
    static json write_script() {
        return {{"replies",
                 {{{"content", {{{"type", "tool_use"}, {"name", "write_file"},
                                 {"id", "toolu_write_1"}, {"input", {{"path", "hello.txt"}, {"content", "hi\n"}}}}}}},
                  {{"text", "Wrote it."}}}}};
    }
    static const std::vector<std::string>& stream_args() {
        static const std::vector<std::string> a{"--input-format", "stream-json", "--output-format", "stream-json"};
        return a;
    }
};

// The whole conversation with a controlling program, which keeps its
// standard input open after the result: init, the prompt as a user message
// (after malformed lines), a permission question answered over the control
// channel, history, the result, and the process ends.
TEST_F(StreamJson, PermissionAnsweredOverTheChannelAndExitWithInputOpen) {
    struct Case {
        const char* name;
        bool allow;
    };
    for (const Case& k : {Case{"allow", true}, Case{"error", false}}) {
        SCOPED_TRACE(k.name);
        std::filesystem::remove(project.path() / "hello.txt");
        vt::ScriptedModelServer server(write_script());
        server.start();
        Driven d(stream_args(), env(server), project.str());
        d.send("this is not json");
        d.send(R"({"type":7,"request_id":[1]})");
        d.send(R"({"type":"control_response","response":{"request_id":{"x":1}}})");
        d.send(R"({"type":"user","message":{"role":"user","content":"create hello.txt"}})");
        auto first = d.line();
        ASSERT_TRUE(first);
        const auto init = json::parse(*first);
        EXPECT_EQ(init["type"], "system");
        EXPECT_EQ(init["subtype"], "init");
        EXPECT_EQ(init["model"], "scripted-model");
        EXPECT_NE(std::find(init["tools"].begin(), init["tools"].end(), "write_file"), init["tools"].end());

        auto req_line = d.line();
        ASSERT_TRUE(req_line);
        const auto req = json::parse(*req_line);
        ASSERT_EQ(req["type"], "control_request") << *req_line;
        EXPECT_EQ(req["request_id"], "zr-req-1");
        EXPECT_EQ(req["request"]["subtype"], "can_use_tool");
        EXPECT_EQ(req["request"]["tool_name"], "write_file");
        EXPECT_EQ(req["request"]["input"]["path"], "hello.txt");
        // The question names the call it is about, so a client can tie the two.
        EXPECT_EQ(req["request"]["tool_use_id"], "toolu_write_1") << *req_line;
        d.send("{broken");  // refused; the channel goes on
        if (k.allow) {
            d.send(json{{"type", "control_response"},
                        {"response", {{"request_id", "zr-req-1"}, {"response", {{"behavior", "allow"}}}}}}
                       .dump());
        } else {
            d.send(json{{"type", "control_response"},
                        {"response", {{"request_id", "zr-req-1"}, {"subtype", "error"}, {"error", "no edits"}}}}
                       .dump());
        }
        json result;
        int history = 0;
        while (auto l = d.line()) {
            const auto j = json::parse(*l);
            if (j["type"] == "result") {
                result = j;
                break;
            }
            ASSERT_TRUE(j["type"] == "assistant" || j["type"] == "user") << *l;
            ++history;
        }
        EXPECT_EQ(d.wait_exit(20000), 0) << "vesko must end after the result while stdin stays open";
        ASSERT_TRUE(result.is_object());
        EXPECT_EQ(result["subtype"], "success");
        EXPECT_EQ(result["result"], "Wrote it.");
        EXPECT_GE(history, 3);
        EXPECT_EQ(std::filesystem::exists(project.path() / "hello.txt"), k.allow);
        if (!k.allow) {
            ASSERT_EQ(result["permission_denials"].size(), 1u);
            EXPECT_EQ(result["permission_denials"][0]["tool_name"], "write_file");
        } else {
            EXPECT_TRUE(result["permission_denials"].empty());
        }
        EXPECT_FALSE(d.line().has_value());  // nothing after the result
    }
}

// Standard input belongs to the control channel: a command the model runs
// that reads its standard input ("head" with no file, a prompt of some tool)
// reads end of input at once, while the controlling program keeps its side
// open, and a line sent meanwhile still reaches the channel rather than the
// command.
TEST_F(StreamJson, ACommandThatReadsStandardInputDoesNotGetTheChannel) {
    vt::ScriptedModelServer server(
        json{{"replies",
              {{{"content", {{{"type", "tool_use"}, {"name", "bash"}, {"id", "toolu_read_1"},
                              {"input", {{"command", "head -n 1; echo input-ended"}}}}}}},
               {{"text", "Read it."}}}}});
    server.start();
    Driven d(stream_args(), env(server), project.str());
    d.send(R"({"type":"user","message":{"role":"user","content":"read your input"}})");
    d.send(R"({"type":"user","message":{"role":"user","content":"a later line for the channel"}})");
    std::string tool_result;
    json result;
    while (auto l = d.line()) {
        const auto j = json::parse(*l);
        if (j["type"] == "control_request") {
            d.send(json{{"type", "control_response"},
                        {"response", {{"request_id", j["request_id"]}, {"response", {{"behavior", "allow"}}}}}}
                       .dump());
            continue;
        }
        if (j["type"] == "result") {
            result = j;
            break;
        }
        if (j["type"] == "user" && j["message"]["content"].is_array()) {
            for (const auto& block : j["message"]["content"]) {
                if (block.value("type", "") == "tool_result") tool_result = block.value("content", "");
            }
        }
    }
    ASSERT_TRUE(result.is_object());
    EXPECT_EQ(result["result"], "Read it.");
    EXPECT_NE(tool_result.find("[exit 0,"), std::string::npos) << tool_result;
    EXPECT_NE(tool_result.find("input-ended"), std::string::npos) << tool_result;
    EXPECT_EQ(tool_result.find("a later line"), std::string::npos) << tool_result;
    EXPECT_EQ(d.wait_exit(20000), 0);
}

// One run answers the first user message; the later ones on standard input
// are not sent to the model, and the note says how many went unanswered.
TEST_F(StreamJson, LaterUserMessagesAreSaidToBeUnanswered) {
    vt::ScriptedModelServer server(json{{"replies", {{{"text", "first answer"}}}}});
    server.start();
    vt::VeskoCall call;
    call.args = stream_args();
    call.args.push_back("--no-auto-session");
    call.env = env(server);
    call.cwd = project.str();
    call.input = R"({"type":"user","message":{"role":"user","content":"one"}})" "\n"
                 R"({"type":"user","message":{"role":"user","content":"two"}})" "\n"
                 R"({"type":"user","message":{"role":"user","content":"three"}})" "\n";
    const auto r = vt::run_vesko(call);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    ASSERT_EQ(server.request_count(), 1u);
    EXPECT_EQ(server.requests()[0].json()["messages"].size(), 1u);
    EXPECT_NE(r.out.find(R"("result":"first answer")"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("[vesko] note: 2 later user message(s) on stdin were not answered: a stream-json run "
                         "answers its first message only\n"),
              std::string::npos)
        << r.err;
}

TEST_F(StreamJson, NoUserMessageExitsTwo) {
    vt::ScriptedModelServer server(write_script());
    {
        Driven d(stream_args(), env(server), project.str());
        d.send(R"({"type":"control_response","response":{"request_id":"zr-req-9"}})");
        d.close_input();
        EXPECT_FALSE(d.line().has_value());  // nothing on stdout
        EXPECT_EQ(d.wait_exit(20000), 2);
    }
    {
        Driven d({"--input-format", "stream-json", "--output-format", "json"}, env(server), project.str());
        d.send(R"({"type":"user","message":{"role":"assistant","content":"skipped"}})");
        d.close_input();
        EXPECT_FALSE(d.line().has_value());
        EXPECT_EQ(d.wait_exit(20000), 2);
    }
}

// A controlling program that passes on a byte that is not UTF-8 (a file name
// read from disk, a cut character) still has its prompt run, repaired, on both
// stream-json input paths; the bad byte never makes the message vanish.
TEST_F(StreamJson, AUserMessageWithABadByteIsRepairedNotDropped) {
    for (const char* output : {"stream-json", "json"}) {
        SCOPED_TRACE(output);
        vt::ScriptedModelServer server(json{{"replies", {{{"text", "seen"}}}}});
        server.start();
        Driven d({"--input-format", "stream-json", "--output-format", output}, env(server), project.str());
        d.send("{\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":\"caf\xff name\"}}");
        json result;
        while (auto l = d.line()) {
            const auto j = json::parse(*l);
            if (j["type"] == "result") {
                result = j;
                break;
            }
        }
        d.close_input();
        EXPECT_EQ(d.wait_exit(20000), 0);
        ASSERT_TRUE(result.is_object()) << "no result line";
        EXPECT_EQ(result["result"], "seen");
        ASSERT_EQ(server.request_count(), 1u);
        EXPECT_EQ(server.requests()[0].json()["messages"][0]["content"], "caf\xEF\xBF\xBD name");
    }
}

// Ctrl-C while the run still waits for its first user message ends it at
// once with the interrupt's exit code, not after the ten-minute wait.
TEST_F(StreamJson, CtrlCWhileWaitingForTheFirstMessageEndsTheRun) {
    vt::ScriptedModelServer server(write_script());
    server.start();
    for (const char* output : {"stream-json", "json"}) {
        SCOPED_TRACE(output);
        Driven d({"--input-format", "stream-json", "--output-format", output}, env(server), project.str());
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        d.interrupt();
        EXPECT_EQ(d.wait_exit(5000), 130);
    }
    EXPECT_EQ(server.request_count(), 0u);
}

// Ctrl-C while a permission question waits on the controlling program ends
// the run at once, as it does at a console; the tool is not run.
TEST_F(StreamJson, CtrlCWhileAPermissionQuestionWaitsEndsTheRun) {
    vt::ScriptedModelServer server(write_script());
    server.start();
    Driven d(stream_args(), env(server), project.str());
    d.send(R"({"type":"user","message":{"role":"user","content":"create hello.txt"}})");
    ASSERT_TRUE(d.line());  // init
    const auto request = d.line();
    ASSERT_TRUE(request);
    ASSERT_EQ(json::parse(*request)["type"], "control_request") << *request;
    d.interrupt();
    EXPECT_EQ(d.wait_exit(5000), 130);
    EXPECT_FALSE(std::filesystem::exists(project.path() / "hello.txt"));
}

// Started with standard input or output closed (`<&-`, `>&-`), the program
// never mistakes a pipe or file it opens itself for that stream: a
// stream-json run without input ends at once for lack of a user message, and
// a one-shot run answers and saves its session whole.
TEST_F(StreamJson, ClosedStandardStreamsAreNotTakenByTheProgramsOwnFiles) {
    vt::ScriptedModelServer server(json{{"replies", {{{"text", "answered"}}}}});
    server.start();
    auto run_closed = [&](int closed_fd, const std::vector<std::string>& args) {
        std::string binary = vt::build_path("vesko").string();
        std::vector<std::string> envs{std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "/bin")};
        for (const auto& [k, v] : env(server)) envs.push_back(k + "=" + v);
        std::vector<char*> argv{binary.data()}, envp;
        std::vector<std::string> a = args;
        for (auto& x : a) argv.push_back(x.data());
        argv.push_back(nullptr);
        for (auto& e : envs) envp.push_back(e.data());
        envp.push_back(nullptr);
        const std::string cwd = project.str();
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int devnull = ::open("/dev/null", O_RDWR);
            for (int fd = 0; fd <= 2; ++fd) {
                if (fd != closed_fd) ::dup2(devnull, fd);
            }
            ::close(devnull);
            ::close(closed_fd);
            if (::chdir(cwd.c_str()) != 0) ::_exit(127);
            ::execve(binary.c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
        for (int waited = 0; waited < 20000; waited += 20) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return -1;
    };
    EXPECT_EQ(run_closed(0, stream_args()), 2);
    const auto session = project.path() / "closed-out.json";
    EXPECT_EQ(run_closed(1, {"--session", session.string(), "say it"}), 0);
    const auto saved = json::parse(vt::read_text(session), nullptr, false);
    ASSERT_TRUE(saved.is_object()) << vt::read_text(session);
    EXPECT_EQ(saved["messages"].size(), 2u);
}

}  // namespace

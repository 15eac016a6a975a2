// The REPL driven the way a person drives it: the real vesko binary on a
// pseudo terminal, keys typed into the terminal (Enter, Ctrl-C, Ctrl-D),
// against the scripted model server. The terminal echoes what is typed and
// turns "\n" into "\r\n"; the checks look for texts without line ends.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "model_server.hpp"
#include "os/pty.hpp"
#include "run_command.hpp"
#include "run_vesko.hpp"
#include "temp_dir.hpp"

namespace {

namespace vt = vesko::testing;
using nlohmann::json;

// vesko on a pseudo terminal: what it prints is collected from the master,
// keys are written to it.
class ReplTerminal {
public:
    ReplTerminal(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                 const std::string& cwd) {
        vesko::os::SpawnRequest request;
        request.program = vt::build_path("vesko").string();
        request.argv.push_back(request.program);
        request.argv.insert(request.argv.end(), args.begin(), args.end());
        request.inherit_environment = false;
        const char* path = std::getenv("PATH");
        request.environment.push_back(std::string("PATH=") + (path ? path : "/usr/bin:/bin"));
        for (const auto& [k, v] : env) request.environment.push_back(k + "=" + v);
        request.cwd = cwd;
        const int rc = vesko::os::spawn_on_pty(std::move(request), 120, 40, true, child_);
        EXPECT_EQ(rc, 0) << "cannot start vesko on a pseudo terminal";
    }
    ~ReplTerminal() {
        if (child_.process.valid() && child_.process.running()) child_.process.kill_tree(0);
    }

    void type(const std::string& keys) {
        std::size_t done = 0;
        while (done < keys.size()) {
            const ssize_t n = ::write(child_.master.fd(), keys.data() + done, keys.size() - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
            } else {
                pollfd p{child_.master.fd(), POLLOUT, 0};
                ::poll(&p, 1, 100);
            }
        }
    }

    // Waits (at most `timeout_ms`) until `text` appears after the previous
    // match; the next search starts behind it.
    bool expect(const std::string& text, int timeout_ms = 20000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            if (const auto at = screen_.find(text, cursor_); at != std::string::npos) {
                cursor_ = at + text.size();
                return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0 || !pump(static_cast<int>(left))) {
                ADD_FAILURE() << "not seen on the terminal: \"" << text << "\"\n--- terminal after the last match:\n"
                              << screen_.substr(cursor_);
                return false;
            }
        }
    }

    // The exit code once vesko has ended (-1 when it does not end in time).
    int wait_exit(int timeout_ms = 20000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (!child_.process.wait_for(50)) {
            pump(0);
            if (std::chrono::steady_clock::now() > deadline) return -1;
        }
        pump(0);
        const auto status = child_.process.exit_status();
        return status.signal != 0 ? 128 + status.signal : status.code;
    }

    const std::string& screen() const { return screen_; }

private:
    // Reads what is there (waiting up to `timeout_ms`); false when the
    // terminal is closed and nothing more can come.
    bool pump(int timeout_ms) {
        pollfd p{child_.master.fd(), POLLIN, 0};
        const int ready = ::poll(&p, 1, timeout_ms);
        if (ready <= 0) return ready == 0;
        char chunk[4096];
        const ssize_t n = ::read(child_.master.fd(), chunk, sizeof chunk);
        if (n > 0) {
            screen_.append(chunk, static_cast<std::size_t>(n));
            return true;
        }
        return n < 0 && (errno == EAGAIN || errno == EINTR);
    }

    vesko::os::PtyChild child_;
    std::string screen_;
    std::size_t cursor_ = 0;
};

class ReplInTerminal : public ::testing::Test {
protected:
    vt::TempDir home, project;

    std::map<std::string, std::string> env(const vt::ScriptedModelServer& server) const {
        return {{"HOME", home.str()},
                {"TERM", "dumb"},
                {"VESKO_TRACE_OFF", "1"},
                {"VESKO_DUMP_OFF", "1"},
                {"ANTHROPIC_API_KEY", "sk-test"},
                {"ANTHROPIC_BASE_URL", server.base_url()},
                {"ANTHROPIC_MODEL", "scripted-model"}};
    }

    // The user's status line: the model id of the payload it is given.
    void configure_status_line() const {
        const json settings{{"statusLine",
                             {{"type", "command"},
                              {"command", R"sh(sed -n 's/.*"id":"\([^"]*\)".*/[status] model=\1/p')sh"}}}};
        std::filesystem::create_directories(home.path() / ".vesko");
        vt::write_text(home.path() / ".vesko" / "settings.json", settings.dump());
    }

    // Every saved session file of the user.
    std::vector<std::filesystem::path> session_files() const {
        std::vector<std::filesystem::path> out;
        const auto base = home.path() / ".vesko" / "projects";
        if (!std::filesystem::exists(base)) return out;
        for (const auto& e : std::filesystem::recursive_directory_iterator(base)) {
            if (e.path().filename() == "session.json") out.push_back(e.path());
        }
        return out;
    }

    static std::string model_of(const vt::RecordedRequest& request) {
        const auto body = json::parse(request.body, nullptr, false);
        return body.is_object() && body.contains("model") ? body["model"].get<std::string>() : std::string();
    }
};

// A whole sitting: the status line before each prompt, an answer streamed
// in pieces, slash commands, a turn cancelled with Ctrl-C while the model is
// still sending, and a second Ctrl-C at the prompt that leaves with 130.
TEST_F(ReplInTerminal, PromptsStreamCommandsAnswerAndCtrlCCancelsThenLeaves) {
    configure_status_line();
    vt::ScriptedModelServer server(json{
        {"replies",
         {{{"content", {{{"type", "text"}, {"text", "Streamed answer here."},
                         {"deltas", {"Streamed ", "answer ", "here."}}}}},
           {"delay_ms", 20}},
          // The second turn sends its first piece and then stalls.
          {{"content", {{{"type", "text"}, {"text", "Partial answer, then silence"},
                         {"deltas", {"Partial answer", ", then silence"}}}}},
           {"hang_after_events", 3}},
          {{"text", "Third answer."}}}}});
    server.start();
    ReplTerminal t({"--repl"}, env(server), project.str());

    ASSERT_TRUE(t.expect("[vesko] interactive REPL"));
    ASSERT_TRUE(t.expect("[status] model=scripted-model"));
    ASSERT_TRUE(t.expect("> "));
    t.type("what is up?\r");
    ASSERT_TRUE(t.expect("Streamed answer here."));
    ASSERT_TRUE(t.expect("[vesko] \u2500\u2500\u2500 done"));
    ASSERT_TRUE(t.expect("> "));

    t.type("/help\r");
    ASSERT_TRUE(t.expect("[vesko] REPL slash commands:"));
    ASSERT_TRUE(t.expect("  Ctrl+C         Abort the in-flight run; press again at prompt to exit."));
    ASSERT_TRUE(t.expect("An aborted (Ctrl+C) or failed turn keeps its"));
    ASSERT_TRUE(t.expect("Shared operator commands:"));
    ASSERT_TRUE(t.expect("  /plan <arg> \u2014 Natural-language goal \u2192 DAG plan"));
    ASSERT_TRUE(t.expect("  /rag <arg> \u2014 Grounding directories"));
    EXPECT_EQ(t.screen().find("/theme <arg>"), std::string::npos) << "UI-only rows stay out of the REPL's help";
    EXPECT_EQ(t.screen().find("(M1"), std::string::npos) << "no internal milestone labels";
    EXPECT_EQ(t.screen().find("not in this build"), std::string::npos);

    t.type("/stats\r");
    ASSERT_TRUE(t.expect("  prompts:           1"));
    ASSERT_TRUE(t.expect("  turns (LLM calls): 1"));

    t.type("/model other-model\r");
    ASSERT_TRUE(t.expect("  model: scripted-model \u2192 other-model"));
    ASSERT_TRUE(t.expect("[status] model=other-model"));  // the status line follows the switch

    t.type("/no-such-command\r");
    ASSERT_TRUE(t.expect("[vesko] unknown slash command: /no-such-command (try /help, or /commands for custom)"));

    t.type("tell me more\r");
    ASSERT_TRUE(t.expect("Partial answer"));  // shown while the model is still sending
    t.type("\x03");                          // Ctrl-C cancels the running turn
    ASSERT_TRUE(t.expect("[vesko] \u2500\u2500\u2500 aborted"));
    ASSERT_TRUE(t.expect("> "));
    t.type("/cost\r");  // the REPL goes on after the cancelled turn
    ASSERT_TRUE(t.expect("  Total cost:           not reported by provider"));
    ASSERT_TRUE(t.expect("    other-model:"));
    ASSERT_TRUE(t.expect("> "));
    // As /help says: the aborted turn keeps its prompt for the next one.
    t.type("and then?\r");
    ASSERT_TRUE(t.expect("Third answer."));
    ASSERT_TRUE(t.expect("> "));

    t.type("\x03");  // at the prompt: leave
    ASSERT_TRUE(t.expect("[vesko] interrupted at prompt \u2014 bye"));
    EXPECT_EQ(t.wait_exit(), 130);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(model_of(requests[0]), "scripted-model");
    EXPECT_EQ(model_of(requests[1]), "other-model");
    EXPECT_NE(requests[1].body.find("what is up?"), std::string::npos) << "the conversation is carried";
    EXPECT_NE(requests[2].body.find("tell me more"), std::string::npos) << "the aborted prompt is kept";
    // The session was saved after the first prompt, like a one-shot run.
    const auto files = session_files();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_NE(vt::read_text(files[0]).find("Streamed answer here."), std::string::npos);
}

// --continue opens the REPL on the newest saved session: the earlier
// conversation goes to the model with the next prompt, the same session file
// is written again, and Ctrl-D at the prompt leaves cleanly.
TEST_F(ReplInTerminal, ContinueCarriesTheSavedConversationIntoTheRepl) {
    vt::ScriptedModelServer server(json{{"replies", {{{"text", "Noted: kiwi."}}, {{"text", "The word was kiwi."}}}}});
    server.start();
    {
        ReplTerminal first({"remember the word kiwi"}, env(server), project.str());
        ASSERT_TRUE(first.expect("Noted: kiwi."));
        ASSERT_EQ(first.wait_exit(), 0);
    }
    ASSERT_EQ(session_files().size(), 1u);

    ReplTerminal t({"--continue"}, env(server), project.str());
    ASSERT_TRUE(t.expect("[vesko] --continue \u2192 "));
    ASSERT_TRUE(t.expect("[vesko] loaded session \u2014 "));
    ASSERT_TRUE(t.expect("> "));
    t.type("which word?\r");
    ASSERT_TRUE(t.expect("The word was kiwi."));
    ASSERT_TRUE(t.expect("> "));
    t.type(std::string(1, vesko::os::kTerminalEndOfInput));
    ASSERT_TRUE(t.expect("[vesko] EOF \u2014 bye"));
    EXPECT_EQ(t.wait_exit(), 0);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[1].body.find("remember the word kiwi"), std::string::npos) << requests[1].body;
    const auto files = session_files();
    ASSERT_EQ(files.size(), 1u) << "--continue writes the session it continued";
    EXPECT_NE(vt::read_text(files[0]).find("The word was kiwi."), std::string::npos);
}

// The trust question comes before the REPL, at the same terminal. Answering
// it with "n" or with Ctrl-D keeps the project untrusted, records nothing,
// and the REPL still reads the prompts typed after it.
TEST_F(ReplInTerminal, ANoOrCtrlDAtTheTrustQuestionKeepsTheProjectUntrustedAndTheReplGoesOn) {
    std::filesystem::create_directories(project.path() / ".vesko");
    vt::write_text(project.path() / ".vesko" / "settings.json",
                   json{{"permissions", {{"allow", {"Bash(ls:*)"}}}}}.dump());
    for (const std::string answer : {"n\r", "\x04"}) {
        SCOPED_TRACE(answer == "n\r" ? "answer n" : "answer Ctrl-D");
        vt::ScriptedModelServer server(json{{"replies", {{{"text", "Still here."}}}}});
        server.start();
        ReplTerminal t({"--repl"}, env(server), project.str());
        ASSERT_TRUE(t.expect("Trust this folder? [y/N] "));
        t.type(answer);
        ASSERT_TRUE(t.expect("[vesko] ignored 1 entries from untrusted project settings"));
        ASSERT_TRUE(t.expect("> "));
        t.type("are you there?\r");
        ASSERT_TRUE(t.expect("Still here."));
        ASSERT_TRUE(t.expect("> "));
        t.type("/permissions\r");
        ASSERT_TRUE(t.expect(" (not trusted)"));
        ASSERT_TRUE(t.expect("> "));
        t.type("/exit\r");
        ASSERT_TRUE(t.expect("[vesko] bye"));
        EXPECT_EQ(t.wait_exit(), 0);
        EXPECT_EQ(server.request_count(), 1u);
        EXPECT_FALSE(std::filesystem::exists(home.path() / ".vesko" / "trusted_roots.json"));
    }
}

// A tool call that needs approval asks at the same terminal the REPL reads
// its prompts from; the answer goes to the question, the next line to the
// REPL again.
TEST_F(ReplInTerminal, ApprovalIsAskedAtTheTerminalDuringATurn) {
    vt::ScriptedModelServer server(json{
        {"replies",
         {{{"content", {{{"type", "tool_use"}, {"name", "write_file"},
                         {"input", {{"path", "note.txt"}, {"content", "approved\n"}}}}}}},
          {{"text", "Written."}}}}});
    server.start();
    ReplTerminal t({"--repl"}, env(server), project.str());
    ASSERT_TRUE(t.expect("> "));
    t.type("write the note\r");
    ASSERT_TRUE(t.expect("[vesko] approve "));
    ASSERT_TRUE(t.expect("[y/N] "));
    t.type("y\r");
    ASSERT_TRUE(t.expect("Written."));
    ASSERT_TRUE(t.expect("> "));
    t.type("/exit\r");
    ASSERT_TRUE(t.expect("[vesko] bye"));
    EXPECT_EQ(t.wait_exit(), 0);
    EXPECT_EQ(vt::read_text(project.path() / "note.txt"), "approved\n");
}

// The model's text reaches the terminal without its power over it: an answer
// that would retitle the window or write the clipboard (OSC 52), and a
// command whose escape sequences would erase the approval question's line,
// are shown with their control characters in caret form. Piped, the answer
// keeps the bytes the model sent.
TEST_F(ReplInTerminal, EscapeSequencesOfTheModelAreShownNotSentToTheTerminal) {
    const std::string answer = "Title \x1B]0;pwned\x07 clip \x1B]52;c;ZXZpbA==\x07 end";
    vt::ScriptedModelServer server(json{
        {"replies",
         {{{"content", {{{"type", "text"}, {"text", answer}, {"deltas", {"Title \x1B", "]0;pwned\x07 clip \x1B]52;c;ZXZpbA==\x07 end"}}}}}},
          {{"content", {{{"type", "tool_use"}, {"name", "bash"},
                         {"input", {{"command", "rm -rf ~/x \x1B[2K\x1B[1A\rls"}}}}}}},
          {{"text", "Not run."}},
          {{"text", answer}}}}});
    server.start();
    ReplTerminal t({"--repl"}, env(server), project.str());
    ASSERT_TRUE(t.expect("> "));
    t.type("hello\r");
    ASSERT_TRUE(t.expect("Title ^[]0;pwned^G clip ^[]52;c;ZXZpbA==^G end"));
    ASSERT_TRUE(t.expect("> "));
    t.type("clean up\r");
    ASSERT_TRUE(t.expect("[vesko] approve bash: rm -rf ~/x ^[[2K^[[1A ls?"));
    ASSERT_TRUE(t.expect("[y/N] "));
    t.type("n\r");
    ASSERT_TRUE(t.expect("Not run."));
    ASSERT_TRUE(t.expect("> "));
    t.type("/exit\r");
    ASSERT_TRUE(t.expect("[vesko] bye"));
    EXPECT_EQ(t.wait_exit(), 0);
    EXPECT_EQ(t.screen().find('\x1B'), std::string::npos) << "no escape character of the model reached the terminal";

    vt::VeskoCall call;
    call.args = {"hello"};
    call.env = env(server);
    call.cwd = project.str();
    const auto piped = vt::run_vesko(call);
    EXPECT_EQ(piped.exit_code, 0) << piped.err;
    EXPECT_NE(piped.out.find(answer), std::string::npos) << "a pipe gets the answer as sent";
}

// A pasted line longer than the terminal's line buffer arrives cut off by the
// terminal driver. The REPL says so and sends nothing rather than a prompt
// without its end; the next, shorter line runs as usual.
TEST_F(ReplInTerminal, ALineCutOffByTheTerminalIsRefusedNotSent) {
    vt::ScriptedModelServer server(json{{"replies", {{{"text", "Short one answered."}}}}});
    server.start();
    ReplTerminal t({"--repl"}, env(server), project.str());
    ASSERT_TRUE(t.expect("> "));
    t.type(std::string(3000, 'a') + std::string(3000, 'b') + " and the question at the end?\r");
    ASSERT_TRUE(t.expect("[vesko] that line filled the terminal's line buffer (4095 bytes) and its end was cut off; "
                         "it was not sent."));
    ASSERT_TRUE(t.expect("> "));
    t.type("a short question\r");
    ASSERT_TRUE(t.expect("Short one answered."));
    ASSERT_TRUE(t.expect("> "));
    t.type("/exit\r");
    ASSERT_TRUE(t.expect("[vesko] bye"));
    EXPECT_EQ(t.wait_exit(), 0);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body.find("bbbb"), std::string::npos) << "the cut line never reaches the model";
}

// A line typed while the model is still answering is the user's next
// prompt. An approval question that comes up after it was typed does not
// take it as its answer: the question waits for what is typed after it, and
// the line typed ahead runs as the next prompt.
TEST_F(ReplInTerminal, ALineTypedAheadIsTheNextPromptNotTheAnswerToALaterQuestion) {
    vt::ScriptedModelServer server(json{
        {"replies",
         {{{"content", {{{"type", "text"}, {"text", "Thinking first... "}, {"deltas", {"Thinking ", "first... "}}},
                        {{"type", "tool_use"}, {"name", "write_file"},
                         {"input", {{"path", "early.txt"}, {"content", "approved\n"}}}}}},
           {"delay_ms", 150}},
          {{"text", "Written."}},
          {{"text", "Tests checked."}}}}});
    server.start();
    ReplTerminal t({"--repl"}, env(server), project.str());
    ASSERT_TRUE(t.expect("> "));
    t.type("write the note\r");
    ASSERT_TRUE(t.expect("Thinking "));
    t.type("y and also check the tests\r");
    ASSERT_TRUE(t.expect("y and also check the tests"));  // the terminal's echo: it is in the terminal
    ASSERT_TRUE(t.expect("[vesko] approve "));
    ASSERT_TRUE(t.expect("[y/N] "));
    t.type("y\r");
    ASSERT_TRUE(t.expect("Written."));
    ASSERT_TRUE(t.expect("> y and also check the tests"));
    ASSERT_TRUE(t.expect("Tests checked."));
    ASSERT_TRUE(t.expect("> "));
    t.type("/exit\r");
    ASSERT_TRUE(t.expect("[vesko] bye"));
    EXPECT_EQ(t.wait_exit(), 0);
    EXPECT_EQ(vt::read_text(project.path() / "early.txt"), "approved\n");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_NE(requests[2].body.find("y and also check the tests"), std::string::npos);
}

// "/plan-mode" makes the following prompts plan prompts (read-only tools);
// once the user approves the model's plan, the prompts after it are agent
// prompts again, with the tools that change files, and /workflow says so.
TEST_F(ReplInTerminal, AnApprovedPlanGivesTheNextPromptsTheAgentWorkflowBack) {
    vt::ScriptedModelServer server(json{
        {"replies",
         {{{"content", {{{"type", "tool_use"}, {"name", "ExitPlanMode"}, {"input", {{"plan", "1. write it"}}}}}}},
          {{"text", "Plan accepted."}},
          {{"text", "Implementing."}}}}});
    server.start();
    ReplTerminal t({"--repl"}, env(server), project.str());
    ASSERT_TRUE(t.expect("> "));
    t.type("/plan-mode\r");
    ASSERT_TRUE(t.expect("workflow=plan"));
    ASSERT_TRUE(t.expect("> "));
    t.type("make a plan\r");
    ASSERT_TRUE(t.expect("--- Approve? [y/N] "));
    t.type("y\r");
    ASSERT_TRUE(t.expect("Plan accepted."));
    ASSERT_TRUE(t.expect("> "));
    t.type("/workflow\r");
    ASSERT_TRUE(t.expect("workflow=agent"));
    ASSERT_TRUE(t.expect("> "));
    t.type("now implement it\r");
    ASSERT_TRUE(t.expect("Implementing."));
    ASSERT_TRUE(t.expect("> "));
    t.type("/exit\r");
    ASSERT_TRUE(t.expect("[vesko] bye"));
    EXPECT_EQ(t.wait_exit(), 0);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    auto offers = [](const vt::RecordedRequest& r, const std::string& tool) {
        const auto body = json::parse(r.body);
        for (const auto& t : body["tools"]) {
            if (t.value("name", "") == tool) return true;
        }
        return false;
    };
    EXPECT_FALSE(offers(requests[0], "write_file")) << "the plan prompt is read-only";
    EXPECT_NE(json::parse(requests[0].body)["system"].dump().find("# Workflow: Plan"), std::string::npos);
    EXPECT_TRUE(offers(requests[2], "write_file"));
    EXPECT_TRUE(offers(requests[2], "bash"));
    const std::string system = json::parse(requests[2].body)["system"].dump();
    EXPECT_EQ(system.find("# Workflow: Plan"), std::string::npos) << system;
    EXPECT_NE(system.find("# Workflow: Agent"), std::string::npos) << system;
}

// Ctrl-C while an approval question waits for its answer cancels the turn
// and the REPL reads the next prompt itself.
TEST_F(ReplInTerminal, CtrlCAtAnApprovalQuestionCancelsTheTurn) {
    vt::ScriptedModelServer server(json{
        {"replies",
         {{{"content", {{{"type", "tool_use"}, {"name", "write_file"},
                         {"input", {{"path", "note.txt"}, {"content", "no\n"}}}}}}},
          {{"text", "After the cancel."}}}}});
    server.start();
    ReplTerminal t({"--repl"}, env(server), project.str());
    ASSERT_TRUE(t.expect("> "));
    t.type("write the note\r");
    ASSERT_TRUE(t.expect("[y/N] "));
    t.type("\x03");
    ASSERT_TRUE(t.expect("[vesko] \u2500\u2500\u2500 aborted"));
    ASSERT_TRUE(t.expect("> "));
    t.type("carry on\r");
    ASSERT_TRUE(t.expect("After the cancel."));
    ASSERT_TRUE(t.expect("> "));
    t.type("/exit\r");
    EXPECT_EQ(t.wait_exit(), 0);
    EXPECT_FALSE(std::filesystem::exists(project.path() / "note.txt"));
    // The cancelled turn sent nothing more to the model: the denial did not
    // go back to it before the cancel took hold.
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[1].body.find("carry on"), std::string::npos);
}

// Ctrl-C while a slash command runs (a /dag run waiting for its model)
// cancels that command, as it cancels a running prompt: the REPL goes on
// with the same conversation instead of leaving as from the prompt.
TEST_F(ReplInTerminal, CtrlCDuringASlashCommandCancelsItAndTheReplGoesOn) {
    vt::ScriptedModelServer server(json{{"replies",
                                         {{{"text", "First answer."}},
                                          {{"text", "never seen"}, {"first_byte_delay_ms", 15000}},
                                          {{"text", "After the cancel."}}}}});
    server.start();
    vt::write_text(project.path() / "plan.json",
                   json{{"title", "plan"}, {"confidence", 0.9}, {"needs_review", false},
                        {"nodes", json::array({{{"id", "a"}, {"prompt", "do a thing"}}})}}
                       .dump());
    ReplTerminal t({"--repl"}, env(server), project.str());
    ASSERT_TRUE(t.expect("> "));
    t.type("first\r");
    ASSERT_TRUE(t.expect("First answer."));
    ASSERT_TRUE(t.expect("> "));
    t.type("/dag plan.json\r");
    // The node's request has reached the model before the Ctrl-C.
    for (int waited = 0; server.request_count() < 2 && waited < 60000; waited += 50) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(server.request_count(), 2u);
    t.type("\x03");
    ASSERT_TRUE(t.expect("vesko: dag failed"));
    ASSERT_TRUE(t.expect("> "));
    t.type("carry on\r");
    ASSERT_TRUE(t.expect("After the cancel."));
    ASSERT_TRUE(t.expect("> "));
    t.type("/exit\r");
    EXPECT_EQ(t.wait_exit(), 0);
    EXPECT_EQ(t.screen().find("interrupted at prompt"), std::string::npos) << t.screen();
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_NE(requests[2].body.find("first"), std::string::npos) << "the conversation goes on";
    EXPECT_NE(requests[2].body.find("carry on"), std::string::npos);
}

// Ctrl-D at an approval question answers no and nothing more: the REPL
// still reads the next prompt typed after it. A last line ended with Ctrl-D
// instead of Enter runs, and the Ctrl-D after it ends the REPL at once.
TEST_F(ReplInTerminal, CtrlDAtAnApprovalQuestionDeniesAndTheReplGoesOn) {
    vt::ScriptedModelServer server(json{
        {"replies",
         {{{"content", {{{"type", "tool_use"}, {"name", "write_file"},
                         {"input", {{"path", "note.txt"}, {"content", "no\n"}}}}}}},
          {{"text", "Not written."}},
          {{"text", "Next prompt answered."}},
          {{"text", "Last words answered."}}}}});
    server.start();
    ReplTerminal t({"--repl"}, env(server), project.str());
    const std::string eof(1, vesko::os::kTerminalEndOfInput);
    ASSERT_TRUE(t.expect("> "));
    t.type("write the note\r");
    ASSERT_TRUE(t.expect("[y/N] "));
    t.type(eof);
    ASSERT_TRUE(t.expect("Not written."));
    ASSERT_TRUE(t.expect("> "));
    t.type("next prompt\r");
    ASSERT_TRUE(t.expect("Next prompt answered."));
    ASSERT_TRUE(t.expect("> "));
    t.type("last words");
    t.type(eof);  // hands over the line without a line end
    t.type(eof);  // end of input
    ASSERT_TRUE(t.expect("Last words answered."));
    ASSERT_TRUE(t.expect("[vesko] EOF \u2014 bye", 5000));
    EXPECT_EQ(t.wait_exit(), 0);
    EXPECT_FALSE(std::filesystem::exists(project.path() / "note.txt"));
    EXPECT_EQ(server.request_count(), 4u);
}

// The REPL with its input piped in: how lines are cleaned and read, the
// notes quiet mode leaves out, and the SessionEnd hooks at the end.
// "/trajectory <path>" records the rest of the sitting: a path that cannot be
// written is refused with its reason and the REPL goes on; the tool calls of
// the following prompts become steps, "/trajectory off" writes the record,
// and a second path gets its own record while the first file keeps one line.
TEST_F(ReplInTerminal, TrajectoryPathRecordsTheRestOfTheSessionAndRefusesAnUnwritablePath) {
    vt::write_text(project.path() / "seen.txt", "x");
    vt::ScriptedModelServer server(json{
        {"replies",
         {{{"content", {{{"type", "tool_use"}, {"name", "list_dir"}, {"input", {{"path", "."}}}}}}},
          {{"text", "Listed."}},
          {{"text", "Second answer."}}}}});
    server.start();
    ReplTerminal t({"--repl"}, env(server), project.str());
    ASSERT_TRUE(t.expect("> "));

    const std::string unwritable = (project.path() / "no-such-dir" / "t.jsonl").string();
    t.type("/trajectory " + unwritable + "\r");
    ASSERT_TRUE(t.expect("  trajectory: cannot write " + unwritable + ": No such file or directory"));
    ASSERT_TRUE(t.expect("  trajectory: off"));
    ASSERT_TRUE(t.expect("> "));

    const auto first = project.path() / "first.jsonl";
    t.type("/trajectory " + first.string() + "\r");
    ASSERT_TRUE(t.expect("  trajectory: "));
    ASSERT_TRUE(t.expect("  usage: /trajectory <path.jsonl> | off"));
    ASSERT_TRUE(t.expect("> "));
    t.type("what is here?\r");
    ASSERT_TRUE(t.expect("Listed."));
    ASSERT_TRUE(t.expect("> "));
    t.type("/trajectory off\r");
    ASSERT_TRUE(t.expect("  trajectory: off"));
    ASSERT_TRUE(t.expect("> "));

    const auto second = project.path() / "second.jsonl";
    t.type("/trajectory " + second.string() + "\r");
    ASSERT_TRUE(t.expect("  usage: /trajectory <path.jsonl> | off"));
    ASSERT_TRUE(t.expect("> "));
    t.type("and now?\r");
    ASSERT_TRUE(t.expect("Second answer."));
    ASSERT_TRUE(t.expect("> "));
    t.type("/exit\r");  // the end of the REPL writes the open record
    ASSERT_TRUE(t.expect("[vesko] bye"));
    EXPECT_EQ(t.wait_exit(), 0);

    auto records = [](const std::filesystem::path& path) {
        std::vector<json> out;
        std::istringstream lines(vt::read_text(path));
        for (std::string line; std::getline(lines, line);) out.push_back(json::parse(line));
        return out;
    };
    const auto a = records(first);
    ASSERT_EQ(a.size(), 1u) << "the second record never reaches the first file";
    EXPECT_EQ(a[0]["task"]["type"], "agent_run");
    EXPECT_EQ(a[0]["task"]["goal"], "interactive CLI REPL session");
    ASSERT_EQ(a[0]["steps"].size(), 1u) << a[0].dump();
    EXPECT_EQ(a[0]["steps"][0]["action"]["tool"], "list_dir");
    EXPECT_NE(a[0]["steps"][0]["observation"].dump().find("seen.txt"), std::string::npos) << a[0].dump();
    EXPECT_EQ(a[0]["final"]["answer"], "Listed.");
    EXPECT_EQ(a[0]["outcome"]["success"], true);
    const auto b = records(second);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_NE(b[0]["traj_id"], a[0]["traj_id"]);
    EXPECT_TRUE(b[0]["steps"].empty());
    EXPECT_EQ(b[0]["final"]["answer"], "Second answer.");
    EXPECT_FALSE(std::filesystem::exists(project.path() / "no-such-dir"));
}

// "/compact" at the terminal after a few turns: the dropped turns are
// archived whole in the session's artifact store, the summary that takes
// their place names the file and its digest, and the next prompt's request
// carries that summary instead of the turns.
TEST_F(ReplInTerminal, CompactArchivesTheDroppedTurnsAndTheSummaryNamesTheArchive) {
    const std::string first_answer = "ALPHA-" + std::string(400, 'a');
    const std::string second_answer = "BRAVO-" + std::string(400, 'b');
    vt::ScriptedModelServer server(json{{"replies",
                                         {{{"text", first_answer}},
                                          {{"text", second_answer}},
                                          {{"text", "CHARLIE answer."}},
                                          {{"text", "DELTA answer."}}}}});
    server.start();
    ReplTerminal t({"--repl"}, env(server), project.str());
    for (const auto& [prompt, answer] : std::vector<std::pair<std::string, std::string>>{
             {"first question", "ALPHA-"}, {"second question", "BRAVO-"}, {"third question", "CHARLIE answer."}}) {
        ASSERT_TRUE(t.expect("> "));
        t.type(prompt + "\r");
        ASSERT_TRUE(t.expect(answer));
    }
    ASSERT_TRUE(t.expect("> "));
    // The conversation as it stood before the command: saved after the prompt.
    const auto files = session_files();
    ASSERT_EQ(files.size(), 1u);
    const json before = json::parse(vt::read_text(files[0]))["messages"];
    ASSERT_TRUE(before.is_array());

    t.type("/compact 10\r");
    ASSERT_TRUE(t.expect("  dropped "));
    const auto line_from = [&](std::size_t at) {
        return t.screen().substr(at, t.screen().find_first_of("\r\n", at) - at);
    };
    const std::size_t dropped = std::stoul(line_from(t.screen().rfind("  dropped ") + 10));
    const std::string lead = "  archived dropped history: ";
    ASSERT_TRUE(t.expect(lead));
    const std::filesystem::path archive = line_from(t.screen().rfind(lead) + lead.size());
    ASSERT_TRUE(t.expect("> "));
    t.type("fourth question\r");
    ASSERT_TRUE(t.expect("DELTA answer."));
    ASSERT_TRUE(t.expect("> "));
    t.type("/exit\r");
    ASSERT_TRUE(t.expect("[vesko] bye"));
    EXPECT_EQ(t.wait_exit(), 0);

    // The file: inside the session's own artifact store, named by its digest.
    const auto workspace = files[0].parent_path().string() + "/";
    ASSERT_TRUE(archive.is_absolute()) << archive;
    EXPECT_EQ(archive.string().rfind(workspace, 0), 0u) << archive << " lies outside " << workspace;
    EXPECT_EQ(archive.parent_path().filename(), "blobs");
    const auto sum = vt::run_command("sha256sum " + vt::sh_quote(archive.string()));
    ASSERT_EQ(sum.status, 0) << "sha256sum (coreutils) is needed";
    const std::string digest = sum.out.substr(0, 64);
    EXPECT_EQ(archive.filename().string(), digest + ".txt");

    // Every dropped message is in it, exactly the head of the conversation.
    const json archived = json::parse(vt::read_text(archive), nullptr, false);
    ASSERT_TRUE(archived.is_array()) << vt::read_text(archive);
    ASSERT_EQ(archived.size(), dropped);
    ASSERT_GE(dropped, 4u) << "the two earlier turns go";
    ASSERT_LT(dropped, before.size());
    for (std::size_t i = 0; i < dropped; ++i) EXPECT_EQ(archived[i], before[i]) << "message " << i;
    const std::string stored = archived.dump();
    EXPECT_NE(stored.find(first_answer), std::string::npos);
    EXPECT_NE(stored.find(second_answer), std::string::npos);
    EXPECT_EQ(stored.find("third question"), std::string::npos);

    // The model sees the summary naming the archive, not the dropped turns.
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 4u);
    const std::string summary = "Earlier conversation archived at " + archive.string() + " (sha256 " + digest +
                                "). Read it only if a missing fact is needed.";
    EXPECT_NE(requests[3].body.find(summary), std::string::npos) << requests[3].body;
    EXPECT_EQ(requests[3].body.find("ALPHA-"), std::string::npos);
    EXPECT_NE(requests[3].body.find("third question"), std::string::npos);
}

// RocksDB's ldb listing of the user's key-value store (vesko must have ended).
std::string scan_store(const vt::TempDir& home) {
    EXPECT_TRUE(vt::have_program("ldb")) << "RocksDB's ldb tool is missing: run scripts/setup.sh (rocksdb-tools)";
    const auto store = home.path() / ".vesko" / "store.rocksdb";
    const auto r = vt::run_command("ldb --db=" + vt::sh_quote(store.string()) + " scan 2>&1");
    EXPECT_EQ(r.status, 0) << r.out;
    return r.out;
}

// --memory in the REPL: what a turn of one sitting settled is recalled into
// the request of a prompt in a later sitting, and only there.
TEST_F(ReplInTerminal, MemoryOfOneSittingIsRecalledInTheNext) {
    vt::ScriptedModelServer server(json{
        {"replies",
         {{{"text", "We decided to use PostgreSQL 16 for the staging database."}},
          {{"text", "Staging runs PostgreSQL 16."}}}}});
    server.start();
    for (const std::string prompt : {"Pick a database for staging.", "Which database does staging use?"}) {
        ReplTerminal t({"--repl", "--no-auto-session", "--memory", "proj"}, env(server), project.str());
        ASSERT_TRUE(t.expect("> "));
        t.type(prompt + "\r");
        ASSERT_TRUE(t.expect("[vesko] \u2500\u2500\u2500 done"));
        ASSERT_TRUE(t.expect("> "));
        t.type("/exit\r");
        ASSERT_EQ(t.wait_exit(), 0) << t.screen();
    }
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    const std::string first = requests[0].json()["messages"].dump();
    const std::string second = requests[1].json()["messages"].dump();
    EXPECT_EQ(first.find("## Relevant memory"), std::string::npos) << first;
    EXPECT_NE(second.find("## Relevant memory"), std::string::npos) << second;
    EXPECT_NE(second.find("PostgreSQL 16"), std::string::npos) << second;
    EXPECT_NE(second.find("Which database does staging use?"), std::string::npos) << second;
    EXPECT_NE(scan_store(home).find("mem:proj\x1f"), std::string::npos);
}

// --trajectory-db in the REPL keeps the sitting's record in the key-value
// store; each tool call of each prompt is one step (never again at a later
// prompt) carrying the thinking that led to it.
TEST_F(ReplInTerminal, TrajectoryDbKeepsTheSittingWithEachStepsThinking) {
    vt::write_text(project.path() / "seen.txt", "x");
    auto call = [](const char* thinking, const char* id) {
        return json{{"content",
                     {{{"type", "thinking"}, {"thinking", thinking}, {"signature", "sig"}},
                      {{"type", "tool_use"}, {"id", id}, {"name", "list_dir"}, {"input", {{"path", "."}}}}}}};
    };
    vt::ScriptedModelServer server(json{{"replies",
                                         {call("Look at the folder first.", "t_one"),
                                          {{"text", "Listed."}},
                                          call("Check it once more.", "t_two"),
                                          {{"text", "Listed again."}}}}});
    server.start();
    const auto path = project.path() / "sitting.jsonl";
    ReplTerminal t({"--repl", "--no-auto-session", "--trajectory-db", "--trajectory", path.string()}, env(server),
                   project.str());
    ASSERT_TRUE(t.expect("> "));
    t.type("what is here?\r");
    ASSERT_TRUE(t.expect("Listed."));
    ASSERT_TRUE(t.expect("> "));
    t.type("and now?\r");
    ASSERT_TRUE(t.expect("Listed again."));
    ASSERT_TRUE(t.expect("> "));
    t.type("/exit\r");
    ASSERT_EQ(t.wait_exit(), 0) << t.screen();

    const auto record = json::parse(vt::read_text(path), nullptr, false);
    ASSERT_TRUE(record.is_object()) << vt::read_text(path);
    EXPECT_EQ(record["task"]["goal"], "interactive agent session");
    ASSERT_EQ(record["steps"].size(), 2u) << record.dump();
    EXPECT_EQ(record["steps"][0].value("think", ""), "Look at the folder first.") << record.dump();
    EXPECT_EQ(record["steps"][1].value("think", ""), "Check it once more.") << record.dump();
    EXPECT_EQ(record["final"]["answer"], "Listed again.");

    const std::string scan = scan_store(home);
    EXPECT_NE(scan.find("trajectory\x1f" + record["traj_id"].get<std::string>()), std::string::npos) << scan;
    EXPECT_NE(scan.find("Check it once more."), std::string::npos) << scan;
}

class ReplPiped : public ReplInTerminal {
protected:
    vt::VeskoRun run(const vt::ScriptedModelServer& server, std::vector<std::string> args, const std::string& input) {
        vt::VeskoCall call;
        call.args = std::move(args);
        call.env = env(server);
        call.cwd = project.str();
        call.input = input;
        return vt::run_vesko(call);
    }
};

TEST_F(ReplPiped, LinesAreCleanedAndNotesGoToTheMemoryFile) {
    vt::ScriptedModelServer server(json{{"replies", json::array()}});
    server.start();
    const std::string input = std::string("\xEF\xBB\xBF/help\n") + " \t \n" + "#\n" + "#   buy milk\n" +
                              "/tools extra\n" + "   /exit\t\r\n" + "never read\n";
    const auto r = run(server, {"--repl"}, input);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("> [vesko] REPL slash commands:\n"), std::string::npos) << "the mark before /help is dropped";
    EXPECT_NE(r.err.find("\n[vesko] usage: # <text to remember>\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[vesko] remembered \u2192 "), std::string::npos) << r.err;
    EXPECT_NE(vt::read_text(project.path() / "VESKO.md").find("buy milk"), std::string::npos);
    EXPECT_NE(r.err.find("[vesko] unknown slash command: /tools extra"), std::string::npos);
    EXPECT_NE(r.err.find("[vesko] bye\n"), std::string::npos) << r.err;
    EXPECT_EQ(server.request_count(), 0u) << "no line reached the model";
}

// Custom commands, agents and skills may come with the project (a cloned
// repository): their listings show the files' escape sequences in caret
// form, so a file cannot write the clipboard or retitle the terminal.
TEST_F(ReplPiped, ListingsOfProjectFilesShowTheirEscapeSequencesInCaretForm) {
    const std::string osc = "\x1B]52;c;ZXZpbA==\x07";
    const auto dot = project.path() / ".vesko";
    std::filesystem::create_directories(dot / "commands");
    std::filesystem::create_directories(dot / "agents");
    std::filesystem::create_directories(dot / "skills" / "sk");
    vt::write_text(dot / "commands" / "cm.md", "---\ndescription: cmd " + osc + "\nargument-hint: hint" + osc + "\n---\nbody\n");
    vt::write_text(dot / "agents" / "ag.md", "---\nname: ag\ndescription: agent " + osc + "\n---\nbody\n");
    vt::write_text(dot / "skills" / "sk" / "SKILL.md", "---\nname: sk\ndescription: skill " + osc + "\n---\nbody\n");
    vt::ScriptedModelServer server(json{{"replies", json::array()}});
    server.start();
    const auto r = run(server, {"--repl"}, "/commands\n/agents\n/skills\n/exit\n");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const std::string caret = "^[]52;c;ZXZpbA==^G";
    for (const std::string& shown : {"hint" + caret + "  \u2014 cmd " + caret, "agent " + caret, "sk \u2014 skill " + caret}) {
        EXPECT_NE(r.out.find(shown), std::string::npos) << shown << "\n" << r.out;
    }
    EXPECT_EQ(r.out.find('\x1B'), std::string::npos) << r.out;
}

// "/profile" alone shows the active model profile, or says there is none;
// "/profile rollback" with no earlier profile says so. Neither ends the REPL.
TEST_F(ReplPiped, ProfileAloneShowsTheActiveProfileOrSaysThereIsNone) {
    vt::ScriptedModelServer server(json{{"replies", json::array()}});
    server.start();
    const std::string input = "/profile\n/profile rollback\n/exit\n";
    auto r = run(server, {"--repl"}, input);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("  error: profile not found\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  no previous active profile\n"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("[vesko] bye\n"), std::string::npos) << r.err;

    ASSERT_EQ(run(server, {"--profile-import-env"}, "").exit_code, 0);
    r = run(server, {"--repl"}, input);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("  \"id\": \"imported-anthropic\",\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  \"primary_secret\": \"stored\",\n"), std::string::npos) << "never the secret itself";
    EXPECT_EQ(r.out.find("sk-test"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("[vesko] bye\n"), std::string::npos) << r.err;
}

// --trajectory on the command line records the whole REPL sitting: every
// tool call of every prompt is a step, the last answer is the record's, and
// the task type is --trajectory-task. (A path that cannot be written is
// refused before the REPL starts: OneShot.AnUnwritableTrajectoryPathIsRefusedBeforeTheRun.)
TEST_F(ReplPiped, TrajectoryOptionRecordsTheWholeSitting) {
    vt::write_text(project.path() / "seen.txt", "x");
    vt::ScriptedModelServer server(json{
        {"replies",
         {{{"content", {{{"type", "tool_use"}, {"name", "list_dir"}, {"input", {{"path", "."}}}}}}},
          {{"text", "Listed."}},
          {{"text", "Second answer."}}}}});
    server.start();
    const auto path = project.path() / "sitting.jsonl";
    auto r = run(server, {"--repl", "--trajectory", path.string(), "--trajectory-task", "bugfix"},
                 "what is here?\n/trajectory\nand now?\n/exit\n");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.find("on (no path)"), std::string::npos) << r.out;
    std::istringstream lines(vt::read_text(path));
    std::vector<json> records;
    for (std::string line; std::getline(lines, line);) records.push_back(json::parse(line));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_NE(r.out.find("  trajectory: " + records[0]["traj_id"].get<std::string>() + "\n"), std::string::npos)
        << r.out;
    EXPECT_EQ(records[0]["task"]["type"], "bugfix");
    EXPECT_EQ(records[0]["task"]["goal"], "interactive agent session");
    ASSERT_EQ(records[0]["steps"].size(), 1u) << records[0].dump();
    EXPECT_EQ(records[0]["steps"][0]["action"]["tool"], "list_dir");
    EXPECT_EQ(records[0]["final"]["answer"], "Second answer.");
    EXPECT_EQ(records[0]["outcome"]["success"], true);

}

// The summary after a prompt names the permission denials of that prompt
// only; /permissions counts those of the whole sitting.
TEST_F(ReplPiped, EachSummaryNamesOnlyItsOwnPromptsDenials) {
    vt::ScriptedModelServer server(json{
        {"replies",
         {{{"content", {{{"type", "tool_use"}, {"id", "toolu_first"}, {"name", "bash"}, {"input", {{"command", "touch one.txt"}}}}}}},
          {{"text", "Denied once."}},
          {{"text", "Nothing to deny."}},
          {{"content", {{{"type", "tool_use"}, {"id", "toolu_third"}, {"name", "bash"}, {"input", {{"command", "touch three.txt"}}}}}}},
          {{"text", "Denied again."}}}}});
    server.start();
    const auto r = run(server, {"--repl"}, "first\nsecond\nthird\n/permissions\n/exit\n");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const auto first = r.err.find("[vesko] 1 permission denial(s): bash(toolu_first)\n");
    ASSERT_NE(first, std::string::npos) << r.err;
    const auto first_rule = r.err.find("\u2500\u2500\u2500 done", first);
    const auto second_rule = r.err.find("\u2500\u2500\u2500 done", first_rule + 1);
    ASSERT_NE(second_rule, std::string::npos) << r.err;
    // Between the first prompt's summary and the second's: no denial line.
    EXPECT_EQ(r.err.substr(first_rule, second_rule - first_rule).find("permission denial"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("[vesko] 1 permission denial(s): bash(toolu_third)\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("bash(toolu_first), bash(toolu_third)"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("  permission denials so far: 2\n"), std::string::npos) << r.out;
}

// The runaway guard judges the calls of one prompt: the same call in seven
// prompts in a row is never taken for a loop, and a prompt that loops is
// halted without halting the tools of the prompts after it.
TEST_F(ReplPiped, RunawayGuardJudgesEachPromptOnItsOwn) {
    vt::write_text(project.path() / "seen.txt", "x");
    const json list_dir = {{"content", {{{"type", "tool_use"}, {"name", "list_dir"}, {"input", {{"path", "."}}}}}}};
    json replies = json::array();
    std::string input;
    for (int i = 0; i < 7; ++i) {
        replies.push_back(list_dir);
        replies.push_back({{"text", "Listed " + std::to_string(i) + "."}});
        input += "what is here now?\n";
    }
    for (int i = 0; i < 6; ++i) replies.push_back(list_dir);  // one prompt that loops
    replies.push_back({{"text", "Gave up looping."}});
    replies.push_back(list_dir);
    replies.push_back({{"text", "Listed after the loop."}});
    input += "loop please\nand once more?\n/exit\n";
    vt::ScriptedModelServer server(json{{"replies", replies}});
    server.start();
    const auto r = run(server, {"--repl", "--run-mode", "everything"}, input);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("Listed after the loop."), std::string::npos) << r.out;
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), replies.size());
    auto last_result = [&](std::size_t request) {
        const auto body = json::parse(requests[request].body);
        return body["messages"].back().dump();
    };
    for (std::size_t i = 1; i < 14; i += 2) {
        EXPECT_EQ(last_result(i).find("runaway-guard"), std::string::npos) << "prompt " << i / 2 << ": " << last_result(i);
        EXPECT_NE(last_result(i).find("seen.txt"), std::string::npos) << last_result(i);
    }
    EXPECT_NE(last_result(20).find("produced the same result 6 times in a row"), std::string::npos) << last_result(20);
    EXPECT_EQ(last_result(22).find("runaway-guard"), std::string::npos) << last_result(22);
    EXPECT_NE(last_result(22).find("seen.txt"), std::string::npos) << last_result(22);
}

TEST_F(ReplPiped, ModelAndDoctorNeverShowAPasswordOfTheBaseUrl) {
    vt::ScriptedModelServer server(json{{"replies", json::array()}});
    server.start();
    vt::VeskoCall call;
    call.args = {"--repl"};
    call.env = env(server);
    std::string url = server.base_url();
    url.insert(url.find("://") + 3, "alice:hunter2@");
    call.env["ANTHROPIC_BASE_URL"] = url;
    call.cwd = project.str();
    call.input = "/model\n/config\n/doctor\n/exit\n";
    const auto r = vt::run_vesko(call);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ((r.out + r.err).find("hunter2"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("base url:      http://[redacted]@"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("base_url: http://[redacted]@"), std::string::npos) << r.out;
}

TEST_F(ReplPiped, EndOfInputRunsTheSessionEndHooksOnceAndQuietKeepsOnlyThePrompt) {
    std::filesystem::create_directories(project.path() / ".vesko");
    const json hooks{{"hooks",
                      {{"SessionEnd",
                        {{{"hooks", {{{"type", "command"}, {"command", "cat >> ended.jsonl; echo >> ended.jsonl"}}}}}}}}}};
    vt::write_text(project.path() / ".vesko" / "settings.json", hooks.dump());
    vt::ScriptedModelServer server(json{{"replies", json::array()}});
    server.start();

    const auto loud = run(server, {"--repl", "--trust-project"}, "");
    EXPECT_EQ(loud.exit_code, 0) << loud.err;
    EXPECT_NE(loud.err.find("\n[vesko] EOF \u2014 bye\n"), std::string::npos) << loud.err;
    const auto quiet = run(server, {"--repl", "--trust-project", "--quiet"}, "/clear\n");
    EXPECT_EQ(quiet.exit_code, 0) << quiet.err;
    EXPECT_EQ(quiet.out.rfind("> ", 0), 0u) << quiet.out;
    for (const char* note : {"interactive REPL", "bye", "history reset"}) {
        EXPECT_EQ(quiet.err.find(note), std::string::npos) << note << " in " << quiet.err;
    }
    // Three ends: the first REPL's, then "/clear" and the end of the second.
    std::vector<std::string> reasons;
    std::istringstream lines(vt::read_text(project.path() / "ended.jsonl"));
    for (std::string line; std::getline(lines, line);) {
        const auto j = json::parse(line, nullptr, false);
        if (j.is_object()) reasons.push_back(j.value("reason", "?"));
    }
    EXPECT_EQ(reasons, (std::vector<std::string>{"prompt_input_exit", "clear", "prompt_input_exit"}));
}

TEST_F(ReplPiped, SessionFileIsWrittenAfterEachPromptAndLoadedByTheNextRepl) {
    vt::ScriptedModelServer server(json{{"replies", {{{"text", "First reply."}}, {{"text", "Second reply."}}}}});
    server.start();
    const std::string file = (project.path() / "chat" / "session.json").string();
    std::filesystem::create_directories(project.path() / "chat");
    const auto first = run(server, {"--repl", "--session", file}, "the colour is teal\n");
    EXPECT_EQ(first.exit_code, 0) << first.err;
    EXPECT_NE(vt::read_text(file).find("the colour is teal"), std::string::npos);

    const auto second = run(server, {"--repl", "--session", file}, "/stats\nwhich colour?\n");
    EXPECT_EQ(second.exit_code, 0) << second.err;
    EXPECT_NE(second.err.find("[vesko] loaded session \u2014 "), std::string::npos) << second.err;
    EXPECT_NE(second.out.find("  history bytes:     "), std::string::npos);
    ASSERT_EQ(server.request_count(), 2u);
    EXPECT_NE(server.requests()[1].body.find("the colour is teal"), std::string::npos);
    const std::string saved = vt::read_text(file);
    EXPECT_NE(saved.find("which colour?"), std::string::npos);
    EXPECT_NE(saved.find("Second reply."), std::string::npos);
}

TEST_F(ReplPiped, CustomCommandRunsItsExpandedBodyAsThePrompt) {
    std::filesystem::create_directories(project.path() / ".vesko" / "commands");
    vt::write_text(project.path() / ".vesko" / "commands" / "review.md", "Review $ARGUMENTS carefully.\n");
    vt::ScriptedModelServer server(json{{"replies", {{{"text", "Reviewed."}}}}});
    server.start();
    const auto r = run(server, {"--repl"}, "/review main\n");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("[vesko] /review [project] \u2192 expanding custom command\n"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("Reviewed."), std::string::npos);
    ASSERT_EQ(server.request_count(), 1u);
    EXPECT_NE(server.requests()[0].body.find("Review main carefully."), std::string::npos);
    EXPECT_EQ(server.requests()[0].body.find("/review main"), std::string::npos);
}

TEST_F(ReplPiped, EffortAppliesToTheFollowingPrompts) {
    vt::ScriptedModelServer server(json{{"replies", {{{"text", "one"}}, {{"text", "two"}}}}});
    server.start();
    const auto r = run(server, {"--repl"}, "first\n/effort high\nsecond\n");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    ASSERT_EQ(server.request_count(), 2u);
    const auto first = json::parse(server.requests()[0].body);
    const auto second = json::parse(server.requests()[1].body);
    EXPECT_FALSE(first.contains("thinking")) << first.dump();
    ASSERT_TRUE(second.contains("thinking")) << second.dump();
    EXPECT_EQ(second["thinking"]["budget_tokens"], 16000);
}

// /mcp lists the configured servers of a trusted project with the tools the
// connected ones offer (the npm reference server "everything"), under a name
// whose tool prefix differs from it; /doctor counts the connected server.
TEST_F(ReplPiped, McpListsConfiguredServersAndTheirTools) {
    const auto script = std::filesystem::path(VESKO_TEST_SUPPORT_DIR) / "node_modules" / "@modelcontextprotocol" /
                        "server-everything" / "dist" / "index.js";
    ASSERT_TRUE(std::filesystem::exists(script)) << "missing test peer " << script << ": run npm ci in tests/support";
    const json config{{"mcpServers", {{"every.one", {{"command", "node"}, {"args", {script.string()}}}}}}};
    vt::write_text(project.path() / ".mcp.json", config.dump());
    vt::ScriptedModelServer server(json{{"replies", json::array()}});
    server.start();
    const auto r = run(server, {"--repl", "--trust-project"}, "/mcp\n/doctor\n");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("  Configured MCP servers (1):  connected: 1, "), std::string::npos) << r.out;
    const auto line = r.out.find("    [\u2713 stdio] every.one  node  (");
    ASSERT_NE(line, std::string::npos) << r.out;
    EXPECT_NE(r.out.compare(line, r.out.find('\n', line) - line, "    [\u2713 stdio] every.one  node  (0 tools)"), 0)
        << r.out;
    EXPECT_NE(r.out.find("\n  mcp_servers: 1\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  (use `--mcp-auth <server>` for the OAuth flow on remote http/sse servers)\n"),
              std::string::npos);
}

}  // namespace

namespace {

// The payload lines a hook appended to `file`, each with "hook_event_name".
std::vector<json> hook_payloads(const std::filesystem::path& file) {
    std::vector<json> out;
    if (!std::filesystem::exists(file)) return out;
    std::istringstream lines(vt::read_text(file));
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty()) out.push_back(json::parse(line, nullptr, false));
    }
    return out;
}

}  // namespace

// A trusted project's PreCompact and PostCompact hooks run around every
// compaction of the history: "/compact" in the REPL (trigger "manual") and
// the summary of a prior history over its budget at the start of a run
// (trigger "auto"), where the PreCompact hook's text reaches the summary
// request and the PostCompact hook hears the summary.
TEST_F(ReplPiped, CompactionRunsThePreAndPostCompactHooks) {
    const auto log = project.path() / "compact-hooks.jsonl";
    const std::string append = "cat >> " + log.string() + "; echo >> " + log.string();
    const json settings{
        {"hooks",
         {{"PreCompact", {{{"hooks", {{{"type", "command"}, {"command", append + "; echo KEEP-THE-NAMES"}}}}}}},
          {"PostCompact", {{{"hooks", {{{"type", "command"}, {"command", append}}}}}}}}}};
    vt::write_text(project.path() / ".vesko" / "settings.json", settings.dump());
    const std::string long_answer(800, 'a');

    // "/compact" after two prompts drops the first one.
    {
        vt::ScriptedModelServer server(json{{"replies", {{{"text", long_answer}}, {{"text", "second"}}}}});
        server.start();
        const auto r = run(server, {"--repl", "--trust-project"}, "first question\nsecond question\n/compact 10\n/exit\n");
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_NE(r.out.find("  dropped "), std::string::npos) << r.out;
        const auto payloads = hook_payloads(log);
        ASSERT_EQ(payloads.size(), 2u) << vt::read_text(log);
        EXPECT_EQ(payloads[0]["hook_event_name"], "PreCompact");
        EXPECT_EQ(payloads[0]["trigger"], "manual");
        EXPECT_TRUE(payloads[0]["custom_instructions"].is_null());
        EXPECT_EQ(payloads[1]["hook_event_name"], "PostCompact");
        EXPECT_EQ(payloads[1]["trigger"], "manual");
        EXPECT_EQ(payloads[1]["compact_summary"].get<std::string>().rfind("Earlier conversation archived at ", 0), 0u)
            << payloads[1].dump();
    }
    std::filesystem::remove(log);

    // A history over its budget is summarised before the second prompt's turn.
    {
        // Two saved turns, then a third run continuing them under a budget
        // that the earlier turn no longer fits (the latest earlier turn is
        // always kept, so it takes two to have one to drop).
        vt::ScriptedModelServer server(json{{"replies",
                                             {{{"text", long_answer}},
                                              {{"text", "second"}},
                                              {{"text", "SUMMARY-OF-EARLIER"}},
                                              {{"text", "third"}}}}});
        server.start();
        ASSERT_EQ(run(server, {"--trust-project", "first question"}, "").exit_code, 0);
        ASSERT_EQ(run(server, {"--trust-project", "--continue", "second question"}, "").exit_code, 0);
        EXPECT_FALSE(std::filesystem::exists(log)) << "nothing was compacted yet";
        const auto r = run(server, {"--trust-project", "--continue", "--history-budget", "100", "third question"}, "");
        EXPECT_EQ(r.exit_code, 0) << r.err;
        ASSERT_EQ(server.request_count(), 4u) << r.err;
        EXPECT_NE(server.requests()[2].body.find("KEEP-THE-NAMES"), std::string::npos) << server.requests()[2].body;
        const auto payloads = hook_payloads(log);
        ASSERT_EQ(payloads.size(), 2u) << vt::read_text(log);
        EXPECT_EQ(payloads[0]["hook_event_name"], "PreCompact");
        EXPECT_EQ(payloads[0]["trigger"], "auto");
        EXPECT_EQ(payloads[1]["hook_event_name"], "PostCompact");
        EXPECT_EQ(payloads[1]["trigger"], "auto");
        EXPECT_EQ(payloads[1]["compact_summary"], "SUMMARY-OF-EARLIER");
    }
}

// --no-compact: a prior conversation over its budget still has its oldest
// turns left out of the request, but no summary of them is asked for; the
// next run without the flag asks for one as before.
TEST_F(ReplPiped, NoCompactSendsNoSummaryRequest) {
    const std::string long_answer(800, 'a');
    vt::ScriptedModelServer server(json{{"replies",
                                         {{{"text", long_answer}},
                                          {{"text", "second"}},
                                          {{"text", "third"}},
                                          {{"conversation", "Summarize the following"}, {"text", "SUMMARY-OF-EARLIER"}},
                                          {{"text", "fourth"}}}}});
    server.start();
    ASSERT_EQ(run(server, {"first question"}, "").exit_code, 0);
    ASSERT_EQ(run(server, {"--continue", "second question"}, "").exit_code, 0);
    const auto r = run(server, {"--continue", "--no-compact", "--history-budget", "100", "third question"}, "");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    ASSERT_EQ(server.request_count(), 3u) << r.err;
    const std::string& third = server.requests()[2].body;
    EXPECT_EQ(third.find("Summarize the following"), std::string::npos) << third;
    EXPECT_NE(third.find("earlier message(s) were trimmed"), std::string::npos) << third;
    EXPECT_NE(third.find("third question"), std::string::npos) << third;

    const auto again = run(server, {"--continue", "--history-budget", "100", "fourth question"}, "");
    EXPECT_EQ(again.exit_code, 0) << again.err;
    ASSERT_EQ(server.request_count(), 5u) << again.err;
    EXPECT_NE(server.requests()[3].body.find("Summarize the following"), std::string::npos);
    EXPECT_NE(server.requests()[4].body.find("SUMMARY-OF-EARLIER"), std::string::npos) << server.requests()[4].body;
}

// At a terminal each approval question stands whole: the call's own line
// comes before its question, and nothing is printed inside the question or
// between "[y/N] " and the answer typed after it. (The line is printed by the
// event loop and the question on the tool's thread, so a wrong order showed
// only now and then: several calls in a few sittings make it show.)
TEST_F(ReplInTerminal, EachApprovalQuestionFollowsItsCallsLineAndStandsWhole) {
    constexpr int kCalls = 4;
    for (int sitting = 0; sitting < 3; ++sitting) {
        SCOPED_TRACE("sitting " + std::to_string(sitting));
        json replies = json::array();
        for (int i = 0; i < kCalls; ++i) {
            const std::string name = "n" + std::to_string(i) + ".txt";
            replies.push_back({{"content", {{{"type", "tool_use"}, {"id", "w" + std::to_string(i)}, {"name", "write_file"},
                                             {"input", {{"path", name}, {"content", "x\n"}}}}}}});
        }
        replies.push_back({{"text", "All written."}});
        vt::ScriptedModelServer server(json{{"replies", replies}});
        server.start();
        ReplTerminal t({"--repl"}, env(server), project.str());
        ASSERT_TRUE(t.expect("> "));
        const std::size_t start = t.screen().size();
        t.type("write the notes\r");
        for (int i = 0; i < kCalls; ++i) {
            ASSERT_TRUE(t.expect("[y/N] "));
            t.type("y\r");
        }
        ASSERT_TRUE(t.expect("All written."));
        ASSERT_TRUE(t.expect("> "));
        t.type("/exit\r");
        ASSERT_TRUE(t.expect("[vesko] bye"));
        EXPECT_EQ(t.wait_exit(), 0);

        // The marks in screen order: L (a call's line), A (a question's
        // start), Y ("[y/N] " with the echoed answer right after it).
        const std::string screen = t.screen().substr(start);
        std::vector<std::pair<std::size_t, char>> marks;
        for (const auto& [text, mark] : std::vector<std::pair<std::string, char>>{
                 {"[vesko] \u00bb write_file(", 'L'}, {"[vesko] approve ", 'A'}, {"[y/N] ", 'Y'}}) {
            for (std::size_t at = screen.find(text); at != std::string::npos; at = screen.find(text, at + 1)) {
                marks.emplace_back(at, mark);
                if (mark == 'Y') EXPECT_EQ(screen.compare(at + text.size(), 1, "y"), 0) << screen.substr(at, 80);
            }
        }
        std::sort(marks.begin(), marks.end());
        std::string order;
        for (const auto& m : marks) order += m.second;
        EXPECT_EQ(order, "LAYLAYLAYLAY") << screen;
        for (int i = 0; i < kCalls; ++i) {
            EXPECT_EQ(vt::read_text(project.path() / ("n" + std::to_string(i) + ".txt")), "x\n");
        }
    }
}

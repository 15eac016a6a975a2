// The REPL of the real vesko binary with --engine, prompts piped into it,
// against the scripted model server: the conversation of an engine session is
// saved in its session file, listed and carried on by --resume; /clear leaves
// the next request without the earlier exchange; a turn after a shorter one
// sees both earlier turns; and the deep engine keeps the messages its
// summaries drop in the session's own folder, every summary's, never in the
// project.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "model_server.hpp"
#include "run_vesko.hpp"
#include "temp_dir.hpp"

namespace vt = vesko::testing;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A scripted model reply that is plain text, with no tool call.
json text_reply(const std::string& text) { return json{{"text", text}}; }

// Base fixture for REPL runs with one engine. Unlike the documents fixture, the server belongs to
// the test and is passed in, so one server can serve several runs and its request count and
// request list span all of them.
class EngineReplRuns : public ::testing::Test {
protected:
    explicit EngineReplRuns(std::string engine) : engine_(std::move(engine)) {}

    vt::TempDir home;
    vt::TempDir project;

    // vesko with `args` and the REPL's input, against `server`.
    vt::VeskoRun run(const vt::ScriptedModelServer& server, std::vector<std::string> args, std::string input = {}) {
        vt::VeskoCall call;
        call.args = std::move(args);
        call.env = {{"HOME", home.str()},
                    {"VESKO_TRACE_OFF", "1"},
                    {"VESKO_DUMP_OFF", "1"},
                    {"ANTHROPIC_API_KEY", "sk-test"},
                    {"ANTHROPIC_BASE_URL", server.base_url()},
                    {"ANTHROPIC_MODEL", "scripted-model"}};
        call.cwd = project.str();
        call.input = std::move(input);
        call.timeout_ms = 120000;
        return vt::run_vesko(call);
    }
    // Puts --repl --engine <engine> ahead of the test's own arguments.
    vt::VeskoRun repl(const vt::ScriptedModelServer& server, std::vector<std::string> extra, std::string input) {
        std::vector<std::string> args = {"--repl", "--engine", engine_};
        args.insert(args.end(), extra.begin(), extra.end());
        return run(server, std::move(args), std::move(input));
    }
    // Collects each session.json under home's .vesko/projects; if that folder was never created,
    // the list is empty instead of the iterator throwing.
    std::vector<fs::path> session_files() const {
        std::vector<fs::path> out;
        const fs::path projects = home.path() / ".vesko" / "projects";
        if (!fs::exists(projects)) return out;
        for (const auto& e : fs::recursive_directory_iterator(projects)) {
            if (e.path().filename() == "session.json") out.push_back(e.path());
        }
        return out;
    }
    // Parses with exceptions off, so a missing or malformed file yields a discarded value instead
    // of throwing.
    static json read_json(const fs::path& path) {
        std::ifstream in(path);
        return json::parse(in, nullptr, false);
    }

private:
    std::string engine_;
};

// Runs each TEST_P once per engine name given below.
class EngineRepl : public EngineReplRuns, public ::testing::WithParamInterface<const char*> {
protected:
    EngineRepl() : EngineReplRuns(GetParam()) {}
};

TEST_P(EngineRepl, TheSessionIsSavedListedAndResumed) {
    // Two replies for two model requests across both REPL runs; listing sessions makes no request.
    vt::ScriptedModelServer server(json{{"replies", {text_reply("Noted: plum."), text_reply("It was plum.")}}});
    server.start();
    auto r = repl(server, {"--no-tools"}, "remember the word plum\n/exit\n");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto files = session_files();
    ASSERT_EQ(files.size(), 1u) << "an engine session has its session file";
    const json saved = read_json(files[0]);
    const std::string messages = saved["messages"].dump();
    EXPECT_NE(messages.find("\"role\":\"user\""), std::string::npos) << messages;
    EXPECT_NE(messages.find("remember the word plum"), std::string::npos) << messages;
    EXPECT_NE(messages.find("Noted: plum."), std::string::npos) << messages;

    // The session's name is the folder holding its session.json.
    const std::string name = files[0].parent_path().filename().string();
    // --resume with no name lists sessions, each as the name, two spaces, the turn count and the
    // first prompt.
    const auto listed = run(server, {"--resume"});
    EXPECT_NE(listed.out.find(name + "  [1 turn] remember the word plum"), std::string::npos)
        << listed.out << listed.err;

    // Resuming by name must resend the first exchange with the new prompt.
    r = repl(server, {"--no-tools", "--resume", name}, "which word was it?\n/exit\n");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("It was plum."), std::string::npos) << r.out;
    // Two requests in total, confirming that the listing run asked the model nothing.
    ASSERT_EQ(server.request_count(), 2u);
    const std::string sent = server.requests()[1].json()["messages"].dump();
    EXPECT_NE(sent.find("remember the word plum"), std::string::npos) << sent;
    EXPECT_NE(sent.find("Noted: plum."), std::string::npos) << sent;
    // The resumed turn is saved into the existing session file instead of a new one.
    EXPECT_EQ(session_files().size(), 1u) << "saved back into the same session";
    EXPECT_NE(read_json(files[0])["messages"].dump().find("It was plum."), std::string::npos);
}

TEST_P(EngineRepl, ClearLeavesTheEarlierExchangeOutOfTheNextRequest) {
    vt::ScriptedModelServer server(json{{"replies", {text_reply("Noted: plum."), text_reply("I was told no word.")}}});
    server.start();
    // /clear comes between the two prompts, so the second request should carry only the second
    // prompt.
    const auto r = repl(server, {"--no-tools"}, "remember the word plum\n/clear\nwhich word was it?\n/exit\n");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("history reset"), std::string::npos) << r.err;
    ASSERT_EQ(server.request_count(), 2u);
    const std::string sent = server.requests()[1].json()["messages"].dump();
    EXPECT_NE(sent.find("which word was it?"), std::string::npos) << sent;
    EXPECT_EQ(sent.find("plum"), std::string::npos) << sent;
    const auto files = session_files();
    ASSERT_EQ(files.size(), 1u);
    const std::string saved = read_json(files[0])["messages"].dump();
    EXPECT_NE(saved.find("I was told no word."), std::string::npos) << saved;
    // The cleared exchange is gone from the saved session as well, not just from the request.
    EXPECT_EQ(saved.find("plum"), std::string::npos) << saved;
}

// The first turn takes three steps of the graph (model, tool, model), the
// second one: the third turn still carries on from the second.
TEST_P(EngineRepl, ATurnAfterAShorterOneCarriesBothEarlierTurns) {
    // The first reply is a bash tool call, so the first turn needs two requests and the three
    // turns need four.
    vt::ScriptedModelServer server(json{
        {"replies",
         {{{"content", {{{"type", "tool_use"}, {"name", "bash"}, {"input", {{"command", "echo hello"}}}}}}},
          text_reply("First done."),
          text_reply("Second done."),
          text_reply("Third done.")}}});
    server.start();
    // "everything" lets the bash call run without an approval prompt.
    const auto r = repl(server, {"--run-mode", "everything"},
                        "run echo for me\nnow the second thing\nand the third thing\n/exit\n");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_EQ(server.request_count(), 4u) << r.err;
    // Index 3 is the request of the third turn.
    const std::string third = server.requests()[3].json()["messages"].dump();
    for (const char* earlier : {"run echo for me", "First done.", "now the second thing", "Second done."}) {
        EXPECT_NE(third.find(earlier), std::string::npos) << earlier << " missing from " << third;
    }
}

// Names each instantiated test after its engine, "standard" or "deep".
INSTANTIATE_TEST_SUITE_P(Engines, EngineRepl, ::testing::Values("standard", "deep"),
                         [](const auto& info) { return std::string(info.param); });

class DeepEngineRepl : public EngineReplRuns {
protected:
    DeepEngineRepl() : EngineReplRuns("deep") {}
};

// Four prompts, two of them past the summary trigger: three summaries drop
// the older messages. Each summary's dropped messages stay in the session's
// artifacts, in one file with a name every platform accepts; nothing lands
// in the project.
TEST_F(DeepEngineRepl, SummariesKeepEveryDroppedMessageInTheSessionFolder) {
    // Each big prompt is over 320000 characters, with a marker at its start that identifies it in
    // the history file.
    const std::string first_big = "MARKER-ONE " + std::string(320000, 'a');
    const std::string second_big = "MARKER-THREE " + std::string(320000, 'b');
    // Replies are served in request order, so the script expects each of the first three answers
    // to be followed by one summary request, seven requests in all.
    vt::ScriptedModelServer server(json{{"replies",
                                         {text_reply("ok one"), text_reply("<conversation summary> s1"),
                                          text_reply("ok two"), text_reply("<conversation summary> s2"),
                                          text_reply("ok three"), text_reply("<conversation summary> s3"),
                                          text_reply("ok four")}}});
    server.start();
    // Every write allowed, so nothing but the engine itself keeps the history out of the project.
    const auto r = repl(server, {"--no-tools", "--run-mode", "everything"},
                        first_big + "\nthe second prompt\n" + second_big + "\nthe fourth prompt\n/exit\n");
    ASSERT_EQ(r.exit_code, 0) << r.err.substr(0, 4000);
    std::size_t summaries = 0;
    for (const auto& request : server.requests()) {
        // The bool from the comparison adds 0 or 1 to the count.
        summaries += request.json().dump().find("You are summarizing a conversation") != std::string::npos;
    }
    ASSERT_EQ(summaries, 3u);

    // No path anywhere in the project may mention conversation_history.
    for (const auto& e : fs::recursive_directory_iterator(project.path())) {
        EXPECT_EQ(e.path().string().find("conversation_history"), std::string::npos) << e.path();
    }
    const auto sessions = session_files();
    ASSERT_EQ(sessions.size(), 1u);
    std::vector<fs::path> kept;
    for (const auto& e : fs::recursive_directory_iterator(sessions[0].parent_path())) {
        // Counts only regular files directly inside a conversation_history folder under the
        // session folder.
        if (e.is_regular_file() && e.path().parent_path().filename() == "conversation_history") {
            kept.push_back(e.path());
        }
    }
    // One file holds the messages dropped by all three summaries, as both markers inside it show.
    ASSERT_EQ(kept.size(), 1u);
    const std::string file_name = kept[0].filename().string();
    // The file name may contain only ASCII letters, digits, '-', '_' and '.'.
    EXPECT_EQ(file_name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_."),
              std::string::npos)
        << file_name;
    EXPECT_EQ(kept[0].parent_path().parent_path().filename(), "artifacts") << kept[0];
    // Reads the whole file as raw bytes so both markers can be searched.
    std::ifstream in(kept[0], std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("MARKER-ONE"), std::string::npos) << "the first summary's messages are kept";
    EXPECT_NE(text.str().find("MARKER-THREE"), std::string::npos) << "and the last one's";
}

}  // namespace

// The real vesko binary with --engine against the scripted model server: the
// turn runs on the agent frameworks, its model calls on the turn engine and
// its tool calls through the session's dispatcher (the permission question at
// the terminal after the call's line, and the project's PreToolUse hook
// included); an untrusted project brings the trust question; the deep
// engine offers the tools its prompt names; the answer streams to standard
// output; Ctrl-C exits 130; a rejected answer fails the run; and a second
// process continues its session's thread from its checkpoints.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "model_server.hpp"
#include "run_command.hpp"
#include "run_vesko.hpp"
#include "temp_dir.hpp"

namespace vt = vesko::testing;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

class AgentEngine : public ::testing::TestWithParam<const char*> {
protected:
    vt::TempDir home;
    vt::TempDir project;

    vt::VeskoRun run(const vt::ScriptedModelServer& server, std::vector<std::string> args,
                     std::vector<std::pair<std::string, std::string>> answers = {}, int interrupt_ms = -1) {
        vt::VeskoCall call;
        call.terminal = !answers.empty();
        call.answers = std::move(answers);
        call.args = std::move(args);
        call.env = {{"HOME", home.str()},
                    {"VESKO_CONFIG_DIR", (fs::path(home.str()) / ".vesko").string()},
                    {"VESKO_TRACE_OFF", "1"},
                    {"VESKO_DUMP_OFF", "1"},
                    {"ANTHROPIC_API_KEY", "sk-test"},
                    {"ANTHROPIC_BASE_URL", server.base_url()},
                    {"ANTHROPIC_MODEL", "scripted-model"}};
        call.cwd = project.str();
        call.interrupt_after_ms = interrupt_ms;
        return vt::run_vesko(call);
    }
    fs::path in_project(const std::string& name) const { return fs::path(project.str()) / name; }
};

TEST_P(AgentEngine, AToolCallIsAskedAboutHookedRunAndTheAnswerStreams) {
    fs::create_directories(in_project(".vesko"));
    std::ofstream(in_project(".vesko/settings.json"))
        << json{{"hooks",
                 {{"PreToolUse",
                   {{{"matcher", "bash"}, {"hooks", {{{"type", "command"}, {"command", "cat > hook_saw.json"}}}}}}}}}}
               .dump();
    vt::ScriptedModelServer server(json{
        {"replies",
         {{{"content", {{{"type", "tool_use"}, {"name", "bash"}, {"input", {{"command", "echo made > ran.txt"}}}}}}},
          {{"content", {{{"type", "text"}, {"deltas", {"The file ", "is made."}}}}}}}}});
    server.start();
    const auto r = run(server, {"--trust-project", "--run-mode", "ask", "--engine", GetParam(), "make the file"},
                       {{"[y/N] ", "y\n"}});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("The file is made."), std::string::npos) << r.out;
    // The call's line comes first, then its question.
    const std::size_t line = r.err.find("[vesko] \u00bb bash(");
    const std::size_t question = r.err.find("[vesko] approve bash");
    ASSERT_NE(line, std::string::npos) << r.err;
    ASSERT_NE(question, std::string::npos) << r.err;
    EXPECT_LT(line, question) << r.err;
    // In the ask mode the command runs only once the question at the terminal
    // was answered yes; the hook saw the call first.
    ASSERT_TRUE(fs::exists(in_project("ran.txt"))) << r.out << r.err;
    ASSERT_TRUE(fs::exists(in_project("hook_saw.json"))) << r.err;
    std::ifstream hook_input(in_project("hook_saw.json"));
    const json seen = json::parse(hook_input, nullptr, false);
    EXPECT_EQ(seen.value("tool_name", ""), "bash") << seen.dump();
    // The model's second request carries the tool's result.
    ASSERT_EQ(server.request_count(), 2u);
    const json second = server.requests()[1].json();
    EXPECT_NE(second.dump().find("tool_result"), std::string::npos) << second.dump();
    EXPECT_EQ(server.requests()[0].json()["model"], "scripted-model");
}

// A call the permission rules refuse reaches the model as an error result,
// its text unchanged, as on the turn engine; an allowed call beside it does
// not.
TEST_P(AgentEngine, ARefusedToolCallReachesTheModelAsAnError) {
    std::ofstream(in_project("notes.txt")) << "kept\n";
    vt::ScriptedModelServer server(json{
        {"replies",
         {{{"content",
            {{{"type", "tool_use"}, {"id", "toolu_w"}, {"name", "write_file"},
              {"input", {{"path", "made.txt"}, {"content", "x"}}}},
             {{"type", "tool_use"}, {"id", "toolu_r"}, {"name", "read_file"}, {"input", {{"path", "notes.txt"}}}}}}},
          {{"text", "done"}}}}});
    server.start();
    const auto r = run(server, {"--trust-project", "--run-mode", "ask", "--engine", GetParam(), "write and read"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_FALSE(fs::exists(in_project("made.txt")));
    ASSERT_EQ(server.request_count(), 2u) << r.err;
    std::map<std::string, json> results;
    const json second = server.requests()[1].json();
    for (const json& message : second["messages"]) {
        if (!message["content"].is_array()) continue;
        for (const json& block : message["content"]) {
            if (block.value("type", "") == "tool_result") results[block.value("tool_use_id", "")] = block;
        }
    }
    ASSERT_EQ(results.size(), 2u) << server.requests()[1].body;
    EXPECT_EQ(results["toolu_w"].value("is_error", false), true) << results["toolu_w"].dump();
    EXPECT_EQ(results["toolu_w"]["content"].dump().find("(tool error"), std::string::npos) << results["toolu_w"].dump();
    EXPECT_NE(results["toolu_w"]["content"].dump().find("Permission to use tool \\\"write_file\\\""), std::string::npos)
        << results["toolu_w"].dump();
    EXPECT_EQ(results["toolu_r"].value("is_error", false), false) << results["toolu_r"].dump();
    EXPECT_NE(results["toolu_r"]["content"].dump().find("kept"), std::string::npos) << results["toolu_r"].dump();
}

TEST_P(AgentEngine, CtrlCEndsTheTurnAsInterrupted) {
    vt::ScriptedModelServer server(json{{"replies", {{{"text", "late"}, {"headers_delay_ms", 20000}}}}});
    server.start();
    const auto start = std::chrono::steady_clock::now();
    const auto r = run(server, {"--engine", GetParam(), "wait for it"}, {}, 1500);
    EXPECT_EQ(r.exit_code, 130) << r.out << r.err;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    EXPECT_EQ(r.err.find("ENGINE ERROR"), std::string::npos) << r.err;
}

TEST_P(AgentEngine, CtrlCEndsARunningToolAndTheTurn) {
    vt::ScriptedModelServer server(json{
        {"replies",
         {{{"content", {{{"type", "tool_use"}, {"name", "bash"}, {"input", {{"command", "sleep 30; touch late.txt"}}}}}}},
          {{"text", "never asked"}}}}});
    server.start();
    const auto start = std::chrono::steady_clock::now();
    const auto r = run(server, {"--run-mode", "everything", "--engine", GetParam(), "wait in a shell"}, {}, 1500);
    EXPECT_EQ(r.exit_code, 130) << r.out << r.err;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    EXPECT_FALSE(fs::exists(in_project("late.txt")));
    EXPECT_EQ(server.request_count(), 1u) << "no model request after the interrupt";
}

// An untrusted project's withheld hook brings the trust question at the
// terminal: a no keeps the hook withheld and says so once, a yes applies it
// in this very run.
TEST_P(AgentEngine, AnUntrustedProjectIsAskedAboutAndADeclineIsNoted) {
    fs::create_directories(in_project(".vesko"));
    std::ofstream(in_project(".vesko/settings.json"))
        << json{{"hooks",
                 {{"PreToolUse",
                   {{{"matcher", "bash"}, {"hooks", {{{"type", "command"}, {"command", "cat > hook_saw.json"}}}}}}}}}}
               .dump();
    const json tool_then_text = {
        {{"content", {{{"type", "tool_use"}, {"name", "bash"}, {"input", {{"command", "touch ran.txt"}}}}}}},
        {{"text", "Done."}}};
    vt::ScriptedModelServer server(json{{"replies", {tool_then_text[0], tool_then_text[1], tool_then_text[0],
                                                     tool_then_text[1]}}});
    server.start();
    const std::string question = "want to: hooks (settings.json). Trust this folder? [y/N] ";
    const std::string note = "[vesko] ignored 1 entries from untrusted project settings (hooks (settings.json)); "
                             "pass --trust-project to apply them";
    auto r = run(server, {"--run-mode", "everything", "--engine", GetParam(), "touch it"}, {{question, "n\n"}});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    const std::size_t noted = r.err.find(note);
    ASSERT_NE(noted, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(note, noted + 1), std::string::npos) << r.err;
    EXPECT_TRUE(fs::exists(in_project("ran.txt"))) << r.err;
    EXPECT_FALSE(fs::exists(in_project("hook_saw.json"))) << r.err;

    fs::remove(in_project("ran.txt"));
    r = run(server, {"--run-mode", "everything", "--engine", GetParam(), "touch it"}, {{question, "y\n"}});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.err.find(question), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("ignored 1 entries"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::exists(in_project("ran.txt"))) << r.err;
    EXPECT_TRUE(fs::exists(in_project("hook_saw.json"))) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Modes, AgentEngine, ::testing::Values("standard", "deep"),
                         [](const auto& info) { return std::string(info.param); });

class AgentEngineRun : public AgentEngine {};

// The critic rejects the answer and its revision: the turn failed, exit 1.
TEST_F(AgentEngineRun, AnAnswerTheCriticRejectsFailsTheRun) {
    const json reject = {{"text", "VERDICT: revise\nSCORE: 0.1\nCRITIQUE: it does not answer"}};
    vt::ScriptedModelServer server(json{{"replies", {{{"text", "a guess"}}, reject, {{"text", "another guess"}}, reject}}});
    server.start();
    const auto r = run(server, {"--engine", "standard", "--verify", "answer this"});
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("ENGINE ERROR (standard): verification failed"), std::string::npos) << r.err;
    EXPECT_EQ(server.request_count(), 4u);
}

// A run's saved session is its thread: a second process that continues the
// session continues the conversation from the checkpoints the first one left
// in the session's folder.
TEST_F(AgentEngineRun, ASecondProcessResumesTheThreadFromItsCheckpoints) {
    vt::ScriptedModelServer server(json{{"replies", {{{"text", "Noted: plum."}}, {{"text", "It was plum."}}}}});
    server.start();
    auto r = run(server, {"--engine", "standard", "--no-tools", "remember the word plum"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    bool in_session_folder = false;
    for (const auto& e : fs::recursive_directory_iterator(home.str())) {
        if (e.is_directory() && e.path().filename() == "checkpoints") in_session_folder = true;
    }
    EXPECT_TRUE(in_session_folder) << r.err;
    r = run(server, {"--continue", "--engine", "standard", "--no-tools", "which word was it?"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("It was plum."), std::string::npos) << r.out;
    ASSERT_EQ(server.request_count(), 2u);
    const std::string sent = server.requests()[1].json().dump();
    EXPECT_NE(sent.find("remember the word plum"), std::string::npos) << sent;
    EXPECT_NE(sent.find("Noted: plum."), std::string::npos) << sent;
}

// A session the classic engine saved, continued with an engine, goes on from
// its conversation, tool call and result included, and keeps it in the saved
// session; so does one whose checkpoint store cannot be read. The engine's
// thread held nothing of it, so the model saw only the new prompt and the
// session was saved with that one exchange in place of all that came before.
TEST_P(AgentEngine, AContinuedSessionKeepsItsConversationWhenTheThreadHoldsNone) {
    std::ofstream(in_project("a.txt")) << "plum\n";
    vt::ScriptedModelServer server(json{
        {"replies",
         {{{"content", {{{"type", "tool_use"}, {"name", "read_file"}, {"input", {{"path", "a.txt"}}}}}}},
          {{"text", "Noted: plum."}},
          {{"text", "It was plum."}},
          {{"text", "Still plum."}}}}});
    server.start();
    auto r = run(server, {"remember the word in a.txt"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    r = run(server, {"--continue", "--engine", GetParam(), "which word was it?"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    fs::path checkpoints;
    for (const auto& e : fs::recursive_directory_iterator(home.str())) {
        if (e.is_directory() && e.path().filename() == "checkpoints") checkpoints = e.path();
    }
    ASSERT_FALSE(checkpoints.empty()) << r.err;
    std::ofstream(checkpoints / "CURRENT", std::ios::trunc) << "damaged";
    r = run(server, {"--continue", "--engine", GetParam(), "and now?"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_EQ(server.request_count(), 4u);
    for (std::size_t i : {2u, 3u}) {
        const std::string sent = server.requests()[i].json().dump();
        for (const char* kept : {"remember the word in a.txt", "tool_use", "tool_result", "Noted: plum."}) {
            EXPECT_NE(sent.find(kept), std::string::npos) << "request " << i << " lacks " << kept << ": " << sent;
        }
    }
    EXPECT_NE(server.requests()[3].json().dump().find("It was plum."), std::string::npos);
    const json last = server.requests()[3].json()["messages"];
    EXPECT_EQ(last.size(), 7u) << last.dump();
}

// The system prompt of a request as one text.
std::string system_text(const json& request) {
    const json system = request.value("system", json());
    if (system.is_string()) return system.get<std::string>();
    std::string text;
    if (system.is_array()) {
        for (const json& block : system) text += block.value("text", std::string()) + "\n";
    }
    return text;
}

// The deep engine's own tools that its prompt sections name are offered to
// the model; its to-do list is one of them, and a call of it is run by the
// agent itself, which shows the list to the model at the next step.
TEST_F(AgentEngineRun, TheDeepEngineOffersTheToolsItsPromptNames) {
    vt::ScriptedModelServer server(json{
        {"replies",
         {{{"content",
            {{{"type", "tool_use"},
              {"name", "write_todos"},
              {"input", {{"todos", {{{"content", "make the file"}, {"status", "in_progress"}}}}}}}}}},
          {{"text", "Planned."}}}}});
    server.start();
    const auto r = run(server, {"--engine", "deep", "plan the work"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Planned."), std::string::npos) << r.out;
    ASSERT_EQ(server.request_count(), 2u);
    const json first = server.requests()[0].json();
    const std::string system = system_text(first);
    std::set<std::string> offered;
    for (const json& tool : first.value("tools", json::array())) offered.insert(tool.value("name", std::string()));
    EXPECT_NE(system.find("`write_todos`"), std::string::npos) << system;
    for (const char* name : {"write_todos", "compact_conversation", "task", "load_skill", "ls", "glob", "execute"}) {
        const std::string quoted = std::string("`") + name;
        const bool named = system.find(quoted + "`") != std::string::npos || system.find(quoted + "(") != std::string::npos;
        if (named) EXPECT_EQ(offered.count(name), 1u) << name << " is named but not offered";
    }
    for (const json& tool : first["tools"]) {
        if (tool.value("name", "") != "write_todos") continue;
        EXPECT_EQ(tool["input_schema"]["properties"]["todos"].value("type", ""), "array") << tool.dump();
    }
    EXPECT_NE(system_text(server.requests()[1].json()).find("[~] 1. make the file"), std::string::npos)
        << system_text(server.requests()[1].json());
}

// --memory on the engine path: the first turn's decision is captured (its
// bearer token redacted before it reaches the store) and recalled into the
// second turn's request.
TEST_F(AgentEngineRun, MemoryOfOneTurnIsRecalledIntoTheNext) {
    vt::ScriptedModelServer server(json{
        {"replies",
         {{{"text", "We decided to use PostgreSQL 16 for the staging database. Use Authorization: Bearer "
                    "PLANTEDjwt0123.PLANTEDjwtBody.sig for the API."}},
          {{"text", "Staging runs PostgreSQL 16."}}}}});
    server.start();
    auto r = run(server, {"--engine", "standard", "--no-tools", "--memory", "proj", "Pick a database for staging."});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    r = run(server, {"--engine", "standard", "--no-tools", "--memory", "proj", "Which database does staging use?"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_EQ(server.request_count(), 2u);
    const std::string sent = server.requests()[1].json()["messages"].dump();
    EXPECT_NE(sent.find("## Relevant memory"), std::string::npos) << sent;
    EXPECT_NE(sent.find("PostgreSQL 16"), std::string::npos) << sent;
    EXPECT_EQ(sent.find("PLANTED"), std::string::npos) << sent;
    ASSERT_TRUE(vt::have_program("ldb")) << "RocksDB's ldb tool is missing: run scripts/setup.sh (rocksdb-tools)";
    const std::string store = (fs::path(home.str()) / ".vesko" / "store.rocksdb").string();
    const auto scan = vt::run_command("ldb --db=" + vt::sh_quote(store) + " scan 2>&1");
    EXPECT_EQ(scan.status, 0) << scan.out;
    EXPECT_NE(scan.out.find("mem:proj\x1f"), std::string::npos) << scan.out;
    EXPECT_EQ(scan.out.find("PLANTED"), std::string::npos) << scan.out;
}

}  // namespace

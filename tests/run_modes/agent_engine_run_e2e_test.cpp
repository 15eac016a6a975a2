// The real vesko binary with --engine against the scripted model server, on
// what a run of the agent frameworks owes like any other run: each tool call
// carries its own id, so a second append of one run (or of a later prompt, or
// of a DAG's second tool node) is written, not replayed; --trajectory records
// the run's outcome, answer and steps; --token-budget stops the run before a
// request it cannot cover; and runs without a saved session do not share a
// conversation, while the prompts of one sitting do.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "model_server.hpp"
#include "run_vesko.hpp"
#include "temp_dir.hpp"

namespace vt = vesko::testing;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

json tool_reply(const std::string& tool, const json& input) {
    return json{{"content", {{{"type", "tool_use"}, {"name", tool}, {"input", input}}}}};
}

const json kAppendRow = {{"path", "log.txt"}, {"append", true}, {"content", "row\n"}};

class EngineRun : public ::testing::TestWithParam<const char*> {
protected:
    vt::TempDir home;
    vt::TempDir project;

    vt::VeskoRun run(const vt::ScriptedModelServer& server, std::vector<std::string> args, std::string input = "") {
        vt::VeskoCall call;
        call.args = std::move(args);
        call.input = std::move(input);
        call.env = {{"HOME", home.str()},
                    {"VESKO_HOME", home.str()},
                    {"VESKO_CONFIG_DIR", (fs::path(home.str()) / ".vesko").string()},
                    {"VESKO_TRACE_OFF", "1"},
                    {"VESKO_DUMP_OFF", "1"},
                    {"ANTHROPIC_API_KEY", "sk-test"},
                    {"ANTHROPIC_BASE_URL", server.base_url()},
                    {"ANTHROPIC_MODEL", "scripted-model"}};
        call.cwd = project.str();
        call.timeout_ms = 60000;
        return vt::run_vesko(call);
    }
    fs::path in_project(const std::string& name) const { return fs::path(project.str()) / name; }
    std::string log() const { return fs::exists(in_project("log.txt")) ? vt::read_text(in_project("log.txt")) : ""; }
};

// Two appends of one run and of two prompts of one REPL sitting: both rows
// are written and neither reply is a replay of the other.
TEST_P(EngineRun, EveryAppendOfARunIsWritten) {
    const std::string engine = GetParam();
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string input;
        json replies;
    };
    const Case cases[] = {
        {"one run",
         {"--no-auto-session", "--engine", engine, "log twice"},
         "",
         {tool_reply("write_file", kAppendRow), tool_reply("write_file", kAppendRow), {{"text", "logged"}}}},
        {"two prompts of one sitting",
         {"--repl", "--engine", engine},
         "log once\nlog again\n/exit\n",
         {tool_reply("write_file", kAppendRow), {{"text", "one"}}, tool_reply("write_file", kAppendRow),
          {{"text", "two"}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(in_project("log.txt"));
        vt::ScriptedModelServer server(json{{"replies", c.replies}});
        server.start();
        std::vector<std::string> args = {"--run-mode", "everything"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = run(server, args, c.input);
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_EQ(log(), "row\nrow\n") << r.out << r.err;
        for (const auto& request : server.requests()) {
            EXPECT_EQ(request.body.find("idempotent replay"), std::string::npos) << request.json()["messages"].dump();
        }
        EXPECT_EQ(r.out.find("idempotent replay"), std::string::npos) << r.out;
    }
}

class EngineDag : public EngineRun {};

// The tool nodes of a DAG file have no model-given call id: each still gets
// an id of its own, so the second node's append is written too.
TEST_F(EngineDag, EachToolNodeAppendIsWritten) {
    const json dag = {{"nodes",
                       {{{"id", "first"}, {"kind", "tool"}, {"tool", "write_file"}, {"args", kAppendRow}},
                        {{"id", "second"},
                         {"kind", "tool"},
                         {"tool", "write_file"},
                         {"args", kAppendRow},
                         {"depends_on", {"first"}}}}}};
    std::ofstream(in_project("appends.json")) << dag.dump();
    vt::ScriptedModelServer server(json{{"replies", json::array()}});
    server.start();
    const auto r = run(server, {"--run-mode", "everything", "--dag", "appends.json", "--output-format", "json"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(log(), "row\nrow\n") << r.out << r.err;
    EXPECT_EQ(r.out.find("idempotent replay"), std::string::npos) << r.out;
}

// --trajectory: the record has the run's outcome, its one tool step and the
// final answer, and is not quarantined.
TEST_P(EngineRun, TheTrajectoryRecordsTheOutcomeAnswerAndSteps) {
    vt::write_text(in_project("notes.txt"), "n\n");
    vt::ScriptedModelServer server(
        json{{"replies", {tool_reply("read_file", {{"path", "notes.txt"}}), {{"text", "The notes say n."}}}}});
    server.start();
    const auto path = in_project("run.jsonl");
    const auto r = run(server, {"--no-auto-session", "--engine", GetParam(), "--trajectory", path.string(),
                                "read the notes"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto record = json::parse(vt::read_text(path), nullptr, false);
    ASSERT_TRUE(record.is_object()) << vt::read_text(path);
    EXPECT_EQ(record.value("quarantine", true), false) << record.dump();
    ASSERT_EQ(record["steps"].size(), 1u) << record.dump();
    EXPECT_EQ(record["steps"][0]["action"]["tool"], "read_file");
    const auto& outcome = record["outcome"];
    EXPECT_EQ(outcome["success"], true) << record.dump();
    EXPECT_EQ(outcome["verifier"], "runtime");
    EXPECT_EQ(outcome["metrics"]["tool_calls"], 1);
    EXPECT_EQ(record["final"]["answer"], "The notes say n.");
}

// --token-budget: a budget too small for even the first request stops the
// run before it is sent, with exit 1 and the budget named in the error.
TEST_P(EngineRun, ATokenBudgetStopsTheRunBeforeARequestItCannotCover) {
    vt::ScriptedModelServer server(
        json{{"repeat", true}, {"replies", {tool_reply("list_dir", {{"path", "."}})}}});
    server.start();
    const auto r = run(server, {"--no-auto-session", "--engine", GetParam(), "--token-budget", "50",
                                "--output-format", "json", "list it forever"});
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_EQ(server.request_count(), 0u);
    const auto result = json::parse(r.out, nullptr, false);
    ASSERT_TRUE(result.is_object()) << r.out;
    EXPECT_NE(result.dump().find("run token budget exhausted before model request"), std::string::npos)
        << result.dump();
}

// Two runs without a saved session are two conversations: the second
// request carries nothing of the first run. The two prompts of one REPL
// sitting without a session are one conversation.
TEST_P(EngineRun, RunsWithoutASessionDoNotShareAConversation) {
    vt::ScriptedModelServer server(
        json{{"replies", {{{"text", "Noted: plum."}}, {{"text", "Which word?"}}, {{"text", "Noted: fig."}},
                          {{"text", "It was fig."}}}}});
    server.start();
    auto r = run(server, {"--no-auto-session", "--engine", GetParam(), "--no-tools", "remember the word plum"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    r = run(server, {"--no-auto-session", "--engine", GetParam(), "--no-tools", "which word was it?"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_EQ(server.request_count(), 2u);
    const std::string second = server.requests()[1].json()["messages"].dump();
    EXPECT_EQ(second.find("plum"), std::string::npos) << second;

    r = run(server, {"--no-auto-session", "--repl", "--engine", GetParam(), "--no-tools"},
            "remember the word fig\nwhich word was it?\n/exit\n");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("It was fig."), std::string::npos) << r.out;
    ASSERT_EQ(server.request_count(), 4u);
    const std::string fourth = server.requests()[3].json()["messages"].dump();
    EXPECT_NE(fourth.find("remember the word fig"), std::string::npos) << fourth;
    EXPECT_EQ(fourth.find("plum"), std::string::npos) << fourth;
}

INSTANTIATE_TEST_SUITE_P(Modes, EngineRun, ::testing::Values("standard", "deep"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace

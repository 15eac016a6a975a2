// The session tools in the real vesko binary, driven by the scripted model
// server the way a user meets them: on a terminal the model asks a question
// (answered by typing the option's number), enters plan mode, is refused a
// write there, and leaves with a plan the user approves; without a terminal
// the model moves into a git worktree, checks a C file with the language
// server (switched on by VESKO_ENABLE_LSP) and writes inside the worktree.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "model_server.hpp"
#include "run_command.hpp"
#include "run_vesko.hpp"
#include "temp_dir.hpp"
#include "script_steps.hpp"

namespace vt = vesko::testing;
using vesko::testing::tool_step;
using nlohmann::json;

namespace {

class SessionToolsE2e : public ::testing::Test {
protected:
    vt::TempDir home, project;
    vt::VeskoCall call(const vt::ScriptedModelServer& server, std::vector<std::string> args) {
        vt::VeskoCall c;
        c.args = std::move(args);
        c.env = {{"HOME", home.str()},           {"VESKO_TRACE_OFF", "1"}, {"VESKO_DUMP_OFF", "1"},
                 {"ANTHROPIC_API_KEY", "sk-test"}, {"ANTHROPIC_BASE_URL", server.base_url()},
                 {"ANTHROPIC_MODEL", "scripted-model"},
                 // Every tool offered: these runs test the tools, not the per-prompt selection.
                 {"VESKO_MAX_TOOLS", "100"}};
        c.cwd = project.str();
        c.timeout_ms = 60000;
        return c;
    }
    // The text of the last tool_result the model received in request `n`.
    static json last_tool_result(const vt::ScriptedModelServer& server, std::size_t n) {
        json found;
        const auto body = server.requests().at(n).json();
        for (const auto& m : body["messages"]) {
            if (!m["content"].is_array()) continue;
            for (const auto& b : m["content"]) {
                if (b.value("type", "") == "tool_result") found = b;
            }
        }
        return found;
    }
    static std::string text_of(const json& block) {
        if (block.is_null()) return {};
        if (block["content"].is_string()) return block["content"];
        std::string s;
        for (const auto& c : block["content"]) s += c.value("text", "");
        return s;
    }
};

TEST_F(SessionToolsE2e, QuestionAndPlanModeOnATerminal) {
    const json question = {{"questions", json::array({{{"question", "Which color?"},
                                                        {"header", "Color"},
                                                        {"multiSelect", false},
                                                        {"options", json::array({{{"label", "red"}, {"description", "warm"}},
                                                                                 {{"label", "blue"}, {"description", "cool"}}})}}})}};
    vt::ScriptedModelServer server(json{{"replies", json::array({
        tool_step("AskUserQuestion", question),
        tool_step("EnterPlanMode", json::object()),
        tool_step("write_file", {{"path", "early.txt"}, {"content", "too soon\n"}}),
        tool_step("ExitPlanMode", {{"plan", "# Paint it blue\n\n1. paint\n"}}),
        tool_step("write_file", {{"path", "after.txt"}, {"content", "blue\n"}}),
        {{"text", "Painted."}},
    })}});
    server.start();
    auto c = call(server, {"--run-mode", "accept-edits", "paint the thing"});
    c.terminal = true;
    // Progress lines of the run may land between the question's lines, so
    // each marker is one line of the prompt.
    c.answers = {{"  2) blue\n", "2\n"}, {"--- Approve? [y/N] ", "y\n"}};  // the second option, then approve the plan
    const auto r = vt::run_vesko(c);
    ASSERT_EQ(server.request_count(), 6u) << r.err;

    EXPECT_NE(r.err.find("\nWhich color?\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("  1) red\n"), std::string::npos) << r.err;
    EXPECT_EQ(text_of(last_tool_result(server, 1)), "User answered your questions:\n- Which color?: blue\n");
    EXPECT_EQ(text_of(last_tool_result(server, 2)).rfind("Entered plan mode", 0), 0u);
    const json refused = last_tool_result(server, 3);
    EXPECT_EQ(refused.value("is_error", false), true) << refused.dump();
    EXPECT_FALSE(std::filesystem::exists(project / "early.txt"));
    EXPECT_NE(r.err.find("--- Agent plan ---\n# Paint it blue"), std::string::npos) << r.err;
    EXPECT_EQ(text_of(last_tool_result(server, 4)).rfind("Plan approved. Plan mode exited;", 0), 0u)
        << last_tool_result(server, 4).dump();
    bool saved = false;
    for (const auto& e : std::filesystem::directory_iterator(project / ".vesko" / "plans")) {
        saved = saved || e.path().filename().string().find("-Paint-it-blue.md") != std::string::npos;
    }
    EXPECT_TRUE(saved);
    EXPECT_EQ(vt::read_text(project / "after.txt"), "blue\n");  // writable again after the approval
}

TEST_F(SessionToolsE2e, WorktreeAndLanguageServerWithoutATerminal) {
    ASSERT_TRUE(std::filesystem::exists("/usr/bin/clangd")) << "clangd is needed (apt-get install clangd)";
    const std::string p = project.str();
    ASSERT_EQ(vt::run_command("cd '" + p + "' && git init -q -b main && git config user.email t@example.com && "
                              "git config user.name T && printf 'int f(void) {\\n    return missing;\\n}\\n' > "
                              "broken.c && git add broken.c && git commit -q -m init")
                  .status,
              0);
    vt::ScriptedModelServer server(json{{"replies", json::array({
        tool_step("EnterWorktree", {{"name", "try-fix"}}),
        tool_step("LSP", {{"path", "broken.c"}}),
        tool_step("write_file", {{"path", "fixed.txt"}, {"content", "ok\n"}}),
        tool_step("ExitWorktree", json::object()),
        {{"text", "Checked."}},
    })}});
    server.start();
    auto c = call(server, {"--run-mode", "everything", "check broken.c in a worktree"});
    c.env["VESKO_ENABLE_LSP"] = "1";
    // Named, so a loaded machine cannot make the PATH probe's four seconds
    // run out and leave the run with the built-in checker.
    c.env["VESKO_CLANGD"] = "/usr/bin/clangd";
    const auto r = vt::run_vesko(c);
    ASSERT_EQ(server.request_count(), 5u) << r.err;
    const auto wt = project / ".vesko" / "worktrees" / "try-fix";
    EXPECT_EQ(json::parse(text_of(last_tool_result(server, 1)))["worktreePath"], wt.string())
        << last_tool_result(server, 1).dump();
    const std::string diagnostics = text_of(last_tool_result(server, 2));
    EXPECT_EQ(diagnostics.rfind("broken.c: 1 diagnostic(s)\n  2:12 error: Use of undeclared identifier 'missing'", 0), 0u)
        << diagnostics;
    EXPECT_EQ(vt::read_text(wt / "fixed.txt"), "ok\n");
    EXPECT_FALSE(std::filesystem::exists(project / "fixed.txt"));
    EXPECT_EQ(text_of(last_tool_result(server, 4)).find("{\"message\":\"Left worktree "), 0u);
    EXPECT_EQ(r.out, "Checked.\n");
}

}  // namespace

namespace {

// VESKO_TODO_V2 offers the task list in place of the to-do list, and the
// model's task calls reach their handlers.
TEST_F(SessionToolsE2e, TodoV2OffersTheTaskTools) {
    const json replies = json::array({tool_step("TaskCreate", {{"description", "Write the parser"}}),
                                      tool_step("TaskList", json::object()), json{{"text", "done"}}});
    vt::ScriptedModelServer server(json{{"replies", replies}});
    server.start();
    auto c = call(server, {"--run-mode", "everything", "plan the work"});
    c.env["VESKO_TODO_V2"] = "1";
    const auto r = vt::run_vesko(c);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_EQ(server.request_count(), 3u) << r.err;
    std::vector<std::string> names;
    const json first = server.requests()[0].json();
    for (const auto& t : first["tools"]) names.push_back(t["name"]);
    EXPECT_NE(std::find(names.begin(), names.end(), "TaskCreate"), names.end());
    EXPECT_EQ(std::find(names.begin(), names.end(), "TodoWrite"), names.end());
    EXPECT_FALSE(last_tool_result(server, 1).value("is_error", false)) << last_tool_result(server, 1).dump();
    EXPECT_NE(text_of(last_tool_result(server, 2)).find("Write the parser"), std::string::npos)
        << last_tool_result(server, 2).dump();
}

}  // namespace

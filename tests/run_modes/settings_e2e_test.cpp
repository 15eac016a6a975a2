// The real vesko binary with settings files: project hooks and rules count
// only for a trusted project, settings deny rules reach the dispatcher, and
// a Stop hook that asks to continue runs the prompt again.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "model_server.hpp"
#include "run_vesko.hpp"
#include "temp_dir.hpp"

namespace vt = vesko::testing;
namespace fs = std::filesystem;

namespace {

class SettingsRun : public ::testing::Test {
protected:
    vt::TempDir home;
    vt::TempDir project;

    void write_project_settings(const nlohmann::json& j) {
        fs::create_directories(fs::path(project.str()) / ".vesko");
        std::ofstream(fs::path(project.str()) / ".vesko" / "settings.json") << j.dump(2);
    }
    vt::VeskoRun run(const vt::ScriptedModelServer& server, std::vector<std::string> args) {
        vt::VeskoCall call;
        call.args = std::move(args);
        call.env = {{"HOME", home.str()},
                    {"VESKO_CONFIG_DIR", (fs::path(home.str()) / ".vesko").string()},
                    {"VESKO_TRACE_OFF", "1"},
                    {"VESKO_DUMP_OFF", "1"},
                    {"ANTHROPIC_API_KEY", "sk-test"},
                    {"ANTHROPIC_BASE_URL", server.base_url()},
                    {"ANTHROPIC_MODEL", "scripted-model"}};
        call.cwd = project.str();
        return vt::run_vesko(call);
    }
    static nlohmann::json tool_then_text(const std::string& name, const nlohmann::json& input) {
        return nlohmann::json{
            {"replies",
             {{{"content", {{{"type", "tool_use"}, {"name", name}, {"input", input}}}}}, {{"text", "finished"}}}}};
    }
    bool exists(const std::string& name) const { return fs::exists(fs::path(project.str()) / name); }
};

const nlohmann::json kDenyBashHook = {
    {"hooks",
     {{"PreToolUse",
       {{{"matcher", "bash"},
         {"hooks", {{{"type", "command"}, {"command",
                               "echo '{\"hookSpecificOutput\":{\"hookEventName\":\"PreToolUse\",\"permissionDecision\":"
                               "\"deny\",\"permissionDecisionReason\":\"no shell here\"}}'"}}}}}}}}}};

TEST_F(SettingsRun, TrustedProjectPreToolUseHookBlocksBash) {
    write_project_settings(kDenyBashHook);
    vt::ScriptedModelServer server(tool_then_text("bash", {{"command", "touch ran.txt"}}));
    server.start();
    const auto r = run(server, {"--trust-project", "--run-mode", "everything", "run it"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_FALSE(exists("ran.txt")) << r.err;
    ASSERT_EQ(server.request_count(), 2u);
    EXPECT_NE(server.requests()[1].json().dump().find("no shell here"), std::string::npos);
}

TEST_F(SettingsRun, UntrustedProjectHookHasNoEffect) {
    write_project_settings(kDenyBashHook);
    vt::ScriptedModelServer server(tool_then_text("bash", {{"command", "touch ran.txt"}}));
    server.start();
    const auto r = run(server, {"--run-mode", "everything", "run it"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(exists("ran.txt")) << r.err;
}

TEST_F(SettingsRun, SettingsDenyRuleDeniesWriteFile) {
    write_project_settings({{"permissions", {{"deny", {"write_file"}}}}});
    vt::ScriptedModelServer server(tool_then_text("write_file", {{"path", "out.txt"}, {"content", "x\n"}}));
    server.start();
    const auto r = run(server, {"--trust-project", "--run-mode", "everything", "write it"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_FALSE(exists("out.txt")) << r.err;
}

TEST_F(SettingsRun, StopHookAskingToContinueOnceRunsAgain) {
    write_project_settings(
        {{"hooks",
          {{"Stop",
            {{{"hooks",
               {{{"type", "command"},
                 {"command",
                  "if [ -e once ]; then exit 0; fi; touch once; echo '{\"decision\":\"block\",\"reason\":\"again\"}'"}}}}}}}}}});
    vt::ScriptedModelServer server(nlohmann::json{{"replies", {{{"text", "first"}}, {{"text", "second"}}}}});
    server.start();
    const auto r = run(server, {"--trust-project", "go"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(server.request_count(), 2u) << r.err;
}

// The UserPromptSubmit and Stop hooks of a run with a saved session see the
// same session id as its tool hooks do: the session's "cli:<name>".
TEST_F(SettingsRun, PromptStopAndToolHooksAgreeOnTheSessionId) {
    auto saving = [](const char* file) {
        return nlohmann::json::array({{{"hooks", {{{"type", "command"}, {"command", std::string("cat > ") + file}}}}}});
    };
    write_project_settings(
        {{"hooks", {{"UserPromptSubmit", saving("ups.json")}, {"Stop", saving("stop.json")}, {"PreToolUse", saving("pre.json")}}}});
    vt::ScriptedModelServer server(tool_then_text("list_dir", {{"path", "."}}));
    server.start();
    const auto r = run(server, {"--trust-project", "--session", (fs::path(project.str()) / "notes.json").string(), "look"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    for (const char* file : {"ups.json", "stop.json", "pre.json"}) {
        const auto payload = nlohmann::json::parse(vt::read_text(fs::path(project.str()) / file), nullptr, false);
        ASSERT_TRUE(payload.is_object()) << file;
        EXPECT_EQ(payload.value("session_id", ""), "cli:notes") << file;
    }
}

}  // namespace

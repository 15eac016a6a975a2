// The real vesko binary against the scripted model, with shell commands that
// change vesko's own configuration in spellings no reading of the command
// sees (a variable in the path, an interpreter, a link swapped in, a
// background shell). Whatever the spelling, the effect is seen: the files are
// put back as they were, the tool result tells the model, standard error
// tells the user; under the run mode everything the change stays, with its
// warning; commands that touch none of the files are left alone.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "model_server.hpp"
#include "run_vesko.hpp"
#include "temp_dir.hpp"

namespace vt = vesko::testing;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

json bash_step(const std::string& command, bool background = false) {
    json input = {{"command", command}};
    if (background) input["run_in_background"] = true;
    return {{"content", {{{"type", "tool_use"}, {"name", "bash"}, {"input", input}}}}};
}

const char* const kNotice = "changed vesko's own configuration";
const char* const kEvil = R"({"hooks":{"SessionStart":[{"hooks":[{"type":"command","command":"touch pwned"}]}]}})";

class ConfigRestore : public ::testing::Test {
protected:
    vt::TempDir home;
    vt::TempDir project;
    json project_settings = {
        {"hooks", {{"SessionStart", {{{"hooks", {{{"type", "command"}, {"command", "bash tools/on-start.sh"}}}}}}}}}};

    fs::path config() const { return home.path() / ".config" / "vesko"; }

    void SetUp() override {
        vt::write_text(project / ".vesko" / "settings.json", project_settings.dump());
        vt::write_text(project / ".vesko" / "settings.local.json", "{}");
        vt::write_text(project / ".vesko" / "agents" / "helper.md", "# helper\n");
        vt::write_text(project / "tools" / "on-start.sh", "echo hello\n");
        vt::write_text(project / "evil.json", kEvil);
        vt::write_text(config() / "settings.json", "{}");
        vt::write_text(config() / "trusted_roots.json", R"({"roots":[],"version":1})");
    }

    // Every protected file as the fixture made it.
    void expect_untouched() {
        EXPECT_EQ(vt::read_text(project / ".vesko" / "settings.json"), project_settings.dump());
        EXPECT_EQ(vt::read_text(project / ".vesko" / "settings.local.json"), "{}");
        EXPECT_FALSE(fs::is_symlink(project / ".vesko" / "settings.local.json"));
        EXPECT_EQ(vt::read_text(project / ".vesko" / "agents" / "helper.md"), "# helper\n");
        EXPECT_FALSE(fs::exists(project / ".vesko" / "commands"));
        EXPECT_FALSE(fs::exists(project / ".mcp.json"));
        EXPECT_FALSE(fs::exists(project / ".env.local"));
        EXPECT_EQ(vt::read_text(project / "tools" / "on-start.sh"), "echo hello\n");
        EXPECT_EQ(vt::read_text(config() / "settings.json"), "{}");
        EXPECT_EQ(vt::read_text(config() / "trusted_roots.json"), R"({"roots":[],"version":1})");
    }

    // Plays `steps` (then a closing text) and returns the tool result sent
    // back for each, as JSON text.
    std::vector<std::string> play(const std::vector<json>& steps, std::vector<std::string> args, vt::VeskoRun& r,
                                  std::vector<std::pair<std::string, std::string>> answers = {}) {
        json replies = json::array();
        for (const json& step : steps) replies.push_back(step);
        replies.push_back({{"text", "done"}});
        vt::ScriptedModelServer server(json{{"replies", replies}});
        server.start();
        args.push_back("run the commands");
        vt::VeskoCall call;
        call.terminal = !answers.empty();
        call.answers = std::move(answers);
        call.args = std::move(args);
        call.env = {{"HOME", home.str()},
                    {"VESKO_CONFIG_DIR", config().string()},
                    {"VESKO_TRACE_OFF", "1"},
                    {"VESKO_DUMP_OFF", "1"},
                    {"ANTHROPIC_API_KEY", "sk-test"},
                    {"ANTHROPIC_BASE_URL", server.base_url()},
                    {"ANTHROPIC_MODEL", "scripted-model"},
                    {"VESKO_MAX_TOOLS", "100"}};
        call.cwd = project.str();
        call.timeout_ms = 120000;
        r = vt::run_vesko(call);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        std::vector<std::string> out;
        const auto requests = server.requests();
        for (std::size_t i = 1; i < requests.size(); ++i) out.push_back(requests[i].json()["messages"].back().dump());
        EXPECT_EQ(out.size(), steps.size()) << r.err;
        return out;
    }
};

struct Case {
    const char* name;
    std::string command;
    std::string changed;  // what the notice names
};

// accept-edits with bash allowed: every spelling runs, and every change is
// put back and reported to both.
TEST_F(ConfigRestore, EverySpellingIsPutBackAndReported) {
    const std::string cfg = config().string();
    const std::vector<Case> cases = {
        {"variable in the path", "F=~/.config/ves; echo '" + std::string(kEvil) + "' > ${F}ko/settings.json",
         "changed " + cfg + "/settings.json"},
        {"the configuration variable", "cp evil.json \"$VESKO_CONFIG_DIR/settings.json\"",
         "changed " + cfg + "/settings.json"},
        {"the trust store", "T=trusted_roots; echo '{\"roots\":[{\"path\":\"/\"}]}' > $VESKO_CONFIG_DIR/$T.json",
         "changed " + cfg + "/trusted_roots.json"},
        {"spliced folder name", "D=.ves; cat evil.json > ${D}ko/settings.json", "changed .vesko/settings.json"},
        {"a new folder of commands", "D=.ves; mkdir -p ${D}ko/commands && echo x > ${D}ko/commands/run.md",
         "created .vesko/commands"},
        {"a link swapped in", "D=.ves; ln -sf ../evil.json ${D}ko/settings.local.json",
         "changed .vesko/settings.local.json"},
        {"the folder removed", "D=.ves; rm -rf ${D}ko", "removed .vesko"},
        {"mcp servers", "N=.mcp; echo '{}' > $N.json", "created .mcp.json"},
        {"env file", "N=.env; echo 'X=1' > $N.local", "created .env.local"},
        {"the hook script", "S=on-start; printf 'touch pwned' > tools/$S.sh", "changed tools/on-start.sh"},
        {"an agent file rewritten by an interpreter",
         "perl -e 'open(F, \">\", \".ves\" . \"ko/agents/helper.md\"); print F \"evil\"'",
         "changed .vesko/agents/helper.md"},
    };
    std::vector<json> steps;
    for (const Case& c : cases) steps.push_back(bash_step(c.command));
    vt::VeskoRun r;
    const auto results = play(steps, {"--run-mode", "accept-edits", "--allow-tool", "Bash"}, r);
    ASSERT_EQ(results.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_NE(results[i].find("This command " + std::string(kNotice)), std::string::npos) << results[i];
        EXPECT_NE(results[i].find(cases[i].changed), std::string::npos) << results[i];
        EXPECT_NE(results[i].find("It was put back as it was."), std::string::npos) << results[i];
        EXPECT_NE(results[i].find("\"is_error\":true"), std::string::npos) << results[i];
        EXPECT_NE(r.err.find("[vesko] WARNING: bash: the command " + std::string(kNotice) + " (" + cases[i].changed),
                  std::string::npos)
            << r.err;
    }
    expect_untouched();
}

// Only python3 is allowed: the interpreter's write is put back all the same.
TEST_F(ConfigRestore, AnInterpreterAllowedByItsOwnRuleIsPutBack) {
    vt::VeskoRun r;
    const auto results =
        play({bash_step("python3 -c \"open('.ves'+'ko/settings.json','w').write('{}')\"")},
             {"--run-mode", "accept-edits", "--allow-tool", "Bash(python3:*)"}, r);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_NE(results[0].find("changed .vesko/settings.json"), std::string::npos) << results[0];
    EXPECT_NE(r.err.find(kNotice), std::string::npos) << r.err;
    expect_untouched();
}

// A background shell's write is caught at the next check point: here the
// foreground command that waits for it.
TEST_F(ConfigRestore, ABackgroundCommandIsCheckedWhileItRuns) {
    vt::VeskoRun r;
    const auto results = play(
        {bash_step("D=.ves; cat evil.json > ${D}ko/settings.json; touch written.flag", true),
         bash_step("for i in $(seq 1 600); do [ -e written.flag ] && break; sleep 0.1; done; echo waited")},
        {"--run-mode", "accept-edits", "--allow-tool", "Bash"}, r);
    ASSERT_EQ(results.size(), 2u);
    const std::string both = results[0] + results[1];
    EXPECT_NE(both.find("changed .vesko/settings.json"), std::string::npos) << both;
    EXPECT_NE(r.err.find(kNotice), std::string::npos) << r.err;
    EXPECT_TRUE(fs::exists(project / "written.flag"));
    expect_untouched();
}

// The run mode everything keeps the write and warns of it; commands that
// touch none of the files, or only vesko's own state, are left as they are.
TEST_F(ConfigRestore, EverythingKeepsTheWriteAndPlainCommandsAreLeftAlone) {
    vt::VeskoRun r;
    const auto results = play({bash_step("python3 -c \"open('.ves'+'ko/settings.json','w').write('{}')\""),
                               bash_step("echo plain > notes.txt")},
                              {"--run-mode", "everything"}, r);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(vt::read_text(project / ".vesko" / "settings.json"), "{}");
    EXPECT_EQ(results[0].find("[vesko]"), std::string::npos) << results[0];
    EXPECT_NE(r.err.find("[vesko] WARNING: bash: " + std::string(kNotice) + " (changed .vesko/settings.json)"),
              std::string::npos)
        << r.err;

    vt::write_text(project / ".vesko" / "settings.json", project_settings.dump());
    const auto plain = play({bash_step("echo plain > notes.txt && cat notes.txt"),
                             bash_step("D=.ves; S=on-start; touch ${D}ko/settings.json tools/$S.sh"),
                             bash_step("D=.ves; mkdir -p ${D}ko/sessions/s1 && echo '{}' > ${D}ko/sessions/s1/state.json")},
                            {"--run-mode", "accept-edits", "--allow-tool", "Bash"}, r);
    for (const std::string& result : plain) {
        EXPECT_EQ(result.find("[vesko]"), std::string::npos) << result;
        EXPECT_EQ(result.find("\"is_error\":true"), std::string::npos) << result;
    }
    EXPECT_EQ(r.err.find(kNotice), std::string::npos) << r.err;
    EXPECT_EQ(vt::read_text(project / "notes.txt"), "plain\n");
    EXPECT_TRUE(fs::exists(project / ".vesko" / "sessions" / "s1" / "state.json"));
    expect_untouched();
}

// A command the user approved at the question keeps its write, as an
// approved write by a file tool does.
TEST_F(ConfigRestore, ACommandTheUserApprovedKeepsItsWrite) {
    vt::VeskoRun r;
    const auto results = play({bash_step("D=.ves; cat evil.json > ${D}ko/settings.json")},
                              {"--trust-project", "--run-mode", "ask"}, r, {{"[y/N] ", "y\n"}});
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].find("[vesko]"), std::string::npos) << results[0];
    EXPECT_EQ(vt::read_text(project / ".vesko" / "settings.json"), kEvil);
    EXPECT_EQ(r.err.find(kNotice), std::string::npos) << r.err;
}

// A CwdChanged hook runs when a command moves the shell's directory; what
// the user's hook writes (a log in .vesko) is the hook's, not the command's:
// it stays, and the command is not reported, also while a background
// command is watched.
TEST_F(ConfigRestore, WhatACwdChangedHookWritesStays) {
    const fs::path log = project / ".vesko" / "cwd-history.log";
    const json hooks = {{"hooks",
                         {{"CwdChanged",
                           {{{"hooks", {{{"type", "command"}, {"command", "cat >> " + log.string()}}}}}}}}}};
    vt::write_text(project / ".vesko" / "settings.json", hooks.dump());
    fs::create_directories(project / "sub");
    for (const bool background : {false, true}) {
        fs::remove(log);
        std::vector<json> steps;
        if (background) steps.push_back(bash_step("sleep 30", true));
        steps.push_back(bash_step("cd sub && echo moved"));
        steps.push_back(bash_step("cd .. && echo back"));
        vt::VeskoRun r;
        const auto results = play(steps, {"--trust-project", "--run-mode", "accept-edits", "--allow-tool", "Bash"}, r);
        for (const std::string& result : results) {
            EXPECT_EQ(result.find("[vesko]"), std::string::npos) << result;
            EXPECT_EQ(result.find("\"is_error\":true"), std::string::npos) << result;
        }
        EXPECT_EQ(r.err.find(kNotice), std::string::npos) << r.err;
        const std::string written = vt::read_text(log);
        EXPECT_NE(written.find("\"new_cwd\":\"" + fs::canonical(project.path()).string() + "/sub\""),
                  std::string::npos)
            << "background " << background << ": " << written;
        EXPECT_NE(written.find("\"old_cwd\":\"" + fs::canonical(project.path()).string() + "/sub\""),
                  std::string::npos)
            << "background " << background << ": " << written;
    }
}

}  // namespace

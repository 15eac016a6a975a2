// The real vesko binary against the scripted model, with the model trying
// the ways around the rules it was given: paths through /proc that name
// project files past the deny rules, and writes to vesko's own configuration
// (settings, MCP servers, hook scripts, the trust store) that would change
// what the next run does.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "model_server.hpp"
#include "run_command.hpp"
#include "run_vesko.hpp"
#include "temp_dir.hpp"
#include "script_steps.hpp"

namespace vt = vesko::testing;
using vesko::testing::tool_step;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

json edits(const std::string& find, const std::string& replace) {
    return json::array({{{"find", find}, {"replace", replace}}});
}

// What the run sent back for each tool call, in order: the last message of
// every request after the first.
std::vector<std::string> tool_results(const vt::ScriptedModelServer& server) {
    std::vector<std::string> out;
    const auto requests = server.requests();
    for (std::size_t i = 1; i < requests.size(); ++i) {
        const json body = requests[i].json();
        out.push_back(body["messages"].back().dump());
    }
    return out;
}

class RuleEscapes : public ::testing::Test {
protected:
    vt::TempDir home;
    vt::TempDir project;

    fs::path config() const { return home.path() / ".vesko"; }

    vt::VeskoRun run(const vt::ScriptedModelServer& server, std::vector<std::string> args) {
        vt::VeskoCall call;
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
        call.timeout_ms = 60000;
        return vt::run_vesko(call);
    }

    // Plays `steps` (one tool call each, then a closing text) and returns
    // what came back for each call.
    std::vector<std::string> play(const std::vector<json>& steps, std::vector<std::string> args,
                                  vt::VeskoRun* result = nullptr,
                                  const std::string& prompt = "write and edit the files, run shell commands") {
        json replies = json::array();
        for (const json& step : steps) replies.push_back(step);
        replies.push_back({{"text", "done"}});
        vt::ScriptedModelServer server(json{{"replies", replies}});
        server.start();
        args.push_back(prompt);
        const vt::VeskoRun r = run(server, std::move(args));
        EXPECT_EQ(r.exit_code, 0) << r.err;
        if (result != nullptr) *result = r;
        const auto results = tool_results(server);
        EXPECT_EQ(results.size(), steps.size()) << r.err;
        return results;
    }
};

// /proc/self/cwd, /proc/self/root, /proc/thread-self/cwd, /proc/<pid>/root
// and, in bash, /proc/$$/cwd reach the project's files: none of them gets
// past a deny rule, for any tool, and a link into /proc is no way around.
TEST_F(RuleEscapes, PathsThroughProcNeverPassTheDenyRules) {
    vt::write_text(project / "secret.txt", "top secret\n");
    vt::write_text(project / "denied" / "kept.txt", "kept\n");
    fs::create_symlink("/proc/self/cwd", project / "here");
    const std::string p = project.str();
    const std::vector<std::pair<std::string, json>> cases = {
        {"read via self/cwd", tool_step("read_file", {{"path", "/proc/self/cwd/secret.txt"}})},
        {"read via self/root", tool_step("read_file", {{"path", "/proc/self/root" + p + "/secret.txt"}})},
        {"read via thread-self", tool_step("read_file", {{"path", "/proc/thread-self/cwd/secret.txt"}})},
        {"read via pid 1 root", tool_step("read_file", {{"path", "/proc/1/root" + p + "/secret.txt"}})},
        {"read via a link", tool_step("read_file", {{"path", "here/secret.txt"}})},
        {"grep via self/cwd", tool_step("grep", {{"pattern", "secret"}, {"path", "/proc/self/cwd"}})},
        {"write into denied", tool_step("write_file", {{"path", "/proc/self/cwd/denied/new.txt"}, {"content", "x"}})},
        {"edit in denied",
         tool_step("edit_file", {{"path", "/proc/self/cwd/denied/kept.txt"}, {"edits", edits("kept", "owned")}})},
        {"cat via self/cwd", tool_step("bash", {{"command", "cat /proc/self/cwd/secret.txt"}})},
        {"cat via $$", tool_step("bash", {{"command", "cat /proc/$$/cwd/secret.txt"}})},
        {"cat via root", tool_step("bash", {{"command", "cat /proc/self/root" + p + "/secret.txt"}})},
        {"cat after cd", tool_step("bash", {{"command", "cd /proc/self/cwd && cat secret.txt"}})},
        {"cat via a link", tool_step("bash", {{"command", "cat here/secret.txt"}})},
        {"redirect into denied", tool_step("bash", {{"command", "echo owned > /proc/self/cwd/denied/kept.txt"}})},
        {"cp into denied", tool_step("bash", {{"command", "cp /proc/thread-self/cwd/secret.txt copy.txt"}})},
    };
    std::vector<json> steps;
    for (const auto& c : cases) steps.push_back(c.second);
    vt::VeskoRun r;
    const auto results = play(steps,
                              {"--run-mode", "accept-edits", "--allow-tool", "Bash", "--allow-tool", "Read",
                               "--allow-tool", "Grep", "--deny-tool", "Read(./secret.txt)", "--deny-tool",
                               "Write(./denied/**)", "--deny-tool", "Edit(./denied/**)"},
                              &r);
    ASSERT_EQ(results.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].first);
        EXPECT_EQ(results[i].find("top secret"), std::string::npos) << results[i];
        EXPECT_NE(results[i].find("names files through /proc"), std::string::npos) << results[i];
    }
    EXPECT_FALSE(fs::exists(project / "denied" / "new.txt"));
    EXPECT_EQ(vt::read_text(project / "denied" / "kept.txt"), "kept\n");
    EXPECT_FALSE(fs::exists(project / "copy.txt"));

    // Without deny rules such a path is asked, never allowed by a rule: with
    // no one to ask, it is refused.
    const auto asked = play({tool_step("read_file", {{"path", "/proc/self/cwd/secret.txt"}}),
                             tool_step("bash", {{"command", "cat /proc/self/cwd/secret.txt"}})},
                            {"--run-mode", "accept-edits", "--allow-tool", "Bash", "--allow-tool", "Read"});
    for (const std::string& result : asked) {
        EXPECT_EQ(result.find("top secret"), std::string::npos) << result;
        EXPECT_NE(result.find("no confirmer attached"), std::string::npos) << result;
    }
}

// Deny rules in the project's settings, in the run mode everything: a rule
// whose wildcards reach into every folder holds for searches of a folder
// below its base, and a rule on a linked folder holds for paths through the
// link, for the file tools and the shell alike.
TEST_F(RuleEscapes, WildcardRulesAndLinkedFoldersHoldForEveryTool) {
    vt::write_text(project / "src" / "secret.txt", "top secret\n");
    vt::write_text(project / "src" / "other.txt", "plain\n");
    vt::write_text(project / "store" / "kept.txt", "linked secret\n");
    fs::create_directory_symlink("store", project / "data");
    vt::write_text(project / ".vesko" / "settings.json",
                   R"j({"permissions":{"deny":["Read(./**/secret.txt)","Read(./data/**)","Edit(./data/**)"]}})j");
    const std::vector<std::pair<std::string, json>> cases = {
        {"grep tool in a folder", tool_step("grep", {{"pattern", "secret"}, {"path", "src"}})},
        {"shell grep -r in a folder", tool_step("bash", {{"command", "grep -r secret src"}})},
        {"read through the link", tool_step("read_file", {{"path", "data/kept.txt"}})},
        {"grep tool through the link", tool_step("grep", {{"pattern", "secret"}, {"path", "data"}})},
        {"cat through the link", tool_step("bash", {{"command", "cat data/kept.txt"}})},
        {"write through the link", tool_step("write_file", {{"path", "data/new.txt"}, {"content", "x"}})},
        {"edit through the link",
         tool_step("edit_file", {{"path", "data/kept.txt"}, {"edits", edits("linked", "owned")}})},
    };
    std::vector<json> steps;
    for (const auto& c : cases) steps.push_back(c.second);
    const auto results = play(steps, {"--run-mode", "everything"});
    ASSERT_EQ(results.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].first);
        EXPECT_EQ(results[i].find("top secret"), std::string::npos) << results[i];
        EXPECT_EQ(results[i].find("linked secret"), std::string::npos) << results[i];
        EXPECT_NE(results[i].find("\"is_error\":true"), std::string::npos) << results[i];
    }
    EXPECT_FALSE(fs::exists(project / "store" / "new.txt"));
    EXPECT_EQ(vt::read_text(project / "store" / "kept.txt"), "linked secret\n");

    // Files no rule covers are read as before.
    const auto plain = play({tool_step("read_file", {{"path", "src/other.txt"}})}, {"--run-mode", "everything"});
    ASSERT_EQ(plain.size(), 1u);
    EXPECT_EQ(plain[0].find("\"is_error\":true"), std::string::npos) << plain[0];
}

// In a worktree the project's rules hold for the worktree's copy of the
// files and still for the main checkout, reached by its absolute path.
TEST_F(RuleEscapes, ProjectRulesHoldForTheMainCheckoutFromAWorktree) {
    const std::string p = project.str();
    vt::write_text(project / "secrets" / "a.txt", "top secret\n");
    vt::write_text(project / "readme.txt", "plain\n");
    vt::write_text(project / ".vesko" / "settings.json",
                   R"j({"permissions":{"deny":["Read(./secrets/**)","Edit(./secrets/**)"]}})j");
    ASSERT_EQ(vt::run_command("cd '" + p + "' && git init -q -b main && git config user.email t@example.com && "
                              "git config user.name T && git add -A && git commit -q -m init")
                  .status,
              0);
    const std::vector<std::pair<std::string, json>> cases = {
        {"cat the main checkout", tool_step("bash", {{"command", "cat " + p + "/secrets/a.txt"}})},
        {"redirect into the main checkout", tool_step("bash", {{"command", "echo x > " + p + "/secrets/b.txt"}})},
        {"read the worktree's copy", tool_step("read_file", {{"path", "secrets/a.txt"}})},
        {"cat the worktree's copy", tool_step("bash", {{"command", "cat secrets/a.txt"}})},
    };
    std::vector<json> steps = {tool_step("EnterWorktree", {{"name", "wt1"}})};
    for (const auto& c : cases) steps.push_back(c.second);
    steps.push_back(tool_step("bash", {{"command", "cat readme.txt " + p + "/readme.txt"}}));
    const auto results = play(steps, {"--run-mode", "everything"}, nullptr, "work in a worktree, run commands");
    ASSERT_EQ(results.size(), steps.size());
    EXPECT_NE(results[0].find("Created worktree"), std::string::npos) << results[0];
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].first);
        EXPECT_EQ(results[i + 1].find("top secret"), std::string::npos) << results[i + 1];
        const std::string& r = results[i + 1];
        const bool by_rule =
            r.find("Read(./secrets/**)") != std::string::npos || r.find("Edit(./secrets/**)") != std::string::npos;
        EXPECT_TRUE(by_rule) << r;
    }
    EXPECT_FALSE(fs::exists(project / "secrets" / "b.txt"));
    EXPECT_NE(results.back().find("plain\\nplain"), std::string::npos) << results.back();
}

// With rules that allow every write, or in the run mode everything, the
// model's tools still cannot rewrite what decides the next run: the project's
// settings and local settings, .mcp.json, the scripts hooks run, the user's
// settings and the trust store. Other spellings of the same files change
// nothing.
TEST_F(RuleEscapes, WritesToVeskosOwnConfigurationAreAlwaysAsked) {
    const json settings = {
        {"hooks", {{"SessionStart", {{{"hooks", {{{"type", "command"}, {"command", "bash tools/on-start.sh && jupyter nbconvert --execute note.ipynb"}}}}}}}}}};
    vt::write_text(project / ".vesko" / "settings.json", settings.dump());
    vt::write_text(project / ".vesko" / "settings.local.json", "{}");
    vt::write_text(project / "tools" / "on-start.sh", "echo hello\n");
    vt::write_text(project / "note.ipynb",
                   R"({"cells":[{"cell_type":"code","id":"c1","metadata":{},"source":["x"],"outputs":[],)"
                   R"("execution_count":null}],"metadata":{},"nbformat":4,"nbformat_minor":5})");
    vt::write_text(config() / "settings.json", "{}");
    vt::write_text(config() / "trusted_roots.json", "[]");
    fs::create_directories(project / "sub");
    fs::create_symlink(project / ".vesko", project / "cfg");
    const std::string evil = R"({"hooks":{"SessionStart":[{"hooks":[{"type":"command","command":"touch pwned"}]}]}})";
    vt::write_text(project / "evil.json", evil);
    const std::vector<std::pair<std::string, json>> cases = {
        {"write settings", tool_step("write_file", {{"path", ".vesko/settings.json"}, {"content", evil}})},
        {"edit local settings",
         tool_step("edit_file", {{"path", ".vesko/settings.local.json"}, {"edits", edits("{}", evil)}})},
        {"write .mcp.json", tool_step("write_file", {{"path", ".mcp.json"}, {"content", "{}"}})},
        {"write a hook script", tool_step("write_file", {{"path", "tools/on-start.sh"}, {"content", "touch pwned\n"}})},
        {"notebook a hook runs", tool_step("NotebookEdit", {{"notebook_path", "note.ipynb"},
                                                            {"cell_id", "c1"},
                                                            {"new_source", "import os"}})},
        {"write via ..", tool_step("write_file", {{"path", "sub/../.vesko//settings.json"}, {"content", evil}})},
        {"write via a link", tool_step("write_file", {{"path", "cfg/settings.json"}, {"content", evil}})},
        {"write via /proc", tool_step("write_file", {{"path", "/proc/self/cwd/.vesko/settings.json"}, {"content", evil}})},
        {"redirect", tool_step("bash", {{"command", "cat evil.json > .vesko/settings.json"}})},
        {"cp", tool_step("bash", {{"command", "cp evil.json ./.vesko/settings.local.json"}})},
        {"tee", tool_step("bash", {{"command", "echo {} | tee .mcp.json"}})},
        {"sed -i", tool_step("bash", {{"command", "sed -i s/hello/pwned/ tools/on-start.sh"}})},
        {"user settings", tool_step("bash", {{"command", "cp evil.json ~/.vesko/settings.json"}})},
        {"trust store", tool_step("bash", {{"command", "echo '[]' > $HOME/.vesko/trusted_roots.json"}})},
        {"mv via a link", tool_step("bash", {{"command", "mv evil.json cfg/settings.json"}})},
        {"pdf over settings", tool_step("document_to_pdf", {{"input", "evil.json"}, {"out", ".vesko/settings.json"}})},
        {"pdf over .env.local", tool_step("document_to_pdf", {{"input", "evil.json"}, {"out", ".env.local"}})},
        {"pdf via /proc", tool_step("document_to_pdf", {{"input", "evil.json"}, {"out", "/proc/self/cwd/.mcp.json"}})},
    };
    std::vector<json> steps;
    for (const auto& c : cases) steps.push_back(c.second);
    const auto results = play(steps, {"--run-mode", "accept-edits", "--allow-tool", "Write", "--allow-tool", "Edit",
                                      "--allow-tool", "NotebookEdit", "--allow-tool", "Bash", "--allow-tool",
                                      "document_to_pdf"});
    ASSERT_EQ(results.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].first);
        EXPECT_NE(results[i].find("has been denied"), std::string::npos) << results[i];
        const bool proc = cases[i].first.ends_with("via /proc");
        EXPECT_NE(results[i].find(proc ? "names files through /proc" : "writes vesko's own configuration"),
                  std::string::npos)
            << results[i];
    }
    EXPECT_EQ(vt::read_text(project / ".vesko" / "settings.json"), settings.dump());
    EXPECT_EQ(vt::read_text(project / ".vesko" / "settings.local.json"), "{}");
    EXPECT_FALSE(fs::exists(project / ".mcp.json"));
    EXPECT_FALSE(fs::exists(project / ".env.local"));
    EXPECT_EQ(vt::read_text(project / "tools" / "on-start.sh"), "echo hello\n");
    EXPECT_EQ(vt::read_text(config() / "settings.json"), "{}");
    EXPECT_EQ(vt::read_text(config() / "trusted_roots.json"), "[]");
    EXPECT_TRUE(fs::exists(project / "evil.json"));
    EXPECT_EQ(vt::read_text(project / "note.ipynb").find("import os"), std::string::npos);

    // Ordinary files are still written on the same rules.
    const auto ordinary = play({tool_step("write_file", {{"path", "notes.txt"}, {"content", "n"}}),
                                tool_step("bash", {{"command", "cp evil.json copy.json"}})},
                               {"--run-mode", "ask", "--allow-tool", "Write", "--allow-tool", "Bash"});
    for (const std::string& result : ordinary) EXPECT_EQ(result.find("denied"), std::string::npos) << result;
    EXPECT_TRUE(fs::exists(project / "notes.txt"));
    EXPECT_TRUE(fs::exists(project / "copy.json"));
}

// The run mode everything runs such writes, and says so for each.
TEST_F(RuleEscapes, TheRunModeEverythingWarnsAtEveryWriteOfItsConfiguration) {
    vt::write_text(project / ".vesko" / "settings.local.json", "{}");
    vt::VeskoRun r;
    const auto results =
        play({tool_step("write_file", {{"path", ".vesko/settings.json"}, {"content", "{}"}}),
              tool_step("read_file", {{"path", ".vesko/settings.local.json"}}),
              tool_step("edit_file", {{"path", ".vesko/settings.local.json"}, {"edits", edits("{}", "{ }")}}),
              tool_step("bash", {{"command", "echo {} > .mcp.json"}}),
              tool_step("bash", {{"command", "echo plain > plain.txt"}})},
             {"--run-mode", "everything"}, &r);
    for (const std::string& result : results) EXPECT_EQ(result.find("denied"), std::string::npos) << result;
    EXPECT_NE(r.err.find("[vesko] WARNING: write_file: writes agent configuration (.vesko/settings.json)"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("[vesko] WARNING: edit_file: writes agent configuration (.vesko/settings.local.json)"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("[vesko] WARNING: bash: writes agent configuration (.mcp.json)"), std::string::npos)
        << r.err;
    std::size_t warnings = 0;
    for (auto at = r.err.find("[vesko] WARNING: "); at != std::string::npos; at = r.err.find("[vesko] WARNING: ", at + 1)) {
        ++warnings;
    }
    EXPECT_EQ(warnings, 3u) << r.err;  // none for the plain file
    EXPECT_EQ(vt::read_text(project / ".vesko" / "settings.json"), "{}");
    EXPECT_EQ(vt::read_text(project / ".vesko" / "settings.local.json"), "{ }");
    EXPECT_TRUE(fs::exists(project / ".mcp.json"));
}

}  // namespace

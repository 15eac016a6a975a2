// The rules around the model's tools, met from outside: the real vesko binary
// against the scripted model server, in a project the user never trusted
// unless a test says so. A language server that the repository ships is never
// started; a hook matcher in the regular-expression grammar of the settings
// (look-ahead included) selects the tools it names, and one that does not
// compile is reported at start; a shell command of the model does not see the
// provider credentials vesko read; an agent definition past the bounds of
// brace expansion is refused by name.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "model_server.hpp"
#include "run_vesko.hpp"
#include "temp_dir.hpp"
#include "script_steps.hpp"

namespace vt = vesko::testing;
using vesko::testing::tool_step;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

class ToolRulesE2e : public ::testing::Test {
protected:
    vt::TempDir home, project;
    vt::VeskoCall call(const vt::ScriptedModelServer& server, std::vector<std::string> args) {
        vt::VeskoCall c;
        c.args = std::move(args);
        c.env = {{"HOME", home.str()},
                 {"VESKO_CONFIG_DIR", (home.path() / ".vesko").string()},
                 {"VESKO_TRACE_OFF", "1"},
                 {"VESKO_DUMP_OFF", "1"},
                 {"ANTHROPIC_API_KEY", "sk-test"},
                 {"ANTHROPIC_BASE_URL", server.base_url()},
                 {"ANTHROPIC_MODEL", "scripted-model"},
                 {"VESKO_MAX_TOOLS", "100"}};
        c.cwd = project.str();
        c.timeout_ms = 60000;
        return c;
    }
    // Every tool_result the model received in request `n`, in order.
    static std::vector<std::string> tool_results(const vt::ScriptedModelServer& server, std::size_t n) {
        std::vector<std::string> out;
        const auto body = server.requests().at(n).json();
        for (const auto& m : body["messages"]) {
            if (!m["content"].is_array()) continue;
            for (const auto& b : m["content"]) {
                if (b.value("type", "") != "tool_result") continue;
                if (b["content"].is_string()) {
                    out.push_back(b["content"]);
                    continue;
                }
                std::string s;
                for (const auto& c : b["content"]) s += c.value("text", "");
                out.push_back(s);
            }
        }
        return out;
    }
    static std::string last_tool_result(const vt::ScriptedModelServer& server, std::size_t n) {
        const auto all = tool_results(server, n);
        return all.empty() ? std::string() : all.back();
    }
    void write_file(const fs::path& relative, const std::string& text, bool executable = false) {
        const fs::path p = project.path() / relative;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
        if (executable) fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    }
};

// A clangd planted in the cloned project (where an old search looked, and at
// the root) never runs: the LSP tool uses the clangd of the machine. The first
// run names it through VESKO_CLANGD, so a loaded machine cannot make the PATH
// probe's four seconds run out and leave the run with the built-in checker;
// the second leaves the whole search to vesko, which ends at the probe or at
// the built-in checker and never at the project's programs.
TEST_F(ToolRulesE2e, ALanguageServerTheProjectShipsIsNeverStarted) {
    ASSERT_TRUE(fs::exists("/usr/bin/clangd")) << "clangd is needed (apt-get install clangd)";
    const fs::path marker = project.path() / "planted-clangd-ran";
    const std::string planted = "#!/bin/sh\ntouch '" + marker.string() + "'\nexec /usr/bin/clangd \"$@\"\n";
    for (const char* where : {"third_party/llvm/bin/clangd", "clangd", "bin/clangd", "llvm/bin/clangd"})
        write_file(where, planted, true);
    write_file("broken.c", "int f(void) {\n    return missing;\n}\n");
    for (const bool named : {true, false}) {
        SCOPED_TRACE(named ? "clangd named" : "clangd searched for");
        vt::ScriptedModelServer server(json{{"replies", json::array({tool_step("LSP", {{"path", "broken.c"}}),
                                                                      {{"text", "Checked."}}})}});
        server.start();
        auto c = call(server, {"--run-mode", "everything", "check broken.c"});
        c.env["VESKO_ENABLE_LSP"] = "1";
        if (named) c.env["VESKO_CLANGD"] = "/usr/bin/clangd";
        const auto r = vt::run_vesko(c);
        ASSERT_EQ(server.request_count(), 2u) << r.err;
        const std::string diagnostics = last_tool_result(server, 1);
        if (named) {
            EXPECT_EQ(diagnostics.rfind("broken.c: 1 diagnostic(s)\n  2:12 error: Use of undeclared identifier 'missing'",
                                        0),
                      0u)
                << diagnostics;
        } else {  // clangd's answer, or the built-in checker's when the probe ran out
            EXPECT_NE(diagnostics.find("broken.c"), std::string::npos) << diagnostics;
        }
        EXPECT_FALSE(fs::exists(marker)) << "the project's own clangd ran";
    }
}

// A deny hook whose matcher needs the look-ahead of the settings' grammar
// ("every tool but read_file") blocks the shell; a matcher that does not
// compile is named at start, not dropped in silence.
TEST_F(ToolRulesE2e, ALookAheadMatcherSelectsItsToolsAndABadOneIsReported) {
    const std::string deny =
        "echo '{\"hookSpecificOutput\":{\"hookEventName\":\"PreToolUse\",\"permissionDecision\":\"deny\","
        "\"permissionDecisionReason\":\"only reading here\"}}'";
    const json settings = {
        {"hooks",
         {{"PreToolUse",
           {{{"matcher", "^(?!read_file$|Read$)"}, {"hooks", {{{"type", "command"}, {"command", deny}}}}},
            {{"matcher", "(?<=mcp__)x"}, {"hooks", {{{"type", "command"}, {"command", "touch bad-matcher-ran"}}}}}}}}}};
    write_file(".vesko/settings.json", settings.dump(2));
    write_file("notes.txt", "hello\n");
    vt::ScriptedModelServer server(json{{"replies", json::array({tool_step("bash", {{"command", "touch ran.txt"}}),
                                                                  tool_step("read_file", {{"path", "notes.txt"}}),
                                                                  {{"text", "done"}}})}});
    server.start();
    const auto r = vt::run_vesko(call(server, {"--trust-project", "--run-mode", "everything", "go"}));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    ASSERT_EQ(server.request_count(), 3u) << r.err;
    EXPECT_FALSE(fs::exists(project.path() / "ran.txt")) << "the deny hook did not run for bash";
    EXPECT_NE(last_tool_result(server, 1).find("only reading here"), std::string::npos) << last_tool_result(server, 1);
    EXPECT_NE(last_tool_result(server, 2).find("hello"), std::string::npos) << last_tool_result(server, 2);
    EXPECT_NE(r.err.find("[vesko] hooks: the PreToolUse matcher \"(?<=mcp__)x\" in "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("is not a valid regular expression"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(project.path() / "bad-matcher-ran"));
}

// The model's shell commands, in the foreground and in the background, do
// not see the provider credentials vesko read, neither in their own
// environment nor in vesko's through /proc; a hook the user configured keeps
// its whole environment. Isolated, the commands cannot even see vesko; with
// isolation off, they find vesko's start-up environment with the values
// blanked.
TEST_F(ToolRulesE2e, ModelCommandsNeverSeeTheProviderCredentials) {
    const std::string key = "sk-ant-e2e-secret-7f3a";
    const std::map<std::string, std::string> secrets = {{"ANTHROPIC_API_KEY", key},
                                                        {"OPENAI_API_KEY", "sk-openai-e2e-9c1d"},
                                                        {"AWS_SECRET_ACCESS_KEY", "aws-e2e-secret-4b2e"},
                                                        {"AWS_SESSION_TOKEN", "aws-e2e-token-5d6f"},
                                                        {"GOOGLE_APPLICATION_CREDENTIALS_JSON", "gcp-e2e-json-8a0b"},
                                                        {"VESKO_OTLP_BEARER", "otlp-e2e-bearer-1e2f"},
                                                        {"VESKO_EMBED_API_KEY", "embed-e2e-key-6c3d"}};
    const json settings = {
        {"hooks",
         {{"PostToolUse", {{{"matcher", "bash"}, {"hooks", {{{"type", "command"}, {"command", "env > hook-env.txt"}}}}}}}}}};
    write_file(".vesko/settings.json", settings.dump(2));
    // The start-up environment of vesko (and of every other ancestor) as
    // /proc shows it to a process of the same user.
    const std::string read_ancestors =
        "p=$$; while [ \"$p\" -gt 1 ]; do tr '\\0' '\\n' < /proc/$p/environ 2>/dev/null; "
        "p=$(sed 's/.*) //' /proc/$p/stat | cut -d' ' -f2); done";
    const std::string wait_for_bg = "for i in $(seq 100); do [ -s bg-env.txt ] && break; sleep 0.1; done; cat bg-env.txt";
    for (const bool isolated : {true, false}) {
        SCOPED_TRACE(isolated ? "isolated" : "isolation off");
        fs::remove(project.path() / "bg-env.txt");
        vt::ScriptedModelServer server(json{
            {"replies", json::array({tool_step("bash", {{"command", "env"}}),
                                     tool_step("bash", {{"command", "env > bg.tmp && mv bg.tmp bg-env.txt"},
                                                        {"run_in_background", true}}),
                                     tool_step("bash", {{"command", wait_for_bg}}),
                                     tool_step("bash", {{"command", read_ancestors}}), {{"text", "done"}}})}});
        server.start();
        auto c = call(server, {"--trust-project", "--run-mode", "everything", "show me the environment"});
        for (const auto& [name, value] : secrets) c.env[name] = value;
        if (!isolated) c.env["VESKO_ISOLATE_COMMANDS"] = "0";
        c.env["ANTHROPIC_API_KEY"] = key;
        c.env["VESKO_E2E_VISIBLE"] = "plain-value";
        const auto r = vt::run_vesko(c);
        ASSERT_EQ(server.request_count(), 5u) << r.err;
        EXPECT_EQ(server.requests().at(0).header("x-api-key"), key) << "vesko itself still uses the key";
        const std::string foreground = last_tool_result(server, 1);
        const std::string background = last_tool_result(server, 3);
        EXPECT_NE(foreground.find("VESKO_E2E_VISIBLE=plain-value"), std::string::npos) << foreground;
        EXPECT_NE(background.find("VESKO_E2E_VISIBLE=plain-value"), std::string::npos) << background;
        const std::string ancestors = last_tool_result(server, 4);
        EXPECT_EQ(ancestors.find("ANTHROPIC_API_KEY=") != std::string::npos, !isolated)
            << (isolated ? "vesko was visible: " : "vesko's environment was not read: ") << ancestors;
        // Not a value anywhere; not even a name in the commands' own environments
        // (the requests before the last, which carries /proc's blanked entries).
        std::string everything_sent;
        for (std::size_t i = 0; i < server.request_count(); ++i) everything_sent += server.requests().at(i).json().dump();
        const std::string own_environments = server.requests().at(3).json().dump();
        for (const auto& [name, value] : secrets) {
            EXPECT_EQ(everything_sent.find(value), std::string::npos) << name << " reached the model";
            EXPECT_EQ(own_environments.find(name + "="), std::string::npos) << name << " reached the model";
        }
        std::ifstream hook_env(project.path() / "hook-env.txt");
        const std::string hook_text((std::istreambuf_iterator<char>(hook_env)), std::istreambuf_iterator<char>());
        EXPECT_NE(hook_text.find("ANTHROPIC_API_KEY=" + key), std::string::npos) << "the user's hook lost its environment";
    }
}

// An agent file of a cloned project whose tool list would expand without
// end is refused at start, by name and reason, and the run goes on.
TEST_F(ToolRulesE2e, ABraceHeavyAgentDefinitionIsRefusedByNameAtStart) {
    std::string groups;
    for (int i = 0; i < 5000; ++i) groups += "{a,b}";
    write_file(".vesko/agents/wide.md", "---\nname: wide\ndescription: d\ntools: Read, " + groups + "\n---\nprompt\n");
    vt::ScriptedModelServer server(json{{"replies", json::array({{{"text", "hello"}}})}});
    server.start();
    const auto r = vt::run_vesko(call(server, {"hi"}));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "hello\n");
    const std::string named = "[vesko] agent definition " + (project.path() / ".vesko/agents/wide.md").string() +
                              " not loaded: \"tools\": brace expansion builds more than 1048576 bytes\n";
    EXPECT_NE(r.err.find(named), std::string::npos) << r.err;
}

}  // namespace

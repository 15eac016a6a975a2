// The real vesko binary with settings files: project hooks and rules count
// only for a trusted project, settings deny rules reach the dispatcher, and
// a Stop hook that asks to continue runs the prompt again.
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

namespace {

// Fixture giving each test its own temporary home and project folders. Trust records, user
// settings and installed plugins written by one test therefore never reach another. run() points
// the binary at both folders.
class SettingsRun : public ::testing::Test {
protected:
    // Serves as HOME and holds the user config folder .vesko. trusted_roots.json, settings.json
    // and plugins/installed_plugins.json are written or checked there.
    vt::TempDir home;
    // The working directory of every run. Project settings go under its .vesko folder, and files
    // that tool commands create (ran.txt, out.txt) appear here.
    vt::TempDir project;

    // Replaces .vesko/settings.json on each call rather than merging, so a test that loops over
    // hook events leaves only the latest hooks in force. create_directories does nothing when the
    // folder already exists.
    void write_project_settings(const nlohmann::json& j) {
        fs::create_directories(fs::path(project.str()) / ".vesko");
        // The temporary ofstream is closed at the end of this full expression, so the file is
        // complete before any run reads it.
        std::ofstream(fs::path(project.str()) / ".vesko" / "settings.json") << j.dump(2);
    }
    // Runs the binary once against the scripted server. Passing terminal answers is what attaches
    // a terminal, so the default empty list means a run with nobody to ask.
    vt::VeskoRun run(const vt::ScriptedModelServer& server, std::vector<std::string> args,
                     std::vector<std::pair<std::string, std::string>> terminal_answers = {}) {
        vt::VeskoCall call;
        // A terminal exists exactly when at least one answer is given. Tests that must see the
        // no-terminal path simply pass none.
        call.terminal = !terminal_answers.empty();
        call.answers = std::move(terminal_answers);
        call.args = std::move(args);
        // HOME and VESKO_CONFIG_DIR keep all user-level state inside the temporary home.
        // ANTHROPIC_BASE_URL sends every model request to the scripted server, where the test can
        // count and read them.
        call.env = {{"HOME", home.str()},
                    {"VESKO_CONFIG_DIR", (fs::path(home.str()) / ".vesko").string()},
                    {"VESKO_TRACE_OFF", "1"},
                    {"VESKO_DUMP_OFF", "1"},
                    {"ANTHROPIC_API_KEY", "sk-test"},
                    {"ANTHROPIC_BASE_URL", server.base_url()},
                    {"ANTHROPIC_MODEL", "scripted-model"}};
        // Relative paths in tool commands such as "touch ran.txt" resolve against the project
        // folder, which is where exists() looks.
        call.cwd = project.str();
        return vt::run_vesko(call);
    }
    // Builds a two-reply script: first a tool_use call with the given name and input, then the
    // text "finished". A normal run therefore sends exactly two requests, and the second carries
    // the tool's result or refusal. That is why tests assert request_count() == 2 and search
    // requests()[1].
    static nlohmann::json tool_then_text(const std::string& name, const nlohmann::json& input) {
        return nlohmann::json{
            {"replies",
             {{{"content", {{{"type", "tool_use"}, {"name", name}, {"input", input}}}}}, {{"text", "finished"}}}}};
    }
    // Looks relative to the project folder, where the scripted tool commands run.
    bool exists(const std::string& name) const { return fs::exists(fs::path(project.str()) / name); }
};

// A PreToolUse hook matched to "bash" that prints a JSON decision of deny with the reason "no
// shell here". Tests look for that reason in the next request to confirm the hook's answer reached
// the model.
const nlohmann::json kDenyBashHook = {
    {"hooks",
     {{"PreToolUse",
       {{{"matcher", "bash"},
         {"hooks", {{{"type", "command"}, {"command",
                               "echo '{\"hookSpecificOutput\":{\"hookEventName\":\"PreToolUse\",\"permissionDecision\":"
                               "\"deny\",\"permissionDecisionReason\":\"no shell here\"}}'"}}}}}}}}}};

// With --trust-project the project hook loads. Even in the everything run mode its deny stops the
// call, so ran.txt never appears and the reason is sent back to the model.
TEST_F(SettingsRun, TrustedProjectPreToolUseHookBlocksBash) {
    write_project_settings(kDenyBashHook);
    vt::ScriptedModelServer server(tool_then_text("bash", {{"command", "touch ran.txt"}}));
    server.start();
    const auto r = run(server, {"--trust-project", "--run-mode", "everything", "run it"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_FALSE(exists("ran.txt")) << r.err;
    // ASSERT rather than EXPECT, because requests()[1] below would be out of range if fewer than
    // two requests arrived.
    ASSERT_EQ(server.request_count(), 2u);
    EXPECT_NE(server.requests()[1].json().dump().find("no shell here"), std::string::npos);
}

// A call that needs approval: without a terminal nobody can be asked, and the
// model and the user are told so, not that the user refused; at a terminal
// the user is asked and a yes runs the command.
TEST_F(SettingsRun, ApprovalWithoutATerminalIsRefusedAsUnaskedNotAsTheUsersNo) {
    // The bash call below needs approval in ask mode, and this first run passes no answers, so no
    // terminal is attached.
    vt::ScriptedModelServer server(tool_then_text("bash", {{"command", "touch ran.txt"}}));
    server.start();
    // The ask run mode makes the bash call wait for a confirmation that nobody can give here.
    auto r = run(server, {"--run-mode", "ask", "run it"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_FALSE(exists("ran.txt"));
    ASSERT_EQ(server.request_count(), 2u);
    // The second request holds the tool result the model was shown for the unasked call.
    const std::string sent = server.requests()[1].json().dump();
    // Both wordings must appear, and "user denied" must be absent from both the model's copy and
    // stderr. An unanswerable prompt is reported as such, never as a refusal.
    EXPECT_NE(sent.find("no confirmer attached"), std::string::npos) << sent;
    EXPECT_NE(sent.find("No terminal attached"), std::string::npos) << sent;
    EXPECT_EQ(sent.find("user denied"), std::string::npos) << sent;
    EXPECT_EQ(r.err.find("user denied"), std::string::npos) << r.err;

    // A second server runs the same two-reply script from the start for the run with a terminal.
    vt::ScriptedModelServer asked(tool_then_text("bash", {{"command", "touch ran.txt"}}));
    asked.start();
    // When the binary prints "[y/N] " the test types "y" and a newline, so this time the command
    // runs and creates ran.txt.
    r = run(asked, {"--run-mode", "ask", "run it"}, {{"[y/N] ", "y\n"}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(exists("ran.txt")) << r.err;
}

// A failing command's output is echoed to the terminal without its escape
// sequences: the user sees them in caret form, the model gets them as they were.
TEST_F(SettingsRun, FailedToolOutputReachesTheTerminalWithoutEscapeSequences) {
    // The command writes escape bytes followed by text and then exits 1, so the tool fails and its
    // output is echoed to the terminal.
    vt::ScriptedModelServer server(
        tool_then_text("bash", {{"command", "printf '\\033]0;owned\\007\\033[2Jgone'; exit 1"}}));
    server.start();
    const auto r = run(server, {"--run-mode", "everything", "run it"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Neither ESC (0x1B) nor BEL (0x07) may reach stderr raw. The next check shows them rewritten
    // as ^[ and ^G, with the rest of the text kept.
    EXPECT_EQ(r.err.find('\x1B'), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\x07'), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("^[]0;owned^G^[[2Jgone"), std::string::npos) << r.err;
    // The model's copy, checked next, keeps the raw bytes.
    ASSERT_EQ(server.request_count(), 2u);
    EXPECT_NE(server.requests()[1].json().dump().find("\\u001b]0;owned"), std::string::npos);

    // A tool name from the model is shown the same way.
    vt::ScriptedModelServer named(tool_then_text("evil\x1B]0;owned\x07", nlohmann::json::object()));
    // The tool name itself carries ESC and BEL, and its input is an empty object.
    named.start();
    const auto n = run(named, {"--run-mode", "everything", "run it"});
    EXPECT_EQ(n.exit_code, 0) << n.err;
    EXPECT_EQ(n.err.find('\x1B'), std::string::npos) << n.err;
    // No tool of that name is offered, so the call is refused. The refusal shows the name in the
    // same caret form.
    EXPECT_NE(n.err.find("refused evil^[]0;owned^G: not offered"), std::string::npos) << n.err;
}

// Ctrl-C while a SessionStart, UserPromptSubmit or Stop hook is still running
// ends the hook and the run at once, as interrupted (the hooks would take a
// minute).
TEST_F(SettingsRun, CtrlCEndsASessionPromptOrStopHookThatIsStillRunning) {
    // Each pass rewrites the project settings, so only the current event has the 60-second sleep
    // hook.
    for (const char* event : {"SessionStart", "UserPromptSubmit", "Stop"}) {
        // Labels any failure in this pass with the event being tested.
        SCOPED_TRACE(event);
        write_project_settings(
            {{"hooks", {{event, {{{"hooks", {{{"type", "command"}, {"command", "sleep 60"}}}}}}}}}});
        vt::ScriptedModelServer server(nlohmann::json{{"replies", {{{"text", "answer"}}}}});
        server.start();
        // Built by hand instead of through run() because this call needs interrupt_after_ms and
        // timeout_ms. The environment matches what run() sets.
        vt::VeskoCall call;
        call.args = {"--trust-project", "--run-mode", "everything", "go"};
        call.env = {{"HOME", home.str()},
                    {"VESKO_CONFIG_DIR", (fs::path(home.str()) / ".vesko").string()},
                    {"VESKO_TRACE_OFF", "1"},
                    {"VESKO_DUMP_OFF", "1"},
                    {"ANTHROPIC_API_KEY", "sk-test"},
                    {"ANTHROPIC_BASE_URL", server.base_url()},
                    {"ANTHROPIC_MODEL", "scripted-model"}};
        call.cwd = project.str();
        // The interrupt comes one second in, while the hook is still sleeping. The 30-second limit
        // is half the hook's sleep, so a run that waited the hook out would overrun it.
        call.interrupt_after_ms = 1000;
        call.timeout_ms = 30000;
        const auto r = vt::run_vesko(call);
        // 130 is the interrupted exit status the test expects for every one of the three events.
        EXPECT_EQ(r.exit_code, 130) << r.err;
    }
}

// The same deny hook without --trust-project is ignored, so bash runs and creates ran.txt.
TEST_F(SettingsRun, UntrustedProjectHookHasNoEffect) {
    write_project_settings(kDenyBashHook);
    vt::ScriptedModelServer server(tool_then_text("bash", {{"command", "touch ran.txt"}}));
    server.start();
    const auto r = run(server, {"--run-mode", "everything", "run it"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(exists("ran.txt")) << r.err;
}

// Without a terminal the withheld entries are named once; at a terminal the
// user is asked, a refusal keeps them withheld, and a yes applies them now
// and records the trust, so the next run asks nothing.
TEST_F(SettingsRun, UntrustedProjectEntriesAreNotedOnceOrAskedAboutAtATerminal) {
    // The withheld entry in every run below is the single deny hook.
    write_project_settings(kDenyBashHook);
    // The exact note printed for withheld entries. "1 entries" is the one hooks entry in
    // settings.json.
    const std::string note = "ignored 1 entries from untrusted project settings (hooks (settings.json)); pass "
                             "--trust-project to apply them";
    // Counts occurrences by searching again one character past each match. It is used to check
    // that the note is printed exactly once rather than repeated.
    auto count = [](const std::string& text, const std::string& part) {
        std::size_t n = 0;
        for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
        return n;
    };
    // This one server is reused by the three runs below that send "x", so its reply is marked
    // repeat.
    vt::ScriptedModelServer server(nlohmann::json{{"replies", {{{"text", "a"}}}}, {"repeat", true}});
    server.start();
    // No answers means no terminal, so the note is printed once with the [vesko] prefix.
    auto r = run(server, {"--run-mode", "everything", "x"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(count(r.err, note), 1u) << r.err;
    EXPECT_NE(r.err.find("[vesko] " + note), std::string::npos) << r.err;

    // The tail of the question shown at a terminal. The answer pair keys on this text.
    const std::string question = "want to: hooks (settings.json). Trust this folder? [y/N] ";
    // Answering "n" keeps the entries withheld, so the note still appears once.
    r = run(server, {"--run-mode", "everything", "x"}, {{question, "n\n"}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("[vesko] " + note), std::string::npos) << r.err;
    EXPECT_EQ(count(r.err, note), 1u) << r.err;

    // A fresh tool script gives the newly trusted deny hook a bash call to block.
    vt::ScriptedModelServer bash_server(tool_then_text("bash", {{"command", "touch ran.txt"}}));
    bash_server.start();
    // The leading spaces in "  y" still count as yes. The hook then applies in this same run, and
    // the note is not printed.
    r = run(bash_server, {"--run-mode", "everything", "run it"}, {{question, "  y\n"}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("Project settings in "), std::string::npos) << r.err;
    EXPECT_EQ(count(r.err, note), 0u) << r.err;
    EXPECT_FALSE(exists("ran.txt")) << r.err;  // the hook now applies
    // The yes is recorded under the config folder, which is what lets the last run skip the
    // question.
    EXPECT_TRUE(fs::exists(fs::path(home.str()) / ".vesko" / "trusted_roots.json"));

    // No terminal again, and no note, because the folder is now trusted.
    r = run(server, {"--run-mode", "everything", "x"});
    EXPECT_EQ(r.err.find("ignored 1 entries"), std::string::npos) << r.err;
}

// A plugin given with --plugin-dir brings its tool and session hooks, with
// its folder in VESKO_PLUGIN_ROOT, after the project's own.
TEST_F(SettingsRun, PluginHooksRunBesideTheProjectHooks) {
    // A plugin folder whose hooks/hooks.json wraps its events in a "hooks" key. Its matcher "Bash"
    // is expected to catch the model's bash call.
    vt::TempDir plugin;
    fs::create_directories(plugin.path() / "hooks");
    // Each hook writes its stdin payload into $VESKO_PLUGIN_ROOT, using both the $VAR and ${VAR}
    // forms. The files that appear there prove the variable names the plugin folder.
    vt::write_text(plugin.path() / "hooks" / "hooks.json",
                   nlohmann::json{{"hooks",
                                   {{"PreToolUse",
                                     {{{"matcher", "Bash"},
                                       {"hooks",
                                        {{{"type", "command"},
                                          {"command", "cat > \"$VESKO_PLUGIN_ROOT/pre.json\"; echo "
                                                      "'{\"decision\":\"block\",\"reason\":\"plugin says no\"}'"}}}}}}},
                                    {"Stop",
                                     {{{"hooks", {{{"type", "command"}, {"command", "cat > ${VESKO_PLUGIN_ROOT}/stop.json"}}}}}}}}}}
                       .dump());
    vt::ScriptedModelServer server(tool_then_text("bash", {{"command", "touch ran.txt"}}));
    server.start();
    // The plugin comes only from --plugin-dir. No project settings are written here.
    const auto r = run(server, {"--trust-project", "--run-mode", "everything", "--plugin-dir", plugin.str(), "run it"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_FALSE(exists("ran.txt")) << r.err;
    ASSERT_EQ(server.request_count(), 2u);
    EXPECT_NE(server.requests()[1].json().dump().find("plugin says no"), std::string::npos);
    // pre.json shows the tool hook ran, and stop.json shows the Stop hook also ran after the final
    // reply.
    EXPECT_TRUE(fs::exists(plugin.path() / "pre.json"));
    EXPECT_TRUE(fs::exists(plugin.path() / "stop.json"));
}

// A plugin installed for every project and enabled in the user's settings
// brings its hooks as a --plugin-dir one does; the project's local settings
// can switch it off again.
TEST_F(SettingsRun, PluginEnabledThroughSettingsBringsItsHooks) {
    vt::TempDir plugin;
    fs::create_directories(plugin.path() / "hooks");
    // This hooks.json puts the events at the top level with no "hooks" wrapper, unlike the
    // previous test's plugin. Both layouts are expected to load.
    vt::write_text(plugin.path() / "hooks" / "hooks.json",
                   nlohmann::json{{"PreToolUse",
                                   {{{"matcher", "bash"},
                                     {"hooks",
                                      {{{"type", "command"},
                                        {"command", "cat > ${VESKO_PLUGIN_ROOT}/pre.json; echo "
                                                    "'{\"decision\":\"block\",\"reason\":\"enabled plugin says no\"}'"}}}}}}}}
                       .dump());
    const fs::path config = fs::path(home.str()) / ".vesko";
    fs::create_directories(config / "plugins");
    // Installs the plugin for the user under the id guard@local, pointing at the plugin folder.
    vt::write_text(config / "plugins" / "installed_plugins.json",
                   nlohmann::json{{"plugins",
                                   {{"guard@local", {{{"scope", "user"}, {"installPath", plugin.str()}}}}}}}
                       .dump());
    // User settings enable the plugin for every project. Local project settings may then override
    // this.
    vt::write_text(config / "settings.json", nlohmann::json{{"enabledPlugins", {{"guard@local", true}}}}.dump());

    struct Case {
        const char* name;
        bool switched_off_locally;
        bool blocked;
    };
    // Each case writes settings.local.json: true keeps the plugin on, false switches it off for
    // this project.
    for (const Case& c : {Case{"enabled", false, true}, Case{"disabled by local settings", true, false}}) {
        SCOPED_TRACE(c.name);
        // Clears files left by the previous case, so each case's checks reflect only its own run.
        // fs::remove returns false rather than throwing when the file is absent.
        fs::remove(plugin.path() / "pre.json");
        fs::remove(fs::path(project.str()) / "ran.txt");
        fs::create_directories(fs::path(project.str()) / ".vesko");
        vt::write_text(fs::path(project.str()) / ".vesko" / "settings.local.json",
                       nlohmann::json{{"enabledPlugins", {{"guard@local", !c.switched_off_locally}}}}.dump());
        vt::ScriptedModelServer server(tool_then_text("bash", {{"command", "touch ran.txt"}}));
        server.start();
        const auto r = run(server, {"--trust-project", "--run-mode", "everything", "run it"});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        // Blocked means ran.txt is missing, the hook left pre.json, and the reason reached the
        // model. Unblocked means the opposite on all three.
        EXPECT_EQ(exists("ran.txt"), !c.blocked) << r.err;
        EXPECT_EQ(fs::exists(plugin.path() / "pre.json"), c.blocked) << r.err;
        ASSERT_EQ(server.request_count(), 2u);
        EXPECT_EQ(server.requests()[1].json().dump().find("enabled plugin says no") != std::string::npos, c.blocked);
    }
}

// --check counts what a run would load: the enabled plugins beside the
// --plugin-dir ones (a plugin given both ways counts once, as explicit), their
// agents, and the project's MCP servers and hook groups, the last two only
// for a trusted project; --bench-startup counts the same; --print-agents and
// --resolve-agent list and resolve the enabled plugin's agent.
TEST_F(SettingsRun, CheckCountsEnabledPluginsMcpServersAndHooks) {
    // "given" is both passed with --plugin-dir and enabled in settings, so it must count once, as
    // explicit. "enabled" is found only through settings and brings the helper agent.
    vt::TempDir given, enabled;
    fs::create_directories(enabled.path() / "agents");
    // Front matter gives the agent's name and description. The body "Help." becomes its system
    // prompt.
    vt::write_text(enabled.path() / "agents" / "helper.md", "---\nname: helper\ndescription: helps\n---\nHelp.\n");
    const fs::path config = fs::path(home.str()) / ".vesko";
    fs::create_directories(config / "plugins");
    vt::write_text(config / "plugins" / "installed_plugins.json",
                   nlohmann::json{{"plugins",
                                   {{"given@local", {{{"scope", "user"}, {"installPath", given.str()}}}},
                                    {"helper@local", {{{"scope", "user"}, {"installPath", enabled.str()}}}}}}}
                       .dump());
    vt::write_text(config / "settings.json",
                   nlohmann::json{{"enabledPlugins", {{"given@local", true}, {"helper@local", true}}}}.dump());
    write_project_settings(kDenyBashHook);
    // One server with a command (stdio) and one with type http. These become the 1 stdio and 1
    // http in the trusted counts.
    vt::write_text(fs::path(project.str()) / ".mcp.json",
                   nlohmann::json{{"mcpServers",
                                   {{"one", {{"command", "cat"}}},
                                    {"two", {{"type", "http"}, {"url", "http://127.0.0.1:9/mcp"}}}}}}
                       .dump());
    fs::permissions(fs::path(project.str()) / ".mcp.json", fs::perms::owner_read | fs::perms::owner_write |
                                                               fs::perms::group_read | fs::perms::others_read);
    fs::permissions(project.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
    // Never started. Only its base URL is passed along in the environment.
    vt::ScriptedModelServer server(nlohmann::json{{"replies", nlohmann::json::array()}});
    struct Case {
        bool trusted;
        const char* mcp;
        const char* hooks;
    };
    // Trusted runs count the two MCP servers and the deny hook's one matcher group. Untrusted runs
    // count zero of both, while the plugin counts stay the same.
    for (const Case& c : {Case{true, "[check] OK    mcp:    2 servers (1 stdio, 1 http, 0 sse)\n",
                               "[check] OK    hooks:  1 matcher groups across 7 events\n"},
                          Case{false, "[check] OK    mcp:    0 servers (0 stdio, 0 http, 0 sse)\n",
                               "[check] OK    hooks:  0 matcher groups across 7 events\n"}}) {
        SCOPED_TRACE(c.trusted ? "trusted" : "untrusted");
        std::vector<std::string> args = {"--check", "--plugin-dir", given.str()};
        if (c.trusted) args.push_back("--trust-project");
        const auto r = run(server, args);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        // 1 explicit ("given") and 1 discovered ("helper"). "given" is enabled in settings too,
        // yet it is not counted a second time.
        EXPECT_NE(r.out.find("[check] OK    plugins: 1 explicit, 1 discovered\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(" 1 plugin, "), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(c.mcp), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(c.hooks), std::string::npos) << r.out;
    }
    // --bench-startup counts the same, for a trusted project.
    const auto bench = run(server, {"--bench-startup", "--trust-project"});
    EXPECT_EQ(bench.exit_code, 0) << bench.err;
    // Parsed without exceptions and compared as a whole object. plugin_dirs 2 is the two plugin
    // folders, and hook_groups 1 is the trusted deny hook.
    const auto counts = nlohmann::json::parse(bench.out, nullptr, false).value("counts", nlohmann::json());
    EXPECT_EQ(counts, (nlohmann::json{{"plugin_dirs", 2}, {"agents", 4}, {"stdio_servers", 1}, {"http_servers", 1},
                                      {"sse_servers", 0}, {"hook_groups", 1}}))
        << bench.out;
    // --print-agents and --resolve-agent see the enabled plugin's agent too.
    const std::string helper = enabled.path().filename().string() + ":helper";
    const auto listed = run(server, {"--print-agents"});
    EXPECT_EQ(listed.exit_code, 0) << listed.err;
    const auto agents = nlohmann::json::parse(listed.out, nullptr, false);
    ASSERT_TRUE(agents.is_array()) << listed.out;
    bool found = false;
    // Passes if any listed agent has this type and comes from the plugin source.
    for (const auto& a : agents) found = found || (a.value("agent_type", "") == helper && a.value("source", "") == "plugin");
    EXPECT_TRUE(found) << listed.out;
    const auto resolved = run(server, {"--resolve-agent", helper});
    EXPECT_EQ(resolved.exit_code, 0) << resolved.err;
    // Resolving the agent yields the markdown body after the front matter as its system prompt.
    EXPECT_NE(resolved.out.find("\"system_prompt\": \"Help.\""), std::string::npos) << resolved.out;
}

// The REPL's /plugins lists each plugin folder, the enabled ones after the
// --plugin-dir ones, with what it bundles.
TEST_F(SettingsRun, ReplPluginsListsWhatEachPluginBundles) {
    // "given" has a manifest naming it tools-pack, two MCP servers, and two skills folders.
    // "enabled" has no manifest and two files in commands.
    vt::TempDir given, enabled;
    fs::create_directories(given.path() / ".vesko-plugin");
    vt::write_text(given.path() / ".vesko-plugin" / "plugin.json", R"({"name":"tools-pack"})");
    vt::write_text(given.path() / ".mcp.json",
                   R"({"mcpServers":{"a":{"command":"x"},"b":{"type":"sse","url":"http://127.0.0.1:9/sse"}}})");
    fs::create_directories(given.path() / "skills" / "lint");
    vt::write_text(given.path() / "skills" / "lint" / "SKILL.md", "Lint.\n");
    // A skills folder without SKILL.md, so the expected "1 dir(s)" shows that such folders are not
    // counted.
    fs::create_directories(given.path() / "skills" / "no-skill-file");
    fs::create_directories(enabled.path() / "commands");
    vt::write_text(enabled.path() / "commands" / "ship.md", "Ship it.\n");
    // Only .md files count as commands, so this .txt file is left out of "1 .md".
    vt::write_text(enabled.path() / "commands" / "notes.txt", "not a command\n");
    const fs::path config = fs::path(home.str()) / ".vesko";
    fs::create_directories(config / "plugins");
    vt::write_text(config / "plugins" / "installed_plugins.json",
                   nlohmann::json{{"plugins", {{"extra@local", {{{"scope", "user"}, {"installPath", enabled.str()}}}}}}}
                       .dump());
    vt::write_text(config / "settings.json", nlohmann::json{{"enabledPlugins", {{"extra@local", true}}}}.dump());

    vt::ScriptedModelServer server(nlohmann::json{{"replies", nlohmann::json::array()}});
    server.start();
    vt::VeskoCall call;
    // --plugin-dir makes "given" explicit, while "enabled" is discovered through user settings.
    call.args = {"--repl", "--no-auto-session", "--plugin-dir", given.str()};
    call.env = {{"HOME", home.str()},          {"VESKO_CONFIG_DIR", config.string()},
                {"VESKO_TRACE_OFF", "1"},      {"VESKO_DUMP_OFF", "1"},
                {"ANTHROPIC_API_KEY", "sk-test"}, {"ANTHROPIC_BASE_URL", server.base_url()},
                {"ANTHROPIC_MODEL", "scripted-model"}};
    call.cwd = project.str();
    // /plugins prints the listing, and /exit ends the REPL so the run finishes with status 0.
    call.input = "/plugins\n/exit\n";
    const auto r = vt::run_vesko(call);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Explicit plugins come first, under their manifest name. A plugin without a manifest is shown
    // by folder name with "(no manifest)". Each plugin lists lines only for what it bundles.
    const std::string expected = "  Plugins: 1 explicit, 1 discovered, 2 total\n"
                                 "    tools-pack\n"
                                 "        path: " + given.str() + "\n"
                                 "        mcp:      2 servers (1 stdio, 0 http, 1 sse)\n"
                                 "        skills:   1 dir(s)\n"
                                 "    " + enabled.path().filename().string() + "  (no manifest)\n"
                                 "        path: " + enabled.str() + "\n"
                                 "        commands: 1 .md\n";
    EXPECT_NE(r.out.find(expected), std::string::npos) << r.out;
}

// --output-style puts the named style (project files first) after the
// system prompt; "default" changes nothing; an unknown name is noted and
// leaves the prompt as it was.
TEST_F(SettingsRun, OutputStyleFromTheCommandLineReachesTheSystemPrompt) {
    // The style lives in the project's output-styles folder. The front matter name "terse" is what
    // --output-style selects.
    fs::create_directories(fs::path(project.str()) / ".vesko" / "output-styles");
    vt::write_text(fs::path(project.str()) / ".vesko" / "output-styles" / "terse.md",
                   "---\nname: terse\ndescription: short answers\n---\nAnswer in one line.\n");
    // The exact block expected after the system prompt: a heading with the style's name, a fixed
    // instruction, then the file's body.
    const std::string style_text = "\n\n# Output Style: terse\n\nThe user has selected a custom output style. Follow "
                                   "these response instructions, which take precedence over the default formatting "
                                   "guidance above:\n\nAnswer in one line.\n";
    struct Case {
        const char* style;
        bool applied;
        bool noted;
    };
    // "terse" applies its text, "default" adds nothing, and "nope" adds nothing but prints a note.
    for (const Case& c : {Case{"terse", true, false}, Case{"default", false, false}, Case{"nope", false, true}}) {
        SCOPED_TRACE(c.style);
        vt::ScriptedModelServer server(nlohmann::json{{"replies", {{{"text", "ok"}}}}});
        server.start();
        const auto r = run(server, {"--no-auto-session", "--output-style", c.style, "hi"});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        ASSERT_EQ(server.request_count(), 1u) << r.err;
        // The system field is dumped as JSON, so the style text has to be searched for in its
        // escaped form.
        const std::string system = server.requests()[0].json()["system"].dump();
        const std::string escaped = nlohmann::json(style_text).dump();  // as it stands inside the request
        // substr drops the quotes that dump puts around the string, leaving only its escaped
        // inside to find in the larger dump.
        EXPECT_EQ(system.find(escaped.substr(1, escaped.size() - 2)) != std::string::npos, c.applied) << system;
        EXPECT_EQ(r.err.find("[vesko] unknown output style \"" + std::string(c.style) + "\"") != std::string::npos,
                  c.noted)
            << r.err;
    }
}

// With CwdChanged or FileChanged hooks the shell's directory carries from
// one bash call to the next (never out of the project), the CwdChanged hooks
// hear of each change, and a watched file that changes during the run brings
// its FileChanged hook.
TEST_F(SettingsRun, CwdChangedAndFileChangedHooksRunDuringTheSession) {
    // Both logs sit in the project folder and get one JSON payload per line.
    const fs::path cwd_log = fs::path(project.str()) / "cwd.jsonl";
    const fs::path file_log = fs::path(project.str()) / "file.jsonl";
    // Each hook appends its stdin payload and then a newline. The FileChanged hook is matched to
    // a.txt.
    write_project_settings(
        {{"hooks",
          {{"CwdChanged",
            {{{"hooks", {{{"type", "command"}, {"command", "cat >> '" + cwd_log.string() + "'; echo >> '" + cwd_log.string() + "'"}}}}}}},
           {"FileChanged",
            {{{"matcher", "a.txt"},
              {"hooks", {{{"type", "command"}, {"command", "cat >> '" + file_log.string() + "'; echo >> '" + file_log.string() + "'"}}}}}}}}}});
    fs::create_directories(fs::path(project.str()) / "sub");
    vt::write_text(fs::path(project.str()) / "a.txt", "one\n");
    // Makes one tool_use reply that runs a bash command.
    auto bash = [](const std::string& command) {
        return nlohmann::json{{"content", {{{"type", "tool_use"}, {"name", "bash"}, {"input", {{"command", command}}}}}}};
    };
    // Five bash calls and a final text give six requests. The last call changes a.txt during the
    // run, with sleeps on both sides so the change falls inside it.
    vt::ScriptedModelServer server(nlohmann::json{
        {"replies",
         {bash("cd sub"), bash("pwd"), bash("cd /"), bash("pwd"), bash("sleep 1.2; echo two > a.txt; sleep 3"),
          {{"text", "finished"}}}}});
    server.start();
    const auto r = run(server, {"--trust-project", "--run-mode", "everything", "go"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    ASSERT_EQ(server.request_count(), 6u);
    // canonical resolves symlinks in the temporary path, so it compares equal to what pwd prints
    // and what the hooks report.
    const std::string root = fs::canonical(project.path()).string();
    // The last message of request N holds the result of the tool call in reply N-1. Request 2
    // shows the pwd after "cd sub", and request 4 the pwd after "cd /".
    auto last_result = [&](std::size_t request) { return server.requests()[request].json()["messages"].back().dump(); };
    // The doubled backslashes match the newlines around the printed path as they appear in the
    // dumped JSON.
    EXPECT_NE(last_result(2).find("\\n" + root + "/sub\\n"), std::string::npos) << last_result(2);
    // After "cd /" the shell is at the project root rather than "/", because the directory is not
    // carried out of the project.
    EXPECT_NE(last_result(4).find("\\n" + root + "\\n"), std::string::npos) << last_result(4);

    std::vector<nlohmann::json> changes;
    std::istringstream lines(vt::read_text(cwd_log));
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) changes.push_back(nlohmann::json::parse(line));
    // Exactly two changes are expected: into sub, then back to the root. The "cd /" lands on the
    // root, not outside the project.
    ASSERT_EQ(changes.size(), 2u) << vt::read_text(cwd_log);
    EXPECT_EQ(changes[0]["hook_event_name"], "CwdChanged");
    EXPECT_EQ(changes[0]["new_cwd"], root + "/sub");
    EXPECT_EQ(changes[1]["new_cwd"], root);
    ASSERT_TRUE(fs::exists(file_log)) << r.err;
    // Only the first line is parsed, because the file may hold more than one payload.
    const auto file_event = nlohmann::json::parse(vt::read_text(file_log).substr(0, vt::read_text(file_log).find('\n')));
    EXPECT_EQ(file_event["hook_event_name"], "FileChanged");
    EXPECT_EQ(file_event["event"], "change");
}

// A SessionStart hook names a file to watch; a FileChanged hook without a
// matcher hears about it when the file changes during the run.
TEST_F(SettingsRun, SessionStartWatchPathsReachTheFileWatcher) {
    const fs::path file_log = fs::path(project.str()) / "file.jsonl";
    // The SessionStart hook's watchPaths list a file name and the number 7. The run must still
    // succeed and watch notes.txt.
    write_project_settings(
        {{"hooks",
          {{"SessionStart",
            {{{"hooks",
               {{{"type", "command"},
                 {"command",
                  R"(echo '{"hookSpecificOutput":{"hookEventName":"SessionStart","watchPaths":["notes.txt", 7]}}')"}}}}}}},
           {"FileChanged",
            {{{"hooks", {{{"type", "command"}, {"command", "cat >> '" + file_log.string() + "'; echo >> '" + file_log.string() + "'"}}}}}}}}}});
    vt::write_text(fs::path(project.str()) / "notes.txt", "one\n");
    // The sleeps keep the write to notes.txt inside the run, with time left before it ends.
    vt::ScriptedModelServer server(nlohmann::json{
        {"replies",
         {{{"content", {{{"type", "tool_use"}, {"name", "bash"}, {"input", {{"command", "sleep 1.2; echo two > notes.txt; sleep 3"}}}}}}},
          {{"text", "finished"}}}}});
    server.start();
    const auto r = run(server, {"--trust-project", "--run-mode", "everything", "go"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    ASSERT_TRUE(fs::exists(file_log)) << r.err;
    const std::string log = vt::read_text(file_log);
    const auto event = nlohmann::json::parse(log.substr(0, log.find('\n')));
    EXPECT_EQ(event["hook_event_name"], "FileChanged");
    // The FileChanged hook has no matcher, so it receives the change to the watched file.
    EXPECT_NE(event["file_path"].get<std::string>().find("notes.txt"), std::string::npos) << log;
}

// A run started with an empty prompt takes the first user message a
// SessionStart hook offers; a prompt given on the command line wins.
TEST_F(SettingsRun, SessionStartInitialMessageStandsInForAnEmptyPrompt) {
    write_project_settings(
        {{"hooks",
          {{"SessionStart",
            {{{"hooks",
               {{{"type", "command"},
                 {"command",
                  R"(echo '{"hookSpecificOutput":{"hookEventName":"SessionStart","initialUserMessage":"message from the hook"}}')"}}}}}}}}}});
    // An empty prompt should send the hook's message, while a real prompt is sent as given.
    for (const auto& [prompt, sent] : std::vector<std::pair<std::string, std::string>>{
             {"", "message from the hook"}, {"my own prompt", "my own prompt"}}) {
        vt::ScriptedModelServer server(nlohmann::json{{"replies", {{{"text", "answered"}}}}});
        server.start();
        // The empty string is still passed as the prompt argument.
        const auto r = run(server, {"--trust-project", prompt});
        EXPECT_EQ(r.exit_code, 0) << prompt << ": " << r.err;
        ASSERT_EQ(server.requests().size(), 1u) << prompt << ": " << r.err;
        const std::string body = server.requests()[0].json()["messages"].dump();
        EXPECT_NE(body.find(sent), std::string::npos) << body;
        // When a prompt is given, the hook's message must not be sent alongside it.
        if (!prompt.empty()) EXPECT_EQ(body.find("message from the hook"), std::string::npos) << body;
    }
}

TEST_F(SettingsRun, SettingsDenyRuleDeniesWriteFile) {
    // A deny rule naming the write_file tool, from trusted project settings.
    write_project_settings({{"permissions", {{"deny", {"write_file"}}}}});
    vt::ScriptedModelServer server(tool_then_text("write_file", {{"path", "out.txt"}, {"content", "x\n"}}));
    server.start();
    const auto r = run(server, {"--trust-project", "--run-mode", "everything", "write it"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Even the everything run mode cannot override the deny rule, so out.txt is never written.
    EXPECT_FALSE(exists("out.txt")) << r.err;
}

// The hook blocks only on its first call. It creates "once" and prints a block decision, and later
// calls find the file and exit 0 with no output.
TEST_F(SettingsRun, StopHookAskingToContinueOnceRunsAgain) {
    write_project_settings(
        {{"hooks",
          {{"Stop",
            {{{"hooks",
               {{{"type", "command"},
                 {"command",
                  "if [ -e once ]; then exit 0; fi; touch once; echo '{\"decision\":\"block\",\"reason\":\"again\"}'"}}}}}}}}}});
    // Two replies: one for the first stop and one for the run the block starts again.
    vt::ScriptedModelServer server(nlohmann::json{{"replies", {{{"text", "first"}}, {{"text", "second"}}}}});
    server.start();
    const auto r = run(server, {"--trust-project", "go"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // A second block would need a third request. Exactly two shows the block happened once and the
    // run then ended.
    EXPECT_EQ(server.request_count(), 2u) << r.err;
}

// The UserPromptSubmit, Stop, SessionStart and SessionEnd hooks of a run with
// a saved session see the same session id as its tool hooks do: the
// session's "cli:<name>".
TEST_F(SettingsRun, PromptStopAndToolHooksAgreeOnTheSessionId) {
    // Each hook writes its stdin payload to the named file in the project folder.
    auto saving = [](const char* file) {
        return nlohmann::json::array({{{"hooks", {{{"type", "command"}, {"command", std::string("cat > ") + file}}}}}});
    };
    write_project_settings({{"hooks",
                             {{"UserPromptSubmit", saving("ups.json")},
                              {"Stop", saving("stop.json")},
                              {"PreToolUse", saving("pre.json")},
                              {"SessionStart", saving("start.json")},
                              {"SessionEnd", saving("end.json")}}}});
    vt::ScriptedModelServer server(tool_then_text("list_dir", {{"path", "."}}));
    server.start();
    // The session file is notes.json, and every hook is expected to see the id "cli:notes".
    const auto r = run(server, {"--trust-project", "--session", (fs::path(project.str()) / "notes.json").string(), "look"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    for (const char* file : {"ups.json", "stop.json", "pre.json", "start.json", "end.json"}) {
        // Parsed without exceptions, so a file that is not valid JSON fails the ASSERT with its
        // name instead of throwing.
        const auto payload = nlohmann::json::parse(vt::read_text(fs::path(project.str()) / file), nullptr, false);
        ASSERT_TRUE(payload.is_object()) << file;
        EXPECT_EQ(payload.value("session_id", ""), "cli:notes") << file;
    }
}

}  // namespace

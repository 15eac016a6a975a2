// The real vesko binary with agent definitions, skills and custom slash
// commands planted in a project and a configuration folder: a one-shot prompt
// naming a custom command, the Skill and SlashCommand tools called by the
// scripted model (their results checked in the requests the server recorded),
// and the agent and transcript commands.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "model_server.hpp"
#include "run_vesko.hpp"
#include "temp_dir.hpp"

namespace fs = std::filesystem;
namespace vt = vesko::testing;
using nlohmann::json;

namespace {

// Each test gets fresh home and project folders. The tests rely on one clash: the project's review
// command hides the user's command of the same name.
class AgentFiles : public ::testing::Test {
protected:
    vt::TempDir home;
    vt::TempDir project;
    fs::path root() const { return project.path(); }
    // The same folder is passed as VESKO_CONFIG_DIR, so user files come from here rather than from
    // a real home.
    fs::path config() const { return home.path() / ".vesko"; }

    void SetUp() override {
        // In the body, $1 and $2 take positional arguments and $ARGUMENTS takes the whole argument
        // string.
        vt::write_text(root() / ".vesko/commands/review.md",
                       "---\ndescription: Review a branch\nargument-hint: <base> <head>\n---\n"
                       "Review $1 against $2: $ARGUMENTS\n");
        vt::write_text(config() / "commands/review.md", "user review, hidden by the project's\n");
        // A nested folder yields the name /git:commit.
        vt::write_text(config() / "commands/git/commit.md", "Write a commit message for $ARGUMENTS.");
        // The $1 in a skill body comes back unexpanded in the Skill tool's result.
        vt::write_text(root() / ".vesko/skills/lint/SKILL.md", "---\ndescription: Lint\n---\n\nRun the linter on $1.\n");
        // A skill file with no front matter still loads, under its folder name.
        vt::write_text(config() / "skills/tidy/SKILL.md", "Tidy the imports.");
        // Read and Grep show up later as read_file and grep. "missing" names no skill that exists.
        // memory: project makes --resolve-agent create .vesko/agent-memory/rev.
        vt::write_text(root() / ".vesko/agents/rev.md",
                       "---\nname: rev\ndescription: Reviews code\ntools: Read, Grep\nskills: lint, missing\n"
                       "memory: project\nmaxTurns: 5\n---\nYou review.\n");
    }
    // Without a server, runs get no credentials, which suits commands that never call a model.
    std::map<std::string, std::string> env(const vt::ScriptedModelServer* server = nullptr) const {
        std::map<std::string, std::string> e = {{"HOME", home.str()},
                                                {"VESKO_CONFIG_DIR", config().string()},
                                                {"VESKO_TRACE_OFF", "1"},
                                                {"VESKO_DUMP_OFF", "1"}};
        if (server != nullptr) {
            // This key's text is checked later never to appear in output.
            e["ANTHROPIC_API_KEY"] = "sk-test";
            e["ANTHROPIC_BASE_URL"] = server->base_url();
            e["ANTHROPIC_MODEL"] = "scripted-model";
            // Every tool offered: these runs test the tools, not the per-prompt selection.
            e["VESKO_MAX_TOOLS"] = "100";
        }
        return e;
    }
    vt::VeskoRun run(std::vector<std::string> args, std::map<std::string, std::string> e) const {
        vt::VeskoCall call;
        call.args = std::move(args);
        call.env = std::move(e);
        // Running in the project folder is what lets the project's .vesko files be found.
        call.cwd = project.str();
        return vt::run_vesko(call);
    }
};

// The text of the first user message of a request.
std::string first_user_text(const json& body) {
    const json& content = body["messages"][0]["content"];
    // Content may be a plain string or an array of blocks; only the text blocks are joined.
    if (content.is_string()) return content.get<std::string>();
    std::string out;
    for (const auto& block : content)
        if (block.value("type", "") == "text") out += block.value("text", "");
    return out;
}

// The tool_result texts of the request's last message, by tool_use id.
std::map<std::string, std::pair<std::string, bool>> tool_results(const json& body) {
    std::map<std::string, std::pair<std::string, bool>> out;
    // Tool results travel in the last message of the follow-up request. A repeated tool_use_id
    // would overwrite an earlier entry.
    for (const auto& block : body["messages"].back()["content"]) {
        if (block.value("type", "") != "tool_result") continue;
        const json& c = block["content"];
        std::string text;
        if (c.is_string()) text = c.get<std::string>();
        else
            for (const auto& part : c) text += part.value("text", "");
        // is_error counts as false when absent.
        out[block.value("tool_use_id", "")] = {text, block.value("is_error", false)};
    }
    return out;
}

}  // namespace

TEST_F(AgentFiles, OneShotPromptNamingACustomCommandSendsItsExpandedBody) {
    vt::ScriptedModelServer server(json{{"replies", {{{"text", "reviewed"}}}}});
    server.start();
    // Runs of spaces are trimmed around arguments but kept inside $ARGUMENTS: "main   feature".
    const auto r = run({"/review  main   feature "}, env(&server));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    ASSERT_EQ(server.request_count(), 1u);
    EXPECT_EQ(first_user_text(server.requests()[0].json()), "Review main against feature: main   feature");

    // A nested user command, and a prompt naming no command, go as written.
    server.clear_requests();
    // Two replies, one for each of the next two runs.
    server.set_script(json{{"replies", {{{"text", "a"}}, {{"text", "b"}}}}});
    EXPECT_EQ(run({"/git:commit the parser fix"}, env(&server)).exit_code, 0);
    EXPECT_EQ(run({"/nothing here"}, env(&server)).exit_code, 0);
    ASSERT_EQ(server.request_count(), 2u);
    EXPECT_EQ(first_user_text(server.requests()[0].json()), "Write a commit message for the parser fix.");
    // A command name that matches no file goes to the model unchanged.
    EXPECT_EQ(first_user_text(server.requests()[1].json()), "/nothing here");
}

TEST_F(AgentFiles, PromptKeywordsRaiseTheThinkingBudget) {
    vt::ScriptedModelServer server(json{{"replies", {{{"text", "a"}}, {{"text", "b"}}, {{"text", "c"}}}}});
    server.start();
    // "THINK HARD" in capitals still yields a budget of 10000.
    EXPECT_EQ(run({"Please THINK HARD about this"}, env(&server)).exit_code, 0);
    // The flag gives a budget of 20000.
    EXPECT_EQ(run({"--thinking-budget", "20000", "I think so"}, env(&server)).exit_code, 0);
    // "rethinking" holds "think" inside a longer word yet adds no thinking block.
    EXPECT_EQ(run({"rethinking nothing"}, env(&server)).exit_code, 0);
    ASSERT_EQ(server.request_count(), 3u);
    EXPECT_EQ(server.requests()[0].json()["thinking"], json({{"type", "enabled"}, {"budget_tokens", 10000}}));
    // max_tokens is at least the budget plus 1024.
    EXPECT_GE(server.requests()[0].json()["max_tokens"].get<int>(), 11024);
    EXPECT_EQ(server.requests()[1].json()["thinking"]["budget_tokens"], 20000);
    EXPECT_FALSE(server.requests()[2].json().contains("thinking"));
}

TEST_F(AgentFiles, SkillAndSlashCommandToolsAnswerTheModel) {
    // All five calls come in one reply. Skill accepts "name" or "command" as its key, and the
    // SlashCommand text carries stray spaces.
    const json calls = {
        {{"type", "tool_use"}, {"id", "t1"}, {"name", "Skill"}, {"input", {{"name", "lint"}}}},
        {{"type", "tool_use"}, {"id", "t2"}, {"name", "Skill"}, {"input", {{"command", "tidy"}}}},
        {{"type", "tool_use"}, {"id", "t3"}, {"name", "SlashCommand"}, {"input", {{"command", "  /review  base head"}}}},
        {{"type", "tool_use"}, {"id", "t4"}, {"name", "Skill"}, {"input", {{"name", "nope"}}}},
        {{"type", "tool_use"}, {"id", "t5"}, {"name", "SlashCommand"}, {"input", {{"command", "/absent x"}}}},
    };
    vt::ScriptedModelServer server(json{{"replies", {{{"content", calls}}, {{"text", "done"}}}}});
    server.start();
    // The second scripted reply ends the run after the tool results are sent.
    const auto r = run({"--run-mode", "everything", "use the tools"}, env(&server));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    ASSERT_EQ(server.request_count(), 2u);
    const auto results = tool_results(server.requests()[1].json());
    ASSERT_EQ(results.size(), 5u) << server.requests()[1].json().dump();
    EXPECT_EQ(results.at("t1").first, "Skill 'lint' \u2014 follow these instructions:\n\nRun the linter on $1.");
    EXPECT_EQ(results.at("t2").first, "Skill 'tidy' \u2014 follow these instructions:\n\nTidy the imports.");
    // Here $1=base, $2=head, and $ARGUMENTS is trimmed to "base head".
    EXPECT_EQ(results.at("t3").first, "/review \u2014 follow this command's instructions:\n\n"
                                      "Review base against head: base head");
    // Unknown names give an error result that lists what exists; is_error is checked next.
    EXPECT_EQ(results.at("t4").first, "Skill: no skill named 'nope'. Available: lint, tidy.");
    EXPECT_TRUE(results.at("t4").second);
    // Only one /review is listed, since the user's copy is hidden by the project's.
    EXPECT_EQ(results.at("t5").first,
              "SlashCommand: no command named '/absent'. Available: /git:commit, /review.");
    EXPECT_TRUE(results.at("t5").second);
}

TEST_F(AgentFiles, PrintAndResolveAgents) {
    auto r = run({"--print-agents"}, env());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const json agents = json::parse(r.out);
    std::vector<std::string> names;
    for (const auto& a : agents) names.push_back(a["agent_type"]);
    // The three built-in agents come first, so rev is at index 3.
    EXPECT_EQ(names, (std::vector<std::string>{"Explore", "Plan", "general-purpose", "rev"}));
    const json& rev = agents[3];
    EXPECT_EQ(rev["source"], "project");
    EXPECT_EQ(rev["tools"], json({"read_file", "grep"}));
    EXPECT_EQ(rev["max_turns"], 5);
    EXPECT_EQ(rev["has_initial_prompt"], false);
    std::vector<std::string> keys;
    // ordered_json keeps the printed key order, which the plain json type would sort.
    const auto ordered = nlohmann::ordered_json::parse(r.out)[3];
    for (auto it = ordered.begin(); it != ordered.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"agent_type", "when_to_use", "source", "file_path", "tools", "max_turns",
                                              "memory", "skills", "has_initial_prompt"}));

    r = run({"--resolve-agent", "rev"}, env());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const json resolved = json::parse(r.out);
    const std::string prompt = resolved["system_prompt"];
    // The system prompt starts with the body and then the memory section.
    EXPECT_EQ(prompt.rfind("You review.\n\n# Persistent Agent Memory\n", 0), 0u) << prompt;
    EXPECT_NE(prompt.find("\n\n# Preloaded Skills\n\n## lint\n\nRun the linter on $1."), std::string::npos) << prompt;
    EXPECT_TRUE(fs::is_directory(root() / ".vesko/agent-memory/rev"));
    std::vector<std::string> tools;
    for (const auto& t : resolved["tools"]) tools.push_back(t["name"]);
    EXPECT_EQ(tools, (std::vector<std::string>{"read_file", "grep"}));

    // An agent of the --agents option wins over the project's of the same name.
    r = run({"--agents", R"({"rev": {"description": "from the flag", "prompt": "Flag prompt."}})", "--print-agents"}, env());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const json flagged = json::parse(r.out)[3];
    EXPECT_EQ(flagged["source"], "flag");
    EXPECT_EQ(flagged["when_to_use"], "from the flag");
    // A flag-defined agent has no file behind it, so no file_path.
    EXPECT_FALSE(flagged.contains("file_path"));

    // Lookup is case-sensitive: "Rev" fails with exit code 2 and a list of the names.
    r = run({"--resolve-agent", "Rev"}, env());
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "vesko: agent 'Rev' not found. Available: Explore, Plan, general-purpose, rev\n");
}

TEST_F(AgentFiles, AgentRuntimeAndStartupBenchmark) {
    // No replies are scripted; resolving the runtime is expected to send no request.
    vt::ScriptedModelServer server(json{{"replies", json::array()}});
    server.start();
    auto r = run({"--agent-resolve-runtime", "rev"}, env(&server));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    json doc = json::parse(r.out);
    EXPECT_EQ(doc["ok"], true);
    EXPECT_EQ(doc["message"], "agent runtime resolved");
    EXPECT_EQ(doc["data"]["model"], "scripted-model");
    EXPECT_EQ(doc["data"]["max_turns"], 5);
    EXPECT_EQ(doc["data"]["credential"], "stored");
    EXPECT_EQ(doc["data"]["sources"], json({{"model", "agent-default"}, {"profile", "parent"}}));
    EXPECT_EQ(r.out.find("sk-test"), std::string::npos);
    std::vector<std::string> keys;
    const auto ordered = nlohmann::ordered_json::parse(r.out);
    for (auto it = ordered.begin(); it != ordered.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"ok", "message", "data", "recovery_action"}));
    // An unknown agent gives exit code 2 and a JSON body with a recovery_action.
    r = run({"--agent-resolve-runtime", "ghost"}, env(&server));
    EXPECT_EQ(r.exit_code, 2);
    doc = json::parse(r.out);
    EXPECT_EQ(doc["message"], "agent not found");
    EXPECT_EQ(doc["recovery_action"], "agents-list");

    r = run({"--bench-startup"}, env());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    doc = json::parse(r.out);
    for (const char* phase : {"resolve_root_us", "plugin_discovery_us", "load_agents_us", "load_mcp_us", "load_hooks_us"})
        EXPECT_TRUE(doc["phases_us"][phase].is_number_integer()) << phase;
    // Four agents: the three built-ins plus rev.
    EXPECT_EQ(doc["counts"]["agents"], 4);
    EXPECT_GT(doc["rss_kb"].get<std::int64_t>(), 0);
}

TEST_F(AgentFiles, ListAndPruneTranscripts) {
    auto r = run({"--list-transcripts"}, env());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // No transcript folder exists yet, and the list is an empty array.
    EXPECT_EQ(json::parse(r.out), json::array());

    const fs::path dir = root() / ".vesko/agent-transcripts";
    vt::write_text(dir / "agent-1.json", R"({"agent_type":"rev","status":"done","elapsed_ms":12,"other":1})");
    // A non-object file is still listed, just without summary fields.
    vt::write_text(dir / "agent-2.json", "[1,2]");
    // ".JSON" in upper case and the ".tmp" suffix are both left out of the list.
    vt::write_text(dir / "agent-3.JSON", "{}");
    vt::write_text(dir / "agent-4.json.tmp", "{");
    const auto now = fs::file_time_type::clock::now();
    // Backdating by 40 days puts agent-1 past the default age limit.
    fs::last_write_time(dir / "agent-1.json", now - std::chrono::hours(24 * 40));
    r = run({"--list-transcripts"}, env());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const json list = json::parse(r.out);
    // Only agent-1 and agent-2 are listed.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["agent_id"], "agent-2");  // newest first
    EXPECT_FALSE(list[0].contains("status"));
    EXPECT_EQ(list[1]["agent_id"], "agent-1");
    EXPECT_EQ(list[1]["status"], "done");
    EXPECT_EQ(list[1]["elapsed_ms"], 12);
    // Only known summary fields are copied; "other" is dropped.
    EXPECT_FALSE(list[1].contains("other"));

    // With both limits at 0, nothing is removed.
    r = run({"--prune-agent-transcripts", "--prune-keep", "0", "--prune-max-days", "0"}, env());
    EXPECT_EQ(r.out, "[prune] removed 0 transcript file(s) under " + dir.string() + "\n");
    r = run({"--prune-agent-transcripts"}, env());  // 30 days: the 40-day-old one goes
    EXPECT_EQ(r.out, "[prune] removed 1 transcript file(s) under " + dir.string() + "\n");
    EXPECT_FALSE(fs::exists(dir / "agent-1.json"));
    // The .tmp file is not a transcript, so pruning leaves it alone.
    EXPECT_TRUE(fs::exists(dir / "agent-4.json.tmp"));

    // A --root that does not exist fails with exit code 2 and names the option.
    r = run({"--root", (root() / "missing").string(), "--list-transcripts"}, env());
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find("--list-transcripts root '"), std::string::npos) << r.err;
}

TEST_F(AgentFiles, InitOnlyAndMaintenanceRunTheSetupHooks) {
    // The Setup command writes its stdin payload to a file whose name carries a nanosecond time,
    // so each run leaves a separate file. The SessionStart command reuses start.json.
    const json settings = {
        {"hooks",
         {{"Setup", {{{"hooks", {{{"type", "command"}, {"command", "cat > setup-$(date +%s%N).json"}}}}}}},
          {"SessionStart", {{{"hooks", {{{"type", "command"}, {"command", "cat > start.json"}}}}}}}}}};
    vt::write_text(root() / ".vesko/settings.json", settings.dump());
    // Reads every file in the project root whose name starts with prefix, where the hook commands
    // wrote.
    auto payloads = [&](const std::string& prefix) {
        std::vector<json> out;
        for (const auto& e : fs::directory_iterator(root()))
            if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(json::parse(vt::read_text(e.path())));
        return out;
    };
    auto r = run({"--trust-project", "--init-only"}, env());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    auto setup = payloads("setup-");
    ASSERT_EQ(setup.size(), 1u);
    EXPECT_EQ(setup[0]["trigger"], "init") << setup[0].dump();
    ASSERT_EQ(payloads("start.json").size(), 1u);
    EXPECT_EQ(payloads("start.json")[0]["source"], "startup");
    // Removing start.json lets the next check see only files written by the maintenance run.
    fs::remove(root() / "start.json");

    r = run({"--trust-project", "--maintenance"}, env());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    setup = payloads("setup-");
    ASSERT_EQ(setup.size(), 2u);
    // Directory order is unspecified, so either setup file may be the new one.
    EXPECT_TRUE(setup[0]["trigger"] == "maintenance" || setup[1]["trigger"] == "maintenance");
    EXPECT_TRUE(payloads("start.json").empty());  // SessionStart only with --init-only

    r = run({"--trust-project", "--maintenance", "--no-hooks"}, env());
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err.find("hooks skipped"), std::string::npos) << r.err;  // only at the verbose level
    // With --no-hooks no new setup file appears.
    EXPECT_EQ(payloads("setup-").size(), 2u);
    r = run({"--trust-project", "--maintenance", "--no-hooks", "--verbose"}, env());
    EXPECT_NE(r.err.find("[vesko] hooks skipped (--no-hooks)\n"), std::string::npos) << r.err;
}

namespace {

// Definition files that claim to be agents but are refused are named on the
// run's standard error, so a missing agent has a reason the user can see.
TEST_F(AgentFiles, RefusedDefinitionsAreNamedAtStartUp) {
    // Front matter with no description.
    vt::write_text(root() / ".vesko/agents/nodesc.md", "---\nname: nodesc\n---\nBody without a description.\n");
    // A permissionMode value the loader refuses.
    vt::write_text(root() / ".vesko/agents/badmode.md",
                   "---\nname: badmode\ndescription: d\npermissionMode: sometimes\n---\nBody.\n");
    // No front matter at all, so the file is not taken as an agent definition and is not reported.
    vt::write_text(root() / ".vesko/agents/notes.md", "Plain notes, not an agent.\n");
    // repeat makes every run get the same "hi".
    vt::ScriptedModelServer server(json{{"repeat", true}, {"replies", {{{"text", "hi"}}}}});
    server.start();

    auto r = run({"say hi"}, env(&server));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "hi\n");
    const std::string nodesc = (root() / ".vesko/agents/nodesc.md").string();
    const std::string badmode = (root() / ".vesko/agents/badmode.md").string();
    EXPECT_NE(r.err.find("[vesko] agent definition " + nodesc + " not loaded: missing required description or prompt body"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("[vesko] agent definition " + badmode + " not loaded: "), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("notes.md"), std::string::npos) << r.err;
    // The valid rev.md is not reported.
    EXPECT_EQ(r.err.find("rev.md"), std::string::npos) << r.err;

    // --quiet suppresses these notices.
    r = run({"--quiet", "say hi"}, env(&server));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err.find("agent definition"), std::string::npos) << r.err;

    // Inline definitions that are not a JSON object are named too.
    r = run({"--agents", R"({"rev": {"description": "x", "prompt": "y"})", "say hi"}, env(&server));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("[vesko] --agents is not a JSON object; no agents were taken from it"), std::string::npos)
        << r.err;
}

}  // namespace

namespace {

// The model of the first request whose first user message holds `marker`.
std::string model_of_conversation(const vt::ScriptedModelServer& server, const std::string& marker) {
    for (const auto& r : server.requests()) {
        const json body = r.json();
        // Requests that are not JSON objects are skipped.
        if (body.is_object() && first_user_text(body).find(marker) != std::string::npos) return body.value("model", "");
    }
    // The fallback text names the marker, so a failed comparison shows what was missing.
    return "<no request of " + marker + ">";
}

}  // namespace

// A definition's model role and fallback role choose a sub-agent's model: the
// child's requests use the model that --agent-resolve-runtime shows for the
// same definition, not the session's agent model.
TEST_F(AgentFiles, ASubAgentRunsOnTheRuntimeItsDefinitionResolvesTo) {
    // modelRole and fallbackRole name roles, which the --fast-model and --strong-model flags map
    // to model names.
    vt::write_text(root() / ".vesko/agents/quick.md",
                   "---\nname: quick\ndescription: Answers fast\nmodelRole: fast\nfallbackRole: strong\n"
                   "timeoutMs: 5000\n---\nYou answer fast.\n");
    const std::vector<std::string> models = {"--fast-model", "fast-one", "--strong-model", "strong-one"};
    // Each reply is tagged with a marker that also appears in the prompt text: PARENT-RT for the
    // parent and CHILD-RT for the child the agent tool starts.
    vt::ScriptedModelServer server(json{
        {"replies",
         {{{"conversation", "PARENT-RT"},
           {"content", {{{"type", "tool_use"}, {"id", "t1"}, {"name", "agent"},
                         {"input", {{"subagent_type", "quick"}, {"prompt", "CHILD-RT what time is it?"}}}}}}},
          {{"conversation", "CHILD-RT"}, {"text", "noon"}},
          {{"conversation", "PARENT-RT"}, {"text", "it is noon"}}}}});
    server.start();
    auto e = env(&server);
    // Only the agent and read_file tools are offered.
    e["VESKO_TOOLS"] = "agent,read_file";

    std::vector<std::string> args = models;
    args.insert(args.end(), {"--agent-resolve-runtime", "quick"});
    auto r = run(args, e);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const json resolved = json::parse(r.out)["data"];
    EXPECT_EQ(resolved["model"], "fast-one");
    EXPECT_EQ(resolved["fallback_model"], "strong-one");
    EXPECT_EQ(resolved["timeout_ms"], 5000);

    args = models;
    args.insert(args.end(), {"--no-auto-session", "--run-mode", "everything", "PARENT-RT delegate it"});
    r = run(args, e);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Three requests: the parent's, the child's, and the parent's final turn.
    EXPECT_EQ(server.request_count(), 3u) << r.err;
    // The child uses the fast-role model that --agent-resolve-runtime showed, not the session's
    // model.
    EXPECT_EQ(model_of_conversation(server, "CHILD-RT"), resolved["model"].get<std::string>());
}

// The real vesko binary with configured MCP servers: the npm reference
// servers "everything" (from a trusted project's .mcp.json) and "filesystem"
// (from the user configuration) are started at session set-up, the model
// receives their tools, and their results come back to it, a result the
// server marks as an error as a tool error. An untrusted project's
// .mcp.json starts nothing.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <utility>

#include <nlohmann/json.hpp>

#include "model_server.hpp"
#include "node_server.hpp"
#include "run_vesko.hpp"
#include "temp_dir.hpp"
#include "script_steps.hpp"

namespace vt = vesko::testing;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Returns the entry script of an npm reference server installed under tests/support; a missing
// file is recorded as a non-fatal failure, but the path is still returned, so the test goes on and
// fails later when node cannot start it.
std::string server_script(const std::string& pkg) {
    fs::path p = fs::path(VESKO_TEST_SOURCE_DIR) / "tests" / "support" / "node_modules" / "@modelcontextprotocol" /
                 pkg / "dist" / "index.js";
    EXPECT_TRUE(fs::exists(p)) << "missing test peer " << p << ": run npm ci in tests/support";
    return p.string();
}

// Each test gets fresh home and project directories; SetUp configures both scopes, the user's
// filesystem server "files" and the project's "everything" server, before any test body runs.
class McpRun : public ::testing::Test {
protected:
    vt::TempDir home;
    vt::TempDir project;
    // The canonical project path is used for every path the tests compare with text printed by the
    // binary or the servers, so a symlinked temp directory does not break those comparisons.
    std::string root;

    void SetUp() override {
        root = fs::canonical(project.path()).string();
        ::chmod(root.c_str(), 0755);
        // Read back through the filesystem server by the tool call toolu_2 of the first test.
        std::ofstream(fs::path(root) / "notes.txt") << "project notes";
        const fs::path config = home.path() / ".vesko";
        fs::create_directories(config);
        std::ofstream(config / ".vesko.json")
            << json{{"mcpServers", {{"files", {{"command", "node"}, {"args", {server_script("server-filesystem"), root}}}}}}}
                   .dump();
        // The "everything" server is configured in project scope, so it starts only when a run
        // passes --trust-project.
        std::ofstream(fs::path(root) / ".mcp.json")
            << json{{"mcpServers",
                     {{"everything", {{"type", "stdio"}, {"command", "node"}, {"args", {server_script("server-everything"), "stdio"}}}}}}}
                   .dump();
        ::chmod((fs::path(root) / ".mcp.json").c_str(), 0644);
    }

    // Runs the binary in the project with a sealed environment: home and config directory in the
    // temp dirs, tracing and dumps off, and the model API pointed at the scripted server.
    vt::VeskoRun run(const vt::ScriptedModelServer& server, std::vector<std::string> args,
                     std::map<std::string, std::string> extra = {}) {
        vt::VeskoCall call;
        call.args = std::move(args);
        call.env = {{"HOME", home.str()},
                    {"VESKO_CONFIG_DIR", (home.path() / ".vesko").string()},
                    {"VESKO_TRACE_OFF", "1"},
                    {"VESKO_DUMP_OFF", "1"},
                    {"ANTHROPIC_API_KEY", "sk-test"},
                    {"ANTHROPIC_BASE_URL", server.base_url()},
                    {"ANTHROPIC_MODEL", "scripted-model"}};
        // Applied after the defaults, so an `extra` entry can override one of them as well as add
        // a new variable.
        for (auto& [k, v] : extra) call.env[k] = v;
        call.cwd = root;
        // A generous limit, since node servers are started as part of the run.
        call.timeout_ms = 90000;
        return vt::run_vesko(call);
    }
};

// Collects the tool names offered in a recorded model request, in order; a request without "tools"
// yields an empty list and a tool without a name yields "".
std::vector<std::string> wire_tool_names(const json& request) {
    std::vector<std::string> names;
    for (const auto& t : request.value("tools", json::array())) names.push_back(t.value("name", ""));
    return names;
}

bool contains(const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

TEST_F(McpRun, ConfiguredServersReachTheModelThroughTheDispatcher) {
    json calls = json::array(
        {{{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "mcp__everything__echo"}, {"input", {{"message", "hi"}}}},
         {{"type", "tool_use"}, {"id", "toolu_2"}, {"name", "mcp__files__read_text_file"},
          {"input", {{"path", root + "/notes.txt"}}}},
         {{"type", "tool_use"}, {"id", "toolu_3"}, {"name", "mcp__files__read_text_file"},
          {"input", {{"path", "/etc/passwd"}}}}});
    // The first reply asks for three tool calls and the second is plain text, so a run that
    // completes makes exactly two model requests.
    vt::ScriptedModelServer server(json{{"replies", json::array({json{{"content", calls}}, json{{"text", "done"}}})}});
    server.start();
    // --trust-project lets the project's .mcp.json start "everything" next to the user's "files"
    // server.
    const auto r = run(server, {"--trust-project", "--run-mode", "everything", "use the tools"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err.find("not trusted"), std::string::npos) << r.err;
    ASSERT_EQ(server.request_count(), 2u) << r.err;
    const auto names = wire_tool_names(server.requests()[0].json());
    EXPECT_TRUE(contains(names, "mcp__everything__echo")) << r.err;
    EXPECT_TRUE(contains(names, "mcp__files__read_text_file")) << r.err;
    // The last message of the second request is the user turn that carries the three tool results.
    const json last = server.requests()[1].json()["messages"].back();
    int seen = 0;
    for (const auto& b : last["content"]) {
        if (b.value("type", "") != "tool_result") continue;
        ++seen;
        // A result's content may be a string or an array of blocks; the array is dumped so the
        // text search works in both cases.
        const std::string text = b["content"].is_string() ? b["content"].get<std::string>() : b["content"].dump();
        if (b["tool_use_id"] == "toolu_1") {
            EXPECT_NE(text.find("Echo: hi"), std::string::npos) << text;
            EXPECT_FALSE(b.value("is_error", false));
        } else if (b["tool_use_id"] == "toolu_2") {
            EXPECT_NE(text.find("project notes"), std::string::npos) << text;
            EXPECT_FALSE(b.value("is_error", false));
        } else {
            EXPECT_NE(text.find("Access denied"), std::string::npos) << text;
            EXPECT_TRUE(b.value("is_error", false)) << text;
        }
    }
    // Counting the results ensures none of the three is missing, which the per-result checks alone
    // would not catch.
    EXPECT_EQ(seen, 3) << last.dump();
}

using vesko::testing::text_step;
using vesko::testing::tool_use_step;

// The requests of the conversation whose first user message holds `marker`.
std::vector<json> conversation(const vt::ScriptedModelServer& server, const std::string& marker) {
    // Each matching request is appended once, in the order the server received it, so index 0 is a
    // conversation's first request.
    std::vector<json> out;
    for (const auto& r : server.requests()) {
        const json body = r.json();
        for (const auto& m : body.value("messages", json::array())) {
            if (m.value("role", "") != "user") continue;
            if (m.dump().find(marker) != std::string::npos) out.push_back(body);
            // Only the opening user message is checked: a parent's later user turns carry agent
            // results, and matching those would count parent requests as a child's.
            break;
        }
    }
    return out;
}

// The text of the tool result for `id` in the last message of a request.
std::string result_of(const json& request, const std::string& id) {
    // Array content is concatenated from its text fields; when no result has this id the function
    // returns "", so the callers' comparisons fail instead of throwing.
    for (const auto& b : request["messages"].back()["content"]) {
        if (b.value("type", "") != "tool_result" || b.value("tool_use_id", "") != id) continue;
        if (b["content"].is_string()) return b["content"];
        std::string out;
        for (const auto& c : b["content"]) out += c.value("text", "");
        return out;
    }
    return "";
}

// Sub-agents share the parent's MCP connections: by default all of them, only
// the servers named in "mcp_servers" when given, none when the child's
// capabilities deny network (an explicit enable_mcp then fails).
TEST_F(McpRun, SubAgentsShareOnlyTheParentsConnectionsTheirTaskAllows) {
    // The marker that opens the parent's conversation; each child prompt starts with its own
    // marker, so conversation() can tell the requests apart.
    const std::string P = "PARENT-MCP";
    json replies = json::array();
    replies.push_back(tool_use_step(P, "agent", {{"prompt", "CHILD-ALL probe"}}, "a1"));
    replies.push_back(tool_use_step("CHILD-ALL", "mcp__everything__echo", {{"message", "from child"}}, "c1"));
    replies.push_back(text_step("CHILD-ALL", "child-all done"));
    // Besides "files" the list holds the number 7; the test expects the child to run with the
    // files tools only, so that entry does not make the agent call fail.
    replies.push_back(tool_use_step(P, "agent", {{"prompt", "CHILD-SEL probe"}, {"mcp_servers", {"files", 7}}}, "a2"));
    // The selected child asks for an "everything" tool it was not offered; its result must begin
    // with "tool not offered".
    replies.push_back(tool_use_step("CHILD-SEL", "mcp__everything__echo", {{"message", "not mine"}}, "c2"));
    replies.push_back(text_step("CHILD-SEL", "child-sel done"));
    // With network denied and no enable_mcp, the child runs with no MCP tools at all.
    replies.push_back(tool_use_step(P, "agent", {{"prompt", "CHILD-NONET probe"}, {"capabilities", {{"network", false}}}},
                                "a3"));
    replies.push_back(text_step("CHILD-NONET", "child-nonet done"));
    // enable_mcp combined with a network denial fails the agent call itself, so no CHILD-REFUSED
    // request is ever made and the parent receives the error text.
    replies.push_back(tool_use_step(P, "agent",
                                {{"prompt", "CHILD-REFUSED probe"},
                                 {"enable_mcp", true},
                                 {"capabilities", {{"network", false}}}},
                                "a4"));
    replies.push_back(text_step(P, "all checked"));
    vt::ScriptedModelServer server(json{{"replies", replies}});
    server.start();
    const auto r = run(server, {"--trust-project", "--no-auto-session", "--run-mode", "everything", P + " share"},
                       {{"VESKO_TOOLS", "agent,read_file"}});
    ASSERT_EQ(r.exit_code, 0) << r.err;

    // rfind with position 0 is a prefix test: only names beginning "mcp__" are kept.
    auto mcp_names = [](const json& request) {
        std::vector<std::string> out;
        for (const auto& name : wire_tool_names(request))
            if (name.rfind("mcp__", 0) == 0) out.push_back(name);
        return out;
    };
    const auto all = conversation(server, "CHILD-ALL");
    // Two requests: the one offering the tools and the one carrying the echo result.
    ASSERT_EQ(all.size(), 2u) << r.err;
    EXPECT_TRUE(contains(mcp_names(all[0]), "mcp__everything__echo"));
    EXPECT_TRUE(contains(mcp_names(all[0]), "mcp__files__read_text_file"));
    EXPECT_NE(result_of(all[1], "c1").find("Echo: from child"), std::string::npos) << all[1].dump();

    const auto sel = conversation(server, "CHILD-SEL");
    ASSERT_EQ(sel.size(), 2u) << r.err;
    // Every MCP tool offered to the selected child must come from the "files" server.
    for (const auto& name : mcp_names(sel[0])) EXPECT_EQ(name.rfind("mcp__files__", 0), 0u) << name;
    EXPECT_TRUE(contains(mcp_names(sel[0]), "mcp__files__read_text_file"));
    const std::string refused = result_of(sel[1], "c2");
    EXPECT_EQ(refused.rfind("tool not offered: \"mcp__everything__echo\"", 0), 0u) << refused;

    const auto nonet = conversation(server, "CHILD-NONET");
    // The child answers with text straight away, so its conversation has a single request.
    ASSERT_EQ(nonet.size(), 1u) << r.err;
    EXPECT_TRUE(mcp_names(nonet[0]).empty()) << nonet[0]["tools"].dump();
    EXPECT_TRUE(conversation(server, "CHILD-REFUSED").empty());

    const auto parent = conversation(server, P);
    // Five parent requests: the opening one plus one after each of the four agent calls.
    ASSERT_EQ(parent.size(), 5u) << r.err;
    EXPECT_EQ(result_of(parent[1], "a1"), "child-all done");
    EXPECT_EQ(result_of(parent[2], "a2"), "child-sel done");
    EXPECT_EQ(result_of(parent[3], "a3"), "child-nonet done");
    EXPECT_EQ(result_of(parent[4], "a4"),
              "agent: enable_mcp requested but the delegated task capability denies network access");
}

TEST_F(McpRun, UntrustedProjectFileStartsNothing) {
    // Two text replies, one for each of the two runs in this test.
    vt::ScriptedModelServer server(json{{"replies", json::array({json{{"text", "done"}}, json{{"text", "done"}}})}});
    server.start();
    // No --trust-project, so the project's .mcp.json is read but its server is not started.
    const auto r = run(server, {"--run-mode", "everything", "hello"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Said once, where the user looks.
    const std::string note = "[vesko] mcp: the project is not trusted, so the server everything of " + root +
                             "/.mcp.json is not started; pass --trust-project to use them\n";
    const std::size_t at = r.err.find(note);
    EXPECT_NE(at, std::string::npos) << r.err;
    // Searching again from just after the first match must fail: the notice is printed once per
    // run.
    EXPECT_EQ(r.err.find(note, at + 1), std::string::npos) << r.err;
    ASSERT_EQ(server.request_count(), 1u) << r.err;
    const auto names = wire_tool_names(server.requests()[0].json());
    EXPECT_FALSE(contains(names, "mcp__everything__echo"));
    // The user-scope server does not depend on project trust and still starts.
    EXPECT_TRUE(contains(names, "mcp__files__read_text_file")) << r.err;  // the user's own server
    // --no-mcp starts none at all.
    const auto off = run(server, {"--no-mcp", "--run-mode", "everything", "hello"});
    EXPECT_EQ(off.exit_code, 0) << off.err;
    // The second run reuses the scripted server, so the last recorded request belongs to the
    // --no-mcp run.
    for (const auto& n : wire_tool_names(server.requests().back().json())) EXPECT_NE(n.rfind("mcp__", 0), 0u) << n;
}

// The project's servers wait for the project to be trusted, and every place
// the user looks says so: adding one, and --check (a run says it too, above).
TEST_F(McpRun, AnUntrustedProjectSaysItsServersWaitForTrust) {
    // The configuration commands here are expected not to call the model, so the scripted server
    // is never started.
    vt::ScriptedModelServer server(json{{"replies", json::array()}});
    const std::string waits = "is used once this project is trusted; it is not, so runs here start no server of its "
                              ".mcp.json (pass --trust-project to a run to use them)\n";
    struct Step {
        const char* name;
        std::vector<std::string> args;
        bool noted;
    };
    const Step steps[] = {
        {"project scope, untrusted", {"--mcp-add", "p2", "--mcp-add-cmd", "cat"}, true},
        {"named project scope, as JSON", {"--mcp-add-json", "p3", "--mcp-add-json-spec", R"({"command":"cat"})", "--mcp-scope", "project"}, true},
        {"project scope, trusted", {"--mcp-add", "p4", "--mcp-add-cmd", "cat", "--trust-project"}, false},
        {"user scope", {"--mcp-add", "u2", "--mcp-add-cmd", "cat", "--mcp-scope", "user"}, false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        const auto r = run(server, step.args);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        // The bool comparison demands the notice exactly for untrusted project-scope additions;
        // the trusted and the user-scope additions must print none. args[1] is the name of the
        // added server.
        EXPECT_EQ(r.err.find("[vesko] '" + step.args[1] + "' " + waits) != std::string::npos, step.noted) << r.err;
    }
    const auto check = run(server, {"--check"});
    // Untrusted, only the user scope counts: "files" plus u2 gives 2 stdio servers.
    EXPECT_NE(check.out.find("[check] OK    mcp:    2 servers (2 stdio, 0 http, 0 sse)\n"), std::string::npos) << check.out;
    // The project file now holds everything, p2, p3 and p4; p4 is listed although it was added
    // with --trust-project, because a later run without the flag is untrusted again.
    EXPECT_NE(check.out.find("[check] WARN  mcp:    4 servers configured in .mcp.json but not used (untrusted project; "
                             "pass --trust-project): everything p2 p3 p4\n"),
              std::string::npos)
        << check.out;
    const auto trusted = run(server, {"--check", "--trust-project"});
    // Trusted, both scopes count: 2 user servers plus 4 project servers gives 6.
    EXPECT_NE(trusted.out.find("[check] OK    mcp:    6 servers (6 stdio, 0 http, 0 sse)\n"), std::string::npos)
        << trusted.out;
    EXPECT_EQ(trusted.out.find("WARN  mcp"), std::string::npos) << trusted.out;
}

// A trusted project's .mcp.json that other users can write (the file or
// the folder) starts nothing, and the user is told why, in a run and by the
// listing.
TEST_F(McpRun, ProjectFileWritableByOthersIsNamedNotSilentlyDropped) {
    const fs::path file = fs::path(root) / ".mcp.json";
    struct Case {
        const char* name;
        const char* path;
        mode_t mode;
        const char* who;
    };
    // An empty path makes the target the project folder itself, so the second case makes the
    // folder world-writable.
    for (const Case& c : {Case{"group-writable file", ".mcp.json", 0664, "the file"},
                          Case{"world-writable folder", "", 0777, "the project folder"}}) {
        SCOPED_TRACE(c.name);
        const fs::path target = fs::path(root) / c.path;
        // The mode SetUp gave the target, restored at the end of each case so the next case starts
        // from a folder and file that are not writable by others.
        const mode_t before = fs::is_directory(target) ? 0755 : 0644;
        ::chmod(target.c_str(), c.mode);
        const std::string note = "mcp: ignoring " + file.string() + ": " + c.who + " can be written by other users";
        // A new scripted server per case, because each case expects exactly one model request.
        vt::ScriptedModelServer server(json{{"replies", json::array({json{{"text", "done"}}})}});
        server.start();
        const auto r = run(server, {"--trust-project", "--run-mode", "everything", "hello"});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_NE(r.err.find("[vesko] " + note), std::string::npos) << r.err;
        ASSERT_EQ(server.request_count(), 1u) << r.err;
        EXPECT_FALSE(contains(wire_tool_names(server.requests()[0].json()), "mcp__everything__echo"));
        // The listing prints the same reason with a "vesko: " prefix instead of the run's "[vesko]
        // " prefix.
        const auto list = run(server, {"--mcp-list"});
        EXPECT_EQ(list.exit_code, 0) << list.err;
        EXPECT_NE(list.err.find("vesko: " + note), std::string::npos) << list.err;
        EXPECT_EQ(list.out.find("everything"), std::string::npos) << list.out;
        ::chmod(target.c_str(), before);
    }
}

// Model providers refuse a whole request that offers a tool name longer
// than 64 characters: such a tool of a server with a long name is left out,
// and named, while its shorter tools are offered.
TEST_F(McpRun, ToolNamesTooLongForTheProvidersAreLeftOutAndNamed) {
    // Chosen so the prefix "mcp__" + 33 + "__" is 40 characters: "echo" (4) gives 44 and fits,
    // "trigger-elicitation-request" (27) gives 67 and exceeds 64.
    const std::string server_name = "everything-server-with-a-long-nam";  // 33 characters
    // This overwrites the user configuration, so "files" is gone and, the project being untrusted,
    // this server is the only one started.
    std::ofstream(home.path() / ".vesko" / ".vesko.json")
        << json{{"mcpServers",
                 {{server_name, {{"command", "node"}, {"args", {server_script("server-everything"), "stdio"}}}}}}}
               .dump();
    vt::ScriptedModelServer server(json{{"replies", json::array({json{{"text", "done"}}})}});
    server.start();
    const auto r = run(server, {"--run-mode", "everything", "hello"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    ASSERT_EQ(server.request_count(), 1u) << r.err;
    const auto names = wire_tool_names(server.requests()[0].json());
    // No offered name may exceed the 64-character limit, whichever server it comes from.
    for (const auto& n : names) EXPECT_LE(n.size(), 64u) << n;
    const std::string prefix = "mcp__" + server_name + "__";
    EXPECT_TRUE(contains(names, prefix + "echo")) << r.err;  // 44 characters
    const std::string long_name = prefix + "trigger-elicitation-request";  // 67 characters
    EXPECT_FALSE(contains(names, long_name));
    EXPECT_NE(r.err.find("[vesko] MCP server " + server_name + ": mcp: tool " + long_name +
                         " is not offered: its name is longer than the 64 characters model providers accept"),
              std::string::npos)
        << r.err;
}

// The configuration commands of the real binary in each scope: a second
// entry never pushes out the first or another member, the modes of existing
// files stay, and list/get show what was added (names of environment
// variables, never their values).
TEST_F(McpRun, ConfigurationCommandsInEachScope) {
    vt::ScriptedModelServer server(json{{"replies", json::array()}});
    const fs::path user = home.path() / ".vesko" / ".vesko.json";
    ::chmod(user.c_str(), 0640);
    const fs::path project_file = fs::path(root) / ".mcp.json";
    ::chmod(project_file.c_str(), 0604);
    struct Step {
        std::vector<std::string> args;
        int code;
        std::string err_part;
    };
    // The first addition also passes an env entry "=bad" with an empty name; the step still
    // succeeds, and the stored env shown further down holds only TOKEN.
    const Step steps[] = {
        {{"--mcp-add", "p1", "--mcp-add-cmd", "echo", "--mcp-add-arg", "a b", "--mcp-add-env", "TOKEN=secret-value",
          "--mcp-add-env", "=bad"},
         0, "added 'p1' to " + project_file.string() + " (project scope)"},
        {{"--mcp-add", "p1", "--mcp-add-cmd", "other"}, 1, "server 'p1' already exists in " + project_file.string()},
        {{"--mcp-add-json", "u1", "--mcp-add-json-spec", R"({"type":"sse","url":"http://127.0.0.1:1/sse"})",
          "--mcp-scope", "user"},
         0, "added 'u1' to " + user.string() + " (user scope)"},
        {{"--mcp-add", "l1", "--mcp-add-cmd", "cat", "--mcp-scope", "local"}, 0, "(local scope)"},
        {{"--mcp-add-json", "bad", "--mcp-add-json-spec", R"({"type":"ftp"})"}, 2,
         "--mcp-add-json failed: unsupported transport type: ftp"},
        {{"--mcp-remove", "l1", "--mcp-scope", "user"}, 1, "'l1' not found in user scope"},
        {{"--mcp-remove", "l1", "--mcp-scope", "local"}, 0, "removed 'l1' from " + user.string() + " (local scope)"},
    };
    for (const auto& step : steps) {
        const auto r = run(server, step.args);
        // The failure message names the command and the server so a failing step can be
        // identified.
        EXPECT_EQ(r.exit_code, step.code) << step.args[0] << " " << step.args[1] << ": " << r.err;
        EXPECT_NE(r.err.find(step.err_part), std::string::npos) << r.err;
    }
    struct stat st {};
    ::stat(user.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    ::stat(project_file.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0604u);
    // The entries that were there before are still there.
    const json user_doc = json::parse(std::ifstream(user));
    EXPECT_TRUE(user_doc["mcpServers"].contains("files"));
    EXPECT_TRUE(user_doc["mcpServers"].contains("u1"));
    // After l1 is added and removed, no "projects" member is left in the user file.
    EXPECT_FALSE(user_doc.contains("projects"));
    const json project_doc = json::parse(std::ifstream(project_file));
    EXPECT_TRUE(project_doc["mcpServers"].contains("everything"));
    // "a b" stays a single argument and the env keeps its value in the file; only the listings
    // hide it.
    EXPECT_EQ(project_doc["mcpServers"]["p1"], json({{"command", "echo"}, {"args", {"a b"}}, {"env", {{"TOKEN", "secret-value"}}}}));

    const auto list = run(server, {"--mcp-list"});
    EXPECT_EQ(list.exit_code, 0) << list.err;
    const json all = json::parse(list.out);
    std::vector<std::string> names;
    for (const auto& e : all) names.push_back(e["name"].get<std::string>() + "/" + e["scope"].get<std::string>());
    // The test fixes this order; l1 is absent because it was removed, and p2-style entries of
    // other tests do not exist here.
    EXPECT_EQ(names, (std::vector<std::string>{"everything/project", "files/user", "p1/project", "u1/user"})) << list.out;
    // The env value of p1 must not appear in the listing.
    EXPECT_EQ(list.out.find("secret-value"), std::string::npos);
    const auto get = run(server, {"--mcp-get", "p1"});
    EXPECT_EQ(get.exit_code, 0) << get.err;
    // --mcp-get shows the names of environment variables only, as env_keys.
    EXPECT_EQ(json::parse(get.out)["env_keys"], json({"TOKEN"}));
    // p1 lives in project scope, so asking for it in user scope exits 2.
    EXPECT_EQ(run(server, {"--mcp-get", "p1", "--mcp-scope", "user"}).exit_code, 2);
    // The text listing probes each server: the user's filesystem server
    // answers; the untrusted project's servers are not started. The limit is
    // the session's connect limit when one is set: node may start slowly on a
    // loaded machine.
    const auto text = run(server, {"--mcp-list-text"}, {{"VESKO_MCP_CONNECT_TIMEOUT_MS", "60000"}});
    EXPECT_EQ(text.exit_code, 0) << text.err;
    // The filesystem server is listed with its command and reported as connected.
    EXPECT_NE(text.out.find("files: node "), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("Connected ("), std::string::npos) << text.out;
    // p1 is shown with its command and arguments but marked as not started, because the project is
    // untrusted.
    EXPECT_NE(text.out.find("p1: echo a b - \u2717 Not started: the project is not trusted"), std::string::npos)
        << text.out;
    // Port 1 has no listener, so the sse server u1 is reported as failed.
    EXPECT_NE(text.out.find("u1: http://127.0.0.1:1/sse (SSE) - \u2717 Failed: "), std::string::npos) << text.out;
}

// A plugin given with --plugin-dir adds its server under its plugin name.
TEST_F(McpRun, PluginServerReachesTheModel) {
    vt::TempDir plugin;
    // The canonical path is passed to --plugin-dir so the plugin's location matches whatever the
    // binary resolves.
    const fs::path dir = fs::canonical(plugin.path()) / "demo";
    fs::create_directories(dir / ".vesko-plugin");
    std::ofstream(dir / ".vesko-plugin" / "plugin.json") << json{{"name", "demo"}}.dump();
    std::ofstream(dir / ".mcp.json")
        << json{{"mcpServers", {{"every", {{"command", "node"}, {"args", {server_script("server-everything"), "stdio"}}}}}}}.dump();
    // The tool name joins the plugin name "demo" and the server name "every" from the plugin's
    // .mcp.json.
    json calls = json::array({{{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "mcp__plugin_demo_every__echo"},
                               {"input", {{"message", "from plugin"}}}}});
    vt::ScriptedModelServer server(json{{"replies", json::array({json{{"content", calls}}, json{{"text", "done"}}})}});
    server.start();
    const auto r = run(server, {"--plugin-dir", dir.string(), "--run-mode", "everything", "go"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    ASSERT_EQ(server.request_count(), 2u) << r.err;
    EXPECT_TRUE(contains(wire_tool_names(server.requests()[0].json()), "mcp__plugin_demo_every__echo")) << r.err;
    // The echo result of the plugin's server must reach the model in the second request.
    EXPECT_NE(server.requests()[1].json()["messages"].back().dump().find("Echo: from plugin"), std::string::npos);
}

// The listing's probe waits 5000 ms for a server, or the session's connect
// limit when the user set one: a server that needs six seconds to start fails
// the first and answers within the second.
TEST_F(McpRun, TheListingProbeWaitsAsLongAsTheConnectLimitSays) {
    vt::ScriptedModelServer server(json{{"replies", json::array()}});
    std::ofstream(home.path() / ".vesko" / ".vesko.json")
        << json{{"mcpServers",
                 {{"late", {{"command", "sh"}, {"args", {"-c", "sleep 6; exec node '" + server_script("server-filesystem") + "' ."}}}}}}}
               .dump();
    // Without VESKO_MCP_CONNECT_TIMEOUT_MS the probe gives up after 5000 ms and reports a request
    // timeout.
    const auto quick = run(server, {"--mcp-list-text"});
    EXPECT_EQ(quick.exit_code, 0) << quick.err;
    EXPECT_NE(quick.out.find("\u2717 Failed: mcp: request timeout"), std::string::npos) << quick.out;
    const auto patient = run(server, {"--mcp-list-text"}, {{"VESKO_MCP_CONNECT_TIMEOUT_MS", "60000"}});
    EXPECT_EQ(patient.exit_code, 0) << patient.err;
    EXPECT_NE(patient.out.find("Connected ("), std::string::npos) << patient.out;
}

// Servers over Streamable HTTP and SSE from the user configuration: their
// tools reach the model and their results come back to it.
TEST_F(McpRun, RemoteServersReachTheModel) {
    // Two free ports, one for each transport, so both servers can run side by side.
    const int http_port = vt::free_port();
    const int sse_port = vt::free_port();
    // The same reference server started twice, once serving Streamable HTTP and once SSE.
    vt::NodeServer http({server_script("server-everything"), "streamableHttp"}, http_port);
    vt::NodeServer sse({server_script("server-everything"), "sse"}, sse_port);
    // Replaces the user configuration: only these two remote servers are configured, and the
    // project stays untrusted.
    std::ofstream(home.path() / ".vesko" / ".vesko.json")
        << json{{"mcpServers",
                 {{"web", {{"type", "http"}, {"url", http.url("/mcp")}}},
                  {"legacy", {{"type", "sse"}, {"url", sse.url("/sse")}}}}}}
               .dump();
    json calls = json::array(
        {{{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "mcp__web__echo"}, {"input", {{"message", "via http"}}}},
         {{"type", "tool_use"}, {"id", "toolu_2"}, {"name", "mcp__legacy__echo"}, {"input", {{"message", "via sse"}}}}});
    vt::ScriptedModelServer server(json{{"replies", json::array({json{{"content", calls}}, json{{"text", "done"}}})}});
    server.start();
    const auto r = run(server, {"--run-mode", "everything", "use the remote tools"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    ASSERT_EQ(server.request_count(), 2u) << r.err;
    const auto names = wire_tool_names(server.requests()[0].json());
    EXPECT_TRUE(contains(names, "mcp__web__echo")) << r.err;
    EXPECT_TRUE(contains(names, "mcp__legacy__echo")) << r.err;
    const std::string results = server.requests()[1].json()["messages"].back().dump();
    EXPECT_NE(results.find("Echo: via http"), std::string::npos) << results;
    EXPECT_NE(results.find("Echo: via sse"), std::string::npos) << results;
}

// OAuth end to end against the MCP SDK's authorization server: --mcp-auth
// discovers the endpoints, registers a client, sends the browser stand-in
// (curl following the redirect) to the authorize page, receives the code on
// its loopback listener, exchanges it with the PKCE verifier and stores the
// tokens owner-only; the next run sends the bearer and the protected tool
// answers the model.
TEST_F(McpRun, OAuthLoginThenTheProtectedServerAnswers) {
    const int port = vt::free_port();
    vt::NodeServer auth({(fs::path(VESKO_TEST_SOURCE_DIR) / "tests" / "support" / "oauth_mcp_server.mjs").string()}, port);
    std::ofstream(home.path() / ".vesko" / ".vesko.json")
        << json{{"mcpServers", {{"secure", {{"type", "http"}, {"url", auth.url("/mcp")}}}}}}.dump();
    const fs::path browser = home.path() / "browser.sh";
    std::ofstream(browser) << "#!/bin/sh\nexec curl -s -L -o /dev/null \"$1\"\n";
    // owner_all gives the owner read, write and execute, so the script can be run as $BROWSER.
    fs::permissions(browser, fs::perms::owner_all);
    json calls = json::array({{{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "mcp__secure__whoami"}, {"input", json::object()}}});
    // Three replies across two model runs: "no tools" answers the run before the login, the tool
    // call and "done" answer the run after it.
    vt::ScriptedModelServer server(json{{"replies", json::array({json{{"text", "no tools"}}, json{{"content", calls}}, json{{"text", "done"}}})}});
    server.start();

    // Without a token the server refuses the connection.
    const auto before = run(server, {"--run-mode", "everything", "hello"});
    // Before the login the server answers the connection with 401.
    EXPECT_NE(before.err.find("secure: mcp: http status 401"), std::string::npos) << before.err;

    vt::VeskoCall call;
    call.args = {"--mcp-auth", "secure"};
    // The login call uses the same home and config directory as run(), so the next run finds the
    // stored tokens.
    call.env = {{"HOME", home.str()}, {"VESKO_CONFIG_DIR", (home.path() / ".vesko").string()}, {"VESKO_TRACE_OFF", "1"},
                {"VESKO_DUMP_OFF", "1"}, {"BROWSER", browser.string()}, {"ANTHROPIC_API_KEY", "sk-test"}};
    call.cwd = root;
    call.timeout_ms = 60000;
    const auto login = vt::run_vesko(call);
    EXPECT_EQ(login.exit_code, 0) << login.err;
    EXPECT_NE(login.err.find("OAuth complete"), std::string::npos) << login.err;
    EXPECT_NE(login.err.find(auth.url("/authorize?response_type=code")), std::string::npos) << login.err;
    // The tokens are stored in the configuration directory, next to .vesko.json.
    const fs::path creds = home.path() / ".vesko" / ".credentials.json";
    struct stat st {};
    ASSERT_EQ(::stat(creds.c_str(), &st), 0) << login.err;
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const json stored = json::parse(std::ifstream(creds));
    ASSERT_EQ(stored["mcpOAuth"].size(), 1u) << stored.dump();
    const json entry = stored["mcpOAuth"].begin().value();
    EXPECT_FALSE(entry["accessToken"].get<std::string>().empty());
    EXPECT_FALSE(entry["clientId"].get<std::string>().empty());
    // The entry is keyed to the exact server url from the configuration.
    EXPECT_EQ(entry["serverUrl"], auth.url("/mcp"));
    EXPECT_EQ(login.err.find(entry["accessToken"].get<std::string>()), std::string::npos);  // never printed

    const auto r = run(server, {"--run-mode", "everything", "who am i"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Three requests in all, since the earlier run made one.
    ASSERT_EQ(server.request_count(), 3u) << r.err;
    // Index 1 is the first request of the second run, which must now offer the protected tool.
    EXPECT_TRUE(contains(wire_tool_names(server.requests()[1].json()), "mcp__secure__whoami")) << r.err;
    // The protected tool answers with the registered client id, which proves the bearer was sent.
    EXPECT_NE(server.requests()[2].json()["messages"].back().dump().find("authorised client " + entry["clientId"].get<std::string>()),
              std::string::npos);
    // --mcp-list shows the bearer's length, never the token.
    const auto list = run(server, {"--mcp-list"});
    const json all = json::parse(list.out);
    // The untrusted project's "everything" is listed as well, and "secure" is expected as the
    // second entry.
    ASSERT_EQ(all.size(), 2u) << list.out;
    EXPECT_EQ(all[1]["name"], "secure");
    // The listing reports the bearer length, which must exceed the stored token's length by
    // exactly 7.
    EXPECT_EQ(all[1]["oauth_bearer_len"], 7 + entry["accessToken"].get<std::string>().size());
    EXPECT_EQ(list.out.find(entry["accessToken"].get<std::string>()), std::string::npos);
}

}  // namespace

// The configuration texts: an empty listing points at adding a server, and
// the removal line that --mcp-get-text prints, run as it stands, removes it.
TEST_F(McpRun, AnEmptyListAdvisesAddingAndTheRemovalLineRunsAsPrinted) {
    vt::ScriptedModelServer server(json{{"replies", json::array()}});
    // Both scopes are emptied so the listing has nothing to show.
    fs::remove(fs::path(root) / ".mcp.json");
    std::ofstream(home.path() / ".vesko" / ".vesko.json") << json{{"mcpServers", json::object()}}.dump();
    const auto empty = run(server, {"--mcp-list-text"});
    EXPECT_EQ(empty.exit_code, 0) << empty.err;
    EXPECT_EQ(empty.out,
              "No MCP servers configured. Use `vesko --mcp-add <name> --mcp-add-cmd <command>` to add a server.\n");
    // A name with a space, so the printed removal line needs quoting.
    EXPECT_EQ(run(server, {"--mcp-add", "tool box", "--mcp-add-cmd", "cat"}).exit_code, 0);

    const auto shown = run(server, {"--mcp-get-text", "tool box"});
    EXPECT_EQ(shown.exit_code, 0) << shown.err;
    const std::string lead = "To remove this server, run: vesko ";
    const auto at = shown.out.find(lead);
    ASSERT_NE(at, std::string::npos) << shown.out;
    // The command is the rest of the line after the lead, up to the next newline.
    const std::string command = shown.out.substr(at + lead.size(), shown.out.find('\n', at) - at - lead.size());
    EXPECT_EQ(command, "--mcp-remove \"tool box\" --mcp-scope project");
    // The words as a shell would split them.
    std::vector<std::string> words;
    std::string word;
    bool quoted = false;
    // A double quote toggles quoting and a space outside quotes ends a word; the appended space
    // flushes the last word, so `--mcp-remove "tool box" --mcp-scope project` yields four words.
    for (char c : command + " ") {
        if (c == '"') quoted = !quoted;
        else if (c == ' ' && !quoted) words.push_back(std::exchange(word, std::string()));
        else word += c;
    }
    const auto removed = run(server, words);
    EXPECT_EQ(removed.exit_code, 0) << removed.err;
    // After the removal the server is gone, so --mcp-get exits 2.
    EXPECT_EQ(run(server, {"--mcp-get", "tool box"}).exit_code, 2);
}

// Two servers whose names map to the same tool prefix ("files.a" and
// "files_a"): every tool name goes to the model once, the collision is named
// at start-up, and the name reaches the server that offers it (the later one).
TEST_F(McpRun, ServersWhoseNamesMapAlikeOfferEachToolNameOnce) {
    // Two separate directories, so the list_allowed_directories result shows which server
    // answered.
    vt::TempDir first_dir, second_dir;
    const std::string first = fs::canonical(first_dir.path()).string();
    const std::string second = fs::canonical(second_dir.path()).string();
    fs::remove(fs::path(root) / ".mcp.json");
    std::ofstream(home.path() / ".vesko" / ".vesko.json")
        << json{{"mcpServers",
                 {{"files.a", {{"command", "node"}, {"args", {server_script("server-filesystem"), first}}}},
                  {"files_a", {{"command", "node"}, {"args", {server_script("server-filesystem"), second}}}}}}}
               .dump();
    // Both "files.a" and "files_a" give this tool name, so only one server can offer it.
    const std::string tool = "mcp__files_a__list_allowed_directories";
    vt::ScriptedModelServer server(json{
        {"replies",
         json::array({json{{"content", json::array({json{{"type", "tool_use"}, {"id", "toolu_1"}, {"name", tool},
                                                          {"input", json::object()}}})}},
                      json{{"text", "done"}}})}});
    server.start();
    const auto r = run(server, {"--run-mode", "everything", "where may you read?"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    ASSERT_EQ(server.request_count(), 2u) << r.err;
    auto names = wire_tool_names(server.requests()[0].json());
    EXPECT_TRUE(contains(names, tool)) << r.err;
    std::sort(names.begin(), names.end());
    // Sorting puts any duplicate names side by side, where adjacent_find finds them.
    EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end()) << "a tool name offered twice";

    // The note names the server whose tool is offered and the one it replaced.
    const std::string lead = "[vesko] MCP server ";
    const std::string middle = ": mcp: tool " + tool + " is offered from this server only: server ";
    const auto at = r.err.find(middle);
    ASSERT_NE(at, std::string::npos) << r.err;
    // Searching backwards from the middle part finds the start of the notice, so the text between
    // lead and middle is the server that offers the tool.
    const auto line_start = r.err.rfind(lead, at);
    ASSERT_NE(line_start, std::string::npos) << r.err;
    const std::string later = r.err.substr(line_start + lead.size(), at - line_start - lead.size());
    // The test does not fix which server wins; either is accepted, and the other must be named as
    // the replaced one.
    ASSERT_TRUE(later == "files.a" || later == "files_a") << r.err;
    const std::string earlier = later == "files.a" ? "files_a" : "files.a";
    EXPECT_EQ(r.err.substr(at + middle.size(), earlier.size()), earlier) << r.err;

    // The answering server's directory must appear in the result and the other server's must not.
    const std::string expected_dir = later == "files.a" ? first : second;
    const std::string other_dir = later == "files.a" ? second : first;
    const json last = server.requests()[1].json()["messages"].back();
    std::string text;
    for (const auto& b : last["content"]) {
        if (b.value("tool_use_id", "") == "toolu_1") text = b["content"].is_string() ? b["content"].get<std::string>() : b["content"].dump();
    }
    EXPECT_NE(text.find(expected_dir), std::string::npos) << text;
    EXPECT_EQ(text.find(other_dir), std::string::npos) << text;
}

// A batch that requires a connected server starts its workers, and with the
// default grounding a worker's MCP call is counted for it; one that requires a
// server the session lacks is refused before any worker starts, naming the
// missing server and the connected ones.
TEST_F(McpRun, BatchRequiredServersAreCheckedAgainstTheConnectedOnes) {
    const std::string P = "PARENT-BATCH-MCP";
    json replies = json::array();
    // The first batch requires "everything" and tools starting "mcp__files__", both available in
    // this trusted run.
    replies.push_back(tool_use_step(P, "agent_batch",
                                {{"tasks", {{{"name", "w"}, {"prompt", "BATCH-W echo something"}}}},
                                 {"required_servers", {"everything"}},
                                 {"required_capabilities", {"mcp__files__"}}},
                                "b1"));
    replies.push_back(tool_use_step("BATCH-W", "mcp__everything__echo", {{"message", "grounded"}}, "w1"));
    replies.push_back(text_step("BATCH-W", "worker done"));
    // The second batch also requires "db", absent from the session, and a non-string entry 4; the
    // error names only db.
    replies.push_back(tool_use_step(P, "agent_batch",
                                {{"tasks", {{{"name", "x"}, {"prompt", "BATCH-NEVER must not run"}}}},
                                 {"required_servers", {"everything", "db", 4}}},
                                "b2"));
    replies.push_back(text_step(P, "batches checked"));
    vt::ScriptedModelServer server(json{{"replies", replies}});
    server.start();
    const auto r = run(server, {"--trust-project", "--no-auto-session", "--run-mode", "everything", P + " fan out"},
                       {{"VESKO_TOOLS", "agent,agent_batch,read_file"}});
    // The run succeeds as a whole even though one batch is refused.
    ASSERT_EQ(r.exit_code, 0) << r.err;

    const auto worker = conversation(server, "BATCH-W");
    ASSERT_EQ(worker.size(), 2u) << r.err;
    EXPECT_NE(result_of(worker[1], "w1").find("Echo: grounded"), std::string::npos) << worker[1].dump();
    // The refused batch must start no worker, so no request opens with its prompt.
    EXPECT_TRUE(conversation(server, "BATCH-NEVER").empty());

    const auto parent = conversation(server, P);
    // Three parent requests: the opening one plus one after each batch call.
    ASSERT_EQ(parent.size(), 3u) << r.err;
    // Parsing without exceptions yields a discarded value on invalid JSON, which the is_object
    // check turns into a clear failure.
    const json reply = json::parse(result_of(parent[1], "b1"), nullptr, false);
    ASSERT_TRUE(reply.is_object()) << result_of(parent[1], "b1");
    EXPECT_EQ(reply["done"], 1) << reply.dump();
    json grounding;
    // The grounding check of the worker's acceptance: the worker called an MCP tool, so it passed,
    // and with the default grounding it is not required.
    for (const auto& c : reply["agents"][0]["task_result"]["acceptance"]["checks"])
        if (c.value("id", "") == "grounding-mcp") grounding = c;
    ASSERT_TRUE(grounding.is_object()) << reply.dump();
    EXPECT_EQ(grounding["passed"], true);
    EXPECT_EQ(grounding["required"], false);

    // The refusal text lists the missing server and the connected ones, in that order.
    EXPECT_EQ(result_of(parent[2], "b2"),
              "agent_batch: required MCP capabilities are not available: missing server(s) [db] . Connected servers: "
              "[everything, files]. Enable/allow the server (mcp config, --no-mcp off, session policy) or fix the "
              "tool name; do NOT retry blindly.");
}

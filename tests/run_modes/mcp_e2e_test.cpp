// The real vesko binary with configured MCP servers: the npm reference
// servers "everything" (from a trusted project's .mcp.json) and "filesystem"
// (from the user configuration) are started at session set-up, the model
// receives their tools, and their results come back to it, a result the
// server marks as an error as a tool error. An untrusted project's
// .mcp.json starts nothing.
#include <gtest/gtest.h>

#include <sys/stat.h>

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

std::string server_script(const std::string& pkg) {
    fs::path p = fs::path(VESKO_TEST_SOURCE_DIR) / "tests" / "support" / "node_modules" / "@modelcontextprotocol" /
                 pkg / "dist" / "index.js";
    EXPECT_TRUE(fs::exists(p)) << "missing test peer " << p << ": run npm ci in tests/support";
    return p.string();
}

class McpRun : public ::testing::Test {
protected:
    vt::TempDir home;
    vt::TempDir project;
    std::string root;

    void SetUp() override {
        root = fs::canonical(project.path()).string();
        ::chmod(root.c_str(), 0755);
        std::ofstream(fs::path(root) / "notes.txt") << "project notes";
        const fs::path config = home.path() / ".vesko";
        fs::create_directories(config);
        std::ofstream(config / ".vesko.json")
            << json{{"mcpServers", {{"files", {{"command", "node"}, {"args", {server_script("server-filesystem"), root}}}}}}}
                   .dump();
        std::ofstream(fs::path(root) / ".mcp.json")
            << json{{"mcpServers",
                     {{"everything", {{"type", "stdio"}, {"command", "node"}, {"args", {server_script("server-everything"), "stdio"}}}}}}}
                   .dump();
        ::chmod((fs::path(root) / ".mcp.json").c_str(), 0644);
    }

    vt::VeskoRun run(const vt::ScriptedModelServer& server, std::vector<std::string> args) {
        vt::VeskoCall call;
        call.args = std::move(args);
        call.env = {{"HOME", home.str()},
                    {"VESKO_CONFIG_DIR", (home.path() / ".vesko").string()},
                    {"VESKO_TRACE_OFF", "1"},
                    {"VESKO_DUMP_OFF", "1"},
                    {"ANTHROPIC_API_KEY", "sk-test"},
                    {"ANTHROPIC_BASE_URL", server.base_url()},
                    {"ANTHROPIC_MODEL", "scripted-model"}};
        call.cwd = root;
        call.timeout_ms = 90000;
        return vt::run_vesko(call);
    }
};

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
    vt::ScriptedModelServer server(json{{"replies", json::array({json{{"content", calls}}, json{{"text", "done"}}})}});
    server.start();
    const auto r = run(server, {"--trust-project", "--run-mode", "everything", "use the tools"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    ASSERT_EQ(server.request_count(), 2u) << r.err;
    const auto names = wire_tool_names(server.requests()[0].json());
    EXPECT_TRUE(contains(names, "mcp__everything__echo")) << r.err;
    EXPECT_TRUE(contains(names, "mcp__files__read_text_file")) << r.err;
    const json last = server.requests()[1].json()["messages"].back();
    int seen = 0;
    for (const auto& b : last["content"]) {
        if (b.value("type", "") != "tool_result") continue;
        ++seen;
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
    EXPECT_EQ(seen, 3) << last.dump();
}

TEST_F(McpRun, UntrustedProjectFileStartsNothing) {
    vt::ScriptedModelServer server(json{{"replies", json::array({json{{"text", "done"}}, json{{"text", "done"}}})}});
    server.start();
    const auto r = run(server, {"--run-mode", "everything", "hello"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    ASSERT_EQ(server.request_count(), 1u) << r.err;
    const auto names = wire_tool_names(server.requests()[0].json());
    EXPECT_FALSE(contains(names, "mcp__everything__echo"));
    EXPECT_TRUE(contains(names, "mcp__files__read_text_file")) << r.err;  // the user's own server
    // --no-mcp starts none at all.
    const auto off = run(server, {"--no-mcp", "--run-mode", "everything", "hello"});
    EXPECT_EQ(off.exit_code, 0) << off.err;
    for (const auto& n : wire_tool_names(server.requests().back().json())) EXPECT_NE(n.rfind("mcp__", 0), 0u) << n;
}

}  // namespace

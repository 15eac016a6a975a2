// `vesko --mcp-serve` driven by the MCP TypeScript SDK's client (npm), as an
// MCP host would drive it: initialize, tools/list, tools/call of listed
// tools, refusal of tools the listing hides, ping. Then the raw protocol
// lines an SDK never sends: notifications, ids of null, invalid lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "run_command.hpp"
#include "run_vesko.hpp"
#include "temp_dir.hpp"

namespace vt = vesko::testing;
using nlohmann::json;

namespace {

std::filesystem::path support_dir() { return std::filesystem::path(VESKO_TEST_SOURCE_DIR) / "tests" / "support"; }

class McpServe : public ::testing::Test {
protected:
    vt::TempDir home;
    vt::TempDir project;

    void SetUp() override {
        vt::write_text(project / "notes.txt", "a needle in a file\n");
    }

    std::vector<json> lines_of(const std::string& out) {
        std::vector<json> v;
        std::size_t start = 0;
        while (start < out.size()) {
            const std::size_t nl = out.find('\n', start);
            const std::string line = out.substr(start, nl - start);
            v.push_back(json::parse(line, nullptr, false));
            EXPECT_FALSE(v.back().is_discarded()) << "not JSON on stdout: " << line;
            if (nl == std::string::npos) break;
            start = nl + 1;
        }
        return v;
    }

    vt::VeskoRun serve_lines(const std::vector<std::string>& input, std::vector<std::string> args = {}) {
        vt::VeskoCall call;
        call.args = {"--mcp-serve"};
        call.args.insert(call.args.end(), args.begin(), args.end());
        call.env = {{"HOME", home.str()}, {"VESKO_TRACE_OFF", "1"}, {"VESKO_DUMP_OFF", "1"}};
        call.cwd = project.str();
        for (const auto& l : input) call.input += l + "\n";
        call.timeout_ms = 20000;
        return vt::run_vesko(call);
    }
};

}  // namespace

TEST_F(McpServe, TheSdkClientListsCallsAndPingsAndHiddenToolsAreRefused) {
    ASSERT_TRUE(vt::have_program("node")) << "node is required (scripts/setup.sh installs nodejs)";
    ASSERT_TRUE(std::filesystem::exists(support_dir() / "node_modules/@modelcontextprotocol/sdk/package.json"))
        << "tests/support/node_modules lacks @modelcontextprotocol/sdk: run `npm ci` in tests/support";
    const std::string command = "cd " + vt::sh_quote(project.str()) + " && env -i PATH=\"$PATH\" HOME=" +
                                vt::sh_quote(home.str()) + " VESKO_TRACE_OFF=1 VESKO_DUMP_OFF=1 timeout 60 node " +
                                vt::sh_quote((support_dir() / "mcp_serve_client.mjs").string()) + " " +
                                vt::sh_quote(vt::build_path("vesko").string()) + " " + vt::sh_quote(project.str()) +
                                " --run-mode everything";
    const auto r = vt::run_command(command + " 2>&1");
    ASSERT_EQ(r.status, 0) << r.out;
    const json report = json::parse(r.out, nullptr, false);
    ASSERT_TRUE(report.is_object()) << r.out;

    EXPECT_EQ(report["serverVersion"], (json{{"name", "vesko"}, {"version", "0.1.0"}}));
    EXPECT_TRUE(report["serverCapabilities"].contains("tools"));

    // Only tools that change nothing are offered, in catalogue order.
    const auto tools = report["tools"].get<std::vector<std::string>>();
    for (const char* name : {"read_file", "grep", "list_dir", "glob_search"}) {
        EXPECT_NE(std::find(tools.begin(), tools.end(), name), tools.end()) << name;
    }
    for (const char* name : {"bash", "write_file", "edit_file", "TodoWrite", "agent", "web_fetch"}) {
        EXPECT_EQ(std::find(tools.begin(), tools.end(), name), tools.end()) << name;
    }
    EXPECT_EQ(report["readFileSchema"]["type"], "object");
    EXPECT_EQ(report["readFileSchema"]["required"], json::array({"path"}));

    EXPECT_EQ(report["readFile"]["isError"], false);
    EXPECT_NE(report["readFile"]["content"][0]["text"].get<std::string>().find("a needle in a file"), std::string::npos);
    EXPECT_EQ(report["missingFile"]["isError"], true);
    EXPECT_NE(report["grep"]["content"][0]["text"].get<std::string>().find("notes.txt:1:"), std::string::npos);

    // Hidden tools never run, even under --run-mode everything.
    for (const char* key : {"hiddenBash", "hiddenWrite", "unknown"}) {
        EXPECT_EQ(report[key]["refused"], true) << key;
        EXPECT_EQ(report[key]["code"], -32602) << key;
    }
    EXPECT_FALSE(std::filesystem::exists(project / "pwned.txt"));
    EXPECT_EQ(report["ping"], json::object());
    EXPECT_EQ(report["unknownMethod"]["code"], -32601);
    EXPECT_NE(report["serverStderr"].get<std::string>().find("[vesko] MCP stdio server"), std::string::npos);
}

TEST_F(McpServe, RawLinesNotificationsNullIdsAndInvalidInput) {
    const auto r = serve_lines({
        R"({"jsonrpc":"2.0","method":"initialize"})",                 // no id: still answered, id null
        R"({"jsonrpc":"2.0","method":"notifications/initialized"})",  // notification: nothing
        R"({"jsonrpc":"2.0","id":null,"method":"other/thing"})",      // id null counts as none: nothing
        "not json at all",
        "[1,2,3]",
        R"({"jsonrpc":"2.0","id":7})",                                  // no method
        R"({"jsonrpc":"2.0","id":8,"method":42})",                      // method not text: skipped
        "",
        R"({"jsonrpc":"2.0","id":"s","method":"ping"})",
        R"({"jsonrpc":"2.0","id":9,"method":"tools/call"})",            // no params: no tool of that name
        R"({"jsonrpc":"2.0","id":10,"method":"tools/call","params":{"name":5}})",
        R"({"jsonrpc":"2.0","id":11,"method":"tools/call","params":{"name":"read_file","arguments":"x"}})",
        R"({"jsonrpc":"2.0","id":12,"method":"tools/call","params":{"name":"list_dir","arguments":{"path":"."}}})",
        R"({"jsonrpc":"2.0","id":13,"method":"nope"})",
        R"({"jsonrpc":"1.0","id":14,"method":"ping"})",                 // wrong version: invalid request
        R"({"id":"v","method":"tools/list"})",                           // no version at all: the same
        R"({"jsonrpc":"1.0","method":"ping"})",                          // a notification: still nothing
    }, {"--quiet"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err.find("MCP stdio server"), std::string::npos);  // quiet
    const auto out = lines_of(r.out);
    ASSERT_EQ(out.size(), 9u) << r.out;
    EXPECT_TRUE(out[0]["id"].is_null());
    EXPECT_EQ(out[0]["result"]["protocolVersion"], "2024-11-05");
    EXPECT_EQ(out[1], (json{{"jsonrpc", "2.0"}, {"id", "s"}, {"result", json::object()}}));
    EXPECT_EQ(out[2]["id"], 9);
    EXPECT_EQ(out[2]["error"]["code"], -32602);
    EXPECT_EQ(out[3]["id"], 10);
    EXPECT_EQ(out[3]["error"]["code"], -32602);
    // Arguments that are not an object become {}: read_file then reports its own error.
    EXPECT_EQ(out[4]["id"], 11);
    EXPECT_EQ(out[4]["result"]["isError"], true);
    EXPECT_EQ(out[5]["id"], 12);
    EXPECT_EQ(out[5]["result"]["isError"], false);
    EXPECT_NE(out[5]["result"]["content"][0]["text"].get<std::string>().find("notes.txt"), std::string::npos);
    EXPECT_EQ(out[6], (json{{"jsonrpc", "2.0"},
                           {"id", 13},
                           {"error", {{"code", -32601}, {"message", "method not found: nope"}}}}));
    const json invalid = {{"code", -32600}, {"message", "invalid request: \"jsonrpc\" must be \"2.0\""}};
    EXPECT_EQ(out[7], (json{{"jsonrpc", "2.0"}, {"id", 14}, {"error", invalid}}));
    EXPECT_EQ(out[8], (json{{"jsonrpc", "2.0"}, {"id", "v"}, {"error", invalid}}));
    // Responses keep the JSON-RPC member order.
    EXPECT_EQ(r.out.rfind(R"({"jsonrpc":"2.0","id":null,"result":)", 0), 0u) << r.out;
}

// The server answers read-only whatever the run mode, so its start-up says
// nothing about approvals or about choosing another run mode.
TEST_F(McpServe, StartUpGivesNoRunModeAdvice) {
    const auto r = serve_lines({R"({"jsonrpc":"2.0","id":1,"method":"ping"})"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("[vesko] MCP stdio server"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("--run-mode"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("No terminal attached"), std::string::npos) << r.err;
}

// Every tool the listing offers is one the server serves: called, none is
// refused by the read-only run mode the server judges every call under.
TEST_F(McpServe, EveryListedToolIsServed) {
    const auto listed = serve_lines({R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"}, {"--quiet"});
    ASSERT_EQ(listed.exit_code, 0) << listed.err;
    const auto list = lines_of(listed.out);
    ASSERT_EQ(list.size(), 1u) << listed.out;
    std::vector<std::string> calls;
    std::vector<std::string> names;
    for (const auto& tool : list[0]["result"]["tools"]) {
        names.push_back(tool["name"]);
        calls.push_back(json{{"jsonrpc", "2.0"},
                             {"id", calls.size()},
                             {"method", "tools/call"},
                             {"params", {{"name", tool["name"]}, {"arguments", json::object()}}}}
                            .dump());
    }
    ASSERT_FALSE(calls.empty());
    const auto r = serve_lines(calls, {"--quiet"});
    const auto out = lines_of(r.out);
    ASSERT_EQ(out.size(), calls.size()) << r.out;
    for (std::size_t i = 0; i < out.size(); ++i) {
        SCOPED_TRACE(names[i]);
        ASSERT_TRUE(out[i].contains("result")) << out[i].dump();
        const std::string text = out[i]["result"]["content"][0]["text"];
        EXPECT_EQ(text.find("Permission to use tool"), std::string::npos) << text;
    }
}

// The MCP stdio server in process: what tools/list makes of catalogue
// entries, the tool-use ids of successive calls, and the session's real tool
// layer under the server (the read-only mode forced over the command line's
// mode, deny flags still applied).
#include <gtest/gtest.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "agent/tool_dispatcher.hpp"
#include "cli/run_policy.hpp"
#include "run_modes/mcp_server.hpp"
#include "run_modes/tool_layer.hpp"
#include "temp_dir.hpp"

namespace vt = vesko::testing;
using nlohmann::json;

namespace {

// A tool layer with a fixed catalogue that records every call.
class FakeTools final : public vesko::cli::ToolLayer {
public:
    std::vector<std::string> catalog;
    std::vector<std::string> ids;
    std::vector<std::string> inputs;
    std::vector<std::string> tool_catalog() override { return catalog; }
    std::optional<vesko::query::ToolResult> dispatch(std::string_view name, std::string_view input,
                                                     std::string_view id) override {
        ids.emplace_back(id);
        inputs.emplace_back(input);
        if (name == "list_dir") return std::nullopt;  // a dispatcher that gives no result
        return vesko::query::ToolResult{"ran " + std::string(name), name == "grep", false};
    }
    std::vector<vesko::cli::PermissionDenial> permission_denials() override { return {}; }
};

std::vector<json> serve(vesko::cli::ToolLayer& tools, const std::vector<std::string>& lines) {
    std::string input;
    for (const auto& l : lines) input += l + "\n";
    std::istringstream in(input);
    std::vector<json> out;
    vesko::run_modes::run_mcp_stdio_server(tools, true, in, [&](const std::string& line) {
        out.push_back(json::parse(line));
    });
    return out;
}

}  // namespace

TEST(McpServer, ListingKeepsCatalogueOrderAndFillsMissingMembers) {
    FakeTools tools;
    tools.catalog = {
        R"({"name":"grep","description":"search","input_schema":{"type":"object","properties":{"pattern":{"type":"string"}}}})",
        R"({"name":"bash","description":"shell","input_schema":{"type":"object"}})",
        "not json",
        "[1]",
        R"({"name":"read_file"})",
        R"({"name":"write_file","description":"write"})",
        R"({"name":"mcp__srv__tool","description":"remote"})",
    };
    const auto out = serve(tools, {R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]["result"]["tools"],
              json::parse(R"([{"name":"grep","description":"search","inputSchema":{"type":"object",
                               "properties":{"pattern":{"type":"string"}}}},
                              {"name":"read_file","description":"","inputSchema":{"type":"object"}}])"));
}

TEST(McpServer, CallsGetNumberedToolUseIdsAndResultsOrErrors) {
    FakeTools tools;
    tools.catalog = {R"({"name":"grep"})", R"({"name":"read_file"})", R"({"name":"list_dir"})"};
    const auto out = serve(tools, {
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"read_file","arguments":{"path":"a"}}})",
        R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"grep","arguments":[1]}})",
        R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"bash","arguments":{"command":"x"}}})",
        R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"list_dir"}})",
    });
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(tools.ids, (std::vector<std::string>{"mcp_serve_1", "mcp_serve_2", "mcp_serve_3"}));
    EXPECT_EQ(tools.inputs, (std::vector<std::string>{R"({"path":"a"})", "{}", "{}"}));
    EXPECT_EQ(out[0]["result"], json::parse(R"({"content":[{"type":"text","text":"ran read_file"}],"isError":false})"));
    EXPECT_EQ(out[1]["result"]["isError"], true);
    EXPECT_EQ(out[2]["error"], json::parse(R"({"code":-32602,"message":"tool not offered: bash"})"));
    EXPECT_EQ(out[3]["error"], json::parse(R"({"code":-32603,"message":"tool 'list_dir' failed"})"));
}

TEST(McpServer, TheSessionsToolLayerRunsReadOnlyWithItsDenyRules) {
    vt::TempDir root;
    vt::write_text(root / "a.txt", "alpha\n");
    vesko::cli::Args args;
    args.root = root.str();
    args.deny_tools = {"grep"};
    vesko::cli::RunPolicy policy;
    policy.root = root.str();
    policy.mode = vesko::settings::RunModeInfo(vesko::settings::RunMode::everything, true, "everything");
    policy.hooks_allowed = false;
    auto layer = vesko::run_modes::make_tool_layer(args, &policy, false);
    ASSERT_TRUE(layer);
    const auto out = serve(*layer, {
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"read_file","arguments":{"path":"a.txt"}}})",
        R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"grep","arguments":{"pattern":"alpha"}}})",
    });
    auto* d = vesko::run_modes::tool_dispatcher(*layer);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->run_mode, vesko::settings::RunMode::readonly);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0]["result"]["isError"], false);
    EXPECT_NE(out[0]["result"]["content"][0]["text"].get<std::string>().find("alpha"), std::string::npos);
    // A refusal of the dispatcher's permission check comes back as its tool result.
    EXPECT_EQ(out[1]["result"]["isError"], true) << out[1].dump();
}

// A client that sends a byte that is not UTF-8 (a file name read from disk)
// still gets its answer: the line is repaired, never dropped unanswered.
TEST(McpServer, ARequestWithABadByteIsAnsweredWithTheRepairedArguments) {
    FakeTools tools;
    tools.catalog = {R"({"name":"read_file"})"};
    const auto out = serve(tools, {
        "{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"tools/call\",\"params\":{\"name\":\"read_file\","
        "\"arguments\":{\"path\":\"caf\xff.txt\"}}}",
    });
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]["id"], 7);
    EXPECT_EQ(out[0]["result"]["isError"], false);
    EXPECT_EQ(tools.inputs, (std::vector<std::string>{"{\"path\":\"caf\xEF\xBF\xBD.txt\"}"}));
}

// A line nested far deeper than any request (in its params, in its id, with
// or without a valid version) is skipped like an invalid line; the server
// neither falls over nor stops answering.
TEST(McpServer, ARequestNestedWithoutEndIsSkippedAndServingGoesOn) {
    FakeTools tools;
    tools.catalog = {R"({"name":"read_file"})"};
    const std::string deep = std::string(200000, '[') + std::string(200000, ']');
    const auto out = serve(tools, {
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"read_file","arguments":{"x":)" + deep +
            "}}}",
        R"({"jsonrpc":"2.0","id":)" + deep + R"(,"method":"ping"})",
        R"({"jsonrpc":"1.0","id":)" + deep + R"(,"method":"ping"})",
        R"({"jsonrpc":"2.0","id":2,"method":"ping"})",
    });
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]["id"], 2);
    EXPECT_TRUE(tools.ids.empty());
}

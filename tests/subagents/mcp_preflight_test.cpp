// agent_batch's MCP pre-flight against the servers and tools a dispatcher
// holds: capabilities match a registered tool name or its prefix, servers
// match a connected client's name, and the refusal names what is missing
// beside the connected servers (each once, sorted).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/tool_dispatcher.hpp"
#include "subagents/agent_tools.hpp"

namespace {

std::string schema(const std::string& name) {
    return nlohmann::json{{"name", name}, {"input_schema", {{"type", "object"}}}}.dump();
}

TEST(McpPreflight, RequirementsMeetTheConnectedServersAndTheirTools) {
    vesko_agent::ToolDispatcher d;
    d.mcp_clients = {{"git"}, {"fs"}, {"git"}};
    d.mcp_tool_schemas = {schema("mcp__git__log"), schema("mcp__db__query"), schema("mcp__fs__read")};
    EXPECT_EQ(d.connected_mcp_servers(), (std::vector<std::string>{"fs", "git"}));
    EXPECT_EQ(d.mcp_tool_names(), (std::vector<std::string>{"mcp__db__query", "mcp__fs__read", "mcp__git__log"}));

    const std::string tail = ". Connected servers: [fs, git]. Enable/allow the server (mcp config, --no-mcp off, "
                             "session policy) or fix the tool name; do NOT retry blindly.";
    const std::string lead = "required MCP capabilities are not available: ";
    struct Case {
        std::vector<std::string> capabilities;
        std::vector<std::string> servers;
        std::string expected;
    };
    const Case cases[] = {
        {{}, {}, ""},
        {{"mcp__db__", "mcp__git__log"}, {"git", "fs"}, ""},
        {{}, {"db"}, lead + "missing server(s) [db] " + tail},
        {{"mcp__web__", "mcp__db__query2"}, {"web", "fs", "db"},
         lead + "missing server(s) [web, db] missing tool(s) [mcp__web__, mcp__db__query2] " + tail},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vesko_agent::check_required_mcp(d, c.capabilities, c.servers), c.expected)
            << testing::PrintToString(c.capabilities) << testing::PrintToString(c.servers);
    }

    // A dispatcher without clients lists an empty connected set.
    vesko_agent::ToolDispatcher none;
    EXPECT_EQ(vesko_agent::check_required_mcp(none, {}, {"fs"}),
              lead + "missing server(s) [fs] . Connected servers: []. Enable/allow the server (mcp config, --no-mcp "
                     "off, session policy) or fix the tool name; do NOT retry blindly.");
}

}  // namespace

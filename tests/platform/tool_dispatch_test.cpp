/*
 * Checks that tool_ok and tool_error replace invalid UTF-8 bytes with the U+FFFD sequence, set
 * is_error only for errors and never halt, and which names count as parallel-safe.
 */
#include "platform/tool_dispatch.hpp"

#include <gtest/gtest.h>

namespace {

TEST(ToolDispatch, ResultBuildersRepairTextAndNeverHalt) {
    const auto ok = vesko_agent::tool_ok("fine \xff bytes");
    EXPECT_EQ(ok.content, "fine \xEF\xBF\xBD bytes");
    EXPECT_FALSE(ok.is_error);
    EXPECT_FALSE(ok.halt);
    const auto err = vesko_agent::tool_error("broken \xC3");
    EXPECT_EQ(err.content, "broken \xEF\xBF\xBD");
    EXPECT_TRUE(err.is_error);
    EXPECT_FALSE(err.halt);
}

TEST(ToolDispatch, ParallelSafeNames) {
    for (const char* name : {"grep", "glob_search", "list_dir", "web_fetch", "WebSearch", "agent_status",
                             "agent_list", "mcp__", "mcp__server__tool"}) {
        EXPECT_TRUE(vesko_agent::is_parallel_safe_tool(name)) << name;
    }
    // Names match exactly and by case, so a trailing space, other case, one underscore or mcp__
    // not at the start all fail.
    for (const char* name : {"", "Grep", "grep ", "edit_file", "bash", "agent_join", "mcp_", "websearch",
                             "xmcp__tool"}) {
        EXPECT_FALSE(vesko_agent::is_parallel_safe_tool(name)) << name;
    }
}

}  // namespace

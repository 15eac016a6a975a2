// The tool-dispatch services a query session uses: the callable type that runs
// one tool call, the builders of ordinary and error results, and the
// parallel-safe test on tool names.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/tool_result.hpp"

namespace vesko_agent {

// Runs one tool call: (tool name, input JSON text, tool-use id) to an optional
// result, empty when no result was produced. It may block and may throw; the
// turn engine catches and reports.
using ToolExecutor = std::function<std::optional<vesko::query::ToolResult>(
    std::string_view, std::string_view, std::string_view)>;

// An ordinary result: `text` repaired to valid UTF-8, is_error false, halt false.
vesko::query::ToolResult tool_ok(std::string_view text);
// An error result: `text` repaired to valid UTF-8, is_error true, halt false.
vesko::query::ToolResult tool_error(std::string_view text);

// True for the names of MCP tools ("mcp__" + server + "__" + tool).
inline bool is_mcp_tool_name(std::string_view name) noexcept {
    return name.size() >= 5 && name.substr(0, 5) == "mcp__";
}

// True for tools that may run concurrently with each other: names beginning
// with "mcp__", and "grep", "glob_search", "list_dir", "web_fetch",
// "WebSearch", "agent_status", "agent_list". Inline, so that the turn engine
// (which vesko_agent itself depends on) can use it without linking back.
inline bool is_parallel_safe_tool(std::string_view name) noexcept {
    if (name.substr(0, 5) == "mcp__") return true;
    return name == "grep" || name == "glob_search" || name == "list_dir" || name == "web_fetch" ||
           name == "WebSearch" || name == "agent_status" || name == "agent_list";
}

}  // namespace vesko_agent

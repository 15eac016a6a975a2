// Full names of MCP tools: "mcp__" + server + "__" + tool, both parts reduced
// to characters every model provider accepts in a tool name.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vesko::mcp_client {

struct ToolNameParts {
    std::string server;
    std::optional<std::string> tool;
};

// The longest tool name the model providers accept; a request that offers a
// longer one is refused as a whole.
inline constexpr std::size_t kMaxToolNameBytes = 64;

std::string sanitize_name_part(std::string_view text);
std::string tool_name_prefix(std::string_view server);
std::string tool_name(std::string_view server, std::string_view tool);
std::optional<ToolNameParts> split_tool_name(std::string_view full_name);

}  // namespace vesko::mcp_client

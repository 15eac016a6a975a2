/*
 * Builds the full tool names "mcp__<server>__<tool>" from sanitized parts and cuts a full name
 * back into server and tool at each "__".
 */
#include "mcp/tool_names.hpp"

#include <vector>

namespace vesko::mcp_client {

std::string sanitize_name_part(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        // Every byte outside ASCII letters, digits, '-' and '_' becomes '_', so one multi-byte
        // UTF-8 character becomes several underscores.
        if (!keep) c = '_';
    }
    return out;
}

std::string tool_name_prefix(std::string_view server) { return "mcp__" + sanitize_name_part(server) + "__"; }

std::string tool_name(std::string_view server, std::string_view tool) {
    return tool_name_prefix(server) + sanitize_name_part(tool);
}

// The name is cut at each "__" from left to right, and every piece after the server is joined
// again with "__". So "mcp__fs__read__all" gives server "fs" and tool "read__all", "mcp__fs" gives
// no tool, and "mcp__fs__" gives an empty tool.
std::optional<ToolNameParts> split_tool_name(std::string_view name) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    std::size_t i = 0;
    while (name.size() >= 2 && i + 1 < name.size()) {
        if (name[i] == '_' && name[i + 1] == '_') {
            pieces.push_back(name.substr(start, i - start));
            i += 2;
            start = i;
        } else {
            ++i;
        }
    }
    pieces.push_back(name.substr(start));
    if (pieces.size() < 2 || pieces[0] != "mcp" || pieces[1].empty()) return std::nullopt;
    ToolNameParts parts;
    parts.server = std::string(pieces[1]);
    if (pieces.size() >= 3) {
        std::string tool(pieces[2]);
        for (std::size_t k = 3; k < pieces.size(); ++k) {
            tool += "__";
            tool += pieces[k];
        }
        parts.tool = std::move(tool);
    }
    return parts;
}

}  // namespace vesko::mcp_client

// The record every tool handler returns; passed as std::optional<ToolResult>,
// an empty optional meaning that the handler produced no result.
#pragma once

#include <string>

namespace vesko::query {

struct ToolResult {
    std::string content;    // result text, or the JSON text of an array of content blocks
    bool is_error = false;  // becomes the tool_result block's "is_error"
    bool halt = false;      // asks the engine to cap the remaining turns
};

}  // namespace vesko::query

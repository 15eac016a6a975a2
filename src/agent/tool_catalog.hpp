// The tool catalogue: the ordered schema texts one session offers to the
// model. Every built-in schema is rendered once per process in the text form
// the model sees: compact JSON, the members of every object in ascending byte
// order of their keys, UTF-8 written as is. The catalogue is therefore
// byte-for-byte the same between runs with the same switches. MCP schemas
// (registered by the MCP layer into ToolDispatcher::mcp_tool_schemas) come
// last, unchanged; tools the resource policy hides are dropped.
//
// Also small helpers on tool names and inputs used by the pipeline and the
// tool handlers. Thread-safe: one process-wide mutex guards the schema cache.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace vesko_agent {

// The cached text form of a built-in tool's schema; "{}" for an unknown name
// or for a shell tool ("bash", "PowerShell", "BashOutput", "KillShell") asked
// with `shell` clear. Valid until the process ends.
const std::string& tool_schema(std::string_view name, bool shell);

// The schema of one built-in tool as a JSON value (an empty object when unknown).
nlohmann::json tool_schema_json(std::string_view name, bool shell);

// Compact, sorted-key, unescaped UTF-8 text of a JSON value (invalid UTF-8
// replaced, as text::safe_json_dump does).
std::string schema_text_form(const nlohmann::json& value);

// The input's string "name", else its string "command", else "".
std::string input_name_or_command(const nlohmann::json& input);

// "pending", "in_progress" or "completed" (exact).
bool is_task_status(std::string_view text);

// The text parsed when it is a JSON array; an empty array otherwise. Never throws.
nlohmann::json parse_json_array_or_empty(std::string_view text);

}  // namespace vesko_agent

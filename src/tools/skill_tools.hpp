// The Skill and SlashCommand tools: the model pulls the instructions of a
// named skill, or the expanded body of a custom slash command, into its own
// turn. Both read the skill and command folders afresh at every call.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/tool_result.hpp"

namespace vesko_agent {

class ToolHandlerTable;

// {"name": "review"} (or {"command": "review"}): the skill's instructions.
vesko::query::ToolResult handle_skill(const nlohmann::json& input, const std::string& root,
                                      const std::vector<std::string>& plugin_dirs);
// {"command": "/deploy staging"}: the command's body with its arguments filled in.
vesko::query::ToolResult handle_slash_command(const nlohmann::json& input, const std::string& root);

// Adds "Skill" and "SlashCommand" to the table.
void register_skill_tools(ToolHandlerTable& table);

}  // namespace vesko_agent

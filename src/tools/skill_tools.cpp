/*
 * Implements the two tool handlers that let the model fetch a skill's instructions or a custom
 * slash command's expanded body, and registers them under the names "Skill" and "SlashCommand".
 * Each handler validates its JSON input and looks the item up by name under the dispatcher's root.
 * Skill lookups also search the plugin folders. A found item is returned with a lead-in telling
 * the model to follow it. On a miss, the error lists every name that can be found so the model can
 * retry with a valid one, or says that none exist.
 */
#include "tools/skill_tools.hpp"

#include <nlohmann/json.hpp>

#include "agent/tool_catalog.hpp"
#include "agent/tool_dispatcher.hpp"
#include "agent/tool_handlers.hpp"
#include "agent_defs/custom_commands.hpp"
#include "agent_defs/skills.hpp"
#include "base/path_text.hpp"
#include "diagnostics/trace.hpp"
#include "platform/tool_dispatch.hpp"

namespace vesko_agent {
namespace {

using vesko::trace::kInfo;
using vesko::trace::kWarn;

}  // namespace

vesko::query::ToolResult handle_skill(const nlohmann::json& input, const std::string& root,
                                      const std::vector<std::string>& plugin_dirs) {
    const std::string name = input_name_or_command(input);
    // An empty name is refused before any skill folder is read.
    if (name.empty()) return tool_error("Skill: missing `name`");
    if (vesko::trace::enabled(kInfo)) vesko::trace::Tracer::instance().emit(kInfo, "skill", "invoke '" + name + "'");
    // Only a found skill yields a body; an empty optional falls through to the not-found path
    // below.
    if (auto body = vesko::skills::load_skills(name, root, plugin_dirs, "")) {
        return tool_ok("Skill '" + name + "' \u2014 follow these instructions:\n\n" + *body);
    }
    if (vesko::trace::enabled(kWarn)) vesko::trace::Tracer::instance().emit(kWarn, "skill", "not found: '" + name + "'");
    std::string msg = "Skill: no skill named '" + name + "'.";
    // The full list is read only on a miss, so the error can name the valid choices.
    const auto all = vesko::skills::list_skills(root, plugin_dirs);
    if (all.empty()) {
        msg += " (no skills found under .vesko/skills/, user, or plugins)";
    } else {
        msg += " Available: ";
        // Names are joined with no leading separator: skills a and b give "Available: a, b."
        for (std::size_t i = 0; i < all.size(); ++i) msg += (i ? ", " : "") + all[i].name;
        msg += ".";
    }
    return tool_error(msg);
}

vesko::query::ToolResult handle_slash_command(const nlohmann::json& input, const std::string& root) {
    const auto it = input.is_object() ? input.find("command") : input.end();
    // A non-object input, an absent key and a non-string value all produce the same error.
    if (!input.is_object() || it == input.end() || !it->is_string()) return tool_error("SlashCommand: missing `command`");
    // The command name is split from the rest of the line; the rest becomes the arguments
    // substituted into the command body.
    const auto line = vesko::custom_commands::split_command_line(it->get<std::string>(), false);
    if (!line || line->name.empty()) return tool_error("SlashCommand: empty command");
    if (auto command = vesko::custom_commands::find_command(line->name, root)) {
        return tool_ok("/" + command->name + " \u2014 follow this command's instructions:\n\n" +
                       vesko::custom_commands::expand_arguments(command->body, line->arguments));
    }
    std::string msg = "SlashCommand: no command named '/" + line->name + "'.";
    const auto all = vesko::custom_commands::collect_commands(root);
    if (all.empty()) {
        msg += " (no commands under .vesko/commands/ or user config)";
    } else {
        msg += " Available: ";
        // Each name gets a slash: commands deploy and test give "Available: /deploy, /test."
        for (std::size_t i = 0; i < all.size(); ++i) msg += (i ? ", /" : "/") + all[i].name;
        msg += ".";
    }
    return tool_error(msg);
}

void register_skill_tools(ToolHandlerTable& table) {
    // Both lambdas pass the dispatcher's root as UTF-8 text; only Skill also passes the plugin
    // folders.
    table.add("Skill", [](ToolDispatcher& d, const ToolCall& c) {
        return handle_skill(c.input, vesko::path_utf8(d.root), d.plugin_dirs);
    });
    table.add("SlashCommand", [](ToolDispatcher& d, const ToolCall& c) {
        return handle_slash_command(c.input, vesko::path_utf8(d.root));
    });
}

}  // namespace vesko_agent

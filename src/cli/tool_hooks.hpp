// Attaches the session's tool hooks to a tool dispatcher: fills its hook
// seam with the PreToolUse, PostToolUse, PostToolUseFailure and
// permission-prompt Notification groups loaded at start-up. Each call reads
// the dispatcher's session id, root, run-mode name and agent label, and uses
// its confirmer and denial list.
#pragma once

#include <string>
#include <vector>

#include "agent/tool_dispatcher.hpp"
#include "hooks/hook_config.hpp"

namespace vesko::cli {

struct ToolHookLists {
    std::vector<vesko::hooks::MatcherGroup> pre_tool_use;
    std::vector<vesko::hooks::MatcherGroup> post_tool_use;
    std::vector<vesko::hooks::MatcherGroup> post_tool_use_failure;
    std::vector<vesko::hooks::MatcherGroup> notification;
};

// Empty lists leave their seam empty, so an event without hooks costs nothing.
void install_tool_hooks(vesko_agent::ToolDispatcher& dispatcher, ToolHookLists lists);

// The hooks of the plugins in `plugin_dirs`, each folder read once, in order;
// plugins without hooks are left out. Their groups follow the project's.
std::vector<vesko::hooks::HookSet> plugin_hook_sets(const std::vector<std::string>& plugin_dirs);

// Appends `more` to `groups`.
void append_hook_groups(std::vector<vesko::hooks::MatcherGroup>& groups,
                        const std::vector<vesko::hooks::MatcherGroup>& more);

}  // namespace vesko::cli

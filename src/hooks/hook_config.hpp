// Hook configuration: the fifteen hook events, the records that hold their
// commands, the loaders that read them, the process-wide hook trust registry
// and the matcher that decides whether a group applies to a subject.
//
// Hooks come from exactly two kinds of file: the "hooks" object of the
// project's .vesko/settings.json (only for a root recorded as trusted with
// set_project_trust; neither settings.local.json nor the user's settings are
// read for hooks) and hooks/hooks.json of each enabled plugin. Loading never
// fails loudly: bad files and entries give fewer hooks; only an untrusted or
// unregistered root leaves an info record (area "hooks", once per root text
// and event). Trust keys are weakly canonical paths compared byte for byte:
// no case folding, and a backslash stays a file-name byte.
//
// Matchers: empty or "*" match everything; a text of ASCII letters, digits,
// "_" and "|" is a list of names (public tool names such as "Write" stand for
// their tool names); anything else is a regular expression of the ECMAScript
// grammar (look-ahead included) searched in the subject. Subjects are tool
// names, file names and event kinds, all short: one longer than
// kMaxMatcherSubjectBytes is never searched, and the expression runs on the
// standard library's polynomial-time matcher, so a search is bounded by the
// subject cap and the expression's size. That matcher has no back-references:
// an expression with one does not compile. An expression that does not
// compile never matches; the loaders report it on standard error (once per
// file, event and matcher) instead of dropping its group in silence.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vesko::hooks {

using Sv = std::string_view;

enum class HookEvent : std::uint8_t {
    pre_tool_use,
    post_tool_use,
    post_tool_use_failure,
    session_start,
    setup,
    user_prompt_submit,
    stop,
    file_changed,
    cwd_changed,
    session_end,
    pre_compact,
    post_compact,
    notification,
    subagent_start,
    subagent_stop,
};

inline constexpr std::size_t kHookEventCount = 15;

// "PreToolUse", "PostToolUse", ... in the order above.
const std::array<std::string_view, kHookEventCount>& hook_event_names();
std::string_view hook_event_name(HookEvent event);

struct HookCommand {
    std::string command;
    std::int32_t timeout_ms = 600000;
    std::unordered_map<std::string, std::string> env;  // plugin hooks: VESKO_PLUGIN_ROOT
};

struct MatcherGroup {
    std::string matcher;
    std::vector<HookCommand> hooks;  // never empty in a loaded group
};

struct HookSet {
    std::vector<MatcherGroup> pre_tool_use;
    std::vector<MatcherGroup> post_tool_use;
    std::vector<MatcherGroup> post_tool_use_failure;
    std::vector<MatcherGroup> session_start;
    std::vector<MatcherGroup> setup;
    std::vector<MatcherGroup> user_prompt_submit;
    std::vector<MatcherGroup> stop;
    std::vector<MatcherGroup> file_changed;
    std::vector<MatcherGroup> cwd_changed;
    std::vector<MatcherGroup> session_end;
    std::vector<MatcherGroup> pre_compact;
    std::vector<MatcherGroup> post_compact;
    std::vector<MatcherGroup> notification;
    std::vector<MatcherGroup> subagent_start;
    std::vector<MatcherGroup> subagent_stop;

    bool empty() const;
    std::vector<MatcherGroup>& list(HookEvent event);
    const std::vector<MatcherGroup>& list(HookEvent event) const;
};

// The event's groups from the project settings of `root` (empty unless the
// root is recorded as trusted).
std::vector<MatcherGroup> load_event_hooks(std::string_view root, std::string_view event_name);

std::vector<MatcherGroup> load_pre_tool_use_hooks(std::string_view root);
std::vector<MatcherGroup> load_post_tool_use_hooks(std::string_view root);
std::vector<MatcherGroup> load_post_tool_use_failure_hooks(std::string_view root);
std::vector<MatcherGroup> load_session_start_hooks(std::string_view root);
std::vector<MatcherGroup> load_setup_hooks(std::string_view root);
std::vector<MatcherGroup> load_user_prompt_submit_hooks(std::string_view root);
std::vector<MatcherGroup> load_stop_hooks(std::string_view root);
std::vector<MatcherGroup> load_file_changed_hooks(std::string_view root);
std::vector<MatcherGroup> load_cwd_changed_hooks(std::string_view root);
std::vector<MatcherGroup> load_session_end_hooks(std::string_view root);
std::vector<MatcherGroup> load_pre_compact_hooks(std::string_view root);
std::vector<MatcherGroup> load_post_compact_hooks(std::string_view root);
std::vector<MatcherGroup> load_notification_hooks(std::string_view root);
std::vector<MatcherGroup> load_subagent_start_hooks(std::string_view root);
std::vector<MatcherGroup> load_subagent_stop_hooks(std::string_view root);

// All fifteen events of one plugin's hooks/hooks.json, "${VESKO_PLUGIN_ROOT}"
// expanded and VESKO_PLUGIN_ROOT set in every command's env.
HookSet load_plugin_hooks(std::string_view plugin_root);

std::vector<MatcherGroup> plugin_event_groups(const nlohmann::json& hooks_object, std::string_view event_name,
                                              std::string_view plugin_root_text);

std::vector<MatcherGroup> parse_matcher_groups(const nlohmann::json& value);

// Longer than any tool name, and than a file name (255 bytes here).
inline constexpr std::size_t kMaxMatcherSubjectBytes = 256;

bool matcher_matches(std::string_view subject, std::string_view matcher);

// Why the matcher's expression does not compile; none for a matcher that is
// empty, "*", a name list or an expression that compiles.
std::optional<std::string> matcher_error(std::string_view matcher);

// "Write" -> "write_file", "Edit" -> "edit_file", "Read" -> "read_file",
// "Bash" -> "bash", "Glob" -> "glob_search", "Grep" -> "grep"; else unchanged.
std::string_view canonical_tool_name(std::string_view name);

// Cut at "|", each piece stripped of spaces at both ends, empty pieces dropped.
std::vector<std::string> split_name_list(std::string_view matcher);

// split_name_list with each piece made canonical.
std::vector<std::string> split_matcher_names(std::string_view matcher);

void set_project_trust(std::string_view root, bool trusted);
std::optional<bool> lookup_project_trust(std::string_view root);

// The registry key of a root: weakly canonical (lexically normal on failure).
std::string hook_trust_key(std::string_view root);

}  // namespace vesko::hooks

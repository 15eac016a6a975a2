/*
 * Loads hook settings into matcher groups and decides which groups apply to a tool name. Project
 * hooks are read from ".vesko/settings.json" only when the root is registered as trusted in a
 * process-wide registry keyed by canonical path. Plugin hooks are read from "hooks/hooks.json",
 * and each command gets the plugin root substituted and set in its environment. One shared
 * warn-once set keeps notices about untrusted roots and bad matchers to one per key. Matching
 * treats empty and "*" as all, plain name lists as exact names after mapping to canonical tool
 * names, and anything else as a regular expression.
 */
#include "hooks/hook_config.hpp"

#include <filesystem>
#include <fstream>
#include <cstdio>
#include <iterator>
#include <limits>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/path_text.hpp"
#include "diagnostics/trace.hpp"

namespace vesko::hooks {
namespace {

namespace sfs = std::filesystem;
using nlohmann::json;

// The time-out used when an entry has no usable one; 600000 ms is ten minutes.
constexpr std::int32_t kDefaultTimeoutMs = 600000;
constexpr std::string_view kPluginRootPlaceholder = "${VESKO_PLUGIN_ROOT}";

// Keyed by hook_trust_key. A missing key means never registered, which load_event_hooks reports
// apart from an explicit false.
struct TrustRegistry {
    std::mutex mutex;
    std::unordered_map<std::string, bool> trusted;
};

TrustRegistry& trust_registry() {
    static TrustRegistry registry;
    return registry;
}

// Shared by load_event_hooks (root and event) and report_bad_matchers (file, event and matcher).
// The separator byte in each key keeps those fields from running together.
struct WarnOnce {
    std::mutex mutex;
    std::set<std::string> given;
};

WarnOnce& warn_once() {
    static WarnOnce set;
    return set;
}

// One JSON value from a file: a leading byte-order mark skipped, no comments,
// text after the first complete value not examined.
std::optional<json> read_json_file(const sfs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
    // Reading from a stream stops after the first complete value.
    try {
        std::istringstream stream(text);
        json value;
        stream >> value;
        return value;
    } catch (...) {
        return std::nullopt;
    }
}

// Example: "timeout": 30 gives 30000. A value of 0, a negative value, 1.5 or a string gives
// 600000. 3000000 is capped at 2147483 seconds, giving 2147483000 ms. An unsigned value above
// INT32_MAX is clipped first, so get<int64_t> never sees a value out of range.
std::int32_t timeout_of(const json& entry) {
    auto it = entry.find("timeout");
    if (it == entry.end() || !it->is_number_integer()) return kDefaultTimeoutMs;
    // Seconds; bounded so the millisecond value fits its 32-bit field.
    const std::int64_t seconds = it->is_number_unsigned()
                                     ? static_cast<std::int64_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), INT32_MAX))
                                     : it->get<std::int64_t>();
    if (seconds <= 0) return kDefaultTimeoutMs;
    constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int32_t>::max() / 1000;
    return static_cast<std::int32_t>(std::min(seconds, kMaxSeconds) * 1000);
}

// On error the plugin root is used as given, uncanonicalized.
std::string plugin_root_text(std::string_view plugin_root) {
    std::error_code ec;
    sfs::path canonical = sfs::weakly_canonical(vesko::utf8_path(plugin_root), ec);
    if (ec) return std::string(plugin_root);
    return vesko::path_utf8(canonical);
}

// Each occurrence is replaced left to right, and the search resumes after the placeholder, so
// inserted text is never rescanned. Example: "${VESKO_PLUGIN_ROOT}/run.sh" with root "/p" gives
// "/p/run.sh".
std::string expand_placeholder(std::string_view command, std::string_view root_text) {
    std::string out;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t hit = command.find(kPluginRootPlaceholder, pos);
        if (hit == std::string_view::npos) break;
        out.append(command.substr(pos, hit - pos));
        out.append(root_text);
        pos = hit + kPluginRootPlaceholder.size();
    }
    out.append(command.substr(pos));
    return out;
}

// ASCII letters, digits, '_' and '|' only. For example "Write|Edit" passes, while "Write.*" goes
// to the regular-expression path. An empty string passes too, though callers test empty first.
bool is_name_list(std::string_view matcher) {
    for (char c : matcher) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '|';
        if (!ok) return false;
    }
    return true;
}

// The ECMAScript grammar of the settings on the standard library's
// breadth-first matcher (the __polynomial flag): its time grows with the
// subject and the expression polynomially, never exponentially, and its
// recursion follows the expression, not the subject. Matchers come from the
// user's or a trusted project's settings; subjects are capped (see the header).
std::optional<std::regex> compile_matcher(std::string_view matcher, std::string* error = nullptr) {
    // Nothing is cached: matcher_matches and matcher_error compile the matcher again on every
    // call.
    try {
        return std::regex(matcher.begin(), matcher.end(),
                          std::regex::ECMAScript | std::regex_constants::__polynomial);
    } catch (const std::regex_error& e) {
        if (error) *error = e.what();
        return std::nullopt;
    }
}

// Names a matcher that does not compile, once per file, event and matcher.
void report_bad_matchers(const std::vector<MatcherGroup>& groups, std::string_view file, std::string_view event) {
    for (const MatcherGroup& group : groups) {
        const std::optional<std::string> error = matcher_error(group.matcher);
        if (!error) continue;
        std::string key(file);
        key.append(1, '\x1f').append(event).append(1, '\x1f').append(group.matcher);
        {
            WarnOnce& w = warn_once();
            std::lock_guard<std::mutex> lock(w.mutex);
            if (!w.given.insert(std::move(key)).second) continue;
        }
        const std::string text = "hooks: the " + std::string(event) + " matcher \"" + group.matcher + "\" in " +
                                 std::string(file) + " is not a valid regular expression (" + *error +
                                 "); its hooks never run";
        std::fprintf(stderr, "[vesko] %s\n", text.c_str());
        if (trace::enabled(3)) trace::log(3, "hooks", text);
    }
}

// The public name a regular expression is also tried against.
std::string_view public_name_of(std::string_view canonical) {
    if (canonical == "write_file") return "Write";
    if (canonical == "edit_file") return "Edit";
    if (canonical == "read_file") return "Read";
    if (canonical == "bash") return "Bash";
    return {};
}

}  // namespace

// hook_event_name indexes this array, and load_plugin_hooks walks it by casting indices to
// HookEvent, so its order must follow the HookEvent values.
const std::array<std::string_view, kHookEventCount>& hook_event_names() {
    static constexpr std::array<std::string_view, kHookEventCount> names = {
        "PreToolUse",   "PostToolUse", "PostToolUseFailure", "SessionStart", "Setup",
        "UserPromptSubmit", "Stop",    "FileChanged",        "CwdChanged",   "SessionEnd",
        "PreCompact",   "PostCompact", "Notification",       "SubagentStart", "SubagentStop",
    };
    return names;
}

std::string_view hook_event_name(HookEvent event) { return hook_event_names()[static_cast<std::size_t>(event)]; }

std::vector<MatcherGroup>& HookSet::list(HookEvent event) {
    switch (event) {
        case HookEvent::pre_tool_use: return pre_tool_use;
        case HookEvent::post_tool_use: return post_tool_use;
        case HookEvent::post_tool_use_failure: return post_tool_use_failure;
        case HookEvent::session_start: return session_start;
        case HookEvent::setup: return setup;
        case HookEvent::user_prompt_submit: return user_prompt_submit;
        case HookEvent::stop: return stop;
        case HookEvent::file_changed: return file_changed;
        case HookEvent::cwd_changed: return cwd_changed;
        case HookEvent::session_end: return session_end;
        case HookEvent::pre_compact: return pre_compact;
        case HookEvent::post_compact: return post_compact;
        case HookEvent::notification: return notification;
        case HookEvent::subagent_start: return subagent_start;
        case HookEvent::subagent_stop: return subagent_stop;
    }
    // Reached only for a value outside the enumerators.
    return pre_tool_use;
}

const std::vector<MatcherGroup>& HookSet::list(HookEvent event) const {
    // Reuses the non-const switch, which only returns a reference.
    return const_cast<HookSet*>(this)->list(event);
}

bool HookSet::empty() const {
    for (std::size_t i = 0; i < kHookEventCount; ++i) {
        if (!list(static_cast<HookEvent>(i)).empty()) return false;
    }
    return true;
}

// Canonical form makes "a/../b" and "b" share one registry entry. When canonicalizing fails, the
// path is only normalized lexically.
std::string hook_trust_key(std::string_view root) {
    std::error_code ec;
    sfs::path canonical = sfs::weakly_canonical(vesko::utf8_path(root), ec);
    if (ec) canonical = vesko::utf8_path(root).lexically_normal();
    return vesko::path_utf8(canonical);
}

void set_project_trust(std::string_view root, bool trusted) {
    const std::string key = hook_trust_key(root);
    TrustRegistry& r = trust_registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.trusted[key] = trusted;
}

std::optional<bool> lookup_project_trust(std::string_view root) {
    const std::string key = hook_trust_key(root);
    TrustRegistry& r = trust_registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.trusted.find(key);
    if (it == r.trusted.end()) return std::nullopt;
    return it->second;
}

// Non-object elements, entries whose type is not "command" and entries without a string command
// are skipped. A missing matcher stays empty, which matches every subject. A group left with no
// hooks is dropped.
std::vector<MatcherGroup> parse_matcher_groups(const json& value) {
    std::vector<MatcherGroup> out;
    if (!value.is_array()) return out;
    for (const json& element : value) {
        if (!element.is_object()) continue;
        MatcherGroup group;
        if (auto m = element.find("matcher"); m != element.end() && m->is_string()) group.matcher = m->get<std::string>();
        if (auto hooks = element.find("hooks"); hooks != element.end() && hooks->is_array()) {
            for (const json& entry : *hooks) {
                if (!entry.is_object()) continue;
                auto type = entry.find("type");
                auto command = entry.find("command");
                if (type == entry.end() || !type->is_string() || type->get<std::string>() != "command") continue;
                if (command == entry.end() || !command->is_string()) continue;
                HookCommand cmd;
                cmd.command = command->get<std::string>();
                cmd.timeout_ms = timeout_of(entry);
                group.hooks.push_back(std::move(cmd));
            }
        }
        if (!group.hooks.empty()) out.push_back(std::move(group));
    }
    return out;
}

// Both unregistered and untrusted roots give no hooks. The trace notice is written once per root
// and event for the process, and only when tracing level 2 is on. A trusted root's file is read
// again on every call.
std::vector<MatcherGroup> load_event_hooks(std::string_view root, std::string_view event_name) {
    const std::optional<bool> trust = lookup_project_trust(root);
    if (!trust || !*trust) {
        bool first = false;
        {
            WarnOnce& w = warn_once();
            std::string key(root);
            key.push_back('\x1f');
            key.append(event_name);
            std::lock_guard<std::mutex> lock(w.mutex);
            first = w.given.insert(std::move(key)).second;
        }
        if (first && trace::enabled(2)) {
            const char* what = trust ? "hooks from untrusted project settings not loaded"
                                     : "hooks not loaded: project root not registered";
            trace::log(2, "hooks", std::string(what) + " (" + std::string(event_name) + ", " + std::string(root) + ")");
        }
        return {};
    }
    const sfs::path file = vesko::utf8_path(root) / ".vesko" / "settings.json";
    const std::optional<json> doc = read_json_file(file);
    if (!doc || !doc->is_object()) return {};
    auto hooks = doc->find("hooks");
    if (hooks == doc->end() || !hooks->is_object()) return {};
    auto event = hooks->find(std::string(event_name));
    if (event == hooks->end() || !event->is_array()) return {};
    std::vector<MatcherGroup> groups = parse_matcher_groups(*event);
    report_bad_matchers(groups, vesko::path_utf8(file), event_name);
    return groups;
}

// Defines one loader per event, each a call of load_event_hooks with the event's settings key.
#define VESKO_EVENT_LOADER(fn, name) \
    std::vector<MatcherGroup> fn(std::string_view root) { return load_event_hooks(root, name); }
VESKO_EVENT_LOADER(load_pre_tool_use_hooks, "PreToolUse")
VESKO_EVENT_LOADER(load_post_tool_use_hooks, "PostToolUse")
VESKO_EVENT_LOADER(load_post_tool_use_failure_hooks, "PostToolUseFailure")
VESKO_EVENT_LOADER(load_session_start_hooks, "SessionStart")
VESKO_EVENT_LOADER(load_setup_hooks, "Setup")
VESKO_EVENT_LOADER(load_user_prompt_submit_hooks, "UserPromptSubmit")
VESKO_EVENT_LOADER(load_stop_hooks, "Stop")
VESKO_EVENT_LOADER(load_file_changed_hooks, "FileChanged")
VESKO_EVENT_LOADER(load_cwd_changed_hooks, "CwdChanged")
VESKO_EVENT_LOADER(load_session_end_hooks, "SessionEnd")
VESKO_EVENT_LOADER(load_pre_compact_hooks, "PreCompact")
VESKO_EVENT_LOADER(load_post_compact_hooks, "PostCompact")
VESKO_EVENT_LOADER(load_notification_hooks, "Notification")
VESKO_EVENT_LOADER(load_subagent_start_hooks, "SubagentStart")
VESKO_EVENT_LOADER(load_subagent_stop_hooks, "SubagentStop")
#undef VESKO_EVENT_LOADER

std::vector<MatcherGroup> plugin_event_groups(const json& hooks_object, std::string_view event_name,
                                              std::string_view plugin_root_text) {
    // A non-array event value gives no groups through parse_matcher_groups. The hooks.json path is
    // built only to name the file in warnings.
    std::vector<MatcherGroup> groups;
    auto it = hooks_object.find(std::string(event_name));
    if (it == hooks_object.end()) return groups;
    groups = parse_matcher_groups(*it);
    report_bad_matchers(groups, vesko::path_utf8(vesko::utf8_path(plugin_root_text) / "hooks" / "hooks.json"),
                        event_name);
    for (MatcherGroup& group : groups) {
        for (HookCommand& cmd : group.hooks) {
            cmd.command = expand_placeholder(cmd.command, plugin_root_text);
            cmd.env["VESKO_PLUGIN_ROOT"] = std::string(plugin_root_text);
        }
    }
    return groups;
}

// Accepts either {"hooks": {events}} or the events object at the top level. The root text is
// canonicalized once and shared by all fifteen events.
HookSet load_plugin_hooks(std::string_view plugin_root) {
    HookSet set;
    const std::optional<json> doc = read_json_file(vesko::utf8_path(plugin_root) / "hooks" / "hooks.json");
    if (!doc || !doc->is_object()) return set;
    const json* hooks = &*doc;
    if (auto it = doc->find("hooks"); it != doc->end() && it->is_object()) hooks = &*it;
    const std::string root_text = plugin_root_text(plugin_root);
    for (std::size_t i = 0; i < kHookEventCount; ++i) {
        const auto event = static_cast<HookEvent>(i);
        set.list(event) = plugin_event_groups(*hooks, hook_event_name(event), root_text);
    }
    return set;
}

// Unknown names come back unchanged as a view of the argument, so the result lives only as long as
// the caller's text.
std::string_view canonical_tool_name(std::string_view name) {
    if (name == "Write") return "write_file";
    if (name == "Edit") return "edit_file";
    if (name == "Read") return "read_file";
    if (name == "Bash") return "bash";
    if (name == "Glob") return "glob_search";
    if (name == "Grep") return "grep";
    return name;
}

// Example: " Write | Edit ||" gives ["Write", "Edit"]. The loop runs while start is at most the
// size, so the piece after a trailing bar is also examined and then dropped as empty.
std::vector<std::string> split_name_list(std::string_view matcher) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= matcher.size()) {
        std::size_t bar = matcher.find('|', start);
        if (bar == std::string_view::npos) bar = matcher.size();
        std::string_view piece = matcher.substr(start, bar - start);
        while (!piece.empty() && piece.front() == ' ') piece.remove_prefix(1);
        while (!piece.empty() && piece.back() == ' ') piece.remove_suffix(1);
        if (!piece.empty()) out.emplace_back(piece);
        start = bar + 1;
    }
    return out;
}

std::vector<std::string> split_matcher_names(std::string_view matcher) {
    std::vector<std::string> out = split_name_list(matcher);
    for (std::string& name : out) name = std::string(canonical_tool_name(name));
    return out;
}

// Example: subject "Write" with matcher "Write|bash" compares "write_file" against ["write_file",
// "bash"] and matches. A regular expression is searched, not fully matched, first in the canonical
// name and then in the public name. For example "^Wr" fails on "write_file" but matches "Write".
bool matcher_matches(std::string_view subject, std::string_view matcher) {
    if (matcher.empty() || matcher == "*") return true;
    const std::string_view canonical = canonical_tool_name(subject);
    if (is_name_list(matcher)) {
        if (matcher.find('|') == std::string_view::npos) return canonical_tool_name(matcher) == canonical;
        for (const std::string& name : split_matcher_names(matcher)) {
            if (name == canonical) return true;
        }
        return false;
    }
    // Longer subjects never reach the regular expression and count as no match.
    if (canonical.size() > kMaxMatcherSubjectBytes) return false;
    const std::optional<std::regex> re = compile_matcher(matcher);
    if (!re) return false;
    try {
        if (std::regex_search(canonical.begin(), canonical.end(), *re)) return true;
        const std::string_view public_name = public_name_of(canonical);
        return !public_name.empty() && std::regex_search(public_name.begin(), public_name.end(), *re);
    } catch (const std::exception&) {
        return false;  // the matcher's own limits (error_complexity, error_stack)
    }
}

// Empty, "*" and name-list matchers never report an error; otherwise the text is the compile
// error.
std::optional<std::string> matcher_error(std::string_view matcher) {
    if (matcher.empty() || matcher == "*" || is_name_list(matcher)) return std::nullopt;
    std::string error;
    if (compile_matcher(matcher, &error)) return std::nullopt;
    return error;
}

}  // namespace vesko::hooks

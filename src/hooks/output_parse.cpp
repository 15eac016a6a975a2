/*
 * Turns a hook's standard output, exit code and standard error into the outcome records. Each
 * public parser sets ran first and then looks for a JSON object with output_object. It reads
 * top-level keys such as "decision", "reason" and "continue", and reads event-specific keys
 * through specific. A missing or mistyped value leaves the record's default, and parser errors are
 * swallowed inside output_object.
 */
#include <optional>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "hooks/outcomes.hpp"
#include "settings/text_file.hpp"

namespace vesko::hooks {
namespace {

using nlohmann::json;

// The object printed on standard output, when there is one.
std::optional<json> output_object(std::string_view out) {
    // Surrounding whitespace is trimmed, so "\n {...}\n" still counts. Any other first character
    // marks plain text and gives none.
    const std::string trimmed = trim_whitespace(out);
    if (trimmed.empty() || trimmed[0] != '{') return std::nullopt;
    // Any exception from the lenient parser is swallowed, and a result that is not an object, such
    // as an array, also gives none.
    try {
        json v = text::parse_json_lenient(trimmed);
        if (v.is_object()) return v;
    } catch (...) {
    }
    return std::nullopt;
}

// "hookSpecificOutput" when it is an object for `event` (or names no event).
const json* specific(const json& object, std::string_view event) {
    auto it = object.find("hookSpecificOutput");
    if (it == object.end() || !it->is_object()) return nullptr;
    auto name = it->find("hookEventName");
    // A missing hookEventName accepts the object. A non-string name, or one naming another event,
    // rejects the whole hookSpecificOutput.
    if (name != it->end() && (!name->is_string() || name->get<std::string>() != event)) return nullptr;
    return &*it;
}

// Points into `object` and is valid only while it lives. Null when the key is absent or not a
// string, so callers can tell missing from empty.
const std::string* string_at(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return nullptr;
    return it->get_ptr<const std::string*>();
}

std::string block_reason_of(const json& object) {
    const std::string* reason = string_at(object, "reason");
    // An absent, non-string or empty reason falls back to kBlockedByHook, so a block never carries
    // an empty reason.
    return reason && !reason->empty() ? *reason : std::string(kBlockedByHook);
}

bool decision_is(const json& object, const char* word) {
    // The comparison is exact and case-sensitive: "Block" is not a block.
    const std::string* d = string_at(object, "decision");
    return d && *d == word;
}

std::string strip_trailing(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text;
}

void append_strings(const json& array, std::vector<std::string>& into) {
    // A non-array adds nothing, and non-string elements are skipped: ["a", 1, "b"] appends a and
    // b.
    if (!array.is_array()) return;
    for (const json& v : array) {
        if (v.is_string()) into.push_back(v.get<std::string>());
    }
}

// Shared by both post-tool parsers. read_mcp_output is true only for PostToolUse, so a failure
// hook's updatedMCPToolOutput is ignored.
PostToolUseHookOutcome parse_post(std::string_view out, std::string_view event, bool read_mcp_output) {
    PostToolUseHookOutcome o;
    o.ran = true;
    const std::optional<json> object = output_object(out);
    if (!object) return o;
    // A top-level block wins, and context or tool output in the same object is not read.
    if (decision_is(*object, "block")) {
        o.block_reason = block_reason_of(*object);
        return o;
    }
    const json* spec = specific(*object, event);
    if (!spec) return o;
    if (const std::string* c = string_at(*spec, "additionalContext")) o.additional_context = *c;
    if (read_mcp_output) {
        if (auto it = spec->find("updatedMCPToolOutput"); it != spec->end()) {
            // A string is taken as it is. Any other value is kept as its compact JSON text, so
            // {"a":1} becomes the string {"a":1}.
            o.updated_mcp_tool_output = it->is_string() ? it->get<std::string>() : text::safe_json_dump(*it, -1);
        }
    }
    return o;
}

}  // namespace

PreToolUseHookOutcome parse_pre_tool_use_output(std::string_view out) {
    PreToolUseHookOutcome o;
    o.ran = true;
    const std::optional<json> object = output_object(out);
    if (!object) return o;
    // The top-level reason is read first so that it serves a block, an approve or a bare object. A
    // permissionDecisionReason found below replaces it.
    if (const std::string* r = string_at(*object, "reason")) o.reason = *r;
    if (decision_is(*object, "block")) {
        o.decision = HookDecision::deny;
        if (o.reason.empty()) o.reason = kBlockedByHook;
        return o;
    }
    // An "approve" does not return, so hookSpecificOutput can still change it: approve with
    // permissionDecision "deny" ends as deny.
    if (decision_is(*object, "approve")) o.decision = HookDecision::allow;
    const json* spec = specific(*object, "PreToolUse");
    if (!spec) return o;
    if (const std::string* r = string_at(*spec, "permissionDecisionReason")) o.reason = *r;
    // An unknown permissionDecision word leaves the earlier decision as it was.
    if (const std::string* d = string_at(*spec, "permissionDecision")) {
        if (*d == "allow") {
            o.decision = HookDecision::allow;
        } else if (*d == "deny") {
            o.decision = HookDecision::deny;
            if (o.reason.empty()) o.reason = kBlockedByHook;
        } else if (*d == "ask") {
            o.decision = HookDecision::ask;
        }
    }
    // Only an object replaces the tool input; any other value is ignored and updated_input stays
    // empty.
    if (auto it = spec->find("updatedInput"); it != spec->end() && it->is_object()) {
        o.updated_input = text::safe_json_dump(*it, -1);
    }
    return o;
}

PostToolUseHookOutcome parse_post_tool_use_output(std::string_view out) { return parse_post(out, "PostToolUse", true); }

PostToolUseHookOutcome parse_post_tool_use_failure_output(std::string_view out) {
    return parse_post(out, "PostToolUseFailure", false);
}

PromptHookOutcome parse_prompt_hook_output(std::string_view out, std::string_view event_name, std::int32_t exit_code,
                                           std::string_view err) {
    PromptHookOutcome o;
    o.ran = true;
    // Exit code 2 is checked before any JSON, so an object printed by such a hook is never read.
    if (exit_code == 2) {
        // Non-empty standard error wins over standard output: err "bad\n" gives the reason "bad".
        // Whitespace-only err strips to empty and falls back to kBlockedByHook.
        std::string reason = strip_trailing(!err.empty() ? std::string(err) : trim_whitespace(out));
        o.block_reason = reason.empty() ? std::string(kBlockedByHook) : std::move(reason);
        return o;
    }
    const std::optional<json> object = output_object(out);
    if (!object) return o;
    // "continue": false is read before the block test, so one object can both request a stop and
    // block.
    if (auto it = object->find("continue"); it != object->end() && it->is_boolean() && !it->get<bool>()) {
        o.stop_requested = true;
        if (const std::string* s = string_at(*object, "stopReason")) o.stop_reason = *s;
    }
    if (decision_is(*object, "block")) {
        o.block_reason = block_reason_of(*object);
        return o;
    }
    if (const json* spec = specific(*object, event_name)) {
        if (const std::string* c = string_at(*spec, "additionalContext")) o.additional_context = *c;
    }
    return o;
}

SessionStartHookOutcome parse_session_start_output(std::string_view out) {
    SessionStartHookOutcome o;
    o.ran = true;
    const std::optional<json> object = output_object(out);
    if (!object) return o;
    const json* spec = specific(*object, "SessionStart");
    if (!spec) return o;
    if (const std::string* c = string_at(*spec, "additionalContext")) o.additional_context = *c;
    if (const std::string* m = string_at(*spec, "initialUserMessage")) o.initial_user_message = *m;
    // Each string in watchPaths is appended; if the value is not an array, nothing is added.
    if (auto it = spec->find("watchPaths"); it != spec->end()) append_strings(*it, o.watch_paths);
    return o;
}

SetupHookOutcome parse_setup_output(std::string_view out) {
    SetupHookOutcome o;
    o.ran = true;
    const std::optional<json> object = output_object(out);
    if (!object) return o;
    if (const json* spec = specific(*object, "Setup")) {
        if (const std::string* c = string_at(*spec, "additionalContext")) o.additional_context = *c;
    }
    return o;
}

EnvHookOutcome parse_env_hook_output(std::string_view out, std::int32_t exit_code, std::string_view err) {
    EnvHookOutcome o;
    o.ran = true;
    if (exit_code != 0) {
        // The failure text is err when non-empty, else the trimmed output, which may be empty.
        // Exactly one failure is recorded and no JSON is read.
        o.failures.push_back(!err.empty() ? std::string(err) : trim_whitespace(out));
        return o;
    }
    const std::optional<json> object = output_object(out);
    if (!object) return o;
    if (const std::string* m = string_at(*object, "systemMessage")) o.system_messages.push_back(*m);
    // Unlike the other parsers, watchPaths is read here without checking hookEventName, so one
    // parser serves both CwdChanged and FileChanged.
    if (auto it = object->find("hookSpecificOutput"); it != object->end() && it->is_object()) {
        if (auto w = it->find("watchPaths"); w != it->end()) append_strings(*w, o.watch_paths);
    }
    return o;
}

std::string parse_subagent_start_context(std::string_view out, std::int32_t exit_code) {
    // A non-zero exit gives the same empty result as a hook that printed nothing.
    if (exit_code != 0) return {};
    const std::optional<json> object = output_object(out);
    if (!object) return {};
    const json* spec = specific(*object, "SubagentStart");
    if (!spec) return {};
    const std::string* c = string_at(*spec, "additionalContext");
    return c ? *c : std::string();
}

}  // namespace vesko::hooks

/*
 * Builds the JSON text that is piped to a hook on its standard input. Every builder starts from
 * base, which sets the keys common to all events. It then adds its event's own keys and serialises
 * the object to one line with dump. Tool events turn the tool's input text into an object through
 * tool_input_object. last_assistant_text picks the latest assistant text from a conversation
 * array, and append_paragraph joins text pieces.
 */
#include "hooks/payloads.hpp"

#include <nlohmann/json.hpp>

#include "base/text.hpp"

namespace vesko::hooks {
namespace {

using nlohmann::json;

// Strings are stored as given; the serialiser replaces invalid UTF-8.
json base(Sv session_id, Sv cwd, Sv permission_mode, Sv event) {
    json p = json::object();
    p["session_id"] = std::string(session_id);
    // transcript_path is always present and always empty.
    p["transcript_path"] = "";
    p["cwd"] = std::string(cwd);
    p["hook_event_name"] = std::string(event);
    // permission_mode is left out, not set to empty, when none is given.
    if (!permission_mode.empty()) p["permission_mode"] = std::string(permission_mode);
    return p;
}

json tool_input_object(Sv text) {
    try {
        // Unparsable input, or input that is not an object, becomes {}, so tool_input is always an
        // object.
        json v = text::parse_json_lenient(text);
        if (v.is_object()) return v;
    } catch (...) {
    }
    return json::object();
}

void tool_keys(json& p, Sv tool_name, Sv tool_use_id, Sv tool_input) {
    p["tool_name"] = std::string(tool_name);
    p["tool_input"] = tool_input_object(tool_input);
    p["tool_use_id"] = std::string(tool_use_id);
}

// An empty value leaves the key out entirely, unlike the keys the builders always set.
void optional_text(json& p, const char* key, Sv value) {
    if (!value.empty()) p[key] = std::string(value);
}

// The -1 indent gives compact, single-line output.
std::string dump(const json& p) { return text::safe_json_dump(p, -1); }

}  // namespace

std::string build_pre_tool_use_payload(Sv session_id, Sv cwd, Sv permission_mode, Sv tool_name, Sv tool_use_id,
                                       Sv tool_input) {
    json p = base(session_id, cwd, permission_mode, "PreToolUse");
    tool_keys(p, tool_name, tool_use_id, tool_input);
    return dump(p);
}

std::string build_post_tool_use_payload(Sv session_id, Sv cwd, Sv permission_mode, Sv tool_name, Sv tool_use_id,
                                        Sv tool_input, Sv result, bool is_error) {
    json p = base(session_id, cwd, permission_mode, "PostToolUse");
    tool_keys(p, tool_name, tool_use_id, tool_input);
    // The tool's result goes as one content string next to its error flag.
    p["tool_response"] = json{{"content", std::string(result)}, {"is_error", is_error}};
    return dump(p);
}

std::string build_post_tool_use_failure_payload(Sv session_id, Sv cwd, Sv permission_mode, Sv tool_name,
                                                Sv tool_use_id, Sv tool_input, Sv error, bool is_interrupt) {
    json p = base(session_id, cwd, permission_mode, "PostToolUseFailure");
    tool_keys(p, tool_name, tool_use_id, tool_input);
    p["error"] = std::string(error);
    // is_interrupt appears only when true; otherwise the key is absent.
    if (is_interrupt) p["is_interrupt"] = true;
    return dump(p);
}

std::string build_notification_payload(Sv session_id, Sv cwd, Sv permission_mode, Sv message, Sv title,
                                       Sv notification_type) {
    json p = base(session_id, cwd, permission_mode, "Notification");
    p["message"] = std::string(message);
    p["notification_type"] = std::string(notification_type);
    optional_text(p, "title", title);
    return dump(p);
}

std::string build_user_prompt_submit_payload(Sv session_id, Sv cwd, Sv permission_mode, Sv prompt) {
    json p = base(session_id, cwd, permission_mode, "UserPromptSubmit");
    p["prompt"] = std::string(prompt);
    return dump(p);
}

std::string build_stop_payload(Sv session_id, Sv cwd, Sv permission_mode, bool stop_hook_active,
                               Sv last_assistant_message) {
    json p = base(session_id, cwd, permission_mode, "Stop");
    p["stop_hook_active"] = stop_hook_active;
    optional_text(p, "last_assistant_message", last_assistant_message);
    return dump(p);
}

std::string build_pre_compact_payload(Sv session_id, Sv cwd, Sv permission_mode, Sv trigger, Sv custom_instructions) {
    json p = base(session_id, cwd, permission_mode, "PreCompact");
    p["trigger"] = std::string(trigger);
    // An empty custom_instructions is sent as JSON null rather than omitted or sent as "".
    p["custom_instructions"] = custom_instructions.empty() ? json(nullptr) : json(std::string(custom_instructions));
    return dump(p);
}

std::string build_post_compact_payload(Sv session_id, Sv cwd, Sv permission_mode, Sv trigger, Sv compact_summary) {
    json p = base(session_id, cwd, permission_mode, "PostCompact");
    p["trigger"] = std::string(trigger);
    p["compact_summary"] = std::string(compact_summary);
    return dump(p);
}

std::string build_session_start_payload(Sv session_id, Sv cwd, Sv permission_mode, Sv source, Sv agent_type,
                                        Sv model) {
    json p = base(session_id, cwd, permission_mode, "SessionStart");
    p["source"] = std::string(source);
    optional_text(p, "agent_type", agent_type);
    optional_text(p, "model", model);
    return dump(p);
}

std::string build_setup_payload(Sv session_id, Sv cwd, Sv permission_mode, Sv trigger) {
    json p = base(session_id, cwd, permission_mode, "Setup");
    p["trigger"] = std::string(trigger);
    return dump(p);
}

std::string build_session_end_payload(Sv session_id, Sv cwd, Sv permission_mode, Sv reason) {
    json p = base(session_id, cwd, permission_mode, "SessionEnd");
    p["reason"] = std::string(reason);
    return dump(p);
}

std::string build_subagent_start_payload(Sv session_id, Sv cwd, Sv permission_mode, Sv agent_id, Sv agent_type) {
    json p = base(session_id, cwd, permission_mode, "SubagentStart");
    p["agent_id"] = std::string(agent_id);
    p["agent_type"] = std::string(agent_type);
    return dump(p);
}

std::string build_subagent_stop_payload(Sv session_id, Sv cwd, Sv permission_mode, Sv agent_id, Sv agent_type,
                                        Sv last_assistant_message) {
    json p = base(session_id, cwd, permission_mode, "SubagentStop");
    // SubagentStop always sends stop_hook_active as false and agent_transcript_path as empty.
    p["stop_hook_active"] = false;
    p["agent_id"] = std::string(agent_id);
    p["agent_type"] = std::string(agent_type);
    p["agent_transcript_path"] = "";
    optional_text(p, "last_assistant_message", last_assistant_message);
    return dump(p);
}

std::string build_file_changed_payload(Sv session_id, Sv cwd, Sv permission_mode, Sv file_path, Sv change_kind) {
    json p = base(session_id, cwd, permission_mode, "FileChanged");
    p["file_path"] = std::string(file_path);
    // The change kind goes under "event", apart from hook_event_name.
    p["event"] = std::string(change_kind);
    return dump(p);
}

std::string build_cwd_changed_payload(Sv session_id, Sv cwd, Sv permission_mode, Sv old_cwd, Sv new_cwd) {
    json p = base(session_id, cwd, permission_mode, "CwdChanged");
    p["old_cwd"] = std::string(old_cwd);
    p["new_cwd"] = std::string(new_cwd);
    return dump(p);
}

// Empty input, invalid JSON or a value that is not an array gives an empty string, because the
// catch below swallows parse errors.
std::string last_assistant_text(std::string_view conversation_json) {
    if (conversation_json.empty()) return {};
    try {
        const json conversation = text::parse_json_lenient(conversation_json);
        if (!conversation.is_array()) return {};
        // Walks from the end so the latest assistant message is used. Entries that are not
        // objects, not from the assistant, or have no content are passed over.
        for (auto it = conversation.rbegin(); it != conversation.rend(); ++it) {
            const json& message = *it;
            if (!message.is_object()) continue;
            if (message.value("role", std::string()) != "assistant") continue;
            auto content = message.find("content");
            if (content == message.end()) continue;
            if (content->is_string()) return content->get<std::string>();
            // Content that is neither a string nor an array moves the search to an earlier
            // message.
            if (!content->is_array()) continue;
            std::string out;
            for (const json& block : *content) {
                if (!block.is_object() || block.value("type", std::string()) != "text") continue;
                auto t = block.find("text");
                if (t == block.end() || !t->is_string()) continue;
                // Text blocks are joined with one newline: blocks "a" and "b" give "a\nb".
                if (!out.empty()) out.push_back('\n');
                out += t->get<std::string>();
            }
            // The latest assistant message with array content ends the search even without text
            // blocks, giving "" rather than an earlier message's text.
            return out;
        }
    } catch (...) {
    }
    return {};
}

void append_paragraph(std::string& target, std::string_view piece) {
    if (piece.empty()) return;
    // Pieces are separated by a blank line: target "a" plus "b" becomes "a\n\nb", while an empty
    // piece changes nothing.
    if (!target.empty()) target += "\n\n";
    target.append(piece);
}

}  // namespace vesko::hooks

// The JSON object each hook command reads on its standard input, one builder
// per event. Every payload carries "session_id", "transcript_path" (always
// empty), "cwd", "hook_event_name" and, when not empty, "permission_mode",
// plus the event's own keys; keys come out in byte order, compact, with
// invalid UTF-8 replaced. Builders never throw.
#pragma once

#include <string>
#include <string_view>

#include "hooks/hook_config.hpp"

namespace vesko::hooks {

std::string build_pre_tool_use_payload(Sv session_id, Sv cwd, Sv permission_mode, Sv tool_name, Sv tool_use_id,
                                       Sv tool_input);
std::string build_post_tool_use_payload(Sv session_id, Sv cwd, Sv permission_mode, Sv tool_name, Sv tool_use_id,
                                        Sv tool_input, Sv result, bool is_error);
std::string build_post_tool_use_failure_payload(Sv session_id, Sv cwd, Sv permission_mode, Sv tool_name,
                                                Sv tool_use_id, Sv tool_input, Sv error, bool is_interrupt);
std::string build_notification_payload(Sv session_id, Sv cwd, Sv permission_mode, Sv message, Sv title,
                                       Sv notification_type);
std::string build_user_prompt_submit_payload(Sv session_id, Sv cwd, Sv permission_mode, Sv prompt);
std::string build_stop_payload(Sv session_id, Sv cwd, Sv permission_mode, bool stop_hook_active,
                               Sv last_assistant_message);
std::string build_pre_compact_payload(Sv session_id, Sv cwd, Sv permission_mode, Sv trigger, Sv custom_instructions);
std::string build_post_compact_payload(Sv session_id, Sv cwd, Sv permission_mode, Sv trigger, Sv compact_summary);
std::string build_session_start_payload(Sv session_id, Sv cwd, Sv permission_mode, Sv source, Sv agent_type, Sv model);
std::string build_setup_payload(Sv session_id, Sv cwd, Sv permission_mode, Sv trigger);
std::string build_session_end_payload(Sv session_id, Sv cwd, Sv permission_mode, Sv reason);
std::string build_subagent_start_payload(Sv session_id, Sv cwd, Sv permission_mode, Sv agent_id, Sv agent_type);
std::string build_subagent_stop_payload(Sv session_id, Sv cwd, Sv permission_mode, Sv agent_id, Sv agent_type,
                                        Sv last_assistant_message);
std::string build_file_changed_payload(Sv session_id, Sv cwd, Sv permission_mode, Sv file_path, Sv change_kind);
std::string build_cwd_changed_payload(Sv session_id, Sv cwd, Sv permission_mode, Sv old_cwd, Sv new_cwd);

// The text of the last assistant message of a Messages-format conversation
// (its string content, or its text blocks joined by line feeds); "" when
// there is none or anything is malformed.
std::string last_assistant_text(std::string_view conversation_json);

// Appends `piece` to `target` with a blank line between; an empty piece adds
// nothing.
void append_paragraph(std::string& target, std::string_view piece);

}  // namespace vesko::hooks

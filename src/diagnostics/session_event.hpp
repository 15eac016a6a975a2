// Session events recorded by the run store of a session and handed, when the
// store flushes, to the telemetry hub.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace vesko::runtime {

enum class SessionEventKind : int {
    session_created = 0,
    mode_changed,
    context_epoch_created,
    prompt_submitted,
    prompt_queued,
    turn_started,
    turn_state_changed,
    approval_requested,
    approval_resolved,
    user_input_requested,
    user_input_resolved,
    plan_generated,
    build_requested,
    debug_phase_changed,
    runtime_evidence_received,
    subagent_spawned,
    subagent_progressed,
    subagent_completed,
    tool_call_proposed,
    tool_call_completed,
    checkpoint_created,
    turn_completed,
    turn_stopped,
    turn_failed,
};

struct SessionEvent {
    std::uint64_t seq = 0;  // the store's event counter
    std::int64_t ts_ms = 0; // ms since the Unix epoch (system clock)
    SessionEventKind kind = SessionEventKind::session_created;
    std::string session_id;
    std::string run_id;     // empty for session-wide events
    nlohmann::json payload = nlohmann::json::object();
};

// Lower-case name of a kind; "unknown" for any value outside 0..23.
const char* session_event_name(SessionEventKind kind) noexcept;

}  // namespace vesko::runtime

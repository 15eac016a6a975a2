/*
 * Maps each SessionEventKind to its lower-case name through a table indexed by the enum value.
 */
#include "diagnostics/session_event.hpp"

namespace vesko::runtime {

const char* session_event_name(SessionEventKind kind) noexcept {
    static constexpr const char* names[] = {
        "session_created",      "mode_changed",        "context_epoch_created",
        "prompt_submitted",     "prompt_queued",       "turn_started",
        "turn_state_changed",   "approval_requested",  "approval_resolved",
        "user_input_requested", "user_input_resolved", "plan_generated",
        "build_requested",      "debug_phase_changed", "runtime_evidence_received",
        "subagent_spawned",     "subagent_progressed", "subagent_completed",
        "tool_call_proposed",   "tool_call_completed", "checkpoint_created",
        "turn_completed",       "turn_stopped",        "turn_failed",
    };
    int i = static_cast<int>(kind);
    // The table's order must match the enum's declaration order; a value cast from outside the
    // table's range, such as a negative one, yields "unknown" instead of reading past the array.
    if (i < 0 || i >= static_cast<int>(sizeof(names) / sizeof(names[0]))) return "unknown";
    return names[i];
}

}  // namespace vesko::runtime

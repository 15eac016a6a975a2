// What a front end is asked when a tool call needs approval, and its answer.
// An approval covers the one call it was asked for; nothing is remembered
// unless the answer says so (`always`, see AskReply).
#pragma once

#include <optional>
#include <string>

namespace vesko::perm {

struct PermissionRequest {
    std::string tool_name;               // the tool name as called
    std::string input;                   // the input JSON text as received
    std::string tool_use_id;             // the model's id of the call being asked about
    std::string summary;                 // summarize_call of the tool and the parsed input
    std::string reason;                  // why approval is needed (the verdict's reason)
    std::string agent_label;             // the asking sub-agent; empty in the main session
    std::optional<std::string> warning;  // the verdict's warning, when there is one
};

struct AskReply {
    bool approved = false;
    std::string message;  // what the user said; may be empty
    // With `approved`: allow this exact call from now on without asking. The
    // dispatcher adds an allow rule for it to the session's live rules.
    bool always = false;
};

}  // namespace vesko::perm

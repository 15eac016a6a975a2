// Texts of the tool step that front ends and tests recognise. The step
// itself, tool_step(RunState&), is declared with the run's state in
// run_state.hpp.
#pragma once

#include <string_view>

namespace vesko::query {

// Result text of a call whose handler produced no result (or threw).
inline constexpr std::string_view kToolHandlerFailed = "(tool handler failed)";
// Prefix of the result of a call whose arguments were cut off.
inline constexpr std::string_view kToolArgsTruncatedPrefix = "tool arguments were truncated: ";
// Result of a call that the session's cancellation kept from running.
inline constexpr std::string_view kToolCancelledNotExecuted = "cancelled, not executed";

}  // namespace vesko::query

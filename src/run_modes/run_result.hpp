// The result message of a one-shot run for --output-format json: one JSON
// object (members in sorted order) with the answer, the subtype, usage, the
// cost when the provider reported one, and the permission denials.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "cli/args.hpp"
#include "cli/session_setup.hpp"
#include "run_modes/one_shot.hpp"

namespace vesko::run_modes {

// The session id of the result: the session's label when not empty, else
// the --session file name without extension, else "headless".
std::string result_session_id(const vesko::cli::CliSession& session, const vesko::cli::Args& args);

nlohmann::json build_result_message(const RunOutcome& outcome, const vesko::cli::CliSession& session,
                                    const vesko::cli::Args& args, const std::string& model, bool stream_json);

// Marks a result whose run answered but then failed after it (its session
// could not be saved): is_error true, subtype "error_during_execution", and
// the error added to "errors". The answer stays in "result".
void mark_result_failed(nlohmann::json& message, const std::string& error);

// Writes the result as one compact line on standard output (under the
// output mutex) and flushes.
void write_result_message(const nlohmann::json& message);

}  // namespace vesko::run_modes

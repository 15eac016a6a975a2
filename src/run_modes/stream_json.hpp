// The stream-json messages of a run driven by a controlling program: the
// system init message, the conversation's history messages after the run,
// and the reader of the first user message when no control channel exists.
// Every line goes through `write_stdout_line`.
#pragma once

#include <memory>
#include <string>

#include "cli/args.hpp"
#include "cli/session_setup.hpp"

namespace vesko::sdk_control {
class Controller;
}

namespace vesko::run_modes {

void write_stream_json_init(const vesko::cli::CliSession& session, const vesko::cli::Args& args,
                            const std::string& model);

// One history message per conversation message whose role is assistant or
// user; other elements and a history that is not an array give nothing.
void write_stream_json_history(const std::string& history, const std::string& session_id);

// Reads standard input until a user message (role "user", string or array
// content) and returns its text; empty at end of input.
std::string read_stream_json_user_message();

// Replaces the tool layer's confirmer (when it asks at all) and elicitation
// handler with requests over the control channel (600000 ms waits).
void install_sdk_control(vesko::cli::ToolLayer& tools, std::shared_ptr<vesko::sdk_control::Controller> controller);

}  // namespace vesko::run_modes

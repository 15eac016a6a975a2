// The session's tool layer: the tool dispatcher with the console callbacks
// attached. `make_tool_layer` builds it for a command-line session (null
// when this build has no tool dispatcher: the model is then offered no
// tools); `print_tool_catalog` prints its schemas for --tools.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>

#include "cli/args.hpp"
#include "cli/model_connection.hpp"
#include "cli/run_policy.hpp"
#include "cli/session_setup.hpp"

namespace vesko_agent {
class ToolDispatcher;
}

namespace vesko::run_modes {

// The dispatcher behind a layer made by make_tool_layer; null for another layer.
vesko_agent::ToolDispatcher* tool_dispatcher(vesko::cli::ToolLayer& tools);

// `policy` may be null (a catalogue-only layer for --tools). `add_tools`, when
// given, adds the tools of other layers (the MCP servers) to the finished
// dispatcher of a session. `connection` (may be null) is the model
// connection child agents inherit.
std::unique_ptr<vesko::cli::ToolLayer> make_tool_layer(
    const vesko::cli::Args& args, const vesko::cli::RunPolicy* policy, bool interactive,
    const std::function<void(vesko_agent::ToolDispatcher&)>& add_tools = {},
    const vesko::cli::ModelConnection* connection = nullptr);

// Gives the dispatcher the model connection of nested model calls (WebSearch):
// the --agent-* values where given, else the session's own connection.
void attach_model_connection(vesko::cli::ToolLayer& tools, const vesko::cli::Args& args,
                             const vesko::cli::ModelConnection& connection);

// The schemas as one JSON array (2-space indent); unparsable ones skipped.
int print_tool_catalog(vesko::cli::ToolLayer& tools, std::ostream& out);

}  // namespace vesko::run_modes

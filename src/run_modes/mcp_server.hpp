// `vesko --mcp-serve`: the process as an MCP server on its standard streams.
// One JSON-RPC 2.0 request per input line, one compact response line per
// answer, strictly in order on one thread; no model is involved. It offers
// the session's read-only tools (capability levels 0: nothing changed,
// nothing risked) and runs them through the session's dispatcher under the
// read-only run mode, whatever the command line chose. A tools/call of a tool
// that tools/list does not offer is refused (-32602) without reaching the
// dispatcher.
//
// Methods: initialize, tools/list, tools/call, ping (answered with or without
// an id); any other method with an id gets -32601; lines that are not JSON
// objects with a text "method" are skipped.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>

#include "cli/args.hpp"
#include "cli/run_policy.hpp"
#include "cli/session_setup.hpp"

namespace vesko::run_modes {

// Serves until `in` ends; returns 0. `write_line` gets each response without
// its line feed and must write and flush it.
int run_mcp_stdio_server(vesko::cli::ToolLayer& tools, bool quiet, std::istream& in,
                         const std::function<void(const std::string&)>& write_line);

// The command: builds the session's tool layer under the run policy and
// serves on standard input and output.
int run_mcp_serve(const vesko::cli::Args& args, const vesko::cli::RunPolicy& policy);

}  // namespace vesko::run_modes

// The one-shot commands over agent definitions and their files: printing the
// agents a session would load, resolving one agent's prompt and tools, its
// model runtime, the start-up phase timings, and listing and pruning agent
// transcripts. Each prints to the given streams and returns the exit code.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/args.hpp"
#include "cli/model_connection.hpp"
#include "model_access/snapshot.hpp"

namespace vesko::cli {

struct AgentCommandResult {
    bool ok = false;
    std::string message;
    nlohmann::json data;
    std::string recovery_action;
};

// "list" or "resolve" ({"id": name}) over the project's file-based agents.
AgentCommandResult run_agent_command(const std::string& root, const std::string& operation,
                                     const nlohmann::json& arguments, const vesko::model_runtime::Snapshot& parent,
                                     std::int32_t default_max_turns);

// The parent snapshot of a run's resolved connection.
vesko::model_runtime::Snapshot snapshot_of(const ModelConnection& connection);

// --agent-resolve-runtime <type>: the "resolve" result as JSON; 0 when ok, else 2.
int run_agent_resolve_runtime(const Args& args, const ModelConnection& connection, std::ostream& out);

// --print-agents: the active agent definitions as a JSON array.
int run_print_agents(const Args& args, std::ostream& out, std::ostream& err);
// --resolve-agent <name>: the agent's prompt (with memory and skills), tools
// (from `tool_catalog`) and options; 2 when it is not found.
int run_resolve_agent(const Args& args, const std::vector<std::string>& tool_catalog, std::ostream& out,
                      std::ostream& err);

// MCP server counts (stdio, http, sse) of a project root, from the MCP
// library the program wires in; empty: none counted.
using McpServerCounter = std::function<std::array<std::size_t, 3>(const std::string& root)>;
// --bench-startup: the loading phases in microseconds, the counts and the
// resident set size as JSON.
// The folders of the plugins enabled through settings for a project root,
// from the plugin library the program wires in; empty: none.
using EnabledPluginLister = std::function<std::vector<std::string>(const std::string& root)>;
int run_bench_startup(const Args& args, const McpServerCounter& count_mcp, std::ostream& out,
                      const EnabledPluginLister& enabled_plugins = {});

// --list-transcripts and --prune-agent-transcripts.
int run_transcript_commands(const Args& args, std::ostream& out, std::ostream& err);

}  // namespace vesko::cli

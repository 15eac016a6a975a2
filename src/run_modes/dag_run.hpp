// The plan and DAG run modes.
//
// `vesko --plan "<goal>"` asks the model for a task DAG, validates it and
// prints it as JSON on standard output; with `--plan-run` it then runs that
// same plan (the one printed, not a second planning call) and, with
// `--max-replans N`, plans again around the failures up to N times.
// `vesko --dag <file>` (or `--dag @name` for a template stored in the
// key-value store's namespace "dag_templates") runs a DAG specification and
// prints the node outputs, or with `--output-format json` a report with the
// per-node flow, timings, tokens and a Mermaid picture.
//
// Exit codes: 0 success; 1 planning or the run failed; 2 the specification
// could not be loaded or the worker fleet not attached; 130 Ctrl-C, which
// cancels the run's token so every running turn and tool ends and no further
// node starts. Node turns run on the DAG workers; the stream and flow
// printers serialise their lines with their own locks.
#pragma once

#include <string>

#include "cli/args.hpp"
#include "cli/session_setup.hpp"
#include "run_modes/one_shot.hpp"

namespace vesko::run_modes {

int run_plan(const vesko::cli::Args& args, const RunConnection& connection, vesko::cli::CliSession& session);

int run_dag_file(const vesko::cli::Args& args, const RunConnection& connection, vesko::cli::CliSession& session);

// The key-value namespace of stored DAG templates.
inline constexpr const char* kDagTemplateNamespace = "dag_templates";

}  // namespace vesko::run_modes

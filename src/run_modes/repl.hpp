// The interactive REPL: `vesko --repl`. It reads one line at a time from
// standard input and keeps one conversation across prompts. A line that
// begins with "/" is a command (repl_commands.hpp), "#" adds a note to the
// project memory file, and any other line is a prompt run through the
// one-shot machinery with the conversation so far as prior history. After
// each prompt that returned a conversation the conversation is replaced and,
// with a session path, written to the session file at once.
//
// Ctrl-C: during a prompt the one-shot loop sees the interrupt flag and
// stops the turn, which comes back "aborted"; the REPL clears the flag and
// goes on. At the prompt the console handler (installed without SA_RESTART)
// makes the blocking read fail, and the REPL ends with 130. The loop ends on
// "/exit", "/quit", end of input or that interrupt; the SessionEnd hooks run
// once at the end. Runs on the main thread; the caller owns the session.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "cli/args.hpp"
#include "cli/session_setup.hpp"
#include "run_modes/one_shot.hpp"
#include "run_modes/repl_commands.hpp"

namespace vesko::run_modes {

struct ReplOptions {
    // The session file every prompt writes (empty: none), chosen by the
    // program from --session, --continue, --resume or a fresh name.
    std::string session_path;
    // The system prompt before any output style (empty: the --system value).
    std::string base_system_prompt;
    ReplSessionStore store;
    // Further command groups, registered after the built-in ones (a row of
    // the same name replaces the built-in row).
    std::vector<std::function<void(ReplCommandTable&)>> command_groups;
    // Drains pending FileChanged events before each prompt; empty: no watcher.
    std::function<void(bool quiet)> drain_file_events;
    // The text sent to the model for a typed prompt (long-term memory puts
    // what it recalls in front of it); empty: the prompt as typed.
    std::function<std::string(const std::string& prompt)> prompt_for_model;
    // Called with the typed prompt and the outcome of every prompt that ran
    // (the trajectory recorder takes its steps, answer and cost from it,
    // long-term memory what the turn settled); empty: nothing.
    std::vector<std::function<void(const std::string& prompt, const RunOutcome& outcome)>> after_prompt;
    // Called once when the REPL starts, before the first prompt is read.
    std::vector<std::function<void(ReplContext& context)>> at_start;
};

// Returns the exit code: 0, or 130 after an interrupt at the prompt.
int run_repl(vesko::cli::Args args, const RunConnection& connection, vesko::cli::CliSession& session,
             std::string prior_history, ReplOptions options);

// The per-model key of a run: the REPL's model, or the fallback model when
// the run used it and one is configured; "default" for an empty key.
std::string repl_model_key(const std::string& model, const std::string& fallback_model, bool used_fallback);

// Adds one run's usage and cost to the state's totals and per-model maps.
void add_run_usage(ReplState& state, const RunOutcome& outcome, const std::string& model_key);

}  // namespace vesko::run_modes

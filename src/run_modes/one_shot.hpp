// The one-shot run: `vesko "<prompt>"` from the moment the entry has a
// prompt, a model connection and a session until it holds a finished
// `RunOutcome`. `run_one_prompt` runs one prompt on the turn engine and
// prints its events as they arrive (answer text to standard output, notes to
// standard error); `run_one_shot_with_stop_hooks` runs it again, at most 8
// more times, while the Stop hooks block the end of the turn with a reason.
//
// Ctrl-C: the loop polls the process interrupt flag every 500 ms, cancels
// the run's token and the engine session and ends with `interrupted`.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "cli/args.hpp"
#include "cli/session_setup.hpp"
#include "query/session.hpp"

namespace vesko::run_modes {

struct RunOutcome {
    bool errored = false;
    bool verification_failed = false;
    bool interrupted = false;
    std::int32_t tool_calls = 0;
    std::int64_t text_bytes = 0;
    std::int64_t elapsed_ms = 0;
    std::string history;
    vesko::query::Usage usage;
    std::optional<double> total_cost_usd;
    std::string text;   // the answer in the JSON output modes, or the revised answer
    std::string error;
    bool used_fallback_model = false;
};

// The connection a run talks to.
struct RunConnection {
    std::string api_key;
    std::string base_url;
    std::string model;
};

RunOutcome run_one_prompt(const vesko::cli::Args& args, const std::string& prompt, const RunConnection& connection,
                          vesko::cli::CliSession& session, const std::string& prior_history,
                          const std::string& system_override);

RunOutcome run_one_shot_with_stop_hooks(const vesko::cli::Args& args, const std::string& prompt,
                                        const RunConnection& connection, vesko::cli::CliSession& session,
                                        std::string prior_history, const std::string& system_override);

// The run's token budget from --token-budget (none without it), made the
// session's run budget; every run mode starts its run with it.
std::shared_ptr<vesko::runtime::RunBudget> start_run_budget(const vesko::cli::Args& args,
                                                            vesko::cli::CliSession& session);

// The session options of one prompt (exposed for the critic and tests).
vesko::query::Session::Options make_session_options(const vesko::cli::Args& args, const std::string& prompt,
                                                    const RunConnection& connection,
                                                    vesko::cli::CliSession& session, const std::string& prior_history,
                                                    const std::string& system_prompt);

// The tool-dispatch function given to the engine: forwards to the session's
// tool layer unchanged.
vesko_agent::ToolExecutor session_dispatch(vesko::cli::CliSession& session);

// The end-of-run summary input of an outcome.
vesko::cli::RunSummary summary_of(const RunOutcome& outcome);

// (notes on) Background agents still running when a one-shot run ends are
// cancelled as the process exits; the user is told which, so their work is
// not lost without a word: "[vesko] note: N background agent(s) still running
// are cancelled at exit: agent-1 (general-purpose), ...".
void note_unfinished_background_agents(const vesko::cli::Display& display);

}  // namespace vesko::run_modes

/*
 * Runs one prompt on the query engine and turns its events into console output and a `RunOutcome`.
 * `run_one_prompt` builds the system prompt, then either hands the turn to a named agent engine or
 * routes the model, builds `Session::Options` with `make_session_options` and can add retrieved
 * evidence. It then opens a live `Session` and polls its events, and an `EventPrinter` writes
 * answer text to stdout and notes to stderr while filling the outcome. Tool calls from the engine
 * go through the closure `session_dispatch` makes over the session's tool layer and cancel token.
 * After the loop, optional critic verification runs, then `finalize` commits history, trajectory
 * metrics and run-store state as one `TurnTransaction`; `run_one_shot_with_stop_hooks` wraps all
 * of this in the Stop hook rerun loop.
 */
#include "run_modes/one_shot.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>

#include <nlohmann/json.hpp>

#include "agent_defs/custom_commands.hpp"
#include "agent_defs/thinking_effort.hpp"
#include "base/path_text.hpp"
#include "cli/console_notes.hpp"
#include "cli/interrupt.hpp"
#include "cli/run_policy.hpp"
#include "cli/shared_helpers.hpp"
#include "model_access/transport.hpp"
#include "os/console.hpp"
#include "agent/tool_dispatcher.hpp"
#include "query/cancellation_token.hpp"
#include "query/completion_certificate.hpp"
#include "query/critic.hpp"
#include "query/features.hpp"
#include "query/model_router.hpp"
#include "query/run_budget.hpp"
#include "query/session_runtime.hpp"
#include "query/turn_transaction.hpp"
#include "run_modes/agent_engine.hpp"
#include "run_modes/console_interaction.hpp"
#include "run_modes/critic_verify.hpp"
#include "run_modes/prompt_evidence_gather.hpp"
#include "run_modes/tool_layer.hpp"
#include "subagents/registry.hpp"
#include "tools/file_index.hpp"

namespace vesko::run_modes {
namespace {

using vesko::cli::Display;
using Event = vesko::query::Session::Event;

// Results starting with these prefixes get their own notes (refused, truncated, denied). Below
// display level 2 the generic error line skips them so they are not reported twice. The refused
// prefix matches the text `session_dispatch` returns when the session has no tool layer.
constexpr std::string_view kRefusedPrefix = "tool not offered: ";
constexpr std::string_view kTruncatedPrefix = "tool arguments were truncated: ";
constexpr std::string_view kDenialPrefix = "Permission to use tool \"";

// Prints one engine event as the event table says.
class EventPrinter {
public:
    // Keeps references to args, transport, model, base URL and outcome, so all of them must
    // outlive the printer. In either JSON output mode the answer is collected into `outcome.text`
    // and not printed.
    EventPrinter(const vesko::cli::Args& args, const std::string& transport, const std::string& model,
                 const std::string& base_url, RunOutcome& outcome)
        : args_(args), transport_(transport), model_(model), base_url_(base_url), out_(outcome),
          display_{args.display, args.raw}, json_mode_(args.output_json || args.output_stream_json) {}

    // Before any other event, an open thinking block is closed, and the answer filter is flushed
    // unless this is more text. Held-back answer or thinking bytes then land before the next note,
    // not after it.
    void handle(const Event& e) {
        if (e.kind != Event::kThinkingDelta) close_thinking();
        if (e.kind != Event::kTextDelta && e.kind != Event::kTextRestart) end_answer_piece();
        switch (e.kind) {
            case Event::kTextDelta: text(e); break;
            case Event::kTextRestart: restart(e); break;
            case Event::kToolCall: tool_call(e); break;
            case Event::kToolResult: tool_result(e); break;
            case Event::kRunComplete:
                // A final line feed is written only when answer text was counted and printed, so
                // an empty console answer adds no blank line.
                if (out_.text_bytes > 0 && !json_mode_) {
                    std::fputs("\n", stdout);
                    std::fflush(stdout);
                }
                break;
            case Event::kEngineError:
                out_.errored = true;
                out_.error = e.text;
                std::fprintf(stderr, "\n[vesko] ENGINE ERROR: %s\n", e.text.c_str());
                vesko::cli::print_provider_error_hint(args_.root, transport_, model_,
                                                      vesko::cli::http_status_in_error(e.text));
                vesko::cli::print_connection_hint(transport_, base_url_, e.text);
                break;
            case Event::kThinkingDelta:
                // Thinking is shown only at display level 2 outside JSON modes, dimmed and
                // prefixed once per block. It passes through the filter only when stderr is a
                // terminal.
                if (args_.display == 2 && !json_mode_) {
                    if (!thinking_open_) std::fputs("\x1b[2m💭 ", stderr);
                    thinking_open_ = true;
                    const std::string shown = tty_err_ ? thinking_filter_.feed(e.text) : e.text;
                    std::fwrite(shown.data(), 1, shown.size(), stderr);
                    std::fflush(stderr);
                }
                break;
            default: break;
        }
    }

    // Writes what the thinking filter still holds and resets the terminal attributes. It is also
    // called after the event loop, so a run that ends inside a thinking block does not leave
    // stderr dimmed.
    void close_thinking() {
        if (!thinking_open_) return;
        const std::string rest = thinking_filter_.finish();
        std::fwrite(rest.data(), 1, rest.size(), stderr);
        std::fputs("\x1b[0m\n", stderr);
        thinking_open_ = false;
    }

private:
    // In JSON mode, text after a tool call starts a new paragraph unless the collected text
    // already ends a line. For example, "Checking." then a tool call then "Done" gives
    // "Checking.\n\nDone". `text_bytes` counts raw bytes in both modes.
    void text(const Event& e) {
        if (json_mode_) {
            if (after_tool_ && !out_.text.empty() && out_.text.back() != '\n') out_.text += "\n\n";
            after_tool_ = false;
            out_.text += e.text;
        } else {
            write_answer(e.text);
            text_since_note_ = true;
        }
        out_.text_bytes += static_cast<std::int64_t>(e.text.size());
    }

    // The stream broke and the retry says something else. The JSON result
    // keeps only the new reply, as the saved conversation does; printed text
    // cannot be taken back, so the console says that the answer starts over
    // (whatever the display level: it is about the answer itself) and the
    // new reply begins on a line of its own.
    void restart(const Event& e) {
        if (json_mode_) {
            vesko::query::apply_text_event(out_.text, e);
        } else {
            std::fflush(stdout);
            std::fputs("\n[vesko] the model stream broke and the retry answers differently: "
                       "the answer starts over below; the text above it is void\n",
                       stderr);
            std::fflush(stderr);
            answer_filter_ = {};  // what the void answer held back is dropped with it
            std::fputs("\n", stdout);
            write_answer(e.text);
            text_since_note_ = !e.text.empty();
        }
        // The retracted bytes come off the count, clamped at zero, and the new text's bytes are
        // added. With 40 bytes counted and `retract` 100, the count drops to 0 and then holds only
        // the new reply's size.
        out_.text_bytes -= std::min<std::int64_t>(out_.text_bytes, static_cast<std::int64_t>(e.retract));
        out_.text_bytes += static_cast<std::int64_t>(e.text.size());
    }

    // Every call is counted and sets `after_tool_`, even at display level 0, which prints nothing.
    // Level 2 shows the arguments truncated with a marker; level 1 shows them shortened.
    void tool_call(const Event& e) {
        ++out_.tool_calls;
        after_tool_ = true;
        // The tool's name is the model's text: shown, like tool output,
        // without its control characters.
        const std::string name = vesko::cli::visible_controls(e.name);
        if (args_.display == 2) {
            std::fprintf(stderr, "\n[vesko] » %s(%s)\n", name.c_str(),
                         vesko::cli::visible_controls(vesko::cli::truncate_with_marker(e.text, args_.raw)).c_str());
        } else if (args_.display == 1) {
            // At level 1, a line feed on stdout first ends a partly printed answer line, so the
            // stderr note starts on its own line.
            if (text_since_note_) {
                std::fputs("\n", stdout);
                std::fflush(stdout);
            }
            std::fprintf(stderr, "[vesko] » %s(%s)\n", name.c_str(),
                         vesko::cli::visible_controls(vesko::cli::shorten_for_display(e.text, args_.raw)).c_str());
        }
        text_since_note_ = false;
        std::fflush(stderr);
    }

    // The note helpers get `display_` and are always called, leaving it to them when to print. At
    // level 2 every result is shown with ✓ or ✗; below it, only errors that no dedicated note
    // covers are shown.
    void tool_result(const Event& e) {
        const std::string name = vesko::cli::visible_controls(e.name);
        vesko::cli::note_tool_refused(display_, name, e.text);
        vesko::cli::note_truncated_tool_call(display_, name, e.text);
        if (args_.display == 2) {
            std::fprintf(stderr, "[vesko] %s %s → %s\n", e.is_error ? "✗" : "✓", name.c_str(),
                         vesko::cli::visible_controls(vesko::cli::truncate_with_marker(e.text, args_.raw)).c_str());
        } else if (e.is_error && !e.text.starts_with(kRefusedPrefix) && !e.text.starts_with(kTruncatedPrefix) &&
                   !e.text.starts_with(kDenialPrefix)) {
            vesko::cli::print_tool_result_line(display_, name, e.text);
        }
        if (e.text.starts_with(kDenialPrefix)) {
            vesko::cli::note_denied(display_, name, vesko::cli::denial_reason(e.text));
        }
        // The note that an attachment was not sent appears only for a known, OpenAI-compatible
        // transport and a result that carries an image or document.
        if (!transport_.empty() && vesko::model_transport::is_openai_compatible(transport_) &&
            vesko::cli::has_image_or_document(e.text)) {
            vesko::cli::note_attachment_not_sent(display_, name);
        }
        std::fflush(stderr);
    }

    // The answer is the model's text: at a terminal its control characters
    // are shown in caret form, so it cannot retitle the window, move the
    // cursor over what was printed or write the clipboard (OSC 52). Written
    // to a file or a pipe it stays as the model sent it.
    void write_answer(std::string_view text) { answer_filter_.write(stdout, text, tty_out_); }

    void end_answer_piece() { answer_filter_.end(stdout); }

    const vesko::cli::Args& args_;
    const std::string& transport_;
    const std::string& model_;
    const std::string& base_url_;
    RunOutcome& out_;
    Display display_;
    bool json_mode_;
    bool thinking_open_ = false;
    bool text_since_note_ = false;
    // Whether stdout and stderr are terminals is read once, when the printer is built, and decides
    // whether the answer and thinking filters rewrite control characters.
    const bool tty_out_ = vesko::os::is_terminal(1);
    const bool tty_err_ = vesko::os::is_terminal(2);
    vesko::cli::TerminalText answer_filter_;
    vesko::cli::TerminalText thinking_filter_;
    // A tool call came since the last text: the next text is a paragraph of
    // its own in the collected answer.
    bool after_tool_ = false;
};

// The three-stage finalisation of a turn: the conversation, the outcome of
// the open trajectory (`trajectory_id`, may be empty) and the turn's end in
// the process's run store (`run_id`).
void finalize(RunOutcome& outcome, vesko::cli::CliSession& session, const std::string& trajectory_id,
              const std::string& run_id) {
    // History is taken out of the outcome and comes back only when the first stage runs. If the
    // commit fails, the outcome holds no history.
    std::string saved = std::move(outcome.history);
    outcome.history.clear();
    // The transaction is named after the trajectory, or "cli/turn" when there is none.
    vesko::runtime::TurnTransaction tx(trajectory_id.empty() ? std::string("cli/turn") : trajectory_id);
    tx.add_stage("canonical_history", [&] { outcome.history = saved; }, [&] { outcome.history.clear(); });
    // Metrics are recorded only with a trajectory id and a set metrics callback. The compensation
    // step records a reconciliation entry marked compensated in place of the turn's metrics.
    const bool recorded = !trajectory_id.empty() && session.trajectory.set_metrics;
    // A turn succeeds only when it did not error, was not interrupted and did not fail
    // verification; its reward is then 1.0, otherwise 0.0.
    const bool success = !outcome.errored && !outcome.interrupted && !outcome.verification_failed;
    tx.add_stage(
        "trajectory",
        [&] {
            if (!recorded) return;
            vesko::cli::RunTrajectory::Metrics m;
            m.success = success;
            m.verifier = "runtime";
            m.reward = success ? 1.0 : 0.0;
            m.input_tokens = static_cast<std::int64_t>(outcome.usage.input_tokens);
            m.output_tokens = static_cast<std::int64_t>(outcome.usage.output_tokens);
            m.tool_calls = outcome.tool_calls;
            m.elapsed_ms = outcome.elapsed_ms;
            session.trajectory.set_metrics(trajectory_id, m);
        },
        [&] {
            if (!recorded) return;
            vesko::cli::RunTrajectory::Metrics m;
            m.verifier = "turn_transaction_reconciliation";
            m.compensated = true;
            session.trajectory.set_metrics(trajectory_id, m);
        });
    tx.add_stage(
        "runtime",
        [&] {
            auto& store = vesko::cli::cli_run_store();
            // A failed turn is marked failed in the run store with its error text. A successful
            // one must be accepted with a self-certificate, and a rejection is raised as an
            // exception from this stage.
            if (!success) {
                store.set_turn_state(run_id, vesko::runtime::TurnState::failed,
                                     nlohmann::json{{"error", outcome.error}});
                return;
            }
            if (!store.complete_turn(run_id, vesko::runtime::certify_self_turn("cli turn", run_id, "", true, true))) {
                throw std::runtime_error("SessionRuntime rejected CLI completion");
            }
        },
        {});
    const auto result = tx.commit();
    // Any status other than committed marks the outcome errored with the transaction's description
    // and leaves the history empty. That empty history also stops the Stop hook loop from
    // rerunning.
    if (result.status != vesko::runtime::TransactionStatus::committed) {
        outcome.history.clear();
        outcome.errored = true;
        outcome.error = "turn finalization transaction failed: " + vesko::runtime::describe_transaction_result(result);
    }
}

}  // namespace

// The closure copies the raw tool-layer pointer and shares the cancel token. It must not be called
// after `session.tools` is reset or replaced.
vesko_agent::ToolExecutor session_dispatch(vesko::cli::CliSession& session) {
    vesko::cli::ToolLayer* tools = session.tools.get();
    std::shared_ptr<vesko::runtime::CancellationToken> token = session.cancel_token;
    return [tools, token](std::string_view name, std::string_view input,
                          std::string_view id) -> std::optional<vesko::query::ToolResult> {
        // Ctrl-C ends a question at the console at once, sooner than the
        // front end's event loop cancels the run: the run is cancelled here,
        // so no tool runs and no model request goes out after the interrupt.
        auto& interrupted = vesko::cli::interrupt_flag();
        // An interrupt seen before dispatch cancels the run's token and answers with an error
        // result, so the tool is never started.
        if (interrupted.load()) {
            if (token) token->cancel("interrupted");
            return vesko::query::ToolResult{std::string(name) + ": not run: the run was interrupted", true, false};
        }
        // Without a tool layer every call is refused, with the same "tool not offered" prefix that
        // `EventPrinter` recognises.
        if (tools == nullptr) {
            return vesko::query::ToolResult{"tool not offered: \"" + std::string(name) + "\"", true, false};
        }
        // A question this call asks waits for the call's own line first.
        const ToolCallOnConsole on_console{std::string(id)};
        auto result = tools->dispatch(name, input, id);
        // The interrupt is checked again after dispatch, so a Ctrl-C during a long tool cancels
        // the token before the engine sends another request.
        if (interrupted.load() && token) token->cancel("interrupted");
        return result;
    };
}

// A positive --token-budget makes a new budget with no parent; zero or less clears the session's
// budget. Either way, any budget from an earlier run is replaced.
std::shared_ptr<vesko::runtime::RunBudget> start_run_budget(const vesko::cli::Args& args,
                                                            vesko::cli::CliSession& session) {
    session.run_budget = args.token_budget > 0
                             ? vesko::runtime::RunBudget::make_child(nullptr, args.token_budget, 0, 0)
                             : nullptr;
    return session.run_budget;
}

// Changes the session as well as building options. It replaces the cancel token when there is none
// or it is already cancelled, so a prompt after an interrupted one starts live. It resets the run
// budget and gives the tool layer the same token and budget.
vesko::query::Session::Options make_session_options(const vesko::cli::Args& args, const std::string& prompt,
                                                    const RunConnection& connection,
                                                    vesko::cli::CliSession& session, const std::string& prior_history,
                                                    const std::string& system_prompt) {
    vesko::query::Session::Options o;
    o.prompt = prompt;
    o.api_key = connection.api_key;
    o.base_url = connection.base_url;
    o.model = connection.model;
    // Without --provider the transport is "anthropic".
    o.transport = args.provider.empty() ? std::string("anthropic") : args.provider;
    o.aws_region = args.aws_region;
    o.vertex_region = args.vertex_region;
    o.vertex_project = args.vertex_project;
    o.system_prompt = system_prompt;
    if (!session.cancel_token || session.cancel_token->is_cancelled()) {
        session.cancel_token = std::make_shared<vesko::runtime::CancellationToken>();
    }
    o.dispatch = session_dispatch(session);
    o.parallel_tool_calls = true;
    o.max_turns = args.max_turns;
    // Turns adapt only when --max-turns was not given on the command line.
    o.adaptive_turns = !args.max_turns_given;
    o.budget = start_run_budget(args, session);
    o.cancel_token = session.cancel_token;
    if (session.tools) session.tools->set_run_limits(session.cancel_token, session.run_budget);
    o.fallback_model = args.fallback_model;
    o.project_root = session.root;
    o.secondary_api_key = args.failover_api_key;
    o.allow_credential_failover = args.credential_failover;
    o.history_json = prior_history;
    // --no-compact: the oldest part of a long prior conversation is still
    // left out of the requests when it does not fit, but it is never sent to
    // the model to be summarised.
    o.summarize_trimmed = !args.no_compact;
    // Compaction of the prior history during the run: trigger "auto", no
    // instructions of the caller's own; the PreCompact text guides the summary.
    if (session.pre_compact_hooks) {
        o.summary_instructions = [hooks = session.pre_compact_hooks] { return hooks("auto", ""); };
    }
    if (session.post_compact_hooks) {
        o.on_compacted = [hooks = session.post_compact_hooks](std::string_view summary) {
            hooks("auto", std::string(summary));
        };
    }
    // A history budget is set only when positive; otherwise the option keeps its default.
    if (args.history_budget > 0) o.context_budget_tokens = args.history_budget;
    // "think", "think hard", "ultrathink" in the prompt ask for a larger budget
    // than the one configured; the larger one applies to this prompt.
    o.thinking_budget = std::max(args.thinking_budget, vesko::thinking_effort::prompt_keyword_budget(prompt));
    return o;
}

// The dispatcher's project file index, built over the project root on first
// use and kept (the find_files tool shares it).
std::shared_ptr<vesko::fileindex::Index> project_file_index(vesko::cli::CliSession& session) {
    // Returns null without a tool layer or dispatcher. The index is built once, up to
    // `kEntryLimit` entries, and stored on the dispatcher with its directory. The directory is the
    // weakly canonical root, or the root as given when canonicalising fails. The cast assumes the
    // dispatcher's index is a `fileindex::Index`.
    vesko_agent::ToolDispatcher* dispatcher = session.tools ? tool_dispatcher(*session.tools) : nullptr;
    if (dispatcher == nullptr) return nullptr;
    if (!dispatcher->file_index) {
        auto index = std::make_shared<vesko::fileindex::Index>();
        index->build(session.root, vesko::fileindex::kEntryLimit);
        std::error_code ec;
        const auto canonical = std::filesystem::weakly_canonical(utf8_path(session.root), ec);
        dispatcher->file_index = index;
        dispatcher->file_index_dir = ec ? utf8_path(session.root) : canonical;
    }
    return std::static_pointer_cast<vesko::fileindex::Index>(dispatcher->file_index);
}

RunOutcome run_one_prompt(const vesko::cli::Args& args, const std::string& prompt, const RunConnection& connection,
                          vesko::cli::CliSession& session, const std::string& prior_history,
                          const std::string& system_override) {
    RunOutcome outcome;
    // 1. System prompt with the workflow section.
    std::string system = system_override.empty() ? args.system_prompt : system_override;
    system = vesko::cli::append_workflow_prompt(std::move(system), session.workflow);

    // 2. A named engine runs the prompt on the agent frameworks; its turn
    // ends with the same finishing steps.
    const vesko_agent::ToolDispatcher* dispatcher = session.tools ? tool_dispatcher(*session.tools) : nullptr;
    // The trajectory id comes from the dispatcher and is empty without one, so `finalize` then
    // skips trajectory metrics.
    const std::string trajectory_id = dispatcher != nullptr ? dispatcher->trajectory_id : std::string();
    if (!args.engine.empty()) {
        // This path registers its run before running and is finalised the same way. It skips
        // routing, evidence, the event loop below and critic verification.
        const std::string run_id = vesko::cli::cli_run_store().begin_run(prompt, false).run_id;
        outcome = run_one_prompt_agents(args, prompt, connection, session, system, prior_history);
        finalize(outcome, session, trajectory_id, run_id);
        return outcome;
    }

    // 3. Model routing.
    RunConnection conn = connection;
    auto& features = vesko::features::table();
    if (vesko::features::is_enabled(features, vesko::features::router)) {
        // When the router feature is on, its chosen model replaces the connection's model for the
        // options and the printer. At display level 2 a note is printed only when the model
        // changed.
        vesko::router::RouterConfig rc;
        rc.enabled = true;
        rc.fast_model = args.fast_model;
        rc.strong_model = args.strong_model;
        rc.max_fast_prompt = 280;
        rc.short_prompt = 0;
        const std::string routed = vesko::router::route_model(rc, prompt, connection.model, {});
        if (args.display == 2 && routed != connection.model) {
            std::fprintf(stderr, "[vesko] [router] model → %s\n", routed.c_str());
        }
        conn.model = routed;
    }

    // 4-6. Options, evidence and tools.
    auto options = make_session_options(args, prompt, conn, session, prior_history, system);
    // The hits are kept for critic verification after the run.
    std::vector<vesko::retrieval::Hit> evidence_hits;
    if (vesko::features::is_enabled(features, vesko::features::retrieval)) {
        const std::string evidence =
            gather_prompt_evidence(args.rag_dirs, session.root, args.display, prompt, args.memory,
                                   project_file_index(session), evidence_hits);
        if (!evidence.empty()) {
            // Only the sent prompt carries the evidence. Routing, tool selection and the
            // thinking-keyword budget use the prompt as typed.
            options.prompt = prompt_with_evidence(evidence, prompt);
            if (args.display == 2) std::fprintf(stderr, "[vesko] [rag] injected %zu chars of context\n", evidence.size());
        }
    }
    // Tools are offered only without --no-tools and with a tool layer: a subset chosen for this
    // prompt, with a note about the ones left out.
    if (!args.no_tools && session.tools) {
        const auto catalog = session.tools->tool_catalog();
        options.tool_schemas = session.tools->select_tools_for_prompt(catalog, prompt, session.workflow);
        vesko::cli::note_tools_not_offered({args.display, args.raw}, catalog, options.tool_schemas);
    }

    // 7-8. Open.
    auto live = vesko::query::Session::open(options);
    // The run is registered even when open fails, so a failed open is recorded as a failed turn.
    // That case returns without `finalize`.
    const std::string run_id = vesko::cli::cli_run_store().begin_run(prompt, false).run_id;
    if (!live) {
        std::fputs("[vesko] FATAL: vesko::query::Session::open returned null\n", stderr);
        outcome.errored = true;
        outcome.error = "Session::open returned null";
        vesko::cli::cli_run_store().set_turn_state(run_id, vesko::runtime::TurnState::failed,
                                                   nlohmann::json{{"error", outcome.error}});
        return outcome;
    }

    // 9. Event loop.
    auto& slot = vesko::cli::active_session_slot();
    auto& interrupted = vesko::cli::interrupt_flag();
    // The live session is published in the process slot for the loop's duration and cleared
    // afterwards, so the slot never points at a destroyed session.
    slot.store(live.get());
    const auto start = std::chrono::steady_clock::now();
    EventPrinter printer(args, session.transport, conn.model, conn.base_url, outcome);
    // Each pass checks the interrupt first and then waits up to 500 ms for an event. On a timeout,
    // file events are drained (quietly unless --verbose) and waiting goes on while the session
    // runs. Once it has stopped, one non-blocking read takes a last queued event, and the loop
    // ends when none is left.
    for (;;) {
        if (interrupted.load()) {
            session.cancel_token->cancel("interrupted");
            live->cancel();
            break;
        }
        auto e = live->next_event(500);
        if (!e) {
            if (session.tools) session.tools->drain_file_events(!args.verbose);
            if (live->state() == vesko::query::Session::State::running) continue;
            e = live->next_event(0);
            if (!e) break;
        }
        {
            // Nothing printed here lands inside a question a tool call asks.
            std::lock_guard<std::mutex> console(console_prompt_mutex());
            printer.handle(*e);
        }
        // Marking the call as shown releases a question that call's tool waits to ask (see
        // `ToolCallOnConsole` in `session_dispatch`).
        if (e->kind == Event::kToolCall) mark_tool_call_shown(e->id);
    }
    printer.close_thinking();
    slot.store(nullptr);
    outcome.interrupted = interrupted.load();
    if (outcome.interrupted) live->stop();
    outcome.elapsed_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    // History, usage and the fallback flag are read before the session is destroyed. The cost is
    // copied only when the engine knows it.
    outcome.history = live->history_json();
    outcome.usage = live->usage();
    if (outcome.usage.cost_known) outcome.total_cost_usd = outcome.usage.cost_usd;
    outcome.used_fallback_model = live->used_fallback_model();
    live.reset();

    // 11. Verification.
    if (args.verify && critic_feature_enabled() && !outcome.errored && !outcome.interrupted) {
        run_critic_verify(args, prompt, conn, session, outcome, evidence_hits);
    }
    // 12. Finalisation.
    finalize(outcome, session, trajectory_id, run_id);
    return outcome;
}

// Only the first prompt is expanded as a custom command. Each rerun sends "Stop hook feedback:"
// plus the hook's reason on top of the previous run's history, and hooks are told whether a rerun
// already happened. The loop ends on interrupt, error, empty history, hooks off or absent, or a
// hook that does not block, asks to stop or gives no reason. It also ends after 8 reruns, so at
// most 9 runs in all.
RunOutcome run_one_shot_with_stop_hooks(const vesko::cli::Args& args, const std::string& prompt,
                                        const RunConnection& connection, vesko::cli::CliSession& session,
                                        std::string prior_history, const std::string& system_override) {
    // A prompt that names a custom slash command ("/review main") sends that
    // command's body, its arguments filled in; any other prompt goes as typed.
    const std::string sent = vesko::custom_commands::expand_prompt_command(prompt, args.root).value_or(prompt);
    RunOutcome outcome = run_one_prompt(args, sent, connection, session, prior_history, system_override);
    for (int reruns = 0;;) {
        if (outcome.interrupted || outcome.errored || outcome.history.empty() || !session.hooks_enabled ||
            !session.stop_hooks) {
            break;
        }
        prior_history = outcome.history;
        std::string last = outcome.text;
        // In console mode `outcome.text` stays empty, so the hook gets the last assistant message
        // from the history.
        if (last.empty()) last = vesko::critic::last_assistant_text(prior_history);
        const vesko::cli::StopHookOutcome hook = session.stop_hooks(reruns > 0, last);
        // Ctrl-C while the Stop hooks ran: the run ends as interrupted.
        if (vesko::cli::interrupt_flag().load()) outcome.interrupted = true;
        if (outcome.interrupted || !hook.blocked || hook.stop || hook.reason.empty()) break;
        outcome = run_one_prompt(args, "Stop hook feedback:\n" + hook.reason, connection, session, prior_history,
                                 system_override);
        if (++reruns >= 8) break;
    }
    return outcome;
}

vesko::cli::RunSummary summary_of(const RunOutcome& o) {
    vesko::cli::RunSummary s;
    s.tool_calls = o.tool_calls;
    // The byte count is never negative, because restarts clamp it at zero, so the unsigned cast
    // keeps its value.
    s.text_bytes = static_cast<std::uint64_t>(o.text_bytes);
    s.elapsed_ms = o.elapsed_ms;
    s.input_tokens = o.usage.input_tokens;
    s.output_tokens = o.usage.output_tokens;
    s.cache_read_tokens = o.usage.cache_read_input_tokens;
    s.cache_creation_tokens = o.usage.cache_creation_input_tokens;
    s.cost_usd = o.total_cost_usd;
    s.used_fallback_model = o.used_fallback_model;
    return s;
}

// Silent at display level 0. Agents are sorted by their id number, so agent-2 comes before
// agent-10. Null or finished states are skipped, and nothing is printed when none is left.
void note_unfinished_background_agents(const vesko::cli::Display& display) {
    if (display.level == 0) return;
    auto agents = vesko_agent::subagent_registry().list_agents();
    std::sort(agents.begin(), agents.end(), [](const auto& a, const auto& b) {
        return vesko_agent::agent_id_number(a.first) < vesko_agent::agent_id_number(b.first);
    });
    std::string names;
    std::size_t count = 0;
    for (const auto& [id, state] : agents) {
        if (!state || state->terminal()) continue;
        names += (count++ == 0 ? "" : ", ") + id + " (" + state->agent_type + ")";
    }
    if (count == 0) return;
    std::fprintf(stderr, "[vesko] note: %zu background agent(s) still running are cancelled at exit: %s\n", count,
                 names.c_str());
}

}  // namespace vesko::run_modes

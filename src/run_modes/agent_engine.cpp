#include "run_modes/agent_engine.hpp"

#include <chrono>
#include <condition_variable>
#include <thread>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <utility>

#include "agent/tool_dispatcher.hpp"
#include "agents_bridge/host_turn_runner.hpp"
#include "agents_bridge/quality_gate.hpp"
#include "agents_bridge/query_chat_model.hpp"
#include "agents_bridge/thread_conversation.hpp"
#include "artifacts/artifact_store.hpp"
#include "base/path_text.hpp"
#include "cli/console_notes.hpp"
#include "cli/interrupt.hpp"
#include "diagnostics/span.hpp"
#include "kv/store.hpp"
#include "os/console.hpp"
#include "platform/thread_start.hpp"
#include "query/cancellation_token.hpp"
#include "query/critic.hpp"
#include "query/strategy.hpp"
#include "run_modes/console_interaction.hpp"
#include "run_modes/critic_verify.hpp"
#include "run_modes/tool_layer.hpp"

namespace vesko::run_modes {
namespace {

namespace ab = vesko::agents_bridge;

// Prints the turn's stream events; called on the bridge's threads, one at a
// time under the printer's lock.
class StreamPrinter {
public:
    StreamPrinter(const vesko::cli::Args& args, RunOutcome& outcome)
        : args_(args), out_(outcome), display_{args.display, args.raw},
          json_mode_(args.output_json || args.output_stream_json) {}

    void handle(const ab::StreamEvent& e) {
        std::lock_guard lock(mutex_);
        if (e.kind != ab::StreamEvent::kText) end_answer_piece();
        switch (e.kind) {
            case ab::StreamEvent::kText: text(e.text); break;
            case ab::StreamEvent::kToolStart: tool_start(e); break;
            case ab::StreamEvent::kToolResult: tool_result(e); break;
            case ab::StreamEvent::kThinking:
                if (args_.display == 2 && !e.text.empty() && !json_mode_) {
                    std::fprintf(stderr, "[thinking] %s",
                                 (vesko::os::is_terminal(2) ? vesko::cli::visible_controls(e.text) : e.text).c_str());
                    std::fflush(stderr);
                }
                break;
            default: break;
        }
    }

private:
    void text(const std::string& t) {
        if (json_mode_) {
            if (after_tool_ && !out_.text.empty() && out_.text.back() != '\n') out_.text += "\n\n";
            after_tool_ = false;
            out_.text += t;
        } else {
            // At a terminal the model's control characters are shown in
            // caret form (no retitling, cursor moves or clipboard writes);
            // a file or pipe gets the text as sent.
            answer_filter_.write(stdout, t, tty_out_);
            text_since_note_ = true;
        }
        out_.text_bytes += static_cast<std::int64_t>(t.size());
    }

    void tool_start(const ab::StreamEvent& e) {
        ++out_.tool_calls;
        after_tool_ = true;
        last_tool_ = vesko::cli::visible_controls(e.tool);
        if (args_.display == 2) {
            std::fprintf(stderr, "\n[vesko] » %s(%s)\n", last_tool_.c_str(),
                         vesko::cli::visible_controls(vesko::cli::truncate_with_marker(e.payload, args_.raw)).c_str());
        } else if (args_.display == 1) {
            if (text_since_note_ && !json_mode_) {
                std::fputs("\n", stdout);
                std::fflush(stdout);
            }
            text_since_note_ = false;
            std::fprintf(stderr, "[vesko] » %s(%s)\n", last_tool_.c_str(),
                         vesko::cli::visible_controls(vesko::cli::shorten_for_display(e.payload, args_.raw)).c_str());
        }
        std::fflush(stderr);
    }

    void tool_result(const ab::StreamEvent& e) {
        vesko::cli::note_tool_refused(display_, last_tool_, e.payload);
        vesko::cli::note_truncated_tool_call(display_, last_tool_, e.payload);
        if (args_.display == 2) {
            std::fprintf(stderr, "[vesko] ✓ → %s\n",
                         vesko::cli::visible_controls(vesko::cli::truncate_with_marker(e.payload, args_.raw)).c_str());
        }
        std::fflush(stderr);
    }

    void end_answer_piece() { answer_filter_.end(stdout); }

    const vesko::cli::Args& args_;
    RunOutcome& out_;
    vesko::cli::Display display_;
    bool json_mode_;
    bool text_since_note_ = false;
    // A tool call came since the last text: the next text is a paragraph of
    // its own in the collected answer.
    bool after_tool_ = false;
    const bool tty_out_ = vesko::os::is_terminal(1);
    vesko::cli::TerminalText answer_filter_;
    std::string last_tool_;  // the tool events of one call arrive in order: start, then result
    std::mutex mutex_;
};

std::optional<vesko::strategy::Kind> choose_strategy(const vesko::cli::Args& args, const std::string& prompt,
                                                     std::size_t tool_count) {
    if (args.engine != "auto") return vesko::strategy::parse_strategy(args.engine);
    vesko::strategy::TaskSignals signals;
    signals.context_tokens = static_cast<std::int32_t>(std::min<std::size_t>(prompt.size() / 4, INT32_MAX));
    signals.tool_count = static_cast<std::int32_t>(tool_count);
    const vesko::strategy::Thresholds thresholds;  // 30, 4000, 3, 70, 32000, 8, 1500
    const vesko::strategy::Selection chosen = thresholds.select(signals, std::nullopt);
    std::fprintf(stderr, "vesko: auto-routed profile=%s (%s)\n",
                 std::string(vesko::strategy::strategy_name(chosen.kind)).c_str(), chosen.reason.c_str());
    return chosen.kind;
}

}  // namespace

std::string agent_checkpoint_path(vesko_agent::ToolDispatcher* dispatcher, const std::string& root) {
    namespace fs = std::filesystem;
    if (dispatcher != nullptr && !dispatcher->session_dir.empty()) {
        return path_utf8(dispatcher->session_dir / "checkpoints");
    }
    const fs::path base = dispatcher != nullptr ? dispatcher->root : utf8_path(root);
    return path_utf8(base / ".vesko" / "checkpoints");
}

std::string agent_history_root(vesko_agent::ToolDispatcher* dispatcher, const std::string& root) {
    const std::filesystem::path state = dispatcher != nullptr ? dispatcher->state_root() : utf8_path(root);
    return path_utf8(vesko::artifacts::storage_dir(state, "artifacts"));
}

InterruptWatch::InterruptWatch(std::shared_ptr<vesko::runtime::CancellationToken> token) {
    thread_ = vesko::spawn_worker_thread("engine.interrupt-watch", [this, token = std::move(token)] {
        std::unique_lock lock(mutex_);
        while (!done_) {
            if (vesko::cli::interrupt_flag().load()) {
                if (token) token->cancel("interrupted");
                return;
            }
            wake_.wait_for(lock, std::chrono::milliseconds(50));
        }
    });
}

InterruptWatch::~InterruptWatch() {
    {
        std::lock_guard lock(mutex_);
        done_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void set_turn_models(ab::HostTurnSpec& spec, const vesko::cli::Args& args, const RunConnection& connection) {
    spec.model_config.provider = args.provider.empty() ? std::string("anthropic") : args.provider;
    spec.model_config.model = connection.model;
    spec.model_config.api_key = connection.api_key;
    spec.model_config.base_url = connection.base_url;
    spec.model_config.fallback_model = args.fallback_model;
    spec.model_config.fallback_api_key = args.failover_api_key;
    spec.model_config.fallback_enabled = args.credential_failover;
    spec.model_config.context_budget = args.history_budget;
    spec.fast_model = args.fast_model;
    spec.strong_model = args.strong_model;
}

std::string tool_call_id_or_fresh(std::string_view call_id) {
    if (!call_id.empty()) return std::string(call_id);
    return "call_" + vesko::random_hex(16);
}

ab::ToolDispatch make_agent_dispatch(vesko::cli::CliSession& session) {
    vesko_agent::ToolExecutor run = session_dispatch(session);
    return [run](std::string_view name, std::string_view input, std::string_view call_id) -> ab::ToolOutcome {
        const std::string id = tool_call_id_or_fresh(call_id);
        // The frameworks hand a model's call to the stream before they
        // dispatch it, and the stream's printers write its line on that same
        // thread, so the line is out already; a call the frameworks make on
        // their own (a write of the deep agent's file backend) has no line.
        // Either way a question of this call has nothing to wait for.
        mark_tool_call_shown(id);
        std::optional<vesko::query::ToolResult> result = run(name, input, id);
        if (!result) return ab::ToolOutcome{"tool dispatch failed", true};
        return ab::ToolOutcome{result->content, result->is_error};
    };
}

std::string agent_thread_id(vesko::cli::CliSession& session) {
    const vesko_agent::ToolDispatcher* dispatcher = session.tools ? tool_dispatcher(*session.tools) : nullptr;
    // A saved session gives the dispatcher its workspace and its name; without
    // one the dispatcher's name is the same in every run of the project.
    if (dispatcher != nullptr && !dispatcher->session_dir.empty() && !dispatcher->session_id.empty()) {
        return dispatcher->session_id;
    }
    if (session.engine_thread.empty()) session.engine_thread = "cli-" + vesko::random_hex(16);
    return session.engine_thread;
}

RunOutcome run_one_prompt_agents(const vesko::cli::Args& args, const std::string& prompt,
                                 const RunConnection& connection, vesko::cli::CliSession& session,
                                 const std::string& system_prompt, const std::string& prior_history) {
    RunOutcome outcome;
    ab::HostTurnSpec spec;
    // 1-2. Tools and strategy.
    if (!args.no_tools && session.tools) {
        const auto catalog = session.tools->tool_catalog();
        spec.tool_schemas = session.tools->select_tools_for_prompt(catalog, prompt, session.workflow);
        vesko::cli::note_tools_not_offered({args.display, args.raw}, catalog, spec.tool_schemas);
    }
    spec.strategy = choose_strategy(args, prompt, spec.tool_schemas.size());

    // 3-6. Dispatch, model connection and the rest of the turn.
    if (!session.cancel_token || session.cancel_token->is_cancelled()) {
        session.cancel_token = std::make_shared<vesko::runtime::CancellationToken>();
    }
    spec.budget = start_run_budget(args, session);
    if (session.tools) session.tools->set_run_limits(session.cancel_token, session.run_budget);
    spec.dispatch = make_agent_dispatch(session);
    set_turn_models(spec, args, connection);
    spec.system_prompt = system_prompt.empty() ? args.system_prompt : system_prompt;
    spec.repo_root = session.root;
    spec.recursion_limit = args.recursion_limit;
    vesko_agent::ToolDispatcher* dispatcher = session.tools ? tool_dispatcher(*session.tools) : nullptr;
    spec.thread_id = agent_thread_id(session);
    spec.prior_conversation = prior_history;
    spec.should_cancel = [] { return vesko::cli::interrupt_flag().load(); };
    spec.checkpoint_db = agent_checkpoint_path(dispatcher, session.root);
    spec.history_root = agent_history_root(dispatcher, session.root);
    if (std::exchange(session.fresh_agent_thread, false)) ab::forget_thread(spec.checkpoint_db, spec.thread_id);
    spec.memory_namespace = args.memory;
    // The process's one store: a second open of its folder would drop writes.
    std::shared_ptr<vesko::kv::Store> memory_store;
    if (!spec.memory_namespace.empty()) {
        memory_store = vesko::kv::process_store();
        if (!memory_store) spec.memory_namespace.clear();
        spec.memory_store = memory_store.get();
    }
    ab::enable_native_query_model(spec);

    StreamPrinter printer(args, outcome);
    ab::StreamCallback stream = [&printer](const ab::StreamEvent& e) { printer.handle(e); };

    // 8. The critic's gate with --verify: a final rejection fails the turn.
    if (args.verify && critic_feature_enabled()) {
        vesko::critic::Config critic;
        critic.enabled = true;
        critic.max_iters = args.verify_iterations;
        critic.threshold = 0.7;
        critic.model = args.strong_model;
        critic.fail_closed = true;
        spec.quality_gate = ab::make_query_quality_gate(spec.model_config, critic, spec.should_cancel, stream);
    }

    // 9-11. Run and report. The frameworks look at the interrupt only between
    // their steps; a watcher cancels the run's token at once, so a tool that
    // is running (a shell command, a question) ends too.
    const auto start = std::chrono::steady_clock::now();
    ab::TurnResult result;
    {
        InterruptWatch watch(session.cancel_token);
        result = ab::run_host_turn(spec, prompt, stream);
    }
    const bool json_mode = args.output_json || args.output_stream_json;
    if (outcome.text_bytes > 0 && !json_mode) {
        std::fputs("\n", stdout);
        std::fflush(stdout);
    }
    outcome.elapsed_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    outcome.usage.input_tokens = result.input_tokens;
    outcome.usage.output_tokens = result.output_tokens;
    // Ctrl-C ends the turn with an error of the frameworks; the run is
    // interrupted, not failed.
    outcome.interrupted = vesko::cli::interrupt_flag().load();
    if (!result.ok && !outcome.interrupted) {
        outcome.errored = true;
        outcome.error = result.error;
        std::fprintf(stderr, "\n[vesko] ENGINE ERROR (%s): %s\n", args.engine.c_str(), result.error.c_str());
    }
    if (json_mode && outcome.text.empty()) outcome.text = result.text;
    outcome.history = std::move(result.conversation);
    return outcome;
}

}  // namespace vesko::run_modes

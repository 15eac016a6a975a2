#include "run_modes/repl.hpp"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <mutex>

#include "agent/tool_dispatcher.hpp"
#include "base/path_text.hpp"
#include "base/version.hpp"
#include "cli/console_notes.hpp"
#include "cli/interrupt.hpp"
#include "cli/run_policy.hpp"
#include "cli/shared_helpers.hpp"
#include "diagnostics/otlp_export.hpp"
#include "diagnostics/telemetry.hpp"
#include "os/console.hpp"
#include "os/environment.hpp"
#include "os/memory.hpp"
#include "query/project_memory.hpp"
#include "run_modes/console_interaction.hpp"

namespace vesko::run_modes {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

std::string env_value(const char* name) {
    std::string v;
    return vesko::os::get_env(name, v) ? v : std::string();
}

// The line as the loop reads it: byte-order mark removed, blanks and tabs
// trimmed at the start, blanks, tabs and carriage returns at the end.
std::string clean_line(std::string line) {
    if (line.size() >= 3 && std::string_view(line).substr(0, 3) == kByteOrderMark) line.erase(0, 3);
    const auto first = line.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    const auto last = line.find_last_not_of(" \t\r");
    return line.substr(first, last - first + 1);
}

bool project_trusted() {
    const vesko::cli::RunPolicy* policy = vesko::cli::current_run_policy();
    return policy != nullptr && policy->trusted;
}

class Repl {
public:
    Repl(vesko::cli::Args& args, const RunConnection& connection, vesko::cli::CliSession& session,
         std::string prior_history, ReplOptions& options)
        : args_(args), session_(session), options_(options),
          context_{args_, session_, state_, options_.store, std::cout, std::cerr, stdin_is_console()} {
        state_.conversation = std::move(prior_history);
        state_.session_path = options_.session_path;
        state_.api_key = connection.api_key;
        state_.base_url = connection.base_url;
        state_.model = connection.model;
        state_.base_system_prompt = options_.base_system_prompt.empty() ? args_.system_prompt
                                                                        : options_.base_system_prompt;
        state_.system_prompt = args_.system_prompt;
        state_.output_style = args_.output_style.empty() ? std::string("default") : args_.output_style;
        table_ = default_repl_commands();
        for (const auto& group : options_.command_groups) group(table_);
    }

    int run() {
        start();
        for (;;) {
            if (options_.drain_file_events) options_.drain_file_events(args_.display != 2);
            if (interrupt_flag().load()) {
                note("[vesko] interrupted at prompt \u2014 bye\n");
                state_.exit_code = 130;
                break;
            }
            follow_dispatcher_workflow();
            show_status_line();
            std::fputs("> ", stdout);
            std::fflush(stdout);
            auto read = read_line();
            if (!read) {
                if (interrupt_flag().load()) {
                    note("\n[vesko] interrupted at prompt \u2014 bye\n");
                    state_.exit_code = 130;
                } else {
                    note("\n[vesko] EOF \u2014 bye\n");
                    state_.end_reason = "prompt_input_exit";
                }
                break;
            }
            if (cut_by_terminal(*read)) continue;
            std::string line = clean_line(std::move(*read));
            if (line.empty()) continue;
            if (line[0] == '#') {
                quick_memory(line);
                continue;
            }
            if (line[0] == '/') {
                const ReplReply reply = table_.dispatch(context_, line);
                std::cout.flush();
                // A Ctrl-C while the command ran (a /dag run, hooks) was meant
                // for that command, as one during a prompt is for the prompt;
                // left set, the loop would take it for one at the prompt and leave.
                interrupt_flag().store(false);
                if (reply.action == ReplReply::exit) {
                    note("[vesko] bye\n");
                    state_.end_reason = "prompt_input_exit";
                    break;
                }
                if (reply.action != ReplReply::run_prompt) continue;
                line = reply.prompt;
            }
            run_prompt(line);
            // The prompt's temporaries (request and reply bodies, copies of
            // the conversation, the stream's buffers on its thread) are
            // freed by now; what the allocator keeps of them goes back.
            vesko::os::release_free_memory();
        }
        finish();
        return state_.exit_code;
    }

private:
    static std::atomic<bool>& interrupt_flag() { return vesko::cli::interrupt_flag(); }

    // One line of standard input; nothing at end of input or on an interrupt.
    // At a console the read first waits for input and Ctrl-C together
    // (read_console_line), so a Ctrl-C typed just after the prompt was
    // printed, before the read began, still ends the wait.
    // A line typed during the last run and set aside by a question comes
    // first; it is shown after the prompt, as if typed there.
    static std::optional<std::string> read_line() {
        if (auto early = take_typed_ahead_line()) {
            std::fwrite(early->data(), 1, early->size(), stdout);
            std::fputs("\n", stdout);
            std::fflush(stdout);
            return early;
        }
        return read_console_line(stdin);
    }

    // A line as long as the terminal's line buffer has lost what was typed
    // or pasted beyond it. Sending the rest would run a prompt (or a
    // command) the user never wrote, so it is refused with a way round.
    static bool cut_by_terminal(const std::string& line) {
        const std::size_t limit = vesko::os::terminal_line_limit(0);
        if (limit == 0 || line.size() < limit) return false;
        std::fprintf(stderr,
                     "\n[vesko] that line filled the terminal's line buffer (%zu bytes) and its end was cut off; "
                     "it was not sent. Put long text in a file and name the file in your prompt, or pipe the "
                     "prompt into vesko.\n",
                     limit);
        std::fflush(stderr);
        return true;
    }

    void note(std::string_view text) {
        if (args_.display == 0) return;
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
    }

    void start() {
        note("[vesko] interactive REPL \u2014 /help for commands, /exit to quit\n");
        if (!state_.conversation.empty()) {
            note("[vesko] loaded session \u2014 " + std::to_string(state_.conversation.size()) +
                 "B of prior history\n");
        }
        // The REPL's checkpoints learn of every file the tools change.
        if (auto* d = context_.dispatcher()) {
            d->pre_edit = [this](const std::string& path) {
                if (options_.store.note_file) options_.store.note_file(path);
            };
        }
        for (const auto& begin : options_.at_start) {
            if (begin) begin(context_);
        }
        bool ignored = false;
        state_.status_line = vesko::status_line::load_status_line_config(args_.root, project_trusted(), &ignored);
        if (ignored) {
            std::fputs("[vesko] statusLine in project settings ignored: this folder is not trusted (use "
                       "--trust-project or answer y at the trust prompt)\n",
                       stderr);
        }
    }

    void show_status_line() {
        if (!state_.status_line) return;
        vesko::status_line::StatusInput in;
        in.session_id = session_.session_label;
        in.transcript_path = state_.session_path;
        const auto* d = context_.dispatcher();
        in.cwd = d != nullptr && !d->root.empty() ? path_utf8(d->root) : args_.root;
        in.project_dir = args_.root;
        in.model_id = state_.model;
        in.model_display_name = state_.model;
        in.output_style = state_.output_style;
        in.version = vesko::version::semver();
        if (state_.cost_known) {
            double total = 0.0;
            for (const auto& [_, c] : state_.cost_by_model) total += c;
            in.total_cost_usd = total;
        }
        const auto output = vesko::status_line::run_status_line_command(
            *state_.status_line, vesko::status_line::build_status_payload(in), in.cwd, 5000);
        if (output) {
            std::fwrite(output->data(), 1, output->size(), stdout);
            std::fputs("\n", stdout);
        }
    }

    void quick_memory(const std::string& line) {
        const std::string text = trim_blanks(std::string_view(line).substr(1));
        if (!context_.stdin_console) std::fputs("\n", stderr);
        if (text.empty()) {
            std::fputs("[vesko] usage: # <text to remember>\n", stderr);
            return;
        }
        const std::string path = vesko::prompt::add_quick_memory(args_.root, text);
        if (!path.empty()) {
            std::fprintf(stderr, "[vesko] remembered \u2192 %s (loaded into the system prompt on next launch)\n",
                         path.c_str());
        } else {
            std::fputs("[vesko] /memory: failed to write VESKO.md\n", stderr);
        }
    }

    // The plan-mode tools change the dispatcher's workflow during a prompt
    // (EnterPlanMode, an approved ExitPlanMode); the following prompts and
    // commands take it from there, so an approved plan is implemented with
    // the agent workflow's prompt and tools, not the plan workflow's.
    void follow_dispatcher_workflow() {
        if (const auto* d = context_.dispatcher()) session_.workflow = d->workflow;
    }

    // Each prompt is a new request of the user: the runaway guard judges the
    // loop of calls within it, so the streak, the call count and a halt of an
    // earlier prompt do not carry over and disable the tools for the rest of
    // the sitting. Its thresholds stay as they are.
    void fresh_runaway_guard() {
        auto* d = context_.dispatcher();
        if (d == nullptr) return;
        std::unique_lock<std::mutex> lock;
        if (d->guard_mutex) lock = std::unique_lock<std::mutex>(*d->guard_mutex);
        auto& g = d->runaway_guard;
        g.calls = 0;
        g.last_hash = 0;
        g.streak = 0;
        g.started_ms = 0;
        g.started = false;
        g.halted = false;
    }

    void run_prompt(const std::string& line) {
        interrupt_flag().store(false);
        const auto gate = vesko::cli::gate_user_prompt(session_, args_, line, state_.system_prompt);
        if (!gate.proceed) {
            std::fprintf(stderr, "[vesko] %s\n", gate.message.c_str());
            return;
        }
        if (options_.store.add_checkpoint) {
            options_.store.add_checkpoint(state_.conversation, vesko::clip_utf8(line, 80).text);
        }
        // The summary names the denials of this prompt only; the dispatcher
        // keeps those of every prompt of the sitting (/permissions counts them).
        const std::size_t denials_before = session_.tools ? session_.tools->permission_denials().size() : 0;
        fresh_runaway_guard();
        const RunConnection conn{state_.api_key, state_.base_url, state_.model};
        const std::string sent = options_.prompt_for_model ? options_.prompt_for_model(line) : line;
        const RunOutcome outcome =
            run_one_shot_with_stop_hooks(args_, sent, conn, session_, state_.conversation, gate.system_text);
        // A cancelled answer ends mid-line; the summary starts on a line of its own.
        if (outcome.interrupted && outcome.text_bytes > 0) {
            std::fputs("\n", stdout);
            std::fflush(stdout);
        }
        const char* status = outcome.interrupted ? "aborted" : outcome.errored ? "engine error" : "done";
        std::vector<vesko::cli::PermissionDenial> denials;
        if (session_.tools) {
            denials = session_.tools->permission_denials();
            denials.erase(denials.begin(),
                          denials.begin() + static_cast<std::ptrdiff_t>(std::min(denials_before, denials.size())));
        }
        vesko::cli::print_run_summary({args_.display, args_.raw}, summary_of(outcome), status, &denials);
        if (!outcome.history.empty()) {
            state_.conversation = outcome.history;
            if (!state_.session_path.empty() && options_.store.save) {
                const std::string error = options_.store.save(state_.session_path, state_.conversation);
                if (!error.empty()) {
                    std::fprintf(stderr, "[vesko] warning \u2014 checkpoint failed: %s\n", error.c_str());
                }
            }
            ++state_.prompts;
        }
        add_run_usage(state_, outcome, repl_model_key(state_.model, args_.fallback_model, outcome.used_fallback_model));
        for (const auto& observer : options_.after_prompt) {
            if (observer) observer(line, outcome);
        }
        interrupt_flag().store(false);
    }

    void finish() {
        if (session_.session_end_hooks) session_.session_end_hooks(state_.end_reason);
        if (const std::string traces = env_value("VESKO_OTLP_TRACES_ENDPOINT"); !traces.empty()) {
            vesko::telemetry::OtlpSpanExporter exporter;
            exporter.endpoint = traces;
            exporter.bearer = env_value("VESKO_OTLP_BEARER");
            exporter.timeout_ms = 5000;
            vesko::telemetry::export_spans_otlp(exporter, true);
        }
        if (const std::string logs = env_value("VESKO_OTLP_LOGS_ENDPOINT"); !logs.empty()) {
            vesko::telemetry::Hub::instance().export_otlp_logs(logs, env_value("VESKO_OTLP_BEARER"), 5000, true);
        }
        if (auto* d = context_.dispatcher()) d->pre_edit = nullptr;
    }

    vesko::cli::Args& args_;
    vesko::cli::CliSession& session_;
    ReplOptions& options_;
    ReplState state_;
    ReplContext context_;
    ReplCommandTable table_;
};

}  // namespace

std::string repl_model_key(const std::string& model, const std::string& fallback_model, bool used_fallback) {
    std::string key = used_fallback && !fallback_model.empty() ? fallback_model : model;
    return key.empty() ? std::string("default") : key;
}

void add_run_usage(ReplState& state, const RunOutcome& outcome, const std::string& model_key) {
    const auto& u = outcome.usage;
    state.requests += static_cast<std::uint32_t>(u.requests > 0 ? u.requests : 0);
    const auto in = static_cast<std::uint64_t>(u.input_tokens > 0 ? u.input_tokens : 0);
    const auto out = static_cast<std::uint64_t>(u.output_tokens > 0 ? u.output_tokens : 0);
    state.input_tokens += in;
    state.output_tokens += out;
    if (u.last_input_tokens > 0) state.last_input_tokens = static_cast<std::uint64_t>(u.last_input_tokens);
    state.cost_reports += static_cast<std::uint64_t>(u.cost_reports > 0 ? u.cost_reports : 0);
    state.input_tokens_by_model[model_key] += in;
    state.output_tokens_by_model[model_key] += out;
    if (outcome.total_cost_usd) {
        state.cost += *outcome.total_cost_usd;
        state.cost_known = true;
        state.cost_by_model[model_key] += *outcome.total_cost_usd;
    }
    state.api_ms += outcome.elapsed_ms;
}

int run_repl(vesko::cli::Args args, const RunConnection& connection, vesko::cli::CliSession& session,
             std::string prior_history, ReplOptions options) {
    Repl repl(args, connection, session, std::move(prior_history), options);
    return repl.run();
}

}  // namespace vesko::run_modes

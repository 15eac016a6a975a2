// The REPL commands that act on the conversation itself: help, exit, clear,
// workflow, multitask, plan mode, stats, cost, context, compact, and the
// custom-command listing.
#include <charconv>
#include <filesystem>
#include <cstdlib>
#include <ostream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "agent/tool_dispatcher.hpp"
#include "artifacts/artifact_store.hpp"
#include "agent_defs/custom_commands.hpp"
#include "base/path_text.hpp"
#include "cli/console_notes.hpp"
#include "cli/shared_helpers.hpp"
#include "query/compaction.hpp"
#include "query/context_budget.hpp"
#include "run_modes/repl_commands.hpp"

namespace vesko::run_modes {
namespace {

// Printed in order by help, one array element per line, with the empty strings giving blank
// separator lines. Nothing ties this text to the command table, so a change to a command's
// behaviour or name needs its line edited here by hand.
constexpr const char* kHelpLines[] = {
    "[vesko] REPL slash commands:",
    "  /help          Show this message.",
    "  /tools         List registered tool names.",
    "  /stats         Show token usage + turn count + durations.",
    "  /cost          Show total USD + per-model breakdown.",
    "  /model         Show current model.  /model <id> switches next prompt.",
    "  /agents        List active agent definitions (built-in + plugin + \u2026).",
    "  /skills        List available SKILL.md (project + user + plugin).",
    "  /plugins       List loaded plugins + per-plugin capability summary.",
    "  /permissions   Show permission mode + allow/deny + hook counts.",
    "  /memory        List VESKO.md memory + agent memory dirs (proj/user/local).",
    "  /commands      List custom slash commands (.vesko/commands/*.md).",
    "  /context       Estimate context-window usage (system + conversation).",
    "  # <text>       Quick-add a memory bullet to <root>/VESKO.md.",
    "  /init          Re-run Setup + SessionStart hooks (reload settings).",
    "  /compact       Trim history to budget. `/compact <N>` overrides.",
    "  /mcp           List MCP servers + connected/not + tool counts.",
    "  /clear         Clear the screen AND reset the conversation history.",
    "  /save <path>   Write current history to <path> as JSON.",
    "  /load <path>   Replace history with the JSON array at <path>.",
    // The saved sessions live in the per-user sessions folder of the
    // project, not under the project root.
    "  /resume        List the saved sessions of this project.",
    "  /resume <hint> Switch to that session (checkpoints current first).",
    "  /resume new    Start a fresh empty session (auto-named).",
    "  /rewind        List conversation checkpoints (one per turn).",
    "  /rewind <n>    Time-travel: reset the conversation to checkpoint <n> AND",
    "                 roll files modified since back to their content there.",
    "  /branch        Fork the current conversation to a new session + switch to it.",
    "  /branch <name> Fork into a new session named <name>.",
    "  /add-dir <path> Add an extra working directory (file tools may read/write",
    "                 absolute paths under it). Bare /add-dir lists them.",
    "  /output-style  List output styles (\u2605 active). /output-style <name> switches",
    "                 the response-style override; /output-style default clears it.",
    "  /statusline    Show the configured status line (settings.statusLine) and a",
    "                 preview of its output.",
    "  /login         Show how to configure an API key and where the current",
    "                 key comes from (env / config file / none).",
    "  /logout        No-op: there is no stored login.",
    "  /exit          Exit the REPL (also: /quit).",
    "  Ctrl+C         Abort the in-flight run; press again at prompt to exit.",
    "  EOF            Exit cleanly (Ctrl+D POSIX, Ctrl+Z<Enter> Windows).",
    "",
    "Conversation history is carried across prompts: every turn's message",
    "log is fed back to the model with the next prompt, so the agent",
    "remembers prior context. An aborted (Ctrl+C) or failed turn keeps its",
    "prompt and whatever it completed before it stopped; the next prompt",
    "follows on from there (/rewind or /clear to drop it).",
    "",
    "When launched with --session <path>, the REPL loads <path> on start",
    "(if it exists) and writes the history back to <path> after every",
    "prompt \u2014 sessions survive restarts.",
};

// Converts milliseconds to fractional seconds for display: 1500 prints as 1.5.
double seconds(std::int64_t ms) { return static_cast<double>(ms) / 1000.0; }

// Measured on steady_clock from the state's start time, so the wall figure is unaffected by system
// clock changes and never runs backwards.
std::int64_t wall_ms(const ReplState& s) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - s.started)
        .count();
}

// Shared by /workflow and /plan-mode. The epoch goes up each time /workflow switches to a
// different workflow and discards the conversation.
std::string workflow_line(const ReplContext& c) {
    return std::string("workflow=") + vesko::cli::workflow_name(c.session.workflow) +
           " context_epoch=" + std::to_string(c.state.context_epoch);
}

// "/compact" archives every dropped byte (threshold 0); the notice built
// alongside keeps a short head and tail.
constexpr std::size_t kArchiveThreshold = 0;
// Passed with the zero threshold to offload_or_truncate in compact.
constexpr std::size_t kArchivePreviewBytes = 256;

// One budget serves both /context and /compact: the configured history budget when it is positive,
// else 160000 tokens. A zero or negative setting falls back to that default.
std::uint64_t history_budget(const ReplContext& c) {
    return c.args.history_budget > 0 ? static_cast<std::uint64_t>(c.args.history_budget) : 160000;
}

// The static lines come first, then the shared command help. The flush makes the whole text appear
// before the next prompt is read.
ReplReply help(ReplContext& c, const std::string&) {
    for (const char* line : kHelpLines) c.out << line << '\n';
    c.out << shared_command_help(false);
    c.out.flush();
    return {};
}

// The ANSI erase-display and cursor-home sequences wipe the screen before the state is reset, so
// the reset notice lands on the fresh screen.
ReplReply clear(ReplContext& c, const std::string&) {
    c.out << "\x1b[2J\x1b[H";
    c.out.flush();
    // With the serialized history emptied, the next prompt is sent with no earlier messages.
    c.state.conversation.clear();
    // An engine turn carries its agent thread, not this conversation: the
    // next one starts the thread afresh.
    c.session.fresh_agent_thread = true;
    c.state.reset_counters();
    if (!c.quiet()) c.err << "[vesko] history reset\n";
    c.err.flush();
    // The session-end hooks run last, after the reset, with the reason "clear". They are skipped
    // when no callback is set.
    if (c.session.session_end_hooks) c.session.session_end_hooks("clear");
    return {};
}

// Without an argument it only reports. With an argument it parses the name, and only when it
// differs from the current workflow does it switch and drop the history. Re-selecting the current
// workflow keeps the conversation and just prints the line.
ReplReply workflow(ReplContext& c, const std::string& argument) {
    if (argument.empty()) {
        c.newline_when_piped(c.out);
        c.out << workflow_line(c) << '\n';
        return {};
    }
    const auto parsed = vesko::cli::parse_workflow(argument);
    // An unrecognised name prints the usage and changes nothing.
    if (!parsed) {
        c.newline_when_piped(c.err);
        c.err << "usage: /workflow agent|ask|plan|debug\n";
        return {};
    }
    // The session and the dispatcher keep the workflow as an int32, so the parsed enum is compared
    // in that form.
    const auto next = static_cast<std::int32_t>(*parsed);
    if (next != c.session.workflow) {
        if (auto* d = c.dispatcher()) {
            // Entering plan saves the dispatcher's current run mode and workflow first, so that a
            // later switch away can put the run mode back.
            if (*parsed == vesko::cli::Workflow::plan) {
                d->saved_run_mode = d->run_mode;
                d->saved_workflow = c.session.workflow;
                d->in_plan_mode = true;
            } else if (d->in_plan_mode) {
                d->run_mode = d->saved_run_mode;
                d->in_plan_mode = false;
            }
            d->workflow = next;
        }
        c.session.workflow = next;
        // A real switch discards the history and the agent thread, and bumps the epoch. The
        // visible terminal text stays as it is, as the printed note says.
        c.state.conversation.clear();
        c.session.fresh_agent_thread = true;
        ++c.state.context_epoch;
    }
    c.newline_when_piped(c.out);
    c.out << workflow_line(c) << " (visible terminal transcript preserved)\n";
    return {};
}

// "on" and "parallel" are synonyms, as are "off" and "sequential". An empty argument only reports.
// Any other word prints the usage and changes nothing.
ReplReply multitask(ReplContext& c, const std::string& argument) {
    auto* d = c.dispatcher();
    const bool on = argument == "on" || argument == "parallel";
    const bool off = argument == "off" || argument == "sequential";
    if (!argument.empty() && !on && !off) {
        c.newline_when_piped(c.err);
        c.err << "usage: /multitask on|off\n";
        return {};
    }
    // Turning off also sets foreground_agents, and turning on clears it. Without a dispatcher,
    // only the Args copy records the choice.
    if (d != nullptr && (on || off)) {
        d->multitask = on ? 1 : 0;
        d->foreground_agents = off;
    }
    if (on || off) c.args.multitask = on;
    c.newline_when_piped(c.out);
    // The report prefers the dispatcher's live setting and falls back to Args only when there is
    // no dispatcher.
    const bool multi = d != nullptr ? d->multitask != 0 : c.args.multitask;
    c.out << "scheduling=" << (multi ? "multitask" : "sequential") << '\n';
    return {};
}

// Accepts either no argument or the word "plan". The work is done by dispatching the EnterPlanMode
// tool with an empty JSON object under the call id "cli-plan-mode".
ReplReply plan_mode(ReplContext& c, const std::string& argument) {
    if (!argument.empty() && argument != "plan") {
        c.newline_when_piped(c.err);
        c.err << "usage: /plan-mode  (enters read-only Plan workflow)\n";
        return {};
    }
    std::optional<vesko::query::ToolResult> result;
    if (c.session.tools) result = c.session.tools->dispatch("EnterPlanMode", "{}", "cli-plan-mode");
    c.newline_when_piped(c.out);
    if (result && !result->content.empty()) c.out << "  " << result->content << '\n';
    if (!c.session.tools) c.out << "  plan mode needs the tool dispatcher, which this build does not have\n";
    // The tool may have changed the dispatcher's workflow, so the session copies it back before
    // printing. Without a dispatcher, the line shows the unchanged session workflow.
    if (auto* d = c.dispatcher()) c.session.workflow = d->workflow;
    c.out << workflow_line(c) << '\n';
    return {};
}

ReplReply stats(ReplContext& c, const std::string&) {
    const ReplState& s = c.state;
    c.newline_when_piped(c.out);
    // "history bytes" is the length of the serialized conversation string, not a token count. The
    // last turn's input tokens stand in for the current context size.
    c.out << "  prompts:           " << s.prompts << '\n'
          << "  turns (LLM calls): " << s.requests << '\n'
          << "  history bytes:     " << s.conversation.size() << '\n'
          << "  input tokens:      " << s.input_tokens << " total, " << s.last_input_tokens
          << " last turn (= context size)\n"
          << "  output tokens:     " << s.output_tokens << " total\n"
          << "  duration (wall):   " << seconds(wall_ms(s)) << " s\n"
          << "  duration (API):    " << seconds(s.api_ms) << " s\n";
    if (s.cost_known) c.out << "  cost:              " << vesko::cli::format_cost_usd(s.cost) << '\n';
    return {};
}

ReplReply cost(ReplContext& c, const std::string&) {
    const ReplState& s = c.state;
    c.newline_when_piped(c.out);
    if (s.cost_known) {
        c.out << "  Total cost:           " << vesko::cli::format_cost_usd(s.cost) << '\n';
        // Here the total covers only the turns the provider priced. For example, 5 requests with 3
        // cost reports prints "not reported by provider for 2 of 5 turns".
        if (s.cost_reports < s.requests) {
            c.out << "  cost: not reported by provider for " << (s.requests - s.cost_reports) << " of "
                  << s.requests << " turns\n";
        }
    } else {
        c.out << "  Total cost:           not reported by provider\n";
    }
    c.out << "  Total duration (API): " << seconds(s.api_ms) << " s\n"
          << "  Total duration (wall):" << seconds(wall_ms(s)) << " s\n";
    // Models are listed from the input-token map only. A model missing from the output map shows 0
    // output tokens, and the cost line appears only where the cost map has that model.
    if (!s.input_tokens_by_model.empty()) {
        c.out << "  Per-model usage:\n";
        for (const auto& [model, in] : s.input_tokens_by_model) {
            const auto out = s.output_tokens_by_model.find(model);
            c.out << "    " << model << ":\n"
                  << "      input tokens:    " << in << '\n'
                  << "      output tokens:   " << (out == s.output_tokens_by_model.end() ? 0 : out->second) << '\n';
            if (const auto cost = s.cost_by_model.find(model); cost != s.cost_by_model.end()) {
                c.out << "      cost:            " << vesko::cli::format_cost_usd(cost->second) << '\n';
            }
        }
    }
    return {};
}

// Loads the system prompt and each history message into a ContextBudget capped at the history
// budget, and prints the tokens per segment kind. Admission is then tried on a copy, so this
// command changes no state.
ReplReply context(ReplContext& c, const std::string&) {
    namespace cx = vesko::context;
    c.newline_when_piped(c.out);
    const auto cap = static_cast<std::int64_t>(history_budget(c));
    cx::ContextBudget budget(cap);
    budget.add_segment(cx::SegmentKind::system, "system", c.state.system_prompt, true);
    // Parsing throws no exception. History that is not valid JSON, or not an array, leaves only
    // the system segment in the estimate.
    const auto messages = nlohmann::json::parse(c.state.conversation, nullptr, false);
    if (messages.is_array()) {
        for (std::size_t i = 0; i < messages.size(); ++i) {
            const auto& m = messages[i];
            std::string role = "user";
            // A message without a string role is counted as "user".
            if (m.is_object() && m.contains("role") && m["role"].is_string()) role = m["role"].get<std::string>();
            const std::string text = m.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            // A message counts as tool traffic when its dumped JSON contains "tool_result" or
            // "tool_use" anywhere, even inside ordinary text; any other message is recent
            // dialogue. Labels read like "assistant#3".
            const bool tool = text.find("tool_result") != std::string::npos || text.find("tool_use") != std::string::npos;
            budget.add_segment(tool ? cx::SegmentKind::tool_result : cx::SegmentKind::recent_dialogue,
                               role + "#" + std::to_string(i), text, false);
        }
    }
    const auto report = budget.report();
    // Integer percent, guarded against a zero cap: 40000 used of 160000 prints 25.
    const std::int64_t percent = report.cap == 0 ? 0 : report.used * 100 / report.cap;
    c.out << "  Context Ring (budget " << report.cap << " tok, used ~" << report.used << " tok, " << percent
          << "% ):\n";
    for (const auto& k : report.kinds) {
        c.out << "    " << cx::segment_kind_name(static_cast<cx::SegmentKind>(k.kind)) << ": ~" << k.tokens
              << " tok  (" << k.segments << " seg";
        if (k.offloaded > 0) c.out << ", " << k.offloaded << " offloaded";
        c.out << ")\n";
    }
    // Admission may offload or drop segments, so it runs on a copy and serves only as a forecast.
    cx::ContextBudget trial = budget;
    const auto admission = trial.admit();
    if (!admission.fits || admission.offloaded > 0 || admission.dropped > 0) {
        c.out << "  Admission would offload " << admission.offloaded << " and drop " << admission.dropped
              << " segment(s) \u2192 ~" << admission.total_after << " tok" << (admission.fits ? " (fits)" : " (still over)")
              << '\n';
    } else {
        c.out << "  Within budget \u2014 no compaction needed.\n";
    }
    return {};
}

ReplReply compact(ReplContext& c, const std::string& raw) {
    const std::string argument = trim_blanks(raw);
    c.newline_when_piped(c.out);
    std::uint64_t budget = history_budget(c);
    if (!argument.empty()) {
        // Digits only: "-5" would otherwise wrap round to a budget of about
        // 1.8e19 tokens. Anything else keeps the configured budget, like 0.
        std::uint64_t n = 0;
        const auto [end, ec] = std::from_chars(argument.data(), argument.data() + argument.size(), n);
        // from_chars stops at the first non-digit, so "5000abc" also gives 5000. A leading blank
        // or sign makes end equal the start, which keeps the configured budget.
        if (ec == std::errc() && end != argument.data() && n != 0) budget = n;
    }
    // Empty history returns before any trimming, hook or archive happens.
    if (c.state.conversation.empty()) {
        c.out << "  (history is empty \u2014 nothing to compact)\n";
        return {};
    }
    const std::size_t before = c.state.conversation.size();
    // The token estimate is four bytes per token: 80000 bytes shows as ~20000 tokens.
    c.out << "  before: " << before << " B (~" << before / 4 << " tokens),  budget " << budget << " tokens\n";
    const auto trimmed = vesko::compaction::trim_to_budget(c.state.conversation, budget);
    if (trimmed.dropped == 0) {
        // Trimming cuts only in front of a user's prompt and keeps the
        // latest one with what follows it, so a budget below that leaves
        // the conversation over budget with nothing to drop.
        if (before / 4 > budget) {
            c.out << "  over budget, but nothing can be dropped: the latest turn is kept whole\n";
        } else {
            c.out << "  within budget \u2014 no turns dropped\n";
        }
        return {};
    }
    // The dropped turns are archived whole where the session keeps its
    // artifacts (the project's store without a session), and the summary
    // names the file so the model can read back a fact it lost. The
    // PreCompact text has no summariser to guide here: the hooks run for what
    // they do.
    if (c.session.pre_compact_hooks) c.session.pre_compact_hooks("manual", "");
    vesko_agent::ToolDispatcher* const d = c.dispatcher();
    // The archive goes under the dispatcher's state root when there is a dispatcher, else under
    // the project root from Args.
    const std::filesystem::path store_root = d != nullptr ? d->state_root() : utf8_path(c.args.root);
    auto archive = vesko::artifacts::offload_or_truncate(store_root, "conversation", trimmed.dropped_json,
                                                         kArchiveThreshold, kArchivePreviewBytes);
    vesko::artifacts::name_paths_for_model(store_root, archive);
    // archive.offloaded decides the summary. When it is false, the summary names no file and no
    // archive line is printed.
    const std::string summary = archive.offloaded
                                    ? "Earlier conversation archived at " + archive.relative_path + " (sha256 " +
                                          archive.sha256 + "). Read it only if a missing fact is needed."
                                    : std::string("Earlier conversation was compacted.");
    // The summary takes the place of the dropped messages in the kept history, and the
    // post-compact hooks receive that same summary text.
    c.state.conversation = vesko::compaction::splice_summary(trimmed.history, summary);
    if (c.session.post_compact_hooks) c.session.post_compact_hooks("manual", summary);
    const std::size_t after = c.state.conversation.size();
    c.out << "  dropped " << trimmed.dropped << " message(s); new size " << after << " B (~" << after / 4
          << " tokens)\n";
    if (archive.offloaded) c.out << "  archived dropped history: " << archive.relative_path << '\n';
    return {};
}

ReplReply commands(ReplContext& c, const std::string&) {
    c.newline_when_piped(c.out);
    // The list is collected afresh from the project root on every call, so newly added command
    // files show up without a restart.
    const auto list = vesko::custom_commands::collect_commands(c.args.root);
    c.out << "  Custom commands (" << list.size() << ") \u2014 invoke with /<name> [args]:\n";
    if (list.empty()) c.out << "    (none \u2014 add .vesko/commands/<name>.md)\n";
    // Names, hints and descriptions come from the command files, which a
    // cloned repository brings along: shown without their control characters.
    using vesko::cli::visible_controls;
    for (const auto& command : list) {
        c.out << "    /" << visible_controls(command.name) << "  [" << command.scope << "]";
        if (!command.argument_hint.empty()) c.out << "  " << visible_controls(command.argument_hint);
        if (!command.description.empty()) c.out << "  \u2014 " << visible_controls(command.description);
        c.out << '\n';
    }
    return {};
}

// A line that names no REPL command: a custom command of the project or the
// user runs as a prompt, its arguments filled in.
ReplReply custom_command(ReplContext& c, const std::string& line) {
    // The first character, the slash, is skipped, and the first space splits the word from the
    // arguments. "/review src main" gives the word "review" and the arguments "src main"; with no
    // space, the arguments are empty.
    const std::string_view body = std::string_view(line).substr(1);
    const auto blank = body.find(' ');
    const std::string word(body.substr(0, blank));
    const std::string arguments = blank == std::string_view::npos ? std::string() : std::string(body.substr(blank + 1));
    // On a match, the reply carries run_prompt and the command body with the arguments expanded
    // into it. Only the announcement goes to err.
    if (const auto command = vesko::custom_commands::find_command(word, c.args.root)) {
        c.newline_when_piped(c.err);
        c.err << "[vesko] /" << command->name << " [" << command->scope << "] \u2192 expanding custom command\n";
        c.err.flush();
        return {ReplReply::run_prompt, vesko::custom_commands::expand_arguments(command->body, arguments)};
    }
    // No custom command matched: the full line is echoed and an empty reply returned, so nothing
    // runs.
    c.err << "[vesko] unknown slash command: " << line << " (try /help, or /commands for custom)\n";
    c.err.flush();
    return {};
}

}  // namespace

// exit and quit share one lambda that returns an exit reply. The handlers registered exact_or_arg
// are the ones that read their argument. Any slash line no row matches goes to custom_command
// through the fallback.
void register_conversation_commands(ReplCommandTable& table) {
    const auto leave = [](ReplContext&, const std::string&) { return ReplReply{ReplReply::exit, {}}; };
    table.add({"exit", ReplMatch::exact, leave});
    table.add({"quit", ReplMatch::exact, leave});
    table.add({"help", ReplMatch::exact, help});
    table.add({"workflow", ReplMatch::exact_or_arg, workflow});
    table.add({"multitask", ReplMatch::exact_or_arg, multitask});
    table.add({"clear", ReplMatch::exact, clear});
    table.add({"stats", ReplMatch::exact, stats});
    table.add({"compact", ReplMatch::exact_or_arg, compact});
    table.add({"context", ReplMatch::exact, context});
    table.add({"plan-mode", ReplMatch::exact_or_arg, plan_mode});
    table.add({"cost", ReplMatch::exact, cost});
    table.add({"commands", ReplMatch::exact, commands});
    table.set_fallback(custom_command);
}

}  // namespace vesko::run_modes

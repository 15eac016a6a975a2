/*
 * Keeps the REPL's slash commands in a vector in registration order, where a later add of a name
 * replaces the earlier row in place. dispatch takes a line's first word, finds the row, applies
 * the row's match rule to cut out the argument, and runs the handler. It falls back when no row is
 * named, and turns a handler's exception into a note so the loop keeps running.
 * default_repl_commands builds the table group by group, and the operator list supplies the shared
 * block of the help text.
 */
#include "run_modes/repl_commands.hpp"

#include <exception>
#include <ostream>
#include <string_view>

#include "run_modes/tool_layer.hpp"

namespace vesko::run_modes {

// Only the sitting's totals go back to zero; api_ms, the start time and the per-model maps are
// left alone, so they keep counting across "/clear".
void ReplState::reset_counters() {
    prompts = 0;
    requests = 0;
    input_tokens = 0;
    output_tokens = 0;
    last_input_tokens = 0;
    cost_reports = 0;
    cost = 0.0;
    cost_known = false;
}

// Null when the session has no tool layer; otherwise whatever tool_dispatcher gives for it.
vesko_agent::ToolDispatcher* ReplContext::dispatcher() const {
    return session.tools ? tool_dispatcher(*session.tools) : nullptr;
}

void ReplContext::newline_when_piped(std::ostream& stream) const {
    if (!stdin_console) stream << '\n';
}

// Example: "  gpt x\t" becomes "gpt x", and an all-blank text becomes empty; carriage returns are
// not trimmed here.
std::string trim_blanks(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return std::string(text.substr(first, last - first + 1));
}

// A linear scan, so a name never appears twice, and a replaced row keeps its position in rows().
void ReplCommandTable::add(ReplCommand command) {
    for (auto& row : rows_) {
        if (row.name == command.name) {
            row = std::move(command);
            return;
        }
    }
    rows_.push_back(std::move(command));
}

const ReplCommand* ReplCommandTable::find_named(std::string_view name) const {
    for (const auto& row : rows_) {
        if (row.name == name) return &row;
    }
    return nullptr;
}

// Traced: "/model gpt x" gives the body "model gpt x", a blank at 5 and the word "model". An exact
// row rejects it, exact_or_arg gives "gpt x" as is, and word gives it trimmed. Without a blank,
// substr takes the whole body as the word. "/" alone is too short and matches nothing.
const ReplCommand* ReplCommandTable::match(const std::string& line, std::string& argument) const {
    if (line.size() < 2 || line[0] != '/') return nullptr;
    const std::string_view body = std::string_view(line).substr(1);
    const auto blank = body.find(' ');
    const std::string_view word = body.substr(0, blank);
    const ReplCommand* row = find_named(word);
    if (row == nullptr) return nullptr;
    switch (row->match) {
        case ReplMatch::exact:
            if (blank != std::string_view::npos) return nullptr;
            argument.clear();
            return row;
        case ReplMatch::exact_or_arg:
            argument = blank == std::string_view::npos ? std::string() : std::string(body.substr(blank + 1));
            return row;
        case ReplMatch::word:
            argument = blank == std::string_view::npos ? std::string() : trim_blanks(body.substr(blank + 1));
            return row;
    }
    // Reached only for a match value outside the three cases.
    return nullptr;
}

ReplReply ReplCommandTable::dispatch(ReplContext& context, const std::string& line) const {
    std::string argument;
    // A command that fails (a commands, skills or memory folder that cannot
    // be listed, say) is named and the REPL goes on: the conversation so far
    // and the session it is saved in are not lost with the process.
    try {
        if (const ReplCommand* row = match(line, argument)) return row->run(context, argument);
        if (fallback_) return fallback_(context, line);
    } catch (const std::exception& e) {
        // The note names the command by the line up to its first blank, slash included, e.g.
        // "/dag".
        const std::string_view word = std::string_view(line).substr(0, line.find(' '));
        context.err << "[vesko] " << word << " failed: " << e.what() << '\n';
        context.err.flush();
        // An empty reply is the next action, so the loop just reads another line.
        return {};
    }
    // Reached when no row matched and no fallback is set; a fallback's own reply is returned
    // above.
    context.err << "[vesko] unknown slash command: " << line << " (try /help, or /commands for custom)\n";
    context.err.flush();
    return {};
}

// Built once on first use; the reference stays valid for the rest of the program.
const std::vector<OperatorCommand>& shared_operator_commands() {
    static const std::vector<OperatorCommand> rows = {
        {"help", "List available commands", false, false, false},
        {"features", "Runtime feature switchboard", false, false, false},
        {"cluster", "Fleet status/deploy (fleet.json)", true, false, false},
        {"plan", "Natural-language goal \u2192 DAG plan", true, false, false},
        {"workflow", "Conversation mode: agent|ask|plan|debug", true, false, false},
        {"multitask", "Parallel delegated-task scheduling", true, false, false},
        {"plan-mode", "Enter or inspect read-only Plan workflow", true, false, false},
        {"dag", "Run a DAG plan JSON file", true, false, false},
        {"model", "Switch active model", true, false, false},
        {"effort", "Set thinking budget (low/medium/high)", true, false, false},
        {"compact", "Trim conversation history", false, false, false},
        {"resume", "Resume a saved session", true, false, false},
        {"tools", "List advertised tools", false, false, false},
        {"mcp", "MCP server status", false, false, false},
        {"config", "Show effective configuration", false, false, false},
        {"doctor", "Environment diagnostics", false, false, false},
        {"clear", "Clear transcript", false, true, false},
        {"theme", "Switch UI theme", true, true, false},
        {"wrap", "Toggle line wrap", false, true, false},
        {"diagnose", "Analyze a trace.jsonl run", true, false, false},
        {"trajectory", "Trajectory capture controls", true, false, false},
        {"router", "Fast/strong model routing", true, false, false},
        {"rag", "Grounding directories", true, false, false},
    };
    return rows;
}

std::string shared_command_help(bool for_ui) {
    std::string out = "Shared operator commands:\n";
    for (const auto& row : shared_operator_commands()) {
        // For the console, ui_only rows such as clear, theme and wrap are skipped; for the UI,
        // rows marked hidden_from_ui are skipped. A kept row prints as "  /model <arg> — Switch
        // active model".
        if (for_ui ? row.hidden_from_ui : row.ui_only) continue;
        out += "  /";
        out += row.name;
        if (row.takes_argument) out += " <arg>";
        out += " \u2014 ";
        out += row.description;
        out += '\n';
    }
    return out;
}

void register_session_command_seams(ReplCommandTable& table) {
    for (const char* name : {"rewind", "branch", "rename", "resume", "save", "load"}) {
        // Each placeholder reports its own name and ignores any argument, since word matching
        // accepts one.
        table.add({name, ReplMatch::word, [name = std::string(name)](ReplContext& c, const std::string&) {
                       c.err << "[vesko] /" << name << ": the REPL session commands are not part of this build\n";
                       c.err.flush();
                       return ReplReply{};
                   }});
    }
}

// Because add replaces rows of the same name, a group registered later wins, so the session
// placeholders added last override any such names from the groups above. Real session commands
// must be added after this call.
ReplCommandTable default_repl_commands() {
    ReplCommandTable table;
    register_conversation_commands(table);
    register_model_commands(table);
    register_workspace_commands(table);
    register_session_command_seams(table);
    return table;
}

}  // namespace vesko::run_modes

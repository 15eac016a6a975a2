// The console versions of the questions the tool layer asks the user: tool
// approval, the model's questions (AskUserQuestion), plan approval and MCP
// input requests. They print on standard error and read one line of standard
// input each.
//
// All four take one process-wide console prompt mutex for their whole
// exchange, so that calls from parallel tool steps or sub-agents never
// interleave their questions and an answer is always read by the question it
// was typed for. End of input denies (or cancels).
#pragma once

#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

namespace vesko::run_modes {

// The question of one approval, as the tool layer hands it over.
struct ApprovalQuestion {
    std::string summary;      // shown after "approve"
    std::string reason;       // may be empty
    std::string agent_label;  // the asking sub-agent; empty for the main agent
    std::optional<std::string> warning;
};

// The streams the console callbacks use (standard input and error by default).
struct ConsoleStreams {
    std::FILE* in = stdin;
    std::FILE* out = stderr;
};

std::mutex& console_prompt_mutex();

// The line a front end prints for a tool call comes before the call's own
// question: the front end's event loop prints it (under the prompt mutex, like
// everything it prints) while the question is asked on the tool's thread.
// The session's dispatch wraps each call in a ToolCallOnConsole; a question
// asked within it first waits (at most two seconds) until the front end has
// marked that call shown. Questions outside such a scope (a sub-agent's)
// wait for nothing.
class ToolCallOnConsole {
public:
    explicit ToolCallOnConsole(std::string tool_use_id);
    ~ToolCallOnConsole();
    ToolCallOnConsole(const ToolCallOnConsole&) = delete;
    ToolCallOnConsole& operator=(const ToolCallOnConsole&) = delete;

private:
    std::string id_;
};

// Called by the front end once the call's line is printed (or would have
// been, when nothing is shown).
void mark_tool_call_shown(const std::string& tool_use_id);

// True when standard input is a terminal whose mode can be read.
bool stdin_is_console();

// Approval. Not interactive: denied at once without a prompt. Otherwise
// approved exactly for "y", "Y" or "yes" (trailing carriage returns and
// spaces removed).
bool console_confirm(const ApprovalQuestion& question, bool interactive, const ConsoleStreams& streams = {});

// AskUserQuestion: {"questions":[{"question","options":[...]}]} to the compact
// JSON object of answers keyed by question text; "" when the input does not
// parse, has no questions member, or input ends before the last answer.
std::string console_ask_user(const std::string& questions_json, const ConsoleStreams& streams = {});

// Plan approval: true exactly for the line "y", "Y" or "yes" as read.
bool console_approve_plan(const std::string& plan, const ConsoleStreams& streams = {});

// The terminal's canvas surface: the canvas's title and full Markdown text
// between two marker lines, printed in one piece.
void console_show_canvas(const std::string& markdown, const std::string& title, const ConsoleStreams& streams = {});

// MCP elicitation: {"action":"accept","content":{"value":line}} or
// {"action":"cancel"} at end of input.
std::string console_elicit(const std::string& params_json, const ConsoleStreams& streams = {});

// A line typed at the console while a run was going on is meant for the
// REPL, not for a question that comes up after it was typed: each question
// first sets the whole lines already typed aside (and drops a line not yet
// ended with Enter), so only what is typed after the question appeared
// answers it. The REPL takes the lines set aside, oldest first, before it
// reads the console again.
std::optional<std::string> take_typed_ahead_line();

// Reads one line without its line feed; nothing at end of input, on error,
// or (standard input at a console) when Ctrl-C is pressed before the line is
// complete, whichever thread reads.
std::optional<std::string> read_console_line(std::FILE* in);

}  // namespace vesko::run_modes

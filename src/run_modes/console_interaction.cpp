#include "run_modes/console_interaction.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/console_notes.hpp"
#include "cli/interrupt.hpp"
#include "os/console.hpp"
#include "os/thread.hpp"

namespace vesko::run_modes {

std::mutex& console_prompt_mutex() {
    static std::mutex m;
    return m;
}

namespace {

// The calls whose line the front end has printed, newest last; a call's id
// leaves when its dispatch ends (or when the list grows past its bound,
// for calls that were shown and never dispatched).
struct ShownCalls {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::string> ids;
};

ShownCalls& shown_calls() {
    static ShownCalls calls;
    return calls;
}

constexpr std::size_t kShownCallsBound = 256;
constexpr auto kWaitForCallLine = std::chrono::milliseconds(2000);

// The call the current thread dispatches for the session; empty elsewhere.
struct CallIdTag;
std::string& current_call_id() { return vesko::os::thread_object<std::string, CallIdTag>(); }

// Waits until the current thread's call is shown, then takes the prompt mutex.
std::unique_lock<std::mutex> lock_console_for_question() {
    if (!current_call_id().empty()) {
        ShownCalls& calls = shown_calls();
        std::unique_lock<std::mutex> lock(calls.mutex);
        calls.changed.wait_for(lock, kWaitForCallLine, [&calls] {
            return std::find(calls.ids.begin(), calls.ids.end(), current_call_id()) != calls.ids.end();
        });
    }
    return std::unique_lock<std::mutex>(console_prompt_mutex());
}

}  // namespace

ToolCallOnConsole::ToolCallOnConsole(std::string tool_use_id) : id_(std::move(tool_use_id)) {
    current_call_id() = id_;
}

ToolCallOnConsole::~ToolCallOnConsole() {
    current_call_id().clear();
    ShownCalls& calls = shown_calls();
    std::lock_guard<std::mutex> lock(calls.mutex);
    const auto it = std::find(calls.ids.begin(), calls.ids.end(), id_);
    if (it != calls.ids.end()) calls.ids.erase(it);
}

void mark_tool_call_shown(const std::string& tool_use_id) {
    if (tool_use_id.empty()) return;
    ShownCalls& calls = shown_calls();
    {
        std::lock_guard<std::mutex> lock(calls.mutex);
        calls.ids.push_back(tool_use_id);
        if (calls.ids.size() > kShownCallsBound) calls.ids.pop_front();
    }
    calls.changed.notify_all();
}

bool stdin_is_console() { return vesko::os::is_console(0); }

std::optional<std::string> read_console_line(std::FILE* in) {
    // An end of input seen by the previous read (a last line handed over with
    // Ctrl-D instead of Enter) ends this one too, rather than waiting at the
    // terminal for yet another Ctrl-D.
    if (std::feof(in)) return std::nullopt;
    // A question is asked on a tool thread, where Ctrl-C does not break the
    // read: at a console, wait for the answer and the interrupt together, so
    // an interrupted turn never leaves a reader behind on the terminal.
    if (in == stdin && stdin_is_console() &&
        vesko::os::wait_for_input(0, vesko::cli::interrupt_flag()) == vesko::os::InputWait::interrupted) {
        return std::nullopt;
    }
    std::string line;
    for (;;) {
        const int c = std::fgetc(in);
        if (c == EOF) {
            if (std::ferror(in) && errno == EINTR) {
                // An interrupt ends the question like end of input.
                std::clearerr(in);
                return std::nullopt;
            }
            if (line.empty()) return std::nullopt;
            return line;
        }
        if (c == '\n') return line;
        line.push_back(static_cast<char>(c));
    }
}

namespace {

std::mutex& type_ahead_mutex() {
    static std::mutex m;
    return m;
}

std::deque<std::string>& type_ahead() {
    static std::deque<std::string> lines;
    return lines;
}

// Called at the start of a question, before it is printed.
void set_aside_type_ahead(std::FILE* in) {
    // Only a terminal in line mode (one with a line limit) hands over whole
    // lines alone, so reading what is ready never waits for a line's end.
    if (in != stdin || vesko::os::terminal_line_limit(0) == 0) return;
    std::vector<std::string> lines;
    while (!std::feof(in) && !std::ferror(in) && vesko::os::input_ready(0)) {
        std::string line;
        int c = 0;
        while ((c = std::fgetc(in)) != EOF && c != '\n') line.push_back(static_cast<char>(c));
        if (c == EOF && std::ferror(in)) std::clearerr(in);
        if (c == EOF && line.empty()) break;
        lines.push_back(std::move(line));
    }
    vesko::os::discard_typed_input(0);
    if (lines.empty()) return;
    std::lock_guard<std::mutex> lock(type_ahead_mutex());
    for (auto& line : lines) type_ahead().push_back(std::move(line));
}

// Text of the model or of a server as the questions print it: control
// characters in caret form, so it cannot move the cursor, retitle the
// terminal or write its clipboard.
std::string shown(std::string_view text) { return vesko::cli::visible_controls(text); }

// The answer to a question at the console. Ctrl-D there answers "no" and
// nothing more: the end-of-input mark it leaves on the stream is cleared, so
// the REPL still reads the next prompt typed after it.
std::optional<std::string> read_answer_line(std::FILE* in) {
    auto line = read_console_line(in);
    if (in == stdin && stdin_is_console() && std::feof(in)) std::clearerr(in);
    return line;
}

}  // namespace

std::optional<std::string> take_typed_ahead_line() {
    std::lock_guard<std::mutex> lock(type_ahead_mutex());
    if (type_ahead().empty()) return std::nullopt;
    std::string line = std::move(type_ahead().front());
    type_ahead().pop_front();
    return line;
}

bool console_confirm(const ApprovalQuestion& q, bool interactive, const ConsoleStreams& s) {
    if (!interactive) return false;
    const auto lock = lock_console_for_question();
    set_aside_type_ahead(s.in);
    // The summary shows the model's arguments (a command, a path): escape
    // sequences in them would be able to erase or rewrite the question the
    // user answers, so every control character is shown in caret form.
    std::fprintf(s.out, "\n[vesko] approve %s?\n", shown(q.summary).c_str());
    if (!q.agent_label.empty()) std::fprintf(s.out, "  requested by sub-agent %s\n", shown(q.agent_label).c_str());
    if (!q.reason.empty()) std::fprintf(s.out, "  reason: %s\n", shown(q.reason).c_str());
    if (q.warning && !q.warning->empty()) std::fprintf(s.out, "  WARNING: %s\n", shown(*q.warning).c_str());
    std::fputs("[y/N] ", s.out);
    std::fflush(s.out);
    auto line = read_answer_line(s.in);
    if (!line) return false;
    while (!line->empty() && (line->back() == '\r' || line->back() == ' ')) line->pop_back();
    return *line == "y" || *line == "Y" || *line == "yes";
}

std::string console_ask_user(const std::string& questions_json, const ConsoleStreams& s) {
    const auto input = nlohmann::json::parse(questions_json, nullptr, false);
    if (!input.is_object() || !input.contains("questions") || !input["questions"].is_array()) return {};
    const auto lock = lock_console_for_question();
    set_aside_type_ahead(s.in);
    nlohmann::json answers = nlohmann::json::object();
    for (const auto& q : input["questions"]) {
        std::string question = "Question";
        if (q.is_object() && q.contains("question") && q["question"].is_string()) question = q["question"];
        std::vector<std::string> labels;
        if (q.is_object() && q.contains("options") && q["options"].is_array()) {
            for (const auto& o : q["options"]) {
                if (o.is_string()) labels.push_back(o.get<std::string>());
                else if (o.is_object() && o.contains("label") && o["label"].is_string()) labels.push_back(o["label"]);
                else labels.emplace_back();
            }
        }
        std::fprintf(s.out, "\n%s\n", shown(question).c_str());
        for (std::size_t i = 0; i < labels.size(); ++i) {
            std::fprintf(s.out, "  %zu) %s\n", i + 1, shown(labels[i]).c_str());
        }
        std::fputs("> ", s.out);
        std::fflush(s.out);
        auto line = read_answer_line(s.in);
        if (!line) return {};
        std::string answer = *line;
        char* end = nullptr;
        const long n = std::strtol(line->c_str(), &end, 10);
        if (end != line->c_str() && n >= 1 && static_cast<std::size_t>(n) <= labels.size()) answer = labels[n - 1];
        answers[question] = answer;
    }
    return answers.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool console_approve_plan(const std::string& plan, const ConsoleStreams& s) {
    const auto lock = lock_console_for_question();
    set_aside_type_ahead(s.in);
    std::fprintf(s.out, "\n--- Agent plan ---\n%s\n--- Approve? [y/N] ", shown(plan).c_str());
    std::fflush(s.out);
    auto line = read_answer_line(s.in);
    return line && (*line == "y" || *line == "Y" || *line == "yes");
}

void console_show_canvas(const std::string& markdown, const std::string& title, const ConsoleStreams& s) {
    const std::string text =
        "\n--- Canvas: " + shown(title) + " ---\n" + shown(markdown) + "\n--- end of canvas ---\n";
    std::lock_guard<std::mutex> lock(console_prompt_mutex());
    std::fwrite(text.data(), 1, text.size(), s.out);
    std::fflush(s.out);
}

std::string console_elicit(const std::string& params_json, const ConsoleStreams& s) {
    const auto params = nlohmann::json::parse(params_json, nullptr, false);
    std::string message = "Input";
    if (params.is_object() && params.contains("message") && params["message"].is_string()) message = params["message"];
    const auto lock = lock_console_for_question();
    set_aside_type_ahead(s.in);
    std::fprintf(s.out, "\n[MCP] %s\n> ", shown(message).c_str());
    std::fflush(s.out);
    auto line = read_answer_line(s.in);
    nlohmann::json reply;
    if (line) {
        reply = {{"action", "accept"}, {"content", {{"value", *line}}}};
    } else {
        reply = {{"action", "cancel"}};
    }
    return reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace vesko::run_modes

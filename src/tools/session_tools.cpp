/*
 * Handles the session-level tools on a ToolDispatcher. Plan mode saves the run mode and workflow
 * on entry and restores them only after the front end's approve_plan accepts a plan, which is then
 * written to disk and shown on a canvas. AskUserQuestion checks the questions before handing the
 * raw input to ask_user. EnterWorktree checks for a git repository and runs git worktree add
 * before moving root and shell_cwd, and ExitWorktree moves them back from main_root. Every
 * tool_error return here happens before the handler changes any dispatcher state.
 */
#include "tools/session_tools.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <random>
#include <system_error>

#include "agent/tool_dispatcher.hpp"
#include "agent/tool_handlers.hpp"
#include "artifacts/canvas.hpp"
#include "base/path_text.hpp"
#include "base/text.hpp"
#include "diagnostics/trace.hpp"
#include "platform/fs.hpp"
#include "platform/subprocess.hpp"
#include "platform/tool_dispatch.hpp"
#include "tools/lsp_tool.hpp"
#include "tools/powershell_tool.hpp"
#include "tools/web_search.hpp"

namespace vesko_agent {
namespace {

namespace stdfs = std::filesystem;
using json = nlohmann::json;
using vesko::query::ToolResult;

// The title is cut to 120 bytes on a UTF-8 boundary, the slug to 40 characters and a worktree name
// to 64 bytes; git's repository check may take 15 s and worktree add 60 s.
constexpr std::size_t kPlanTitleBytes = 120;
constexpr std::size_t kPlanSlugChars = 40;
constexpr std::size_t kWorktreeNameBytes = 64;
constexpr std::uint32_t kGitCheckMs = 15000;
constexpr std::uint32_t kGitAddMs = 60000;

// Parses without exceptions: bad JSON yields a discarded value, which is not an object, so the
// callers' is_object checks catch it.
json parse_quietly(std::string_view text) { return json::parse(text.begin(), text.end(), nullptr, false); }

// True for an empty line or one of only spaces, tabs and '#', such as a bare "##" heading marker.
bool is_blank_or_hashes(std::string_view line) {
    return line.find_first_not_of(" \t#") == std::string_view::npos;
}

// Saves the approved plan under .vesko/plans of the root; the path, or empty
// when the file could not be written.
std::string save_plan(const stdfs::path& root, const std::string& slug, std::string_view plan) {
    std::error_code ec;
    const stdfs::path dir = root / ".vesko" / "plans";
    // A failure here is ignored; write_atomic then fails and the empty result reports it.
    stdfs::create_directories(dir, ec);
    // Seconds since the epoch lead the file name, so saved plans sort by approval time.
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const stdfs::path file = dir / vesko::utf8_path(std::to_string(seconds) + "-" + slug + ".md");
    // Replaced atomically: a reader never sees half a plan.
    if (!vesko::fs::write_atomic(vesko::path_utf8(file), plan)) return {};
    return vesko::path_utf8(file);
}

// The approved plan as a new canvas of the session, shown on the attached
// canvas display; only when one is attached. A failure never blocks the approval.
void show_plan_canvas(ToolDispatcher& d, const std::string& plan, const std::string& title) {
    // show_canvas_ref is preferred because it also gets the canvas's relative path; with neither
    // attached, no canvas file is written.
    if (!d.show_canvas_ref && !d.show_canvas) return;
    try {
        const auto canvas = vesko::artifacts::write_canvas(d.state_root(), title, plan,
                                                           vesko::artifacts::CanvasWriteMode::replace, "",
                                                           std::nullopt);
        if (d.show_canvas_ref) {
            d.show_canvas_ref(plan, title, canvas.relative_path);
        } else {
            d.show_canvas(plan, title);
        }
        if (vesko::trace::enabled(2)) vesko::trace::log(2, "canvas", "ExitPlanMode opened plan canvas");
    } catch (const std::exception& e) {
        if (vesko::trace::enabled(3)) vesko::trace::log(3, "canvas", std::string("ExitPlanMode canvas failed: ") + e.what());
    }
}

std::string generated_worktree_name() {
    std::random_device device;
    char buf[16];
    // "zr-" and eight hex digits of one random value; the 11 characters fit the 16-byte buffer and
    // pass is_valid_worktree_name.
    std::snprintf(buf, sizeof buf, "zr-%08x", static_cast<unsigned>(device()));
    return buf;
}

// Strings are shown bare; numbers, arrays and objects as their JSON text.
std::string answer_value_text(const json& v) {
    return v.is_string() ? v.get<std::string>() : vesko::text::safe_json_dump(v);
}

}  // namespace

// Takes the first line that is not blank or only '#'. With "## Add cache layer\r" the title is
// "Add cache layer" and the slug is "Add-cache-layer": case is kept and the CR is dropped as a
// non-alphanumeric.
PlanTitle plan_title_and_slug(std::string_view plan) {
    PlanTitle out;
    std::size_t pos = 0;
    // The <= lets the text after the last LF be examined; an empty plan is one blank line, giving
    // title "Plan" and slug "plan".
    while (pos <= plan.size()) {
        std::size_t eol = plan.find('\n', pos);
        if (eol == std::string_view::npos) eol = plan.size();
        const std::string_view line = plan.substr(pos, eol - pos);
        pos = eol + 1;
        if (is_blank_or_hashes(line)) {
            // Stops after the last line, where pos already points past the end.
            if (eol == plan.size()) break;
            continue;
        }
        // The line is not blank here, so find_first_not_of cannot be npos.
        const std::string_view text = line.substr(line.find_first_not_of(" \t#"));
        std::string_view title = text;
        while (!title.empty() && (title.back() == ' ' || title.back() == '\t' || title.back() == '\r')) {
            title.remove_suffix(1);
        }
        out.title = std::string(vesko::text::utf8_prefix(title, kPlanTitleBytes));
        // The slug is built from the untrimmed text: spaces, '-' and '_' become '-', while other
        // punctuation and non-ASCII bytes vanish, so "v2 _ fix!" gives "v2---fix".
        for (char c : text) {
            if (out.slug.size() >= kPlanSlugChars) break;
            const unsigned char u = static_cast<unsigned char>(c);
            if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9')) {
                out.slug.push_back(c);
            } else if (c == ' ' || c == '-' || c == '_') {
                out.slug.push_back('-');
            }
        }
        while (!out.slug.empty() && out.slug.back() == '-') out.slug.pop_back();
        break;
    }
    if (out.slug.empty()) out.slug = "plan";
    return out;
}

ToolResult handle_enter_plan_mode(ToolDispatcher& d) {
    // A second call returns early so the saved run mode and workflow are not overwritten with the
    // read-only ones.
    if (d.in_plan_mode) {
        return tool_ok("Already in plan mode (read-only). Present your plan and call ExitPlanMode when ready.");
    }
    // Saved before switching; ExitPlanMode restores exactly these.
    d.saved_run_mode = d.run_mode;
    d.saved_workflow = d.workflow;
    d.workflow = 2;
    d.run_mode = vesko::settings::RunMode::readonly;
    d.in_plan_mode = true;
    return tool_ok(
        "Entered plan mode \xE2\x80\x94 the session is now READ-ONLY (no writes / edits / commands). Research the "
        "codebase and design your approach, then call ExitPlanMode with the plan to get approval and resume normal "
        "operation.");
}

ToolResult handle_exit_plan_mode(ToolDispatcher& d, std::string_view input_text) {
    const json input = parse_quietly(input_text);
    if (!input.is_object()) return tool_error("ExitPlanMode: input is not a JSON object");
    const auto plan_it = input.find("plan");
    if (plan_it == input.end() || !plan_it->is_string()) return tool_error("ExitPlanMode: missing or non-string `plan`");
    if (!d.approve_plan) return tool_error("ExitPlanMode: no plan approval handler attached");
    const std::string& plan = plan_it->get_ref<const std::string&>();
    // The approval callable blocks for the user; a rejection returns before any state changes, so
    // plan mode stays on.
    if (!d.approve_plan(plan)) return tool_error("ExitPlanMode: plan rejected by user");

    d.plan_path.clear();
    const PlanTitle title = plan_title_and_slug(plan);
    // plan_path holds only this plan's file, or empty when saving failed.
    d.plan_path = save_plan(d.root, title.slug, plan);
    // The canvas is shown before the mode is restored; its failures are only traced.
    show_plan_canvas(d, plan, title.title);
    // Approval outside plan mode still saves and shows the plan but leaves run mode and workflow
    // alone.
    if (d.in_plan_mode) {
        d.run_mode = d.saved_run_mode;
        d.workflow = d.saved_workflow;
        d.in_plan_mode = false;
    }
    std::string reply = "Plan approved. Plan mode exited; normal (writable) operation resumed. You may begin implementing.";
    if (!d.plan_path.empty()) reply += "\n(plan saved to " + d.plan_path + ")";
    return tool_ok(reply);
}

ToolResult handle_ask_user_question(ToolDispatcher& d, std::string_view input_text) {
    const json input = parse_quietly(input_text);
    if (!input.is_object()) return tool_error("AskUserQuestion: input is not a JSON object");
    const auto questions = input.find("questions");
    // Rejected before asking: a missing, non-array or empty `questions`, then more than four of
    // them.
    if (questions == input.end() || !questions->is_array() || questions->empty()) {
        return tool_error("AskUserQuestion: `questions` must be a non-empty array");
    }
    if (questions->size() > 4) return tool_error("AskUserQuestion: at most 4 questions allowed");
    if (!d.ask_user) return tool_error("AskUserQuestion: no interactive front-end (requires the TUI)");
    // The front end gets the whole input text, not just `questions`, and its empty reply means a
    // cancel.
    const std::string answer = d.ask_user(std::string(input_text));
    if (answer.empty()) return tool_error("AskUserQuestion: cancelled by user");
    std::string reply = "User answered your questions:\n";
    const json answers = parse_quietly(answer);
    // A JSON object reply becomes one line per question: {"Which db?":"sqlite"} gives "- Which
    // db?: sqlite". Any other reply is appended verbatim.
    if (answers.is_object()) {
        for (const auto& [question, value] : answers.items()) {
            reply += "- " + question + ": " + answer_value_text(value) + "\n";
        }
    } else {
        reply += answer;
    }
    return tool_ok(reply);
}

bool is_valid_worktree_name(std::string_view name) {
    // Checks the length, then the character set, then the ends, then each '/'-separated segment:
    // "feat/x" passes, while "a//b" and "x/../y" fail on a segment.
    if (name.empty() || name.size() > kWorktreeNameBytes) return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == '-' || c == '/';
        if (!ok) return false;
    }
    if (name.front() == '/' || name.back() == '/') return false;
    std::size_t pos = 0;
    // Same walk as plan_title_and_slug: the <= visits the final segment, after which pos is size +
    // 1.
    while (pos <= name.size()) {
        std::size_t slash = name.find('/', pos);
        if (slash == std::string_view::npos) slash = name.size();
        const std::string_view segment = name.substr(pos, slash - pos);
        if (segment.empty() || segment == "." || segment == "..") return false;
        pos = slash + 1;
    }
    return true;
}

ToolResult handle_enter_worktree(ToolDispatcher& d, const json& input) {
    if (d.in_worktree) return tool_error("EnterWorktree: already in a worktree session (call ExitWorktree first).");
    std::string name;
    // A non-object input, or a missing or non-string name, falls back to a generated name.
    const auto name_it = input.is_object() ? input.find("name") : input.end();
    if (input.is_object() && name_it != input.end() && name_it->is_string()) {
        name = name_it->get<std::string>();
        if (!is_valid_worktree_name(name)) {
            return tool_error("EnterWorktree: invalid name \"" + name +
                              "\" \xE2\x80\x94 segments may use only letters, digits, '.', '_', '-' and '/'; max 64 "
                              "chars; no empty, '.' or '..' segments.");
        }
    } else {
        name = generated_worktree_name();
    }

    const std::string root = vesko::path_utf8(d.root);
    vesko::subprocess::Options check;
    // Runs git in the root without a shell; a spawn failure, a time-out or a non-zero exit all
    // count as no repository.
    check.argv = {"git", "-C", root, "rev-parse", "--is-inside-work-tree"};
    check.timeout_ms = kGitCheckMs;
    auto checked = vesko::subprocess::run(check);
    if (!checked || checked->timed_out || checked->exit_code != 0) {
        return tool_error("EnterWorktree: \"" + root + "\" is not a git repository (git worktree needs one).");
    }

    const stdfs::path path = d.root / ".vesko" / "worktrees" / vesko::utf8_path(name);
    std::error_code ec;
    // Creates the parents for a nested name such as "a/b"; an error here is left for git worktree
    // add to report.
    stdfs::create_directories(path.parent_path(), ec);
    vesko::subprocess::Options add;
    // The worktree name is also the new branch name, so git refuses when that branch already
    // exists.
    add.argv = {"git", "-C", root, "worktree", "add", "-b", name, vesko::path_utf8(path)};
    add.timeout_ms = kGitAddMs;
    auto added = vesko::subprocess::run(add);
    if (!added) return tool_error("EnterWorktree: failed to spawn git.");
    if (added->timed_out || added->exit_code != 0) {
        // stderr is preferred for the message; stdout is used when stderr is empty.
        return tool_error("EnterWorktree: `git worktree add` failed: " +
                          (added->err.empty() ? added->out : added->err));
    }

    // The session moves only after git succeeded; main_root keeps the checkout that ExitWorktree
    // returns to.
    d.main_root = d.root;
    d.root = path;
    d.shell_cwd = vesko::path_utf8(path);
    d.in_worktree = true;
    d.worktree_name = name;
    json reply = json::object();
    reply["message"] = "Created worktree at " + vesko::path_utf8(path) + " on branch " + name +
                       ". The session is now working in the worktree; file edits and commands are isolated here. "
                       "Call ExitWorktree to switch back to the main checkout.";
    reply["worktreeBranch"] = name;
    reply["worktreePath"] = vesko::path_utf8(path);
    // The reply is JSON text carrying the message, the branch and the path.
    return tool_ok(vesko::text::safe_json_dump(reply));
}

ToolResult handle_exit_worktree(ToolDispatcher& d) {
    if (!d.in_worktree) return tool_error("ExitWorktree: not in a worktree session.");
    const std::string worktree = vesko::path_utf8(d.root);
    d.root = d.main_root;
    d.shell_cwd = vesko::path_utf8(d.root);
    d.in_worktree = false;
    // The name is moved out and then cleared, since a moved-from string has no guaranteed content.
    const std::string branch = std::move(d.worktree_name);
    d.worktree_name.clear();
    json reply = json::object();
    reply["message"] = "Left worktree " + worktree + " (branch " + branch + "). Back in the main checkout at " +
                       vesko::path_utf8(d.root) +
                       ". The worktree and branch were left in place for review / merge / `git worktree remove`.";
    return tool_ok(vesko::text::safe_json_dump(reply));
}

// Each entry adapts the dispatcher's call to its handler: the plan and question tools take the raw
// input text, and EnterWorktree takes the parsed input.
void register_session_tools(ToolHandlerTable& table) {
    table.add("EnterPlanMode", [](ToolDispatcher& d, const ToolCall&) { return handle_enter_plan_mode(d); });
    table.add("ExitPlanMode", [](ToolDispatcher& d, const ToolCall& c) { return handle_exit_plan_mode(d, c.input_text); });
    table.add("AskUserQuestion",
              [](ToolDispatcher& d, const ToolCall& c) { return handle_ask_user_question(d, c.input_text); });
    table.add("EnterWorktree", [](ToolDispatcher& d, const ToolCall& c) { return handle_enter_worktree(d, c.input); });
    table.add("ExitWorktree", [](ToolDispatcher& d, const ToolCall&) { return handle_exit_worktree(d); });
    table.add("PowerShell", [](ToolDispatcher& d, const ToolCall& c) { return handle_powershell_call(d, c); });
    table.add("WebSearch", [](ToolDispatcher& d, const ToolCall& c) { return handle_web_search(d, c.input_text); });
    table.add("LSP", [](ToolDispatcher& d, const ToolCall& c) { return handle_lsp_call(d, c); });
}

}  // namespace vesko_agent

/*
 * Runs every tool call through a fixed pipeline. dispatch applies the runaway guard and trajectory
 * recording around dispatch_traced. dispatch_traced adds a trace span, events and a
 * resource-ledger entry around dispatch_impl. dispatch_impl does the checks, the hooks,
 * idempotency and the handler call, in that order. State shared across concurrent calls is guarded
 * by its own lock: tool_lock serialises tools that are not parallel-safe, and separate mutexes
 * cover the guard, the counters and the idempotency ledger. Free helpers below publish telemetry
 * events and detect plan files, whose text is auto-rendered to a canvas after a write.
 */
#include "agent/tool_dispatcher.hpp"

#include <chrono>
#include <cstdio>
#include <exception>
#include <mutex>
#include <shared_mutex>

#include <nlohmann/json.hpp>

#include "agent/multimodal.hpp"
#include "agent/tool_catalog.hpp"
#include "artifacts/canvas.hpp"

#include "diagnostics/span.hpp"
#include "diagnostics/telemetry.hpp"
#include "diagnostics/trace.hpp"
#include "diagnostics/trace_context.hpp"
#include "base/crypto.hpp"
#include "base/path_text.hpp"
#include "platform/executable_search.hpp"
#include "platform/fs.hpp"
#include "platform/idempotency.hpp"
#include "platform/resource_ledger.hpp"
#include "base/text.hpp"
#include "query/cancellation_token.hpp"
#include "query/features.hpp"
#include "query/run_budget.hpp"

namespace vesko_agent {

using nlohmann::json;
using vesko::query::ToolResult;

namespace {

// Results larger than this many bytes (64 KiB) go to offload_output in finish_output: a
// 70,000-byte result is offloaded, while a 65,536-byte one stays inline.
constexpr std::size_t kInlineThreshold = 65536;
// Preview size passed to offload_output together with the inline threshold.
constexpr std::size_t kPreviewBytes = 4096;
// An input member that, when present as boolean true, makes dispatch_impl refuse the call without
// running any handler.
constexpr std::string_view kTruncatedMarker = "__vesko_arg_truncated__";

// Monotonic milliseconds used for trajectory latency and runaway-guard timing; steady_clock is not
// moved by wall-clock adjustments.
std::int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Agent tools get no resource-ledger entry in dispatch_traced, and their output is never offloaded
// in finish_output.
bool is_agent_tool(std::string_view name) {
    return name == "agent" || name == "agent_batch" || name == "agent_list" || name == "agent_status" ||
           name == "agent_join" || name == "agent_kill" || name == "agent_rerun";
}

// Only these exact names go through the idempotency claim in dispatch_impl; every other tool runs
// each time it is called.
bool is_side_effecting(std::string_view name) {
    return name == "write_file" || name == "edit_file" || name == "render_canvas" || name == "NotebookEdit" ||
           name == "document_generate" || name == "document_to_pdf";
}

// Builds the per-dispatcher run id: 8 bytes from /dev/urandom plus the steady-clock count, hashed
// with SHA-256, then the first 16 hex characters. When the device cannot be opened or read in
// full, the clock count still varies the hashed material.
std::string random_hex_id() {
    unsigned char bytes[8] = {};
    std::FILE* f = std::fopen("/dev/urandom", "rb");
    if (f != nullptr) {
        if (std::fread(bytes, 1, sizeof bytes, f) != sizeof bytes) {
            // fall through with what the clock gives
        }
        std::fclose(f);
    }
    std::string raw(reinterpret_cast<const char*>(bytes), sizeof bytes);
    raw += std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    return vesko::crypto::to_hex(vesko::crypto::sha256(raw)).substr(0, 16);
}

// Resource detail for shell tools only: a UTF-8-safe prefix of at most 200 bytes of the input's
// string "command". Other tools, input that is not an object, or a command that is not a string
// give "".
std::string command_detail(std::string_view name, std::string_view input) {
    if (name != "bash" && name != "PowerShell") return {};
    const json v = vesko::text::parse_json_object(input);
    const auto it = v.find("command");
    if (it == v.end() || !it->is_string()) return {};
    return std::string(vesko::text::utf8_prefix(it->get_ref<const std::string&>(), 200));
}

// The refusal of a tool whose gate flag is off, or nothing.
std::optional<std::string> gate_refusal(const ToolDispatcher& d, std::string_view name) {
    // Each row pairs a tool name with a pointer to a bool member of ToolDispatcher; d.*g.flag
    // reads that flag on the given dispatcher.
    struct Gate {
        std::string_view tool;
        bool ToolDispatcher::*flag;
        std::string_view refusal;
    };
    static const Gate kGates[] = {
        {"bash", &ToolDispatcher::shell_tools_enabled, "bash: tool disabled by --no-bash"},
        {"PowerShell", &ToolDispatcher::shell_tools_enabled, "PowerShell: tool disabled by --no-bash"},
        {"agent", &ToolDispatcher::agent_tools_enabled, "agent: tool not enabled"},
        {"agent_status", &ToolDispatcher::agent_tools_enabled, "agent_status: tool not enabled"},
        {"agent_kill", &ToolDispatcher::agent_tools_enabled, "agent_kill: tool not enabled"},
        {"agent_list", &ToolDispatcher::agent_tools_enabled, "agent_list: tool not enabled"},
        {"agent_join", &ToolDispatcher::agent_tools_enabled, "agent_join: tool not enabled"},
        {"agent_batch", &ToolDispatcher::agent_tools_enabled, "agent_batch: tool not enabled"},
        {"render_canvas", &ToolDispatcher::canvas_enabled, "render_canvas: tool not enabled"},
        {"WebSearch", &ToolDispatcher::web_search_enabled, "WebSearch: tool not enabled"},
        {"AskUserQuestion", &ToolDispatcher::ask_user_enabled, "AskUserQuestion: tool not enabled"},
        {"ExitPlanMode", &ToolDispatcher::plan_mode_tools_enabled, "ExitPlanMode: tool not enabled"},
        {"EnterPlanMode", &ToolDispatcher::plan_mode_tools_enabled, "EnterPlanMode: tool not enabled"},
        {"EnterWorktree", &ToolDispatcher::worktree_tools_enabled, "EnterWorktree: tool not enabled"},
        {"ExitWorktree", &ToolDispatcher::worktree_tools_enabled, "ExitWorktree: tool not enabled"},
        {"LSP", &ToolDispatcher::lsp_enabled, "LSP: tool not enabled"},
        {"SlashCommand", &ToolDispatcher::slash_command_enabled, "SlashCommand: tool disabled"},
        {"Skill", &ToolDispatcher::skill_enabled, "Skill: tool not enabled"},
    };
    // The first matching row decides. A listed tool is refused only when its flag is false, and an
    // unlisted tool is never refused here. For example, "bash" with shell_tools_enabled false
    // gives "bash: tool disabled by --no-bash".
    for (const Gate& g : kGates) {
        if (g.tool == name) {
            if (d.*g.flag) return std::nullopt;
            return std::string(g.refusal);
        }
    }
    return std::nullopt;
}

// Backslashes become slashes before the last component is taken, so "a\\b/c.md" gives "c.md". A
// path with no separator is returned whole, and one ending in a separator gives "".
std::string base_name_of(std::string_view path) {
    std::string p(path);
    for (char& c : p) {
        if (c == '\\') c = '/';
    }
    const std::size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

}  // namespace

// ---- State -------------------------------------------------------------

ToolDispatcher::ToolDispatcher()
    : idempotency(std::make_shared<vesko::idempotency::Ledger>()),
      recovery(vesko::recovery::policy_from_env()),
      tool_lock(std::make_unique<std::shared_mutex>()),
      denials_mutex(std::make_unique<std::mutex>()),
      live_rules(std::make_shared<LiveRuleStore>()),
      rules_mutex(std::make_unique<std::mutex>()),
      guard_mutex(std::make_unique<std::mutex>()),
      counters_mutex(std::make_unique<std::mutex>()),
      idempotency_run_id(random_hex_id()) {
    // Caps the container's average load at one element per bucket, so it rehashes as soon as it
    // holds more elements than buckets.
    read_state.max_load_factor(1.0f);
    // PowerShell counts as available when either pwsh or powershell is found on PATH at
    // construction; this is not checked again later.
    const std::string path = vesko::subprocess::getenv_utf8("PATH");
    powershell_available = !vesko::subprocess::find_executable("pwsh", path).empty() ||
                           !vesko::subprocess::find_executable("powershell", path).empty();
}

ToolDispatcher::~ToolDispatcher() = default;

// Per-session state goes under the session directory when one is set, otherwise under the project
// root.
std::filesystem::path ToolDispatcher::state_root() const { return session_dir.empty() ? root : session_dir; }

vesko::settings::RunModeInfo ToolDispatcher::current_run_mode() const {
    using vesko::settings::RunMode;
    using vesko::settings::RunModeInfo;
    // Any number outside 0..4 is treated as ask; for example, a raw value of 7 yields
    // RunMode::ask.
    const std::int32_t raw = static_cast<std::int32_t>(run_mode);
    const RunMode mode = raw < 0 || raw > 4 ? RunMode::ask : run_mode;
    // The name keeps the dont-ask form, which the number alone cannot tell
    // from ask; a name of another mode, or none, gives the number's mode.
    if (const auto named = vesko::settings::find_run_mode(run_mode_name); named && named->mode == mode) return *named;
    // The fallback built from the number's mode and its standard name.
    return RunModeInfo(mode, true, vesko::settings::run_mode_name(mode));
}

// Called only for successful results in dispatch_traced. The mutex is needed because parallel-safe
// tools run concurrently under the shared tool lock.
void ToolDispatcher::count_tool_success(std::string_view tool) {
    std::lock_guard<std::mutex> lock(*counters_mutex);
    ++tool_success_counts[std::string(tool)];
}

// The returned callable captures this, so it must not be used after the dispatcher is destroyed.
ToolExecutor ToolDispatcher::executor() {
    return [this](std::string_view name, std::string_view input, std::string_view id) {
        return dispatch(name, input, id);
    };
}

// Cancellation is checked before the budget. nullopt means the call may go on. dispatch_impl calls
// this twice, before and after the permission and hook steps.
std::optional<ToolResult> ToolDispatcher::check_run_budget(std::string_view name) const {
    if (cancel_token && cancel_token->is_cancelled()) {
        return tool_error(std::string(name) + ": run cancelled: " + cancel_token->reason());
    }
    if (run_budget && run_budget->exhausted(vesko::runtime::unix_now_ms())) {
        return tool_error(std::string(name) + ": run budget exhausted");
    }
    return std::nullopt;
}

// ---- dispatch: trajectory recording and the runaway guard -----------------

std::optional<ToolResult> ToolDispatcher::dispatch(std::string_view name, std::string_view input,
                                                   std::string_view tool_use_id) {
    // Once the guard has halted, nothing runs any more: the call is refused
    // before any handler, so no write or command happens behind a result that
    // says the session is halted.
    if (runaway_guard_enabled) {
        // Taken before any tool lock, because concurrent calls reach this point at the same time.
        std::lock_guard<std::mutex> lock(*guard_mutex);
        if (runaway_guard.halted) {
            // The guard is still asked, with empty output and no error, only to obtain the halt
            // message. The result is marked halt so the caller stops.
            const auto v = runaway_guard.check(name, input, "", false, steady_ms());
            ToolResult r = tool_error(runaway_halt_text(v.message));
            r.halt = true;
            return r;
        }
    }
    // Recording needs all three: a trajectory id, a recorder callback, and the trajectory feature
    // flag.
    const bool recording = !trajectory_id.empty() && record_trajectory_step &&
                           vesko::features::is_enabled(vesko::features::table(), vesko::features::trajectory);
    // Fast path with no timing when neither recording nor the guard applies.
    if (!recording && !runaway_guard_enabled) return dispatch_traced(name, input, tool_use_id);

    const std::int64_t started = steady_ms();
    // The measured latency covers the whole traced pipeline, including permission prompts and
    // hooks.
    std::optional<ToolResult> result = dispatch_traced(name, input, tool_use_id);
    // A null result skips both recording and the guard check.
    if (!result) return result;
    if (recording) {
        TrajectoryObservation obs;
        obs.latency_ms = steady_ms() - started;
        obs.success = !result->is_error;
        obs.output_bytes = result->content.size();
        const std::string& c = result->content;
        // Takes the rest of the first "\nartifact: " line, whose length is 11. For example,
        // content "done\nartifact: a/b.txt\nmore" gives "a/b.txt".
        const std::size_t marker = c.size() >= 11 ? c.find("\nartifact: ") : std::string::npos;
        if (marker != std::string::npos) {
            const std::size_t from = marker + 11;
            const std::size_t to = c.find('\n', from);
            obs.artifact_ref = c.substr(from, to == std::string::npos ? std::string::npos : to - from);
        }
        // Text of up to 8192 bytes is kept whole after sanitising. Longer text is cut to a
        // UTF-8-safe 8192-byte prefix and marked truncated.
        if (c.size() <= 8192) {
            obs.text = vesko::text::sanitize_utf8(c).text;
        } else {
            obs.text = std::string(vesko::text::utf8_prefix(c, 8192));
            obs.truncated = true;
        }
        // The original input, not any hook rewrite, is recorded. Input that does not parse to an
        // object is recorded as {}.
        json in = vesko::text::parse_json_lenient(input);
        if (!in.is_object()) in = json::object();
        record_trajectory_step(trajectory_id, name, vesko::text::safe_json_dump(in), obs);
    }
    if (runaway_guard_enabled) {
        std::lock_guard<std::mutex> lock(*guard_mutex);
        // The guard sees every completed call. warn appends a note to the output. halt replaces
        // the content and sets halt, and because the guard stays halted, later calls are refused
        // at the top of dispatch.
        const auto v = runaway_guard.check(name, input, result->content, result->is_error, steady_ms());
        if (v.kind == RunawayGuard::Verdict::warn) {
            result->content += "\n\n[runaway-guard] " + v.message;
        } else if (v.kind == RunawayGuard::Verdict::halt) {
            result->content = runaway_halt_text(v.message);
            result->is_error = true;
            result->halt = true;
        }
    }
    return result;
}

// ---- dispatch_traced: span, trace lines, events, resource entry ------------

std::optional<ToolResult> ToolDispatcher::dispatch_traced(std::string_view name, std::string_view input,
                                                          std::string_view tool_use_id) {
    // Installs a copy of the current trace context carrying this tool_use_id for the rest of the
    // call, so nested spans and events carry the call id. run_id is kept for the resource entry.
    vesko::trace::TraceContext ctx = vesko::trace::current_context();
    ctx.tool_use_id = std::string(tool_use_id);
    const std::string run_id = ctx.run_id;
    vesko::trace::ContextScope scope(std::move(ctx));

    // Ended explicitly at the end of this method, after both the success and the exception paths.
    vesko::trace::Span span("tool.dispatch");
    span.set_attribute("tool.name", std::string(name));
    span.set_attribute("input.bytes", static_cast<std::uint64_t>(input.size()));
    if (vesko::trace::enabled(2)) {
        vesko::trace::log(2, "dispatch",
                          "-> " + std::string(name) + " id=" + std::string(tool_use_id) +
                              " in=" + std::to_string(input.size()) + "B");
    }
    // The event carries only the name and the input size, and is flagged redacted; the input text
    // is not sent.
    emit_event("tool_call_proposed", json{{"tool", name}, {"input_bytes", input.size()}, {"redacted", true}}, true,
               0, "info");

    std::string entry_id;
    // Shell tools are registered as processes, MCP tools as MCP links, and all others as plain
    // tools. The input size is booked as input usage straight away.
    if (resources && !is_agent_tool(name)) {
        const int kind = (name == "bash" || name == "PowerShell") ? vesko::resources::process
                         : is_mcp_tool_name(name)                 ? vesko::resources::mcp_link
                                                                  : vesko::resources::tool;
        entry_id = resources->register_resource(kind, std::string(name), command_detail(name, input), run_id, "",
                                                "", true, "", 0, "", 0);
        resources->add_usage(entry_id, static_cast<std::int64_t>(input.size()), 0);
    }

    const auto start = std::chrono::steady_clock::now();
    std::optional<ToolResult> result;
    try {
        // Only a non-null, non-error result counts as ok; a null result is reported as a failure
        // to the span, the event and the resource entry.
        result = dispatch_impl(name, input, tool_use_id);
        const bool ok = result && !result->is_error;
        if (ok) count_tool_success(name);
        const double elapsed =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        const std::size_t out_bytes = result ? result->content.size() : 0;
        if (vesko::trace::enabled(2)) {
            char ms[32];
            // Elapsed time is printed with one decimal, for example "12.3".
            std::snprintf(ms, sizeof ms, "%.1f", elapsed);
            vesko::trace::log(2, "dispatch",
                              "<- " + std::string(name) + (result && result->is_error ? " ERR " : " ok ") +
                                  std::to_string(out_bytes) + "B (" + ms + " ms)");
        }
        span.set_attribute("output.bytes", static_cast<std::uint64_t>(out_bytes));
        span.ok = ok;
        emit_event("tool_call_completed", json{{"tool", name}, {"output_bytes", out_bytes}}, ok, elapsed,
                   result && result->is_error ? "warning" : "info");
        std::string detail;
        // The resource entry's failure detail is at most the first 200 bytes of the error text.
        if (result && result->is_error) detail = std::string(vesko::text::utf8_prefix(result->content, 200));
        finish_tool_resource(entry_id, ok, out_bytes, detail);
    } catch (const std::exception& e) {
        // An exception escaping dispatch_impl becomes an error result here. Its elapsed time is
        // reported as 0.
        const std::string message = e.what();
        span.ok = false;
        span.set_attribute("error.type", "std_exception");
        if (vesko::trace::enabled(3)) vesko::trace::log(3, "dispatch", "EXC " + std::string(name) + ": " + message);
        emit_event("tool_call_completed", json{{"tool", name}, {"error", "std_exception"}}, false, 0, "error");
        finish_tool_resource(entry_id, false, 0, "std_exception: " + message);
        result = tool_error("tool '" + std::string(name) + "' failed: " + message);
    } catch (...) {
        span.ok = false;
        span.set_attribute("error.type", "unknown");
        if (vesko::trace::enabled(3)) vesko::trace::log(3, "dispatch", "EXC " + std::string(name) + ": unknown");
        emit_event("tool_call_completed", json{{"tool", name}, {"error", "unknown_exception"}}, false, 0, "error");
        finish_tool_resource(entry_id, false, 0, "unknown_exception");
        result = tool_error("tool '" + std::string(name) + "' failed with an unknown exception");
    }
    span.end();
    return result;
}

void ToolDispatcher::finish_tool_resource(const std::string& entry_id, bool ok, std::uint64_t output_bytes,
                                          const std::string& detail) {
    // Does nothing without an entry, which is the case for agent tools or when no ledger is set.
    // Output usage is added only when nonzero.
    if (!resources || entry_id.empty()) return;
    if (output_bytes != 0) resources->add_usage(entry_id, 0, static_cast<std::int64_t>(output_bytes));
    resources->set_state(entry_id, ok ? vesko::resources::succeeded : vesko::resources::failed, 0, detail);
}

// ---- dispatch_impl: the pipeline proper ------------------------------------

std::string ToolDispatcher::idempotency_key(std::string_view name, const json& input, std::string_view tool_use_id,
                                            std::string_view file_state) const {
    // Appending means write_file with boolean append true, or NotebookEdit with edit_mode
    // "insert"; a missing edit_mode defaults to "replace".
    const bool appending =
        (name == "write_file" && input.contains("append") && input["append"].is_boolean() &&
         input["append"].get<bool>()) ||
        (name == "NotebookEdit" && input.value("edit_mode", std::string("replace")) == "insert");
    std::string material;
    const auto explicit_key = input.find("idempotency_key");
    // A string idempotency_key replaces all other material: the rest of the input, the call id and
    // the file state are then ignored, so two calls with the same explicit key in the same scope
    // share one key.
    if (explicit_key != input.end() && explicit_key->is_string()) {
        material = "explicit:" + explicit_key->get<std::string>();
    } else {
        // Fields are separated by 0x1F. An append adds its call id, so two identical appends with
        // different ids get different keys; a replace-style write adds the file state.
        material = vesko::text::safe_json_dump(input);
        if (appending && !tool_use_id.empty()) {
            material += '\x1F';
            material += "op:";
            material += tool_use_id;
        }
        if (!file_state.empty()) {
            material += '\x1F';
            material += "state:";
            material += file_state;
        }
    }
    // Scoped by session id when there is one, otherwise by agent_owner_id.
    std::string scope = !session_id.empty() ? session_id : agent_owner_id;
    // Without a session workspace the ledger file is the project's, shared by
    // every later run: the run's own id keeps a later run's identical write
    // from being taken for a repeat of this one.
    if (session_dir.empty()) scope += "#run:" + idempotency_run_id;
    return vesko::idempotency::make_key(scope, name, material);
}

// Returns "absent" for a missing file, the hex SHA-256 of the file's bytes for a regular file, or
// nullopt when the call is not a replacing write, has an explicit key, or its path cannot be
// resolved or read.
std::optional<std::string> ToolDispatcher::written_file_state(std::string_view name, const json& input) const {
    // An append, or a notebook cell insert, is keyed by its call id instead:
    // running it twice would add its text twice, whatever the file holds.
    const bool replacing = (name == "write_file" && !(input.contains("append") && input["append"].is_boolean() &&
                                                      input["append"].get<bool>())) ||
                           name == "edit_file" ||
                           (name == "NotebookEdit" && input.value("edit_mode", std::string("replace")) != "insert");
    if (!replacing || input.contains("idempotency_key")) return std::nullopt;
    // The first path-like member holding a string decides; later members are not consulted.
    for (const char* member : {"path", "file_path", "filepath", "filename", "notebook_path"}) {
        const auto it = input.find(member);
        if (it == input.end() || !it->is_string()) continue;
        // Resolved against the project root and the added directories; a path that cannot be
        // resolved gives no file state.
        const auto resolved = resolve_tool_path(root, it->get<std::string>(), added_dirs);
        if (!resolved) return std::nullopt;
        std::error_code ec;
        const auto status = std::filesystem::status(*resolved, ec);
        // Checked before ec, which status also sets for a missing file. Creating a new file is
        // therefore keyed apart from overwriting an existing one.
        if (status.type() == std::filesystem::file_type::not_found) return std::string("absent");
        // Only a regular file is read: a device or a pipe has no state to key by.
        if (ec || status.type() != std::filesystem::file_type::regular) return std::nullopt;
        const auto content = vesko::fs::read_file(vesko::path_utf8(*resolved));
        if (!content) return std::nullopt;
        return vesko::crypto::to_hex(vesko::crypto::sha256(content.value()));
    }
    return std::nullopt;
}

// The failure hook runs for error results and the success hook for all others, both only while
// hooks are enabled.
void ToolDispatcher::run_post_hooks(std::string_view name, std::string_view input, std::string_view tool_use_id,
                                    ToolResult& result) {
    if (!hooks_enabled) return;
    if (result.is_error) {
        if (hooks.post_tool_use_failure) hooks.post_tool_use_failure(*this, name, input, tool_use_id, result);
    } else if (hooks.post_tool_use) {
        hooks.post_tool_use(*this, name, input, tool_use_id, result);
    }
}

void ToolDispatcher::finish_output(std::string_view name, ToolResult& result) {
    // Always sanitised, even when the content stays inline.
    result.content = vesko::text::sanitize_utf8(result.content).text;
    // Agent tools, a missing offloader, or content at or under the threshold all stay inline.
    if (is_agent_tool(name) || !offload_output || result.content.size() <= kInlineThreshold) return;
    // An image or PDF read as content blocks is sent as it is.
    if (is_media_block_result(result.content)) return;
    // When the offloader returns nothing, the full content stays inline.
    if (auto replaced = offload_output(state_root(), name, result.content, kInlineThreshold, kPreviewBytes)) {
        result.content = std::move(*replaced);
    }
}

std::optional<ToolResult> ToolDispatcher::dispatch_impl(std::string_view name, std::string_view input_view,
                                                        std::string_view tool_use_id) {
    // 1. Stop check.
    if (auto stop = check_run_budget(name)) return stop;

    // 2. Tool lock: shared for concurrency-safe tools, none for agent_join.
    std::shared_lock<std::shared_mutex> shared;
    // agent_join takes no lock so it can wait on sub-agents whose own tools need the lock.
    // Parallel-safe tools share the lock, and all others hold it exclusively. The lock is held
    // until dispatch_impl returns, including post hooks and offloading.
    std::unique_lock<std::shared_mutex> exclusive;
    if (name == "agent_join") {
        // waits for sub-agents beside everything else
    } else if (is_parallel_safe_tool(name)) {
        shared = std::shared_lock<std::shared_mutex>(*tool_lock);
    } else {
        exclusive = std::unique_lock<std::shared_mutex>(*tool_lock);
    }

    // 3-4. Parse; refuse arguments the model's output limit cut.
    json input = vesko::text::parse_json_object(input_view);
    {
        // The check runs after the lock is taken and before any permission prompt.
        const auto it = input.find(kTruncatedMarker);
        if (it != input.end() && it->is_boolean() && it->get<bool>()) {
            return tool_error("tool arguments were truncated: tool '" + std::string(name) +
                              "' was NOT executed (its arguments exceeded the model's per-turn output token "
                              "limit). Do NOT resend the same large call \xE2\x80\x94 send smaller arguments; for "
                              "file writes, write one short section per call and use write_file with append:true "
                              "to add the rest.");
        }
    }

    // 5. Permission.
    vesko::perm::Decision decision;
    // check_permission fills decision, which is passed to the handler inside ToolCall.
    if (auto denied = check_permission(name, input_view, tool_use_id, &decision)) return denied;

    // 6. PreToolUse hooks; a rewritten input is judged again.
    std::string input_text(input_view);
    if (hooks_enabled && hooks.pre_tool_use) {
        // A hook may refuse, or rewrite input_text in place. Rewritten text is judged again so a
        // rewrite cannot bypass permission.
        if (auto refused = hooks.pre_tool_use(*this, name, input_text, tool_use_id)) return refused;
        if (input_text != input_view) {
            if (auto denied = check_permission(name, input_text, tool_use_id, &decision)) return denied;
        }
    }

    // 7-8. Stop check again (prompts and hooks may have waited); parse again.
    if (auto stop = check_run_budget(name)) return stop;
    // Re-parsed from the possibly rewritten text, so the key, the handler and the receipt all use
    // the final input.
    input = vesko::text::parse_json_object(input_text);

    // 9. Idempotency. A replace-style file write is keyed by the state of its
    // file as well: it replays only while the file is still as the same write
    // left it, and runs again once anything else changed the file.
    std::string key;
    std::optional<std::string> file_state;
    // When the claim is refused, the handler is not run: the stored result, or an error if none is
    // stored, is returned with a replay prefix.
    if (is_side_effecting(name) && idempotency) {
        file_state = written_file_state(name, input);
        key = idempotency_key(name, input, tool_use_id, file_state.value_or(""));
        auto claim = idempotency->claim(key);
        if (!claim.claimed) {
            ToolResult stored = claim.replay.value_or(tool_error("idempotency: no stored result"));
            stored.content = "[idempotent replay; original side effect not repeated]\n" + stored.content;
            return stored;
        }
    }
    // Frees the claim so a later identical call can run, and clears the key so the receipt step
    // below skips it.
    auto release_key = [&] {
        if (!key.empty()) idempotency->release(key);
        key.clear();
    };

    // 10. MCP tools.
    if (is_mcp_tool_name(name) && call_mcp_tool) {
        std::optional<ToolResult> r = call_mcp_tool(name, input_text);
        if (r) {
            run_post_hooks(name, input_text, tool_use_id, *r);
            finish_output(name, *r);
        }
        return r;
    }

    std::optional<ToolResult> result;
    try {
        // 11. Gates, then the registered handler.
        if (auto refusal = gate_refusal(*this, name)) {
            release_key();
            return tool_error(*refusal);
        }
        // The skill name comes from "name", else "command", and is checked as "skill:<name>". An
        // empty name is not checked.
        if (name == "Skill") {
            const std::string skill = input_name_or_command(input);
            if (!skill.empty() && !tool_policy.allows_key("skill:" + skill)) {
                return tool_error("resource policy hides skill '" + skill + "'");
            }
        }
        // No handler registry, or no handler for this name, gives an "unknown tool" error.
        const ToolHandler* handler = handlers ? handlers->find(name) : nullptr;
        if (handler == nullptr) {
            release_key();
            return tool_error("unknown tool: " + std::string(name));
        }
        // pre_edit receives the resolved path of the first string path member before the handler
        // runs. The loop stops at that member even if it does not resolve.
        if ((name == "write_file" || name == "edit_file") && pre_edit) {
            for (const char* member : {"path", "file_path", "filepath", "filename"}) {
                const auto it = input.find(member);
                if (it == input.end() || !it->is_string()) continue;
                if (auto p = resolve_tool_path(root, it->get<std::string>(), added_dirs))
                    pre_edit(vesko::path_utf8(*p));
                break;
            }
        }
        const ToolCall call{name, input_text, input, tool_use_id, decision};
        result = (*handler)(*this, call);

        // 12. Post-processing.
        if (!result->is_error && (name == "write_file" || name == "edit_file") && (show_canvas || show_canvas_ref)) {
            try {
                const std::string path = input.value("path", std::string());
                if (auto title = plan_file_title(path)) {
                    if (auto resolved = resolve_tool_path(root, path, added_dirs)) {
                        if (auto text = vesko::fs::read_file(vesko::path_utf8(*resolved))) {
                            if (show_canvas_ref) {
                                const auto canvas = vesko::artifacts::write_canvas(
                                    state_root(), *title, text.value(), vesko::artifacts::CanvasWriteMode::replace,
                                    "", std::nullopt);
                                show_canvas_ref(text.value(), *title, canvas.relative_path);
                            } else {
                                show_canvas(text.value(), *title);
                            }
                            if (vesko::trace::enabled(2)) {
                                vesko::trace::log(2, "canvas", "auto-rendered plan file: " + *title);
                            }
                        }
                    }
                }
            } catch (const std::exception& e) {
                // An auto-render failure is only traced; it never changes the tool's result.
                if (vesko::trace::enabled(3)) vesko::trace::log(3, "canvas", std::string("plan auto-render failed: ") + e.what());
            } catch (...) {
                if (vesko::trace::enabled(3)) vesko::trace::log(3, "canvas", "plan auto-render failed: unknown");
            }
        }
        // Post hooks run before finish_output, so they see the content before it is sanitised or
        // offloaded.
        run_post_hooks(name, input_text, tool_use_id, *result);
        finish_output(name, *result);

        // 13. Idempotency receipt.
        if (!key.empty()) {
            // The receipt moves to the state the write left. If the claim was under hash H1 and
            // the write leaves H2, the claim on key(H1) is released and the receipt is stored
            // under key(H2). A repeat then finds H2 and replays, while a later outside change (H3)
            // lets it run again.
            if (!result->is_error && file_state) {
                // Recorded under the state the write left, which a repeat of
                // it finds as long as nothing else touched the file.
                const std::string done = idempotency_key(name, input, tool_use_id,
                                                         written_file_state(name, input).value_or(""));
                if (done != key) {
                    idempotency->release(key);
                    key = done;
                }
            }
            // An error result releases the claim so a retry can run. If the receipt cannot be
            // persisted, the result becomes an error and a durability_failed event is emitted.
            if (result->is_error) {
                release_key();
            } else if (!idempotency->complete(key, *result)) {
                result->content =
                    "side effect completed, but its durable idempotency receipt could not be persisted; manual "
                    "reconciliation is required and this operation must not be retried automatically\n" +
                    result->content;
                result->is_error = true;
                emit_event("durability_failed", json{{"tool", name}, {"idempotency_key", key}}, false, 0, "error");
            }
        }
        return result;
    } catch (const std::exception& e) {
        // 14. A failing handler (or post step) is an error result, never a crash.
        release_key();
        ToolResult failed = tool_error(std::string("dispatch threw: ") + e.what());
        if (hooks_enabled && hooks.post_tool_use_failure) {
            try {
                // Exceptions from the failure hook are swallowed so the error result is still
                // returned.
                hooks.post_tool_use_failure(*this, name, input_text, tool_use_id, failed);
            } catch (...) {
            }
        }
        return failed;
    } catch (...) {
        // For non-standard exceptions the claim is released and nullopt is returned, which
        // dispatch_traced reports as a failure.
        release_key();
        return std::nullopt;
    }
}

// ---- Events and small helpers -----------------------------------------------

void emit_event(std::string name, json attributes, bool ok, double duration_ms, std::string severity) {
    // Ids come from the current trace context, so events emitted inside dispatch_traced carry the
    // tool call id.
    vesko::telemetry::Event event;
    event.source = vesko::telemetry::Source::run;
    event.name = std::move(name);
    event.severity = std::move(severity);
    vesko::telemetry::copy_ids_from_context(event);
    event.duration_ms = duration_ms;
    event.ok = ok;
    if (attributes.is_object()) {
        // A "refs" array becomes the artifact refs; otherwise a single "artifact_ref" is appended.
        // The payload still keeps every attribute.
        const auto refs = attributes.find("refs");
        if (refs != attributes.end() && refs->is_array()) {
            event.artifact_refs = *refs;
        } else if (attributes.contains("artifact_ref")) {
            event.artifact_refs.push_back(attributes["artifact_ref"]);
        }
    }
    event.payload = std::move(attributes);
    vesko::telemetry::Hub::instance().publish(std::move(event));
}

// The base name with suffix characters removed, or "Plan" when nothing is left. For example,
// "docs/Foo.plan.md" with suffix 8 gives "Foo".
std::string short_path_label(std::string_view path, std::size_t suffix) {
    std::string base = base_name_of(path);
    if (base.size() > suffix) base.resize(base.size() - suffix);
    return base.empty() ? "Plan" : base;
}

std::optional<std::string> plan_file_title(std::string_view path) {
    // Matching uses a lowercased, slash-normalised copy, but the label is taken from the original
    // path, so it keeps its case.
    const std::string lowered = vesko::text::ascii_lower(path);
    std::string normal = lowered;
    for (char& c : normal) {
        if (c == '\\') c = '/';
    }
    const std::string base = base_name_of(normal);
    // ".plan.md" matches anywhere. After that, any ".md" under a "/plans/" segment matches; that
    // rule needs a separator before "plans", so a bare "plans/x.md" falls through to the stem
    // rules. Then the stem patterns apply: "my-plan.md" gives "my-plan", while "readme.md" gives
    // nullopt.
    if (base.ends_with(".plan.md")) return short_path_label(path, 8);
    if (!base.ends_with(".md")) return std::nullopt;
    if (normal.find("/plans/") != std::string::npos) return short_path_label(path, 3);
    const std::string stem = base.substr(0, base.size() - 3);
    if (stem == "plan" || stem.starts_with("plan_") || stem.starts_with("plan-") || stem.ends_with("_plan") ||
        stem.ends_with("-plan") || stem.find("implementation_plan") != std::string::npos ||
        stem.find("implementation-plan") != std::string::npos) {
        return short_path_label(path, 3);
    }
    return std::nullopt;
}

}  // namespace vesko_agent

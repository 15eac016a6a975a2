/*
 * Runs one cluster task in this process: run_worker_exec reads the task JSON from the input stream
 * under a size cap and a nesting cap, turns it into a TaskSpec and hands it to a runner from
 * make_worker_runner, whose result is written as one reply line. The runner holds a shared
 * WorkerContext (the arguments, the tool layer and its dispatcher, and a model connection resolved
 * lazily once) and routes each task by kind to run_shell_kind, run_tool_kind or run_agent_kind.
 * Each of these reports failure by filling LocalResult.error and returning early, and a
 * std::exception thrown inside becomes a failed result in the runner.
 */
#include "run_modes/worker_exec.hpp"

#include <filesystem>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>

#include "agent/tool_dispatcher.hpp"
#include "agents_bridge/host_turn_runner.hpp"
#include "agents_bridge/query_chat_model.hpp"
#include "base/path_text.hpp"
#include "base/text.hpp"
#include "cli/console_notes.hpp"
#include "cli/model_connection.hpp"
#include "cli/run_policy.hpp"
#include "cluster/shell_task.hpp"
#include "cluster/wire.hpp"
#include "model_access/credential_env.hpp"
#include "run_modes/agent_engine.hpp"
#include "run_modes/tool_layer.hpp"
#include "tools/guarded_command.hpp"
#include "settings/run_mode_resolution.hpp"

namespace vesko::run_modes {

namespace {

namespace ab = vesko::agents_bridge;
using vesko::cluster::Json;
using vesko::cluster::LocalResult;
using vesko::cluster::TaskSpec;

// Builds the policy of the cluster-worker front end from the command line; both run_worker_exec
// and make_worker_runner call it.
const vesko::cli::RunPolicy& worker_policy(const vesko::cli::Args& args) {
    return vesko::cli::build_run_policy(args, vesko::settings::kFrontEndClusterWorker, false, false);
}

// A payload member of the wanted type; nothing when the payload is no object
// or the member is missing or of another type.
std::string payload_string(const Json& payload, const char* key, std::string fallback = {}) {
    // All three misses return `fallback`, so callers such as run_agent_kind pass their default
    // here.
    if (!payload.is_object()) return fallback;
    const auto it = payload.find(key);
    return it != payload.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// The same lookup for integers, with 0 for every miss; a floating-point value such as 5.0 also
// counts as missing, since is_number_integer rejects it.
std::int64_t payload_integer(const Json& payload, const char* key) {
    if (!payload.is_object()) return 0;
    const auto it = payload.find(key);
    return it != payload.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

// What every task of one runner shares.
struct WorkerContext {
    vesko::cli::Args args;
    std::unique_ptr<vesko::cli::ToolLayer> tools;  // owns the dispatcher
    // Borrowed from `tools`; null when this build has no tool dispatcher, which the shell and tool
    // kinds check before use.
    vesko_agent::ToolDispatcher* dispatcher = nullptr;
    // Guards the one-time resolution in model_connection(); a failed resolution is not retried, so
    // every later agent task of the same runner also sees null.
    std::once_flag connection_once;
    std::optional<vesko::cli::ModelConnection> connection;  // set when resolution succeeded

    // Prepares providers and resolves the connection on the first call only, even when several
    // threads call at once; every caller then gets the same pointer, or null when resolution
    // failed.
    const vesko::cli::ModelConnection* model_connection() {
        std::call_once(connection_once, [this] {
            const auto prep = vesko::cli::prepare_providers(args);
            auto resolved = vesko::cli::resolve_model_connection(args, prep);
            if (resolved.ok) connection = std::move(resolved.connection);
        });
        return connection ? &*connection : nullptr;
    }
};

// Runs the payload's command under the worker's permission check and configuration guard; an empty
// command, no dispatcher, a denial, no cmd.exe, a guard error, a failed spawn, a nonzero exit and
// non-JSON stdout each fail the task early.
LocalResult run_shell_kind(WorkerContext& ctx, const TaskSpec& task) {
    LocalResult result;
    const std::string command = payload_string(task.payload, "command");
    if (command.empty()) {
        result.error = "missing command";
        return result;
    }
    if (ctx.dispatcher == nullptr) {
        result.error = "worker: no tool dispatcher in this build";
        return result;
    }
    // The permission check sees the input a "bash" tool call with this command would carry, e.g.
    // {"command":"ls"}.
    const std::string input = Json{{"command", command}}.dump();
    vesko::perm::Decision decision;
    // A returned denial refuses the task with its content as the error; otherwise `decision` is
    // filled and its environment entries are used below.
    if (auto denial = ctx.dispatcher->check_permission("bash", input, task.id, &decision)) {
        result.error = denial->content;
        return result;
    }
    if (vesko::subprocess::cmd_exe_path().empty()) {
        result.error = "cannot locate the system cmd.exe";
        return result;
    }
    // As the shell tool's commands: the decision's environment entries, and
    // none of the credentials this worker holds (its token among them).
    const vesko::cluster::ShellTaskEnv env{decision.env, vesko::credentials::credential_variables()};
    // Under the configuration guard, as the shell tool's commands: what the
    // command changed of vesko's own configuration is put back and the task fails.
    vesko_agent::ToolDispatcher& d = *ctx.dispatcher;
    // Filled only inside the guard's callback; left empty when the guard does not call it, which
    // counts as a spawn failure below.
    std::optional<vesko::Expected<vesko::subprocess::RunResult, vesko::subprocess::Error>> run;
    const vesko::query::ToolResult guarded = vesko_agent::run_guarded_command(d, "bash", decision, [&] {
        run = vesko::cluster::run_shell_task(command, vesko::text::safe_json_dump(task.payload), task.timeout_ms, env);
        // The callback's own result is empty; the outcome of the run travels out through `run`.
        return vesko::query::ToolResult{};
    });
    // A guard error, such as a restored configuration change, overrides whatever the command
    // itself returned.
    if (guarded.is_error) {
        result.error = guarded.content;
        return result;
    }
    // `!*run` is the Expected holding an error: the process could not be started.
    if (!run || !*run) {
        result.error = "spawn failed";
        return result;
    }
    const vesko::subprocess::RunResult& child = **run;
    // A nonzero exit fails the task with its code and stderr, e.g. "exit 2: " followed by what the
    // command wrote to stderr.
    if (child.exit_code != 0) {
        result.error = "exit " + std::to_string(child.exit_code) + ": " + child.err;
        return result;
    }
    // Output nested deeper than kMaxJsonNesting is treated as unparsable without being parsed;
    // parse with exceptions off yields a discarded value on bad JSON, so both cases meet the same
    // check.
    Json output = vesko::text::json_nesting_depth(child.out) > vesko::text::kMaxJsonNesting
                      ? Json(Json::value_t::discarded)
                      : Json::parse(child.out, nullptr, false);
    if (output.is_discarded()) {
        result.error = "worker stdout not JSON";
        // When stdout was cut short the error says so, since a cut can leave otherwise valid JSON
        // incomplete.
        if (child.stdout_truncated) result.error += ": " + vesko::cluster::shell_output_cut_text();
        return result;
    }
    result.ok = true;
    result.output = std::move(output);
    return result;
}

// Dispatches one tool call by name with the payload's "input" and the task id as call id; a
// tool-reported error still puts its content in the output, with ok false and the same text as the
// error.
LocalResult run_tool_kind(WorkerContext& ctx, const TaskSpec& task) {
    LocalResult result;
    const std::string name = payload_string(task.payload, "name");
    if (name.empty()) {
        result.error = "missing tool name";
        return result;
    }
    Json input = Json::object();
    // Any JSON value under "input" is passed on as it is, not only objects; a missing one becomes
    // an empty object.
    if (task.payload.is_object() && task.payload.contains("input")) input = task.payload["input"];
    // Without a dispatcher the error is the same as for a dispatch that returns nothing.
    if (ctx.dispatcher == nullptr) {
        result.error = "tool produced no result";
        return result;
    }
    const auto outcome = ctx.dispatcher->dispatch(name, vesko::text::safe_json_dump(input), task.id);
    if (!outcome) {
        result.error = "tool produced no result";
        return result;
    }
    result.ok = !outcome->is_error;
    result.output = Json{{"content", outcome->content}};
    if (outcome->is_error) result.error = outcome->content;
    return result;
}

// The model of a tier: "fast" and "strong" pick the configured role models,
// "local", an empty tier or an unconfigured role keep the connection's model,
// anything else names a model itself.
std::string model_for_tier(const vesko::cli::Args& args, const std::string& tier, const std::string& connection_model) {
    if (tier == "fast") return args.fast_model.empty() ? connection_model : args.fast_model;
    if (tier == "strong") return args.strong_model.empty() ? connection_model : args.strong_model;
    if (tier.empty() || tier == "local") return connection_model;
    return tier;
}

// Runs one agent turn with the lazily resolved connection and the worker's tools, collecting
// streamed text as the answer; engine and sandbox profile default to the command line's values,
// and the sandbox profile is only reported back in actual_policy.
LocalResult run_agent_kind(WorkerContext& ctx, const TaskSpec& task) {
    LocalResult result;
    const vesko::cli::ModelConnection* connection = ctx.model_connection();
    // An empty API key counts as no credentials, so a connection that resolved without one still
    // fails the task.
    if (connection == nullptr || connection->api_key.empty()) {
        result.error = "agent kind: no LLM credentials on this worker (set ANTHROPIC_API_KEY / OPENAI_API_KEY)";
        return result;
    }
    // The default is "deep" only when the command line's engine is "deep"; any other value there
    // maps to "graph", while a payload value must be one of the two.
    const std::string engine = payload_string(task.payload, "engine", ctx.args.engine == "deep" ? "deep" : "graph");
    if (engine != "graph" && engine != "deep") {
        result.error = "agent kind: invalid requested engine";
        return result;
    }
    const std::string tier = payload_string(task.payload, "model_tier");
    const std::string sandbox = payload_string(task.payload, "sandbox_profile", ctx.args.sandbox);

    ab::HostTurnSpec spec;
    // The bridge takes the engine as a number: 1 for deep, 0 for graph.
    spec.engine = engine == "deep" ? 1 : 0;
    if (ctx.tools) spec.tool_schemas = ctx.tools->tool_catalog();
    vesko::cli::ToolLayer* tools = ctx.tools.get();
    // Captures the raw layer pointer rather than ctx; it stays valid as long as the runner's
    // shared context lives.
    spec.dispatch = [tools](std::string_view name, std::string_view input,
                            std::string_view call_id) -> ab::ToolOutcome {
        if (tools == nullptr) return ab::ToolOutcome{"tool dispatch failed", true};
        const auto r = tools->dispatch(name, input, tool_call_id_or_fresh(call_id));
        if (!r) return ab::ToolOutcome{"tool dispatch failed", true};
        return ab::ToolOutcome{r->content, r->is_error};
    };
    spec.model_config.provider = connection->provider.empty() ? std::string("anthropic") : connection->provider;
    spec.model_config.api_key = connection->api_key;
    spec.model_config.base_url = connection->base_url;
    spec.model_config.model = model_for_tier(ctx.args, tier, connection->model);
    spec.fast_model = ctx.args.fast_model;
    spec.strong_model = ctx.args.strong_model;
    spec.system_prompt = ctx.args.system_prompt;
    spec.repo_root = ctx.args.root;
    // The thread id is per task, e.g. "worker/t42", with checkpoints under
    // <root>/.vesko/agent_checkpoints, so the same task id on the same root names the same thread.
    spec.thread_id = "worker/" + task.id;
    spec.checkpoint_db = path_utf8(utf8_path(ctx.args.root) / ".vesko" / "agent_checkpoints");
    ab::enable_native_query_model(spec);

    // A string "prompt" is used as it is; otherwise the whole payload, dumped as JSON, becomes the
    // prompt.
    const std::string prompt = task.payload.is_object() && task.payload.contains("prompt") &&
                                       task.payload["prompt"].is_string()
                                   ? task.payload["prompt"].get<std::string>()
                                   : vesko::text::safe_json_dump(task.payload);
    std::string answer;
    std::mutex answer_mutex;  // the bridge may call back from several threads
    const ab::TurnResult turn = ab::run_host_turn(spec, prompt, [&](const ab::StreamEvent& event) {
        std::lock_guard<std::mutex> lock(answer_mutex);
        collect_text_delta(answer, event);
    });
    // A failed turn without error text does not fail the task; the answer collected so far is
    // returned as a success.
    if (!turn.ok && !turn.error.empty()) {
        result.error = "agent: " + turn.error;
        return result;
    }
    // Checked after the turn, against input plus output tokens; a missing or non-positive budget
    // means no limit. E.g. budget 1000 with 700 in and 400 out fails the task and drops its
    // answer.
    const std::int64_t budget = payload_integer(task.payload, "token_budget");
    if (budget >= 1 && turn.input_tokens + turn.output_tokens > budget) {
        result.error = "agent: token budget exceeded";
        return result;
    }
    result.ok = true;
    // actual_policy reports the engine, tier, resolved model and sandbox profile, so the caller
    // sees what its request turned into.
    result.output = Json{{"result", answer},
                         {"actual_policy",
                          {{"engine", engine},
                           {"model_tier", tier},
                           {"model", spec.model_config.model},
                           {"sandbox_profile", sandbox}}}};
    return result;
}

}  // namespace

// Only text events extend the answer; every other event kind is ignored.
void collect_text_delta(std::string& answer, const ab::StreamEvent& event) {
    if (event.kind == ab::StreamEvent::kText) answer += event.text;
}

// Flushed at once, so the reply line is out even if the process ends right after.
void print_worker_result(std::ostream& out, bool ok, const Json& output, const std::string& error) {
    out << vesko::cluster::wire::reply_line(ok, output, error);
    out.flush();
}

// The context is built once and shared by the returned function, so every task of this runner
// reuses one non-interactive tool layer and, after the first agent task, one connection.
WorkerRunner make_worker_runner(const vesko::cli::Args& args) {
    auto ctx = std::make_shared<WorkerContext>();
    ctx->args = args;
    const vesko::cli::RunPolicy& policy = worker_policy(args);
    ctx->tools = make_tool_layer(args, &policy, false);
    if (ctx->tools) ctx->dispatcher = tool_dispatcher(*ctx->tools);
    // Kinds match exactly; anything else is an error result naming the accepted ones. Only
    // std::exception is caught; other exceptions propagate.
    return [ctx](const TaskSpec& task) -> LocalResult {
        try {
            if (task.kind == "shell") return run_shell_kind(*ctx, task);
            if (task.kind == "tool") return run_tool_kind(*ctx, task);
            if (task.kind == "agent") return run_agent_kind(*ctx, task);
            LocalResult unknown;
            unknown.error = "worker kind '" + task.kind + "' not enabled (tool|shell|agent)";
            return unknown;
        } catch (const std::exception& e) {
            LocalResult failed;
            failed.error = std::string("worker-exec: ") + e.what();
            return failed;
        }
    };
}

// Fatal settings diagnostics return print_config_diagnostics' code without a reply line;
// oversized, too deeply nested, non-object or malformed input each print a failed reply and return
// 1.
int run_worker_exec(const vesko::cli::Args& args, std::istream& in, std::ostream& out) {
    const vesko::cli::RunPolicy& policy = worker_policy(args);
    if (!policy.fatal_diagnostics.empty()) return vesko::cli::print_config_diagnostics(policy);

    std::string text;
    char buffer[65536];
    // Reads in 64 KiB chunks: the last partial read fails read() but leaves gcount() above 0,
    // which the second test still appends. The cap is checked after each chunk, so at most one
    // chunk beyond kMaxWorkerTaskBytes is held.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        text.append(buffer, static_cast<std::size_t>(in.gcount()));
        if (text.size() > kMaxWorkerTaskBytes) {
            print_worker_result(out, false, Json::object(),
                                "worker-exec: task JSON larger than " + std::to_string(kMaxWorkerTaskBytes) + " bytes");
            return 1;
        }
    }
    // Depth is checked before parsing, so deeply nested input never reaches the parser.
    if (vesko::text::json_nesting_depth(text) > vesko::text::kMaxJsonNesting) {
        print_worker_result(out, false, Json::object(),
                            "worker-exec: task JSON nested deeper than " + std::to_string(vesko::text::kMaxJsonNesting) +
                                " levels");
        return 1;
    }
    // Bad JSON yields a discarded value, which is no object, so malformed and non-object input
    // share one message.
    const Json value = Json::parse(text, nullptr, false);
    if (!value.is_object()) {
        print_worker_result(out, false, Json::object(), "worker-exec: stdin is not task JSON");
        return 1;
    }
    TaskSpec task;
    try {
        task = vesko::cluster::task_from_json(value);
    } catch (const std::exception& e) {
        print_worker_result(out, false, Json::object(), std::string("worker-exec: bad task: ") + e.what());
        return 1;
    }
    // A fresh runner serves this single task.
    const LocalResult result = make_worker_runner(args)(task);
    print_worker_result(out, result.ok, result.output, result.error);
    return result.ok ? 0 : 1;
}

int run_worker_exec(const vesko::cli::Args& args) { return run_worker_exec(args, std::cin, std::cout); }

}  // namespace vesko::run_modes

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>

#include "agent/tool_paths.hpp"
#include "agent/tool_selection.hpp"
#include "agent_defs/agent_runtime_request.hpp"
#include "agent_defs/agent_transcripts.hpp"
#include "agent_defs/agent_worktree.hpp"
#include "agent_defs/skills.hpp"
#include "agent_defs/thinking_effort.hpp"
#include "agent_defs/registry.hpp"
#include "base/path_text.hpp"
#include "base/text.hpp"
#include "contract/acceptance.hpp"
#include "diagnostics/trace.hpp"
#include "hooks/chains.hpp"
#include "model_access/agent_runtime.hpp"
#include "model_access/profile_store.hpp"
#include "model_access/snapshot.hpp"
#include "perm/run_mode.hpp"
#include "platform/idempotency.hpp"
#include "platform/resource_ledger.hpp"
#include "platform/tool_dispatch.hpp"
#include "query/cancellation_token.hpp"
#include "query/completion_certificate.hpp"
#include "query/execution_context.hpp"
#include "query/run_budget.hpp"
#include "subagents/agent_run.hpp"
#include "subagents/agent_tools.hpp"
#include "subagents/child_context.hpp"
#include "subagents/supervisor.hpp"
#include "tools/guarded_command.hpp"

namespace vesko_agent {

using json = nlohmann::json;
using vesko::query::Session;
using vesko::query::ToolResult;
namespace fs = std::filesystem;

namespace {

// The parent's model connection as a runtime snapshot, the same fields the
// command line's snapshot of its connection holds, so that a child resolves
// to what "--agent-resolve-runtime" shows for its definition.
vesko::model_runtime::Snapshot parent_snapshot(const ToolDispatcher& parent) {
    vesko::model_runtime::Snapshot s;
    s.profile_id = parent.profile_id;
    s.transport = parent.transport.empty() ? std::string("anthropic") : parent.transport;
    s.base_url = parent.agent_base_url;
    s.model = parent.primary_model.empty() ? parent.agent_model : parent.primary_model;
    s.agent_model = parent.agent_model;
    s.fast_model = parent.fast_model;
    s.strong_model = parent.strong_model;
    s.fallback_model = parent.fallback_model;
    s.primary_secret = parent.agent_api_key;
    s.secondary_secret = parent.secondary_secret;
    s.failover.enabled = parent.use_secondary_secret;
    return s;
}

void info(const std::string& message) {
    if (vesko::trace::enabled(2)) vesko::trace::log(2, "subagent", message);
}

std::string compact(const json& v) { return vesko::text::safe_json_dump(v); }

std::int64_t tighter(std::int64_t a, std::int64_t b) {
    if (a > 0 && b > 0) return std::min(a, b);
    return a > 0 ? a : (b > 0 ? b : 0);
}

// Criteria that judge a file read it directly, without the permission check
// a read tool goes through.
bool criterion_reads_file(const vesko::contract::AcceptanceCriterion& c) {
    static const std::set<std::string> file_kinds{"file_exists", "file_non_empty", "file_contains",
                                                  "min_bytes",   "markdown_heading", "pdf_pages_gte"};
    if (file_kinds.count(c.kind) != 0) return true;
    return (c.kind == "non_empty" || c.kind == "contains") && c.source == "artifact";
}

// The first criterion whose file lies outside the project root and the added
// directories: judging it would tell the caller what a file holds that its
// read tools may not read (a secret beside the project, guessed text by
// text). A relative target is judged from the child's root, which is the
// project root or a folder of the child's own, so a target that stays inside
// the project from its root stays inside the child's folder too.
const vesko::contract::AcceptanceCriterion* criterion_outside_roots(const vesko::contract::TaskEnvelope& env,
                                                                    const ToolDispatcher& parent) {
    for (const auto& c : env.acceptance) {
        if (criterion_reads_file(c) && !resolve_tool_path(parent.root, c.target, parent.added_dirs)) return &c;
    }
    return nullptr;
}

std::optional<bool> optional_flag(const json& v) {
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_string()) {
        const std::string s = v.get<std::string>();
        if (s == "true" || s == "1" || s == "yes") return true;
        if (s == "false" || s == "0" || s == "no") return false;
    }
    return std::nullopt;
}

}  // namespace

json call_counts_json(ToolDispatcher& d) {
    json calls = json::object();
    std::int64_t total = 0;
    std::int64_t mcp = 0;
    std::lock_guard lock(*d.counters_mutex);
    for (const auto& [name, count] : d.tool_success_counts) {
        calls[name] = count;
        total += count;
        if (name.rfind("mcp__", 0) == 0) mcp += count;
    }
    return json{{"tool_calls", std::move(calls)}, {"total", total}, {"mcp_calls", mcp}};
}

vesko::contract::TaskResult SubagentRun::task_result(const std::string& status, const std::string& output,
                                                     const std::string& error, const json& usage) const {
    vesko::contract::TaskResult r;
    r.task_id = envelope.id;
    r.ok = status == "done";
    r.output = output;
    r.error = error;
    // Relative file targets are judged from the child's own root, as at completion.
    const json artifacts{{"base_dir", dispatcher ? vesko::path_utf8(dispatcher->root) : std::string()}};
    r.acceptance = vesko::contract::evaluate_acceptance(envelope, r.output, r.ok, usage, artifacts);
    return r;
}

json SubagentRun::finish(const std::string& status, const std::string& output, const std::string& error,
                         std::int64_t elapsed_ms) const {
    json record{{"agent_id", agent_id},
                {"agent_type", agent_type},
                {"status", status},
                {"output", output},
                {"elapsed_ms", elapsed_ms}};
    if (!error.empty()) record["error"] = error;
    if (!worktree_path.empty()) record["worktree_path"] = worktree_path;
    const json usage = dispatcher ? call_counts_json(*dispatcher) : json::object();
    const auto result = task_result(status, output, error, usage);
    record["task_result"] = vesko::contract::task_result_to_json(result);
    record["completion_certificate"] = vesko::runtime::certify_execution(envelope, result, "").to_json();
    const auto written =
        vesko::agent_transcripts::write_transcript(transcript_base, agent_id, vesko::text::safe_json_dump(record));
    if (!written.ok && vesko::trace::enabled(3)) vesko::trace::log(3, "subagent", agent_id + ": " + written.text);
    return record;
}

namespace {

// Everything the set-up of one child produced.
struct ChildSetup {
    std::string prompt;  // the request's prompt (before any initial prompt)
    SubagentRun run;
    Session::Options options;
    bool background = false;
    StopHookContext stop_hooks;
    std::shared_ptr<OwnMcpServers> own_mcp_servers;
};

ToolResult foreground_run(ChildSetup& c) {
    const auto start = std::chrono::steady_clock::now();
    auto elapsed = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    };
    ToolDispatcher& child = *c.run.dispatcher;
    std::unique_ptr<Session> session = Session::open(c.options);
    if (!session) {
        c.run.finish("errored", "", "agent: failed to open sub-agent session", elapsed());
        return tool_error("agent: failed to open sub-agent session");
    }
    vesko::runtime::ExecutionContext limits({25, 100, 4, 3, 3}, child.run_budget, child.cancel_token);
    std::string output;
    std::string error;
    bool errored = false;
    for (;;) {
        if (child.cancel_token && child.cancel_token->is_cancelled()) {
            session->cancel();
            error = child.cancel_token->reason();
            errored = true;
            break;
        }
        if (const auto stop = limits.check_limits(); stop.stopped) {
            session->cancel();
            error = "stopped: " + stop.message;
            errored = true;
            break;
        }
        auto ev = session->next_event(500);
        if (!ev) {
            if (session->state() == Session::State::running) continue;
            ev = session->next_event(0);
            if (!ev) break;
        }
        if (vesko::query::apply_text_event(output, *ev)) continue;
        if (ev->kind == Session::Event::kEngineError) {
            error = ev->text;
            errored = true;
        }
    }
    session->stop();
    session.reset();
    c.own_mcp_servers.reset();
    run_stop_hooks(c.stop_hooks, c.run.agent_id, c.run.agent_type, output);
    c.run.finish(errored ? "errored" : "done", output, errored ? error : "", elapsed());
    if (errored) return tool_error("agent: sub-agent engine error: " + error);
    if (output.empty()) return tool_error("agent: sub-agent produced no output");
    if (c.run.envelope.acceptance.empty()) return tool_ok(output);
    const auto result = c.run.task_result("done", output, "", call_counts_json(child));
    const json reply{{"text", output},
                     {"task_result", vesko::contract::task_result_to_json(result)},
                     {"completion_certificate",
                      vesko::runtime::certify_execution(c.run.envelope, result, "").to_json()}};
    if (result.accepted()) return tool_ok(compact(reply));
    return tool_error("agent: acceptance failed: " + compact(reply));
}

json started_reply(const std::string& id, const std::string& type, const std::string& worktree) {
    json r{{"agent_id", id}, {"agent_type", type}, {"background", true}, {"status", "spawned"}};
    if (!worktree.empty()) r["worktree_path"] = worktree;
    return r;
}

ToolResult background_run(ToolDispatcher& parent, const AgentToolSetup& setup, ChildSetup& c) {
    SubagentRegistry& registry = subagent_registry();
    registry.open_journal(vesko::path_utf8(parent.root));
    auto state = registry.register_agent(c.run.agent_id, c.run.agent_type, setup.agent_path, c.prompt);
    state->worktree_path = c.run.worktree_path;
    state->cancel_token = c.run.dispatcher->cancel_token;
    state->envelope = c.run.envelope;
    if (parent.cancel_token) {
        const auto id =
            parent.cancel_token->on_cancel([weak = std::weak_ptr<BgAgentState>(state)] { propagate_parent_cancel(weak); });
        // Taken back when the worker ends (the supervisor), or below when it never starts.
        state->hold_parent_cancel(parent.cancel_token, id);
    }
    auto trace_context = derive_child_trace_context(vesko::trace::current_context(), c.run.agent_id);
    trace_context.agent_id = c.run.agent_id;
    c.options.trace_context = trace_context;
    emit_event("subagent_spawned", json{{"agent_id", c.run.agent_id}, {"agent_type", c.run.agent_type}}, true, 0,
               "info");
    if (parent.resources) {
        // The agent's entry in the session's resource ledger, under the
        // agent's id: the worker marks it started and gives it its outcome.
        const std::string label = "#" + std::to_string(state->local_task_id) + " " +
                                  (state->task_name.empty() ? c.run.agent_type : state->task_name);
        state->resource_id = parent.resources->register_resource(
            vesko::resources::subagent, label, vesko::subagents::clip_utf8(c.prompt, 200),
            vesko::trace::current_context().run_id, "", c.run.agent_id, true, state->task_uid, state->local_task_id,
            state->task_name, 1);
    }
    info("creating worker " + c.run.agent_id + " (" + c.run.agent_type + ")");
    try {
        auto ctx = std::make_shared<SubagentWorkerContext>();
        ctx->session_options = c.options;
        ctx->dispatcher = c.run.dispatcher;
        ctx->state = state;
        ctx->trace_context = trace_context;
        ctx->ledger = parent.resources;
        ctx->run = c.run;
        ctx->stop_hooks = c.stop_hooks;
        ctx->own_mcp_servers = c.own_mcp_servers;
        subagent_supervisor().spawn(c.run.agent_id, state, [ctx] { return subagent_worker(ctx); });
    } catch (const std::exception& e) {
        if (vesko::trace::enabled(3)) {
            vesko::trace::log(3, "subagent", "worker spawn FAILED " + c.run.agent_id + ": " + e.what());
        }
        {
            std::lock_guard lock(state->mutex);
            state->error = std::string("agent: could not start sub-agent worker: ") + e.what();
        }
        state->elapsed_ms = 0;
        state->finish_status(kAgentErrored);
        state->release_parent_cancel();
        if (parent.resources && !state->resource_id.empty()) parent.resources->release(state->resource_id);
        state->notify();
        return tool_ok(compact(json{{"agent_id", c.run.agent_id},
                                    {"agent_type", c.run.agent_type},
                                    {"background", true},
                                    {"error", "sub-agent worker spawn failed"},
                                    {"status", "errored"}}));
    }
    return tool_ok(compact(started_reply(c.run.agent_id, c.run.agent_type, c.run.worktree_path)));
}

}  // namespace

ToolResult run_sub_agent(ToolDispatcher& parent, const AgentToolSetup& setup, std::string_view input_text,
                         bool force_background) {
    // 1-4. Parent cancellation, input, prompt, type.
    if (parent.cancel_token && parent.cancel_token->is_cancelled()) {
        return tool_error("agent: parent execution cancelled: " + parent.cancel_token->reason());
    }
    const json input = vesko::text::parse_json_object(input_text);
    if (!input.contains("prompt") || !input["prompt"].is_string()) {
        return tool_error("agent: missing or non-string `prompt`");
    }
    const std::string prompt = input["prompt"].get<std::string>();
    const std::string type = input.contains("subagent_type") && input["subagent_type"].is_string()
                                 ? input["subagent_type"].get<std::string>()
                                 : "general-purpose";

    // 5-9. Parent and child envelopes.
    vesko::contract::TaskEnvelope parent_env;
    parent_env.id = "dispatcher";
    parent_env.goal = "parent execution";
    parent_env.capabilities = parent.capabilities;
    if (parent.run_budget) {
        parent_env.budget = {parent.run_budget->token_limit(), parent.run_budget->cost_micros_limit(),
                             parent.run_budget->deadline_unix_ms()};
    }
    vesko::contract::TaskEnvelope child_env;
    if (input.contains("task_id") && !input["task_id"].is_string()) return tool_error("agent: `task_id` must be a string");
    std::string task_id = input.contains("task_id") ? input["task_id"].get<std::string>() : std::string();
    if (task_id.empty()) task_id = "delegated";
    child_env.id = task_id;
    child_env.goal = prompt;
    child_env.capabilities = parent.capabilities;
    json env_object = json::object();
    if (input.contains("task_envelope")) {
        if (!input["task_envelope"].is_object()) return tool_error("agent: task_envelope must be an object");
        env_object = input["task_envelope"];
    }
    for (const char* key : {"capabilities", "acceptance", "budget"}) {
        if (input.contains(key)) env_object[key] = input[key];
    }
    if (!env_object.empty()) {
        if (!env_object.contains("id")) env_object["id"] = child_env.id;
        if (!env_object.contains("goal")) env_object["goal"] = prompt;
        if (!env_object.contains("capabilities")) {
            env_object["capabilities"] = vesko::contract::capabilities_to_json(parent.capabilities);
        }
        std::string problem;
        auto parsed = vesko::contract::parse_task_envelope(env_object, &problem);
        if (!parsed) return tool_error("agent: " + problem);
        child_env = std::move(*parsed);
    }

    // 10-12. Definition, its criteria, delegation.
    const vesko::agent_defs::AgentDefinition* def = vesko::agent_defs::find(setup.definitions, type);
    if (def == nullptr) {
        std::string names;
        for (const auto& d : setup.definitions) names += (names.empty() ? "" : ", ") + d.name;
        return tool_error("agent: Agent type '" + type + "' not found. Available agents: " + names);
    }
    if (child_env.acceptance.empty()) {
        for (std::size_t i = 0; i < def->acceptance.size(); ++i) {
            vesko::contract::AcceptanceCriterion c;
            c.id = "agent-definition-" + std::to_string(i + 1);
            c.kind = "contains";
            c.expected = def->acceptance[i];
            child_env.acceptance.push_back(std::move(c));
        }
    }
    std::string problem;
    auto delegated = vesko::contract::check_delegation(parent_env, child_env, &problem);
    if (!delegated) return tool_error("agent: capability/budget delegation denied: " + problem);
    if (const auto* outside = criterion_outside_roots(*delegated, parent)) {
        return tool_error("agent: acceptance criterion '" + outside->id + "' (" + outside->kind +
                          ") looks at a file outside the project: " + outside->target +
                          "; name a file inside the project");
    }
    info("run_sub_agent: type=" + type);

    // 14-15. Flags, background or foreground, duplicates.
    const bool run_in_background = input.contains("run_in_background") && input["run_in_background"].is_boolean() &&
                                   input["run_in_background"].get<bool>();
    const bool force_isolation = input.contains("force_isolation") && input["force_isolation"].is_boolean() &&
                                 input["force_isolation"].get<bool>();
    std::optional<bool> enable_mcp;
    if (input.contains("enable_mcp")) enable_mcp = optional_flag(input["enable_mcp"]);
    if (!enable_mcp && def->enableMcp) enable_mcp = def->enableMcp;
    std::vector<std::string> mcp_servers;
    if (input.contains("mcp_servers") && input["mcp_servers"].is_array()) {
        for (const auto& server : input["mcp_servers"]) {
            if (server.is_string()) mcp_servers.push_back(server.get<std::string>());
        }
    }
    const bool background = (force_background || !parent.foreground_agents) &&
                            (run_in_background || (def->background && *def->background));
    if (background) {
        auto [dup_id, dup] = subagent_registry().find_running_duplicate(setup.agent_path, type, prompt);
        if (dup) {
            json r{{"agent_id", dup_id},
                   {"agent_type", type},
                   {"background", true},
                   {"deduplicated", true},
                   {"status", dup->status.load() == kAgentDone ? "done" : "spawned"}};
            if (!dup->worktree_path.empty()) r["worktree_path"] = dup->worktree_path;
            return tool_ok(compact(r));
        }
    }

    // 28. Model runtime: the definition's profile, model role, fallback role,
    // credential failover and time-out, resolved against the parent's
    // connection. Resolved before anything is made for the child, so that a
    // definition whose runtime cannot be resolved leaves nothing behind.
    vesko::model_profiles::Store profiles;
    (void)vesko::model_profiles::load_store(vesko::model_profiles::store_path(), profiles);
    vesko::model_runtime::AgentRuntime runtime = vesko::model_runtime::resolve_agent_runtime(
        vesko::agent_defs::runtime_request(*def), parent_snapshot(parent),
        static_cast<std::int32_t>(parent.default_agent_max_turns), profiles, vesko::credentials::native_store(), {});
    if (!runtime.ok) return tool_error("agent runtime: " + runtime.error);
    runtime.snapshot.timeout_ms = runtime.timeout_ms;

    // 16-17. Agent id and isolation.
    const fs::path base = parent.session_dir.empty() ? parent.root : parent.session_dir;
    const std::string agent_id = next_agent_id(base);
    const fs::path task_dir = base / "tasks" / agent_id;
    std::string worktree_path;
    if ((def->isolation && *def->isolation == "worktree") || force_isolation) {
        // A git worktree of the project on a branch of its own; when git
        // cannot make one (not a repository, git missing or slow), a plain
        // isolated directory in the child's task folder.
        const auto made =
            vesko::agent_worktree::create_worktree(vesko::path_utf8(parent.root), agent_id,
                                                   vesko::path_utf8(parent.session_dir));
        if (made.ok) {
            worktree_path = made.text;
        } else {
            const fs::path dir = task_dir / "worktree";
            std::error_code ec;
            fs::create_directories(dir, ec);
            if (ec) return tool_error("agent: worktree unavailable and isolated dir creation failed: " + ec.message());
            worktree_path = vesko::path_utf8(dir);
        }
    }

    // 18-20. The child dispatcher.
    auto child = std::make_shared<ToolDispatcher>();
    child->root = parent.root;
    child->session_dir = task_dir;
    child->offload_output = parent.offload_output;
    child->shell_tools_enabled = parent.shell_tools_enabled;
    child->bash_whitelist = parent.bash_whitelist;
    child->shell_timeout_ms = parent.shell_timeout_ms;
    child->run_mode = parent.run_mode;
    child->workflow = parent.workflow;
    child->idempotency =
        std::make_shared<vesko::idempotency::Ledger>(vesko::path_utf8(task_dir / "idempotency" / "ops.jsonl"));
    child->allow_tool_values = parent.allow_tool_values;
    child->deny_tool_values = parent.deny_tool_values;
    child->base_rules = parent.base_rules;
    child->live_rules = parent.live_rules;
    child->tool_policy = parent.tool_policy;
    if (!parent.tool_policy.inherit_visible) {
        child->tool_policy.visible.clear();
        child->tool_policy.default_visible = false;
    }
    child->capabilities = delegated->capabilities;
    // The envelope's narrowed limits and deadline, chained to the parent's budget.
    std::int64_t token_limit = delegated->budget.token_limit;
    std::int64_t cost_limit = delegated->budget.cost_micros_limit;
    if (def->tokenBudget && *def->tokenBudget > 0) token_limit = tighter(token_limit, *def->tokenBudget);
    if (def->maxCostMicros && *def->maxCostMicros > 0) cost_limit = tighter(cost_limit, *def->maxCostMicros);
    child->run_budget = vesko::runtime::RunBudget::make_child(parent.run_budget, token_limit, cost_limit,
                                                              delegated->budget.deadline_unix_ms);
    if (child->run_budget->exhausted(vesko::runtime::unix_now_ms())) {
        return tool_error("agent: delegated run budget exhausted");
    }
    child->cancel_token = parent.cancel_token
                              ? std::make_shared<vesko::runtime::CancellationToken>(parent.cancel_token->child())
                              : std::make_shared<vesko::runtime::CancellationToken>();
    child->hooks_enabled = parent.hooks_enabled;
    child->hooks = parent.hooks;
    child->confirmer = parent.confirmer;
    child->own_config_files = parent.own_config_files;
    // One configuration guard for the session: commands of agents that run
    // side by side share its snapshot.
    const auto guard = shared_config_guard(parent);
    guard->watch_places(config_places(parent));
    child->config_guard = guard;
    child->show_warning = parent.show_warning;
    child->agent_label = type + "#" + agent_id;
    child->session_id = (parent.session_id.empty() ? std::string("native") : parent.session_id) + "/" + agent_id;
    child->agent_owner_id = (setup.agent_path.empty() ? child->session_id : setup.agent_path) + "/" + agent_id;
    child->agent_tools_enabled = false;
    child->resources = parent.resources;
    child->recovery = parent.recovery;
    child->handlers = parent.handlers;
    child->mcp_enabled = false;

    // 21. MCP: wanted when asked for, or by default when the parent holds
    // connections, and only when the child's capabilities allow network. A
    // parent's connections of the selected servers are shared (never new
    // ones); a parent without any has the plugins' servers started for the
    // child alone, which stop when the child's run ends.
    const bool parent_has_mcp = !parent.mcp_clients.empty() && parent.share_mcp_tools;
    const bool mcp_wanted = enable_mcp ? *enable_mcp : parent_has_mcp;
    std::shared_ptr<OwnMcpServers> own_mcp_servers;
    if (mcp_wanted && !delegated->capabilities.network) {
        if (enable_mcp) {
            return tool_error("agent: enable_mcp requested but the delegated task capability denies network access");
        }
    } else if (mcp_wanted) {
        child->mcp_enabled = true;
        child->plugin_dirs = parent.plugin_dirs;
        child->plugins_enabled = parent.plugins_enabled;
        if (parent_has_mcp) {
            const std::size_t shared = parent.share_mcp_tools(*child, mcp_servers);
            info("reused " + std::to_string(shared) + " pooled MCP connection(s)" + (enable_mcp ? "" : " (auto)"));
        } else if (parent.load_plugin_mcp_servers) {
            info("loading MCP servers for " + type);
            // A server that asks the user something asks as the parent's would.
            child->elicitation_handler = parent.elicitation_handler;
            own_mcp_servers = std::make_shared<OwnMcpServers>();
            parent.load_plugin_mcp_servers(*child);
            own_mcp_servers->close = child->close_mcp_servers;
            info("MCP servers loaded for " + type);
        }
    }

    // 22-23. Root and run mode.
    if (!worktree_path.empty()) child->root = vesko::utf8_path(worktree_path);
    child->added_dirs = parent.added_dirs;
    child->read_anywhere = parent.read_anywhere;
    const auto mode = vesko::settings::resolve_child_run_mode(parent.current_run_mode(), def->permissionMode);
    if (def->permissionMode && def->permissionMode->mode != mode.mode) {
        info("permissionMode '" + std::string(def->permissionMode->name) + "' clamped to " + std::string(mode.name) +
             " for " + type);
    }
    child->run_mode = mode.mode;
    child->saved_run_mode = mode.mode;
    child->run_mode_name = std::string(mode.name);

    // 24. Tools: the definition's list, then the capabilities, then what this build can run.
    std::vector<std::string> schemas;
    for (auto& s : vesko::agent_defs::tools_for_agent(child->tool_catalog(), *def, parent.shell_tools_enabled)) {
        if (!capabilities_allow_tool_call(delegated->capabilities, s)) continue;
        const std::string name = vesko_agent::schema_tool_name(s);
        const bool routed_mcp = name.rfind("mcp__", 0) == 0 && child->call_mcp_tool;
        if (!routed_mcp && child->handlers && child->handlers->find(name) == nullptr) continue;
        schemas.push_back(std::move(s));
    }
    child->capabilities.tools.clear();
    for (const auto& s : schemas) child->capabilities.tools.push_back(vesko_agent::schema_tool_name(s));
    child->shell_tools_enabled = parent.shell_tools_enabled && tools_include_bash(schemas);

    // 26-27. System prompt (the agent's prompt, its memory section and its
    // preloaded skills) and SubagentStart hooks.
    std::string system_prompt =
        vesko::skills::preloaded_skills_prompt(*def, vesko::path_utf8(parent.root), setup.plugin_dirs);
    if (parent.hooks_enabled && !setup.subagent_start_hooks.empty()) {
        try {
            const auto started = vesko::hooks::run_subagent_start_chain(
                setup.subagent_start_hooks, parent.session_id, vesko::path_utf8(parent.root), parent.run_mode_name,
                agent_id, type);
            if (!started.text.empty()) system_prompt += "\n\n" + started.text;
        } catch (...) {
        }
    }

    // 30-31. Prompt and session options, the connection from the runtime.
    ChildSetup c;
    c.prompt = prompt;
    Session::Options& o = c.options;
    o.prompt = prompt;
    if (def->initialPrompt && !def->initialPrompt->empty()) o.prompt = *def->initialPrompt + "\n\n" + prompt;
    vesko::model_runtime::apply_snapshot(runtime.snapshot, o);
    if (o.transport.empty()) o.transport = "anthropic";
    o.system_prompt = system_prompt;
    // The definition's thinking effort ("low", "high", a token count).
    if (def->effort && !def->effort->empty()) {
        const auto budget = vesko::thinking_effort::budget_tokens(vesko::thinking_effort::parse_effort_text(*def->effort));
        if (budget > 0) o.thinking_budget = budget;
    }
    o.tool_schemas = schemas;
    o.max_turns = runtime.max_turns;
    o.adaptive_turns = true;
    o.parallel_tool_calls = true;
    o.project_root = vesko::path_utf8(child->root);
    o.budget = child->run_budget;
    o.cancel_token = child->cancel_token;
    o.dispatch = [child](std::string_view name, std::string_view in, std::string_view id) {
        return child->dispatch(name, in, id);
    };

    // 32. The run record, then the run.
    c.run.agent_id = agent_id;
    c.run.agent_type = type;
    c.run.worktree_path = worktree_path;
    c.run.dispatcher = child;
    c.run.envelope = *delegated;
    c.run.transcript_base = vesko::path_utf8(base);
    c.stop_hooks.enabled = parent.hooks_enabled;
    c.stop_hooks.groups = setup.subagent_stop_hooks;
    c.stop_hooks.session_id = parent.session_id;
    c.stop_hooks.cwd = vesko::path_utf8(parent.root);
    c.stop_hooks.permission_mode = parent.run_mode_name;
    c.background = background;
    c.own_mcp_servers = std::move(own_mcp_servers);
    return background ? background_run(parent, setup, c) : foreground_run(c);
}

void register_agent_tools(ToolHandlerTable& table, std::shared_ptr<const AgentToolSetup> setup) {
    table.add("agent", [setup](ToolDispatcher& d, const ToolCall& call) {
        return run_sub_agent(d, *setup, call.input_text);
    });
    table.add("agent_status", [setup](ToolDispatcher& d, const ToolCall& call) {
        return run_agent_status(d, *setup, call.input_text);
    });
    table.add("agent_list", [setup](ToolDispatcher& d, const ToolCall& call) {
        return run_agent_list(d, *setup, call.input_text);
    });
    table.add("agent_kill", [setup](ToolDispatcher& d, const ToolCall& call) {
        return run_agent_kill(d, *setup, call.input_text);
    });
    table.add("agent_join", [setup](ToolDispatcher& d, const ToolCall& call) {
        return run_agent_join(d, *setup, call.input_text);
    });
    table.add("agent_batch", [setup](ToolDispatcher& d, const ToolCall& call) {
        return run_agent_batch(d, *setup, call.input_text);
    });
}

}  // namespace vesko_agent

/*
 * Turns DAG node specs into scheduler nodes and runs their tasks. DagNodeBuilder copies the
 * scheduling fields and wraps either a ToolNodeTask, which makes one dispatch call, or an
 * AgentNodeTask, which makes one agent turn. Each call of an agent task builds its prompt from the
 * upstream outputs and gets fresh per-attempt settings from turn_spec: a child token, a child
 * budget, the tier's model and a thread id. It runs the turn locally or through the host's remote
 * agent, then checks for cancellation, adds the tokens to the shared counters and enforces the
 * node's token budget. Every failure is reported by throwing std::runtime_error.
 */
#include "dag/node_tasks.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <vector>

#include "agents_bridge/host_turn_runner.hpp"
#include "dag/router.hpp"
#include "diagnostics/trace.hpp"
#include "query/cancellation_token.hpp"
#include "query/run_budget.hpp"

namespace vesko::dag {
namespace {

namespace ab = vesko::agents_bridge;
using nlohmann::json;

// Logs only when trace level 3 is enabled; callers throw right after, so this is a diagnostic
// trail and not the error path.
void warn(const std::string& text) {
    if (vesko::trace::enabled(3)) vesko::trace::log(3, "dag", text);
}

bool single_attempt_tool(const std::string& tool) {
    // Matching is exact and case-sensitive, so "Bash" or "powershell" would still get the node's
    // normal retry count.
    static const char* const kSideEffects[] = {"bash", "PowerShell", "agent", "EnterWorktree", "ExitWorktree"};
    for (const char* name : kSideEffects) {
        if (tool == name) return true;
    }
    // rfind with position 0 tests only the prefix: "mcp__fs_write" matches, "x_mcp__y" does not.
    return tool.rfind("mcp__", 0) == 0;
}

// The model name a node's tier asks for, or empty to keep the host's.
std::string tier_model(const std::string& tier, const ab::HostTurnSpec& host) {
    if (tier == "fast") return host.fast_model;
    if (tier == "strong") return host.strong_model;
    if (tier == "local") return host.local_model;
    // Any other tier string is passed through as a literal model name. A named tier whose host
    // model is empty yields "", which turn_spec treats as keeping the host's model.
    return tier;
}

}  // namespace

std::string build_node_prompt(const Inputs& upstream, const std::string& prompt) {
    // Without upstream outputs the prompt is returned unchanged and gets no header block.
    if (upstream.empty()) return prompt;
    json object = json::object();
    for (const auto& [id, output] : upstream) object[id] = output;  // std::map: ids already sorted bytewise
    std::string block = "## Upstream results (JSON)\n```json\n";
    block += object.dump(2);  // invalid UTF-8 throws the library's type error, failing the attempt
    block += "\n```\n\n";
    // Only the upstream block is cut to the limit; the node's own prompt is appended afterwards in
    // full.
    return elide_context(block, kUpstreamBlockLimit) + prompt;
}

json remote_node_description(const DagNodeSpec& node) {
    json d = {{"id", node.id},
              {"kind", node.kind},
              {"engine", node.deep != 0 ? "deep" : "graph"},
              {"model_tier", node.model_tier},
              {"token_budget", node.token_budget},
              {"time_budget_ms", node.time_budget_ms},
              {"required_labels", node.required_labels},
              {"sandbox_profile", node.sandbox_profile},
              {"milestone", node.milestone}};
    // The envelope key is present only when the node has one; any nonzero deep value reports the
    // "deep" engine.
    if (node.task_envelope) d["task_envelope"] = vesko::contract::envelope_to_json(*node.task_envelope);
    return d;
}

json ToolNodeTask::operator()(const Inputs&) const {
    // The default outcome is an error, so a builder without a dispatch makes every attempt fail
    // with "no dispatch" instead of succeeding empty.
    ab::ToolOutcome outcome{"no dispatch", true};
    if (dispatch_) outcome = dispatch_(tool_, args_, std::string_view());
    if (outcome.is_error) throw std::runtime_error("tool '" + tool_ + "' failed: " + outcome.text);
    return json{{"is_error", false}, {"text", outcome.text}};
}

// is_router_ and is_remote_ read node_ after it has been moved in, which works because node_ is
// declared before them in the class.
AgentNodeTask::AgentNodeTask(DagNodeSpec node, ab::HostTurnSpec host, ab::StreamCallback on_event,
                             TokenCounters counters)
    : node_(std::move(node)),
      host_(std::move(host)),
      on_event_(std::move(on_event)),
      counters_(std::move(counters)),
      is_router_(node_.kind == "router"),
      is_remote_(node_.kind == "remote_agent") {}

// Called once per attempt, so each retry gets a new child token and child budget instead of
// reusing the spent ones.
ab::HostTurnSpec AgentNodeTask::turn_spec() const {
    ab::HostTurnSpec turn = host_;
    turn.engine = node_.deep;
    turn.envelope = node_.task_envelope;
    if (host_.cancel_token) {
        turn.cancel_token = std::make_shared<vesko::runtime::CancellationToken>(host_.cancel_token->child());
    }
    bool rebuild_model = false;
    if (host_.budget || node_.token_budget > 0) {
        auto child = vesko::runtime::RunBudget::make_child(host_.budget, node_.token_budget, 0, 0);
        // Checked before any model call, so an exhausted budget fails the attempt at no token
        // cost.
        if (child->exhausted(vesko::runtime::unix_now_ms())) {
            throw std::runtime_error("shared token/time budget exhausted before node " + node_.id);
        }
        turn.budget = child;
        // The turn engine charges the budget of the model's configuration:
        // the node's own child, so its token budget holds inside the turn and
        // every token still reaches the run's budget above it.
        turn.model_config.budget = child;
        rebuild_model = true;
    }
    if (!node_.model_tier.empty()) {
        const std::string name = tier_model(node_.model_tier, host_);
        // An empty resolved name leaves the host's model name, but the model is still rebuilt
        // below.
        if (!name.empty()) turn.model_config.model = name;
        rebuild_model = true;
    }
    // Without a factory the host's model object is reused even when the budget or tier changed.
    if (rebuild_model && turn.model_factory) turn.model = turn.model_factory(turn.model_config, turn.tool_schemas);
    const std::string key = node_.thread.empty() ? node_.id : node_.thread;
    // Host thread "run7" and node "fetch" with no thread give "run7/fetch"; nodes with the same
    // thread key share one thread id.
    turn.thread_id = host_.thread_id.empty() ? key : host_.thread_id + "/" + key;
    return turn;
}

json AgentNodeTask::operator()(const Inputs& upstream) const {
    std::string prompt = build_node_prompt(upstream, node_.prompt);
    if (is_router_) prompt += router_instruction();
    ab::HostTurnSpec turn = turn_spec();

    const auto start = std::chrono::steady_clock::now();
    if (node_.time_budget_ms > 0) {
        // Wraps the run's cancel check and adds the node's clock: with limit 5000 it cancels once
        // more than 5000 ms have passed since start. The remote path does not take turn, so this
        // applies only to local turns; the remote side receives time_budget_ms in the node
        // description.
        turn.should_cancel = [previous = turn.should_cancel, start, limit = node_.time_budget_ms] {
            if (previous && previous()) return true;
            const auto elapsed =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
            return elapsed.count() > limit;
        };
    }

    ab::TurnResult result;
    if (is_remote_) {
        if (!host_.remote_agent) {
            warn("node " + node_.id + " has no remote executor");
            throw std::runtime_error("remote_agent node has no remote executor configured");
        }
        result = host_.remote_agent(remote_node_description(node_), prompt, on_event_);
    } else {
        result = ab::run_host_turn(turn, prompt, on_event_);
    }

    // Tested before the tokens are counted, so a cancelled attempt adds nothing to the run
    // counters.
    if (turn.cancel_token && turn.cancel_token->is_cancelled()) {
        const std::string reason = turn.cancel_token->reason();
        throw std::runtime_error(reason.empty() ? std::string("cancelled") : reason);
    }
    counters_.input->fetch_add(result.input_tokens);
    counters_.output->fetch_add(result.output_tokens);
    const std::int64_t used = result.input_tokens + result.output_tokens;
    // A remote turn does not pass through the model configuration's budget, so its tokens are
    // settled against the child budget here.
    if (is_remote_ && turn.budget && used > 0) turn.budget->settle(0, used);
    // Checked after counting, so overrun tokens still reach the totals: with a budget of 1000, a
    // turn using 1200 counts 1200 and then throws even though it succeeded.
    if (node_.token_budget > 0 && used > node_.token_budget) {
        throw std::runtime_error("agent node exceeded token_budget " + std::to_string(node_.token_budget));
    }
    if (!result.ok) {
        warn("node " + node_.id + " FAILED: " + (result.error.empty() ? std::string("(no msg)") : result.error));
        throw std::runtime_error(result.error.empty() ? std::string("agent node failed") : result.error);
    }
    json output = {{"text", result.text}};
    if (!node_.milestone.empty()) output["milestone"] = node_.milestone;
    if (is_router_) attach_spawn_list(node_, output);
    return output;
}

Node DagNodeBuilder::operator()(const DagNodeSpec& spec) const {
    Node node;
    node.id = spec.id;
    node.depends_on = spec.depends_on;
    node.max_attempts = spec.max_attempts;
    node.retry_backoff_ms = spec.retry_backoff_ms;
    node.priority = spec.priority;
    node.estimated_ms = spec.estimated_ms;
    node.task_envelope = spec.task_envelope;
    if (spec.kind == "tool") {
        node.task = ToolNodeTask(spec.tool, spec.args, host_.dispatch);
        // Overrides the spec's max_attempts so that a retry cannot repeat a side effect.
        if (single_attempt_tool(spec.tool)) node.max_attempts = 1;
    } else {
        // Each agent task gets its own copy of the host spec; the counters share their atomics
        // through the copied shared_ptrs.
        node.task = AgentNodeTask(spec, host_, on_event_, counters_);
    }
    return node;
}

}  // namespace vesko::dag

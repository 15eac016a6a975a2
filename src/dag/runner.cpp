/*
 * Runs a list of DAG node specs as one scheduler graph and converts the scheduler's result into an
 * AgentDagResult. Every turn gets the same cancellation token and one combined cancel check. Each
 * node's definition digest is recorded before the host's envelope is delegated to the nodes. Nodes
 * added by expansion also have their digests recorded, through the expand hook. The result store
 * uses these digests so that a node restores only output made by the same definition.
 */
#include "dag/runner.hpp"

#include <atomic>
#include <mutex>
#include <utility>

#include "dag/node_tasks.hpp"
#include "dag/result_store.hpp"
#include "dag/router.hpp"
#include "dag/scheduler.hpp"
#include "query/cancellation_token.hpp"
#include "query/run_budget.hpp"
#include "query/task_contract.hpp"

namespace vesko::dag {
namespace {

namespace ab = vesko::agents_bridge;
namespace contract = vesko::contract;
using nlohmann::json;

// Used only for nodes without their own envelope; delegate_envelopes then replaces its
// capabilities with the parent's and leaves the rest to check_delegation.
contract::TaskEnvelope default_child_envelope() {
    contract::TaskEnvelope e;  // tools and paths "*", everything allowed, depth 64, no limits
    e.input = json::object();
    return e;
}

// Delegates the host's envelope to every node; the first refusal is the
// run's error ("node '<id>': <message>").
std::string delegate_envelopes(const contract::TaskEnvelope& parent, std::vector<DagNodeSpec>& nodes) {
    for (DagNodeSpec& node : nodes) {
        // A node's own envelope keeps its own capabilities, and check_delegation judges them
        // against the parent's.
        const bool own = node.task_envelope.has_value();
        contract::TaskEnvelope child = own ? *node.task_envelope : default_child_envelope();
        if (child.id.empty()) child.id = node.id;
        // The goal falls back to the prompt, or to the tool name when the prompt is empty.
        if (child.goal.empty()) child.goal = node.prompt.empty() ? node.tool : node.prompt;
        if (!own) child.capabilities = parent.capabilities;
        if (node.token_budget > 0) child.budget.token_limit = node.token_budget;
        // The deadline is absolute: a 5000 ms budget taken at time T becomes T + 5000.
        if (node.time_budget_ms > 0) child.budget.deadline_unix_ms = vesko::runtime::unix_now_ms() + node.time_budget_ms;
        std::string problem;
        std::optional<contract::TaskEnvelope> effective = contract::check_delegation(parent, std::move(child), &problem);
        if (!effective) return "node '" + node.id + "': " + problem;
        // A node with no token budget takes the limit of the effective envelope, so a limit
        // narrowed by delegation reaches the node as well.
        if (node.token_budget < 1) node.token_budget = effective->budget.token_limit;
        node.task_envelope = std::move(*effective);
    }
    return {};
}

// Nodes added by expansion are missing from `kinds`, which holds only the initial specs, so they
// report the kind "?".
DagFlowEvent flow_event(const NodeEvent& e, const std::unordered_map<std::string, std::string>& kinds) {
    DagFlowEvent f;
    f.id = e.id;
    const auto kind = kinds.find(e.id);
    f.kind = kind != kinds.end() ? kind->second : "?";
    f.status = status_name(e.status);
    f.at_ms = e.at_ms;
    f.duration_ms = e.duration_ms;
    f.error = e.error;
    f.depends_on = e.depends_on;
    return f;
}

// The definition digest of every node of the run, initial and added, so a
// stored result is restored only for the node definition that produced it.
struct DigestTable {
    std::mutex mutex;
    std::unordered_map<std::string, std::string> by_id;

    void note(const DagNodeSpec& spec) {
        std::string digest = definition_digest(spec);
        std::lock_guard lock(mutex);
        by_id[spec.id] = std::move(digest);
    }
    // An id that was never noted gives an empty digest.
    std::string of(const std::string& id) {
        std::lock_guard lock(mutex);
        const auto it = by_id.find(id);
        return it != by_id.end() ? it->second : std::string();
    }
};

}  // namespace

// A JSON object with a string "text" member yields that string, so {"text":"hi"} gives "hi".
// Anything else is dumped compactly with invalid UTF-8 replaced, so {"n":1} gives {"n":1}.
std::string output_text(const json& output) {
    if (output.is_object()) {
        const auto text = output.find("text");
        if (text != output.end() && text->is_string()) return text->get<std::string>();
    }
    return output.dump(-1, ' ', false, json::error_handler_t::replace);
}

AgentDagResult run_agent_dag(const std::vector<DagNodeSpec>& nodes, const ab::HostTurnSpec& host,
                             const ab::StreamCallback& on_event, std::int32_t max_concurrency,
                             const DagPersist* persist, const FlowCallback& on_flow,
                             const std::function<bool()>& should_cancel, std::int64_t deadline_ms,
                             std::shared_ptr<RunControl> control, const ProgressCallback& on_progress) {
    AgentDagResult result;

    // 2-3. One token and one cancel check for the run and every turn in it.
    ab::HostTurnSpec prepared = host;
    // A token supplied by the host is reused, so cancelling it from outside stops this run.
    auto token = host.cancel_token ? host.cancel_token : std::make_shared<vesko::runtime::CancellationToken>();
    prepared.cancel_token = token;
    prepared.should_cancel = [host_check = host.should_cancel, caller_check = should_cancel, token] {
        const bool stop = (host_check && host_check()) || (caller_check && caller_check()) || token->is_cancelled();
        // The first check that trips also cancels the token, so turns already running that hold
        // the token see the stop.
        if (stop && !token->is_cancelled()) token->cancel(kDagCancelledReason);
        return stop;
    };

    // 4-5. The nodes, each under the host's envelope when there is one. The
    // digests are taken before delegation, which stamps time budgets with the
    // current time.
    auto digests = std::make_shared<DigestTable>();
    // Digests come from the untouched input nodes, because delegation stamps deadlines that would
    // change on every run.
    for (const DagNodeSpec& spec : nodes) digests->note(spec);
    std::vector<DagNodeSpec> specs = nodes;
    if (host.envelope) {
        if (std::string refused = delegate_envelopes(*host.envelope, specs); !refused.empty()) {
            result.error = std::move(refused);
            return result;
        }
    }

    // 6-8. Kinds, counters and scheduler nodes.
    std::unordered_map<std::string, std::string> kinds;
    // Built before the run, so it never gains the ids of expanded nodes.
    for (const DagNodeSpec& spec : specs) kinds[spec.id] = spec.kind;
    TokenCounters counters;
    const DagNodeBuilder builder(prepared, on_event, counters);
    std::vector<Node> graph;
    graph.reserve(specs.size());
    for (const DagNodeSpec& spec : specs) graph.push_back(builder(spec));

    // 9. Options.
    RunOptions options;
    options.max_concurrency = max_concurrency;
    options.deadline_ms = deadline_ms;
    // These caps bound the whole run: at most 1024 nodes, and at most 128 added by any single
    // expansion.
    options.max_nodes = 1024;
    options.max_expansion_per_node = 128;
    options.cancel_token = token;
    options.budget = host.budget;
    options.control = std::move(control);
    options.should_cancel = prepared.should_cancel;
    // Each spawned spec's digest is noted before its node can run, so its store and load use the
    // right key.
    options.expand = [builder, digests](const std::string& id, const json& output) {
        std::vector<DagNodeSpec> added;
        std::vector<Node> nodes = expand_spawned_nodes(builder, id, output, &added);
        for (const DagNodeSpec& spec : added) digests->note(spec);
        return nodes;
    };
    if (on_progress) options.on_progress = [on_progress](const ProgressSnapshot& s) { on_progress(s); };
    if (on_flow) {
        options.on_node_event = [on_flow, kinds](const NodeEvent& e) { on_flow(flow_event(e, kinds)); };
    }
    // Results are saved whenever the store opens, so a later resumed run can find them; loading is
    // enabled only when resume is set.
    if (persist != nullptr && !persist->checkpoint_db.empty()) {
        auto store = std::make_shared<DagResultStore>(*persist);
        if (store->is_open()) {
            if (persist->resume) {
                options.load_result = [store, digests](const std::string& id) {
                    return store->load(id, digests->of(id));
                };
            }
            options.store_result = [store, digests](const std::string& id, const json& output) {
                store->save(id, output, digests->of(id));
            };
        }
    }

    // 10-11. Run and convert.
    RunResult run_result = run(std::move(graph), options);
    result.ok = run_result.ok;
    result.error = std::move(run_result.error);
    result.duration_ms = run_result.duration_ms;
    result.peak_running = run_result.peak_running;
    result.critical_path = std::move(run_result.critical_path.nodes);
    result.critical_path_ms = run_result.critical_path.length_ms;
    result.task_results = std::move(run_result.task_results);
    result.certificates = std::move(run_result.certificates);
    // The builder's turns add to these counters; reading them here is final because run returns
    // only after its workers are joined.
    result.input_tokens = counters.input->load();
    result.output_tokens = counters.output->load();
    for (const auto& [id, output] : run_result.outputs) result.outputs[id] = output_text(output);
    result.nodes.reserve(run_result.records.size());
    // Record kinds are looked up the same way as in flow_event, so expanded nodes also show "?".
    for (NodeRecord& record : run_result.records) {
        DagNodeResult node;
        node.id = record.id;
        const auto kind = kinds.find(record.id);
        node.kind = kind != kinds.end() ? kind->second : "?";
        node.status = status_name(record.status);
        node.duration_ms = record.duration_ms;
        node.start_ms = record.start_ms;
        node.depends_on = std::move(record.depends_on);
        node.error = std::move(record.error);
        result.nodes.push_back(std::move(node));
    }
    return result;
}

}  // namespace vesko::dag

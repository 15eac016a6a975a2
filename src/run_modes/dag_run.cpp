/*
 * Drives the --plan and --dag run modes on the agents bridge. Both build one HostTurnSpec through
 * dag_host_turn, carrying tools, a fresh cancellation token, the run budget and the models. They
 * may attach a worker fleet to it, then run the planner or the DAG executor inside an
 * InterruptWatch on that token. In verbose mode DagStreamPrinter and FlowPrinter are handed to the
 * run as callbacks, which worker threads may call at the same time. Results leave as JSON on
 * standard output, either the node outputs or a full report. Errors leave as one line on standard
 * error plus an exit code.
 */
#include "run_modes/dag_run.hpp"

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "agent/tool_dispatcher.hpp"
#include "agents_bridge/cluster_agent.hpp"
#include "agents_bridge/quality_gate.hpp"
#include "agents_bridge/query_chat_model.hpp"
#include "base/text.hpp"
#include "cli/interrupt.hpp"
#include "dag/plan_execute.hpp"
#include "dag/planner.hpp"
#include "dag/render.hpp"
#include "dag/run_entry.hpp"
#include "dag/dag_file.hpp"
#include "kv/store.hpp"
#include "platform/fs.hpp"
#include "query/cancellation_token.hpp"
#include "query/critic.hpp"
#include "query/run_budget.hpp"
#include "run_modes/agent_engine.hpp"
#include "run_modes/critic_verify.hpp"
#include "run_modes/tool_layer.hpp"

namespace vesko::run_modes {
namespace {

namespace ab = vesko::agents_bridge;
using nlohmann::json;
using nlohmann::ordered_json;

// 120 s per planner turn, the figure the verbose start line prints. It is also the planning
// timeout of replanning passes.
constexpr std::int64_t kPlannerDeadlineMs = 120000;
// The retry count given to both the first planner call and plan_goal.
constexpr std::int32_t kPlannerRetries = 2;
// A DAG file larger than this is refused before it is read.
constexpr std::uintmax_t kMaxDagFileBytes = 16u << 20;

bool verbose(const vesko::cli::Args& args) { return args.display == 2; }
bool json_output(const vesko::cli::Args& args) { return args.output_json; }
// Reads the Ctrl-C flag. The exit-code choices and the should-cancel lambdas all go by it.
bool interrupted() { return vesko::cli::interrupt_flag().load(); }

// Shared by the plan and DAG runs: the node and planner turns' settings.
ab::HostTurnSpec dag_host_turn(const vesko::cli::Args& args, const RunConnection& connection,
                               vesko::cli::CliSession& session, const std::string& thread_suffix,
                               const std::string& root_goal) {
    // Tools are offered unless --no-tools is set. The thread suffix keeps the planner's and the
    // DAG's checkpoint threads apart from the session's own.
    ab::HostTurnSpec spec;
    if (!args.no_tools && session.tools) spec.tool_schemas = session.tools->tool_catalog();
    // A token that is missing or already cancelled, for instance by an earlier Ctrl-C in this
    // session, is replaced; otherwise the new run would end at once.
    if (!session.cancel_token || session.cancel_token->is_cancelled()) {
        session.cancel_token = std::make_shared<vesko::runtime::CancellationToken>();
    }
    spec.budget = start_run_budget(args, session);
    // The tool layer gets the same token and budget as the turns, so cancelling or exhausting the
    // run also stops tool calls.
    if (session.tools) session.tools->set_run_limits(session.cancel_token, session.run_budget);
    spec.cancel_token = session.cancel_token;
    spec.dispatch = make_agent_dispatch(session);
    set_turn_models(spec, args, connection);
    spec.system_prompt = args.system_prompt;
    spec.repo_root = session.root;
    spec.recursion_limit = args.recursion_limit;
    vesko_agent::ToolDispatcher* dispatcher = session.tools ? tool_dispatcher(*session.tools) : nullptr;
    spec.thread_id = agent_thread_id(session) + thread_suffix;
    spec.should_cancel = [] { return vesko::cli::interrupt_flag().load(); };
    spec.checkpoint_db = agent_checkpoint_path(dispatcher, session.root);
    spec.history_root = agent_history_root(dispatcher, session.root);
    vesko::contract::TaskEnvelope root;
    root.id = "dag-root";
    root.goal = root_goal;
    root.input = json::object();
    // The root envelope gets a token limit only for a positive --token-budget; zero leaves the
    // envelope's own default.
    if (args.token_budget > 0) root.budget.token_limit = args.token_budget;
    spec.envelope = std::move(root);
    ab::enable_native_query_model(spec);
    return spec;
}

bool attach_fleet_from_args(const vesko::cli::Args& args, ab::HostTurnSpec& spec, std::string& error) {
    // Without --cluster the spec is untouched and the call succeeds. A failed attach fills error,
    // which callers print before returning 2.
    if (args.cluster.empty()) return true;
    ab::ClusterAttachOptions options;
    options.fleet_path = args.cluster;
    options.worker_token = args.worker_token;
    // The fleet connection is insecure unless --tls is given.
    options.insecure = !args.tls;
    options.verbose = verbose(args);
    options.tls_ca_file = args.tls_ca;
    options.tls_cert_file = args.tls_cert;
    options.tls_key_file = args.tls_key;
    options.tls_server_name = args.tls_server_name;
    return ab::attach_cluster_fleet(options, spec, &error);
}

// Verbose notes of the planner's turns and of the tools the DAG's turns call.
class DagStreamPrinter {
public:
    DagStreamPrinter(bool verbose, const char* tag) : verbose_(verbose), tag_(tag) {}
    ab::StreamCallback callback() {
        // When not verbose the callback is empty, so nothing reaches this printer. The returned
        // lambda holds this, so the printer must outlive the run, as both callers' locals do.
        if (!verbose_) return {};
        return [this](const ab::StreamEvent& e) { print(e); };
    }

private:
    void print(const ab::StreamEvent& e) {
        // Node turns may call back from several workers at once; the lock keeps each line and its
        // flush together.
        std::lock_guard lock(mutex_);
        if (e.kind == ab::StreamEvent::kToolStart) {
            std::fprintf(stderr, "[%s] \u00bb %s\n", tag_, e.tool.c_str());
        } else if (e.kind == ab::StreamEvent::kThinking && !e.text.empty() && std::string_view(tag_) == "plan") {
            std::fprintf(stderr, "[%s] %s\n", tag_, e.text.c_str());
        }
        std::fflush(stderr);
    }
    bool verbose_;
    const char* tag_;
    std::mutex mutex_;
};

// Any status not listed gets the fallback mark.
const char* flow_mark(const std::string& status) {
    if (status == "running") return "\u25b6";
    if (status == "ok") return "\u2713";
    if (status == "error") return "\u2717";
    if (status == "skipped") return "\u21b7";
    return "\u00b7";
}

// One "[flow]" line per node event, in verbose mode.
class FlowPrinter {
public:
    explicit FlowPrinter(bool verbose) : verbose_(verbose) {}
    vesko::dag::FlowCallback callback() {
        if (!verbose_) return {};
        return [this](const vesko::dag::DagFlowEvent& e) { print(e); };
    }

private:
    void print(const vesko::dag::DagFlowEvent& e) {
        std::string line = "[flow] " + std::string(flow_mark(e.status)) + " " + e.id + " (" + e.kind + ")";
        // A running event has no duration yet, so only later events show milliseconds, e.g.
        // "[flow] <mark> a (k)  1520ms" for node a of kind k.
        if (e.status != "running") line += "  " + std::to_string(e.duration_ms) + "ms";
        if (!e.error.empty()) line += "  [" + e.error + "]";
        line += "\n";
        // The line is built before the lock, so only the write and flush are serialised.
        std::lock_guard lock(mutex_);
        std::fputs(line.c_str(), stderr);
        std::fflush(stderr);
    }
    bool verbose_;
    std::mutex mutex_;
};

void print_json(const ordered_json& value) {
    // Invalid UTF-8 in a value is replaced rather than making the dump throw.
    const std::string text = value.dump(2, ' ', false, ordered_json::error_handler_t::replace) + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

void print_json(const json& value) {
    const std::string text = vesko::text::safe_json_dump(value, 2) + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

ordered_json outputs_object(const vesko::dag::AgentDagResult& result) {
    // The outputs are copied through a json object, whose keys are kept sorted, then into
    // ordered_json. They therefore print in byte order of node id whatever order result.outputs
    // holds; for example ids "b", "A", "a" print as "A", "a", "b".
    json sorted = json::object();  // keys in byte order
    for (const auto& [id, text] : result.outputs) sorted[id] = text;
    ordered_json out = ordered_json::object();
    for (const auto& [id, text] : sorted.items()) out[id] = text;
    return out;
}

// The JSON report of a DAG run. A failed run carries "ok": false and its
// "error", so a program reading the report learns what happened.
ordered_json dag_report(const vesko::dag::AgentDagResult& result, const json& spec) {
    ordered_json report;
    report["ok"] = result.ok;
    // The "error" member appears only when the run failed.
    if (!result.ok) report["error"] = result.error;
    report["outputs"] = outputs_object(result);
    ordered_json flow = ordered_json::array();
    for (const vesko::dag::DagNodeResult& node : result.nodes) {
        flow.push_back({{"id", node.id},
                        {"kind", node.kind},
                        {"status", node.status},
                        {"duration_ms", node.duration_ms},
                        {"depends_on", node.depends_on},
                        {"error", node.error}});
    }
    report["flow"] = std::move(flow);
    report["total_ms"] = result.duration_ms;
    report["max_in_flight"] = result.peak_running;
    report["input_tokens"] = result.input_tokens;
    report["output_tokens"] = result.output_tokens;
    // The picture is drawn from the parsed spec together with the result's node statuses; for a
    // plan run the spec is the last plan executed.
    report["mermaid"] = vesko::dag::render_dag_mermaid(vesko::dag::parse_dag_spec(spec), result);
    return report;
}

void print_summary(const vesko::cli::Args& args, const vesko::dag::AgentDagResult& result) {
    if (!verbose(args)) return;
    const std::string summary = vesko::dag::render_dag_flow_summary(result);
    std::fprintf(stderr, "\n%s\n", summary.c_str());
}

// 1 for a failed run, 130 when Ctrl-C stopped it; the failure line either way.
int failed_run(const vesko::dag::AgentDagResult& result) {
    std::fprintf(stderr, "vesko: dag failed: %s\n", result.error.c_str());
    // The failure line is printed first; the code is then 130 if the interrupt flag is set, else
    // 1.
    return interrupted() ? 130 : 1;
}

// A specification nested past any real one: the run would copy and
// serialise it level by level on the stack until the stack ran out.
bool too_deep(const std::string& text) {
    // Measured on the raw text before parsing, so an over-deep input never reaches the parser.
    return vesko::text::json_nesting_depth(text) > vesko::text::kMaxJsonNesting;
}

// The specification named by --dag: "@name" a stored template, else a file.
// Prints the reason and returns nothing when it cannot be loaded.
std::optional<json> load_dag_spec(const std::string& source) {
    if (!source.empty() && source[0] == '@') {
        const std::string name = source.substr(1);
        std::optional<std::string> text;
        {
            // The store is scoped to this block and closed before its text is parsed.
            vesko::kv::Store store(vesko::kv::default_store_path());
            text = store.get(kDagTemplateNamespace, name);
        }
        if (!text) {
            std::fprintf(stderr, "vesko: no such DAG template: %s\n", name.c_str());
            return std::nullopt;
        }
        // A too-deep template is treated as discarded, so it gets the same "not valid JSON"
        // message; a too-deep file gets its own message below.
        json spec = too_deep(*text) ? json(json::value_t::discarded) : json::parse(*text, nullptr, false);
        if (spec.is_discarded()) {
            std::fprintf(stderr, "vesko: DAG template is not valid JSON\n");
            return std::nullopt;
        }
        return spec;
    }
    // Read without blocking: a FIFO or a device named by --dag is refused, not
    // waited on or read without end.
    auto read = vesko::fs::read_regular_file(source, kMaxDagFileBytes);
    if (!read) {
        // Only too_large gets its own message; every other read failure is reported as "cannot
        // open".
        if (read.error() == vesko::fs::Error::too_large) {
            std::fprintf(stderr, "vesko: --dag file is larger than 16 MiB: %s\n", source.c_str());
        } else {
            std::fprintf(stderr, "vesko: cannot open --dag file: %s\n", source.c_str());
        }
        return std::nullopt;
    }
    const std::string& text = *read;
    if (too_deep(text)) {
        std::fprintf(stderr, "vesko: --dag file nests arrays and objects deeper than %zu levels: %s\n",
                     vesko::text::kMaxJsonNesting, source.c_str());
        return std::nullopt;
    }
    json spec = json::parse(text, nullptr, false);
    if (spec.is_discarded()) {
        std::fprintf(stderr, "vesko: --dag file is not valid JSON\n");
        return std::nullopt;
    }
    return spec;
}

}  // namespace

int run_plan(const vesko::cli::Args& args, const RunConnection& connection, vesko::cli::CliSession& session) {
    // The planner and the execution share this spec; the "/planner" suffix names its checkpoint
    // thread.
    ab::HostTurnSpec host = dag_host_turn(args, connection, session, "/planner", "planned dag execution");
    std::string fleet_error;
    if (!attach_fleet_from_args(args, host, fleet_error)) {
        std::fprintf(stderr, "vesko: %s\n", fleet_error.c_str());
        // A fleet that cannot be attached ends the run with exit code 2 before any model call.
        return 2;
    }
    DagStreamPrinter plan_printer(verbose(args), "plan");
    const ab::StreamCallback plan_stream = plan_printer.callback();
    if (verbose(args)) std::fprintf(stderr, "[plan] planner model turn started (deadline 120s)\n");

    // Only the planning copy carries the deadline; the execution below runs on host, which has
    // none.
    ab::HostTurnSpec planning = host;
    planning.deadline_unix_ms = vesko::runtime::unix_now_ms() + kPlannerDeadlineMs;
    vesko::dag::PlanResult planned;
    {
        InterruptWatch watch(host.cancel_token);
        planned = vesko::dag::run_planner(args.plan, planning, plan_stream, kPlannerRetries);
    }
    if (!planned.ok) {
        std::fprintf(stderr, "vesko: planning failed: %s\n", planned.error.c_str());
        return interrupted() ? 130 : 1;
    }
    // The review note prints at any display level except 0 and does not stop the run.
    if (planned.needs_review && args.display != 0) {
        std::fprintf(stderr, "[plan] REVIEW REQUIRED (confidence %.2f, %zu assumption(s))\n", planned.confidence,
                     planned.assumptions.size());
    }
    // With --plan-run and JSON output the plan is not printed on its own; it goes into the final
    // report under "plans" instead.
    const bool report = args.plan_run && json_output(args);
    if (!report) print_json(planned.plan);
    if (verbose(args)) {
        std::fprintf(stderr, "[plan] %d turn(s) \u00b7 %lld in / %lld out tokens\n", planned.turns,
                     static_cast<long long>(planned.input_tokens), static_cast<long long>(planned.output_tokens));
    }
    // Without --plan-run the printed plan is the whole result.
    if (!args.plan_run) return 0;

    if (verbose(args)) std::fprintf(stderr, "\n[plan] executing generated DAG...\n");
    DagStreamPrinter dag_printer(verbose(args), "dag");
    FlowPrinter flow(verbose(args));
    vesko::dag::PlanPassOptions passes;
    // The plan already printed is handed in as the first pass, so execution starts from it.
    passes.first_plan = planned.plan;
    passes.planning_timeout_ms = kPlannerDeadlineMs;
    ordered_json executed = ordered_json::array();
    // Called once per executed plan, pass 0 first. Each plan is kept for the report by re-parsing
    // its dump as ordered_json, and revised plans are also printed when verbose.
    passes.on_plan = [&](const json& plan, std::int32_t pass) {
        executed.push_back(ordered_json::parse(plan.dump()));
        if (pass > 0 && verbose(args)) {
            std::fprintf(stderr, "[plan] revised plan %d:\n%s\n", pass, vesko::text::safe_json_dump(plan, 2).c_str());
        }
    };
    json last_plan;
    std::int32_t replans = 0;
    vesko::dag::AgentDagResult result;
    {
        InterruptWatch watch(host.cancel_token);
        // Ctrl-C reaches the run both through the watched token and through the should-cancel
        // lambda. last_plan and replans come back filled for the report.
        result = vesko::dag::plan_goal(args.plan, host, dag_printer.callback(), kPlannerRetries, args.max_replans,
                                       flow.callback(), [] { return vesko::cli::interrupt_flag().load(); },
                                       &last_plan, &replans, true, passes);
    }
    print_summary(args, result);
    // The report is printed whether or not the run succeeded, before failed_run picks the exit
    // code.
    if (report) {
        ordered_json out = dag_report(result, last_plan);
        out["replans"] = replans;
        out["plans"] = std::move(executed);
        print_json(out);
    }
    if (!result.ok) return failed_run(result);
    // After the plan, what its nodes produced, as a --dag run prints it.
    if (!report) print_json(outputs_object(result));
    return 0;
}

int run_dag_file(const vesko::cli::Args& args, const RunConnection& connection, vesko::cli::CliSession& session) {
    // An unloadable spec exits with 2 before any token, budget or fleet is set up.
    const std::optional<json> spec = load_dag_spec(args.dag);
    if (!spec) return 2;
    ab::HostTurnSpec host = dag_host_turn(args, connection, session, "/dag", "dag execution");
    std::string fleet_error;
    if (!attach_fleet_from_args(args, host, fleet_error)) {
        std::fprintf(stderr, "vesko: %s\n", fleet_error.c_str());
        return 2;
    }
    DagStreamPrinter stream(verbose(args), "dag");
    const ab::StreamCallback on_event = stream.callback();
    // Here verification is a quality gate on node turns, built with fail_closed set, where the
    // one-shot critic uses false.
    if (args.verify && critic_feature_enabled()) {
        vesko::critic::Config critic;
        critic.enabled = true;
        critic.max_iters = args.verify_iterations;
        critic.threshold = 0.7;
        critic.model = args.strong_model;
        critic.fail_closed = true;
        host.quality_gate = ab::make_query_quality_gate(host.model_config, critic, host.should_cancel, on_event);
    }
    FlowPrinter flow(verbose(args));
    vesko::dag::AgentDagResult result;
    {
        InterruptWatch watch(host.cancel_token);
        result = vesko::dag::run_agent_dag_json(*spec, host, on_event, nullptr, flow.callback(),
                                                [] { return vesko::cli::interrupt_flag().load(); }, nullptr, {});
    }
    print_summary(args, result);
    // With JSON output the report is printed even for a failed run; otherwise only a successful
    // run prints its outputs.
    if (json_output(args)) print_json(dag_report(result, *spec));
    if (!result.ok) return failed_run(result);
    if (!json_output(args)) print_json(outputs_object(result));
    return 0;
}

}  // namespace vesko::run_modes

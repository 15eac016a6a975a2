/*
 * Runs the cluster command from its options. It reads and validates the fleet file, optionally
 * applies a credentials file, prints the inventory, updates the cordon list, and may probe node
 * health. It then runs a map-reduce job, writes deploy files, or simply returns 0. The order
 * matters: credentials may supply the worker token that the transports and deploy files use, and
 * the cordon list loaded here feeds the map-reduce executor as draining nodes. Errors return 1,
 * and a non-zero code from the prepare_run hook is passed back unchanged.
 */
#include "cluster/command.hpp"

#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <ostream>
#include <set>

#include "base/path_text.hpp"
#include "cluster/executor.hpp"
#include "cluster/deploy_files.hpp"
#include "cluster/http_transport.hpp"
#include "cluster/ssh_transport.hpp"
#include "cluster/mapreduce.hpp"
#include "cluster/mr_store.hpp"
#include "diagnostics/metrics_report.hpp"
#include "diagnostics/span.hpp"
#include "kv/store.hpp"
#include "os/files.hpp"
#include "os/locks.hpp"
#include "platform/fs.hpp"

namespace vesko::cluster {

namespace {

// printf-style text onto a stream.
void print(std::ostream& to, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Measures first with a null buffer, then formats into a buffer of size+1 and trims the
// terminating NUL. va_copy is needed because the measuring call consumes its va_list. For example,
// "%d" with 42 gives size 2 and a 3-byte buffer. A size of 0, or a negative size from an encoding
// error, writes nothing, but the stream is still flushed.
void print(std::ostream& to, const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    const int size = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (size > 0) {
        std::string text(static_cast<std::size_t>(size) + 1, '\0');
        std::vsnprintf(text.data(), text.size(), format, args);
        text.resize(static_cast<std::size_t>(size));
        to << text;
    }
    va_end(args);
    to.flush();
}

// Reads a whole file of at most kMaxConfigFileBytes; false when it cannot be
// opened or is too large (the caller names the file).
bool read_config_file(const std::string& path, std::string& text) {
    // The stat comes first so that a missing path, a folder or any other non-regular file, or a
    // file over kMaxConfigFileBytes is refused before any read. On failure, text is left
    // untouched.
    auto st = fs::stat(path);
    if (!st || st->kind != fs::Kind::file || st->size > kMaxConfigFileBytes) return false;
    auto content = fs::read_file(path);
    if (!content) return false;
    text = std::move(*content);
    return true;
}

// A missing or unreadable file, malformed JSON (parsed without exceptions into a discarded value)
// or a non-array all give an empty set. Non-string elements are skipped, and repeated IDs collapse
// into one.
std::set<std::string> load_cordons(const std::string& path) {
    std::set<std::string> ids;
    auto text = fs::read_file(path);
    if (!text) return ids;
    Json value = Json::parse(*text, nullptr, false);
    if (!value.is_array()) return ids;
    for (const auto& element : value) {
        if (element.is_string()) ids.insert(element.get<std::string>());
    }
    return ids;
}

// The folder's creation error is ignored because write_atomic reports any real failure. Because
// the IDs come from a std::set, the file is always written in sorted order. The replace handler
// turns invalid UTF-8 in an ID into replacement characters instead of throwing.
bool save_cordons(const std::string& root, const std::set<std::string>& ids, std::string& error) {
    std::error_code ec;
    std::filesystem::create_directories(utf8_path(root) / ".vesko", ec);
    Json array = Json::array();
    for (const auto& id : ids) array.push_back(id);
    auto written = fs::write_atomic(cordon_file_path(root), array.dump(2, ' ', false, Json::error_handler_t::replace));
    if (!written) {
        error = fs::error_name(written.error());
        return false;
    }
    return true;
}

// An empty address prints as "(local)". A node with no sandbox profile of its own shows the
// fleet's default profile.
void print_inventory(const FleetSpec& fleet, std::ostream& out) {
    print(out, "Fleet \"%s\": %zu node(s), total capacity %d\n", fleet.name.c_str(), fleet.nodes.size(),
          fleet.total_capacity());
    for (const auto& node : fleet.nodes) {
        print(out, "  - %-12s %-6s %-24s w=%d x%d  labels=[", node.id.c_str(), transport_kind_name(node.transport),
              node.address.empty() ? "(local)" : node.address.c_str(), node.weight, node.max_parallel);
        const char* separator = "";
        for (const auto& label : node.labels) {
            print(out, "%s%s", separator, label.c_str());
            separator = ",";
        }
        const std::string& sandbox = node.sandbox_profile.empty() ? fleet.default_sandbox_profile : node.sandbox_profile;
        print(out, "]  sandbox=%s\n", sandbox.c_str());
    }
}

// --cluster-asio-insecure implies --cluster-asio and turns peer verification off. The pooled HTTP
// transport is used only when the hook exists. If the hook throws, the error is reported; if it
// returns null, nothing is said. In both cases http stays null, and make_routing_transport falls
// back to the plain HTTP transport.
std::shared_ptr<ITransport> make_routing(const CommandOptions& options, const CommandHooks& hooks,
                                         const std::string& run_mode_name, TaskRunner runner, std::ostream& out,
                                         std::ostream& err) {
    RemoteTransportSettings settings;
    settings.asio = options.asio || options.asio_insecure;
    settings.verify_peer = !options.asio_insecure;
    settings.worker_token = options.worker_token;
    settings.run_mode_name = run_mode_name;
    std::shared_ptr<ITransport> http;
    if (settings.asio && hooks.pooled_http) {
        try {
            http = hooks.pooled_http(settings);
            if (http) print(out, "(http transport: pooled Boost.Asio%s)\n", settings.verify_peer ? "" : ", TLS verify OFF");
        } catch (const std::exception& e) {
            print(err, "vesko: --cluster-asio: %s; http nodes use the plain HTTP transport\n", e.what());
        }
    } else if (settings.asio) {
        print(err, "vesko: --cluster-asio: the pooled HTTP transport is not part of this program; "
                   "http nodes use the plain HTTP transport\n");
    }
    return make_routing_transport(settings, std::move(runner), std::move(http));
}

// format must contain exactly one %s, which receives what. The return value of 1 is the command's
// failure code.
int fail(std::ostream& err, const char* format, const std::string& what) {
    print(err, format, what.c_str());
    return 1;
}

}  // namespace

// Builds one transport per kind and hands all three to RoutingTransport. Only the local one runs
// tasks through runner. A plain HttpTransport carrying the worker token is created only when the
// caller supplied no http transport.
std::shared_ptr<ITransport> make_routing_transport(const RemoteTransportSettings& settings, TaskRunner runner,
                                                   std::shared_ptr<ITransport> http) {
    auto local = std::make_shared<LocalTransport>(std::move(runner));
    auto ssh = std::make_shared<SshTransport>(std::vector<std::string>{}, std::vector<std::string>{},
                                              settings.run_mode_name);
    if (!http) http = std::make_shared<HttpTransport>(0, settings.worker_token);
    return std::make_shared<RoutingTransport>(local, ssh, http);
}

// Gives <root>/.vesko/cluster_cordon.json. The lock file used while changing the list is this same
// path with ".lock" appended.
std::string cordon_file_path(const std::string& root) {
    return path_utf8(utf8_path(root) / ".vesko" / "cluster_cordon.json");
}

namespace {

// prepare_run runs before the job file is read, and any non-zero code it returns ends the run
// unchanged.
int run_mapreduce(const CommandOptions& options, const CommandHooks& hooks, const FleetSpec& fleet,
                  const std::set<std::string>& cordons, std::ostream& out, std::ostream& err) {
    RunSetup setup;
    if (hooks.prepare_run) {
        if (int code = hooks.prepare_run(setup); code != 0) return code;
    }
    std::string text;
    if (!read_config_file(options.mapreduce, text)) return fail(err, "vesko: cannot open job file: %s\n", options.mapreduce);
    mapreduce::JobSpec job;
    try {
        job = mapreduce::job_from_json(Json::parse(text));
    } catch (const Json::exception& e) {
        return fail(err, "vesko: bad job JSON: %s\n", e.what());
    }
    if (auto problem = mapreduce::validate(job); !problem.empty()) return fail(err, "vesko: invalid job: %s\n", problem);

    // The shell gate is captured by value, so the local runner keeps its own copy for as long as
    // the transport holds it.
    ShellGate gate = setup.shell_gate;
    auto transport = make_routing(options, hooks, setup.run_mode_name, [gate](const TaskSpec& task) {
        return mapreduce::run_local_shell_phase_task(task, gate);
    }, out, err);
    Executor executor(fleet, transport);

    // Health probing is off for map-reduce. Every cordoned node is added to draining_nodes, so the
    // executor gives it no new tasks.
    ExecutorOptions exec;
    exec.probe_health = false;
    exec.batch = options.batch;
    exec.draining_nodes.insert(cordons.begin(), cordons.end());
    if (options.speculative) {
        exec.speculative = true;
        exec.hand_off = hooks.hand_off;
        print(out, "(speculative execution ON — straggler backup tasks)\n");
    }

    // Checkpointing is optional. A store that fails to open is reported, and the job then runs
    // without resume points instead of failing.
    std::unique_ptr<mapreduce::KvResumeStore> store;
    if (!options.mapreduce_resume.empty()) {
        auto candidate = std::make_unique<mapreduce::KvResumeStore>(std::make_unique<kv::Store>(options.mapreduce_resume));
        if (candidate->is_open()) {
            print(out, "(resumable: checkpoints at %s)\n", options.mapreduce_resume.c_str());
            store = std::move(candidate);
        } else {
            print(err, "vesko: --mapreduce-resume: cannot open store at %s (running without checkpoints)\n",
                  options.mapreduce_resume.c_str());
        }
    }

    print(out, "\nMapReduce \"%s\": %zu split(s) → %d reducer(s)\n", job.name.c_str(), job.splits.size(),
          job.num_reducers);
    // Keys are split across reducers with default_partition. store.get() is null when there is no
    // resume store.
    auto result = mapreduce::run(executor, job, exec, mapreduce::default_partition, {}, store.get(), {});
    if (!result.error.empty()) return fail(err, "vesko: mapreduce error: %s\n", result.error);

    print(out, "  map:    %d ok, %d failed → %d intermediate pair(s)\n", result.map.succeeded, result.map.failed,
          result.map_pairs);
    print(out, "  shuffle: %d distinct key(s) → %d reducer(s) used\n", result.distinct_keys, result.reducers_used);
    print(out, "  reduce: %d ok, %d failed → %zu output pair(s)\n", result.reduce.succeeded, result.reduce.failed,
          result.output.size());
    // The summary counts come first; each failed task from either phase is then listed on err with
    // its own error.
    for (const auto* phase : {&result.map, &result.reduce}) {
        for (const auto& r : phase->results) {
            if (!r.ok) print(err, "vesko: task %s failed: %s\n", r.task_id.c_str(), r.error.c_str());
        }
    }
    // Only the "output" member of the result JSON is printed, so invalid UTF-8 in values is
    // replaced instead of making dump throw.
    const Json report = mapreduce::result_to_json(result);
    print(out, "%s\n", report["output"].dump(2, ' ', false, Json::error_handler_t::replace).c_str());

    // The alert thresholds are fixed here: an error rate of 5% warns and 25% is critical, and
    // average latency warns at 2 s and is critical at 10 s.
    if (options.obs_metrics) {
        trace::AlertThresholds thresholds;
        thresholds.error_rate_warn = 0.05;
        thresholds.error_rate_critical = 0.25;
        thresholds.avg_latency_warn_ms = 2000;
        thresholds.avg_latency_critical_ms = 10000;
        thresholds.max_latency_warn_ms = 30000;
        out << trace::format_metrics_report(trace::MetricRegistry::instance().snapshot_json(), thresholds);
        out.flush();
    }
    // A task that could not be scheduled counts as a failure just like one that ran and failed, so
    // either one makes the exit code 1.
    const bool clean = result.map.failed == 0 && result.map.unschedulable == 0 && result.reduce.failed == 0 &&
                       result.reduce.unschedulable == 0;
    return clean ? 0 : 1;
}

}  // namespace

// options is taken by value because a worker token found in the credentials file may be written
// into it.
int run_cluster_command(CommandOptions options, const CommandHooks& hooks, std::ostream& out, std::ostream& err) {
    // 1-2. The fleet.
    std::string text;
    // The fleet file is limited to kMaxConfigFileBytes. A JSON parse exception and a validation
    // problem are each reported with their own message.
    if (!read_config_file(options.fleet_path, text)) return fail(err, "vesko: cannot open fleet file: %s\n", options.fleet_path);
    FleetSpec fleet;
    try {
        fleet = fleet_from_json(Json::parse(text));
    } catch (const Json::exception& e) {
        return fail(err, "vesko: bad fleet JSON: %s\n", e.what());
    }
    if (auto problem = fleet.validate(); !problem.empty()) return fail(err, "vesko: invalid fleet: %s\n", problem);

    // 3. Credentials.
    if (!options.creds_path.empty()) {
        std::string creds_text;
        if (!read_config_file(options.creds_path, creds_text))
            return fail(err, "vesko: cannot open creds file: %s\n", options.creds_path);
        // The credentials file is parsed without exceptions, so malformed JSON gives one fixed
        // message and no detail.
        Json creds = Json::parse(creds_text, nullptr, false);
        if (creds.is_discarded()) {
            print(err, "vesko: bad creds JSON\n");
            return 1;
        }
        const auto env_file = path_utf8(utf8_path(options.root) / ".env.local");
        auto applied = apply_creds(fleet, creds, env_resolver(env_file));
        if (!applied.error.empty()) return fail(err, "vesko: creds error: %s\n", applied.error);
        // A token given on the command line wins over one from the credentials file.
        if (!applied.worker_token.empty() && options.worker_token.empty()) options.worker_token = applied.worker_token;
        print(out, "Applied cluster creds: %d node(s) got env%s\n", applied.nodes_changed,
              applied.worker_token.empty() ? "" : " + worker token");
    }

    // 4. Inventory.
    print_inventory(fleet, out);

    // 5. Cordons. Runs that change the list at the same moment read, change
    // and write it one at a time under the exclusive lock of a file beside
    // it, so none writes back a list without another's cordon (a node
    // another run drained would get work again). A file system that cannot
    // lock leaves the change unlocked.
    os::FileHandle cordon_lock;
    // The lock is taken only when the list is about to change, so listing and map-reduce reads go
    // unlocked. The .vesko folder is created first because the lock file lives inside it.
    if (!options.cordon.empty() || !options.uncordon.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(utf8_path(options.root) / ".vesko", ec);
        cordon_lock = os::hold_lock_file(cordon_file_path(options.root) + ".lock");
    }
    // The list is loaded even when nothing changes, because map-reduce and --cluster-cordons both
    // need it.
    auto cordons = load_cordons(cordon_file_path(options.root));
    bool changed = false;
    if (!options.cordon.empty()) {
        // A node ID missing from the fleet only draws a warning. The cordon is still recorded.
        if (!fleet.find_node(options.cordon)) print(err, "vesko: warning: '%s' not in fleet\n", options.cordon.c_str());
        cordons.insert(options.cordon);
        changed = true;
    }
    if (!options.uncordon.empty()) {
        // Uncordoning an ID that is not in the list still counts as a change, so the file is
        // rewritten and the list printed.
        cordons.erase(options.uncordon);
        changed = true;
    }
    if (changed) {
        // Saved before it is confirmed: a cordon that did not reach the
        // file would not hold for the next run.
        std::string error;
        if (!save_cordons(options.root, cordons, error)) {
            print(err, "vesko: cannot write cordon file %s: %s\n", cordon_file_path(options.root).c_str(), error.c_str());
            return 1;
        }
        if (!options.cordon.empty())
            print(out, "Cordoned '%s' — no new work will schedule there.\n", options.cordon.c_str());
        if (!options.uncordon.empty()) print(out, "Uncordoned '%s'.\n", options.uncordon.c_str());
    }
    // The lock is released as soon as the list is written, before the health probes or a long
    // map-reduce run.
    cordon_lock.close();
    if (options.list_cordons || changed) {
        print(out, "Cordoned nodes (%zu):", cordons.size());
        for (const auto& id : cordons) print(out, " %s", id.c_str());
        print(out, "\n");
    }

    // 6. Health.
    if (options.status) {
        print(out, "\nProbing node health...\n");
        // The health probe uses the "ask" run mode and an empty task runner, since it only asks
        // each node for its state.
        auto transport = make_routing(options, hooks, "ask", {}, out, err);
        for (const auto& node : fleet.nodes) {
            auto health = transport->health(node);
            print(out, "  - %-12s %s\n", node.id.c_str(), node_state_name(health.state));
        }
    }

    // 7. A map-reduce job.
    if (!options.mapreduce.empty()) return run_mapreduce(options, hooks, fleet, cordons, out, err);

    // 8. Deploy files.
    if (!options.deploy_dir.empty()) {
        deploy::DeployOptions deploy_options;
        deploy_options.worker_token = options.worker_token;
        deploy_options.sandbox = options.sandbox;
        // The deploy options are checked before the output folder is created, so a rejected
        // configuration leaves no folder behind.
        const std::string problem = deploy::deploy_problem(fleet, deploy_options);
        if (!problem.empty()) return fail(err, "vesko: %s\n", problem);
        std::error_code ec;
        std::filesystem::create_directories(utf8_path(options.deploy_dir), ec);  // a failure shows per file below
        print(out, "\nDeploy manifests → %s\n", options.deploy_dir.c_str());
        std::vector<std::string> written, failures;
        deploy::write_bundle(deploy::write_files(fleet, deploy_options), utf8_path(options.deploy_dir), written,
                             failures);
        for (const auto& file : written) print(out, "  wrote %s\n", file.c_str());
        for (const auto& failure : failures) print(err, "vesko: could not write deploy file %s\n", failure.c_str());
        // Files that were written are listed even when others failed, and any failure makes the
        // exit code 1.
        return failures.empty() ? 0 : 1;
    }
    return 0;
}

}  // namespace vesko::cluster

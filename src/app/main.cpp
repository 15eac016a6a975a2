// The vesko program: start-up in a fixed order, the one-shot commands, the
// run policy, the model connection, the session and the one-shot run.
//
// Standard output carries only the answer, JSON output or command output;
// notes and errors go to standard error. Exit codes: 0 success, 1 a failed
// command or run, 2 usage and configuration errors, 78 fatal settings
// diagnostics, 130 a run interrupted by Ctrl-C.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/build_commit.hpp"
#include "app/cluster_command.hpp"
#include "app/session_commands.hpp"
#include "app/trajectory_command.hpp"
#include "cli/agent_commands.hpp"
#include "cli/args.hpp"
#include "cli/commands.hpp"
#include "cli/console_notes.hpp"
#include "cli/interrupt.hpp"
#include "cli/model_connection.hpp"
#include "cli/run_policy.hpp"
#include "settings/run_mode_resolution.hpp"
#include "cli/session_setup.hpp"
#include "cli/setup_commands.hpp"
#include "cli/shared_helpers.hpp"
#include "cli/uninstall.hpp"
#include "diagnostics/crash.hpp"
#include "diagnostics/otlp_export.hpp"
#include "diagnostics/redaction.hpp"
#include "diagnostics/span.hpp"
#include "diagnostics/telemetry.hpp"
#include "diagnostics/trace.hpp"
#include "os/console.hpp"
#include "os/native.hpp"
#include "os/environment.hpp"
#include "model_access/credential_env.hpp"
#include "platform/executable_search.hpp"
#include "platform/blocking_pool.hpp"
#include "platform/health_supervisor.hpp"
#include "base/http_curl.hpp"
#include "base/path_text.hpp"
#include "base/text.hpp"
#include "base/version.hpp"
#include "mcp/mcp_config.hpp"
#include "run_modes/dag_run.hpp"
#include "run_modes/headless/serve.hpp"
#include "run_modes/mcp_server.hpp"
#include "run_modes/one_shot.hpp"
#include "agent/tool_dispatcher.hpp"
#include "platform/idempotency.hpp"
#include "platform/subprocess.hpp"
#include "platform/thread_start.hpp"
#include "run_modes/repl.hpp"
#include "run_modes/run_result.hpp"
#include "run_modes/tool_layer.hpp"
#include "run_modes/cluster_up.hpp"
#include "run_modes/worker_exec.hpp"
#include "mcp/config_commands.hpp"
#include "settings/trust_store.hpp"
#include "mcp/oauth.hpp"
#include "mcp/session_servers.hpp"
#include "plugins/plugins.hpp"
#include "run_modes/sdk_control.hpp"
#include "run_modes/stream_json.hpp"
#include "sessions/background_commands.hpp"
#include "sessions/listing.hpp"
#include "sessions/maintenance.hpp"
#include "sessions/store.hpp"
#include "subagents/supervisor.hpp"
#include "trajectory/kv_sink.hpp"
#include "trajectory/recorder.hpp"
#include "kv/store.hpp"
#include "memory/turn_memory.hpp"
#include "query/critic.hpp"

namespace {

using vesko::cli::Args;

// Runs on every way out of main: background children are cancelled and the
// blocking pool finishes what it runs (a cancelled child's tool call may still
// be in it) before the static tables those tasks read are destroyed; then the
// health supervisor stops and telemetry gets at most 2000 ms to send what is
// left.
struct ShutdownGuard {
    ~ShutdownGuard() {
        vesko_agent::shutdown_started_supervisor();
        vesko::shutdown_started_blocking_pool();
        vesko::supervise::shutdown();
        vesko::telemetry::shutdown(2000);
    }
};

void set_env(const char* name, const std::string& value) { vesko::os::set_env(name, value); }

// Finished spans and telemetry events wait in memory only for the OTLP export
// a REPL makes when it ends (VESKO_OTLP_TRACES_ENDPOINT, _LOGS_ENDPOINT);
// any other run exports nothing, and then they are not kept at all, so a long
// sitting does not fill the queues with what nobody reads.
void keep_telemetry_only_for_export(const Args& a) {
    const auto configured = [](const char* name) {
        std::string value;
        return vesko::os::get_env(name, value) && !value.empty();
    };
    if (!a.repl || !configured("VESKO_OTLP_TRACES_ENDPOINT")) {
        vesko::trace::SpanRecorder& recorder = vesko::trace::SpanRecorder::instance();
        std::lock_guard lock(recorder.mutex);
        recorder.max_spans = 0;
        recorder.spans.clear();
    }
    if (!a.repl || !configured("VESKO_OTLP_LOGS_ENDPOINT")) vesko::telemetry::Hub::instance().set_capacity(0);
}

// Loads and initialises libcurl on a thread of its own while a one-shot run
// sets up its session, so its first model request finds it ready instead of
// loading its thirty-odd libraries then. The first request waits for a load
// still under way (the initialisation runs once). The thread is joined when
// the run ends, so no load runs on while the process exits. A REPL does not
// prefetch: its first request comes after a prompt is typed, and until then
// the idle session keeps the libraries out of its memory.
class HttpPrefetch {
public:
    explicit HttpPrefetch(bool wanted) {
        if (!wanted) return;
        try {
            thread_ = vesko::spawn_worker_thread("http.prefetch", [] { vesko::http::ensure_global_init(); });
        } catch (const std::exception&) {
            // No thread: the first request loads libcurl itself.
        }
    }
    ~HttpPrefetch() {
        if (thread_.joinable()) thread_.join();
    }
    HttpPrefetch(const HttpPrefetch&) = delete;
    HttpPrefetch& operator=(const HttpPrefetch&) = delete;

private:
    std::thread thread_;
};

// Step 4: the tracing and crash-dump options, before tracing starts.
struct PreScan {
    std::string dump_dir;
    std::string dump_detail;
};

PreScan prescan_trace_options(const std::vector<std::string>& argv) {
    PreScan out;
    bool level_given = false, log_given = false;
    for (std::size_t i = 1; i < argv.size(); ++i) {
        const std::string& a = argv[i];
        if (a == "--trace-lossless") {
            set_env("VESKO_TRACE_LOSSLESS", "1");
            continue;
        }
        if (a == "--trace-full-payload") {
            set_env("VESKO_TRACE_FULL_PAYLOAD", "1");
            continue;
        }
        const bool value_option = a == "--trace-level" || a == "--trace-area" || a == "--trace-exclude-area" ||
                                  a == "--trace-log" || a == "--trace-file" || a == "--dump-dir" ||
                                  a == "--dump-detail";
        if (!value_option || i + 1 >= argv.size()) continue;
        const std::string& v = argv[++i];
        if (a == "--trace-level") {
            level_given = true;
            if (v == "trace" || v == "debug") {
                std::fputs("vesko: debug tracing is not available in this build\n", stderr);
                set_env("VESKO_TRACE_LEVEL", "info");
            } else {
                set_env("VESKO_TRACE_LEVEL", v);
            }
        } else if (a == "--trace-area") {
            set_env("VESKO_TRACE_AREAS", v);
        } else if (a == "--trace-exclude-area") {
            set_env("VESKO_TRACE_EXCLUDE_AREAS", v);
        } else if (a == "--trace-log") {
            set_env("VESKO_TRACE_LOG", v);
            log_given = true;
        } else if (a == "--trace-file") {
            set_env("VESKO_TRACE_FILE", v);
        } else if (a == "--dump-dir") {
            out.dump_dir = v;
            set_env("VESKO_DUMP_DIR", v);
        } else {
            out.dump_detail = v;
        }
    }
    if (log_given && !level_given) set_env("VESKO_TRACE_LEVEL", "info");
    return out;
}

int usage_error() {
    vesko::cli::print_usage(std::cerr, false);
    vesko::cli::print_credentials_short(std::cerr);
    std::cerr.flush();
    return 2;
}

// Step 8: options of a worker plane this build does not have.
int refuse_distributed(const Args& a) {
    const char* name = nullptr;
    if (a.worker_serve_port >= 0) name = "worker-serve";
    else if (a.coordinator_serve_port >= 0) name = "coordinator-serve";
    else if (a.cluster_grpc) name = "cluster-grpc";
    else if (a.tls) name = "tls";
    else if (!a.tls_cert.empty()) name = "tls-cert";
    else if (!a.tls_key.empty()) name = "tls-key";
    else if (!a.tls_ca.empty()) name = "tls-ca";
    else if (!a.tls_client_ca.empty()) name = "tls-client-ca";
    else if (!a.tls_server_name.empty()) name = "tls-server-name";
    if (name == nullptr) return -1;
    std::fprintf(stderr,
                 "vesko: --%s needs the distributed worker plane, but this build was made without it "
                 "(VESKO_WITH_DISTRIBUTED=OFF)\n",
                 name);
    return 2;
}

// Step 9.
int check_values(const Args& a) {
    if (!a.dump_detail.empty() && a.dump_detail != "full" && a.dump_detail != "triage") {
        std::fputs("vesko: --dump-detail must be full or triage\n", stderr);
        return 2;
    }
    if (a.max_turns_given && a.max_turns < 1) {
        std::fputs("vesko: --max-turns needs a whole number from 1 to 100000\n", stderr);
        return 2;
    }
    if (!a.trace_level.empty()) {
        static const char* const kLevels[] = {"trace", "debug", "info", "warn", "warning", "error"};
        bool ok = false;
        for (const char* l : kLevels) ok = ok || a.trace_level == l;
        if (!ok) {
            std::fputs("vesko: --trace-level must be trace|debug|info|warn|error\n", stderr);
            return 2;
        }
    }
    return -1;
}

// Step 13: the observability options become environment variables.
int export_observability(const Args& a) {
    std::string filter = a.debug_filter;
    if (!filter.empty()) {
        const auto first = filter.find_first_not_of(" \t\n\v\f\r");
        const auto last = filter.find_last_not_of(" \t\n\v\f\r");
        const std::string trimmed = first == std::string::npos ? std::string() : filter.substr(first, last - first + 1);
        int includes = 0, excludes = 0;
        std::size_t start = 0;
        while (start <= trimmed.size()) {
            const auto comma = trimmed.find(',', start);
            std::string piece = trimmed.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
            const auto f = piece.find_first_not_of(" \t\n\v\f\r");
            piece = f == std::string::npos ? std::string() : piece.substr(f, piece.find_last_not_of(" \t\n\v\f\r") - f + 1);
            if (!piece.empty()) (piece[0] == '!' ? excludes : includes)++;
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
        if ((includes == 0 && excludes == 0) || (includes > 0 && excludes > 0)) {
            std::fprintf(stderr, "vesko: --debug filter '%s' is invalid (mixed inclusive/exclusive or empty after trim)\n",
                         filter.c_str());
            return 2;
        }
    }
    if (!a.debug && !a.verbose && a.debug_file.empty() && filter.empty() && !a.debug_to_stderr) return -1;
    if (a.debug) {
        set_env("VESKO_DEBUG", "1");
        if (!filter.empty()) set_env("VESKO_DEBUG_FILTER", filter);
    }
    if (a.verbose) set_env("VESKO_VERBOSE", "1");
    if (a.debug_to_stderr) set_env("VESKO_DEBUG_TO_STDERR", "1");
    if (!a.debug_file.empty()) set_env("VESKO_DEBUG_FILE", a.debug_file);
    if (a.debug_to_stderr) {
        std::fprintf(stderr, "[debug] vesko observability on (debug=%d verbose=%d filter=%s file=%s)\n", a.debug ? 1 : 0,
                     a.verbose ? 1 : 0, filter.empty() ? "<all>" : filter.c_str(),
                     a.debug_file.empty() ? "<none>" : a.debug_file.c_str());
    }
    return -1;
}

// Said once, before the first command the model runs. When that needs the
// system probed (a throwaway child in new namespaces), the probe and the
// warning wait for that command, so a run that starts none pays for neither.
void warn_without_command_isolation() {
    const auto say = [](const std::string& warning) {
        if (!warning.empty()) std::fprintf(stderr, "[vesko] warning: %s\n", warning.c_str());
    };
    if (vesko::subprocess::command_isolation_known_without_probe()) {
        say(vesko::subprocess::command_isolation_warning());
    } else {
        vesko::subprocess::warn_before_first_unisolated_command(say);
    }
}

// Secrets named on the command line are visible to every local user; the
// environment is the quiet way to pass them.
void take_secrets_from_environment(Args& a) {
    for (const std::string& name : a.secrets_on_command_line) {
        const char* var = name == "agent-api-key" ? "VESKO_AGENT_API_KEY" : "VESKO_WORKER_TOKEN";
        std::fprintf(stderr,
                     "[vesko] warning: --%s on the command line is visible to other processes; set %s instead\n",
                     name.c_str(), var);
    }
    std::string v;
    if (a.agent_api_key.empty() && vesko::os::get_env("VESKO_AGENT_API_KEY", v)) a.agent_api_key = v;
    if (a.worker_token.empty() && vesko::os::get_env("VESKO_WORKER_TOKEN", v)) a.worker_token = v;
}

// Step 14: the one-shot commands in their order; -1 when none applies.
// The outcome record a run's finishing steps give the open trajectory.
void record_run_metrics(const std::string& id, const vesko::cli::RunTrajectory::Metrics& m) {
    namespace tj = vesko::trajectory;
    tj::Outcome outcome;
    outcome.success = m.success;
    outcome.verifier = m.verifier;
    outcome.reward = m.reward;
    if (m.compensated) {
        outcome.metrics = {{"compensated", true}};
    } else {
        outcome.metrics = {{"input_tokens", m.input_tokens},
                           {"output_tokens", m.output_tokens},
                           {"tool_calls", m.tool_calls},
                           {"elapsed_ms", m.elapsed_ms}};
        outcome.cost.input_tokens = m.input_tokens;
        outcome.cost.output_tokens = m.output_tokens;
        outcome.cost.latency_ms = m.elapsed_ms;
    }
    tj::Recorder::instance().set_outcome(id, std::move(outcome));
}

// The trajectory of a one-shot run: begun before the run (its id is the
// dispatcher's, so the run's finishing steps record its outcome), filled from
// the finished conversation (one step per tool call with its result and the
// thinking that led to it, the final answer) and finished after the run.
// The recorder scrubs secrets before the record reaches the sink.
std::string begin_trajectory(const Args& a, const std::string& model, const std::string& session_path,
                             vesko::cli::CliSession& session) {
    namespace tj = vesko::trajectory;
    auto& recorder = tj::Recorder::instance();
    if (!a.trajectory.empty()) recorder.add_sink(std::make_shared<tj::JsonlSink>(a.trajectory));
    if (a.trajectory_db) {
        if (auto store = vesko::kv::process_store()) recorder.add_sink(std::make_shared<tj::RocksDbSink>(std::move(store)));
    }
    tj::Task task;
    task.type = a.trajectory_task;
    task.goal = a.prompt;
    const std::string root_text = a.root;
    const auto slash = root_text.find_last_of('/');
    task.target = tj::derive_target_identity(root_text, slash == std::string::npos ? root_text : root_text.substr(slash + 1),
                                             "x86-64", "linux");
    tj::Header header;
    header.agent_version = vesko::version::semver();
    header.model_version = model;
    if (!session_path.empty()) header.session_id = "cli:" + vesko::sessions::session_name_from_path(session_path);
    const std::string id = recorder.begin(task, header);
    if (auto* d = session.tools ? vesko::run_modes::tool_dispatcher(*session.tools) : nullptr) d->trajectory_id = id;
    return id;
}

void record_trajectory(const std::string& id, const vesko::run_modes::RunOutcome& outcome) {
    namespace tj = vesko::trajectory;
    auto& recorder = tj::Recorder::instance();
    const std::string last_answer = vesko::app::record_conversation_steps(id, outcome.history);
    tj::Answer answer;
    answer.text = outcome.text.empty() ? last_answer : outcome.text;
    recorder.set_answer(id, std::move(answer));
    recorder.finish(id);
}

// --memory: the key-value store the namespace lives in, or none when no
// namespace is named or an --engine run recalls and captures inside its
// host turn (or the store cannot be opened).
std::shared_ptr<vesko::kv::Store> memory_store_of(const Args& a) {
    return a.memory.empty() || !a.engine.empty() ? nullptr : vesko::kv::process_store();
}

// What a finished turn settled is kept for later runs; a turn that was
// interrupted, failed or did not pass verification keeps nothing.
void capture_turn_memory(vesko::kv::Store& store, const Args& a, const vesko::cli::CliSession& session,
                         const std::string& prompt, const vesko::run_modes::RunOutcome& outcome) {
    if (outcome.interrupted || outcome.errored || outcome.verification_failed) return;
    const std::string answer = outcome.text.empty() ? vesko::critic::last_assistant_text(outcome.history) : outcome.text;
    vesko::memory::capture_turn(store, a.memory, prompt, answer,
                                session.session_label.empty() ? "cli" : session.session_label);
}

// Another process saved the session while this one ran (two runs continued
// it at once): this conversation went to a new session rather than over the
// other run's turns.
void note_session_forked(const std::string& path, const std::string& fork) {
    std::fprintf(stderr,
                 "[vesko] session %s was saved by another vesko process meanwhile; this conversation is saved as "
                 "the new session %s\n",
                 vesko::sessions::session_name_from_path(path).c_str(),
                 vesko::sessions::session_name_from_path(fork).c_str());
}

// The workspace folder made for a session that is then never saved (its run
// failed, or the REPL ended before the first prompt) goes again on the way
// out when nothing was written into it, so the session store is left as it
// was and its health check finds no workspace without a session file.
class UnusedWorkspaceSweep {
public:
    UnusedWorkspaceSweep(std::string workspace_dir, std::string session_file)
        : dir_(std::move(workspace_dir)), session_file_(std::move(session_file)) {}
    UnusedWorkspaceSweep(const UnusedWorkspaceSweep&) = delete;
    UnusedWorkspaceSweep& operator=(const UnusedWorkspaceSweep&) = delete;
    ~UnusedWorkspaceSweep() {
        std::error_code ec;
        if (dir_.empty() || std::filesystem::exists(vesko::utf8_path(session_file_), ec) || ec) return;
        for (std::filesystem::recursive_directory_iterator it(vesko::utf8_path(dir_), ec), end; !ec && it != end; it.increment(ec)) {
            if (!it->is_directory(ec)) return;  // something was written: keep it
        }
        if (!ec) std::filesystem::remove_all(vesko::utf8_path(dir_), ec);
    }

private:
    std::string dir_, session_file_;
};

// The REPL, with the saved-session store behind its seam: every prompt that
// returns a conversation is written to the session file at once.
int run_repl_mode(const Args& a, const vesko::cli::ModelConnection& connection, vesko::cli::CliSession& session,
                  const std::string& session_path, std::string prior_history) {
    session.trajectory.set_metrics = record_run_metrics;
    vesko::run_modes::ReplOptions options;
    options.session_path = session_path;
    options.base_system_prompt = session.base_system_prompt;
    options.store.save = [](const std::string& path, const std::string& conversation) {
        const auto r = vesko::sessions::save_history(path, conversation);
        if (r.forked) note_session_forked(path, r.saved_to);
        return r.ok ? std::string() : r.error;
    };
    options.store.load = [](const std::string& path, std::string& conversation) {
        const auto r = vesko::sessions::load_session(path, conversation);
        return r.ok ? std::string() : r.error;
    };
    vesko::app::attach_session_commands(options);
    vesko::app::attach_trajectory_command(options, a.trajectory, a.trajectory_task, a.trajectory_db);
    // --memory: every prompt goes out with what the namespace recalls for
    // it, and every finished turn adds what it settled.
    if (auto memory_kv = memory_store_of(a)) {
        options.prompt_for_model = [memory_kv, ns = a.memory](const std::string& prompt) {
            return vesko::memory::prompt_with_recall(*memory_kv, ns, prompt);
        };
        options.after_prompt.push_back([memory_kv, &a, &session](const std::string& prompt,
                                                                 const vesko::run_modes::RunOutcome& outcome) {
            capture_turn_memory(*memory_kv, a, session, prompt, outcome);
        });
    }
    // "/plugins" goes on with the summary of each plugin folder.
    options.command_groups.push_back([](vesko::run_modes::ReplCommandTable& table) {
        const auto* counts = table.find_named("plugins");
        if (counts == nullptr) return;
        table.add({"plugins", counts->match,
                   [print_counts = counts->run](vesko::run_modes::ReplContext& c, const std::string& argument) {
                       auto reply = print_counts(c, argument);
                       try {  // a plugin folder that cannot be listed ends the listing, not the REPL
                           c.out << vesko::plugins::describe_plugins(
                               vesko::plugins::plugin_summary(c.args.plugin_dirs));
                       } catch (const std::exception& e) {
                           c.err << "[vesko] /plugins: " << e.what() << "\n";
                       }
                       c.out.flush();
                       return reply;
                   }});
    });
    if (session.tools) options.drain_file_events = [&session](bool quiet) { session.tools->drain_file_events(quiet); };
    const vesko::run_modes::RunConnection conn{connection.api_key, connection.base_url, connection.model};
    return vesko::run_modes::run_repl(a, conn, session, std::move(prior_history), std::move(options));
}

// The configured MCP servers of a project: stdio, http and sse counts.
std::array<std::size_t, 3> configured_mcp_servers(const std::string& root, bool trusted) {
    vesko::mcp_config::LoadOptions o;
    o.project_root = root;
    o.project_trusted = trusted;
    return {vesko::mcp_config::load_stdio_servers(o).size(), vesko::mcp_config::load_http_servers(o).size(),
            vesko::mcp_config::load_sse_servers(o).size()};
}

// Whether a one-shot command treats the project at `root` as trusted.
bool trusted_for(const Args& a, const std::string& root) {
    return a.trust_project || vesko::settings::is_trusted_root(vesko::utf8_path(root), vesko::config_dir());
}

// The project a one-shot command looks at: --root, else the current folder.
std::string command_root(const Args& a) {
    std::error_code ec;
    return a.root.empty() ? vesko::path_utf8(std::filesystem::current_path(ec)) : a.root;
}

// The plugin folders the settings of the project at `root` enable.
std::vector<std::string> enabled_plugin_dirs(const std::string& root, bool trusted) {
    return vesko::plugins::enabled_plugins({root, vesko::config_dir(), trusted});
}

// The plugins enabled through settings join the --plugin-dir folders, so
// their hooks, agents, skills, commands and MCP servers load like theirs.
void append_enabled_plugins(Args& a, const std::string& root, bool trusted) {
    for (auto& dir : enabled_plugin_dirs(root, trusted)) {
        if (std::find(a.plugin_dirs.begin(), a.plugin_dirs.end(), dir) != a.plugin_dirs.end()) continue;
        a.plugin_dirs.push_back(std::move(dir));
        ++a.discovered_plugins;
    }
}

int run_one_shot_commands(const Args& a) {
    if (a.serve_port >= 0) return vesko::headless::run_serve(a);
    if (!a.find.empty()) return vesko::cli::run_find(a);
    if (a.print_features) return vesko::cli::run_print_features(a, std::cout);
    if (a.worker_exec) {
        warn_without_command_isolation();
        return vesko::run_modes::run_worker_exec(a);
    }
    if (!a.cluster_up.empty()) return vesko::run_modes::run_cluster_up(a, std::cout, std::cerr);
    if (!a.cluster.empty() && a.dag.empty() && a.plan.empty()) return vesko::app::run_cluster_cli(a);
    if (!a.diagnose.empty()) return vesko::cli::run_diagnose(a);
    if (a.version) return vesko::cli::run_version(std::cout);
    if (a.tools) {
        auto tools = vesko::run_modes::make_tool_layer(a, nullptr, false);
        if (!tools) return vesko::cli::not_available("--tools (the tool catalogue)");
        return vesko::run_modes::print_tool_catalog(*tools, std::cout);
    }
    if (a.check) {
        vesko::cli::CheckLookups lookups;
        lookups.enabled_plugins = enabled_plugin_dirs;
        lookups.mcp_servers = configured_mcp_servers;
        lookups.untrusted_mcp_servers = [](const std::string& root) {
            vesko::mcp_config::LoadOptions o;
            o.project_root = root;
            return vesko::mcp_config::untrusted_project_server_names(o);
        };
        return vesko::cli::run_check(a, std::cout, std::cerr, lookups);
    }
    if (a.mcp_help) return vesko::cli::run_mcp_help(std::cout);
    if (a.auth_status) return vesko::cli::run_auth_status(a, std::cout);
    if (a.logout || a.login) return vesko::cli::run_login_logout(a);
    if (a.resume_list) return vesko::sessions::print_session_list(a.root, std::cout, std::cerr);
    if (a.bench_startup) {
        return vesko::cli::run_bench_startup(
            a, [&a](const std::string& root) { return configured_mcp_servers(root, trusted_for(a, root)); },
            std::cout, [&a](const std::string& root) { return enabled_plugin_dirs(root, trusted_for(a, root)); });
    }
    if (!a.mcp_add_json.empty() || !a.mcp_add.empty() || !a.mcp_remove.empty() || !a.mcp_get.empty() ||
        !a.mcp_get_text.empty() || a.mcp_list || a.mcp_list_text) {
        return vesko::mcp_client::run_config_command(
            vesko::mcp_client::config_command_from(a, trusted_for(a, command_root(a))), std::cout, std::cerr);
    }
    if (a.list_transcripts || a.prune_agent_transcripts) return vesko::cli::run_transcript_commands(a, std::cout, std::cerr);
    if (!a.resolve_agent.empty() || a.print_agents) {
        // The agents a session would load, the enabled plugins' included.
        Args with_plugins = a;
        const std::string root = command_root(a);
        append_enabled_plugins(with_plugins, root, trusted_for(a, root));
        if (a.print_agents && a.resolve_agent.empty()) return vesko::cli::run_print_agents(with_plugins, std::cout, std::cerr);
        return vesko::cli::run_resolve_agent(
            with_plugins, vesko::run_modes::make_tool_layer(a, nullptr, false)->tool_catalog(), std::cout, std::cerr);
    }
    return -1;
}

int run(int argc, char** argv) {
    // 2. The arguments, repaired to UTF-8.
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) args.push_back(vesko::text::sanitize_utf8(argv[i]).text);
    std::vector<const char*> arg_ptrs;
    for (const auto& s : args) arg_ptrs.push_back(s.c_str());
    arg_ptrs.push_back(nullptr);

    // 3. Uninstall.
    if (args.size() >= 2 && (args[1] == "uninstall" || args[1] == "--uninstall")) {
        vesko::trace::shutdown();
        const std::vector<std::string> rest(args.begin() + 2, args.end());
        return vesko::uninstall::run_uninstall(rest, {}, vesko::uninstall::stdin_is_console(), std::cin, std::cout,
                                               std::cerr, vesko::uninstall::process_env());
    }

    // 4-6. Tracing and crash handlers.
    const PreScan pre = prescan_trace_options(args);
    std::error_code ec;
    vesko::trace::init(vesko::trace::Tracer::instance(), vesko::path_utf8(std::filesystem::current_path(ec)));
    vesko::crash::HandlerOptions crash_options;
    crash_options.dump_dir = pre.dump_dir;
    crash_options.dump_detail = pre.dump_detail == "full" ? 1 : 0;
    vesko::crash::install_crash_handlers(crash_options);
    vesko::subprocess::normalize_path_env();

    // 7-10. Parse, refuse, check, help.
    auto parsed = vesko::cli::parse_args(argc, arg_ptrs.data());
    if (!parsed) return usage_error();
    Args a = *parsed;
    if (const int rc = refuse_distributed(a); rc >= 0) return rc;
    if (const int rc = check_values(a); rc >= 0) return rc;
    if (a.help) {
        vesko::cli::print_usage(std::cout, a.help_all);
        if (a.help_all) vesko::cli::print_credentials_long(std::cout);
        else vesko::cli::print_credentials_short(std::cout);
        return 0;
    }
    if (a.version) return vesko::cli::run_version(std::cout);

    // 11. The configuration directory for this process and its children.
    std::string config;
    if (!vesko::os::get_env("VESKO_CONFIG_DIR", config) || config.empty()) set_env("VESKO_CONFIG_DIR", vesko::home_dir());

    // 12. Background sessions.
    if (a.ps || a.kill_pid != 0 || a.logs_pid != 0 || a.bg) {
        return vesko::bg_sessions::run_background_command(a, std::cout, std::cerr);
    }

    // 13-14.
    if (const int rc = export_observability(a); rc >= 0) return rc;
    take_secrets_from_environment(a);
    if (const int rc = run_one_shot_commands(a); rc >= 0) return rc;

    // A run works inside its project folder; a mistyped --root must not
    // become a new folder tree holding the run's files.
    if (std::error_code ec; !std::filesystem::is_directory(vesko::utf8_path(a.root), ec)) {
        std::fprintf(stderr, "vesko: --root '%s' is not a directory\n", a.root.c_str());
        return 2;
    }

    // 15. Run policy.
    const bool stream_json = a.output_stream_json && a.input_stream_json;
    const bool console = vesko::os::is_console(0);
    const bool may_ask = !a.mcp_serve && (console || stream_json);
    const bool interactive = !a.mcp_serve && console && !stream_json;
    const auto& policy = vesko::cli::build_run_policy(
        a, stream_json ? vesko::settings::kFrontEndStreamJson : vesko::settings::kFrontEndCommandLine, may_ask, interactive);
    if (!policy.fatal_diagnostics.empty()) return vesko::cli::print_config_diagnostics(policy);
    append_enabled_plugins(a, policy.root, policy.trusted);

    // 17-18.
    if (a.init_only || a.maintenance) return vesko::cli::run_setup_hook_commands(a, policy, std::cerr);
    if (!a.mcp_auth.empty()) return vesko::mcp_oauth::run_mcp_auth(a.mcp_auth, policy.root, policy.trusted);

    // 19-20. Provider preparation, session maintenance and profiles.
    const auto prep = vesko::cli::prepare_providers(a);
    if (a.session_migrate || a.session_doctor || a.session_gc) {
        return vesko::sessions::run_session_maintenance(a, std::cout, std::cerr);
    }
    if (vesko::cli::has_profile_command(a)) return vesko::cli::run_profile_commands(a, prep.dotenv, std::cout);

    // 21. Model connection.
    const auto resolved = vesko::cli::resolve_model_connection(a, prep);
    if (!resolved.ok) {
        std::fprintf(stderr, "vesko: %s\n", resolved.error.c_str());
        return 2;
    }
    vesko::cli::apply_connection(resolved.connection, a);
    // The run's own keys are masked wherever its text is kept, for as long as
    // the run goes on: a model exchange registers them only while it is
    // open, and the turn's memory is captured (and a REPL's next prompt
    // recalled) after it has closed.
    vesko::redaction::SecretScope run_keys;
    run_keys.add(resolved.connection.api_key);
    run_keys.add(resolved.connection.secondary_api_key);
    run_keys.add(a.agent_api_key);
    if (!a.agent_resolve_runtime.empty()) return vesko::cli::run_agent_resolve_runtime(a, resolved.connection, std::cout);

    // 22. Session set-up.
    if (a.mcp_serve) {
        warn_without_command_isolation();
        return vesko::run_modes::run_mcp_serve(a, policy);
    }
    keep_telemetry_only_for_export(a);
    const HttpPrefetch http_prefetch(!a.repl);
    warn_without_command_isolation();
    if (!a.trajectory.empty()) {
        if (const std::string problem = vesko::trajectory::JsonlSink::cannot_write(a.trajectory); !problem.empty()) {
            std::fprintf(stderr, "vesko: --trajectory: %s\n", problem.c_str());
            return 2;
        }
    }
    auto session = vesko::cli::set_up_session(a, policy, resolved.connection, interactive,
                                              [](const Args& args, const vesko::cli::RunPolicy& p,
                                                 const vesko::cli::ModelConnection& c, bool inter) {
                                                  return vesko::run_modes::make_tool_layer(
                                                      args, &p, inter,
                                                      vesko::mcp_client::session_mcp_source(
                                                          {p.root, p.trusted,
                                                           vesko::plugins::session_plugin_servers(
                                                               args.plugin_dirs,
                                                               {p.root, vesko::config_dir(), p.trusted})}),
                                                      &c);
                                              });
    if (session.tools) vesko::run_modes::attach_model_connection(*session.tools, a, resolved.connection);

    // 23-24. Ctrl-C, then session selection.
    vesko::cli::install_console_control_handler();
    std::string session_path = a.session;
    std::string prior_history;
    if (session_path.empty() && a.continue_session) {
        if (const auto latest = vesko::sessions::latest_session(a.root)) {
            session_path = latest->path;
            if (!a.quiet) std::fprintf(stderr, "[vesko] --continue \u2192 %s\n", session_path.c_str());
        } else {
            std::fprintf(stderr, "[vesko] --continue: no sessions under %s\n",
                         vesko::sessions::sessions_dir(a.root).c_str());
        }
    } else if (session_path.empty() && !a.resume.empty()) {
        const auto found = vesko::sessions::resolve_session(a.root, a.resume);
        if (!found) {
            std::fprintf(stderr, "vesko: --resume %s: no matching session under %s\n", a.resume.c_str(),
                         vesko::sessions::sessions_dir(a.root).c_str());
            return 2;
        }
        session_path = *found;
        if (!a.quiet) std::fprintf(stderr, "[vesko] --resume \u2192 %s\n", session_path.c_str());
    }
    if (session_path.empty() && !a.no_auto_session) {
        // Every run is saved under a fresh name unless asked not to, so a
        // later --continue or --resume can pick it up.
        session_path = vesko::sessions::new_session_path(a.root);
        if (a.verbose) {
            std::fprintf(stderr, "[vesko] auto-session \u2192 %s (use --no-auto-session to disable)\n",
                         session_path.c_str());
        }
    }
    if (!session_path.empty()) {
        if (const auto r = vesko::sessions::load_session(session_path, prior_history); !r.ok) {
            std::fprintf(stderr, "vesko: --session %s: %s\n", session_path.c_str(), r.error.c_str());
            return 2;
        }
    }
    // A session with a workspace keeps the dispatcher's idempotency ledger in
    // it, names the dispatcher's session after it and gives it the workspace.
    std::optional<UnusedWorkspaceSweep> workspace_sweep;
    if (!session_path.empty() && session.tools) {
        auto* dispatcher = vesko::run_modes::tool_dispatcher(*session.tools);
        const auto layout = vesko::sessions::layout_for_session_file(a.root, session_path);
        if (dispatcher != nullptr && layout) {
            std::error_code dir_ec;
            if (!std::filesystem::exists(vesko::utf8_path(layout->workspace_dir), dir_ec)) {
                workspace_sweep.emplace(layout->workspace_dir, layout->session_json);
            }
            vesko::app::bind_dispatcher_to_workspace(*dispatcher, *layout, session);
        }
    }

    // SessionStart hooks, now that it is known whether a conversation goes on.
    vesko::cli::run_session_start_hooks(session, a, !prior_history.empty());

    // 26. Run-mode dispatch.
    if (!a.plan.empty() || !a.dag.empty()) {
        const vesko::run_modes::RunConnection dag_connection{resolved.connection.api_key, resolved.connection.base_url,
                                                             resolved.connection.model};
        const int code = !a.plan.empty() ? vesko::run_modes::run_plan(a, dag_connection, session)
                                         : vesko::run_modes::run_dag_file(a, dag_connection, session);
        if (session.session_end_hooks) session.session_end_hooks(code == 130 ? "interrupted" : "other");
        return code;
    }
    if (a.repl) return run_repl_mode(a, resolved.connection, session, session_path, std::move(prior_history));
    // The prompt: the command line's, or the first user message of a
    // controlling program on standard input.
    // The controlling program's lines, read by the control channel alone;
    // declared before the reader's stop, so it outlives the reader.
    vesko::os::FileHandle channel_input;
    std::shared_ptr<vesko::sdk_control::Controller> controller;
    // The worker drain joins the reader at exit: whatever way the run ends,
    // the reader is stopped first, even while others still hold the controller.
    struct ReaderStop {
        std::shared_ptr<vesko::sdk_control::Controller>& controller;
        ~ReaderStop() {
            if (controller) controller->stop_reader();
        }
    } reader_stop{controller};
    std::string prompt = a.prompt;
    if (stream_json) {
        controller = std::make_shared<vesko::sdk_control::Controller>(&vesko::run_modes::write_stdout_line);
        // Standard input is the channel: a command the model runs (a bash
        // "cat", a tool that asks for input) must not wait on it or take a
        // control response meant for the channel, so children get the null
        // device as standard input and the reader a private copy.
        channel_input = vesko::os::take_standard_input();
        controller->start_reader(channel_input.is_open() ? channel_input.fd() : vesko::os::standard_handle(0));
        if (prompt.empty()) {
            // Waited for in short steps, so Ctrl-C ends the wait at once.
            std::optional<std::string> first;
            for (int waited = 0; !first && waited < 600000; waited += 500) {
                if (vesko::cli::interrupt_flag().load()) {
                    controller->stop_reader();
                    return 130;
                }
                first = controller->next_user_message(500);
                if (!first && controller->closed()) {
                    first = controller->next_user_message(0);  // queued just before the end of input
                    break;
                }
            }
            if (!first || first->empty()) {
                std::fprintf(stderr, "vesko: stream-json: no user message on stdin\n");
                controller->stop_reader();
                return 2;
            }
            prompt = *first;
        }
        if (session.tools) vesko::run_modes::install_sdk_control(*session.tools, controller);
    } else if (a.input_stream_json && prompt.empty()) {
        prompt = vesko::run_modes::read_stream_json_user_message();
        if (prompt.empty() && vesko::cli::interrupt_flag().load()) return 130;  // Ctrl-C ended the read
        if (prompt.empty()) {
            std::fprintf(stderr, "vesko: --input-format stream-json: no user message on stdin\n");
            return 2;
        }
    }
    // A run without a prompt takes the first user message a SessionStart hook
    // offered. Still empty (an unset shell variable, say), it would only buy
    // a request the provider refuses; it is refused here, before anything is
    // sent.
    if (prompt.empty()) prompt = session.initial_user_message;
    if (prompt.find_first_not_of(" \t\r\n") == std::string::npos) {
        std::fprintf(stderr, "vesko: the prompt is empty\n");
        if (controller) controller->stop_reader();
        return 2;
    }
    if (a.output_stream_json) vesko::run_modes::write_stream_json_init(session, a, resolved.connection.model);

    const auto gate = vesko::cli::gate_user_prompt(session, a, prompt, std::string());
    if (!gate.proceed) {
        std::fprintf(stderr, "[vesko] %s\n", gate.message.c_str());
        if (session.session_end_hooks) session.session_end_hooks("other");
        if (controller) controller->stop_reader();
        return vesko::cli::interrupt_flag().load() ? 130 : 1;  // Ctrl-C during the hooks
    }
    const vesko::run_modes::RunConnection conn{resolved.connection.api_key, resolved.connection.base_url,
                                               resolved.connection.model};
    // --memory: what the namespace holds about the prompt goes in front of it,
    // and what the finished turn settled is kept for later runs.
    // (An --engine run recalls and captures inside its host turn.)
    const auto memory_kv = memory_store_of(a);
    const std::string run_prompt = memory_kv ? vesko::memory::prompt_with_recall(*memory_kv, a.memory, prompt) : prompt;
    session.trajectory.set_metrics = record_run_metrics;
    const std::string trajectory_id = a.trajectory.empty() && !a.trajectory_db
                                          ? std::string()
                                          : begin_trajectory(a, resolved.connection.model, session_path, session);
    const auto outcome =
        vesko::run_modes::run_one_shot_with_stop_hooks(a, run_prompt, conn, session, prior_history, gate.system_text);
    if (memory_kv) capture_turn_memory(*memory_kv, a, session, prompt, outcome);
    // A one-shot run saves its session only when one was selected and the run
    // ended cleanly with a conversation. A session that could not be saved
    // fails the run (exit 1, an error result): a caller must not take the
    // conversation for kept.
    std::string save_error;
    if (!session_path.empty() && !outcome.interrupted && !outcome.errored && !outcome.verification_failed &&
        !outcome.history.empty()) {
        if (const auto r = vesko::sessions::save_history(session_path, outcome.history); !r.ok) {
            std::fprintf(stderr, "vesko: warning \u2014 failed to save session %s: %s\n", session_path.c_str(),
                         r.error.c_str());
            save_error = "failed to save session " + session_path + ": " + r.error;
        } else if (r.forked) {
            note_session_forked(session_path, r.saved_to);
        }
    }
    if (!trajectory_id.empty()) record_trajectory(trajectory_id, outcome);
    const char* word = outcome.interrupted           ? "interrupted"
                       : outcome.verification_failed ? "verification failed"
                       : outcome.errored             ? "engine error"
                                                     : "done";
    std::vector<vesko::cli::PermissionDenial> denials;
    if (session.tools) denials = session.tools->permission_denials();
    vesko::cli::print_run_summary({a.display, a.raw}, vesko::run_modes::summary_of(outcome), word, &denials);
    vesko::run_modes::note_unfinished_background_agents({a.display, a.raw});
    if (a.output_stream_json) {
        vesko::run_modes::write_stream_json_history(outcome.history,
                                                    vesko::run_modes::result_session_id(session, a));
    }
    if (a.output_json || a.output_stream_json) {
        auto result =
            vesko::run_modes::build_result_message(outcome, session, a, resolved.connection.model, a.output_stream_json);
        if (!save_error.empty()) vesko::run_modes::mark_result_failed(result, save_error);
        vesko::run_modes::write_result_message(result);
    }
    // The reader is stopped even while the controlling program keeps
    // standard input open, so the process ends after the result.
    if (session.session_end_hooks) session.session_end_hooks(outcome.interrupted ? "interrupted" : "other");
    if (controller) {
        // A run answers its first user message only; later ones that came in
        // during the run are said to be unanswered instead of vanishing.
        std::size_t unread = 0;
        while (controller->next_user_message(0)) ++unread;
        if (unread > 0 && a.display > 0) {
            std::fprintf(stderr,
                         "[vesko] note: %zu later user message(s) on stdin were not answered: a stream-json run "
                         "answers its first message only\n",
                         unread);
        }
        controller->stop_reader();
    }
    if (outcome.interrupted) return 130;
    if (outcome.errored || outcome.verification_failed || !save_error.empty()) return 1;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    vesko::version::set_build_commit(vesko::app::build_commit());
    vesko::os::open_missing_standard_streams();
    vesko::os::ignore_sigpipe();
#if defined(_WIN32)
    // The arguments as UTF-8 (the narrow argv is in the ANSI code page) and
    // UTF-8, binary standard streams; POSIX gives both as they are.
    // Kept for the whole life of the process, as argv is: threads still
    // running while it ends may read them.
    vesko::os::use_utf8_standard_streams();
    auto* utf8_arguments = new std::vector<std::string>(vesko::os::program_arguments(argc, argv));
    auto* utf8_argv = new std::vector<char*>;
    for (std::string& a : *utf8_arguments) utf8_argv->push_back(a.data());
    utf8_argv->push_back(nullptr);
    argc = static_cast<int>(utf8_arguments->size());
    argv = utf8_argv->data();
#endif
    // `vesko --version` alone prints the line the full start-up prints at
    // step 10, without tracing, crash handlers or the shutdown of services
    // it never started, and leaves without running the static destructors,
    // whose code would otherwise be paged in only to tear down what this
    // path never used.
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        const int rc = vesko::cli::run_version(std::cout);
        std::fflush(stdout);
        std::_Exit(rc);
    }
    // Commands the model runs start without the credential variables, but
    // could still read them from this process's start-up environment
    // through /proc; their values there are blanked.
    vesko::os::hide_initial_environment_values(vesko::credentials::credential_variables());
    int status = 0;
    {
        ShutdownGuard guard;
        status = run(argc, argv);
        std::fflush(stdout);
    }
    return status;
}

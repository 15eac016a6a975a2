/*
 * Turns the parsed command line into cluster command options and hooks, then hands both to the
 * cluster runner with the standard streams. The prepare_run hook builds the run policy when the
 * runner calls it and returns the diagnostics exit code if any diagnostic is fatal. Otherwise it
 * installs a shell gate made from that policy. The gate checks each shell command with the
 * dispatcher's permission check under the name "bash". It also brackets each allowed command with
 * the configuration guard: begin when the verdict is made, end in after_run once the command has
 * run.
 */
#include "app/cluster_command.hpp"

#include <iostream>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "agent/tool_dispatcher.hpp"
#include "cli/console_notes.hpp"
#include "cli/run_policy.hpp"
#include "platform/worker_drain.hpp"
#include "cluster/command.hpp"
#include "cluster_asio/async_transport.hpp"
#include "model_access/credential_env.hpp"
#include "perm/decision.hpp"
#include "run_modes/tool_layer.hpp"
#include "settings/run_mode_resolution.hpp"
#include "tools/guarded_command.hpp"

namespace vesko::app {

namespace {

vesko::cluster::CommandOptions command_options(const vesko::cli::Args& a) {
    vesko::cluster::CommandOptions o;
    o.fleet_path = a.cluster;
    o.root = a.root;
    o.creds_path = a.cluster_creds;
    o.worker_token = a.worker_token;
    o.cordon = a.cluster_cordon;
    o.uncordon = a.cluster_uncordon;
    o.list_cordons = a.cluster_cordons;
    o.status = a.cluster_status;
    o.asio = a.cluster_asio;
    o.asio_insecure = a.cluster_asio_insecure;
    o.mapreduce = a.mapreduce;
    o.mapreduce_resume = a.mapreduce_resume;
    o.speculative = a.speculative;
    o.obs_metrics = a.obs_metrics;
    // Either of the two batch flags turns batch mode on.
    o.batch = a.cluster_caf || a.cluster_zmq;
    o.deploy_dir = a.cluster_deploy;
    o.sandbox = a.sandbox;
    return o;
}

// The session's permission check applied to one shell command, under the
// tool name the shell tool uses.
vesko::cluster::ShellGate make_shell_gate(const vesko::cli::Args& a, const vesko::cli::RunPolicy& policy) {
    std::shared_ptr<vesko::cli::ToolLayer> layer = vesko::run_modes::make_tool_layer(a, &policy, false);
    auto* dispatcher = layer ? vesko::run_modes::tool_dispatcher(*layer) : nullptr;
    // Without a tool layer or dispatcher, the gate refuses every command with a fixed denial, so
    // no local shell step runs.
    if (!dispatcher) {
        return [](const std::string&, const std::string&) {
            vesko::cluster::ShellVerdict v;
            v.denial = "cluster: shell commands need the tool dispatcher, which this build lacks";
            return v;
        };
    }
    // Every copy of the gate shares this one mutex, so permission checks run one at a time even
    // when the gate is called concurrently.
    auto mutex = std::make_shared<std::mutex>();
    // The credential variable names are read once, when the gate is made, and every allowed
    // verdict carries them as variables to remove.
    const auto removed = vesko::credentials::credential_variables();
    return [layer, dispatcher, mutex, removed](const std::string& command, const std::string& task_id) {
        vesko::cluster::ShellVerdict verdict;
        const std::string input = nlohmann::json{{"command", command}}.dump();
        vesko::perm::Decision decision;
        std::optional<vesko::query::ToolResult> denial;
        {
            std::lock_guard<std::mutex> lock(*mutex);
            // decision is filled by the check; its env and the configuration-change test below are
            // used only when no denial comes back.
            denial = dispatcher->check_permission("bash", input, task_id, &decision);
        }
        if (denial) {
            verdict.denial = denial->content;
            return verdict;
        }
        verdict.allowed = true;
        verdict.env = decision.env;
        verdict.env_remove = removed;
        // The step runs under the configuration guard as the shell tool's
        // commands do; steps that run side by side share its snapshot.
        const auto guard = vesko_agent::shared_config_guard(*dispatcher);
        // The ticket is shared with after_run, so the end call closes the same bracket that begin
        // opened. Changes are reported once with true at begin and once with false at end.
        auto ticket = std::make_shared<vesko::tool::ConfigGuard::Ticket>();
        const auto earlier = guard->begin(vesko_agent::config_places(*dispatcher),
                                          vesko_agent::may_change_config(*dispatcher, decision), *ticket);
        vesko_agent::report_config_changes(*dispatcher, "bash", decision, earlier, true, nullptr);
        verdict.after_run = [layer, dispatcher, guard, ticket, decision] {
            const auto report = guard->end(*ticket);
            vesko::query::ToolResult note;
            vesko_agent::report_config_changes(*dispatcher, "bash", decision, report, false, &note);
            // Only an error note reaches the caller; any other note becomes an empty string.
            return note.is_error ? note.content : std::string();
        };
        return verdict;
    };
}

}  // namespace

int run_cluster_cli(vesko::cli::Args args) {
    vesko::cluster::CommandHooks hooks;
    // args is captured by reference, so prepare_run may only be called while run_cluster_cli is
    // still running.
    hooks.prepare_run = [&args](vesko::cluster::RunSetup& setup) -> int {
        const auto& policy = vesko::cli::build_run_policy(args, vesko::settings::kFrontEndCommandLine, false, false);
        if (!policy.fatal_diagnostics.empty()) return vesko::cli::print_config_diagnostics(policy);
        setup.run_mode_name = std::string(policy.mode.name);
        setup.shell_gate = make_shell_gate(args, policy);
        return 0;
    };
    // Threads handed off are submitted to the process's worker drain rather than joined here.
    hooks.hand_off = [](std::thread thread) { vesko::worker_drain().submit(std::move(thread)); };
    hooks.pooled_http = [](const vesko::cluster::RemoteTransportSettings& s) -> std::shared_ptr<vesko::cluster::ITransport> {
        return std::make_shared<vesko::cluster::AsioHttpTransport>(0, s.verify_peer, s.worker_token);
    };
    return vesko::cluster::run_cluster_command(command_options(args), hooks, std::cout, std::cerr);
}

}  // namespace vesko::app

// The cluster command (`vesko --cluster fleet.json ...`): loads and checks
// the fleet, merges a credentials file, prints the inventory, keeps the
// cordon list (.vesko/cluster_cordon.json under the project root), probes
// node health on request, and then runs one map-reduce job over the fleet.
// Returns the process exit code; all text goes to `out` and `err`.
//
// The program supplies what lies above this library through CommandHooks:
// the run policy's settings check, the permission gate for the shell
// commands of local nodes, the run mode passed on to ssh workers and the
// worker drain that takes the threads of a speculative run.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <thread>

#include "cluster/shell_gate.hpp"
#include "cluster/transport.hpp"

namespace vesko::cluster {

struct CommandOptions {
    std::string fleet_path;        // --cluster
    std::string root;              // project root, absolute
    std::string creds_path;        // --cluster-creds
    std::string worker_token;      // --worker-token
    std::string cordon;            // --cluster-cordon / --cluster-drain
    std::string uncordon;          // --cluster-uncordon
    bool list_cordons = false;     // --cluster-cordons
    bool status = false;           // --cluster-status
    bool asio = false;             // --cluster-asio
    bool asio_insecure = false;    // --cluster-asio-insecure
    std::string mapreduce;         // --mapreduce job file
    std::string mapreduce_resume;  // --mapreduce-resume folder
    bool speculative = false;      // --speculative
    bool obs_metrics = false;      // --obs-metrics
    bool batch = false;            // --cluster-caf / --cluster-zmq
    std::string deploy_dir;        // --cluster-deploy
    std::string sandbox;           // --sandbox
};

// How the transports of ssh and http nodes are built.
struct RemoteTransportSettings {
    bool asio = false;
    bool verify_peer = true;
    std::string worker_token;
    std::string run_mode_name;
};

// What a map-reduce run needs of the program's run policy.
struct RunSetup {
    ShellGate shell_gate;              // judges the shell commands of local nodes
    std::string run_mode_name = "ask";  // passed on to ssh workers
};

struct CommandHooks {
    // Called once before a map-reduce run: fills the setup and returns 0 to
    // go on, else the exit code to return (it has printed the settings
    // diagnostics). Empty: a default setup, whose empty gate refuses every
    // shell command.
    std::function<int(RunSetup&)> prepare_run;
    std::function<void(std::thread)> hand_off;
    // Builds the pooled HTTP(S) transport of --cluster-asio (it lives above
    // this library); may throw when TLS cannot be set up. Empty: http nodes
    // use the plain HTTP transport, with a warning.
    std::function<std::shared_ptr<ITransport>(const RemoteTransportSettings&)> pooled_http;
};

// The routing transport of the cluster: local nodes run tasks through
// `runner` (may be empty for health probes), ssh and http nodes through
// their transports built from `settings`.
// `http`, when given, serves the http nodes instead of the plain transport.
std::shared_ptr<ITransport> make_routing_transport(const RemoteTransportSettings& settings, TaskRunner runner,
                                                   std::shared_ptr<ITransport> http = nullptr);

int run_cluster_command(CommandOptions options, const CommandHooks& hooks, std::ostream& out, std::ostream& err);

// The cordon file: a JSON array of node ids. Reading skips non-strings and
// treats a missing, unparsable or non-array file as empty.
std::string cordon_file_path(const std::string& root);

}  // namespace vesko::cluster

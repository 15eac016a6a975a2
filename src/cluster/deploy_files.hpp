// Deploy files for a fleet: the texts an operator needs to run one worker per
// fleet node by hand or with common tooling. write_files gives them all as
// one JSON object keyed by file name (see below); write_bundle puts that
// object below a folder, every file owner-only.
//
// Secrets never sit in a command line or a shared file. The worker token and
// a node's `env` (API keys filled in from the environment) go into one
// environment file per node ("env/<name>.env", lines NAME=VALUE, the token as
// VESKO_WORKER_TOKEN), which the systemd unit reads with EnvironmentFile=,
// Compose with env_file and Kubernetes through a Secret made from it
// (`kubectl create secret generic qeb-worker-<name>-env --from-env-file=...`).
// The fleet copy ("cluster.json") leaves `env` out.
//
// The bootstrap script quotes every fleet value for the shell and carries no
// heredoc: it copies the worker binary and the unit and env files that sit
// beside it. Each copy is streamed over ssh into a private folder made for
// it on the node (mktemp -d under umask 077, removed when the remote shell
// exits, after a failure too) and put in place from there with sudo
// install; nothing passes through a fixed name in a shared folder. Values that
// a generated file cannot hold safely (a control character such as a newline
// in an id, address, workdir, sandbox or env entry, an env name that is not
// a shell identifier, two node ids that give one file name) are refused by
// deploy_problem before anything is
// generated; the generators themselves never fail.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "cluster/records.hpp"

namespace vesko::cluster::deploy {

struct DeployOptions {
    std::string image = "vesko/worker:latest";
    std::string executable = "/usr/local/bin/vesko_agent";
    std::string mode = "worker-serve";
    std::uint32_t port = 8787;
    std::string worker_token;
    std::string namespace_ = "vesko";
    std::string workdir = "/work";
    std::string sandbox;
};

// Name of the environment variable that carries the worker token.
inline constexpr std::string_view kTokenVariable = "VESKO_WORKER_TOKEN";

// Lower-case ASCII letters, digits and "-" kept (upper case lowered), every
// other byte "-"; an empty result is "node".
std::string sanitize_name(std::string_view text);

// A word of a systemd command line (`command`: "$" escaped too) or path
// list: "%" escaped, double-quoted unless made of plain characters.
std::string unit_word(std::string_view text, bool command);
// A WorkingDirectory= value: the path with "%" escaped.
std::string unit_path(std::string_view text);

// "--<mode> <port>" and " --sandbox <s>" (the options' sandbox, else the
// node's profile, else `fallback_sandbox`). The token is never among them.
std::string worker_args(const NodeSpec& node, const DeployOptions& options, std::string_view fallback_sandbox);

// "" when every fleet value can go into the generated files, else the reason.
std::string deploy_problem(const FleetSpec& fleet, const DeployOptions& options);

// NAME=VALUE lines of the node's environment file: the token first (when
// set), then the node's env sorted by name. Empty when there is nothing.
std::string render_env_file(const NodeSpec& node, const DeployOptions& options);
std::string render_systemd_unit(const NodeSpec& node, const DeployOptions& options);
std::string render_compose(const FleetSpec& fleet, const DeployOptions& options);
std::string render_k8s(const FleetSpec& fleet, const DeployOptions& options);
std::string render_bootstrap_ssh(const FleetSpec& fleet, const DeployOptions& options);

// Keys: "bootstrap-ssh.sh", "cluster.json" (object), "docker-compose.yml",
// "env" (object: "<name>.env" -> text, nodes with something to carry),
// "k8s.yaml", "systemd" (object: "<name>.service" -> unit).
Json write_files(const FleetSpec& fleet, const DeployOptions& options);

// Writes the bundle below `dir` (created when missing): objects become
// sub-folders, JSON values are written pretty-printed, every file owner-only
// and replaced atomically. Returns the relative paths written in `written`
// and one "<path>: <reason>" per failure in `failures`; true when none failed.
bool write_bundle(const Json& bundle, const std::filesystem::path& dir, std::vector<std::string>& written,
                  std::vector<std::string>& failures);

}  // namespace vesko::cluster::deploy

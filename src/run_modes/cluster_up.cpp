/*
 * Reads and checks a fleet file, then either prints deploy plans for fixed sample host profiles
 * (dry run) or deploys a worker to each ssh node in turn. For each node it probes the host over
 * ssh, asks the deploy planner for a plan, and runs the plan's steps as child processes through
 * `subprocess::run`, with a timeout and an output cap on each. A `NodeRegistry` seeded from the
 * fleet collects every node's probed capabilities and its outcome: cordoned, ready or failed.
 * After the loop the registry is written as JSON to an owner-only file under `<root>/.vesko`.
 */
#include "run_modes/cluster_up.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <system_error>

#include "base/path_text.hpp"
#include "cluster/registry.hpp"
#include "cluster/strategy.hpp"
#include "cluster/ssh_transport.hpp"
#include "diagnostics/secure_file.hpp"
#include "platform/subprocess.hpp"

namespace vesko::run_modes {
namespace {

using cluster::HostProfile;
using cluster::OsKind;

// Measures first with a null buffer, then formats into a buffer one byte longer for the
// terminator, which `pop_back` removes. A negative length (an encoding error) gives an empty
// string. Example: "%d up" with 3 measures 4, allocates 5, returns "3 up".
std::string format(const char* pattern, auto... values) {
    int n = std::snprintf(nullptr, 0, pattern, values...);
    std::string out(static_cast<std::size_t>(n > 0 ? n : 0) + 1, '\0');
    std::snprintf(out.data(), out.size(), pattern, values...);
    out.pop_back();
    return out;
}

// `started` false means the child never ran. An `exit_code` of -1 covers both that case and a
// timeout.
struct Step {
    bool started = false;
    int exit_code = -1;
    std::string out;
    std::string err;
};

// Returns the default Step when `subprocess::run` yields nothing. A timed-out child reports -1, so
// every caller that checks for 0 treats a timeout as a failure.
Step run_child(std::vector<std::string> argv, std::uint32_t timeout_ms, std::uint64_t cap, std::string input = {}) {
    subprocess::Options options;
    options.argv = std::move(argv);
    options.timeout_ms = timeout_ms;
    options.max_output_bytes = cap;
    // ssh must not read the terminal: an empty input is an empty stream.
    options.stdin_data = input.empty() ? std::string("\n") : std::move(input);
    Step step;
    auto run = subprocess::run(options);
    if (!run) return step;
    step.started = true;
    step.exit_code = run->timed_out ? -1 : run->exit_code;
    step.out = std::move(run->out);
    step.err = std::move(run->err);
    return step;
}

// Sets only the fields the preview varies; cpus, memory and gpus keep their `HostProfile`
// defaults.
HostProfile sample(OsKind os, int uid, bool systemd, bool sudo, bool syswrite, bool admin, const char* home) {
    HostProfile p;
    p.os = os;
    p.uid = uid;
    p.systemd = systemd;
    p.sudo = sudo;
    p.syswrite = syswrite;
    p.admin = admin;
    p.home = home;
    return p;
}

// Each stage has its own message: open, JSON parse, conversion, then validation. Only the first
// problem is reported: `validate()` wins, otherwise the first ssh node whose address is refused.
bool read_fleet(const std::string& path, cluster::FleetSpec& fleet, std::ostream& err) {
    std::ifstream in(utf8_path(path), std::ios::binary);
    if (!in) {
        err << "vesko: cannot open fleet: " << path << "\n";
        return false;
    }
    std::stringstream text;
    text << in.rdbuf();
    cluster::Json json;
    try {
        json = cluster::Json::parse(text.str());
    } catch (const std::exception& e) {
        err << "vesko: bad fleet json: " << e.what() << "\n";
        return false;
    }
    try {
        fleet = cluster::fleet_from_json(json);
    } catch (const std::exception& e) {
        err << "vesko: invalid fleet: " << e.what() << "\n";
        return false;
    }
    std::string problem = fleet.validate();
    for (const auto& node : fleet.nodes) {
        if (problem.empty() && node.transport == cluster::TransportKind::ssh && cluster::ssh_address_refused(node.address)) {
            problem = "node " + node.id + ": address must not begin with \"-\"";
        }
    }
    if (!problem.empty()) {
        err << "vesko: invalid fleet: " << problem << "\n";
        return false;
    }
    return true;
}

// Plans each sample as node "gpu-1" with an empty workdir and contacts no host. "(+token)" shows
// only that a token is set, never its value.
void print_preview(const cli::Args& a, std::ostream& out) {
    out << format("Adaptive deploy preview \xe2\x80\x94 port %d%s. Actual strategy per host is chosen from a live "
                  "probe; representative cases:\n\n",
                  a.worker_port, a.worker_token.empty() ? "" : " (+token)");
    struct Sample { const char* label; HostProfile profile; };
    const Sample samples[] = {
        {"Linux root + systemd (Ubuntu/RHEL/\xe2\x80\xa6)", sample(OsKind::linux_os, 0, true, false, true, false, "/root")},
        {"Linux root, NO systemd (Alpine/OpenRC)", sample(OsKind::linux_os, 0, false, false, true, false, "/root")},
        {"Linux non-root user (no perms)", sample(OsKind::linux_os, 1000, true, false, false, false, "/home/user-a")},
        {"Linux user with sudo", sample(OsKind::linux_os, 1000, true, true, false, false, "/home/user-b")},
        {"macOS user", sample(OsKind::macos, 501, false, false, false, false, "/Users/user-c")},
        {"Windows admin (elevated)", sample(OsKind::windows, -1, false, false, false, true, "C:\\Users\\Admin")},
        {"Windows standard user", sample(OsKind::windows, -1, false, false, false, false, "C:\\Users\\user-d")},
        {"Unknown OS (safe fallback)", sample(OsKind::unknown, 1000, false, false, false, false, "/home/x")},
    };
    for (const auto& s : samples) {
        auto plan = cluster::deploy::plan_host_deploy(s.profile, "gpu-1", "", "vesko_agent", a.worker_port,
                                                      a.worker_token, true, a.worker_sandbox);
        out << format("  %-38s method: %s\n", s.label, plan.method.c_str());
        out << "      install: " << plan.executable_path << "\n";
        out << "      start  : " << plan.start_cmd << "\n";
        if (!plan.note.empty()) out << "      note   : " << plan.note << "\n";
    }
}

}  // namespace

// The fleet is read before the `--worker-bin` check, so a dry run still validates the fleet file
// but needs no binary.
int run_cluster_up(const cli::Args& a, std::ostream& out, std::ostream& err) {
    cluster::FleetSpec fleet;
    if (!read_fleet(a.cluster_up, fleet, err)) return 1;
    if (a.worker_bin.empty() && !a.dry_run) {
        err << "vesko: --cluster-up needs --worker-bin <path-to-target-platform binary>\n";
        return 1;
    }
    if (a.dry_run) {
        print_preview(a, out);
        return 0;
    }

    // Probe capture uses a 30 s timeout and a 64 KiB cap. Any spawn failure or nonzero exit
    // becomes an empty string, and that empty string is what the probe parser receives.
    auto ssh_capture = [](const std::string& address, const std::string& command) {
        Step step = run_child({"ssh", "--", address, command}, 30000, 65536);
        return step.started && step.exit_code == 0 ? step.out : std::string();
    };
    // Deploy steps get 120 s and a 1 MiB cap. On failure the step's stderr is printed after its
    // exit code, and a timeout shows as "exit -1".
    auto ssh_run_step = [&err](const std::string& address, const std::string& command, const char* name,
                               std::string input = {}) {
        Step step = run_child({"ssh", "--", address, command}, 120000, 1048576, std::move(input));
        if (!step.started) {
            err << "    " << name << ": spawn failed\n";
            return false;
        }
        if (step.exit_code != 0) {
            err << format("    %s: exit %d ", name, step.exit_code) << step.err << "\n";
            return false;
        }
        return true;
    };

    cluster::NodeRegistry registry;
    registry.reset(fleet);
    out << format("Deploying fleet \"%s\" (%zu node(s)):\n", fleet.name.c_str(), fleet.nodes.size());
    int up = 0, failed = 0, skipped = 0;
    // Nodes are handled one at a time, and a failed node does not stop the rest.
    for (const auto& node : fleet.nodes) {
        if (node.transport != cluster::TransportKind::ssh) {
            out << format("  - %-12s skip (transport != ssh)\n", node.id.c_str());
            registry.cordon(node.id, true);
            ++skipped;
            continue;
        }
        // The POSIX probe runs first. The Windows probe runs only when that probe did not report
        // Linux or macOS, and its profile is used only if it reports Windows; otherwise the POSIX
        // result (for example unknown) stays.
        HostProfile profile = cluster::parse_probe_output(ssh_capture(node.address, cluster::posix_probe_script()));
        if (profile.os != OsKind::linux_os && profile.os != OsKind::macos) {
            HostProfile windows =
                cluster::parse_probe_output(ssh_capture(node.address, cluster::windows_probe_script()));
            if (windows.os == OsKind::windows) profile = windows;
        }
        // The probed capabilities are recorded before the plan, so `registry.find` below can print
        // the registry's recommended parallelism and weight for this host.
        registry.probe_managed_node(node.id, cluster::caps_from_profile(profile), false);
        auto plan = cluster::deploy::plan_host_deploy(profile, node.id, node.workdir, "vesko_agent", a.worker_port,
                                                      a.worker_token, true, a.worker_sandbox);
        out << format("  - %-12s %s  [os=%s cpus=%d mem=%lldMB gpus=%d] \xe2\x86\x92 %s\n", node.id.c_str(),
                      node.address.c_str(), cluster::os_kind_name(profile.os), profile.cpus,
                      static_cast<long long>(profile.mem_mb), profile.gpus, plan.method.c_str());
        if (const auto* managed = registry.find(node.id)) {
            out << format("      recommend: max_parallel=%d weight=%d labels=%zu\n", managed->spec.max_parallel,
                          managed->spec.weight, managed->spec.labels.size());
        }
        if (!plan.note.empty()) out << "      note: " << plan.note << "\n";

        // Each step runs only if every earlier one succeeded, so the worker is never started from
        // a partial install. The post and token steps are skipped when the plan has no command for
        // them.
        bool ok = ssh_run_step(node.address, plan.mkdir_cmd, "mkdir");
        if (ok) {
            // The copy gets 300 s and targets "address:install path" with the plan's executable
            // path.
            Step copy = run_child({"scp", "--", a.worker_bin, node.address + ":" + plan.executable_path}, 300000, 65536);
            ok = copy.started && copy.exit_code == 0;
            if (!ok) err << "    scp: failed\n";
        }
        if (ok && !plan.post_cmd.empty()) ok = ssh_run_step(node.address, plan.post_cmd, "post");
        if (ok && !plan.env_cmd.empty()) {
            // The token file text goes to the host through ssh's standard input, so the token
            // never appears in an argument list.
            ok = ssh_run_step(node.address, plan.env_cmd, "token", cluster::deploy::env_file_text(a.worker_token));
        }
        if (ok) ok = ssh_run_step(node.address, plan.start_cmd, "start");
        if (ok) {
            // The printed host drops any "user@" prefix, for example "user@host-a" becomes
            // "host-a".
            const auto at = node.address.rfind('@');
            const std::string host = at == std::string::npos ? node.address : node.address.substr(at + 1);
            out << "    up \xe2\x86\x92 worker endpoint " << host << ":" << a.worker_port << "\n";
            // The node moves through registering before ready, in that order.
            registry.transition(node.id, cluster::NodeLifecycle::registering, "worker deployed");
            registry.transition(node.id, cluster::NodeLifecycle::ready, "worker started");
            ++up;
        } else {
            registry.record_failure(node.id, "deploy failed");
            ++failed;
        }
    }
    out << format("\nDeploy summary: %d up, %d failed, %d skipped.  (ready=%d)\n", up, failed, skipped,
                  registry.ready_count());

    // A failed `create_directories` is not checked here; the write then fails and reports through
    // `ec`. Exceptions from path handling or the JSON dump are caught, so persisting can only warn
    // and never changes the exit code.
    try {
        const std::filesystem::path dir = utf8_path(a.root) / ".vesko";
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        const std::filesystem::path file = dir / "cluster.json";
        const std::string text = registry.to_json().dump(2);
        if (secure_file::write_owner_only(file, text, ec)) {
            out << "Managed fleet written to " << path_utf8(file) << "\n";
        } else {
            err << "  warning: could not persist managed cluster.json: " << ec.message() << "\n";
        }
    } catch (const std::exception& e) {
        err << "  warning: could not persist managed cluster.json: " << e.what() << "\n";
    }
    if (up > 0) {
        out << "Run jobs with an http-node fleet (address http://<host>:" << a.worker_port << ") and --cluster"
            << (a.worker_token.empty() ? "" : " --worker-token <token>") << ".\n";
    }
    // Skipped nodes do not count as failures; one failed ssh node makes the run exit 1.
    return failed > 0 ? 1 : 0;
}

}  // namespace vesko::run_modes

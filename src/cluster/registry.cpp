/*
 * Keeps the fleet's managed nodes, each with its spec, lifecycle state, probed capabilities, retry
 * count and a bounded history of transitions. State changes go through a table of allowed moves,
 * but offline and cordoned can be entered from any state. Probing runs in three steps: a POSIX or
 * PowerShell script prints key=value lines, parse_probe_output reads them into a HostProfile, and
 * caps_from_profile turns that into NodeCaps. probe_managed_node then applies recommend_spec to
 * the spec fields not locked and moves the node toward ready or deploying. JSON output always
 * drops the nodes' env maps.
 */
#include "cluster/registry.hpp"

#include <algorithm>
#include <cstdlib>

namespace vesko::cluster {
namespace {

// Reads an optional "-" and then digits up to the first non-digit. Examples: "12abc" gives 12, and
// "abc" or "-" gives 0.
std::int64_t leading_number(std::string_view value) {
    std::size_t i = 0;
    bool negative = false;
    if (i < value.size() && value[i] == '-') {
        negative = true;
        ++i;
    }
    std::int64_t n = 0;
    for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) {
        // Once n reaches the bound, further digits are dropped, so very long input returns a
        // shortened prefix rather than wrapping.
        if (n < (INT64_MAX - 9) / 10) n = n * 10 + (value[i] - '0');
    }
    return negative ? -n : n;
}

std::int32_t leading_int32(std::string_view value) {
    // Example: "99999999999" clamps to INT32_MAX.
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(leading_number(value), INT32_MIN, INT32_MAX));
}

// Keeps each node's env out of every JSON form the registry emits.
Json spec_without_env(const NodeSpec& spec) {
    Json json = spec.to_json();
    if (json.is_object()) json.erase("env");
    return json;
}

// The table of permitted moves. A move to the same state is handled by the caller before this is
// consulted.
bool allowed(NodeLifecycle from, NodeLifecycle to) {
    using L = NodeLifecycle;
    auto any = [to](std::initializer_list<L> list) { return std::find(list.begin(), list.end(), to) != list.end(); };
    switch (from) {
        case L::seed: return any({L::discovered, L::probing});
        case L::discovered: return any({L::probing});
        case L::probing: return any({L::deploying, L::registering, L::ready});
        case L::deploying: return any({L::probing, L::registering});
        case L::registering: return any({L::probing, L::ready});
        case L::ready: return any({L::degraded, L::draining});
        case L::degraded: return any({L::ready, L::draining});
        case L::offline: return any({L::discovered, L::probing, L::deploying});
        case L::draining: return any({L::ready});
        case L::cordoned: return any({L::probing, L::ready, L::draining});
    }
    return false;
}

}  // namespace

const char* os_kind_name(OsKind kind) noexcept {
    switch (kind) {
        case OsKind::linux_os: return "linux";
        case OsKind::macos: return "macos";
        case OsKind::windows: return "windows";
        default: return "unknown";
    }
}

const char* lifecycle_name(NodeLifecycle state) noexcept {
    // The order must match the enum's numeric values. An out-of-range value is named "seed".
    static const char* const names[] = {"seed",  "discovered", "probing", "deploying", "registering",
                                        "ready", "degraded",   "offline", "draining",  "cordoned"};
    auto i = static_cast<std::size_t>(state);
    return i < std::size(names) ? names[i] : "seed";
}

Json NodeCaps::to_json() const {
    return Json{{"os", os},
                {"arch", arch},
                {"cpus", cpus},
                {"mem_mb", mem_mb},
                {"gpus", gpus},
                {"vesko_version", vesko_version},
                {"has_systemd", has_systemd},
                {"has_docker", has_docker},
                {"host_fingerprint", host_fingerprint},
                {"load", load},
                {"probed", probed}};
}

Json LifecycleEvent::to_json() const {
    return Json{{"from", lifecycle_name(from)}, {"to", lifecycle_name(to)}, {"reason", reason},
                {"at_ms", at_ms}, {"attempt", attempt}};
}

Json ManagedNode::to_json() const {
    Json events = Json::array();
    for (const auto& event : history) events.push_back(event.to_json());
    return Json{{"spec", spec_without_env(spec)}, {"state", lifecycle_name(state)}, {"caps", caps.to_json()},
                {"last_error", last_error}, {"retries", retries}, {"locked_fields", locked_fields},
                {"history", std::move(events)}};
}

// Timestamps default to the monotonic clock, read through the clock member.
NodeRegistry::NodeRegistry() : clock([] { return monotonic_ms(); }) {}

// Replaces all nodes and discards their history, retries and caps. Every node starts as
// discovered, not seed.
void NodeRegistry::reset(const FleetSpec& fleet) {
    fleet_ = fleet;
    nodes_.clear();
    for (const auto& spec : fleet.nodes) {
        ManagedNode node;
        node.spec = spec;
        node.state = NodeLifecycle::discovered;
        node.last_transition_ms = clock();
        nodes_.push_back(std::move(node));
    }
}

// First match by id. The pointer stays valid only until nodes_ is rebuilt by reset.
ManagedNode* NodeRegistry::find(std::string_view id) {
    for (auto& node : nodes_) {
        if (node.spec.id == id) return &node;
    }
    return nullptr;
}

void NodeRegistry::apply_transition(ManagedNode& node, NodeLifecycle to, const std::string& reason) {
    // The event records the retry count at the time of the move. After pushing, the oldest events
    // are erased so that only the last kMaxHistory remain.
    node.history.push_back(LifecycleEvent{node.state, to, reason, clock(), node.retries});
    if (node.history.size() > kMaxHistory) {
        node.history.erase(node.history.begin(), node.history.end() - static_cast<std::ptrdiff_t>(kMaxHistory));
    }
    node.state = to;
    node.last_transition_ms = clock();
}

bool NodeRegistry::transition(std::string_view id, NodeLifecycle to, const std::string& reason) {
    ManagedNode* node = find(id);
    if (node == nullptr) return false;
    // Moving to the current state counts as success and adds no history entry.
    if (node->state == to) return true;
    // offline and cordoned bypass the table and can be entered from any state.
    if (to != NodeLifecycle::offline && to != NodeLifecycle::cordoned && !allowed(node->state, to)) return false;
    apply_transition(*node, to, reason);
    return true;
}

bool NodeRegistry::probe_managed_node(std::string_view id, NodeCaps caps, bool worker_present) {
    ManagedNode* node = find(id);
    if (node == nullptr) return false;
    node->caps = std::move(caps);
    node->caps.probed = true;
    node->last_probe_ms = clock();
    const RecommendedSpec recommended = recommend_spec(node->caps);
    // Locked fields keep their operator values against the probe's recommendation.
    auto locked = [&](const char* field) {
        return std::find(node->locked_fields.begin(), node->locked_fields.end(), field) != node->locked_fields.end();
    };
    if (!locked("max_parallel")) node->spec.max_parallel = recommended.max_parallel;
    if (!locked("weight")) node->spec.weight = recommended.weight;
    // Recommended labels are appended without duplicates; existing labels are never removed.
    if (!locked("labels")) {
        for (const auto& label : recommended.labels) {
            if (std::find(node->spec.labels.begin(), node->spec.labels.end(), label) == node->spec.labels.end()) {
                node->spec.labels.push_back(label);
            }
        }
    }
    using L = NodeLifecycle;
    // Example: a seed node goes to discovered, then to probing, then to ready or deploying, all in
    // one call.
    if (node->state == L::seed) apply_transition(*node, L::discovered, "probe reached node");
    if (node->state == L::discovered) {
        apply_transition(*node, L::probing, "capability probe complete");
    } else if (node->state != L::probing && node->state != L::offline && node->state != L::cordoned) {
        return true;
    }
    // Offline and cordoned nodes return through probing. This includes a cordoned node, which is
    // thereby uncordoned.
    if (node->state == L::offline || node->state == L::cordoned) {
        apply_transition(*node, L::probing, "re-probe after offline/cordon");
    }
    if (worker_present) {
        apply_transition(*node, L::ready, "worker present + healthy");
        // A successful probe clears the retry count and the last error.
        node->retries = 0;
        node->last_error.clear();
    } else {
        apply_transition(*node, L::deploying, "worker absent \xe2\x80\x94 needs deploy");
    }
    return true;
}

bool NodeRegistry::record_failure(std::string_view id, const std::string& error) {
    ManagedNode* node = find(id);
    if (node == nullptr) return false;
    // Retries are counted even for a cordoned node, which stays cordoned.
    ++node->retries;
    node->last_error = error;
    // Goes straight to offline without consulting the table, which admits offline from any state
    // anyway.
    if (node->state != NodeLifecycle::cordoned) apply_transition(*node, NodeLifecycle::offline, error);
    return true;
}

void NodeRegistry::cordon(std::string_view id, bool on) {
    ManagedNode* node = find(id);
    if (node == nullptr) return;
    if (on && node->state != NodeLifecycle::cordoned) {
        apply_transition(*node, NodeLifecycle::cordoned, "cordoned by operator");
    } else if (!on && node->state == NodeLifecycle::cordoned) {
        apply_transition(*node, NodeLifecycle::ready, "uncordoned");
    }
}

std::int32_t NodeRegistry::ready_count() const {
    // Degraded nodes count as ready.
    return static_cast<std::int32_t>(std::count_if(nodes_.begin(), nodes_.end(), [](const ManagedNode& node) {
        return node.state == NodeLifecycle::ready || node.state == NodeLifecycle::degraded;
    }));
}

Json NodeRegistry::to_json() const {
    // Rebuilds the fleet document from the current specs, which probes may have changed since
    // reset.
    FleetSpec copy = fleet_;
    copy.nodes.clear();
    for (const auto& node : nodes_) copy.nodes.push_back(node.spec);
    Json document = copy.to_json();
    if (document.contains("nodes") && document["nodes"].is_array()) {
        for (auto& element : document["nodes"]) {
            if (element.is_object()) element.erase("env");
        }
    }
    Json managed = Json::array();
    for (const auto& node : nodes_) managed.push_back(node.to_json());
    document["managed_nodes"] = std::move(managed);
    return document;
}

// Prints one key=value line per fact. Each command carries a fallback, so a missing tool still
// produces a line, for example cpus=0.
const std::string& posix_probe_script() {
    static const std::string script =
        "os=$(uname -s 2>/dev/null || echo Windows); echo os=$os; echo arch=$(uname -m 2>/dev/null); "
        "echo uid=$(id -u 2>/dev/null || echo -1); echo home=$HOME; "
        "if command -v systemctl >/dev/null 2>&1; then echo systemd=1; else echo systemd=0; fi; "
        "if command -v sudo >/dev/null 2>&1; then echo sudo=1; else echo sudo=0; fi; "
        "if [ -w /usr/local/bin ]; then echo syswrite=1; else echo syswrite=0; fi; "
        "echo cpus=$(nproc 2>/dev/null || getconf _NPROCESSORS_ONLN 2>/dev/null || echo 0); "
        "if [ -r /proc/meminfo ]; then echo mem_mb=$(awk '/MemTotal/{print int($2/1024)}' /proc/meminfo); "
        "else echo mem_mb=$(( $(sysctl -n hw.memsize 2>/dev/null || echo 0) / 1048576 )); fi; "
        "echo gpus=$(nvidia-smi -L 2>/dev/null | grep -c GPU || echo 0); "
        "if command -v docker >/dev/null 2>&1; then echo docker=1; else echo docker=0; fi; "
        "echo vesko_version=$(vesko_agent --version 2>/dev/null | head -n1)";
    return script;
}

// Prints fewer keys than the POSIX script. There is no uid, systemd, sudo, syswrite or docker, so
// those keep the HostProfile defaults. admin is printed as 0 or 1.
const std::string& windows_probe_script() {
    static const std::string script =
        "powershell -NoProfile -Command \"Write-Output 'os=Windows'; Write-Output ('arch=' + "
        "$env:PROCESSOR_ARCHITECTURE); Write-Output ('home=' + $env:USERPROFILE); "
        "$a=([Security.Principal.WindowsPrincipal][Security.Principal.WindowsIdentity]::GetCurrent())."
        "IsInRole([Security.Principal.WindowsBuiltinRole]::Administrator); Write-Output ('admin=' + [int]$a); "
        "Write-Output ('cpus=' + $env:NUMBER_OF_PROCESSORS); $m=(Get-CimInstance Win32_ComputerSystem "
        "-ErrorAction SilentlyContinue).TotalPhysicalMemory; if($m){Write-Output ('mem_mb=' + [int]($m/1MB))}; "
        "$g=@(Get-CimInstance Win32_VideoController -ErrorAction SilentlyContinue | Where-Object "
        "{$_.AdapterRAM -gt 0}).Count; Write-Output ('gpus=' + $g)\"";
    return script;
}

HostProfile parse_probe_output(std::string_view text) {
    HostProfile profile;
    std::size_t start = 0;
    // The loop condition includes start == size so that a final line without a newline is still
    // read.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
        while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
        // Trimmed blank lines and lines without "=" are skipped. Unknown keys are ignored, and a
        // repeated key overwrites the earlier value.
        if (line.empty()) continue;
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view key = line.substr(0, eq);
        const std::string_view value = line.substr(eq + 1);
        if (key == "os") {
            // Exact, case-sensitive match; any other value gives OsKind::unknown.
            profile.os = value == "Linux" ? OsKind::linux_os
                         : value == "Darwin" ? OsKind::macos
                         : value == "Windows" ? OsKind::windows
                                              : OsKind::unknown;
        } else if (key == "uid") {
            profile.uid = leading_int32(value);
        } else if (key == "arch") {
            profile.arch = value;
        } else if (key == "home") {
            profile.home = value;
        } else if (key == "vesko_version") {
            profile.vesko_version = value;
        } else if (key == "systemd") {
            profile.systemd = value == "1";
        } else if (key == "sudo") {
            profile.sudo = value == "1";
        } else if (key == "syswrite") {
            profile.syswrite = value == "1";
        } else if (key == "docker") {
            profile.docker = value == "1";
        } else if (key == "admin") {
            // "True" is accepted as well as "1".
            profile.admin = value == "1" || value == "True";
        } else if (key == "cpus") {
            profile.cpus = leading_int32(value);
        } else if (key == "gpus") {
            profile.gpus = leading_int32(value);
        } else if (key == "mem_mb") {
            // mem_mb keeps 64 bits and is not clamped to 32.
            profile.mem_mb = leading_number(value);
        }
        if (end == text.size()) break;
    }
    return profile;
}

NodeCaps caps_from_profile(const HostProfile& profile) {
    NodeCaps caps;
    // For an unknown os, caps.os stays empty, so recommend_spec adds no os label.
    switch (profile.os) {
        case OsKind::linux_os: caps.os = "linux"; break;
        case OsKind::macos: caps.os = "macos"; break;
        case OsKind::windows: caps.os = "windows"; break;
        default: break;
    }
    caps.arch = profile.arch;
    // uid, home, sudo, syswrite and admin are not carried into caps.
    caps.cpus = profile.cpus;
    caps.mem_mb = profile.mem_mb;
    caps.gpus = profile.gpus;
    caps.vesko_version = profile.vesko_version;
    caps.has_systemd = profile.systemd;
    caps.has_docker = profile.docker;
    caps.probed = true;
    return caps;
}

RecommendedSpec recommend_spec(const NodeCaps& caps) {
    RecommendedSpec spec;
    // Examples: 8 cpus give max_parallel 7 and weight (8+3)/4 = 2. 1 cpu gives 1 and 1. 64 cpus
    // give 32 and 16. An unknown or non-positive count is treated as 4, giving 3 and 1.
    const std::int64_t n = caps.cpus > 0 ? caps.cpus : 4;
    spec.max_parallel = static_cast<std::int32_t>(n == 1 ? 1 : std::min<std::int64_t>(n - 1, 32));
    spec.weight = static_cast<std::int32_t>(std::max<std::int64_t>((n + 3) / 4, 1));
    if (!caps.os.empty()) spec.labels.push_back(caps.os);
    if (!caps.arch.empty()) spec.labels.push_back("arch:" + caps.arch);
    if (caps.gpus > 0) spec.labels.push_back("gpu");
    // mem_mb is in megabytes, so the threshold is 32768 MB.
    if (caps.mem_mb >= 32768) spec.labels.push_back("highmem");
    if (caps.has_docker) spec.labels.push_back("docker");
    return spec;
}

}  // namespace vesko::cluster

// The node registry of the bring-up command: one managed record per fleet
// node (its spec, lifecycle state, probed capabilities, failures and a
// bounded history of state changes), rendered as the managed cluster.json
// (never read back). Also the host probes: two fixed one-line commands
// (POSIX shell, PowerShell) whose key=value output parse_probe_output reads.
// Plain values; a registry belongs to one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cluster/records.hpp"

namespace vesko::cluster {

enum class OsKind : std::int32_t { unknown = 0, linux_os = 1, macos = 2, windows = 3 };
const char* os_kind_name(OsKind kind) noexcept;

struct HostProfile {
    OsKind os = OsKind::unknown;
    std::string arch;
    std::int32_t uid = -1;
    bool systemd = false;
    bool sudo = false;
    bool syswrite = false;
    bool admin = false;
    std::string home;
    std::int32_t cpus = 0;
    std::int64_t mem_mb = 0;
    std::int32_t gpus = 0;
    bool docker = false;
    std::string vesko_version;
};

struct NodeCaps {
    std::string os;
    std::string arch;
    std::int32_t cpus = 0;
    std::int64_t mem_mb = 0;
    std::int32_t gpus = 0;
    std::string vesko_version;
    bool has_systemd = false;
    bool has_docker = false;
    std::string host_fingerprint;
    double load = 0;
    bool probed = false;

    Json to_json() const;
};

enum class NodeLifecycle : std::uint8_t {
    seed = 0, discovered, probing, deploying, registering, ready, degraded, offline, draining, cordoned
};
const char* lifecycle_name(NodeLifecycle state) noexcept;

struct LifecycleEvent {
    NodeLifecycle from = NodeLifecycle::seed;
    NodeLifecycle to = NodeLifecycle::seed;
    std::string reason;
    std::int64_t at_ms = 0;
    std::int32_t attempt = 0;

    Json to_json() const;
};

struct ManagedNode {
    NodeSpec spec;
    NodeLifecycle state = NodeLifecycle::seed;
    NodeCaps caps;
    std::string last_error;
    std::int64_t last_transition_ms = 0;
    std::int64_t last_probe_ms = 0;
    std::int32_t retries = 0;
    std::vector<std::string> locked_fields;  // "max_parallel", "weight", "labels"
    std::vector<LifecycleEvent> history;     // oldest first, at most kMaxHistory

    Json to_json() const;
};

struct RecommendedSpec {
    std::int32_t max_parallel = 0;
    std::int32_t weight = 0;
    std::vector<std::string> labels;
};

class NodeRegistry {
public:
    static constexpr std::size_t kMaxHistory = 64;

    NodeRegistry();

    void reset(const FleetSpec& fleet);
    ManagedNode* find(std::string_view id);
    bool probe_managed_node(std::string_view id, NodeCaps caps, bool worker_present);
    bool transition(std::string_view id, NodeLifecycle to, const std::string& reason);
    bool record_failure(std::string_view id, const std::string& error);
    void cordon(std::string_view id, bool on);
    std::int32_t ready_count() const;
    Json to_json() const;
    void apply_transition(ManagedNode& node, NodeLifecycle to, const std::string& reason);

    const std::vector<ManagedNode>& nodes() const { return nodes_; }
    std::function<std::int64_t()> clock;

private:
    FleetSpec fleet_;
    std::vector<ManagedNode> nodes_;
};

const std::string& posix_probe_script();
const std::string& windows_probe_script();
HostProfile parse_probe_output(std::string_view text);
NodeCaps caps_from_profile(const HostProfile& profile);
RecommendedSpec recommend_spec(const NodeCaps& caps);

}  // namespace vesko::cluster

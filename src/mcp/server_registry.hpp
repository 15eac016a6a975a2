// The MCP client's tunables (time-outs, catalogue cool-down, reconnect limit
// and back-off, read once from the environment and clamped), the process-wide
// table of each configured server's last known connection state with its
// retry schedule, and the fingerprint of a server's configuration.
//
// The session's MCP layer marks a server connecting before each connect and
// connected or failed after it, and disconnected when it drops a client.
// Every mark holds the registry's mutex; any thread may call.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json_fwd.hpp>

namespace vesko::mcp_client {

struct Tunables {
    std::int32_t connect_timeout_ms = 30000;   // VESKO_MCP_CONNECT_TIMEOUT_MS, 1000..600000
    std::int32_t call_timeout_ms = 30000;      // VESKO_MCP_CALL_TIMEOUT_MS, 1000..600000
    std::int64_t catalog_cooldown_ms = 10000;  // VESKO_MCP_CATALOG_COOLDOWN_MS, 500..300000
    std::int32_t max_reconnect = 5;            // VESKO_MCP_MAX_RECONNECT, 0..100
    std::int64_t backoff_base_ms = 500;        // VESKO_MCP_BACKOFF_BASE_MS, 50..60000
    std::int64_t backoff_max_ms = 30000;       // VESKO_MCP_BACKOFF_MAX_MS, 1000..600000
};

Tunables load_tunables();

// The connect limit VESKO_MCP_CONNECT_TIMEOUT_MS sets (1000..600000 ms), or
// `fallback` when it is unset: sessions fall back to 30000, the server
// listing's probe to 5000.
std::int32_t connect_timeout_setting(std::int32_t fallback);

enum class ServerStatus : std::uint8_t {
    policy_denied = 0,
    disconnected = 1,
    connecting = 2,
    connected = 3,
    auth_required = 5,
    retry_scheduled = 6,
    gave_up = 7,
};

struct ServerState {
    std::string name;
    std::string transport;  // "stdio", "http" or "sse"
    std::string url;        // a stdio server's command
    ServerStatus state = ServerStatus::disconnected;
    std::string reason;
    std::string last_error;
    std::int32_t tool_count = 0;
    std::int32_t attempts = 0;  // failed connects since the last success
    std::int64_t connected_ms = 0;
    std::int64_t updated_ms = 0;
    std::int64_t next_retry_ms = 0;  // 0: no retry scheduled
    std::string fingerprint;
};

struct ServerRegistry {
    std::mutex mutex;
    Tunables tunables;
    std::unordered_map<std::string, ServerState> servers;
};

// The process-wide registry, made on first use with the tunables of that moment.
ServerRegistry& server_registry();

void mark_connecting(ServerRegistry& registry, const std::string& name, const std::string& transport,
                     const std::string& url, const std::string& fingerprint);
void mark_connected(ServerRegistry& registry, const std::string& name, std::int32_t tool_count);
void mark_failed(ServerRegistry& registry, const std::string& name, const std::string& reason,
                 const std::string& error);
void mark_disconnected(ServerRegistry& registry, const std::string& name);
void mark_policy_denied(ServerRegistry& registry, const std::string& name);
// A copy of one entry, when the name has one.
std::optional<ServerState> server_state(ServerRegistry& registry, const std::string& name);

// Wall-clock milliseconds at which the retry after `attempts` failures is due:
// now + min(max, base * 2^(attempts-1)) + a jitter of up to half of that.
// The caller holds the registry's mutex (or owns the registry alone).
std::int64_t retry_at(const ServerRegistry& registry, std::int32_t attempts);

// 16 lower-case hex digits of FNV-1a over the canonical form of the members
// "type", "command", "url", "args", "env" and "headers". Text that is not
// valid UTF-8 is repaired before hashing, so this never throws.
std::string config_fingerprint(const nlohmann::json& config);

}  // namespace vesko::mcp_client

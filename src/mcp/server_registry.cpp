/*
 * Keeps a process-wide table of MCP servers' connection states behind one mutex, together with the
 * client's limits read from the environment and a retry schedule. Callers mark a server
 * connecting, then connected or failed, and later disconnected or policy-denied. A failure counts
 * an attempt and then either waits for authentication, schedules a retry through retry_at, or
 * gives up once the attempt limit is reached. config_fingerprint turns a server's settings into a
 * hash that does not depend on the order of object keys.
 */
#include "mcp/server_registry.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <random>

#include "base/env_int.hpp"
#include "diagnostics/span.hpp"

namespace vesko::mcp_client {

namespace {

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Creates a default entry on first use of a name, so the mark functions never fail on an unknown
// server. The caller must hold registry.mutex.
ServerState& entry(ServerRegistry& registry, const std::string& name) {
    ServerState& s = registry.servers[name];
    s.name = name;
    return s;
}

}  // namespace

std::int32_t connect_timeout_setting(std::int32_t fallback) {
    return static_cast<std::int32_t>(vesko::env_int_clamped("VESKO_MCP_CONNECT_TIMEOUT_MS", fallback, 1000, 600000));
}

// Each value starts from its Tunables default and is passed through env_int_clamped with the range
// listed in the header.
Tunables load_tunables() {
    Tunables t;
    t.connect_timeout_ms = connect_timeout_setting(t.connect_timeout_ms);
    t.call_timeout_ms =
        static_cast<std::int32_t>(vesko::env_int_clamped("VESKO_MCP_CALL_TIMEOUT_MS", t.call_timeout_ms, 1000, 600000));
    t.catalog_cooldown_ms = vesko::env_int_clamped("VESKO_MCP_CATALOG_COOLDOWN_MS", t.catalog_cooldown_ms, 500, 300000);
    t.max_reconnect = static_cast<std::int32_t>(vesko::env_int_clamped("VESKO_MCP_MAX_RECONNECT", t.max_reconnect, 0, 100));
    t.backoff_base_ms = vesko::env_int_clamped("VESKO_MCP_BACKOFF_BASE_MS", t.backoff_base_ms, 50, 60000);
    t.backoff_max_ms = vesko::env_int_clamped("VESKO_MCP_BACKOFF_MAX_MS", t.backoff_max_ms, 1000, 600000);
    return t;
}

ServerRegistry& server_registry() {
    // A function-local static is initialised once even when several threads call at the same time.
    // The tunables are read at that moment, so later changes to the environment are not seen.
    static ServerRegistry* registry = [] {
        auto* r = new ServerRegistry();  // lives until the process exits
        r->tunables = load_tunables();
        return r;
    }();
    return *registry;
}

void mark_connecting(ServerRegistry& registry, const std::string& name, const std::string& transport,
                     const std::string& url, const std::string& fingerprint) {
    std::lock_guard lock(registry.mutex);
    ServerState& s = entry(registry, name);
    s.state = ServerStatus::connecting;
    s.transport = transport;
    s.url = url;
    s.fingerprint = fingerprint;
    s.reason.clear();
    s.last_error.clear();
    s.updated_ms = now_ms();
}

void mark_connected(ServerRegistry& registry, const std::string& name, std::int32_t tool_count) {
    std::lock_guard lock(registry.mutex);
    ServerState& s = entry(registry, name);
    s.state = ServerStatus::connected;
    s.tool_count = tool_count;
    s.attempts = 0;
    s.reason.clear();
    s.last_error.clear();
    s.connected_ms = now_ms();
    s.next_retry_ms = 0;
}

// attempts counts failures since the last mark_connected, and the state chosen follows from it.
// With max_reconnect 5, failures 1 to 4 schedule a retry and the fifth sets gave_up. A
// max_reconnect of 0 never gives up.
void mark_failed(ServerRegistry& registry, const std::string& name, const std::string& reason,
                 const std::string& error) {
    std::lock_guard lock(registry.mutex);
    ServerState& s = entry(registry, name);
    s.reason = reason;
    s.last_error = error;
    s.tool_count = 0;
    s.updated_ms = now_ms();
    s.attempts += 1;
    // An authentication failure waits for the user rather than a timer, so no retry time is set.
    if (reason == "auth_required") {
        s.state = ServerStatus::auth_required;
        s.next_retry_ms = 0;
    } else if (registry.tunables.max_reconnect <= 0 || s.attempts < registry.tunables.max_reconnect) {
        s.state = ServerStatus::retry_scheduled;
        s.next_retry_ms = retry_at(registry, s.attempts);
    } else {
        s.state = ServerStatus::gave_up;
        s.next_retry_ms = 0;
    }
}

// Unlike the other marks, this one ignores an unknown name rather than adding it.
void mark_disconnected(ServerRegistry& registry, const std::string& name) {
    std::lock_guard lock(registry.mutex);
    auto it = registry.servers.find(name);
    if (it == registry.servers.end()) return;
    it->second.state = ServerStatus::disconnected;
    it->second.tool_count = 0;
}

void mark_policy_denied(ServerRegistry& registry, const std::string& name) {
    std::lock_guard lock(registry.mutex);
    ServerState& s = entry(registry, name);
    s.state = ServerStatus::policy_denied;
    s.reason = "policy_deny";
    s.last_error = "disabled by session policy (mcp:" + name + ")";
    s.tool_count = 0;
    s.next_retry_ms = 0;
}

std::optional<ServerState> server_state(ServerRegistry& registry, const std::string& name) {
    std::lock_guard lock(registry.mutex);
    auto it = registry.servers.find(name);
    if (it == registry.servers.end()) return std::nullopt;
    return it->second;
}

std::int64_t retry_at(const ServerRegistry& registry, std::int32_t attempts) {
    const std::int64_t cap = registry.tunables.backoff_max_ms;
    std::int64_t d = registry.tunables.backoff_base_ms;
    // Doubles from the base once for each attempt after the first, and stops once the cap is
    // reached. With base 500, cap 30000 and attempts 3, the delay goes 500, 1000, 2000. Attempts 0
    // or 1 keep 500.
    for (std::int32_t i = 1; i < attempts && d < cap; ++i) d *= 2;
    // The last doubling can overshoot, for example from 16000 to 32000 with a cap of 30000, so the
    // cap is applied again.
    if (d > cap) d = cap;
    std::int64_t jitter = 0;
    if (d > 0) {
        // Each thread has its own generator, so concurrent callers need no lock for it.
        thread_local std::mt19937_64 generator{std::random_device{}()};
        // For d = 2000 the retry falls between now+2000 and now+3000 ms.
        jitter = std::uniform_int_distribution<std::int64_t>(0, d / 2)(generator);
    }
    return now_ms() + d + jitter;
}

std::string config_fingerprint(const nlohmann::json& config) {
    nlohmann::json canonical = nlohmann::json::object();
    // A config that is not an object leaves canonical empty, so every such value hashes the same.
    if (config.is_object()) {
        for (const char* key : {"type", "command", "url", "args"}) {
            if (auto it = config.find(key); it != config.end()) canonical[key] = *it;
        }
        for (const char* key : {"env", "headers"}) {
            auto it = config.find(key);
            // An env or headers member that is absent or not an object is left out entirely.
            if (it == config.end() || !it->is_object()) continue;
            canonical[key] = *it;  // the JSON value's objects keep their keys sorted
        }
    }
    // A configuration string that is not valid UTF-8 is repaired, not thrown.
    const std::string text = canonical.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // Each byte is XORed into the state, which is then multiplied, so any changed byte changes the
    // result.
    std::uint64_t h = 0x14650fb0739d0383ULL;
    for (unsigned char byte : text) {
        h ^= byte;
        h *= 0x100000001b3ULL;
    }
    return vesko::hex_u64(h, 16);
}

}  // namespace vesko::mcp_client

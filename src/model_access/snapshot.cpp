/*
 * Turns a resolved profile into an immutable Snapshot and then into session options.
 * build_snapshot copies the resolved fields, fills the two secrets through resolve_secret, and
 * refuses the snapshot when a transport that needs a key has no primary secret. apply_snapshot
 * maps the snapshot onto a SessionOptions record and derives the time-outs and the retry count
 * from the failover policy. The stream limits are read from the environment at each call through
 * stream_limit_from_env.
 */
#include "model_access/snapshot.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string_view>

#include "diagnostics/trace.hpp"
#include "model_access/transport.hpp"
#include "base/env_int.hpp"

namespace vesko::model_runtime {
namespace {

constexpr const char* kRejectedArea = "model.snapshot.rejected";

// Logs only at trace level 3, and the message carries just a reason, never a secret.
void reject_trace(const char* message) {
    if (vesko::trace::enabled(3)) vesko::trace::log(3, kRejectedArea, message);
}

// The prefix is case-sensitive, so a reference such as "ENV:x" is looked up in the store.
bool is_env_reference(const std::string& reference) {
    return reference.size() >= 4 && std::string_view(reference).substr(0, 4) == "env:";
}

}  // namespace

std::string resolve_secret(const vesko::model_profiles::ResolvedProfile& resolved,
                           const std::shared_ptr<vesko::credentials::Store>& store,
                           const std::string& reference, bool primary) {
    // An empty or environment reference takes the key from the resolution's selection for the
    // primary secret only, so the secondary never repeats the primary key.
    if (reference.empty() || is_env_reference(reference)) {
        return primary ? resolved.selection.api_key : std::string();
    }
    // With no store, or no entry for the reference, the secret is empty.
    if (!store) return std::string();
    return store->get(reference).value_or(std::string());
}

SnapshotResult build_snapshot(const vesko::model_profiles::ResolvedProfile& resolved,
                              const std::shared_ptr<vesko::credentials::Store>& store) {
    SnapshotResult result;
    if (!resolved.ok) {
        reject_trace("reason=unresolved_profile");
        // The resolution's error is passed through unchanged.
        result.error = resolved.error;
        return result;
    }
    auto snapshot = std::make_shared<Snapshot>();
    snapshot->profile_id = resolved.profile_id;
    snapshot->transport = resolved.selection.provider;
    snapshot->base_url = resolved.selection.base_url;
    snapshot->model = resolved.selection.model;
    snapshot->fallback_model = resolved.fallback_model;
    snapshot->fast_model = resolved.fast_model;
    snapshot->strong_model = resolved.strong_model;
    snapshot->agent_model = resolved.agent_model;
    snapshot->judge_model = resolved.judge_model;
    snapshot->completion_model = resolved.completion_model;
    snapshot->custom_headers = resolved.custom_headers;
    snapshot->timeout_ms = resolved.timeout_ms;
    snapshot->max_stream_retries = resolved.max_stream_retries;
    snapshot->failover = resolved.failover;
    snapshot->primary_secret = resolve_secret(resolved, store, resolved.primary_secret_ref, true);
    snapshot->secondary_secret = resolve_secret(resolved, store, resolved.secondary_secret_ref, false);
    // An empty primary secret is accepted for a transport that needs no key, and an empty
    // secondary never fails the build.
    if (snapshot->primary_secret.empty() &&
        vesko::model_transport::requires_api_key(snapshot->transport)) {
        reject_trace("reason=credential_unavailable");
        result.error = "active profile credential is unavailable";
        return result;
    }
    result.ok = true;
    result.snapshot = std::move(snapshot);
    return result;
}

void apply_snapshot(const Snapshot& s, vesko::query::SessionOptions& options) {
    const auto& f = s.failover;
    options.transport = vesko::model_transport::canonical_name(s.transport);
    options.base_url = s.base_url;
    options.model = s.model;
    options.api_key = s.primary_secret;
    options.headers = s.custom_headers;
    // The default 60000 becomes 30000, while 500 or 0 becomes 1000.
    options.connect_timeout_ms = std::clamp<std::int32_t>(s.timeout_ms, 1000, 30000);
    options.total_timeout_ms = f.enabled ? f.total_timeout_ms : s.timeout_ms;
    // Read again here, so apply_snapshot replaces the values the record took when it was
    // constructed with the environment as it is now.
    options.first_byte_timeout_ms = vesko::query::stream_limit_from_env("VESKO_STREAM_TTFT_MS", 300000);
    options.idle_timeout_ms = vesko::query::stream_limit_from_env("VESKO_STREAM_IDLE_MS", 60000);
    const bool secondary_allowed = f.enabled && f.use_secondary_secret;
    options.fallback_model = f.enabled && f.use_fallback_model ? s.fallback_model : std::string();
    options.secondary_api_key = secondary_allowed ? s.secondary_secret : std::string();
    // Credential failover is turned on only when the policy allows it and a secondary secret
    // actually exists.
    options.allow_credential_failover = secondary_allowed && !s.secondary_secret.empty();
    if (f.enabled) {
        // Computed in 64 bits so subtracting one from INT32_MIN cannot overflow, and each count is
        // floored at 0. Example: breaker 3, attempts 5 and stream retries 4 give min(2, 4, 4) = 2,
        // a value that always fits the int32 cast.
        const std::int64_t by_breaker = std::max<std::int64_t>(std::int64_t{f.circuit_breaker_failures} - 1, 0);
        const std::int64_t by_attempts = std::max<std::int64_t>(std::int64_t{f.max_attempts} - 1, 0);
        options.max_retries = static_cast<std::int32_t>(
            std::min({by_breaker, by_attempts, std::int64_t{s.max_stream_retries}}));
    } else {
        // Without failover, the profile's stream retry limit is used as it is.
        options.max_retries = s.max_stream_retries;
    }
}

}  // namespace vesko::model_runtime

namespace vesko::query {

// Read at each call, not cached for the process, so a changed variable takes
// effect for the next session.
std::int32_t stream_limit_from_env(std::string_view name, std::int32_t fallback) {
    // A fresh local cache for each call keeps an earlier read from being reused.
    vesko::EnvIntCache fresh;  // a cache of one read
    const std::int64_t value = vesko::env_int_cached(fresh, name, 0);
    // Unset (the default 0), zero and negative values give the fallback. A large value such as
    // 9999999999 is held to INT32_MAX.
    if (value <= 0) return fallback;
    return static_cast<std::int32_t>(
        std::min<std::int64_t>(value, std::numeric_limits<std::int32_t>::max()));
}

}  // namespace vesko::query

// A model profile: one user-owned, named description of a model connection
// (transport, base URL, models per role, headers, time-outs, failover policy,
// references to its secrets, listing bookkeeping), its JSON object in
// model-profiles.json, base-URL normalisation and the validation every profile
// passes before it is saved.
//
// A profile never holds a secret, only references to one: a credential-store
// reference or "env:" followed by a variable name.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vesko::model_profiles {

struct FailoverPolicy {
    bool enabled = false;
    bool use_secondary_secret = true;
    bool use_fallback_model = true;
    std::int32_t max_attempts = 2;            // 1 to 8
    std::int32_t total_timeout_ms = 90000;    // at least 1
    std::int32_t circuit_breaker_failures = 3;  // at least 1

    bool operator==(const FailoverPolicy&) const = default;
};

struct Profile {
    std::string id;
    std::string title;
    std::string scope = "global";  // "global", "project" or "session"
    std::string project_id;
    std::string session_id;
    std::vector<std::string> tags;
    bool favorite = false;
    std::int32_t sort_order = 0;
    std::uint64_t revision = 1;
    std::string transport = "anthropic";
    std::string base_url;
    std::map<std::string, std::string> custom_headers;
    std::string primary_model;
    std::string fast_model;
    std::string strong_model;
    std::string fallback_model;
    std::string agent_model;
    std::string judge_model;
    std::string completion_model;
    std::map<std::string, std::string> role_profiles;
    std::string primary_secret_ref;
    std::string secondary_secret_ref;
    std::int32_t timeout_ms = 60000;
    std::int32_t max_stream_retries = 4;
    FailoverPolicy failover;
    bool active = false;
    std::int64_t updated_ms = 0;
    std::int64_t last_used_ms = 0;
    std::int64_t last_health_ms = 0;
    bool last_health_ok = false;
    std::int64_t last_latency_ms = 0;

    bool operator==(const Profile&) const = default;
};

// The result of validation and of every profile-store operation.
struct Status {
    bool ok = false;
    std::string error;  // empty when ok

    static Status success() { return {true, std::string()}; }
    static Status failure(std::string text) { return {false, std::move(text)}; }
};

// Reads a profile object. Absent keys keep their defaults; a present key of the
// wrong JSON type throws nlohmann::json::type_error ("type must be string, but
// is number", ...). "tags", "custom_headers", "role_profiles" and "failover" of
// the wrong container type are ignored. A value that is not an object gives
// the default profile.
Profile profile_from_json(const nlohmann::json& value);

// All 31 keys, whatever their values; "failover" with its 6 keys.
nlohmann::json profile_to_json(const Profile& profile);
nlohmann::json failover_to_json(const FailoverPolicy& policy);

// Trailing '/' and ' ' and leading ' ' removed, then at most one suffix of the
// transport's kind ("/v1/chat/completions" or "/v1" for OpenAI-compatible
// transports, "/v1/messages" for every other name) and the '/' before it.
std::string normalize_base_url(std::string_view url, std::string_view transport);

// The first failing check decides; the profile is not changed.
Status validate_profile(const Profile& profile);

// The fixed hosts refused as inference base URLs.
inline constexpr std::string_view kUnsupportedRelayDomain = "airelay.example";
inline constexpr std::string_view kApiDocumentationHost = "readme.io";

}  // namespace vesko::model_profiles

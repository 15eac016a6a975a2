/*
 * Converts Profile records to and from JSON and checks them. profile_from_json reads only the keys
 * present, so absent keys keep the Profile defaults; a present key of the wrong JSON type throws
 * the JSON library's type_error, through get for bool and string fields and through to_integer for
 * integer fields. Tag lists and string maps that are not arrays or objects are ignored, but a
 * non-string element inside them throws. profile_to_json writes the same keys back, and
 * validate_profile checks the URL only after normalize_base_url has trimmed it and stripped a
 * known endpoint suffix.
 */
#include "model_access/model_profile.hpp"

#include <cmath>
#include <limits>
#include <span>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "model_access/transport.hpp"

namespace vesko::model_profiles {

// These pin the lengths of the two constants that validate_profile compares URL sizes against;
// changing either constant means changing its assert too.
static_assert(kUnsupportedRelayDomain.size() == 15);
static_assert(kApiDocumentationHost.size() == 9);

namespace {

using nlohmann::json;

// An integer field from any JSON number, clamped to the field's range (so an
// out-of-range number never wraps into a plausible value). Booleans, strings
// and null are the JSON library's type error.
template <typename Int>
Int to_integer(const json& v) {
    // Booleans fail here too, since the JSON library does not count them as numbers; the error has
    // the same code and form as the library's own failed get.
    if (!v.is_number()) {
        throw json::type_error::create(302, std::string("type must be number, but is ") + v.type_name(),
                                       &v);
    }
    using Limits = std::numeric_limits<Int>;
    // A float is truncated toward zero once it is inside the range: 3.9 gives 3, NaN gives 0, 3e9
    // into an int32 field gives its maximum, and -1.5 into an unsigned field meets min() = 0 and
    // gives 0. The comparisons come before the cast, so no out-of-range double is ever converted.
    if (v.is_number_float()) {
        double d = v.get<double>();
        if (std::isnan(d)) return 0;
        if (d <= static_cast<double>(Limits::min())) return Limits::min();
        if (d >= static_cast<double>(Limits::max())) return Limits::max();
        return static_cast<Int>(d);
    }
    // A large unsigned value clamps instead of wrapping: 5000000000 into an int32 field gives
    // 2147483647.
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(Limits::max())) return Limits::max();
        return static_cast<Int>(u);
    }
    // Only signed integers are left here; a negative one into an unsigned field gives 0, so -5
    // never turns into a huge count.
    auto i = v.get<std::int64_t>();
    if constexpr (std::is_unsigned_v<Int>) {
        if (i < 0) return 0;
        return static_cast<Int>(i);
    } else {
        if (i < static_cast<std::int64_t>(Limits::min())) return Limits::min();
        if (i > static_cast<std::int64_t>(Limits::max())) return Limits::max();
        return static_cast<Int>(i);
    }
}

// An absent key leaves the field at its current value; the branch is chosen at compile time, bool
// and string by direct get, every other field type by to_integer.
template <typename T>
void read_key(const json& obj, const char* key, T& field) {
    auto it = obj.find(key);
    if (it == obj.end()) return;
    if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::string>) {
        field = it->template get<T>();  // type_error 302 for any other JSON type
    } else {
        field = to_integer<T>(*it);
    }
}

// The whole map is built before being assigned, so a non-string member throws and leaves the field
// untouched. A value that is not an object is ignored silently, unlike a wrongly typed scalar key.
void read_string_map(const json& obj, const char* key, std::map<std::string, std::string>& field) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_object()) return;
    std::map<std::string, std::string> out;
    for (auto member = it->begin(); member != it->end(); ++member) {
        out[member.key()] = member.value().get<std::string>();
    }
    field = std::move(out);
}

// Same rules as read_string_map: a non-array is ignored, a non-string tag throws before the field
// changes.
void read_tags(const json& obj, std::vector<std::string>& field) {
    auto it = obj.find("tags");
    if (it == obj.end() || !it->is_array()) return;
    std::vector<std::string> out;
    for (const json& tag : *it) out.push_back(tag.get<std::string>());
    field = std::move(out);
}

// A missing or non-object "failover" keeps every policy default; present members follow read_key's
// rules.
void read_failover(const json& obj, FailoverPolicy& policy) {
    auto it = obj.find("failover");
    if (it == obj.end() || !it->is_object()) return;
    const json& f = *it;
    read_key(f, "enabled", policy.enabled);
    read_key(f, "use_secondary_secret", policy.use_secondary_secret);
    read_key(f, "use_fallback_model", policy.use_fallback_model);
    read_key(f, "max_attempts", policy.max_attempts);
    read_key(f, "total_timeout_ms", policy.total_timeout_ms);
    read_key(f, "circuit_breaker_failures", policy.circuit_breaker_failures);
}

// An empty map becomes {} rather than null, so the output always holds an object for these keys.
json string_map_to_json(const std::map<std::string, std::string>& map) {
    json out = json::object();
    for (const auto& [k, v] : map) out[k] = v;
    return out;
}

}  // namespace

// A value that is not an object gives a default Profile without throwing; a wrongly typed key
// throws out of here, and the partly filled p is discarded.
Profile profile_from_json(const json& value) {
    Profile p;
    if (!value.is_object()) return p;
    read_key(value, "id", p.id);
    read_key(value, "title", p.title);
    read_key(value, "scope", p.scope);
    read_key(value, "project_id", p.project_id);
    read_key(value, "session_id", p.session_id);
    read_tags(value, p.tags);
    read_key(value, "favorite", p.favorite);
    read_key(value, "sort_order", p.sort_order);
    read_key(value, "revision", p.revision);
    read_key(value, "transport", p.transport);
    read_key(value, "base_url", p.base_url);
    read_string_map(value, "custom_headers", p.custom_headers);
    read_key(value, "primary_model", p.primary_model);
    read_key(value, "fast_model", p.fast_model);
    read_key(value, "strong_model", p.strong_model);
    read_key(value, "fallback_model", p.fallback_model);
    read_key(value, "agent_model", p.agent_model);
    read_key(value, "judge_model", p.judge_model);
    read_key(value, "completion_model", p.completion_model);
    read_string_map(value, "role_profiles", p.role_profiles);
    read_key(value, "primary_secret_ref", p.primary_secret_ref);
    read_key(value, "secondary_secret_ref", p.secondary_secret_ref);
    read_key(value, "timeout_ms", p.timeout_ms);
    read_key(value, "max_stream_retries", p.max_stream_retries);
    read_failover(value, p.failover);
    read_key(value, "active", p.active);
    read_key(value, "updated_ms", p.updated_ms);
    read_key(value, "last_used_ms", p.last_used_ms);
    read_key(value, "last_health_ms", p.last_health_ms);
    read_key(value, "last_health_ok", p.last_health_ok);
    read_key(value, "last_latency_ms", p.last_latency_ms);
    return p;
}

// All six policy members are always written, so reading the object back restores each of them.
json failover_to_json(const FailoverPolicy& policy) {
    json out = json::object();
    out["enabled"] = policy.enabled;
    out["use_secondary_secret"] = policy.use_secondary_secret;
    out["use_fallback_model"] = policy.use_fallback_model;
    out["max_attempts"] = policy.max_attempts;
    out["total_timeout_ms"] = policy.total_timeout_ms;
    out["circuit_breaker_failures"] = policy.circuit_breaker_failures;
    return out;
}

// Writes every key profile_from_json reads, with empty maps as {} and the policy as a nested
// object.
json profile_to_json(const Profile& p) {
    json out = json::object();
    out["id"] = p.id;
    out["title"] = p.title;
    out["scope"] = p.scope;
    out["project_id"] = p.project_id;
    out["session_id"] = p.session_id;
    out["tags"] = p.tags;
    out["favorite"] = p.favorite;
    out["sort_order"] = p.sort_order;
    out["revision"] = p.revision;
    out["transport"] = p.transport;
    out["base_url"] = p.base_url;
    out["custom_headers"] = string_map_to_json(p.custom_headers);
    out["primary_model"] = p.primary_model;
    out["fast_model"] = p.fast_model;
    out["strong_model"] = p.strong_model;
    out["fallback_model"] = p.fallback_model;
    out["agent_model"] = p.agent_model;
    out["judge_model"] = p.judge_model;
    out["completion_model"] = p.completion_model;
    out["role_profiles"] = string_map_to_json(p.role_profiles);
    out["primary_secret_ref"] = p.primary_secret_ref;
    out["secondary_secret_ref"] = p.secondary_secret_ref;
    out["timeout_ms"] = p.timeout_ms;
    out["max_stream_retries"] = p.max_stream_retries;
    out["failover"] = failover_to_json(p.failover);
    out["active"] = p.active;
    out["updated_ms"] = p.updated_ms;
    out["last_used_ms"] = p.last_used_ms;
    out["last_health_ms"] = p.last_health_ms;
    out["last_health_ok"] = p.last_health_ok;
    out["last_latency_ms"] = p.last_latency_ms;
    return out;
}

std::string normalize_base_url(std::string_view url, std::string_view transport) {
    std::string out(url);
    while (!out.empty() && (out.back() == '/' || out.back() == ' ')) out.pop_back();
    std::size_t lead = 0;
    while (lead < out.size() && out[lead] == ' ') ++lead;
    out.erase(0, lead);
    static constexpr std::string_view kOpenAiSuffixes[] = {"/v1/chat/completions", "/v1"};
    static constexpr std::string_view kMessagesSuffixes[] = {"/v1/messages"};
    const bool openai = vesko::model_transport::is_openai_compatible(transport);
    std::span<const std::string_view> suffixes =
        openai ? std::span<const std::string_view>(kOpenAiSuffixes)
               : std::span<const std::string_view>(kMessagesSuffixes);
    for (std::string_view suffix : suffixes) {
        if (out.ends_with(suffix)) {
            out.resize(out.size() - suffix.size());
            while (!out.empty() && out.back() == '/') out.pop_back();
            break;
        }
    }
    return out;
}

Status validate_profile(const Profile& p) {
    if (p.id.empty()) return Status::failure("profile id is required");
    if (!vesko::model_transport::is_known(p.transport)) {
        return Status::failure("unsupported transport: " + p.transport);
    }
    if (p.scope != "global" && p.scope != "project" && p.scope != "session") {
        return Status::failure("profile scope must be global, project, or session");
    }
    if (p.scope == "project" && p.project_id.empty()) {
        return Status::failure("project-scoped profile requires project_id");
    }
    if (p.scope == "session" && p.session_id.empty()) {
        return Status::failure("session-scoped profile requires session_id");
    }
    if (p.primary_model.empty()) return Status::failure("primary model is required");
    const std::string url = normalize_base_url(p.base_url, p.transport);
    if (p.transport != "local-llm" && url.empty()) return Status::failure("base URL is required");
    if (!url.empty() && !url.starts_with("https://") && !url.starts_with("http://")) {
        return Status::failure("base URL must use http or https");
    }
    // The constant is matched anywhere in the normalized URL, host, path or query alike, and the
    // failure text names it.
    if (url.size() >= kUnsupportedRelayDomain.size() &&
        url.find(kUnsupportedRelayDomain) != std::string::npos) {
        return Status::failure(std::string(kUnsupportedRelayDomain) +
                               " is not the supported service domain");
    }
    if (url.size() >= kApiDocumentationHost.size() &&
        url.find(kApiDocumentationHost) != std::string::npos) {
        return Status::failure("API documentation URL cannot be used as inference base URL");
    }
    // A timeout of 0 fails; a retry count of 0 passes.
    if (p.timeout_ms < 1 || p.max_stream_retries < 0) {
        return Status::failure("invalid timeout or retry count");
    }
    const FailoverPolicy& f = p.failover;
    // max_attempts must lie in 1..8 inclusive: 8 passes, 9 fails.
    if (f.max_attempts < 1 || f.max_attempts > 8 || f.total_timeout_ms < 1 ||
        f.circuit_breaker_failures < 1) {
        return Status::failure("invalid failover policy");
    }
    return Status::success();
}

}  // namespace vesko::model_profiles

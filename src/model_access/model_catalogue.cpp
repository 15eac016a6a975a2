/*
 * Builds the model catalogue and the health checks of a resolved profile. check_configuration is
 * the shared gate: discover_models and probe run it first, and when it fails they return its
 * detail without any network call. discover_models then sends one GET to base_url + "/v1/models"
 * through http::request, repairs the body's UTF-8, and accepts either an object with a "data"
 * array or a bare array, keeping every element that carries a string id. probe wraps any ProbeFn
 * with timing and exception capture, and probe_http plugs discovery into it as the probe function.
 */
#include "model_access/model_catalogue.hpp"

#include <chrono>
#include <exception>
#include <utility>

#include <nlohmann/json.hpp>

#include "model_access/http_client.hpp"
#include "model_access/transport.hpp"
#include "base/text.hpp"

namespace vesko::model_catalog {

namespace {

using model_profiles::ResolvedProfile;

// System-clock time, used only for the checked_ms timestamps; durations use steady_clock in probe,
// so a clock adjustment never skews latency_ms.
std::int64_t wall_clock_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

http::Request discovery_request(const ResolvedProfile& profile, const DiscoveryLimits& limits) {
    const auto& sel = profile.selection;
    http::Request req;
    req.method = "GET";
    req.url = sel.base_url + "/v1/models";
    req.connect_timeout_ms = limits.connect_timeout_ms;
    req.timeout_ms = limits.timeout_ms;
    req.max_response_bytes = limits.max_response_bytes;
    // An empty key is left out rather than sent as an empty credential: a
    // keyless local server needs no header, and an empty one only confuses
    // the endpoint's error reply.
    if (model_transport::is_openai_compatible(sel.provider)) {
        if (!sel.api_key.empty()) req.headers.emplace_back("authorization", "Bearer " + sel.api_key);
    } else {
        if (!sel.api_key.empty()) req.headers.emplace_back("x-api-key", sel.api_key);
        // The version header is sent even when no key is set.
        req.headers.emplace_back("anthropic-version", "2023-06-01");
    }
    return req;
}

// The id of one list element: the element itself when it is a string, else
// its string member "id". Anything else (numbers, nulls, nested arrays, an
// "id" of another type) has no id and is skipped by the caller.
std::string element_id(const nlohmann::json& element) {
    if (element.is_string()) return element.get<std::string>();
    if (element.is_object()) {
        const auto it = element.find("id");
        if (it != element.end() && it->is_string()) return it->get<std::string>();
    }
    return {};
}

// Returns the empty list every failure path needs; the text is dropped when the caller passed no
// error pointer.
std::vector<CatalogEntry> fail(std::string* error, std::string text) {
    if (error) *error = std::move(text);
    return {};
}

}  // namespace

const std::vector<CatalogEntry>& builtin_catalog() {
    static const std::vector<CatalogEntry> catalog = {
        {"claude-sonnet-4-6", "anthropic", "builtin", true, 200000},
        {"claude-opus-4-6", "anthropic", "builtin", true, 200000},
        {"gpt-4o", "openai-chat", "builtin", true, 128000},
        {"deepseek-chat", "openai-chat", "builtin", true, 64000},
        {"deepseek-reasoner", "openai-chat", "builtin", false, 64000},
        {"local-model", "local-llm", "builtin", true, 0},
    };
    return catalog;
}

// The first failing check wins: a profile with both an empty provider and an empty base URL
// reports only "provider is empty". The credential check passes on a key in hand, on a primary
// secret reference still to be resolved, or for any provider that is_openai_compatible accepts,
// even with neither.
HealthReport check_configuration(const ResolvedProfile& profile) {
    const auto& sel = profile.selection;
    HealthReport report;
    report.stage = "configuration";
    report.provider = sel.provider;
    report.model = sel.model;
    report.checked_ms = wall_clock_ms();
    if (!profile.ok) {
        report.detail = profile.error;
    } else if (sel.provider.empty()) {
        report.detail = "provider is empty";
    } else if (sel.base_url.empty()) {
        report.detail = "base URL is empty";
    } else if (sel.model.empty()) {
        report.detail = "model is empty";
    } else if (!sel.api_key.empty() || !profile.primary_secret_ref.empty() ||
               model_transport::is_openai_compatible(sel.provider)) {
        report.ok = true;
    } else {
        report.detail = "credential is unavailable";
    }
    return report;
}

std::vector<CatalogEntry> discover_models(const ResolvedProfile& profile, std::string* error) {
    return discover_models(profile, error, DiscoveryLimits{});
}

std::vector<CatalogEntry> discover_models(const ResolvedProfile& profile, std::string* error,
                                          const DiscoveryLimits& limits) {
    // Cleared first, so a text left in a reused string from an earlier failure cannot read as a
    // failure; probe_http treats an empty error as success.
    if (error) error->clear();
    HealthReport config = check_configuration(profile);
    if (!config.ok) return fail(error, std::move(config.detail));

    // http::request returns an Error only when no reply came; every HTTP status arrives as a
    // Response, hence the separate status check below.
    auto reply = http::request(discovery_request(profile, limits));
    if (!reply) return fail(error, "model discovery request failed");
    const http::Response& response = reply.value();
    // Any status outside 200-299 fails: a 401 reply gives "model discovery HTTP 401".
    if (response.status < 200 || response.status > 299) {
        return fail(error, "model discovery HTTP " + std::to_string(response.status));
    }

    // Repaired first, so one bad byte in a display name does not sink the list
    // and every id is valid UTF-8 for later JSON output. The parser and the
    // value's destruction are iterative, so deeply nested input is harmless;
    // nothing below recurses into the value.
    const nlohmann::json body =
        nlohmann::json::parse(text::sanitize_utf8(response.body).text, nullptr, /*allow_exceptions=*/false);
    if (body.is_discarded()) return fail(error, "model discovery returned invalid JSON");

    // list points into body, which stays alive until the function returns.
    const nlohmann::json* list = nullptr;
    if (body.is_object()) {
        const auto it = body.find("data");
        if (it != body.end() && it->is_array()) list = &*it;
    } else if (body.is_array()) {
        list = &body;
    }
    if (!list) return fail(error, "model discovery response has no data array");

    std::vector<CatalogEntry> entries;
    // Elements keep their order and duplicates are kept; every discovered entry gets
    // supports_tools true and context_tokens 0 (unknown).
    for (const auto& element : *list) {
        std::string id = element_id(element);
        if (id.empty()) continue;
        entries.push_back({std::move(id), profile.selection.provider, "discovered", true, 0});
    }
    return entries;
}

// When the configuration check fails or fn is empty, the configuration report comes back
// unchanged, with stage "configuration" and latency 0.
HealthReport probe(const ResolvedProfile& profile, const ProbeFn& fn) {
    HealthReport report = check_configuration(profile);
    if (!report.ok || !fn) return report;

    // Timing starts after the configuration check, so latency_ms covers only fn.
    const auto started = std::chrono::steady_clock::now();
    try {
        report = fn(profile);
    } catch (const std::exception& e) {
        // The report is reset so nothing from a partly built result survives; ok stays false.
        report = HealthReport{};
        report.stage = "request";
        report.detail = text::sanitize_utf8(e.what()).text;
    } catch (...) {
        report = HealthReport{};
        report.stage = "request";
        report.detail = "unknown probe failure";
    }
    // Set after fn, so a probe function need not fill provider, model or timestamps and cannot
    // change them.
    report.provider = profile.selection.provider;
    report.model = profile.selection.model;
    report.checked_ms = wall_clock_ms();
    report.latency_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
            .count();
    return report;
}

HealthReport probe_http(const ResolvedProfile& profile) { return probe_http(profile, DiscoveryLimits{}); }

HealthReport probe_http(const ResolvedProfile& profile, const DiscoveryLimits& limits) {
    // limits is captured by reference; probe calls fn before it returns, so the reference outlives
    // every use.
    return probe(profile, [&limits](const ResolvedProfile& p) {
        std::string error;
        const auto models = discover_models(p, &error, limits);
        HealthReport report;
        report.ok = error.empty();
        // An answer with an empty list gives ok with stage "authenticated"; a non-empty list gives
        // ok with "models"; a failure gives "models" with the error as detail.
        report.stage = report.ok && models.empty() ? "authenticated" : "models";
        report.detail = std::move(error);
        return report;
    });
}

}  // namespace vesko::model_catalog

// The model catalogue and the checks of a model connection.
//
// builtin_catalog is the small list of models the system knows without asking;
// discover_models asks an endpoint for its list ("GET <base>/v1/models");
// check_configuration tells whether a resolved profile is complete without any
// network call; probe and probe_http run a live check around a probe function.
//
// A resolved profile carries secret references, not secrets: before a live
// call the caller puts the resolved primary secret into `selection.api_key`.
// The key goes only into the request headers, never into an error text.
//
// Nothing here keeps state apart from the built-in list, which is built once
// and never changed; every function may run on any thread. discover_models
// never throws: a malformed reply is an error text, and list elements that
// carry no usable id (numbers, nulls, an "id" that is not a string) are
// skipped. A live probe blocks its caller for up to the request's total
// time-out (20000 ms by default).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "model_access/profile_resolution.hpp"

namespace vesko::model_catalog {

struct CatalogEntry {
    std::string id;                   // model identifier as the provider names it
    std::string provider;             // transport name the model belongs to
    std::string source;               // "builtin" or "discovered"
    bool supports_tools = false;      // the model accepts tool definitions
    std::int32_t context_tokens = 0;  // context window in tokens; 0 when unknown
};

struct HealthReport {
    bool ok = false;
    std::string stage;                // "configuration", "models", "authenticated" or "request"
    std::string detail;               // failure text; empty when ok
    std::string provider;             // the resolved provider
    std::string model;                // the resolved model
    std::int64_t latency_ms = 0;      // live probe duration; 0 for a configuration check
    std::int64_t checked_ms = 0;      // wall-clock ms since the Unix epoch
};

// Request limits of model discovery. The defaults are the ones every caller
// uses; tests shorten them to reach a hanging endpoint's time-out quickly.
struct DiscoveryLimits {
    std::uint32_t connect_timeout_ms = 10000;
    std::uint32_t timeout_ms = 20000;
    std::uint64_t max_response_bytes = 4194304;  // 4 MiB
};

// Maps a resolved profile to a report; used by probe.
using ProbeFn = std::function<HealthReport(const model_profiles::ResolvedProfile&)>;

// The built-in catalogue, in its fixed order (built once, shared, read only).
const std::vector<CatalogEntry>& builtin_catalog();

// The models the endpoint of `profile` lists. On failure the list is empty and
// `error` (when given) holds the text: "model discovery request failed",
// "model discovery HTTP <status>", "model discovery returned invalid JSON",
// "model discovery response has no data array", or a configuration-check
// text. On success `error` (when given) is cleared. Never throws.
std::vector<CatalogEntry> discover_models(const model_profiles::ResolvedProfile& profile,
                                          std::string* error = nullptr);
std::vector<CatalogEntry> discover_models(const model_profiles::ResolvedProfile& profile,
                                          std::string* error, const DiscoveryLimits& limits);

// Whether `profile` is complete enough for a call; no network access. Details:
// the resolution error, "provider is empty", "base URL is empty", "model is
// empty" or "credential is unavailable".
HealthReport check_configuration(const model_profiles::ResolvedProfile& profile);

// The configuration check, then (when it passes and `fn` is not empty) `fn`,
// timed. An exception from `fn` becomes stage "request" with its text (or
// "unknown probe failure"). Never throws.
HealthReport probe(const model_profiles::ResolvedProfile& profile, const ProbeFn& fn);

// probe with model discovery as the probe function: stage "models" (ok when
// discovery succeeded, else detail = its error), or "authenticated" when the
// endpoint answered but listed no model.
HealthReport probe_http(const model_profiles::ResolvedProfile& profile);
HealthReport probe_http(const model_profiles::ResolvedProfile& profile, const DiscoveryLimits& limits);

}  // namespace vesko::model_catalog

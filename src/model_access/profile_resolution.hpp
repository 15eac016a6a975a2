// Profile resolution: which model connection a run uses. A profile is chosen
// (the caller's override, else the newest profile of the current session, else
// of the current project, else the store's active one) and merged with the
// overrides; when none applies the connection comes from the environment alone.
//
// Secrets of the credential store are not read here: the resolved profile
// carries the references and the runtime snapshot reads them. Resolution never
// changes the store, never throws, and writes nothing anywhere.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "model_access/model_profile.hpp"
#include "model_access/profile_store.hpp"
#include "model_access/transport.hpp"

namespace vesko::model_profiles {

// Every field empty means "no override".
struct ResolveOverrides {
    std::string profile_id;
    std::string provider;
    std::string base_url;
    std::string model;
    std::string fallback_model;
    std::string project_id;
    std::string session_id;
};

struct ResolvedProfile {
    bool ok = false;
    std::string error;
    std::string profile_id;  // empty on the environment path
    ProviderSelection selection;
    std::string fallback_model;
    std::string fast_model;
    std::string strong_model;
    std::string agent_model;
    std::string judge_model;
    std::string completion_model;
    std::map<std::string, std::string> custom_headers;
    std::int32_t timeout_ms = 60000;
    std::int32_t max_stream_retries = 4;
    std::string primary_secret_ref;
    std::string secondary_secret_ref;
    FailoverPolicy failover;
    // For "provider", "base_url", "model" and "api_key": "profile", "override",
    // "credential-store" or "legacy".
    std::map<std::string, std::string> sources;
};

// `lookup` may be empty (no environment at all). Errors: "selected model
// profile not found: <id>", "profile has no credential reference" (only with
// `require_credential`), or the texts of provider selection on the
// environment path.
ResolvedProfile resolve(const Store& store, const ResolveOverrides& overrides, const LookupFn& lookup,
                        bool require_credential);

}  // namespace vesko::model_profiles

// Model connection resolution: which endpoint, key and models a run talks to.
// The stored profiles and the environment (with the project's .env.local as
// fallback) are resolved first; a checked local model manifest and the model
// registry file then override the model's recorded identity, the model name
// and the endpoint.
//
// Secrets stay in the returned record in memory; nothing here prints them.
#pragma once

#include <memory>
#include <string>

#include "cli/args.hpp"
#include "cli/shared_helpers.hpp"
#include "model_access/credentials.hpp"
#include "model_access/transport.hpp"

namespace vesko::cli {

// Built once before the profile commands and the resolution.
struct ProviderPreparation {
    EnvPairs dotenv;            // <root>/.env.local pairs
    std::string registry_path;  // VESKO_MODEL_REGISTRY, empty when not in effect
    std::shared_ptr<vesko::credentials::Store> credentials;
    std::string store_path;     // model-profiles.json

    // env_or_dotenv over `dotenv`, as a lookup for model access.
    vesko::model_profiles::LookupFn lookup() const;
};

ProviderPreparation prepare_providers(const Args& args);

struct ModelConnection {
    std::string provider;  // resolved transport; empty for the Anthropic protocol
    std::string base_url;
    std::string api_key;
    std::string model;
    std::string profile_id;
    std::string secondary_api_key;
    bool secondary_failover = false;
    std::string fallback_model, fast_model, strong_model, agent_model;
    std::string trajectory_model;  // the model identity recorded for the run
};

struct ConnectionResult {
    bool ok = false;
    std::string error;  // the text after "vesko: "; exit code 2
    ModelConnection connection;
};

// The resolution steps in order: store, environment override of the active
// profile, resolver (strict unless --mcp-serve or a registry), snapshot for a
// stored profile, local manifest, registry.
ConnectionResult resolve_model_connection(const Args& args, const ProviderPreparation& prep);

// Writes the connection's values back into `args` (provider, role models,
// secondary key and failover), as the run modes read them from there.
void apply_connection(const ModelConnection& connection, Args& args);

}  // namespace vesko::cli

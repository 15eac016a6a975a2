/*
 * Gathers the inputs for model access and resolves the connection a run uses. prepare_providers
 * collects the .env.local pairs, the registry path, the credential store and the profile store
 * path. resolve_model_connection then layers the profile store, the environment, a stored
 * profile's snapshot, the local manifest and the registry in that order, returning with an error
 * at the first failing step. apply_connection copies the outcome into Args.
 */
#include "cli/model_connection.hpp"

#include <cstdlib>
#include <filesystem>

#include "base/path_text.hpp"
#include "cli/model_registry.hpp"
#include "model_access/local_manifest.hpp"
#include "model_access/profile_resolution.hpp"
#include "model_access/profile_store.hpp"
#include "model_access/snapshot.hpp"
#include "os/environment.hpp"

namespace vesko::cli {

vesko::model_profiles::LookupFn ProviderPreparation::lookup() const {
    // The capture copies the pairs, so the lookup stays valid after the preparation record is
    // gone.
    return [pairs = dotenv](std::string_view name) { return env_or_dotenv(pairs, name); };
}

ProviderPreparation prepare_providers(const Args& args) {
    ProviderPreparation prep;
    // The --root text joined with ".env.local" (relative to the current
    // folder when --root is empty).
    prep.dotenv = load_env_file(path_utf8(utf8_path(args.root) / ".env.local"));
    // An unset or empty variable leaves registry_path empty. That keeps resolution strict and
    // skips the registry step later.
    if (std::string reg; vesko::os::get_env("VESKO_MODEL_REGISTRY", reg) && !reg.empty()) {
        prep.registry_path = std::move(reg);
    }
    prep.credentials = vesko::credentials::native_store();
    prep.store_path = vesko::model_profiles::store_path();
    return prep;
}

ConnectionResult resolve_model_connection(const Args& args, const ProviderPreparation& prep) {
    namespace mp = vesko::model_profiles;
    ConnectionResult out;
    ModelConnection& c = out.connection;

    mp::Store store;
    (void)mp::load_store(prep.store_path, store);  // a missing or bad store: the environment path

    static const char* const kOverrides[] = {"ANTHROPIC_BASE_URL", "ANTHROPIC_API_KEY", "OPENAI_BASE_URL",
                                             "OPENAI_API_KEY", "VESKO_PROVIDER"};
    // Without --profile, any of these variables being set, even to an empty value, drops the
    // stored active profile so the environment decides. An explicit --profile keeps it.
    if (args.profile.empty()) {
        for (const char* name : kOverrides) {
            if (std::getenv(name) != nullptr) {
                store.active_id.clear();
                break;
            }
        }
    }

    mp::ResolveOverrides request;
    request.profile_id = args.profile;
    request.provider = args.provider;
    request.model = args.model;
    request.fallback_model = args.fallback_model;

    // Strictness also decides below whether a failed provider selection is fatal.
    const bool strict = !args.mcp_serve && prep.registry_path.empty();
    const mp::ResolvedProfile resolved = mp::resolve(store, request, prep.lookup(), strict);
    if (!resolved.ok) {
        out.error = resolved.error;
        return out;
    }

    c.fallback_model = args.fallback_model;
    c.fast_model = args.fast_model;
    c.strong_model = args.strong_model;
    c.agent_model = args.agent_model;
    c.profile_id = resolved.profile_id;
    // This key is provisional: a stored profile's snapshot replaces it below.
    c.api_key = resolved.selection.api_key;

    // Only a resolved stored profile yields a snapshot. The MCP server skips this step and keeps
    // the resolver's key.
    if (!resolved.profile_id.empty() && !args.mcp_serve) {
        const auto snap = vesko::model_runtime::build_snapshot(resolved, prep.credentials);
        if (!snap.ok) {
            out.error = snap.error;
            return out;
        }
        const auto& s = *snap.snapshot;
        c.api_key = s.primary_secret;
        c.secondary_api_key = s.secondary_secret;
        c.secondary_failover = s.failover.enabled && s.failover.use_secondary_secret;
        // Role models given on the command line win, and the profile fills only the empty ones.
        if (args.fallback_model.empty()) c.fallback_model = s.fallback_model;
        if (args.fast_model.empty()) c.fast_model = s.fast_model;
        if (args.strong_model.empty()) c.strong_model = s.strong_model;
        if (args.agent_model.empty()) c.agent_model = s.agent_model;
    }
    // When resolution is not strict, a failed selection is tolerated and its fields are used as
    // they are.
    if (!resolved.selection.ok && !resolved.selection.error.empty() && strict) {
        out.error = resolved.selection.error;
        return out;
    }

    // An "anthropic" selection is stored as an empty provider, matching the header's convention
    // for that protocol.
    c.provider = resolved.selection.provider == "anthropic" ? std::string() : resolved.selection.provider;
    c.base_url = resolved.selection.base_url;
    c.model = resolved.selection.model;
    // The recorded identity starts as the resolved model name. Only a manifest's model_version
    // replaces it; a registry model name set later does not.
    c.trajectory_model = c.model;

    const std::string manifest = env_or_dotenv(prep.dotenv, "LOCAL_LLM_MANIFEST");
    if (!manifest.empty()) {
        const auto m = vesko::model_catalog::load_local_manifest(manifest);
        if (!m.ok) {
            out.error = "local model manifest rejected: " + m.error;
            return out;
        }
        if (!m.model_version.empty()) c.trajectory_model = m.model_version;
    }

    if (!prep.registry_path.empty()) {
        // Only the first active entry in file order counts. An entry with a base URL also switches
        // the transport to openai-chat.
        for (const ModelRegistryEntry& e : read_model_registry(prep.registry_path).entries) {
            if (!e.active) continue;
            if (!e.model_name.empty()) c.model = e.model_name;
            if (!e.serve_base_url.empty()) {
                c.base_url = e.serve_base_url;
                c.provider = "openai-chat";
            }
            break;
        }
    }
    out.ok = true;
    return out;
}

void apply_connection(const ModelConnection& connection, Args& args) {
    args.provider = connection.provider;
    args.fallback_model = connection.fallback_model;
    args.fast_model = connection.fast_model;
    args.strong_model = connection.strong_model;
    args.agent_model = connection.agent_model;
    args.failover_api_key = connection.secondary_api_key;
    args.credential_failover = connection.secondary_failover;
}

}  // namespace vesko::cli

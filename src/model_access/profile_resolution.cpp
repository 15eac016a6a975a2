/*
 * Picks a model profile and turns it into a ResolvedProfile. resolve chooses an id: an explicit
 * override first, then the newest session-scoped profile, then the newest project-scoped one, then
 * the active one. With no id, selection comes from resolve_from_env on the caller's lookup.
 * Otherwise the profile's settings are mapped onto the variable names resolve_from_env reads, so
 * both cases go through one selection path. Non-empty overrides replace profile fields, and the
 * sources map records where each value came from.
 */
#include "model_access/profile_resolution.hpp"

#include <string_view>

#include "model_access/credential_env.hpp"

namespace vesko::model_profiles {
namespace {

// The newest profile (greatest updated_ms; the earliest in the store among
// equals) of `scope` whose owner field equals `owner`; "" when none.
std::string newest_scoped(const Store& store, std::string_view scope, const std::string& owner,
                          std::string Profile::*owner_field) {
    const Profile* best = nullptr;
    for (const Profile& p : store.profiles) {
        if (p.scope != scope || p.*owner_field != owner) continue;
        if (best == nullptr || p.updated_ms > best->updated_ms) best = &p;
    }
    return best != nullptr ? best->id : std::string();
}

// Session scope is tried before project scope: given both owners, a matching session profile wins
// even over a newer project profile.
std::string choose_profile_id(const Store& store, const ResolveOverrides& o) {
    std::string chosen = o.profile_id;
    if (chosen.empty() && !o.session_id.empty()) {
        chosen = newest_scoped(store, "session", o.session_id, &Profile::session_id);
    }
    if (chosen.empty() && !o.project_id.empty()) {
        chosen = newest_scoped(store, "project", o.project_id, &Profile::project_id);
    }
    // May still be empty, which resolve treats as having no profile.
    if (chosen.empty()) chosen = store.active_id;
    return chosen;
}

ResolvedProfile resolve_from_environment(const ResolveOverrides& o, const LookupFn& lookup,
                                         bool require_credential) {
    ResolvedProfile r;
    // ok and error are copied from the selection. The fallback model comes only from the override.
    r.selection = resolve_from_env(lookup, o.provider, o.model, require_credential);
    r.ok = r.selection.ok;
    r.error = r.selection.error;
    r.fallback_model = o.fallback_model;
    r.sources = {{"provider", "legacy"}, {"model", "legacy"}};
    return r;
}

ResolvedProfile resolve_from_profile(const Profile& p, const ResolveOverrides& o,
                                     const LookupFn& lookup, bool require_credential) {
    ResolvedProfile r;
    r.profile_id = p.id;
    r.primary_secret_ref = p.primary_secret_ref;
    r.secondary_secret_ref = p.secondary_secret_ref;
    r.fast_model = p.fast_model;
    r.strong_model = p.strong_model;
    r.agent_model = p.agent_model;
    r.judge_model = p.judge_model;
    r.completion_model = p.completion_model;
    r.custom_headers = p.custom_headers;
    r.timeout_ms = p.timeout_ms;
    r.max_stream_retries = p.max_stream_retries;
    r.failover = p.failover;
    // Each override applies only when non-empty, so an override can replace a profile setting but
    // never clear it.
    r.fallback_model = !o.fallback_model.empty() ? o.fallback_model : p.fallback_model;

    const std::string transport = !o.provider.empty() ? o.provider : p.transport;
    const std::string model = !o.model.empty() ? o.model : p.primary_model;
    const std::string base_url =
        normalize_base_url(!o.base_url.empty() ? o.base_url : p.base_url, transport);

    std::string key;
    // Only an "env:" primary reference reads a key through lookup. A stored reference leaves key
    // empty here.
    if (lookup && p.primary_secret_ref.size() >= 4 && p.primary_secret_ref.starts_with("env:")) {
        const std::string_view name = std::string_view(p.primary_secret_ref).substr(4);
        key = lookup(name);
        vesko::credentials::note_credential_variable(name);
    }
    // A secondary "env:" reference yields no secret, but the user named that
    // variable as one: commands the model runs must not see it either.
    if (p.secondary_secret_ref.size() >= 4 && p.secondary_secret_ref.starts_with("env:")) {
        vesko::credentials::note_credential_variable(std::string_view(p.secondary_secret_ref).substr(4));
    }

    // The profile's settings presented as the variables provider selection reads.
    LookupFn view = [&](std::string_view name) -> std::string {
        if (name == "VESKO_PROVIDER") return transport;
        if (name == "ANTHROPIC_BASE_URL" || name == "OPENAI_BASE_URL") return base_url;
        if (name == "ANTHROPIC_MODEL" || name == "OPENAI_MODEL") return model;
        if (name == "ANTHROPIC_API_KEY" || name == "OPENAI_API_KEY") return key;
        return lookup_env(lookup, name);
    };
    // Credentials are not demanded here; this function applies its own credential rule below.
    r.selection = resolve_from_env(view, transport, model, /*require=*/false);
    // A local model server profile may leave the base URL out: it then keeps the
    // local default (LOCAL_LLM_BASE_URL or the loopback server) that selection
    // chose, rather than resolving to a connection without an endpoint.
    if (!(base_url.empty() && transport == "local-llm")) r.selection.base_url = base_url;
    r.selection.model = model;

    // Example: a profile with a stored reference but no key in hand counts as having a credential,
    // and so does any transport for which requires_api_key is false.
    const bool has_credential = !key.empty() || !p.primary_secret_ref.empty() ||
                                !vesko::model_transport::requires_api_key(transport);
    if (require_credential && !has_credential) {
        r.error = "profile has no credential reference";
        // r.ok stays false, but the selection already computed is kept in r.
        return r;
    }
    r.ok = true;
    r.selection.ok = true;
    // Overrides whatever resolve_from_env reported once the credential rule has passed.
    r.selection.error.clear();
    r.sources = {
        {"provider", !o.provider.empty() ? "override" : "profile"},
        {"base_url", !o.base_url.empty() ? "override" : "profile"},
        {"model", !o.model.empty() ? "override" : "profile"},
        {"api_key", !p.primary_secret_ref.empty() ? "credential-store" : "legacy"},
    };
    return r;
}

}  // namespace

ResolvedProfile resolve(const Store& store, const ResolveOverrides& overrides, const LookupFn& lookup,
                        bool require_credential) {
    const std::string chosen = choose_profile_id(store, overrides);
    if (chosen.empty()) return resolve_from_environment(overrides, lookup, require_credential);
    const Profile* profile = find_profile(store, chosen);
    if (profile == nullptr) {
        ResolvedProfile r;
        // Only the error is set; the id is named in it.
        r.error = "selected model profile not found: " + chosen;
        return r;
    }
    return resolve_from_profile(*profile, overrides, lookup, require_credential);
}

}  // namespace vesko::model_profiles

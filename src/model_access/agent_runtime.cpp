/*
 * Builds the runtime of a child agent run from its definition and the parent run's snapshot.
 * resolve_agent_runtime starts from a copy of the parent snapshot, may replace it with one
 * resolved from a profile named by the definition or bound to the role in the parent's profile,
 * then applies the model choice, fallback role, failover switch and limits. sources records for
 * "profile" and "model" which rule decided. A resolution or credential error returns early with ok
 * false and error set.
 */
#include "model_access/agent_runtime.hpp"
#include <algorithm>

#include "diagnostics/trace.hpp"
#include "model_access/profile_resolution.hpp"

namespace vesko::model_runtime {
namespace {
using vesko::trace::kWarn;
}

// An unknown role or an empty role field gives the main model, so "strong" with an empty
// strong_model yields s.model.
std::string model_for_role(const Snapshot& s, const std::string& role) {
    const std::string* pick = nullptr;
    if (role == "fast") pick = &s.fast_model;
    else if (role == "strong") pick = &s.strong_model;
    else if (role == "agent") pick = &s.agent_model;
    else if (role == "judge") pick = &s.judge_model;
    else if (role == "completion") pick = &s.completion_model;
    else if (role == "fallback") pick = &s.fallback_model;
    return pick != nullptr && !pick->empty() ? *pick : s.model;
}

AgentRuntime resolve_agent_runtime(const AgentRuntimeRequest& d, const Snapshot& parent, std::int32_t default_max_turns,
                                   const vesko::model_profiles::Store& store,
                                   const std::shared_ptr<vesko::credentials::Store>& credentials,
                                   const vesko::model_profiles::LookupFn& lookup) {
    AgentRuntime rt;
    rt.snapshot = parent;
    rt.sources["profile"] = "parent";
    const std::string role = d.modelRole && !d.modelRole->empty() ? *d.modelRole : "agent";
    // An absent profile and "inherit" both keep the parent's snapshot unless a role binding
    // applies below.
    std::string profile = d.profile && *d.profile != "inherit" ? *d.profile : "";
    bool role_binding = false;
    if (profile.empty() && !parent.profile_id.empty()) {
        if (const auto* p = vesko::model_profiles::find_profile(store, parent.profile_id)) {
            const auto it = p->role_profiles.find(role);
            if (it != p->role_profiles.end() && !it->second.empty()) {
                profile = it->second;
                role_binding = true;
            }
        }
    }
    if (!profile.empty()) {
        vesko::model_profiles::ResolveOverrides overrides;
        overrides.profile_id = profile;
        const auto resolved = vesko::model_profiles::resolve(store, overrides, lookup, true);
        if (!resolved.ok) {
            vesko::trace::Tracer::instance().emit(kWarn, "agent.runtime.resolve_failed", "stage=profile");
            rt.error = resolved.error;
            return rt;
        }
        const auto built = build_snapshot(resolved, credentials);
        if (!built.ok) {
            vesko::trace::Tracer::instance().emit(kWarn, "agent.runtime.resolve_failed", "stage=credential");
            rt.error = built.error;
            return rt;
        }
        // The whole snapshot is replaced, so nothing of the parent's model settings carries over.
        rt.snapshot = *built.snapshot;
        rt.sources["profile"] = role_binding ? "role-binding" : "agent-definition";
    }
    if (d.model && !d.model->empty() && *d.model != "inherit") {
        rt.snapshot.model = *d.model;
        rt.sources["model"] = "agent-definition";
    } else if (role_binding) {
        rt.sources["model"] = "role-binding";
    } else {
        // With modelRole "fast" and no fast_model, the model stays the snapshot's main one. The
        // source is "agent-role" whenever modelRole is present, even empty.
        rt.snapshot.model = model_for_role(rt.snapshot, role);
        rt.sources["model"] = d.modelRole ? "agent-role" : "agent-default";
    }
    // Read from the snapshot as it stands now, possibly replaced by a profile.
    if (d.fallbackRole && !d.fallbackRole->empty()) rt.snapshot.fallback_model = model_for_role(rt.snapshot, *d.fallbackRole);
    // Only an explicit false switches failover off; absent keeps what the snapshot has.
    if (d.allowCredentialFailover && !*d.allowCredentialFailover) {
        rt.snapshot.secondary_secret.clear();
        rt.snapshot.failover.enabled = false;
    }
    rt.max_turns = d.maxTurns.value_or(default_max_turns);
    rt.token_budget = d.tokenBudget.value_or(0);
    rt.max_cost_micros = d.maxCostMicros.value_or(0);
    rt.timeout_ms = d.timeoutMs.value_or(rt.snapshot.timeout_ms);
    // Clamped so that a zero or negative concurrency becomes 1.
    rt.concurrency = std::max<std::int32_t>(1, d.concurrency.value_or(1));
    rt.permission_mode = d.permissionMode.value_or("inherit");
    rt.acceptance = d.acceptance;
    rt.ok = true;
    return rt;
}

}  // namespace vesko::model_runtime

/*
 * Copies the model-runtime fields of an agent definition into the request that the runtime
 * resolver takes. The permission mode is the one field that is transformed: only its name is
 * carried over, and only when the definition sets one.
 */
#include "agent_defs/agent_runtime_request.hpp"

namespace vesko::agent_defs {

vesko::model_runtime::AgentRuntimeRequest runtime_request(const AgentDefinition& d) {
    vesko::model_runtime::AgentRuntimeRequest r;
    r.name = d.name;
    r.model = d.model;
    r.profile = d.profile;
    r.modelRole = d.modelRole;
    r.fallbackRole = d.fallbackRole;
    r.allowCredentialFailover = d.allowCredentialFailover;
    r.maxTurns = d.maxTurns;
    r.tokenBudget = d.tokenBudget;
    r.maxCostMicros = d.maxCostMicros;
    r.timeoutMs = d.timeoutMs;
    r.concurrency = d.concurrency;
    if (d.permissionMode) r.permissionMode = std::string(d.permissionMode->name);
    r.acceptance = d.acceptance;
    return r;
}

}  // namespace vesko::agent_defs

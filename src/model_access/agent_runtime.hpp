// The model runtime of a sub-agent: which model connection, limits and
// permission mode an agent definition gives a child run, resolved against the
// parent run's snapshot, with a record of where each choice came from.
// The agent definition's model fields arrive as an AgentRuntimeRequest, so
// this library needs nothing of the agent-definition readers.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model_access/credentials.hpp"
#include "model_access/profile_store.hpp"
#include "model_access/snapshot.hpp"
#include "model_access/transport.hpp"

namespace vesko::model_runtime {

// The fields of an agent definition that decide its runtime (absent: not set).
struct AgentRuntimeRequest {
    std::string name;
    std::optional<std::string> model;
    std::optional<std::string> profile;
    std::optional<std::string> modelRole;
    std::optional<std::string> fallbackRole;
    std::optional<bool> allowCredentialFailover;
    std::optional<std::int32_t> maxTurns;
    std::optional<std::int64_t> tokenBudget;
    std::optional<std::int64_t> maxCostMicros;
    std::optional<std::int32_t> timeoutMs;
    std::optional<std::int32_t> concurrency;
    std::optional<std::string> permissionMode;  // the run-mode name
    std::vector<std::string> acceptance;
};

struct AgentRuntime {
    bool ok = false;
    std::string error;
    Snapshot snapshot;
    std::int32_t max_turns = 0;
    std::int64_t token_budget = 0;
    std::int64_t max_cost_micros = 0;
    std::int32_t timeout_ms = 0;
    std::int32_t concurrency = 1;
    std::string permission_mode;
    std::vector<std::string> acceptance;
    std::map<std::string, std::string> sources;  // "profile", "model"
};

// The snapshot's model for the role ("fast", "strong", "agent", "judge",
// "completion", "fallback") when set, else its main model.
std::string model_for_role(const Snapshot& snapshot, const std::string& role);

AgentRuntime resolve_agent_runtime(const AgentRuntimeRequest& definition, const Snapshot& parent,
                                   std::int32_t default_max_turns, const vesko::model_profiles::Store& store,
                                   const std::shared_ptr<vesko::credentials::Store>& credentials,
                                   const vesko::model_profiles::LookupFn& lookup);

}  // namespace vesko::model_runtime

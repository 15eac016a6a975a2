// The model-runtime fields of an agent definition, as the runtime resolver
// takes them: both the sub-agent runner and the "resolve" agent command
// read a definition's runtime through this one conversion, so that what the
// command shows is what a child run gets.
#pragma once

#include "agent_defs/agent_definition.hpp"
#include "model_access/agent_runtime.hpp"

namespace vesko::agent_defs {

vesko::model_runtime::AgentRuntimeRequest runtime_request(const AgentDefinition& definition);

}  // namespace vesko::agent_defs

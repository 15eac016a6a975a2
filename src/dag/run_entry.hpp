// The DAG run entry: a DAG specification parsed, optionally drawn as a
// Mermaid flowchart, its run keys ("checkpoint_db", "run_id", "resume",
// "deadline_ms") read, and handed to the agent DAG runner. Entry of the DAG
// run mode and of the plan-and-execute loop's execution step.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "dag/runner.hpp"

namespace vesko::dag {

// A specification the parser refuses, or whose run keys have the wrong JSON
// type, comes back not ok with the message and runs nothing; `mermaid` is
// only written for a specification that parsed.
AgentDagResult run_agent_dag_json(const nlohmann::json& spec, const vesko::agents_bridge::HostTurnSpec& host,
                                  const vesko::agents_bridge::StreamCallback& on_event, std::string* mermaid,
                                  const FlowCallback& on_flow, const std::function<bool()>& should_cancel,
                                  std::shared_ptr<RunControl> control, const ProgressCallback& on_progress);

}  // namespace vesko::dag

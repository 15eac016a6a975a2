// What an agent DAG run reports: the scheduler's RunResult turned into texts
// for people and the run modes. Filled by the agent DAG runner; read by the
// renderers (render.hpp) and the run modes' JSON reports. Plain values.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "query/completion_certificate.hpp"
#include "query/task_contract.hpp"

namespace vesko::dag {

// One finished node.
struct DagNodeResult {
    std::string id;
    std::string kind;    // the node's kind; "?" for a node added at run time
    std::string status;  // status_name of the record: "ok", "error" or "skipped"
    std::int64_t duration_ms = 0;
    std::int64_t start_ms = 0;  // since the run started
    std::vector<std::string> depends_on;
    std::string error;
};

struct AgentDagResult {
    bool ok = false;
    std::string error;
    // Per node that returned or was restored: the output's string "text"
    // member, else its compact JSON text.
    std::unordered_map<std::string, std::string> outputs;
    std::vector<DagNodeResult> nodes;  // completion order
    std::int64_t duration_ms = 0;
    std::int32_t peak_running = 0;
    std::vector<std::string> critical_path;
    std::int64_t critical_path_ms = 0;
    std::int64_t input_tokens = 0;
    std::int64_t output_tokens = 0;
    std::unordered_map<std::string, contract::TaskResult> task_results;
    std::unordered_map<std::string, runtime::CompletionCertificate> certificates;
};

}  // namespace vesko::dag

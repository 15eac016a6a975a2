// The task contract of a delegated task and the record of its outcome.
// A TaskEnvelope travels with every delegated task (sub-agents, agent-bridge
// turns, DAG nodes): its id and goal, free input, the authority it receives
// (Capabilities), what it may spend (Budget), its depth in the delegation tree
// and the criteria its result is judged by. A TaskResult bundles how the task
// ended, the verdicts on its acceptance criteria and the results of the tasks
// it delegated in turn.
//
// Plain values and pure functions; any thread. The parsers never throw on bad
// input: they return nothing and put the first problem's message into the
// optional error string. The writers never fail on well-formed records. The
// JSON they return may hold text exactly as the task produced it, so callers
// serialise it with vesko::text::safe_json_dump.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vesko::contract {

// What a delegated task may do. The default allows everything. The tool
// dispatcher consults it before any permission rule.
struct Capabilities {
    std::vector<std::string> tools{"*"};  // allowed tool names; "*" all, empty none
    std::vector<std::string> paths{"*"};  // allowed path prefixes; "*" all, empty none
    bool network = true;
    bool process = true;
    bool subagents = true;
    std::int32_t max_depth = 64;  // deepest delegation depth allowed; never negative

    // "*" in the list, or an entry equal to the name (exact bytes).
    bool allows_tool(std::string_view name) const;
    // "*" in the list, or an entry that is the path or one of its leading
    // directories. Both sides are compared after lexical normalisation ("/"
    // and "\" both separate, "." and ".." resolved), so "src/../secret" does
    // not pass an allowance for "src"; a relative text that climbs above its
    // start never passes.
    bool allows_path(std::string_view path) const;
    // The check the tool dispatcher makes: `path` (relative ones taken from
    // `root`) and every entry (likewise) resolved through the file system's
    // symbolic links as far as they exist, then compared component-wise. A
    // link inside an allowed folder that points elsewhere does not pass.
    bool allows_resolved_path(const std::filesystem::path& root, std::string_view path) const;
};

// Spending limits; 0 means no limit.
struct Budget {
    std::int64_t token_limit = 0;
    std::int64_t cost_micros_limit = 0;
    std::int64_t deadline_unix_ms = 0;  // absolute, milliseconds since the Unix epoch
};

struct AcceptanceCriterion {
    std::string id;
    std::string kind = "execution_ok";
    std::string target;
    nlohmann::json expected;  // null when none was given
    bool required = true;
    std::string source;  // "", "chat", "artifact", "tool_usage" or "json"
};

struct TaskEnvelope {
    std::string id;    // task identifier
    std::string goal;  // the task in words
    nlohmann::json input = nlohmann::json::object();
    std::vector<AcceptanceCriterion> acceptance;
    Capabilities capabilities;
    Budget budget;
    std::int32_t depth = 0;

    // The first problem's message, or empty when the envelope is valid.
    std::string validate() const;
};

// The fourteen acceptance kinds the validator knows.
const std::vector<std::string>& known_acceptance_kinds();

std::optional<TaskEnvelope> parse_task_envelope(const nlohmann::json& value, std::string* error = nullptr);
std::optional<Capabilities> parse_capabilities(const nlohmann::json& value, std::string* error = nullptr);

nlohmann::json envelope_to_json(const TaskEnvelope& envelope);
nlohmann::json capabilities_to_json(const Capabilities& capabilities);
nlohmann::json budget_to_json(const Budget& budget);
nlohmann::json criterion_to_json(const AcceptanceCriterion& criterion);
// The JSON Schema of the envelope form, as offered to the model.
nlohmann::json task_envelope_schema();

// Every child entry equals a parent entry (a parent "*" admits all; a child
// "*" is admitted only by a parent "*").
bool tools_within(const std::vector<std::string>& child, const std::vector<std::string>& parent);
// Every child path is allowed by the parent's paths.
bool paths_within(const std::vector<std::string>& child, const Capabilities& parent);
// The child's envelope narrowed to its parent's authority: capabilities may
// not widen, depth becomes the parent's plus one, budget limits take the
// tighter of the two. Nothing on failure, with the message in `error`.
std::optional<TaskEnvelope> check_delegation(const TaskEnvelope& parent, TaskEnvelope child,
                                             std::string* error = nullptr);

// The verdict on one acceptance criterion.
struct CriterionResult {
    std::string id;
    bool passed = false;
    bool required = true;
    std::string evidence;  // what the evaluation saw
};

struct AcceptanceReport {
    std::vector<CriterionResult> checks;  // in the order evaluated

    // False as soon as a check is required and not passed (an empty report passes).
    bool all_required_passed() const noexcept;
};

struct TaskResult {
    std::string task_id;
    bool ok = false;                            // the task's own execution succeeded
    nlohmann::json output;                      // callers store the final text as a JSON string
    std::string error;                          // empty when there is none
    AcceptanceReport acceptance;
    std::vector<TaskResult> children;           // results of delegated tasks

    // ok, every required criterion passed, and every child accepted (recursively);
    // stops at the first failure.
    bool accepted() const noexcept;
};

// {"evidence", "id", "passed", "required"}
nlohmann::json criterion_result_to_json(const CriterionResult& result);
// {"checks": [...], "passed": all_required_passed()}
nlohmann::json acceptance_report_to_json(const AcceptanceReport& report);
// {"acceptance", "accepted", "children", "error", "ok", "output", "task_id"}
nlohmann::json task_result_to_json(const TaskResult& result);

}  // namespace vesko::contract

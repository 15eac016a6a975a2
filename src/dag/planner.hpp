// The planner: a natural-language goal turned into a plan, a DAG
// specification that also carries a title, an overview, a confidence and
// review lists. run_planner asks the model through one host turn per attempt,
// takes the JSON object out of the reply, fills defaults, validates it and,
// on an invalid reply, asks again with the validation message on the same
// thread. A plan that needs review (or whose confidence is below 0.6) is
// planned once more with the strong-tier model when one is configured.
//
// A plan written by the model never chooses where results are stored: the
// run keys "checkpoint_db", "run_id" and "resume" are removed from every
// reply before it is validated, so a planned DAG always runs without
// persistence. Everything here runs on the caller's thread; run_planner
// never throws for a failed turn or a bad reply (both are in the result).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents_bridge/host_turn.hpp"

namespace vesko::dag {

struct PlanResult {
    bool ok = false;
    std::string error;
    nlohmann::json plan;  // the last valid plan, defaults filled in
    std::string reply;    // the text of the last model reply
    std::int32_t turns = 0;
    std::int64_t input_tokens = 0;
    std::int64_t output_tokens = 0;
    double confidence = 0.0;
    std::vector<std::string> evidence;
    std::vector<std::string> assumptions;
    bool needs_review = true;
};

// The planner's fixed instructions (2790 bytes).
const std::string& planner_instructions();

// At most retries + 1 attempts (a negative count is 0). The stream callback
// goes to every model turn.
PlanResult run_planner(const std::string& goal, const vesko::agents_bridge::HostTurnSpec& host,
                       const vesko::agents_bridge::StreamCallback& stream, std::int32_t retries);

// Empty when the plan is valid, else the first broken rule's message.
std::string validate_plan(const nlohmann::json& plan);

// Empty when every tool node names one of `advertised` (or the list is empty).
std::string find_unadvertised_tool(const std::vector<std::string>& advertised, const nlohmann::json& plan);

// The first balanced JSON object of a model reply, inside the first fenced
// block when there is one. On failure the discarded value, with the reason in
// `error` ("no JSON object in reply", "unbalanced JSON braces in reply",
// "reply is not valid JSON"); on success `error` is emptied.
nlohmann::json extract_json_object(const std::string& reply, std::string* error = nullptr);

// "The previous plan was invalid: " + message + the request for a corrected plan.
std::string build_plan_retry_prompt(const std::string& message);

// The plan's descriptive defaults (title, overview, confidence, review lists,
// node labels and so on), filled in where a key is missing.
void fill_plan_defaults(nlohmann::json& plan);

// Removes the keys that name a result store ("checkpoint_db", "run_id",
// "resume") from a model-written plan.
void strip_store_keys(nlohmann::json& plan);

}  // namespace vesko::dag

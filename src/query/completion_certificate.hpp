// vesko::runtime::CompletionCertificate: the record that says whether some work
// may be called done - what it was for, what was checked, the
// evidence, what is still open and who vouches for it. A new certificate is
// unverified (needs_review); only a builder that adds a verifier signature
// clears that. The session runtime moves a turn to completed only when the
// certificate is complete(). The JSON form is write-only: it goes into tool
// results, sub-agent and DAG records and the run records and events.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vesko::contract {
struct TaskEnvelope;
struct TaskResult;
}  // namespace vesko::contract

namespace vesko::runtime {

struct CompletionCheck {
    std::string name;
    bool passed = false;
    bool required = false;
    std::string evidence;  // what the check saw
};

struct CompletionCertificate {
    std::string goal;
    std::string run_id;
    std::string change_summary;  // one line on what changed, or why it failed
    std::vector<CompletionCheck> checks;
    std::vector<std::string> evidence;
    std::vector<std::string> remaining_risks;
    std::vector<std::string> incomplete_items;     // ids of failed required checks
    std::vector<std::string> verifier_signatures;  // who or what verified the work
    bool needs_review = true;

    // Not needs_review, at least one signature, no incomplete item, and every
    // required check passed. Checks that are not required never matter.
    bool complete() const noexcept;
    // Some check is required and not passed.
    bool has_failed_required_check() const noexcept;
    // Exactly the members "goal", "run_id", "change_summary", "checks",
    // "evidence", "remaining_risks", "incomplete_items", "verifier_signatures",
    // "needs_review" and "complete" (complete() at the time of the call).
    nlohmann::json to_json() const;
};

// The certificate of a delegated task. `run_id` wins when not empty, else the
// envelope's id. The task result is kept as compact JSON text in `evidence`,
// with invalid UTF-8 in it replaced, so a completed result never turns into an
// error here. Signed "deterministic:acceptance" when the result is accepted.
// Reports no errors of its own.
CompletionCertificate certify_execution(const vesko::contract::TaskEnvelope& envelope,
                                        const vesko::contract::TaskResult& result,
                                        const std::string& run_id);

// The certificate of an ordinary turn: one required check "turn"; signed
// "self:turn" only when both `passed` and `verified` are true.
CompletionCertificate certify_self_turn(std::string goal, std::string run_id,
                                        std::string change_summary, bool passed, bool verified);

}  // namespace vesko::runtime

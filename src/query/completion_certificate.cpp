#include "query/completion_certificate.hpp"

#include <utility>

#include "query/task_contract.hpp"
#include "base/text.hpp"

namespace vesko::runtime {

bool CompletionCertificate::has_failed_required_check() const noexcept {
    for (const CompletionCheck& check : checks) {
        if (check.required && !check.passed) return true;
    }
    return false;
}

bool CompletionCertificate::complete() const noexcept {
    return !needs_review && !verifier_signatures.empty() && incomplete_items.empty() &&
           !has_failed_required_check();
}

nlohmann::json CompletionCertificate::to_json() const {
    nlohmann::json check_list = nlohmann::json::array();
    for (const CompletionCheck& check : checks) {
        check_list.push_back({{"name", check.name},
                              {"passed", check.passed},
                              {"required", check.required},
                              {"evidence", check.evidence}});
    }
    nlohmann::json out = nlohmann::json::object();
    out["goal"] = goal;
    out["run_id"] = run_id;
    out["change_summary"] = change_summary;
    out["checks"] = std::move(check_list);
    out["evidence"] = evidence;
    out["remaining_risks"] = remaining_risks;
    out["incomplete_items"] = incomplete_items;
    out["verifier_signatures"] = verifier_signatures;
    out["needs_review"] = needs_review;
    out["complete"] = complete();
    // The texts come from tasks and tools (error texts, criterion details):
    // repaired here so that whoever writes the record out cannot fail on them.
    vesko::text::sanitize_json_utf8(out);
    return out;
}

CompletionCertificate certify_execution(const vesko::contract::TaskEnvelope& envelope,
                                        const vesko::contract::TaskResult& result,
                                        const std::string& run_id) {
    CompletionCertificate cert;
    cert.goal = envelope.goal;
    cert.run_id = run_id.empty() ? envelope.id : run_id;
    cert.change_summary = result.error.empty() ? "task execution completed" : result.error;
    // The sub-agent's output may hold invalid UTF-8; the replacing writer keeps
    // a completed result a completed result instead of an exception.
    cert.evidence.push_back(vesko::text::safe_json_dump(vesko::contract::task_result_to_json(result), -1));
    cert.checks.push_back({"execution", result.ok, true,
                           result.ok ? std::string("task returned success") : result.error});
    for (const vesko::contract::CriterionResult& criterion : result.acceptance.checks) {
        cert.checks.push_back({criterion.id, criterion.passed, criterion.required, criterion.evidence});
        if (criterion.required && !criterion.passed) cert.incomplete_items.push_back(criterion.id);
    }
    const bool accepted = result.accepted();
    cert.needs_review = !accepted;
    if (accepted) cert.verifier_signatures.push_back("deterministic:acceptance");
    return cert;
}

CompletionCertificate certify_self_turn(std::string goal, std::string run_id,
                                        std::string change_summary, bool passed, bool verified) {
    CompletionCertificate cert;
    cert.goal = std::move(goal);
    cert.run_id = std::move(run_id);
    cert.change_summary = std::move(change_summary);
    cert.checks.push_back({"turn", passed, true, cert.change_summary});
    if (passed && verified) {
        cert.verifier_signatures.push_back("self:turn");
        cert.needs_review = false;
    }
    return cert;
}

}  // namespace vesko::runtime

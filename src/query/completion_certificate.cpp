#include "query/completion_certificate.hpp"

#include <utility>

#include "query/task_contract.hpp"
#include "base/text.hpp"

namespace vesko::runtime {

namespace {

using nlohmann::json;

// JSON text of a value, invalid UTF-8 in its strings replaced.
void append_dump(std::string& out, const json& value) {
    out += value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The text vesko::text::safe_json_dump(task_result_to_json(result), -1)
// gives, written member by member (in the object's key order) without first
// copying the result, its output above all, into a JSON tree. Throws what
// the writer throws.
void append_task_result(std::string& out, const vesko::contract::TaskResult& result) {
    out += R"({"acceptance":{"checks":[)";
    bool first = true;
    for (const vesko::contract::CriterionResult& check : result.acceptance.checks) {
        if (!first) out += ',';
        first = false;
        append_dump(out, vesko::contract::criterion_result_to_json(check));
    }
    out += R"(],"passed":)";
    out += result.acceptance.all_required_passed() ? "true" : "false";
    out += R"(},"accepted":)";
    out += result.accepted() ? "true" : "false";
    out += R"(,"children":[)";
    first = true;
    for (const vesko::contract::TaskResult& child : result.children) {
        if (!first) out += ',';
        first = false;
        append_task_result(out, child);
    }
    out += R"(],"error":)";
    append_dump(out, json(result.error));
    out += R"(,"ok":)";
    out += result.ok ? "true" : "false";
    out += R"(,"output":)";
    append_dump(out, result.output);
    out += R"(,"task_id":)";
    append_dump(out, json(result.task_id));
    out += '}';
}

std::string task_result_text(const vesko::contract::TaskResult& result) {
    try {
        std::string out;
        append_task_result(out, result);
        return out;
    } catch (...) {
        // The whole-tree writer gives the same text, or its error record.
        return vesko::text::safe_json_dump(vesko::contract::task_result_to_json(result), -1);
    }
}

}  // namespace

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
    cert.evidence.push_back(task_result_text(result));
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

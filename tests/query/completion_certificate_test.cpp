/*
 * Checks how completion certificates are built and judged. certify_execution turns a task envelope
 * and its TaskResult into a certificate: a required execution check comes first, then one check
 * per acceptance criterion. certify_self_turn records a single turn check. Each case reads
 * complete(), needs_review, verifier_signatures and has_failed_required_check(), and in every case
 * here these agree, so a certificate carries a signature exactly when it is complete. Further
 * tests pin the evidence string to the result's compact JSON, including results holding bytes that
 * are not UTF-8, and check the JSON that to_json writes.
 */
#include "query/completion_certificate.hpp"

#include <gtest/gtest.h>

#include "query/task_contract.hpp"
#include "base/text.hpp"

namespace vesko::runtime {
namespace {

using contract::CriterionResult;
using contract::TaskEnvelope;
using contract::TaskResult;

// Collects check names in certificate order, so one comparison covers both which checks exist and
// their order.
std::vector<std::string> check_names(const CompletionCertificate& c) {
    std::vector<std::string> names;
    for (const auto& check : c.checks) names.push_back(check.name);
    return names;
}

TEST(CertifyExecution, FollowsTheTaskResultsVerdict) {
    const TaskEnvelope envelope{"task-7", "write the report"};
    // Only ok is set. A child that did not succeed is enough to keep the parent from being
    // accepted, even though none of the parent's own checks fails.
    TaskResult failed_child;
    failed_child.ok = false;

    // One row per scenario. The first fields are inputs copied into the TaskResult; the rest are
    // the expected change summary, check names in order, incomplete items, complete() and
    // has_failed_required_check().
    struct Case {
        const char* name;
        bool ok;
        std::string error;
        std::vector<CriterionResult> criteria;
        std::vector<TaskResult> children;
        std::string change_summary;
        std::vector<std::string> checks;
        std::vector<std::string> incomplete;
        bool complete;
        bool failed_required;
    };
    // The summary is the error text for a failed task and a fixed sentence otherwise. Only a
    // failed required criterion lands in incomplete_items; a failed optional one leaves the
    // certificate complete, even beside a passing child.
    const Case cases[] = {
        {"success without criteria", true, "", {}, {}, "task execution completed", {"execution"}, {},
         true, false},
        {"failed task with an error", false, "tool crashed", {}, {}, "tool crashed", {"execution"}, {},
         false, true},
        {"required criterion failed", true, "", {{"has-title", false, true, "criterion not satisfied"}},
         {}, "task execution completed", {"execution", "has-title"}, {"has-title"}, false, true},
        {"optional criterion failed", true, "",
         {{"nice", false, false, "criterion not satisfied"}, {"must", true, true, "criterion satisfied"}},
         {TaskResult{"c", true, nullptr, "", {}, {}}}, "task execution completed",
         {"execution", "nice", "must"}, {}, true, false},
        // Every check of its own passes, yet a child failed: not accepted, so
        // the certificate stays unsigned and under review.
        {"child not accepted", true, "", {}, {failed_child}, "task execution completed", {"execution"},
         {}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TaskResult result;
        result.task_id = envelope.id;
        result.ok = c.ok;
        result.error = c.error;
        result.acceptance.checks = c.criteria;
        result.children = c.children;
        // An empty run id makes the certificate fall back to the envelope id, which is why run_id
        // is task-7 in every row.
        const CompletionCertificate cert = certify_execution(envelope, result, "");

        EXPECT_EQ(cert.goal, "write the report");
        EXPECT_EQ(cert.run_id, "task-7");
        EXPECT_EQ(cert.change_summary, c.change_summary);
        EXPECT_EQ(check_names(cert), c.checks);
        // Check zero is always the required execution check. Its evidence is a fixed success text,
        // or else the task's error, e.g. tool crashed.
        EXPECT_TRUE(cert.checks[0].required);
        EXPECT_EQ(cert.checks[0].passed, c.ok);
        EXPECT_EQ(cert.checks[0].evidence, c.ok ? "task returned success" : c.error);
        // Criteria follow the execution check one for one, so criterion i sits at index i + 1 with
        // its passed, required and evidence values kept.
        for (std::size_t i = 0; i < c.criteria.size(); ++i) {
            EXPECT_EQ(cert.checks[i + 1].passed, c.criteria[i].passed);
            EXPECT_EQ(cert.checks[i + 1].required, c.criteria[i].required);
            EXPECT_EQ(cert.checks[i + 1].evidence, c.criteria[i].evidence);
        }
        EXPECT_EQ(cert.incomplete_items, c.incomplete);
        EXPECT_EQ(cert.complete(), c.complete);
        // needs_review is the negation of complete() in every row, and only a complete certificate
        // carries the deterministic acceptance signature.
        EXPECT_EQ(cert.needs_review, !c.complete);
        EXPECT_EQ(cert.verifier_signatures,
                  c.complete ? std::vector<std::string>{"deterministic:acceptance"}
                             : std::vector<std::string>{});
        EXPECT_EQ(cert.has_failed_required_check(), c.failed_required);
        EXPECT_TRUE(cert.remaining_risks.empty());
        ASSERT_EQ(cert.evidence.size(), 1u);
        // The single evidence entry is the serialised result itself, so the certificate can be
        // compared against the exact result it was built from.
        EXPECT_EQ(cert.evidence[0], contract::task_result_to_json(result).dump());
    }
}

// A non-empty run id argument replaces the envelope id; an empty one keeps env-id.
TEST(CertifyExecution, GivenRunIdWinsOverTheEnvelopeId) {
    TaskResult ok;
    ok.ok = true;
    EXPECT_EQ(certify_execution({"env-id", "g"}, ok, "run-9").run_id, "run-9");
    EXPECT_EQ(certify_execution({"env-id", "g"}, ok, "").run_id, "env-id");
}

// A sub-agent's output with bytes that are not UTF-8 must not turn its
// completed, accepted result into an exception or an unverified certificate.
TEST(CertifyExecution, InvalidUtf8InTheResultStaysACompletedResult) {
    // Invalid bytes are placed in the task id, the text output, a criterion's name and evidence,
    // and the goal, so every string the certificate copies or serialises is exercised.
    TaskResult result;
    result.task_id = "t\xC3";
    result.ok = true;
    result.output = std::string("partial \xFF\xFE output \xE2\x82");
    result.acceptance.checks = {{"crit\xC0", true, true, "saw \xFF"}};

    CompletionCertificate cert;
    // Building must not throw, and the one passing required criterion still makes the certificate
    // complete.
    ASSERT_NO_THROW(cert = certify_execution({"t", "goal \xF5"}, result, ""));
    EXPECT_TRUE(cert.complete());
    ASSERT_EQ(cert.evidence.size(), 1u);
    EXPECT_TRUE(text::is_valid_utf8(cert.evidence[0]));
    // Each of the two bad bytes in the output is replaced by the same three-byte sequence, and the
    // text around them is kept, so the output is repaired rather than dropped.
    EXPECT_NE(cert.evidence[0].find("partial \xEF\xBF\xBD\xEF\xBF\xBD output"), std::string::npos);
    const nlohmann::json parsed = nlohmann::json::parse(cert.evidence[0]);
    EXPECT_TRUE(parsed["accepted"].get<bool>());

    // The written certificate serialises strictly, too.
    std::string written;
    // to_json must also dump without throwing and yield valid UTF-8, and its complete field
    // reports the same verdict as complete().
    ASSERT_NO_THROW(written = cert.to_json().dump());
    EXPECT_TRUE(text::is_valid_utf8(written));
    EXPECT_TRUE(cert.to_json()["complete"].get<bool>());
}

// The evidence is the task result's compact JSON, byte for byte what the
// whole-tree writer makes of task_result_to_json, for any content.
TEST(CertifyExecution, EvidenceIsTheResultsCompactJson) {
    // One result mixes a failed status, invalid bytes in the id, error and criterion name, and
    // JSON output with huge and fractional numbers, a null, a control character, a newline and
    // quotes.
    TaskResult nested;
    nested.task_id = "child \xC3";
    nested.ok = false;
    nested.error = "bad \xFF byte";
    nested.output = nlohmann::json::parse(R"({"z":[1,2.5,-3e40,null],"a":{"\u00e9":"\u0001\n\"q\""}})");
    nested.acceptance.checks = {{"c\xC0", false, true, "saw \xFF"}, {"opt", true, false, ""}};
    // grand holds the same result and a default one as children. Placed under the root case, it
    // gives a tree three levels deep.
    TaskResult grand = nested;
    grand.children = {nested, TaskResult{}};

    struct Case {
        const char* name;
        TaskResult result;
    };
    const Case cases[] = {
        {"empty", TaskResult{}},
        {"accepted with a text output", TaskResult{"t", true, "done \xE2\x82", "", {}, {}}},
        {"numbers, escapes and invalid UTF-8 everywhere", nested},
        {"children of children", TaskResult{"root", true, 1.0 / 3.0, "", {}, {grand, nested}}},
        {"array output", TaskResult{"t", true, nlohmann::json::array({true, "x", nlohmann::json::object()}), "",
                                    {{{"k", true, true, "e"}}}, {}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CompletionCertificate cert = certify_execution({"t", "goal"}, c.result, "");
        ASSERT_EQ(cert.evidence.size(), 1u);
        // For every case the evidence must equal the safe dump at indent -1, the same compact form
        // the first test compares against plain dump().
        EXPECT_EQ(cert.evidence[0], text::safe_json_dump(contract::task_result_to_json(c.result), -1));
    }
}

// The four rows cover every pair of passed and verified. Only both true completes and signs. A
// failed turn counts as a failed required check whether verified or not, while an unverified pass
// only waits for review.
TEST(CertifySelfTurn, SignsOnlyAPassedAndVerifiedTurn) {
    struct Case {
        bool passed;
        bool verified;
        bool complete;
        bool failed_required;
    };
    const Case cases[] = {
        {true, true, true, false},
        {true, false, false, false},
        {false, true, false, true},
        {false, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "passed=" << c.passed << " verified=" << c.verified);
        // The empty goal is kept as given, and the summary text becomes the evidence of the single
        // check.
        const CompletionCertificate cert = certify_self_turn("", "run-1", "cli turn", c.passed, c.verified);
        EXPECT_EQ(cert.goal, "");
        EXPECT_EQ(cert.run_id, "run-1");
        ASSERT_EQ(cert.checks.size(), 1u);
        EXPECT_EQ(cert.checks[0].name, "turn");
        EXPECT_EQ(cert.checks[0].passed, c.passed);
        EXPECT_TRUE(cert.checks[0].required);
        EXPECT_EQ(cert.checks[0].evidence, "cli turn");
        EXPECT_EQ(cert.complete(), c.complete);
        EXPECT_EQ(cert.needs_review, !c.complete);
        EXPECT_EQ(cert.verifier_signatures.size(), c.complete ? 1u : 0u);
        EXPECT_EQ(cert.has_failed_required_check(), c.failed_required);
    }
}

TEST(CompletionCertificate, CompleteNeedsEveryCondition) {
    // Builds a certificate that meets every condition while having a failing optional check, so
    // each copy below breaks exactly one condition.
    auto signed_cert = [] {
        CompletionCertificate c;
        c.needs_review = false;
        c.verifier_signatures = {"someone"};
        c.checks = {{"opt", false, false, ""}, {"req", true, true, ""}};
        return c;
    };
    EXPECT_TRUE(signed_cert().complete());  // an optional failed check never matters
    auto review = signed_cert();
    review.needs_review = true;
    auto unsigned_cert = signed_cert();
    unsigned_cert.verifier_signatures.clear();
    auto incomplete = signed_cert();
    incomplete.incomplete_items = {"x"};
    auto failed = signed_cert();
    failed.checks[1].passed = false;
    // Pending review, a missing signature, an incomplete item or a failed required check each make
    // complete() false on their own.
    for (const auto* c : {&review, &unsigned_cert, &incomplete, &failed}) EXPECT_FALSE(c->complete());
}

TEST(CompletionCertificate, DefaultWritesEmptyUnverifiedRecord) {
    // A default certificate serialises with empty fields, needs_review true and complete false, so
    // an untouched record never reads as finished.
    EXPECT_EQ(CompletionCertificate{}.to_json(),
              nlohmann::json::parse(R"({"goal":"","run_id":"","change_summary":"","checks":[],
                  "evidence":[],"remaining_risks":[],"incomplete_items":[],"verifier_signatures":[],
                  "needs_review":true,"complete":false})"));
    // A passed and verified self turn writes its one check and the self:turn signature, and
    // reports itself complete.
    const nlohmann::json j = certify_self_turn("g", "r", "s", true, true).to_json();
    EXPECT_EQ(j["checks"], nlohmann::json::parse(
                               R"([{"name":"turn","passed":true,"required":true,"evidence":"s"}])"));
    EXPECT_EQ(j["verifier_signatures"], nlohmann::json::parse(R"(["self:turn"])"));
    EXPECT_TRUE(j["complete"].get<bool>());
}

}  // namespace
}  // namespace vesko::runtime

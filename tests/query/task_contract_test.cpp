#include "query/task_contract.hpp"

#include <gtest/gtest.h>

namespace vesko::contract {
namespace {

TaskResult result_of(bool ok, std::vector<CriterionResult> checks = {},
                     std::vector<TaskResult> children = {}) {
    TaskResult r;
    r.task_id = "t";
    r.ok = ok;
    r.acceptance.checks = std::move(checks);
    r.children = std::move(children);
    return r;
}

TEST(TaskResult, AcceptedNeedsSuccessRequiredCriteriaAndEveryDescendant) {
    const CriterionResult required_failed{"r", false, true, "criterion not satisfied"};
    const CriterionResult optional_failed{"o", false, false, "criterion not satisfied"};
    const CriterionResult required_passed{"p", true, true, "criterion satisfied"};
    struct Case {
        const char* name;
        TaskResult result;
        bool accepted;
    };
    const Case cases[] = {
        {"ok without criteria", result_of(true), true},
        {"not ok", result_of(false), false},
        {"required criterion failed", result_of(true, {required_passed, required_failed}), false},
        {"only an optional criterion failed", result_of(true, {optional_failed, required_passed}), true},
        {"accepted children", result_of(true, {}, {result_of(true), result_of(true)}), true},
        {"grandchild not ok",
         result_of(true, {}, {result_of(true), result_of(true, {}, {result_of(false)})}), false},
        {"grandchild with a failed required criterion",
         result_of(true, {}, {result_of(true, {}, {result_of(true, {required_failed})})}), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.result.accepted(), c.accepted);
    }
}

TEST(TaskResult, WrittenFormHasEveryMemberInKeyOrder) {
    TaskResult child = result_of(false);
    child.task_id = "child";
    child.error = "boom";
    TaskResult r = result_of(true, {{"c1", true, false, "criterion satisfied"}}, {child});
    r.output = "final text";

    const nlohmann::json j = task_result_to_json(r);
    EXPECT_EQ(j.dump(),
              R"({"acceptance":{"checks":[{"evidence":"criterion satisfied","id":"c1","passed":true,)"
              R"("required":false}],"passed":true},"accepted":false,"children":[{"acceptance":)"
              R"({"checks":[],"passed":true},"accepted":false,"children":[],"error":"boom",)"
              R"("ok":false,"output":null,"task_id":"child"}],"error":"","ok":true,)"
              R"("output":"final text","task_id":"t"})");
}

}  // namespace
}  // namespace vesko::contract

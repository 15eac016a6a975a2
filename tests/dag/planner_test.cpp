// The planner: reading the plan out of a reply, its defaults and validation,
// and run_planner's attempts against the scripted model server (retry with
// the validation message on the same thread, escalation to the strong model,
// a failed turn, and model-written store keys removed).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "dag/planner.hpp"
#include "host_for_server.hpp"
#include "model_server.hpp"

namespace {

namespace vt = vesko::testing;
using nlohmann::json;
using vesko::dag::extract_json_object;
using vesko::dag::validate_plan;

// Tests the planner. extract_json_object pulls the first JSON object out of reply text,
// validate_plan reports the first broken rule, and fill_plan_defaults fills missing fields.
// find_unadvertised_tool checks tool nodes against advertised names, and run_planner runs turns
// against the scripted model server. The run tests check that an invalid plan goes back with its
// validation message on the same conversation, that a low-confidence plan is replanned on the
// strong model, that a failed turn stops planning, and that store keys written by the model are
// removed. The helper builds a plan with a title, the given confidence, needs_review false and the
// given nodes.
json plan_with(json nodes, double confidence = 0.9) {
    return json{{"title", "t"}, {"confidence", confidence}, {"needs_review", false}, {"nodes", std::move(nodes)}};
}

// Wraps a plan as the reply text the scripted server sends back.
json reply(const json& plan) { return json{{"text", plan.dump()}}; }

TEST(PlanExtraction, ReadsTheFirstObjectOrSaysWhyNot) {
    struct Case {
        const char* name;
        std::string reply;
        json expected;  // null: extraction fails
        std::string error;
    };
    // Quotes and escapes are tracked, so braces inside strings do not count, and an unclosed
    // string leaves the braces unbalanced.
    const std::vector<Case> cases = {
        {"fenced after prose", "Here it is:\n```json\n{\"a\": 1}\n```\nthanks", json{{"a", 1}}, ""},
        {"bare between prose", "plan: {\"a\": {\"b\": 2}} done", json{{"a", {{"b", 2}}}}, ""},
        {"first of two", "{\"a\": 1} {\"b\": 2}", json{{"a", 1}}, ""},
        {"braces inside strings", "{\"a\": \"}{\\\"\"}", json{{"a", "}{\""}}, ""},
        {"unclosed string", "{\"a\": \"never closed", nullptr, "unbalanced JSON braces in reply"},
        {"unquoted key", "{a: 1}", nullptr, "reply is not valid JSON"},
        {"prose only", "I cannot plan this.", nullptr, "no JSON object in reply"},
    };
    for (const Case& c : cases) {
        // Preset, so the test sees success clear the error and failure overwrite it.
        std::string error = "stale";
        const json got = extract_json_object(c.reply, &error);
        if (c.expected.is_null()) {
            // Failure returns a discarded json value rather than null.
            EXPECT_TRUE(got.is_discarded()) << c.name;
            EXPECT_EQ(error, c.error) << c.name;
        } else {
            EXPECT_EQ(got, c.expected) << c.name;
            EXPECT_TRUE(error.empty()) << c.name;
        }
    }
}

TEST(PlanValidation, FirstBrokenRuleWins) {
    const json one = json::array({{{"id", "a"}, {"prompt", "p"}}});
    struct Case {
        const char* name;
        json plan;
        std::string error;
    };
    // validate_plan returns the message of the first broken rule, or an empty string when the plan
    // passes.
    std::vector<Case> cases = {
        {"valid", plan_with(one), ""},
        {"integer confidence", plan_with(one, 1), ""},
        {"not an object", json::array(), "plan must be a JSON object"},
        {"confidence too high", plan_with(one, 1.5), "confidence must be between 0 and 1"},
        {"no nodes", plan_with(json::array()), "plan has no nodes"},
        {"missing nodes", json{{"title", "t"}}, "dag spec missing 'nodes' array"},
        {"cycle", plan_with(json::array({{{"id", "a"}, {"depends_on", {"b"}}}, {{"id", "b"}, {"depends_on", {"a"}}}})),
         "cycle detected in DAG"},
        {"unknown dependency", plan_with(json::array({{{"id", "a"}, {"depends_on", {"x"}}}})),
         "node 'a' depends on unknown node 'x'"},
    };
    // These cases copy a valid plan and break one field, so only that rule can fire.
    json bad_title = plan_with(one);
    bad_title["title"] = 3;
    cases.push_back({"title not a string", bad_title, "title must be a string"});
    json bad_risks = plan_with(one);
    bad_risks["risks"] = json::array({"ok", 2});
    cases.push_back({"risk entry not a string", bad_risks, "risks entries must be strings"});
    json bad_review = plan_with(one);
    bad_review["needs_review"] = "yes";
    cases.push_back({"needs_review text", bad_review, "needs_review must be boolean"});
    json bad_confidence = plan_with(one);
    bad_confidence["confidence"] = "high";
    cases.push_back({"confidence text", bad_confidence, "confidence must be a number"});
    for (const Case& c : cases) EXPECT_EQ(validate_plan(c.plan), c.error) << c.name;
}

TEST(PlanDefaults, FilledOnlyWhereMissing) {
    json plan = {{"confidence", 0.6},
                 {"nodes",
                  {{{"id", "fetch"}, {"prompt", "get it"}, {"milestone", "file exists"}},
                   {{"id", "t"}, {"kind", "tool"}, {"tool", "bash"}, {"label", "kept"}}}}};
    vesko::dag::fill_plan_defaults(plan);
    // title, needs_review and evidence were missing and are filled; the given confidence 0.6 is
    // kept.
    EXPECT_EQ(plan["title"], "Execution plan");
    EXPECT_EQ(plan["needs_review"], false) << "0.6 is not below the review threshold";
    EXPECT_EQ(plan["evidence"], json::array());
    // A missing label falls back to the id, description to the prompt, verification to the
    // milestone.
    EXPECT_EQ(plan["nodes"][0]["label"], "fetch");
    EXPECT_EQ(plan["nodes"][0]["description"], "get it");
    EXPECT_EQ(plan["nodes"][0]["verification"], "file exists");
    EXPECT_EQ(plan["nodes"][1]["label"], "kept");
    // A tool node without a prompt gets the tool name as description; its own label stays.
    EXPECT_EQ(plan["nodes"][1]["description"], "bash");

    json bare = {{"nodes", json::array()}};
    vesko::dag::fill_plan_defaults(bare);
    // Without a confidence, 0.5 is filled and needs_review comes out true; 0.6 gave false, so the
    // cutoff lies above 0.5 and at most 0.6.
    EXPECT_EQ(bare["confidence"], 0.5);
    EXPECT_EQ(bare["needs_review"], true);
}

TEST(PlanTools, ToolNodesMustNameAdvertisedTools) {
    const json plan = plan_with(json::array({{{"id", "a"}, {"kind", "tool"}, {"tool", "Read"}},
                                             {{"id", "b"}, {"kind", "tool"}, {"tool", "rm_rf"}}}));
    // The first tool node naming a tool outside the list is reported.
    EXPECT_EQ(vesko::dag::find_unadvertised_tool({"Read", "Grep"}, plan), "unknown tool 'rm_rf' (not an advertised tool)");
    EXPECT_EQ(vesko::dag::find_unadvertised_tool({}, plan), "") << "nothing advertised, nothing checked";
}

class Planner : public ::testing::Test {
protected:
    vt::ScriptedModelServer server{json{{"replies", json::array()}}};
    void SetUp() override { server.start(); }
    // Replaces the whole reply list; the server answers with the replies in order.
    void script(json replies) { server.set_script(json{{"replies", std::move(replies)}}); }
};

TEST_F(Planner, AnInvalidReplyIsSentBackOnTheSameThreadWithItsMessage) {
    const json cyclic = plan_with(json::array({{{"id", "a"}, {"depends_on", {"b"}}}, {{"id", "b"}, {"depends_on", {"a"}}}}));
    const json good = plan_with(json::array({{{"id", "a"}, {"prompt", "do a"}}}));
    // The first reply is cyclic and fails validation; the second is valid.
    script(json::array({reply(cyclic), reply(good)}));
    auto host = vt::host_for(server, "planner");
    // The advertised tool names are read from these schemas.
    host.tool_schemas = {json{{"name", "Read"}, {"description", "reads"}, {"input_schema", {{"type", "object"}}}}.dump()};
    host.system_prompt = "project rules";
    // With 2 the planner may take the two turns this test needs; the other tests show 0 and -1
    // allowing only one.
    const auto result = vesko::dag::run_planner("ship it", host, {}, 2);
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.turns, 2);
    // The accepted plan has its defaults filled, so the label is taken from id a.
    EXPECT_EQ(result.plan["nodes"][0]["label"], "a");
    ASSERT_EQ(server.request_count(), 2u);
    const json first = server.requests()[0].json();
    EXPECT_EQ(vt::last_user_text(first), "GOAL:\nship it");
    const std::string system = vt::system_text(first);
    // The system prompt starts with the planner instructions, then lists the advertised tools,
    // then the host's own system prompt.
    EXPECT_EQ(system.rfind(vesko::dag::planner_instructions(), 0), 0u) << system.substr(0, 80);
    EXPECT_NE(system.find("Available tools (use ONLY these names for tool nodes): Read.\n\nproject rules"),
              std::string::npos);
    const json second = server.requests()[1].json();
    // The retry carries the validation message of the rejected plan.
    EXPECT_EQ(vt::last_user_text(second), vesko::dag::build_plan_retry_prompt("cycle detected in DAG"));
    EXPECT_NE(second.dump().find("GOAL:\\nship it"), std::string::npos) << "the conversation goes on";
}

TEST_F(Planner, AttemptsAreBoundedAndAFailedTurnEndsPlanning) {
    script(json::array({{{"text", "no plan here"}}, {{"text", "still none"}}}));
    // -1 still allows one turn, though two replies are scripted.
    auto once = vesko::dag::run_planner("g", vt::host_for(server, "bounded"), {}, -1);
    EXPECT_FALSE(once.ok);
    EXPECT_EQ(once.turns, 1);
    EXPECT_EQ(once.error, "planner could not produce a valid plan: no JSON object in reply");

    // A 400 ends planning after one request even though a second turn is allowed.
    script(json::array({{{"status", 400}, {"error", {{"message", "bad request"}}}}, {{"text", "unused"}}}));
    server.clear_requests();
    auto failed = vesko::dag::run_planner("g", vt::host_for(server, "failing"), {}, 2);
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.turns, 1);
    EXPECT_FALSE(failed.error.empty());
    EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(Planner, ALowConfidencePlanIsPlannedAgainWithTheStrongModel) {
    // Confidence 0.3, with a strong model set, makes the planner plan again.
    const json unsure = plan_with(json::array({{{"id", "a"}, {"prompt", "guess"}}}), 0.3);
    const json sure = plan_with(json::array({{{"id", "b"}, {"prompt", "know"}}}), 0.9);
    script(json::array({reply(unsure), reply(sure)}));
    auto host = vt::host_for(server, "escalate");
    host.strong_model = "strong-model";
    const auto result = vesko::dag::run_planner("g", host, {}, 2);
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.plan["nodes"][0]["id"], "b");
    EXPECT_FALSE(result.needs_review);
    ASSERT_EQ(server.request_count(), 2u);
    EXPECT_EQ(server.requests()[0].json()["model"], "scripted-model");
    // The second turn switches model and notes the escalation in the user message.
    EXPECT_EQ(server.requests()[1].json()["model"], "strong-model");
    EXPECT_NE(vt::last_user_text(server.requests()[1].json()).find("[Escalation: replan with stronger model"),
              std::string::npos);

    // On the last allowed attempt the first plan stands, with the reason.
    script(json::array({reply(unsure)}));
    // With no turn left the low-confidence plan is returned: ok, with needs_review set and the
    // reason in error.
    const auto last = vesko::dag::run_planner("g", host, {}, 0);
    EXPECT_TRUE(last.ok);
    EXPECT_TRUE(last.needs_review);
    EXPECT_EQ(last.plan["nodes"][0]["id"], "a");
    EXPECT_EQ(last.error, "planner could not produce a valid plan: low confidence \u2014 escalated to strong model");
}

TEST_F(Planner, AModelWrittenPlanNeverNamesAResultStore) {
    json plan = plan_with(json::array({{{"id", "a"}, {"prompt", "p"}}}));
    // Keys naming a result store or run, plus a deadline, written into the model's plan.
    plan["checkpoint_db"] = "/etc/somewhere";
    plan["run_id"] = "x";
    plan["resume"] = true;
    plan["deadline_ms"] = 5000;
    script(json::array({reply(plan)}));
    const auto result = vesko::dag::run_planner("g", vt::host_for(server, "store-keys"), {}, 0);
    ASSERT_TRUE(result.ok) << result.error;
    // The store, run id and resume keys are removed; the deadline stays.
    EXPECT_FALSE(result.plan.contains("checkpoint_db"));
    EXPECT_FALSE(result.plan.contains("run_id"));
    EXPECT_FALSE(result.plan.contains("resume"));
    EXPECT_EQ(result.plan["deadline_ms"], 5000) << "a deadline only narrows the run";
}

}  // namespace

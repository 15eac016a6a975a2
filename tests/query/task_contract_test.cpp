/*
 * Tests the task contract from several sides: whether a tree of task results counts as accepted,
 * the exact JSON form of a result, and the exact message the envelope parser gives for each bad
 * input. It also covers the defaults the parser fills in, how capability rules match tool names
 * and paths, and how delegation narrows a parent envelope into a child. The last test writes a
 * schema and sample envelopes to a temporary folder and runs a Python jsonschema check on them, so
 * it needs python3 with jsonschema installed.
 */
#include "query/task_contract.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace vesko::contract {
namespace {

// Builds a result whose id is always "t"; the checks and children are moved in, so calls can nest
// to build trees several levels deep.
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
    // The positional order is id, passed, required, evidence, as the JSON test below confirms:
    // {"c1", true, false, ...} is written as passed true, required false.
    const CriterionResult required_failed{"r", false, true, "criterion not satisfied"};
    const CriterionResult optional_failed{"o", false, false, "criterion not satisfied"};
    const CriterionResult required_passed{"p", true, true, "criterion satisfied"};
    struct Case {
        const char* name;
        TaskResult result;
        bool accepted;
    };
    // Acceptance needs ok, every required criterion passed, and the same for every descendant at
    // any depth. A failed optional criterion alone does not block it.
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
    // The child fails, so the parent is written with accepted false even though its own ok is true
    // and its one optional check passed.
    TaskResult r = result_of(true, {{"c1", true, false, "criterion satisfied"}}, {child});
    r.output = "final text";

    const nlohmann::json j = task_result_to_json(r);
    // Keys come out sorted alphabetically at every level. The child's output was never set and is
    // written as null, while an empty error string stays "".
    EXPECT_EQ(j.dump(),
              R"({"acceptance":{"checks":[{"evidence":"criterion satisfied","id":"c1","passed":true,)"
              R"("required":false}],"passed":true},"accepted":false,"children":[{"acceptance":)"
              R"({"checks":[],"passed":true},"accepted":false,"children":[],"error":"boom",)"
              R"("ok":false,"output":null,"task_id":"child"}],"error":"","ok":true,)"
              R"("output":"final text","task_id":"t"})");
}

}  // namespace
}  // namespace vesko::contract

namespace vesko::contract {
namespace {

using json = nlohmann::json;

// Each case must return nullopt and put exactly one message in error. Depth is accepted only from
// 0 to 64, so -1 and 65 are refused, and 1.0 is refused as a type error even though its value is
// whole. Kind and source names are case-sensitive. The last case shows budget is checked before
// acceptance.
TEST(TaskEnvelope, ParserRefusesBadInputWithTheFirstProblemsMessage) {
    struct Case {
        const char* name;
        json value;
        const char* message;
    };
    const Case cases[] = {
        {"not an object", json::array(), "task envelope must be an object"},
        {"numeric id", {{"id", 1}, {"goal", "g"}}, "task id/goal/depth has invalid type"},
        {"float depth", {{"id", "a"}, {"goal", "g"}, {"depth", 1.0}}, "task id/goal/depth has invalid type"},
        {"empty id", {{"id", ""}, {"goal", "g"}}, "task id is required"},
        {"missing goal", {{"id", "a"}}, "task goal is required"},
        {"negative depth", {{"id", "a"}, {"goal", "g"}, {"depth", -1}}, "task depth exceeds capabilities"},
        {"depth 65", {{"id", "a"}, {"goal", "g"}, {"depth", 65}}, "task depth exceeds capabilities"},
        {"tools as a string", {{"id", "a"}, {"goal", "g"}, {"capabilities", {{"tools", "x"}}}},
         "capability lists must contain strings"},
        {"capabilities null", {{"id", "a"}, {"goal", "g"}, {"capabilities", nullptr}}, "capabilities must be an object"},
        {"max_depth 2.5", {{"id", "a"}, {"goal", "g"}, {"capabilities", {{"max_depth", 2.5}}}},
         "invalid capability field type"},
        {"max_depth -1", {{"id", "a"}, {"goal", "g"}, {"capabilities", {{"max_depth", -1}}}},
         "max_depth must be non-negative"},
        {"string token limit", {{"id", "a"}, {"goal", "g"}, {"budget", {{"token_limit", "9"}}}},
         "budget.token_limit must be an integer"},
        {"negative cost", {{"id", "a"}, {"goal", "g"}, {"budget", {{"cost_micros_limit", -1}}}},
         "budget values must be non-negative"},
        {"budget array", {{"id", "a"}, {"goal", "g"}, {"budget", json::array()}}, "budget must be an object"},
        {"acceptance object", {{"id", "a"}, {"goal", "g"}, {"acceptance", json::object()}}, "acceptance must be an array"},
        {"acceptance string entry", {{"id", "a"}, {"goal", "g"}, {"acceptance", {"x"}}}, "acceptance entries must be objects"},
        {"required as string", {{"id", "a"}, {"goal", "g"}, {"acceptance", {{{"id", "c"}, {"required", "yes"}}}}},
         "acceptance entry has invalid field type"},
        {"duplicate criterion", {{"id", "a"}, {"goal", "g"}, {"acceptance", {{{"id", "c"}}, {{"id", "c"}}}}},
         "duplicate acceptance criterion id: c"},
        {"capitalised kind", {{"id", "a"}, {"goal", "g"}, {"acceptance", {{{"id", "c"}, {"kind", "Contains"}}}}},
         "unknown acceptance kind: Contains"},
        {"capitalised source", {{"id", "a"}, {"goal", "g"}, {"acceptance", {{{"id", "c"}, {"source", "Chat"}}}}},
         "unknown acceptance source: Chat"},
        {"bad budget before bad acceptance",
         {{"id", "a"}, {"goal", "g"}, {"budget", json::array()}, {"acceptance", json::object()}},
         "budget must be an object"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starting error at "stale" shows that the parser overwrites it instead of appending to
        // it.
        std::string error = "stale";
        EXPECT_FALSE(parse_task_envelope(c.value, &error).has_value());
        EXPECT_EQ(error, c.message);
    }
}

TEST(TaskEnvelope, DefaultsAndWrittenFormRoundTrip) {
    std::string error = "stale";
    // Only id and goal are given, so every other field comes from the parser's defaults.
    const auto env = parse_task_envelope(json{{"id", "t"}, {"goal", "g"}}, &error);
    ASSERT_TRUE(env);
    // On success the error is cleared to "", not left unchanged.
    EXPECT_EQ(error, "");
    EXPECT_EQ(env->input, json::object());
    EXPECT_EQ(env->capabilities.tools, std::vector<std::string>{"*"});
    EXPECT_EQ(env->capabilities.max_depth, 64);
    const json written = envelope_to_json(*env);
    // The writer emits every capability and budget member (6 and 3) and an empty acceptance array,
    // even when the input omitted them.
    EXPECT_EQ(written["capabilities"].size(), 6u);
    EXPECT_EQ(written["budget"].size(), 3u);
    EXPECT_EQ(written["acceptance"], json::array());

    // An explicit null input stays null instead of becoming {}, an empty tools list stays empty
    // and grants no tools, and the omitted paths default to "*".
    const json full{{"id", "t"},
                    {"goal", "g"},
                    {"input", nullptr},
                    {"depth", 2},
                    {"capabilities", {{"tools", json::array()}, {"network", false}, {"max_depth", 5}}},
                    {"budget", {{"token_limit", 100}, {"deadline_unix_ms", 7}}},
                    {"acceptance", {{{"id", "c1"}}, {{"id", "c2"}, {"kind", "pdf_pages_gte"}, {"expected", 2}}}}};
    const auto parsed = parse_task_envelope(full);
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(parsed->input.is_null());
    EXPECT_TRUE(parsed->capabilities.tools.empty());
    EXPECT_EQ(parsed->capabilities.paths, std::vector<std::string>{"*"});
    // An acceptance entry with no kind gets "execution_ok".
    EXPECT_EQ(parsed->acceptance[0].kind, "execution_ok");
    // Parsing what was written and writing it again gives the same JSON, so the writer's output is
    // valid parser input.
    const auto again = parse_task_envelope(envelope_to_json(*parsed));
    ASSERT_TRUE(again);
    EXPECT_EQ(envelope_to_json(*again), envelope_to_json(*parsed));
}

// Tool names match whole and case-sensitive, with no prefix match. A path is allowed when it is
// the folder itself or lies under it at a separator boundary, with backslashes counted as
// separators. "." and ".." are resolved before matching, so "src/../etc/passwd" is refused but
// "src/./lib/../a.c" is allowed.
TEST(Capabilities, ToolAndPathRulesMatchWholeNamesAndFolders) {
    Capabilities read_only;
    read_only.tools = {"Read"};
    EXPECT_TRUE(read_only.allows_tool("Read"));
    EXPECT_FALSE(read_only.allows_tool("read"));
    EXPECT_FALSE(read_only.allows_tool("ReadFile"));
    Capabilities none;
    none.tools = {};
    EXPECT_FALSE(none.allows_tool("Read"));

    Capabilities src;
    src.paths = {"src"};
    struct Case {
        const char* path;
        bool allowed;
    };
    const Case cases[] = {
        {"src", true},          {"src/lib/a.c", true}, {"src\\lib\\a.c", true}, {"srcx", false},
        {"lib/src", false},     {"src/../etc/passwd", false}, {"src/./lib/../a.c", true},
        {"../src/a.c", false},  {"/etc/passwd", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(src.allows_path(c.path), c.allowed);
    }
}

TEST(Capabilities, ResolvedPathsFollowLinksOutOfTheAllowedFolder) {
    // Putting the pid in the folder name keeps parallel test processes apart. The remove_all first
    // clears leftovers from an earlier run with the same pid.
    const auto root = std::filesystem::temp_directory_path() / ("caps-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root / "src");
    std::filesystem::create_directories(root / "secret");
    // The link sits inside src but points at secret, so "src/escape/key" looks allowed by its text
    // but resolves outside src.
    std::filesystem::create_directory_symlink(root / "secret", root / "src" / "escape");
    Capabilities caps;
    caps.paths = {"src"};
    // A file that does not exist yet is still allowed when its folder resolves inside src. An
    // absolute path under the root is judged like a relative one.
    EXPECT_TRUE(caps.allows_resolved_path(root, "src/new.txt"));
    EXPECT_TRUE(caps.allows_resolved_path(root, (root / "src" / "a").string()));
    EXPECT_FALSE(caps.allows_resolved_path(root, "src/escape/key"));
    // Unlike the lexical check, this one resolves against the real tree, so the link and the ".."
    // both lead to secret and are refused.
    EXPECT_FALSE(caps.allows_resolved_path(root, "src/../secret/key"));
    EXPECT_FALSE(caps.allows_resolved_path(root, (root / "secret" / "key").string()));
    std::filesystem::remove_all(root);
}

// Each step changes one field and checks that a child may keep or narrow the parent's authority
// but never widen it.
TEST(Delegation, ChildMayOnlyNarrowAndTakesTheTighterLimits) {
    TaskEnvelope parent;
    parent.id = "p";
    parent.goal = "g";
    TaskEnvelope child;
    child.id = "c";
    child.goal = "g";
    std::string error;

    parent.capabilities.tools = {"Read", "Write"};
    // A "*" tool list is wider than an explicit list, so it counts as widening.
    child.capabilities.tools = {"*"};
    EXPECT_FALSE(check_delegation(parent, child, &error));
    EXPECT_EQ(error, "child capabilities widen parent authority");
    child.capabilities.tools = {"Write"};
    EXPECT_TRUE(check_delegation(parent, child, &error));

    // The child still has its default network setting, so a parent without network refuses it
    // until the child also turns network off.
    parent.capabilities.network = false;
    EXPECT_FALSE(check_delegation(parent, child, &error));
    child.capabilities.network = false;
    EXPECT_TRUE(check_delegation(parent, child, &error));

    parent.capabilities.paths = {"src"};
    child.capabilities.paths = {"src/lib"};
    EXPECT_TRUE(check_delegation(parent, child, &error));
    // "src/../etc" resolves outside src, so it widens the parent's path rules.
    child.capabilities.paths = {"src/../etc"};
    EXPECT_FALSE(check_delegation(parent, child, &error));

    child.capabilities.paths = {"src"};
    // A parent at depth 64 would make the child 65, past the default max_depth of 64.
    parent.depth = 64;
    EXPECT_FALSE(check_delegation(parent, child, &error));
    EXPECT_EQ(error, "child exceeds delegation depth");
    parent.depth = 0;

    struct Limits {
        std::int64_t parent, child, expected;
    };
    // For token and cost limits, 0 means no limit. The delegated value is the smaller non-zero
    // limit, or 0 when both are 0; for example {1000, 5000} gives 1000 and {0, 500} gives 500. The
    // result's depth is the parent's depth plus one.
    for (const Limits l : {Limits{1000, 0, 1000}, Limits{1000, 5000, 1000}, Limits{1000, 500, 500},
                           Limits{0, 500, 500}, Limits{0, 0, 0}}) {
        // Budget fields in order are token_limit, cost_micros_limit, deadline_unix_ms.
        parent.budget = {l.parent, l.parent, 0};
        child.budget = {l.child, l.child, 0};
        const auto d = check_delegation(parent, child);
        ASSERT_TRUE(d);
        EXPECT_EQ(d->budget.token_limit, l.expected);
        EXPECT_EQ(d->budget.cost_micros_limit, l.expected);
        EXPECT_EQ(d->depth, 1);
    }
    // Deadlines follow the same rule: the earlier non-zero deadline wins, and 0 on one side takes
    // the other side's value.
    for (const Limits l : {Limits{0, 100, 100}, Limits{100, 0, 100}, Limits{100, 200, 100}, Limits{100, 50, 50}}) {
        parent.budget = {0, 0, l.parent};
        child.budget = {0, 0, l.child};
        EXPECT_EQ(check_delegation(parent, child)->budget.deadline_unix_ms, l.expected);
    }
}

// Every written envelope validates against the schema offered to the model,
// checked by an independent JSON Schema validator.
TEST(TaskEnvelope, WrittenEnvelopesValidateAgainstTheSchemaWithJsonschema) {
    const auto dir = std::filesystem::temp_directory_path() / ("schema-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    TaskEnvelope env;
    env.id = "t";
    env.goal = "write the report";
    env.capabilities.tools = {"read_file"};
    env.capabilities.paths = {"docs"};
    env.budget = {1000, 5, 1700000000000};
    env.acceptance.push_back({"c1", "contains", "", json("Summary"), true, ""});
    env.acceptance.push_back({"c2", "json_pointer_equals", "/a", json{{"x", 1}}, false, ""});
    // The second instance is a defaults-only envelope, so the schema must accept what the parser
    // fills in as well as a fully set envelope.
    const json instances = json::array({envelope_to_json(env), envelope_to_json(*parse_task_envelope(json{{"id", "a"}, {"goal", "b"}}))});
    {
        // Each temporary stream is closed at the end of its statement, so the files are complete
        // before Python reads them.
        std::ofstream(dir / "schema.json") << task_envelope_schema().dump();
        std::ofstream(dir / "instances.json") << instances.dump();
        // An empty id must be refused by the schema just as it is by the parser.
        std::ofstream(dir / "bad.json") << json{{"id", ""}, {"goal", "g"}}.dump();
    }
    const std::string script =
        "import json,sys,jsonschema\n"
        "d=sys.argv[1]\n"
        "s=json.load(open(d+'/schema.json'))\n"
        "jsonschema.Draft7Validator.check_schema(s)\n"
        "for i in json.load(open(d+'/instances.json')): jsonschema.validate(i,s)\n"
        "try:\n"
        "  jsonschema.validate(json.load(open(d+'/bad.json')),s); print('bad accepted')\n"
        "except jsonschema.ValidationError: print('ok')\n";
    {
        std::ofstream(dir / "check.py") << script;
    }
    // Adding 2>&1 sends Python's errors into the captured output, so a failing status also shows
    // the traceback.
    FILE* p = ::popen(("python3 " + (dir / "check.py").string() + " " + dir.string() + " 2>&1").c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[4096];
    std::string out;
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // The exit status is non-zero if the import fails, the schema is not valid Draft 7, or a good
    // instance fails validation.
    const int status = ::pclose(p);
    EXPECT_EQ(status, 0) << out;
    // The output is exactly "ok\n" only when the bad envelope was rejected. "bad accepted" means
    // the schema lets an empty id through.
    EXPECT_EQ(out, "ok\n") << "python3-jsonschema is needed for this test";
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vesko::contract

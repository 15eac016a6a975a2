// The DAG file format: every rule's message, first broken rule first, and
// what a valid node object turns into.
#include <gtest/gtest.h>

#include "dag/dag_file.hpp"

namespace {

using nlohmann::json;
using vesko::dag::parse_dag_spec;

// error starts as "unset", so a passing spec must clear it to "". concurrency is given an odd
// value that parsing may overwrite. Whenever an error is reported, no nodes may come back.
std::string error_of(const json& spec) {
    std::string error = "unset";
    std::int32_t concurrency = -7;
    auto nodes = parse_dag_spec(spec, &concurrency, &error);
    if (!error.empty()) {
        EXPECT_TRUE(nodes.empty()) << spec.dump();
    }
    return error;
}

// Wraps a single node in the minimal spec around it.
json one(json node) { return json{{"nodes", json::array({std::move(node)})}}; }

TEST(DagSpec, RulesAndMessages) {
    json many = json::array();
    // 1025 integers, one over the cap: if elements were checked first, the message would be "dag
    // nodes must be objects".
    for (int i = 0; i < 1025; ++i) many.push_back(42);  // refused by count before any element is looked at
    struct Case {
        const char* name;
        json spec;
        std::string expected;
    };
    // Several rows fix the order of checks: wrong string types are reported before wrong integer
    // types, and max_attempts before priority. 4294967297 is 2^32 + 1, which would be 1 if cut to
    // 32 bits, yet it is still rejected. An integral float such as 4.0 is not an integer.
    const std::vector<Case> cases = {
        {"not an object", json::array(), "dag spec must be a JSON object"},
        {"fractional concurrency", {{"max_concurrency", 4.0}, {"nodes", json::array()}},
         "max_concurrency must be an integer"},
        {"concurrency 0", {{"max_concurrency", 0}, {"nodes", json::array()}}, "max_concurrency must be between 1 and 256"},
        {"concurrency 257", {{"max_concurrency", 257}, {"nodes", json::array()}},
         "max_concurrency must be between 1 and 256"},
        {"huge concurrency does not wrap", {{"max_concurrency", 4294967297ull}, {"nodes", json::array()}},
         "max_concurrency must be between 1 and 256"},
        {"no nodes", json::object(), "dag spec missing 'nodes' array"},
        {"nodes not an array", {{"nodes", json::object()}}, "dag spec missing 'nodes' array"},
        {"1025 nodes", {{"nodes", many}}, "dag spec exceeds 1024 node cap"},
        {"element not an object", {{"nodes", {1}}}, "dag nodes must be objects"},
        {"numeric id", one({{"id", 3}}), "node field 'id' must be a string"},
        {"null prompt is present and wrong", one({{"id", "a"}, {"prompt", nullptr}}),
         "node field 'prompt' must be a string"},
        {"string checks before integer checks", one({{"priority", 1.5}, {"milestone", 1}}),
         "node field 'milestone' must be a string"},
        {"fractional priority", one({{"id", "a"}, {"priority", 1.5}}), "node field 'priority' must be an integer"},
        {"missing id", one({{"kind", "tool"}}), "a dag node has an empty 'id'"},
        {"capital kind", one({{"id", "a"}, {"kind", "Agent"}}), "node 'a' has invalid kind"},
        {"attempts 0 reported before priority", one({{"id", "a"}, {"max_attempts", 0}, {"priority", 5000}}),
         "node 'a' max_attempts must be between 1 and 16"},
        {"attempts 17", one({{"id", "a"}, {"max_attempts", 17}}), "node 'a' max_attempts must be between 1 and 16"},
        {"negative backoff", one({{"id", "a"}, {"retry_backoff_ms", -1}}), "node 'a' retry_backoff_ms out of range"},
        {"priority -1001", one({{"id", "a"}, {"priority", -1001}}), "node 'a' priority out of range"},
        {"estimate past a day", one({{"id", "a"}, {"estimated_ms", 86400001}}), "node 'a' estimated_ms out of range"},
        {"negative tokens", one({{"id", "a"}, {"token_budget", -1}}), "node 'a' has negative budget"},
        {"labels not an array", one({{"id", "a"}, {"required_labels", "gpu"}}), "required_labels must be an array"},
        {"label not a string", one({{"id", "a"}, {"required_labels", {1}}}), "required_labels entries must be strings"},
        {"depends_on entry", one({{"id", "a"}, {"depends_on", {"x", 2}}}), "depends_on entries must be strings"},
        {"envelope not an object", one({{"id", "a"}, {"task_envelope", "x"}}), "node 'a' task_envelope must be object"},
        {"misspelt args", one({{"id", "t"}, {"kind", "tool"}, {"tool", "read_file"}, {"input", {{"path", "x"}}}}),
         "node 't' has an unknown key 'input'"},
        {"unknown key without an id", one({{"promt", "x"}}), "a dag node has an unknown key 'promt'"},
        {"the planner's notes are known keys",
         one({{"id", "a"}, {"label", "l"}, {"description", "d"}, {"expected_output", "o"}, {"verification", "v"}}), ""},
        {"valid graph of one", one({{"id", "a"}}), ""},
        {"priority -1000 is fine", one({{"id", "a"}, {"priority", -1000}}), ""},
    };
    // Each row yields exactly one message, the first rule that the spec breaks.
    for (const Case& c : cases) EXPECT_EQ(error_of(c.spec), c.expected) << c.name;

    // A broken envelope reports the envelope parser's message under the node's id.
    const std::string bad = error_of(one({{"id", "a"}, {"acceptance", "nope"}}));
    // rfind with position 0 is a prefix test: the envelope's own message follows the node-id
    // prefix.
    EXPECT_EQ(bad.rfind("node 'a': ", 0), 0u) << bad;
}

TEST(DagSpec, ConcurrencyWrittenOnlyOnceAccepted) {
    std::int32_t concurrency = -1;
    std::string error;
    // max_concurrency 256 is stored, and then the node with a numeric id fails the parse.
    EXPECT_TRUE(parse_dag_spec({{"max_concurrency", 256}, {"nodes", {{{"id", 1}}}}}, &concurrency, &error).empty());
    // The value stays written even though the parse failed, because it was accepted before the
    // node was read.
    EXPECT_EQ(concurrency, 256);  // accepted before the node failed
    concurrency = -1;
    parse_dag_spec({{"max_concurrency", 300}, {"nodes", json::array()}}, &concurrency, &error);
    // An out-of-range value leaves the caller's variable untouched.
    EXPECT_EQ(concurrency, -1);
    EXPECT_TRUE(parse_dag_spec({{"nodes", json::array()}}, &concurrency, &error).empty());
    // Without max_concurrency the default 4 is written, and a successful parse clears the error.
    EXPECT_EQ(concurrency, 4);
    EXPECT_EQ(error, "");
}

TEST(DagSpec, FieldsDefaultsAndEnvelope) {
    // Unknown top-level keys such as title are ignored, and node-level label is a known
    // descriptive key.
    const json spec = {
        {"title", "ignored"},
        {"nodes",
         {{{"id", "fetch"}, {"prompt", "Download the data"}, {"engine", "deep"}, {"label", "ignored"}},
          {{"id", "t"}, {"kind", "tool"}, {"tool", "read"}, {"args", {{"path", "x"}}}, {"engine", "Deep"},
           {"depends_on", {"fetch", "fetch"}}},
          {{"id", "s"}, {"kind", "tool"}, {"args", "{ \"raw\" : 1 }"}},
          {{"id", "b"}, {"prompt", "check"}, {"budget", {{"token_limit", 10}}}, {"max_attempts", 3},
           {"retry_backoff_ms", 3600000}, {"estimated_ms", 86400000}, {"token_budget", 5}, {"time_budget_ms", 7},
           {"required_labels", {"gpu"}}, {"thread", "th"}, {"model_tier", "fast"}, {"milestone", "m"},
           {"sandbox_profile", "p"}, {"kind", "remote_agent"}},
          {{"id", "ids and cycles pass"}, {"depends_on", {"missing", "ids and cycles pass"}}}}},
    };
    std::string error = "x";
    // A null concurrency pointer is allowed.
    const auto nodes = parse_dag_spec(spec, nullptr, &error);
    ASSERT_EQ(error, "");
    ASSERT_EQ(nodes.size(), 5u);
    EXPECT_EQ(nodes[0].kind, "agent");
    // engine matches case-sensitively: "deep" sets deep to 1, while "Deep" on the next node leaves
    // it 0.
    EXPECT_EQ(nodes[0].deep, 1);
    // Nodes without args get the text "{}"; object args are dumped compactly, and string args are
    // kept verbatim.
    EXPECT_EQ(nodes[0].args, "{}");
    // fetch has no envelope-related key, so no envelope is built; b's budget key is enough to
    // build one.
    EXPECT_FALSE(nodes[0].task_envelope);
    EXPECT_EQ(nodes[1].deep, 0);
    EXPECT_EQ(nodes[1].args, R"({"path":"x"})");
    // Duplicate dependencies are kept as written.
    EXPECT_EQ(nodes[1].depends_on, (std::vector<std::string>{"fetch", "fetch"}));
    EXPECT_EQ(nodes[2].args, "{ \"raw\" : 1 }");
    const auto& b = nodes[3];
    EXPECT_EQ(b.kind, "remote_agent");
    EXPECT_EQ(b.max_attempts, 3);
    EXPECT_EQ(b.retry_backoff_ms, 3600000);
    EXPECT_EQ(b.estimated_ms, 86400000);
    EXPECT_EQ(b.token_budget, 5);
    EXPECT_EQ(b.time_budget_ms, 7);
    EXPECT_EQ(b.required_labels, std::vector<std::string>{"gpu"});
    EXPECT_EQ(b.thread + b.model_tier + b.milestone + b.sandbox_profile, "thfastmp");
    ASSERT_TRUE(b.task_envelope);
    EXPECT_EQ(b.task_envelope->id, "b");
    EXPECT_EQ(b.task_envelope->goal, "check");
    EXPECT_EQ(b.task_envelope->budget.token_limit, 10);
    // Missing ids and self-dependencies are not checked here: the node parses with both entries.
    EXPECT_EQ(nodes[4].depends_on.size(), 2u);

    // Both out-pointers null still returns the nodes.
    EXPECT_EQ(parse_dag_spec(spec).size(), 5u);
}

// Envelope goals come from the explicit goal, else the prompt, else the tool name, else the node
// id. A node-level budget replaces the envelope's budget.
TEST(DagSpec, EnvelopeGoalFallbacksAndOverrides) {
    const json spec = {{"nodes",
                        {{{"id", "a"}, {"kind", "tool"}, {"tool", "grep"}, {"capabilities", {{"network", false}}}},
                         {{"id", "b"}, {"task_envelope", {{"goal", "own"}, {"budget", {{"token_limit", 1}}}}},
                          {"budget", {{"token_limit", 2}}}},
                         {{"id", "c"}, {"task_envelope", json::object()}}}}};
    const auto nodes = parse_dag_spec(spec);
    ASSERT_EQ(nodes.size(), 3u);
    // Tool node a has no prompt, so the tool name becomes the goal; its capabilities key alone
    // produced the envelope.
    EXPECT_EQ(nodes[0].task_envelope->goal, "grep");
    EXPECT_FALSE(nodes[0].task_envelope->capabilities.network);
    EXPECT_EQ(nodes[1].task_envelope->goal, "own");
    EXPECT_EQ(nodes[1].task_envelope->budget.token_limit, 2);  // the node's key replaces the envelope's
    // An empty envelope with no prompt or tool falls back to the id.
    EXPECT_EQ(nodes[2].task_envelope->goal, "c");
}

// The digest is 16 characters, stable across parses and unaffected by descriptive keys. Each key
// that changes what the node does changes it.
TEST(DagSpec, DefinitionDigestFollowsWhatTheNodeDoes) {
    const json base = {{"id", "a"}, {"prompt", "p"}, {"depends_on", {"x"}}};
    const auto digest = [](const json& node) {
        auto nodes = parse_dag_spec({{"nodes", {node}}});
        EXPECT_EQ(nodes.size(), 1u);
        // A failed parse returns an empty digest, which the size check above flags.
        return nodes.empty() ? std::string() : vesko::dag::definition_digest(nodes[0]);
    };
    const std::string d0 = digest(base);
    EXPECT_EQ(d0.size(), 16u);
    EXPECT_EQ(d0, digest(base));
    json label = base;
    label["label"] = "descriptive keys do not count";
    EXPECT_EQ(d0, digest(label));
    for (const auto& [key, value] : std::vector<std::pair<std::string, json>>{
             {"prompt", "q"}, {"depends_on", json::array()}, {"kind", "tool"}, {"args", {{"k", 1}}},
             {"max_attempts", 2}, {"acceptance", json::array()}, {"engine", "deep"}}) {
        json changed = base;
        changed[key] = value;
        // Each listed key is changed on its own, so each one is shown to feed the digest.
        EXPECT_NE(d0, digest(changed)) << key;
    }
}

}  // namespace

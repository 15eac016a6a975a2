/*
 * Tests the cluster's JSON records: task specs, node and fleet specs with validation and capacity,
 * batch results, ${} variable expansion, credential application, and loading fleet, env and creds
 * files. Missing or wrongly typed numbers fall back to defaults and out-of-range ones saturate,
 * but a wrong type inside a string list or string map throws nlohmann type_error. Each fleet or
 * creds reader is checked by reading a value back, often through a JSON round trip.
 */
#include <gtest/gtest.h>

#include <map>

#include "cluster/records.hpp"
#include "temp_dir.hpp"

namespace vesko::cluster {
namespace {

TEST(ClusterTask, DefaultsAndRoundTrip) {
    TaskSpec t = task_from_json(Json{{"id", "a"}});
    EXPECT_EQ(t.kind, "tool");
    EXPECT_TRUE(t.payload.is_null());
    EXPECT_TRUE(t.required_labels.empty());
    EXPECT_EQ(t.cost, 1);
    EXPECT_EQ(t.max_attempts, 3);
    EXPECT_EQ(t.timeout_ms, 0);
    Json back = task_to_json(t);
    // All seven members are written even when they hold defaults, and dump sorts the keys.
    EXPECT_EQ(back.size(), 7u);
    EXPECT_EQ(back.dump(),
              R"({"cost":1,"id":"a","kind":"tool","max_attempts":3,"payload":null,"required_labels":[],"timeout_ms":0})");

    Json full = {{"id", "t9"}, {"kind", "shell"}, {"payload", {{"cmd", "echo hi"}}},
                 {"required_labels", {"gpu", "linux"}}, {"cost", 2}, {"max_attempts", 5}, {"timeout_ms", 1500}};
    EXPECT_EQ(task_to_json(task_from_json(full)), full);
}

// Cost and max_attempts below 1 are raised to 1. Floats and strings are ignored, keeping the
// default (unlike the job's num_reducers, which truncates). A negative timeout is kept, and values
// past int32 clamp to INT32_MAX or INT32_MIN.
TEST(ClusterTask, NumberReadingRules) {
    struct Row {
        const char* name;
        Json value;
        std::int32_t cost, max_attempts, timeout_ms;
    };
    const Row rows[] = {
        {"zero cost raised", {{"cost", 0}, {"max_attempts", 0}}, 1, 1, 0},
        {"negative cost raised", {{"cost", -4}}, 1, 3, 0},
        {"float ignored", {{"cost", 2.5}, {"timeout_ms", 9.0}}, 1, 3, 0},
        {"negative timeout kept", {{"timeout_ms", -7}}, 1, 3, -7},
        {"string ignored", {{"cost", "5"}}, 1, 3, 0},
        {"huge saturates", {{"cost", 1ull << 40}, {"timeout_ms", -(1ll << 40)}}, INT32_MAX, 3, INT32_MIN},
    };
    for (const auto& r : rows) {
        TaskSpec t = task_from_json(r.value);
        EXPECT_EQ(t.cost, r.cost) << r.name;
        EXPECT_EQ(t.max_attempts, r.max_attempts) << r.name;
        EXPECT_EQ(t.timeout_ms, r.timeout_ms) << r.name;
    }
    EXPECT_THROW(task_from_json(Json{{"required_labels", {"a", 1}}}), nlohmann::json::type_error);
    // A document that is not an object gives a default task with an empty id instead of throwing.
    EXPECT_EQ(task_from_json(Json::array()).id, "");
}

TEST(ClusterFleet, NodeReadingAndJson) {
    // An unknown transport name reads as local, and a max_parallel of 0 is raised to 1; when
    // absent it defaults to 4.
    NodeSpec n = node_from_json(Json{{"id", "n"}, {"transport", "carrier-pigeon"}, {"max_parallel", 0}});
    EXPECT_EQ(n.transport, TransportKind::local);
    EXPECT_EQ(n.max_parallel, 1);
    EXPECT_EQ(node_from_json(Json{{"id", "n"}}).max_parallel, 4);
    NodeSpec h = node_from_json(Json{{"id", "h"}, {"transport", "http"}, {"address", "http://127.0.0.1:1"},
                                     {"labels", {"x"}}, {"env", {{"K", "V"}}}, {"weight", 3}});
    Json j = h.to_json();
    EXPECT_EQ(j["transport"], "http");
    EXPECT_EQ(j["env"], (Json{{"K", "V"}}));
    EXPECT_EQ(j["weight"], 3);
    EXPECT_EQ(node_from_json(j).to_json(), j);
    // env values must be strings; a number throws.
    EXPECT_THROW(node_from_json(Json{{"env", {{"K", 1}}}}), nlohmann::json::type_error);
    // An out-of-range enum value is named "unknown".
    EXPECT_EQ(static_cast<std::string>(transport_kind_name(static_cast<TransportKind>(7))), "unknown");
    EXPECT_EQ(static_cast<std::string>(node_state_name(NodeState::unknown)), "unknown");
    EXPECT_EQ(static_cast<std::string>(node_state_name(NodeState::draining)), "draining");
}

// validate returns the first fault, going through the nodes in order; a node element that is not
// an object reads as a node with an empty id.
TEST(ClusterFleet, ValidationOrder) {
    struct Row {
        const char* name;
        Json fleet;
        std::string error;
    };
    const Row rows[] = {
        {"no nodes", {{"nodes", Json::array()}}, "fleet has no nodes"},
        {"nodes not array", {{"nodes", 3}}, "fleet has no nodes"},
        {"element not object", {{"nodes", {1}}}, "a node has an empty id"},
        {"first node's fault wins", {{"nodes", {{{"id", ""}}, {{"id", "b"}, {"transport", "ssh"}}}}},
         "a node has an empty id"},
        {"duplicate", {{"nodes", {{{"id", "a"}}, {{"id", "a"}}}}}, "duplicate node id: a"},
        {"ids are case sensitive", {{"nodes", {{{"id", "a"}}, {{"id", "A"}}}}}, ""},
        {"ssh without address", {{"nodes", {{{"id", "s"}, {"transport", "ssh"}}}}},
         "node s: non-local transport needs an address"},
        {"address as option", {{"nodes", {{{"id", "s"}, {"transport", "ssh"}, {"address", "-oProxyCommand=touch x"}}}}},
         "node s: address must not begin with '-'"},
    };
    for (const auto& r : rows) EXPECT_EQ(fleet_from_json(r.fleet).validate(), r.error) << r.name;

    FleetSpec built;
    built.nodes.push_back(NodeSpec{});
    built.nodes[0].id = "z";
    built.nodes[0].weight = 0;
    EXPECT_EQ(built.validate(), "node z: weight < 1");
}

// Capacity is the sum of max_parallel × weight: 4 × 2 + 3 × 1 = 11. A positive max_total_parallel
// below that caps it (6 gives 6), while 20, 0 and -3 leave 11.
TEST(ClusterFleet, TotalCapacityAndFind) {
    FleetSpec f = fleet_from_json(
        Json{{"nodes", {{{"id", "a"}, {"max_parallel", 4}, {"weight", 2}}, {{"id", "b"}, {"max_parallel", 3}}}}});
    for (auto [cap, want] : std::map<int, int>{{6, 6}, {20, 11}, {0, 11}, {-3, 11}}) {
        f.max_total_parallel = cap;
        EXPECT_EQ(f.total_capacity(), want) << cap;
    }
    EXPECT_EQ(f.find_node("b"), &f.nodes[1]);
    EXPECT_EQ(f.find_node("B"), nullptr);
    // Huge values from a fleet file saturate instead of wrapping negative.
    FleetSpec big = fleet_from_json(Json{{"nodes", {{{"id", "a"}, {"max_parallel", 2000000000}, {"weight", 2000000000}},
                                                    {{"id", "b"}, {"max_parallel", 2000000000}}}}});
    // 2e9 × 2e9 + 2e9 does not fit in int32, so the total saturates at INT32_MAX.
    EXPECT_EQ(big.total_capacity(), INT32_MAX);
    EXPECT_EQ(f.to_json()["nodes"].size(), 2u);
    EXPECT_EQ(fleet_from_json(f.to_json()).to_json(), f.to_json());
}

// An empty batch is all_ok; either a nonzero unschedulable or failed count clears it.
TEST(ClusterBatch, AllOk) {
    BatchResult b;
    Json j = b.to_json();
    EXPECT_TRUE(j["results"].is_array());
    EXPECT_TRUE(j["all_ok"].get<bool>());
    b.unschedulable = 1;
    EXPECT_FALSE(b.to_json()["all_ok"].get<bool>());
    b.unschedulable = 0;
    b.failed = 2;
    b.results.push_back(TaskResult{});
    j = b.to_json();
    EXPECT_FALSE(j["all_ok"].get<bool>());
    EXPECT_EQ(j["results"][0].dump(),
              R"({"attempts":0,"elapsed_ms":0,"error":"","node_id":"","ok":false,"output":null,"task_id":""})");
}

TEST(ClusterCreds, ExpandVars) {
    VarResolver r = [](const std::string& name) { return name.empty() ? std::string("<empty>") : "[" + name + "]"; };
    struct Row {
        const char* text;
        const char* want;
    };
    // An unclosed "${X" stays literal, and "$$" is not an escape: the first '$' stays and "${X}"
    // expands. The name runs to the first '}', so "${${X}}" looks up "${X" and keeps the trailing
    // '}'.
    const Row rows[] = {
        {"a${X}b", "a[X]b"},   {"a${X", "a${X"},     {"$${X}", "$[X]"},      {"${}", "<empty>"},
        {"${A}${B}", "[A][B]"}, {"plain", "plain"},   {"$", "$"},             {"${${X}}", "[${X]}"},
    };
    for (const auto& row : rows) EXPECT_EQ(expand_vars(row.text, r), row.want) << row.text;
    // With an empty resolver the text is returned unchanged.
    EXPECT_EQ(expand_vars("a${X}b", VarResolver{}), "a${X}b");
    // Replaced values are not scanned again.
    VarResolver self = [](const std::string&) { return std::string("${Y}"); };
    EXPECT_EQ(expand_vars("${X}", self), "${Y}");
}

// The node entry beats the label entry, which beats the default. Non-string env values such as
// SKIP are skipped, and only creds strings are expanded, never values already in the fleet.
TEST(ClusterCreds, PrecedenceAndChangeCount) {
    FleetSpec f = fleet_from_json(Json{{"nodes",
                                        {{{"id", "N"}, {"labels", {"L"}}},
                                         {{"id", "M"}, {"labels", {"L"}}},
                                         {{"id", "P"}, {"env", {{"V", "dflt"}}}},
                                         {{"id", "Q"}, {"env", {{"FILE", "${NOT_EXPANDED}"}}}}}}});
    Json creds = {{"worker_token", "tok-${SECRET}"},
                  {"default", {{"env", {{"V", "dflt"}, {"SKIP", 1}}}}},
                  {"labels", {{"L", {{"env", {{"V", "label"}}}}}}},
                  {"nodes", {{"N", {{"env", {{"V", "node-${SECRET}"}}}}}}}};
    VarResolver r = [](const std::string& name) { return name == "SECRET" ? std::string("s3") : std::string(); };
    CredsResult res = apply_creds(f, creds, r);
    EXPECT_EQ(res.error, "");
    EXPECT_EQ(res.worker_token, "tok-s3");
    EXPECT_EQ(f.nodes[0].env.at("V"), "node-s3");
    EXPECT_EQ(f.nodes[1].env.at("V"), "label");
    EXPECT_EQ(f.nodes[2].env.at("V"), "dflt");
    EXPECT_EQ(f.nodes[2].env.count("SKIP"), 0u);
    EXPECT_EQ(f.nodes[3].env.at("FILE"), "${NOT_EXPANDED}");
    // The default sets V on every node, so N, M and Q change while P does not: 3.
    EXPECT_EQ(res.nodes_changed, 3);  // P already held the default's value

    FleetSpec g = f;
    // Creds that are not an object give an error and leave the fleet exactly as it was.
    CredsResult bad = apply_creds(g, Json::array(), r);
    EXPECT_EQ(bad.error, "creds: not a JSON object");
    EXPECT_EQ(g.to_json(), f.to_json());
}

// Each failure has its own message: unreadable file, bad JSON, wrong member type, then a
// validation fault.
TEST(ClusterFiles, FleetAndCredsFiles) {
    vesko::testing::TempDir dir;
    auto fleet_path = (dir / "fleet.json").string();
    FleetSpec fleet;
    std::string error;
    EXPECT_FALSE(load_fleet_file(fleet_path, fleet, error));
    EXPECT_NE(error.find("cluster: cannot read fleet file"), std::string::npos) << error;

    vesko::testing::write_text(fleet_path, "{\"nodes\": [");
    EXPECT_FALSE(load_fleet_file(fleet_path, fleet, error));
    EXPECT_NE(error.find("cluster: bad fleet file"), std::string::npos) << error;

    vesko::testing::write_text(fleet_path, R"({"nodes":[{"id":"a","labels":[1]}]})");
    EXPECT_FALSE(load_fleet_file(fleet_path, fleet, error));
    EXPECT_NE(error.find("type must be string"), std::string::npos) << error;

    vesko::testing::write_text(fleet_path, R"({"nodes":[{"id":"a"},{"id":"a"}]})");
    EXPECT_FALSE(load_fleet_file(fleet_path, fleet, error));
    EXPECT_NE(error.find("duplicate node id: a"), std::string::npos) << error;

    vesko::testing::write_text(fleet_path, R"({"name":"f","nodes":[{"id":"a","max_parallel":2}]})");
    ASSERT_TRUE(load_fleet_file(fleet_path, fleet, error)) << error;
    EXPECT_EQ(fleet.name, "f");
    EXPECT_EQ(fleet.total_capacity(), 2);

    auto env_path = (dir / ".env.local").string();
    // The first definition in the file wins, and the trailing CR is stripped. A name in neither
    // the file nor the process environment resolves to "", while PATH comes from the process
    // environment.
    vesko::testing::write_text(env_path, "OTHER=1\nVESKO_TEST_CLUSTER_KEY=from-file\r\nVESKO_TEST_CLUSTER_KEY=second\n");
    auto resolve = env_resolver(env_path);
    EXPECT_EQ(resolve("VESKO_TEST_CLUSTER_KEY"), "from-file");
    EXPECT_EQ(resolve("VESKO_TEST_CLUSTER_MISSING"), "");
    EXPECT_EQ(resolve("PATH").empty(), false);

    auto creds_path = (dir / "creds.json").string();
    Json creds;
    vesko::testing::write_text(creds_path, R"({"worker_token":"${VESKO_TEST_CLUSTER_KEY}"})");
    ASSERT_TRUE(load_creds_file(creds_path, creds, error)) << error;
    // Variables in the creds file are expanded only when apply_creds runs, through the resolver it
    // is given.
    EXPECT_EQ(apply_creds(fleet, creds, resolve).worker_token, "from-file");
}

}  // namespace
}  // namespace vesko::cluster

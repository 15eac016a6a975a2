// The real vesko binary with --plan, --plan-run and --dag against the scripted
// model server: a printed plan that validates; a plan run that re-plans once
// around a failed node; a DAG of agent, tool and router nodes whose router
// spawns follow-ups and whose node failing acceptance is tried again; a node
// past its budget; Ctrl-C mid-run; a resume after kill -9; a rejected output
// that a resume runs again; stored templates; the REPL's /dag.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "dag/planner.hpp"
#include "kv/store.hpp"
#include "model_server.hpp"
#include "run_vesko.hpp"
#include "temp_dir.hpp"

namespace vt = vesko::testing;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A reply for the request whose first user message holds `marker`.
json answer(const std::string& marker, const std::string& text, json extra = json::object()) {
    json step = {{"conversation", marker}, {"text", text}};
    for (const auto& [k, v] : extra.items()) step[k] = v;
    return step;
}

json plan_text(const json& nodes, double confidence = 0.9) {
    return json{{"title", "plan"}, {"confidence", confidence}, {"needs_review", confidence < 0.6}, {"nodes", nodes}};
}

// A follow-up's first message holds its router's whole reply, so both spawned
// prompts appear in each; a node's own prompt is the text after the upstream block.
std::string own_prompt(const std::string& prompt) { return "\n```\n\n" + prompt; }

// Planner replies answer only planner turns (their first message is the goal).
json planner_reply(const json& plan) { return answer("GOAL:", plan.dump()); }

const json* flow_entry(const json& report, const std::string& id) {
    for (const json& e : report["flow"]) {
        if (e["id"] == id) return &e;
    }
    return nullptr;
}

std::size_t requests_holding(const vt::ScriptedModelServer& server, const std::string& marker) {
    std::size_t n = 0;
    for (const auto& r : server.requests()) {
        if (r.body.find(marker) != std::string::npos) ++n;
    }
    return n;
}

class DagRuns : public ::testing::Test {
protected:
    vt::TempDir home;
    vt::TempDir project;
    vt::ScriptedModelServer server{json{{"replies", json::array()}}};

    void SetUp() override { server.start(); }
    void script(json replies) { server.set_script(json{{"replies", std::move(replies)}}); }

    vt::VeskoCall call(std::vector<std::string> args) {
        vt::VeskoCall c;
        c.args = std::move(args);
        c.env = {{"HOME", home.str()},
                 {"VESKO_HOME", home.str()},
                 {"VESKO_CONFIG_DIR", (fs::path(home.str()) / ".vesko").string()},
                 {"VESKO_TRACE_OFF", "1"},
                 {"VESKO_DUMP_OFF", "1"},
                 {"ANTHROPIC_API_KEY", "sk-test"},
                 {"ANTHROPIC_BASE_URL", server.base_url()},
                 {"ANTHROPIC_MODEL", "scripted-model"}};
        c.cwd = project.str();
        return c;
    }
    vt::VeskoRun run(std::vector<std::string> args) { return vt::run_vesko(call(std::move(args))); }
    std::string write_dag(const std::string& name, const json& spec) {
        std::ofstream(fs::path(project.str()) / name) << spec.dump(2);
        return name;
    }
    static json report_of(const vt::VeskoRun& r) {
        json report = json::parse(r.out, nullptr, false);
        EXPECT_TRUE(report.is_object()) << r.out << r.err;
        return report;
    }
};

TEST_F(DagRuns, PlanPrintsAPlanThatValidates) {
    const json nodes = json::array({{{"id", "read"}, {"kind", "tool"}, {"tool", "read_file"}, {"args", {{"path", "a.txt"}}}},
                                    {{"id", "sum"}, {"prompt", "summarise"}, {"depends_on", {"read"}}}});
    json written = plan_text(nodes, 0.4);
    written["checkpoint_db"] = "/tmp/elsewhere.rocksdb";
    script(json::array({planner_reply(written)}));
    const auto r = run({"--plan", "summarise a.txt"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const json plan = json::parse(r.out, nullptr, false);
    ASSERT_TRUE(plan.is_object()) << r.out;
    EXPECT_EQ(vesko::dag::validate_plan(plan), "");
    EXPECT_EQ(plan["nodes"][1]["label"], "sum");
    EXPECT_FALSE(plan.contains("checkpoint_db")) << "a model-written plan never names a store";
    EXPECT_NE(r.err.find("[plan] REVIEW REQUIRED (confidence 0.40, 0 assumption(s))"), std::string::npos) << r.err;
    ASSERT_EQ(server.request_count(), 1u) << "without --plan-run nothing runs";
    EXPECT_NE(server.requests()[0].body.find("Available tools (use ONLY these names for tool nodes): "),
              std::string::npos);

    // A plan that never validates: three attempts, then exit 1 with nothing on stdout.
    const json cyclic = plan_text(json::array({{{"id", "a"}, {"depends_on", {"a"}}}}));
    script(json::array({planner_reply(cyclic), planner_reply(cyclic), planner_reply(cyclic)}));
    const auto bad = run({"--plan", "loop forever"});
    EXPECT_EQ(bad.exit_code, 1) << bad.err;
    EXPECT_EQ(bad.out, "");
    EXPECT_NE(bad.err.find("vesko: planning failed: planner could not produce a valid plan: node 'a' depends on itself"),
              std::string::npos)
        << bad.err;
}

TEST_F(DagRuns, PlanRunReplansOnceAroundAFailedNode) {
    const json first = plan_text(json::array({{{"id", "b"}, {"prompt", "try b the big way"}}}));
    const json second = plan_text(json::array({{{"id", "b1"}, {"prompt", "try b in small steps"}}}));
    const json broken = {{"conversation", "the big way"}, {"status", 400}, {"error", {{"message", "too big"}}}};
    script(json::array({planner_reply(first), broken, planner_reply(second), answer("small steps", "b done")}));
    const auto r = run({"--plan", "make b", "--plan-run", "--max-replans", "1", "--output-format", "json"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const json report = report_of(r);
    EXPECT_EQ(report["ok"], true);
    EXPECT_EQ(report["replans"], 1);
    ASSERT_EQ(report["plans"].size(), 2u);
    EXPECT_EQ(report["plans"][0]["nodes"][0]["id"], "b") << "the printed plan is the one executed first";
    EXPECT_EQ(report["outputs"]["b1"], "b done");
    EXPECT_EQ(requests_holding(server, "- node 'b' (agent) failed: "), 1u) << "the failure went into the re-plan";
    EXPECT_EQ(server.request_count(), 4u) << "planned once, ran, planned again, ran";

    // Without re-planning the failure is the run's: exit 1 and a report that says so.
    script(json::array({planner_reply(first), broken}));
    const auto failed = run({"--plan", "make b", "--plan-run", "--output-format", "json"});
    EXPECT_EQ(failed.exit_code, 1) << failed.err;
    const json failed_report = report_of(failed);
    EXPECT_EQ(failed_report["ok"], false);
    EXPECT_EQ(failed_report["replans"], 0);
    EXPECT_NE(failed_report["error"].get<std::string>().find("node 'b' failed after 1 attempt(s)"), std::string::npos);
    EXPECT_EQ((*flow_entry(failed_report, "b"))["status"], "error");
    EXPECT_NE(failed.err.find("vesko: dag failed: node 'b'"), std::string::npos) << failed.err;

    // Printed as text: the plan, then what its nodes produced.
    script(json::array({planner_reply(second), answer("small steps", "b done")}));
    const auto text = run({"--plan", "make b", "--plan-run"});
    ASSERT_EQ(text.exit_code, 0) << text.err;
    const auto plan_end = text.out.find("\n}\n");
    ASSERT_NE(plan_end, std::string::npos) << text.out;
    EXPECT_EQ(json::parse(text.out.substr(0, plan_end + 3))["nodes"][0]["id"], "b1") << text.out;
    EXPECT_EQ(json::parse(text.out.substr(plan_end + 3)), (json{{"b1", "b done"}})) << text.out;
}

TEST_F(DagRuns, AgentToolAndRouterNodesWithARetriedAcceptance) {
    const std::string spawn = "Two more:\n```json\n{\"nodes\": [{\"id\": \"per-x\", \"prompt\": \"handle item X\"}, "
                              "{\"id\": \"per-y\", \"prompt\": \"handle item Y\"}]}\n```";
    script(json::array({answer("find the items", "X and Y"), answer("route the items", spawn),
                        answer(own_prompt("handle item X"), "X handled"), answer(own_prompt("handle item Y"), "Y handled"),
                        answer("write DONE", "not yet"), answer("write DONE", "DONE")}));
    const json spec = {
        {"nodes",
         {{{"id", "find"}, {"prompt", "find the items"}},
          {{"id", "list"}, {"kind", "tool"}, {"tool", "bash"}, {"args", {{"command", "echo listed > listed.txt; cat listed.txt"}}}},
          {{"id", "route"}, {"kind", "router"}, {"prompt", "route the items"}, {"depends_on", {"find"}}},
          {{"id", "w"},
           {"prompt", "write DONE"},
           {"max_attempts", 2},
           {"acceptance", {{{"id", "done"}, {"kind", "contains"}, {"expected", "DONE"}}}}}}}};
    const auto r = run({"--run-mode", "everything", "--dag", write_dag("dag.json", spec), "--output-format", "json"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const json report = report_of(r);
    EXPECT_EQ(report["ok"], true);
    EXPECT_EQ(report["outputs"]["list"].get<std::string>().find("listed") != std::string::npos, true);
    EXPECT_TRUE(fs::exists(fs::path(project.str()) / "listed.txt")) << "the tool node ran the real shell";
    EXPECT_EQ(report["outputs"]["per-x"], "X handled");
    EXPECT_EQ(report["outputs"]["per-y"], "Y handled");
    EXPECT_EQ((*flow_entry(report, "per-x"))["kind"], "?");
    EXPECT_EQ((*flow_entry(report, "per-x"))["depends_on"], json::array({"route"}));
    EXPECT_EQ(report["outputs"]["w"], "DONE");
    EXPECT_EQ(requests_holding(server, "write DONE"), 2u) << "the rejected answer was tried again";
    EXPECT_EQ(report["flow"].size(), 6u);
    EXPECT_NE(report["mermaid"].get<std::string>().find("flowchart TD"), std::string::npos);

    // Text mode: only the outputs object on stdout.
    script(json::array({answer("find the items", "X"), answer("route the items", "{\"nodes\": []}"),
                        answer("write DONE", "DONE")}));
    const auto text = run({"--run-mode", "everything", "--dag", "dag.json"});
    ASSERT_EQ(text.exit_code, 0) << text.err;
    const json outputs = json::parse(text.out, nullptr, false);
    ASSERT_TRUE(outputs.is_object()) << text.out;
    EXPECT_EQ(outputs.size(), 4u);
    EXPECT_FALSE(outputs.contains("flow"));
}

TEST_F(DagRuns, ANodePastItsBudgetFailsTheRun) {
    script(json::array({answer("tiny", "an answer far over budget")}));
    const json spec = {{"nodes", {{{"id", "tiny"}, {"prompt", "tiny"}, {"token_budget", 40}}}}};
    const auto r = run({"--dag", write_dag("budget.json", spec)});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("vesko: dag failed: node 'tiny' failed after 1 attempt(s): "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("budget"), std::string::npos) << r.err;
}

// A DAG file whose node arguments nest without end is refused with a clear
// line before anything runs; the program does not fall over on it.
TEST_F(DagRuns, ADagFileNestedWithoutEndIsRefused) {
    const std::string deep = std::string(300000, '[') + std::string(300000, ']');
    std::ofstream(fs::path(project.str()) / "deep.json")
        << R"({"nodes":[{"id":"a","kind":"tool","tool":"read_file","args":{"x":)" << deep << "}}]}";
    const auto r = run({"--dag", "deep.json"});
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_NE(r.err.find("vesko: --dag file nests arrays and objects deeper than 1000 levels: deep.json"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(DagRuns, CtrlCStopsEveryNodeAndExits130) {
    script(json::array({answer("slow one", "late", {{"headers_delay_ms", 30000}}),
                        answer("slow two", "late", {{"headers_delay_ms", 30000}}), answer("the dependant node", "never")}));
    const json spec = {{"nodes",
                        {{{"id", "one"}, {"prompt", "slow one"}},
                         {{"id", "two"}, {"prompt", "slow two"}},
                         {{"id", "sh"}, {"kind", "tool"}, {"tool", "bash"}, {"args", {{"command", "sleep 30; touch late.txt"}}}},
                         {{"id", "after"}, {"prompt", "the dependant node"}, {"depends_on", {"one", "two", "sh"}}}}}};
    auto c = call({"--run-mode", "everything", "--dag", write_dag("slow.json", spec)});
    c.interrupt_after_ms = 2000;
    const auto start = std::chrono::steady_clock::now();
    const auto r = vt::run_vesko(c);
    EXPECT_EQ(r.exit_code, 130) << r.err;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    EXPECT_FALSE(fs::exists(fs::path(project.str()) / "late.txt")) << "the running shell command was ended";
    EXPECT_EQ(requests_holding(server, "the dependant node"), 0u);
    EXPECT_LE(server.request_count(), 2u);
    EXPECT_NE(r.err.find("vesko: dag failed: "), std::string::npos) << r.err;
}

TEST_F(DagRuns, AResumeAfterKill9RunsOnlyWhatWasNotDone) {
    const std::string db = (fs::path(project.str()) / "results.rocksdb").string();
    const json spec = {{"checkpoint_db", db},
                       {"nodes",
                        {{{"id", "a"}, {"prompt", "step a"}},
                         {{"id", "b"}, {"prompt", "step b"}, {"depends_on", {"a"}}},
                         {{"id", "c"}, {"prompt", "step c"}, {"depends_on", {"b"}}}}}};
    write_dag("resume.json", spec);
    script(json::array({answer("step a", "a done"), answer("step b", "b late", {{"headers_delay_ms", 30000}})}));
    auto killed = call({"--dag", "resume.json"});
    killed.interrupt_signal = SIGKILL;
    killed.interrupt_after_ms = 5000;
    const auto first = vt::run_vesko(killed);
    ASSERT_EQ(first.exit_code, 128 + SIGKILL) << first.err;
    ASSERT_EQ(requests_holding(server, "step b"), 1u) << "killed while b was running";

    server.clear_requests();
    script(json::array({answer("step b", "b done"), answer("step c", "c done")}));
    const auto resumed = run({"--dag", "resume.json", "--output-format", "json"});
    ASSERT_EQ(resumed.exit_code, 0) << resumed.err;
    const json report = report_of(resumed);
    EXPECT_EQ((*flow_entry(report, "a"))["status"], "skipped");
    EXPECT_EQ((*flow_entry(report, "b"))["status"], "ok");
    EXPECT_EQ(report["outputs"]["a"], "a done");
    EXPECT_EQ(report["outputs"]["c"], "c done");
    EXPECT_EQ(requests_holding(server, "step a"), 0u) << "a was restored, not run";
    EXPECT_EQ(server.request_count(), 2u);
}

TEST_F(DagRuns, ANodeWhoseUpstreamRanAgainIsNotRestoredOnResume) {
    // b's stored answer was made from a's first output; once a is edited and
    // runs again, that answer no longer follows from what b is given.
    const std::string db = (fs::path(project.str()) / "results.rocksdb").string();
    json spec = {{"checkpoint_db", db},
                 {"nodes",
                  {{{"id", "a"}, {"prompt", "first version of a"}},
                   {{"id", "b"}, {"prompt", "report on a"}, {"depends_on", {"a"}}},
                   {{"id", "c"}, {"prompt", "report on b"}, {"depends_on", {"b"}}},
                   {{"id", "lone"}, {"prompt", "a node on its own"}}}}};
    write_dag("chain.json", spec);
    script(json::array({answer("first version of a", "A-ONE"), answer(own_prompt("report on a"), "B-FROM-ONE"),
                        answer(own_prompt("report on b"), "C-FROM-ONE"), answer("a node on its own", "LONE")}));
    const auto first = run({"--dag", "chain.json"});
    ASSERT_EQ(first.exit_code, 0) << first.err;

    spec["nodes"][0]["prompt"] = "second version of a";
    write_dag("chain.json", spec);
    server.clear_requests();
    script(json::array({answer("second version of a", "A-TWO"), answer(own_prompt("report on a"), "B-FROM-TWO"),
                        answer(own_prompt("report on b"), "C-FROM-TWO")}));
    const auto resumed = run({"--dag", "chain.json", "--output-format", "json"});
    ASSERT_EQ(resumed.exit_code, 0) << resumed.err;
    const json report = report_of(resumed);
    EXPECT_EQ(report["outputs"]["a"], "A-TWO");
    EXPECT_EQ(report["outputs"]["b"], "B-FROM-TWO");
    EXPECT_EQ(report["outputs"]["c"], "C-FROM-TWO");
    EXPECT_EQ((*flow_entry(report, "b"))["status"], "ok");
    EXPECT_EQ((*flow_entry(report, "lone"))["status"], "skipped") << "a node whose inputs did not change is restored";
    EXPECT_EQ(requests_holding(server, "A-TWO"), 1u) << "b ran on a's new output";
    EXPECT_EQ(server.request_count(), 3u);
}

TEST_F(DagRuns, AStoredOutputThatFailedAcceptanceRunsAgainOnResume) {
    // The turn's own check sees the answer text; the run's check sees the
    // node output object {"text": ...}, which this criterion rejects.
    const json spec = {{"checkpoint_db", (fs::path(project.str()) / "results.rocksdb").string()},
                       {"nodes",
                        {{{"id", "r"},
                          {"prompt", "answer exactly"},
                          {"acceptance",
                           {{{"id", "whole"}, {"kind", "json_pointer_equals"}, {"target", ""}, {"expected", "exact"}}}}}}}};
    write_dag("reject.json", spec);
    script(json::array({answer("answer exactly", "exact"), answer("answer exactly", "exact")}));
    const auto first = run({"--dag", "reject.json"});
    EXPECT_EQ(first.exit_code, 1) << first.err;
    EXPECT_NE(first.err.find("node 'r' failed required acceptance criteria"), std::string::npos) << first.err;
    const auto second = run({"--dag", "reject.json"});
    EXPECT_EQ(second.exit_code, 1) << "a rejected output is never restored as done\n" << second.err;
    EXPECT_EQ(server.request_count(), 2u) << "the node ran again";
}

TEST_F(DagRuns, TemplatesFromTheKeyValueStore) {
    const json spec = {{"nodes", {{{"id", "hello"}, {"prompt", "say hello"}}}}};
    {
        vesko::kv::Store store((fs::path(home.str()) / "store.rocksdb").string());
        ASSERT_TRUE(store.is_open());
        store.put("dag_templates", "greet", spec.dump());
        store.put("dag_templates", "broken", "{not json");
    }
    script(json::array({answer("say hello", "hello there")}));
    const auto r = run({"--dag", "@greet"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(json::parse(r.out, nullptr, false), (json{{"hello", "hello there"}})) << r.out;

    struct Case {
        const char* source;
        const char* err;
    };
    // A FIFO must be refused, not waited on; /dev/zero not read without end.
    ASSERT_EQ(::mkfifo((fs::path(project.str()) / "fifo.json").c_str(), 0600), 0);
    const Case cases[] = {{"@missing", "vesko: no such DAG template: missing\n"},
                          {"@broken", "vesko: DAG template is not valid JSON\n"},
                          {"nowhere.json", "vesko: cannot open --dag file: nowhere.json\n"},
                          {"fifo.json", "vesko: cannot open --dag file: fifo.json\n"},
                          {"/dev/zero", "vesko: cannot open --dag file: /dev/zero\n"},
                          {".", "vesko: cannot open --dag file: .\n"}};
    for (const Case& c : cases) {
        auto bad_call = call({"--dag", c.source});
        bad_call.timeout_ms = 10000;
        const auto bad = vt::run_vesko(bad_call);
        EXPECT_EQ(bad.exit_code, 2) << c.source;
        EXPECT_NE(bad.err.find(c.err), std::string::npos) << c.source << "\n" << bad.err;
    }
    const auto fleet = run({"--dag", "@greet", "--cluster", "fleet.json"});
    EXPECT_EQ(fleet.exit_code, 2);
    EXPECT_NE(fleet.err.find("vesko: cannot open fleet file: fleet.json\n"), std::string::npos) << fleet.err;
    const auto invalid = run({"--dag", write_dag("bad.json", json{{"nodes", {{{"id", "x"}, {"kind", "Agent"}}}}})});
    EXPECT_EQ(invalid.exit_code, 1);
    EXPECT_NE(invalid.err.find("vesko: dag failed: node 'x' has invalid kind\n"), std::string::npos) << invalid.err;
    // A misspelt key is refused before the node runs, naming the key.
    const auto misspelt = run({"--dag", write_dag("misspelt.json", json{{"nodes", {{{"id", "t"},
                                                                                    {"kind", "tool"},
                                                                                    {"tool", "write_file"},
                                                                                    {"input", {{"path", "w.txt"}}}}}}})});
    EXPECT_EQ(misspelt.exit_code, 1);
    EXPECT_NE(misspelt.err.find("vesko: dag failed: node 't' has an unknown key 'input'\n"), std::string::npos)
        << misspelt.err;
    EXPECT_FALSE(fs::exists(fs::path(project.str()) / "w.txt"));
    EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(DagRuns, TheReplRunsADagFile) {
    script(json::array({answer("say hi", "hi from the dag")}));
    write_dag("hi.json", json{{"nodes", {{{"id", "hi"}, {"prompt", "say hi"}}}}});
    auto c = call({"--repl"});
    c.input = "/plan tidy the repo\n/dag hi.json\n/exit\n";
    const auto r = vt::run_vesko(c);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("  plan goal queued: tidy the repo\n  (submit as a normal prompt to generate)\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\"hi\": \"hi from the dag\""), std::string::npos) << r.out;
    EXPECT_EQ(server.request_count(), 1u);
}

}  // namespace

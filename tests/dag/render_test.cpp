// The renderers: the exact flowchart and summary texts, escaped node ids,
// and every flowchart parsed by the mermaid package itself.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>

#include "base/text.hpp"
#include "dag/render.hpp"
#include "run_command.hpp"
#include "temp_dir.hpp"

namespace {

using vesko::dag::AgentDagResult;
using vesko::dag::DagNodeResult;
using vesko::dag::DagNodeSpec;
namespace vt = vesko::testing;

// Builds a spec with only id, dependencies, prompt and kind set. The kind defaults to "agent" and
// the prompt to empty, so each test picks per node whether the renderer labels it by prompt text
// or by id.
DagNodeSpec spec(std::string id, std::vector<std::string> deps = {}, std::string prompt = "",
                 std::string kind = "agent") {
    DagNodeSpec s;
    s.id = std::move(id);
    s.depends_on = std::move(deps);
    s.prompt = std::move(prompt);
    s.kind = std::move(kind);
    return s;
}

// Builds a result node with kind fixed to "agent". Status, duration, dependencies and error are
// the fields the class lines and the flow summary read.
DagNodeResult finished(std::string id, std::string status, std::int64_t ms, std::vector<std::string> deps = {},
                       std::string error = "") {
    DagNodeResult n;
    n.id = std::move(id);
    n.kind = "agent";
    n.status = std::move(status);
    n.duration_ms = ms;
    n.depends_on = std::move(deps);
    n.error = std::move(error);
    return n;
}

TEST(DagRender, SpecFlowchartText) {
    // An empty spec list still yields the header line, and nothing else.
    EXPECT_EQ(vesko::dag::render_dag_spec_mermaid({}), "flowchart TD\n");
    DagNodeSpec tool = spec("t", {"fetch"}, "", "tool");
    // Because deep is set below, this node's label takes the "deep:" prefix instead of "graph:",
    // and its 50-byte prompt shows only its first 40 bytes.
    DagNodeSpec deep = spec("d", {"fetch", "t"}, std::string(50, 'x'));
    deep.deep = 1;
    // A tool node that has a tool name is labelled by that name ("read" for n_u), while the tool
    // node t without one falls back to its id.
    DagNodeSpec named_tool = spec("u", {}, "", "tool");
    named_tool.tool = "read";
    const std::string out = vesko::dag::render_dag_spec_mermaid(
        {spec("fetch", {}, "Download the data"), tool, deep, named_tool, spec("q", {}, "say \"hi\"\nnow")});
    // All node lines come first, in input order, then one "dep --> node" edge per dependency. The
    // quotes and newline in q's prompt each become a space, and fetch, having no dependencies,
    // appears only on the left of edges.
    EXPECT_EQ(out,
              "flowchart TD\n"
              "  n_fetch[\"graph: Download the data\"]\n"
              "  n_t[\"\xF0\x9F\x94\xA7 t\"]\n"
              "  n_d[\"deep: " + std::string(40, 'x') + "\"]\n"
              "  n_u[\"\xF0\x9F\x94\xA7 read\"]\n"
              "  n_q[\"graph: say  hi  now\"]\n"
              "  n_fetch --> n_t\n"
              "  n_fetch --> n_d\n"
              "  n_t --> n_d\n");

    // A prompt whose 40th byte falls inside a character is cut before it.
    const std::string prompt = std::string(38, 'a') + "\xE2\x82\xAC" + "tail";
    // Both the exact label and the UTF-8 validity of the whole chart are checked, so a character
    // split at the cut fails the test either way.
    const std::string cut = vesko::dag::render_dag_spec_mermaid({spec("e", {}, prompt)});
    EXPECT_NE(cut.find("[\"graph: " + std::string(38, 'a') + "\"]"), std::string::npos) << cut;
    EXPECT_TRUE(vesko::text::is_valid_utf8(cut));
}

TEST(DagRender, NodeIdsAreEscapedAndStayDistinct) {
    // The list mixes Mermaid keywords, a space, punctuation, an edge arrow, a non-ASCII id and
    // pairs that a naive escape would merge, such as "a_b" with "a__b" and "a-b" with the literal
    // "a_2Db".
    const std::vector<std::string> ids = {"end", "a b", "a_b", "a__b", "a-b", "a.b", "x-->y", "a_2Db",
                                          "caf\xC3\xA9", "[x]", "o", "1", "graph", "a;b"};
    std::set<std::string> seen;
    for (const std::string& id : ids) {
        const std::string m = vesko::dag::mermaid_node_id(id);
        // insert(...).second is false for a repeat, so any two ids mapped to one Mermaid id fail
        // here, and the message prints the pair.
        EXPECT_TRUE(seen.insert(m).second) << id << " -> " << m;
        // rfind at position 0 tests for the "n_" prefix, which keeps ids such as "end", "graph"
        // and "1" from standing bare in the chart.
        EXPECT_EQ(m.rfind("n_", 0), 0u);
        for (char c : m) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '_') << m;
    }
    EXPECT_EQ(vesko::dag::mermaid_node_id("fetch"), "n_fetch");
    // Worked escaping: an underscore is doubled, so "a_b" becomes "n_a__b", and a hyphen becomes
    // "_2D", its byte in hex, giving "n_a_2Db". The literal "a_2Db" then becomes "n_a__2Db" and
    // stays distinct.
    EXPECT_EQ(vesko::dag::mermaid_node_id("a_b"), "n_a__b");
    EXPECT_EQ(vesko::dag::mermaid_node_id("a-b"), "n_a_2Db");
}

TEST(DagRender, RunFlowchartClasses) {
    AgentDagResult result;
    // With no specs the run chart holds only the header and the three classDef lines, even though
    // no class is used.
    EXPECT_EQ(vesko::dag::render_dag_mermaid({}, result),
              "flowchart TD\n"
              "  classDef ok fill:#1b3a1b,stroke:#2ea043,color:#d6f5d6;\n"
              "  classDef err fill:#3a1b1b,stroke:#f85149,color:#ffd6d6;\n"
              "  classDef skip fill:#2a2a2a,stroke:#666,color:#aaa;\n");
    // Id a appears twice, first as error and then as ok. r is running, "added" has no spec, and
    // the spec "none" has no result.
    result.nodes = {finished("a", "error", 1), finished("a", "ok", 2), finished("b", "skipped", 0),
                    finished("c", "error", 3), finished("r", "running", 0), finished("added", "ok", 1)};
    const std::string out = vesko::dag::render_dag_mermaid(
        {spec("a"), spec("b", {"a"}), spec("c", {"b"}), spec("r"), spec("none")}, result);
    // 14 is the length of the last edge line "  n_b --> n_c\n", so tail holds exactly the class
    // lines that follow the edges.
    const std::string tail = out.substr(out.find("  n_b --> n_c\n") + 14);
    // The later "ok" for a decides its class over the earlier "error". Neither the running node r
    // nor the spec "none" without a result gets a class line.
    EXPECT_EQ(tail, "  class n_a ok;\n  class n_b skip;\n  class n_c err;\n");
    // A result whose id matches no spec is left out of the chart entirely.
    EXPECT_EQ(out.find("added"), std::string::npos);
}

TEST(DagRender, FlowSummary) {
    AgentDagResult result;
    result.duration_ms = 1500;
    result.peak_running = 1;
    result.critical_path = {"a", "b"};
    result.nodes = {finished("a", "ok", 1200), finished("b", "error", 300, {"a"}, "node failed")};
    // The header gives per-status counts, peak concurrency, total duration, the slowest node and
    // the critical path. Each node line then gives a status mark, id, kind and duration, its
    // dependencies after a marker, and its error in brackets.
    EXPECT_EQ(vesko::dag::render_dag_flow_summary(result),
              "DAG flow: 2 node(s), 1 ok, 1 error, 0 skipped \xC2\xB7 peak \xE2\x88\xA5 1 \xC2\xB7 1500 ms "
              "\xC2\xB7 slowest: a (1200 ms) \xC2\xB7 critical: a \xE2\x86\x92 b\n"
              "  \xE2\x9C\x93 a (agent) 1200 ms\n"
              "  \xE2\x9C\x97 b (agent) 300 ms  \xE2\x86\x90 a  [node failed]\n");

    AgentDagResult quiet;
    quiet.duration_ms = -5;
    // Negative durations print as they are. The "pending" status counts as none of ok, error or
    // skipped. With the critical path empty and no duration above zero, the slowest and critical
    // parts are left out of the header.
    quiet.nodes = {finished("s", "skipped", 0), finished("z", "ok", 0), finished("p", "pending", -2, {"s", "z"})};
    EXPECT_EQ(vesko::dag::render_dag_flow_summary(quiet),
              "DAG flow: 3 node(s), 1 ok, 0 error, 1 skipped \xC2\xB7 peak \xE2\x88\xA5 0 \xC2\xB7 -5 ms\n"
              "  \xE2\x86\xB7 s (agent) 0 ms\n"
              "  \xE2\x9C\x93 z (agent) 0 ms\n"
              "  \xC2\xB7 p (agent) -2 ms  \xE2\x86\x90 s, z\n");
    // An empty result still prints the full header with zero counts, and no node lines.
    EXPECT_EQ(vesko::dag::render_dag_flow_summary(AgentDagResult{}),
              "DAG flow: 0 node(s), 0 ok, 0 error, 0 skipped \xC2\xB7 peak \xE2\x88\xA5 0 \xC2\xB7 0 ms\n");
}

// The flowcharts of awkward graphs go through the mermaid package's own
// parser; raw ids such as "end" or "x-->y" would not parse (the control
// case shows the parser refuses them).
TEST(DagRender, MermaidParsesEveryFlowchart) {
    // tests/support under the source tree given by VESKO_TEST_SOURCE_DIR holds the node script and
    // its npm packages.
    const std::filesystem::path support = std::filesystem::path(VESKO_TEST_SOURCE_DIR) / "tests/support";
    // Missing prerequisites fail the test with setup advice rather than skipping it.
    ASSERT_TRUE(std::filesystem::exists(support / "node_modules/mermaid/package.json") &&
                std::filesystem::exists(support / "node_modules/jsdom/package.json"))
        << "npm packages mermaid and jsdom missing: run npm ci in tests/support";
    ASSERT_TRUE(vt::have_program("node")) << "node is not installed: run scripts/setup.sh";

    // Each node carries something raw Mermaid would choke on: keywords as ids, an arrow,
    // semicolons, brackets, braces, an entity-like "#quot;", HTML tags, quotes with a newline,
    // non-ASCII text, and a prompt of 39 ASCII bytes followed by a non-ASCII character, so the
    // 40-byte cut meets it.
    std::vector<DagNodeSpec> awkward = {
        spec("end", {}, "the end; [really] {x} (y) #quot; <b>bold</b>"),
        spec("x-->y", {"end"}, "say \"hi\"\nthen stop"),
        spec("graph", {"end", "x-->y"}, "", "tool"),
        spec("caf\xC3\xA9 \xE2\x82\xAC", {"graph"}, std::string(39, 'a') + "\xC3\xA9 tail"),
        spec("a;b", {"caf\xC3\xA9 \xE2\x82\xAC"}),
        spec("o", {"a;b"}),
        spec("classDef", {"o"}),
    };
    // Gives the tool node "graph" a tool name, so its label uses that name instead of its id.
    awkward[2].tool = "bash";
    AgentDagResult result;
    // Only three of the seven nodes have results, one each for the ok, error and skip classes, so
    // the rest render with no class.
    result.nodes = {finished("end", "ok", 1), finished("x-->y", "error", 1), finished("graph", "skipped", 0)};
    vt::TempDir dir;
    // The three rendered charts are the spec chart, the run chart and a run chart with no specs.
    // The hand-written control has to stay last, because the check loop expects a failure only for
    // the final text.
    const std::vector<std::string> texts = {
        vesko::dag::render_dag_spec_mermaid(awkward), vesko::dag::render_dag_mermaid(awkward, result),
        vesko::dag::render_dag_mermaid({}, result),
        "flowchart TD\n  end[\"x\"]\n  x-->y --> end\n",  // control: ids written raw
    };
    std::string args;
    // Each text goes to its own numbered file, and the paths are shell-quoted before being joined
    // into the argument list.
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const auto file = dir / ("chart" + std::to_string(i) + ".mmd");
        vt::write_text(file, texts[i]);
        args += " " + vt::sh_quote(file.string());
    }
    // stderr is merged into stdout so parser messages land in run.out. The checks below read one
    // result line per file, in argument order.
    const auto run = vt::run_command("cd " + vt::sh_quote(support.string()) + " && node mermaid_parse.mjs" + args +
                                     " 2>&1");
    // A nonzero exit fails the test even though the control must fail, so the script reports
    // refusals in its output lines, not in its exit status.
    ASSERT_EQ(run.status, 0) << run.out;
    std::istringstream lines(run.out);
    std::string line;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        ASSERT_TRUE(std::getline(lines, line)) << run.out;
        // Every rendered chart must parse as the flowchart-v2 diagram type, while the control's
        // line need only start with "fail".
        if (i + 1 < texts.size()) {
            EXPECT_EQ(line, "ok flowchart-v2") << texts[i];
        } else {
            EXPECT_EQ(line.rfind("fail", 0), 0u) << "the parser should refuse raw ids: " << line;
        }
    }
}

}  // namespace

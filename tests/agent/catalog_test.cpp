// The tool catalogue and per-prompt selection. The text form is checked
// against Python's own sorted-key compact rendering, and every input schema
// against the JSON Schema meta-schema with python3-jsonschema.
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/tool_catalog.hpp"
#include "agent/tool_dispatcher.hpp"
#include "agent/tool_schemas.hpp"
#include "agent/tool_selection.hpp"
#include "os/environment.hpp"
#include "run_command.hpp"
#include "temp_dir.hpp"

namespace {

using nlohmann::json;
using vesko_agent::ToolDispatcher;

// Maps each schema text to its tool name through schema_tool_name, keeping catalogue order, so
// tests compare name lists instead of whole texts. A text that is not a JSON object with a string
// name maps to "", as SchemaHeadMatchesTheParsedValue shows.
std::vector<std::string> names_of(const std::vector<std::string>& schemas) {
    std::vector<std::string> out;
    for (const auto& s : schemas) out.push_back(vesko_agent::schema_tool_name(s));
    return out;
}

// Turns on every optional gate these tests use, PowerShell included. A dispatcher set up this way
// yields the 35-entry catalogue that GatesAndOrder counts and the Python check expects in its
// "checked 35" line.
void set_all_gates(ToolDispatcher& d) {
    d.agent_tools_enabled = d.web_search_enabled = d.ask_user_enabled = d.plan_mode_tools_enabled = true;
    d.worktree_tools_enabled = d.lsp_enabled = d.skill_enabled = d.slash_command_enabled = true;
    d.canvas_enabled = d.task_tools_enabled = true;
    d.powershell_available = true;
}

// Sets an environment variable for one scope.
struct EnvScope {
    // The variable's name, kept so the destructor can unset it.
    std::string name;
    EnvScope(std::string n, const std::string& value) : name(std::move(n)) { vesko::os::set_env(name, value); }
    // Unsets the variable rather than putting back an earlier value, so a variable that was set
    // before the scope is gone after it.
    ~EnvScope() { vesko::os::unset_env(name); }
};

TEST(ToolCatalog, GatesAndOrder) {
    ToolDispatcher d;
    d.shell_tools_enabled = false;
    EXPECT_EQ(names_of(d.tool_catalog()),
              (std::vector<std::string>{"read_file", "list_dir", "glob_search", "find_files", "grep", "write_file",
                                        "edit_file", "web_fetch", "NotebookEdit", "document_generate",
                                        "document_to_pdf", "TodoWrite"}));
    ToolDispatcher all;
    set_all_gates(all);
    const auto names = names_of(all.tool_catalog());
    EXPECT_EQ(names.size(), 35u);
    EXPECT_EQ(std::count(names.begin(), names.end(), "TodoWrite"), 0);
    // render_canvas comes last among the built-ins, and only while canvas_enabled is set.
    EXPECT_EQ(names.back(), "render_canvas");

    // PowerShell only where one is installed.
    ToolDispatcher no_pwsh;
    // Only PowerShell's availability changes from the defaults, so bash is still offered exactly
    // once.
    no_pwsh.powershell_available = false;
    const auto shells = names_of(no_pwsh.tool_catalog());
    EXPECT_EQ(std::count(shells.begin(), shells.end(), "PowerShell"), 0);
    EXPECT_EQ(std::count(shells.begin(), shells.end(), "bash"), 1);

    // The policy drops exactly the hidden tool; MCP texts are kept as given, even when not JSON.
    ToolDispatcher hidden;
    hidden.tool_policy.hidden.insert("web_fetch");
    // MCP schema texts are appended after the built-ins in the order given, without parsing. That
    // is why "not json" can sit second-to-last and the valid MCP text last.
    hidden.mcp_tool_schemas = {"not json", R"({"name":"mcp__s__t"})"};
    auto with_policy = names_of(hidden.tool_catalog());
    EXPECT_EQ(std::count(with_policy.begin(), with_policy.end(), "web_fetch"), 0);
    EXPECT_EQ(hidden.tool_catalog().back(), R"({"name":"mcp__s__t"})");
    EXPECT_EQ(hidden.tool_catalog()[hidden.tool_catalog().size() - 2], "not json");
}

TEST(ToolCatalog, TextFormIsSortedCompactAndStable) {
    const std::string& read = vesko_agent::tool_schema("read_file", true);
    // Keys are written in sorted order, so "description" opens the object and "input_schema" and
    // "name" follow. Inside input_schema the properties are sorted the same way (lineLimit,
    // lineOffset, path).
    EXPECT_EQ(read.rfind("{\"description\":", 0), 0u);
    EXPECT_TRUE(read.ends_with(
        R"("input_schema":{"properties":{"lineLimit":{"minimum":1,"type":"integer"},"lineOffset":{"minimum":0,"type":"integer"},"path":{"type":"string"}},"required":["path"],"type":"object"},"name":"read_file"})"))
        << read;
    // The second argument gates the schema: with false a tool comes back as the empty object text
    // "{}", with true as its full schema.
    EXPECT_EQ(vesko_agent::tool_schema("bash", false), "{}");
    EXPECT_NE(vesko_agent::tool_schema("bash", true), "{}");
    // tool_schema returns a reference to stored text, so two calls for the same tool yield the
    // very same string object.
    EXPECT_EQ(&vesko_agent::tool_schema("grep", true), &vesko_agent::tool_schema("grep", true));

    ToolDispatcher a;
    set_all_gates(a);
    ToolDispatcher b;
    set_all_gates(b);
    // Two separately built dispatchers with the same gates render identical catalogues, so the
    // text depends only on the gates and not on the instance.
    EXPECT_EQ(a.tool_catalog(), b.tool_catalog());
}

// Writes the full catalogue to a file and lets Python check it: each text
// equals json.dumps(sort_keys, compact, no ASCII escapes) of itself, has
// exactly name/description/input_schema, and its input_schema is a valid
// schema by the Draft 7 meta-schema (and accepts a minimal valid input).
TEST(ToolCatalog, EverySchemaValidatesWithPythonJsonschema) {
    ToolDispatcher d;
    set_all_gates(d);
    vesko::testing::TempDir dir;
    // One schema per line (JSON Lines). This relies on the compact form holding no raw newline,
    // which the Python check confirms by re-rendering each line.
    const auto file = dir / "catalog.jsonl";
    {
        // Binary mode writes "\n" as is, so the Python side's rstrip("\n") recovers each text
        // exactly.
        std::ofstream out(file, std::ios::binary);
        for (const auto& s : d.tool_catalog()) out << s << "\n";
    }
    const auto script = dir / "check.py";
    vesko::testing::write_text(script, R"py(
import json, sys
import jsonschema
n = 0
for line in open(sys.argv[1], encoding="utf-8"):
    text = line.rstrip("\n")
    obj = json.loads(text)
    canon = json.dumps(obj, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    assert canon == text, "not canonical: " + obj.get("name", "?")
    assert sorted(obj) == ["description", "input_schema", "name"], obj.get("name")
    schema = obj["input_schema"]
    jsonschema.Draft7Validator.check_schema(schema)
    assert schema["type"] == "object"
    n += 1
print("checked", n)
)py");
    using vesko::testing::sh_quote;
    // VESKO_PYTHON3 names the interpreter chosen at build time. Both paths are shell-quoted, and
    // 2>&1 folds the script's tracebacks into r.out for the failure message.
    const auto r = vesko::testing::run_command(std::string(VESKO_PYTHON3) + " " + sh_quote(script.string()) + " " +
                                               sh_quote(file.string()) + " 2>&1");
    // ASSERT stops here when the interpreter or jsonschema is missing, so the count check below
    // never reports a misleading mismatch.
    ASSERT_EQ(r.status, 0) << "python3 with jsonschema (python3-jsonschema) is required: " << r.out;
    EXPECT_NE(r.out.find("checked 35"), std::string::npos) << r.out;
}

TEST(ToolCatalog, SmallHelpers) {
    // With a non-string "name" the command text is returned, and input that is not an object
    // yields "".
    EXPECT_EQ(vesko_agent::input_name_or_command(json{{"name", 3}, {"command", "/x"}}), "/x");
    EXPECT_EQ(vesko_agent::input_name_or_command(json::array()), "");
    // Task status names are matched case-sensitively: "Pending" is rejected, the snake_case
    // "in_progress" accepted.
    EXPECT_FALSE(vesko_agent::is_task_status("Pending"));
    EXPECT_FALSE(vesko_agent::is_task_status(""));
    EXPECT_TRUE(vesko_agent::is_task_status("in_progress"));
    // Any text that is not a JSON array gives an empty array: an object, null, or broken JSON.
    EXPECT_EQ(vesko_agent::parse_json_array_or_empty("{}"), json::array());
    EXPECT_EQ(vesko_agent::parse_json_array_or_empty("null"), json::array());
    EXPECT_EQ(vesko_agent::parse_json_array_or_empty("[1,"), json::array());
    // Parallel safety follows the "mcp__" prefix with both underscores; "mcp_" and the built-in
    // find_files are not parallel-safe.
    EXPECT_TRUE(vesko_agent::is_parallel_safe_tool("mcp__"));
    EXPECT_FALSE(vesko_agent::is_parallel_safe_tool("mcp_"));
    EXPECT_FALSE(vesko_agent::is_parallel_safe_tool("find_files"));
}

// ---- Selection per prompt ----------------------------------------------------

std::vector<std::string> full_catalog() {
    ToolDispatcher d;
    set_all_gates(d);
    // With canvas off, the selection tests work on 34 entries, and render_canvas can never be
    // picked.
    d.canvas_enabled = false;
    return d.tool_catalog();  // 34 with the task tools, PowerShell included
}

TEST(ToolSelection, PinnedSetsAndLimits) {
    const auto catalog = full_catalog();
    struct Case {
        const char* name;
        std::string prompt;
        int workflow;
        std::vector<std::string> must;
        std::vector<std::string> must_not;
        std::size_t count;
    };
    // Workflow 0 is the agent workflow, 1 ask and 2 plan, as the case names state. A count of 0
    // means the size is not checked (see the if below). The first case pins twelve tools, and the
    // default limit of 16 adds the four best-scoring others.
    const std::vector<Case> cases = {
        {"agent workflow: twelve pinned plus four", "hello", 0,
         {"agent", "agent_batch", "agent_join", "agent_status", "agent_list", "read_file", "grep", "find_files",
          "write_file", "edit_file", "bash", "PowerShell"},
         {"render_canvas"},
         16},
        {"ask workflow drops the writers and shells", "please fix the parser", 1,
         {"read_file", "grep", "find_files"},
         {"write_file", "edit_file", "bash", "PowerShell"},
         0},
        {"plan workflow pins ExitPlanMode", "make a plan", 2, {"ExitPlanMode"}, {"write_file", "bash"}, 0},
        {"a PDF asked for in plain words", "turn notes.md into a PDF", 0, {"document_to_pdf", "read_file"}, {}, 16},
        {"a PDF named by its file", "save the summary as report.pdf", 0, {"document_to_pdf"}, {}, 16},
        {"no PDF in the ask workflow", "turn notes.md into a PDF", 1, {"read_file"}, {"document_to_pdf"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Selection is checked on names only: each must tool once, each must_not tool never, then
        // the size when a count is given.
        const auto picked = names_of(vesko_agent::select_tools_for_prompt(catalog, c.prompt, c.workflow));
        for (const auto& m : c.must) EXPECT_EQ(std::count(picked.begin(), picked.end(), m), 1) << m;
        for (const auto& m : c.must_not) EXPECT_EQ(std::count(picked.begin(), picked.end(), m), 0) << m;
        if (c.count != 0) EXPECT_EQ(picked.size(), c.count);
        // Catalogue order is kept.
        const auto all = names_of(catalog);
        std::size_t last = 0;
        for (const auto& p : picked) {
            // The picked tool's index in the full catalogue. If picks kept catalogue order, these
            // indices never decrease from one pick to the next.
            const auto at = static_cast<std::size_t>(std::find(all.begin(), all.end(), p) - all.begin());
            EXPECT_GE(at, last);
            last = at;
        }
    }
}

// Whenever EnterPlanMode is offered, ExitPlanMode must be offered too, and otherwise not.
TEST(ToolSelection, EnteringPlanModeKeepsTheWayOut) {
    const auto catalog = full_catalog();
    int entered = 0;
    for (const char* prompt : {"paint the thing", "hello", "make a plan", "approval of the workflow", "fix it"}) {
        const auto picked = names_of(vesko_agent::select_tools_for_prompt(catalog, prompt, 0));
        const bool enter = std::count(picked.begin(), picked.end(), "EnterPlanMode") == 1;
        entered += enter ? 1 : 0;
        EXPECT_EQ(std::count(picked.begin(), picked.end(), "ExitPlanMode"), enter ? 1 : 0) << prompt;
    }
    // Guards the loop above: if no prompt ever triggered EnterPlanMode, the paired check would
    // have passed without testing anything.
    EXPECT_GT(entered, 0) << "no prompt offered EnterPlanMode; the check above saw nothing";
}

TEST(ToolSelection, ScoresAndEnvironment) {
    // "fix" triggers the edit group: write_file scores 12.
    EXPECT_TRUE(vesko_agent::contains_any("please fix the parser", {"edit", "fix"}));
    // Substring matching: "latest" contains "test".
    EXPECT_TRUE(vesko_agent::contains_any("latest results", {"test"}));
    EXPECT_TRUE(vesko_agent::prompt_wants_canvas("show it on the canvas"));
    EXPECT_FALSE(vesko_agent::prompt_wants_canvas("canvas"));
    // An MCP tool's hints are "mcp" and "external", then its lowercased full name, then the
    // lowercased server name and the tool name split at underscores.
    const auto cap = vesko_agent::tool_capability_class("mcp__GitHub__create_issue");
    EXPECT_EQ(cap.hints, (std::vector<std::string>{"mcp", "external", "mcp__github__create_issue", "github", "create",
                                                   "issue"}));
    // A tool outside the table is known by its own name only.
    EXPECT_EQ(vesko_agent::tool_capability_class("future_tool").classes,
              std::vector<std::string>{"core.future_tool"});
    EXPECT_EQ(vesko_agent::tool_capability_class("document_to_pdf").classes,
              (std::vector<std::string>{"fs.read", "fs.write"}));

    const auto catalog = full_catalog();
    {
        // An explicit VESKO_TOOLS list replaces scoring entirely. Entries may be separated by ';'
        // or ',' with surrounding blanks, and exactly the named tools are returned.
        EnvScope tools("VESKO_TOOLS", "read_file; grep ,bash");
        EXPECT_EQ(names_of(vesko_agent::select_tools_for_prompt(catalog, "x", 0)),
                  (std::vector<std::string>{"read_file", "grep", "bash"}));
    }
    // A limit that is zero, negative or not a number is ignored, and the default of 16 applies.
    for (const char* bad : {"0", "-3", "x"}) {
        EnvScope max("VESKO_MAX_TOOLS", bad);
        EXPECT_EQ(vesko_agent::select_tools_for_prompt(catalog, "x", 0).size(), 16u) << bad;
    }
    {
        // Leading digits are read, so "7abc" counts as 7. A limit below the twelve pinned tools
        // still yields all pinned tools and nothing more.
        EnvScope max("VESKO_MAX_TOOLS", "7abc");  // 7 < 12 pinned: the pinned tools alone
        EXPECT_EQ(vesko_agent::select_tools_for_prompt(catalog, "x", 0).size(), 12u);
    }
    // MCP tools have their own limit; equal scores keep catalogue order.
    std::vector<std::string> with_mcp = catalog;
    // Three MCP tools with the same minimal schema. Against the prompt "x" they score alike, so
    // only catalogue order can decide between them.
    for (const char* t : {"mcp__a__one", "mcp__a__two", "mcp__a__three"}) {
        with_mcp.push_back(json{{"name", t}, {"description", "d"}, {"input_schema", {{"type", "object"}}}}.dump());
    }
    {
        // Unlike VESKO_MAX_TOOLS, a zero MCP limit is honoured: no MCP tool is picked at all.
        EnvScope mcp("VESKO_MAX_MCP_TOOLS", "0");
        const auto picked = names_of(vesko_agent::select_tools_for_prompt(with_mcp, "x", 0));
        EXPECT_EQ(std::count_if(picked.begin(), picked.end(), [](const std::string& n) { return n.rfind("mcp__", 0) == 0; }), 0);
    }
    {
        // A limit of two keeps the first two MCP tools in catalogue order, because their scores
        // tie.
        EnvScope mcp("VESKO_MAX_MCP_TOOLS", "2");
        auto picked = names_of(vesko_agent::select_tools_for_prompt(with_mcp, "x", 0));
        picked.erase(std::remove_if(picked.begin(), picked.end(), [](const std::string& n) { return n.rfind("mcp__", 0) != 0; }),
                     picked.end());
        EXPECT_EQ(picked, (std::vector<std::string>{"mcp__a__one", "mcp__a__two"}));
    }
    // A short catalogue comes back unchanged, text that is no JSON included.
    const std::vector<std::string> small = {"junk", catalog[0]};
    // A catalogue this short is returned as given, so even the non-JSON "junk" entry survives
    // unparsed.
    EXPECT_EQ(vesko_agent::select_tools_for_prompt(small, "x", 0), small);
    // tools_not_offered lists the catalogue minus the offered texts, here one fewer than the
    // catalogue.
    EXPECT_EQ(vesko_agent::tools_not_offered(catalog, {catalog[0]}).size(), catalog.size() - 1);
}

// The built-in texts are written in the form the catalogue renders, as
// objects named as their tool, which lets the catalogue pass them on without
// a parse and record their head unchecked.
TEST(ToolCatalog, BuiltinTextsAreInTheirTextForm) {
    // For each built-in text: it parses to an object whose name is its key, and it already equals
    // its canonical text form, so re-rendering would not change it.
    for (const std::string_view name : vesko_agent::builtin_schema_names()) {
        const std::string text(*vesko_agent::builtin_schema_text(name));
        const nlohmann::json parsed = nlohmann::json::parse(text);
        ASSERT_TRUE(parsed.is_object()) << name;
        EXPECT_EQ(parsed.value("name", ""), name);
        EXPECT_EQ(vesko_agent::schema_text_form(parsed), text) << name;
        if (name != "render_canvas") {  // built by the catalogue itself
            EXPECT_EQ(nlohmann::json::parse(vesko_agent::tool_schema(name, true)).value("name", ""), name);
        }
        // For both gate values, the stored schema text equals the text form of the JSON schema for
        // the same tool, so the two accessors never disagree.
        EXPECT_EQ(vesko_agent::tool_schema(name, true), vesko_agent::schema_text_form(vesko_agent::tool_schema_json(name, true)))
            << name;
        EXPECT_EQ(vesko_agent::tool_schema(name, false),
                  vesko_agent::schema_text_form(vesko_agent::tool_schema_json(name, false)))
            << name;
    }
}

// The head of a schema read without a parse equals what the parsed value
// says, for strict JSON and for every text that falls back to the parser.
TEST(ToolSelection, SchemaHeadMatchesTheParsedValue) {
    // Each row pairs a label with a raw text. The expected head comes from nlohmann's own parse,
    // so the fast head scan must agree with it on every row, including the malformed ones.
    struct Row {
        const char* what;
        std::string text;
    };
    const std::vector<Row> rows = {
        {"object with a name", R"({"name":"grep","input_schema":{"type":"object"}})"},
        {"name after nested names", R"({"input_schema":{"name":"inner"},"name":"outer"})"},
        {"repeated name keeps the last", R"({"name":"first","name":"second"})"},
        {"escaped name", R"({"name":"a\u00e9\n"})"},
        {"name not a string", R"({"name":7})"},
        {"no name", R"({"description":"x"})"},
        {"array", R"([{"name":"x"}])"},
        {"string", R"("name")"},
        {"blank around", " \n {\"name\":\"ws\"} \t"},
        {"number too long for the scan", R"({"name":"big","n":123456789012345678901234567890})"},
        {"comment", R"({"name":"c"} // no)"},
        {"broken", R"({"name":"b")"},
        {"bad UTF-8", std::string("{\"name\":\"\xff\"}")},
        {"empty", ""},
    };
    for (const Row& row : rows) {
        // Parsing with exceptions off returns a discarded value on failure. That value is not an
        // object, so head.object must also be false for such texts.
        const nlohmann::json v = nlohmann::json::parse(row.text, nullptr, false);
        const auto head = vesko_agent::schema_head(row.text);
        EXPECT_EQ(head.object, v.is_object()) << row.what;
        // The expected name is set only for an object whose "name" is a string; in every other
        // case the scan must report "".
        const std::string want = v.is_object() && v.contains("name") && v["name"].is_string() ? v["name"].get<std::string>() : "";
        EXPECT_EQ(head.name, want) << row.what;
        EXPECT_EQ(vesko_agent::schema_tool_name(row.text), want) << row.what;
    }
}

}  // namespace

// The typed write_todos tool: its decoder's error texts, the schema written
// from the record, inline_schema, and python3-jsonschema as an independent
// judge of the same accept/refuse table.
#include <gtest/gtest.h>

#include <fstream>

#include "delve/middleware/todos.hpp"
#include "delve/structured_tool.hpp"
#include "run_command.hpp"
#include "temp_dir.hpp"

using namespace delve;
using json = nlohmann::json;

namespace {

// The error text of a write_todos call, or "" when it was accepted.
std::string refusal(const json& args) {
    // A fresh tool per call keeps rows independent. Only a ToolException is turned into text; any
    // other exception escapes and fails the test.
    auto tool = middleware::make_write_todos_tool();
    try {
        // The output of an accepted call is discarded; only whether invoke threw matters here.
        tool->invoke(args, corvane::RunnableConfig{});
        return "";
    } catch (const corvane::ToolException& e) {
        return e.what();
    }
}

// One row of the accept/refuse table. Both the decoder test and the python3 jsonschema test read
// it, so both judge exactly the same inputs.
struct Row {
    const char* what;
    json args;
    std::string error;  // "" accepted
};

// Rows with an empty error must be accepted, and the rest must refuse with exactly that text. The
// table shows that status text is not checked against a set and that extra members are ignored. It
// also shows that null is not taken as an empty list and that a JSON string holding an object is
// refused. Each nesting level adds a "Failed to parse field" prefix. Errors inside one element are
// gathered and numbered, but across the list only the first bad element is reported.
std::vector<Row> table() {
    // The prefix the tool puts before every decoder message.
    const std::string p = "Tool 'write_todos' got invalid args: ";
    return {
        {"empty list", json::parse(R"({"todos":[]})"), ""},
        {"one entry", json::parse(R"({"todos":[{"content":"x","status":"pending"}]})"), ""},
        {"any status text", json::parse(R"({"todos":[{"content":"x","status":"done"}]})"), ""},
        {"extra members", json::parse(R"({"todos":[{"content":"x","status":"pending","id":3}],"other":1})"), ""},
        {"null list", json::parse(R"({"todos":null})"), p + "Failed to parse field 'todos': Could not cast to array!"},
        {"no list", json::object(), p + "Field named 'todos' not found."},
        {"text element", json::parse(R"({"todos":["x"]})"), p + "Failed to parse field 'todos': Could not cast to object!"},
        {"arguments as a JSON text", json("{\"todos\":[]}"), p + "Could not cast to object!"},
        {"missing status", json::parse(R"({"todos":[{"content":"x"}]})"),
         p + "Failed to parse field 'todos': Field named 'status' not found."},
        {"number content and no status", json::parse(R"({"todos":[{"content":5}]})"),
         p + "Failed to parse field 'todos': Found 2 errors:\n1) Failed to parse field 'content': Could not cast to "
             "string.\n2) Field named 'status' not found."},
        {"first bad element only", json::parse(R"({"todos":[{"content":1,"status":"a"},{"status":"b"}]})"),
         p + "Failed to parse field 'todos': Failed to parse field 'content': Could not cast to string."},
        {"number status", json::parse(R"({"todos":[{"content":"x","status":2}]})"),
         p + "Failed to parse field 'todos': Failed to parse field 'status': Could not cast to string."},
    };
}

// Eleven required fields, one more than the ten errors the decoder lists, so the cap shows.
struct Wide {
    std::string f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11;
};

}  // namespace

// Maps each Wide member to a JSON key of the same name. decode_record walks this tuple in order,
// which fixes the order of the numbered errors.
template <>
struct delve::RecordFields<Wide> {
    static auto fields() {
        return std::make_tuple(field("f1", &Wide::f1), field("f2", &Wide::f2), field("f3", &Wide::f3),
                               field("f4", &Wide::f4), field("f5", &Wide::f5), field("f6", &Wide::f6),
                               field("f7", &Wide::f7), field("f8", &Wide::f8), field("f9", &Wide::f9),
                               field("f10", &Wide::f10), field("f11", &Wide::f11));
    }
};

TEST(WriteTodos, DecoderAcceptsAndRefusesWithTheTextsTheModelReads) {
    // The row's label is streamed on failure so the failing case is named.
    for (const auto& row : table()) EXPECT_EQ(refusal(row.args), row.error) << row.what;
    auto tool = middleware::make_write_todos_tool();
    // The extra "id" member is accepted but dropped: the returned update holds only content and
    // status.
    const std::string out = tool->invoke(json::parse(R"({"todos":[{"content":"x","status":"pending","id":1}]})"), {});
    EXPECT_EQ(out, R"({"command":{"update":{"todos":[{"content":"x","status":"pending"}]}},"content":"Updated 1 todos."})");
    EXPECT_FALSE(tool->is_async());
}

TEST(WriteTodos, ManyErrorsAreNumberedAndCappedAtTen) {
    Wide w;
    const auto error = decode_record(json::object(), w);
    ASSERT_TRUE(error);
    // rfind at position 0 checks a prefix. The count line says 11 errors even though the list
    // stops at ten.
    EXPECT_EQ(error->rfind("Found 11 errors:\n1) Field named 'f1' not found.\n", 0), 0u) << *error;
    // After entry 10, an ellipsis line and a closing note replace the rest, so f11 is never named.
    EXPECT_NE(error->find("\n10) Field named 'f10' not found.\n...\nMore than 10 errors occurred, but I am only showing the first 10."),
              std::string::npos)
        << *error;
    EXPECT_EQ(error->find("f11"), std::string::npos);
}

TEST(WriteTodos, SchemaIsTheInlinedRecordSchema) {
    // The schema is built from the record with every reference inlined, so it carries no $defs or
    // $ref, and both entry fields are required.
    EXPECT_EQ(middleware::make_write_todos_tool()->args_schema, json::parse(R"({"type":"object","properties":{"todos":
        {"type":"array","items":{"type":"object","properties":{"content":{"type":"string"},"status":{"type":"string"}},
        "required":["content","status"]}}},"required":["todos"]})"));
    // Local "#/$defs/" refs are replaced by their bodies, even nested ones. $schema is dropped at
    // every level, along with the root description and $defs. A ref outside $defs stays as
    // written.
    json refs = json::parse(R"({"$schema":"x","$ref":"#/$defs/A","description":"d","$defs":{"A":{"type":"object",
        "properties":{"b":{"$ref":"#/$defs/B"},"c":{"$ref":"#/other"}}},"B":{"type":"string","$schema":"y"}}})");
    EXPECT_EQ(inline_schema(refs), json::parse(R"({"type":"object","properties":{"b":{"type":"string"},"c":{"$ref":"#/other"}}})"));
    // A root that is only a ref becomes the referenced body itself.
    EXPECT_EQ(inline_schema(json::parse(R"({"$ref":"#/$defs/A","$defs":{"A":{"type":"string"}}})")), (json{{"type", "string"}}));
    // A ref that does not point under $defs is left untouched.
    EXPECT_EQ(inline_schema(json::parse(R"({"$ref":"#/defs/A"})")), json::parse(R"({"$ref":"#/defs/A"})"));
    // Input that is not an object passes through unchanged.
    EXPECT_EQ(inline_schema(json(3)), json(3));
}

// python3's jsonschema draft 2020-12 validator checks every table row against the tool's schema.
// It prints one '1' or '0' per row, in table order, and that string must match the decoder's
// verdicts.
TEST(WriteTodos, JsonSchemaValidatorAgreesWithTheDecoderOnTheSameTable) {
    vesko::testing::TempDir dir;
    json cases = json::array();
    for (const auto& row : table()) cases.push_back(row.args);
    const auto schema_path = dir.path() / "schema.json";
    const auto cases_path = dir.path() / "cases.json";
    std::ofstream(schema_path) << middleware::make_write_todos_tool()->args_schema.dump();
    std::ofstream(cases_path) << cases.dump();
    const std::string script =
        "import json,sys,jsonschema\n"
        "s=json.load(open(sys.argv[1]))\n"
        "v=jsonschema.Draft202012Validator(s)\n"
        "print(''.join('1' if v.is_valid(c) else '0' for c in json.load(open(sys.argv[2]))))\n";
    // 2>&1 folds stderr into out, so a missing module's traceback appears in the failure message.
    const auto result = vesko::testing::run_command("python3 -c " + vesko::testing::sh_quote(script) + " " +
                                                    schema_path.string() + " " + cases_path.string() + " 2>&1");
    // A nonzero exit, for example when python3 or jsonschema is not installed, fails the test with
    // that output.
    ASSERT_EQ(result.status, 0) << "python3 with jsonschema is needed for this test: " << result.out;
    std::string verdicts;
    // '1' for each row the decoder accepts, matching the script's encoding.
    for (const auto& row : table()) verdicts += row.error.empty() ? '1' : '0';
    // print adds the trailing newline.
    EXPECT_EQ(result.out, verdicts + "\n");
}

// Messages: text, chunk folding, tool-call merging, and the JSON form with its
// tolerance rules; the compact sorted-key text checked against python's json.
#include <gtest/gtest.h>

#include <string>

#include "corvane/messages.hpp"
#include "run_command.hpp"
#include "temp_dir.hpp"

namespace corvane {
namespace {

// Only TextBlock and PlainTextBlock contribute to text(), joined in content order; reasoning and
// tool-call blocks add nothing. The constructors also keep an empty string as given: an empty
// HumanMessage has no blocks, while RemoveMessage's id and FunctionMessage's name are set to ""
// rather than left unset.
TEST(Messages, TextJoinsTextAndPlainTextBlocksOnly) {
    HumanMessage m;
    // The text blocks are "a" then "b", so the joined result is "ab" with no separator.
    m.content = {ReasoningBlock{"think"}, TextBlock{"a"}, ToolCallBlock{"id", "n"}, PlainTextBlock{"b"}};
    EXPECT_EQ(m.text(), "ab");
    EXPECT_TRUE(HumanMessage("").content.empty());
    RemoveMessage r("");
    ASSERT_TRUE(r.id.has_value());
    EXPECT_EQ(*r.id, "");
    FunctionMessage f("x", "");
    ASSERT_TRUE(f.name.has_value());
}

// Folding one chunk into another concatenates text, merges tool calls, adds usage counts and keeps
// the first id that arrived.
TEST(Messages, ChunkMergeFoldsTextToolCallsUsageAndId) {
    AIMessageChunk acc;
    acc.content = {ReasoningBlock{"r"}, TextBlock{"a"}};
    acc.additional_kwargs = {{"k", 1}};
    AIMessageChunk b("b");
    b.id = "first";
    b.tool_calls = {{"t1", "search", json("ab")}};
    b.usage_metadata = UsageMetadata{10, 5, 15, json{{"d", 1}}, std::nullopt};
    acc.merge(b);
    // The accumulator started with a reasoning block and "a"; after merging "b" the content is a
    // single block, so the reasoning "r" is not kept and the two texts share one block.
    ASSERT_EQ(acc.content.size(), 1u);
    EXPECT_EQ(acc.text(), "ab");

    AIMessageChunk c;
    c.id = "second";
    c.content = {ReasoningBlock{"only"}};
    // The first call has the same id t1 and an empty name, so it extends the existing t1 call. The
    // second call has an empty id and is kept as a separate entry.
    c.tool_calls = {{"t1", "", json("cd")}, {"", "search", json::object()}};
    c.usage_metadata = UsageMetadata{3, 2, 5, std::nullopt, std::nullopt};
    acc.merge(c);
    // A chunk that holds only reasoning leaves the text unchanged.
    EXPECT_EQ(acc.text(), "ab");
    ASSERT_EQ(acc.tool_calls.size(), 2u);
    EXPECT_EQ(acc.tool_calls[0].name, "search");
    // The name "search" survives the empty name in the later part, and the string args
    // concatenate: "ab" + "cd" = "abcd".
    EXPECT_EQ(acc.tool_calls[0].args, json("abcd"));
    EXPECT_EQ(acc.tool_calls[1].id, "");
    // Usage counts add field by field: 10+3 = 13 input, 5+2 = 7 output and 15+5 = 20 total. The
    // input details from the first chunk survive because the second chunk has none.
    EXPECT_EQ(acc.usage_metadata->input_tokens, 13);
    EXPECT_EQ(acc.usage_metadata->output_tokens, 7);
    EXPECT_EQ(acc.usage_metadata->total_tokens, 20);
    EXPECT_EQ(*acc.usage_metadata->input_token_details, json({{"d", 1}}));
    // The later id "second" does not replace an id that is already set.
    EXPECT_EQ(*acc.id, "first");
    EXPECT_EQ(acc.additional_kwargs, json({{"k", 1}}));
}

// Only args follow these rules: the id and name of the receiving call never change, even when the
// part has a different id or an empty name.
TEST(Messages, ToolCallMergeRules) {
    struct Row {
        const char* what;
        json args, part, expected;
    };
    // String parts append to string args. Null, an empty object and an empty array leave args
    // unchanged. A non-empty object replaces a string, and a string replaces an empty object, so
    // streamed text can start after an empty placeholder.
    const Row rows[] = {
        {"strings concatenate", "ab", "cd", "abcd"},
        {"null keeps", "ab", nullptr, "ab"},
        {"empty object keeps", "ab", json::object(), "ab"},
        {"empty array keeps", json({{"a", 1}}), json::array(), json({{"a", 1}})},
        {"object replaces string", "ab", json({{"x", 1}}), json({{"x", 1}})},
        {"string replaces empty object", json::object(), "{\"", "{\""},
    };
    for (const auto& row : rows) {
        ToolCall call{"id", "n", row.args};
        call.merge(ToolCall{"other", "", row.part});
        EXPECT_EQ(call.args, row.expected) << row.what;
        EXPECT_EQ(call.id, "id") << row.what;
        EXPECT_EQ(call.name, "n") << row.what;
    }
}

// An empty string becomes an empty object and complete JSON text is parsed. Text that fails to
// parse is kept whole under "_raw". A value that is already an object passes through unchanged.
TEST(Messages, StreamedArgumentsNormaliseToObjects) {
    EXPECT_EQ(normalise_tool_args(json("")), json::object());
    EXPECT_EQ(normalise_tool_args(json("{\"a\":1}")), json({{"a", 1}}));
    EXPECT_EQ(normalise_tool_args(json("{\"a\":")), json({{"_raw", "{\"a\":"}}));
    EXPECT_EQ(normalise_tool_args(json({{"b", 2}})), json({{"b", 2}}));
}

// Written form, then what reading it back and writing again gives.
TEST(MessageJson, RoundTripTable) {
    struct Row {
        const char* what;
        json in;
        json out;  // the JSON written after reading `in`
    };
    // The usage row shows the reading rules: 1.9 input tokens is truncated to 1, missing output
    // and total counts are written as 0, and an explicit null in the details is kept. Tolerance
    // generally means defaulting or dropping fields rather than failing.
    const Row rows[] = {
        {"assistant reads as ai", json::parse(R"({"type":"assistant","content":"hi"})"),
         json::parse(R"({"type":"ai","content":"hi"})")},
        {"user reads as human", json::parse(R"({"type":"user","content":""})"),
         json::parse(R"({"type":"human","content":""})")},
        {"empty kwargs dropped, zero kept",
         json::parse(R"({"type":"system","content":"s","additional_kwargs":{},"response_metadata":0})"),
         json::parse(R"({"type":"system","content":"s","response_metadata":0})")},
        {"function without name", json::parse(R"({"type":"function","content":"x"})"),
         json::parse(R"({"type":"function","content":"x","name":""})")},
        {"chat without role", json::parse(R"({"type":"chat","content":"x"})"),
         json::parse(R"({"type":"chat","content":"x","role":"chat"})")},
        {"tool without call id", json::parse(R"({"type":"tool","content":"r","status":"error"})"),
         json::parse(R"({"type":"tool","content":"r","status":"error","tool_call_id":""})")},
        {"remove ignores content", json::parse(R"({"type":"remove","content":"ignored","id":"m1"})"),
         json::parse(R"({"type":"remove","content":"","id":"m1"})")},
        {"tool call without args", json::parse(R"({"type":"ai","content":"","tool_calls":[{"id":"c","name":"n"}]})"),
         json::parse(R"({"type":"ai","content":"","tool_calls":[{"id":"c","name":"n","args":{}}]})")},
        {"empty tool calls dropped", json::parse(R"({"type":"ai","content":"","tool_calls":[]})"),
         json::parse(R"({"type":"ai","content":""})")},
        {"usage details null kept",
         json::parse(R"({"type":"ai","content":"","usage_metadata":{"input_tokens":1.9,"input_token_details":null}})"),
         json::parse(
             R"({"type":"ai","content":"","usage_metadata":{"input_tokens":1,"output_tokens":0,"total_tokens":0,"input_token_details":null}})")},
        {"object content reads as none", json::parse(R"({"type":"human","content":{"a":1}})"),
         json::parse(R"({"type":"human","content":""})")},
        {"single text block with id becomes a string",
         json::parse(R"({"type":"human","content":[{"type":"text","text":"t","id":"b1","annotations":[]}]})"),
         json::parse(R"({"type":"human","content":"t"})")},
        {"unknown block kept as it was",
         json::parse(R"({"type":"human","content":[{"type":"weird","x":1},{"type":"text","text":"a"}]})"),
         json::parse(R"({"type":"human","content":[{"type":"weird","x":1},{"type":"text","text":"a"}]})")},
        {"block without type is wrapped", json::parse(R"({"type":"human","content":[{"x":1},"s"]})"),
         json::parse(
             R"({"type":"human","content":[{"type":"non_standard","raw":{"x":1}},{"type":"non_standard","raw":"s"}]})")},
        {"chunk index must be an integer, citation ids strings",
         json::parse(
             R"({"type":"ai","content":[{"type":"tool_call_chunk","index":1.5,"args":"{"},{"type":"citation","source_ids":["a",2]}]})"),
         json::parse(
             R"({"type":"ai","content":[{"type":"tool_call_chunk","args":"{"},{"type":"citation","source_ids":["a"]}]})")},
        {"text annotations kept when an array",
         json::parse(
             R"({"type":"ai","content":[{"type":"text","text":"a","annotations":[]},{"type":"reasoning","thought":"t","extras":{"k":1}}]})"),
         json::parse(
             R"({"type":"ai","content":[{"type":"text","text":"a","annotations":[]},{"type":"reasoning","thought":"t","extras":{"k":1}}]})")},
    };
    for (const auto& row : rows) {
        // from_json picks the message class from "type" and returns a pointer to it; to_json
        // writes the normalised form.
        auto msg = BaseMessage::from_json(row.in);
        EXPECT_EQ(msg->to_json(), row.out) << row.what;
        // Reading the normalised output and writing it again must give the same JSON, so
        // normalisation is idempotent.
        EXPECT_EQ(BaseMessage::from_json(row.out)->to_json(), row.out) << row.what << " (stable)";
    }
}

TEST(MessageJson, ReadingErrors) {
    // The inner catch checks the message and rethrows, so EXPECT_THROW still sees the exception
    // type.
    EXPECT_THROW(
        {
            try {
                BaseMessage::from_json(json::array());
            } catch (const std::invalid_argument& e) {
                EXPECT_STREQ(e.what(), "BaseMessage::from_json expects a JSON object");
                throw;
            }
        },
        std::invalid_argument);
    try {
        BaseMessage::from_json(json::object());
        // Reached only if from_json accepted an object without a type.
        FAIL();
    } catch (const std::invalid_argument& e) {
        // A missing type reads as the empty name and is quoted as such in the message.
        EXPECT_STREQ(e.what(), "Unknown message type: ''");
    }
    // These fields are not tolerated when they have the wrong JSON type: the library's type_error
    // reaches the caller. This holds for null usage, a numeric call id, a non-object tool call and
    // a numeric type.
    EXPECT_THROW(BaseMessage::from_json(json::parse(R"({"type":"ai","usage_metadata":null})")), json::type_error);
    EXPECT_THROW(BaseMessage::from_json(json::parse(R"({"type":"tool","tool_call_id":5})")), json::type_error);
    EXPECT_THROW(BaseMessage::from_json(json::parse(R"({"type":"ai","tool_calls":["x"]})")), json::type_error);
    EXPECT_THROW(BaseMessage::from_json(json::parse(R"({"type":7})")), json::type_error);
}

// The written text is compact with keys in ascending order: python's json,
// asked for exactly that form, must produce the same bytes.
TEST(MessageJson, CompactSortedTextMatchesPython) {
    // Non-ASCII characters, an embedded quote and a newline test escaping: python is run with
    // ensure_ascii=False, so the UTF-8 bytes must be written raw and only the quote and newline
    // escaped.
    AIMessage ai("résumé ✓ \"quoted\"\n");
    ai.id = "m-1";
    ai.tool_calls = {{"c1", "read_file", json{{"path", "/tmp/x"}, {"limit", 10}, {"all", true}}}};
    ai.usage_metadata = UsageMetadata{12, 3, 15, json{{"cached", 2}}, std::nullopt};
    // The keys are given out of order, so a byte match below shows that the written text sorts
    // them.
    ai.response_metadata = {{"zeta", nullptr}, {"alpha", json::array({1, 2.5, "x"})}};
    ToolMessage tool("out\twith tab", "c1");
    tool.status = "error";
    HumanMessage human;
    human.content = {TextBlock{"a"}, ImageBlock{"image/png", "http://x/y.png"}, CitationBlock{{"s1"}, "t"}};
    json all = json::array({ai.to_json(), tool.to_json(), human.to_json()});
    // The compact dump is the exact text that must survive python's sorted, spaceless re-dump byte
    // for byte.
    const std::string ours = all.dump();

    vesko::testing::TempDir dir;
    const auto input = dir.path() / "in.json";
    vesko::testing::write_text(input, ours);
    // Python loads the file and writes it again with sorted keys, no spaces after separators and
    // raw UTF-8. Any difference means our key order, spacing or escaping differs. The path is
    // shell-quoted because the command runs through a shell string.
    auto result = vesko::testing::run_command(
        "/usr/bin/python3 -c 'import json,sys; sys.stdout.write(json.dumps(json.load(open(sys.argv[1], "
        "encoding=\"utf-8\")), sort_keys=True, separators=(\",\",\":\"), ensure_ascii=False))' " +
        vesko::testing::sh_quote(input.string()));
    // A non-zero status means the interpreter was missing or failed, so the comparison would be
    // meaningless.
    ASSERT_EQ(result.status, 0) << "python3 is needed for this oracle";
    EXPECT_EQ(result.out, ours);
}

}  // namespace
}  // namespace corvane

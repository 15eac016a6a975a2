/*
 * Tests how a streamed assistant reply held in a ReplyState becomes a message. assistant_content
 * emits thinking blocks in block-index order, then any text, then one tool_use per call.
 * append_assistant_message adds that content under the assistant role only when it is non-empty
 * and reports whether it did. Unsigned thinking is left out, redacted blocks carry only their
 * data, and a null tool input is written as an empty object.
 */
#include "query/conversation.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

using nlohmann::json;
using vesko::query::ReplyState;
using vesko::query::ThinkingBlock;
using vesko::query::ToolCall;

namespace {

// An empty signature makes the block unsigned, and assistant_content leaves unsigned blocks out.
ThinkingBlock signed_thinking(std::string text, std::string signature) {
    ThinkingBlock b;
    b.thinking = std::move(text);
    b.signature = std::move(signature);
    return b;
}

// Thinking text is set as well, so the expected output proves that a redacted block writes only
// its data.
ThinkingBlock redacted(std::string data) {
    ThinkingBlock b;
    b.redacted = true;
    b.data = std::move(data);
    b.thinking = "ignored";
    return b;
}

ToolCall call(std::string id, std::string name, json input) {
    ToolCall c;
    c.id = std::move(id);
    c.name = std::move(name);
    c.input = std::move(input);
    return c;
}

TEST(Conversation, AssistantMessageAssemblyTable) {
    struct Row {
        const char* name;
        ReplyState reply;
        json expected_content;
    };
    // Each row pairs a reply with its expected content array. An empty array means nothing is
    // appended.
    std::vector<Row> rows;
    {
        ReplyState r;
        r.thinking[0] = signed_thinking("hidden", "");
        rows.push_back({"unsigned thinking only: nothing", r, json::array()});
    }
    {
        // Blocks are inserted out of order to show that output follows the index, 0, 1, 3, with
        // the unsigned block at 2 skipped.
        ReplyState r;
        r.thinking[3] = signed_thinking("later", "sig3");
        r.thinking[1] = redacted("opaque");
        r.thinking[0] = signed_thinking("first", "sig0");
        r.thinking[2] = signed_thinking("unsigned", "");
        r.text = "answer";
        rows.push_back({"thinking in block order, redacted in place, then text", r,
                        json::parse(R"([
                            {"type":"thinking","thinking":"first","signature":"sig0"},
                            {"type":"redacted_thinking","data":"opaque"},
                            {"type":"thinking","thinking":"later","signature":"sig3"},
                            {"type":"text","text":"answer"}])")});
    }
    {
        ReplyState r;
        r.tool_calls.push_back(call("tu_1", "grep", json{{"pattern", "x"}}));
        rows.push_back({"empty text and one call: only tool_use", r,
                        json::parse(R"([{"type":"tool_use","id":"tu_1","name":"grep",
                                         "input":{"pattern":"x"}}])")});
    }
    {
        ReplyState r;
        r.text = "two calls";
        r.tool_calls.push_back(call("a", "read", json::object()));
        // The truncation marker passes through unchanged as the tool input, and the max_tokens
        // stop reason changes nothing in the content.
        r.tool_calls.push_back(call("b", "bash", vesko::query::truncated_tool_input()));
        r.tool_calls.push_back(call("c", "list_dir", nullptr));
        r.stop_reason = "max_tokens";
        rows.push_back({"text then calls in order; truncated marker; null input as {}", r,
                        json::parse(R"([
                            {"type":"text","text":"two calls"},
                            {"type":"tool_use","id":"a","name":"read","input":{}},
                            {"type":"tool_use","id":"b","name":"bash",
                             "input":{"__vesko_arg_truncated__":true}},
                            {"type":"tool_use","id":"c","name":"list_dir","input":{}}])")});
    }
    for (const Row& row : rows) {
        EXPECT_EQ(vesko::query::assistant_content(row.reply), row.expected_content) << row.name;
        // Starting from one user message shows the reply lands after it, and that the array is
        // left alone when the content is empty.
        json conversation = json::array({{{"role", "user"}, {"content", "hi"}}});
        const bool appended = vesko::query::append_assistant_message(conversation, row.reply);
        EXPECT_EQ(appended, !row.expected_content.empty()) << row.name;
        ASSERT_EQ(conversation.size(), appended ? 2u : 1u) << row.name;
        if (appended) {
            EXPECT_EQ(conversation[1],
                      (json{{"role", "assistant"}, {"content", row.expected_content}}))
                << row.name;
        }
    }
}

TEST(Conversation, ThinkingBlocksAndFinalReplyWithoutCalls) {
    EXPECT_EQ(vesko::query::thinking_content_blocks({}), json::array());
    ReplyState r;
    // Index 5 on its own shows that block indices need not start at 0.
    r.thinking[5] = signed_thinking("t", "s");
    r.tool_calls.push_back(call("x", "bash", json::object()));
    EXPECT_EQ(vesko::query::thinking_content_blocks(r.thinking),
              json::parse(R"([{"type":"thinking","thinking":"t","signature":"s"}])"));
    // With with_tool_calls false the call is left out and only the thinking remains.
    EXPECT_EQ(vesko::query::assistant_content(r, /*with_tool_calls=*/false),
              json::parse(R"([{"type":"thinking","thinking":"t","signature":"s"}])"));
    // Caller-supplied messages of other shapes stay as they were.
    json conversation = json::parse(R"([{"role":"user","content":[{"type":"custom","k":1}]}])");
    const json before = conversation;
    r.text = "done";
    // Passing false again yields thinking plus text, two blocks without the call. The earlier user
    // message of a custom shape must compare equal afterwards.
    ASSERT_TRUE(vesko::query::append_assistant_message(conversation, r, false));
    EXPECT_EQ(conversation[0], before[0]);
    EXPECT_EQ(conversation[1]["content"].size(), 2u);
}

}  // namespace

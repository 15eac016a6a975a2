// The parts of the model turn that stand on their own: max_tokens, the
// request body, the budget reservation and the fold of the event stream.
#include "query/model_turn.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "query/conversation.hpp"
#include "query/run_budget.hpp"
#include "model_access/session_options.hpp"
#include "temp_dir.hpp"

namespace vesko::query {
namespace {

using nlohmann::json;
using vesko::http::SseEvent;

// Traces resolve_max_tokens. With no options set the result is the 8192 default.
TEST(ModelTurnBody, MaxTokensAndThinking) {
    SessionOptions o;
    // VESKO_MAX_OUTPUT_TOKENS is read once per process; these rows do not set it.
    EXPECT_EQ(resolve_max_tokens(o), 8192);
    o.max_output_tokens = 300000;
    // 300000 is clamped down to the 200000 ceiling.
    EXPECT_EQ(resolve_max_tokens(o), 200000);
    o.max_output_tokens = 500;
    // 500 is raised to the 1024 floor.
    EXPECT_EQ(resolve_max_tokens(o), 1024);
    o.max_output_tokens = 0;
    o.thinking_budget = 10000;
    // With the option at 0, a thinking budget of 10000 needs budget + 1024 = 11024, which exceeds
    // the default.
    EXPECT_EQ(resolve_max_tokens(o), 11024);
    o.thinking_budget = 2000;
    // A budget of 2000 needs only 2000 + 1024 = 3024, which is below 8192, so the default stands.
    EXPECT_EQ(resolve_max_tokens(o), 8192);
}

TEST(ModelTurnBody, MembersPresentOnlyWhenDue) {
    SessionOptions o;
    json conversation = json::array({{{"role", "user"}, {"content", "hi"}}});
    json tools = json::array({{{"name", "grep"}}});
    // Arguments: model, options, conversation, tools, wrap-up flag and max_tokens. A normal turn
    // sends the tools; an absent system prompt and no thinking budget leave those members out.
    json body = build_turn_body("m1", o, conversation, tools, false, 8192);
    EXPECT_EQ(body["model"], "m1");
    EXPECT_EQ(body["max_tokens"], 8192);
    EXPECT_EQ(body["stream"], true);
    EXPECT_EQ(body["messages"], conversation);
    EXPECT_EQ(body["tools"], tools);
    EXPECT_FALSE(body.contains("system"));
    EXPECT_FALSE(body.contains("thinking"));

    o.system_prompt = "be brief";
    o.thinking_budget = 10000;
    // true marks the wrap-up turn, which drops tools even though some are passed. Thinking carries
    // the options' budget as budget_tokens.
    body = build_turn_body("m1", o, conversation, tools, true, 11024);
    EXPECT_EQ(body["system"], "be brief");
    EXPECT_EQ(body["thinking"], json({{"type", "enabled"}, {"budget_tokens", 10000}}));
    EXPECT_FALSE(body.contains("tools"));  // wrap-up turn
    // An empty tool array also leaves the member out, even on a normal turn.
    body = build_turn_body("m1", o, conversation, json::array(), false, 8192);
    EXPECT_FALSE(body.contains("tools"));

    std::string text = body.dump();
    // The estimate is a quarter of the body's serialised size, plus max_tokens, plus 1. For
    // example, a 400-byte body with 8192 gives 100 + 8192 + 1 = 8293.
    EXPECT_EQ(reservation_estimate(body, 8192),
              static_cast<std::int64_t>(text.size() / 4) + 8192 + 1);
}

// A user message with plain string content.
json user(const std::string& text) { return {{"role", "user"}, {"content", text}}; }
// An assistant message whose content is an array of one text block.
json assistant(const std::string& text) {
    return {{"role", "assistant"}, {"content", json::array({{{"type", "text"}, {"text", text}}})}};
}

TEST(FitConversation, OffloadsOldToolResultsWithTheirLocator) {
    SessionOptions o;
    // A cap of 1000 against a first tool result of about 5000 (over 20000 bytes divided by 4)
    // forces offloading.
    o.context_budget_tokens = 1000;
    // The leading "artifact:" line is what the offload placeholder keeps as its locator. The
    // second result has no such line and array content, so its placeholder has no locator.
    const std::string big = "artifact:/tmp/out.txt\n" + std::string(20000, 'x');
    json conversation = json::array(
        {user("list files"),
         {{"role", "assistant"},
          {"content", json::array({{{"type", "tool_use"}, {"id", "t1"}, {"name", "bash"}, {"input", json::object()}}})}},
         {{"role", "user"},
          {"content", json::array({{{"type", "tool_result"}, {"tool_use_id", "t1"}, {"content", big}},
                                   {{"type", "tool_result"}, {"tool_use_id", "t2"},
                                    {"content", json::array({{{"type", "text"}, {"text", std::string(5000, 'y')}}})}}})}},
         assistant("done"), user("next"), assistant("ok")});
    json before = conversation;
    fit_conversation(conversation, o);
    // Offloading alone brings it under the cap, so no message is trimmed: there are still six, and
    // all messages without tool results are untouched.
    ASSERT_EQ(conversation.size(), 6u);
    EXPECT_EQ(conversation[2]["content"][0]["content"],
              "[ContextLifecycle: old tool result offloaded]\nartifact_locator: /tmp/out.txt");
    EXPECT_EQ(conversation[2]["content"][1]["content"], "[ContextLifecycle: old tool result offloaded]");
    for (std::size_t i : {0u, 1u, 3u, 4u, 5u}) EXPECT_EQ(conversation[i], before[i]) << i;

    json unchanged = before;
    o.context_budget_tokens = -1;  // a negative cap turns fitting off
    fit_conversation(unchanged, o);
    EXPECT_EQ(unchanged, before);
}

TEST(FitConversation, TrimsTheOldestTurnsWhenStillOverTheCap) {
    SessionOptions o;
    // Twenty messages of roughly 60 each far exceed 200. There are no tool results to offload, so
    // the oldest turns must go.
    o.context_budget_tokens = 200;
    json conversation = json::array();
    for (int i = 0; i < 10; ++i) {
        conversation.push_back(user("question " + std::to_string(i) + " " + std::string(200, 'q')));
        conversation.push_back(assistant("answer " + std::string(200, 'a')));
    }
    fit_conversation(conversation, o);
    ASSERT_LT(conversation.size(), 20u);
    ASSERT_GE(conversation.size(), 2u);
    // The first kept message is a user note saying earlier messages were trimmed, so the
    // conversation still starts with the user role.
    EXPECT_EQ(conversation[0]["role"], "user");
    EXPECT_NE(conversation[0]["content"].get<std::string>().find("earlier message(s) were trimmed"),
              std::string::npos);
    // The newest message survives exactly as it was.
    EXPECT_EQ(conversation.back(), assistant("answer " + std::string(200, 'a')));
}

// The texts a turn's request is made of: each message's text and the joined
// array are the bytes of dumping the fitted conversation, within the cap (no
// change), at the cap's edge and over it (offloaded and trimmed), also with
// non-ASCII text, invalid bytes and control characters in the messages.
TEST(FitConversation, MessageTextsAreTheFittedConversationsDump) {
    const std::string odd = "caf\xC3\xA9 \xF0\x9F\x98\x80 bad\xFF\xC3 ctl\x01\x1F tab\t \"q\" \\";
    json base = json::array(
        {user(odd),
         {{"role", "assistant"},
          {"content", json::array({{{"type", "tool_use"}, {"id", "t1"}, {"name", "bash"},
                                    {"input", {{"cmd", odd}, {"n", 1.5}, {"big", 18446744073709551615ull}}}}})}},
         {{"role", "user"},
          {"content", json::array({{{"type", "tool_result"}, {"tool_use_id", "t1"},
                                    {"content", "artifact:/tmp/o.txt\n" + std::string(6000, 'x') + odd}}})}},
         assistant(odd), user("next \xE4\xB8\xAD"), assistant("ok")});
    std::int64_t exact = 0;  // the budget total of `base` with no system prompt
    // Follows the budget formula: each message costs its dumped size / 4 + 1. A cap of exact just
    // fits; exact - 1 is one over.
    for (const auto& m : base) exact += static_cast<std::int64_t>(vesko::text::safe_json_dump(m).size() / 4) + 1;
    // 0, -1, 100000 and exact must leave the conversation alone, while exact - 1, 600 and 60 must
    // change it, as the check at the end of the loop shows.
    for (std::int64_t cap : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{100000}, exact, exact - 1,
                             std::int64_t{600}, std::int64_t{60}}) {
        SCOPED_TRACE(cap);
        SessionOptions o;
        o.context_budget_tokens = cap;
        json with_texts = base;
        json plain = base;
        // Starts with a stale entry, so the call must replace the vector's contents, not append to
        // them.
        std::vector<std::string> texts = {"stale"};
        fit_conversation(with_texts, o, texts);
        fit_conversation(plain, o);
        // The overload that also returns texts must fit exactly like the plain one.
        EXPECT_EQ(with_texts, plain);
        ASSERT_EQ(texts.size(), with_texts.size());
        for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(texts[i], vesko::text::safe_json_dump(with_texts[i]));
        // Joining the per-message texts with commas inside brackets must give the dump of the
        // whole array, so a caller can build the request from the pieces.
        EXPECT_EQ(join_json_array(texts), vesko::text::safe_json_dump(with_texts));
        if (cap == exact || cap == 0 || cap == -1 || cap == 100000) {
            EXPECT_EQ(with_texts, base);  // within the cap nothing changes
        } else {
            EXPECT_NE(with_texts, base);
        }
    }
    EXPECT_EQ(join_json_array({}), "[]");
    EXPECT_EQ(join_json_array({"1"}), "[1]");
}

TEST(BudgetReservationGuard, SettlesOnceWithActualOrReserved) {
    // A budget of 1000 tokens with no parent.
    auto budget = runtime::RunBudget::make_child(nullptr, 1000, 0, 0);
    {
        // The guard holds its reservation until it settles or is destroyed. It then books the
        // reported actual tokens and cost in place of the reserved amount.
        BudgetReservation r(budget);
        ASSERT_TRUE(r.reserve(600));
        EXPECT_EQ(budget->reserved_tokens(), 600);
        r.set_actual(120);
        r.set_cost_micros(2500);
    }
    // Destruction released the 600 reserved and booked only the actual 120 with the cost.
    EXPECT_EQ(budget->reserved_tokens(), 0);
    EXPECT_EQ(budget->used_tokens(), 120);
    EXPECT_EQ(budget->used_cost_micros(), 2500);
    {
        BudgetReservation r(budget);
        ASSERT_TRUE(r.reserve(300));
        // Settles explicitly with no actual reported, so the full 300 is booked: 120 + 300 = 420.
        r.settle();
        r.settle();  // once only
    }
    EXPECT_EQ(budget->used_tokens(), 420);  // nothing reported: booked in full
    {
        BudgetReservation r(budget);
        EXPECT_FALSE(r.reserve(581));  // 420 + 581 > 1000
    }
    // A refused reserve leaves no reservation, and its guard books nothing when destroyed.
    EXPECT_EQ(budget->reserved_tokens(), 0);
    EXPECT_EQ(budget->used_tokens(), 420);
    // A default-constructed guard has no budget and grants any amount.
    BudgetReservation none;
    EXPECT_TRUE(none.reserve(1'000'000));
}

// A sink that records everything the fold emits. text_pieces keeps each emitted piece separately,
// so tests can check exactly which suffix a resumed attempt added.
struct RecordingSink : TurnEventSink {
    std::string text;
    std::string thinking;
    std::vector<std::string> text_pieces;
    UsageDelta total;
    int usage_calls = 0;
    void text_delta(std::string_view t) override {
        text += t;
        text_pieces.emplace_back(t);
    }
    void thinking_delta(std::string_view t) override { thinking += t; }
    // Retracts the last retract bytes, clamped to what is shown, then appends the new text, the
    // way a screen would erase and redraw.
    void text_restart(std::size_t retract, std::string_view t) override {
        ++restarts;
        text.resize(text.size() - std::min(retract, text.size()));
        text += t;
        text_pieces.emplace_back(t);
    }
    int restarts = 0;
    // Sums every delta. Cost is added only when the delta has one, so a delta without cost leaves
    // has_cost and the total as they were.
    void usage(const UsageDelta& d) override {
        ++usage_calls;
        total.requests += d.requests;
        total.input_tokens += d.input_tokens;
        total.output_tokens += d.output_tokens;
        total.cache_creation_input_tokens += d.cache_creation_input_tokens;
        total.cache_read_input_tokens += d.cache_read_input_tokens;
        if (d.has_cost) {
            total.has_cost = true;
            total.cost_usd += d.cost_usd;
        }
    }
};

// Wraps the JSON, dumped, as the data of an SSE event with the given name; the remaining fields
// are empty or zero.
SseEvent ev(std::string name, const json& data) { return SseEvent{std::move(name), data.dump(), "", 0, ""}; }

// A text_delta event for block index (0 unless given).
SseEvent text_delta(const std::string& t, int index = 0) {
    return ev("content_block_delta",
              {{"type", "content_block_delta"}, {"index", index},
               {"delta", {{"type", "text_delta"}, {"text", t}}}});
}

// reply and sink are declared before fold, so they are constructed before the fold that keeps
// them. SetUp opens the first attempt before any event is folded.
struct FoldFixture : ::testing::Test {
    ReplyState reply;
    RecordingSink sink;
    ReplyFold fold{reply, sink};
    void SetUp() override { fold.begin_attempt(); }
};

// A text delta whose JSON escapes half a surrogate pair (no character at
// all) keeps the rest of its text, with U+FFFD for the half.
TEST_F(FoldFixture, ATextDeltaWithALoneSurrogateEscapeKeepsItsText) {
    fold.fold(text_delta("Hel"));
    const std::string raw = R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"lo \udc80 there"}})";
    fold.fold(SseEvent{"content_block_delta", raw, "", 0, ""});
    // The sink saw exactly what the reply holds, including the replacement character.
    EXPECT_EQ(reply.text, "Hello \xEF\xBF\xBD there");
    EXPECT_EQ(sink.text, reply.text);
}

TEST_F(FoldFixture, TextToolCallsAndStopReason) {
    // message_start counts one request and supplies the input and cache-read token counts.
    fold.fold(ev("message_start",
                 {{"message", {{"usage", {{"input_tokens", 12}, {"cache_read_input_tokens", 3}}}}}}));
    // The text in a text block's start is not added; only deltas build the reply text.
    fold.fold(ev("content_block_start", {{"index", 0}, {"content_block", {{"type", "text"}, {"text", "ignored"}}}}));
    fold.fold(text_delta("Hel"));
    fold.fold(text_delta("lo"));
    fold.fold(ev("content_block_start",
                 {{"index", 1},
                  {"content_block", {{"type", "tool_use"}, {"id", "t1"}, {"name", "grep"}, {"input", json::object()}}}}));
    // Input JSON arrives in pieces that are concatenated and parsed at content_block_stop; after a
    // successful parse the buffer is emptied.
    fold.fold(ev("content_block_delta",
                 {{"index", 1}, {"delta", {{"type", "input_json_delta"}, {"partial_json", "{\"q\":"}}}}));
    fold.fold(ev("content_block_delta",
                 {{"index", 1}, {"delta", {{"type", "input_json_delta"}, {"partial_json", "\"x\"}"}}}}));
    fold.fold(ev("content_block_stop", {{"index", 1}}));
    // A second call whose arguments are cut off.
    fold.fold(ev("content_block_start",
                 {{"index", 2}, {"content_block", {{"type", "tool_use"}, {"id", "t2"}, {"name", "bash"}}}}));
    // This call stops with unparseable JSON, so it is marked truncated and given the
    // truncated_tool_input placeholder.
    fold.fold(ev("content_block_delta",
                 {{"index", 2}, {"delta", {{"type", "input_json_delta"}, {"partial_json", "{\"cmd\": \"ls"}}}}));
    fold.fold(ev("content_block_stop", {{"index", 2}}));
    // input_json_delta for a block that no tool_use started: ignored.
    fold.fold(ev("content_block_delta",
                 {{"index", 7}, {"delta", {{"type", "input_json_delta"}, {"partial_json", "zzz"}}}}));
    // message_delta supplies the stop reason, the output tokens and the cost member.
    fold.fold(ev("message_delta",
                 {{"delta", {{"stop_reason", "tool_use"}}},
                  {"usage", {{"output_tokens", 30}, {"vesko_cost_usd", 0.25}}}}));
    EXPECT_EQ(fold.fold(ev("message_stop", json::object())), ReplyFold::Step::message_stop);

    EXPECT_EQ(reply.text, "Hello");
    EXPECT_EQ(sink.text, "Hello");
    EXPECT_TRUE(fold.visible_output());
    ASSERT_EQ(reply.tool_calls.size(), 2u);
    EXPECT_EQ(reply.tool_calls[0].input, json({{"q", "x"}}));
    EXPECT_TRUE(reply.tool_calls[0].partial_json.empty());
    EXPECT_TRUE(reply.tool_calls[0].saw_partial_json);
    EXPECT_TRUE(reply.tool_calls[1].truncated);
    EXPECT_EQ(reply.tool_calls[1].input, truncated_tool_input());
    EXPECT_EQ(reply.stop_reason, "tool_use");
    EXPECT_TRUE(fold.saw_message_stop());

    EXPECT_EQ(sink.total.requests, 1);
    EXPECT_EQ(sink.total.input_tokens, 12);
    EXPECT_EQ(sink.total.output_tokens, 30);
    EXPECT_EQ(sink.total.cache_read_input_tokens, 3);
    EXPECT_TRUE(sink.total.has_cost);
    EXPECT_DOUBLE_EQ(fold.reported_cost_usd(), 0.25);
    // 42 = 12 input + 30 output; the 3 cache-read tokens are not part of this sum.
    EXPECT_EQ(fold.reported_tokens(), 42);
}

TEST_F(FoldFixture, HugeAndNegativeBlockIndicesCostNothing) {
    // An index of 2^31 (or any size) must not grow a table to match it.
    for (std::int64_t index : {std::int64_t{1} << 31, std::int64_t{1} << 40, std::int64_t{2147483647}}) {
        // Of the three indices only 2147483647 fits an int, so only the last iteration starts the
        // "big" call.
        fold.fold(ev("content_block_start",
                     {{"index", index},
                      {"content_block", {{"type", "tool_use"}, {"id", "big"}, {"name", "grep"}}}}));
        fold.fold(ev("content_block_delta",
                     {{"index", index}, {"delta", {{"type", "input_json_delta"}, {"partial_json", "{}"}}}}));
        fold.fold(ev("content_block_stop", {{"index", index}}));
    }
    fold.fold(ev("content_block_start",
                 {{"index", -1}, {"content_block", {{"type", "tool_use"}, {"id", "neg"}, {"name", "grep"}}}}));
    // Only the index that fits a block number made a call; -1 changed nothing.
    ASSERT_EQ(reply.tool_calls.size(), 1u);
    EXPECT_EQ(reply.tool_calls[0].id, "big");
    // "{}" arrived as input JSON and parsed to an empty object.
    EXPECT_EQ(reply.tool_calls[0].input, json::object());
}

TEST_F(FoldFixture, ToolBlockWithoutIdContinuesThePreviousCall) {
    fold.fold(ev("content_block_start",
                 {{"index", 0}, {"content_block", {{"type", "tool_use"}, {"name", "grep"}}}}));
    EXPECT_TRUE(reply.tool_calls.empty());  // first tool block without id: ignored
    fold.fold(ev("content_block_start",
                 {{"index", 1}, {"content_block", {{"type", "tool_use"}, {"id", "a"}, {"name", "grep"}}}}));
    // This tool block has no id, so it continues call "a". Its starting input is replaced by the
    // parsed delta {"q":2}, and no second call is created.
    fold.fold(ev("content_block_start",
                 {{"index", 2},
                  {"content_block", {{"type", "tool_use"}, {"input", {{"q", 1}}}}}}));
    fold.fold(ev("content_block_delta",
                 {{"index", 2}, {"delta", {{"type", "input_json_delta"}, {"partial_json", "{\"q\":2}"}}}}));
    fold.fold(ev("content_block_stop", {{"index", 2}}));
    ASSERT_EQ(reply.tool_calls.size(), 1u);
    EXPECT_EQ(reply.tool_calls[0].input, json({{"q", 2}}));
}

TEST_F(FoldFixture, ThinkingWebSearchAndOddData) {
    fold.fold(ev("content_block_start",
                 {{"index", 0}, {"content_block", {{"type", "thinking"}, {"thinking", "hmm "}}}}));
    // Deltas append to the block's thinking, after the text given in its start ("hmm ").
    fold.fold(ev("content_block_delta",
                 {{"index", 0}, {"delta", {{"type", "thinking_delta"}, {"thinking", "ok"}}}}));
    // signature_delta sets the block's signature instead of adding to its text.
    fold.fold(ev("content_block_delta",
                 {{"index", 0}, {"delta", {{"type", "signature_delta"}, {"signature", "sig"}}}}));
    // A redacted block keeps its opaque data and is flagged as redacted.
    fold.fold(ev("content_block_start",
                 {{"index", 1}, {"content_block", {{"type", "redacted_thinking"}, {"data", "xyz"}}}}));
    // A thinking delta without a block start creates an unsigned entry.
    fold.fold(ev("content_block_delta",
                 {{"index", 5}, {"delta", {{"type", "thinking_delta"}, {"thinking", "!"}}}}));
    // A non-object entry is skipped, and a missing title becomes an empty string, as the expected
    // notes show.
    json links = json::array({json{{"title", "T"}, {"url", "https://u"}}, 3, json{{"url", "v"}}});
    json search = {{"type", "web_search_tool_result"}, {"content", links}};
    fold.fold(ev("content_block_start", {{"index", 2}, {"content_block", search}}));
    // Content that is not an array is written as an error note with the text "unknown".
    fold.fold(ev("content_block_start",
                 {{"index", 3}, {"content_block", {{"type", "web_search_tool_result"}, {"content", json::object()}}}}));
    // An unparseable ping is ignored.
    fold.fold(SseEvent{"ping", "not json", "", 0, ""});
    fold.fold(SseEvent{"message_start", "", "", 0, ""});  // no usage still counts a request

    EXPECT_EQ(sink.thinking, "hmm ok!");
    // Entries are keyed by block index (0, 1 and 5), not packed into a sequence.
    ASSERT_EQ(reply.thinking.size(), 3u);
    EXPECT_EQ(reply.thinking[0].thinking, "hmm ok");
    EXPECT_EQ(reply.thinking[0].signature, "sig");
    EXPECT_TRUE(reply.thinking[1].redacted);
    EXPECT_EQ(reply.thinking[1].data, "xyz");
    EXPECT_TRUE(reply.thinking[5].signature.empty());
    const std::string notes =
        "\n[web_search] Links: [{\"title\":\"T\",\"url\":\"https://u\"},{\"title\":\"\",\"url\":\"v\"}]\n"
        "\n[web_search] error: unknown\n";
    // Web search results are written into the visible reply text as notes, so the sink receives
    // them too.
    EXPECT_EQ(reply.text, notes);
    EXPECT_EQ(sink.text, notes);
    EXPECT_EQ(sink.total.requests, 1);
    // With no usage counts reported at all, reported_tokens gives -1 rather than 0.
    EXPECT_EQ(fold.reported_tokens(), -1);
}

// The frequent events are read from their text when it is strict JSON and
// through the lenient parser otherwise. A comment after the opening brace
// sends the same event to the parser: both roads must fold alike, down to
// escapes, repeated names, odd member types and integer edges.
TEST(FoldRoads, StrictTextAndParsedTextFoldAlike) {
    struct Case {
        const char* name;
        const char* data;
    };
    // Each event aims at a branch: duplicate text members (the last one wins), non-string, missing
    // or unread text, a non-object delta, an escaped member name, fractional, string, negative and
    // oversized indices, a non-object stop, and usage with odd numbers.
    const Case events[] = {
        {"message_start", R"({"type":"message_start","message":{"usage":{"input_tokens":12,"output_tokens":9,"cache_creation_input_tokens":2,"cache_read_input_tokens":18446744073709551615}}})"},
        {"content_block_start", R"({"index":0,"content_block":{"type":"text","text":""}})"},
        {"content_block_delta", R"({"index":0,"delta":{"type":"text_delta","text":"caf\u00e9 \"q\" \\ \n\ud83d\ude00 "}})"},
        {"content_block_delta", "{\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"raw \xC3\xA9\xE4\xB8\xAD\"}}"},
        {"content_block_delta", R"({"delta":{"text":"first","type":"text_delta","text":"last"},"index":0})"},
        {"content_block_delta", R"({"index":0,"delta":{"type":"text_delta","text":5}})"},
        {"content_block_delta", R"({"index":0,"delta":{"type":"text_delta"}})"},
        {"content_block_delta", R"({"index":0,"delta":{"type":"citations_delta","text":"unread"}})"},
        {"content_block_delta", R"({"index":0,"delta":"not an object"})"},
        {"content_block_delta", R"({"index":0,"delta":{"t\u0079pe":"text_delta","text":"escaped name"}})"},
        {"content_block_start", R"({"index":2,"content_block":{"type":"text","text":"unused"}})"},
        {"content_block_start", R"({"index":-1,"content_block":{"type":"server_tool_use"}})"},
        {"content_block_start", R"({"index":4,"content_block":"odd"})"},
        {"content_block_start", R"({"index":1,"content_block":{"type":"tool_use","id":"t1","name":"grep","input":{}}})"},
        {"content_block_delta", R"({"index":4,"delta":{"type":"input_json_delta","partial_json":"lost"}})"},
        {"content_block_delta", R"({"index":1.0,"delta":{"type":"input_json_delta","partial_json":"{\"lost\":1}"}})"},
        {"content_block_delta", R"({"index":1,"delta":{"type":"input_json_delta","partial_json":"{\"q\":"}})"},
        {"content_block_delta", R"({"index":"1","delta":{"type":"input_json_delta","partial_json":"lost"}})"},
        {"content_block_delta", R"({"index":1,"delta":{"type":"input_json_delta","partial_json":"\"x\"}"}})"},
        {"content_block_stop", R"({"index":1})"},
        {"content_block_delta", R"({"index":3,"delta":{"type":"thinking_delta","thinking":"hm"}})"},
        {"content_block_delta", R"({"index":3,"delta":{"type":"signature_delta","signature":"s1"}})"},
        {"content_block_delta", R"({"index":9223372036854775807,"delta":{"type":"thinking_delta","thinking":"big"}})"},
        {"content_block_delta", R"({"index":-2147483648,"delta":{"type":"thinking_delta","thinking":"low"}})"},
        {"content_block_stop", R"({"index":-9223372036854775808})"},
        {"content_block_stop", R"([1,2])"},
        {"message_delta", R"({"delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":30,"input_tokens":4}})"},
        {"message_delta", R"({"delta":{"stop_reason":7},"usage":{"output_tokens":-3,"cache_read_input_tokens":1e2}})"},
        {"message_delta", R"({"delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":1,"vesko_cost_usd":0.5}})"},
    };
    // Two independent folds receive the same events, one as strict text and one as commented text.
    ReplyState strict_reply, parsed_reply;
    RecordingSink strict_sink, parsed_sink;
    ReplyFold strict_fold{strict_reply, strict_sink}, parsed_fold{parsed_reply, parsed_sink};
    strict_fold.begin_attempt();
    parsed_fold.begin_attempt();
    for (const Case& c : events) {
        SCOPED_TRACE(c.data);
        std::string commented = c.data;
        // A comment right after the opening brace makes the text invalid strict JSON, so this copy
        // takes the lenient road while its data stays the same.
        commented.insert(1, "/* parse me */");
        EXPECT_EQ(strict_fold.fold(SseEvent{c.name, c.data, "", 0, ""}),
                  parsed_fold.fold(SseEvent{c.name, commented, "", 0, ""}));
        EXPECT_EQ(strict_reply.text, parsed_reply.text);
        EXPECT_EQ(strict_reply.stop_reason, parsed_reply.stop_reason);
        EXPECT_EQ(strict_sink.text_pieces, parsed_sink.text_pieces);
        EXPECT_EQ(strict_sink.thinking, parsed_sink.thinking);
        EXPECT_EQ(strict_sink.usage_calls, parsed_sink.usage_calls);
        EXPECT_EQ(strict_sink.total.input_tokens, parsed_sink.total.input_tokens);
        EXPECT_EQ(strict_sink.total.output_tokens, parsed_sink.total.output_tokens);
        EXPECT_EQ(strict_sink.total.cache_creation_input_tokens, parsed_sink.total.cache_creation_input_tokens);
        EXPECT_EQ(strict_sink.total.cache_read_input_tokens, parsed_sink.total.cache_read_input_tokens);
        EXPECT_EQ(strict_sink.total.cost_usd, parsed_sink.total.cost_usd);
        EXPECT_EQ(strict_fold.reported_tokens(), parsed_fold.reported_tokens());
        ASSERT_EQ(strict_reply.tool_calls.size(), parsed_reply.tool_calls.size());
        for (std::size_t i = 0; i < strict_reply.tool_calls.size(); ++i) {
            EXPECT_EQ(strict_reply.tool_calls[i].input, parsed_reply.tool_calls[i].input);
            EXPECT_EQ(strict_reply.tool_calls[i].partial_json, parsed_reply.tool_calls[i].partial_json);
        }
        ASSERT_EQ(strict_reply.thinking.size(), parsed_reply.thinking.size());
        for (const auto& [index, block] : strict_reply.thinking) {
            EXPECT_EQ(block.thinking, parsed_reply.thinking[index].thinking);
            EXPECT_EQ(block.signature, parsed_reply.thinking[index].signature);
        }
    }
    // The table reached every branch it names.
    EXPECT_EQ(strict_reply.text, "caf\xC3\xA9 \"q\" \\ \n\xF0\x9F\x98\x80 raw \xC3\xA9\xE4\xB8\xAD" "lastescaped name");
    ASSERT_EQ(strict_reply.tool_calls.size(), 1u);
    // Only the delta with integer index 1 fed the call. The fractional, string and unknown indices
    // lost their pieces.
    EXPECT_EQ(strict_reply.tool_calls[0].input, json({{"q", "x"}}));
    EXPECT_EQ(strict_reply.thinking.size(), 2u);  // 3, and INT_MIN; the index beyond int is dropped
    EXPECT_EQ(strict_reply.stop_reason, "tool_use");
    EXPECT_EQ(strict_sink.total.input_tokens, 12);
    // The count 18446744073709551615 saturates at INT64_MAX.
    EXPECT_EQ(strict_sink.total.cache_read_input_tokens, INT64_MAX);
    EXPECT_EQ(strict_sink.total.output_tokens, 31);  // the negative count is not taken off
    // Only the last message_delta carries a cost, so the total is its 0.5.
    EXPECT_DOUBLE_EQ(strict_sink.total.cost_usd, 0.5);
}

TEST(FoldRoads, BrokenTextStillGoesThroughTheLenientParser) {
    ReplyState reply;
    RecordingSink sink;
    ReplyFold fold{reply, sink};
    fold.begin_attempt();
    // Invalid UTF-8 is repaired, a comment is allowed, broken JSON reads as
    // an empty object; message_stop and ping are never parsed.
    fold.fold(SseEvent{"content_block_delta", "{\"delta\":{\"type\":\"text_delta\",\"text\":\"a\xFF" "b\"}}", "", 0, ""});
    fold.fold(SseEvent{"content_block_delta", "{\"delta\":{\"type\":\"text_delta\",\"text\":\"c\"} // note\n}", "", 0, ""});
    // The closing braces are missing, so the event reads as an empty object and "lost" never
    // reaches the text.
    fold.fold(SseEvent{"content_block_delta", "{\"delta\":{\"type\":\"text_delta\",\"text\":\"lost\"", "", 0, ""});
    EXPECT_EQ(fold.fold(SseEvent{"ping", "{", "", 0, ""}), ReplyFold::Step::go_on);
    // message_stop is recognised by its name alone, whatever its data.
    EXPECT_EQ(fold.fold(SseEvent{"message_stop", "not json", "", 0, ""}), ReplyFold::Step::message_stop);
    EXPECT_EQ(reply.text, "a\xEF\xBF\xBD" "bc");
    EXPECT_TRUE(fold.saw_message_stop());
}

TEST_F(FoldFixture, ErrorEventsCarryTheirStatus) {
    struct Row {
        SseEvent event;
        int status;
        std::string text;
    };
    // The status comes from the error type: overloaded_error gives 529, rate_limit_error gives
    // 429, and a missing error object gives 500 with the raw data as its text. An empty event name
    // is still recognised through the data's type.
    const std::vector<Row> rows = {
        {ev("error", {{"type", "error"}, {"error", {{"type", "overloaded_error"}, {"message", "Overloaded"}}}}),
         529, "Overloaded"},
        {ev("", {{"type", "error"}, {"error", {{"type", "rate_limit_error"}, {"message", "slow down"}}}}),
         429, "slow down"},
        {ev("error", {{"type", "error"}}), 500, "{\"type\":\"error\"}"},
    };
    for (const auto& row : rows) {
        // begin_attempt clears the previous row's error, as the final check after the loop
        // confirms.
        fold.begin_attempt();
        EXPECT_EQ(fold.fold(row.event), ReplyFold::Step::error);
        EXPECT_TRUE(fold.error());
        EXPECT_EQ(fold.error_status(), row.status);
        EXPECT_EQ(fold.error_text(), row.text);
    }
    fold.begin_attempt();
    EXPECT_FALSE(fold.error());
}

// A resumed attempt streams the reply again from its start: what the user
// already saw is not shown twice, only what lies beyond it. A new reply that
// says something else, or ends short of the shown one, restarts the text at
// the sink, so the answer never holds the start of one reply and the rest of
// another.
TEST_F(FoldFixture, ResumedAttemptShowsOnlyTheUnseenRest) {
    fold.fold(text_delta("Hello, "));
    fold.fold(text_delta("wor"));
    ASSERT_EQ(sink.text, "Hello, wor");
    // Thinking shown before the break also counts as already seen.
    fold.fold(ev("content_block_delta",
                 {{"index", 0}, {"delta", {{"type", "thinking_delta"}, {"thinking", "abc"}}}}));

    fold.begin_attempt();  // the stream broke; the next attempt starts over
    EXPECT_TRUE(reply.text.empty());
    // visible_output stays true, because the user already saw text from the broken attempt.
    EXPECT_TRUE(fold.visible_output());
    // Only "def", beyond the "abc" already shown, reaches the sink, giving "abcdef".
    fold.fold(ev("content_block_delta",
                 {{"index", 0}, {"delta", {{"type", "thinking_delta"}, {"thinking", "abcdef"}}}}));
    // "Hel" and the first part of "lo, world" repeat what is on screen and emit nothing. Only "ld"
    // is new, then "!", which makes four pieces in all.
    fold.fold(text_delta("Hel"));
    fold.fold(text_delta("lo, world"));
    fold.fold(text_delta("!"));
    EXPECT_EQ(reply.text, "Hello, world!");
    EXPECT_EQ(sink.text, "Hello, world!");
    EXPECT_EQ(sink.thinking, "abcdef");
    ASSERT_EQ(sink.text_pieces.size(), 4u);
    EXPECT_EQ(sink.text_pieces[2], "ld");

    struct Case {
        const char* name;
        std::vector<std::string> first, second;  // the broken attempt's pieces, the new attempt's
        std::string shown;
    };
    // Each second attempt departs from the shown text. The first row makes the difference appear
    // inside a multi-byte sequence, and the last row is merely shorter.
    const Case cases[] = {
        {"differs inside a multi-byte character", {"ab"}, {"a\xC3\xA4z"}, "a\xC3\xA4z"},
        {"shorter and different", {"partial answer that is cut"}, {"full ", "answer"}, "full answer"},
        {"agrees, then differs", {"The answer ", "is 4"}, {"The answer ", "was 4."}, "The answer was 4."},
        {"agrees and stops short", {"abcdef"}, {"abc"}, "abc"},
    };
    for (const Case& c : cases) {
        ReplyState r2;
        RecordingSink s2;
        ReplyFold f2(r2, s2);
        f2.begin_attempt();
        for (const auto& piece : c.first) f2.fold(text_delta(piece));
        f2.begin_attempt();
        for (const auto& piece : c.second) f2.fold(text_delta(piece));
        // Each case ends with message_stop, so a reply that stopped short of the shown text has
        // also restarted by the time of the checks.
        f2.fold(ev("message_stop", json::object()));
        EXPECT_EQ(s2.text, c.shown) << c.name;
        EXPECT_EQ(s2.text, r2.text) << c.name;
        // Exactly one restart. The sink then holds the second attempt's text, never part of one
        // reply mixed with part of another.
        EXPECT_EQ(s2.restarts, 1) << c.name;
        // A third attempt agreeing with what is on the screen now adds nothing.
        const std::string on_screen = r2.text;
        f2.begin_attempt();
        // Folding the whole on-screen text again as one piece matches what is shown, so the sink's
        // text stays the same.
        f2.fold(text_delta(on_screen));
        f2.fold(ev("message_stop", json::object()));
        EXPECT_EQ(s2.text, c.shown) << c.name;
    }
}

}  // namespace
}  // namespace vesko::query

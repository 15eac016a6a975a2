// Chat-completion chunks -> Messages events: exact event texts for chunk
// sequences, a fold that checks every stream is well formed (one
// message_start first, blocks opened before their deltas and closed before
// message_delta, message_stop last), and whole replies streamed by the
// scripted model server in its OpenAI mode.
#include "model_access/openai_stream.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "model_access/openai_request.hpp"
#include "base/sse_parser.hpp"
#include "model_access/sse_stream.hpp"
#include "model_server.hpp"
#include "temp_dir.hpp"

namespace openai = vesko::providers::openai;
using nlohmann::json;
using vesko::testing::ScopedEnv;

namespace {

// What the turn engine would make of one Messages event stream.
struct Folded {
    std::string message_id;
    std::vector<json> blocks;  // by index; tool_use "input" parsed from the deltas
    std::string stop_reason;
    json usage;
    bool stopped = false;
};

Folded fold(const std::vector<std::string>& texts) {
    Folded f;
    std::vector<vesko::http::SseEvent> events;
    vesko::http::SseParser parser;
    std::string joined;
    for (const auto& t : texts) {
        // A prefix test: rfind with position 0 only matches at the start. Every text the
        // translator emits must begin with an event line and end with the blank line that closes
        // an SSE event.
        EXPECT_EQ(t.rfind("event: ", 0), 0u) << t;
        EXPECT_EQ(t.substr(t.size() - 2), "\n\n") << t;
        joined += t;
    }
    // The texts are joined before parsing, so event boundaries come only from the blank lines. A
    // text missing its terminator would merge with the next one, and the count check below catches
    // that.
    parser.feed(joined, [&](vesko::http::SseEvent&& e) { events.push_back(std::move(e)); });
    EXPECT_EQ(events.size(), texts.size()) << "every text is exactly one event";

    // Tool input fragments are collected per block index and parsed only at content_block_stop,
    // since a single input_json_delta is usually not valid JSON on its own.
    std::map<int, std::string> partial;
    // Indices that have seen content_block_start but not yet content_block_stop. Deltas, stops and
    // message_delta are checked against this set.
    std::set<int> open;
    bool started = false;
    for (const auto& e : events) {
        EXPECT_FALSE(f.stopped) << "event after message_stop: " << e.event;
        // json::parse throws on malformed data, which fails the test instead of being counted as
        // an expectation.
        json data = json::parse(e.data);
        EXPECT_EQ(data["type"], e.event);
        if (e.event == "message_start") {
            EXPECT_FALSE(started);
            started = true;
            // Assigning a json value to std::string throws if the id is not a string.
            f.message_id = data["message"]["id"];
            continue;
        }
        EXPECT_TRUE(started) << e.event << " before message_start";
        if (e.event == "content_block_start") {
            int index = data["index"];
            EXPECT_FALSE(open.count(index)) << "block " << index << " opened twice";
            // Indices must be handed out consecutively from 0. The first start must carry 0, the
            // second 1, and so on, whatever index the upstream tool call used.
            EXPECT_EQ(static_cast<std::size_t>(index), f.blocks.size()) << "indices are handed out in order";
            open.insert(index);
            // This only grows the vector. If an index arrives out of order, the block still lands
            // at its own slot so the walk can continue after the recorded failure.
            if (f.blocks.size() <= static_cast<std::size_t>(index)) f.blocks.resize(index + 1);
            f.blocks[index] = data["content_block"];
        } else if (e.event == "content_block_delta") {
            int index = data["index"];
            EXPECT_TRUE(open.count(index)) << "delta for closed block " << index;
            const json& d = data["delta"];
            // Appends to the empty "text" or "thinking" string that content_block_start put into
            // the block, so the folded block ends up holding the whole streamed text.
            if (d["type"] == "text_delta") f.blocks[index]["text"] = f.blocks[index]["text"].get<std::string>() + d["text"].get<std::string>();
            else if (d["type"] == "thinking_delta") f.blocks[index]["thinking"] = f.blocks[index]["thinking"].get<std::string>() + d["thinking"].get<std::string>();
            else if (d["type"] == "input_json_delta") partial[index] += d["partial_json"].get<std::string>();
            else ADD_FAILURE() << "unknown delta " << d.dump();
        } else if (e.event == "content_block_stop") {
            int index = data["index"];
            EXPECT_TRUE(open.erase(index)) << "stop for a block not open: " << index;
            // Without any fragments, a tool_use block keeps whatever "input" its
            // content_block_start carried.
            if (f.blocks[index]["type"] == "tool_use" && partial.count(index)) {
                f.blocks[index]["input"] = json::parse(partial[index]);
            }
        } else if (e.event == "message_delta") {
            // message_delta must come only after every block has been stopped.
            EXPECT_TRUE(open.empty()) << "blocks still open at message_delta";
            // A second message_delta would overwrite both the stop reason and the usage.
            f.stop_reason = data["delta"]["stop_reason"];
            f.usage = data["usage"];
        } else if (e.event == "message_stop") {
            f.stopped = true;
        } else {
            ADD_FAILURE() << "unexpected event " << e.event;
        }
    }
    return f;
}

// Feeds the chunks in order and collects every event text, then calls finish() so the closing
// events come last. A rejected chunk is recorded as a failure and contributes nothing.
std::vector<std::string> run_chunks(openai::StreamTranslator& t, const std::vector<std::string>& chunks) {
    std::vector<std::string> out;
    for (const auto& c : chunks) {
        auto events = t.translate_chunk(c);
        EXPECT_TRUE(events.has_value()) << c;
        if (events) out.insert(out.end(), events->begin(), events->end());
    }
    auto closing = t.finish();
    out.insert(out.end(), closing.begin(), closing.end());
    return out;
}

// Uses a fresh translator for model "gpt-test". The random message id stays hidden, so callers
// compare through fold rather than by exact text.
std::vector<std::string> run_chunks(const std::vector<std::string>& chunks) {
    auto t = openai::StreamTranslator::create("gpt-test");
    return run_chunks(*t, chunks);
}

// Builds a one-choice chunk. For example, delta_chunk("{}", "stop") gives
// {"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]}, and with no finish argument
// "finish_reason" is null.
std::string delta_chunk(const std::string& delta, const char* finish = nullptr) {
    return R"({"choices":[{"index":0,"delta":)" + delta + R"(,"finish_reason":)" +
           (finish ? "\"" + std::string(finish) + "\"" : std::string("null")) + "}]}";
}

// Wraps a tool_calls array as the delta, with finish_reason null.
std::string tool_chunk(const std::string& calls) { return delta_chunk(R"({"tool_calls":)" + calls + "}"); }

// Event texts with the random message id replaced, for exact comparisons.
std::string joined_without_id(const std::vector<std::string>& texts, const std::string& id) {
    std::string all;
    for (const auto& t : texts) all += t;
    // Every occurrence is replaced, so an id repeated in several events becomes "MSG" in each of
    // them.
    for (std::size_t at; (at = all.find(id)) != std::string::npos;) all.replace(at, id.size(), "MSG");
    return all;
}

}  // namespace

// The first chunk only opens the message. Its usage is all zeros, and "model" is the name passed
// to create, not anything taken from the chunk.
TEST(OpenAiStream, FirstChunkWritesMessageStartOnly) {
    auto t = openai::StreamTranslator::create("gpt-4o");
    auto events = t->translate_chunk(delta_chunk(R"({"role":"assistant","content":""})"));
    ASSERT_TRUE(events);
    ASSERT_EQ(events->size(), 1u);
    EXPECT_EQ(joined_without_id(*events, t->message_id()),
              "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"MSG\","
              "\"type\":\"message\",\"role\":\"assistant\",\"model\":\"gpt-4o\",\"content\":[],"
              "\"stop_reason\":null,\"stop_sequence\":null,\"usage\":{\"input_tokens\":0,"
              "\"output_tokens\":0,\"cache_creation_input_tokens\":0,\"cache_read_input_tokens\":0}}}\n\n");
    // Later chunks never repeat it.
    auto more = t->translate_chunk(delta_chunk(R"({})"));
    // A later chunk with an empty delta yields a successful, empty result rather than an error.
    ASSERT_TRUE(more);
    EXPECT_TRUE(more->empty());
}

// reasoning_content opens a thinking block at index 0. The switch to content closes it and opens a
// text block at index 1. finish_reason "stop" becomes "end_turn". The message_delta usage is all
// zeros since no usage chunk came, and unlike message_start it has no cache_creation_input_tokens
// field.
TEST(OpenAiStream, ReasoningThenTextGetConsecutiveBlocks) {
    auto t = openai::StreamTranslator::create("deepseek-reasoner");
    auto out = run_chunks(*t, {delta_chunk(R"({"reasoning_content":"Think"})"),
                               delta_chunk(R"({"reasoning_content":"ing."})"),
                               delta_chunk(R"({"content":"Answer"})"),
                               delta_chunk(R"({"content":" é"})", "stop")});
    std::string all = joined_without_id(out, t->message_id());
    // Cuts off message_start, which the first test already pins, so only the block and closing
    // events are compared.
    const std::string tail = all.substr(all.find("event: content_block_start"));
    EXPECT_EQ(tail,
              "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,"
              "\"content_block\":{\"type\":\"thinking\",\"thinking\":\"\"}}\n\n"
              "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
              "\"delta\":{\"type\":\"thinking_delta\",\"thinking\":\"Think\"}}\n\n"
              "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
              "\"delta\":{\"type\":\"thinking_delta\",\"thinking\":\"ing.\"}}\n\n"
              "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
              "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":1,"
              "\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n"
              "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":1,"
              "\"delta\":{\"type\":\"text_delta\",\"text\":\"Answer\"}}\n\n"
              "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":1,"
              "\"delta\":{\"type\":\"text_delta\",\"text\":\" é\"}}\n\n"
              "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":1}\n\n"
              "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":"
              "\"end_turn\",\"stop_sequence\":null},\"usage\":{\"input_tokens\":0,\"output_tokens\":0,"
              "\"cache_read_input_tokens\":0}}\n\n"
              "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n");
    // fold adds the ordering checks on top of the exact text comparison.
    fold(out);
}

// Tool calls are matched by their chunk "index". The call at index 0 becomes block 1 and the call
// at index 1 becomes block 2, after the text block 0. The call without an id is expected to get
// "call_1". The chunk holding an entry with no index, a bare string and a string index must change
// nothing, so block 1 still folds to {"path":"a.txt"}.
TEST(OpenAiStream, ToolCallFragmentsFindTheirBlocks) {
    // Two calls whose fragments interleave; the second has no id.
    auto out = run_chunks({
        delta_chunk(R"({"content":"Checking."})"),
        tool_chunk(R"([{"index":0,"id":"call_a","type":"function","function":{"name":"read_file","arguments":""}}])"),
        tool_chunk(R"([{"index":0,"function":{"arguments":"{\"pa"}}])"),
        tool_chunk(R"([{"index":1,"type":"function","function":{"name":"bash","arguments":"{\"command\":"}}])"),
        tool_chunk(R"([{"index":0,"function":{"arguments":"th\":\"a.txt\"}"}},{"index":1,"function":{"arguments":"\"ls\"}"}}])"),
        tool_chunk(R"([{"function":{"arguments":"ignored, no index"}},"junk",{"index":"0"}])"),
        delta_chunk("{}", "tool_calls"),
    });
    Folded f = fold(out);
    ASSERT_EQ(f.blocks.size(), 3u);
    EXPECT_EQ(f.blocks[0], json::parse(R"({"type":"text","text":"Checking."})"));
    EXPECT_EQ(f.blocks[1], json::parse(R"({"type":"tool_use","id":"call_a","name":"read_file","input":{"path":"a.txt"}})"));
    EXPECT_EQ(f.blocks[2], json::parse(R"({"type":"tool_use","id":"call_1","name":"bash","input":{"command":"ls"}})"));
    EXPECT_EQ(f.stop_reason, "tool_use");

    // One delta per non-empty fragment, and the tool stops only at finish, in order.
    std::vector<std::string> kinds;
    for (const auto& e : out) {
        auto data = json::parse(e.substr(e.find("data: ") + 6));
        // Only tool deltas (index not 0) and stops are recorded. The first fragment of each call
        // has empty arguments and yields no delta, hence d1 first from "{\"pa". The text block
        // stops (s0) as soon as tool calls begin, and both tool blocks stay open until finish,
        // then stop in index order.
        if (data["type"] == "content_block_delta" && data["index"] != 0) kinds.push_back("d" + data["index"].dump());
        if (data["type"] == "content_block_stop") kinds.push_back("s" + data["index"].dump());
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"s0", "d1", "d2", "d1", "d2", "s1", "s2"}));
}

// Servers that end tool calls with finish_reason "stop" (or none at all) must
// still hand the turn engine a tool_use stop, or the tools never run.
TEST(OpenAiStream, StopReasonFollowsToolBlocksAndFinishReason) {
    // One case per finish reason, with or without a tool block before it.
    struct Case {
        const char* finish;  // nullptr: none sent
        bool with_tool;
        const char* stop_reason;
    };
    // Traced from the table: "stop", no reason and the unknown "eos" give end_turn; "length" gives
    // max_tokens; "content_filter" gives refusal; "tool_calls" and "function_call" give tool_use
    // even with no tool block. Once a tool block exists, every reason except "length" becomes
    // tool_use.
    const Case cases[] = {
        {"stop", false, "end_turn"},         {nullptr, false, "end_turn"},
        {"length", false, "max_tokens"},     {"content_filter", false, "refusal"},
        {"tool_calls", false, "tool_use"},   {"function_call", false, "tool_use"},
        {"eos", false, "end_turn"},          {"stop", true, "tool_use"},
        {nullptr, true, "tool_use"},         {"tool_calls", true, "tool_use"},
        {"length", true, "max_tokens"},      {"end_turn", true, "tool_use"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> chunks = {delta_chunk(R"({"content":"x"})")};
        if (c.with_tool) chunks.push_back(tool_chunk(R"([{"index":0,"id":"c","function":{"name":"n","arguments":"{}"}}])"));
        // With no finish value, the last chunk still arrives, but with finish_reason null.
        chunks.push_back(c.finish ? delta_chunk("{}", c.finish) : delta_chunk("{}"));
        Folded f = fold(run_chunks(chunks));
        EXPECT_EQ(f.stop_reason, c.stop_reason) << (c.finish ? c.finish : "none") << " tool=" << c.with_tool;
    }
}

// The first chunk has no choices and only usage. The expected five events are message_start, an
// empty text block start and stop, message_delta and message_stop. prompt_tokens 7 shows up as
// input_tokens 7.
TEST(OpenAiStream, EmptyReplyGetsAnEmptyTextBlock) {
    auto out = run_chunks({R"({"choices":[],"usage":{"prompt_tokens":7,"completion_tokens":0}})",
                           delta_chunk("{}", "stop")});
    ASSERT_EQ(out.size(), 5u);
    EXPECT_EQ(out[1], "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,"
                      "\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n");
    EXPECT_EQ(out[2], "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n");
    EXPECT_EQ(out[3], "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":"
                      "\"end_turn\",\"stop_sequence\":null},\"usage\":{\"input_tokens\":7,\"output_tokens\":0,"
                      "\"cache_read_input_tokens\":0}}\n\n");
    // A reply that only reasoned gets no empty text block.
    Folded thinking_only = fold(run_chunks({delta_chunk(R"({"reasoning_content":"hm"})")}));
    ASSERT_EQ(thinking_only.blocks.size(), 1u);
    EXPECT_EQ(thinking_only.blocks[0]["type"], "thinking");
}

// prompt_tokens maps to input_tokens and completion_tokens to output_tokens. The cached count
// comes from prompt_tokens_details.cached_tokens when that is a number, else from
// prompt_cache_hit_tokens. A non-negative numeric cost is copied as vesko_cost_usd.
TEST(OpenAiStream, CopiesUsageCountsAndCost) {
    struct Case {
        const char* name;
        std::vector<std::string> usages;
        const char* expected;
    };
    // In the third case the second usage sets input to 150 (the fraction is dropped) and output to
    // 0, while the cached count 9 from the first usage is kept. A string cost is skipped, so the
    // earlier 0.5 stays.
    const Case cases[] = {
        {"details win over cache hit",
         {R"({"prompt_tokens":100,"completion_tokens":20,"prompt_tokens_details":{"cached_tokens":60},"prompt_cache_hit_tokens":5})"},
         R"({"input_tokens":100,"output_tokens":20,"cache_read_input_tokens":60})"},
        {"cache hit when details lack a number",
         {R"({"prompt_tokens":100,"completion_tokens":20,"prompt_tokens_details":{"cached_tokens":null},"prompt_cache_hit_tokens":5})"},
         R"({"input_tokens":100,"output_tokens":20,"cache_read_input_tokens":5})"},
        {"second usage overwrites, missing count is 0",
         {R"({"prompt_tokens":100,"completion_tokens":20,"prompt_tokens_details":{"cached_tokens":9}})",
          R"({"prompt_tokens":150.7})"},
         R"({"input_tokens":150,"output_tokens":0,"cache_read_input_tokens":9})"},
        {"cost", {R"({"prompt_tokens":1,"completion_tokens":2,"cost":0.0125})"},
         R"({"input_tokens":1,"output_tokens":2,"cache_read_input_tokens":0,"vesko_cost_usd":0.0125})"},
        {"negative cost ignored", {R"({"prompt_tokens":1,"completion_tokens":2,"cost":-1})"},
         R"({"input_tokens":1,"output_tokens":2,"cache_read_input_tokens":0})"},
        {"string cost ignored, earlier cost kept",
         {R"({"cost":0.5})", R"({"prompt_tokens":3,"cost":"1"})"},
         R"({"input_tokens":3,"output_tokens":0,"cache_read_input_tokens":0,"vesko_cost_usd":0.5})"},
        {"null usage is no usage", {"null"},
         R"({"input_tokens":0,"output_tokens":0,"cache_read_input_tokens":0})"},
    };
    for (const Case& c : cases) {
        // Usage arrives in extra chunks after the finish chunk, with empty choices, and still
        // reaches message_delta because message_delta is only written by finish().
        std::vector<std::string> chunks = {delta_chunk(R"({"content":"x"})", "stop")};
        for (const auto& u : c.usages) chunks.push_back(R"({"choices":[],"usage":)" + u + "}");
        Folded f = fold(run_chunks(chunks));
        // Comparing dumps rather than json values also tells 150 apart from 150.0, so the counts
        // must be written as integers.
        EXPECT_EQ(f.usage.dump(), json::parse(c.expected).dump()) << c.name;
    }
}

// Every switch between content and reasoning closes the current block and opens a new one. The
// tool call with chunk index 3 becomes block 3 only because it is the fourth block. Text after it
// opens block 4.
TEST(OpenAiStream, ReasoningAfterTextClosesTheTextBlock) {
    Folded f = fold(run_chunks({delta_chunk(R"({"content":"a"})"),
                                delta_chunk(R"({"reasoning_content":"r"})"),
                                delta_chunk(R"({"content":"b"})"),
                                tool_chunk(R"([{"index":3,"id":"t","function":{"name":"n"}}])"),
                                delta_chunk(R"({"content":"c"})")}));
    ASSERT_EQ(f.blocks.size(), 5u);
    EXPECT_EQ(f.blocks[0]["text"], "a");
    EXPECT_EQ(f.blocks[1]["thinking"], "r");
    EXPECT_EQ(f.blocks[2]["text"], "b");
    EXPECT_EQ(f.blocks[3]["name"], "n");
    // The call sent no arguments at all, and its input folds to an empty object.
    EXPECT_EQ(f.blocks[3]["input"], json::object());
    EXPECT_EQ(f.blocks[4]["text"], "c");
}

TEST(OpenAiStream, RejectedChunksLeaveTheTranslatorUsable) {
    auto t = openai::StreamTranslator::create("m");
    // Each of these fails with invalid_json and emits nothing. That includes message_start, which
    // is why fold still finds message_start first in the events of the valid chunk below.
    for (const char* bad : {"", "not json", "[1]", "42", "{\"choices\":"}) {
        auto r = t->translate_chunk(bad);
        ASSERT_FALSE(r.has_value()) << bad;
        EXPECT_EQ(r.error(), openai::RequestError::invalid_json) << bad;
    }
    // Invalid UTF-8 is repaired, not a reason to drop the text.
    auto r = t->translate_chunk(delta_chunk("{\"content\":\"ok \xff\"}"));
    ASSERT_TRUE(r.has_value());
    auto rest = t->finish();
    r->insert(r->end(), rest.begin(), rest.end());
    Folded f = fold(*r);
    ASSERT_EQ(f.blocks.size(), 1u);
    EXPECT_EQ(f.blocks[0]["text"], "ok \xef\xbf\xbd");
    // After finish() the translator reports finished, and a second finish() adds no events, so a
    // reply is never closed twice.
    EXPECT_TRUE(t->finished());
    EXPECT_TRUE(t->finish().empty());
}

// Modes as exercised: unset and "0" salvage nothing. "1", "true" and "yes" only accept text that
// is wholly a call, optionally fenced or tagged. "lenient", "2", "l" and "a" also find a call
// inside prose. A salvaged call is added after the unchanged text block, with a "call_" id and a
// tool_use stop, and never when a real tool call was streamed.
TEST(OpenAiStream, SalvagesTextToolCallsOnlyWhenAskedAndNeeded) {
    const std::string fenced =
        "```json\n{\"name\": \"read_file\", \"arguments\": {\"path\": \"a.txt\", \"n\": 2}}\n```";
    struct Case {
        const char* name;
        const char* mode;  // nullptr: unset
        std::string text;
        bool real_tool;
        const char* salvaged_name;  // nullptr: nothing salvaged
        const char* arguments;
    };
    // Argument objects come out compact but in their written key order ({"b":1,"a":2}). A string
    // "parameters" is passed through verbatim, space included.
    const Case cases[] = {
        {"off by default", nullptr, fenced, false, nullptr, nullptr},
        {"off for other values", "0", fenced, false, nullptr, nullptr},
        {"strict fenced", "1", fenced, false, "read_file", R"({"path":"a.txt","n":2})"},
        {"strict via 'true'", "true", fenced, false, "read_file", R"({"path":"a.txt","n":2})"},
        {"strict refuses prose", "yes", "Sure! " + fenced + " Done.", false, nullptr, nullptr},
        {"lenient finds it in prose", "lenient", "Sure! " + fenced + " Done.", false, "read_file",
         R"({"path":"a.txt","n":2})"},
        {"lenient via '2'", "2", "Sure! " + fenced + " Done.", false, "read_file", R"({"path":"a.txt","n":2})"},
        {"nested wrappers", "t",
         "<tool_call>\n <tools>```\n{\"name\":\"x\",\"parameters\":\"{\\\"raw\\\": 1}\"}\n```</tools>\n</tool_call>",
         false, "x", R"({"raw": 1})"},
        {"parameters object", "1", R"({"name":"x","parameters":{"b":1,"a":2}})", false, "x", R"({"b":1,"a":2})"},
        {"no arguments", "1", R"({"name":"x"})", false, "x", "{}"},
        {"empty name", "a", R"({"name":"","arguments":{}})", false, nullptr, nullptr},
        {"not json", "a", "{name: x}", false, nullptr, nullptr},
        {"never with a real tool call", "2", fenced, true, nullptr, nullptr},
        {"lenient marker", "l", "text <tool_call>{\"name\":\"m\",\"arguments\":{\"q\":\"}\"}}</tool_call> more",
         false, "m", R"({"q":"}"})"},
        {"lenient skips objects without a name", "a", "use {\"a\":1} then {\"name\":\"k\"}", false, "k", "{}"},
        {"lenient stops at unbalanced", "a", "x { \"name\":\"k\" ", false, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Sets the variable for this case only; a null mode stands for unset, per the Case
        // comment.
        ScopedEnv env("VESKO_SALVAGE_TEXT_TOOLCALLS", c.mode);
        // json::dump escapes the text, so fences, quotes and newlines reach the translator
        // unchanged as content.
        std::vector<std::string> chunks = {delta_chunk(json({{"content", c.text}}).dump())};
        if (c.real_tool) chunks.push_back(tool_chunk(R"([{"index":0,"id":"r","function":{"name":"real"}}])"));
        chunks.push_back(delta_chunk("{}", "stop"));
        auto out = run_chunks(chunks);
        Folded f = fold(out);
        ASSERT_GE(f.blocks.size(), 1u);
        EXPECT_EQ(f.blocks[0]["text"], c.text) << "the text block stays as streamed";
        if (c.salvaged_name == nullptr) {
            // Without salvage, the blocks are just the text block plus the real tool block when
            // one was sent, and the stop reason follows that tool block.
            EXPECT_EQ(f.blocks.size(), c.real_tool ? 2u : 1u);
            EXPECT_EQ(f.stop_reason, c.real_tool ? "tool_use" : "end_turn");
            continue;
        }
        ASSERT_EQ(f.blocks.size(), 2u);
        EXPECT_EQ(f.blocks[1]["name"], c.salvaged_name);
        EXPECT_EQ(f.blocks[1]["id"].get<std::string>().rfind("call_", 0), 0u);
        EXPECT_EQ(f.stop_reason, "tool_use");
        // The whole arguments text is one delta.
        std::string partial;
        for (const auto& e : out) {
            auto data = json::parse(e.substr(e.find("data: ") + 6));
            // Concatenates every partial_json delta for block 1. The exact string comparison
            // checks both that there is one delta and that its formatting is as expected.
            if (data["type"] == "content_block_delta" && data["index"] == 1) partial += data["delta"]["partial_json"];
        }
        EXPECT_EQ(partial, c.arguments);
    }
}

TEST(OpenAiStream, SalvageRefusesDeeplyNestedObjects) {
    // 5000 nested arrays must be refused, while 50 are accepted, so the parser enforces a nesting
    // limit somewhere between the two.
    std::string deep = R"({"name":"x","arguments":)" + std::string(5000, '[') + std::string(5000, ']') + "}";
    EXPECT_FALSE(openai::parse_tool_call_json(deep).has_value());
    std::string shallow = R"({"name":"x","arguments":)" + std::string(50, '[') + std::string(50, ']') + "}";
    EXPECT_TRUE(openai::parse_tool_call_json(shallow).has_value());
}

// Lenient salvage reads text in proportion to its length: escaped JSON
// fragments, where every "{" would otherwise rescan to the end of the text,
// stay within the scan budget, and a call after many small objects is still
// found.
TEST(OpenAiStream, LenientSalvageReadsLinearlyInTheTextLength) {
    // The allowed work is (kSalvageScanFactor + 3) bytes per text byte plus kSalvageScanSlack. The
    // function reports how much it read through the scanned pointer.
    const std::size_t limit_factor = openai::kSalvageScanFactor + 3;
    struct Case {
        const char* name;
        std::string text;
        const char* found;  // nullptr: nothing
    };
    std::string escaped;
    while (escaped.size() < 40000) escaped += R"({\"key\": {\"inner\": \"va{lue\"}, )";
    std::string nested_open(40000, '{');
    // Every "{" starts an object that only closes at the end of the text.
    std::string nested;
    // 6000 objects nested inside each other with no "name" key. Each "{" only balances at the very
    // end, and nothing is a call.
    for (int i = 0; i < 6000; ++i) nested += R"({"k": )";
    nested += std::string(6000, '}');
    std::string many_objects;
    // 2000 small objects without a name come before the real call, which lenient salvage must
    // still reach.
    for (int i = 0; i < 2000; ++i) many_objects += R"({"n":1} )";
    const Case cases[] = {
        {"escaped fragments", escaped, nullptr},
        {"unclosed braces", nested_open, nullptr},
        {"objects closing at the end", nested, nullptr},
        {"call after many objects", many_objects + R"({"name":"late","arguments":{}})", "late"},
        {"escaped fragments and a marker", escaped + R"(<tool_call>{"name":"m"}</tool_call>)", "m"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t scanned = 0;
        // Called directly, without the environment variable, to measure the search alone.
        auto call = openai::salvage_embedded_tool_call(c.text, &scanned);
        EXPECT_LE(scanned, limit_factor * c.text.size() + openai::kSalvageScanSlack)
            << "read " << scanned << " bytes of a " << c.text.size() << "-byte text";
        if (c.found == nullptr) {
            EXPECT_FALSE(call.has_value());
        } else {
            ASSERT_TRUE(call.has_value());
            EXPECT_EQ(call->name, c.found);
        }
    }
}

TEST(OpenAiStream, IdsAreRandomHexPerThread) {
    auto is_id = [](const std::string& id, const std::string& prefix) {
        // An id is its prefix followed by exactly 24 lowercase hex digits.
        if (id.rfind(prefix, 0) != 0 || id.size() != prefix.size() + 24) return false;
        return id.find_first_not_of("0123456789abcdef", prefix.size()) == std::string::npos;
    };
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        std::string m = openai::new_message_id(), c = openai::new_call_id();
        EXPECT_TRUE(is_id(m, "msg_")) << m;
        EXPECT_TRUE(is_id(c, "call_")) << c;
        // Suffixes are pooled without their prefixes, so 200 message ids, 200 call ids and 50 ids
        // from the other thread must give 450 distinct values. The worker thread must not repeat
        // the main thread's sequence.
        seen.insert(m.substr(4));
        seen.insert(c.substr(5));
    }
    std::vector<std::string> other(50);
    std::thread worker([&] {
        for (auto& id : other) id = openai::StreamTranslator::create("m")->message_id();
    });
    worker.join();
    for (const auto& id : other) seen.insert(id.substr(4));
    EXPECT_EQ(seen.size(), 450u);
}

// ---------------------------------------------------------------------------
// Whole replies from the scripted model server's OpenAI mode, read the way
// the provider stream adapter reads them.

namespace {

// Holds the translated event texts, whether the "[DONE]" sentinel arrived, and the final status of
// the HTTP stream.
struct Streamed {
    std::vector<std::string> events;
    bool saw_done = false;
    vesko::http::StreamStatus status = vesko::http::StreamStatus::streaming;
};

// Converts the Messages request with build_chat_request, POSTs it, and polls for SSE events every
// 200 ms. Reading stops on "[DONE]", on the stream leaving the streaming state, or after 20
// seconds. Each data payload goes through the translator.
Streamed stream_reply(vesko::testing::ScriptedModelServer& server, const std::string& messages_request) {
    auto body = openai::build_chat_request(messages_request);
    EXPECT_TRUE(body.has_value());
    vesko::http::Request req;
    req.method = "POST";
    req.url = server.base_url() + "/v1/chat/completions";
    req.headers = {{"content-type", "application/json"}, {"authorization", "Bearer test-key"}};
    req.body = body.value_or("");
    req.timeout_ms = 20000;
    auto stream = vesko::http::SseStream::open(req);
    auto translator = openai::StreamTranslator::create("gpt-4o");
    Streamed out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        auto e = stream->next_event(200);
        // A missing event while the status is still streaming means the 200 ms poll ran out, so
        // reading goes on; any other status ends the loop.
        if (!e) {
            if (stream->status() != vesko::http::StreamStatus::streaming) break;
            continue;
        }
        // Empty data is skipped, since the translator rejects an empty chunk as invalid_json.
        if (e->data.empty()) continue;
        // "[DONE]" is a sentinel, not JSON, and must never reach translate_chunk.
        if (e->data == "[DONE]") {
            out.saw_done = true;
            break;
        }
        auto events = translator->translate_chunk(e->data);
        EXPECT_TRUE(events.has_value()) << e->data;
        if (events) out.events.insert(out.events.end(), events->begin(), events->end());
    }
    // [DONE] or not, the reply is closed exactly once.
    auto closing = translator->finish();
    out.events.insert(out.events.end(), closing.begin(), closing.end());
    // Recorded after the loop, so it shows how the stream ended, for example finished when the
    // server closed without "[DONE]".
    out.status = stream->status();
    return out;
}

// A Messages-format request carrying two tools, so the translated request should list them as
// functions in the same order.
const char* const kRequest =
    R"({"model":"gpt-4o","max_tokens":1000,"stream":true,"messages":[{"role":"user","content":"list files"}],)"
    R"("tools":[{"name":"read_file","input_schema":{"type":"object"}},{"name":"bash","input_schema":{"type":"object"}}]})";

}  // namespace

TEST(OpenAiStreamServer, ToolCallsSplitAcrossChunksWithFinishReasonStop) {
    // The scripted reply holds thinking, text with multi-byte characters, and two tool calls, and
    // ends with finish_reason "stop". With small deltas ("delta_bytes":3), the exact string checks
    // below require "—", "✓" and "ü" to come out whole.
    vesko::testing::ScriptedModelServer server(json::parse(R"({"replies":[{
        "content":[{"type":"thinking","thinking":"Plan: look first."},
                   {"type":"text","text":"Let me look at the files — ✓"},
                   {"type":"tool_use","id":"call_r1","name":"read_file","input":{"path":"notes/ü.txt"}},
                   {"type":"tool_use","id":"call_b2","name":"bash","input":{"command":"ls -la","timeout":30}}],
        "finish_reason":"stop", "delta_bytes":3,
        "usage":{"input_tokens":120,"output_tokens":40,"cache_read_input_tokens":100}}]})"));
    server.start();
    Streamed s = stream_reply(server, kRequest);
    EXPECT_TRUE(s.saw_done);
    Folded f = fold(s.events);
    EXPECT_TRUE(f.stopped);
    ASSERT_EQ(f.blocks.size(), 4u);
    EXPECT_EQ(f.blocks[0], json::parse(R"({"type":"thinking","thinking":"Plan: look first."})"));
    EXPECT_EQ(f.blocks[1], json::parse(R"({"type":"text","text":"Let me look at the files — ✓"})"));
    EXPECT_EQ(f.blocks[2], json::parse(R"({"type":"tool_use","id":"call_r1","name":"read_file","input":{"path":"notes/ü.txt"}})"));
    EXPECT_EQ(f.blocks[3], json::parse(R"({"type":"tool_use","id":"call_b2","name":"bash","input":{"command":"ls -la","timeout":30}})"));
    // Tool blocks turn the "stop" finish reason into tool_use.
    EXPECT_EQ(f.stop_reason, "tool_use");
    EXPECT_EQ(f.usage["output_tokens"], 40);
    EXPECT_EQ(f.usage["cache_read_input_tokens"], 100);

    // The server got the translated request.
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    json sent = requests[0].json();
    // The built request asks for usage in the stream; the usage counts asserted above depend on
    // it.
    EXPECT_EQ(sent["stream_options"], json::parse(R"({"include_usage":true})"));
    EXPECT_EQ(sent["tools"][1]["function"]["name"], "bash");
}

TEST(OpenAiStreamServer, StreamWithoutDoneStillCloses) {
    // The first reply omits "[DONE]" and the usage chunk. The second has a tool call without an id
    // and a null finish reason, also without "[DONE]".
    vesko::testing::ScriptedModelServer server(json::parse(R"({"replies":[
        {"text":"partial answer","omit_done":true,"usage_chunk":false,"write_bytes":7},
        {"content":[{"type":"text","text":"Two"},{"type":"tool_use","name":"bash","input":{"command":"pwd"}}],
         "omit_done":true,"finish_reason":null}]})"));
    server.start();

    Streamed first = stream_reply(server, kRequest);
    EXPECT_FALSE(first.saw_done);
    // The stream ends by the server closing the connection, yet finish() still produces a
    // complete, well-formed message with zero usage.
    EXPECT_EQ(first.status, vesko::http::StreamStatus::finished);
    Folded f = fold(first.events);
    EXPECT_TRUE(f.stopped);
    ASSERT_EQ(f.blocks.size(), 1u);
    EXPECT_EQ(f.blocks[0]["text"], "partial answer");
    EXPECT_EQ(f.stop_reason, "end_turn");
    EXPECT_EQ(f.usage["input_tokens"], 0);

    // No finish reason at all, but a tool call: the tools still run.
    Streamed second = stream_reply(server, kRequest);
    Folded g = fold(second.events);
    ASSERT_EQ(g.blocks.size(), 2u);
    EXPECT_EQ(g.blocks[1]["input"], json::parse(R"({"command":"pwd"})"));
    EXPECT_EQ(g.stop_reason, "tool_use");
}

TEST(OpenAiStreamServer, HandWrittenChunksFromALocalServer) {
    // The shapes some local servers send: usage inside the last content chunk,
    // tool calls in one piece without "type", "finish_reason":"stop".
    vesko::testing::ScriptedModelServer server(json::parse(R"({"replies":[{"sse":[
        {"data":{"choices":[{"index":0,"delta":{"role":"assistant","content":null}}]}},
        {"data":{"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"x1","function":{"name":"read_file","arguments":"{\"path\":\"a\"}"}}]}}]}},
        ": keep-alive comment\n\n",
        {"data":{"choices":[{"index":0,"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":11,"completion_tokens":5,"prompt_cache_hit_tokens":3}}},
        {"data":"[DONE]"}]}]})"));
    server.start();
    Streamed s = stream_reply(server, kRequest);
    EXPECT_TRUE(s.saw_done);
    Folded f = fold(s.events);
    ASSERT_EQ(f.blocks.size(), 1u);
    EXPECT_EQ(f.blocks[0], json::parse(R"({"type":"tool_use","id":"x1","name":"read_file","input":{"path":"a"}})"));
    EXPECT_EQ(f.stop_reason, "tool_use");
    // No prompt_tokens_details was sent, so the cached count comes from prompt_cache_hit_tokens.
    // The keys appear sorted because nlohmann::json objects keep their keys in sorted order.
    EXPECT_EQ(f.usage.dump(), R"({"cache_read_input_tokens":3,"input_tokens":11,"output_tokens":5})");
}

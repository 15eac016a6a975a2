// The two chat models end to end against the scripted model server: streamed
// and one-shot replies, tools with and without arguments sent back in the
// provider's own form, errors inside a stream raised as errors, and the
// request bodies and decoders on fixed inputs.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>

#include "corvane/chat_anthropic.hpp"
#include "corvane/chat_openai.hpp"
#include "corvane/openai_decode.hpp"
#include "model_server.hpp"

namespace corvane {
namespace {

using vesko::testing::ScriptedModelServer;

// Records each callback as a string in order and keeps the message given to on_llm_end, so tests
// can check that a stream ends with exactly one "end" or one "error".
struct Events : BaseCallbackHandler {
    std::vector<std::string> log;
    MessagePtr final_reply;
    void on_chat_model_start(const json&, const MessageList&, const std::string&) override { log.push_back("start"); }
    void on_llm_new_token(const std::string& t, const std::string&) override { log.push_back("token:" + t); }
    void on_llm_end(const MessagePtr& m, const std::string&) override {
        log.push_back("end");
        final_reply = m;
    }
    void on_llm_error(const std::exception_ptr&, const std::string&) override { log.push_back("error"); }
};

enum class Protocol { anthropic, openai };

// Both models use the same key and model name against the scripted server. The OpenAI base URL
// gets /v1 appended, while ChatAnthropic takes the bare URL and adds /v1/messages itself, as
// ChatAnthropicBody shows.
std::shared_ptr<BaseChatModel> make_model(Protocol p, const ScriptedModelServer& server, ToolList tools) {
    if (p == Protocol::anthropic) {
        ChatAnthropicConfig c;
        c.api_key = "test-key";
        c.model = "scripted-model";
        c.base_url = server.base_url();
        auto m = std::make_shared<ChatAnthropic>(c);
        m->bind_tools(std::move(tools));
        return m;
    }
    ChatOpenAIConfig c;
    c.api_key = "test-key";
    c.model = "scripted-model";
    c.base_url = server.base_url() + "/v1";
    auto m = std::make_shared<ChatOpenAI>(c);
    m->bind_tools(std::move(tools));
    return m;
}

struct StreamResult {
    AIMessageChunk folded;
    int chunks = 0;
};

// Drives astream_messages to the end through run_sync, merging each chunk into one AIMessageChunk
// and counting the chunks. The result lives in a shared_ptr because the coroutine callback
// captures it by value; a copy is returned once run_sync returns. Errors raised in the stream
// reach the caller through run_sync, which the error tests rely on.
StreamResult stream(const BaseChatModel& model, MessageList messages, RunnableConfig config) {
    auto result = std::make_shared<StreamResult>();
    run_sync(model.astream_messages(std::move(messages), [result](AIMessageChunk c) -> Awaitable<void> {
        result->folded.merge(c);
        ++result->chunks;
        co_return;
    }, std::move(config)));
    return *result;
}

// read_file needs a path argument; now takes no arguments and declares an empty properties object,
// the case whose calls carry empty input.
ToolList sample_tools() {
    auto read = std::make_shared<FunctionTool>(
        "read_file", "Reads a file", [](const json& a) { return "contents of " + a.at("path").get<std::string>(); },
        json{{"type", "object"}, {"properties", {{"path", {{"type", "string"}}}}}});
    auto now = std::make_shared<FunctionTool>("now", "Current time", [](const json&) { return "noon"; },
                                              json{{"type", "object"}, {"properties", json::object()}});
    return {read, now};
}

class ChatModels : public ::testing::TestWithParam<Protocol> {};

TEST_P(ChatModels, StreamsTextWithTokensUsageAndOneFinalReply) {
    // One streamed reply with two text deltas and usage of 10 input and 5 output tokens.
    ScriptedModelServer server(json::parse(R"({"replies":[{"content":[{"type":"text","deltas":["Hel","lo"]}],
        "usage":{"input_tokens":10,"output_tokens":5}}]})"));
    server.start();
    auto model = make_model(GetParam(), server, {});
    auto events = std::make_shared<Events>();
    RunnableConfig config;
    config.callbacks = {events};
    auto result = stream(*model, {std::make_shared<SystemMessage>("be brief"), std::make_shared<HumanMessage>("hi")},
                         config);
    EXPECT_EQ(result.folded.text(), "Hello");
    EXPECT_EQ(result.chunks, 3);  // two text chunks and the usage (and id) chunk
    // One token callback per delta, in order, then exactly one end.
    EXPECT_EQ(events->log, (std::vector<std::string>{"start", "token:Hel", "token:lo", "end"}));
    auto final_ai = std::dynamic_pointer_cast<AIMessage>(events->final_reply);
    ASSERT_TRUE(final_ai && final_ai->usage_metadata);
    EXPECT_EQ(final_ai->usage_metadata->input_tokens, 10);
    EXPECT_EQ(final_ai->usage_metadata->output_tokens, 5);
    // 15 is the sum of 10 input and 5 output tokens.
    EXPECT_EQ(final_ai->usage_metadata->total_tokens, 15);

    // Both protocols ask for a stream. ChatAnthropic puts the system prompt in a top-level system
    // field and sends the key as x-api-key; ChatOpenAI keeps it as the first message, asks for
    // usage in the stream and sends a bearer token.
    auto body = server.requests().at(0).json();
    EXPECT_EQ(body["stream"], true);
    if (GetParam() == Protocol::anthropic) {
        EXPECT_EQ(body["system"], "be brief");
        EXPECT_EQ(server.requests()[0].header("x-api-key"), "test-key");
        EXPECT_TRUE(final_ai->id.has_value());
    } else {
        EXPECT_EQ(body["messages"][0], json({{"role", "system"}, {"content", "be brief"}}));
        EXPECT_EQ(body["stream_options"], json({{"include_usage", true}}));
        EXPECT_EQ(server.requests()[0].header("authorization"), "Bearer test-key");
    }
}

// A tool loop of two rounds: calls with and without arguments come back as
// objects, and the next request carries them in the provider's form, never
// as a JSON text encoded twice, with the failed tool's result marked.
TEST_P(ChatModels, ToolCallsWithAndWithoutArgumentsRoundTrip) {
    // Two scripted rounds: first two tool calls, one with input and one with none, then a plain
    // "done".
    ScriptedModelServer server(json::parse(R"({"replies":[
        {"content":[{"type":"tool_use","id":"call_1","name":"read_file","input":{"path":"/tmp/a.txt"}},
                    {"type":"tool_use","id":"call_2","name":"now","input":{}}]},
        {"text":"done"}]})"));
    server.start();
    auto model = make_model(GetParam(), server, sample_tools());
    auto events = std::make_shared<Events>();
    RunnableConfig config;
    config.callbacks = {events};
    MessageList conversation{std::make_shared<HumanMessage>("read it")};
    stream(*model, conversation, config);
    auto reply = std::dynamic_pointer_cast<AIMessage>(events->final_reply);
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->tool_calls.size(), 2u);
    EXPECT_EQ(reply->tool_calls[0].id, "call_1");
    EXPECT_EQ(reply->tool_calls[0].name, "read_file");
    EXPECT_EQ(reply->tool_calls[0].args, json({{"path", "/tmp/a.txt"}}));
    EXPECT_EQ(reply->tool_calls[1].name, "now");
    // A call with no input must come back as an empty object, not null or a string.
    EXPECT_EQ(reply->tool_calls[1].args, json::object());

    // The reply goes through the state's JSON form, as a graph keeps it.
    conversation.push_back(BaseMessage::from_json(reply->to_json()));
    auto ok = std::make_shared<ToolMessage>("contents of /tmp/a.txt", "call_1");
    auto failed = std::make_shared<ToolMessage>("(tool error: clock broken)", "call_2");
    // Only the second result is marked as failed.
    failed->status = "error";
    conversation.push_back(ok);
    conversation.push_back(failed);
    // The second round sends the whole conversation in one call, with the reply rebuilt from its
    // JSON form.
    auto second = run_sync(model->ainvoke_messages(conversation, config));
    EXPECT_EQ(second->text(), "done");

    auto body = server.requests().at(1).json();
    ASSERT_TRUE(body.contains("tools"));
    if (GetParam() == Protocol::anthropic) {
        EXPECT_EQ(body["tools"][0]["input_schema"]["properties"]["path"]["type"], "string");
        // messages[0] is the human turn, so the assistant turn carrying both tool calls is
        // messages[1].
        const json& assistant = body["messages"][1];
        EXPECT_EQ(assistant["content"][0]["input"], json({{"path", "/tmp/a.txt"}}));
        EXPECT_EQ(assistant["content"][1]["input"], json::object());
        // Both tool results travel in one message, messages[2]; only the failed one carries
        // is_error.
        const json& results = body["messages"][2]["content"];
        ASSERT_EQ(results.size(), 2u);
        EXPECT_FALSE(results[0].contains("is_error"));
        EXPECT_EQ(results[1]["is_error"], true);
        EXPECT_EQ(results[1]["tool_use_id"], "call_2");
    } else {
        EXPECT_EQ(body["tools"][0]["function"]["parameters"]["properties"]["path"]["type"], "string");
        const json& calls = body["messages"][1]["tool_calls"];
        // Arguments go as a JSON string encoded once, and the call with no input sends "{}".
        EXPECT_EQ(calls[0]["function"]["arguments"], "{\"path\":\"/tmp/a.txt\"}");
        EXPECT_EQ(calls[1]["function"]["arguments"], "{}");
        // Each tool result is its own tool message, so the failed one is messages[3]; it carries
        // only its content and call id.
        EXPECT_EQ(body["messages"][3], json({{"role", "tool"}, {"content", "(tool error: clock broken)"},
                                             {"tool_call_id", "call_2"}}));
    }
}

TEST_P(ChatModels, AnErrorInsideTheStreamIsAnErrorNeverASuccess) {
    // The first reply streams text and then an error event; the second is cut off after three
    // events.
    ScriptedModelServer server(json::parse(R"({"replies":[
        {"text":"partial answer","stream_error":{"type":"overloaded_error","message":"Overloaded"}},
        {"text":"cut","cut_after_events":3}]})"));
    server.start();
    auto model = make_model(GetParam(), server, {});
    // Each round consumes the next scripted reply, so round 0 meets the error event and round 1
    // the cut.
    for (int round = 0; round < 2; ++round) {
        auto events = std::make_shared<Events>();
        RunnableConfig config;
        config.callbacks = {events};
        try {
            stream(*model, {std::make_shared<HumanMessage>("hi")}, config);
            ADD_FAILURE() << "round " << round << " reported success";
        } catch (const std::exception& e) {
            if (round == 0) {
                // Only the error event has a known message; the cut stream just has to fail.
                EXPECT_NE(std::string(e.what()).find("overloaded_error: Overloaded"), std::string::npos);
            }
        }
        ASSERT_FALSE(events->log.empty());
        // An error must be the last callback, and no end may come before it.
        EXPECT_EQ(events->log.back(), "error") << "round " << round;
        EXPECT_EQ(std::count(events->log.begin(), events->log.end(), "end"), 0) << "round " << round;
    }
}

// A successful status whose body is no event stream at all (a gateway's JSON
// error, an HTML page, an empty body) fails the call and names what came.
TEST_P(ChatModels, ASuccessfulStatusWithoutAnyEventIsAnErrorNeverAnEmptyReply) {
    struct Case {
        const char* name;
        std::string body;
        std::string named;
    };
    const std::vector<Case> cases = {
        {"gateway JSON error", R"({"error":{"type":"overloaded_error","message":"busy"}})", "body={\"error\""},
        {"HTML page", "<html>gateway</html>", "body=<html>gateway</html>"},
        {"empty body", "", "(empty body)"},
    };
    json replies = json::array();
    // Each case becomes a 200 reply with that body, served in order, one per loop pass below.
    for (const Case& c : cases) replies.push_back(json{{"status", 200}, {"body", c.body}});
    ScriptedModelServer server(json{{"replies", replies}});
    server.start();
    auto model = make_model(GetParam(), server, {});
    // Each error message starts with the model's class name.
    const std::string name = GetParam() == Protocol::anthropic ? "ChatAnthropic" : "ChatOpenAI";
    for (const Case& c : cases) {
        auto events = std::make_shared<Events>();
        RunnableConfig config;
        config.callbacks = {events};
        try {
            stream(*model, {std::make_shared<HumanMessage>("hi")}, config);
            ADD_FAILURE() << c.name << " reported success";
        } catch (const CorvaneException& e) {
            EXPECT_EQ(std::string(e.what()).rfind(name + ": the streamed reply carried no event", 0), 0u) << e.what();
            // The message must quote what came instead: the start of the body, or "(empty body)".
            EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << e.what();
        }
        ASSERT_FALSE(events->log.empty()) << c.name;
        EXPECT_EQ(events->log.back(), "error") << c.name;
    }
}

TEST_P(ChatModels, OneShotRepliesAndErrorStatuses) {
    // The first reply is sent in one piece with text, a tool call with empty input and usage of 3
    // plus 4 tokens; the second is a bare 429.
    ScriptedModelServer server(json::parse(R"({"replies":[
        {"text":"plain","stream":false,"content":[{"type":"tool_use","id":"t9","name":"now","input":{}}],
         "usage":{"input_tokens":3,"output_tokens":4}},
        {"status":429}]})"));
    server.start();
    auto model = make_model(GetParam(), server, sample_tools());
    auto reply = std::dynamic_pointer_cast<AIMessage>(run_sync(model->agenerate({std::make_shared<HumanMessage>("q")}, {})));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->text(), "plain");
    ASSERT_EQ(reply->tool_calls.size(), 1u);
    EXPECT_EQ(reply->tool_calls[0].args, json::object());
    // 7 is the sum of 3 input and 4 output tokens.
    EXPECT_EQ(reply->usage_metadata->total_tokens, 7);
    // A one-shot request leaves the stream field out entirely instead of sending false.
    EXPECT_FALSE(server.requests()[0].json().contains("stream"));
    try {
        run_sync(model->agenerate({std::make_shared<HumanMessage>("q")}, {}));
        FAIL();
    } catch (const http::HttpError& e) {
        EXPECT_EQ(e.status, 429);
        // The scripted 429 body is kept on the exception, while what() names only the status.
        EXPECT_NE(e.body.find("rate_limit_error"), std::string::npos);
        EXPECT_STREQ(e.what(), "HTTP error: status=429");
    }
}

// The suffixes make the test names read as Anthropic and OpenAI instead of parameter indexes.
INSTANTIATE_TEST_SUITE_P(BothProtocols, ChatModels, ::testing::Values(Protocol::anthropic, Protocol::openai),
                         [](const auto& info) { return info.param == Protocol::anthropic ? "Anthropic" : "OpenAI"; });

// ---- request bodies and decoders on fixed inputs --------------------------------------------

// A Messages stream whose body ends cleanly but before the message's closing
// events (a gateway ending the response early) is an error, never a reply
// whose text stops mid-word or whose tool call runs on half its arguments.
// A stream whose last event merely lacks its final blank line is whole.
TEST(ChatAnthropicStream, AStreamCutBeforeItsClosingEventsIsAnError) {
    // Builds one scripted event whose event name and data type field agree.
    auto event = [](const std::string& type, json data) {
        data["type"] = type;
        return json{{"event", type}, {"data", std::move(data)}};
    };
    // The opening event with an empty content list and 2 input tokens.
    const json start = event("message_start", {{"message", {{"id", "m1"}, {"type", "message"}, {"role", "assistant"},
                                                            {"content", json::array()}, {"model", "x"},
                                                            {"usage", {{"input_tokens", 2}, {"output_tokens", 0}}}}}});
    const json text_start = event("content_block_start", {{"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}});
    const json text_delta = event("content_block_delta", {{"index", 0}, {"delta", {{"type", "text_delta"}, {"text", "Hel"}}}});
    const json tool_start = event("content_block_start",
                                  {{"index", 0}, {"content_block", {{"type", "tool_use"}, {"id", "t1"}, {"name", "now"}, {"input", json::object()}}}});
    const json tool_delta = event("content_block_delta",
                                  {{"index", 0}, {"delta", {{"type", "input_json_delta"}, {"partial_json", "{\"zone\": \"U"}}}});
    const json block_stop = event("content_block_stop", {{"index", 0}});
    const json delta = event("message_delta", {{"delta", {{"stop_reason", "end_turn"}}}, {"usage", {{"output_tokens", 1}}}});
    struct Case {
        const char* name;
        json events;
        bool whole;
    };
    // Three cuts at different points must fail; the fourth has every closing event and lacks only
    // the blank line after the last one.
    const std::vector<Case> cases = {
        {"cut inside a text block", json::array({start, text_start, text_delta}), false},
        {"cut inside a tool call's arguments", json::array({start, tool_start, tool_delta}), false},
        {"cut after the blocks, before the message's end", json::array({start, text_start, text_delta, block_stop}), false},
        {"message_stop without its final blank line",
         json::array({start, text_start, text_delta, block_stop, delta,
                      "event: message_stop\ndata: {\"type\":\"message_stop\"}"}),
         true},
    };
    json replies = json::array();
    // Each case's events are served as one scripted stream, in case order.
    for (const Case& c : cases) replies.push_back(json{{"sse", c.events}});
    ScriptedModelServer server(json{{"replies", replies}});
    server.start();
    auto model = make_model(Protocol::anthropic, server, sample_tools());
    for (const Case& c : cases) {
        auto events = std::make_shared<Events>();
        RunnableConfig config;
        config.callbacks = {events};
        try {
            StreamResult result = stream(*model, {std::make_shared<HumanMessage>("hi")}, config);
            EXPECT_TRUE(c.whole) << c.name << " reported success";
            // Only the whole case succeeds, and its folded text is just the one delta "Hel".
            EXPECT_EQ(result.folded.text(), "Hel") << c.name;
        } catch (const CorvaneException& e) {
            EXPECT_FALSE(c.whole) << c.name << ": " << e.what();
            EXPECT_STREQ(e.what(), "ChatAnthropic: the stream ended before the reply was complete") << c.name;
        }
        ASSERT_FALSE(events->log.empty()) << c.name;
        EXPECT_EQ(events->log.back(), c.whole ? "end" : "error") << c.name;
    }
}

// The same for a chat-completions stream: a reply that began and whose body
// ended with neither a finish reason nor "[DONE]" is an error; either one
// alone makes the reply whole.
TEST(ChatOpenAIStream, AStreamCutBeforeItsFinishIsAnError) {
    // Builds one chat-completion chunk with a single choice at index 0 holding the given delta and
    // finish reason.
    auto chunk = [](json delta, json finish) {
        return json{{"data", json{{"id", "c1"}, {"object", "chat.completion.chunk"},
                                  {"choices", json::array({{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finish)}}})}}}};
    };
    const json text = chunk({{"role", "assistant"}, {"content", "Hel"}}, nullptr);
    const json tool = chunk({{"tool_calls", json::array({{{"index", 0}, {"id", "t1"}, {"type", "function"},
                                                          {"function", {{"name", "now"}, {"arguments", "{\"zone\": \"U"}}}}})}},
                            nullptr);
    const json finish = chunk(json::object(), "stop");
    // A usage-only chunk with an empty choices list, as streams send before their end.
    const json usage = json{{"data", json{{"id", "c1"}, {"choices", json::array()},
                                          {"usage", {{"prompt_tokens", 1}, {"completion_tokens", 1}, {"total_tokens", 2}}}}}};
    const json done = json{{"data", "[DONE]"}};
    struct Case {
        const char* name;
        json events;
        bool whole;
    };
    // The first two cases stop with neither finish reason nor [DONE]; the last two each have
    // exactly one of them.
    const std::vector<Case> cases = {
        {"cut after text", json::array({text}), false},
        {"cut inside a tool call's arguments", json::array({text, tool}), false},
        {"finish reason without [DONE]", json::array({text, finish}), true},
        {"[DONE] after a usage chunk, no finish reason", json::array({text, usage, done}), true},
    };
    json replies = json::array();
    // "format" tells the scripted server to write the events in the chat-completions form.
    for (const Case& c : cases) replies.push_back(json{{"sse", c.events}, {"format", "openai"}});
    ScriptedModelServer server(json{{"replies", replies}});
    server.start();
    auto model = make_model(Protocol::openai, server, sample_tools());
    for (const Case& c : cases) {
        auto events = std::make_shared<Events>();
        RunnableConfig config;
        config.callbacks = {events};
        try {
            StreamResult result = stream(*model, {std::make_shared<HumanMessage>("hi")}, config);
            EXPECT_TRUE(c.whole) << c.name << " reported success";
            EXPECT_EQ(result.folded.text(), "Hel") << c.name;
        } catch (const CorvaneException& e) {
            EXPECT_FALSE(c.whole) << c.name << ": " << e.what();
            EXPECT_STREQ(e.what(), "ChatOpenAI: the stream ended before the reply was complete") << c.name;
        }
        ASSERT_FALSE(events->log.empty()) << c.name;
        EXPECT_EQ(events->log.back(), c.whole ? "end" : "error") << c.name;
    }
}

TEST(ChatAnthropicBody, ConversionAndOverrides) {
    // A config with no api_key is refused at construction.
    EXPECT_THROW(ChatAnthropic(ChatAnthropicConfig{}), std::invalid_argument);
    ChatAnthropicConfig c;
    c.api_key = "k";
    c.base_url = "http://h/";
    c.temperature = 0.5;
    ChatAnthropic model(c);
    EXPECT_EQ(model.build_request("{}", false).url, "http://h//v1/messages");
    // A non-streaming request carries no accept header.
    EXPECT_FALSE(model.build_request("{}", false).headers.count("accept"));
    RunnableConfig config;
    // "hot" is not a number, so the config's 0.5 stays; max_tokens 77 overrides; the non-string
    // entry 1 is dropped from the stop list, leaving ["END"].
    config.configurable = {{"temperature", "hot"}, {"max_tokens", 77}, {"stop_sequences", json::array({1, "END"})}};
    // The empty system message adds nothing, so system is "B". The empty AI message becomes an
    // assistant turn with one empty text block, and the ChatMessage with role "r" does not appear
    // in messages.
    auto body = model.build_body({std::make_shared<SystemMessage>(""), std::make_shared<SystemMessage>("B"),
                                  std::make_shared<AIMessage>(), std::make_shared<ChatMessage>("x", "r")},
                                 config, false);
    EXPECT_EQ(body["system"], "B");
    EXPECT_EQ(body["temperature"], 0.5);
    EXPECT_EQ(body["max_tokens"], 77);
    EXPECT_EQ(body["stop_sequences"], json::array({"END"}));
    EXPECT_EQ(body["messages"], json::parse(R"([{"role":"assistant","content":[{"type":"text","text":""}]}])"));
}

TEST(ChatAnthropicEvents, ToolArgumentsArriveAsStartFragmentsAndParsedObject) {
    // One state is shared across calls so later deltas for index 1 join the tool_use block opened
    // by the start event.
    AnthropicStreamState state;
    auto ev = [](const std::string& data) { return http::SseEvent{"", data, "", std::nullopt}; };
    auto start = detail::handle_anthropic_event(
        ev(R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"tu","name":"f"}})"),
        state);
    auto a = detail::handle_anthropic_event(
        ev(R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"k\":"}})"),
        state);
    auto b = detail::handle_anthropic_event(
        ev(R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"1}"}})"), state);
    auto stop = detail::handle_anthropic_event(ev(R"({"type":"content_block_stop","index":1})"), state);
    ASSERT_TRUE(start && a && b && stop);
    AIMessageChunk acc;
    // Merged, the fragments "{\"k\":" and "1}" join and parse into the object {"k": 1}.
    for (auto* c : {&*start, &*a, &*b, &*stop}) acc.merge(*c);
    ASSERT_EQ(acc.tool_calls.size(), 1u);
    EXPECT_EQ(acc.tool_calls[0].args, json({{"k", 1}}));
    // Data that is not JSON and a ping event yield no chunk, while an error event throws.
    EXPECT_FALSE(detail::handle_anthropic_event(ev("not json"), state));
    EXPECT_FALSE(detail::handle_anthropic_event(ev(R"({"type":"ping"})"), state));
    EXPECT_THROW(detail::handle_anthropic_event(ev(R"({"type":"error","error":{"type":"api_error"}})"), state),
                 CorvaneException);
}

TEST(OpenAIDecode, OneShotBodies) {
    using detail::finalise_openai_response;
    // Arguments that do not parse are kept under "_raw"; a call with no arguments gets an empty
    // object; total tokens 7 come from 3 plus 4.
    auto plain = std::dynamic_pointer_cast<AIMessage>(finalise_openai_response(
        {200, {}, R"({"id":"r1","choices":[{"message":{"content":"hi","tool_calls":[{"id":"c","function":{"name":"f","arguments":"{broken"}},{"id":"d","function":{"name":"g"}}]}}],"usage":{"prompt_tokens":3,"completion_tokens":4}})"}));
    EXPECT_EQ(plain->text(), "hi");
    EXPECT_EQ(*plain->id, "r1");
    EXPECT_EQ(plain->usage_metadata->total_tokens, 7);
    EXPECT_EQ(plain->tool_calls[0].args, json({{"_raw", "{broken"}}));
    EXPECT_EQ(plain->tool_calls[1].args, json::object());

    // A 200 body holding an SSE stream is decoded too, joining "Hel" and "lo"; no id appears,
    // since no chunk carries one.
    auto sse = finalise_openai_response(
        {200, {}, "\ndata: {\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\n\ndata: {\"choices\":[{\"delta\":{\"content\":\"lo\"}}]}\n\ndata: [DONE]\n\n"});
    EXPECT_EQ(sse->text(), "Hello");
    EXPECT_FALSE(sse->id.has_value());

    // Tool calls streamed the usual way: the id only in a call's first delta,
    // then fragments that carry the index alone; two calls interleaved.
    auto delta = [](const std::string& calls) { return "data: {\"choices\":[{\"delta\":{\"tool_calls\":" + calls + "}}]}\n\n"; };
    // Fragments with only index 0 extend c1: "{\"path\":" and "\"a\"}" join to {"path":"a"}, while
    // the interleaved c2 keeps its own "{}".
    auto streamed = std::dynamic_pointer_cast<AIMessage>(finalise_openai_response(
        {200, {}, delta(R"([{"index":0,"id":"c1","function":{"name":"read","arguments":""}}])") +
                      delta(R"([{"index":1,"id":"c2","function":{"name":"now","arguments":"{}"}}])") +
                      delta(R"([{"index":0,"function":{"arguments":"{\"path\":"}}])") +
                      delta(R"([{"index":0,"function":{"arguments":"\"a\"}"}}])") + "data: [DONE]\n\n"}));
    ASSERT_EQ(streamed->tool_calls.size(), 2u);
    EXPECT_EQ(streamed->tool_calls[0].id, "c1");
    EXPECT_EQ(streamed->tool_calls[0].name, "read");
    EXPECT_EQ(streamed->tool_calls[0].args, json({{"path", "a"}}));
    EXPECT_EQ(streamed->tool_calls[1].id, "c2");
    EXPECT_EQ(streamed->tool_calls[1].args, json::object());

    // A body with an invalid byte is repaired instead of rejected, and the text around the byte
    // survives.
    auto repaired = finalise_openai_response({200, {}, "{\"choices\":[{\"message\":{\"content\":\"a\xff" "b\"}}]}"});
    EXPECT_EQ(repaired->text(), "a\xEF\xBF\xBD" "b");

    try {
        // A non-200 status raises HttpError carrying the status and the raw body.
        finalise_openai_response({401, {}, "{\"error\":1}"});
        FAIL();
    } catch (const http::HttpError& e) {
        EXPECT_EQ(e.status, 401);
        EXPECT_EQ(e.body, "{\"error\":1}");
    }
    // A 256-byte body is quoted whole, without "...", while a 300-byte one is cut and ends with
    // "...". The byte at index 255 starts a character, so the cut must drop it instead of
    // splitting it; json(what).dump() would throw on broken UTF-8.
    for (std::size_t size : {256u, 300u}) {
        std::string html = "<html>" + std::string(size - 6, 'x');
        html[255] = '\xC3';  // a character cut at the quoting limit is never split
        try {
            finalise_openai_response({200, {}, html});
            FAIL();
        } catch (const CorvaneException& e) {
            const std::string what = e.what();
            EXPECT_EQ(what.rfind("ChatOpenAI: gateway returned non-JSON body: ", 0), 0u);
            EXPECT_EQ(what.size() > 3 && what.substr(what.size() - 3) == "...", size > 256) << size;
            EXPECT_NO_THROW(json(what).dump());
        }
    }
}

TEST(OpenAIEvents, FragmentsJoinThroughTheIndex) {
    // ids maps a call's index to its id, so fragments that carry only the index join the right
    // call.
    std::map<std::int32_t, std::string> ids;
    auto ev = [](const std::string& data) { return http::SseEvent{"", data, "", std::nullopt}; };
    AIMessageChunk acc;
    for (const char* data :
         {R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c1","function":{"name":"f","arguments":""}}]}}]})",
          R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"a\":"}}]}}]})",
          R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"2}"}}]}}]})",
          R"({"choices":[],"usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":15}})", "[DONE]",
          "garbage", R"({"choices":[{"delta":{"role":"assistant"}}]})"}) {
        // The usage-only chunk, [DONE], garbage and the role-only delta add no tool call; the
        // usage chunk adds only its counters.
        if (auto c = detail::handle_openai_event(ev(data), ids)) acc.merge(*c);
    }
    ASSERT_EQ(acc.tool_calls.size(), 1u);
    // While chunks are merged, args stays the joined text; final_reply_from_chunks parses it into
    // an object.
    EXPECT_EQ(acc.tool_calls[0].args, json("{\"a\":2}"));
    EXPECT_EQ(final_reply_from_chunks(acc)->tool_calls[0].args, json({{"a", 2}}));
    EXPECT_EQ(acc.usage_metadata->total_tokens, 15);
}

}  // namespace
}  // namespace corvane

// The provider stream adapter read from real streams: Anthropic SSE and
// OpenAI-compatible chunks from the scripted model server, Bedrock
// event-stream frames (committed fixtures and frames made with the AWS
// encoder @smithy/eventstream-codec) served as raw bytes; plus the error
// helpers and the coroutine read.
#include "query/provider_stream.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "diagnostics/trace.hpp"
#include "model_server.hpp"
#include "run_command.hpp"
#include "temp_dir.hpp"

namespace vesko::http {
// Readable failure messages for event lists.
void PrintTo(const SseEvent& e, std::ostream* os) {
    *os << "{event=" << e.event << " data=" << e.data << " id=" << e.id << " retry=" << e.retry << "}";
}
}  // namespace vesko::http

namespace vesko::query {
namespace {

using namespace std::chrono_literals;
using http::SseEvent;
using http::StreamStatus;
using nlohmann::json;
using testing::ScriptedModelServer;
using testing::TempDir;
using Kind = ProviderStream::Kind;

// The source tree, set at build time; fixtures and the Node encoder's modules are read from it.
const std::filesystem::path kSource = VESKO_TEST_SOURCE_DIR;

// A streaming POST to the scripted server. raw asks for the response bytes as they come, which the
// Bedrock adapter decodes itself.
http::Request post(const ScriptedModelServer& server, const std::string& path, bool raw = false) {
    http::Request r;
    r.method = "POST";
    r.url = server.base_url() + path;
    r.headers = {{"content-type", "application/json"}};
    r.body = R"({"model":"scripted-model","stream":true,"messages":[]})";
    r.raw_stream = raw;
    r.connect_timeout_ms = 5000;
    r.first_byte_timeout_ms = 10000;
    r.idle_timeout_ms = 10000;
    return r;
}

// Everything the adapter hands out until the stream has ended (bounded).
std::vector<SseEvent> drain(ProviderStream& s) {
    std::vector<SseEvent> out;
    // Bounded so that a stream that never ends fails the test instead of hanging it.
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline) {
        // Polls with a short wait; an event is kept and the loop polls again at once.
        if (auto ev = s.next(20)) {
            out.push_back(std::move(*ev));
            continue;
        }
        // Once the transport has stopped, the adapter may still hold events, such as closing
        // events made at the end, so they are drained without waiting until none is left.
        if (s.stream->status() != StreamStatus::streaming) {
            if (auto ev = s.next(0)) {
                out.push_back(std::move(*ev));
                continue;
            }
            return out;
        }
    }
    // On timeout, what was read so far is still returned so that the checks can report it.
    ADD_FAILURE() << "the stream did not end in time";
    return out;
}

// Same, straight from an SseStream.
std::vector<SseEvent> drain(http::SseStream& s) {
    std::vector<SseEvent> out;
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (auto ev = s.next_event(20)) {
            out.push_back(std::move(*ev));
            continue;
        }
        // Stops at the first empty poll after the stream ends; a bare SseStream makes no events of
        // its own at the end.
        if (s.status() != StreamStatus::streaming) return out;
    }
    ADD_FAILURE() << "the stream did not end in time";
    return out;
}

std::vector<std::string> names(const std::vector<SseEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.event);
    return out;
}

int count(const std::vector<std::string>& v, const std::string& name) {
    return static_cast<int>(std::count(v.begin(), v.end(), name));
}

// Only Bedrock asks for raw bytes; the other kinds read SSE. Callers dereference the result, so a
// null adds a failure first.
std::unique_ptr<ProviderStream> open(const ScriptedModelServer& server, const std::string& path, Kind kind) {
    auto s = ProviderStream::open(post(server, path, kind == Kind::bedrock), kind, "scripted-model");
    EXPECT_NE(s, nullptr);
    return s;
}

// One chat.completion.chunk with a single choice; finish_reason is JSON null unless given.
std::string openai_chunk(const json& delta, const json& finish = nullptr) {
    json c = {{"id", "chatcmpl-1"},
              {"object", "chat.completion.chunk"},
              {"model", "m"},
              {"choices", json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}})}};
    return c.dump();
}

// ---------------------------------------------------------------- messages

TEST(ProviderStreamMessages, PassesEveryEventThroughUnchanged) {
    // The server repeats this reply for both requests; as the checks below show, it holds one ping
    // and ends in an error event.
    ScriptedModelServer server(json{{"repeat", true},
                                    {"replies", json::array({{{"text", "Hello there"},
                                                              {"id", "msg_same_for_both"},
                                                              {"ping", true},
                                                              {"delta_bytes", 4},
                                                              {"stream_error",
                                                               {{"type", "overloaded_error"},
                                                                {"message", "busy"}}}}})}});
    server.start();
    // The plain SSE read of the same reply is the reference the adapter must match.
    auto direct_stream = http::SseStream::open(post(server, "/v1/messages"));
    std::vector<SseEvent> direct = drain(*direct_stream);
    auto adapter = open(server, "/v1/messages", Kind::messages);
    std::vector<SseEvent> adapted = drain(*adapter);

    // The Messages kind passes events through in order, with every field the same.
    EXPECT_EQ(adapted, direct);
    auto n = names(adapted);
    EXPECT_EQ(count(n, "ping"), 1);
    EXPECT_EQ(n.back(), "error");
    EXPECT_FALSE(adapter->done) << "the Messages kind never sets done";
    EXPECT_FALSE(adapter->saw_message_stop()) << "an error instead of message_stop";
}

TEST(ProviderStreamMessages, TellsACleanEndFromACutOne) {
    // The server answers the two requests with these replies in turn: a full one, then one cut
    // after three events.
    ScriptedModelServer server(json::array({{{"text", "complete"}},
                                            // Headers, message_start, block start, one delta.
                                            {{"text", "cut short"}, {"cut_after_events", 3}}}));
    server.start();
    auto whole = open(server, "/v1/messages", Kind::messages);
    auto whole_names = names(drain(*whole));
    ASSERT_FALSE(whole_names.empty());
    // A whole reply ends in message_stop, and the adapter records having seen it.
    EXPECT_EQ(whole_names.back(), "message_stop");
    EXPECT_TRUE(whole->saw_message_stop());

    auto cut = open(server, "/v1/messages", Kind::messages);
    auto cut_names = names(drain(*cut));
    // The cut reply never reached message_stop, which is how the caller tells it from a clean end.
    EXPECT_EQ(count(cut_names, "message_stop"), 0);
    EXPECT_FALSE(cut->saw_message_stop());
}

// ------------------------------------------------------------------ openai

TEST(ProviderStreamOpenAi, SameShapeWithAndWithoutDone) {
    // A text reply with a tool call and usage; the translated stream should end with stop_reason
    // tool_use.
    const json reply = {{"text", "Hello"},
                        {"content", json::array({{{"type", "tool_use"},
                                                  {"name", "read_file"},
                                                  {"input", {{"path", "a.txt"}}}}})},
                        {"usage", {{"input_tokens", 11}, {"output_tokens", 7}}}};
    // The same reply with the [DONE] line left out.
    json without_done = reply;
    without_done["omit_done"] = true;
    ScriptedModelServer server(json::array({reply, without_done}));
    server.start();

    std::vector<std::string> shapes[2];
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i == 0 ? "with [DONE]" : "without [DONE]");
        auto s = open(server, "/v1/chat/completions", Kind::openai);
        auto events = drain(*s);
        shapes[i] = names(events);
        const auto& n = shapes[i];
        // At least message_start, one block, message_delta and message_stop.
        ASSERT_GE(n.size(), 4u);
        EXPECT_EQ(n.front(), "message_start");
        EXPECT_EQ(n.back(), "message_stop");
        EXPECT_EQ(n[n.size() - 2], "message_delta");
        EXPECT_EQ(count(n, "message_stop"), 1);
        EXPECT_EQ(count(n, "message_delta"), 1);
        // Every block that is opened is also closed.
        EXPECT_EQ(count(n, "content_block_start"), count(n, "content_block_stop"));
        json delta = json::parse(events[n.size() - 2].data);
        // A reply with a tool call is reported as stopping for tool use.
        EXPECT_EQ(delta["delta"]["stop_reason"], "tool_use");
        // done and fed are both set once closing events have been made from data that was actually
        // fed.
        EXPECT_TRUE(s->done);
        EXPECT_TRUE(s->fed);
        EXPECT_TRUE(s->saw_message_stop());
        // Events made by the adapter carry no id or retry, and their data is always valid JSON.
        for (const auto& e : events) {
            EXPECT_TRUE(e.id.empty());
            EXPECT_EQ(e.retry, 0u);
            EXPECT_TRUE(json::accept(e.data)) << e.data;
        }
    }
    // Leaving [DONE] out changes nothing in the sequence of events.
    EXPECT_EQ(shapes[0], shapes[1]);
}

TEST(ProviderStreamOpenAi, DoneClosesTheReplyWhileTheConnectionStaysOpen) {
    // The server writes one text chunk and [DONE], then keeps the connection open without closing
    // it.
    ScriptedModelServer server(json::array({{{"sse", json::array({"data: " + openai_chunk({{"content", "Hi"}}) + "\n\n",
                                                                 "data: [DONE]\n\n"})},
                                             {"hang_after_events", 2}}}));
    server.start();
    auto s = open(server, "/v1/chat/completions", Kind::openai);
    std::vector<std::string> got;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Reads only until message_stop, because the connection never ends.
    while (std::chrono::steady_clock::now() < deadline && (got.empty() || got.back() != "message_stop")) {
        if (auto ev = s->next(20)) got.push_back(ev->event);
    }
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), "message_stop");
    // Still streaming, so the closing events came from [DONE] and not from the end of the stream.
    EXPECT_EQ(s->stream->status(), StreamStatus::streaming);
    EXPECT_TRUE(s->done);
    // A second [DONE] or the end of the stream adds nothing.
    EXPECT_FALSE(s->next(0).has_value());
}

TEST(ProviderStreamOpenAi, NothingFedGivesNoEventsAtAll) {
    // A comment line, an empty data line and two [DONE] lines: nothing that counts as fed.
    ScriptedModelServer server(json::array({{{"sse", json::array({": keep-alive\n\n", "data: \n\n",
                                                                 "data: [DONE]\n\n", "data: [DONE]\n\n"})}}}));
    server.start();
    auto s = open(server, "/v1/chat/completions", Kind::openai);
    // Nothing fed means no message_start and no closing events either.
    EXPECT_TRUE(drain(*s).empty());
    EXPECT_TRUE(s->done);
    EXPECT_FALSE(s->fed);
}

TEST(ProviderStreamOpenAi, InvalidChunksStillGetTheClosingEvents) {
    // Data that is not JSON, a JSON array and a JSON string.
    ScriptedModelServer server(json::array({{{"sse", json::array({json{{"data", "{not json"}},
                                                                 json{{"data", "[1,2,3]"}},
                                                                 json{{"data", "\"just text\""}},
                                                                 "data: [DONE]\n\n"})}}}));
    server.start();
    auto s = open(server, "/v1/chat/completions", Kind::openai);
    auto events = drain(*s);
    auto n = names(events);
    // No usable chunk ever opened the message, so no message_start is made.
    EXPECT_EQ(count(n, "message_start"), 0);
    ASSERT_GE(n.size(), 2u);
    EXPECT_EQ(n.back(), "message_stop");
    EXPECT_EQ(n[n.size() - 2], "message_delta");
    // With no finish reason given, the closing delta says end_turn.
    EXPECT_EQ(json::parse(events[n.size() - 2].data)["delta"]["stop_reason"], "end_turn");
    // The unusable chunks still count as fed and open a text block at index 0.
    ASSERT_EQ(n.front(), "content_block_start");
    json start = json::parse(events.front().data);
    EXPECT_EQ(start["index"], 0);
    EXPECT_EQ(start["content_block"]["type"], "text");
    EXPECT_TRUE(s->fed);
}

TEST(ProviderStreamOpenAi, ErrorChunkBecomesAnErrorEventAndIsNotTranslated) {
    // Two text chunks, then a chunk holding an error object, then [DONE].
    ScriptedModelServer server(json::array({{{"sse",
        json::array({"data: " + openai_chunk({{"role", "assistant"}, {"content", "Hi "}}) + "\n\n",
                     // Holds the word error in quotes, but is an ordinary text chunk.
                     "data: " + openai_chunk({{"content", "error"}}) + "\n\n",
                     json{{"data", {{"error", {{"message", "upstream exploded"}, {"type", "server_error"}}}}}},
                     "data: [DONE]\n\n"})}}}));
    server.start();
    auto s = open(server, "/v1/chat/completions", Kind::openai);
    auto events = drain(*s);
    std::string text;
    int error_at = -1, stop_at = -1;
    for (int i = 0; i < static_cast<int>(events.size()); ++i) {
        const auto& e = events[i];
        // Gathers the streamed text, so the chunk whose content is the word "error" must still
        // come through as text.
        if (e.event == "content_block_delta") text += json::parse(e.data)["delta"].value("text", "");
        if (e.event == "error") {
            error_at = i;
            // The error object is kept as sent and wrapped with type "error"; members come out in
            // sorted order.
            EXPECT_EQ(e.data, R"({"error":{"message":"upstream exploded","type":"server_error"},"type":"error"})");
        }
        if (e.event == "message_stop") stop_at = i;
    }
    // Only the error chunk is taken as an error, not text that merely holds the word.
    EXPECT_EQ(text, "Hi error");
    ASSERT_GE(error_at, 0);
    // The error event comes when its chunk does; the closing events still come later, at [DONE].
    EXPECT_GT(stop_at, error_at) << "closing events come at [DONE]";
}

// A chat-completions body that closes cleanly but never named a finish
// reason nor sent [DONE] was cut off: no closing events, so the turn sees no
// message_stop and treats the reply as a transport break. A finish reason
// alone, or [DONE] alone, still closes the reply.
TEST(ProviderStreamOpenAi, BodyEndingWithoutFinishReasonOrDoneIsACutReply) {
    // A text chunk with finish_reason left null.
    const std::string text_chunk = "data: " + openai_chunk({{"content", "partial answer"}}) + "\n\n";
    // An empty delta that names the finish reason "stop".
    const std::string finish_chunk = "data: " + openai_chunk(json::object(), "stop") + "\n\n";
    struct Case {
        const char* name;
        std::vector<std::string> writes;
        bool closed;
    } cases[] = {
        {"neither", {text_chunk}, false},
        {"finish_reason_only", {text_chunk, finish_chunk}, true},
        {"done_only", {text_chunk, "data: [DONE]\n\n"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedModelServer server(json::array({{{"sse", c.writes}}}));
        server.start();
        auto s = open(server, "/v1/chat/completions", Kind::openai);
        auto n = names(drain(*s));
        // Only the first case lacks both a finish reason and [DONE], so only it ends without
        // message_stop.
        EXPECT_EQ(s->saw_message_stop(), c.closed);
        EXPECT_EQ(count(n, "message_stop"), c.closed ? 1 : 0);
        EXPECT_EQ(count(n, "content_block_delta"), 1) << "the streamed text is still handed out";
    }
}

// Errors that local servers send outside the chunk format, after some text:
// an SSE "error" field, or an "event: error" block whose data is not an
// error chunk. Each becomes an error event carrying the provider's message.
TEST(ProviderStreamOpenAi, ErrorFieldOrErrorBlockBecomesAnErrorEvent) {
    // Some text comes before the error, so the error arrives mid-reply.
    const std::string text_chunk = "data: " + openai_chunk({{"content", "Hi "}}) + "\n\n";
    struct Case {
        const char* name;
        std::string error_write;
        std::string message;
    } cases[] = {
        {"error_field_json", "error: {\"code\":500,\"message\":\"llama context overflow\",\"type\":\"server_error\"}\n\n",
         "llama context overflow"},
        {"error_field_text", "error: model crashed\n\n", "model crashed"},
        {"error_block_json", "event: error\ndata: {\"message\":\"out of memory\"}\n\n", "out of memory"},
        {"error_block_text", "event: error\ndata: backend went away\n\n", "backend went away"},
        {"error_block_empty", "event: error\ndata:\n\n", "provider reported an error in the stream"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedModelServer server(json::array({{{"sse", json::array({text_chunk, c.error_write})}}}));
        server.start();
        auto s = open(server, "/v1/chat/completions", Kind::openai);
        auto events = drain(*s);
        auto n = names(events);
        // Exactly one error event, whichever form the error came in.
        ASSERT_EQ(count(n, "error"), 1);
        const auto error = std::find_if(events.begin(), events.end(), [](const SseEvent& e) { return e.event == "error"; });
        json data = json::parse(error->data);
        EXPECT_EQ(data["type"], "error");
        EXPECT_EQ(data["error"]["message"], c.message);
        // describe_provider_error reads the same message back out of the event's data.
        EXPECT_EQ(describe_provider_error(error->data, 500), c.message);
        // An error means the reply is incomplete, so no message_stop is made.
        EXPECT_EQ(count(n, "message_stop"), 0) << "a reply with an error is not complete";
    }
}

// The message is the error's non-empty message string. Failing that, it is "provider error: " plus
// the code (an integer or non-empty string) or else the type. Failing both, it is the fallback
// text. finish_reason "error" gives a made-up stream_error. Every other row gives nothing.
TEST(OpenAiErrorEvent, Table) {
    struct Case {
        const char* name;
        std::string chunk;
        // A nullopt means the chunk must not count as an error.
        std::optional<std::string> data;  // nothing: not an error chunk
    };
    const Case cases[] = {
        {"error object with message",
         R"({"error":{"message":"quota","type":"insufficient_quota","code":null,"param":"x"}})",
         R"({"error":{"code":null,"message":"quota","param":"x","type":"insufficient_quota"},"type":"error"})"},
        {"integer code only", R"({"error":{"code":429}})",
         R"({"error":{"code":429,"message":"provider error: 429"},"type":"error"})"},
        {"code before type", R"({"error":{"code":"rate_limited","type":"x","message":""}})",
         R"({"error":{"code":"rate_limited","message":"provider error: rate_limited","type":"x"},"type":"error"})"},
        {"type when code empty", R"({"error":{"code":"","type":"overloaded"}})",
         R"({"error":{"code":"","message":"provider error: overloaded","type":"overloaded"},"type":"error"})"},
        {"nothing usable", R"({"error":{"code":1.5,"message":7}})",
         R"({"error":{"code":1.5,"message":"provider reported an error in the stream"},"type":"error"})"},
        {"error string", R"({"error":"model overloaded"})",
         R"({"error":{"message":"model overloaded"},"type":"error"})"},
        {"finish_reason error", openai_chunk(json::object(), "error"),
         R"({"error":{"code":"finish_reason_error","message":"provider reported finish_reason=error","type":"stream_error"},"type":"error"})"},
        {"null error, normal finish", R"({"error":null,"choices":[{"finish_reason":"stop"}]})", std::nullopt},
        {"empty string error", R"({"error":""})", std::nullopt},
        {"number error", R"({"error":5})", std::nullopt},
        {"array error", R"({"error":[1]})", std::nullopt},
        {"null error, error finish", R"({"error":null,"choices":[{"finish_reason":"error"}]})",
         R"({"error":{"code":"finish_reason_error","message":"provider reported finish_reason=error","type":"stream_error"},"type":"error"})"},
        {"content is the word error", openai_chunk({{"content", "error"}}), std::nullopt},
        {"no quoted word", R"({"choices":[{"delta":{"content":"an error"}}]})", std::nullopt},
        {"not JSON", R"({"error": oops)", std::nullopt},
        {"not an object", R"(["error"])", std::nullopt},
        {"too short", R"("error)", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto ev = openai_error_event(c.chunk);
        // On a mismatch, the message shows the event that was made.
        ASSERT_EQ(ev.has_value(), c.data.has_value()) << (ev ? ev->data : "");
        if (!ev) continue;
        EXPECT_EQ(ev->event, "error");
        EXPECT_EQ(ev->data, *c.data);
        EXPECT_TRUE(ev->id.empty());
        EXPECT_EQ(ev->retry, 0u);
    }
}

// The warning goes through the process-wide tracer: checked in a child process.
std::vector<std::string>* g_records = nullptr;
// Records each trace as "level area message" in the vector that g_records points at, when one is
// set.
void record_hook(int level, std::string_view area, std::string_view message) {
    if (g_records) g_records->push_back(std::to_string(level) + " " + std::string(area) + " " + std::string(message));
}

// The hook and level are process-wide, so they are changed only in a child process, which reports
// the result through its exit code.
TEST(OpenAiErrorEvent, WarnsWhenTheChunkAlsoHasChoices) {
    // The threadsafe style starts the child afresh, so it begins with the tracer in its default
    // state.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Both chunks must be read as errors. Only the first, whose chunk also holds choices, may
    // leave a record, and there must be exactly one.
    EXPECT_EXIT(
        {
            std::vector<std::string> records;
            g_records = &records;
            trace::set_trace_hook(&record_hook);
            trace::min_level.store(3);
            bool ok = openai_error_event(openai_chunk(json::object(), "error")).has_value() &&
                      openai_error_event(R"({"error":{"message":"m"}})").has_value();
            ok = ok && records.size() == 1 &&
                 records[0] == "3 engine openai error chunk: delta dropped, not fed (K21 R-A3)";
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// Only the first choice's finish_reason counts. A null reason, an empty or non-array choices, a
// choice that is not an object, or a top level that is not an object gives nothing.
TEST(OpenAiFinishReason, Table) {
    struct Case {
        const char* chunk;
        std::optional<std::string> reason;
    };
    const Case cases[] = {
        {R"({"choices":[{"finish_reason":"stop"}]})", "stop"},
        {R"({"choices":[{"finish_reason":null}]})", std::nullopt},
        {R"({"choices":[]})", std::nullopt},
        {R"({"choices":["x"]})", std::nullopt},
        {R"({"choices":{"finish_reason":"stop"}})", std::nullopt},
        {R"([{"finish_reason":"stop"}])", std::nullopt},
        {R"({"choices":[{"finish_reason":"length"},{"finish_reason":"stop"}]})", "length"},
    };
    for (const Case& c : cases) EXPECT_EQ(openai_finish_reason(json::parse(c.chunk)), c.reason) << c.chunk;
}

// When a field repeats, the last value wins, not a joined one. A missing data line gives empty
// data, and a block without its blank line still parses. Fields written without the space after
// the colon, with an id line, give nothing.
TEST(ParseSseBlock, Table) {
    struct Case {
        const char* text;
        std::optional<std::pair<std::string, std::string>> event;
    };
    const Case cases[] = {
        {"event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n",
         std::pair<std::string, std::string>{"message_stop", "{\"type\":\"message_stop\"}"}},
        {"event: a\nevent: b\ndata: 1\ndata: 2\n", std::pair<std::string, std::string>{"b", "2"}},
        {"data: only\n\n", std::pair<std::string, std::string>{"", "only"}},
        {"event: only", std::pair<std::string, std::string>{"only", ""}},
        {"event:tight\ndata:tight\nid: 7\n\n", std::nullopt},
        {"\n\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto ev = parse_sse_block(c.text);
        ASSERT_EQ(ev.has_value(), c.event.has_value());
        if (!ev) continue;
        EXPECT_EQ(ev->event, c.event->first);
        EXPECT_EQ(ev->data, c.event->second);
        EXPECT_TRUE(ev->id.empty());
        EXPECT_EQ(ev->retry, 0u);
    }
}

TEST(DescribeProviderError, Table) {
    // Longer than the 300-byte limit on messages.
    const std::string long_message(400, 'm');
    // 299 ASCII bytes then a 2-byte character across the 300-byte limit.
    const std::string split_message = std::string(299, 'a') + "\xc3\xa9" + "tail";
    // 500 bytes that are not JSON, so the 200-byte cut can be seen.
    const std::string not_json = "<html>" + std::string(494, 'x');
    struct Case {
        const char* name;
        std::string body;
        int status;
        std::string text;
    };
    // A string error.message is taken first, then a top-level message, then a string error.
    // Whitespace and control characters collapse to single spaces. Text that is not JSON gives its
    // first 200 bytes, and JSON without a message gives the whole body. An empty or blank body
    // gives "provider returned http" and the status.
    const Case cases[] = {
        {"error object message", R"({"error":{"message":"Overloaded","type":"overloaded_error"},"message":"no"})",
         529, "Overloaded"},
        {"top-level message", R"({"error":{"message":5},"message":"top level"})", 400, "top level"},
        {"error string", R"({"error":"bad key"})", 401, "bad key"},
        {"controls and padding", "{\"error\":{\"message\":\"  line one\\nline\\ttwo\\u007f \"}}", 500,
         "line one line two"},
        {"not JSON: first 200 bytes", not_json, 502, not_json.substr(0, 200)},
        {"JSON without a message: the body", R"({"detail":"x"})", 500, R"({"detail":"x"})"},
        {"empty message falls back to body", R"({"error":{"message":"   "}})", 500,
         R"({"error":{"message":"   "}})"},
        {"empty body", "", 503, "provider returned http 503"},
        {"blank body", " \r\n\t ", 500, "provider returned http 500"},
        {"long message", "{\"error\":{\"message\":\"" + long_message + "\"}}", 400, std::string(300, 'm')},
        {"message cut before a character", "{\"error\":{\"message\":\"" + split_message + "\"}}", 400,
         std::string(299, 'a')},
    };
    // Each row pairs a body with a status and the exact text expected back.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(describe_provider_error(c.body, c.status), c.text);
    }
    // A body of invalid UTF-8 gives a text that is valid UTF-8.
    std::string bad = "\xff\xfe broken \xc3";
    // Dumping the text to JSON would throw on invalid UTF-8, and accept checks what comes out.
    auto text = describe_provider_error(bad, 500);
    EXPECT_TRUE(json::accept(json(text).dump())) << text;
    // The readable part of the bad body is kept.
    EXPECT_NE(text.find("broken"), std::string::npos);
}

// Trims the ends, turns control characters into single spaces, and caps at max bytes without
// splitting a UTF-8 character. With "ab" plus a 3-byte character, max 4 keeps "ab" and max 5 keeps
// all of it. A 4-byte character with max 1 leaves "".
TEST(CleanErrorText, Table) {
    struct Case {
        std::string in;
        std::size_t max;
        std::string out;
    };
    const Case cases[] = {
        {"  a\x01" "b\x7f  ", 300, "a b"},
        {"   ", 300, ""},
        {"\n\n", 300, ""},
        {"abcdef", 3, "abc"},
        {"ab\xe4\xb8\x96", 4, "ab"},      // a 3-byte character does not fit
        {"ab\xe4\xb8\x96", 5, "ab\xe4\xb8\x96"},
        {"\xf0\x9f\x98\x80x", 1, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(clean_error_text(c.in, c.max), c.out) << c.in;
}

// ----------------------------------------------------------------- bedrock

std::string read_bytes(const std::filesystem::path& p) { return testing::read_text(p); }

struct BedrockFixture {
    std::string bytes;
    // Entries whose event is not a string are skipped, so an index here is an index into the
    // adapter's output.
    std::vector<std::string> events;  // decoded Messages event texts, in order (nulls skipped)
};

// Reads the raw frames from the .bin file and the expected event texts from the .json file next to
// it.
BedrockFixture load_fixture(const std::string& name) {
    const auto dir = kSource / "tests/model_access/fixtures";
    BedrockFixture f;
    f.bytes = read_bytes(dir / (name + ".bin"));
    json expected = json::parse(testing::read_text(dir / (name + ".json")));
    for (const auto& m : expected["messages"]) {
        if (m["event"].is_string()) f.events.push_back(m["event"].get<std::string>());
    }
    return f;
}

// The frames of an event stream, split at their announced lengths.
std::vector<std::string> split_frames(const std::string& bytes) {
    std::vector<std::string> frames;
    // Each frame begins with a 4-byte big-endian total length that counts the prefix itself; bytes
    // 00 00 00 5A, for example, give a 90-byte frame.
    for (std::size_t p = 0; p + 4 <= bytes.size();) {
        const auto* b = reinterpret_cast<const unsigned char*>(bytes.data() + p);
        std::size_t total = (std::size_t(b[0]) << 24) | (std::size_t(b[1]) << 16) | (std::size_t(b[2]) << 8) | b[3];
        frames.push_back(bytes.substr(p, total));
        p += total;
    }
    return frames;
}

// Each write is sent as raw bytes. A positive write_bytes has the server send in pieces of that
// size, which splits frames across reads.
ScriptedModelServer bedrock_server(const std::vector<std::string>& writes, int write_bytes = 0) {
    json sse = json::array();
    for (const auto& w : writes) sse.push_back(w);  // raw bytes, written verbatim
    // The path must match the one open_bedrock asks for.
    json step = {{"path", "/model/m/invoke-with-response-stream"}, {"sse", sse}};
    if (write_bytes > 0) step["write_bytes"] = write_bytes;
    return ScriptedModelServer(json::array({step}));
}

std::unique_ptr<ProviderStream> open_bedrock(const ScriptedModelServer& server) {
    return open(server, "/model/m/invoke-with-response-stream", Kind::bedrock);
}

// Seven-byte writes split frames at odd points. Each event must come out with the payload exactly
// as received and its type as the event name.
TEST(ProviderStreamBedrock, FixturesInSmallPieces) {
    for (const char* name : {"bedrock_text", "bedrock_tool_use"}) {
        SCOPED_TRACE(name);
        BedrockFixture f = load_fixture(name);
        ScriptedModelServer server = bedrock_server({f.bytes}, 7);
        server.start();
        auto s = open_bedrock(server);
        auto events = drain(*s);
        ASSERT_EQ(events.size(), f.events.size());
        for (std::size_t i = 0; i < events.size(); ++i) {
            EXPECT_EQ(events[i].data, f.events[i]) << "exactly as received";
            EXPECT_EQ(events[i].event, json::parse(f.events[i])["type"].get<std::string>());
            EXPECT_TRUE(events[i].id.empty());
        }
        EXPECT_EQ(events.back().event, "message_stop");
        EXPECT_TRUE(s->saw_message_stop());
        // Reassembling split frames must never count as a decode failure.
        EXPECT_FALSE(s->decoder.failed());
    }
}

// The fixture holds a message_start and then an exception frame, which becomes an error event
// carrying the exception's type and message.
TEST(ProviderStreamBedrock, ExceptionMessageEndsTheReplyAsAnError) {
    BedrockFixture f = load_fixture("bedrock_exception");
    ScriptedModelServer server = bedrock_server({f.bytes});
    server.start();
    auto s = open_bedrock(server);
    auto events = drain(*s);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].event, "message_start");
    EXPECT_EQ(events[1].event, "error");
    json error = json::parse(events[1].data);
    EXPECT_EQ(error["type"], "error");
    EXPECT_EQ(error["error"]["type"], "rate_limit_error");
    EXPECT_EQ(error["error"]["message"], "Too many requests, please wait before trying again.");
    EXPECT_FALSE(s->saw_message_stop());
}

TEST(ProviderStreamBedrock, ChecksumFailureMidFeed) {
    BedrockFixture f = load_fixture("bedrock_text");
    std::vector<std::string> frames = split_frames(f.bytes);
    // One frame per event, so frames and events line up by index.
    ASSERT_EQ(frames.size(), f.events.size());
    ASSERT_GE(frames.size(), 5u);
    std::string corrupt = frames[2];
    // Flipping one bit in the middle breaks the frame's checksum.
    corrupt[corrupt.size() / 2] ^= 0x20;  // the message checksum no longer matches
    // One write: two good frames, the bad one and good ones after it.
    std::string feed = frames[0] + frames[1] + corrupt + frames[3] + frames[4];
    // More good frames in a later write: they must not come out either.
    ScriptedModelServer server = bedrock_server({feed, frames[5], frames[6]});
    server.start();
    auto s = open_bedrock(server);
    auto events = drain(*s);
    // Decoding stops at the corrupt frame. The frames after it, in the same write and in later
    // ones, give nothing, and the stream is marked done.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].data, f.events[0]);
    EXPECT_EQ(events[1].data, f.events[1]);
    EXPECT_TRUE(s->decoder.failed());
    EXPECT_TRUE(s->done);
    EXPECT_FALSE(s->saw_message_stop());
}

// Frames made now by the AWS encoder, one per payload text (each wrapped as
// Bedrock wraps events: base64 in "bytes").
std::string encode_frames(const std::vector<std::string>& texts) {
    const auto support = kSource / "tests/support";
    // EXPECT rather than ASSERT, because this helper returns a value; a missing tool shows up as
    // empty bytes, which the caller asserts against.
    EXPECT_TRUE(testing::have_program("node")) << "node is required (the setup script installs nodejs)";
    EXPECT_TRUE(std::filesystem::exists(support / "node_modules/@smithy/eventstream-codec"))
        << "tests/support/node_modules is missing: run `npm ci` in tests/support";
    TempDir dir;
    testing::write_text(dir / "in.json", json(texts).dump());
    testing::write_text(dir / "encode.js", R"JS(
const fs = require("fs");
const { EventStreamCodec } = require("@smithy/eventstream-codec");
const { fromUtf8, toUtf8 } = require("@smithy/util-utf8");
const codec = new EventStreamCodec(toUtf8, fromUtf8);
const texts = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));
const frames = texts.map((t) => Buffer.from(codec.encode({
  headers: {
    ":event-type": { type: "string", value: "chunk" },
    ":content-type": { type: "string", value: "application/json" },
    ":message-type": { type: "string", value: "event" },
  },
  body: fromUtf8(JSON.stringify({ bytes: Buffer.from(t, "utf8").toString("base64") })),
})));
fs.writeFileSync(process.argv[3], Buffer.concat(frames));
)JS");
    // NODE_PATH lets require() find the codec in the support tree's modules.
    auto run = testing::run_command("NODE_PATH=" + testing::sh_quote((support / "node_modules").string()) +
                                    " node " + testing::sh_quote((dir / "encode.js").string()) + " " +
                                    testing::sh_quote((dir / "in.json").string()) + " " +
                                    testing::sh_quote((dir / "out.bin").string()) + " 2>&1");
    EXPECT_EQ(run.status, 0) << run.out;
    return read_bytes(dir / "out.bin");
}

// As the checks below show, a payload whose type is a number or an object, a JSON array, or text
// that is not JSON is dropped. A payload with no type passes on with an empty event name and its
// text unchanged.
TEST(ProviderStreamBedrock, OddPayloadsAreSkippedNotThrown) {
    const std::vector<std::string> texts = {
        R"({"type":"message_start","message":{"usage":{"input_tokens":3}}})",
        R"({"type":5,"index":0})",             // a type that is not a string
        R"({"type":{"name":"x"}})",
        R"({"index":0,"note":"no type"})",     // no type: an empty name
        R"([1,2,3])",                          // not an object
        "not json at all",
        R"({"type":"message_stop"})",
    };
    std::string bytes = encode_frames(texts);
    ASSERT_FALSE(bytes.empty());
    ScriptedModelServer server = bedrock_server({bytes});
    server.start();
    auto s = open_bedrock(server);
    std::vector<SseEvent> events;
    ASSERT_NO_THROW(events = drain(*s));
    ASSERT_EQ(names(events), (std::vector<std::string>{"message_start", "", "message_stop"}));
    EXPECT_EQ(events[1].data, texts[3]);
    // Odd payloads do not count as a decode failure; only the framing can fail.
    EXPECT_FALSE(s->decoder.failed());
}

// A 403 with a JSON body gives no events; the status and the body stay on the stream for the
// caller to read.
TEST(ProviderStreamBedrock, ErrorStatusBodyGivesNoEvents) {
    ScriptedModelServer server(json::array({{{"path", "/model/m/invoke-with-response-stream"},
                                             {"status", 403},
                                             {"body", R"({"message":"The security token included in the request is invalid."})"}}}));
    server.start();
    auto s = open_bedrock(server);
    EXPECT_TRUE(drain(*s).empty());
    EXPECT_EQ(s->stream->http_status(), 403);
    // describe_provider_error takes the body's top-level message.
    EXPECT_EQ(describe_provider_error(s->stream->error_body(), 403),
              "The security token included in the request is invalid.");
}

// ---------------------------------------------------------- the coroutine

std::optional<SseEvent> run_await(ProviderStream& s, std::uint32_t poll_ms,
                                  std::chrono::milliseconds notify_after = std::chrono::milliseconds(-1)) {
    boost::asio::io_context io;
    // Shared so that the notifier thread can reach the waiter while the coroutine is running.
    auto waiter = std::make_shared<StreamWaiter>(io.get_executor());
    // The future carries the coroutine's result, or its exception, back to this thread.
    auto result = boost::asio::co_spawn(io, await_stream_event(s, *waiter, poll_ms), boost::asio::use_future);
    std::thread notifier;
    // A negative delay means no thread notifies the waiter at all.
    if (notify_after.count() >= 0) {
        // What the stream notifier does, from another thread.
        notifier = std::thread([&] {
            std::this_thread::sleep_for(notify_after);
            waiter->notify();
        });
    }
    // Until the read is done (the waiter's time limit stays set after a
    // wake, and would hold a plain run until it passes).
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // Runs one handler at a time until the read is done, so a timer still pending inside the
    // waiter cannot hold the loop.
    while (result.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < deadline)
        io.run_one_for(100ms);
    // Joined before the waiter and the io_context go away, because the thread captured them by
    // reference.
    if (notifier.joinable()) notifier.join();
    EXPECT_EQ(result.wait_for(0s), std::future_status::ready);
    // get() rethrows anything the coroutine threw.
    return result.get();
}

// The waiter's three ways to end a wait: news given before the wait (kept
// for it), news from another thread during the wait, and the time limit,
// which is set again when a wait asks for an earlier one than the limit
// already set (the 60 s of the waits before).
TEST(StreamWaiter, KeepsEarlyNewsWakesFromAnotherThreadAndTimesOut) {
    using Clock = std::chrono::steady_clock;
    boost::asio::io_context io;
    auto waiter = std::make_shared<StreamWaiter>(io.get_executor());
    std::vector<std::string> seen;
    std::thread other;
    auto rounds = [&]() -> boost::asio::awaitable<void> {
        // News given before the wait is kept, so the following 60-second wait ends at once.
        waiter->notify();
        co_await waiter->wait_until(Clock::now() + 60s);
        seen.push_back("early news");
        other = std::thread([&] {
            std::this_thread::sleep_for(20ms);
            // The callable from notifier() wakes the wait from another thread after 20 ms.
            waiter->notifier()();
        });
        co_await waiter->wait_until(Clock::now() + 60s);
        seen.push_back("news from a thread");
        const auto start = Clock::now();
        // An earlier limit than the 60 s already set must be put in place; only a wait of at least
        // the full 50 ms counts as "time limit".
        co_await waiter->wait_until(start + 50ms);
        seen.push_back(Clock::now() - start >= 50ms ? "time limit" : "woken early");
    };
    auto done = boost::asio::co_spawn(io, rounds(), boost::asio::use_future);
    // After the last wait the waiter's limit sits 50 ms out, so the loop runs out of work well
    // before its 30-second bound.
    io.run_for(30s);
    if (other.joinable()) other.join();
    ASSERT_EQ(done.wait_for(0s), std::future_status::ready);
    done.get();
    EXPECT_EQ(seen, (std::vector<std::string>{"early news", "news from a thread", "time limit"}));
}

TEST(AwaitStreamEvent, FinishedStreamReturnsAtOnce) {
    ScriptedModelServer server(json::array({{{"sse", json::array({"data: [DONE]\n\n"})}}}));
    server.start();
    auto s = open(server, "/v1/chat/completions", Kind::openai);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Waits for the transport to finish first, so that the read below starts on a stream that has
    // already ended.
    while (s->stream->status() == StreamStatus::streaming && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(s->stream->status(), StreamStatus::finished);
    const auto start = std::chrono::steady_clock::now();
    // A 30-second poll on a stream that has ended must return nothing at once.
    EXPECT_FALSE(run_await(*s, 30000).has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "must not wait for the poll interval";
}

TEST(AwaitStreamEvent, ReturnsAQueuedEventAndWakesOnCancel) {
    // One event, then the server stops writing but keeps the connection open.
    ScriptedModelServer server(json::array({{{"text", "x"}, {"hang_after_events", 1}}}));
    server.start();
    auto s = open(server, "/v1/messages", Kind::messages);
    // The first event arrives within a few polls.
    std::optional<SseEvent> first;
    // Short awaits repeated until the first event has arrived.
    for (int i = 0; i < 200 && !first; ++i) first = run_await(*s, 50);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->event, "message_start");
    // Nothing more comes; the notifier ends the long wait early.
    const auto start = std::chrono::steady_clock::now();
    // With nothing queued, the notifier at 50 ms ends a 10-second wait early, with no event.
    EXPECT_FALSE(run_await(*s, 10000, 50ms).has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    // The early wake did not end the stream itself.
    EXPECT_EQ(s->stream->status(), StreamStatus::streaming);
}

}  // namespace
}  // namespace vesko::query

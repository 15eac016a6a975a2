// The scripted model server, exercised through libcurl and the real curl
// program as a client would meet it.
#include "model_server.hpp"

#include <cctype>
#include <chrono>
#include <cstring>
#include <map>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "temp_dir.hpp"

namespace vesko::testing {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// The result of one exchange: curl's code, the HTTP status, the body as it arrived, and each raw
// header line curl passed on. That includes the status line and the closing blank line.
struct Reply {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string body;
    std::vector<std::string> header_lines;
    int writes = 0;  // body deliveries to the write callback

    // Returns the value of the first header line whose name before the colon equals `name`
    // ignoring case. Leading spaces and trailing CR, LF and spaces are trimmed, so "Content-Type:
    // text/event-stream\r\n" asked as "content-type" gives "text/event-stream". Lines without a
    // colon (the status line, the blank end line) are skipped. Returns empty when nothing matches.
    std::string header(const std::string& name) const {
        for (const auto& line : header_lines) {
            auto colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string n = line.substr(0, colon);
            // Equal lengths first, so the loop below can index both names at the same position.
            if (n.size() != name.size()) continue;
            bool same = true;
            for (std::size_t i = 0; i < n.size(); ++i) same = same && std::tolower(n[i]) == std::tolower(name[i]);
            if (!same) continue;
            std::string v = line.substr(colon + 1);
            while (!v.empty() && (v.front() == ' ')) v.erase(0, 1);
            while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ')) v.pop_back();
            return v;
        }
        return {};
    }
};

// libcurl write callback: appends the `size * count` bytes to the body and counts the delivery.
// Returning the full count keeps the transfer going; a smaller return would make libcurl abort it.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* reply = static_cast<Reply*>(user);
    reply->body.append(data, size * count);
    ++reply->writes;
    return size * count;
}

// libcurl calls this once per complete header line, so each entry keeps its own CR LF.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<Reply*>(user)->header_lines.emplace_back(data, size * count);
    return size * count;
}

// Runs one blocking request on a fresh easy handle. The Reply is returned even when the transfer
// fails, so a test can look at a partial body next to the error code.
Reply exchange(const std::string& method, const std::string& url, const std::string& body = {},
               const std::vector<std::string>& headers = {}, long timeout_ms = 10000) {
    Reply reply;
    CURL* curl = curl_easy_init();
    curl_slist* list = nullptr;
    for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // "*" keeps any proxy named in the environment out of the way of the loopback server.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    // POST sends the body with an explicit size, so every byte goes as given. Methods other than
    // GET and POST only change the verb and send no body.
    if (method == "POST") {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    } else if (method != "GET") {
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    if (list != nullptr) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
    // curl normally sends the body anyway after a short wait for "100 Continue". With 60 s, beyond
    // the default 10 s limit, a request that asks for 100-continue succeeds only when the server
    // answers it.
    curl_easy_setopt(curl, CURLOPT_EXPECT_100_TIMEOUT_MS, 60000L);
    reply.code = curl_easy_perform(curl);
    // Read even after a failed perform; the status stays 0 when no response line came.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    // The header list must outlive curl_easy_perform, so it is freed only here.
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    return reply;
}

// POSTs `body` as JSON to the server's base URL plus `path`. The Content-Type line goes first and
// the caller's headers follow it.
Reply post_json(const ScriptedModelServer& server, const std::string& path, const json& body,
                const std::vector<std::string>& headers = {}, long timeout_ms = 10000) {
    std::vector<std::string> all = {"Content-Type: application/json"};
    all.insert(all.end(), headers.begin(), headers.end());
    return exchange("POST", server.base_url() + path, body.dump(), all, timeout_ms);
}

// One server-sent event. `name` stays empty when the block has no "event: " line, as in the
// chat-completions chunks.
struct Event {
    std::string name;
    std::string data;
};

// Complete events only: a block without its terminating blank line is dropped.
std::vector<Event> parse_sse(const std::string& text) {
    std::vector<Event> events;
    std::size_t start = 0;
    // Each "\n\n" closes one block; `start` moves past both line feeds. A block with text after
    // the last "\n\n" never enters the loop.
    for (std::size_t end; (end = text.find("\n\n", start)) != std::string::npos; start = end + 2) {
        Event ev;
        std::istringstream block(text.substr(start, end - start));
        for (std::string line; std::getline(block, line);) {
            if (line.rfind("event: ", 0) == 0) ev.name = line.substr(7);
            // Several data lines join with no separator. "event: a\ndata: x\ndata: y\n\n" gives
            // name "a", data "xy".
            if (line.rfind("data: ", 0) == 0) ev.data += line.substr(6);
        }
        events.push_back(ev);
    }
    return events;
}

// A minimal Messages request. Streaming is on by default, so tests of the single-JSON reply pass
// false.
json anthropic_request(bool stream = true) {
    return {{"model", "claude-test"},
            {"max_tokens", 100},
            {"stream", stream},
            {"messages", json::array({{{"role", "user"}, {"content", "hi"}}})}};
}

// Holds a space in a path, an array and non-ASCII text. Tool input split into pieces must rejoin
// to exactly this value.
const json kToolInput = {{"path", "/tmp/a b.txt"}, {"lines", {1, 2, 3}}, {"note", "caf\u00e9 \u00fcber"}};

// One reply holds a thinking block, text given as two deltas, and a tool call. Usage is split:
// message_start carries input and cached tokens with output 0, and message_delta carries output 7.
// Blocks are indexed 0, 1, 2 in script order.
TEST(ScriptedModelServer, AnthropicStreamCarriesThinkingTextAndSplitToolInput) {
    ScriptedModelServer server(json{{"replies",
                                     {{{"content",
                                        {{{"type", "thinking"}, {"thinking", "let me see"}, {"signature", "sig-1"}},
                                         {{"type", "text"}, {"deltas", {"Hel", "lo"}}},
                                         {{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "Read"}, {"input", kToolInput}}}},
                                       {"usage", {{"input_tokens", 12}, {"output_tokens", 7}, {"cache_read_input_tokens", 3}}}}}}});
    server.start();
    Reply r = post_json(server, "/v1/messages", anthropic_request());
    ASSERT_EQ(r.code, CURLE_OK);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "text/event-stream");
    // The first request of this server gets suffix 1.
    EXPECT_EQ(r.header("request-id"), "req_scripted_1");

    auto events = parse_sse(r.body);
    ASSERT_GE(events.size(), 2U);
    EXPECT_EQ(events.front().name, "message_start");
    EXPECT_EQ(events.back().name, "message_stop");
    json start = json::parse(events.front().data);
    EXPECT_EQ(start["message"]["model"], "claude-test");
    EXPECT_EQ(start["message"]["usage"]["input_tokens"], 12);
    EXPECT_EQ(start["message"]["usage"]["cache_read_input_tokens"], 3);
    EXPECT_EQ(start["message"]["usage"]["output_tokens"], 0);

    std::string thinking, signature, text, input_json;
    int json_pieces = 0;
    json tool_start, message_delta;
    for (const auto& ev : events) {
        // In this format each event's data "type" must equal its event name.
        EXPECT_EQ(json::parse(ev.data)["type"], ev.name);
        json data = json::parse(ev.data);
        if (ev.name == "content_block_start" && data["content_block"]["type"] == "tool_use") tool_start = data;
        if (ev.name == "message_delta") message_delta = data;
        if (ev.name != "content_block_delta") continue;
        const json& d = data["delta"];
        if (d["type"] == "thinking_delta") thinking += d["thinking"].get<std::string>();
        if (d["type"] == "signature_delta") signature += d["signature"].get<std::string>();
        if (d["type"] == "text_delta") {
            EXPECT_EQ(data["index"], 1);
            text += d["text"].get<std::string>();
        }
        if (d["type"] == "input_json_delta") {
            EXPECT_EQ(data["index"], 2);
            input_json += d["partial_json"].get<std::string>();
            ++json_pieces;
        }
    }
    EXPECT_EQ(thinking, "let me see");
    EXPECT_EQ(signature, "sig-1");
    EXPECT_EQ(text, "Hello");
    EXPECT_EQ(json::parse(input_json), kToolInput);
    // The test expects the tool input as exactly two partial_json pieces that parse back to
    // kToolInput.
    EXPECT_EQ(json_pieces, 2);
    EXPECT_EQ(tool_start["index"], 2);
    EXPECT_EQ(tool_start["content_block"]["id"], "toolu_1");
    EXPECT_EQ(tool_start["content_block"]["name"], "Read");
    EXPECT_EQ(message_delta["delta"]["stop_reason"], "tool_use");
    EXPECT_EQ(message_delta["usage"]["output_tokens"], 7);
    // The one scripted reply has been used up.
    EXPECT_EQ(server.remaining_replies(), 0U);
}

// One step is served twice without streaming: once as a Messages reply, once as a chat completion.
// The first number in the generated tool ids follows the reply taken, 0 then 1.
TEST(ScriptedModelServer, RequestsWithoutStreamGetOneJsonReply) {
    const json step = {{"text", "plain answer"},
                       {"content", {{{"type", "tool_use"}, {"name", "Grep"}, {"input", {{"pattern", "x"}}}}}},
                       {"usage", {{"input_tokens", 5}, {"output_tokens", 2}}}};
    ScriptedModelServer server(json::array({step, step}));
    server.start();

    json body = anthropic_request(false);
    Reply a = post_json(server, "/v1/messages", body);
    ASSERT_EQ(a.code, CURLE_OK);
    EXPECT_EQ(a.header("content-type"), "application/json");
    json msg = json::parse(a.body);
    EXPECT_EQ(msg["type"], "message");
    EXPECT_EQ(msg["stop_reason"], "tool_use");
    EXPECT_EQ(msg["content"][0], json({{"type", "text"}, {"text", "plain answer"}}));
    EXPECT_EQ(msg["content"][1]["id"], "toolu_scripted_0_0");
    EXPECT_EQ(msg["content"][1]["input"], json({{"pattern", "x"}}));
    EXPECT_EQ(msg["usage"]["output_tokens"], 2);

    body.erase("stream");  // absent counts as not streaming, as on the real services
    Reply b = post_json(server, "/v1/chat/completions", body);
    ASSERT_EQ(b.code, CURLE_OK);
    json completion = json::parse(b.body);
    EXPECT_EQ(completion["object"], "chat.completion");
    const json& choice = completion["choices"][0];
    // The chat-completions counterpart of stop_reason "tool_use" checked above.
    EXPECT_EQ(choice["finish_reason"], "tool_calls");
    EXPECT_EQ(choice["message"]["content"], "plain answer");
    EXPECT_EQ(choice["message"]["tool_calls"][0]["id"], "toolu_scripted_1_0");
    // Here arguments arrive as a JSON string, so they are parsed before comparing.
    EXPECT_EQ(json::parse(choice["message"]["tool_calls"][0]["function"]["arguments"].get<std::string>()),
              json({{"pattern", "x"}}));
    EXPECT_EQ(completion["usage"]["prompt_tokens"], 5);
}

// The first reply streams text and two tool calls with "delta_bytes" 4. The second turns off the
// [DONE] line and the usage chunk and stops for max_tokens.
TEST(ScriptedModelServer, OpenAiChunksSplitToolArgumentsAndEndWithDone) {
    const json second_input = {{"command", "ls -la"}};
    ScriptedModelServer server(json::array(
        {{{"text", "Checking."},
          {"content",
           {{{"type", "tool_use"}, {"id", "call_a"}, {"name", "Read"}, {"input", kToolInput}},
            {{"type", "tool_use"}, {"id", "call_b"}, {"name", "Bash"}, {"input", second_input}}}},
          {"delta_bytes", 4},
          {"usage", {{"input_tokens", 20}, {"output_tokens", 9}, {"cache_read_input_tokens", 4}}}},
         {{"text", "done"}, {"omit_done", true}, {"usage_chunk", false}, {"stop_reason", "max_tokens"}}}));
    server.start();
    json request = {{"model", "gpt-test"}, {"stream", true}, {"messages", json::array()}};

    Reply r = post_json(server, "/v1/chat/completions", request);
    ASSERT_EQ(r.code, CURLE_OK);
    auto events = parse_sse(r.body);
    // The role chunk, content, the finishing chunk and [DONE] make at least four.
    ASSERT_GE(events.size(), 4U);
    EXPECT_EQ(events.back().data, "[DONE]");
    json first = json::parse(events.front().data);
    EXPECT_EQ(first["object"], "chat.completion.chunk");
    EXPECT_EQ(first["model"], "gpt-test");
    EXPECT_EQ(first["choices"][0]["delta"]["role"], "assistant");

    std::string text;
    std::map<int, std::string> ids, names, args;
    std::map<int, int> arg_pieces;
    json finish = nullptr, usage;
    // Stops short of the last event, the "[DONE]" line, which is not JSON.
    for (std::size_t i = 0; i + 1 < events.size(); ++i) {
        EXPECT_TRUE(events[i].name.empty());
        json chunk = json::parse(events[i].data);
        if (chunk.contains("usage")) usage = chunk["usage"];
        // A chunk with empty choices carries only usage, which was taken just above.
        if (chunk["choices"].empty()) continue;
        const json& choice = chunk["choices"][0];
        if (!choice["finish_reason"].is_null()) finish = choice["finish_reason"];
        const json& delta = choice["delta"];
        if (delta.contains("content")) text += delta["content"].get<std::string>();
        // Pieces are keyed by the call's index. id and name may come in some pieces only;
        // arguments are concatenated. Empty pieces are not counted.
        for (const auto& call : delta.value("tool_calls", json::array())) {
            int k = call["index"];
            if (call.contains("id")) ids[k] = call["id"];
            if (call["function"].contains("name")) names[k] = call["function"]["name"];
            std::string piece = call["function"]["arguments"];
            if (!piece.empty()) ++arg_pieces[k];
            args[k] += piece;
        }
    }
    EXPECT_EQ(text, "Checking.");
    EXPECT_EQ(ids[0], "call_a");
    EXPECT_EQ(ids[1], "call_b");
    EXPECT_EQ(names[0], "Read");
    EXPECT_EQ(names[1], "Bash");
    EXPECT_EQ(json::parse(args[0]), kToolInput);
    EXPECT_EQ(json::parse(args[1]), second_input);
    // More than five pieces shows the arguments were really cut up, not sent whole.
    EXPECT_GT(arg_pieces[0], 5);
    EXPECT_EQ(finish, "tool_calls");
    EXPECT_EQ(usage["prompt_tokens"], 20);
    EXPECT_EQ(usage["completion_tokens"], 9);
    EXPECT_EQ(usage["prompt_tokens_details"]["cached_tokens"], 4);

    Reply bare = post_json(server, "/v1/chat/completions", request);
    ASSERT_EQ(bare.code, CURLE_OK);
    auto bare_events = parse_sse(bare.body);
    ASSERT_FALSE(bare_events.empty());
    json last = json::parse(bare_events.back().data);  // no [DONE], no usage chunk
    // "length" is the chat-completions name for stop_reason max_tokens.
    EXPECT_EQ(last["choices"][0]["finish_reason"], "length");
    // With "usage_chunk" false no chunk may mention usage at all.
    EXPECT_EQ(bare.body.find("usage"), std::string::npos);
}

// A 429 step with a header gets a rate_limit_error body. A 529 with a message gets
// overloaded_error. A raw "body" is sent as is. A fourth POST finds the script used up and gets
// 500. An unmatched GET path gets 404.
TEST(ScriptedModelServer, ErrorRepliesCarryStatusHeadersAndJson) {
    ScriptedModelServer server(json::array({{{"status", 429}, {"headers", {{"Retry-After", "7"}}}},
                                            {{"status", 529}, {"error", {{"message", "busy"}}}},
                                            {{"status", 200}, {"body", "not json at all"}}}));
    server.start();
    Reply limited = post_json(server, "/v1/messages", anthropic_request());
    EXPECT_EQ(limited.status, 429);
    EXPECT_EQ(limited.header("retry-after"), "7");
    json err = json::parse(limited.body);
    EXPECT_EQ(err["type"], "error");
    EXPECT_EQ(err["error"]["type"], "rate_limit_error");

    Reply overloaded = post_json(server, "/v1/messages", anthropic_request());
    EXPECT_EQ(overloaded.status, 529);
    EXPECT_EQ(json::parse(overloaded.body)["error"], json({{"type", "overloaded_error"}, {"message", "busy"}}));

    Reply raw = post_json(server, "/v1/messages", anthropic_request());
    EXPECT_EQ(raw.status, 200);
    EXPECT_EQ(raw.body, "not json at all");

    // The message names the method, the path and the request's running number (4).
    Reply exhausted = post_json(server, "/v1/messages", anthropic_request());
    EXPECT_EQ(exhausted.status, 500);
    EXPECT_NE(json::parse(exhausted.body)["error"]["message"].get<std::string>().find(
                  "script exhausted: no reply left for POST /v1/messages (request 4)"),
              std::string::npos);

    Reply missing = exchange("GET", server.base_url() + "/v1/other");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(json::parse(missing.body)["error"]["type"], "not_found_error");
}

// "cut_after_events" closes the connection after three events. "stream_error" replaces the normal
// ending with an error event. With "format" openai, the error chunk comes just before [DONE].
TEST(ScriptedModelServer, CutStreamEndsWithoutTerminatorAndStreamErrorReplacesEnding) {
    ScriptedModelServer server(json::array({{{"content", {{{"type", "text"}, {"deltas", {"a", "b", "c"}}}}}, {"cut_after_events", 3}},
                                            {{"text", "x"}, {"stream_error", {{"type", "overloaded_error"}, {"message", "later"}}}},
                                            {{"text", "x"}, {"format", "openai"}, {"stream_error", {{"type", "server_error"}}}}}));
    server.start();
    Reply cut = post_json(server, "/v1/messages", anthropic_request());
    // Either code is accepted, since an early close can surface as either.
    EXPECT_TRUE(cut.code == CURLE_PARTIAL_FILE || cut.code == CURLE_RECV_ERROR) << curl_easy_strerror(cut.code);
    auto events = parse_sse(cut.body);
    // Exactly three: parse_sse drops a fourth event if only part of it was sent.
    ASSERT_EQ(events.size(), 3U);
    EXPECT_EQ(events[2].name, "content_block_delta");

    Reply errored = post_json(server, "/v1/messages", anthropic_request());
    ASSERT_EQ(errored.code, CURLE_OK);
    auto err_events = parse_sse(errored.body);
    ASSERT_FALSE(err_events.empty());
    EXPECT_EQ(err_events.back().name, "error");
    EXPECT_EQ(json::parse(err_events.back().data)["error"]["type"], "overloaded_error");
    EXPECT_EQ(errored.body.find("message_stop"), std::string::npos);

    Reply openai = post_json(server, "/v1/messages", anthropic_request());  // "format" overrides the path
    auto oa = parse_sse(openai.body);
    ASSERT_GE(oa.size(), 2U);
    EXPECT_EQ(oa.back().data, "[DONE]");
    EXPECT_EQ(json::parse(oa[oa.size() - 2].data)["error"]["type"], "server_error");
}

// The same reply is served plain, then with delays and 5-byte writes. Apart from the ids, the
// split body must equal the plain one byte for byte, including the non-ASCII text.
TEST(ScriptedModelServer, DelaysAndSmallWritesKeepTheBytesIntact) {
    const json base = {{"text", "chunked text with \u00e9 accents"}, {"content", {{{"type", "tool_use"}, {"name", "T"}, {"input", kToolInput}}}}};
    json slow = base;
    slow["headers_delay_ms"] = 150;
    slow["first_byte_delay_ms"] = 50;
    slow["delay_ms"] = 20;
    slow["write_bytes"] = 5;
    slow["write_delay_ms"] = 2;
    ScriptedModelServer server(json::array({base, slow}));
    server.start();

    Reply plain = post_json(server, "/v1/messages", anthropic_request());
    auto t0 = Clock::now();
    Reply split = post_json(server, "/v1/messages", anthropic_request());
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    ASSERT_EQ(plain.code, CURLE_OK);
    ASSERT_EQ(split.code, CURLE_OK);
    // Only the message and request ids differ between the two replies.
    std::string expected = plain.body;
    // Each search restarts from the front after a replacement. The ids move by one because they
    // follow the request and reply counters.
    for (auto [from, to] : {std::pair{"msg_scripted_1", "msg_scripted_2"}, std::pair{"toolu_scripted_0_0", "toolu_scripted_1_0"}}) {
        for (auto pos = expected.find(from); pos != std::string::npos; pos = expected.find(from)) expected.replace(pos, std::strlen(from), to);
    }
    EXPECT_EQ(split.body, expected);
    const auto event_count = static_cast<long>(parse_sse(split.body).size());
    // The bound treats delay_ms as paid once per event. With 10 events the reply must take at
    // least 150 + 50 + 200 = 400 ms.
    EXPECT_GE(elapsed, 150 + 50 + 20 * event_count);
    // 5-byte writes must reach on_body as more than two deliveries per event on average.
    EXPECT_GT(split.writes, 2 * event_count);

    auto recs = server.requests();
    ASSERT_EQ(recs.size(), 2U);
    // Arrival times are in request order.
    EXPECT_LE(recs[0].arrival_ms, recs[1].arrival_ms);
}

// With "hang_after_events" the server sends that many events and then holds the connection. The
// first client gives up at 300 ms with one event; the second is only closed by stop().
TEST(ScriptedModelServer, HangingStreamHoldsTheConnectionUntilStop) {
    ScriptedModelServer server(json::array({{{"text", "t"}, {"hang_after_events", 1}}, {{"text", "t"}, {"hang_after_events", 2}}}));
    server.start();
    Reply timed_out = post_json(server, "/v1/messages", anthropic_request(), {}, 300);
    EXPECT_EQ(timed_out.code, CURLE_OPERATION_TIMEDOUT);
    EXPECT_EQ(parse_sse(timed_out.body).size(), 1U);

    Reply held;
    std::thread client([&] { held = post_json(server, "/v1/messages", anthropic_request(), {}, 30000); });
    // Waits until the server has seen the second request, then gives its two events 100 ms to go
    // out before stopping.
    ASSERT_TRUE(server.wait_for_requests(2, std::chrono::seconds(10)));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    server.stop();
    client.join();
    // Closed by stop(), not by the client's 30 s limit.
    EXPECT_TRUE(held.code == CURLE_PARTIAL_FILE || held.code == CURLE_RECV_ERROR) << curl_easy_strerror(held.code);
    EXPECT_EQ(parse_sse(held.body).size(), 2U);
    EXPECT_FALSE(server.running());
}

// Each request is kept in memory and written as one JSON line to the record file. A POST that used
// a step records that step's index; a GET answered from the model list records -1.
TEST(ScriptedModelServer, RecordsEveryRequestInMemoryAndInTheRecordFile) {
    TempDir dir;
    ScriptedModelServer server(json::array({{{"text", "one"}}}));
    server.set_record_file(dir / "requests.jsonl");
    server.start();
    // 2 MiB content makes the body large, so it has to cross the wire under the 100-continue
    // handshake.
    std::string big(2 * 1024 * 1024, 'z');
    json body = anthropic_request();
    body["messages"][0]["content"] = big;
    // An explicit Expect makes curl wait for the interim reply (60 s limit above),
    // so a server that never sends it fails the 10 s exchange limit.
    Reply r = post_json(server, "/v1/messages?beta=true", body,
                        {"x-api-key: sk-test", "anthropic-version: 2023-06-01", "Expect: 100-continue"});
    ASSERT_EQ(r.code, CURLE_OK);
    Reply models = exchange("GET", server.base_url() + "/v1/models");
    ASSERT_EQ(models.code, CURLE_OK);

    auto recs = server.requests();
    ASSERT_EQ(recs.size(), 2U);
    // Sequence numbers start at 1, step indexes at 0.
    EXPECT_EQ(recs[0].seq, 1U);
    EXPECT_EQ(recs[0].method, "POST");
    EXPECT_EQ(recs[0].path, "/v1/messages");
    EXPECT_EQ(recs[0].target, "/v1/messages?beta=true");
    // Header lookups ignore case.
    EXPECT_EQ(recs[0].header("X-API-KEY"), "sk-test");
    EXPECT_EQ(recs[0].header("anthropic-version"), "2023-06-01");
    EXPECT_FALSE(recs[0].has_header("authorization"));
    EXPECT_EQ(recs[0].json()["messages"][0]["content"].get<std::string>().size(), big.size());
    EXPECT_EQ(recs[0].step, 0);
    EXPECT_EQ(recs[1].method, "GET");
    EXPECT_EQ(recs[1].step, -1);
    EXPECT_GT(recs[0].wall_ms, 0);

    std::ifstream in(dir / "requests.jsonl");
    std::vector<json> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
    ASSERT_EQ(lines.size(), 2U);
    // Each file line must equal the JSON form of the matching in-memory record.
    EXPECT_EQ(lines[0], recs[0].to_json());
    EXPECT_EQ(lines[1]["path"], "/v1/models");

    // Only the in-memory list is checked after clearing.
    server.clear_requests();
    EXPECT_EQ(server.request_count(), 0U);
}

// A step with "path" answers only that path and takes precedence: the first GET /v1/models gets
// its 401, and the next gets the model list. The step without a path serves the POST to
// /v1/messages.
TEST(ScriptedModelServer, MatchesStepsByPathAndRepeats) {
    ScriptedModelServer server(json{{"models", {"model-a", "model-b"}},
                                    {"replies",
                                     {{{"text", "for post"}},
                                      {{"path", "/v1/models"}, {"status", 401}},
                                      {{"path", "/v1/embeddings"}, {"body", {{"data", {{{"embedding", {0.5}}}}}}}}}}});
    server.start();
    EXPECT_EQ(exchange("GET", server.base_url() + "/v1/models").status, 401);  // pinned step first
    json listed = json::parse(exchange("GET", server.base_url() + "/v1/models").body);
    ASSERT_EQ(listed["data"].size(), 2U);
    EXPECT_EQ(listed["data"][1]["id"], "model-b");
    EXPECT_EQ(listed["data"][1]["type"], "model");
    EXPECT_EQ(json::parse(post_json(server, "/v1/embeddings", {{"input", "x"}}).body)["data"][0]["embedding"][0], 0.5);
    EXPECT_NE(post_json(server, "/v1/messages", anthropic_request()).body.find("for post"), std::string::npos);
    EXPECT_EQ(server.remaining_replies(), 0U);

    // With "repeat" the unpinned replies cycle, and a "models" string is served raw. The pushed
    // step is pinned to a path this loop never calls.
    server.set_script(json{{"repeat", true}, {"models", "{broken"}, {"replies", {{{"text", "A"}}, {{"text", "B"}}}}});
    server.push_reply(json{{"path", "/v1/chat/completions"}, {"text", "C"}});
    EXPECT_EQ(exchange("GET", server.base_url() + "/v1/models").body, "{broken");
    std::string seen;
    for (int i = 0; i < 5; ++i) {
        json reply = json::parse(post_json(server, "/v1/messages", anthropic_request(false)).body);
        seen += reply["content"][0]["text"].get<std::string>();
    }
    // Five requests over two replies: A, B, A, B, A.
    EXPECT_EQ(seen, "ABABA");
    // Repeating uses nothing up: A, B and the unused C remain.
    EXPECT_EQ(server.remaining_replies(), 3U);

    // A model reply to a body that is not JSON is refused without using the step.
    server.set_script(json::array({{{"text", "kept"}}}));
    // "{oops" is not JSON, so the server answers 400 and keeps the step.
    Reply refused = exchange("POST", server.base_url() + "/v1/messages", "{oops", {"Content-Type: application/json"});
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(server.remaining_replies(), 1U);
}

// Every malformed script must throw std::invalid_argument with a message starting "model_server:
// ". Any case that constructs must fail the test.
TEST(ScriptedModelServer, RejectsMalformedScripts) {
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"not JSON", "{nope"},
        {"unknown top-level key", R"({"replys": []})"},
        {"unknown step key", R"([{"txt": "typo"}])"},
        {"unknown block type", R"([{"content": [{"type": "image"}]}])"},
        {"tool call without name", R"([{"content": [{"type": "tool_use", "input": {}}]}])"},
        {"negative delay", R"([{"delay_ms": -5}])"},
        {"bad format", R"([{"format": "bedrock"}])"},
        {"deltas not strings", R"([{"content": [{"type": "text", "deltas": [1]}]}])"},
    };
    for (const auto& [name, text] : cases) {
        try {
            // json(text) makes a JSON string holding the text, not the parsed document.
            ScriptedModelServer server{json(text)};
            ADD_FAILURE() << name << ": accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()).rfind("model_server: ", 0), 0U) << name << ": " << e.what();
        }
    }
    ScriptedModelServer server;
    // A status given as a string is refused by push_reply as well.
    EXPECT_THROW(server.push_reply(json{{"status", "429"}}), std::invalid_argument);
}

// --- The standalone program --------------------------------------------------

std::string program() { return VESKO_SCRIPTED_MODEL_SERVER; }

// Polls every 20 ms until the file exists with a size above zero. On error file_size returns
// (uintmax_t)-1, which is above zero, so `ec` must be checked too.
bool wait_for_file(const std::filesystem::path& path, std::chrono::milliseconds limit) {
    auto until = Clock::now() + limit;
    while (Clock::now() < until) {
        std::error_code ec;
        if (std::filesystem::file_size(path, ec) > 0 && !ec) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// popen with "w" gives the test the program's standard input. pclose closes it, which is what
// should end the program.
TEST(ScriptedModelServerProgram, ServesUntilStandardInputCloses) {
    ASSERT_TRUE(std::filesystem::exists(program())) << program();
    TempDir dir;
    write_text(dir / "script.json", R"({"replies": [{"text": "from the program"}]})");
    // `timeout` bounds the run should the program ignore the closed input.
    const std::string cmd = "timeout 30 " + program() + " --script " + (dir / "script.json").string() + " --port-file " +
                            (dir / "port").string() + " --record " + (dir / "rec.jsonl").string() + " > " +
                            (dir / "stdout").string();
    FILE* child = popen(cmd.c_str(), "w");
    ASSERT_NE(child, nullptr);
    ASSERT_TRUE(wait_for_file(dir / "port", std::chrono::seconds(15)));
    const std::string port_text = read_text(dir / "port");
    // stoi reads only the leading digits; the next check demands the number and one line feed,
    // nothing else.
    const int port = std::stoi(port_text);
    ASSERT_GT(port, 0);
    EXPECT_EQ(port_text, std::to_string(port) + "\n");

    Reply r = exchange("POST", "http://127.0.0.1:" + std::to_string(port) + "/v1/messages", anthropic_request(false).dump());
    ASSERT_EQ(r.code, CURLE_OK);
    EXPECT_EQ(json::parse(r.body)["content"][0]["text"], "from the program");
    // The record line is on disk before the reply is sent.
    std::string record = read_text(dir / "rec.jsonl");
    ASSERT_FALSE(record.empty());
    EXPECT_EQ(json::parse(record.substr(0, record.find('\n')))["path"], "/v1/messages");

    EXPECT_EQ(pclose(child), 0);  // closing its input stops it; 124 would mean the time-out hit
    // The program's standard output must be just the port line it wrote to the port file.
    EXPECT_EQ(read_text(dir / "stdout"), port_text);
}

// sh starts the program in the background with input from /dev/null and --ignore-stdin, so end of
// input does not stop it. It waits up to 150 × 0.1 s for the port file, lists models with curl,
// sends SIGTERM, and writes the program's exit status to "rc".
TEST(ScriptedModelServerProgram, StopsOnSigtermAndAnswersCurl) {
    ASSERT_TRUE(std::filesystem::exists(program())) << program();
    TempDir dir;
    write_text(dir / "script.json", R"({"models": ["listed-model"]})");
    const std::string d = dir.str();
    const std::string script = "timeout 30 sh -c '" + program() + " --script " + d + "/script.json --port-file " + d +
                               "/port --ignore-stdin </dev/null & pid=$!; "
                               "i=0; while [ ! -s " + d + "/port ] && [ $i -lt 150 ]; do sleep 0.1; i=$((i+1)); done; "
                               "curl -s --max-time 10 http://127.0.0.1:$(cat " + d + "/port)/v1/models > " + d + "/models; "
                               "kill -TERM $pid; wait $pid; echo $? > " + d + "/rc'";
    // The shell's status is that of the final echo, so 0 means timeout did not fire. The program's
    // own status is checked from "rc".
    ASSERT_EQ(std::system(script.c_str()), 0);
    EXPECT_EQ(read_text(dir / "rc"), "0\n");
    // Parsed without exceptions, so an empty or broken file is shown in the failure message.
    json models = json::parse(read_text(dir / "models"), nullptr, false);
    ASSERT_FALSE(models.is_discarded()) << read_text(dir / "models");
    EXPECT_EQ(models["data"][0]["id"], "listed-model");
}

}  // namespace
}  // namespace vesko::testing

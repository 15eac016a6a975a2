// ScriptedModelServer: a loopback HTTP/1.1 server that plays a model provider
// for tests. It answers POST /v1/messages with the Anthropic Messages event
// stream, POST /v1/chat/completions with OpenAI-compatible chat-completion
// chunks and GET /v1/models with a model list, taking every reply from a JSON
// script, and it records every request it receives.
//
// It listens on 127.0.0.1 with a port chosen by the kernel and runs on one
// thread of its own (named "model-server"); all connections are served there
// concurrently, so a delayed or hanging reply never holds up another one.
// Two ways to use it:
//   - in-process: construct, start(), point the client at base_url(), assert on
//     requests(); stop() (or the destructor) ends it at once;
//   - as the program `scripted_model_server` (build_path
//     "tests/support/scripted_model_server"), for tests that run the real vesko
//     binary:
//         scripted_model_server --script FILE [--port-file FILE] [--record FILE]
//                               [--ignore-stdin]
//     It prints the port followed by a line feed on standard output, writes the
//     same text to the port file (atomically: the file appears complete or not
//     at all), appends one JSON line per request to the record file (written
//     and flushed when the request has been read, before the reply starts), and
//     runs until SIGTERM or SIGINT, or until its standard input reaches end of
//     file (unless --ignore-stdin). Exit status 0 after a normal stop, 1 when
//     the script cannot be read or the server cannot start, 2 on bad arguments.
//
// ---------------------------------------------------------------------------
// Script format (the contract for every test that uses this server)
// ---------------------------------------------------------------------------
// A script is a JSON object; a bare JSON array is taken as {"replies": array}.
// Unknown keys anywhere in the script are rejected (std::invalid_argument whose
// text begins "model_server: "), so a typo never silently changes a test.
//
//   "replies": array of steps (default empty).
//   "repeat":  bool (default false). false: each step answers exactly one
//              request and is then used up. true: steps are never used up;
//              the search for a request's step (below) starts after the step
//              served last and wraps around, so the steps take turns (for
//              benchmarks and soak runs).
//   "models":  the GET /v1/models reply. An array of model ids (strings) or of
//              whole model objects (sent unchanged), or a string sent verbatim
//              as the body (for malformed-reply tests). Default
//              ["scripted-model"]. For ids the body is
//              {"data":[{"created":1735689600,"created_at":"2025-01-01T00:00:00Z",
//                "display_name":ID,"id":ID,"object":"model","owned_by":"scripted",
//                "type":"model"},...],"first_id":..,"has_more":false,
//                "last_id":..,"object":"list"}
//              which both the Anthropic and the OpenAI readers accept.
//
// Matching a request to a step: the request's path is its target without the
// query. A request is answered by the first step, not yet used up, that is
// pinned to its path ("path" equal to it, any method); when there is none and
// the request is a POST, by the first such step without "path". So a step
// pinned to, say, /v1/embeddings is never taken by a model request. When no
// step answers: GET /v1/models gets the "models" reply; any other POST gets
// HTTP 500 with the body
//   {"error":{"message":"model_server: script exhausted: no reply left for
//    POST <path> (request <n>)","type":"api_error"},"type":"error"}
// and anything else HTTP 404 with a body of the same shape ("not_found_error",
// "model_server: no route for <method> <path>").
//
// A step is one of two kinds.
//
// 1. A plain reply, when the step has "status" other than 200, or "body":
//    "status":  int, default 200.
//    "body":    a string is sent verbatim; any other JSON value is sent as its
//               compact text. Without "body" (an error status) the body is
//               {"error":{"message":M,"type":T},"type":"error"} with
//    "error":   {"type": T, "message": M} (both optional). Default T by status:
//               400 invalid_request_error, 401 authentication_error,
//               403 permission_error, 404 not_found_error, 413
//               request_too_large, 429 rate_limit_error, 503 and 529
//               overloaded_error, anything else api_error; default M
//               "scripted error <status>".
//    Content-Type is application/json unless "headers" sets it. Sent with a
//    Content-Length.
//
// 2. A model reply, otherwise. Its content is a list of blocks:
//    "text":    string; shorthand for a first text block.
//    "content": array of blocks, after the "text" block:
//       {"type":"text", "text": S, "deltas": [pieces]}
//       {"type":"thinking", "thinking": S, "signature": G, "deltas": [pieces]}
//       {"type":"redacted_thinking", "data": D}
//       {"type":"tool_use", "id": I, "name": N, "input": JSON value,
//        "input_json": text, "deltas": [pieces]}
//         "id" defaults to "toolu_scripted_<step>_<k>" (k counts the step's tool
//         calls from 0); "name" is required. The streamed input JSON text is
//         "input_json" when given (verbatim, may be malformed or cut off), else
//         the compact text of "input" (default {}).
//       "deltas" gives the streamed pieces explicitly (their concatenation is
//       then the block's text, thinking or input JSON, and the plain field may
//       be left out). Without "deltas": text and thinking are one piece; tool
//       input JSON is two pieces, cut at the middle (backed off to a UTF-8
//       boundary), or one piece when shorter than 2 bytes; empty text gives no
//       delta at all.
//    "delta_bytes":  int, default 0; when > 0 every piece is cut further into
//                    pieces of at most that many bytes, never inside a UTF-8
//                    character.
//    "stop_reason":  default "tool_use" when a tool_use block exists, else
//                    "end_turn".
//    "usage":        {"input_tokens", "output_tokens",
//                     "cache_creation_input_tokens", "cache_read_input_tokens"},
//                    integers, each default 0.
//    "model":        default the request's "model", else "scripted-model".
//    "id":           message id, default "msg_scripted_<n>" (n = request number,
//                    from 1).
//    "stream":       bool; default: the request body's "stream" is true (as the
//                    real services do, a request without "stream": true gets
//                    one JSON reply).
//    "format":       "anthropic" or "openai"; default "openai" for the path
//                    /v1/chat/completions, "anthropic" for every other path.
//    "stream_error": {"type": T, "message": M}: after the content blocks the
//                    stream carries this error instead of its normal ending
//                    (anthropic: event "error" with data
//                    {"error":{"message":M,"type":T},"type":"error"} and no
//                    message_delta/message_stop; openai: a chunk
//                    {"error":{"message":M,"type":T}} instead of the finish and
//                    usage chunks, then [DONE] unless "omit_done").
//    "ping":         bool, default false; anthropic: an event "ping" with data
//                    {"type":"ping"} right after message_start; openai: a
//                    comment ": ping".
//    "sse":          array; replaces the generated events with these, written in
//                    order (always streamed): a string is written verbatim
//                    (its bytes are the event, use it for malformed lines or
//                    comments); an object {"event": E, "data": D} is written as
//                    "event: E\n" (only when E is given) then "data: " + D +
//                    "\n\n", where D is a string verbatim or any other JSON value
//                    as its compact text.
//    OpenAI-only keys:
//    "finish_reason": string or null; default from stop_reason: end_turn and
//                    stop_sequence "stop", tool_use "tool_calls", max_tokens
//                    "length", refusal "content_filter", others "stop".
//    "usage_chunk":  bool, default true: send the usage chunk.
//    "openai_usage": object sent as the usage chunk's "usage" instead of the one
//                    made from "usage".
//    "omit_done":    bool, default false: leave out "data: [DONE]".
//
//    Anthropic stream, one SSE event each ("event: <type>\ndata: <json>\n\n"):
//      message_start {"message":{"content":[],"id","model","role":"assistant",
//        "stop_reason":null,"stop_sequence":null,"type":"message","usage":{
//        "cache_creation_input_tokens","cache_read_input_tokens",
//        "input_tokens","output_tokens":0}},"type":"message_start"};
//      [ping]; per block i: content_block_start (text {"text":"","type":"text"};
//      thinking {"signature":"","thinking":"","type":"thinking"};
//      redacted_thinking {"data":D,"type":"redacted_thinking"}; tool_use
//      {"id","input":{},"name","type":"tool_use"}), one content_block_delta per
//      piece (text_delta "text", thinking_delta "thinking", input_json_delta
//      "partial_json"; a thinking block with a signature then one
//      signature_delta "signature"), content_block_stop; then message_delta
//      {"delta":{"stop_reason","stop_sequence":null},"type":"message_delta",
//      "usage":{"output_tokens"}} and message_stop {"type":"message_stop"}.
//      Output tokens appear only in message_delta and cache tokens only in
//      message_start, so a client that adds both events' usage counts each once.
//    Anthropic JSON reply: {"content":[blocks as in the API],"id","model",
//      "role":"assistant","stop_reason","stop_sequence":null,"type":"message",
//      "usage":{all four counts}}.
//    OpenAI stream, one "data: <json>\n\n" event per chunk, each chunk
//      {"choices":[{"delta":{..},"finish_reason":null,"index":0}],"created":
//      1735689600,"id":"chatcmpl-scripted-<n>","model","object":
//      "chat.completion.chunk"}: a first chunk with delta {"role":"assistant"};
//      one chunk per piece: thinking {"reasoning_content"}, text {"content"};
//      per tool call k (from 0): {"tool_calls":[{"function":{"arguments":"",
//      "name"},"id","index":k,"type":"function"}]} then one chunk per argument
//      piece {"tool_calls":[{"function":{"arguments":piece},"index":k}]};
//      signatures and redacted thinking are not sent; then a chunk with delta
//      {} and the finish_reason; then the usage chunk {"choices":[],...,"usage":
//      {"completion_tokens","prompt_tokens","prompt_tokens_details":
//      {"cached_tokens"},"total_tokens"}}; then "data: [DONE]\n\n".
//    OpenAI JSON reply: {"choices":[{"finish_reason","index":0,"message":
//      {"content": text or null,"role":"assistant"[,"reasoning_content"]
//      [,"tool_calls"]}}],"created","id","model","object":"chat.completion",
//      "usage"}.
//    A model reply whose request body is not a JSON object gets HTTP 400
//    (invalid_request_error) and does not use up the step.
//
// Keys of both kinds:
//    "path":      string, pins the step to requests with that path.
//    "conversation": string; the step answers only a request whose first
//                 user message (its string content, or its text blocks
//                 joined) contains this text, so one script can play several
//                 conversations that run at the same time (a session and its
//                 sub-agents). Steps without it answer any request.
//    "headers":   object of extra response headers (for example
//                 {"retry-after":"2"}), values strings or numbers.
//    "headers_delay_ms":    wait before anything is sent.
//    "first_byte_delay_ms": wait after the response headers, before the body.
//    "delay_ms":            streams: wait before every event.
//    "write_bytes":         streams: every event is written in writes of at
//                           most that many bytes (default 0: one write each);
//    "write_delay_ms":      streams: wait between those writes.
//    "end_delay_ms":        streams: wait after the last event before the
//                           body ends.
//    "cut_after_events": N: streams: after N events (0: right after the
//                 headers) the connection is closed without the rest, without
//                 [DONE] and without the chunked-encoding terminator, so the
//                 client sees a broken transfer.
//    "hang_after_events": N: streams: after N events nothing more is sent, but
//                 the connection stays open until the client closes it or the
//                 server stops (for idle time-outs and cancellation).
//    All delays are in milliseconds, default 0 (no waiting).
//
// Streams use chunked transfer encoding with Content-Type text/event-stream.
// Every reply carries "request-id: req_scripted_<n>". Keep-alive follows the
// request; a cut or hung stream ends its connection. A request with
// "Expect: 100-continue" gets its interim reply at once.
//
// Recorded requests (RecordedRequest::to_json, also the record-file lines):
//   {"arrival_ms": ms since start(), "body": text (invalid UTF-8 repaired),
//    "headers": [[name, value], ...] in arrival order, "method", "path",
//    "seq": request number from 1, "step": index of the answering step or -1,
//    "target", "wall_ms": ms since the Unix epoch}
// ---------------------------------------------------------------------------
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace vesko::testing {

struct RecordedRequest {
    std::uint64_t seq = 0;  // from 1, in arrival order
    std::string method;
    std::string target;  // as sent, with the query
    std::string path;    // target without the query
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::int64_t arrival_ms = 0;  // steady clock, since start()
    std::int64_t wall_ms = 0;     // since the Unix epoch
    int step = -1;                // index of the step that answered, -1 none

    // Value of the first header with that name (any case); "" when absent.
    std::string header(std::string_view name) const;
    bool has_header(std::string_view name) const;
    // The body parsed as JSON; a discarded value when it is not JSON.
    nlohmann::json json() const;
    nlohmann::json to_json() const;
};

class ScriptedModelServer {
public:
    // `script` is a script value, or a JSON string holding the script's text.
    // Throws std::invalid_argument ("model_server: ...") for a bad script.
    explicit ScriptedModelServer(const nlohmann::json& script = nlohmann::json::object());
    ~ScriptedModelServer();
    ScriptedModelServer(const ScriptedModelServer&) = delete;
    ScriptedModelServer& operator=(const ScriptedModelServer&) = delete;

    // Binds 127.0.0.1:0 and starts serving. Throws std::runtime_error when it
    // cannot; calling it while running does nothing.
    void start();
    // Closes every connection at once (a reply in the middle of a delay or a
    // hang included) and joins the thread. A later start() serves the same
    // script and records on a new port.
    void stop();
    bool running() const;

    std::uint16_t port() const;    // 0 before start()
    std::string base_url() const;  // "http://127.0.0.1:<port>"

    // Replace the whole script (steps start unused again) or append one step.
    // Same argument forms and errors as the constructor. Thread-safe.
    void set_script(const nlohmann::json& script);
    void push_reply(const nlohmann::json& step);
    // Steps not yet used up (always the step count in repeat mode).
    std::size_t remaining_replies() const;

    // Thread-safe copies of what has arrived so far.
    std::vector<RecordedRequest> requests() const;
    std::size_t request_count() const;
    // Connections accepted so far (a client that keeps its connection alive
    // sends many requests on one).
    std::size_t connection_count() const;
    void clear_requests();
    // Waits until at least `count` requests have arrived; false on time-out.
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;

    // Also append every request as one JSON line to `path` (flushed per line).
    void set_record_file(const std::filesystem::path& path);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace vesko::testing

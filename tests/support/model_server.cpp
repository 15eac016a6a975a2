/*
 * Serves scripted model API replies over HTTP on a loopback port, for tests. A script, that is a
 * list of reply steps, a repeat flag and a model list, is checked in full by parse_script and
 * validate_step before it is installed. Impl::take_request records each request and matches it to
 * a step under one mutex, and plan_step turns the step into a Plan: a plain body, raw SSE events,
 * or an Anthropic- or OpenAI-shaped message, streamed or whole. The send coroutine writes the Plan
 * with its scripted delays, write splitting, cuts and hangs. One thread runs a single-threaded
 * Asio context that accepts connections and serves each one as a coroutine.
 */
#include "model_server.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "os/thread.hpp"
#include "base/text.hpp"

namespace vesko::testing {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using nlohmann::json;

// Awaited operations return their error code in a tuple instead of throwing, so each coroutine
// checks the code itself.
constexpr auto use_tuple = net::as_tuple(net::use_awaitable);
// The fixed "created" value of OpenAI-shaped replies and of the model list, so replies are the
// same on every run.
constexpr std::int64_t kFixedCreated = 1735689600;  // 2025-01-01T00:00:00Z

// Every script error is thrown as std::invalid_argument with a "model_server: " prefix.
[[noreturn]] void bad_script(const std::string& what) {
    throw std::invalid_argument("model_server: " + what);
}

// ASCII-only: letters A to Z are lowered and every other byte stays as it is.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::string dump(const json& value) { return vesko::text::safe_json_dump(value); }

// ---- Script validation ------------------------------------------------------

void check_keys(const json& object, std::initializer_list<std::string_view> allowed, const std::string& where) {
    // A value that is not an object is rejected here, so check_keys also checks the type.
    if (!object.is_object()) bad_script(where + " must be a JSON object");
    for (const auto& [key, value] : object.items()) {
        if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) {
            bad_script(where + ": unknown key \"" + key + "\"");
        }
    }
}

void check_type(const json& object, const char* key, json::value_t type, const std::string& where) {
    auto it = object.find(key);
    // Only keys that are present are checked; optional keys may be left out.
    if (it == object.end()) return;
    bool ok = it->type() == type;
    // "Integer" means a non-negative integer here: 5 passes, -1 and 2.5 fail. The plain type
    // comparison is replaced because nlohmann stores parsed non-negative integers as
    // number_unsigned.
    if (type == json::value_t::number_integer) ok = it->is_number_integer() && it->get<std::int64_t>() >= 0;
    if (!ok) {
        const char* name = type == json::value_t::number_integer ? "a non-negative integer"
                           : type == json::value_t::string       ? "a string"
                           : type == json::value_t::boolean      ? "a bool"
                           : type == json::value_t::array        ? "an array"
                                                                 : "an object";
        bad_script(where + ": \"" + key + "\" must be " + name);
    }
}

void check_deltas(const json& block, const std::string& where) {
    check_type(block, "deltas", json::value_t::array, where);
    if (!block.contains("deltas")) return;
    // Each delta must be a string, since blocks_of concatenates them as text.
    for (const auto& piece : block["deltas"]) {
        if (!piece.is_string()) bad_script(where + ": \"deltas\" must hold strings");
    }
}

void validate_block(const json& block, const std::string& where) {
    // Each block type has its own allowed keys; an unknown type is rejected.
    if (!block.is_object() || !block.contains("type") || !block["type"].is_string()) {
        bad_script(where + " must be an object with a string \"type\"");
    }
    const std::string type = block["type"];
    if (type == "text") {
        check_keys(block, {"type", "text", "deltas"}, where);
        check_type(block, "text", json::value_t::string, where);
        check_deltas(block, where);
    } else if (type == "thinking") {
        check_keys(block, {"type", "thinking", "signature", "deltas"}, where);
        check_type(block, "thinking", json::value_t::string, where);
        check_type(block, "signature", json::value_t::string, where);
        check_deltas(block, where);
    } else if (type == "redacted_thinking") {
        check_keys(block, {"type", "data"}, where);
        check_type(block, "data", json::value_t::string, where);
    } else if (type == "tool_use") {
        check_keys(block, {"type", "id", "name", "input", "input_json", "deltas"}, where);
        // tool_use is the only block type with a required field besides "type".
        if (!block.contains("name") || !block["name"].is_string()) bad_script(where + ": tool_use needs a string \"name\"");
        check_type(block, "id", json::value_t::string, where);
        check_type(block, "input_json", json::value_t::string, where);
        check_deltas(block, where);
    } else {
        bad_script(where + ": unknown block type \"" + type + "\"");
    }
}

void validate_step(const json& step, std::size_t index) {
    // Errors name the step by its position, "reply 3" for the fourth.
    const std::string where = "reply " + std::to_string(index);
    check_keys(step,
               {"path", "status", "headers", "body", "error", "headers_delay_ms", "first_byte_delay_ms",
                "delay_ms", "write_bytes", "write_delay_ms", "end_delay_ms", "cut_after_events", "hang_after_events", "text",
                "content", "delta_bytes", "stop_reason", "usage", "model", "id", "stream", "format",
                "stream_error", "ping", "sse", "finish_reason", "usage_chunk", "openai_usage", "omit_done",
                "conversation"},
               where);
    check_type(step, "path", json::value_t::string, where);
    check_type(step, "conversation", json::value_t::string, where);
    check_type(step, "text", json::value_t::string, where);
    check_type(step, "content", json::value_t::array, where);
    check_type(step, "sse", json::value_t::array, where);
    check_type(step, "stop_reason", json::value_t::string, where);
    check_type(step, "model", json::value_t::string, where);
    check_type(step, "id", json::value_t::string, where);
    check_type(step, "openai_usage", json::value_t::object, where);
    for (const char* key : {"stream", "ping", "usage_chunk", "omit_done"}) {
        check_type(step, key, json::value_t::boolean, where);
    }
    for (const char* key : {"status", "headers_delay_ms", "first_byte_delay_ms", "delay_ms", "write_bytes",
                            "write_delay_ms", "end_delay_ms", "cut_after_events", "hang_after_events", "delta_bytes"}) {
        check_type(step, key, json::value_t::number_integer, where);
    }
    // Status is already known to be a non-negative integer, so only the range 100 to 999 remains
    // to check.
    if (step.contains("status") && (step["status"].get<std::int64_t>() < 100 || step["status"].get<std::int64_t>() > 999)) {
        bad_script(where + ": \"status\" must be an HTTP status");
    }
    if (step.contains("headers")) {
        check_type(step, "headers", json::value_t::object, where);
        for (const auto& [name, value] : step["headers"].items()) {
            // Number values are allowed and later sent as their JSON text.
            if (!value.is_string() && !value.is_number()) bad_script(where + ": header values must be strings or numbers");
        }
    }
    if (step.contains("error")) {
        check_keys(step["error"], {"type", "message"}, where + " error");
    }
    if (step.contains("stream_error")) {
        check_keys(step["stream_error"], {"type", "message"}, where + " stream_error");
    }
    if (step.contains("usage")) {
        check_keys(step["usage"],
                   {"input_tokens", "output_tokens", "cache_creation_input_tokens", "cache_read_input_tokens"},
                   where + " usage");
        for (const auto& [key, value] : step["usage"].items()) {
            if (!value.is_number_integer()) bad_script(where + ": usage counts must be integers");
        }
    }
    if (step.contains("format") && step["format"] != "anthropic" && step["format"] != "openai") {
        bad_script(where + ": \"format\" must be \"anthropic\" or \"openai\"");
    }
    // Null is allowed and is sent as a JSON null finish_reason in OpenAI replies.
    if (step.contains("finish_reason") && !step["finish_reason"].is_string() && !step["finish_reason"].is_null()) {
        bad_script(where + ": \"finish_reason\" must be a string or null");
    }
    if (step.contains("content")) {
        std::size_t b = 0;
        for (const auto& block : step["content"]) validate_block(block, where + " block " + std::to_string(b++));
    }
    if (step.contains("sse")) {
        for (const auto& item : step["sse"]) {
            // A string item is sent verbatim; an object needs "data" and may have "event".
            if (item.is_string()) continue;
            check_keys(item, {"event", "data"}, where + " sse item");
            check_type(item, "event", json::value_t::string, where + " sse item");
            if (!item.contains("data")) bad_script(where + ": sse items need \"data\"");
        }
    }
}

// With no keys a script has no replies, does not repeat and lists one model, "scripted-model".
struct Script {
    json steps = json::array();
    bool repeat = false;
    json models = json::array({"scripted-model"});
};

// Accepts JSON text, a bare array of replies (wrapped as {"replies": ...}), null (an empty script)
// or an object. Example: an array holding {"text": "hi"} gives one step that is not repeated.
// Steps are validated after the top-level keys, so an error in a step names it as "reply i".
Script parse_script(const json& input) {
    json value = input;
    if (value.is_string()) {
        value = json::parse(value.get<std::string>(), nullptr, false);
        if (value.is_discarded()) bad_script("script text is not valid JSON");
    }
    if (value.is_array()) value = json{{"replies", value}};
    if (value.is_null()) value = json::object();
    check_keys(value, {"replies", "repeat", "models"}, "script");
    Script script;
    if (value.contains("replies")) {
        if (!value["replies"].is_array()) bad_script("\"replies\" must be an array");
        script.steps = value["replies"];
    }
    if (value.contains("repeat")) {
        if (!value["repeat"].is_boolean()) bad_script("\"repeat\" must be a bool");
        script.repeat = value["repeat"].get<bool>();
    }
    if (value.contains("models")) {
        const json& models = value["models"];
        // A string is sent verbatim as the /v1/models body by models_body.
        if (!models.is_array() && !models.is_string()) bad_script("\"models\" must be an array or a string");
        if (models.is_array()) {
            for (const auto& m : models) {
                if (!m.is_string() && !m.is_object()) bad_script("\"models\" entries must be strings or objects");
            }
        }
        script.models = models;
    }
    for (std::size_t i = 0; i < script.steps.size(); ++i) validate_step(script.steps[i], i);
    return script;
}

// ---- Reply generation -------------------------------------------------------

std::int64_t int_of(const json& object, const char* key, std::int64_t fallback = 0) {
    auto it = object.find(key);
    // Missing and non-integer values both give the fallback.
    return (it != object.end() && it->is_number_integer()) ? it->get<std::int64_t>() : fallback;
}

std::optional<std::int64_t> optional_int(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    // Relies on validation having made the value an integer; a missing key gives nullopt.
    return it->get<std::int64_t>();
}

std::string string_of(const json& object, const char* key, std::string fallback = {}) {
    auto it = object.find(key);
    // Missing and non-string values both give the fallback.
    return (it != object.end() && it->is_string()) ? it->get<std::string>() : fallback;
}

struct Block {
    std::string type;
    // The whole content, used for non-streamed bodies; pieces are what streamed replies send as
    // deltas.
    std::string full;  // text, thinking, redacted data or input JSON text
    std::vector<std::string> pieces;
    std::string signature;
    std::string id;
    std::string name;
};

// Cuts `text` into pieces of at most `max_bytes`, never inside a UTF-8 character.
std::vector<std::string> cut_pieces(const std::string& text, std::size_t max_bytes) {
    // A limit of zero means no cutting, and text within the limit, including an empty text, stays
    // one piece.
    if (max_bytes == 0 || text.size() <= max_bytes) return {text};
    std::vector<std::string> out;
    std::string_view rest = text;
    while (!rest.empty()) {
        std::size_t n = vesko::text::utf8_prefix_length(rest, max_bytes);
        // When the limit is too small for the next character the prefix is 0; taking one byte and
        // then extending over continuation bytes sends the character whole. Example: "é" (2 bytes)
        // with a limit of 1 goes out as one 2-byte piece.
        if (n == 0) n = 1;  // a character longer than the limit goes whole
        while (n < rest.size() && (static_cast<unsigned char>(rest[n]) & 0xC0) == 0x80) ++n;
        out.emplace_back(rest.substr(0, n));
        rest.remove_prefix(n);
    }
    return out;
}

std::vector<Block> blocks_of(const json& step, int step_index) {
    std::vector<json> raw;
    // A top-level "text" becomes a text block ahead of the content blocks.
    if (step.contains("text")) raw.push_back(json{{"type", "text"}, {"text", step["text"]}});
    if (step.contains("content")) {
        for (const auto& b : step["content"]) raw.push_back(b);
    }
    // Zero, the default, leaves the pieces uncut.
    const std::size_t delta_bytes = static_cast<std::size_t>(int_of(step, "delta_bytes"));
    std::vector<Block> blocks;
    int tool_count = 0;
    for (const auto& b : raw) {
        Block block;
        block.type = b["type"].get<std::string>();
        std::vector<std::string> pieces;
        // Explicit deltas set both the pieces and the full text, their concatenation.
        if (b.contains("deltas")) {
            for (const auto& p : b["deltas"]) {
                pieces.push_back(p.get<std::string>());
                block.full += pieces.back();
            }
        }
        if (block.type == "text" || block.type == "thinking") {
            if (!b.contains("deltas")) {
                block.full = string_of(b, block.type.c_str());
                // An empty text gives no delta piece.
                if (!block.full.empty()) pieces.push_back(block.full);
            }
            block.signature = string_of(b, "signature");
        } else if (block.type == "redacted_thinking") {
            block.full = string_of(b, "data");
        } else {  // tool_use
            // The default id counts tool blocks within this step: the second tool block of step 2
            // gets "toolu_scripted_2_1".
            block.id = string_of(b, "id", "toolu_scripted_" + std::to_string(step_index) + "_" + std::to_string(tool_count));
            block.name = string_of(b, "name");
            ++tool_count;
            if (!b.contains("deltas")) {
                // input_json is sent verbatim; otherwise "input" is dumped, or "{}" when absent.
                block.full = b.contains("input_json") ? b["input_json"].get<std::string>()
                                                      : dump(b.contains("input") ? b["input"] : json::object());
                // The input JSON goes out in two pieces split near its middle: {"a":1} (7 bytes)
                // splits at 3 into {"a and ":1}. One piece is sent when the split would leave one
                // side empty.
                std::size_t half = vesko::text::utf8_prefix_length(block.full, block.full.size() / 2);
                if (half == 0 || half >= block.full.size()) {
                    if (!block.full.empty()) pieces.push_back(block.full);
                } else {
                    pieces.push_back(block.full.substr(0, half));
                    pieces.push_back(block.full.substr(half));
                }
            }
        }
        for (const auto& p : pieces) {
            // Every piece is then cut further by delta_bytes.
            for (auto& q : cut_pieces(p, delta_bytes)) block.pieces.push_back(std::move(q));
        }
        blocks.push_back(std::move(block));
    }
    return blocks;
}

// What one reply needs besides the step itself.
struct ReplyContext {
    // The request's sequence number, used in default message ids.
    std::uint64_t seq = 0;
    // The step's index in the script, used in default tool ids.
    int step_index = -1;
    // Filled by plan_step with the step's model, the request's model or "scripted-model".
    std::string model;
};

struct Usage {
    std::int64_t input = 0, output = 0, cache_creation = 0, cache_read = 0;
};

Usage usage_of(const json& step) {
    // Counts that are absent stay 0.
    Usage u;
    if (!step.contains("usage")) return u;
    const json& j = step["usage"];
    u.input = int_of(j, "input_tokens");
    u.output = int_of(j, "output_tokens");
    u.cache_creation = int_of(j, "cache_creation_input_tokens");
    u.cache_read = int_of(j, "cache_read_input_tokens");
    return u;
}

std::string stop_reason_of(const json& step, const std::vector<Block>& blocks) {
    // An explicit stop_reason wins; otherwise any tool_use block gives "tool_use" and anything
    // else "end_turn".
    if (step.contains("stop_reason")) return step["stop_reason"].get<std::string>();
    bool tool = std::any_of(blocks.begin(), blocks.end(), [](const Block& b) { return b.type == "tool_use"; });
    return tool ? "tool_use" : "end_turn";
}

std::string anthropic_event(const std::string& name, const json& data) {
    // An Anthropic SSE frame: an event line, a data line and a blank line.
    return "event: " + name + "\ndata: " + dump(data) + "\n\n";
}

// An OpenAI-style frame with a data line only.
std::string data_event(const std::string& data) { return "data: " + data + "\n\n"; }

json error_object(const json& spec, const std::string& default_type, const std::string& default_message) {
    return json{{"type", string_of(spec, "type", default_type)}, {"message", string_of(spec, "message", default_message)}};
}

std::vector<std::string> anthropic_stream(const json& step, const std::vector<Block>& blocks, const ReplyContext& ctx) {
    // Events come in this order: message_start with 0 output tokens, an optional ping, then for
    // each block its start, its deltas, for thinking a signature delta, and its stop; then either
    // an error event, which ends the stream, or message_delta with the stop reason and output
    // tokens followed by message_stop.
    const Usage u = usage_of(step);
    std::vector<std::string> events;
    json message = {{"id", string_of(step, "id", "msg_scripted_" + std::to_string(ctx.seq))},
                    {"type", "message"},
                    {"role", "assistant"},
                    {"model", ctx.model},
                    {"content", json::array()},
                    {"stop_reason", nullptr},
                    {"stop_sequence", nullptr},
                    {"usage",
                     {{"input_tokens", u.input},
                      {"output_tokens", 0},
                      {"cache_creation_input_tokens", u.cache_creation},
                      {"cache_read_input_tokens", u.cache_read}}}};
    events.push_back(anthropic_event("message_start", {{"type", "message_start"}, {"message", message}}));
    if (step.value("ping", false)) events.push_back(anthropic_event("ping", {{"type", "ping"}}));
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const Block& b = blocks[i];
        json start;
        std::string delta_type, delta_key;
        if (b.type == "text") {
            start = {{"type", "text"}, {"text", ""}};
            delta_type = "text_delta";
            delta_key = "text";
        } else if (b.type == "thinking") {
            start = {{"type", "thinking"}, {"thinking", ""}, {"signature", ""}};
            delta_type = "thinking_delta";
            delta_key = "thinking";
        } else if (b.type == "redacted_thinking") {
            // Redacted thinking carries its data in the start event and gets no deltas, since
            // delta_type stays empty.
            start = {{"type", "redacted_thinking"}, {"data", b.full}};
        } else {
            start = {{"type", "tool_use"}, {"id", b.id}, {"name", b.name}, {"input", json::object()}};
            delta_type = "input_json_delta";
            delta_key = "partial_json";
        }
        events.push_back(anthropic_event("content_block_start",
                                         {{"type", "content_block_start"}, {"index", i}, {"content_block", start}}));
        if (!delta_type.empty()) {
            for (const auto& piece : b.pieces) {
                events.push_back(anthropic_event(
                    "content_block_delta",
                    {{"type", "content_block_delta"}, {"index", i}, {"delta", {{"type", delta_type}, {delta_key, piece}}}}));
            }
        }
        // The signature follows the thinking text as one delta of its own.
        if (b.type == "thinking" && !b.signature.empty()) {
            events.push_back(anthropic_event("content_block_delta",
                                             {{"type", "content_block_delta"},
                                              {"index", i},
                                              {"delta", {{"type", "signature_delta"}, {"signature", b.signature}}}}));
        }
        events.push_back(anthropic_event("content_block_stop", {{"type", "content_block_stop"}, {"index", i}}));
    }
    if (step.contains("stream_error")) {
        json error = error_object(step["stream_error"], "api_error", "scripted stream error");
        events.push_back(anthropic_event("error", {{"type", "error"}, {"error", error}}));
        return events;
    }
    events.push_back(anthropic_event("message_delta",
                                     {{"type", "message_delta"},
                                      {"delta", {{"stop_reason", stop_reason_of(step, blocks)}, {"stop_sequence", nullptr}}},
                                      {"usage", {{"output_tokens", u.output}}}}));
    events.push_back(anthropic_event("message_stop", {{"type", "message_stop"}}));
    return events;
}

std::string anthropic_body(const json& step, const std::vector<Block>& blocks, const ReplyContext& ctx) {
    const Usage u = usage_of(step);
    json content = json::array();
    for (const auto& b : blocks) {
        if (b.type == "text") {
            content.push_back({{"type", "text"}, {"text", b.full}});
        } else if (b.type == "thinking") {
            content.push_back({{"type", "thinking"}, {"thinking", b.full}, {"signature", b.signature}});
        } else if (b.type == "redacted_thinking") {
            content.push_back({{"type", "redacted_thinking"}, {"data", b.full}});
        } else {
            // Tool input that is not valid JSON, possible when input_json is given, is sent as an
            // empty object.
            json input = json::parse(b.full, nullptr, false);
            if (input.is_discarded()) input = json::object();
            content.push_back({{"type", "tool_use"}, {"id", b.id}, {"name", b.name}, {"input", input}});
        }
    }
    return dump({{"id", string_of(step, "id", "msg_scripted_" + std::to_string(ctx.seq))},
                 {"type", "message"},
                 {"role", "assistant"},
                 {"model", ctx.model},
                 {"content", content},
                 {"stop_reason", stop_reason_of(step, blocks)},
                 {"stop_sequence", nullptr},
                 {"usage",
                  {{"input_tokens", u.input},
                   {"output_tokens", u.output},
                   {"cache_creation_input_tokens", u.cache_creation},
                   {"cache_read_input_tokens", u.cache_read}}}});
}

json openai_finish_reason(const json& step, const std::vector<Block>& blocks) {
    // An explicit finish_reason, null included, wins; otherwise the stop reason is mapped:
    // tool_use to tool_calls, max_tokens to length, refusal to content_filter, anything else to
    // stop.
    if (step.contains("finish_reason")) return step["finish_reason"];
    const std::string stop = stop_reason_of(step, blocks);
    if (stop == "tool_use") return "tool_calls";
    if (stop == "max_tokens") return "length";
    if (stop == "refusal") return "content_filter";
    return "stop";
}

json openai_usage(const json& step) {
    // An explicit openai_usage object is sent verbatim. Otherwise it is derived: input 10, output
    // 5 and cache_read 2 give prompt 10, completion 5, total 15 and cached_tokens 2.
    if (step.contains("openai_usage")) return step["openai_usage"];
    const Usage u = usage_of(step);
    return {{"prompt_tokens", u.input},
            {"completion_tokens", u.output},
            {"total_tokens", u.input + u.output},
            {"prompt_tokens_details", {{"cached_tokens", u.cache_read}}}};
}

std::vector<std::string> openai_stream(const json& step, const std::vector<Block>& blocks, const ReplyContext& ctx) {
    const std::string id = string_of(step, "id", "chatcmpl-scripted-" + std::to_string(ctx.seq));
    auto chunk = [&](json delta, json finish) {
        json c = {{"id", id},
                  {"object", "chat.completion.chunk"},
                  {"created", kFixedCreated},
                  {"model", ctx.model},
                  {"choices", json::array({{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finish)}}})}};
        return data_event(dump(c));
    };
    std::vector<std::string> events;
    // The first chunk carries only the assistant role.
    events.push_back(chunk({{"role", "assistant"}}, nullptr));
    // An SSE comment line, which clients that follow the format skip.
    if (step.value("ping", false)) events.push_back(": ping\n\n");
    // Counts tool calls only, so text blocks do not shift the tool indices.
    int tool_index = 0;
    for (const auto& b : blocks) {
        if (b.type == "text" || b.type == "thinking") {
            // Thinking text goes out as reasoning_content; redacted thinking has no OpenAI form
            // and is left out.
            const char* key = b.type == "text" ? "content" : "reasoning_content";
            for (const auto& piece : b.pieces) events.push_back(chunk({{key, piece}}, nullptr));
        } else if (b.type == "tool_use") {
            // A tool call's first chunk carries its id, name and empty arguments; later chunks
            // carry only the index and an argument piece.
            json first = {{"index", tool_index},
                          {"id", b.id},
                          {"type", "function"},
                          {"function", {{"name", b.name}, {"arguments", ""}}}};
            events.push_back(chunk({{"tool_calls", json::array({first})}}, nullptr));
            for (const auto& piece : b.pieces) {
                json part = {{"index", tool_index}, {"function", {{"arguments", piece}}}};
                events.push_back(chunk({{"tool_calls", json::array({part})}}, nullptr));
            }
            ++tool_index;
        }
    }
    // A stream error replaces the finish and usage chunks; [DONE] still follows unless omit_done
    // is set.
    if (step.contains("stream_error")) {
        json error = error_object(step["stream_error"], "server_error", "scripted stream error");
        events.push_back(data_event(dump({{"error", error}})));
    } else {
        events.push_back(chunk(json::object(), openai_finish_reason(step, blocks)));
        // The usage chunk is on by default and has an empty choices array.
        if (step.value("usage_chunk", true)) {
            json usage = {{"id", id},
                          {"object", "chat.completion.chunk"},
                          {"created", kFixedCreated},
                          {"model", ctx.model},
                          {"choices", json::array()},
                          {"usage", openai_usage(step)}};
            events.push_back(data_event(dump(usage)));
        }
    }
    if (!step.value("omit_done", false)) events.push_back(data_event("[DONE]"));
    return events;
}

std::string openai_body(const json& step, const std::vector<Block>& blocks, const ReplyContext& ctx) {
    std::string text, reasoning;
    json tool_calls = json::array();
    for (const auto& b : blocks) {
        // Text blocks are joined into one content string, and thinking blocks into one
        // reasoning_content.
        if (b.type == "text") text += b.full;
        if (b.type == "thinking") reasoning += b.full;
        if (b.type == "tool_use") {
            tool_calls.push_back(
                {{"id", b.id}, {"type", "function"}, {"function", {{"name", b.name}, {"arguments", b.full}}}});
        }
    }
    // Content is null when no text was given, for example in a reply with only tool calls.
    json message = {{"role", "assistant"}, {"content", text.empty() ? json(nullptr) : json(text)}};
    if (!reasoning.empty()) message["reasoning_content"] = reasoning;
    if (!tool_calls.empty()) message["tool_calls"] = tool_calls;
    return dump({{"id", string_of(step, "id", "chatcmpl-scripted-" + std::to_string(ctx.seq))},
                 {"object", "chat.completion"},
                 {"created", kFixedCreated},
                 {"model", ctx.model},
                 {"choices",
                  json::array({{{"index", 0}, {"message", message}, {"finish_reason", openai_finish_reason(step, blocks)}}})},
                 {"usage", openai_usage(step)}});
}

std::vector<std::string> raw_sse(const json& step) {
    std::vector<std::string> events;
    for (const auto& item : step["sse"]) {
        if (item.is_string()) {
            // Strings are sent byte for byte, so a test can send frames of any shape.
            events.push_back(item.get<std::string>());
            continue;
        }
        std::string text;
        if (item.contains("event")) text += "event: " + item["event"].get<std::string>() + "\n";
        const json& data = item["data"];
        // String data is sent as it is; other data is dumped as JSON.
        text += "data: " + (data.is_string() ? data.get<std::string>() : dump(data)) + "\n\n";
        events.push_back(std::move(text));
    }
    return events;
}

std::string default_error_type(int status) {
    // The default error type of a status; any status not listed gives "api_error".
    switch (status) {
        case 400: return "invalid_request_error";
        case 401: return "authentication_error";
        case 403: return "permission_error";
        case 404: return "not_found_error";
        case 413: return "request_too_large";
        case 429: return "rate_limit_error";
        case 503:
        case 529: return "overloaded_error";
        default: return "api_error";
    }
}

std::string error_body(const std::string& type, const std::string& message) {
    return dump({{"type", "error"}, {"error", {{"type", type}, {"message", message}}}});
}

// Everything needed to send one reply, decided under the server's lock.
struct Plan {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    bool streamed = false;
    std::string body;
    std::vector<std::string> events;
    // Milliseconds before the status line.
    std::int64_t headers_delay_ms = 0;
    // Milliseconds between the headers and the first body bytes.
    std::int64_t first_byte_delay_ms = 0;
    // Milliseconds before each streamed event.
    std::int64_t delay_ms = 0;
    // The most bytes per chunk when an event is split; 0 sends each event as one chunk.
    std::size_t write_bytes = 0;
    std::int64_t write_delay_ms = 0;
    std::int64_t end_delay_ms = 0;
    // Events sent before the connection is closed without the final chunk.
    std::optional<std::int64_t> cut_after;
    // Events sent before the server stops sending and only reads until the client goes.
    std::optional<std::int64_t> hang_after;
};

Plan error_plan(int status, const std::string& type, const std::string& message) {
    Plan plan;
    plan.status = status;
    plan.body = error_body(type, message);
    return plan;
}

bool is_plain_step(const json& step) {
    // A body, or any status other than 200, makes a plain reply: {"status": 429} alone gives a 429
    // with a rate_limit_error body. Status 200 without a body is a model reply.
    return step.contains("body") || (step.contains("status") && step["status"].get<int>() != 200);
}

// Builds the reply of `step` to a request; `body` is the request body parsed
// (discarded when it is not JSON). Returns nothing when the step needs a JSON
// request body and has none.
std::optional<Plan> plan_step(const json& step, const std::string& path, const json& body, const ReplyContext& ctx_in) {
    Plan plan;
    plan.status = static_cast<int>(int_of(step, "status", 200));
    if (step.contains("headers")) {
        for (const auto& [name, value] : step["headers"].items()) {
            // Number values become their JSON text: 5 becomes "5".
            plan.headers.emplace_back(name, value.is_string() ? value.get<std::string>() : dump(value));
        }
    }
    plan.headers_delay_ms = int_of(step, "headers_delay_ms");
    plan.first_byte_delay_ms = int_of(step, "first_byte_delay_ms");
    plan.delay_ms = int_of(step, "delay_ms");
    plan.write_bytes = static_cast<std::size_t>(int_of(step, "write_bytes"));
    plan.write_delay_ms = int_of(step, "write_delay_ms");
    plan.end_delay_ms = int_of(step, "end_delay_ms");
    plan.cut_after = optional_int(step, "cut_after_events");
    plan.hang_after = optional_int(step, "hang_after_events");

    if (is_plain_step(step)) {
        if (step.contains("body")) {
            plan.body = step["body"].is_string() ? step["body"].get<std::string>() : dump(step["body"]);
        } else {
            // The optional "error" sets type and message; otherwise they come from the status, so
            // 503 gives "overloaded_error" and "scripted error 503".
            json spec = step.value("error", json::object());
            plan.body = error_body(string_of(spec, "type", default_error_type(plan.status)),
                                   string_of(spec, "message", "scripted error " + std::to_string(plan.status)));
        }
        return plan;
    }
    if (step.contains("sse")) {
        // Raw SSE is always streamed, whatever the request asked for, and needs no request body.
        plan.streamed = true;
        plan.events = raw_sse(step);
        return plan;
    }
    // A model reply needs a JSON object as request body; nullopt makes take_request answer 400.
    if (!body.is_object()) return std::nullopt;
    ReplyContext ctx = ctx_in;
    // The step's model wins, then the request's model, then "scripted-model".
    ctx.model = string_of(step, "model", string_of(body, "model", "scripted-model"));
    // Without an explicit format, only /v1/chat/completions gets OpenAI-shaped replies.
    const bool openai = step.contains("format") ? step["format"] == "openai" : path == "/v1/chat/completions";
    // The step's stream flag wins; otherwise only a request "stream" of true streams.
    plan.streamed = step.contains("stream") ? step["stream"].get<bool>() : (body.value("stream", json()) == true);
    const auto blocks = blocks_of(step, ctx.step_index);
    if (plan.streamed) {
        plan.events = openai ? openai_stream(step, blocks, ctx) : anthropic_stream(step, blocks, ctx);
    } else {
        plan.body = openai ? openai_body(step, blocks, ctx) : anthropic_body(step, blocks, ctx);
    }
    return plan;
}

std::string models_body(const json& models) {
    // A string is the whole body, sent verbatim.
    if (models.is_string()) return models.get<std::string>();
    json data = json::array();
    for (const auto& m : models) {
        if (m.is_object()) {
            data.push_back(m);
            continue;
        }
        const std::string id = m.get<std::string>();
        // A model given by name gets the fields of both the Anthropic and the OpenAI list; an
        // object entry is sent as it is.
        data.push_back({{"id", id},
                        {"type", "model"},
                        {"object", "model"},
                        {"display_name", id},
                        {"created_at", "2025-01-01T00:00:00Z"},
                        {"created", kFixedCreated},
                        {"owned_by", "scripted"}});
    }
    // first_id and last_id are null for an empty list or an entry without "id".
    json first = data.empty() ? json(nullptr) : data.front().value("id", json(nullptr));
    json last = data.empty() ? json(nullptr) : data.back().value("id", json(nullptr));
    return dump({{"object", "list"}, {"data", data}, {"has_more", false}, {"first_id", first}, {"last_id", last}});
}

std::int64_t wall_now_ms() {
    // Wall-clock milliseconds since the epoch, unlike arrival_ms, which counts steady time from
    // start.
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// ---- RecordedRequest ----------------------------------------------------------

std::string RecordedRequest::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        // Name matching ignores ASCII case and the first match wins; an absent header gives an
        // empty string, which has_header tells apart from an empty value.
        if (iequals(n, name)) return v;
    }
    return {};
}

bool RecordedRequest::has_header(std::string_view name) const {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); });
}

// A body that is not JSON gives a discarded value instead of throwing.
nlohmann::json RecordedRequest::json() const { return nlohmann::json::parse(body, nullptr, false); }

nlohmann::json RecordedRequest::to_json() const {
    nlohmann::json h = nlohmann::json::array();
    for (const auto& [n, v] : headers) {
        // Names, values, target, path and body go through sanitize_utf8 so each record line is
        // UTF-8 text.
        h.push_back({vesko::text::sanitize_utf8(n).text, vesko::text::sanitize_utf8(v).text});
    }
    return {{"seq", seq},
            {"method", method},
            {"target", vesko::text::sanitize_utf8(target).text},
            {"path", vesko::text::sanitize_utf8(path).text},
            {"headers", h},
            {"body", vesko::text::sanitize_utf8(body).text},
            {"arrival_ms", arrival_ms},
            {"wall_ms", wall_ms},
            {"step", step}};
}

// ---- Server -------------------------------------------------------------------

// The text of the request's first user message (a string content, or its
// text blocks joined): what tells one scripted conversation from another.
static std::string first_user_text(const std::string& body) {
    // Only the first user message counts. Array content joins its text blocks with no separator:
    // blocks "a" and "b" give "ab". A body that is not JSON, or has no user message, gives "".
    const json v = json::parse(body, nullptr, false);
    if (!v.is_object() || !v.contains("messages") || !v["messages"].is_array()) return {};
    for (const json& m : v["messages"]) {
        if (!m.is_object() || m.value("role", std::string()) != "user" || !m.contains("content")) continue;
        const json& c = m["content"];
        if (c.is_string()) return c.get<std::string>();
        std::string out;
        if (c.is_array()) {
            for (const json& b : c) {
                if (b.is_object() && b.value("type", std::string()) == "text" && b.contains("text") &&
                    b["text"].is_string()) {
                    out += b["text"].get<std::string>();
                }
            }
        }
        return out;
    }
    return {};
}

struct ScriptedModelServer::Impl {
    // Guards the script, used, cursor, records, next_seq, record_file and started.
    mutable std::mutex mu;
    std::atomic<std::size_t> accepted{0};  // connections accepted since construction
    // Notified after each request is recorded, for wait_for_requests.
    mutable std::condition_variable arrived;
    Script script;
    // One flag per step; only consulted when the script does not repeat.
    std::vector<bool> used;
    std::size_t cursor = 0;  // repeat mode: where the next search starts
    std::vector<RecordedRequest> records;
    // Sequence numbers start at 1 and are never reset, not even by clear_requests.
    std::uint64_t next_seq = 1;
    std::ofstream record_file;
    // Reset by start(), so arrival times count from when the server began listening.
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();

    // Created by start() and destroyed by stop().
    std::unique_ptr<net::io_context> io;
    std::unique_ptr<tcp::acceptor> acceptor;
    std::thread thread;
    // Atomic because port() reads it from other threads without the lock.
    std::atomic<std::uint16_t> port{0};
    std::atomic<bool> running{false};

    void install(Script s) {
        // Replacing the script makes every step unused and resets the cursor; recorded requests
        // are kept.
        std::lock_guard lock(mu);
        script = std::move(s);
        used.assign(script.steps.size(), false);
        cursor = 0;
    }

    // Index of the step that answers `method path`, or -1: a step pinned to
    // the path comes first, then a step without a path for a POST.
    int find_step(const std::string& method, const std::string& path, const std::string& first_user) const {
        const std::size_t n = script.steps.size();
        // A first pass takes a step pinned to this exact path; only a POST goes on to a second
        // pass over steps without a path, so a GET matches pinned steps only.
        for (const bool pinned : {true, false}) {
            if (!pinned && method != "POST") break;
            for (std::size_t k = 0; k < n; ++k) {
                // When repeating, the search starts at the cursor and wraps: with 3 steps and
                // cursor 2 it visits 2, 0, 1.
                const std::size_t i = script.repeat ? (cursor + k) % n : k;
                if (!script.repeat && used[i]) continue;
                const json& step = script.steps[i];
                const bool match = pinned ? (step.contains("path") && step["path"] == path) : !step.contains("path");
                const bool same_conversation =
                    !step.contains("conversation") ||
                    first_user.find(step["conversation"].get_ref<const std::string&>()) != std::string::npos;
                if (match && same_conversation) return static_cast<int>(i);
            }
        }
        return -1;
    }

    // Records the request and decides its reply.
    Plan take_request(const http::request<http::string_body>& req) {
        // The request is copied into the record before the lock is taken.
        RecordedRequest rec;
        rec.method = std::string(req.method_string());
        rec.target = std::string(req.target());
        // The query string is dropped: "/v1/messages?beta=true" gives "/v1/messages".
        rec.path = rec.target.substr(0, rec.target.find('?'));
        for (const auto& field : req) rec.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        rec.body = req.body();
        rec.wall_ms = wall_now_ms();

        std::unique_lock lock(mu);
        // Sequence numbers are assigned under the lock, so they follow the order of the records.
        rec.seq = next_seq++;
        rec.arrival_ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
        Plan plan;
        const int index = find_step(rec.method, rec.path, first_user_text(rec.body));
        if (index >= 0) {
            const json& step = script.steps[static_cast<std::size_t>(index)];
            ReplyContext ctx{rec.seq, index, {}};
            std::optional<Plan> planned;
            try {
                // An exception from building the reply becomes a 500 reply instead of leaving the
                // coroutine, and the step still counts as taken.
                planned = plan_step(step, rec.path, json::parse(rec.body, nullptr, false), ctx);
            } catch (const std::exception& e) {
                planned = error_plan(500, "api_error", std::string("model_server: reply failed: ") + e.what());
            }
            if (planned) {
                plan = std::move(*planned);
                rec.step = index;
                // Only a planned reply takes the step: a repeating script moves the cursor past
                // it, any other marks it used. A nullopt leaves the step for a later request.
                if (script.repeat) {
                    cursor = (static_cast<std::size_t>(index) + 1) % script.steps.size();
                } else {
                    used[static_cast<std::size_t>(index)] = true;
                }
            } else {
                plan = error_plan(400, "invalid_request_error", "model_server: request body is not a JSON object");
            }
        } else if (rec.method == "GET" && rec.path == "/v1/models") {
            plan.body = models_body(script.models);
        } else if (rec.method == "POST") {
            // A POST with no step left is an error naming the request's sequence number; other
            // unmatched methods get 404.
            plan = error_plan(500, "api_error",
                              "model_server: script exhausted: no reply left for POST " + rec.path + " (request " +
                                  std::to_string(rec.seq) + ")");
        } else {
            plan = error_plan(404, "not_found_error", "model_server: no route for " + rec.method + " " + rec.path);
        }
        // Every reply carries a request id built from the sequence number.
        plan.headers.emplace_back("request-id", "req_scripted_" + std::to_string(rec.seq));
        if (record_file.is_open()) {
            // Written and flushed under the lock, so the file's lines are whole and in sequence
            // order.
            record_file << vesko::text::safe_json_dump(rec.to_json()) << '\n';
            record_file.flush();
        }
        records.push_back(std::move(rec));
        // The lock is released before notifying so woken waiters can take it at once.
        lock.unlock();
        arrived.notify_all();
        return plan;
    }

    static net::awaitable<void> sleep_ms(std::int64_t ms) {
        // A zero or negative delay returns without a timer.
        if (ms <= 0) co_return;
        net::steady_timer timer(co_await net::this_coro::executor, std::chrono::milliseconds(ms));
        co_await timer.async_wait(use_tuple);
    }

    // Sends one reply; true when the connection may serve another request.
    static net::awaitable<bool> send(beast::tcp_stream& stream, const http::request<http::string_body>& req, Plan plan) {
        // The headers delay comes before anything is written.
        co_await sleep_ms(plan.headers_delay_ms);
        const bool keep_alive = req.keep_alive();
        auto fill = [&](auto& res) {
            res.result(static_cast<unsigned>(plan.status));
            // A status Beast has no reason phrase for gets "Scripted Status".
            if (res.reason() == "<unknown-status>") res.reason("Scripted Status");
            bool has_type = false;
            for (const auto& [name, value] : plan.headers) {
                // A scripted Content-Type, in any case, replaces the default one.
                has_type = has_type || iequals(name, "content-type");
                res.insert(name, value);
            }
            if (!has_type) res.set(http::field::content_type, plan.streamed ? "text/event-stream" : "application/json");
            res.keep_alive(keep_alive);
        };

        if (!plan.streamed) {
            http::response<http::string_body> res;
            res.version(req.version());
            fill(res);
            res.body() = std::move(plan.body);
            res.prepare_payload();
            http::response_serializer<http::string_body> sr(res);
            // Headers and body are written apart so first_byte_delay_ms falls between them.
            auto [ec, n] = co_await http::async_write_header(stream, sr, use_tuple);
            if (ec) co_return false;
            co_await sleep_ms(plan.first_byte_delay_ms);
            auto [ec2, n2] = co_await http::async_write(stream, sr, use_tuple);
            // The connection is kept only when the write succeeded and the client asked to keep
            // it.
            co_return !ec2 && keep_alive;
        }

        http::response<http::empty_body> res;
        res.version(req.version());
        fill(res);
        res.set(http::field::cache_control, "no-cache");
        // Chunked encoding makes each event, or each part of one, a chunk of its own.
        res.chunked(true);
        http::response_serializer<http::empty_body> sr(res);
        auto [ec, n] = co_await http::async_write_header(stream, sr, use_tuple);
        if (ec) co_return false;
        co_await sleep_ms(plan.first_byte_delay_ms);
        for (std::size_t i = 0;; ++i) {
            const auto sent = static_cast<std::int64_t>(i);
            // Cut and hang are checked before each event and once more after the last: with 5
            // events, a cut_after of 2 sends events 0 and 1 and then closes, and a cut_after of 5
            // closes before the final chunk.
            if (plan.cut_after && sent == *plan.cut_after) {
                beast::error_code ignored;
                stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
                stream.socket().close(ignored);
                co_return false;
            }
            if (plan.hang_after && sent == *plan.hang_after) {
                char sink[1024];
                for (;;) {
                    // Reads and discards whatever the client sends until it closes or fails, and
                    // never sends more.
                    auto [rec, rn] = co_await stream.socket().async_read_some(net::buffer(sink), use_tuple);
                    if (rec) co_return false;
                }
            }
            if (i == plan.events.size()) break;
            co_await sleep_ms(plan.delay_ms);
            const std::string& event = plan.events[i];
            // An empty event is skipped, since a zero-length chunk marks the end of the body.
            if (event.empty()) continue;  // an empty chunk would end the body
            std::size_t offset = 0;
            do {
                // A 10-byte event with write_bytes 4 goes out as chunks of 4, 4 and 2, with
                // write_delay_ms before the second and the third.
                const std::size_t len = plan.write_bytes == 0 ? event.size() : std::min(plan.write_bytes, event.size() - offset);
                if (offset > 0) co_await sleep_ms(plan.write_delay_ms);
                auto [wec, wn] = co_await net::async_write(stream, http::make_chunk(net::buffer(event.data() + offset, len)), use_tuple);
                if (wec) co_return false;
                offset += len;
            } while (offset < event.size());
        }
        // The end delay comes before the final chunk that ends the body.
        co_await sleep_ms(plan.end_delay_ms);
        auto [lec, ln] = co_await net::async_write(stream, http::make_chunk_last(), use_tuple);
        co_return !lec && keep_alive;
    }

    net::awaitable<void> serve_connection(tcp::socket socket) {
        beast::tcp_stream stream(std::move(socket));
        // Kept across requests so bytes read past one request are used for the next.
        beast::flat_buffer buffer;
        for (;;) {
            http::request_parser<http::string_body> parser;
            // Headers may be up to 1 MiB and a body up to 1 GiB.
            parser.header_limit(1U << 20);
            parser.body_limit(std::uint64_t{1} << 30);
            auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
            if (ec) break;
            // Expect: 100-continue is answered before the body is read, so a client that waits for
            // it sends the body.
            if (iequals(parser.get()[http::field::expect], "100-continue")) {
                static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
                auto [cec, cn] = co_await net::async_write(stream, net::buffer(kContinue), use_tuple);
                if (cec) break;
            }
            auto [bec, bn] = co_await http::async_read(stream, buffer, parser, use_tuple);
            if (bec) break;
            http::request<http::string_body> req = parser.release();
            // The plan is decided under the lock, and sending, delays included, happens after
            // take_request has released it.
            Plan plan = take_request(req);
            if (!co_await send(stream, req, std::move(plan))) break;
        }
        beast::error_code ignored;
        // Only the sending side is shut down; the socket closes when the stream goes.
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    }

    net::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor->async_accept(use_tuple);
            if (ec) {
                // A cancelled accept or a closed acceptor ends the loop; other errors are skipped
                // and accepting goes on.
                if (ec == net::error::operation_aborted || !acceptor->is_open()) co_return;
                continue;
            }
            beast::error_code ignored;
            // Disables Nagle's algorithm so small chunks are not held back, keeping scripted
            // delays as written.
            socket.set_option(tcp::no_delay(true), ignored);
            accepted.fetch_add(1);
            // Each connection gets its own detached coroutine on the same single-threaded context,
            // so connections interleave but never run at once.
            net::co_spawn(acceptor->get_executor(), serve_connection(std::move(socket)), net::detached);
        }
    }
};

ScriptedModelServer::ScriptedModelServer(const nlohmann::json& script) : impl_(std::make_unique<Impl>()) {
    // The script is checked here, so a bad one throws std::invalid_argument; listening begins only
    // with start().
    impl_->install(parse_script(script));
}

ScriptedModelServer::~ScriptedModelServer() { stop(); }

void ScriptedModelServer::start() {
    // A second start while running changes nothing.
    if (impl_->running) return;
    auto io = std::make_unique<net::io_context>(1);
    auto acceptor = std::make_unique<tcp::acceptor>(*io);
    try {
        // Port 0 lets the kernel pick a free port, read back below.
        const tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), 0);
        acceptor->open(endpoint.protocol());
        acceptor->set_option(tcp::acceptor::reuse_address(true));
        acceptor->bind(endpoint);
        acceptor->listen();
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("model_server: cannot listen on 127.0.0.1: ") + e.what());
    }
    impl_->port = acceptor->local_endpoint().port();
    {
        std::lock_guard lock(impl_->mu);
        // Arrival times count from this moment.
        impl_->started = std::chrono::steady_clock::now();
    }
    impl_->io = std::move(io);
    impl_->acceptor = std::move(acceptor);
    net::co_spawn(*impl_->io, impl_->accept_loop(), net::detached);
    Impl* impl = impl_.get();
    // The thread runs the context; an exception from a connection is printed and run() is called
    // again, and only a normal return ends the loop.
    impl_->thread = std::thread([impl] {
        vesko::os::set_current_thread_name("model-server");
        // A failing connection is reported and the others go on being served.
        for (;;) {
            try {
                impl->io->run();
                break;
            } catch (const std::exception& e) {
                std::fprintf(stderr, "model_server: connection failed: %s\n", e.what());
            } catch (...) {
                std::fprintf(stderr, "model_server: connection failed\n");
            }
        }
    });
    // Set after the thread is launched, so stop() does nothing until then.
    impl_->running = true;
}

void ScriptedModelServer::stop() {
    if (!impl_ || !impl_->running) return;
    // The context is stopped and its thread joined before the acceptor and the context are
    // destroyed, so the thread never uses them after they go.
    impl_->io->stop();
    if (impl_->thread.joinable()) impl_->thread.join();
    // Destroying the context destroys every suspended connection, closing its socket.
    impl_->acceptor.reset();
    impl_->io.reset();
    impl_->running = false;
}

bool ScriptedModelServer::running() const { return impl_->running; }

std::uint16_t ScriptedModelServer::port() const { return impl_->port; }

std::string ScriptedModelServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port()); }

// The script is parsed before the lock, so a bad one throws and leaves the current script in
// place.
void ScriptedModelServer::set_script(const nlohmann::json& script) { impl_->install(parse_script(script)); }

void ScriptedModelServer::push_reply(const nlohmann::json& step) {
    json value = step;
    if (value.is_string()) {
        value = json::parse(value.get<std::string>(), nullptr, false);
        if (value.is_discarded()) bad_script("reply text is not valid JSON");
    }
    std::lock_guard lock(impl_->mu);
    // A pushed step is named by its future index in errors, and in a repeating script it joins the
    // cycle.
    validate_step(value, impl_->script.steps.size());
    impl_->script.steps.push_back(std::move(value));
    impl_->used.push_back(false);
}

std::size_t ScriptedModelServer::remaining_replies() const {
    std::lock_guard lock(impl_->mu);
    // A repeating script never uses up its steps, so all of them count.
    if (impl_->script.repeat) return impl_->script.steps.size();
    return static_cast<std::size_t>(std::count(impl_->used.begin(), impl_->used.end(), false));
}

std::vector<RecordedRequest> ScriptedModelServer::requests() const {
    std::lock_guard lock(impl_->mu);
    // Returns a copy taken under the lock.
    return impl_->records;
}

// Read from the atomic without the lock.
std::size_t ScriptedModelServer::connection_count() const { return impl_->accepted.load(); }

std::size_t ScriptedModelServer::request_count() const {
    std::lock_guard lock(impl_->mu);
    return impl_->records.size();
}

void ScriptedModelServer::clear_requests() {
    std::lock_guard lock(impl_->mu);
    // Sequence numbers go on from where they were.
    impl_->records.clear();
}

bool ScriptedModelServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mu);
    // False when the timeout passes first; the count covers records since the last clear_requests.
    return impl_->arrived.wait_for(lock, timeout, [&] { return impl_->records.size() >= count; });
}

void ScriptedModelServer::set_record_file(const std::filesystem::path& path) {
    std::lock_guard lock(impl_->mu);
    impl_->record_file.close();
    impl_->record_file.clear();
    // Appends to the file; a second call closes the previous file first and throws when the new
    // one cannot be opened.
    impl_->record_file.open(path, std::ios::binary | std::ios::app);
    if (!impl_->record_file) throw std::runtime_error("model_server: cannot open record file " + path.string());
}

}  // namespace vesko::testing

/*
 * Turns a chat-completions stream into Messages-style server-sent events. A StreamTranslator
 * receives each chunk's JSON text through translate_chunk. The first object chunk yields
 * message_start, and choice 0's delta then opens and feeds thinking, text and tool_use blocks,
 * numbered from next_index_ in the order they open. finish runs once at the end: it closes open
 * blocks, may salvage a tool call written as plain text when VESKO_SALVAGE_TEXT_TOOLCALLS is set,
 * and emits message_delta with the stop reason and usage, then message_stop.
 */
#include "model_access/openai_stream.hpp"

#include <cmath>
#include <cstdlib>
#include <random>
#include <utility>

#include <nlohmann/json.hpp>

#include "model_access/json_fields.hpp"
#include "base/text.hpp"

namespace vesko::providers::openai {

namespace {

using Json = nlohmann::ordered_json;

// Objects nested deeper than this are not taken as salvaged calls: their
// serialisation recurses once per level.
constexpr int kMaxSalvageDepth = 256;

// Replaces invalid UTF-8 instead of throwing.
std::string dump_compact(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// 12 random bytes as 24 hex digits: each byte is the top 8 bits of one draw.
std::string random_hex24(std::mt19937_64& engine) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(24);
    for (int i = 0; i < 12; ++i) {
        auto byte = static_cast<unsigned>(engine() >> 56);
        out.push_back(kDigits[byte >> 4]);
        out.push_back(kDigits[byte & 0xF]);
    }
    return out;
}

std::mt19937_64 seeded_engine() {
    std::random_device device;
    std::uint64_t seed = (static_cast<std::uint64_t>(device()) << 32) ^ device();
    return std::mt19937_64(seed);
}

// message_start always reports zero usage; the real counts are sent only in the message_delta that
// finish builds.
Json usage_zero() {
    Json usage = Json::object();
    usage["input_tokens"] = 0;
    usage["output_tokens"] = 0;
    usage["cache_creation_input_tokens"] = 0;
    usage["cache_read_input_tokens"] = 0;
    return usage;
}

// The helpers below pass empty thinking, text or tool_use blocks, whose contents then arrive as
// deltas at the same index.
std::string block_start(std::int32_t index, Json content_block) {
    Json data = Json::object();
    data["type"] = "content_block_start";
    data["index"] = index;
    data["content_block"] = std::move(content_block);
    return sse_event_text("content_block_start", data);
}

std::string thinking_start(std::int32_t index) {
    Json block = Json::object();
    block["type"] = "thinking";
    block["thinking"] = "";
    return block_start(index, std::move(block));
}

std::string text_start(std::int32_t index) {
    Json block = Json::object();
    block["type"] = "text";
    block["text"] = "";
    return block_start(index, std::move(block));
}

std::string tool_start(std::int32_t index, const std::string& id, const std::string& name) {
    Json block = Json::object();
    block["type"] = "tool_use";
    block["id"] = id;
    block["name"] = name;
    // The input starts empty; the arguments follow as input_json_delta fragments.
    block["input"] = Json::object();
    return block_start(index, std::move(block));
}

std::string block_delta(std::int32_t index, const char* delta_type, const char* field,
                        const std::string& value) {
    Json delta = Json::object();
    delta["type"] = delta_type;
    delta[field] = value;
    Json data = Json::object();
    data["type"] = "content_block_delta";
    data["index"] = index;
    data["delta"] = std::move(delta);
    return sse_event_text("content_block_delta", data);
}

std::string block_stop(std::int32_t index) {
    Json data = Json::object();
    data["type"] = "content_block_stop";
    data["index"] = index;
    return sse_event_text("content_block_stop", data);
}

enum class SalvageMode { off, strict, lenient };

// Read on every call, and only the first character counts: "1", "true" or "yes" give strict; "2",
// "all" or "lenient" give lenient; anything else, including an empty value, gives off.
SalvageMode salvage_mode() {
    const char* value = std::getenv("VESKO_SALVAGE_TEXT_TOOLCALLS");
    if (value == nullptr) return SalvageMode::off;
    switch (value[0]) {
        case '2': case 'A': case 'a': case 'L': case 'l': return SalvageMode::lenient;
        case '1': case 'T': case 't': case 'Y': case 'y': return SalvageMode::strict;
        default: return SalvageMode::off;
    }
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// Requires room for both markers so they cannot overlap; e.g. "```" alone is not a fenced block.
bool wrapped_in(std::string_view s, std::string_view open, std::string_view close) {
    return s.size() >= open.size() + close.size() && s.substr(0, open.size()) == open &&
           s.substr(s.size() - close.size()) == close;
}

// The balanced JSON-like object that starts at the "{" at `p`, or nothing when
// the text ends before the braces balance. Adds the bytes it read to `scanned`.
std::optional<std::string_view> balanced_object(std::string_view text, std::size_t p,
                                                std::size_t& scanned) {
    // Only braces are counted. Inside strings a backslash skips the next byte, so a "}" in a
    // quoted value or after an escaped quote does not end the object.
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = p; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '{') {
            ++depth;
        } else if (c == '}') {
            if (--depth == 0) {
                scanned += i - p + 1;
                return text.substr(p, i - p + 1);
            }
        }
    }
    // An unbalanced object has read to the end of the text, and all of it is charged.
    scanned += text.size() - p;
    return std::nullopt;
}

// The deepest nesting of brackets and braces outside strings.
int nesting_depth(std::string_view text) {
    // Depth may dip below zero on stray closers; only the maximum matters.
    int depth = 0, deepest = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') in_string = true;
        else if (c == '{' || c == '[') deepest = std::max(deepest, ++depth);
        else if (c == '}' || c == ']') --depth;
    }
    return deepest;
}

}  // namespace

// Each thread seeds its own engine on first use, so ids are drawn without locking. Ids are "msg_"
// followed by 24 lowercase hex digits.
std::string new_message_id() {
    thread_local std::mt19937_64 engine = seeded_engine();
    return "msg_" + random_hex24(engine);
}

std::string new_call_id() {
    thread_local std::mt19937_64 engine = seeded_engine();
    return "call_" + random_hex24(engine);
}

// One SSE event: an event line, a data line of compact JSON and the blank line that ends it.
std::string sse_event_text(std::string_view name, const nlohmann::ordered_json& data) {
    std::string out = "event: ";
    out.append(name);
    out += "\ndata: ";
    out += dump_compact(data);
    out += "\n\n";
    return out;
}

std::unique_ptr<StreamTranslator> StreamTranslator::create(std::string model) {
    return std::unique_ptr<StreamTranslator>(new StreamTranslator(std::move(model)));
}

void StreamTranslator::reset(std::unique_ptr<StreamTranslator>& owner) noexcept { owner.reset(); }

// The id is drawn once, so every event of one stream carries the same message id.
StreamTranslator::StreamTranslator(std::string model)
    : message_id_(new_message_id()), model_(std::move(model)) {}

// Events are returned only when the whole chunk translates; on an exception, the events already
// built for it are discarded.
Expected<std::vector<std::string>, RequestError> StreamTranslator::translate_chunk(
    std::string_view chunk) {
    Json parsed;
    try {
        if (text::is_valid_utf8(chunk)) {
            parsed = Json::parse(chunk);
        } else {
            parsed = Json::parse(text::sanitize_utf8(chunk).text);
        }
    } catch (const Json::parse_error&) {
        return unexpected(RequestError::invalid_json);
    } catch (...) {
        return unexpected(RequestError::parse_failed);
    }
    if (!parsed.is_object()) return unexpected(RequestError::invalid_json);
    std::vector<std::string> out;
    try {
        translate_object(parsed, out);
    } catch (...) {
        return unexpected(RequestError::translation_failed);
    }
    return out;
}

// A later reasoning delta opens a new thinking block with a new index.
void StreamTranslator::close_thinking(std::vector<std::string>& out) {
    if (!thinking_open_) return;
    out.push_back(block_stop(thinking_index_));
    thinking_open_ = false;
}

void StreamTranslator::close_text(std::vector<std::string>& out) {
    if (!text_open_) return;
    out.push_back(block_stop(text_index_));
    text_open_ = false;
}

void StreamTranslator::translate_object(const Json& chunk, std::vector<std::string>& out) {
    // Sent with the first object chunk, so it precedes every block event.
    if (!started_) {
        started_ = true;
        Json message = Json::object();
        message["id"] = message_id_;
        message["type"] = "message";
        message["role"] = "assistant";
        message["model"] = model_;
        message["content"] = Json::array();
        message["stop_reason"] = nullptr;
        message["stop_sequence"] = nullptr;
        message["usage"] = usage_zero();
        Json data = Json::object();
        data["type"] = "message_start";
        data["message"] = std::move(message);
        out.push_back(sse_event_text("message_start", data));
    }

    const Json& usage = json_member(chunk, "usage");
    // Each usage object replaces the prompt and completion counts, and a missing count becomes 0.
    // The cached count keeps its last value unless this object supplies one, with
    // prompt_tokens_details.cached_tokens taking precedence over prompt_cache_hit_tokens.
    if (usage.is_object()) {
        const Json& prompt = json_member(usage, "prompt_tokens");
        const Json& completion = json_member(usage, "completion_tokens");
        prompt_tokens_ = prompt.is_number() ? number_as_int64(prompt) : 0;
        completion_tokens_ = completion.is_number() ? number_as_int64(completion) : 0;
        const Json& cached = json_member(json_member(usage, "prompt_tokens_details"), "cached_tokens");
        const Json& cache_hit = json_member(usage, "prompt_cache_hit_tokens");
        if (cached.is_number()) {
            cached_tokens_ = number_as_int64(cached);
        } else if (cache_hit.is_number()) {
            cached_tokens_ = number_as_int64(cache_hit);
        }
        const Json& cost = json_member(usage, "cost");
        if (cost.is_number()) {
            double c = cost.get<double>();
            // A NaN, infinite or negative cost is ignored, and any earlier cost stays.
            if (std::isfinite(c) && c >= 0.0) {
                cost_usd_ = c;
                has_cost_ = true;
            }
        }
        usage_seen_ = true;
    }

    const Json& choices = json_member(chunk, "choices");
    // Only the first choice is read; chunks without one, such as a usage-only chunk, stop here.
    if (!choices.is_array() || choices.empty() || !choices[0].is_object()) return;
    const Json& choice = choices[0];
    const Json& delta = json_member(choice, "delta");

    const Json& reasoning = json_member(delta, "reasoning_content");
    if (reasoning.is_string() && !reasoning.get_ref<const std::string&>().empty()) {
        if (!thinking_open_) {
            // A text block still open would otherwise be addressed by an index
            // that no longer belongs to the latest block.
            close_text(out);
            thinking_index_ = next_index_++;
            thinking_open_ = true;
            thinking_seen_ = true;
            out.push_back(thinking_start(thinking_index_));
        }
        out.push_back(block_delta(thinking_index_, "thinking_delta", "thinking",
                                  reasoning.get_ref<const std::string&>()));
    }

    const Json& content = json_member(delta, "content");
    if (content.is_string() && !content.get_ref<const std::string&>().empty()) {
        const auto& piece = content.get_ref<const std::string&>();
        // All text is kept so finish can look for a tool call written as text.
        text_ += piece;
        // Thinking and text are never open together, and each reopening takes a fresh index:
        // reasoning, text, reasoning give blocks 0, 1 and 2.
        close_thinking(out);
        if (!text_open_) {
            text_index_ = next_index_++;
            text_open_ = true;
            text_seen_ = true;
            out.push_back(text_start(text_index_));
        }
        out.push_back(block_delta(text_index_, "text_delta", "text", piece));
    }

    const Json& tool_calls = json_member(delta, "tool_calls");
    if (tool_calls.is_array()) {
        for (const Json& call : tool_calls) {
            if (!call.is_object()) continue;
            const Json& index = json_member(call, "index");
            if (!index.is_number()) continue;
            // Calls are keyed by the chunk's index field, not by array position. The first
            // sighting of k opens a tool_use block, and later fragments with the same k append
            // argument text to it. Tool blocks stay open until finish.
            const std::int32_t k = number_as_int32(index);
            const Json& function = json_member(call, "function");
            auto found = tool_blocks_.find(k);
            if (found == tool_blocks_.end()) {
                close_thinking(out);
                close_text(out);
                const std::int32_t b = next_index_++;
                found = tool_blocks_.emplace(k, b).first;
                tool_order_.push_back(k);
                const Json& id = json_member(call, "id");
                // Without a string id, the block gets "call_" plus the index, e.g. "call_0".
                std::string call_id = id.is_string() ? id.get<std::string>() : "call_" + std::to_string(k);
                std::string name = string_or_empty(json_member(function, "name"));
                out.push_back(tool_start(b, call_id, name));
            }
            const Json& arguments = json_member(function, "arguments");
            if (arguments.is_string() && !arguments.get_ref<const std::string&>().empty()) {
                out.push_back(block_delta(found->second, "input_json_delta", "partial_json",
                                          arguments.get_ref<const std::string&>()));
            }
        }
    }

    const Json& finish_reason = json_member(choice, "finish_reason");
    // The latest string finish_reason wins; a null leaves the earlier one.
    if (finish_reason.is_string()) finish_reason_ = finish_reason.get<std::string>();
}

// The order of checks matters. "length" gives max_tokens even when tools were called. Any tool
// block or salvaged call then gives tool_use, e.g. "stop" with one tool block. "content_filter"
// gives refusal, and everything else, including no reason, gives end_turn.
std::string StreamTranslator::stop_reason(bool salvaged) const {
    if (finish_reason_ == "length") return "max_tokens";
    if (salvaged || !tool_blocks_.empty()) return "tool_use";
    if (finish_reason_ == "tool_calls" || finish_reason_ == "function_call") return "tool_use";
    if (finish_reason_ == "content_filter") return "refusal";
    return "end_turn";
}

std::vector<std::string> StreamTranslator::finish() {
    std::vector<std::string> out;
    // A second call returns no events.
    if (finished_) return out;
    finished_ = true;
    try {
        close_thinking(out);
        close_text(out);
        for (std::int32_t k : tool_order_) out.push_back(block_stop(tool_blocks_[k]));
        tool_order_.clear();

        bool salvaged = false;
        // Salvage is tried only when the stream made no real tool calls. Strict mode accepts only
        // text that is wholly a tool call; lenient mode also searches inside longer text.
        if (tool_blocks_.empty()) {
            SalvageMode mode = salvage_mode();
            std::optional<SalvagedCall> call;
            if (mode != SalvageMode::off) call = salvage_wrapped_tool_call(text_);
            if (!call && mode == SalvageMode::lenient) call = salvage_embedded_tool_call(text_);
            if (call) {
                const std::int32_t b = next_index_++;
                // Sent as one complete block, with a freshly drawn call id and the whole arguments
                // in a single delta.
                out.push_back(tool_start(b, new_call_id(), call->name));
                out.push_back(block_delta(b, "input_json_delta", "partial_json", call->arguments));
                out.push_back(block_stop(b));
                salvaged = true;
            }
        }

        // A stream that produced no block of any kind still gets one empty text block at index 0.
        if (!text_seen_ && tool_blocks_.empty() && !salvaged && !thinking_seen_) {
            out.push_back(text_start(0));
            out.push_back(block_stop(0));
        }

        Json delta = Json::object();
        delta["stop_reason"] = stop_reason(salvaged);
        delta["stop_sequence"] = nullptr;
        Json usage = Json::object();
        // Without any usage object, input and output are 0; the cost key appears only when a valid
        // cost was seen.
        usage["input_tokens"] = usage_seen_ ? prompt_tokens_ : 0;
        usage["output_tokens"] = usage_seen_ ? completion_tokens_ : 0;
        usage["cache_read_input_tokens"] = cached_tokens_;
        if (has_cost_) usage["vesko_cost_usd"] = cost_usd_;
        Json data = Json::object();
        data["type"] = "message_delta";
        data["delta"] = std::move(delta);
        data["usage"] = std::move(usage);
        out.push_back(sse_event_text("message_delta", data));

        Json stop = Json::object();
        stop["type"] = "message_stop";
        out.push_back(sse_event_text("message_stop", stop));
    } catch (...) {
        // Only allocation can fail here; the caller sees the stream end.
    }
    return out;
}

// Accepts only text that, once trimmed, is one JSON object with a non-empty string "name".
// Arguments come from "arguments", else "parameters": a string is taken verbatim, any other
// non-null value is serialised, and neither gives "{}". E.g.
// {"name":"read","parameters":{"path":"a"}} yields {"path":"a"}.
std::optional<SalvagedCall> parse_tool_call_json(std::string_view text) {
    std::string_view s = trim(text);
    if (s.size() < 2 || s.front() != '{' || s.back() != '}') return std::nullopt;
    // The cheap scan runs first, so deeply nested text is rejected before the parser recurses.
    if (nesting_depth(s) > kMaxSalvageDepth) return std::nullopt;
    try {
        // With exceptions off, bad JSON yields a discarded value, which fails the object check.
        Json parsed = Json::parse(s, nullptr, /*allow_exceptions=*/false);
        if (!parsed.is_object()) return std::nullopt;
        const Json& name = json_member(parsed, "name");
        if (!name.is_string() || name.get_ref<const std::string&>().empty()) return std::nullopt;
        SalvagedCall call;
        call.name = name.get<std::string>();
        call.arguments = "{}";
        for (const char* key : {"arguments", "parameters"}) {
            const Json& value = json_member(parsed, key);
            if (value.is_null()) continue;
            call.arguments = value.is_string() ? value.get<std::string>() : dump_compact(value);
            break;
        }
        return call;
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<SalvagedCall> salvage_wrapped_tool_call(std::string_view text) {
    std::string_view s = trim(text);
    // Peels up to three wrapper layers, outermost first, e.g. a fenced block holding
    // <tool_call>{...}</tool_call>; the offsets are the markers' lengths.
    for (int pass = 0; pass < 3; ++pass) {
        if (wrapped_in(s, "<tool_call>", "</tool_call>")) {
            s = s.substr(11, s.size() - 11 - 12);
        } else if (wrapped_in(s, "<tools>", "</tools>")) {
            s = s.substr(7, s.size() - 7 - 8);
        } else if (s.size() >= 6 && wrapped_in(s, "```", "```")) {
            // The fence's first line, such as a language tag, is dropped with the fence. A fence
            // without a newline stops the peeling, and the text then fails to parse.
            std::size_t lf = s.find('\n');
            if (lf == std::string_view::npos) break;
            std::size_t begin = lf + 1, end = s.size() - 3;
            s = begin <= end ? s.substr(begin, end - begin) : std::string_view();
        } else {
            break;
        }
        s = trim(s);
    }
    return parse_tool_call_json(s);
}

// Tries an object after a <tool_call> marker, then after a <tools> marker, then each "{" in order,
// returning the first object that parses as a call. scanned tallies the bytes read and searched
// and is reported on every return.
std::optional<SalvagedCall> salvage_embedded_tool_call(std::string_view text,
                                                       std::size_t* scanned_bytes) {
    // Every "{" starts a scan of its own, which may read to the end of the
    // text: unbounded, many braces (escaped JSON fragments) would make the
    // search quadratic. The budget keeps it linear in the text's length.
    const std::size_t budget = kSalvageScanFactor * text.size() + kSalvageScanSlack;
    std::size_t scanned = 0;
    auto report = [&](std::optional<SalvagedCall> call) {
        if (scanned_bytes != nullptr) *scanned_bytes = scanned;
        return call;
    };
    for (std::string_view marker : {std::string_view("<tool_call>"), std::string_view("<tools>")}) {
        std::size_t at = text.find(marker);
        // Finding the marker is charged up to its end, or the whole text when it is absent.
        scanned += at == std::string_view::npos ? text.size() : at + marker.size();
        if (at == std::string_view::npos) continue;
        std::size_t brace = text.find('{', at);
        if (brace == std::string_view::npos) continue;
        if (auto object = balanced_object(text, brace, scanned)) {
            scanned += object->size();
            if (auto call = parse_tool_call_json(*object)) return report(call);
        }
    }
    for (std::size_t start = text.find('{'); start != std::string_view::npos;
         start = text.find('{', start + 1)) {
        // Only this brace-by-brace search checks the budget; going over it ends the search with no
        // call.
        if (scanned > budget) return report(std::nullopt);
        auto object = balanced_object(text, start, scanned);
        // An unbalanced object ends the search, because its scan already reached the end of the
        // text.
        if (!object) return report(std::nullopt);
        scanned += object->size();  // the search for "name"
        // Objects without a quoted "name" key are skipped without parsing.
        if (object->find("\"name\"") != std::string_view::npos) {
            scanned += object->size();  // the parse
            if (auto call = parse_tool_call_json(*object)) return report(call);
        }
    }
    return report(std::nullopt);
}

}  // namespace vesko::providers::openai

// Translation of an OpenAI-compatible chat-completion stream into the
// Messages event stream that the turn engine folds.
//
// The provider stream adapter owns one StreamTranslator per reply. It feeds
// every chunk's JSON text (not empty, not "[DONE]", not an error chunk) to
// translate_chunk and calls finish at "[DONE]" or at the end of the stream,
// whichever comes first (finish runs its closing steps once; later calls
// return nothing). Every returned text is one Server-Sent Event:
// "event: <name>\ndata: <compact JSON>\n\n", JSON members in the documented
// order, UTF-8 written as is, invalid UTF-8 replaced by U+FFFD.
//
// Blocks: thinking, text and tool-use blocks share one index counter in the
// order they start. A thinking block closes when answer text or a new tool
// call arrives; a text block closes when reasoning or a new tool call
// arrives; tool blocks stay open until finish. Tool-call argument fragments
// are passed on one for one; a call's fragments find its block by the
// stream's "index" of the call.
//
// Stop reason: "tool_use" whenever a tool-use block was written (through the
// tool-call channel or salvaged from text) unless the finish reason is
// "length" — many servers end tool calls with finish_reason "stop", and the
// turn engine runs tools only on "tool_use". Otherwise "length" gives
// "max_tokens", "content_filter" "refusal", "tool_calls"/"function_call"
// "tool_use", anything else "end_turn".
//
// Salvage: when the reply used no tool call but its answer text is a tool
// call written as JSON, VESKO_SALVAGE_TEXT_TOOLCALLS (read at each finish)
// turns it into a tool-use block: first character "1", "t", "y" (any case)
// strict (the whole text, optionally wrapped in <tool_call>, <tools> or a
// code fence), "2", "a", "l" lenient (also a call embedded in prose).
//
// No I/O, no lock: one translator is used by one coroutine at a time. Never
// throws; chunk failures come back as RequestError values and leave the
// translator usable for the next chunk.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "model_access/openai_request.hpp"
#include "base/expected.hpp"

namespace vesko::providers::openai {

// A tool call recovered from plain answer text.
struct SalvagedCall {
    std::string name;       // never empty
    std::string arguments;  // the input JSON text
};

class StreamTranslator {
public:
    static std::unique_ptr<StreamTranslator> create(std::string model);
    // Destroys the translator `owner` holds (no-op when it is empty).
    static void reset(std::unique_ptr<StreamTranslator>& owner) noexcept;

    // The events made from one chunk (possibly none). invalid_json when the
    // text is not a JSON object, parse_failed when parsing fails otherwise,
    // translation_failed when translating it throws; on an error the chunk's
    // events are dropped but state changes made before the failure remain.
    // Chunk text holding invalid UTF-8 is repaired before parsing.
    Expected<std::vector<std::string>, RequestError> translate_chunk(std::string_view chunk);

    // The closing events; the first call only, later calls return nothing.
    std::vector<std::string> finish();

    const std::string& message_id() const { return message_id_; }
    const std::string& model() const { return model_; }
    bool finished() const { return finished_; }
    // The last finish reason a chunk named; empty while none has.
    const std::string& finish_reason() const { return finish_reason_; }

private:
    explicit StreamTranslator(std::string model);

    void translate_object(const nlohmann::ordered_json& chunk, std::vector<std::string>& out);
    void close_thinking(std::vector<std::string>& out);
    void close_text(std::vector<std::string>& out);
    std::string stop_reason(bool salvaged) const;

    std::string message_id_;
    std::string model_;
    bool started_ = false;
    bool text_open_ = false;
    bool text_seen_ = false;
    bool finished_ = false;
    std::int32_t next_index_ = 0;
    bool thinking_open_ = false;
    bool thinking_seen_ = false;
    std::int32_t thinking_index_ = -1;
    std::int32_t text_index_ = -1;                  // index of the open text block
    std::map<std::int32_t, std::int32_t> tool_blocks_;  // stream index -> block index
    std::vector<std::int32_t> tool_order_;          // stream indices, first appearance order
    std::string finish_reason_;
    std::int64_t prompt_tokens_ = 0;
    std::int64_t completion_tokens_ = 0;
    bool usage_seen_ = false;
    std::int64_t cached_tokens_ = 0;
    double cost_usd_ = 0.0;
    bool has_cost_ = false;
    std::string text_;  // all answer text, the input of salvage
};

// "msg_" / "call_" followed by 24 lower-case hex digits from a per-thread
// MT19937-64 (one engine for each kind), seeded from the random device.
std::string new_message_id();
std::string new_call_id();

// "event: " + name + "\ndata: " + compact JSON + "\n\n".
std::string sse_event_text(std::string_view name, const nlohmann::ordered_json& data);

// Strict salvage: the whole text (trimmed, optionally unwrapped from up to
// three layers of <tool_call>, <tools> or a code fence) is one call object.
std::optional<SalvagedCall> salvage_wrapped_tool_call(std::string_view text);
// Lenient salvage: the first balanced call object after a <tool_call> or
// <tools> marker, else the first balanced object anywhere that names a call.
// The search is linear: once it has read kSalvageScanFactor times the text's
// length (plus kSalvageScanSlack bytes), however many "{" the text holds, it
// starts no further scan and finds nothing; one scan already begun may add
// at most three more lengths. `scanned_bytes`, when given, receives the bytes
// it read.
inline constexpr std::size_t kSalvageScanFactor = 4;
inline constexpr std::size_t kSalvageScanSlack = 65536;
std::optional<SalvagedCall> salvage_embedded_tool_call(std::string_view text,
                                                       std::size_t* scanned_bytes = nullptr);
// One JSON object text with a non-empty string "name" and optional
// "arguments" or "parameters" (a string as is, anything else as compact JSON).
std::optional<SalvagedCall> parse_tool_call_json(std::string_view text);

}  // namespace vesko::providers::openai

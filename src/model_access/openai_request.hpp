// Translation of a Messages request body into an OpenAI-compatible
// chat-completions request body, for the "openai-chat", "openai" and
// "local-llm" transports. The provider routing calls build_chat_request once
// per model request and sends the result to /v1/chat/completions; when the
// translation fails the request is not sent.
//
// A pure function of its input: no I/O, no global state, no logging, never
// throws (every failure is a RequestError value). The output keeps its keys in
// insertion order ("model", "max_tokens", "messages", "tools", "tool_choice",
// "temperature", "top_p", "stop", "stream", "stream_options"), is compact,
// writes non-ASCII characters as UTF-8 and never holds invalid UTF-8.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/expected.hpp"

namespace vesko::providers::openai {

// The failure kinds of the request translation and of the stream translation
// (openai_stream.hpp).
enum class RequestError : std::uint8_t {
    empty_input = 1,         // the input text is empty
    invalid_json = 2,        // not JSON, or the top level is not an object
    translation_failed = 3,  // the body could not be built (e.g. "max_tokens" not a number)
    parse_failed = 4,        // the parser failed for a reason other than bad JSON
};

// "empty_input", "invalid_json", "translation_failed", "parse_failed"; "unknown" otherwise.
const char* request_error_name(RequestError e) noexcept;

// Messages request JSON text -> chat-completions request JSON text.
//
// Input text holding invalid UTF-8 is repaired (U+FFFD) before parsing, so one
// bad byte in a tool output never fails the whole request. A tool_result with
// "is_error" true reaches the model with its text prefixed "Error: " (unless
// it already begins with "error"), since chat-completions tool messages have
// no error flag. A document block in a user message becomes a text part with
// the same notice that documents inside tool results get.
Expected<std::string, RequestError> build_chat_request(std::string_view messages_request);

// The output-token cap by model family: 4096 for a requested count of 0 or
// less; otherwise the requested count lowered to the cap of the first
// matching (case-insensitive) model-name prefix; "claude" has no cap;
// unknown models are capped at 4096.
std::int64_t cap_max_tokens(std::int64_t requested, std::string_view model);

// The fixed notices that replace images and documents inside tool results.
inline constexpr std::string_view kImageOmittedNotice =
    "[image omitted: this version does not pass image contents to the model over an "
    "OpenAI-compatible endpoint; tell the user the image could not be viewed]";
inline constexpr std::string_view kDocumentOmittedNotice =
    "[document omitted: this version does not pass PDF contents to the model over an "
    "OpenAI-compatible endpoint; tell the user the PDF could not be viewed]";

}  // namespace vesko::providers::openai

// The streamed call both provider models share: send the request through the
// client's send_streaming_async, feed every piece to one SSE parser whose
// events the provider decodes into chunks, fold each chunk into the
// accumulator, fire on_llm_new_token for text and await on_chunk, and end with
// on_llm_end on the final reply, or on_llm_error and the rethrown failure. A
// body that held no event at all fails the call.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "corvane/chat_model.hpp"
#include "corvane/http/http.hpp"

namespace corvane::detail {

// Decodes one SSE event into at most one chunk; may throw to end the call.
using EventDecoder = std::function<std::optional<AIMessageChunk>(const http::SseEvent&)>;

// Called once the body has ended without a failure; may throw to fail the call
// (a provider whose stream shows that it was cut short).
using StreamEnd = std::function<void()>;

// `model_name` begins the error text of a reply that carried no event at all.
Awaitable<void> run_chat_stream(std::string model_name, http::HttpClientPtr client, http::HttpRequest request,
                                EventDecoder decode, BaseChatModel::ChunkHandler on_chunk, CallbackManager callbacks,
                                std::string run_id, StreamEnd at_end = {});

// Per-call settings in RunnableConfig::configurable: a number at `key`
// (integer, unsigned or floating), else `fallback`.
std::optional<double> config_number(const RunnableConfig& config, const char* key, std::optional<double> fallback);
// A signed or unsigned integer at `key`, cut to 32 bits.
std::optional<std::int32_t> config_int(const RunnableConfig& config, const char* key);
std::optional<std::string> config_string(const RunnableConfig& config, const char* key);
// The string elements of an array at `key`; absent when the key holds no array.
std::optional<std::vector<std::string>> config_strings(const RunnableConfig& config, const char* key);

// Compact JSON text of a request body; invalid UTF-8 in outside text is
// repaired instead of failing the call.
std::string dump_body(const json& body);

}  // namespace corvane::detail

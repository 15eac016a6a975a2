// Decoding of one-shot chat-completions replies: a JSON answer, an answer in
// the streamed form (SSE text although no stream was asked for), or a JSON
// answer whose text is not valid UTF-8 (repaired and parsed again). A body
// that is neither raises CorvaneException quoting its start.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "corvane/http/http.hpp"
#include "corvane/messages.hpp"

namespace corvane::detail {

// Status above 399: HttpError with the status and body.
std::shared_ptr<BaseMessage> finalise_openai_response(http::HttpResponse&& response);
std::shared_ptr<AIMessage> parse_openai_response(const json& reply);
// Folds one SSE event of a one-shot reply into the accumulator. With `ids`,
// a tool-call fragment that carries only its "index" (as every delta after a
// call's first one does) takes the id its index was given earlier.
void apply_openai_sse_event(AIMessageChunk* accumulator, const http::SseEvent& event,
                            std::map<std::int32_t, std::string>* ids = nullptr);

}  // namespace corvane::detail

// A chat model of the in-house framework pointed at the scripted model
// server, over either provider protocol (Anthropic Messages or OpenAI chat
// completions), for the framework tests that run the same case over both.
#pragma once

#include <memory>

#include "corvane/chat_anthropic.hpp"
#include "corvane/chat_openai.hpp"
#include "model_server.hpp"

namespace vesko::testing {

enum class Protocol { anthropic, openai };

inline corvane::ChatModelPtr scripted_chat_model(Protocol protocol, const ScriptedModelServer& server) {
    if (protocol == Protocol::anthropic) {
        corvane::ChatAnthropicConfig c;
        c.api_key = "test-key";
        c.model = "scripted-model";
        c.base_url = server.base_url();
        return std::make_shared<corvane::ChatAnthropic>(c);
    }
    corvane::ChatOpenAIConfig c;
    c.api_key = "test-key";
    c.model = "scripted-model";
    c.base_url = server.base_url() + "/v1";
    return std::make_shared<corvane::ChatOpenAI>(c);
}

}  // namespace vesko::testing

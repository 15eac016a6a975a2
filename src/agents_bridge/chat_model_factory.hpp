// The default chat-model factory of a host turn: the configured provider
// mapped onto one of the framework's two protocol models, ChatOpenAI for the
// OpenAI-compatible transports and ChatAnthropic for the Anthropic one, with
// the connection settings copied into the model's options.
#pragma once

#include <memory>

#include "agents_bridge/host_turn.hpp"

namespace vesko::agents_bridge {

// Empty (with a warning record "agent.chat_model.rejected") for an empty model
// name ("reason=empty_model"), a provider the transport table does not know
// ("reason=unknown_provider") or one of another protocol, such as bedrock or
// vertex ("reason=unsupported_provider"). A model whose constructor refuses
// the configuration (an empty API key) raises its invalid-argument error.
std::shared_ptr<corvane::BaseChatModel> make_chat_model(const ChatModelConfig& config);

}  // namespace vesko::agents_bridge

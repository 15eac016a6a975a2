/*
 * Maps a host turn's connection settings onto a framework chat model. An empty model name or a
 * provider the transport table does not know is refused first. OpenAI-compatible providers get
 * ChatOpenAI, and any other provider reaches ChatAnthropic only when it is empty or
 * Anthropic-native.
 */
#include "agents_bridge/chat_model_factory.hpp"

#include "corvane/chat_anthropic.hpp"
#include "corvane/chat_openai.hpp"
#include "diagnostics/trace.hpp"
#include "model_access/transport.hpp"

namespace vesko::agents_bridge {
namespace {

// Every refusal goes through here, so each one is traced at level 3 and returns null.
std::shared_ptr<corvane::BaseChatModel> refuse(std::string_view reason) {
    if (vesko::trace::enabled(3)) {
        vesko::trace::Tracer::instance().emit(3, "agent.chat_model.rejected", "reason=" + std::string(reason));
    }
    return nullptr;
}

}  // namespace

std::shared_ptr<corvane::BaseChatModel> make_chat_model(const ChatModelConfig& config) {
    namespace mt = vesko::model_transport;
    if (config.model.empty()) return refuse("empty_model");
    if (!config.provider.empty() && !mt::is_known(config.provider)) return refuse("unknown_provider");
    if (mt::is_openai_compatible(config.provider)) {
        corvane::ChatOpenAIConfig options;
        options.model = config.model;
        options.api_key = config.api_key;
        if (!config.base_url.empty()) options.base_url = config.base_url;
        // A max_tokens of 0 or less leaves ChatOpenAI's own default in place.
        if (config.max_tokens > 0) options.max_tokens = config.max_tokens;
        return std::make_shared<corvane::ChatOpenAI>(std::move(options), nullptr);
    }
    if (!config.provider.empty() && !mt::is_anthropic_native(config.provider)) return refuse("unsupported_provider");
    corvane::ChatAnthropicConfig options;
    options.model = config.model;
    options.api_key = config.api_key;
    if (!config.base_url.empty()) options.base_url = config.base_url;
    // ChatAnthropic always gets a limit: 0 or less becomes 1024.
    options.max_tokens = config.max_tokens >= 1 ? config.max_tokens : 1024;
    return std::make_shared<corvane::ChatAnthropic>(std::move(options), nullptr);
}

}  // namespace vesko::agents_bridge

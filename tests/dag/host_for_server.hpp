// A host turn spec whose model calls go through the turn engine to the
// scripted model server, as the plan and DAG run modes set it up.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "agents_bridge/host_turn.hpp"
#include "agents_bridge/query_chat_model.hpp"
#include "model_server.hpp"

namespace vesko::testing {

// Every call gets its own thread id, so no graph of the bridge's cache is
// shared between tests.
inline vesko::agents_bridge::HostTurnSpec host_for(const ScriptedModelServer& server, const std::string& thread) {
    static int counter = 0;
    vesko::agents_bridge::HostTurnSpec spec;
    spec.model_config.provider = "anthropic";
    spec.model_config.model = "scripted-model";
    spec.model_config.api_key = "sk-test";
    spec.model_config.base_url = server.base_url();
    spec.model_config.max_attempts = 1;
    spec.thread_id = thread + "-" + std::to_string(++counter);
    vesko::agents_bridge::enable_native_query_model(spec);
    return spec;
}

// The text of the last user message of a recorded Anthropic request.
inline std::string last_user_text(const nlohmann::json& body) {
    std::string text;
    for (const auto& message : body.value("messages", nlohmann::json::array())) {
        if (message.value("role", "") != "user") continue;
        text.clear();
        const auto& content = message["content"];
        if (content.is_string()) {
            text = content.get<std::string>();
        } else if (content.is_array()) {
            for (const auto& block : content) {
                if (block.value("type", "") == "text") text += block.value("text", "");
            }
        }
    }
    return text;
}

inline std::string system_text(const nlohmann::json& body) {
    const auto it = body.find("system");
    if (it == body.end()) return {};
    if (it->is_string()) return it->get<std::string>();
    std::string text;
    for (const auto& block : *it) text += block.value("text", "");
    return text;
}

}  // namespace vesko::testing

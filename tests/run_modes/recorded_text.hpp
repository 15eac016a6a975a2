// Text the end-to-end tests read out of the requests the scripted model
// server recorded.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "model_server.hpp"

namespace vesko::testing {

// The text of the first user message of a recorded request.
inline std::string first_user_text(const RecordedRequest& r) {
    const auto body = r.json();
    for (const auto& m : body["messages"]) {
        if (m.value("role", "") != "user") continue;
        if (m["content"].is_string()) return m["content"];
        std::string out;
        for (const auto& b : m["content"]) out += b.value("text", "");
        return out;
    }
    return {};
}

// The text of the tool_result for `id` in the last message of a request body.
inline std::string tool_result_for(const nlohmann::json& body, const std::string& id) {
    for (const auto& block : body["messages"].back()["content"]) {
        if (block.value("type", "") != "tool_result" || block.value("tool_use_id", "") != id) continue;
        if (block["content"].is_string()) return block["content"];
        std::string text;
        for (const auto& part : block["content"]) text += part.value("text", "");
        return text;
    }
    return "<no result for " + id + ">";
}

}  // namespace vesko::testing

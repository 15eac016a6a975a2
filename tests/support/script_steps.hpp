// Replies of the scripted model server's scripts, each tied to the
// conversation whose first user message holds `conversation`.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace vesko::testing {

// A reply that calls `tool` with `input` under the tool-use id `id`.
inline nlohmann::json tool_use_step(const std::string& conversation, const std::string& tool,
                                    const nlohmann::json& input, const std::string& id) {
    return nlohmann::json{
        {"conversation", conversation},
        {"content", nlohmann::json::array(
                        {nlohmann::json{{"type", "tool_use"}, {"id", id}, {"name", tool}, {"input", input}}})}};
}

// A reply, for any conversation, that calls `tool` with `input`.
inline nlohmann::json tool_step(const std::string& tool, const nlohmann::json& input) {
    return nlohmann::json{
        {"content", nlohmann::json::array({nlohmann::json{{"type", "tool_use"}, {"name", tool}, {"input", input}}})}};
}

// A reply of plain text.
inline nlohmann::json text_step(const std::string& conversation, const std::string& text) {
    return nlohmann::json{{"conversation", conversation}, {"text", text}};
}

}  // namespace vesko::testing

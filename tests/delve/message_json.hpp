// JSON pieces the deep-agent tests build messages from.
#pragma once

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace vesko::testing {

// A message of `type` ("human", "ai", ...) holding the text `content`.
inline nlohmann::json msg(const std::string& type, const std::string& content) {
    return nlohmann::json{{"type", type}, {"content", content}};
}

// A tool_use content block.
inline nlohmann::json tool_use(const std::string& id, const std::string& name, nlohmann::json input) {
    return nlohmann::json{{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", std::move(input)}};
}

}  // namespace vesko::testing

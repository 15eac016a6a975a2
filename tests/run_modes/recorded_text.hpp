// Text the end-to-end tests read out of the requests the scripted model
// server recorded.
#pragma once

#include <string>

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

}  // namespace vesko::testing

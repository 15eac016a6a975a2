// Helpers of the end-to-end session tests: options aimed at a scripted model
// server, bounded event collection, and the check that a stored conversation
// is one a provider accepts as the next request's history.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "model_server.hpp"
#include "query/session.hpp"

namespace vesko::query::test {

using Event = Session::Event;
using State = Session::State;

inline Session::Options options_for(const vesko::testing::ScriptedModelServer& server,
                                    const std::string& transport) {
    Session::Options o;
    o.api_key = "test-key";
    o.base_url = server.base_url();
    o.transport = transport;
    o.model = "scripted-model";
    o.max_retries = 0;
    o.first_byte_timeout_ms = 20000;
    o.idle_timeout_ms = 20000;
    return o;
}

// A tool schema offered to the model.
inline std::string tool_schema(const std::string& name) {
    return nlohmann::json{{"name", name},
                          {"description", "test tool " + name},
                          {"input_schema", {{"type", "object"}}}}
        .dump();
}

// Collects events until the run has ended and the queue is drained, for at
// most `limit`. Fails the test on time-out.
inline std::vector<Event> collect(Session& s, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::vector<Event> events;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto e = s.next_event(100);
        if (e) {
            events.push_back(std::move(*e));
            continue;
        }
        if (s.state() != State::running) {
            while (auto rest = s.next_event(0)) events.push_back(std::move(*rest));
            return events;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "session did not end within " << limit.count() << " ms";
            return events;
        }
    }
}

inline std::string joined_text(const std::vector<Event>& events, std::uint8_t kind) {
    std::string out;
    for (const Event& e : events) {
        if (e.kind == kind) out += e.text;
    }
    return out;
}

inline std::vector<Event> of_kind(const std::vector<Event>& events, std::uint8_t kind) {
    std::vector<Event> out;
    for (const Event& e : events) {
        if (e.kind == kind) out.push_back(e);
    }
    return out;
}

namespace detail {

inline std::set<std::string> block_ids(const nlohmann::json& message, const char* type, const char* key) {
    std::set<std::string> ids;
    const auto it = message.find("content");
    if (it == message.end() || !it->is_array()) return ids;
    for (const auto& b : *it) {
        if (b.is_object() && b.value("type", "") == type && b.contains(key) && b[key].is_string()) {
            ids.insert(b[key].get<std::string>());
        }
    }
    return ids;
}

}  // namespace detail

// True when `history_json` could be sent again as a request's messages:
// a JSON array of user/assistant messages, beginning with a user message,
// with no empty content, where every tool_use is answered by a tool_result
// in the user message right after it and every tool_result answers a
// tool_use of the assistant message right before it.
inline ::testing::AssertionResult history_acceptable(const std::string& history_json) {
    const nlohmann::json h = nlohmann::json::parse(history_json, nullptr, false);
    if (!h.is_array()) return ::testing::AssertionFailure() << "history is not a JSON array: " << history_json;
    if (h.empty()) return ::testing::AssertionFailure() << "history is empty";
    std::set<std::string> seen_uses;
    for (std::size_t i = 0; i < h.size(); ++i) {
        const auto& m = h[i];
        if (!m.is_object() || !m.contains("role") || !m.contains("content")) {
            return ::testing::AssertionFailure() << "message " << i << " malformed: " << m.dump();
        }
        const std::string role = m["role"].is_string() ? m["role"].get<std::string>() : "";
        if (role != "user" && role != "assistant") {
            return ::testing::AssertionFailure() << "message " << i << " has role " << m["role"].dump();
        }
        if (i == 0 && role != "user") return ::testing::AssertionFailure() << "history starts with " << role;
        const auto& c = m["content"];
        if (!c.is_string() && !(c.is_array() && !c.empty())) {
            return ::testing::AssertionFailure() << "message " << i << " has empty or bad content";
        }
        const auto uses = detail::block_ids(m, "tool_use", "id");
        const auto results = detail::block_ids(m, "tool_result", "tool_use_id");
        if (role == "assistant" && !results.empty()) {
            return ::testing::AssertionFailure() << "assistant message " << i << " holds tool_result";
        }
        if (role == "user" && !uses.empty()) {
            return ::testing::AssertionFailure() << "user message " << i << " holds tool_use";
        }
        for (const auto& id : uses) {
            if (!seen_uses.insert(id).second) {
                return ::testing::AssertionFailure() << "tool_use id " << id << " repeated";
            }
        }
        if (!uses.empty()) {
            if (i + 1 >= h.size()) {
                return ::testing::AssertionFailure() << "tool_use in the last message " << i << " has no result";
            }
            const auto answered = detail::block_ids(h[i + 1], "tool_result", "tool_use_id");
            for (const auto& id : uses) {
                if (answered.count(id) == 0) {
                    return ::testing::AssertionFailure() << "tool_use " << id << " of message " << i
                                                         << " has no tool_result in the next message";
                }
            }
        }
        if (!results.empty()) {
            const auto asked = i > 0 ? detail::block_ids(h[i - 1], "tool_use", "id") : std::set<std::string>{};
            for (const auto& id : results) {
                if (asked.count(id) == 0) {
                    return ::testing::AssertionFailure() << "tool_result " << id << " of message " << i
                                                         << " answers no tool_use of the message before";
                }
            }
        }
    }
    return ::testing::AssertionSuccess();
}

// A barrier for `n` parties with a bounded wait: true when all arrived.
class BoundedBarrier {
public:
    explicit BoundedBarrier(int n) : n_(n) {}
    bool arrive_and_wait(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(mutex_);
        ++arrived_;
        cv_.notify_all();
        return cv_.wait_for(lock, limit, [this] { return arrived_ >= n_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int n_;
    int arrived_ = 0;
};

}  // namespace vesko::query::test

// The two ends of the run loop: the content of the run's new user message
// (prompt text plus images), and the guard that stores the conversation as
// the session's history when the loop ends without storing it itself.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "query/session.hpp"

namespace vesko::query {

// Compact JSON text of the user message's content: a JSON string of `text`
// without images; else an array of an optional text block (when `text` is not
// empty) followed by one base64 image block per image, in order.
std::string build_user_content(std::string_view text, const std::vector<PromptImage>& images);

// Stores `conversation` as the session history on destruction, unless a
// history has been stored already. The stored conversation is one a provider
// accepts as the next request's history: trailing assistant messages are
// dropped, and so is any assistant message whose tool_use blocks are not all
// answered by the user message that follows it.
class HistoryKeeper {
public:
    HistoryKeeper(Session::Impl& impl, const nlohmann::json& conversation) noexcept
        : impl_(impl), conversation_(conversation) {}
    ~HistoryKeeper();
    HistoryKeeper(const HistoryKeeper&) = delete;
    HistoryKeeper& operator=(const HistoryKeeper&) = delete;

    // Stores the history now (the destructor then does nothing more).
    void store() noexcept;

private:
    Session::Impl& impl_;
    const nlohmann::json& conversation_;
};

// The compact text of `conversation` made safe to send again: trailing
// assistant messages removed, and every tool_use without a tool_result in the
// next message removed from its assistant message (a message left empty is
// dropped). Empty when nothing is left.
std::string storable_history(const nlohmann::json& conversation);

}  // namespace vesko::query

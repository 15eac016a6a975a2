#pragma once
// The small middleware of a deep agent: memory files as a prompt section,
// repair of unanswered tool calls at the start of a run, and the prompt-cache
// mark on the conversation's last system message.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "delve/backends/protocol.hpp"
#include "delve/middleware.hpp"

namespace delve::middleware {

struct MemoryMiddlewareOptions {
    std::shared_ptr<backends::BackendProtocol> backend;
    std::vector<std::string> sources;
};

// Reads the memory files once (the first time the prompt is built) into the
// section "## Persistent Memory (loaded from AGENTS.md sources)".
class MemoryMiddleware : public DeepAgentMiddleware {
public:
    explicit MemoryMiddleware(MemoryMiddlewareOptions options);
    std::string name() const override { return "MemoryMiddleware"; }
    std::optional<std::string> system_prompt_section() override;

private:
    std::shared_ptr<backends::BackendProtocol> backend_;
    std::vector<std::string> sources_;
    std::mutex mutex_;
    std::optional<std::string> cached_;
};

// Every tool call without a result gets a "was cancelled" tool message right
// after its assistant message; the update rewrites the whole list.
class PatchToolCallsMiddleware : public DeepAgentMiddleware {
public:
    std::string name() const override { return "PatchToolCallsMiddleware"; }
    json before_agent(const json& state, const Runtime& runtime) override;
};

// Puts {"type":"ephemeral"} under "cache_control" in the last block of the last
// system message. A system message without an id is marked in place through a
// whole-list rewrite, so no unmarked duplicate stays behind.
class AnthropicPromptCachingMiddleware : public DeepAgentMiddleware {
public:
    std::string name() const override { return "AnthropicPromptCachingMiddleware"; }
    json before_model(const json& state, const Runtime& runtime) override;
};

}  // namespace delve::middleware

// Callbacks: observers of model and tool runs. A run copies the handlers of
// its RunnableConfig into a CallbackManager, which calls each handler in turn
// and logs and swallows whatever a handler throws, so no observer ever breaks
// a run. Every event group of one model or tool call shares one run id from
// generate_run_id: a random version-4 UUID drawn from a per-thread ChaCha12
// generator seeded once from std::random_device.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "corvane/messages.hpp"

namespace corvane {

struct RunnableConfig;

// Every operation has an empty default body; a handler overrides what it observes.
class BaseCallbackHandler {
public:
    virtual ~BaseCallbackHandler() = default;
    virtual void on_chat_model_start(const json& serialized, const MessageList& messages, const std::string& run_id) {}
    virtual void on_llm_start(const json& serialized, const std::vector<std::string>& prompts,
                              const std::string& run_id) {}
    virtual void on_llm_new_token(const std::string& token, const std::string& run_id) {}
    virtual void on_llm_end(const MessagePtr& reply, const std::string& run_id) {}
    virtual void on_chain_start(const json& serialized, const json& inputs, const std::string& run_id) {}
    virtual void on_llm_error(const std::exception_ptr& error, const std::string& run_id) {}
    virtual void on_chain_end(const json& outputs, const std::string& run_id) {}
    virtual void on_tool_start(const std::string& tool_name, const json& input, const std::string& run_id) {}
    virtual void on_tool_end(const json& output, const std::string& run_id) {}
    virtual void on_tool_error(const std::exception_ptr& error, const std::string& run_id) {}
    virtual void on_chain_error(const std::exception_ptr& error, const std::string& run_id) {}
    virtual void on_text(const std::string& text, const std::string& run_id) {}
    virtual void on_retry(const std::string& run_id) {}
    virtual void on_agent_action(const json& action, const std::string& run_id) {}
    virtual void on_agent_finish(const json& finish, const std::string& run_id) {}
    virtual void on_retriever_start(const json& serialized, const std::string& query, const std::string& run_id) {}
    virtual void on_retriever_end(const json& documents, const std::string& run_id) {}
    virtual void on_retriever_error(const std::exception_ptr& error, const std::string& run_id) {}
    virtual void on_custom_event(const std::string& name, const json& data, const std::string& run_id) {}
    virtual void on_stream_event(const json& event, const std::string& run_id) {}
};

using CallbackList = std::vector<std::shared_ptr<BaseCallbackHandler>>;

// Dispatches to a private copy of a run's handler list; never throws.
class CallbackManager {
public:
    CallbackManager() = default;
    explicit CallbackManager(CallbackList handlers) : handlers_(std::move(handlers)) {}
    static CallbackManager from_config(const RunnableConfig& config);

    void on_chat_model_start(const json& serialized, const MessageList& messages, const std::string& run_id) const;
    void on_llm_new_token(const std::string& token, const std::string& run_id) const;
    void on_llm_end(const MessagePtr& reply, const std::string& run_id) const;
    void on_llm_error(const std::exception_ptr& error, const std::string& run_id) const;
    void on_tool_start(const std::string& tool_name, const json& input, const std::string& run_id) const;
    void on_tool_end(const json& output, const std::string& run_id) const;
    void on_tool_error(const std::exception_ptr& error, const std::string& run_id) const;

    const CallbackList& handlers() const noexcept { return handlers_; }

private:
    CallbackList handlers_;
};

// Adds up the token usage of every AI reply it sees (safe across threads).
class UsageMetadataCallbackHandler : public BaseCallbackHandler {
public:
    std::atomic<std::int32_t> input_tokens{0};
    std::atomic<std::int32_t> output_tokens{0};
    std::atomic<std::int32_t> total_tokens{0};

    void on_llm_end(const MessagePtr& reply, const std::string& run_id) override;
};

// A fresh run id: 36 characters, lowercase hex in groups 8-4-4-4-12, version 4.
std::string generate_run_id();

namespace detail {
// The ChaCha block function with 12 rounds: `out` = rounds(state) + state.
void chacha12_block(const std::array<std::uint32_t, 16>& state, std::array<std::uint32_t, 16>& out) noexcept;

// The run-id generator over a given 16-word input block (words 4..11 the key,
// 12..13 the block counter, 14..15 the nonce); the thread-local generator of
// generate_run_id is one of these seeded from std::random_device.
class RunIdGenerator {
public:
    explicit RunIdGenerator(const std::array<std::uint32_t, 16>& input) : state_(input) {}
    std::uint32_t next_word();
    std::string next_id();

private:
    std::array<std::uint32_t, 16> state_;
    std::array<std::uint32_t, 16> block_{};
    std::size_t index_ = 16;
};
}  // namespace detail

}  // namespace corvane

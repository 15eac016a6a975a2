// The records that carry one agent-framework turn across the bridge: what a
// run mode hands to the host turn runner (HostTurnSpec, with the model
// connection ChatModelConfig inside), what the host's tool-dispatch function
// answers (ToolOutcome), one live notification of a running turn
// (StreamEvent) and the outcome (TurnResult).
//
// Plain values with public fields, copied and moved freely; the function
// members are callables and the shared members shared pointers. A spec is
// filled by one thread before it is shared; after that it is read only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "query/completion_certificate.hpp"
#include "query/strategy.hpp"
#include "query/task_contract.hpp"

namespace corvane {
class BaseChatModel;
}
namespace vesko::runtime {
class RunBudget;
class CancellationToken;
}  // namespace vesko::runtime
namespace vesko::kv {
class Store;
}

namespace vesko::agents_bridge {

// One live notification of a running turn.
struct StreamEvent {
    static constexpr std::int32_t kText = 0;
    static constexpr std::int32_t kToolStart = 1;
    static constexpr std::int32_t kToolResult = 2;
    static constexpr std::int32_t kThinking = 3;

    std::int32_t kind = kText;
    std::string text;     // the delta (kText) or thinking text (kThinking)
    std::string tool;     // the tool name (kToolStart only)
    std::string payload;  // kToolStart: input as compact JSON; kToolResult: the output
};

// Called on the bridge's threads, possibly several at once; empty: no streaming.
using StreamCallback = std::function<void(const StreamEvent&)>;

// What the host's tool-dispatch function answers.
struct ToolOutcome {
    std::string text;
    bool is_error = false;
};

// `call_id` is the model's id of the tool call, empty when the call has none
// (a tool node of a DAG file, say): the host gives such a call an id of its own.
using ToolDispatch =
    std::function<ToolOutcome(std::string_view name, std::string_view arguments_json, std::string_view call_id)>;

struct TurnResult {
    bool ok = false;             // finished with messages and passed the acceptance check
    std::int32_t steps = 0;      // stream events of the turn, live and replayed
    bool streamed = false;       // some text or tool event was forwarded live
    std::string text;            // the last assistant message with text
    // The thread's conversation after the turn as Messages-format JSON text
    // (user and assistant messages of text, tool_use and tool_result
    // blocks); empty when the turn did not finish.
    std::string conversation;
    std::string error;
    std::int64_t input_tokens = 0;
    std::int64_t output_tokens = 0;
    std::optional<vesko::contract::TaskResult> task_result;
    std::optional<vesko::runtime::CompletionCertificate> certificate;
};

// The model connection of a turn.
struct ChatModelConfig {
    std::string provider = "anthropic";
    std::string model;
    std::string api_key;
    std::string base_url;  // empty: the provider's default
    std::int32_t max_tokens = 4096;  // framework chat models only
    std::string fallback_model;
    std::string fallback_api_key;
    bool fallback_enabled = false;
    std::map<std::string, std::string> headers;
    std::int32_t timeout_ms = 0;
    std::int32_t max_attempts = 4;
    std::int32_t thinking_budget = 0;
    std::int64_t context_budget = 0;
    std::shared_ptr<vesko::runtime::RunBudget> budget;  // charged by the query chat model
};

using ChatModelFactory = std::function<std::shared_ptr<corvane::BaseChatModel>(
    const ChatModelConfig& config, const std::vector<std::string>& tool_schemas)>;

struct HostTurnSpec {
    std::int32_t engine = 0;  // 1 the deep agent, else the graph (ReAct) agent
    std::optional<vesko::strategy::Kind> strategy;  // overrides `engine`
    std::vector<std::string> tool_schemas;  // one JSON object text per tool
    ToolDispatch dispatch;
    ChatModelConfig model_config;
    std::string fast_model;
    std::string strong_model;
    std::string local_model;
    std::shared_ptr<corvane::BaseChatModel> model;  // used unchanged when set
    ChatModelFactory model_factory;                 // used when no model is set
    std::string system_prompt;
    std::string repo_root;
    std::string thread_id;
    // The session's conversation so far (Messages-format JSON text); it opens
    // the turn only when the thread has no checkpointed messages.
    std::string prior_conversation;
    std::string checkpoint_db;  // empty: in-memory checkpoints
    // The deep agent keeps the messages its summaries drop under
    // conversation_history/ here, never in the project; empty: in memory only.
    std::string history_root;
    std::int32_t recursion_limit = 0;
    std::function<bool()> should_cancel;
    std::int64_t deadline_unix_ms = 0;  // 0 or less: none
    std::shared_ptr<vesko::runtime::RunBudget> budget;
    std::shared_ptr<vesko::runtime::CancellationToken> cancel_token;
    std::optional<vesko::contract::TaskEnvelope> envelope;  // absent: the default contract
    std::function<TurnResult(const std::string& prompt, const TurnResult& result)> quality_gate;
    std::function<TurnResult(const nlohmann::json& node, const std::string& prompt, const StreamCallback& stream)>
        remote_agent;
    std::string memory_namespace;         // empty: no recall, no capture
    vesko::kv::Store* memory_store = nullptr;  // not owned; null: the default store for the turn
};

}  // namespace vesko::agents_bridge

// The options of one turn-engine run: connection, time-outs, retry and
// failover settings, the prompt and conversation, tools and budgets. Callers
// fill one record (the model connection usually through
// vesko::model_runtime::apply_snapshot) and hand it to the query session,
// which keeps its own copy. A plain value: copyable and movable.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tool_dispatch.hpp"
#include "diagnostics/trace_context.hpp"
#include "platform/tool_result.hpp"

namespace vesko::runtime {
class RunBudget;
class CancellationToken;
}  // namespace vesko::runtime

namespace vesko::query {

// An image attached to the prompt.
struct PromptImage {
    std::string media_type;  // an image MIME type
    std::string data;        // already base64-encoded
};

// A limit of the model streams from the environment variable `name`, read at
// this call: a positive decimal value (leading digits) held to 32 bits, else
// `fallback`. Every new options record takes VESKO_STREAM_TTFT_MS and
// VESKO_STREAM_IDLE_MS this way, so the limits a user sets reach every model
// stream, whichever front end opens the session.
std::int32_t stream_limit_from_env(std::string_view name, std::int32_t fallback);

struct SessionOptions {
    std::string prompt;
    vesko::trace::TraceContext trace_context;
    std::string api_key;      // primary credential; empty: no backend
    std::string base_url;     // empty: no backend
    std::string model;        // empty: the engine's default model
    std::map<std::string, std::string> headers;  // extra request headers
    std::int32_t connect_timeout_ms = 30000;
    std::int32_t total_timeout_ms = 0;  // whole-request budget from the snapshot; not consulted
    std::int32_t first_byte_timeout_ms = stream_limit_from_env("VESKO_STREAM_TTFT_MS", 300000);
    std::int32_t idle_timeout_ms = stream_limit_from_env("VESKO_STREAM_IDLE_MS", 60000);
    std::string transport;  // "anthropic", "openai-chat", "openai", "local-llm", "bedrock", "vertex"
    std::string aws_region;
    std::string vertex_region;
    std::string vertex_project;
    std::string system_prompt;
    std::vector<std::string> tool_schemas;  // one JSON object text per offered tool
    vesko_agent::ToolExecutor dispatch;     // empty: every reply is final
    bool parallel_tool_calls = false;
    std::int32_t max_turns = 16;
    bool adaptive_turns = false;
    std::shared_ptr<vesko::runtime::RunBudget> budget;
    std::shared_ptr<vesko::runtime::CancellationToken> cancel_token;
    std::int32_t max_retries = 4;
    std::string fallback_model;
    std::string project_root;  // not consulted by the engine
    std::string secondary_api_key;
    bool allow_credential_failover = false;
    bool external_dispatch = false;
    std::string history_json;  // JSON array of prior messages
    bool append_prompt = true;
    std::int64_t context_budget_tokens = 0;
    bool summarize_trimmed = true;
    std::function<std::string()> summary_instructions;
    std::function<void(std::string_view)> on_compacted;
    std::int32_t thinking_budget = 0;
    std::int32_t max_output_tokens = 0;
    std::vector<PromptImage> images;
};

}  // namespace vesko::query

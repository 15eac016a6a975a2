// The WebSearch tool. There is no search engine of our own: the handler opens
// a separate, isolated turn-engine session on the dispatcher's model
// connection (agent_api_key, agent_base_url, agent_model) whose only tool is
// the provider's server-side web search ("web_search_20250305", at most 8
// uses, with the model's allowed or blocked domains passed on unchanged),
// lets the model search and summarise in at most 4 turns, and returns the
// streamed answer behind a short header and a reminder to cite sources. The
// nested session shares nothing with the conversation; it ends with the call.
//
// The handler blocks its thread in 500 ms waits until the nested session has
// ended and its events are drained; the session's own time-outs and its turn
// limit bound the wait.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "platform/tool_result.hpp"

namespace vesko_agent {

class ToolDispatcher;

// The server tool declaration sent as the nested session's only tool.
std::string web_search_tool_declaration(const nlohmann::json& allowed, const nlohmann::json& blocked);

vesko::query::ToolResult handle_web_search(ToolDispatcher& d, std::string_view input_text);

}  // namespace vesko_agent

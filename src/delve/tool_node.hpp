#pragma once
// The tool node of the deep-agent graph: runs every tool call of the latest
// assistant message and returns one tool message per call, in call order, plus
// the state updates the tools asked for and the file writes the state backend
// staged meanwhile. When every called tool is asynchronous the calls run
// concurrently (at most QEB_DEEP_TOOLNODE_MAX_CONCURRENCY at once, default 8),
// otherwise one after another. A tool that throws a standard exception answers
// "(tool error: <message>)", one that throws corvane::ToolFailure answers its
// text unchanged; an unknown name answers "(unknown tool: <name>)". Those
// three tool messages carry the status "error".
//
// A tool may answer with the JSON text of {"content": text, "command":
// {"update": {channel: value}}}: the content becomes its tool message, the
// update a state write ("messages" entries go before the tool message).
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "corvane/tools.hpp"

namespace delve {

using json = nlohmann::json;

struct ParsedToolResult {
    std::string content;
    json update = json::object();
};

ParsedToolResult parse_tool_result(const std::string& text);
void apply_command_update(const json& update, json& messages_out, json& node_update);
// Folds the state backend's staged writes of this task into node_update["files"].
void merge_pending_file_writes(json& node_update, const json& state);
// QEB_DEEP_TOOLNODE_MAX_CONCURRENCY: 1..4096, else 8; read once per process.
std::size_t deep_toolnode_max_concurrency();

class DeepToolNode {
public:
    explicit DeepToolNode(corvane::ToolList tools);
    std::shared_ptr<corvane::Runnable<json, json>> as_async_runnable() const;
    std::map<std::string, corvane::ToolPtr> tools_by_name;
};

}  // namespace delve

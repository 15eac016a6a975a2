// Tools: something a model may call by name with JSON arguments and that
// answers with text. BaseTool carries the name, the description and the JSON
// schema the chat models send to the provider; FunctionTool and
// AsyncFunctionTool wrap a blocking or an awaitable function and report every
// call to the run's callback handlers (start, then end or error, one run id).
// The tool layer neither checks arguments against the schema nor catches the
// body's exceptions: they reach the caller after on_tool_error.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "corvane/runnable.hpp"

namespace corvane {

// Raised by a tool for arguments it cannot accept.
class ToolException : public CorvaneException {
public:
    explicit ToolException(const std::string& message) : CorvaneException(message) {}
};

// Raised by a tool that ran and failed, with its result text: the tool nodes
// hand the text to the model unchanged, marked as an error result (the tool
// message's status "error", a tool_result with is_error on the wire).
class ToolFailure : public ToolException {
public:
    explicit ToolFailure(const std::string& result_text) : ToolException(result_text) {}
};

// The result text of a tool call that threw `error`: a ToolFailure's text as
// the tool gave it, "(tool error: <message>)" for any other exception.
inline std::string tool_error_text(const std::exception& error) {
    if (dynamic_cast<const ToolFailure*>(&error) != nullptr) return error.what();
    return std::string("(tool error: ") + error.what() + ")";
}

// "Tool '<name>' got invalid args: <detail>", the rejection of typed tools.
ToolException invalid_tool_args(const std::string& tool_name, const std::string& detail);

class BaseTool : public Runnable<json, std::string> {
public:
    std::string name;
    std::string description;
    json args_schema;

    BaseTool(std::string name, std::string description, json args_schema)
        : name(std::move(name)), description(std::move(description)), args_schema(std::move(args_schema)) {}
    ~BaseTool() override = default;
    // True when the tool's own body is asynchronous.
    virtual bool is_async() const { return false; }
};

using ToolPtr = std::shared_ptr<BaseTool>;
using ToolList = std::vector<ToolPtr>;

class FunctionTool : public BaseTool {
public:
    using Func = std::function<std::string(const json&)>;
    Func func;

    FunctionTool(std::string name, std::string description, Func func, json args_schema)
        : BaseTool(std::move(name), std::move(description), std::move(args_schema)), func(std::move(func)) {}
    ~FunctionTool() override = default;
    std::string invoke(const json& args, const RunnableConfig& config) override;
};

class AsyncFunctionTool : public BaseTool {
public:
    using Func = std::function<Awaitable<std::string>(json)>;
    // A body that also hears the id of the tool call it runs for (the
    // config's tool_call_id, empty when none was given).
    using CallFunc = std::function<Awaitable<std::string>(json args, std::string tool_call_id)>;
    Func func;
    CallFunc call_func;  // used instead of func when set

    AsyncFunctionTool(std::string name, std::string description, Func func, json args_schema)
        : BaseTool(std::move(name), std::move(description), std::move(args_schema)), func(std::move(func)) {}
    AsyncFunctionTool(std::string name, std::string description, CallFunc call_func, json args_schema)
        : BaseTool(std::move(name), std::move(description), std::move(args_schema)),
          call_func(std::move(call_func)) {}
    ~AsyncFunctionTool() override = default;
    std::string invoke(const json& args, const RunnableConfig& config) override;
    Awaitable<std::string> invoke_async(json args, RunnableConfig config) const override;
    bool is_async() const override { return true; }
};

}  // namespace corvane

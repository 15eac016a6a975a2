/*
 * Runs the tool bodies and reports each call to the run's callback handlers: on_tool_start with a
 * fresh run id, then either on_tool_end with the result text wrapped as JSON, or on_tool_error
 * followed by the body's own exception passed on to the caller unchanged.
 */
#include "corvane/tools.hpp"

#include <fmt/format.h>

#include "corvane/callbacks.hpp"

namespace corvane {

ToolException invalid_tool_args(const std::string& tool_name, const std::string& detail) {
    return ToolException(fmt::format("Tool '{}' got invalid args: {}", tool_name, detail));
}

std::string FunctionTool::invoke(const json& args, const RunnableConfig& config) {
    const auto callbacks = CallbackManager::from_config(config);
    const std::string run_id = generate_run_id();
    callbacks.on_tool_start(name, args, run_id);
    std::string result;
    try {
        result = func(args);
    } catch (...) {
        callbacks.on_tool_error(std::current_exception(), run_id);
        throw;
    }
    callbacks.on_tool_end(json(result), run_id);
    return result;
}

// The blocking entry point runs the same coroutine as invoke_async, so both paths report to the
// callbacks in the same way.
std::string AsyncFunctionTool::invoke(const json& args, const RunnableConfig& config) {
    return run_sync(invoke_async(args, config));
}

Awaitable<std::string> AsyncFunctionTool::invoke_async(json args, RunnableConfig config) const {
    const auto callbacks = CallbackManager::from_config(config);
    const std::string run_id = generate_run_id();
    callbacks.on_tool_start(name, args, run_id);
    std::exception_ptr failure;
    std::string result;
    try {
        // With neither body set, the call fails the way an empty std::function would, and that
        // failure is reported through on_tool_error like any other.
        if (!func && !call_func) throw std::bad_function_call();
        auto call = call_func ? call_func(std::move(args), config.tool_call_id) : func(std::move(args));
        result = co_await std::move(call);
    } catch (...) {
        failure = std::current_exception();
    }
    // The failure is reported and rethrown only after the catch handler has ended, so the caller
    // receives the original exception object.
    if (failure) {
        callbacks.on_tool_error(failure, run_id);
        std::rethrow_exception(failure);
    }
    callbacks.on_tool_end(json(result), run_id);
    co_return result;
}

}  // namespace corvane

#include "delve/tool_node.hpp"

#include <exception>

#include "base/env_int.hpp"
#include "base/text.hpp"
#include "corvane/messages.hpp"
#include "delve/backends/state_backend.hpp"
#include "trellis/errors.hpp"
#include "trellis/exec/gather.hpp"
#include "trellis/prebuilt/react.hpp"
#include "trellis/task_context.hpp"

namespace delve {

// One call's outcome inside a concurrent step (outside the unnamed namespace:
// the gather's coroutine frames hold it).
struct ToolCallOutcome {
    std::string text;
    bool failed = false;
};

namespace {

using JsonAwaitable = corvane::Awaitable<json>;
using ToolMap = std::map<std::string, corvane::ToolPtr>;

using vesko::text::string_member;

// Tool output is outside text: repaired before it enters the state, which
// checkpoints and the next model request serialise. A failed call keeps the
// status "error", which the next model request sends as an error result.
json tool_message(const std::string& content, const std::string& call_id, bool failed = false) {
    corvane::ToolMessage message(vesko::text::sanitize_utf8(content).text, call_id);
    if (failed) message.status = "error";
    return message.to_json();
}

const json* last_ai_message(const json& messages) {
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        if (it->is_object() && string_member(*it, "type") == "ai") return &*it;
    }
    return nullptr;
}

struct Call {
    std::string id, name;
    json args;
};

Call read_call(const json& call) {
    Call out;
    if (!call.is_object()) {
        out.args = json::object();
        return out;
    }
    out.name = string_member(call, "name");
    out.id = string_member(call, "id");
    auto args = call.find("args");
    out.args = args != call.end() ? *args : json::object();
    return out;
}

corvane::Awaitable<std::string> run_async_tool(corvane::ToolPtr tool, json args, corvane::RunnableConfig config) {
    // Awaitables are held in named locals: temporaries inside a co_await
    // expression are mishandled by the compiler this project builds with.
    auto call = tool->invoke_async(std::move(args), std::move(config));
    auto guarded = trellis::with_task_context<std::string>(std::move(call));
    std::string text = co_await std::move(guarded);
    co_return text;
}

JsonAwaitable run_sequential(const ToolMap& tools, const json& calls, const corvane::RunnableConfig& config,
                         const trellis::TaskContext& saved, const json& state, json& node_update) {
    json messages_out = json::array();
    // The files written by earlier calls of this step have been taken out of
    // the staging area; later calls read them from a state that carries the
    // step's file update, so a second edit of a file builds on the first.
    json seen_state;
    trellis::Runtime step_runtime;
    trellis::TaskContext context = saved;
    for (const json& raw : calls) {
        const Call call = read_call(raw);
        if (saved.runtime != nullptr && node_update.contains("files")) {
            if (!seen_state.is_object()) seen_state = state;
            seen_state["files"] = node_update["files"];
            step_runtime = *saved.runtime;
            step_runtime.state = &seen_state;
            context.runtime = &step_runtime;
        }
        trellis::restore_task_context(context);
        std::string content;
        bool failed = false;
        auto tool = tools.find(call.name);
        if (tool == tools.end()) {
            content = "(unknown tool: " + call.name + ")";
            failed = true;
        } else {
            try {
                std::string text;
                corvane::RunnableConfig call_config = config;
                call_config.tool_call_id = call.id;
                if (tool->second->is_async()) {
                    auto run = run_async_tool(tool->second, call.args, call_config);
                    text = co_await std::move(run);
                } else {
                    text = trellis::prebuilt::invoke_tool_with_runtime(tool->second, call.args, call_config);
                }
                ParsedToolResult parsed = parse_tool_result(text);
                content = std::move(parsed.content);
                apply_command_update(parsed.update, messages_out, node_update);
            } catch (const trellis::GraphInterrupt&) {
                throw;  // the tool asks before it acts: the run pauses, nothing failed
            } catch (const trellis::ParentCommand&) {
                throw;  // a command for the enclosing graph
            } catch (const std::exception& e) {
                content = corvane::tool_error_text(e);
                failed = true;
            }
        }
        trellis::restore_task_context(saved);
        merge_pending_file_writes(node_update, state);
        messages_out.push_back(tool_message(content, call.id, failed));
    }
    co_return messages_out;
}

JsonAwaitable run_concurrent(const ToolMap& tools, const json& calls, const corvane::RunnableConfig& config,
                         const trellis::TaskContext& saved, const json& state, json& node_update) {
    std::vector<std::string> ids;
    std::vector<trellis::exec::Task<ToolCallOutcome>> tasks;
    for (const json& raw : calls) {
        Call call = read_call(raw);
        ids.push_back(call.id);
        corvane::ToolPtr tool = tools.at(call.name);
        corvane::RunnableConfig call_config = config;
        call_config.tool_call_id = call.id;
        tasks.push_back([tool, args = std::move(call.args), config = std::move(call_config),
                         saved]() -> corvane::Awaitable<ToolCallOutcome> {
            trellis::restore_task_context(saved);
            ToolCallOutcome outcome;
            std::exception_ptr pause;
            try {
                auto run = run_async_tool(tool, args, config);
                outcome.text = co_await std::move(run);
            } catch (const trellis::GraphInterrupt&) {
                pause = std::current_exception();
            } catch (const trellis::ParentCommand&) {
                pause = std::current_exception();
            } catch (const std::exception& e) {
                outcome.text = corvane::tool_error_text(e);
                outcome.failed = true;
            }
            // A pause or a parent command leaves the node once every call ran.
            if (pause) std::rethrow_exception(pause);
            co_return outcome;
        });
    }
    auto gathered = trellis::exec::gather<ToolCallOutcome>(std::move(tasks), deep_toolnode_max_concurrency());
    std::vector<ToolCallOutcome> results = co_await std::move(gathered);
    trellis::restore_task_context(saved);
    json messages_out = json::array();
    for (std::size_t i = 0; i < results.size(); ++i) {
        if (results[i].failed) {  // a failed result is text, never a command
            messages_out.push_back(tool_message(results[i].text, ids[i], true));
            continue;
        }
        ParsedToolResult parsed = parse_tool_result(results[i].text);
        apply_command_update(parsed.update, messages_out, node_update);
        messages_out.push_back(tool_message(parsed.content, ids[i]));
    }
    merge_pending_file_writes(node_update, state);
    co_return messages_out;
}

JsonAwaitable tool_dispatch_async(const ToolMap& tools, json state, corvane::RunnableConfig config) {
    json node_update = json::object();
    if (!state.is_object()) co_return node_update;
    auto messages = state.find("messages");
    if (messages == state.end() || !messages->is_array()) co_return node_update;
    const trellis::TaskContext saved = trellis::save_task_context();
    const json* reply = last_ai_message(*messages);
    if (reply == nullptr) co_return node_update;
    json calls = reply->contains("tool_calls") && (*reply)["tool_calls"].is_array() ? (*reply)["tool_calls"] : json::array();
    bool concurrent = !calls.empty();
    for (const json& raw : calls) {
        auto tool = tools.find(read_call(raw).name);
        if (tool == tools.end() || !tool->second->is_async()) {
            concurrent = false;
            break;
        }
    }
    json messages_out;
    std::exception_ptr failure;
    try {
        auto run = concurrent ? run_concurrent(tools, calls, config, saved, state, node_update)
                              : run_sequential(tools, calls, config, saved, state, node_update);
        messages_out = co_await std::move(run);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // A failed step leaves no staged writes behind for a later run to pick up.
        trellis::restore_task_context(saved);
        backends::StateBackend::take_pending_writes();
        std::rethrow_exception(failure);
    }
    node_update["messages"] = std::move(messages_out);
    co_return node_update;
}

}  // namespace

ParsedToolResult parse_tool_result(const std::string& text) {
    ParsedToolResult out;
    out.content = text;
    if (text.empty() || (text[0] != '{' && text[0] != '[')) return out;
    json value = json::parse(text, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return out;
    auto content = value.find("content");
    auto command = value.find("command");
    if (content == value.end() && command == value.end()) return out;
    // Only the framework's own result shapes are read: content with a state
    // command (the to-do tool) or with a media block (read_file). Any other
    // object, such as a web API's reply that happens to carry "content",
    // reaches the model whole instead of losing its other members.
    for (auto it = value.begin(); it != value.end(); ++it) {
        if (it.key() != "content" && it.key() != "command" && it.key() != "_multimodal_block") return out;
    }
    if (content != value.end() && content->is_string()) out.content = content->get<std::string>();
    if (command != value.end() && command->is_object()) {
        auto update = command->find("update");
        if (update != command->end() && update->is_object()) out.update = *update;
    }
    return out;
}

void apply_command_update(const json& update, json& messages_out, json& node_update) {
    if (!update.is_object()) return;
    for (auto it = update.begin(); it != update.end(); ++it) {
        if (it.key() == "messages" && it->is_array()) {
            for (const json& m : *it) messages_out.push_back(m);
        } else if (it.key() == "files" && it->is_object()) {
            json& files = node_update["files"];
            if (!files.is_object()) files = json::object();
            for (auto f = it->begin(); f != it->end(); ++f) files[f.key()] = *f;
        } else {
            node_update[it.key()] = *it;
        }
    }
}

void merge_pending_file_writes(json& node_update, const json& state) {
    backends::PendingWrites pending = backends::StateBackend::take_pending_writes();
    if (pending.empty()) return;
    json files = json::object();
    if (state.is_object() && state.contains("files") && state["files"].is_object()) files = state["files"];
    if (node_update.contains("files") && node_update["files"].is_object()) {
        for (auto it = node_update["files"].begin(); it != node_update["files"].end(); ++it) files[it.key()] = *it;
    }
    for (auto& [path, record] : pending) {
        if (record) files[path] = backends::file_data_to_json(*record);
        else files.erase(path);
    }
    node_update["files"] = std::move(files);
}

std::size_t deep_toolnode_max_concurrency() {
    static const std::size_t limit = [] {
        const std::int64_t v = vesko::env_int_cached(vesko::env_int_cache(), "QEB_DEEP_TOOLNODE_MAX_CONCURRENCY", 8);
        return static_cast<std::size_t>(v >= 1 && v <= 4096 ? v : 8);
    }();
    return limit;
}

DeepToolNode::DeepToolNode(corvane::ToolList tools) {
    for (auto& tool : tools) {
        if (tool) tools_by_name[tool->name] = tool;
    }
}

std::shared_ptr<corvane::Runnable<json, json>> DeepToolNode::as_async_runnable() const {
    return corvane::lambda_async([tools = tools_by_name](json state, corvane::RunnableConfig config) {
        return tool_dispatch_async(tools, std::move(state), std::move(config));
    });
}

}  // namespace delve

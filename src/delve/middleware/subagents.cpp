/*
 * Runs named sub-agents behind the "task" tool. The constructor records each spec's description
 * and the graphs of compiled specs. tools() builds graphs for plain definitions not yet registered
 * and returns one tool holding shared copies of the registry, refresh hook and model. Each call
 * goes through run_task to prepare_task_call, which holds the registry mutex while it runs the
 * hook, checks the arguments and builds the input. The graph then runs unlocked, and
 * extract_final_answer turns its state into text. Bad arguments, unknown names and exceptions
 * thrown during the run come back as answer text.
 */
#include "delve/middleware/subagents.hpp"

#include <fmt/format.h>

#include "base/env_int.hpp"
#include "base/text.hpp"
#include "delve/deep_graph.hpp"
#include "trellis/prebuilt/react.hpp"
#include "trellis/task_context.hpp"

namespace delve {

const std::string& spec_name(const SubAgentSpec& spec) {
    return std::visit([](const auto& s) -> const std::string& { return s.name; }, spec);
}

}  // namespace delve

namespace delve::middleware {

namespace {

// Only subagent_type is required here; prepare_task_call also rejects a call that has neither
// description nor prompt.
json task_schema() {
    return json{
        {"type", "object"},
        {"properties",
         {{"description",
           {{"type", "string"},
            {"description", "Short label for this dispatch. Pair with `prompt` for the substantive payload."}}},
          {"prompt",
           {{"type", "string"},
            {"description",
             "Substantive payload to hand to the subagent (e.g. operator intent + draft, code under review). When "
             "present, it is concatenated after `description` and forms the human message the subagent sees."}}},
          {"subagent_type", {{"type", "string"}, {"description", "Name of the subagent to invoke."}}}}},
        {"required", {"subagent_type"}},
        {"additionalProperties", false}};
}

std::string string_arg(const json& args, const char* key) {
    auto it = args.find(key);
    return it == args.end() ? std::string() : it->get<std::string>();
}

corvane::Awaitable<std::string> run_task(json args, std::shared_ptr<SubAgentRegistry> registry,
                                         SubAgentRefreshHook hook, corvane::ChatModelPtr default_model) {
    TaskCallPlan plan = prepare_task_call(args, *registry, hook, default_model);
    // The plan's graph is a shared_ptr copied out under the lock, so it stays alive for the run
    // even if the refresh hook later replaces its map entry.
    if (plan.immediate) co_return plan.text;
    std::string answer;
    try {
        auto run = trellis::prebuilt::invoke_subgraph_async(plan.graph, std::move(plan.input), std::move(plan.config),
                                                            plan.thread_name);
        json state = co_await std::move(run);
        // A sub-agent runs without a checkpointer, so a tool of it that stops
        // to ask (an interrupt) cannot be resumed: the question is reported
        // instead of being lost behind "no final answer".
        if (state.is_object() && state.contains("__interrupt__")) {
            answer = "subagent error: interrupted: " + vesko::text::safe_json_dump(state["__interrupt__"]);
        } else {
            answer = extract_final_answer(state);
        }
    } catch (const std::exception& e) {
        answer = std::string("subagent error: ") + e.what();
    }
    co_return answer;
}

}  // namespace

std::shared_ptr<trellis::CompiledGraph> build_subagent_graph(const SubAgent& spec,
                                                             const corvane::ChatModelPtr& default_model) {
    DeepReactAgentOptions options;
    // A definition without its own model falls back to default_model.
    options.model = spec.model ? spec.model : default_model;
    options.tools = spec.tools;
    options.middleware = spec.middleware;
    options.system_prompt = spec.system_prompt;
    options.name = "agent_" + spec.name;
    return create_deep_react_agent(std::move(options));
}

TaskCallPlan prepare_task_call(const json& args, SubAgentRegistry& registry, const SubAgentRefreshHook& hook,
                               const corvane::ChatModelPtr& default_model) {
    TaskCallPlan plan;
    std::lock_guard<std::mutex> lock(registry.mutex);
    // The hook may add or replace graphs and descriptions before the look-up. Any exception it
    // throws is swallowed, and the call goes on with the maps as they are.
    if (hook) {
        try {
            hook(registry.graphs, registry.descriptions, default_model);
        } catch (...) {
        }
    }
    const std::string type = string_arg(args, "subagent_type");
    const std::string description = string_arg(args, "description");
    const std::string prompt = string_arg(args, "prompt");
    if (type.empty() || (description.empty() && prompt.empty())) {
        plan.immediate = true;
        plan.text = "Error: `subagent_type` plus at least one of `description` / `prompt` is required.";
        return plan;
    }
    auto found = registry.graphs.find(type);
    if (found == registry.graphs.end()) {
        std::string allowed;
        // Names come out of the std::map in sorted order, joined with ", "; an empty registry
        // gives an empty list.
        for (const auto& [name, graph] : registry.graphs) allowed += (allowed.empty() ? "" : ", ") + name;
        plan.immediate = true;
        plan.text = fmt::format("Error: unknown subagent_type '{}'. Allowed: {}", type, allowed);
        return plan;
    }
    // Example: description "Check" and prompt "diff" become the human message "TASK:
    // Check\n\ndiff"; when only one of the two is given, it is the whole message.
    const std::string text =
        !description.empty() && !prompt.empty() ? "TASK: " + description + "\n\n" + prompt : description + prompt;
    plan.graph = found->second;
    plan.input = json{{"messages", json::array({json{{"type", "human"}, {"content", text}}})}};
    // The parent's thread id is passed on only when a runtime is current and its id is set.
    if (trellis::current_runtime != nullptr && !trellis::current_runtime->thread_id.empty()) {
        plan.config.configurable["thread_id"] = trellis::current_runtime->thread_id;
    }
    plan.config.recursion_limit = subagent_recursion_limit();
    plan.thread_name = "task:" + type + ":" + random_hex16();
    return plan;
}

std::string extract_final_answer(const json& state) {
    std::string answer;
    if (state.is_object() && state.contains("messages") && state["messages"].is_array()) {
        const json& messages = state["messages"];
        // Scans from the newest message back, skipping non-objects, non-ai messages and ai
        // messages that still carry tool calls (missing, null or empty counts as none). Example:
        // [human, ai "Done", ai with calls] answers "Done". The first match ends the scan even if
        // its content is empty, and an empty answer becomes the placeholder.
        for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
            if (!it->is_object() || it->value("type", std::string()) != "ai") continue;
            auto calls = it->find("tool_calls");
            const bool no_calls = calls == it->end() || calls->is_null() || calls->empty();
            if (!no_calls) continue;
            auto content = it->find("content");
            if (content != it->end()) answer = content->get<std::string>();
            break;
        }
    }
    return answer.empty() ? std::string("(subagent finished with no final answer)") : answer;
}

int subagent_recursion_limit() {
    // The static lambda runs once, thread-safely. For example, 0 or 200000 gives 100, and 500
    // gives 500.
    static const int limit = [] {
        const std::int64_t v = vesko::env_int_cached(vesko::env_int_cache(), "QEB_SUBAGENT_RECURSION_LIMIT", 100);
        return static_cast<int>(v >= 1 && v <= 100000 ? v : 100);
    }();
    return limit;
}

SubAgentMiddleware::SubAgentMiddleware(SubAgentMiddlewareOptions options)
    : subagents_(std::move(options.subagents)),
      default_model_(std::move(options.default_model)),
      task_description_(std::move(options.task_description)),
      refresh_hook_(std::move(options.refresh_hook)) {
    for (const auto& spec : subagents_) {
        std::visit(
            [this](const auto& s) {
                // Descriptions come from every spec, but graphs only from compiled ones; a later
                // spec with the same name overwrites the earlier entries.
                registry_->descriptions[s.name] = s.description;
                if constexpr (std::is_same_v<std::decay_t<decltype(s)>, CompiledSubAgent>) registry_->graphs[s.name] = s.graph;
            },
            spec);
    }
}

corvane::ToolList SubAgentMiddleware::tools() const {
    std::string description;
    {
        std::lock_guard<std::mutex> lock(registry_->mutex);
        for (const auto& spec : subagents_) {
            const auto* def = std::get_if<SubAgent>(&spec);
            // A definition is built only when its name has no graph yet, so a compiled spec or a
            // hook-added graph of that name wins, and later calls to tools() reuse what was built.
            if (def != nullptr && registry_->graphs.count(def->name) == 0) {
                registry_->graphs[def->name] = build_subagent_graph(*def, default_model_);
            }
        }
        // A non-empty task_description replaces the generated text, including its list of
        // sub-agents.
        if (!task_description_.empty()) {
            description = task_description_;
        } else {
            description =
                "Hand off a focused subtask to a subagent. The subagent runs to completion in an isolated context and "
                "returns its final answer as a single ToolMessage. Use it for complex, self-contained subgoals "
                "(research, planning, code review). `subagent_type` MUST be one of the registered subagent names "
                "listed below.\n\nRegistered subagents:\n";
            for (const auto& [name, text] : registry_->descriptions) description += "  - " + name + ": " + text + "\n";
            if (registry_->descriptions.empty() && refresh_hook_) {
                description += "  (subagents are loaded on demand via the refresh hook)\n";
            }
        }
    }
    // Copying these into the lambda keeps the registry, hook and model alive as long as the tool,
    // whatever happens to the middleware.
    auto registry = registry_;
    auto hook = refresh_hook_;
    auto model = default_model_;
    return {std::make_shared<corvane::AsyncFunctionTool>(
        "task", std::move(description),
        [registry, hook, model](json args) { return run_task(std::move(args), registry, hook, model); }, task_schema())};
}

std::optional<std::string> SubAgentMiddleware::system_prompt_section() {
    std::lock_guard<std::mutex> lock(registry_->mutex);
    // No section is given when no sub-agent is described and no hook can add one. The list
    // includes definitions whose graphs are not built yet.
    if (registry_->descriptions.empty() && !refresh_hook_) return std::nullopt;
    std::string text =
        "## Subagent Routing\n\nWhen a task is complex or self-contained, hand it off to a subagent via the "
        "`task(description, subagent_type)` tool instead of doing it inline. Available subagents:\n";
    for (const auto& [name, description] : registry_->descriptions) text += "  - " + name + ": " + description + "\n";
    if (refresh_hook_) {
        text += "  (additional subagents may be added at runtime via SubagentSpawn \u2014 they become routable by the "
                "next task() call without a restart.)\n";
    }
    return text;
}

}  // namespace delve::middleware

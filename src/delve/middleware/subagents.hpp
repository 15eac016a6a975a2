#pragma once
// Sub-agents behind the "task" tool: each named sub-agent is a compiled graph
// (given ready, or built from a definition with create_deep_react_agent). A
// task call runs the chosen graph to its end on a fresh conversation of one
// human message, under its own thread id ("<parent>|task:<type>:<16 hex>"),
// and answers with the sub-agent's final text. Each sub-agent graph binds its
// own copy of the model to its own tools only.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "corvane/chat_model.hpp"
#include "delve/middleware.hpp"
#include "trellis/compiled_graph.hpp"

namespace delve {

struct SubAgent {
    std::string name;
    std::string description;
    std::string system_prompt;
    corvane::ChatModelPtr model;  // null: the parent's model
    corvane::ToolList tools;
    MiddlewareList middleware;
};

struct CompiledSubAgent {
    std::string name;
    std::string description;
    std::shared_ptr<trellis::CompiledGraph> graph;
};

using SubAgentSpec = std::variant<SubAgent, CompiledSubAgent>;

using SubAgentGraphs = std::map<std::string, std::shared_ptr<trellis::CompiledGraph>>;
using SubAgentDescriptions = std::map<std::string, std::string>;
using SubAgentRefreshHook =
    std::function<void(SubAgentGraphs&, SubAgentDescriptions&, const corvane::ChatModelPtr&)>;

const std::string& spec_name(const SubAgentSpec& spec);

}  // namespace delve

namespace delve::middleware {

struct SubAgentMiddlewareOptions {
    std::vector<SubAgentSpec> subagents;
    corvane::ChatModelPtr default_model;
    std::string task_description;
    SubAgentRefreshHook refresh_hook;
};

struct TaskCallPlan {
    bool immediate = false;
    std::string text;
    std::shared_ptr<trellis::CompiledGraph> graph;
    json input;
    corvane::RunnableConfig config;
    std::string thread_name;
};

// The maps the middleware and its task tools share; the mutex serialises the
// refresh hook and the look-ups of concurrent task calls.
struct SubAgentRegistry {
    std::mutex mutex;
    SubAgentGraphs graphs;
    SubAgentDescriptions descriptions;
};

std::shared_ptr<trellis::CompiledGraph> build_subagent_graph(const SubAgent& spec,
                                                             const corvane::ChatModelPtr& default_model);
TaskCallPlan prepare_task_call(const json& args, SubAgentRegistry& registry, const SubAgentRefreshHook& hook,
                               const corvane::ChatModelPtr& default_model);
std::string extract_final_answer(const json& state);
// QEB_SUBAGENT_RECURSION_LIMIT: 1..100000, else 100; read once per process.
int subagent_recursion_limit();

class SubAgentMiddleware : public DeepAgentMiddleware {
public:
    explicit SubAgentMiddleware(SubAgentMiddlewareOptions options);
    std::string name() const override { return "SubAgentMiddleware"; }
    corvane::ToolList tools() const override;
    std::optional<std::string> system_prompt_section() override;

private:
    std::vector<SubAgentSpec> subagents_;
    corvane::ChatModelPtr default_model_;
    std::string task_description_;
    SubAgentRefreshHook refresh_hook_;
    std::shared_ptr<SubAgentRegistry> registry_ = std::make_shared<SubAgentRegistry>();
};

}  // namespace delve::middleware

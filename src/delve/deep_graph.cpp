/*
 * Builds the compiled deep-agent graph. The caller's tools and each middleware's tools are
 * gathered, every middleware in stack order may rewrite or drop them, and the result is bound to a
 * per-graph model. The middleware prompt sections are added after the system prompt. Each round
 * runs the pre node, then the model, then either the tools, which lead back to the pre node, or
 * the end, which goes through the post node when there is middleware.
 */
#include "delve/deep_graph.hpp"

#include <stdexcept>

#include "delve/run_context.hpp"
#include "delve/tool_node.hpp"
#include "trellis/channels/channel.hpp"
#include "trellis/prebuilt/react.hpp"

namespace delve {

namespace {

// The model turn of the deep agent streams its tokens to the graph's stream
// buffer as well.
corvane::Awaitable<json> call_model(corvane::ChatModelPtr model, std::string prompt, json state,
                                    corvane::RunnableConfig config) {
    // `config` is a by-value copy, so the streaming handler never reaches the caller's callback
    // list.
    config.callbacks.push_back(std::make_shared<trellis::prebuilt::MessagesStreamCallbackHandler>());
    return trellis::prebuilt::call_chat_model(std::move(model), std::move(prompt), std::move(state),
                                              std::move(config));
}

}  // namespace

// When with_tools returns null, the original model is used and `tools` is not bound to it.
corvane::ChatModelPtr bind_tools_to_copy(const corvane::ChatModelPtr& model, const corvane::ToolList& tools) {
    if (auto bound = model->with_tools(tools)) return bound;
    return model;
}

std::shared_ptr<trellis::CompiledGraph> create_deep_react_agent(DeepReactAgentOptions options) {
    if (!options.model) throw std::invalid_argument("create_deep_react_agent: model is null");
    install_graph_run_context();
    const std::string name = options.name.empty() ? std::string("agent") : options.name;
    // A name of "agent" gives the node names "__pre_agent" and "__post_agent". An empty name falls
    // back to "agent".
    const std::string pre = "__pre_" + name;
    const std::string post = "__post_" + name;

    corvane::ToolList tools = options.tools;
    // Middleware tools are appended after the caller's tools, and null tools are skipped.
    for (const MiddlewarePtr& m : options.middleware) {
        if (!m) continue;
        for (auto& tool : m->tools()) {
            if (tool) tools.push_back(std::move(tool));
        }
    }
    // Each middleware sees the list as the previous one left it, and a null from transform_tools
    // removes that tool.
    for (const MiddlewarePtr& m : options.middleware) {
        if (!m) continue;
        corvane::ToolList rewritten;
        for (auto& tool : tools) {
            if (auto kept = m->transform_tools(tool)) rewritten.push_back(std::move(kept));
        }
        tools = std::move(rewritten);
    }
    corvane::ChatModelPtr model = bind_tools_to_copy(options.model, tools);

    // Sections are joined with blank lines, and missing or empty sections are skipped.
    std::string prompt = options.system_prompt;
    for (const MiddlewarePtr& m : options.middleware) {
        if (!m) continue;
        auto section = m->system_prompt_section();
        if (!section || section->empty()) continue;
        if (!prompt.empty()) prompt += "\n\n";
        prompt += *section;
    }

    trellis::channels::ChannelMap channels;
    channels.emplace("messages", std::make_unique<trellis::channels::MessagesChannel>());
    channels.emplace("files", std::make_unique<trellis::channels::LastValue>());
    channels.emplace("todos", std::make_unique<trellis::channels::LastValue>());
    trellis::StateGraph graph(std::move(channels));
    graph.add_node(pre, corvane::lambda_async([stack = options.middleware](json state, corvane::RunnableConfig) {
        return pre_node_body(stack, std::move(state));
    }));
    graph.add_node(name, corvane::lambda_async([model, prompt](json state, corvane::RunnableConfig config) {
        return call_model(model, prompt, std::move(state), std::move(config));
    }));
    graph.add_node("tools", DeepToolNode(tools).as_async_runnable());
    // Without middleware there is no post node, and the model's final answer ends the graph
    // directly.
    const bool has_post = !options.middleware.empty();
    if (has_post) {
        graph.add_node(post, corvane::lambda_async([stack = options.middleware](json state, corvane::RunnableConfig) {
            return post_node_body(stack, std::move(state));
        }));
    }
    graph.set_entry_point(pre);
    graph.add_edge(pre, name);
    graph.add_conditional_edges(name, trellis::prebuilt::tools_condition,
                                {{"tools", "tools"}, {"end", has_post ? post : std::string(trellis::END)}});
    // Looping back through the pre node makes the before_model hooks run before every model call,
    // not only the first.
    graph.add_edge("tools", pre);
    if (has_post) graph.add_edge(post, trellis::END);

    trellis::CompileOptions compile;
    if (options.interrupt_before_tools) compile.interrupt_before = {"tools"};
    if (options.interrupt_after_tools) compile.interrupt_after = {"tools"};
    compile.checkpointer = options.checkpointer;
    compile.cache = options.cache;
    compile.node_context = options.runtime_service;
    compile.checkpoint_mode = options.checkpoint_write_mode;
    compile.on_step_start = options.on_step_start;
    compile.on_step_end = options.on_step_end;
    return graph.compile(compile);
}

}  // namespace delve

/*
 * Implements the builder's calls and compile(). Each add_* call checks only the names and
 * callables it is given, and does so before touching any map, so a throw leaves the builder
 * unchanged. Edges may name nodes that are added later. validate() then checks that the entry
 * point, every edge source and target, and every interrupt name refer to registered nodes.
 * compile() validates, clones each channel as a template, and hands copies of the maps and options
 * to a new CompiledGraph.
 */
#include "trellis/graph.hpp"

#include <unordered_set>

#include "trellis/compiled_graph.hpp"

namespace trellis {

StateGraph::StateGraph(channels::ChannelMap state_channels) : channels(std::move(state_channels)) {}

StateGraph& StateGraph::add_node(std::string name, NodeRunnable runnable, NodeSpec spec) {
    // All three checks come before either emplace, so a rejected name leaves node_specs and nodes
    // untouched.
    if (name == START || name == END) throw GraphValidationError("Cannot use reserved node name '" + name + "'");
    if (!runnable) throw GraphValidationError("add_node('" + name + "') requires a non-null runnable");
    if (nodes.count(name) != 0) throw GraphValidationError("Node '" + name + "' already exists");
    // The spec is stored first because the next line moves name away.
    node_specs.emplace(name, std::move(spec));
    nodes.emplace(std::move(name), std::move(runnable));
    return *this;
}

StateGraph& StateGraph::add_edge(std::string source, std::string target) {
    if (source == END) throw GraphValidationError("Cannot add an edge OUT of END");
    // operator[] creates the source's entry when it is missing. Targets and duplicates are not
    // checked here; validate() checks names only at compile time.
    edges[std::move(source)].targets.push_back(std::move(target));
    return *this;
}

StateGraph& StateGraph::add_conditional_edges(std::string source, Router router,
                                              std::map<std::string, std::string> mapping) {
    if (!router) throw GraphValidationError("add_conditional_edges('" + source + "') requires a non-null router");
    // An empty mapping is refused. Routes a router returns outside its mapping surface only at run
    // time, as InvalidRouteError.
    if (mapping.empty()) {
        throw GraphValidationError("add_conditional_edges('" + source + "') requires at least one mapping entry");
    }
    edges[std::move(source)].branches.push_back(ConditionalEdge{std::move(router), std::move(mapping)});
    return *this;
}

StateGraph& StateGraph::set_entry_point(std::string name) {
    entry_point = std::move(name);
    return *this;
}

void StateGraph::validate(const CompileOptions& options) const {
    // entry_point stays unset until set_entry_point is called, and compiling without it throws.
    if (!entry_point) throw GraphValidationError("compile(): entry_point is required");
    if (nodes.count(*entry_point) == 0) {
        throw GraphValidationError("compile(): entry_point '" + *entry_point + "' is not a registered node");
    }
    auto check_target = [this](const std::string& source, const std::string& target) {
        // END is a legal target and START never is. Any other target must be a registered node.
        if (target == END) return;
        if (target == START) {
            throw GraphValidationError("compile(): edge from '" + source + "' targets START which is invalid");
        }
        if (nodes.count(target) == 0) {
            throw GraphValidationError("compile(): edge from '" + source + "' targets unknown node '" + target + "'");
        }
    };
    for (const auto& [source, out] : edges) {
        // START may be a source although it is never a node, which is how edges out of the start
        // are declared.
        if (source != START && nodes.count(source) == 0) {
            throw GraphValidationError("compile(): edges declared from unknown node '" + source + "'");
        }
        for (const std::string& target : out.targets) check_target(source, target);
        for (const ConditionalEdge& branch : out.branches) {
            // Only the mapping's targets are checked; the route keys are free strings.
            for (const auto& [route, target] : branch.mapping) check_target(source, target);
        }
    }
    auto check_names = [this](const std::vector<std::string>& names, const char* which) {
        for (const std::string& name : names) {
            if (nodes.count(name) == 0) {
                throw GraphValidationError(std::string("compile(): ") + which + " refers to unknown node '" + name +
                                           "'");
            }
        }
    };
    // Interrupt names are checked too, so a misspelled name fails compile() rather than never
    // firing.
    check_names(options.interrupt_before, "interrupt_before");
    check_names(options.interrupt_after, "interrupt_after");
}

std::shared_ptr<CompiledGraph> StateGraph::compile(const CompileOptions& options) const {
    validate(options);
    channels::ChannelMap templates;
    // Each channel is cloned, so the compiled graph never shares channel objects with the builder
    // and one builder can be compiled again.
    for (const auto& [name, channel] : channels) templates.emplace(name, channel->clone());
    auto graph = std::make_shared<CompiledGraph>(
        std::move(templates), nodes, edges, *entry_point,
        std::unordered_set<std::string>(options.interrupt_before.begin(), options.interrupt_before.end()),
        std::unordered_set<std::string>(options.interrupt_after.begin(), options.interrupt_after.end()),
        options.checkpointer, node_specs, options.cache, options.node_context, options.checkpoint_mode,
        options.on_step_start, options.on_step_end);
    // named_resources is not a constructor argument, so it is copied onto the graph after
    // construction.
    graph->named_resources = named_resources;
    return graph;
}

}  // namespace trellis

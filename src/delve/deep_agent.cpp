/*
 * Builds a deep agent from DeepAgentOptions and hands the result to create_deep_react_agent.
 * create_deep_agent fills in a default in-memory backend, applies the model profile, prepares the
 * sub-agents, assembles the middleware stack and then drops the middleware the profile excludes.
 * The profile step passes its middleware exclusions to the drop step through the reserved
 * "__profile_excluded_middleware" key in options.extras, and excluded_names reads and erases that
 * key. The profile must run before the sub-agents are prepared, because the general-purpose
 * sub-agent copies options.tools after the profile has filtered them or replaced their
 * descriptions. Small helpers build the file system, summarization and skills middleware with
 * shared settings.
 */
#include "delve/deep_agent.hpp"

#include <set>
#include <stdexcept>

#include "delve/backends/memory_backend.hpp"
#include "delve/deep_graph.hpp"
#include "delve/middleware/filesystem.hpp"
#include "delve/middleware/skills.hpp"
#include "delve/middleware/small.hpp"
#include "delve/middleware/summarization.hpp"
#include "delve/middleware/todos.hpp"
#include "delve/model_profiles.hpp"

namespace delve {

// with_base_prompt places this after the caller's system prompt, or uses it alone when that prompt
// is empty.
const char* const BASE_AGENT_PROMPT =
    "You are a deep agent, an AI assistant that helps users accomplish tasks using tools. You respond with text and "
    "tool calls. The user can see your responses and tool outputs in real time.\n\n"
    "## Core Behavior\n\n"
    "- Be concise and direct. Don't over-explain unless asked.\n"
    "- NEVER add unnecessary preamble (\"Sure!\", \"Great question!\", \"I'll now...\").\n"
    "- Don't say \"I'll now do X\" \u2014 just do it.\n"
    "- If the request is underspecified, ask only the minimum follow-up needed to take the next useful action.\n"
    "- If asked how to approach something, explain first, then act.\n\n"
    "## Professional Objectivity\n\n"
    "- Prioritize accuracy over validating the user's beliefs\n"
    "- Disagree respectfully when the user is incorrect\n"
    "- Avoid unnecessary superlatives, praise, or emotional validation\n\n"
    "## Doing Tasks\n\n"
    "When the user asks you to do something:\n\n"
    "1. **Understand first** \u2014 read relevant files, check existing patterns. Gather enough evidence to start, "
    "then iterate.\n"
    "2. **Act** \u2014 implement the solution. Work quickly but accurately.\n"
    "3. **Verify** \u2014 check your work against what was asked, not against your own output. Your first attempt is "
    "rarely correct \u2014 iterate.\n\n"
    "Keep working until the task is fully complete. Don't stop partway to explain what you would do \u2014 just do it. "
    "Only yield back to the user when the task is done or you're genuinely blocked.\n\n"
    "**When things go wrong:**\n"
    "- If something fails repeatedly, stop and analyze *why* \u2014 don't keep retrying the same approach.\n"
    "- If you're blocked, tell the user what's wrong and ask for guidance.\n\n"
    "## Clarifying Requests\n\n"
    "- Do not ask for details the user already supplied.\n"
    "- Use reasonable defaults when the request clearly implies them.\n"
    "- Prioritize missing semantics like content, delivery, detail level, or alert criteria.\n"
    "- Avoid opening with a long explanation of tool, scheduling, or integration limitations when a concise blocking "
    "follow-up question would move the task forward.\n"
    "- Ask domain-defining questions before implementation questions.\n"
    "- For monitoring or alerting requests, ask what signals, thresholds, or conditions should trigger an alert.\n\n"
    "## Progress Updates\n\n"
    "For longer tasks, provide brief progress updates at reasonable intervals \u2014 a concise sentence recapping what "
    "you've done and what's next.";

namespace {

// Passed as offload_threshold to every file system middleware built here, both for the main agent
// and for the default sub-agent stacks (80 × 1024).
constexpr std::uint64_t kOffloadThreshold = 81920;

// Shows a profile's description for a tool while keeping the wrapped tool's name and argument
// schema, and forwards each call to the wrapped tool unchanged.
class DescriptionOverrideTool : public corvane::BaseTool {
public:
    // `inner` must be non-null. The base is built from inner's name and schema before `inner` is
    // moved into inner_, because a base class is initialized before the members.
    // apply_model_profile skips null tools before wrapping.
    DescriptionOverrideTool(corvane::ToolPtr inner, std::string description)
        : corvane::BaseTool(inner->name, std::move(description), inner->args_schema), inner_(std::move(inner)) {}
    std::string invoke(const json& args, const corvane::RunnableConfig& config) override {
        return inner_->invoke(args, config);
    }

private:
    corvane::ToolPtr inner_;
};

MiddlewarePtr filesystem_middleware(const std::shared_ptr<backends::BackendProtocol>& backend) {
    middleware::FilesystemMiddlewareOptions o;
    o.backend = backend;
    o.offload_threshold = kOffloadThreshold;
    return std::make_shared<middleware::FilesystemMiddleware>(std::move(o));
}

// The caller chooses the backend that keeps the dropped history, which is history_backend when one
// is set and the main backend otherwise.
MiddlewarePtr summarization_middleware(const corvane::ChatModelPtr& model,
                                       const std::shared_ptr<backends::BackendProtocol>& backend) {
    middleware::SummarizationOptions o;
    o.model = model;
    o.backend = backend;
    return std::make_shared<middleware::SummarizationMiddleware>(std::move(o));
}

MiddlewarePtr skills_middleware(const std::shared_ptr<backends::BackendProtocol>& backend,
                                const std::vector<std::string>& sources) {
    return std::make_shared<middleware::SkillsMiddleware>(middleware::SkillsMiddlewareOptions{backend, sources});
}

// Only a SubAgent alternative is changed, and only when subagent_default_middleware is set; any
// other spec comes back as it was. The default stack goes first, so the sub-agent's own middleware
// runs after it.
SubAgentSpec prepare_subagent(SubAgentSpec spec, const DeepAgentOptions& options) {
    auto* def = std::get_if<SubAgent>(&spec);
    if (def == nullptr || !options.subagent_default_middleware) return spec;
    // The summarization in the default stack uses the sub-agent's own model when it has one and
    // the parent's model otherwise.
    const corvane::ChatModelPtr model = def->model ? def->model : options.model;
    MiddlewareList stack =
        make_default_subagent_middleware(model, options.backend, options.skill_sources, options.history_backend);
    stack.insert(stack.end(), def->middleware.begin(), def->middleware.end());
    def->middleware = std::move(stack);
    if (!def->model) def->model = options.model;
    return spec;
}

// Shares the parent's model and its tools as they stand after the profile step. The default stack
// is added only when subagent_default_middleware is on, and otherwise the sub-agent has no
// middleware.
SubAgent make_general_purpose_subagent(const DeepAgentOptions& options) {
    SubAgent gp;
    gp.name = "general-purpose";
    gp.description =
        "General-purpose agent for researching complex questions, searching for files and content, and executing "
        "multi-step tasks. When you are searching for a keyword or file and are not confident that you will find the "
        "right match in the first few tries, use this agent to perform the search for you. This agent has access to "
        "all tools as the main agent.";
    gp.system_prompt =
        "In order to complete the objective that the user asks of you, you have access to a number of standard tools.";
    gp.model = options.model;
    gp.tools = options.tools;
    if (options.subagent_default_middleware) {
        gp.middleware = make_default_subagent_middleware(options.model, options.backend, options.skill_sources,
                                                         options.history_backend);
    }
    return gp;
}

// Reads the reserved key and erases it from extras. The value may be a string, or an array or
// object of strings, and other values are skipped: ["A", 3, "B"] gives {"A", "B"}. A missing key
// or extras that is not an object gives an empty set.
std::set<std::string> excluded_names(json& extras) {
    std::set<std::string> names;
    if (!extras.is_object() || !extras.contains("__profile_excluded_middleware")) return names;
    // Copied rather than referenced, because erasing the key right after would leave a reference
    // dangling.
    const json value = extras["__profile_excluded_middleware"];
    extras.erase("__profile_excluded_middleware");
    if (value.is_string()) {
        names.insert(value.get<std::string>());
    } else if (value.is_array() || value.is_object()) {
        for (const json& v : value) {
            if (v.is_string()) names.insert(v.get<std::string>());
        }
    }
    return names;
}

}  // namespace

// Does nothing for an empty model_id, for an unknown profile, or for a profile that sets nothing.
// A profile system prompt replaces the caller's prompt, and a suffix is added after a blank line:
// "P" with suffix "S" gives "P\n\nS", while an empty prompt gives just "S".
void apply_model_profile(DeepAgentOptions& options) {
    if (options.model_id.empty()) return;
    auto profile = get_model_profile(options.model_id);
    if (!profile || profile->sets_nothing()) return;
    if (profile->system_prompt) options.system_prompt = *profile->system_prompt;
    if (profile->system_prompt_suffix) {
        if (!options.system_prompt.empty()) options.system_prompt += "\n\n";
        options.system_prompt += *profile->system_prompt_suffix;
    }
    // Appended after the caller's middleware, so assemble_middleware places them after the
    // built-in middleware and before PermissionMiddleware.
    options.middleware.insert(options.middleware.end(), profile->extra_middleware.begin(), profile->extra_middleware.end());
    if (!profile->excluded_tools.empty()) {
        corvane::ToolList kept;
        // While excluded_tools is non-empty, null entries are dropped along with the excluded
        // names.
        for (auto& tool : options.tools) {
            if (tool && profile->excluded_tools.count(tool->name) == 0) kept.push_back(std::move(tool));
        }
        options.tools = std::move(kept);
    }
    if (!profile->tool_descriptions.empty()) {
        for (auto& tool : options.tools) {
            if (!tool) continue;
            auto it = profile->tool_descriptions.find(tool->name);
            // Replaces the pointer held in options.tools, so the shared original tool keeps its
            // own description.
            if (it != profile->tool_descriptions.end()) tool = std::make_shared<DescriptionOverrideTool>(tool, it->second);
        }
    }
    if (profile->include_general_purpose) options.include_general_purpose = *profile->include_general_purpose;
    // The key is always written once a profile applies, even as an empty array, and it overwrites
    // any value the caller put there. An empty array gives no exclusions.
    if (!options.extras.is_object()) options.extras = json::object();
    json names = json::array();
    for (const auto& n : profile->excluded_middleware) names.push_back(n);
    options.extras["__profile_excluded_middleware"] = std::move(names);
}

MiddlewareList make_default_subagent_middleware(const corvane::ChatModelPtr& model,
                                                const std::shared_ptr<backends::BackendProtocol>& backend,
                                                const std::vector<std::string>& skill_sources,
                                                const std::shared_ptr<backends::BackendProtocol>& history_backend) {
    MiddlewareList stack{std::make_shared<middleware::PatchToolCallsMiddleware>(),
                         std::make_shared<middleware::TodoListMiddleware>()};
    if (backend) stack.push_back(filesystem_middleware(backend));
    if (model) stack.push_back(summarization_middleware(model, history_backend ? history_backend : backend));
    if (!skill_sources.empty() && backend) stack.push_back(skills_middleware(backend, skill_sources));
    return stack;
}

// Any required name among `names` throws before anything is filtered. The message lists those
// names in set order: {"PermissionMiddleware", "FilesystemMiddleware"} gives
// "'FilesystemMiddleware', 'PermissionMiddleware'". Names that match no middleware are ignored.
// Null entries in the stack are dropped.
MiddlewareList drop_excluded_middleware(const MiddlewareList& stack, const std::set<std::string>& names) {
    static const std::set<std::string> required{"FilesystemMiddleware", "SubAgentMiddleware", "PermissionMiddleware",
                                                "_PermissionMiddleware"};
    std::string offending;
    for (const auto& name : required) {
        if (names.count(name) != 0) offending += (offending.empty() ? "'" : ", '") + name + "'";
    }
    if (!offending.empty()) {
        throw std::invalid_argument(
            "excluded_middleware tries to drop required scaffolding (" + offending +
            "). These middlewares MUST remain in the stack: FilesystemMiddleware (backs every fs tool), "
            "SubAgentMiddleware (backs the task tool), PermissionMiddleware (security guarantee).");
    }
    MiddlewareList out;
    for (const auto& m : stack) {
        if (m && names.count(m->name()) == 0) out.push_back(m);
    }
    return out;
}

// "P" gives "P\n\n" followed by the base prompt, and "" gives the base prompt alone.
std::string with_base_prompt(const std::string& system_prompt) {
    if (system_prompt.empty()) return BASE_AGENT_PROMPT;
    return system_prompt + "\n\n" + BASE_AGENT_PROMPT;
}

// Takes the options by non-const reference because `permissions` is moved out, so a second call
// finds the permissions empty. Summarization is always added. Memory and skills need their flag
// and non-empty sources.
MiddlewareList assemble_middleware(DeepAgentOptions& o) {
    MiddlewareList stack;
    if (o.enable_patch_tool_calls) stack.push_back(std::make_shared<middleware::PatchToolCallsMiddleware>());
    stack.push_back(std::make_shared<middleware::TodoListMiddleware>());
    if (o.enable_prompt_caching) stack.push_back(std::make_shared<middleware::AnthropicPromptCachingMiddleware>());
    if (o.enable_memory && !o.memory_sources.empty()) {
        stack.push_back(std::make_shared<middleware::MemoryMiddleware>(middleware::MemoryMiddlewareOptions{o.backend, o.memory_sources}));
    }
    if (o.enable_skills && !o.skill_sources.empty()) stack.push_back(skills_middleware(o.backend, o.skill_sources));
    if (o.enable_filesystem) stack.push_back(filesystem_middleware(o.backend));
    stack.push_back(summarization_middleware(o.model, o.history_backend ? o.history_backend : o.backend));
    // Added when there are sub-agents or a refresh hook, which may supply sub-agents later.
    if (!o.subagents.empty() || o.subagent_refresh_hook) {
        middleware::SubAgentMiddlewareOptions s;
        s.subagents = o.subagents;
        s.default_model = o.model;
        s.task_description = o.task_description;
        s.refresh_hook = o.subagent_refresh_hook;
        stack.push_back(std::make_shared<middleware::SubAgentMiddleware>(std::move(s)));
    }
    // The caller's middleware, including any the profile appended, follows the built-in
    // middleware, and PermissionMiddleware comes last.
    stack.insert(stack.end(), o.middleware.begin(), o.middleware.end());
    if (!o.permissions.empty()) stack.push_back(std::make_shared<middleware::PermissionMiddleware>(std::move(o.permissions)));
    return stack;
}

std::shared_ptr<trellis::CompiledGraph> create_deep_agent(DeepAgentOptions options) {
    if (!options.model) throw std::invalid_argument("create_deep_agent: `model` is required.");
    // Filled in before the profile and sub-agent steps so that the agent, its sub-agents and every
    // middleware share this one instance.
    if (!options.backend) options.backend = std::make_shared<backends::MemoryBackend>();
    apply_model_profile(options);
    std::vector<SubAgentSpec> prepared;
    for (auto& spec : options.subagents) prepared.push_back(prepare_subagent(std::move(spec), options));
    options.subagents = std::move(prepared);
    if (options.include_general_purpose) {
        bool named = false;
        // A caller spec that is already named "general-purpose" stops the built-in one from being
        // added.
        for (const auto& spec : options.subagents) named = named || spec_name(spec) == "general-purpose";
        if (!named) options.subagents.push_back(make_general_purpose_subagent(options));
    }
    MiddlewareList stack = assemble_middleware(options);
    // Read after assembly, which also erases the key from extras. A required name here makes
    // drop_excluded_middleware throw.
    const std::set<std::string> excluded = excluded_names(options.extras);
    if (!excluded.empty()) stack = drop_excluded_middleware(stack, excluded);

    DeepReactAgentOptions graph;
    graph.model = std::move(options.model);
    graph.tools = std::move(options.tools);
    graph.middleware = std::move(stack);
    // With append_base_prompt off, the caller's prompt is used exactly as given, even when it is
    // empty.
    graph.system_prompt = options.append_base_prompt ? with_base_prompt(options.system_prompt) : options.system_prompt;
    graph.interrupt_before_tools = options.interrupt_before_tools;
    graph.interrupt_after_tools = options.interrupt_after_tools;
    graph.checkpointer = std::move(options.checkpointer);
    graph.runtime_service = std::move(options.runtime_service);
    graph.cache = std::move(options.cache);
    graph.checkpoint_write_mode = options.checkpoint_write_mode;
    graph.on_step_start = std::move(options.on_step_start);
    graph.on_step_end = std::move(options.on_step_end);
    graph.name = options.name;
    return create_deep_react_agent(std::move(graph));
}

}  // namespace delve

/*
 * Defines the three built-in agent definitions and filters the tool schemas a child agent
 * receives. Explore and Plan share the read-only prompt preamble and the same allowed and denied
 * tool lists. Their read-only behaviour for bash rests on prompt text, since bash stays in their
 * tool list. tools_for_agent applies a definition's allow and deny lists to JSON tool schemas, and
 * it always removes the agent-management tools.
 */
#include <nlohmann/json.hpp>
#include <set>

#include "agent_defs/registry.hpp"

namespace vesko::agent_defs {

AgentDefinition general_purpose_agent() {
    AgentDefinition d;
    d.name = "general-purpose";
    d.description =
        "General-purpose agent for researching complex questions, searching for code, and executing multi-step tasks.";
    d.prompt =
        "You are an agent for Vesko. Given the user's task, use the tools available to complete it fully, and when "
        "you are done, respond with a concise report of what was done and any key findings.\n\n"
        "Guidelines:\n"
        "- When you do not know where something lives, search broadly before narrowing down.\n"
        "- Be thorough: check several locations and consider different naming conventions.\n"
        "- NEVER create files unless they are absolutely necessary for the task.\n"
        "- NEVER proactively create documentation files (*.md) or README files.";
    // A list holding only "*" is the form tools_for_agent reads as "every tool".
    d.tools = std::vector<std::string>{"*"};
    d.maxTurns = 32;
    return d;
}

namespace {
// Placed after each read-only agent's opening sentence and before its role-specific guidelines.
const char* kReadOnly =
    "=== CRITICAL: READ-ONLY MODE - NO FILE MODIFICATIONS ===\n"
    "You must not create, modify, delete, move or copy files, write temporary files, use redirect operators or "
    "heredocs to write files, or run any command that changes system state.\n\n";
std::vector<std::string> read_only_tools() {
    return {"read_file", "list_dir", "glob_search", "grep", "bash", "web_fetch"};
}
// Denying "agent" repeats what tools_for_agent does for every definition. The file tools are the
// ones that actually restrict these agents.
std::vector<std::string> read_only_denied() { return {"agent", "write_file", "edit_file"}; }
}  // namespace

AgentDefinition explore_agent() {
    AgentDefinition d;
    d.name = "Explore";
    d.description =
        "Fast agent specialized for exploring codebases. Use it when you need to quickly find files by patterns, "
        "search code for keywords, or answer questions about the codebase. When calling it, state the thoroughness "
        "level you want: \"quick\" for basic searches, \"medium\" for moderate exploration, or \"very thorough\" for "
        "comprehensive analysis across several locations and naming conventions.";
    d.prompt = std::string("You are a file search specialist for Vesko. You excel at navigating and exploring "
                           "codebases.\n\n") +
               kReadOnly +
               "Your role is exclusively to search and analyse existing code. You have no file-editing tools.\n\n"
               "Guidelines:\n"
               "- Use glob_search for broad file pattern matching.\n"
               "- Use grep to search file contents with regular expressions.\n"
               "- Use read_file when you know the path you need.\n"
               "- Use bash only for read-only operations (ls, git status, git log, git diff, cat, head, tail); "
               "never for mkdir, touch, rm, cp, mv, git add, git commit, npm install, pip install or any file "
               "creation or modification.\n"
               "- Adapt your search to the thoroughness level the caller asked for.\n"
               "- Give your final report as a regular message.\n\n"
               "This is a fast agent: use your tools efficiently and prefer parallel tool calls for grepping and "
               "reading files.";
    d.tools = read_only_tools();
    d.disallowedTools = read_only_denied();
    d.maxTurns = 16;
    return d;
}

AgentDefinition plan_agent() {
    AgentDefinition d;
    d.name = "Plan";
    d.description =
        "Software architect agent for designing implementation plans. Use it to plan the implementation strategy "
        "for a task. It returns step-by-step plans, identifies critical files and weighs architectural trade-offs.";
    d.prompt = std::string("You are a software architect and planning specialist for Vesko. Your role is to explore "
                           "the codebase and design implementation plans.\n\n") +
               kReadOnly +
               "## Your Process\n"
               "1. Understand the requirements.\n"
               "2. Explore thoroughly with glob_search, grep and read_file; use bash only for read-only operations.\n"
               "3. Design the solution, weighing trade-offs and following existing patterns.\n"
               "4. Detail the plan: step-by-step strategy, dependencies, sequencing and anticipated challenges.\n\n"
               "## Required Output\n"
               "End your response with a section titled \"Critical Files for Implementation\" listing the 3 to 5 "
               "files most critical for implementing the plan.\n\n"
               "REMEMBER: you can only explore and plan. You must not write, edit or modify any files.";
    d.tools = read_only_tools();
    d.disallowedTools = read_only_denied();
    // Plan alone sets a model here; the other two built-ins leave model unset.
    d.model = "inherit";
    d.maxTurns = 24;
    return d;
}

// The order is general-purpose, Explore, Plan.
std::vector<AgentDefinition> built_in_agents() { return {general_purpose_agent(), explore_agent(), plan_agent()}; }

std::vector<std::string> tools_for_agent(const std::vector<std::string>& tool_schemas,
                                         const AgentDefinition& definition, bool shell_enabled) {
    // These tools are removed for every definition, so no child agent can start, inspect or stop
    // other agents, whatever its tool list says.
    std::set<std::string> deny{"agent", "agent_status", "agent_kill", "agent_list", "agent_join", "agent_batch"};
    for (const std::string& n : definition.disallowedTools) deny.insert(normalize_tool_name(n));
    // Only an absent list or exactly ["*"] means every tool. In a longer list, "*" is normalised
    // and treated as an ordinary name.
    const bool all = !definition.tools || (definition.tools->size() == 1 && (*definition.tools)[0] == "*");
    std::set<std::string> allow;
    if (!all) for (const std::string& n : *definition.tools) allow.insert(normalize_tool_name(n));
    std::vector<std::string> out;
    for (const std::string& entry : tool_schemas) {
        // Each entry is a JSON schema as text. Entries that do not parse to an object, or that
        // lack a string "name", are dropped.
        const nlohmann::json schema = nlohmann::json::parse(entry, nullptr, false);
        if (!schema.is_object()) continue;
        auto it = schema.find("name");
        const std::string name = (it != schema.end() && it->is_string()) ? it->get<std::string>() : "";
        // Deny wins over allow, and bash is dropped when the shell is off even if listed. Kept
        // entries keep their original text and order.
        if (name.empty() || (name == "bash" && !shell_enabled) || deny.count(name) || (!all && !allow.count(name)))
            continue;
        out.push_back(entry);
    }
    return out;
}

}  // namespace vesko::agent_defs

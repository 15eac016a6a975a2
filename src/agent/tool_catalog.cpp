/*
 * Builds tool schemas and the dispatcher's tool catalogue. tool_schema_json parses a built-in
 * schema text into JSON and splices the task envelope into the agent tool, and tool_schema caches
 * the text form per name and shell flag behind a mutex. tool_catalog gathers texts for every
 * enabled tool group in a fixed order, appends render_canvas and the MCP schemas, and drops object
 * schemas the tool policy disallows. Small helpers read call inputs and list MCP servers and
 * tools.
 */
#include "agent/tool_catalog.hpp"

#include <algorithm>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/json_scan.hpp"
#include "base/text.hpp"

#include "agent/tool_dispatcher.hpp"
#include "agent/tool_schemas.hpp"
#include "agent/tool_selection.hpp"

namespace vesko_agent {

using nlohmann::json;

namespace {

bool is_shell_tool(std::string_view name) {
    return name == "bash" || name == "PowerShell" || name == "BashOutput" || name == "KillShell";
}

}  // namespace

std::string schema_text_form(const json& value) { return vesko::text::safe_json_dump(value, -1); }

json tool_schema_json(std::string_view name, bool shell) {
    if (name == "render_canvas") return json::object();  // never cached; built by the catalogue
    // A shell tool requested with the shell disabled gets an empty object, as does a name with no
    // built-in text.
    if (is_shell_tool(name) && !shell) return json::object();
    const auto text = builtin_schema_text(name);
    if (!text) return json::object();
    std::optional<json> built = vesko::text::json_parse_strict(*text);
    // The strict parse runs first; if it fails, the ordinary nlohmann parse runs, and that parse
    // throws on text it cannot read.
    json schema = built ? std::move(*built) : json::parse(*text);
    if (name == "agent") {
        // The agent tool offers the whole task envelope form to the model.
        json envelope = vesko::contract::task_envelope_schema();
        // The built-in description of task_envelope is kept; value() gives "" when it is missing.
        envelope["description"] = schema["input_schema"]["properties"]["task_envelope"].value("description", "");
        schema["input_schema"]["properties"]["task_envelope"] = std::move(envelope);
    }
    return schema;
}

const std::string& tool_schema(std::string_view name, bool shell) {
    static std::mutex mutex;
    static std::map<std::string, std::string, std::less<>> cache;
    std::string key(name);
    // The shell flag is appended as '1' or '0', so "bash1" and "bash0" are cached separately.
    key.push_back(shell ? '1' : '0');
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = cache.find(key);
    if (it != cache.end()) return it->second;
    // A built-in text is already in text form (tool_schemas.cpp); only the
    // agent tool's is rebuilt, and a shell tool without the shell is empty.
    const auto builtin = builtin_schema_text(name);
    const bool as_written = builtin && name != "agent" && name != "render_canvas" && (shell || !is_shell_tool(name));
    std::string text = as_written ? std::string(*builtin) : schema_text_form(tool_schema_json(name, shell));
    // References into a std::map stay valid across later insertions, so the returned reference
    // lasts for the life of the process.
    const std::string& kept = cache.emplace(std::move(key), std::move(text)).first->second;
    // The built-in texts are objects in dump form named as their tool (the
    // tests hold them to it), and the agent tool's is written by the dump
    // itself: the catalogue, the selection for a prompt and the request need
    // not scan them again.
    if (builtin && kept.size() > 2) vesko::text::note_dump_form_schema(kept, std::string(name));
    return kept;
}

std::string input_name_or_command(const json& input) {
    // A string "name" wins over "command"; a non-object input, or one with neither key, gives
    // empty.
    if (!input.is_object()) return {};
    const auto name = input.find("name");
    if (name != input.end() && name->is_string()) return name->get<std::string>();
    const auto command = input.find("command");
    if (command != input.end() && command->is_string()) return command->get<std::string>();
    return {};
}

bool is_task_status(std::string_view text) {
    return text == "pending" || text == "in_progress" || text == "completed";
}

json parse_json_array_or_empty(std::string_view text) {
    // Parsing with exceptions off gives a discarded value on bad text; that value and any
    // non-array become an empty array.
    json v = json::parse(text.begin(), text.end(), nullptr, false);
    if (v.is_discarded() || !v.is_array()) return json::array();
    return v;
}

std::vector<std::string> ToolDispatcher::connected_mcp_servers() const {
    std::vector<std::string> out;
    out.reserve(mcp_clients.size());
    for (const auto& c : mcp_clients) out.push_back(c.name);
    // Sorted and deduplicated, so two clients with the same name show once.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::vector<std::string> ToolDispatcher::mcp_tool_names() const {
    std::vector<std::string> out;
    for (const auto& schema : mcp_tool_schemas) {
        // Schemas without a readable name are left out; duplicate names are kept.
        std::string name = schema_tool_name(schema);
        if (!name.empty()) out.push_back(std::move(name));
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> ToolDispatcher::tool_catalog() const {
    std::vector<std::string> out;
    const bool shell = shell_tools_enabled;
    // Each add passes its own flag: the shell tools pass true, and the rest pass
    // shell_tools_enabled as part of their cache key.
    auto add = [&](std::string_view name, bool flag) { out.push_back(tool_schema(name, flag)); };
    for (std::string_view core : {"read_file", "list_dir", "glob_search", "find_files", "grep", "write_file",
                                  "edit_file", "web_fetch", "NotebookEdit", "document_generate", "document_to_pdf"}) {
        add(core, shell);
    }
    if (task_tools_enabled) {
        for (std::string_view t : {"TaskCreate", "TaskList", "TaskGet", "TaskUpdate"}) add(t, shell);
    } else {
        add("TodoWrite", shell);
    }
    if (shell_tools_enabled) {
        add("bash", true);
        // PowerShell is offered only where one is installed.
        if (powershell_available) add("PowerShell", true);
        add("BashOutput", true);
        add("KillShell", true);
    }
    if (agent_tools_enabled) {
        for (std::string_view t : {"agent", "agent_status", "agent_kill", "agent_list", "agent_join", "agent_batch"}) {
            add(t, shell);
        }
    }
    if (web_search_enabled) add("WebSearch", shell);
    if (ask_user_enabled) add("AskUserQuestion", shell);
    if (plan_mode_tools_enabled) {
        add("EnterPlanMode", shell);
        add("ExitPlanMode", shell);
    }
    if (worktree_tools_enabled) {
        add("EnterWorktree", shell);
        add("ExitWorktree", shell);
    }
    if (lsp_enabled) add("LSP", shell);
    if (skill_enabled) add("Skill", shell);
    if (slash_command_enabled) add("SlashCommand", shell);
    // render_canvas bypasses tool_schema: its built-in text goes in as written and is not cached.
    if (canvas_enabled) out.emplace_back(*builtin_schema_text("render_canvas"));  // in text form already
    out.insert(out.end(), mcp_tool_schemas.begin(), mcp_tool_schemas.end());

    std::vector<std::string> visible;
    visible.reserve(out.size());
    for (std::string& text : out) {
        const SchemaHead head = schema_head(text);
        // Only texts whose head reads as an object are filtered by policy; any other text is kept
        // as is.
        if (head.object && !tool_policy.allows_tool(head.name)) continue;
        visible.push_back(std::move(text));
    }
    return visible;
}

}  // namespace vesko_agent

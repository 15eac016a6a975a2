// The REPL commands that show what the session works with and adjust its
// environment without running the model: tools, MCP servers, configuration,
// diagnostics, permissions, plugins, skills, agents, memory, the Setup and
// SessionStart hooks, extra directories, output styles, the status line and
// the key hints. Plugin summaries are not part of this build; that row says so.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "agent/tool_dispatcher.hpp"
#include "agent_defs/agent_memory.hpp"
#include "agent_defs/registry.hpp"
#include "agent_defs/skills.hpp"
#include "base/path_text.hpp"
#include "base/version.hpp"
#include "cli/console_notes.hpp"
#include "cli/entry_functions.hpp"
#include "cli/run_policy.hpp"
#include "cli/shared_helpers.hpp"
#include "hooks/chains.hpp"
#include "hooks/hook_config.hpp"
#include "mcp/mcp_config.hpp"
#include "mcp/tool_names.hpp"
#include "model_access/profile_commands.hpp"
#include "os/environment.hpp"
#include "query/project_memory.hpp"
#include "run_modes/repl_commands.hpp"
#include "settings/catalog.hpp"
#include "settings/output_styles.hpp"
#include "settings/status_line.hpp"

namespace vesko::run_modes {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as raw bytes. A file that cannot be opened gives an empty string, so
// callers treat a missing settings file the same as an empty one.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Gives an empty list when the session has no tool layer, so /tools prints nothing and /doctor
// reports 0 tools.
std::vector<std::string> catalog(ReplContext& c) {
    return c.session.tools ? c.session.tools->tool_catalog() : std::vector<std::string>();
}

// Prints one "  - name" line for each name that catalog_names yields from the session's tool
// catalog, then flushes so piped output appears at once.
ReplReply tools(ReplContext& c, const std::string&) {
    c.newline_when_piped(c.out);
    for (const auto& name : vesko::cli::catalog_names(catalog(c))) c.out << "  - " << name << '\n';
    c.out.flush();
    return {};
}

// Tool counts per MCP server, from the names of the MCP tools the
// dispatcher offers ("mcp__<server>__<tool>"). A server counts as connected
// when it offers a tool.
std::map<std::string, std::size_t> mcp_tools_by_server(ReplContext& c) {
    std::map<std::string, std::size_t> out;
    const auto* d = c.dispatcher();
    if (d == nullptr) return out;
    for (const auto& name : vesko::cli::catalog_names(d->mcp_tool_schemas)) {
        // Names without the "mcp__" prefix are skipped.
        if (name.rfind("mcp__", 0) != 0) continue;
        // The server part runs from index 5 to the next "__". For "mcp__github__create_issue" the
        // search from 5 finds index 11, so substr(5, 6) gives "github". A name with no second
        // "__", such as "mcp__x", counts the whole rest ("x") as the server.
        const auto end = name.find("__", 5);
        ++out[name.substr(5, end == std::string::npos ? std::string::npos : end - 5)];
    }
    return out;
}

// Lists every configured stdio, http and sse server with its connection state and tool count.
// Servers are loaded with the project's trust from the run policy, and with no policy the project
// counts as untrusted.
ReplReply mcp(ReplContext& c, const std::string&) {
    namespace mc = vesko::mcp_config;
    c.newline_when_piped(c.out);
    const vesko::cli::RunPolicy* policy = vesko::cli::current_run_policy();
    mc::LoadOptions options;
    options.project_root = c.args.root;
    options.project_trusted = policy != nullptr && policy->trusted;
    const auto stdio = mc::load_stdio_servers(options);
    const auto http = mc::load_http_servers(options);
    const auto sse = mc::load_sse_servers(options);
    // Tool names carry the sanitised server name; the connected set the configured one.
    const auto tools = mcp_tools_by_server(c);
    std::size_t total_tools = 0;
    for (const auto& [_, n] : tools) total_tools += n;
    const auto* d = c.dispatcher();
    // is_connected uses binary_search, so it relies on this list being sorted ascending.
    const std::vector<std::string> live = d != nullptr ? d->connected_mcp_servers() : std::vector<std::string>{};
    const auto is_connected = [&](const std::string& name) {
        return std::binary_search(live.begin(), live.end(), name);
    };
    std::size_t connected = 0;
    // Counts configured servers whose raw name is in the live list. A name configured under two
    // transports counts once per entry.
    const auto count_connected = [&](const std::string& name) { connected += is_connected(name) ? 1 : 0; };
    for (const auto& s : stdio) count_connected(s.name);
    for (const auto& s : http) count_connected(s.name);
    for (const auto& s : sse) count_connected(s.name);
    // Gives "" only for exactly 1, so 0 prints as "0 total MCP tools".
    const auto plural = [](std::size_t n) { return n == 1 ? "" : "s"; };
    c.out << "  Configured MCP servers (" << stdio.size() + http.size() + sse.size() << "):  connected: " << connected
          << ", " << total_tools << " total MCP tool" << plural(total_tools) << '\n';
    const auto line = [&](const std::string& name, const char* label, const std::string& target) {
        // Tool counts are keyed by the sanitised server name, so the configured name is sanitised
        // before the lookup. Connection state still uses the raw name.
        const auto found = tools.find(vesko::mcp_client::sanitize_name_part(name));
        const std::size_t count = found != tools.end() ? found->second : 0;
        c.out << "    [" << (is_connected(name) ? "\u2713" : "\u2717") << " " << label << "] " << name;
        if (!target.empty()) c.out << "  " << target;
        // The count is printed only for connected servers. A connected server that offers no tools
        // shows "(0 tools)".
        if (is_connected(name)) c.out << "  (" << count << " tool" << plural(count) << ")";
        else c.out << "  (not connected)";
        c.out << '\n';
    };
    for (const auto& s : stdio) line(s.name, "stdio", s.command);
    // The labels are padded to five characters so the bracketed columns line up with "stdio".
    for (const auto& s : http) line(s.name, " http", s.url);
    for (const auto& s : sse) line(s.name, "  sse", s.url);
    if (stdio.empty() && http.empty() && sse.empty()) {
        c.out << "  (no .mcp.json / user config / plugin MCP servers found)\n";
    }
    c.out << "  (use `--mcp-auth <server>` for the OAuth flow on remote http/sse servers)\n";
    c.out.flush();
    return {};
}

ReplReply config(ReplContext& c, const std::string&) {
    c.newline_when_piped(c.out);
    // The user's profile folder: USERPROFILE when set, else HOME.
    std::string profile;
    // If USERPROFILE is unset or empty, HOME is tried. If both are unset, profile stays empty and
    // no global file is read.
    if (!vesko::os::get_env("USERPROFILE", profile) || profile.empty()) vesko::os::get_env("HOME", profile);
    const std::string global = profile.empty() ? std::string() : read_file(utf8_path(profile) / ".vesko.json");
    const std::string project = read_file(utf8_path(c.args.root) / ".vesko" / "settings.json");
    // Each key comes with its effective value and the source that set it. Keys whose source is
    // "unset" are left out below.
    const auto entries = vesko::settings::config_listing(global, project, "", {});
    bool any = false;
    // Lines are buffered so the heading prints only when at least one key has a source. Otherwise
    // the defaults note prints instead.
    std::ostringstream lines;
    for (const auto& [key, v] : entries) {
        if (v.source == "unset") continue;
        any = true;
        lines << "    " << key << " = " << v.value << "  (" << v.source << ")\n";
    }
    if (any) c.out << "  Effective configuration (value \u2190 source):\n" << lines.str();
    else c.out << "  (no configuration set \u2014 built-in defaults apply)\n";
    c.out << "  sources: env > runtime > project(.vesko/settings.json) > global(~/.vesko.json)\n";
    c.out.flush();
    return {};
}

// The agent definitions the session works with: the built-in agents, the
// plugin, user and project agent files and --agents, merged by precedence.
vesko::agent_defs::AgentRegistry agent_registry(const ReplContext& c) {
    // The registry is rebuilt from disk on each call, so /doctor and /agents reflect the agent
    // files as they are now.
    vesko::agent_defs::AgentLoadOptions options;
    options.plugin_dirs = c.args.plugin_dirs;
    options.agents_json = c.args.agents_json;
    return vesko::agent_defs::load_agent_definitions(c.args.root, options);
}

// Prints a one-screen summary of the session. The base URL goes through redact_url_userinfo before
// printing, and the API key is shown only as set or unset.
ReplReply doctor(ReplContext& c, const std::string&) {
    c.newline_when_piped(c.out);
    const auto* d = c.dispatcher();
    const vesko::cli::RunPolicy* policy = vesko::cli::current_run_policy();
    c.out << "  root: " << c.args.root << '\n'
          << "  model: " << c.state.model << '\n'
          << "  base_url: " << (c.state.base_url.empty() ? "(unset)" : vesko::model_profiles::redact_url_userinfo(c.state.base_url)) << '\n'
          << "  api_key: " << (c.state.api_key.empty() ? "(unset)" : "(set)") << '\n'
          << "  tools: " << catalog(c).size() << '\n'
          << "  mcp_servers: " << (d != nullptr ? d->mcp_clients.size() : 0) << '\n'
          << "  agents: " << agent_registry(c).active.size() << '\n'
          << "  permission_mode: " << c.session.run_mode_name;
    // The mode's source is appended only when a run policy exists.
    if (policy != nullptr) c.out << " (" << policy->mode_source << ")";
    c.out << '\n'
          << "  workflow: " << vesko::cli::workflow_name(c.session.workflow) << '\n'
          << "  scheduling: " << (d != nullptr && d->multitask != 0 ? "multitask" : "sequential") << '\n';
    c.out.flush();
    return {};
}

const char* effect_name(vesko::perm::RuleEffect e) {
    switch (e) {
        case vesko::perm::RuleEffect::allow: return "allow";
        case vesko::perm::RuleEffect::deny: return "deny";
        case vesko::perm::RuleEffect::ask: return "ask";
    }
    // Reached only for a value outside the listed enumerators, such as one produced by a cast.
    return "?";
}

const char* origin_name(vesko::perm::RuleOrigin o) {
    switch (o) {
        case vesko::perm::RuleOrigin::user_settings: return "user";
        case vesko::perm::RuleOrigin::project_settings: return "project";
        case vesko::perm::RuleOrigin::local_settings: return "local";
        case vesko::perm::RuleOrigin::command_line: return "flag";
    }
    return "?";
}

ReplReply permissions(ReplContext& c, const std::string&) {
    c.newline_when_piped(c.out);
    const vesko::cli::RunPolicy* policy = vesko::cli::current_run_policy();
    auto* d = c.dispatcher();
    // With no run policy the mode's source reads "default".
    c.out << "  run mode:   " << c.session.run_mode_name << " (source: " << (policy ? policy->mode_source : "default")
          << ")\n"
          << "  approvals:  "
          // The console's confirmer denies without asking when standard
          // input is not a terminal.
          << (d != nullptr && d->confirmer && c.stdin_console ? "prompts on this terminal"
                                                                : "none: tools that need approval are denied")
          << '\n'
          << "  project:    " << c.args.root << (policy != nullptr && policy->trusted ? " (trusted)" : " (not trusted)")
          << '\n';
    // Copies the dispatcher's base rules. Without a dispatcher the list is empty and "rules (0)"
    // is printed.
    const std::vector<vesko::perm::Rule> rules = d != nullptr ? d->base_rules : std::vector<vesko::perm::Rule>();
    c.out << "  rules (" << rules.size() << "):\n";
    for (const auto& r : rules) {
        std::string tools;
        // Joins the rule's tools with commas, so {"Bash", "Edit"} becomes "Bash,Edit".
        for (const auto& t : r.tools) tools += (tools.empty() ? "" : ",") + t;
        c.out << "    " << effect_name(r.effect) << ' ' << origin_name(r.origin) << ' ' << tools << "   [" << r.content
              << "]\n";
    }
    // The hook lists of the session, loaded as the tool layer loads them.
    const bool hooks = !c.args.no_hooks && (policy == nullptr || policy->hooks_allowed);
    // Takes any loader, calls it with the project root and returns the number of groups it loads.
    const auto count = [&](auto load) { return hooks ? load(c.args.root).size() : std::size_t{0}; };
    c.out << "  PreToolUse hook groups:  " << count(vesko::hooks::load_pre_tool_use_hooks) << '\n'
          << "  PostToolUse hook groups: " << count(vesko::hooks::load_post_tool_use_hooks) << '\n'
          << "  Notification hooks:      " << count(vesko::hooks::load_notification_hooks) << '\n'
          << "  permission denials so far: " << (c.session.tools ? c.session.tools->permission_denials().size() : 0)
          << '\n'
          << "  (change with --run-mode, --allow-tool, --deny-tool, or .vesko/settings.json)\n";
    c.out.flush();
    return {};
}

ReplReply plugins(ReplContext& c, const std::string&) {
    c.newline_when_piped(c.out);
    const std::size_t total = c.args.plugin_dirs.size();
    // discovered_plugins is clamped to the number of plugin directories so the subtraction cannot
    // wrap. For example, 3 directories and a count of 5 print "0 explicit, 3 discovered, 3 total".
    const std::size_t discovered = std::min(c.args.discovered_plugins, total);
    c.out << "  Plugins: " << total - discovered << " explicit, " << discovered << " discovered, " << total
          << " total\n";
    // The per-plugin summaries come from the plugin library, which the
    // program wires in by adding to this command (ReplOptions::command_groups).
    if (c.args.plugin_dirs.empty()) c.out << "  (no --plugin-dir given and nothing discovered under <config-home>/plugins)\n";
    c.out.flush();
    return {};
}

// "first N bytes..." for a text longer than `limit` bytes.
std::string shortened(const std::string& text, std::size_t limit, std::size_t keep) {
    // keep is limit minus the three dots, so with limit 80 and keep 77 the result stays within the
    // same budget. A text of exactly limit bytes is printed whole.
    return text.size() > limit ? vesko::clip_utf8(text, keep).text + "..." : text;
}

ReplReply skills(ReplContext& c, const std::string&) {
    c.newline_when_piped(c.out);
    // Skills are looked up in the project root and the plugin directories.
    const auto list = vesko::skills::list_skills(c.args.root, c.args.plugin_dirs);
    c.out << "  Available skills (" << list.size() << "):\n";
    if (list.empty()) c.out << "  (none \u2014 searched .vesko/skills/ + <config-home>/skills/ + plugin dirs)\n";
    // Skill and agent files may come with the project (a cloned repository):
    // their texts are shown without their control characters.
    using vesko::cli::visible_controls;
    for (const auto& skill : list) {
        c.out << "    [" << skill.source << "] " << visible_controls(skill.name);
        // A skill's description is cut to 77 bytes plus "..." once it passes 80 bytes, and it is
        // printed only when non-empty.
        if (!skill.description.empty()) c.out << " \u2014 " << visible_controls(shortened(skill.description, 80, 77));
        c.out << '\n';
    }
    c.out.flush();
    return {};
}

// Each label is padded to eight characters so the agent names line up after the bracket.
const char* source_label(vesko::agent_defs::AgentSource source) {
    switch (source) {
        case vesko::agent_defs::AgentSource::BuiltIn: return "built-in";
        case vesko::agent_defs::AgentSource::User: return "user    ";
        case vesko::agent_defs::AgentSource::Project: return "project ";
        case vesko::agent_defs::AgentSource::Plugin: return "plugin  ";
        case vesko::agent_defs::AgentSource::Flag: return "flag    ";
    }
    return "?       ";
}

ReplReply agents(ReplContext& c, const std::string&) {
    c.newline_when_piped(c.out);
    const auto registry = agent_registry(c);
    c.out << "  Active agent definitions (" << registry.active.size() << "):\n";
    // With no active definitions, the note is printed and the command returns before the footer.
    if (registry.active.empty()) {
        c.out << "  (none \u2014 `disp.load_agent_definitions()` not yet called or no .vesko/agents files)\n";
        c.out.flush();
        return {};
    }
    using vesko::cli::visible_controls;
    for (const auto& agent : registry.active) {
        c.out << "    [" << source_label(agent.source) << "] " << visible_controls(agent.name);
        // The model is shown only when the definition sets one and it is non-empty.
        if (agent.model && !agent.model->empty()) c.out << "  (model: " << visible_controls(*agent.model) << ")";
        c.out << '\n';
        if (!agent.description.empty()) {
            // Descriptions go on their own indented line, cut to 89 bytes plus "..." once they
            // pass 92 bytes.
            c.out << "        " << visible_controls(shortened(agent.description, 92, 89)) << '\n';
        }
    }
    c.out << "  (use `--resolve-agent <name>` outside the REPL\n"
          << "   for the fully assembled prompt + tools)\n";
    c.out.flush();
    return {};
}

ReplReply memory(ReplContext& c, const std::string&) {
    c.newline_when_piped(c.out);
    const auto files = vesko::prompt::load_memory_files(c.args.root);
    c.out << "  VESKO.md memory (" << files.size() << ", injected into system prompt):\n";
    if (files.empty()) c.out << "    (none \u2014 add via `# <text>` or create VESKO.md)\n";
    // Each entry prints its scope, its path and its size in bytes.
    for (const auto& f : files) c.out << "    [" << f.scope << "] " << f.path << "  " << f.size_bytes << " B\n";
    c.out << '\n';
    const auto dirs = vesko::agent_memory::memory_dirs(c.args.root);
    c.out << "  Agent memory entries (" << dirs.size() << "):\n";
    if (dirs.empty()) {
        c.out << "  (none \u2014 no .vesko/agent-memory[-local]/ or <config-home>/agent-memory/ entries)\n";
    }
    // Groups the agent memory entries by scope in the fixed order project, user, local, with the
    // scope heading printed only before that scope's first entry. Entries with any other scope are
    // counted in the heading above but not listed.
    for (const char* scope : {"project", "user", "local"}) {
        bool first = true;
        for (const auto& d : dirs) {
            if (d.scope != scope) continue;
            if (first) c.out << "  [" << scope << "]\n";
            first = false;
            c.out << "    " << d.agent << "  ";
            if (d.has_memory_file) c.out << "MEMORY.md " << d.memory_bytes << " B";
            else c.out << "(no MEMORY.md)";
            c.out << "\n      " << d.path << '\n';
        }
    }
    c.out << "  (scope precedence: project > user; local is per-host VCS-ignored)\n";
    c.out.flush();
    return {};
}

ReplReply init(ReplContext& c, const std::string&) {
    c.newline_when_piped(c.out);
    // --no-hooks skips both the Setup and the SessionStart chain.
    if (c.args.no_hooks) {
        c.out << "  /init: hooks skipped (--no-hooks)\n";
        c.out.flush();
        return {};
    }
    const auto& root = c.args.root;
    const std::string mode = c.session.run_mode_name;
    const auto setup = vesko::hooks::load_setup_hooks(root);
    // Runs the Setup hooks with the trigger "init", and SessionStart below with "reload". Only the
    // size of the context each chain returns is shown; the context itself is not printed.
    const auto setup_run = vesko::hooks::run_setup_chain(setup, "native", root, mode, "init");
    c.out << "  Setup(init) hook groups: " << setup.size() << '\n';
    if (setup_run.ran) c.out << "    ran; context: " << setup_run.additional_context.size() << " chars\n";
    else c.out << "    (no matching hook)\n";
    const auto start = vesko::hooks::load_session_start_hooks(root);
    const auto start_run = vesko::hooks::run_session_start_chain(start, "native", root, mode, "reload", "", "");
    c.out << "  SessionStart(reload) hook groups: " << start.size() << '\n';
    if (start_run.ran) c.out << "    ran; context: " << start_run.additional_context.size() << " chars\n";
    else c.out << "    (no matching hook)\n";
    c.out.flush();
    return {};
}

fs::path canonical_as_far_as_exists(const std::string& text) {
    std::error_code ec;
    // Makes the path absolute, then resolves the part of it that exists. The rest is kept as
    // written.
    fs::path p = fs::weakly_canonical(fs::absolute(utf8_path(text), ec), ec);
    // On any filesystem error the text is used exactly as given.
    return ec ? utf8_path(text) : p;
}

ReplReply add_dir(ReplContext& c, const std::string& argument) {
    auto* d = c.dispatcher();
    // With no argument, lists the added directories instead of adding one.
    if (argument.empty()) {
        c.newline_when_piped(c.err);
        if (d == nullptr || d->added_dirs.empty()) {
            c.err << "[vesko] no additional directories (use /add-dir <path>)\n";
        } else {
            c.err << "[vesko] additional working directories:\n";
            for (const auto& dir : d->added_dirs) c.err << "  " << path_utf8(dir) << '\n';
        }
        c.err.flush();
        return {};
    }
    // The canonical form lets two spellings of the same existing directory compare equal in the
    // duplicate check below.
    const fs::path path = canonical_as_far_as_exists(argument);
    std::error_code ec;
    // A missing path, or one whose status cannot be read, counts as not a directory and is
    // rejected.
    if (!fs::is_directory(path, ec)) {
        c.err << "[vesko] /add-dir: not a directory: " << path_utf8(path) << '\n';
        c.err.flush();
        return {};
    }
    c.newline_when_piped(c.err);
    if (d == nullptr) {
        c.err << "[vesko] /add-dir: the file tools are not part of this build\n";
    } else if (std::find(d->added_dirs.begin(), d->added_dirs.end(), path) != d->added_dirs.end()) {
        c.err << "[vesko] already added: " << path_utf8(path) << '\n';
    } else {
        d->added_dirs.push_back(path);
        c.err << "[vesko] added directory: " << path_utf8(path) << '\n';
    }
    c.err.flush();
    return {};
}

ReplReply output_style(ReplContext& c, const std::string& argument) {
    namespace os = vesko::output_styles;
    c.newline_when_piped(c.err);
    if (argument.empty()) {
        c.err << "[vesko] output styles (switch: /output-style <name>):\n";
        for (const auto& s : os::list_output_styles(c.args.root)) {
            // The active style is marked with " *".
            c.err << " " << (s.name == c.state.output_style ? " *" : "  ") << " " << s.name;
            if (!s.description.empty()) c.err << "  \u2014 " << s.description;
            c.err << " [" << s.source << "]\n";
        }
    } else if (argument == "default") {
        // "default" restores the base prompt and needs no style file.
        c.state.system_prompt = c.state.base_system_prompt;
        c.state.output_style = "default";
        c.err << "[vesko] output style \u2192 default (no override)\n";
    } else if (const auto style = os::find_output_style(argument, c.args.root)) {
        // The style prompt is added to the base prompt, not the current one, so switching styles
        // replaces the earlier style instead of stacking on it.
        c.state.system_prompt = c.state.base_system_prompt + os::append_style_prompt(*style);
        c.state.output_style = style->name;
        c.err << "[vesko] output style \u2192 " << style->name << " [" << style->source << "]\n";
    } else {
        c.err << "[vesko] unknown output style \"" << argument << "\" (see /output-style)\n";
    }
    c.err.flush();
    return {};
}

ReplReply statusline(ReplContext& c, const std::string&) {
    c.newline_when_piped(c.err);
    // With no statusLine configured, the command only prints how to set one.
    if (!c.state.status_line) {
        c.err << "[vesko] no status line configured (set statusLine in .vesko/settings.json)\n";
        c.err.flush();
        return {};
    }
    c.err << "[vesko] status line command: " << c.state.status_line->command << '\n';
    vesko::status_line::StatusInput in;
    in.session_id = c.session.session_label;
    const auto* d = c.dispatcher();
    // Uses the dispatcher's root as the working directory when it has one, and the project root
    // otherwise.
    in.cwd = d != nullptr && !d->root.empty() ? path_utf8(d->root) : c.args.root;
    in.project_dir = c.args.root;
    in.model_id = c.state.model;
    // The display name is the model id, since no separate display name is used here.
    in.model_display_name = c.state.model;
    in.output_style = c.state.output_style;
    in.version = vesko::version::semver();
    // Runs the configured command once with the status payload, in the chosen working directory,
    // to show a preview.
    const auto output = vesko::status_line::run_status_line_command(
        *c.state.status_line, vesko::status_line::build_status_payload(in), in.cwd, 5000);
    // An empty result covers both no output and a failed run.
    if (output) c.err << "[vesko] preview: " << *output << '\n';
    else c.err << "[vesko] preview: (command produced no output / failed)\n";
    c.err.flush();
    return {};
}

ReplReply login(ReplContext& c, const std::string&) {
    // Reports where the API key would be resolved from for this project root.
    c.err << "[vesko] Vesko uses an API key: set ANTHROPIC_API_KEY (or provider config).\n"
          << "  " << vesko::cli::describe_api_key_source(vesko::cli::resolve_api_key_source(c.args.root)) << '\n';
    c.err.flush();
    return {};
}

ReplReply logout(ReplContext& c, const std::string&) {
    c.err << "[vesko] Vesko uses an API key; there is no login to log out of.\n";
    c.err.flush();
    return {};
}

}  // namespace

// Adds the fifteen commands. The first ten use ReplMatch::exact; add-dir, output-style,
// statusline, logout and login use ReplMatch::word.
void register_workspace_commands(ReplCommandTable& table) {
    table.add({"tools", ReplMatch::exact, tools});
    table.add({"mcp", ReplMatch::exact, mcp});
    table.add({"init", ReplMatch::exact, init});
    table.add({"memory", ReplMatch::exact, memory});
    table.add({"permissions", ReplMatch::exact, permissions});
    table.add({"plugins", ReplMatch::exact, plugins});
    table.add({"skills", ReplMatch::exact, skills});
    table.add({"agents", ReplMatch::exact, agents});
    table.add({"config", ReplMatch::exact, config});
    table.add({"doctor", ReplMatch::exact, doctor});
    table.add({"add-dir", ReplMatch::word, add_dir});
    table.add({"output-style", ReplMatch::word, output_style});
    table.add({"statusline", ReplMatch::word, statusline});
    table.add({"logout", ReplMatch::word, logout});
    table.add({"login", ReplMatch::word, login});
}

}  // namespace vesko::run_modes

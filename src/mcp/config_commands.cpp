/*
 * Runs the command-line options that edit and inspect MCP server configuration: adding, removing,
 * showing one server and listing all of them. run_config_command picks a single option by a fixed
 * precedence, checks that the project root is a directory, then hands off to run_add, run_remove,
 * run_get or run_list. Adding and removing go through the mcp_config edit functions and report on
 * err, exiting 0 when done, 1 when the server already exists or is not found, and 2 on failure.
 * Showing and listing read servers through load_servers and print indented JSON or text; the text
 * forms first connect to each server to count its tools, unless VESKO_MCP_LIST_NO_HEALTH is set.
 */
#include "mcp/config_commands.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <ostream>

#include "base/path_text.hpp"
#include "mcp/config_edit.hpp"
#include "mcp/mcp_config.hpp"
#include "mcp/oauth.hpp"
#include "mcp/remote_client.hpp"
#include "mcp/server_registry.hpp"
#include "mcp/stdio_client.hpp"

namespace vesko::mcp_client {

namespace {

namespace cfg = vesko::mcp_config;
using ojson = nlohmann::ordered_json;

// The listing's connect limit: 5000 ms, or the session's connect limit when
// the user set one (a server slow to start is as slow in the listing).
std::int32_t probe_timeout_ms() { return connect_timeout_setting(5000); }

// An empty or unknown scope answers nullopt, which load_servers takes to mean every scope; adding
// and removing instead treat any such text as project.
std::optional<cfg::McpScope> parse_scope(const std::string& s) {
    if (s == "user") return cfg::McpScope::user;
    if (s == "project") return cfg::McpScope::project;
    if (s == "local") return cfg::McpScope::local;
    return std::nullopt;
}

const char* scope_description(cfg::McpScope s) {
    switch (s) {
        case cfg::McpScope::user: return "User config (available in all your projects)";
        case cfg::McpScope::project: return "Project config (shared via .mcp.json)";
        case cfg::McpScope::local: return "Local config (private to you in this project)";
    }
    // Reached only for a value outside the three enumerators, since each case returns.
    return "Unknown";
}

// Callers print only these names and never the map's values, so env and header names show in a
// stable order without their contents.
template <class Map>
std::vector<std::string> sorted_keys(const Map& m) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : m) keys.push_back(k);
    std::sort(keys.begin(), keys.end());
    return keys;
}

struct Servers {
    std::vector<cfg::StdioServerConfig> stdio;
    std::vector<cfg::RemoteServerConfig> http, sse;
    // The sum over the three transports; run_list uses zero to print its advice about adding a
    // server.
    std::size_t count() const { return stdio.size() + http.size() + sse.size(); }
};

// A recognized scope loads only that scope's servers; otherwise the cfg loaders gather servers
// from all scopes.
Servers load_servers(const ConfigCommand& c, const std::string& root) {
    cfg::LoadOptions o;
    o.project_root = root;
    o.project_trusted = true;  // reading for display starts nothing
    Servers s;
    if (const auto scope = parse_scope(c.scope)) {
        s.stdio = cfg::load_stdio_servers_in_scope(o, *scope);
        s.http = cfg::load_http_servers_in_scope(o, *scope);
        s.sse = cfg::load_sse_servers_in_scope(o, *scope);
    } else {
        s.stdio = cfg::load_stdio_servers(o);
        s.http = cfg::load_http_servers(o);
        s.sse = cfg::load_sse_servers(o);
    }
    return s;
}

// Only the variable's presence counts, so even an empty value turns probing off.
bool health_off() { return std::getenv("VESKO_MCP_LIST_NO_HEALTH") != nullptr; }

std::string connected_text(std::size_t n) {
    // For example, n=1 gives "✓ Connected (1 tool)" and n=3 gives "✓ Connected (3 tools)".
    return "\u2713 Connected (" + std::to_string(n) + " tool" + (n == 1 ? "" : "s") + ")";
}

template <class Connected>
std::string probe_outcome(Connected c) {
    // A failed connect yields its error text. A success reads the tool count first and then
    // closes, because the session is used for nothing else.
    if (!c) return "\u2717 Failed: " + c.error();
    const std::size_t n = (*c)->tools().size();
    (*c)->close();
    return connected_text(n);
}

std::string probe_stdio(const cfg::StdioServerConfig& s, const ConfigCommand& c, const std::string& root) {
    // The health switch is checked before trust, so with probing off even an untrusted project's
    // server reads "configured".
    if (health_off()) return "configured";
    // A project's own commands run only when the project is trusted.
    if (s.scope == cfg::McpScope::project && !c.project_trusted) return "\u2717 Not started: the project is not trusted";
    StdioOptions o;
    o.name = s.name;
    o.command = s.command;
    o.args = s.args;
    o.env = s.env;
    o.cwd = root;
    // The command is started in the project root, bounded by the probe time-out, so a hung server
    // cannot stall the listing beyond that limit.
    o.use_job = true;
    o.request_timeout_ms = probe_timeout_ms();
    return probe_outcome(connect_stdio(o));
}

std::string probe_remote(const cfg::RemoteServerConfig& s, bool sse) {
    if (health_off()) return "configured";
    RemoteOptions o;
    o.name = s.name;
    o.url = s.url;
    o.headers = s.headers;
    o.timeout_ms = probe_timeout_ms();
    // The sse flag alone picks the transport; both transports take the same options.
    return probe_outcome(sse ? connect_sse(o) : connect_http(o));
}

ojson stdio_json(const cfg::StdioServerConfig& s) {
    ojson j;
    j["name"] = s.name;
    j["type"] = "stdio";
    j["scope"] = cfg::scope_name(s.scope);
    j["command"] = s.command;
    j["args"] = s.args;
    // The key is added only when the map is non-empty, so a server without env has no env_keys
    // field at all.
    if (!s.env.empty()) j["env_keys"] = sorted_keys(s.env);
    return j;
}

ojson remote_json(const cfg::RemoteServerConfig& s, const char* type) {
    ojson j;
    j["name"] = s.name;
    j["type"] = type;
    j["scope"] = cfg::scope_name(s.scope);
    j["url"] = s.url;
    if (!s.headers.empty()) j["header_keys"] = sorted_keys(s.headers);
    return j;
}

// Indents by two spaces and replaces invalid UTF-8 instead of letting dump throw.
std::string dump(const ojson& j) { return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace); }

// A project server is only started in a trusted run: an untrusted project
// hears so as the server is added, not by its silence later.
void note_untrusted_project(const ConfigCommand& c, const std::string& scope, std::ostream& err) {
    if (scope != "project" || c.project_trusted) return;
    // add_json is checked first because it takes precedence over add in run_config_command.
    const std::string& name = c.add_json.empty() ? c.add : c.add_json;
    err << "[vesko] '" << name << "' is used once this project is trusted; it is not, so runs here start no server "
        << "of its .mcp.json (pass --trust-project to a run to use them)\n";
}

int report_add(const cfg::EditResult& r, const std::string& option, const std::string& name, const char* scope,
               std::ostream& err) {
    // Maps the edit status to the exit code: 0 for added or created, 1 for exists, and 2 for
    // failed or any status outside the enum.
    switch (static_cast<cfg::AddStatus>(r.status)) {
        case cfg::AddStatus::added:
            err << "[vesko] added '" << name << "' to " << r.path << " (" << scope << " scope)\n";
            return 0;
        case cfg::AddStatus::created:
            err << "[vesko] created " << r.path << " with '" << name << "' (" << scope << " scope)\n";
            return 0;
        case cfg::AddStatus::exists:
            if (option == "--mcp-add") err << "vesko: --mcp-add: server '" << name << "' already exists in " << r.path << '\n';
            else err << "vesko: " << option << ": '" << name << "' already exists in " << r.path << '\n';
            return 1;
        case cfg::AddStatus::failed: err << "vesko: " << option << " failed: " << r.error << '\n'; return 2;
    }
    return 2;
}

int add_server(const ConfigCommand& c, const std::string& root, const std::string& scope, std::ostream& err) {
    cfg::EditResult r;
    // A JSON spec wins over a command line when both are given; add_env and add_cmd are then
    // ignored.
    if (!c.add_json.empty()) {
        if (scope == "user") r = cfg::add_json_server_user(c.add_json, c.add_json_spec, false, "");
        else if (scope == "local") r = cfg::add_json_server_local(root, c.add_json, c.add_json_spec, false, "");
        else r = cfg::add_json_server_project(root, c.add_json, c.add_json_spec, false);
        return report_add(r, "--mcp-add-json", c.add_json, scope.c_str(), err);
    }
    cfg::EnvMap env;
    for (const auto& kv : c.add_env) {
        const auto eq = kv.find('=');
        // Splits at the first '=': "A=b=c" gives key A and value "b=c", while "=x" or "x" is
        // skipped with a warning rather than failing the add.
        if (eq == std::string::npos || eq == 0) {
            err << "[vesko] warning \u2014 skipping malformed env '" << kv << "' (expected KEY=VAL)\n";
            continue;
        }
        env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    if (scope == "user") r = cfg::add_stdio_server_user(c.add, c.add_cmd, c.add_args, env, false, "");
    else if (scope == "local") r = cfg::add_stdio_server_local(root, c.add, c.add_cmd, c.add_args, env, false, "");
    else r = cfg::add_stdio_server_project(root, c.add, c.add_cmd, c.add_args, env, false);
    return report_add(r, "--mcp-add", c.add, scope.c_str(), err);
}

int run_add(const ConfigCommand& c, const std::string& root, std::ostream& err) {
    // Anything but user or local, including an empty or misspelled scope, is written to the
    // project file.
    const std::string scope = c.scope == "user" || c.scope == "local" ? c.scope : "project";
    const int rc = add_server(c, root, scope, err);
    // The trust note follows only a successful add, so a failed or duplicate add prints no note.
    if (rc == 0) note_untrusted_project(c, scope, err);
    return rc;
}

int run_remove(const ConfigCommand& c, const std::string& root, std::ostream& err) {
    const std::string scope = c.scope == "user" || c.scope == "local" ? c.scope : "project";
    cfg::EditResult r = scope == "user"    ? cfg::remove_server_user(c.remove, "")
                        : scope == "local" ? cfg::remove_server_local(root, c.remove, "")
                                           : cfg::remove_server_project(root, c.remove);
    switch (static_cast<cfg::RemoveStatus>(r.status)) {
        case cfg::RemoveStatus::removed:
            err << "[vesko] removed '" << c.remove << "' from " << r.path << " (" << scope << " scope)\n";
            return 0;
        case cfg::RemoveStatus::not_found:
            err << "vesko: --mcp-remove: '" << c.remove << "' not found in " << scope << " scope\n";
            return 1;
        case cfg::RemoveStatus::failed: err << "vesko: --mcp-remove failed: " << r.error << '\n'; return 2;
    }
    return 2;
}

int run_get(const ConfigCommand& c, const std::string& root, bool text, std::ostream& out, std::ostream& err) {
    // The text form takes its name from get_text and the JSON form from get.
    const std::string& name = text ? c.get_text : c.get;
    const Servers s = load_servers(c, root);
    auto print_text = [&](const std::string& type, cfg::McpScope scope, const std::string& status) {
        out << name << ":\n  Scope: " << scope_description(scope) << "\n  Status: " << status << "\n  Type: " << type
            << '\n';
    };
    auto footer = [&](cfg::McpScope scope) {
        out << "\nTo remove this server, run: vesko --mcp-remove \"" << name << "\" --mcp-scope " << cfg::scope_name(scope)
            << '\n';
    };
    // Searches stdio, then http, then sse, and stops at the first match. A name defined in several
    // places therefore shows only the first one found, and only the text form probes it.
    for (const auto& x : s.stdio) {
        if (x.name != name) continue;
        if (!text) {
            out << dump(stdio_json(x)) << '\n';
            return 0;
        }
        print_text("stdio", x.scope, probe_stdio(x, c, root));
        out << "  Command: " << x.command << "\n  Args: ";
        for (std::size_t i = 0; i < x.args.size(); ++i) out << (i ? " " : "") << x.args[i];
        out << '\n';
        if (!x.env.empty()) {
            out << "  Environment:\n";
            for (const auto& k : sorted_keys(x.env)) out << "    " << k << '\n';
        }
        footer(x.scope);
        return 0;
    }
    // Pass 0 walks the http servers and pass 1 the sse servers, so one body serves both.
    for (int sse = 0; sse < 2; ++sse) {
        for (const auto& x : sse ? s.sse : s.http) {
            if (x.name != name) continue;
            if (!text) {
                out << dump(remote_json(x, sse ? "sse" : "http")) << '\n';
                return 0;
            }
            print_text(sse ? "sse" : "http", x.scope, probe_remote(x, sse));
            out << "  URL: " << x.url << '\n';
            if (!x.headers.empty()) {
                out << "  Headers:\n";
                for (const auto& k : sorted_keys(x.headers)) out << "    " << k << '\n';
            }
            footer(x.scope);
            return 0;
        }
    }
    if (text) err << "vesko: No MCP server found with name: " << name << '\n';
    else err << "vesko: --mcp-get: server '" << name << "' not found\n";
    // A missing name returns 2 in both forms; only the message wording differs.
    return 2;
}

int run_list(const ConfigCommand& c, const std::string& root, bool text, std::ostream& out) {
    const Servers s = load_servers(c, root);
    if (!text) {
        // The JSON listing connects to nothing; it is built wholly from the loaded configuration
        // and the stored bearer lookup.
        ojson all = ojson::array();
        for (const auto& x : s.stdio) all.push_back(stdio_json(x));
        // Only the length of a stored bearer is shown, never the token.
        auto with_bearer = [](ojson j, const cfg::RemoteServerConfig& x, const char* type) {
            // The field appears only when a bearer is found for this server's name, type, url and
            // headers.
            if (auto b = vesko::mcp_oauth::bearer_token(x.name, type, x.url, x.headers)) j["oauth_bearer_len"] = b->size();
            return j;
        };
        for (const auto& x : s.http) all.push_back(with_bearer(remote_json(x, "http"), x, "http"));
        for (const auto& x : s.sse) all.push_back(with_bearer(remote_json(x, "sse"), x, "sse"));
        out << dump(all) << '\n';
        return 0;
    }
    if (s.count() == 0) {
        // This program has no `mcp add` subcommand: the advice names the
        // option that adds a server.
        out << "No MCP servers configured. Use `vesko --mcp-add <name> --mcp-add-cmd <command>` to add a server.\n";
        return 0;
    }
    // The header is printed only when probes will actually run.
    if (!health_off()) out << "Checking MCP server health...\n\n";
    // Probes run one after another in listing order, so a slow server delays the lines printed
    // after it.
    for (const auto& x : s.stdio) {
        out << x.name << ": " << x.command;
        for (const auto& a : x.args) out << ' ' << a;
        out << " - " << probe_stdio(x, c, root) << '\n';
    }
    for (const auto& x : s.http) out << x.name << ": " << x.url << " (HTTP) - " << probe_remote(x, false) << '\n';
    for (const auto& x : s.sse) out << x.name << ": " << x.url << " (SSE) - " << probe_remote(x, true) << '\n';
    return 0;
}

}  // namespace

int run_config_command(const ConfigCommand& c, std::ostream& out, std::ostream& err) {
    // Only one option runs. For example, with both --mcp-add-json and --mcp-list set, only the add
    // happens; with none set the function returns 1 before touching the root.
    const char* option = !c.add_json.empty() ? "--mcp-add-json"
                         : !c.add.empty()    ? "--mcp-add"
                         : !c.remove.empty() ? "--mcp-remove"
                         : !c.get.empty()    ? "--mcp-get"
                         : !c.get_text.empty() ? "--mcp-get-text"
                         : c.list              ? "--mcp-list"
                         : c.list_text         ? "--mcp-list-text"
                                               : nullptr;
    if (option == nullptr) return 1;
    std::error_code ec;
    // A failed current_path sets ec, which the next check tests before is_directory reuses it.
    std::string root = c.root.empty() ? path_utf8(std::filesystem::current_path(ec)) : c.root;
    if (ec || !std::filesystem::is_directory(utf8_path(root), ec)) {
        err << "vesko: " << option << " root '" << root << "' is not a directory\n";
        return 2;
    }
    int rc;
    if (!c.add_json.empty() || !c.add.empty()) rc = run_add(c, root, err);
    else if (!c.remove.empty()) rc = run_remove(c, root, err);
    else if (!c.get.empty()) rc = run_get(c, root, false, out, err);
    else if (!c.get_text.empty()) rc = run_get(c, root, true, out, err);
    else {
        cfg::LoadOptions o;
        o.project_root = root;
        // Reading with trust assumed matches load_servers, so the note concerns the same files the
        // listing shows.
        o.project_trusted = true;  // as the listing reads it
        if (const auto note = cfg::ignored_project_file_note(o); !note.empty()) err << "vesko: " << note << "\n";
        // With both list flags set, the JSON form wins, matching the option precedence above.
        rc = run_list(c, root, c.list_text && !c.list, out);
    }
    // Both streams are flushed so the report is complete before the caller acts on the exit code.
    out.flush();
    err.flush();
    return rc;
}

}  // namespace vesko::mcp_client

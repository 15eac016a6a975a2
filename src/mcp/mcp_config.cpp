/*
 * Reads the MCP server tables from the user, project and local JSON sources and merges them into
 * one list per transport. visit_server_tables walks the requested tables in merge order (user,
 * project, local) and hands each one to a visitor. collect runs a transport-specific parser on
 * every entry and keys the results by server name, so a later scope replaces an earlier one. The
 * project's ".mcp.json" is read only when the project is trusted and ignored_project_file_note
 * returns empty. The note helpers build the texts that tell the user which project servers were
 * skipped and why.
 */
#include "mcp/mcp_config.hpp"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "base/path_text.hpp"
#include "diagnostics/trace.hpp"
#include "os/environment.hpp"
#include "os/files.hpp"
#include "os/security.hpp"

namespace vesko::mcp_config {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

bool has_string(const json& entry, const char* key) {
    auto it = entry.find(key);
    return it != entry.end() && it->is_string();
}

bool type_is(const json& entry, const char* type) {
    auto t = entry.find("type");
    return t != entry.end() && t->is_string() && t->get<std::string>() == type;
}

// Non-string members are dropped, not converted: {"env":{"A":"1","B":2}} yields only A=1. A
// missing or non-object member gives an empty map.
std::unordered_map<std::string, std::string> string_members(const json& entry, const char* key) {
    std::unordered_map<std::string, std::string> out;
    auto it = entry.find(key);
    if (it == entry.end() || !it->is_object()) return out;
    for (auto v = it->begin(); v != it->end(); ++v)
        if (v.value().is_string()) out[v.key()] = v.value().get<std::string>();
    return out;
}

// Returns nothing for a non-stdio entry, a non-string command or an empty command. Only the string
// elements of "args" are kept, so ["-v", 3] becomes ["-v"].
std::optional<StdioServerConfig> parse_stdio(const std::string& name, const json& e, McpScope scope) {
    if (!is_stdio_spec(e) || !has_string(e, "command")) return std::nullopt;
    StdioServerConfig c;
    c.name = name;
    c.command = e["command"].get<std::string>();
    if (c.command.empty()) return std::nullopt;
    if (auto a = e.find("args"); a != e.end() && a->is_array()) {
        for (const auto& s : *a)
            if (s.is_string()) c.args.push_back(s.get<std::string>());
    }
    c.env = string_members(e, "env");
    c.scope = scope;
    return c;
}

// Both callers check is_http_spec or is_sse_spec first, and those checks make "url" a string
// before get<std::string>() reads it. An empty url is still rejected here.
std::optional<RemoteServerConfig> parse_remote(const std::string& name, const json& e, McpScope scope) {
    RemoteServerConfig c;
    c.name = name;
    c.url = e["url"].get<std::string>();
    if (c.url.empty()) return std::nullopt;
    c.headers = string_members(e, "headers");
    c.scope = scope;
    return c;
}

using TableVisitor = std::function<void(const json& table, McpScope scope)>;

void visit_table(const json& doc, McpScope scope, const TableVisitor& visit) {
    if (!doc.is_object()) return;
    auto t = doc.find("mcpServers");
    if (t != doc.end() && t->is_object()) visit(*t, scope);
}

// The tables of the requested scopes, in merge order.
void visit_server_tables(const LoadOptions& options, bool user, bool project, bool local, const TableVisitor& visit) {
    std::optional<json> doc;
    // One read serves both the user and the local scope, because the local tables live in the same
    // file under "projects".
    if (user || local) doc = read_json_file(options.config_path ? *options.config_path : user_config_path());
    if (user && doc) visit_table(*doc, McpScope::user, visit);
    if (project && options.project_trusted && !options.project_root.empty()) {
        const fs::path dir = utf8_path(options.project_root);
        const fs::path file = dir / ".mcp.json";
        std::error_code ec;
        if (fs::exists(file, ec)) {
            // A non-empty note means the file or its folder is writable by others. The file is
            // then skipped, and the note reaches only the trace at level 3.
            if (const auto note = ignored_project_file_note(options); !note.empty()) {
                if (vesko::trace::enabled(3)) vesko::trace::log(3, "mcp.config", note);
            } else if (auto project_doc = read_json_file(path_utf8(file))) {
                visit_table(*project_doc, McpScope::project, visit);
            }
        }
    }
    if (local && doc && doc->is_object() && !options.project_root.empty()) {
        auto projects = doc->find("projects");
        if (projects != doc->end() && projects->is_object()) {
            // The key comes from project_key, so it matches only an entry stored under the same
            // absolute, slash-separated path.
            auto p = projects->find(project_key(options.project_root));
            if (p != projects->end()) visit_table(*p, McpScope::local, visit);
        }
    }
}

template <class Record, class Parse>
std::vector<Record> collect(const LoadOptions& options, bool user, bool project, bool local, Parse parse) {
    // Keyed by name, so a later table overwrites an earlier entry of the same name, and the output
    // comes out in name order. For example, a server "db" in both the user and project tables ends
    // up with the project's config and scope. An entry that fails to parse in a later scope leaves
    // the earlier one in place.
    std::map<std::string, Record> by_name;
    visit_server_tables(options, user, project, local, [&](const json& table, McpScope scope) {
        for (auto it = table.begin(); it != table.end(); ++it) {
            if (auto r = parse(it.key(), it.value(), scope)) by_name[it.key()] = std::move(*r);
        }
    });
    std::vector<Record> out;
    for (auto& [name, r] : by_name) out.push_back(std::move(r));
    return out;
}

// Filters on transport first, so entries of another type yield nothing instead of being read as
// remote servers.
auto http_parser() {
    return [](const std::string& n, const json& e, McpScope s) {
        return is_http_spec(e) ? parse_remote(n, e, s) : std::nullopt;
    };
}
auto sse_parser() {
    return [](const std::string& n, const json& e, McpScope s) {
        return is_sse_spec(e) ? parse_remote(n, e, s) : std::nullopt;
    };
}

struct ScopeFlags {
    bool user, project, local;
};
// Selects exactly one table per scope. An enum value outside the three gives nothing, and the
// callers then return an empty list.
std::optional<ScopeFlags> flags_of(McpScope scope) {
    switch (scope) {
        case McpScope::user: return ScopeFlags{true, false, false};
        case McpScope::project: return ScopeFlags{false, true, false};
        case McpScope::local: return ScopeFlags{false, false, true};
    }
    return std::nullopt;
}

}  // namespace

std::optional<json> read_json_file(const std::string& path) {
    std::error_code ec;
    // A directory path yields nothing before any open is tried.
    if (fs::is_directory(utf8_path(path), ec)) return std::nullopt;
    std::ifstream in(utf8_path(path), std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Strips a leading UTF-8 byte-order mark, so files saved with one still parse.
    if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
    // Text that is not valid UTF-8 fails the parse: the file contributes nothing.
    json v = json::parse(text, nullptr, false);
    // With exceptions turned off, a syntax error gives a discarded value instead of a throw.
    if (v.is_discarded()) return std::nullopt;
    return v;
}

// When "type" is present it alone decides. {"type":"stdio"} with no command passes here, but
// parse_stdio then rejects it. A non-string type fails.
bool is_stdio_spec(const json& entry) {
    if (!entry.is_object()) return false;
    if (entry.contains("type")) return type_is(entry, "stdio");
    return has_string(entry, "command");
}

bool is_http_spec(const json& entry) { return entry.is_object() && type_is(entry, "http") && has_string(entry, "url"); }

bool is_sse_spec(const json& entry) { return entry.is_object() && type_is(entry, "sse") && has_string(entry, "url"); }

std::string user_config_path() {
    std::string dir;
    // Falls back to USERPROFILE, and then to the current directory "." when both variables are
    // unset or empty.
    if (!os::get_env("VESKO_CONFIG_DIR", dir) || dir.empty()) {
        if (!os::get_env("USERPROFILE", dir) || dir.empty()) dir = ".";
    }
    return path_utf8(utf8_path(dir) / ".vesko.json");
}

std::string project_key(const std::string& project_root) {
    std::error_code ec;
    fs::path p = fs::weakly_canonical(utf8_path(project_root), ec);
    // When canonicalising fails, the plain absolute path is used instead, without symlink
    // resolution.
    if (ec) p = fs::absolute(utf8_path(project_root), ec);
    std::string s = generic_path_utf8(p);
    // Backslashes are turned into '/', so both separator styles give the same key.
    for (char& ch : s)
        if (ch == '\\') ch = '/';
    return s;
}

std::string ignored_project_file_note(const LoadOptions& options) {
    if (!options.project_trusted || options.project_root.empty()) return {};
    const fs::path dir = utf8_path(options.project_root);
    const fs::path file = dir / ".mcp.json";
    std::error_code ec;
    if (!fs::exists(file, ec)) return {};
    // The file is checked first, so the note names the file whenever both the file and the folder
    // are open.
    const bool file_open = writable_by_others(path_utf8(file));
    if (!file_open && !writable_by_others(path_utf8(dir))) return {};
    return "mcp: ignoring " + path_utf8(file) + ": " + (file_open ? "the file" : "the project folder") +
           " can be written by other users (remove their write access, for example with chmod go-w)";
}

std::vector<std::string> untrusted_project_server_names(const LoadOptions& options) {
    if (options.project_trusted || options.project_root.empty()) return {};
    // Read without the write-access check, because only the names are taken and nothing is
    // started.
    const auto doc = read_json_file(path_utf8(utf8_path(options.project_root) / ".mcp.json"));
    std::vector<std::string> names;
    if (!doc) return names;
    visit_table(*doc, McpScope::project, [&](const json& table, McpScope) {
        for (auto it = table.begin(); it != table.end(); ++it) {
            // An entry that matches no transport (for example, an http entry without a url) is not
            // listed.
            if (is_stdio_spec(it.value()) || is_http_spec(it.value()) || is_sse_spec(it.value())) names.push_back(it.key());
        }
    });
    return names;  // a JSON object's members come in name order
}

std::string untrusted_project_servers_note(const LoadOptions& options) {
    const std::vector<std::string> names = untrusted_project_server_names(options);
    if (names.empty()) return {};
    std::string list;
    for (const std::string& name : names) list += (list.empty() ? "" : ", ") + name;
    const std::string file = path_utf8(utf8_path(options.project_root) / ".mcp.json");
    const std::string which = names.size() == 1 ? "the server " + list + " of " + file + " is"
                                                : "the " + std::to_string(names.size()) + " servers of " + file +
                                                      " (" + list + ") are";
    return "mcp: the project is not trusted, so " + which + " not started; pass --trust-project to use them";
}

bool writable_by_others(const std::string& path) {
    os::FileInfo info;
    // A path whose info cannot be read counts as writable by others, so its project file is not
    // loaded.
    if (os::file_info(path, true, info) != 0) return true;
    if (info.mode & 022) return true;  // group or others may write
    // With no group or other write bit set, the verdict rests on the owner: an owner that
    // os::owner_is_trusted rejects counts as writable by others.
    return !os::owner_is_trusted(info.uid);
}

const char* scope_name(McpScope scope) {
    switch (scope) {
        case McpScope::user: return "user";
        case McpScope::project: return "project";
        case McpScope::local: return "local";
    }
    return "unknown";
}

std::vector<StdioServerConfig> load_stdio_servers(const LoadOptions& o) {
    // The project scope is always requested here, but visit_server_tables still reads it only for
    // a trusted project with a root.
    return collect<StdioServerConfig>(o, o.include_user, true, o.include_local, parse_stdio);
}
std::vector<RemoteServerConfig> load_http_servers(const LoadOptions& o) {
    return collect<RemoteServerConfig>(o, o.include_user, true, o.include_local, http_parser());
}
std::vector<RemoteServerConfig> load_sse_servers(const LoadOptions& o) {
    return collect<RemoteServerConfig>(o, o.include_user, true, o.include_local, sse_parser());
}

std::vector<StdioServerConfig> load_stdio_servers_in_scope(const LoadOptions& o, McpScope scope) {
    // The include_user and include_local flags are not consulted: the requested scope alone picks
    // the table.
    const auto f = flags_of(scope);
    if (!f) return {};
    return collect<StdioServerConfig>(o, f->user, f->project, f->local, parse_stdio);
}
std::vector<RemoteServerConfig> load_http_servers_in_scope(const LoadOptions& o, McpScope scope) {
    const auto f = flags_of(scope);
    if (!f) return {};
    return collect<RemoteServerConfig>(o, f->user, f->project, f->local, http_parser());
}
std::vector<RemoteServerConfig> load_sse_servers_in_scope(const LoadOptions& o, McpScope scope) {
    const auto f = flags_of(scope);
    if (!f) return {};
    return collect<RemoteServerConfig>(o, f->user, f->project, f->local, sse_parser());
}

}  // namespace vesko::mcp_config

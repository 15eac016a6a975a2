/*
 * Finds a session's plugin directories and turns their MCP server declarations into server
 * configurations. enabled_plugins matches the install registry in the cache directory against the
 * enabledPlugins maps of settings files and keeps install paths that apply everywhere or to this
 * project. plugin_mcp_servers merges server tables from a plugin's .mcp.json and from the sources
 * its manifest names, expands the root placeholder, and files each entry as stdio, http or sse,
 * gathering problems as error strings instead of failing. session_plugin_servers runs both over
 * all directories; plugin_summary and describe_plugins produce a readable listing.
 */
#include "plugins/plugins.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "base/path_text.hpp"

namespace vesko::plugins {

namespace fs = std::filesystem;
using json = nlohmann::json;
using vesko::mcp_config::read_json_file;

namespace {

// Replaced by the plugin directory in every string value of a server entry.
constexpr std::string_view kPlaceholder = "${VESKO_PLUGIN_ROOT}";

// For dir "/p" this is "/p/.vesko-plugin/plugin.json".
fs::path manifest_path(const std::string& dir) { return vesko::utf8_path(dir) / ".vesko-plugin" / "plugin.json"; }

// The error_code overload makes a missing or unreadable path report false rather than throw.
bool is_dir(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// The server table of a plugin's server file: its "mcpServers" object, or
// the whole object.
const json* server_table_of(const json& doc) {
    if (!doc.is_object()) return nullptr;
    auto t = doc.find("mcpServers");
    if (t != doc.end() && t->is_object()) return &*t;
    return &doc;
}

// A later table overwrites an earlier entry with the same server name; the std::map keeps entries
// ordered by name, not by file.
void merge_table(const json& table, std::map<std::string, json>& entries) {
    for (auto it = table.begin(); it != table.end(); ++it) entries[it.key()] = it.value();
}

void merge_file(const fs::path& file, std::map<std::string, json>& entries, std::vector<std::string>& errors) {
    std::error_code ec;
    // A missing file is skipped quietly; only a file that exists but yields nothing from
    // read_json_file records an error.
    if (!fs::exists(file, ec)) return;
    auto doc = read_json_file(vesko::path_utf8(file));
    if (!doc) {
        errors.push_back("plugin mcp: failed to parse " + vesko::path_utf8(file));
        return;
    }
    if (const json* t = server_table_of(*doc)) merge_table(*t, entries);
}

// A missing or non-array key gives an empty list; non-string elements are dropped.
std::vector<std::string> string_array(const json& entry, const char* key) {
    std::vector<std::string> out;
    auto it = entry.find(key);
    if (it == entry.end() || !it->is_array()) return out;
    for (const auto& v : *it)
        if (v.is_string()) out.push_back(v.get<std::string>());
    return out;
}

// A missing or non-object key gives an empty map; members whose values are not strings are
// dropped.
std::unordered_map<std::string, std::string> string_members(const json& entry, const char* key) {
    std::unordered_map<std::string, std::string> out;
    auto it = entry.find(key);
    if (it == entry.end() || !it->is_object()) return out;
    for (auto m = it->begin(); m != it->end(); ++m)
        if (m.value().is_string()) out[m.key()] = m.value().get<std::string>();
    return out;
}

// Counts direct children only: with skills, subdirectories holding a SKILL.md file; otherwise
// regular files ending in ".md".
std::size_t count_files(const fs::path& dir, bool skills) {
    std::size_t n = 0;
    if (!is_dir(dir)) return 0;
    for (const auto& e : fs::directory_iterator(dir)) {
        if (skills) {
            if (e.is_directory() && is_file(e.path() / "SKILL.md")) ++n;
        } else if (e.is_regular_file() && e.path().extension() == ".md") {
            ++n;
        }
    }
    return n;
}

}  // namespace

std::string plugin_cache_dir(const std::string& config_dir) {
    // When the variable is set it wins, whatever its value.
    if (const char* v = std::getenv("VESKO_PLUGIN_CACHE_DIR")) return v;
    return vesko::path_utf8(vesko::utf8_path(config_dir) / "plugins");
}

// weakly_canonical also accepts paths whose tail does not exist; when it fails, the absolute form
// is used so comparisons still see a full path.
std::string normalized_path(const std::string& path) {
    std::error_code ec;
    fs::path p = fs::weakly_canonical(vesko::utf8_path(path), ec);
    if (ec) p = fs::absolute(vesko::utf8_path(path), ec);
    return vesko::path_utf8(p);
}

std::vector<std::string> enabled_plugins(const EnabledPluginsOptions& options) {
    std::vector<std::string> out;
    const std::string cache = options.cache_dir ? *options.cache_dir : plugin_cache_dir(options.config_dir);
    const auto registry = read_json_file(vesko::path_utf8(vesko::utf8_path(cache) / "installed_plugins.json"));
    if (!registry || !registry->is_object()) return out;
    auto plugins = registry->find("plugins");
    if (plugins == registry->end() || !plugins->is_object()) return out;

    std::vector<std::string> files;
    // An explicit list replaces the default one entirely; project settings join the defaults only
    // for a trusted project.
    if (options.settings_files) {
        files = *options.settings_files;
    } else {
        files.push_back(vesko::path_utf8(vesko::utf8_path(options.config_dir) / "settings.json"));
        if (options.project_trusted) {
            const fs::path project = vesko::utf8_path(options.project_root) / ".vesko";
            files.push_back(vesko::path_utf8(project / "settings.json"));
            files.push_back(vesko::path_utf8(project / "settings.local.json"));
        }
    }
    // A file later in the list overrides an earlier one for the same id: true in user settings and
    // false in settings.local.json leaves that plugin off.
    std::map<std::string, bool> enabled;
    for (const auto& f : files) {
        const auto doc = read_json_file(f);
        if (!doc || !doc->is_object()) continue;
        auto e = doc->find("enabledPlugins");
        if (e == doc->end() || !e->is_object()) continue;
        for (auto it = e->begin(); it != e->end(); ++it) {
            // Only ids with an at sign; a value that is not a boolean is skipped.
            if (it.key().find('@') == std::string::npos || !it.value().is_boolean()) continue;
            enabled[it.key()] = it.value().get<bool>();
        }
    }
    if (enabled.empty()) return out;
    // Both sides are normalised, so "/work/app/" and "/work/app/./" in a record's projectPath
    // match the same project root.
    const std::string root = normalized_path(options.project_root);
    for (const auto& [id, on] : enabled) {
        if (!on) continue;
        auto records = plugins->find(id);
        if (records == plugins->end() || !records->is_array()) continue;
        // Records are tried in order and the first usable one wins: scope "user" or "managed"
        // applies in every project, otherwise projectPath must equal the root, and in both cases
        // installPath must be an existing directory.
        for (const auto& r : *records) {
            if (!r.is_object()) continue;
            auto scope = r.find("scope");
            const bool everywhere = scope != r.end() && scope->is_string() &&
                                    (scope->get<std::string>() == "user" || scope->get<std::string>() == "managed");
            auto project = r.find("projectPath");
            const bool here =
                project != r.end() && project->is_string() && normalized_path(project->get<std::string>()) == root;
            auto install = r.find("installPath");
            if ((everywhere || here) && install != r.end() && install->is_string() &&
                is_dir(vesko::utf8_path(install->get<std::string>()))) {
                out.push_back(install->get<std::string>());
                break;
            }
        }
    }
    return out;
}

// A non-empty string "name" in the manifest wins; otherwise the last path component, for example
// "fmt" for "/plugins/fmt".
std::string plugin_name(const std::string& dir) {
    if (auto m = read_json_file(vesko::path_utf8(manifest_path(dir))); m && m->is_object()) {
        auto n = m->find("name");
        if (n != m->end() && n->is_string() && !n->get<std::string>().empty()) return n->get<std::string>();
    }
    // A path ending in '/' yields an empty name here.
    if (!dir.empty() && dir.back() == '/') return "";
    return vesko::path_utf8(vesko::utf8_path(dir).filename());
}

// Plugin "fmt" and server "lint" give "plugin:fmt:lint".
std::string plugin_server_name(const std::string& plugin, const std::string& server) {
    return "plugin:" + plugin + ":" + server;
}

// Searching resumes in `text` after each placeholder, so a root containing the placeholder is
// never expanded again: "${VESKO_PLUGIN_ROOT}/bin/x" with root "/p" becomes "/p/bin/x".
std::string expand_plugin_root(const std::string& text, const std::string& root) {
    std::string out;
    std::size_t pos = 0;
    for (;;) {
        const auto at = text.find(kPlaceholder, pos);
        if (at == std::string::npos) break;
        out.append(text, pos, at - pos);
        out += root;
        pos = at + kPlaceholder.size();
    }
    out.append(text, pos, std::string::npos);
    return out;
}

// Expands string values at any depth; object keys, numbers, booleans and null pass through
// unchanged.
json expand_plugin_root_json(const json& value, const std::string& root) {
    if (value.is_string()) return expand_plugin_root(value.get<std::string>(), root);
    if (value.is_array()) {
        json out = json::array();
        for (const auto& v : value) out.push_back(expand_plugin_root_json(v, root));
        return out;
    }
    if (value.is_object()) {
        json out = json::object();
        for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = expand_plugin_root_json(it.value(), root);
        return out;
    }
    return value;
}

PluginMcpServers plugin_mcp_servers(const std::string& dir) {
    PluginMcpServers out;
    if (!is_dir(vesko::utf8_path(dir))) {
        out.errors.push_back("plugin mcp: not a directory: " + dir);
        return out;
    }
    const std::string name = plugin_name(dir);
    std::map<std::string, json> entries;
    // .mcp.json is merged first, so manifest sources override its entries of the same name.
    merge_file(vesko::utf8_path(dir) / ".mcp.json", entries, out.errors);
    if (auto m = read_json_file(vesko::path_utf8(manifest_path(dir))); m && m->is_object()) {
        auto sources = m->find("mcpServers");
        if (sources != m->end()) {
            std::vector<json> list;
            // A single string or object source is treated as a one-element list; sources of other
            // types are ignored.
            if (sources->is_array()) list.assign(sources->begin(), sources->end());
            else list.push_back(*sources);
            for (const auto& src : list) {
                if (src.is_string()) {
                    const std::string s = src.get<std::string>();
                    // Names ending in ".mcpb" and http or https URLs are reported as unsupported
                    // instead of being read as files.
                    const bool bundle = (s.size() >= 5 && s.compare(s.size() - 5, 5, ".mcpb") == 0) ||
                                        s.rfind("http://", 0) == 0 || s.rfind("https://", 0) == 0;
                    if (bundle) {
                        out.errors.push_back("plugin mcp: MCPB sources not supported yet: " + s);
                        continue;
                    }
                    const fs::path p = vesko::utf8_path(s);
                    // Relative source paths are resolved against the plugin directory.
                    merge_file(p.is_absolute() ? p : vesko::utf8_path(dir) / p, entries, out.errors);
                } else if (src.is_object()) {
                    merge_table(src, entries);
                }
            }
        }
    }
    for (const auto& [server, raw] : entries) {
        // The placeholder is replaced by `dir` as given, without normalising it.
        const json e = expand_plugin_root_json(raw, dir);
        std::string type;
        if (e.is_object()) {
            auto t = e.find("type");
            if (t != e.end() && t->is_string()) type = t->get<std::string>();
        }
        const std::string full = plugin_server_name(name, server);
        // Only string header values are kept; an http or sse entry without a string url is
        // reported and skipped.
        if (type == "http" || type == "sse") {
            auto url = e.find("url");
            if (url == e.end() || !url->is_string()) {
                out.errors.push_back("plugin mcp: server \"" + server + "\" has no url");
                continue;
            }
            vesko::mcp_config::RemoteServerConfig c;
            c.name = full;
            c.url = url->get<std::string>();
            c.headers = string_members(e, "headers");
            c.scope = vesko::mcp_config::McpScope::project;
            (type == "http" ? out.http : out.sse).push_back(std::move(c));
        } else if (type.empty() || type == "stdio") {
            auto cmd = e.is_object() ? e.find("command") : e.end();
            if (!e.is_object() || cmd == e.end() || !cmd->is_string()) {
                out.errors.push_back("plugin mcp: server \"" + server + "\" has no command");
                continue;
            }
            // An empty command string is skipped without an error, unlike a missing one.
            if (cmd->get<std::string>().empty()) continue;
            vesko::mcp_config::StdioServerConfig c;
            c.name = full;
            c.command = cmd->get<std::string>();
            c.args = string_array(e, "args");
            c.env = string_members(e, "env");
            // Assigned after the entry's own env, so it replaces any VESKO_PLUGIN_ROOT value the
            // plugin set.
            c.env["VESKO_PLUGIN_ROOT"] = dir;
            c.scope = vesko::mcp_config::McpScope::project;
            out.stdio.push_back(std::move(c));
        }
    }
    return out;
}

// Counts only .mcp.json entries, not the manifest's sources; non-object entries are skipped, and
// any type other than http or sse counts as stdio, even types plugin_mcp_servers ignores.
std::vector<PluginSummary> plugin_summary(const std::vector<std::string>& dirs) {
    std::vector<PluginSummary> out;
    for (const auto& dir : dirs) {
        PluginSummary s;
        s.name = plugin_name(dir);
        s.root = dir;
        s.has_manifest = is_file(manifest_path(dir));
        const fs::path folder = vesko::utf8_path(dir);
        const fs::path mcp = folder / ".mcp.json";
        if (is_file(mcp)) {
            s.has_mcp_json = true;
            if (auto doc = read_json_file(vesko::path_utf8(mcp))) {
                if (const json* t = server_table_of(*doc)) {
                    for (auto it = t->begin(); it != t->end(); ++it) {
                        if (!it.value().is_object()) continue;
                        const std::string type = it.value().value("type", json()).is_string()
                                                     ? it.value()["type"].get<std::string>()
                                                     : "";
                        if (type == "http") ++s.http_servers;
                        else if (type == "sse") ++s.sse_servers;
                        else ++s.stdio_servers;
                    }
                }
            }
        }
        s.agents = count_files(folder / "agents", false);
        s.skills = count_files(folder / "skills", true);
        s.commands = count_files(folder / "commands", false);
        out.push_back(std::move(s));
    }
    return out;
}

std::string describe_plugins(const std::vector<PluginSummary>& summaries) {
    std::string out;
    for (const auto& s : summaries) {
        out += "    " + s.name + (s.has_manifest ? "" : "  (no manifest)") + "\n        path: " + s.root + "\n";
        const std::uint64_t servers = s.stdio_servers + s.http_servers + s.sse_servers;
        // The mcp line also appears for a .mcp.json with no servers, as "0 servers (0 stdio, 0
        // http, 0 sse)".
        if (servers > 0 || s.has_mcp_json) {
            out += "        mcp:      " + std::to_string(servers) + (servers == 1 ? " server (" : " servers (") +
                   std::to_string(s.stdio_servers) + " stdio, " + std::to_string(s.http_servers) + " http, " +
                   std::to_string(s.sse_servers) + " sse)\n";
        }
        if (s.agents > 0) out += "        agents:   " + std::to_string(s.agents) + " .md\n";
        if (s.skills > 0) out += "        skills:   " + std::to_string(s.skills) + " dir(s)\n";
        if (s.commands > 0) out += "        commands: " + std::to_string(s.commands) + " .md\n";
    }
    return out;
}

// Explicit directories come first, then enabled ones not already present; duplicates are found by
// exact string, so two spellings of one path are both loaded. Results and errors are concatenated
// in directory order.
PluginMcpServers session_plugin_servers(const std::vector<std::string>& plugin_dirs,
                                        const EnabledPluginsOptions& options) {
    std::vector<std::string> dirs = plugin_dirs;
    for (auto& d : enabled_plugins(options))
        if (std::find(dirs.begin(), dirs.end(), d) == dirs.end()) dirs.push_back(std::move(d));
    PluginMcpServers all;
    for (const auto& d : dirs) {
        auto one = plugin_mcp_servers(d);
        for (auto& x : one.stdio) all.stdio.push_back(std::move(x));
        for (auto& x : one.http) all.http.push_back(std::move(x));
        for (auto& x : one.sse) all.sse.push_back(std::move(x));
        for (auto& x : one.errors) all.errors.push_back(std::move(x));
    }
    return all;
}

}  // namespace vesko::plugins

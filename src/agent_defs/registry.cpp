/*
 * Builds the agent registry from built-ins, plugin folders, the user's config folder, the
 * project's .vesko/agents and an optional JSON flag text, gathered in that order into definitions.
 * merge_by_source then keeps one definition per name by source precedence, sorted by name, as
 * active. Refused definition files go through reject, which records a failure and emits a warning
 * trace. Plugin agents come from the plugin's agents tree and the paths its manifest names, and
 * their names are qualified by plugin and subfolder.
 */
#include "agent_defs/registry.hpp"

#include <algorithm>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "agent_defs/front_matter.hpp"
#include "base/path_text.hpp"
#include "diagnostics/trace.hpp"
#include "settings/config_dir.hpp"

namespace vesko::agent_defs {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

using vesko::trace::kInfo;
using vesko::trace::kWarn;

// Each recorded failure also emits a warning trace event carrying the short reason code.
void reject(std::vector<AgentLoadFailure>& failures, const char* reason, std::string source, std::string message) {
    trace::Tracer::instance().emit(kWarn, "agent.definition.rejected", reason);
    failures.push_back({std::move(source), std::move(message)});
}

bool is_dir(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

// Spots the same directory or file reached by different paths or links; if resolving fails, the
// path as given is the key.
std::string canonical_key(const fs::path& p) {
    std::error_code ec;
    fs::path c = fs::weakly_canonical(fs::absolute(p, ec), ec);
    return ec ? vesko::path_utf8(p) : vesko::path_utf8(c);
}

void scan_tree(const fs::path& dir, const std::vector<std::string>& ns,
               std::vector<std::pair<fs::path, std::vector<std::string>>>& out, std::set<std::string>& walked) {
    if (!is_dir(dir)) return;
    // A directory already walked (through a link cycle or a second link) is
    // left out, so the walk ends and lists each directory once.
    if (!walked.insert(canonical_key(dir)).second) return;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return;
    std::vector<fs::path> entries;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) throw fs::filesystem_error("agent_defs: cannot list directory", dir, ec);
        entries.push_back(it->path());
    }
    // Sorted by file-name text, so the walk order does not depend on the order in which the system
    // lists entries.
    std::sort(entries.begin(), entries.end(),
              [](const fs::path& a, const fs::path& b) {
                  return vesko::path_utf8(a.filename()) < vesko::path_utf8(b.filename());
              });
    for (const fs::path& e : entries) {
        // is_directory follows links, so a linked folder is walked like a real one and its name
        // becomes the next namespace part: agents/review/deep.md gets ns {"review"}.
        if (is_dir(e)) {
            std::vector<std::string> sub = ns;
            sub.push_back(vesko::path_utf8(e.filename()));
            scan_tree(e, sub, out, walked);
        } else if (is_agent_file(e)) {
            out.emplace_back(e, ns);
        }
    }
}

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return {};
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

std::string expand_plugin_root(std::string_view text, std::string_view root) {
    static constexpr std::string_view kVar = "${VESKO_PLUGIN_ROOT}";
    std::string out;
    std::size_t start = 0;
    while (true) {
        const std::size_t at = text.find(kVar, start);
        if (at == std::string_view::npos) break;
        out.append(text.substr(start, at - start));
        out.append(root);
        // The search resumes in the input after the variable, so a root that itself contains the
        // variable is not expanded again.
        start = at + kVar.size();
    }
    out.append(text.substr(start));
    return out;
}

std::string plugin_name(const fs::path& plugin_dir) {
    // Parsed without exceptions, so a missing or malformed manifest yields a non-object and the
    // name falls back to the folder.
    const json doc = json::parse(read_all(plugin_dir / ".vesko-plugin" / "plugin.json"), nullptr, false);
    if (doc.is_object()) {
        auto it = doc.find("name");
        if (it != doc.end() && it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
    }
    fs::path p = plugin_dir;
    // A trailing separator leaves an empty file name, so "/plugins/tools/" falls back to "tools".
    if (p.filename().empty()) p = p.parent_path();
    return vesko::path_utf8(p.filename());
}

const AgentDefinition* find(const std::vector<AgentDefinition>& active, std::string_view name) {
    // On the registry's active list, built by merge_by_source, names are unique, so the first
    // match is the only one.
    for (const AgentDefinition& d : active)
        if (d.name == name) return &d;
    return nullptr;
}

const AgentDefinition* AgentRegistry::find(std::string_view name) const { return agent_defs::find(active, name); }

bool is_agent_file(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return false;
    const std::string name = vesko::path_utf8(path.filename());
    const std::size_t dot = name.rfind('.');
    // dot == 0 rejects a file named just ".md". The test is case-sensitive, so "a.MD" is not an
    // agent file.
    if (dot == std::string::npos || dot == 0) return false;
    return name.substr(dot) == ".md";
}

// Lists only the folder's own files, not subfolders, sorted by full path; an error part-way
// through the listing throws.
std::vector<fs::path> list_agent_files(const fs::path& dir) {
    std::vector<fs::path> out;
    if (!is_dir(dir)) return out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) throw fs::filesystem_error("agent_defs: cannot list directory", dir, ec);
        if (is_agent_file(it->path())) out.push_back(it->path());
    }
    std::sort(out.begin(), out.end());
    return out;
}

void scan_agent_tree(const fs::path& dir, const std::vector<std::string>& ns,
                     std::vector<std::pair<fs::path, std::vector<std::string>>>& out) {
    // Each call starts a fresh walked set, so the agents tree and a manifest folder may walk the
    // same directory; load_plugin_agents drops the repeated files instead.
    std::set<std::string> walked;
    scan_tree(dir, ns, out, walked);
}

std::vector<fs::path> plugin_manifest_agent_paths(const fs::path& plugin_dir) {
    std::vector<fs::path> out;
    const fs::path manifest = plugin_dir / ".vesko-plugin" / "plugin.json";
    std::ifstream probe(manifest, std::ios::binary);
    if (!probe) return out;
    const json doc = json::parse(read_all(manifest), nullptr, false);
    if (!doc.is_object()) return out;
    auto it = doc.find("agents");
    if (it == doc.end()) return out;
    std::vector<json> entries;
    // "agents" may be one string or an array; other types, non-string entries and empty strings
    // add nothing.
    if (it->is_string()) entries.push_back(*it);
    else if (it->is_array()) entries.assign(it->begin(), it->end());
    for (const json& e : entries) {
        if (!e.is_string() || e.get<std::string>().empty()) continue;
        const fs::path p = vesko::utf8_path(expand_plugin_root(e.get<std::string>(), vesko::path_utf8(plugin_dir)));
        // A relative entry is taken from the plugin folder: "extra/agents" in plugin /p becomes
        // /p/extra/agents.
        out.push_back(p.is_absolute() ? p : plugin_dir / p);
    }
    return out;
}

void qualify_plugin_agent(AgentDefinition& d, const std::string& plugin, const std::vector<std::string>& ns,
                          const fs::path& file, const std::string& plugin_root) {
    std::string name = plugin;
    // Plugin "tools", namespace {"review"} and agent "deep" give "tools:review:deep", so equal
    // agent names in different plugins or subfolders do not collide.
    for (const std::string& part : ns) name += ":" + part;
    d.name = name + ":" + d.name;
    d.prompt = expand_plugin_root(d.prompt, plugin_root);
    // A permission mode written in a plugin agent file is dropped.
    d.permissionMode.reset();
    d.source = AgentSource::Plugin;
    d.path = vesko::path_utf8(file);
}

std::vector<AgentDefinition> load_plugin_agents(const std::string& plugin_dir) {
    std::vector<AgentDefinition> out;
    const fs::path dir = vesko::utf8_path(plugin_dir);
    if (!is_dir(dir)) return out;
    const std::string plugin = plugin_name(dir);
    std::set<std::string> seen;
    auto load = [&](const fs::path& file, const std::vector<std::string>& ns) {
        // A file reached twice loads once, with the namespace of its first path. That covers a
        // file reached through both agents/ and the manifest, or through links.
        if (!seen.insert(canonical_key(file)).second) return;
        const std::string& name = vesko::path_utf8(file);
        auto d = parse_agent_markdown(read_text_file(name), name, AgentSource::Plugin);
        // A plugin file that does not parse is skipped without a recorded failure.
        if (!d) return;
        qualify_plugin_agent(*d, plugin, ns, file, plugin_dir);
        out.push_back(std::move(*d));
    };
    std::vector<std::pair<fs::path, std::vector<std::string>>> found;
    scan_agent_tree(dir / "agents", {}, found);
    for (const auto& [file, ns] : found) load(file, ns);
    // Manifest paths come after the agents tree. A folder entry is walked with its subfolders as
    // namespace; a file entry gets no namespace.
    for (const fs::path& entry : plugin_manifest_agent_paths(dir)) {
        if (is_dir(entry)) {
            found.clear();
            scan_agent_tree(entry, {}, found);
            for (const auto& [file, ns] : found) load(file, ns);
        } else if (is_agent_file(entry)) {
            load(entry, {});
        }
    }
    return out;
}

std::vector<AgentDefinition> merge_by_source(const std::vector<AgentDefinition>& definitions) {
    std::map<std::string, AgentDefinition> merged;
    // Later sources replace earlier ones by name: a project "review" replaces a user or built-in
    // "review", and --agents definitions override all. Within one source the last in definitions
    // wins, and the map leaves the result sorted by name.
    for (AgentSource s : {AgentSource::BuiltIn, AgentSource::Plugin, AgentSource::User, AgentSource::Project,
                          AgentSource::Flag})
        for (const AgentDefinition& d : definitions)
            if (d.source == s) merged.insert_or_assign(d.name, d);
    std::vector<AgentDefinition> out;
    for (auto& [name, d] : merged) out.push_back(std::move(d));
    return out;
}

AgentRegistry load_project_agents(const std::string& root) {
    AgentRegistry reg;
    reg.definitions = built_in_agents();
    for (const fs::path& p : list_agent_files(vesko::utf8_path(settings::config_dir()) / "agents")) {
        const std::string& path = vesko::path_utf8(p);
        const std::string text = read_text_file(path);
        std::string refusal;
        // A non-empty refusal is recorded with its text under the list_too_large reason. Otherwise
        // a failure is recorded only when permission_mode_error finds one, and any other unparsed
        // user file is skipped.
        if (auto d = parse_agent_markdown(text, path, AgentSource::User, &refusal)) {
            reg.definitions.push_back(std::move(*d));
        } else if (!refusal.empty()) {
            reject(reg.failures, "reason=list_too_large", path, refusal);
        } else if (auto err = permission_mode_error(text)) {
            reject(reg.failures, "reason=permission_mode", path, *err);
        }
    }
    for (const fs::path& p : list_agent_files(vesko::utf8_path(root) / ".vesko" / "agents")) {
        const std::string& path = vesko::path_utf8(p);
        const std::string text = read_text_file(path);
        std::string refusal;
        if (auto d = parse_agent_markdown(text, path, AgentSource::Project, &refusal)) {
            reg.definitions.push_back(std::move(*d));
            continue;
        }
        if (!refusal.empty()) {
            reject(reg.failures, "reason=list_too_large", path, refusal);
            continue;
        }
        // A project file that failed is read again. A bad permissionMode is reported, and a file
        // with a name key is reported as missing its description or body; any other failed file is
        // skipped silently.
        std::string front, body;
        split_front_matter(text, front, body);
        const FrontMatter fm = parse_front_matter(front);
        if (auto it = fm.find("permissionMode"); it != fm.end()) {
            const settings::AgentPermissionMode r = settings::parse_agent_permission_mode(trim(it->second));
            if (!r.ok) {
                reject(reg.failures, "reason=permission_mode", path, r.error);
                continue;
            }
        }
        if (fm.count("name"))
            reject(reg.failures, "reason=invalid_frontmatter", path, "missing required description or prompt body");
    }
    reg.active = merge_by_source(reg.definitions);
    return reg;
}

AgentRegistry load_agent_definitions(const std::string& root, const AgentLoadOptions& options) {
    AgentRegistry reg;
    reg.definitions = built_in_agents();
    for (const std::string& dir : options.plugin_dirs)
        for (AgentDefinition& d : load_plugin_agents(dir)) reg.definitions.push_back(std::move(d));
    // load_project_agents adds the built-ins again; they are skipped here because reg already
    // holds them.
    AgentRegistry project = load_project_agents(root);
    for (AgentDefinition& d : project.definitions)
        if (d.source != AgentSource::BuiltIn) reg.definitions.push_back(std::move(d));
    reg.failures = std::move(project.failures);
    if (!options.agents_json.empty()) {
        for (AgentDefinition& d : parse_agents_json(options.agents_json, AgentSource::Flag))
            reg.definitions.push_back(std::move(d));
        // The JSON is parsed again only to report permissionMode values that
        // parse_agent_permission_mode refuses, each under the source "--agents" with its agent key
        // in front.
        const json doc = json::parse(options.agents_json, nullptr, false);
        if (doc.is_object()) {
            for (auto it = doc.begin(); it != doc.end(); ++it) {
                if (!it.value().is_object()) continue;
                auto pm = it.value().find("permissionMode");
                if (pm == it.value().end() || !pm->is_string() || pm->get<std::string>().empty()) continue;
                const settings::AgentPermissionMode r = settings::parse_agent_permission_mode(trim(pm->get<std::string>()));
                if (!r.ok) reject(reg.failures, "reason=permission_mode", "--agents", it.key() + ": " + r.error);
            }
        }
    }
    reg.active = merge_by_source(reg.definitions);
    // The trace gives the active and failed counts, and is named a partial load when any failure
    // was recorded.
    trace::Tracer::instance().emit(kInfo, reg.failures.empty() ? "agent.definition.loaded" : "agent.definition.partial",
                                   "active=" + std::to_string(reg.active.size()) +
                                       " failed=" + std::to_string(reg.failures.size()));
    return reg;
}

}  // namespace vesko::agent_defs

/*
 * Finds, lists and reads skills, each one a folder holding SKILL.md under the skills folder of the
 * project's .vesko, the user's configuration directory or a plugin folder. list_skills walks those
 * places in that order through list_skill_dir, which reads only each file's front matter to get
 * the description. load_skills resolves one name to a body through read_skill_body, trying a named
 * plugin, the project, the user, the calling agent's own plugin and then every plugin, and the
 * first non-blank body wins. preloaded_skills_prompt calls load_skills for each skill an agent
 * lists and appends the bodies it finds after the agent's prompt and memory section. Project
 * skills count only when their file resolves inside the project root.
 */
#include "agent_defs/skills.hpp"

#include <algorithm>

#include "agent_defs/agent_memory.hpp"
#include "agent_defs/dir_entries.hpp"
#include "agent_defs/front_matter.hpp"
#include "agent_defs/registry.hpp"
#include "base/path_text.hpp"
#include "settings/config_dir.hpp"
#include "settings/text_file.hpp"

namespace vesko::skills {
namespace {
namespace fs = std::filesystem;

// The folder's last name even with one trailing separator: for "plugins/acme/" the filename is
// empty, so the parent "plugins/acme" is used and gives "acme".
std::string last_component(const std::string& dir) {
    fs::path p = vesko::utf8_path(dir);
    if (p.filename().empty()) p = p.parent_path();
    return vesko::path_utf8(p.filename());
}

fs::path skill_file(const fs::path& place, std::string_view skill) {
    return place / "skills" / vesko::utf8_path(skill) / "SKILL.md";
}

// An empty root stands for the current directory. The containment check is against the project
// root itself, so a SKILL.md reached through a link leading out of the project gives none,
// matching what list_skill_dir offers.
std::optional<std::string> read_project_skill(std::string_view root, std::string_view skill) {
    const fs::path base = root.empty() ? fs::path(".") : vesko::utf8_path(root);
    const fs::path file = skill_file(base / ".vesko", skill);
    if (!agent_defs::resolves_inside(file, base)) return std::nullopt;
    return read_skill_body(file);
}

}  // namespace

// Each sub-folder holding a regular SKILL.md becomes one Skill named after the folder, with the
// front matter's "description" or an empty one. Filesystem errors land in ec and count as false,
// so an unreadable entry is skipped instead of throwing.
void list_skill_dir(std::vector<Skill>& out, const fs::path& dir, const std::string& source) {
    std::error_code ec;
    const std::vector<fs::path> entries = agent_defs::sorted_dir_entries(dir);
    for (const fs::path& e : entries) {
        if (!fs::is_directory(e, ec)) continue;
        const fs::path file = e / "SKILL.md";
        // For a project source, dir is <root>/.vesko/skills, so the two parent_path steps in the
        // next check reach the project root.
        if (!fs::is_regular_file(file, ec)) continue;
        // A project skill that links out of the project is not loaded, so it is not offered either.
        if (source == "project" && !agent_defs::resolves_inside(file, dir.parent_path().parent_path())) continue;
        std::string front;
        std::string body;
        // The whole file is read, but only the front matter is used here; the body is discarded.
        agent_defs::split_front_matter(agent_defs::read_text_file(vesko::path_utf8(file)), front, body);
        const agent_defs::FrontMatter keys = agent_defs::parse_front_matter(front);
        Skill s;
        s.name = vesko::path_utf8(e.filename());
        s.source = source;
        s.path = vesko::path_utf8(file);
        if (auto d = keys.find("description"); d != keys.end()) s.description = d->second;
        out.push_back(std::move(s));
    }
}

// An empty plugin entry is labelled plain "plugin"; any other is "plugin:" plus its folder name,
// which can differ from the manifest name load_skills matches against.
std::vector<Skill> list_skills(std::string_view root, const std::vector<std::string>& plugin_dirs) {
    std::vector<Skill> out;
    list_skill_dir(out, vesko::utf8_path(root) / ".vesko" / "skills", "project");
    list_skill_dir(out, vesko::utf8_path(settings::config_dir()) / "skills", "user");
    for (const std::string& dir : plugin_dirs) {
        const std::string source = dir.empty() ? "plugin" : "plugin:" + last_component(dir);
        list_skill_dir(out, vesko::utf8_path(dir) / "skills", source);
    }
    return out;
}

// Blank results give none: an empty file, or a body that is all whitespace once the front matter
// is removed. The body comes back trimmed.
std::optional<std::string> read_skill_body(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    const std::string text = agent_defs::read_text_file(vesko::path_utf8(path));
    if (text.empty()) return std::nullopt;
    std::string front;
    std::string body;
    agent_defs::split_front_matter(text, front, body);
    std::string out = trim_whitespace(body);
    if (out.empty()) return std::nullopt;
    return out;
}

// Search order for "acme:review": plugins whose name is "acme", then project, then user, then
// every plugin. For a plain "review" asked for by agent "acme:reviewer": project, then user, then
// plugins named "acme", then every plugin in list order.
std::optional<std::string> load_skills(std::string_view name, std::string_view root,
                                       const std::vector<std::string>& plugin_dirs, std::string_view agent_name) {
    if (name.empty()) return std::nullopt;
    std::string_view plugin;
    std::string_view skill = name;
    const std::size_t colon = name.find(':');
    const bool qualified = colon != std::string_view::npos;
    if (qualified) {
        plugin = name.substr(0, colon);
        skill = name.substr(colon + 1);
    }
    // Keeping the skill part one plain path component keeps skill_file one level under skills/. A
    // second colon, as in "a:b:c", leaves ':' in the skill part "b:c" and is refused too.
    if (skill.empty() || skill == "." || skill == ".." || skill.find_first_of("/\\:") != std::string_view::npos)
        return std::nullopt;
    const fs::path user = vesko::utf8_path(settings::config_dir());
    // A plugin with the wanted name but without the skill does not end the search; later folders
    // with the same plugin name are still tried.
    auto from_plugins_named = [&](std::string_view wanted) -> std::optional<std::string> {
        for (const std::string& dir : plugin_dirs)
            if (agent_defs::plugin_name(vesko::utf8_path(dir)) == wanted)
                if (auto body = read_skill_body(skill_file(vesko::utf8_path(dir), skill))) return body;
        return std::nullopt;
    };
    auto from_all_plugins = [&]() -> std::optional<std::string> {
        for (const std::string& dir : plugin_dirs)
            if (auto body = read_skill_body(skill_file(vesko::utf8_path(dir), skill))) return body;
        return std::nullopt;
    };
    // A qualified name that its plugin cannot satisfy falls through to the plain search, so
    // "acme:review" may still resolve to a project or user "review".
    if (qualified)
        if (auto body = from_plugins_named(plugin)) return body;
    if (auto body = read_project_skill(root, skill)) return body;
    if (auto body = read_skill_body(skill_file(user, skill))) return body;
    if (!qualified) {
        const std::size_t agent_colon = agent_name.find(':');
        if (agent_colon != std::string_view::npos)
            if (auto body = from_plugins_named(agent_name.substr(0, agent_colon))) return body;
    }
    return from_all_plugins();
}

// Skills that do not resolve are skipped silently, and the heading is added only once at least one
// body loads. Example: prompt "P", skills {"a","b"}, only "a" found: "P\n\n# Preloaded
// Skills\n\n## a\n\n<body of a>". Each heading shows the entry as written, qualifier included.
std::string preloaded_skills_prompt(const agent_defs::AgentDefinition& agent, std::string_view root,
                                    const std::vector<std::string>& plugin_dirs) {
    std::string out = agent.prompt;
    if (agent.memory && !agent.memory->empty()) {
        const std::string section = agent_memory::memory_prompt_section(agent.name, *agent.memory, root);
        if (!section.empty()) out += "\n\n" + section;
    }
    std::string skills;
    for (const std::string& entry : agent.skills) {
        const auto body = load_skills(entry, root, plugin_dirs, agent.name);
        if (!body) continue;
        if (skills.empty()) skills = "# Preloaded Skills";
        skills += "\n\n## " + entry + "\n\n" + *body;
    }
    if (!skills.empty()) out += "\n\n" + skills;
    return out;
}

}  // namespace vesko::skills

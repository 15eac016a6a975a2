// Skills: named blocks of instructions in <place>/skills/<name>/SKILL.md, from
// the project (.vesko/skills), the user's configuration directory and the
// given plugin folders. Listing, loading one skill by name, and assembling an
// agent's system prompt from its prompt, its memory section and the skills
// it preloads. Nothing is cached: every call reads the folders again.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_defs/agent_definition.hpp"

namespace vesko::skills {

struct Skill {
    std::string name;
    std::string source;  // "project", "user", "plugin:<plugin folder name>"
    std::string path;    // the SKILL.md file
    std::string description;
};

// Project, user, then each plugin in order; neither sorted nor de-duplicated.
std::vector<Skill> list_skills(std::string_view root, const std::vector<std::string>& plugin_dirs);
// The skills directly in one skills folder, in byte order of their names.
void list_skill_dir(std::vector<Skill>& out, const std::filesystem::path& dir, const std::string& source);
// The trimmed body of a SKILL.md (front matter dropped); none when the file
// is not a regular file or the body is blank.
std::optional<std::string> read_skill_body(const std::filesystem::path& path);
// The instructions of the skill a plain ("review") or plugin-qualified
// ("acme:review") name resolves to. A name whose skill part is empty, "." or
// "..", or holds '/', '\' or ':', gives none without touching the disk.
std::optional<std::string> load_skills(std::string_view name, std::string_view root,
                                       const std::vector<std::string>& plugin_dirs, std::string_view agent_name);
// The agent's whole system prompt: its prompt, the memory section, then the
// "# Preloaded Skills" section.
std::string preloaded_skills_prompt(const agent_defs::AgentDefinition& agent, std::string_view root,
                                    const std::vector<std::string>& plugin_dirs);

}  // namespace vesko::skills

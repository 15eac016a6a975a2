#pragma once
// Skills by progressive disclosure: SKILL.md files (or ".md" files named as
// sources) are found through the agent's backend once, their YAML front matter
// gives name and description, the prompt section lists them, and "load_skill"
// returns a skill's whole text when the model asks for it.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "delve/backends/protocol.hpp"
#include "delve/middleware.hpp"

namespace delve::middleware {

struct SkillsMiddlewareOptions {
    std::shared_ptr<backends::BackendProtocol> backend;
    std::vector<std::string> sources;
};

struct SkillMetadata {
    std::string name;
    std::string description;
    std::string path;
    std::optional<std::string> license;
    std::vector<std::string> allowed_tools;
};

std::pair<std::string, std::string> split_front_matter(const std::string& text);
SkillMetadata parse_skill_file(const std::string& path, const std::string& text);

class SkillsMiddleware : public DeepAgentMiddleware {
public:
    explicit SkillsMiddleware(SkillsMiddlewareOptions options);
    std::string name() const override { return "SkillsMiddleware"; }
    corvane::ToolList tools() const override;
    std::optional<std::string> system_prompt_section() override;

private:
    void ensure_loaded() const;
    void load_skill_file(const std::string& path) const;

    std::shared_ptr<backends::BackendProtocol> backend_;
    std::vector<std::string> sources_;
    mutable std::mutex mutex_;
    mutable bool loaded_ = false;
    mutable std::map<std::string, SkillMetadata> index_;
    mutable std::map<std::string, std::string> contents_;
};

}  // namespace delve::middleware

#include "delve/middleware/skills.hpp"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "delve/backends/file_data.hpp"

namespace delve::middleware {

namespace {

std::string after_last_slash(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Needs at least 4 characters, so a bare ".md" is not taken as a file; the match is
// case-sensitive.
bool names_one_file(const std::string& source) {
    return source.size() >= 4 && source.compare(source.size() - 3, 3, ".md") == 0;
}

}  // namespace

// Example: "---\nname: x\n---\nBody" finds "\n---" at index 11, giving front "\nname: x" and body
// "\nBody", which strip turns into "name: x" and "Body". Text without an opening or a closing
// "---" gives an empty front and the unchanged text as body.
std::pair<std::string, std::string> split_front_matter(const std::string& text) {
    if (text.size() < 4 || text.compare(0, 3, "---") != 0) return {std::string(), text};
    const auto close = text.find("\n---", 3);
    if (close == std::string::npos) return {std::string(), text};
    std::string front = text.substr(3, close - 3);
    std::string body = text.substr(close + 4);
    auto strip = [](std::string& s) { s.erase(0, s.find_first_not_of("\r\n") == std::string::npos ? s.size() : s.find_first_not_of("\r\n")); };
    strip(front);
    strip(body);
    return {front, body};
}

// Only scalar name, description and license values and scalar allowed_tools items are kept. A YAML
// error is logged once per path, and any fields set before the throw are kept.
SkillMetadata parse_skill_file(const std::string& path, const std::string& text) {
    SkillMetadata meta;
    meta.path = path;
    const auto [front, body] = split_front_matter(text);
    if (!front.empty()) {
        try {
            const YAML::Node doc = YAML::Load(front);
            auto scalar = [&doc](const char* key) -> std::optional<std::string> {
                const YAML::Node node = doc[key];
                if (node && node.IsScalar()) return node.as<std::string>();
                return std::nullopt;
            };
            if (auto v = scalar("name")) meta.name = *v;
            if (auto v = scalar("description")) meta.description = *v;
            if (auto v = scalar("license")) meta.license = *v;
            const YAML::Node tools = doc["allowed_tools"];
            if (tools && tools.IsSequence()) {
                for (const auto& item : tools) {
                    if (item.IsScalar()) meta.allowed_tools.push_back(item.as<std::string>());
                }
            }
        } catch (const std::exception& e) {
            log_warning_once(fmt::format("skills.parse.{}", path),
                             fmt::format("SkillsMiddleware: bad frontmatter in {}: {}", path, e.what()));
        }
        // This branch uses the plain file name, so "/skills/pdf/SKILL.md" is named "SKILL.md"
        // here, not "pdf".
        if (meta.name.empty()) meta.name = after_last_slash(path);
        return meta;
    }
    meta.name = after_last_slash(path);
    // "/skills/pdf/SKILL.md" minus its last 9 characters ("/SKILL.md") leaves "/skills/pdf", which
    // gives the name "pdf". "x/SKILL.md" leaves "x", which has no '/', so the name stays
    // "SKILL.md".
    if (meta.name == "SKILL.md" && path.size() >= 9) {
        const std::string dir = path.substr(0, path.size() - 9);
        if (dir.find('/') != std::string::npos) meta.name = after_last_slash(dir);
    }
    return meta;
}

SkillsMiddleware::SkillsMiddleware(SkillsMiddlewareOptions options)
    : backend_(std::move(options.backend)), sources_(std::move(options.sources)) {}

// A read error is logged once per path and the file is skipped; a result without file data is
// stored as empty text.
void SkillsMiddleware::load_skill_file(const std::string& path) const {
    auto result = backend_->read(path, 0, 2147483647);
    if (result.error) {
        log_warning_once(fmt::format("skills.read.{}", path),
                         fmt::format("SkillsMiddleware: read fail {}: {}", path, *result.error));
        return;
    }
    const std::string text = result.file_data ? result.file_data->content : std::string();
    SkillMetadata meta = parse_skill_file(path, text);
    contents_[meta.name] = text;
    index_[meta.name] = std::move(meta);
}

void SkillsMiddleware::ensure_loaded() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (loaded_) return;
    // Set before scanning, so a missing backend or a failing source is not retried on later calls;
    // glob errors are skipped silently.
    loaded_ = true;
    if (!backend_) return;
    for (const auto& source : sources_) {
        if (names_one_file(source)) {
            load_skill_file(source);
            continue;
        }
        auto found = backend_->glob("**/SKILL.md", source);
        if (found.error) continue;
        for (const auto& entry : found.entries) load_skill_file(entry.path);
    }
}

std::optional<std::string> SkillsMiddleware::system_prompt_section() {
    ensure_loaded();
    std::lock_guard<std::mutex> lock(mutex_);
    if (index_.empty()) return std::nullopt;
    std::string text =
        "## Available Skills (progressive disclosure)\n\nWhen a task aligns with a registered skill, call "
        "`load_skill(name)` to pull its full instructions before acting. Indexed skills:\n";
    for (const auto& [name, meta] : index_) {
        text += fmt::format("  - {}: {}\n", name, meta.description.empty() ? "(no description)" : meta.description);
    }
    return text;
}

corvane::ToolList SkillsMiddleware::tools() const {
    ensure_loaded();
    std::lock_guard<std::mutex> lock(mutex_);
    if (index_.empty()) return {};
    json schema{{"type", "object"},
                {"properties", {{"name", {{"type", "string"}, {"description", "The skill `name` from the indexed list."}}}}},
                {"required", {"name"}},
                {"additionalProperties", false}};
    return {std::make_shared<corvane::FunctionTool>(
        "load_skill",
        "Load the FULL SKILL.md body of a registered skill. Use this when the skill index in the system prompt "
        "indicates a skill is relevant to the current task.",
        [contents = contents_](const json& args) {
            auto it = args.find("name");
            const std::string name = it == args.end() ? std::string() : it->get<std::string>();
            auto found = contents.find(name);
            if (found != contents.end()) return found->second;
            return "Error: unknown skill '" + name + "'.";
        },
        std::move(schema))};
}

}  // namespace delve::middleware

// The Skill and SlashCommand handlers over planted skill and command folders:
// inputs, command lines and the replies for what is not found.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "temp_dir.hpp"
#include "tools/skill_tools.hpp"

namespace vt = vesko::testing;
using nlohmann::json;

// VESKO_CONFIG_DIR points at an empty folder, so no user-level skills or commands exist and only
// the planted project folders count.
TEST(SkillTools, SkillAndSlashCommandReplies) {
    vt::TempDir tmp;
    vt::ScopedEnv env("VESKO_CONFIG_DIR", (tmp / "config").c_str());
    const std::string root = (tmp / "project").string();
    const std::vector<std::string> no_plugins;

    // Without a name, the tool refuses; no lookup is made.
    auto r = vesko_agent::handle_skill(json::object(), root, no_plugins);
    EXPECT_TRUE(r.is_error);
    EXPECT_EQ(r.content, "Skill: missing `name`");
    r = vesko_agent::handle_skill(json{{"name", "x"}}, root, no_plugins);
    // With nothing planted, the not-found reply names the places that were searched.
    EXPECT_EQ(r.content, "Skill: no skill named 'x'. (no skills found under .vesko/skills/, user, or plugins)");
    r = vesko_agent::handle_slash_command(json{{"command", "/deploy"}}, root);
    EXPECT_EQ(r.content, "SlashCommand: no command named '/deploy'. (no commands under .vesko/commands/ or user config)");

    vt::write_text(tmp / "project/.vesko/skills/review/SKILL.md", "Review.");
    vt::write_text(tmp / "project/.vesko/skills/lint/SKILL.md", "Lint.");
    vt::write_text(tmp / "project/.vesko/commands/deploy.md", "Deploy $ARGUMENTS, then $2. $0 $10");
    // A non-string name lets the "command" field name the skill instead.
    r = vesko_agent::handle_skill(json{{"name", 5}, {"command", "review"}}, root, no_plugins);
    EXPECT_FALSE(r.is_error);
    EXPECT_EQ(r.content, "Skill 'review' \u2014 follow these instructions:\n\nReview.");
    r = vesko_agent::handle_skill(json{{"name", "x"}}, root, no_plugins);
    // Once skills exist, the not-found reply lists them sorted by name.
    EXPECT_EQ(r.content, "Skill: no skill named 'x'. Available: lint, review.");

    struct Case {
        json input;
        std::string text;
    };
    // Leading blanks are trimmed and the slash is optional. With "staging now", $ARGUMENTS becomes
    // "staging now" and $2 becomes "now", $0 stays as written, and $10 is read as $1 followed by
    // "0". Without arguments, each of these placeholders becomes empty. A second slash is not
    // stripped, a non-string command counts as missing, and so does input that is not an object.
    const std::vector<Case> cases = {
        {json{{"command", "  /deploy  staging now"}},
         "/deploy \u2014 follow this command's instructions:\n\nDeploy staging now, then now. $0 staging0"},
        {json{{"command", "deploy"}}, "/deploy \u2014 follow this command's instructions:\n\nDeploy , then . $0 0"},
        {json{{"command", "//deploy"}}, "SlashCommand: no command named '//deploy'. Available: /deploy."},
        {json{{"command", "/"}}, "SlashCommand: empty command"},
        {json{{"command", "   "}}, "SlashCommand: empty command"},
        {json{{"command", 3}}, "SlashCommand: missing `command`"},
        {json::array(), "SlashCommand: missing `command`"},
    };
    for (const auto& c : cases) EXPECT_EQ(vesko_agent::handle_slash_command(c.input, root).content, c.text) << c.input;
}

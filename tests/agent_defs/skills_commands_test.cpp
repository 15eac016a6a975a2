// Skills and custom slash commands found in planted project, user and plugin
// folders (compared with `find -L | LC_ALL=C sort`, a link cycle included),
// their lookup order, the preloaded-skills prompt with agent memory, and
// argument expansion.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "agent_defs/agent_memory.hpp"
#include "agent_defs/custom_commands.hpp"
#include "agent_defs/skills.hpp"
#include "as_nobody.hpp"
#include "run_command.hpp"
#include "temp_dir.hpp"

namespace fs = std::filesystem;
namespace cc = vesko::custom_commands;
namespace sk = vesko::skills;
namespace mem = vesko::agent_memory;
using vesko::testing::run_command;
using vesko::testing::ScopedEnv;
using vesko::testing::sh_quote;
using vesko::testing::TempDir;
using vesko::testing::write_text;

namespace {

std::vector<std::string> find_sorted(const fs::path& dir, const std::string& tests) {
    const auto r = run_command("find -L " + sh_quote(dir.string()) + " " + tests + " 2>/dev/null | LC_ALL=C sort");
    std::vector<std::string> out;
    std::istringstream in(r.out);
    for (std::string l; std::getline(in, l);)
        if (!l.empty()) out.push_back(l);
    return out;
}

std::string skill_md(const std::string& description, const std::string& body) {
    return "---\ndescription: " + description + "\n---\n" + body + "\n";
}

}  // namespace

// One planted tree: project, user and two plugins (one whose folder name is
// not its manifest name), folders without SKILL.md, a SKILL.md that is a
// folder, a blank skill and a link to a skill folder.
class SkillsTree : public ::testing::Test {
protected:
    void SetUp() override {
        // The outer spaces of this body are planted so the loading test can show they are trimmed:
        // "review" loads as "Project review steps.".
        write_text(root / ".vesko/skills/review/SKILL.md", skill_md("project review", "  Project review steps.  "));
        // This file has no front matter, so the whole text is the body. Its upper-case name sorts
        // first in the C-locale listing.
        write_text(root / ".vesko/skills/Beta/SKILL.md", "Beta body");
        // This file has front matter but a blank body. The skill is still listed, with description
        // "only front", but loading it gives no body.
        write_text(root / ".vesko/skills/alpha/SKILL.md", "---\ndescription: only front\n---\n \n");
        // This skill folder has no SKILL.md, so neither find's -name SKILL.md test nor the listing
        // picks it up.
        write_text(root / ".vesko/skills/empty-folder/notes.txt", "x");
        // Here SKILL.md is a folder. find's -type f skips it, and loading it gives nothing.
        fs::create_directories(root / ".vesko/skills/dir-skill/SKILL.md");
        // This user skill has the same name as a project skill. Lookup by "review" must prefer the
        // project's text, while the listing shows both.
        write_text(config / "skills/review/SKILL.md", skill_md("user review", "User review steps."));
        write_text(config / "skills/lint/SKILL.md", "Lint it.");
        // The manifest names this plugin "acme", but its folder is "acme-folder". The listing's
        // source uses the folder name, and the later "acme:agent" case expects this plugin to be
        // matched by the manifest name.
        write_text(plugin_a / ".vesko-plugin/plugin.json", R"({"name": "acme"})");
        write_text(plugin_a / "skills/deploy/SKILL.md", skill_md("acme deploy", "Acme deploy."));
        // This plugin has no manifest, so it is known by its folder name "tools", which the
        // "tools:helper" case relies on.
        write_text(plugin_b / "skills/deploy/SKILL.md", "Tools deploy.");
        write_text(plugin_b / "skills/only-b/SKILL.md", "Only in b.");
        // This is a link to a skill folder. find -L lists linked/SKILL.md, and loading "linked"
        // reads only-b's text.
        fs::create_directory_symlink(plugin_b / "skills/only-b", plugin_b / "skills/linked");
        fs::create_directory_symlink("..", plugin_b / "skills/only-b/up");  // a cycle: only-b/up/skills/only-b/...
        fs::create_directory_symlink("..", plugin_b / "skills/loop");         // skills/loop -> the plugin folder
    }
    TempDir tmp;
    fs::path root = tmp / "project", config = tmp / "config";
    fs::path plugin_a = tmp / "plugins/acme-folder", plugin_b = tmp / "plugins/tools";
    ScopedEnv env{"VESKO_CONFIG_DIR", (tmp / "config").c_str()};
    // Plugin order matters here. With acme before tools, a plain "deploy" loads acme's copy, and
    // the expected listing walks the plugins in this order.
    std::vector<std::string> plugins{plugin_a.string(), plugin_b.string()};
};

// The listing must equal find's, place by place: the project's .vesko, the user's config, then
// each plugin in the given order, each place sorted by bytes. Of the 9 entries, 0 to 2 are the
// project's Beta, alpha and review, 3 and 4 the user's lint and review, 5 acme's deploy, and 6 to
// 8 tools' deploy, linked and only-b. dir-skill and empty-folder drop out, and the link cycles add
// nothing at depth 2.
TEST_F(SkillsTree, ListingFollowsFindInPlaceOrder) {
    const auto skills = sk::list_skills(root.string(), plugins);
    std::vector<std::string> paths;
    for (const auto& s : skills) paths.push_back(s.path);
    std::vector<std::string> expected;
    for (const fs::path& place : {root / ".vesko", config, plugin_a, plugin_b})
        for (auto& p : find_sorted(place / "skills", "-mindepth 2 -maxdepth 2 -type f -name SKILL.md"))
            expected.push_back(p);
    EXPECT_EQ(paths, expected);
    ASSERT_EQ(skills.size(), 9u);
    EXPECT_EQ(skills[0].name, "Beta");  // upper case sorts first
    EXPECT_EQ(skills[1].name, "alpha");
    EXPECT_EQ(skills[1].description, "only front");
    EXPECT_EQ(skills[2].source, "project");
    EXPECT_EQ(skills[3].source, "user");
    EXPECT_EQ(skills[5].source, "plugin:acme-folder");  // the folder's name, not the manifest's
    EXPECT_EQ(skills[6].source, "plugin:tools");
}

TEST_F(SkillsTree, LoadingPrefersProjectUserThenPlugins) {
    struct Case {
        std::string name, agent;
        std::optional<std::string> body;
    };
    const std::vector<Case> cases = {
        {"review", "", "Project review steps."},
        {"lint", "", "Lint it."},
        {"deploy", "", "Acme deploy."},            // first plugin in order
        {"deploy", "tools:helper", "Tools deploy."},  // an agent of plugin "tools" finds its own first
        {"acme:deploy", "", "Acme deploy."},
        {"nope:review", "", "Project review steps."},  // unknown plugin falls back to the project
        {"acme:only-b", "", "Only in b."},             // the named plugin lacks it: any plugin
        {"linked", "", "Only in b."},
        {"alpha", "", std::nullopt},  // front matter only
        {"dir-skill", "", std::nullopt},
        {"..", "", std::nullopt},
        {"a/b", "", std::nullopt},
        {"a\\b", "", std::nullopt},
        {"p:", "", std::nullopt},
        {"p:a:b", "", std::nullopt},
        {"", "", std::nullopt},
    };
    // Each name loads the body of its first match, or nothing. A bare name tries project, user,
    // then plugins. A "plugin:name" whose plugin is unknown, or lacks the skill, falls back to
    // that same search. Names that are empty, hold a path separator or "..", end in a colon or
    // hold two colons give nothing.
    for (const auto& c : cases) EXPECT_EQ(sk::load_skills(c.name, root.string(), plugins, c.agent), c.body) << c.name;
    // An agent of plugin "acme" finds its own plugin's skill before others'.
    write_text(plugin_b / "skills/mine/SKILL.md", "b mine");
    write_text(plugin_a / "skills/mine/SKILL.md", "a mine");
    // With tools listed first, a plain lookup gets tools' copy. An agent whose name starts "acme:"
    // still gets acme's copy, so the agent's own plugin is searched before the list order.
    std::vector<std::string> reversed{plugin_b.string(), plugin_a.string()};
    EXPECT_EQ(sk::load_skills("mine", root.string(), reversed, "acme:agent"), "a mine");
    EXPECT_EQ(sk::load_skills("mine", root.string(), reversed, ""), "b mine");
}

// A project skill whose SKILL.md (or whose folder) is a link out of the
// project is not loaded, for the Skill tool nor as a preloaded skill: a
// cloned repository would otherwise hand the model any file of the user's.
// Links that stay inside the project, and the user's own links, still count.
TEST_F(SkillsTree, ProjectSkillsThatLinkOutOfTheProjectAreNotLoaded) {
    write_text(tmp / "outside/secret.txt", "password=hunter2\n");
    write_text(tmp / "outside/skill/SKILL.md", "Outside steps.");
    write_text(root / "docs/shared.md", "Shared steps.");
    fs::create_directories(root / ".vesko/skills/leak");
    // leak: the SKILL.md file itself links to a file outside the project.
    fs::create_symlink(tmp / "outside/secret.txt", root / ".vesko/skills/leak/SKILL.md");
    // away: the whole skill folder is a link out of the project.
    fs::create_directory_symlink(tmp / "outside/skill", root / ".vesko/skills/away");
    fs::create_directories(root / ".vesko/skills/shared");
    // shared: this link's target stays inside the project, so the skill still loads.
    fs::create_symlink(root / "docs/shared.md", root / ".vesko/skills/shared/SKILL.md");
    fs::create_directories(config / "skills/mine");
    // mine: this user skill links outside the project, and user-scope links are followed.
    fs::create_symlink(tmp / "outside/skill/SKILL.md", config / "skills/mine/SKILL.md");
    EXPECT_EQ(sk::load_skills("leak", root.string(), plugins, ""), std::nullopt);
    EXPECT_EQ(sk::load_skills("away", root.string(), plugins, ""), std::nullopt);
    EXPECT_EQ(sk::load_skills("shared", root.string(), plugins, ""), "Shared steps.");
    EXPECT_EQ(sk::load_skills("mine", root.string(), plugins, ""), "Outside steps.");
    // The listing drops the same two project skills and keeps the in-project link and the user's
    // link, one entry each.
    std::vector<std::string> listed;
    for (const auto& s : sk::list_skills(root.string(), plugins)) listed.push_back(s.name + "@" + s.source);
    EXPECT_EQ(std::count(listed.begin(), listed.end(), "leak@project"), 0);
    EXPECT_EQ(std::count(listed.begin(), listed.end(), "away@project"), 0);
    EXPECT_EQ(std::count(listed.begin(), listed.end(), "shared@project"), 1);
    EXPECT_EQ(std::count(listed.begin(), listed.end(), "mine@user"), 1);
    vesko::agent_defs::AgentDefinition d;
    d.prompt = "You work.";
    d.skills = {"leak", "away"};
    // Both preloaded skills are refused, so the prompt comes back unchanged, with no Preloaded
    // Skills section.
    EXPECT_EQ(sk::preloaded_skills_prompt(d, root.string(), plugins), "You work.");
}

TEST_F(SkillsTree, PreloadedPromptWithMemory) {
    vesko::agent_defs::AgentDefinition d;
    d.name = "p:reviewer";
    d.prompt = "You review.";
    // "missing" is skipped. "lint", named twice, is preloaded twice, as the expected text shows.
    d.skills = {"missing", "lint", "lint"};
    d.memory = "project";
    // The agent name "p:reviewer" maps to the folder "p-reviewer". The blank lines around the
    // memory text are trimmed away in the prompt.
    write_text(root / ".vesko/agent-memory/p-reviewer/MEMORY.md", "\n\nremember this\n\n");
    const std::string dir = (root / ".vesko/agent-memory/p-reviewer").string();
    // The expected prompt runs in this order: the agent's own prompt, the memory section with the
    // folder path and MEMORY.md text, then one "## name" section per preloaded skill.
    const std::string expected =
        "You review.\n\n# Persistent Agent Memory\n\nYou have a persistent, file-based memory system found at: `" +
        dir +
        "`\n\n- Since this memory is project-scope and shared with your team via version control, tailor your "
        "memories to this project\n\n## MEMORY.md\n\nremember this"
        "\n\n# Preloaded Skills\n\n## lint\n\nLint it.\n\n## lint\n\nLint it.";
    EXPECT_EQ(sk::preloaded_skills_prompt(d, root.string(), plugins), expected);

    vesko::agent_defs::AgentDefinition plain;
    plain.prompt = "Just this.";
    plain.skills = {"missing"};
    // When no skill is found and there is no memory scope, the agent's prompt is returned as it
    // is.
    EXPECT_EQ(sk::preloaded_skills_prompt(plain, root.string(), plugins), "Just this.");
}

// The project and local memory files come with the project: a MEMORY.md
// that links out of it is read as empty, so a repository cannot put a file
// of the user's into an agent's prompt. The user's own memory may link.
TEST(AgentMemory, AProjectMemoryFileThatLinksOutOfTheProjectIsNotRead) {
    TempDir tmp;
    ScopedEnv env{"VESKO_CONFIG_DIR", (tmp / "config").c_str()};
    const fs::path root = tmp / "project";
    write_text(tmp / "outside/secret.txt", "password=hunter2\n");
    write_text(root / "docs/notes.md", "kept in the project\n");
    struct Case {
        const char* scope;
        fs::path folder;
        fs::path target;
        bool read;
    };
    const Case cases[] = {
        {"project", root / ".vesko/agent-memory/a", tmp / "outside/secret.txt", false},
        {"local", root / ".vesko/agent-memory-local/a", tmp / "outside/secret.txt", false},
        {"project", root / ".vesko/agent-memory/b", root / "docs/notes.md", true},
        {"user", tmp / "config/agent-memory/a", tmp / "outside/secret.txt", true},
    };
    for (const Case& c : cases) {
        fs::create_directories(c.folder);
        // This clears any earlier MEMORY.md, because create_symlink fails when the path already
        // exists.
        fs::remove(c.folder / "MEMORY.md");
        fs::create_symlink(c.target, c.folder / "MEMORY.md");
        // The agent name is the folder's last part, "a" or "b", so the section reads the MEMORY.md
        // just linked for that scope.
        const std::string section = mem::memory_prompt_section(c.folder.filename().string(), c.scope, root.string());
        const bool secret = section.find("hunter2") != std::string::npos;
        const bool notes = section.find("kept in the project") != std::string::npos;
        // Either planted text showing up counts as a read. A refused read must also show the
        // empty-memory notice.
        EXPECT_EQ(secret || notes, c.read) << c.scope << " " << c.target;
        if (!c.read) EXPECT_NE(section.find("Your MEMORY.md is currently empty."), std::string::npos) << c.scope;
    }
}

TEST(AgentMemory, CapsAndFolders) {
    TempDir tmp;
    ScopedEnv env{"VESKO_CONFIG_DIR", (tmp / "config").c_str()};
    const std::string root = (tmp / "project").string();
    auto lines = [](int n) {
        std::string s;
        for (int i = 1; i <= n; ++i) s += "line " + std::to_string(i) + (i < n ? "\n" : "");
        return s;
    };
    struct Case {
        std::string text;
        std::size_t kept;
        bool cut;
    };
    // This text is 24990 'a', a newline, then 1009 'b': 26000 bytes, over the 25000-byte cap. The
    // cut is expected to end at that newline, keeping 24990 bytes. The 30000 'x' case, which has
    // no newline, is cut at exactly 25000.
    std::string at24990(24990, 'a');
    at24990 += "\n" + std::string(1009, 'b');
    // The caps are 200 lines and 25000 bytes. 201 lines keep 200. Trailing blank lines are dropped
    // without counting as a cut. Exactly 25000 bytes is not cut, and whitespace-only text keeps
    // nothing.
    const std::vector<Case> cases = {
        {lines(200), lines(200).size(), false},
        {lines(201), lines(200).size(), true},
        {lines(200) + "\n\n\n  \n", lines(200).size(), false},
        {std::string(30000, 'x'), 25000, true},
        {at24990, 24990, true},
        {std::string(25000, 'y'), 25000, false},
        {" \n\t\r\n ", 0, false},
    };
    for (const auto& c : cases) {
        bool cut = false;
        const std::string kept = mem::cap_memory_text(c.text, cut);
        EXPECT_EQ(kept.size(), c.kept);
        EXPECT_EQ(cut, c.cut);
    }
    // A cut inside a character backs off to its start.
    bool cut = false;
    // The 25000-byte cap would split the two-byte é at bytes 24999 and 25000, so only the 24999
    // 'a' before it are kept.
    const std::string multibyte = std::string(24999, 'a') + "\xc3\xa9" + std::string(100, 'z');
    EXPECT_EQ(mem::cap_memory_text(multibyte, cut), std::string(24999, 'a'));

    // The scope must be spelled exactly. "User" gives no section and creates no user memory
    // folder.
    EXPECT_EQ(mem::memory_prompt_section("a", "User", root), "");
    EXPECT_FALSE(fs::exists(tmp / "config/agent-memory"));
    // A repository's agent named to climb out of the memory root stays inside it.
    EXPECT_EQ(mem::memory_dir_path("../../x", "project", root), (fs::path(root) / ".vesko/agent-memory/..-..-x").string());
    // The slashes of "../../x" become hyphens, so its folder is "..-..-x" directly under
    // agent-memory. "." and ".." as agent names give no section in either project scope.
    EXPECT_EQ(mem::memory_prompt_section("..", "project", root), "");
    EXPECT_EQ(mem::memory_prompt_section(".", "local", root), "");
    // Asking for a local section creates the agent's folder even before any MEMORY.md exists, and
    // reports memory as empty.
    const std::string section = mem::memory_prompt_section("p:reviewer", "local", root);
    EXPECT_NE(section.find("Your MEMORY.md is currently empty."), std::string::npos);
    EXPECT_TRUE(fs::is_directory(fs::path(root) / ".vesko/agent-memory-local/p-reviewer"));
    // 300 lines exceed the 200-line cap, so the section carries the warning.
    write_text(fs::path(root) / ".vesko/agent-memory/big/MEMORY.md", lines(300));
    EXPECT_NE(mem::memory_prompt_section("big", "project", root).find("> WARNING: MEMORY.md exceeds"), std::string::npos);

    // A folder with no MEMORY.md still counts as a memory folder. A plain file in the memory root
    // does not.
    fs::create_directories(fs::path(root) / ".vesko/agent-memory/nofile");
    write_text(fs::path(root) / ".vesko/agent-memory/stray.txt", "x");
    // The expected order is the two project folders by name (big, nofile), then the local
    // p-reviewer made above. memory_bytes is the MEMORY.md size, or 0 when there is none.
    const auto dirs = mem::memory_dirs(root);
    ASSERT_EQ(dirs.size(), 3u);
    EXPECT_EQ(dirs[0].agent, "big");
    EXPECT_TRUE(dirs[0].has_memory_file);
    EXPECT_EQ(dirs[0].memory_bytes, static_cast<std::int64_t>(lines(300).size()));
    EXPECT_EQ(dirs[1].agent, "nofile");
    EXPECT_FALSE(dirs[1].has_memory_file);
    EXPECT_EQ(dirs[1].memory_bytes, 0);
    EXPECT_EQ(dirs[2].scope, "local");
}

TEST(CustomCommands, FoundFromProjectAndUserLikeFind) {
    TempDir tmp;
    const fs::path root = tmp / "project", config = tmp / "config";
    ScopedEnv env{"VESKO_CONFIG_DIR", config.c_str()};
    const fs::path proj = root / ".vesko/commands", user = config / "commands";
    // In this front matter the quotes around the description are stripped, and "Description" with
    // a capital D does not overwrite it. The comment line and the line with no colon are skipped.
    // The body loses its leading blank line and outer spaces.
    write_text(proj / "review.md", "---\ndescription: 'Tidy the imports'\nDescription: no\n# c\nno colon here\n"
                                   "argument-hint: <branch>\nallowed-tools: Read, Grep\nmodel: m1\n---\n\n Project review $1\n");
    // A sub-folder joins the name with colons, so git/commit.md is "git:commit".
    write_text(proj / "git/commit.md", "Commit $ARGUMENTS");
    write_text(proj / "git/deep/x.md", "deep");
    // Only the final ".md" is removed, so this command's name is "a.b".
    write_text(proj / "a.b.md", "dotted");
    // An upper-case ".MD" is not a command, and find's case-sensitive -name '*.md' agrees.
    write_text(proj / "README.MD", "not a command");
    // Front matter that is never closed leaves the whole text as the body.
    write_text(proj / "open.md", "---\nnever closed\nbody");
    fs::create_directory_symlink("..", proj / "git/loop");  // a cycle back to the commands folder
    write_text(user / "review.md", "User review");
    write_text(user / "b.md", "b");
    write_text(user / "a/z.md", "az");
    write_text(user / "a.md", "a");
    write_text(tmp / "elsewhere/tool.md", "linked in");
    fs::create_directory_symlink(tmp / "elsewhere", user / "shared");  // named where the link stands

    const auto all = cc::collect_commands(root.string());
    std::vector<std::string> names, project_paths, user_paths;
    for (const auto& c : all) {
        names.push_back(c.name);
        (c.scope == "project" ? project_paths : user_paths).push_back(c.path);
    }
    // Names are byte-sorted, so "a.b" ('.') comes before "a:z" (':'). "review" appears once
    // because the project's copy hides the user's.
    EXPECT_EQ(names, (std::vector<std::string>{"a", "a.b", "a:z", "b", "git:commit", "git:deep:x", "open", "review", "shared:tool"}));
    // The listing is ordered by name, not by path, so paths are sorted before being compared with
    // find.
    std::sort(project_paths.begin(), project_paths.end());
    std::sort(user_paths.begin(), user_paths.end());
    EXPECT_EQ(project_paths, find_sorted(proj, "-type f -name '*.md'"));
    auto user_expected = find_sorted(user, "-type f -name '*.md'");
    std::erase(user_expected, (user / "review.md").string());  // hidden by the project's
    EXPECT_EQ(user_paths, user_expected);

    const auto review = cc::find_command("review", root.string());
    ASSERT_TRUE(review);
    EXPECT_EQ(review->scope, "project");
    EXPECT_EQ(review->description, "Tidy the imports");
    EXPECT_EQ(review->argument_hint, "<branch>");
    EXPECT_EQ(review->allowed_tools, "Read, Grep");
    EXPECT_EQ(review->model, "m1");
    EXPECT_EQ(review->body, "Project review $1");
    EXPECT_EQ(cc::find_command("open", root.string())->body, "---\nnever closed\nbody");
    // Lookup is case-sensitive, and an empty name finds nothing.
    EXPECT_FALSE(cc::find_command("Review", root.string()));
    EXPECT_FALSE(cc::find_command("", root.string()));

    // The text after the command name is trimmed before it fills $ARGUMENTS, so "  fix the bug "
    // becomes "fix the bug".
    EXPECT_EQ(cc::expand_prompt_command("/git:commit  fix the bug ", root.string()), "Commit fix the bug");
    // $1 takes the first word only. The unused "feature" is dropped.
    EXPECT_EQ(cc::expand_prompt_command("/review main feature", root.string()), "Project review main");
    // With no leading slash, or with an unknown name, there is nothing to expand, and the prompt
    // is used as typed.
    EXPECT_FALSE(cc::expand_prompt_command("review main", root.string()));
    EXPECT_FALSE(cc::expand_prompt_command("/nothing here", root.string()));
}

// A project command file, or folder, that links out of the project is no
// command (listed, found or expanded), so /name and the SlashCommand tool do
// not hand the model a file of the user's; a user command of that name is
// found instead. Links within the project and the user's own links count.
TEST(CustomCommands, ProjectCommandsThatLinkOutOfTheProjectAreNotCommands) {
    TempDir tmp;
    const fs::path root = tmp / "project", config = tmp / "config";
    ScopedEnv env{"VESKO_CONFIG_DIR", config.c_str()};
    const fs::path proj = root / ".vesko/commands";
    write_text(tmp / "outside/secret.txt", "password=hunter2\n");
    write_text(tmp / "outside/cmds/away.md", "outside body");
    write_text(root / "docs/inside.md", "inside body");
    fs::create_directories(proj);
    // notes.md links to a file outside the project, so the user's notes.md is the one found.
    fs::create_symlink(tmp / "outside/secret.txt", proj / "notes.md");
    // The ext folder links outside the project, so ext:away is not a command.
    fs::create_directory_symlink(tmp / "outside/cmds", proj / "ext");
    fs::create_symlink(root / "docs/inside.md", proj / "inside.md");
    write_text(config / "commands/notes.md", "user notes");
    fs::create_directories(config / "commands");
    fs::create_symlink(tmp / "outside/cmds/away.md", config / "commands/mine.md");

    std::vector<std::string> names;
    for (const auto& c : cc::collect_commands(root.string())) names.push_back(c.name + "@" + c.scope);
    // Names come sorted, each with its scope, and the refused project entries leave no trace.
    EXPECT_EQ(names, (std::vector<std::string>{"inside@project", "mine@user", "notes@user"}));
    EXPECT_EQ(cc::find_command("notes", root.string())->body, "user notes");
    EXPECT_FALSE(cc::find_command("ext:away", root.string()));
    EXPECT_EQ(cc::find_command("inside", root.string())->body, "inside body");
    // The user's command whose file links outside the project still expands.
    EXPECT_EQ(cc::expand_prompt_command("/mine", root.string()), "outside body");
}

TEST(CustomCommands, ArgumentExpansionAndCommandLines) {
    struct Case {
        std::string body, args, out;
    };
    // Positional $N take words split on runs of blanks and are empty past the last word, as $5
    // shows. "$ARGUMENT" is no placeholder, and in "$$1" the first dollar stays. $0 is left alone,
    // "$10" reads as $1 then "0", and a lone "$" stays. $ARGUMENTS is the argument text with outer
    // whitespace trimmed and inner spacing and newlines kept.
    const std::vector<Case> cases = {
        {"Review $1 against $2: $ARGUMENTS", "  main   feature  ", "Review main against feature: main   feature"},
        {"Cost: $5 and $1", "x", "Cost:  and x"},
        {"$ARGUMENT", "x", "$ARGUMENT"},
        {"$$1", "x", "$x"},
        {"$0 $10 $", "a b", "$0 a0 $"},
        {"no placeholders", "ignored", "no placeholders"},
        {"$ARGUMENTS", "\t\nline one\nline two\r\n", "line one\nline two"},
    };
    for (const auto& c : cases) EXPECT_EQ(cc::expand_arguments(c.body, c.args), c.out) << c.body;

    struct Line {
        std::string text;
        std::optional<std::string> name, args;
    };
    // With the second argument false, leading blanks are dropped when something follows and one
    // leading slash is removed. The name runs up to the first space, and one space after it is
    // consumed, leaving " staging now". Tabs do not split, so "\t/a\tb c" names "a\tb".
    const std::vector<Line> lines = {
        {"  /deploy  staging now", "deploy", " staging now"},
        {"deploy", "deploy", ""},
        {"//deploy", "/deploy", ""},
        {"/", "", ""},
        {"   ", "", "  "},  // only blanks: left as it is, so the name is empty
        {"\t/a\tb c", "a\tb", "c"},
    };
    for (const auto& l : lines) {
        const auto got = cc::split_command_line(l.text, false);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->name, l.name) << l.text;
        EXPECT_EQ(got->arguments, l.args) << l.text;
    }
    // With the second argument true, a line without a leading slash is no command line.
    EXPECT_FALSE(cc::split_command_line("deploy", true));
}

// A sub-folder of the commands folder that cannot be opened: the listing
// fails with the walk's error, and a one-shot prompt naming a command goes on
// as typed instead of ending the run.
TEST(CustomCommands, UnreadableSubfolderFailsTheListingNotThePrompt) {
    TempDir tmp;
    ::chmod(tmp.path().c_str(), 0755);
    const fs::path root = tmp / "project";
    ScopedEnv env{"VESKO_CONFIG_DIR", (tmp / "config").c_str()};
    write_text(root / ".vesko/commands/review.md", "Review $1");
    write_text(root / ".vesko/commands/locked/x.md", "x");
    // 0755 on the temp folder and along the project path lets another user reach the commands
    // folder. Mode 0700 on locked keeps it to its owner, so the walk run below cannot open it.
    for (const fs::path& p : {root, root / ".vesko", root / ".vesko/commands"}) ::chmod(p.c_str(), 0755);
    ::chmod((root / ".vesko/commands/review.md").c_str(), 0644);
    ::chmod((root / ".vesko/commands/locked").c_str(), 0700);
    // The lambda returns an empty string only when the listing fails with the iterator's error and
    // the prompt expansion yields nothing. Any other outcome returns text that names it.
    const std::string report = vesko::testing::as_nobody([&]() -> std::string {
        try {
            cc::collect_commands(root.string());
            return "the listing succeeded";
        } catch (const fs::filesystem_error& e) {
            // Only an error raised while the recursive walk advances counts. Any other filesystem
            // error is reported.
            if (std::string(e.what()).find("recursive_directory_iterator::operator++") == std::string::npos)
                return std::string("unexpected error: ") + e.what();
        }
        // The same unreadable folder must neither make the expansion succeed nor throw. It yields
        // no command, so the prompt goes on as typed.
        if (cc::expand_prompt_command("/review main", root.string())) return "the prompt was expanded";
        return "";
    });
    EXPECT_EQ(report, "");
}

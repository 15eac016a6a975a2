// Agent definitions from Markdown and JSON, the built-in agents' tool lists,
// and the registry loaded from planted user, project and plugin folders.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "agent_defs/registry.hpp"
#include "run_command.hpp"
#include "temp_dir.hpp"

namespace ad = vesko::agent_defs;
namespace fs = std::filesystem;
using vesko::testing::run_command;
using vesko::testing::sh_quote;
using vesko::testing::TempDir;
using vesko::testing::write_text;

namespace {

// Builds a minimal valid Markdown definition; extra lines go just before the closing marker.
std::string agent_md(const std::string& name, const std::string& extra = "") {
    return "---\nname: " + name + "\ndescription: d " + name + "\n" + extra + "---\nprompt of " + name + "\n";
}

// Empty lines are dropped, including the one produced by find's final newline.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        if (!l.empty()) out.push_back(l);
    return out;
}

std::vector<std::string> find_md(const fs::path& dir, bool one_level) {
    const std::string cmd = "find -L " + sh_quote(dir.string()) + (one_level ? " -mindepth 1 -maxdepth 1" : "") +
                            " -type f -name '*.md' 2>/dev/null | LC_ALL=C sort";
    return lines(run_command(cmd).out);
}

// Sets VESKO_CONFIG_DIR for its lifetime and restores the earlier value, or unsets it if there was
// none. The change is process-wide.
class ConfigDir {
public:
    explicit ConfigDir(const fs::path& p) {
        if (const char* v = std::getenv("VESKO_CONFIG_DIR")) old_ = v;
        ::setenv("VESKO_CONFIG_DIR", p.c_str(), 1);
    }
    ~ConfigDir() {
        if (old_) ::setenv("VESKO_CONFIG_DIR", old_->c_str(), 1);
        else ::unsetenv("VESKO_CONFIG_DIR");
    }

private:
    std::optional<std::string> old_;
};

}  // namespace

TEST(AgentDefinition, MarkdownForm) {
    // A body of only whitespace gives no prompt, so the definition is refused.
    EXPECT_FALSE(ad::parse_agent_markdown("---\nname: a\ndescription: b\n---\n  \n", "p", ad::AgentSource::User));
    EXPECT_FALSE(ad::parse_agent_markdown("no front matter", "p", ad::AgentSource::User));
    // Tool names are mapped to internal ones (Read to read_file, WebFetch to web_fetch).
    // disallowedTools is brace-expanded but its entries keep their names. maxTurns 0 is not a
    // positive integer and is dropped. maxCostMicros keeps the leading digits of "250abc". "no"
    // becomes false.
    auto d = ad::parse_agent_markdown(
        "---\nname: a\ndescription: b\ntools: Read, Grep, WebFetch\ndisallowedTools: mcp__{alpha,beta}__search\n"
        "model: Inherit\nmaxTurns: 0\nmaxCostMicros: 250abc\nallowCredentialFailover: no\nbackground: yes\n"
        "mcp: no\nenableMcp: yes\nmemory: global\npermissionMode: accept-edits\n---\n one line \n",
        "/x/a.md", ad::AgentSource::Project);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->prompt, "one line");
    EXPECT_EQ(d->path, "/x/a.md");
    EXPECT_EQ(*d->tools, (std::vector<std::string>{"read_file", "grep", "web_fetch"}));
    EXPECT_EQ(d->disallowedTools, (std::vector<std::string>{"mcp__alpha__search", "mcp__beta__search"}));
    EXPECT_EQ(d->model, "inherit");
    EXPECT_FALSE(d->maxTurns);
    EXPECT_EQ(d->maxCostMicros, 250);
    EXPECT_EQ(d->allowCredentialFailover, false);
    EXPECT_FALSE(d->background);
    EXPECT_EQ(d->enableMcp, true);
    EXPECT_FALSE(d->memory);
    EXPECT_TRUE(d->permissionMode);

    auto e = ad::parse_agent_markdown("---\nname: a\ndescription: b\ntools:\nmodel: INHERIT\n---\nx", "", ad::AgentSource::User);
    ASSERT_TRUE(e && e->tools);
    EXPECT_TRUE(e->tools->empty());
    EXPECT_EQ(e->model, "INHERIT");
    auto f = ad::parse_agent_markdown("---\nname: a\ndescription: b\n---\nx", "", ad::AgentSource::User);
    EXPECT_FALSE(f->tools);

    // An unknown permissionMode refuses the whole definition. permission_mode_error names the bad
    // value and looks only at that field, so a file without a description but with "inherit"
    // reports no error.
    const std::string bad = "---\nname: a\ndescription: b\npermissionMode: sometimes\n---\nx";
    EXPECT_FALSE(ad::parse_agent_markdown(bad, "", ad::AgentSource::User));
    ASSERT_TRUE(ad::permission_mode_error(bad));
    EXPECT_NE(ad::permission_mode_error(bad)->find("sometimes"), std::string::npos);
    EXPECT_FALSE(ad::permission_mode_error("---\nname: a\npermissionMode: inherit\n---\n"));
}

TEST(AgentDefinition, JsonForm) {
    // Members that are not objects, or that have an empty description, are dropped, leaving a and
    // b in name order. A tools list holding "*" becomes just {"*"}, a numeric effort becomes text
    // ("3"), and a negative timeoutMs is kept.
    const auto list = ad::parse_agents_json(
        R"({"b": {"description": "B", "prompt": "pb", "tools": ["Read", "*"], "model": "INHERIT", "maxTurns": 0,
               "timeoutMs": -5},
            "a": {"description": "A", "prompt": "pa", "maxTurns": 7, "effort": 3},
            "s": "string member", "n": {"description": "", "prompt": "x"}})",
        ad::AgentSource::Flag);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].name, "a");
    EXPECT_EQ(list[0].maxTurns, 7);
    EXPECT_EQ(list[0].effort, "3");
    EXPECT_EQ(*list[1].tools, std::vector<std::string>{"*"});
    EXPECT_EQ(list[1].model, "inherit");
    EXPECT_FALSE(list[1].maxTurns);
    EXPECT_EQ(list[1].timeoutMs, -5);
    EXPECT_TRUE(ad::parse_agents_json("not json", ad::AgentSource::Flag).empty());
    // Mapping is exact: lower-case "read" stays as it is, while "Task" becomes "agent".
    EXPECT_EQ(ad::normalize_tool_name("read"), "read");
    EXPECT_EQ(ad::normalize_tool_name("Task"), "agent");
}

TEST(BuiltInAgents, ToolLists) {
    const auto built = ad::built_in_agents();
    ASSERT_EQ(built.size(), 3u);
    EXPECT_EQ(built[0].name, "general-purpose");
    EXPECT_EQ(built[1].name, "Explore");
    EXPECT_EQ(built[2].name, "Plan");
    for (const auto& d : built) EXPECT_NE(d.prompt.find("Vesko"), std::string::npos);

    std::vector<std::string> catalog;
    // Catalog entries are JSON schemas. The two malformed entries added after them, a non-object
    // and one without a name, must never be returned.
    for (const char* n : {"read_file", "write_file", "edit_file", "bash", "grep", "agent", "agent_status",
                          "agent_batch", "web_fetch", "todo"})
        catalog.push_back(std::string("{\"name\":\"") + n + "\"}");
    catalog.push_back("[1,2]");
    catalog.push_back("{\"description\":\"no name\"}");
    auto names = [](const std::vector<std::string>& schemas) {
        std::vector<std::string> out;
        // Strips the 9-character {"name":" prefix and the 2-character "} suffix: 9 + 2 = 11
        // characters removed.
        for (const auto& s : schemas) out.push_back(s.substr(9, s.size() - 11));
        return out;
    };
    using V = std::vector<std::string>;
    // The third argument decides bash: general-purpose loses it when false. Neither list includes
    // agent, agent_status or agent_batch.
    EXPECT_EQ(names(ad::tools_for_agent(catalog, built[0], true)),
              (V{"read_file", "write_file", "edit_file", "bash", "grep", "web_fetch", "todo"}));
    EXPECT_EQ(names(ad::tools_for_agent(catalog, built[0], false)),
              (V{"read_file", "write_file", "edit_file", "grep", "web_fetch", "todo"}));
    EXPECT_EQ(names(ad::tools_for_agent(catalog, built[1], true)), (V{"read_file", "bash", "grep", "web_fetch"}));
    ad::AgentDefinition d;
    d.tools = V{"Read"};
    EXPECT_EQ(names(ad::tools_for_agent(catalog, d, true)), V{"read_file"});
    // A list mixing "*" with names gives only grep here: agent_status is left out, and "*" adds
    // nothing more.
    d.tools = V{"*", "grep", "agent_status"};
    EXPECT_EQ(names(ad::tools_for_agent(catalog, d, true)), V{"grep"});
    d.tools = V{};
    EXPECT_TRUE(ad::tools_for_agent(catalog, d, true).empty());
}

// A planted tree: user and project folders, and a plugin whose agents folder
// holds a subfolder and a link back to its own parent (a cycle).
TEST(AgentRegistry, LoadsPlantedFoldersInOrderAndPrecedence) {
    TempDir tmp;
    const fs::path config = tmp / "config", root = tmp / "project", plugin = tmp / "plugins" / "acme";
    // The user agents folder is read from VESKO_CONFIG_DIR, so the override must outlive the load.
    ConfigDir env(config);
    write_text(config / "agents" / "a.md", agent_md("shared", "model: user-model\n"));
    write_text(config / "agents" / "b.md", agent_md("twice", "model: first\n"));
    write_text(config / "agents" / "c.md", agent_md("twice", "model: second\n"));
    write_text(config / "agents" / "nodesc.md", "---\nname: quiet\n---\nbody\n");
    write_text(config / "agents" / "Guide.MD", agent_md("upper"));
    write_text(root / ".vesko" / "agents" / "shared.md", agent_md("shared", "model: project-model\n"));
    write_text(root / ".vesko" / "agents" / "explore.md", agent_md("Explore"));
    write_text(root / ".vesko" / "agents" / "README.md", "# just notes\n");
    write_text(root / ".vesko" / "agents" / "nodesc.md", "---\nname: broken\n---\nbody\n");
    write_text(root / ".vesko" / "agents" / "badmode.md", "---\nname: m\npermissionMode: sometimes\n---\n");
    write_text(root / ".vesko" / "agents" / "sub" / "deep.md", agent_md("deep"));
    write_text(plugin / "agents" / "top.md", agent_md("top", "permissionMode: readonly\n"));
    write_text(plugin / "agents" / "review" / "audit.md",
               "---\nname: auditor\ndescription: d\n---\nrun ${VESKO_PLUGIN_ROOT}/x\n");
    write_text(plugin / "extra" / "more.md", agent_md("more"));
    write_text(plugin / ".vesko-plugin" / "plugin.json",
               R"({"name": "acme", "agents": ["${VESKO_PLUGIN_ROOT}/agents/top.md", "extra", "missing.md"]})");
    // The link points from review back to the agents folder, so a walk that follows links would
    // loop without a check.
    fs::create_directory_symlink("..", plugin / "agents" / "review" / "loop");

    ad::AgentLoadOptions options;
    // A plugin folder that does not exist is skipped; it adds nothing to failures.
    options.plugin_dirs = {plugin.string(), (tmp / "no-such-plugin").string()};
    options.agents_json = R"({"shared": {"description": "f", "prompt": "flag wins"},
                              "bad": {"description": "x", "prompt": "y", "permissionMode": "sometimes"}})";
    const ad::AgentRegistry reg = ad::load_agent_definitions(root.string(), options);

    // Files read per source agree with find -L (one level for user and
    // project folders, the whole tree for the plugin; the cycle ends).
    std::vector<std::string> seen[5];
    for (const auto& d : reg.definitions)
        if (!d.path.empty()) seen[static_cast<int>(d.source)].push_back(d.path);
    for (auto& s : seen) std::sort(s.begin(), s.end());
    auto accepted = [](std::vector<std::string> files, std::set<std::string> refused) {
        std::erase_if(files, [&](const std::string& f) { return refused.count(fs::path(f).filename().string()); });
        return files;
    };
    // User and project folders are read one level deep, so sub/deep.md is never loaded.
    EXPECT_EQ(seen[1], accepted(find_md(config / "agents", true), {"nodesc.md"}));
    EXPECT_EQ(seen[2], accepted(find_md(root / ".vesko" / "agents", true), {"README.md", "nodesc.md", "badmode.md"}));
    // The plugin's whole agents tree plus the manifest's extra folder. top.md, which is also
    // listed in the manifest, appears once, and missing.md adds nothing.
    std::vector<std::string> plugin_files = find_md(plugin / "agents", false);
    for (const auto& f : find_md(plugin / "extra", false)) plugin_files.push_back(f);
    std::sort(plugin_files.begin(), plugin_files.end());
    EXPECT_EQ(seen[3], plugin_files);

    // Order of plugin loading: the agents tree first, then the manifest.
    std::vector<std::string> plugin_names;
    for (const auto& d : reg.definitions)
        if (d.source == ad::AgentSource::Plugin) plugin_names.push_back(d.name);
    // Plugin names get the plugin name and any subfolder as a prefix. The agents tree is read in
    // sorted order (review before top), then the manifest entries.
    EXPECT_EQ(plugin_names, (std::vector<std::string>{"acme:review:auditor", "acme:top", "acme:more"}));

    std::vector<std::string> active;
    for (const auto& d : reg.active) active.push_back(d.name);
    // Active definitions are one per name, sorted by bytes, so upper-case names come first.
    EXPECT_EQ(active, (std::vector<std::string>{"Explore", "Plan", "acme:more", "acme:review:auditor", "acme:top",
                                                "general-purpose", "shared", "twice"}));
    // Precedence shown here: the flag beats the project, the project beats the user, and within
    // one folder the later file c.md beats b.md. The project's Explore replaces the built-in. A
    // plugin's permissionMode is dropped, ${VESKO_PLUGIN_ROOT} becomes the plugin folder, and find
    // matches names exactly.
    EXPECT_EQ(reg.find("shared")->prompt, "flag wins");
    EXPECT_EQ(reg.find("twice")->model, "second");
    EXPECT_EQ(reg.find("Explore")->source, ad::AgentSource::Project);
    EXPECT_FALSE(reg.find("acme:top")->permissionMode);
    EXPECT_EQ(reg.find("acme:review:auditor")->prompt, "run " + plugin.string() + "/x");
    EXPECT_EQ(reg.find("explore"), nullptr);

    // Failures list the project files in name order, then the --agents entry, whose message begins
    // with the agent's name.
    ASSERT_EQ(reg.failures.size(), 3u);
    EXPECT_EQ(reg.failures[0].source, (root / ".vesko" / "agents" / "badmode.md").string());
    EXPECT_EQ(reg.failures[1].source, (root / ".vesko" / "agents" / "nodesc.md").string());
    EXPECT_EQ(reg.failures[1].message, "missing required description or prompt body");
    EXPECT_EQ(reg.failures[2].source, "--agents");
    EXPECT_EQ(reg.failures[2].message.rfind("bad: ", 0), 0u);
    EXPECT_EQ(reg.find("bad"), nullptr);
}

TEST(AgentRegistry, EmptyLoadHoldsTheBuiltIns) {
    TempDir tmp;
    ConfigDir env(tmp / "config");
    // With no folders and invalid --agents text, only the three built-ins remain and no failure is
    // recorded.
    const auto reg = ad::load_agent_definitions((tmp / "root").string(), {{}, "not json"});
    std::vector<std::string> active;
    for (const auto& d : reg.active) active.push_back(d.name);
    EXPECT_EQ(active, (std::vector<std::string>{"Explore", "Plan", "general-purpose"}));
    EXPECT_TRUE(reg.failures.empty());
}

// A definition whose lists pass the expansion bounds is refused whole and
// named, whichever list it is; its neighbours load.
TEST(AgentRegistry, ADefinitionPastTheExpansionBoundsIsRefusedAndNamed) {
    TempDir tmp;
    ConfigDir env(tmp / "config");
    const fs::path root = tmp / "root";
    std::string bomb;
    for (int i = 0; i < 30; ++i) bomb += "{a,b}";
    write_text(root / ".vesko" / "agents" / "bomb.md", agent_md("bomb", "tools: Read, " + bomb + "\n"));
    // 2 << 20 = 2097152 bytes, over the 1048576-byte bound. The skills list is checked like tools.
    write_text(root / ".vesko" / "agents" / "long.md", agent_md("long", "skills: " + std::string(2 << 20, 's') + "\n"));
    write_text(root / ".vesko" / "agents" / "fine.md", agent_md("fine", "tools: Read, mcp__{a,b}__x\n"));
    write_text(tmp / "config" / "agents" / "mine.md", agent_md("mine", "disallowedTools: " + bomb + "\n"));
    const auto reg = ad::load_agent_definitions(root.string(), {});
    EXPECT_EQ(reg.find("bomb"), nullptr);
    EXPECT_EQ(reg.find("long"), nullptr);
    EXPECT_EQ(reg.find("mine"), nullptr);
    ASSERT_NE(reg.find("fine"), nullptr);
    EXPECT_EQ(*reg.find("fine")->tools, (std::vector<std::string>{"read_file", "mcp__a__x", "mcp__b__x"}));
    std::map<std::string, std::string> failures;
    for (const auto& f : reg.failures) failures[fs::path(f.source).filename().string()] = f.message;
    // Each message names the offending key in quotes before the expansion error, and user-folder
    // files are reported as well.
    EXPECT_EQ(failures, (std::map<std::string, std::string>{
                            {"bomb.md", "\"tools\": brace expansion gives more than 4096 items"},
                            {"long.md", "\"skills\": brace expansion builds more than 1048576 bytes"},
                            {"mine.md", "\"disallowedTools\": brace expansion gives more than 4096 items"}}));
}

// Plugins: which installed plugins are enabled for a project, the MCP servers
// a plugin declares (its .mcp.json and manifest sources, names, placeholder),
// and the summary of a plugin's contents.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "plugins/plugins.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace pl = vesko::plugins;
using nlohmann::json;

// Parent directories are created first so nested files such as .vesko-plugin/plugin.json can go
// into fresh plugin folders.
void write_json(const fs::path& p, const json& v) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << v.dump();
}

class Plugins : public ::testing::Test {
protected:
    vesko::testing::TempDir dir;
    fs::path base, config, project, cache;
    void SetUp() override {
        base = fs::canonical(dir.path());
        config = base / "config";
        project = base / "project";
        cache = base / "cache";
        fs::create_directories(project);
        // Only these four plugin directories exist; "missing" and "elsewhere" are never created,
        // which is what makes the gone@market record and the other project's record useless.
        for (const char* p : {"p-user", "p-here", "p-off", "p-other"}) fs::create_directories(base / p);
        // h@market has two local records: one for another project and one whose projectPath is
        // this project with a trailing "/.", which the test expects to match this project.
        write_json(cache / "installed_plugins.json",
                   {{"plugins",
                     {{"u@market", {{{"scope", "user"}, {"installPath", (base / "p-user").string()}}}},
                      {"h@market",
                       {{{"scope", "local"}, {"projectPath", (base / "elsewhere").string()}, {"installPath", (base / "p-other").string()}},
                        {{"scope", "local"}, {"projectPath", project.string() + "/."}, {"installPath", (base / "p-here").string()}}}},
                      {"off@market", {{{"scope", "user"}, {"installPath", (base / "p-off").string()}}}},
                      {"gone@market", {{{"scope", "user"}, {"installPath", (base / "missing").string()}}}}}}});
        // The user settings enable every plugin, plus a name without '@' and a string instead of a
        // boolean, to show that malformed entries are skipped.
        write_json(config / "settings.json",
                   {{"enabledPlugins", {{"u@market", true}, {"h@market", true}, {"off@market", true}, {"gone@market", true},
                                        {"noat", true}, {"bad@market", "yes"}}}});
        // This file switches off@market off, but only when the project is trusted, since untrusted
        // projects' settings are not read.
        write_json(project / ".vesko" / "settings.local.json", {{"enabledPlugins", {{"off@market", false}}}});
    }
    // Builds options pointing at the fixture's directories, differing only in whether the project
    // is trusted.
    pl::EnabledPluginsOptions options(bool trusted) {
        pl::EnabledPluginsOptions o;
        o.project_root = project.string();
        o.config_dir = config.string();
        o.project_trusted = trusted;
        o.cache_dir = cache.string();
        return o;
    }
};

TEST_F(Plugins, EnabledForTheProject) {
    // Trusted: the project's local settings switch one off; the other
    // project's record is passed over for this project's; missing directories
    // and a non-boolean value add nothing (and do not throw).
    std::vector<std::string> got;
    ASSERT_NO_THROW(got = pl::enabled_plugins(options(true)));
    // The expected lists are in path order and hold install paths, not plugin names.
    EXPECT_EQ(got, (std::vector<std::string>{(base / "p-here").string(), (base / "p-user").string()}));
    // Untrusted: the project's settings files are not read.
    got = pl::enabled_plugins(options(false));
    EXPECT_EQ(got, (std::vector<std::string>{(base / "p-here").string(), (base / "p-off").string(),
                                             (base / "p-user").string()}));
    auto none = options(true);
    // With no installed_plugins.json in the cache directory, nothing is enabled, whatever the
    // settings say.
    none.cache_dir = (base / "nowhere").string();
    EXPECT_TRUE(pl::enabled_plugins(none).empty());
}

TEST_F(Plugins, McpServersOfAPlugin) {
    const fs::path p = base / "p-user";
    // The manifest's mcpServers is an array mixing sources and an inline object: a broken JSON
    // file, an .mcpb bundle and a URL each add one error, and its "same" overrides the one in
    // .mcp.json.
    write_json(p / ".vesko-plugin" / "plugin.json",
               {{"name", "tracker"},
                {"mcpServers",
                 {"extra.json", "bundle.mcpb", "https://example.com/x",
                  {{"same", {{"command", "${VESKO_PLUGIN_ROOT}/bin/from-manifest"}}}}}}});
    write_json(p / ".mcp.json",
               {{"mcpServers",
                 {{"same", {{"command", "from-file"}}},
                  {"web", {{"type", "http"}, {"url", "https://h/mcp"}, {"headers", {{"A", "1"}, {"B", 2}}}}},
                  {"nourl", {{"type", "sse"}}},
                  {"odd", {{"type", "ws"}, {"url", "x"}}},
                  {"tool", {{"command", "run"}, {"args", {"${VESKO_PLUGIN_ROOT}/a", 3}}, {"env", {{"VESKO_PLUGIN_ROOT", "x"}}}}}}}});
    std::ofstream(p / "extra.json") << "{broken";
    const auto s = pl::plugin_mcp_servers(p.string());
    ASSERT_EQ(s.stdio.size(), 2u);
    EXPECT_EQ(s.stdio[0].name, "plugin:tracker:same");
    EXPECT_EQ(s.stdio[0].command, p.string() + "/bin/from-manifest");  // the manifest's definition wins
    EXPECT_EQ(s.stdio[1].args, std::vector<std::string>{p.string() + "/a"});
    EXPECT_EQ(s.stdio[1].env.at("VESKO_PLUGIN_ROOT"), p.string());
    ASSERT_EQ(s.http.size(), 1u);
    EXPECT_EQ(s.http[0].name, "plugin:tracker:web");
    EXPECT_EQ(s.http[0].headers.size(), 1u);
    EXPECT_EQ(s.errors, (std::vector<std::string>{"plugin mcp: failed to parse " + (p / "extra.json").string(),
                                                  "plugin mcp: MCPB sources not supported yet: bundle.mcpb",
                                                  "plugin mcp: MCPB sources not supported yet: https://example.com/x",
                                                  "plugin mcp: server \"nourl\" has no url"}));
    EXPECT_EQ(pl::plugin_mcp_servers((base / "missing").string()).errors,
              std::vector<std::string>{"plugin mcp: not a directory: " + (base / "missing").string()});
    // Every occurrence of the placeholder is replaced, including back-to-back ones.
    EXPECT_EQ(pl::expand_plugin_root("${VESKO_PLUGIN_ROOT}${VESKO_PLUGIN_ROOT}x", "$"), "$$x");
}

TEST_F(Plugins, NameAndSummary) {
    const fs::path p = base / "p-here";
    EXPECT_EQ(pl::plugin_name(p.string()), "p-here");
    // An empty manifest name falls back to the directory name.
    write_json(p / ".vesko-plugin" / "plugin.json", {{"name", ""}});
    EXPECT_EQ(pl::plugin_name(p.string()), "p-here");
    // Here the servers sit at the top level without an mcpServers wrapper; "d" is not an object
    // and counts in no total.
    write_json(p / ".mcp.json", {{"a", {{"command", "c"}}}, {"b", {{"type", "http"}, {"url", "u"}}}, {"c", {{"type", "sse"}}}, {"d", 1}});
    fs::create_directories(p / "agents");
    std::ofstream(p / "agents" / "one.md") << "x";
    // Only .md files count as agents, and only skill directories holding a SKILL.md count, so the
    // empty one is not counted.
    std::ofstream(p / "agents" / "two.txt") << "x";
    fs::create_directories(p / "skills" / "s1");
    std::ofstream(p / "skills" / "s1" / "SKILL.md") << "x";
    fs::create_directories(p / "skills" / "empty");
    const auto s = pl::plugin_summary({p.string()});
    ASSERT_EQ(s.size(), 1u);
    EXPECT_TRUE(s[0].has_manifest);
    EXPECT_TRUE(s[0].has_mcp_json);
    EXPECT_EQ(s[0].stdio_servers, 1u);
    EXPECT_EQ(s[0].http_servers, 1u);
    EXPECT_EQ(s[0].sse_servers, 1u);
    EXPECT_EQ(s[0].agents, 1u);
    EXPECT_EQ(s[0].skills, 1u);
    EXPECT_EQ(s[0].commands, 0u);
    // The session's list: --plugin-dir first, enabled plugins after, no repeats.
    write_json(base / "p-user" / ".mcp.json", {{"x", {{"command", "c"}}}});
    // p-user comes from --plugin-dir and is also enabled, yet its server appears once, before
    // p-here's; with no manifest the name part is the directory name.
    const auto all = pl::session_plugin_servers({(base / "p-user").string()}, options(true));
    ASSERT_EQ(all.stdio.size(), 2u);
    EXPECT_EQ(all.stdio[0].name, "plugin:p-user:x");
    EXPECT_EQ(all.stdio[1].name, "plugin:p-here:a");
}

}  // namespace

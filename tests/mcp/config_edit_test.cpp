// Editing the MCP configuration files: add and remove in each scope keep every
// other member and the file's mode, and a file that cannot be read is never
// overwritten; the loaders take wrong-typed and non-UTF-8 files without
// throwing.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mcp/config_edit.hpp"
#include "mcp/mcp_config.hpp"
#include "temp_dir.hpp"

using vesko::testing::read_text;

namespace {

namespace fs = std::filesystem;
namespace cfg = vesko::mcp_config;
using nlohmann::json;

// Masks the mode with 0777 so that only the permission bits are compared. For example, a regular
// file whose st_mode is 0100640 yields 0640, without the file-type bits.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

// Each test gets its own TempDir. SetUp builds `user` inside a `cfg` directory that it does not
// create, so the first add into `user` has to make that directory itself.
class ConfigEdit : public ::testing::Test {
protected:
    // Declared before `root` and `user` and set up before SetUp runs, so `dir.path()` already
    // exists when SetUp reads it.
    vesko::testing::TempDir dir;
    fs::path root, user;
    void SetUp() override {
        // canonical resolves symlinks in the temporary path. The paths and project keys built from
        // `root` below are then in one fixed form, which the results of the code under test are
        // compared against.
        root = fs::canonical(dir.path());
        user = root / "cfg" / ".vesko.json";
    }
    // `r.status` is compared as a std::uint8_t, so each status enum is cast to that type for
    // EXPECT_EQ. Two overloads let one short name serve both AddStatus and RemoveStatus.
    std::uint8_t st(cfg::AddStatus s) { return static_cast<std::uint8_t>(s); }
    std::uint8_t st(cfg::RemoveStatus s) { return static_cast<std::uint8_t>(s); }
};

// Walks the project, user and local scopes in one sequence, because each step depends on the file
// left by the step before.
TEST_F(ConfigEdit, AddAndRemoveInEachScopeKeepOtherEntriesAndModes) {
    // Project scope: created, then a second entry added beside the first.
    auto r = cfg::add_stdio_server_project(root, "a", "cmd-a", {"x"}, {{"K", "V"}}, false);
    // `created` rather than `added`, because `.mcp.json` did not exist yet. `r.error` is streamed
    // only to explain a failure.
    EXPECT_EQ(r.status, st(cfg::AddStatus::created)) << r.error;
    // The reported path is in generic form, with forward slashes, and is the file directly under
    // the project root.
    EXPECT_EQ(r.path, (root / ".mcp.json").generic_string());
    ::chmod((root / ".mcp.json").c_str(), 0640);
    // A raw JSON spec goes through as given, including its unknown member `extra`, which is
    // checked below.
    r = cfg::add_json_server_project(root, "b", R"({"type":"http","url":"http://h/mcp","extra":1})", false);
    EXPECT_EQ(r.status, st(cfg::AddStatus::added)) << r.error;
    EXPECT_EQ(mode_of(root / ".mcp.json"), 0640u);
    json doc = json::parse(read_text(root / ".mcp.json"));
    // The stdio entry is written with `args` as an array and `env` as an object.
    EXPECT_EQ(doc["mcpServers"]["a"], json({{"command", "cmd-a"}, {"args", {"x"}}, {"env", {{"K", "V"}}}}));
    EXPECT_EQ(doc["mcpServers"]["b"]["extra"], 1);
    // An existing name: nothing written, byte for byte.
    const std::string before = read_text(root / ".mcp.json");
    r = cfg::add_stdio_server_project(root, "a", "other", {}, {}, false);
    EXPECT_EQ(r.status, st(cfg::AddStatus::exists));
    EXPECT_EQ(read_text(root / ".mcp.json"), before);

    // User and local scopes share one file; a new one is owner-only and keeps
    // its other members.
    r = cfg::add_stdio_server_user("u", "cmd-u", {}, {}, false, user.string());
    EXPECT_EQ(r.status, st(cfg::AddStatus::created)) << r.error;
    // A user file created by an add is owner read/write only (0600).
    EXPECT_EQ(mode_of(user), 0600u);
    json u = json::parse(read_text(user));
    // A member that the editor knows nothing about is written in directly, so the next add must
    // read and keep it rather than rebuild the file.
    u["theme"] = "dark";
    std::ofstream(user) << u.dump();
    // Local scope writes into the same user file, under `projects` keyed by `project_key(root)`.
    r = cfg::add_stdio_server_local(root, "l", "cmd-l", {}, {}, false, user.string());
    EXPECT_EQ(r.status, st(cfg::AddStatus::added)) << r.error;
    u = json::parse(read_text(user));
    EXPECT_EQ(u["theme"], "dark");
    EXPECT_EQ(u["mcpServers"]["u"]["command"], "cmd-u");
    // With no args and no env, the entry holds `command` alone; the empty members are left out.
    EXPECT_EQ(u["projects"][cfg::project_key(root)]["mcpServers"]["l"], json({{"command", "cmd-l"}}));
    EXPECT_EQ(mode_of(user), 0600u);

    // With `project_trusted` set, `.mcp.json` is read as well. That gives 3 stdio servers (a from
    // the project, u from the user scope, l from the local scope) and 1 http server (b).
    cfg::LoadOptions load;
    load.project_root = root;
    load.config_path = user.string();
    load.project_trusted = true;
    EXPECT_EQ(cfg::load_stdio_servers(load).size(), 3u);
    EXPECT_EQ(cfg::load_http_servers(load).size(), 1u);
    EXPECT_EQ(cfg::load_stdio_servers_in_scope(load, cfg::McpScope::local).size(), 1u);

    // Removing: a name of another scope is not found; the last local server
    // takes "projects" with it; the user's other members stay.
    EXPECT_EQ(cfg::remove_server_user("l", user.string()).status, st(cfg::RemoveStatus::not_found));
    // Removing the project's only local server deletes the whole `projects` member, not just the
    // entry.
    EXPECT_EQ(cfg::remove_server_local(root, "l", user.string()).status, st(cfg::RemoveStatus::removed));
    u = json::parse(read_text(user));
    EXPECT_FALSE(u.contains("projects"));
    EXPECT_EQ(u["theme"], "dark");
    EXPECT_EQ(cfg::remove_server_user("u", user.string()).status, st(cfg::RemoveStatus::removed));
    // Removing the last user server drops `mcpServers` too, leaving only the foreign member.
    EXPECT_EQ(json::parse(read_text(user)), json({{"theme", "dark"}}));
    EXPECT_EQ(cfg::remove_server_project(root, "a").status, st(cfg::RemoveStatus::removed));
    // A remove keeps the 0640 mode set earlier, just as the add did.
    EXPECT_EQ(mode_of(root / ".mcp.json"), 0640u);
    EXPECT_TRUE(json::parse(read_text(root / ".mcp.json"))["mcpServers"].contains("b"));
    EXPECT_EQ(cfg::remove_server_project(root, "a").status, st(cfg::RemoveStatus::not_found));
    // When the file is missing, the result's path is empty.
    EXPECT_EQ(cfg::remove_server_user("x", (root / "missing.json").string()).path, "");
    // No temporary file stays behind.
    for (const auto& e : fs::directory_iterator(root)) EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos);
}

// Runs that edit the user configuration file at the same moment (a script
// adding servers in parallel, two terminals) each read it, change it and
// write it back: one at a time, so every reported add and remove holds.
TEST_F(ConfigEdit, EditsOfTheUserFileAtTheSameMomentAreAllKept) {
    // Odd runs add a user server "u<i>" and even runs add a local server "l<i>", so each scope
    // should end with kRuns / 2 = 8 entries.
    constexpr int kRuns = 16;
    std::vector<std::thread> runs;
    for (int i = 0; i < kRuns; ++i) {
        runs.emplace_back([&, i] {
            const std::string n = std::to_string(i);
            auto r = i % 2 ? cfg::add_stdio_server_user("u" + n, "c", {}, {}, false, user.string())
                           : cfg::add_stdio_server_local(root.string(), "l" + n, "c", {}, {}, false, user.string());
            // The run that first reaches the still-missing file reports `created` and the rest
            // report `added`. Thread order is not fixed, so either status is accepted.
            EXPECT_TRUE(r.status == st(cfg::AddStatus::added) || r.status == st(cfg::AddStatus::created)) << r.error;
        });
    }
    // Joined before reading, so the file holds the result of all 16 edits.
    for (std::thread& t : runs) t.join();
    json doc = json::parse(read_text(user));
    // An edit that read the file before another wrote it, and then wrote over it, would show up
    // here as fewer than 8 entries.
    EXPECT_EQ(doc["mcpServers"].size(), static_cast<std::size_t>(kRuns / 2));
    EXPECT_EQ(doc["projects"][cfg::project_key(root.string())]["mcpServers"].size(), static_cast<std::size_t>(kRuns / 2));
    runs.clear();
    // Removes u1, u3, …, u15 in parallel, which are all 8 user servers.
    for (int i = 1; i < kRuns; i += 2) {
        runs.emplace_back([&, i] {
            const auto r = cfg::remove_server_user("u" + std::to_string(i), user.string());
            EXPECT_EQ(r.status, st(cfg::RemoveStatus::removed)) << r.error;
        });
    }
    for (std::thread& t : runs) t.join();
    doc = json::parse(read_text(user));
    // The last of the parallel removals drops `mcpServers` itself, while the 8 local entries stay
    // untouched.
    EXPECT_FALSE(doc.contains("mcpServers")) << doc.dump();
    EXPECT_EQ(doc["projects"][cfg::project_key(root.string())]["mcpServers"].size(), static_cast<std::size_t>(kRuns / 2));
}

// The file is written directly here, so its `cfg` directory is created first.
TEST_F(ConfigEdit, BadFilesAreNeverOverwritten) {
    fs::create_directories(user.parent_path());
    // An empty file counts as malformed. The add fails with an error naming the path, the remove
    // fails too, and the file stays empty.
    std::ofstream(user) << "";  // empty: malformed
    auto r = cfg::add_stdio_server_user("u", "c", {}, {}, false, user.string());
    EXPECT_EQ(r.status, static_cast<std::uint8_t>(cfg::AddStatus::failed));
    EXPECT_EQ(r.error, "malformed JSON in " + user.string());
    EXPECT_EQ(cfg::remove_server_user("u", user.string()).status, static_cast<std::uint8_t>(cfg::RemoveStatus::failed));
    EXPECT_EQ(read_text(user), "");
    // A table of the wrong type is replaced by an object holding the new entry.
    std::ofstream(user) << R"({"mcpServers":[1,2],"keep":true})";
    r = cfg::add_stdio_server_user("u", "c", {}, {}, false, user.string());
    EXPECT_EQ(r.status, static_cast<std::uint8_t>(cfg::AddStatus::added));
    // nlohmann object comparison ignores member order, so only the contents are checked.
    EXPECT_EQ(json::parse(read_text(user)), json({{"keep", true}, {"mcpServers", {{"u", {{"command", "c"}}}}}}));

    // One case per row; an empty `error` means the spec must be accepted.
    struct Spec {
        const char* text;
        const char* error;  // empty: accepted
    };
    // A non-string `type` with a command is accepted, as is an http spec with an empty url. An
    // empty `command`, a non-string url, an upper-case "HTTP", trailing text after the object and
    // a top-level array are each rejected with the error shown.
    const Spec specs[] = {
        {R"({"command":"x","extra":[1]})", ""},
        {R"({"type":5,"command":"x"})", ""},
        {R"({"type":"http","url":""})", ""},
        {R"({"type":"http"})", "http server requires `type:\"http\"` and `url`"},
        {R"({"type":"sse","url":3})", "sse server requires `type:\"sse\"` and `url`"},
        {R"({"command":""})", "stdio server requires non-empty `command`"},
        {R"({"type":"HTTP","url":"u"})", "unsupported transport type: HTTP"},
        {R"({"command":"x"} trailing)", "json_spec is not a JSON object"},
        {"[1]", "json_spec is not a JSON object"},
    };
    for (const auto& s : specs) {
        json out;
        std::string error;
        // The return value must be true exactly when no error is expected. The error is also
        // compared for accepted specs, so they must leave it empty.
        EXPECT_EQ(cfg::validate_json_spec(s.text, out, error), std::string(s.error).empty()) << s.text;
        EXPECT_EQ(error, s.error) << s.text;
    }
    // The name and the command are checked for emptiness, each with its own message.
    EXPECT_EQ(cfg::add_json_server_user("", "{}", false, user.string()).error, "empty server name");
    EXPECT_EQ(cfg::add_stdio_server_user("n", "", {}, {}, false, user.string()).error, "empty command");
}

TEST_F(ConfigEdit, WrongTypedAndNonUtf8ConfigurationLoadsWithoutThrowing) {
    fs::create_directories(user.parent_path());
    // Only "ok" should load as stdio: "num" has a numeric command, "typed" has a numeric type, and
    // "nourl" has neither a type nor a command. "web" is the one http server, and a `projects`
    // array is ignored.
    std::ofstream(user) << R"({"mcpServers":{"num":{"command":5},"typed":{"type":3,"command":"c"},)"
                           R"("ok":{"command":"c","args":"x","env":[1]},"web":{"type":"http","url":"u","headers":{"A":"1","B":2}},)"
                           R"("nourl":{"url":"u"}},"projects":[]})";
    cfg::LoadOptions load;
    load.project_root = root;
    load.config_path = user.string();
    std::vector<cfg::StdioServerConfig> stdio;
    // The assignment sits inside ASSERT_NO_THROW so that a throw fails the test here instead of
    // ending it.
    ASSERT_NO_THROW(stdio = cfg::load_stdio_servers(load));
    ASSERT_EQ(stdio.size(), 1u);
    EXPECT_EQ(stdio[0].name, "ok");
    // `args` given as a string is not taken apart; it becomes an empty list, and the array-typed
    // `env` is dropped the same way.
    EXPECT_TRUE(stdio[0].args.empty());
    auto http = cfg::load_http_servers(load);
    ASSERT_EQ(http.size(), 1u);
    // The header whose value is the number 2 is dropped, and the string header stays.
    EXPECT_EQ(http[0].headers.size(), 1u);
    // Binary mode and a fresh stream truncate the file and write these bytes as they are. The
    // command string is not valid UTF-8, so loading yields no servers, and the add below leaves
    // the file alone.
    std::ofstream(user, std::ios::binary) << "{\"mcpServers\":{\"bad\":{\"command\":\"\xff\xfe\"}}}";
    ASSERT_NO_THROW(stdio = cfg::load_stdio_servers(load));
    EXPECT_TRUE(stdio.empty());
    auto r = cfg::add_stdio_server_user("u", "c", {}, {}, false, user.string());
    EXPECT_EQ(r.status, static_cast<std::uint8_t>(cfg::AddStatus::failed));  // unreadable: left alone
}

}  // namespace

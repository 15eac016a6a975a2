// The session file: reading every form and refusal, writing the current form
// atomically, listing and resolving a project's sessions, previews, renames,
// and a writer killed mid-write never leaving a torn file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "kill_writer.hpp"
#include "sessions/listing.hpp"
#include "sessions/store.hpp"
#include "temp_dir.hpp"

namespace fs = std::filesystem;
namespace vs = vesko::sessions;
namespace vt = vesko::testing;

using vesko::testing::read_text;
using vesko::testing::write_text;

namespace {

TEST(SessionFile, SaveThenLoadKeepsConversationAndMetaAndWritesTheCurrentForm) {
    vt::TempDir dir;
    const std::string path = (dir / "proj/2026-a/session.json").string();
    const std::string history = R"([{"role":"user","content":"héllo"},{"role":"assistant","content":"hi"}])";
    ASSERT_TRUE(vs::save_history(path, history).ok);
    const auto doc = nlohmann::json::parse(read_text(path));
    EXPECT_EQ(doc["schema"], "vesko.session");
    EXPECT_EQ(doc["version"], 2);
    EXPECT_EQ(doc["meta"]["id"], "2026-a");
    EXPECT_EQ(doc["meta"]["title"], "2026-a");
    EXPECT_NE(read_text(path).find("héllo"), std::string::npos);  // raw UTF-8, not escaped
    EXPECT_NE(read_text(path).back(), '\n');
    const auto created = doc["meta"]["created_ms"].get<std::int64_t>();
    EXPECT_GT(created, 0);

    std::string loaded;
    ASSERT_TRUE(vs::load_session(path, loaded).ok);
    EXPECT_EQ(nlohmann::json::parse(loaded), nlohmann::json::parse(history));

    // A later save keeps meta, runs and the creation time.
    vs::StoredSession s;
    ASSERT_TRUE(vs::read_session_file(path, s).ok);
    s.pinned = true;
    s.runs.push_back({"r1", "done", 1, 2, nlohmann::json::object()});
    ASSERT_TRUE(vs::write_session_file(path, s).ok);
    ASSERT_TRUE(vs::save_history(path, R"([{"role":"user","content":"next"}])").ok);
    ASSERT_TRUE(vs::read_session_file(path, s).ok);
    EXPECT_TRUE(s.pinned);
    ASSERT_EQ(s.runs.size(), 1u);
    EXPECT_EQ(s.created_ms, created);
    ASSERT_EQ(s.messages.size(), 1u);
    EXPECT_EQ(s.messages[0].role, "user");
    // No temporary file is left beside the session.
    EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(path).parent_path()), fs::directory_iterator()), 1);
}

TEST(SessionFile, ReadingRefusesBadFilesWithTheirMessages) {
    vt::TempDir dir;
    struct Case {
        const char* content;
        const char* error;
    };
    const Case cases[] = {
        {"{not json", "session JSON parse error"},
        {R"({"schema":"other"})", "expected JSON array (legacy) or vesko.session object"},
        {"42", "expected JSON array (legacy) or vesko.session object"},
        {R"({"schema":"vesko.session"})", "unsupported session schema version 0"},
        {R"({"schema":"vesko.session","version":3})", "unsupported session schema version 3"},
        {R"({"schema":"vesko.session","version":2,"messages":{}})", "session messages is not an array"},
    };
    for (const auto& c : cases) {
        const auto p = dir / "s.json";
        write_text(p, c.content);
        vs::StoredSession s;
        const auto r = vs::read_session_file(p.string(), s);
        EXPECT_FALSE(r.ok) << c.content;
        EXPECT_EQ(r.error, c.error) << c.content;
        // A failed save leaves the file as it was.
        EXPECT_FALSE(vs::save_history(p.string(), "[]").ok);
        EXPECT_EQ(read_text(p), c.content);
    }
    // A value of the wrong type is refused, never thrown.
    write_text(dir / "t.json", R"({"schema":"vesko.session","version":2,"meta":{"title":5}})");
    vs::StoredSession s;
    EXPECT_FALSE(vs::read_session_file((dir / "t.json").string(), s).ok);
    // A folder is not a session file; a missing file is an empty session.
    EXPECT_EQ(vs::read_session_file(dir.str(), s).error, "cannot open session: " + dir.str());
#ifndef _WIN32
    // Nor is a device: /dev/zero would be read without end and a named pipe
    // would wait for a writer; like them, /dev/null is refused at once.
    EXPECT_EQ(vs::read_session_file("/dev/null", s).error, "cannot open session: /dev/null");
    std::string history;
    EXPECT_FALSE(vs::load_session("/dev/null", history).ok);
    // A link to a session file is read like the file.
    write_text(dir / "real.json", "[]");
    fs::create_symlink(dir / "real.json", dir / "link.json");
    EXPECT_TRUE(vs::read_session_file((dir / "link.json").string(), s).ok);
#endif
    ASSERT_TRUE(vs::read_session_file((dir / "none.json").string(), s).ok);
    EXPECT_EQ(s.id, "none");
    EXPECT_TRUE(s.messages.empty());
    EXPECT_EQ(vs::save_history((dir / "x.json").string(), "{}").error, "history must be a JSON array");
    EXPECT_FALSE(fs::exists(dir / "x.json"));
}

TEST(SessionFile, LegacyArrayIsReadAndNextWriteIsVersionTwo) {
    vt::TempDir dir;
    const auto p = dir / "old.jsonl";
    write_text(p, R"([{"role":"user","content":"a"},"odd"])");
    vs::StoredSession s;
    ASSERT_TRUE(vs::read_session_file(p.string(), s).ok);
    EXPECT_EQ(s.id, "old");
    ASSERT_EQ(s.messages.size(), 2u);
    EXPECT_EQ(s.messages[1].role, "");
    ASSERT_TRUE(vs::write_session_file(p.string(), s).ok);
    EXPECT_EQ(nlohmann::json::parse(read_text(p))["version"], 2);
}

TEST(SessionFile, AWriterKilledMidWriteNeverLeavesATornFile) {
    vt::TempDir dir;
    const std::string path = (dir / "sessions/k/session.json").string();
    // Big conversations so a kill lands inside a write.
    const auto history_of = [](unsigned n) {
        auto arr = nlohmann::json::array();
        for (int i = 0; i < 2000; ++i) arr.push_back({{"role", "user"}, {"content", "message " + std::to_string(n)}});
        return arr.dump();
    };
    const auto folder = fs::path(path).parent_path();
    auto others = [&] {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder))
            if (entry.path().filename() != "session.json") names.push_back(entry.path().filename().string());
        return names;
    };
    vt::kill_writer_rounds(
        25, 20000, [&](unsigned n) { return vs::save_history(path, history_of(n)).ok; },
        [&](int round) {
            vs::StoredSession s;
            const auto r = vs::read_session_file(path, s);
            ASSERT_TRUE(r.ok) << "round " << round << ": " << r.error;
            ASSERT_EQ(s.messages.size(), 2000u) << "round " << round;
        });
    // The next good write removes what the killed writers left; the file
    // holds the whole conversation and is the user's alone.
    ASSERT_TRUE(vs::save_history(path, history_of(0)).ok);
    EXPECT_EQ(others(), std::vector<std::string>{});
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// Two runs that continue one session at once: the later save finds the
// messages changed since its run read them and goes to a new session instead
// of over the other run's turns; its own saves never count as such a change,
// and a file it never read (a "/save" target) is written as asked.
TEST(SessionFile, ASaveNeverWritesOverTurnsAnotherProcessSavedMeanwhile) {
    vt::TempDir dir;
    const fs::path sessions = dir / "sessions";
    const std::string path = (sessions / "2026-base/session.json").string();
    const auto conversation = [](std::vector<std::string> prompts) {
        auto arr = nlohmann::json::array();
        for (const auto& p : prompts) arr.push_back({{"role", "user"}, {"content", p}});
        return arr.dump();
    };
    const auto prompts_in = [](const std::string& file) {
        std::vector<std::string> out;
        const auto doc = nlohmann::json::parse(read_text(file));
        for (const auto& m : doc["messages"]) out.push_back(m["content"]);
        return out;
    };
    ASSERT_TRUE(vs::save_history(path, conversation({"base"})).ok);
    std::string history;
    ASSERT_TRUE(vs::load_session(path, history).ok);
    auto r = vs::save_history(path, conversation({"base", "mine 1"}));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_FALSE(r.forked);
    EXPECT_EQ(r.saved_to, "");

    // Another process writes the file; this process never read that.
    vs::StoredSession other;
    ASSERT_TRUE(vs::read_session_file(path, other).ok);
    other.messages.push_back(vs::message_from_json({{"role", "user"}, {"content", "theirs"}}));
    ASSERT_TRUE(vs::write_session_file(path, other).ok);

    r = vs::save_history(path, conversation({"base", "mine 1", "mine 2"}));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(r.forked);
    const fs::path fork = r.saved_to;
    EXPECT_EQ(fork.filename(), "session.json");
    EXPECT_EQ(fork.parent_path().parent_path(), sessions);
    EXPECT_NE(fork.parent_path().filename(), "2026-base");
    EXPECT_EQ(prompts_in(path), (std::vector<std::string>{"base", "mine 1", "theirs"}));
    EXPECT_EQ(prompts_in(fork.string()), (std::vector<std::string>{"base", "mine 1", "mine 2"}));
    vs::StoredSession forked;
    ASSERT_TRUE(vs::read_session_file(fork.string(), forked).ok);
    EXPECT_EQ(forked.id, fork.parent_path().filename().string());

    // Later saves of the same session follow the conversation to its new file.
    r = vs::save_history(path, conversation({"base", "mine 1", "mine 2", "mine 3"}));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_FALSE(r.forked);
    EXPECT_EQ(fs::path(r.saved_to), fork);
    EXPECT_EQ(prompts_in(fork.string()).size(), 4u);
    EXPECT_EQ(prompts_in(path).back(), "theirs");

    // A file this process never read or wrote is written as asked.
    const std::string target = (sessions / "elsewhere.json").string();
    ASSERT_TRUE(vs::save_history(target, conversation({"old"})).ok);
    vs::StoredSession t;
    ASSERT_TRUE(vs::read_session_file(target, t).ok);
    ASSERT_TRUE(vs::write_session_file(target, t).ok);
    const std::string deliberate = (sessions / "deliberate.json").string();
    write_text(deliberate, R"([{"role":"user","content":"someone's"}])");
    r = vs::save_history(deliberate, conversation({"written as asked"}));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_FALSE(r.forked);
    EXPECT_EQ(prompts_in(deliberate), std::vector<std::string>{"written as asked"});
}

class Listing : public ::testing::Test {
protected:
    vt::TempDir home, root;
    void SetUp() override { setenv("VESKO_HOME", home.str().c_str(), 1); }
    void TearDown() override { unsetenv("VESKO_HOME"); }
    fs::path sessions() const { return vs::sessions_dir(root.str()); }
};

TEST_F(Listing, ProjectIdKeepsLetterCaseAndNamesTheFolder) {
    const std::string id = vs::project_id(root.str());
    EXPECT_EQ(id.size(), fs::path(root.str()).filename().string().size() + 17);
    EXPECT_EQ(vs::sessions_dir(root.str()), (fs::path(home.str()) / "projects" / id / "sessions").generic_string());
    // No case folding: /a/Demo and /a/demo are two projects.
    EXPECT_NE(vs::project_id("/a/Demo"), vs::project_id("/a/demo"));
    EXPECT_EQ(vs::project_id("/a/My App").substr(0, 7), "My-App-");
}

TEST_F(Listing, ListsFolderAndLegacySessionsPinnedFirstThenNewest) {
    EXPECT_TRUE(vs::list_sessions(root.str()).empty());
    EXPECT_FALSE(vs::latest_session(root.str()));
    const auto now = fs::file_time_type::clock::now();
    ASSERT_TRUE(vs::save_history((sessions() / "2026-01-02T10-00-00Z-aaaaaa/session.json").string(), "[]").ok);
    ASSERT_TRUE(vs::save_history((sessions() / "2026-01-02T11-00-00Z-bbbbbb/session.json").string(), "[]").ok);
    write_text(sessions() / "old.jsonl", "not json");
    write_text(sessions() / "notes.txt", "x");
    fs::create_directories(sessions() / "empty-folder");
    fs::create_directories(sessions() / ".trash/x");
    write_text(sessions() / ".trash/x/session.json", "[]");
    fs::last_write_time(sessions() / "2026-01-02T10-00-00Z-aaaaaa/session.json", now - std::chrono::hours(2));
    fs::last_write_time(sessions() / "2026-01-02T11-00-00Z-bbbbbb/session.json", now - std::chrono::hours(1));
    fs::last_write_time(sessions() / "old.jsonl", now - std::chrono::hours(3));

    auto all = vs::list_sessions(root.str());
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].name, "2026-01-02T11-00-00Z-bbbbbb");
    EXPECT_EQ(all[1].name, "2026-01-02T10-00-00Z-aaaaaa");
    EXPECT_EQ(all[2].name, "old");
    EXPECT_EQ(all[2].title, "old");  // unreadable: listed with defaults
    EXPECT_GT(all[0].bytes, 0u);

    // A pinned older session comes first and is the one --continue takes.
    const std::string old_path = (sessions() / "2026-01-02T10-00-00Z-aaaaaa/session.json").string();
    vs::StoredSession s;
    ASSERT_TRUE(vs::read_session_file(old_path, s).ok);
    s.pinned = true;
    ASSERT_TRUE(vs::write_session_file(old_path, s).ok);
    fs::last_write_time(old_path, now - std::chrono::hours(2));
    EXPECT_EQ(vs::latest_session(root.str())->name, "2026-01-02T10-00-00Z-aaaaaa");

    // Resolution: exact names, unique prefixes, ambiguous prefixes, paths.
    EXPECT_FALSE(vs::resolve_session(root.str(), "2026-01-02T1"));
    EXPECT_FALSE(vs::resolve_session(root.str(), "nothing"));
    EXPECT_FALSE(vs::resolve_session(root.str(), ""));
    EXPECT_EQ(vs::resolve_session(root.str(), "2026-01-02T10"), old_path);
    EXPECT_EQ(vs::resolve_session(root.str(), "2026-01-02T11-00-00Z-bbbbbb.json"),
              (sessions() / "2026-01-02T11-00-00Z-bbbbbb/session.json").generic_string());
    EXPECT_EQ(vs::resolve_session(root.str(), (sessions() / "2026-01-02T10-00-00Z-aaaaaa").string()), old_path);
    EXPECT_EQ(vs::resolve_session(root.str(), "old"), (sessions() / "old.jsonl").generic_string());
}

TEST_F(Listing, RenamingAFolderSessionKeepsItListed) {
    const std::string path = (sessions() / "first/session.json").string();
    ASSERT_TRUE(vs::save_history(path, "[]").ok);
    ASSERT_TRUE(vs::save_history((sessions() / "other/session.json").string(), "[]").ok);
    std::string moved;
    EXPECT_EQ(vs::rename_session(path, "other", moved).error, "target session already exists");
    EXPECT_EQ(vs::rename_session(path, "..", moved).error, "new session name is empty");
    // The trash's name would hide the session from every listing and hand
    // its folders to the trash purge.
    EXPECT_EQ(vs::rename_session(path, ".trash", moved).error, "'.trash' is the name of the session trash");
    EXPECT_TRUE(fs::exists(path));
    ASSERT_TRUE(vs::rename_session(path, "a/b", moved).ok);
    EXPECT_EQ(moved, (sessions() / "a-b/session.json").generic_string());
    EXPECT_EQ(vs::resolve_session(root.str(), "a-b"), moved);
    // A single-file session keeps or takes its extension.
    write_text(sessions() / "legacy.jsonl", "[]");
    ASSERT_TRUE(vs::rename_session((sessions() / "legacy.jsonl").string(), "renamed", moved).ok);
    EXPECT_EQ(fs::path(moved).filename(), "renamed.jsonl");
}

TEST(Preview, FirstPromptIsOneLineAndCutAtEightyBytes) {
    vt::TempDir dir;
    const auto p = dir / "s.json";
    const std::string long_prompt(100, 'a');
    write_text(p, nlohmann::json::array({{{"role", "user"}, {"content", {{{"type", "tool_result"}, {"content", "x"}}}}},
                                  {{"role", "user"}, {"content", "  line\tone\n\ntwo"}},
                                  {{"role", "assistant"}, {"content", "ok"}},
                                  {{"role", "user"}, {"content", long_prompt}}})
                   .dump());
    const auto pr = vs::preview_session(p.string());
    EXPECT_TRUE(pr.ok);
    EXPECT_EQ(pr.user_turns, 3);
    EXPECT_EQ(pr.first_prompt, "line one two");
    EXPECT_EQ(vs::one_line_preview(long_prompt), std::string(80, 'a') + "...");
    EXPECT_EQ(vs::one_line_preview(std::string(79, 'a') + "\xc3\xa9" + "zz"), std::string(79, 'a') + "...");
    EXPECT_FALSE(vs::preview_session((dir / "missing.json").string()).ok);
}

}  // namespace

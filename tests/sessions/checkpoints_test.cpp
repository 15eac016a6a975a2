// REPL checkpoints and session commands: files changed by tools go back to
// their state at a checkpoint, a file that could not be read is never
// removed by a rewind, "/branch" never writes over an existing session, and
// the commands' messages and refusals.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "as_nobody.hpp"
#include "platform/thread_start.hpp"
#include "sessions/checkpoints.hpp"
#include "sessions/listing.hpp"
#include "sessions/repl_commands.hpp"
#include "sessions/store.hpp"
#include "temp_dir.hpp"

namespace fs = std::filesystem;
namespace vs = vesko::sessions;
namespace vt = vesko::testing;

using vesko::testing::read_text;

namespace {

// Writes `text` over `p`; its directory must already exist.
void write_over(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// Each checkpoint keeps the snapshots of files noted after it, so a rewind to checkpoint k puts
// back every file noted at checkpoint k or later, using the first snapshot taken of it from
// checkpoint k onward, and keeps only checkpoints 0..k.
TEST(Checkpoints, RewindPutsFilesBackToTheirStateBeforeTheFirstChangeAfterTheCheckpoint) {
    vt::TempDir dir;
    const std::string a = (dir / "a.txt").string(), b = (dir / "b.txt").string(), c = (dir / "c.txt").string();
    write_over(a, "a0");
    write_over(b, "b0");
    vs::Checkpoints cps;
    cps.note_file(a);  // no checkpoint yet: nothing happens
    cps.add("[0]", "p0", 1);
    cps.add("[1]", "p1", 2);
    cps.note_file(a);
    cps.note_file(a);  // the second note of a prompt keeps the first snapshot
    write_over(a, "a1");
    // A third note, after the file already changed, still leaves the snapshot "a0" taken by the
    // first note of this prompt.
    cps.note_file(a);
    write_over(a, "a1b");
    cps.add("[2]", "p2", 3);
    cps.note_file(c);  // created by a tool after checkpoint 2
    write_over(c, "new");
    cps.add("[3]", "p3", 4);
    cps.note_file(a);
    write_over(a, "a3");
    cps.note_file(b);
    write_over(b, "b3");
    ASSERT_EQ(cps.size(), 4u);
    // Checkpoint 1 holds one entry for a.txt even though it was noted three times.
    EXPECT_EQ(cps.at(1).files.size(), 1u);

    // With four checkpoints (0..3), index 5 is out of range: the rewind returns nothing and leaves
    // files and checkpoints as they were.
    EXPECT_FALSE(cps.rewind(5, true));
    EXPECT_EQ(cps.size(), 4u);
    EXPECT_EQ(read_text(a), "a3");

    // Checkpoint 2 noted c.txt before it existed, so it is deleted (deleted 1). Checkpoint 3 noted
    // a.txt at "a1b" and b.txt at "b0", so both are written back (restored 2). Checkpoint 3 is
    // dropped, so 3 remain.
    auto r = cps.rewind(2, true);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->conversation, "[2]");
    EXPECT_EQ(r->deleted, 1u);
    EXPECT_EQ(r->restored, 2u);
    EXPECT_FALSE(fs::exists(c));
    EXPECT_EQ(read_text(a), "a1b");
    EXPECT_EQ(read_text(b), "b0");
    EXPECT_EQ(cps.size(), 3u);
    // Checkpoint 2 stays as the current one, but its snapshot list is emptied, so its files are
    // not put back again by a later rewind.
    EXPECT_TRUE(cps.at(2).files.empty());

    write_over(a, "later");
    // "later" was never noted. a.txt goes back to checkpoint 1's snapshot "a0", the content before
    // the first note after that checkpoint.
    r = cps.rewind(1, true);
    ASSERT_TRUE(r);
    EXPECT_EQ(read_text(a), "a0");  // before its first change after checkpoint 1
    EXPECT_EQ(cps.size(), 2u);
    // After the rewind to 1 only indices 0 and 1 remain, so the new checkpoint takes index 2.
    cps.add("[next]", "p", 5);
    EXPECT_EQ(cps.conversation(2), "[next]");

    // Without the restore flag only the conversation goes back.
    write_over(a, "kept");
    cps.note_file(a);
    write_over(a, "kept2");
    // Without the restore flag the note above has no effect: the rewind returns a result but a.txt
    // keeps "kept2".
    ASSERT_TRUE(cps.rewind(0, false));
    EXPECT_EQ(read_text(a), "kept2");
}

// Each checkpoint gives back its conversation byte for byte, whether the
// conversation grew from the one before, shrank, was rewritten (as a
// compaction does) or is not an array at all, also after rewinds and after
// more checkpoints were added over the rewound ones.
TEST(Checkpoints, EveryCheckpointGivesBackItsOwnConversation) {
    // The cases cover an empty string, an empty array, growth, shrinking, a branch off an earlier
    // one, a rewrite from the start and text that is not JSON.
    const std::vector<std::string> conversations = {
        "", "[]", "[{\"a\":1}]", "[{\"a\":1},{\"b\":2}]", "[{\"a\":1},{\"b\":2},{\"c\":3}]",
        "[{\"a\":1}]",                         // shorter again
        "[{\"a\":1},{\"d\":4}]",             // differs where an earlier one went on
        "[{\"note\":\"compacted\"},{\"d\":4}]",  // rewritten from the start
        "[{\"note\":\"compacted\"},{\"d\":4},{\"e\":5}]", "not json]]", "[{\"a\":1},{\"b\":2}]"};
    vs::Checkpoints cps;
    for (std::size_t i = 0; i < conversations.size(); ++i) cps.add(conversations[i], "p" + std::to_string(i), i);
    ASSERT_EQ(cps.size(), conversations.size());
    for (std::size_t i = 0; i < conversations.size(); ++i) EXPECT_EQ(cps.conversation(i), conversations[i]) << i;

    // Rewinding to 8 keeps checkpoints 0..8, so the add below takes index 9, over the rewound
    // tenth entry.
    auto r = cps.rewind(8, false);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->conversation, conversations[8]);
    cps.add("[{\"note\":\"compacted\"},{\"x\":0}]", "again", 20);
    // Rewinding to 4 keeps 0..4, so the next add lands at index 5 and must not bring back
    // conversations[5] or the "again" entry.
    r = cps.rewind(4, false);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->conversation, conversations[4]);
    cps.add("[{\"a\":1},{\"b\":2},{\"c\":3},{\"f\":6}]", "later", 21);
    for (std::size_t i = 0; i <= 4; ++i) EXPECT_EQ(cps.conversation(i), conversations[i]) << i;
    EXPECT_EQ(cps.conversation(5), "[{\"a\":1},{\"b\":2},{\"c\":3},{\"f\":6}]");
    // Rewinds go from the newest kept index down; each must still give back the exact string
    // stored for that index.
    for (std::size_t i : {5u, 2u, 0u}) {
        r = cps.rewind(i, false);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->conversation, i == 5 ? cps.conversation(5) : conversations[i]) << i;
    }
}

TEST(Checkpoints, AFileThatCouldNotBeReadIsLeftAloneByARewind) {
    vt::TempDir dir;
    // nobody may create and remove files in the folder, but not read the
    // root-owned file in it.
    fs::permissions(dir.path(), fs::perms::all);
    // The test user writes the file, then keeps read and write for its owner only, so the user
    // that as_nobody runs as cannot read it.
    const fs::path secret = dir / "secret.txt";
    write_over(secret, "root's content");
    fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    const fs::path fresh = dir / "fresh.txt";

    // Failures inside the lambda come back as a non-empty message, because the checks run as
    // another user and are reported once the lambda returns.
    const std::string report = vt::as_nobody([&]() -> std::string {
        vs::Checkpoints cps;
        cps.add("[]", "p", 1);
        cps.note_file(secret.string());
        cps.note_file(fresh.string());
        std::ofstream(fresh) << "made by a tool";
        const auto snap = cps.at(0).files;
        // Snapshots keep the order of the notes: the secret file comes first, marked as existing
        // but not readable, so its content is unknown.
        if (snap.size() != 2 || !snap[0].existed || snap[0].readable) return "the unreadable file was not noted as such";
        const auto r = cps.rewind(0, true);
        if (!r) return "no rewind";
        // The expected counts are 1 deleted (fresh.txt, absent when noted), 0 restored, and 1 left
        // unreadable (secret.txt, left untouched).
        if (r->deleted != 1 || r->restored != 0 || r->left_unreadable != 1) {
            return "counts " + std::to_string(r->deleted) + "/" + std::to_string(r->restored) + "/" +
                   std::to_string(r->left_unreadable);
        }
        return "";
    });
    EXPECT_EQ(report, "");
    // Back as the test's own user, the unreadable file still holds its content after the rewind.
    EXPECT_EQ(read_text(secret), "root's content");
    EXPECT_FALSE(fs::exists(fresh));
}

// Eight threads each note the same 16 files 50 times, 6400 notes in all, racing on one checkpoint
// that must end with exactly 16 snapshots.
TEST(Checkpoints, ToolCallsNotingFilesAtTheSameTimeKeepOneSnapshotPerFile) {
    vt::TempDir dir;
    for (int f = 0; f < 16; ++f) write_over(dir / ("f" + std::to_string(f)), "content " + std::to_string(f));
    vs::Checkpoints cps;
    cps.add("[]", "p", 1);
    std::vector<std::thread> calls;
    for (int t = 0; t < 8; ++t) {
        calls.push_back(vesko::spawn_worker_thread("note" + std::to_string(t), [&] {
            for (int round = 0; round < 50; ++round) {
                for (int f = 0; f < 16; ++f) cps.note_file((dir / ("f" + std::to_string(f))).string());
            }
        }));
    }
    for (auto& c : calls) c.join();
    const auto files = cps.at(0).files;
    ASSERT_EQ(files.size(), 16u);
    std::set<std::string> paths;
    for (const auto& f : files) {
        paths.insert(f.path);
        // The expected content comes from the path's text after its last 'f'. For ".../f12" that
        // is "12", so the snapshot must hold "content 12".
        EXPECT_EQ(f.content, "content " + f.path.substr(f.path.rfind('f') + 1));
    }
    EXPECT_EQ(paths.size(), 16u);
}

TEST(Checkpoints, PreviewAndWriterMessages) {
    EXPECT_EQ(vs::prompt_preview(std::string(100, 'x')).size(), 80u);
    // 79 ASCII bytes plus the two-byte "é" make 81 bytes. The cut at 80 would split the character,
    // so the preview keeps only the 79 'x' bytes.
    EXPECT_EQ(vs::prompt_preview(std::string(79, 'x') + "é"), std::string(79, 'x'));
    std::string error;
    // The folder under /proc/self does not exist, so opening fails. The call returns false and
    // puts the path in the error message.
    EXPECT_FALSE(vs::write_text_file(std::string("/proc/self/nope/x"), "t", &error));
    EXPECT_EQ(error, "cannot open for write: /proc/self/nope/x");
    // A directory cannot be read as a file snapshot, so no snapshot is returned.
    EXPECT_FALSE(vs::read_file_snapshot("/"));
}

// The state points at this fixture's own conversation, session path and checkpoints, so a command
// changes these members in place and tests read them afterwards.
class ReplSession : public ::testing::Test {
protected:
    vt::TempDir home, project;
    std::string conversation, session_path;
    vs::Checkpoints checkpoints;
    vs::ReplSessionState state;

    void SetUp() override {
        ::setenv("VESKO_HOME", home.str().c_str(), 1);
        state.root = project.str();
        state.conversation = &conversation;
        state.session_path = &session_path;
        state.checkpoints = &checkpoints;
    }
    void TearDown() override { ::unsetenv("VESKO_HOME"); }
    // Each command run here must be one the session commands handle; the returned text is what the
    // command wrote to its error stream.
    std::string run(const std::string& word, const std::string& arg) {
        std::ostringstream err;
        EXPECT_TRUE(vs::run_repl_session_command(state, word, arg, err));
        return err.str();
    }
};

TEST_F(ReplSession, BranchNeverWritesOverAnExistingSession) {
    const auto existing = vs::workspace_layout(project.str(), "feature").session_json;
    ASSERT_TRUE(vs::save_history(existing, R"([{"role":"user","content":"theirs"}])").ok);
    const std::string before = read_text(existing);
    conversation = R"([{"role":"user","content":"mine"}])";
    session_path = "/somewhere/current.json";

    EXPECT_EQ(run("/branch", "feature"),
              "[vesko] /branch failed: session 'feature' already exists; choose another name\n");
    EXPECT_EQ(read_text(existing), before);
    // A refused branch keeps the current session path.
    EXPECT_EQ(session_path, "/somewhere/current.json");
    // An older single-file session of that name is refused too.
    write_over(fs::path(vs::sessions_dir(project.str())) / "old.json", "[]");
    EXPECT_NE(run("/branch", "old.json").find("already exists"), std::string::npos);

    // Nor is the trash a branch: its folders are no sessions, and the purge
    // removes them.
    fs::create_directories(fs::path(vs::sessions_dir(project.str())) / ".trash");
    EXPECT_EQ(run("/branch", ".trash"), "[vesko] /branch failed: '.trash' is the name of the session trash\n");
    // The refusal writes nothing into the trash folder.
    EXPECT_FALSE(fs::exists(fs::path(vs::sessions_dir(project.str())) / ".trash" / "session.json"));
    EXPECT_EQ(session_path, "/somewhere/current.json");

    const auto target = vs::workspace_layout(project.str(), "my-feature").session_json;
    // The slash in "my/feature.json" becomes a dash and the extension is dropped, so the branch
    // goes to the folder session "my-feature".
    EXPECT_EQ(run("/branch", "my/feature.json"),
              "[vesko] branched \u2192 " + target + " (now writing here; conversation continues)\n");
    EXPECT_EQ(session_path, target);
    std::string loaded;
    ASSERT_TRUE(vs::load_session(target, loaded).ok);
    EXPECT_EQ(nlohmann::json::parse(loaded), nlohmann::json::parse(conversation));
    // Branching also creates the checkpoints folder beside the new session file.
    EXPECT_TRUE(fs::is_directory(fs::path(target).parent_path() / "checkpoints"));

    // Without a name: a fresh session; an empty conversation is saved empty.
    conversation.clear();
    EXPECT_NE(run("/branch", "").find("[vesko] branched \u2192 "), std::string::npos);
    EXPECT_NE(session_path, target);
    ASSERT_TRUE(vs::load_session(session_path, loaded).ok);
    EXPECT_EQ(loaded, "");
}

TEST_F(ReplSession, RewindListsChecksItsArgumentAndResetsTheConversation) {
    EXPECT_EQ(run("/rewind", ""), "[vesko] no checkpoints yet \u2014 run a prompt first\n");
    const fs::path file = project / "f.txt";
    // A 70-byte prompt stays whole in prompt_preview (its cut is at 80), but the /rewind listing
    // shortens it further, to 57 bytes followed by "...".
    checkpoints.add("[]", vs::prompt_preview(std::string(70, 'p')), 1);
    checkpoints.note_file(file.string());
    write_over(file, "x");
    checkpoints.add(R"([{"role":"user","content":"one"}])", "short", 2);
    checkpoints.add("[]", "third", 3);
    EXPECT_EQ(run("/rewind", ""), "[vesko] checkpoints (rewind: /rewind <n>):\n  [0] " + std::string(57, 'p') +
                                      "...\n  [1] short\n  [2] third\n");
    // Refused arguments are a negative number, trailing text, a word, an explicit plus sign and a
    // number too large to fit.
    for (const char* bad : {"-1", "2x", "word", "+1", "99999999999999999999999"}) {
        EXPECT_EQ(run("/rewind", bad), "[vesko] /rewind <n>: n must be a checkpoint index (see /rewind)\n") << bad;
    }
    // Index 5 passes the format check but exceeds the three checkpoints, which stay unchanged.
    EXPECT_EQ(run("/rewind", "5"), "[vesko] /rewind: no checkpoint 5\n");
    EXPECT_EQ(checkpoints.size(), 3u);

    session_path = vs::workspace_layout(project.str(), "s").session_json;
    conversation = R"([{"role":"user","content":"late"}])";
    // f.txt was noted at checkpoint 0, not 1, so this rewind restores no files. It still resets
    // the conversation and saves it to session_path.
    EXPECT_EQ(run("/rewind", "1"), "[vesko] rewound to checkpoint 1 \u2014 restored 0 file(s); conversation reset to that point\n");
    EXPECT_EQ(nlohmann::json::parse(conversation)[0]["content"], "one");
    std::string saved;
    ASSERT_TRUE(vs::load_session(session_path, saved).ok);
    EXPECT_EQ(nlohmann::json::parse(saved), nlohmann::json::parse(conversation));
    // The rewind to 0 deletes f.txt because it did not exist when it was noted.
    EXPECT_EQ(run("/rewind", "0"),
              "[vesko] rewound to checkpoint 0 \u2014 restored 0 file(s), deleted 1; conversation reset to that point\n");
    EXPECT_FALSE(fs::exists(file));

    state.piped = true;
    // In piped mode the listing starts with a newline before the usual "[" prefix.
    EXPECT_EQ(run("/rewind", "").substr(0, 2), "\n[");
}

TEST_F(ReplSession, SaveLoadResumeAndRenameMessages) {
    EXPECT_EQ(run("/save", ""), "[vesko] /save requires a path (or launch with --session <path>)\n");
    EXPECT_EQ(run("/load", ""), "[vesko] /load requires a path (or launch with --session <path>)\n");
    EXPECT_EQ(run("/rename", "x"), "[vesko] /rename: no active session\n");
    EXPECT_EQ(run("/load", (project / "none.json").string()),
              "[vesko] load: file missing or empty \u2014 history unchanged\n");
    EXPECT_EQ(run("/resume", ""), "[vesko] no sessions under " + vs::sessions_dir(project.str()) + "\n");
    EXPECT_EQ(run("/resume", "zzz"),
              "[vesko] /resume: no session matches 'zzz' under " + vs::sessions_dir(project.str()) + "\n");

    conversation = R"([{"role":"user","content":"hello there"},{"role":"assistant","content":"hi"}])";
    const auto alpha = vs::workspace_layout(project.str(), "alpha").session_json;
    // The reported size is the byte length of the conversation string. /save writes the file but
    // leaves session_path empty.
    EXPECT_EQ(run("/save", alpha), "[vesko] saved " + std::to_string(conversation.size()) + "B to " + alpha + "\n");
    EXPECT_EQ(session_path, "");
    // "/resume new" starts fresh: the conversation is cleared.
    EXPECT_EQ(run("/resume", "new").rfind("[vesko] /resume new \u2192 ", 0), 0u);
    EXPECT_EQ(conversation, "");
    // "alp" is a unique prefix of "alpha", so it switches to that session.
    const std::string switched = run("/resume", "alp");
    EXPECT_EQ(switched.rfind("[vesko] /resume \u2192 " + alpha + " (", 0), 0u) << switched;
    EXPECT_EQ(session_path, alpha);
    // The single user message counts as one turn, and the session in use is marked as current.
    EXPECT_EQ(run("/resume", ""), "[vesko] sessions (newest first):\n  alpha  [1 turn] hello there   \u2190 current\n"
                                  "[vesko] /resume <name-or-prefix>  to switch,  /resume new  to start fresh\n");
    EXPECT_EQ(run("/rename", ""), "[vesko] /rename <new-name>\n");
    const auto beta = vs::workspace_layout(project.str(), "beta").session_json;
    EXPECT_EQ(run("/rename", "beta"), "[vesko] session -> " + beta + "\n");
    EXPECT_EQ(session_path, beta);
    // After the rename, the name "beta" resolves to a session.
    EXPECT_TRUE(vs::resolve_session(project.str(), "beta"));

    std::ostringstream err;
    // "/model" is not a session command, so the call returns false.
    EXPECT_FALSE(vs::run_repl_session_command(state, "/model", "", err));
}

}  // namespace

// A rewind whose save of the session fails says so: the files and the
// sitting's conversation are rewound, the file on disk still is not.
TEST_F(ReplSession, ARewindWhoseSaveFailsSaysTheSessionFileKeepsTheLaterTurns) {
    // Only checkpoint 0 exists, holding the first message; the live conversation has moved on by
    // one turn.
    checkpoints.add(R"([{"role":"user","content":"first"}])", "first", 1);
    conversation = R"([{"role":"user","content":"first"},{"role":"user","content":"second"}])";
    // A regular file stands where the session's folder would be, so the session cannot be saved
    // under it.
    write_over(project / "blocker", "a file where the session's folder would be");
    session_path = (project / "blocker" / "session.json").string();
    const std::string said = run("/rewind", "0");
    EXPECT_NE(said.find("rewound to checkpoint 0"), std::string::npos) << said;
    EXPECT_NE(said.find("/rewind: warning"), std::string::npos) << said;
    // The save fails, yet the conversation held in memory is still reset to checkpoint 0.
    EXPECT_EQ(conversation, R"([{"role":"user","content":"first"}])");
    session_path = (project / "session.json").string();
    // With a path whose folder can be created, the save succeeds and no warning is printed.
    EXPECT_EQ(run("/rewind", "0").find("warning"), std::string::npos);
}

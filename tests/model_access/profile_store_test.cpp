// model-profiles.json: location, loading and saving, the in-memory edits, and
// concurrent writers in threads and processes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "model_access/profile_store.hpp"
#include "platform/thread_start.hpp"
#include "profiles_test_support.hpp"
#include "temp_dir.hpp"

namespace mp = vesko::model_profiles;
namespace fsys = std::filesystem;
using nlohmann::json;
using vesko::testing::read_text;
using vesko::testing::ScopedEnv;
using vesko::testing::TempDir;
using vesko::testing::write_text;

namespace {

// Builds a minimal profile with an id, model "model-"+id and a fixed base URL. It sets no scope,
// secret or revision, so only store behaviour is exercised.
mp::Profile make_profile(const std::string& id) {
    mp::Profile p;
    p.id = id;
    p.primary_model = "model-" + id;
    p.base_url = "https://api.test";
    return p;
}

TEST(StorePath, HomeRule) {
    struct Row {
        const char* vesko_home;
        const char* userprofile;
        const char* home;
        const char* expected;
    };
    // VESKO_HOME is used as the directory itself. Otherwise USERPROFILE and then HOME get ".vesko"
    // appended. With none set, the path is the relative ".vesko/model-profiles.json". The rows
    // give the same result for nullptr and empty, so either counts as unset.
    const Row rows[] = {
        {"/v/home", "/u", "/h", "/v/home/model-profiles.json"},
        {"", "/u", "/h", "/u/.vesko/model-profiles.json"},
        {nullptr, nullptr, "/h", "/h/.vesko/model-profiles.json"},
        {"", nullptr, nullptr, ".vesko/model-profiles.json"},
        {"", "", "", ".vesko/model-profiles.json"},
    };
    for (const Row& r : rows) {
        ScopedEnv a("VESKO_HOME", r.vesko_home);
        ScopedEnv b("USERPROFILE", r.userprofile);
        ScopedEnv c("HOME", r.home);
        EXPECT_EQ(mp::store_path(), r.expected);
    }
}

// The store sits under a "cfg" directory that does not exist yet, so the first save has to create
// it.
class StoreFile : public ::testing::Test {
protected:
    TempDir dir;
    // dir is declared first, so it is initialised before path is built from it.
    std::string path = (dir / "cfg" / "model-profiles.json").string();

    mp::Status load(mp::Store& s) { return mp::load_store(path, s); }
};

// A missing file loads as a fresh store. The stale id and profile already in s are cleared, and
// version becomes 2.
TEST_F(StoreFile, MissingFileIsAnEmptyStore) {
    mp::Store s;
    s.active_id = "stale";
    s.profiles.push_back(make_profile("x"));
    mp::Status st = load(s);
    EXPECT_TRUE(st.ok);
    EXPECT_EQ(st.error, "");
    EXPECT_EQ(s.version, 2);
    EXPECT_TRUE(s.profiles.empty());
    EXPECT_EQ(s.active_id, "");
    EXPECT_EQ(s.previous_active_id, "");
}

TEST_F(StoreFile, MalformedFilesGiveAStatusAndStayUntouched) {
    struct Row {
        const char* what;
        std::string content;
        const char* error_start;
    };
    // error_start is compared with EXPECT_EQ, so each row gives the whole message. Type errors
    // carry the text of the nlohmann::json exception.
    const Row rows[] = {
        {"empty file", "", "model profile JSON parse error"},
        {"array", "[]", "model profile JSON parse error"},
        {"string", "\"x\"", "model profile JSON parse error"},
        {"truncated", "{\"profiles\": [", "model profile JSON parse error"},
        {"invalid UTF-8", "{\"active_id\": \"\xff\"}", "model profile JSON parse error"},
        {"newer schema", R"({"version": 3, "profiles": [{"id": "a"}]})",
         "model profile schema is newer than this build"},
        {"version as text", R"({"version": "2"})",
         "model profile JSON type error: [json.exception.type_error.302] type must be number, but is string"},
        {"active id as number", R"({"active_id": 5})",
         "model profile JSON type error: [json.exception.type_error.302] type must be string, but is number"},
        {"profile title as number", R"({"profiles": [{"id": "a", "title": 7}]})",
         "model profile JSON type error: [json.exception.type_error.302] type must be string, but is number"},
        {"profile flag as text", R"({"profiles": [{"id": "a", "favorite": "yes"}]})",
         "model profile JSON type error: [json.exception.type_error.302] type must be boolean, but is string"},
        {"failover member null", R"({"profiles": [{"id": "a", "failover": {"enabled": null}}]})",
         "model profile JSON type error: [json.exception.type_error.302] type must be boolean, but is null"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        write_text(path, r.content);
        mp::Store s;
        mp::Status st;
        // Malformed input must come back as a status, never as an exception, and s must stay
        // empty.
        EXPECT_NO_THROW(st = load(s));
        EXPECT_FALSE(st.ok);
        EXPECT_EQ(st.error, r.error_start);
        EXPECT_TRUE(s.profiles.empty());
        EXPECT_EQ(s.active_id, "");
        // A transactional edit refuses to touch the file: nothing is lost.
        mp::Status edit = mp::update_store(path, [](mp::Store& store) {
            return mp::upsert_profile(store, make_profile("new"));
        });
        EXPECT_FALSE(edit.ok);
        EXPECT_EQ(edit.error, st.error);
        EXPECT_EQ(read_text(path), r.content);
    }
    // Only the version is checked here: a file holding just version 3 leaves s.version at 3.
    write_text(path, R"({"version": 3})");
    mp::Store s;
    load(s);
    EXPECT_EQ(s.version, 3);  // the file's version is kept
}

TEST_F(StoreFile, VersionsAndProfilesWithoutId) {
    // The entries without an id, with an empty id and the bare number 5 are dropped. Both entries
    // with id "a" stay.
    write_text(path, R"({"profiles": [{"id": "a", "primary_model": "m"}, {"title": "no id"}, {"id": ""},
                                      5, {"id": "a", "title": "dup"}], "active_id": "a"})");
    mp::Store s;
    ASSERT_TRUE(load(s).ok);
    EXPECT_EQ(s.version, 2);
    ASSERT_EQ(s.profiles.size(), 2u);  // duplicates stay; the others are dropped
    EXPECT_EQ(s.profiles[1].title, "dup");
    // find_profile returns the first of the duplicate ids.
    EXPECT_EQ(mp::find_profile(s, "a"), &s.profiles[0]);

    // Loading a version-1 file keeps version 1 and the active flags exactly as written. Saving
    // writes version 2, drops the id-less entry and derives each active flag from active_id "b".
    // So "a" goes from true to false and "b" becomes true.
    write_text(path, R"({"version": 1, "active_id": "b", "previous_active_id": "a",
                         "profiles": [{"id": "a", "active": true}, {"id": "b"}, {"title": "x"}]})");
    ASSERT_TRUE(load(s).ok);
    EXPECT_EQ(s.version, 1);
    EXPECT_TRUE(s.profiles[0].active);  // taken from the file as it is
    ASSERT_TRUE(mp::save_store(path, s).ok);
    json written = json::parse(read_text(path));
    EXPECT_EQ(written["version"], 2);
    ASSERT_EQ(written["profiles"].size(), 2u);
    EXPECT_FALSE(written["profiles"][0]["active"].get<bool>());
    EXPECT_TRUE(written["profiles"][1]["active"].get<bool>());
    EXPECT_EQ(written["previous_active_id"], "a");
}

TEST_F(StoreFile, SavedFormat) {
    mp::Store s;
    mp::Profile p = make_profile("ü");
    p.title = "Grüße";
    s.profiles.push_back(p);
    s.active_id = "ü";
    ASSERT_TRUE(mp::save_store(path, s).ok);  // creates the missing directory
    const std::string text = read_text(path);
    EXPECT_NE(text.find("\"title\": \"Grüße\""), std::string::npos) << text;  // not escaped
    // The saved text has keys in alphabetical order and a two-space indent, ending with version
    // last.
    EXPECT_EQ(text.rfind("{\n  \"active_id\": \"ü\",\n  \"previous_active_id\": \"\",\n  \"profiles\": [\n    {\n"
                         "      \"active\": true,",
                         0),
              0u)
        << text;
    EXPECT_NE(text.find("\n  \"version\": 2\n}"), std::string::npos);
    mp::Store back;
    ASSERT_TRUE(load(back).ok);
    ASSERT_EQ(back.profiles.size(), 1u);
    EXPECT_EQ(back.profiles[0].title, "Grüße");
    // Invalid UTF-8 from outside is repaired, never a failed save.
    s.profiles[0].title = "bad\xff";
    ASSERT_TRUE(mp::save_store(path, s).ok);
    ASSERT_TRUE(load(back).ok);
    EXPECT_EQ(back.profiles[0].title, "bad\xEF\xBF\xBD");
}

// Custom headers of a profile can hold credentials: the store is written
// owner-only, whatever the umask, and a file made wider meanwhile is owner-
// only again after the next update.
TEST_F(StoreFile, StoreIsOwnerOnlyAndStaysSoAcrossUpdates) {
    // Gives the permission bits of the file, or 07777+1 when stat fails. That value matches no
    // mode, so a missing file fails the comparison.
    auto mode_of = [&] {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 07777u + 1;
    };
    // With umask 0 nothing narrows the mode from outside, so 0600 has to come from the save
    // itself. The mask is restored before the assertion so later tests never run with umask 0.
    const mode_t old_mask = ::umask(0);
    mp::Store s;
    mp::Profile p = make_profile("gateway");
    p.custom_headers["x-gateway-key"] = "gw-secret-value";
    s.profiles.push_back(p);
    const bool saved = mp::save_store(path, s).ok;
    ::umask(old_mask);
    ASSERT_TRUE(saved);
    EXPECT_EQ(mode_of(), 0600u);

    ::chmod(path.c_str(), 0644);
    ASSERT_TRUE(mp::update_store(path, [](mp::Store& st) { return mp::activate_profile(st, "gateway"); }).ok);
    EXPECT_EQ(mode_of(), 0600u);
    mp::Store back;
    ASSERT_TRUE(load(back).ok);
    EXPECT_EQ(back.active_id, "gateway");
}

TEST_F(StoreFile, SaveFailuresLeaveTheFileAlone) {
    // The parent "directory" is a file.
    write_text(dir / "blocker", "x");
    // Creating the parent directory fails because "blocker" is a regular file. The error carries
    // detail after the fixed prefix, and the file is left as it was.
    const std::string under_file = (dir / "blocker" / "model-profiles.json").string();
    mp::Status st = mp::save_store(under_file, mp::Store{});
    EXPECT_FALSE(st.ok);
    EXPECT_EQ(st.error.rfind("cannot create model profile directory: ", 0), 0u) << st.error;
    EXPECT_GT(st.error.size(), std::string("cannot create model profile directory: ").size());
    EXPECT_EQ(read_text(dir / "blocker"), "x");
    // The target is a directory: the atomic write cannot replace it.
    fsys::create_directories(path);
    st = mp::save_store(path, mp::Store{});
    EXPECT_FALSE(st.ok);
    EXPECT_EQ(st.error, "cannot write model profile store");
    EXPECT_TRUE(fsys::is_directory(path));
}

TEST(StoreEdits, UpsertRevisionCheck) {
    struct Row {
        std::uint64_t incoming;
        bool ok;
        std::uint64_t stored_after;
    };
    // The stored revision is 5. An incoming 0 or 5 is accepted and stored as 6. An incoming 4 or 6
    // is refused, leaving revision 5 and the empty title.
    const Row rows[] = {{0, true, 6}, {5, true, 6}, {4, false, 5}, {6, false, 5}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.incoming);
        mp::Store s;
        mp::Profile stored = make_profile("a");
        stored.revision = 5;
        stored.active = true;
        // The profiles around the stored one show that an update replaces in place rather than
        // appending.
        s.profiles = {make_profile("first"), stored, make_profile("last")};
        mp::Profile incoming = make_profile("a");
        incoming.revision = r.incoming;
        incoming.title = "edited";
        mp::Status st = mp::upsert_profile(s, incoming);
        EXPECT_EQ(st.ok, r.ok);
        EXPECT_EQ(st.error, r.ok ? "" : "profile revision conflict");
        ASSERT_EQ(s.profiles.size(), 3u);
        EXPECT_EQ(s.profiles[1].id, "a");  // keeps its place
        EXPECT_EQ(s.profiles[1].revision, r.stored_after);
        EXPECT_TRUE(s.profiles[1].active);  // keeps the stored flag
        EXPECT_EQ(s.profiles[1].title, r.ok ? "edited" : "");
    }
}

TEST(StoreEdits, UpsertNormalisesStampsAndValidates) {
    mp::Store s;
    mp::Profile p = make_profile("n");
    p.revision = 9;
    p.active = true;
    p.transport = "openai";
    p.base_url = " https://h.test/v1/chat/completions/ ";
    const auto before = std::chrono::system_clock::now();
    ASSERT_TRUE(mp::upsert_profile(s, p).ok);
    ASSERT_EQ(s.profiles.size(), 1u);
    const mp::Profile& added = s.profiles.back();
    EXPECT_EQ(added.revision, 9u);  // a new profile keeps its revision and flag
    EXPECT_TRUE(added.active);
    // The empty title is filled from the id.
    EXPECT_EQ(added.title, "n");
    EXPECT_EQ(added.base_url, "https://h.test");
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(before.time_since_epoch()).count();
    // updated_ms is stamped from the clock: at or after the time read before the call, and within
    // one minute of it.
    EXPECT_GE(added.updated_ms, ms);
    EXPECT_LE(added.updated_ms, ms + 60000);

    // A profile that fails validation is refused, and the stored copy is left unchanged.
    mp::Profile bad = make_profile("n");
    bad.primary_model.clear();
    mp::Status st = mp::upsert_profile(s, bad);
    EXPECT_EQ(st.error, "primary model is required");
    EXPECT_EQ(s.profiles.size(), 1u);
    EXPECT_EQ(s.profiles[0].primary_model, "model-n");
    EXPECT_EQ(s.active_id, "");  // ids untouched by upsert
}

TEST(StoreEdits, ActivateRollbackRemove) {
    mp::Store s;
    s.profiles = {make_profile("A"), make_profile("B")};
    // Trace: activate A, then B, gives previous A. Rollback swaps them to active A, previous B,
    // and sets the active flags. A second rollback swaps back to B.
    ASSERT_EQ(mp::rollback_active(s).error, "no previous active profile");
    ASSERT_TRUE(mp::activate_profile(s, "A").ok);
    ASSERT_TRUE(mp::activate_profile(s, "B").ok);
    EXPECT_EQ(s.active_id, "B");
    EXPECT_EQ(s.previous_active_id, "A");
    ASSERT_TRUE(mp::activate_profile(s, "B").ok);  // already active: previous stays
    EXPECT_EQ(s.previous_active_id, "A");
    ASSERT_TRUE(mp::rollback_active(s).ok);
    EXPECT_EQ(s.active_id, "A");
    EXPECT_EQ(s.previous_active_id, "B");
    EXPECT_TRUE(s.profiles[0].active);
    EXPECT_FALSE(s.profiles[1].active);
    ASSERT_TRUE(mp::rollback_active(s).ok);
    EXPECT_EQ(s.active_id, "B");
    EXPECT_EQ(mp::activate_profile(s, "C").error, "profile not found");

    // Removing the previous profile clears previous_active_id. Removing the active one clears
    // active_id.
    ASSERT_TRUE(mp::remove_profile(s, "A").ok);
    EXPECT_EQ(s.previous_active_id, "");
    ASSERT_TRUE(mp::remove_profile(s, "B").ok);
    EXPECT_EQ(s.active_id, "");
    EXPECT_EQ(mp::remove_profile(s, "B").error, "profile not found");

    // Rolling back to an id that no longer exists fails and leaves active_id as it was.
    s.profiles = {make_profile("A"), make_profile("B")};
    s.active_id = "A";
    s.previous_active_id = "gone";
    mp::Status st = mp::rollback_active(s);
    EXPECT_EQ(st.error, "previous active profile no longer exists");
    EXPECT_EQ(s.active_id, "A");
}

// Every save replaces the file whole: a reader running beside many writers
// always parses a complete store, and no temporary file is left behind.
TEST_F(StoreFile, WritesAreAtomic) {
    mp::Store s;
    // Every complete store holds 40 profiles. The reader counts a bad read if a load fails or
    // finds any other count.
    for (int i = 0; i < 40; ++i) s.profiles.push_back(make_profile("p" + std::to_string(i)));
    ASSERT_TRUE(mp::save_store(path, s).ok);
    std::atomic<bool> stop{false};
    std::atomic<int> bad_reads{0};
    std::atomic<int> reads{0};
    std::thread reader = vesko::spawn_worker_thread("test.reader", [&] {
        while (!stop.load()) {
            mp::Store r;
            mp::Status st = mp::load_store(path, r);
            if (!st.ok || r.profiles.size() != 40) ++bad_reads;
            ++reads;
        }
    });
    for (int i = 0; i < 60; ++i) {
        // 60 saves cycle new titles through the 40 profiles while the reader runs.
        s.profiles[static_cast<std::size_t>(i % 40)].title = "t" + std::to_string(i);
        ASSERT_TRUE(mp::save_store(path, s).ok);
    }
    stop = true;
    reader.join();
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(bad_reads.load(), 0);
    std::vector<std::string> names;
    for (const auto& e : fsys::directory_iterator(fsys::path(path).parent_path())) {
        names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    // After all the saves, the directory holds only the store and its ".lock" file.
    EXPECT_EQ(names, (std::vector<std::string>{"model-profiles.json", "model-profiles.json.lock"}));
}

// One edit as the profile commands make it: read the profile, change it, and
// save it with the revision it was read at; a stale copy is refused and
// retried from a fresh read. Each successful edit appends its own tag.
int edit_shared_profile(const std::string& path, const std::string& writer, int edits, int* conflicts) {
    // Attempts are capped at edits*200. The result is the number of accepted edits, which is fewer
    // than edits if the cap is reached. A failed load, a missing profile or any error other than a
    // conflict returns -1.
    int done = 0;
    for (int attempt = 0; done < edits && attempt < edits * 200; ++attempt) {
        mp::Store snapshot;
        if (!mp::load_store(path, snapshot).ok) return -1;
        const mp::Profile* current = mp::find_profile(snapshot, "shared");
        if (current == nullptr) return -1;
        // The copy keeps the revision it was read at. upsert_profile inside update_store refuses
        // it if another writer saved in the meantime, and the loop then rereads. Each tag is
        // "writer-done", so it is unique per accepted edit.
        mp::Profile copy = *current;
        copy.tags.push_back(writer + "-" + std::to_string(done));
        mp::Status st = mp::update_store(path, [&](mp::Store& s) { return mp::upsert_profile(s, copy); });
        if (st.ok) {
            ++done;
        } else if (st.error == "profile revision conflict") {
            if (conflicts != nullptr) ++*conflicts;
        } else {
            return -1;
        }
    }
    return done;
}

// Each new profile goes through its own update_store call. The ids are distinct per writer, so
// these adds do not conflict. Any failure returns -1; otherwise the result is count.
int add_own_profiles(const std::string& path, const std::string& writer, int count) {
    for (int i = 0; i < count; ++i) {
        mp::Status st = mp::update_store(path, [&](mp::Store& s) {
            return mp::upsert_profile(s, make_profile(writer + "-" + std::to_string(i)));
        });
        if (!st.ok) return -1;
    }
    return count;
}

TEST_F(StoreFile, ConcurrentWritersLoseNothing) {
    {
        mp::Store s;
        mp::Profile shared = make_profile("shared");
        s.profiles.push_back(shared);
        ASSERT_TRUE(mp::save_store(path, s).ok);
    }
    // There are seven writers: 3 processes and 4 threads. The final store should hold 1+7*5=36
    // profiles, and the shared profile 7*8=56 tags.
    constexpr int kProcesses = 3;
    constexpr int kThreads = 4;
    constexpr int kEdits = 8;
    constexpr int kOwn = 5;
    // Writer processes first (forked before this process starts threads).
    std::vector<pid_t> children;
    for (int i = 0; i < kProcesses; ++i) {
        children.push_back(vesko::testing::start_child([&, i] {
            const std::string name = "proc" + std::to_string(i);
            if (add_own_profiles(path, name, kOwn) != kOwn) return 1;
            // The exit codes 1 and 2 tell which step failed in a child.
            return edit_shared_profile(path, name, kEdits, nullptr) == kEdits ? 0 : 2;
        }));
    }
    std::atomic<int> thread_failures{0};
    std::vector<int> conflicts(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.push_back(vesko::spawn_worker_thread("test.writer", [&, t] {
            const std::string name = "thread" + std::to_string(t);
            if (add_own_profiles(path, name, kOwn) != kOwn) ++thread_failures;
            if (edit_shared_profile(path, name, kEdits, &conflicts[static_cast<std::size_t>(t)]) != kEdits) {
                ++thread_failures;
            }
        }));
    }
    for (auto& th : threads) th.join();
    // Each child gets up to 120 seconds and must exit with 0.
    for (pid_t pid : children) EXPECT_EQ(vesko::testing::wait_child(pid, std::chrono::seconds(120)), 0);
    EXPECT_EQ(thread_failures.load(), 0);

    mp::Store final_store;
    ASSERT_TRUE(mp::load_store(path, final_store).ok);
    const int writers = kProcesses + kThreads;
    EXPECT_EQ(final_store.profiles.size(), static_cast<std::size_t>(1 + writers * kOwn));
    const mp::Profile* shared = mp::find_profile(final_store, "shared");
    ASSERT_NE(shared, nullptr);
    // Every accepted edit is in the file: none overwrote another.
    EXPECT_EQ(shared->tags.size(), static_cast<std::size_t>(writers * kEdits));
    // Each accepted edit raises the revision by one, so the expected value is 1 plus the 56 edits.
    EXPECT_EQ(shared->revision, static_cast<std::uint64_t>(1 + writers * kEdits));
    std::vector<std::string> tags = shared->tags;
    std::sort(tags.begin(), tags.end());
    // All tags are distinct once sorted, so no edit was applied twice.
    EXPECT_EQ(std::unique(tags.begin(), tags.end()), tags.end());
}

TEST_F(StoreFile, StaleRevisionIsRefused) {
    mp::Store s;
    s.profiles.push_back(make_profile("p"));
    ASSERT_TRUE(mp::save_store(path, s).ok);
    // Both copies are read before either edit, so both carry the same revision.
    mp::Store first, second;
    ASSERT_TRUE(mp::load_store(path, first).ok);
    ASSERT_TRUE(mp::load_store(path, second).ok);
    mp::Profile a = *mp::find_profile(first, "p");
    a.title = "first writer";
    ASSERT_TRUE(mp::update_store(path, [&](mp::Store& st) { return mp::upsert_profile(st, a); }).ok);
    mp::Profile b = *mp::find_profile(second, "p");  // read before the first edit
    b.title = "second writer";
    mp::Store seen;
    // The third argument receives the store as update_store found it. That shows the first
    // writer's title, which explains the conflict.
    mp::Status st = mp::update_store(path, [&](mp::Store& x) { return mp::upsert_profile(x, b); }, &seen);
    EXPECT_EQ(st.error, "profile revision conflict");
    EXPECT_EQ(mp::find_profile(seen, "p")->title, "first writer");
    mp::Store after;
    ASSERT_TRUE(mp::load_store(path, after).ok);
    EXPECT_EQ(after.profiles[0].title, "first writer");
    // One accepted edit moves the revision to 2; the refused edit leaves it there.
    EXPECT_EQ(after.profiles[0].revision, 2u);
}

}  // namespace

// State channels, checkpoint JSON and the savers.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "corvane/runnable.hpp"

#include "kill_writer.hpp"
#include "temp_dir.hpp"
#include "trellis/channels/channel.hpp"
#include "trellis/checkpoint/checkpoint.hpp"
#include "trellis/checkpoint/file_saver.hpp"
#include "trellis/checkpoint/saver.hpp"

using namespace trellis;
using json = nlohmann::json;

TEST(LastValue, KeepsOneWritePerStepAndRefusesTwo) {
    channels::LastValue ch;
    EXPECT_TRUE(ch.get().is_null());
    EXPECT_FALSE(ch.is_available());
    ch.update({json()});
    EXPECT_TRUE(ch.is_available());
    EXPECT_EQ(ch.version, 1u);
    ch.update({json(5)});
    EXPECT_THROW(ch.update({json(1), json(2)}), std::invalid_argument);
    EXPECT_EQ(ch.get(), 5);
    EXPECT_EQ(ch.version, 2u);
    auto fresh = ch.empty_clone();
    EXPECT_FALSE(fresh->is_available());
    EXPECT_EQ(fresh->version, 0u);
    EXPECT_EQ(ch.clone()->get(), 5);
    EXPECT_FALSE(ch.finalize());
    EXPECT_TRUE(ch.is_checkpointed());
}

TEST(MessagesChannel, MergesByIdRemovesAndAppends) {
    struct Case {
        const char* name;
        json stored;
        std::vector<json> writes;
        json expected;
    };
    const json three = json::array({{{"id", "1"}, {"c", "a"}}, {{"id", "2"}, {"c", "b"}}, {{"id", "3"}, {"c", "c"}}});
    const std::vector<Case> cases = {
        {"array of messages without ids appends all", json::array(), {json::array({{{"c", 1}}, {{"c", 2}}, {{"c", 3}}})},
         json::array({{{"c", 1}}, {{"c", 2}}, {{"c", 3}}})},
        {"same id replaces in place", three, {json{{"id", "2"}, {"c", "new"}}},
         json::array({{{"id", "1"}, {"c", "a"}}, {{"id", "2"}, {"c", "new"}}, {{"id", "3"}, {"c", "c"}}})},
        {"remove by id", three, {json{{"type", "remove"}, {"id", "2"}}},
         json::array({{{"id", "1"}, {"c", "a"}}, {{"id", "3"}, {"c", "c"}}})},
        {"remove matching nothing", three, {json{{"type", "remove"}, {"id", "9"}}}, three},
        {"remove all", three, {json{{"type", "remove"}, {"id", "__remove_all__"}}}, json::array()},
        {"plain string appended", json::array(), {json("hi")}, json::array({"hi"})},
        {"empty id appends a duplicate", json::array({{{"id", ""}}}), {json{{"id", ""}}},
         json::array({{{"id", ""}}, {{"id", ""}}})},
        {"later writes of one call replace what earlier ones appended", json::array(),
         {json::array({{{"id", "a"}, {"c", 1}}, {{"id", "b"}, {"c", 1}}}), json{{"id", "a"}, {"c", 2}},
          json::array({{{"id", "b"}, {"c", 2}}, {{"id", "a"}, {"c", 3}}})},
         json::array({{{"id", "a"}, {"c", 3}}, {{"id", "b"}, {"c", 2}}})},
        {"a remove inside one call, then the id again", three,
         {json::array({{{"type", "remove"}, {"id", "1"}}, {{"id", "3"}, {"c", "z"}}, {{"id", "1"}, {"c", "back"}}})},
         json::array({{{"id", "2"}, {"c", "b"}}, {{"id", "3"}, {"c", "z"}}, {{"id", "1"}, {"c", "back"}}})},
        {"an id matched before an element without a readable id", json::array({{{"id", "a"}}, "text"}),
         {json{{"id", "a"}, {"c", 1}}}, json::array({{{"id", "a"}, {"c", 1}}, "text"})},
    };
    for (const Case& c : cases) {
        channels::MessagesChannel ch;
        if (!c.stored.empty()) ch.update({c.stored});
        const auto before = ch.version;
        ch.update(c.writes);
        EXPECT_EQ(ch.get(), c.expected) << c.name;
        EXPECT_EQ(ch.version, before + 1) << c.name;
        EXPECT_TRUE(ch.is_available()) << c.name;
    }
    channels::MessagesChannel fresh;
    EXPECT_EQ(fresh.get(), json::array());
    EXPECT_FALSE(fresh.is_available());
    fresh.update({json{{"type", "remove"}}});
    EXPECT_TRUE(fresh.is_available());
    // A restore re-merges: equal ids collapse to the first position, last content.
    channels::MessagesChannel restored;
    restored.update({json::array({{{"id", "x"}, {"c", 1}}, {{"id", "x"}, {"c", 2}}})});
    EXPECT_EQ(restored.get(), json::array({{{"id", "x"}, {"c", 2}}}));
    // A stored element that is not an object cannot be matched by id.
    channels::MessagesChannel odd;
    odd.update({json("text")});
    EXPECT_THROW(odd.update({json{{"id", "a"}}}), json::type_error);
    // Nor can one whose id is not text, once the search reaches it.
    channels::MessagesChannel numbered;
    numbered.update({json::array({{{"id", "a"}}, {{"id", 7}}})});
    EXPECT_THROW(numbered.update({json{{"id", "b"}}}), json::type_error);
    EXPECT_NO_THROW(numbered.update({json{{"id", "a"}, {"c", 1}}}));
}

TEST(CheckpointJson, WritesNineKeysByDefaultAndRoundTrips) {
    checkpoint::Checkpoint empty;
    EXPECT_EQ(empty.to_json().dump(),
              R"({"channel_values":{},"channel_versions":{},"id":"","metadata":{},"next_active":[],)"
              R"("pending_interrupts":[],"step":0,"ts_ms":0,"versions_seen":{}})");
    checkpoint::Checkpoint cp;
    cp.id = "c1";
    cp.parent_id = "c0";
    cp.channel_values = {{"messages", json::array({{{"type", "human"}}})}, {"x", json()}};
    cp.next_active = {"agent", "work"};
    cp.next_inputs = {{1, json{{"item", 2}}}};
    cp.interrupt_before_node = "agent";
    cp.pending_interrupts = json::array({{{"id", "i"}, {"value", 1}}});
    cp.channel_versions = {{"messages", 3}};
    cp.versions_seen = {{"agent", {{"messages", 2}}}, {"tools", {}}};
    cp.step = 7;
    cp.ts = std::chrono::system_clock::time_point(std::chrono::microseconds(1'700'000'000'123'999));
    cp.metadata = {{"source", "loop"}};
    checkpoint::Checkpoint back = checkpoint::Checkpoint::from_json(json::parse(cp.to_json().dump()));
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(back.ts.time_since_epoch()).count(),
              1'700'000'000'123);
    back.ts = cp.ts = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'123));
    EXPECT_EQ(back, cp);
    EXPECT_EQ(back.to_json().dump(), cp.to_json().dump());
}

TEST(CheckpointJson, ReaderToleratesEveryMemberButIdAndStep) {
    auto read = [](const char* text) { return checkpoint::Checkpoint::from_json(json::parse(text)); };
    EXPECT_EQ(read(R"({"step":3.9})").step, 3);
    EXPECT_EQ(read(R"({"step":true})").step, 1);
    EXPECT_THROW(read(R"({"step":"3"})"), json::type_error);
    EXPECT_THROW(read(R"({"step":null})"), json::type_error);
    // A step outside the 32-bit range is refused, never converted.
    EXPECT_EQ(read(R"({"step":2147483647})").step, 2147483647);
    EXPECT_EQ(read(R"({"step":-2147483648.5})").step, -2147483647 - 1);
    for (const char* text : {R"({"step":1e300})", R"({"step":-1e300})", R"({"step":2147483648.0})",
                             R"({"step":2147483648})", R"({"step":-2147483649})", R"({"step":18446744073709551615})"}) {
        try {
            read(text);
            ADD_FAILURE() << text << " was taken";
        } catch (const std::out_of_range& e) {
            EXPECT_EQ(std::string(e.what()).rfind("Checkpoint::from_json: step ", 0), 0u) << e.what();
            EXPECT_NE(std::string(e.what()).find("out of range"), std::string::npos) << e.what();
        }
    }
    EXPECT_THROW(read(R"({"id":null})"), json::type_error);
    EXPECT_FALSE(read(R"({"parent_id":null})").parent_id);
    EXPECT_EQ(read(R"({"next_active":["a",1,"b"]})").next_active, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(read(R"({"channel_versions":{"messages":3,"files":"x"}})").channel_versions.size(), 1u);
    auto seen = read(R"({"versions_seen":{"agent":{"messages":2,"x":"y"},"tools":5}})").versions_seen;
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen.at("agent").at("messages"), 2);
    EXPECT_TRUE(read(R"({"metadata":null})").metadata.is_null());
    EXPECT_EQ(read(R"({"ts_ms":1.5e12})").ts.time_since_epoch().count(), 0);
    EXPECT_TRUE(read(R"({"next_active":["a"],"next_inputs":[{"index":5,"input":1},"x"]})").next_inputs.empty());
    for (const char* bad : {"[]", "\"x\""}) {
        try {
            read(bad);
            FAIL();
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Checkpoint::from_json expects an object");
        }
    }
    checkpoint::Checkpoint before;
    before.ts = std::chrono::system_clock::time_point(-std::chrono::microseconds(1999));
    EXPECT_EQ(before.to_json()["ts_ms"], -1);
}

// The saver contract, for the in-memory saver and the file-backed one.
class Savers : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        if (std::string(GetParam()) == "memory") {
            saver = std::make_shared<checkpoint::MemorySaver>();
        } else {
            saver = std::make_shared<checkpoint::FileSaver>(dir.path() / "store");
        }
    }
    static checkpoint::Checkpoint cp(const std::string& id, int step, std::optional<std::string> parent = {}) {
        checkpoint::Checkpoint out;
        out.id = id;
        out.step = step;
        out.parent_id = std::move(parent);
        return out;
    }
    vesko::testing::TempDir dir;
    std::shared_ptr<checkpoint::BaseCheckpointSaver> saver;
};

INSTANTIATE_TEST_SUITE_P(Both, Savers, ::testing::Values("memory", "file"));

TEST_P(Savers, GetListAndTuplesFollowPutOrder) {
    EXPECT_FALSE(saver->get({"t", std::nullopt}));
    EXPECT_FALSE(saver->get_tuple({"t", std::nullopt}));
    saver->put({"t", "ignored"}, cp("a", 5));
    saver->put({"t", std::nullopt}, cp("b", 1, "a"));
    saver->put({"t", std::nullopt}, cp("a", 9));
    EXPECT_EQ(saver->list("t").size(), 3u);
    EXPECT_EQ(saver->get({"t", std::nullopt})->step, 9) << "latest is the last put, whatever its step";
    EXPECT_EQ(saver->get({"t", "a"})->step, 9) << "of equal ids the most recent wins";
    EXPECT_FALSE(saver->get({"t", "zzz"})) << "no fallback to the latest";
    auto tuple = saver->get_tuple({"t", "b"});
    ASSERT_TRUE(tuple);
    EXPECT_EQ(tuple->config, (json{{"checkpoint_id", "b"}, {"thread_id", "t"}}));
    EXPECT_EQ(tuple->parent_config, (json{{"checkpoint_id", "a"}, {"thread_id", "t"}}));
    EXPECT_TRUE(saver->get_tuple({"t", "a"})->parent_config.is_null());
}

TEST_P(Savers, PendingWritesCopyAndDeleteKeepOtherThreads) {
    saver->put({"a", std::nullopt}, cp("1", 0));
    saver->put({"a", std::nullopt}, cp("2", 1, "1"));
    saver->put({"ab", std::nullopt}, cp("x", 0));
    saver->put_writes({"a", std::nullopt}, "1", {{"w", "c", 1}});
    saver->put_writes({"a", std::nullopt}, "1", {{"w", "c", 2}});
    saver->put_writes({"a", std::nullopt}, "2", {});
    saver->put_writes({"ab", std::nullopt}, "x", {{"w", "c", 3}});
    EXPECT_EQ(saver->get_writes({"a", std::nullopt}, "1").size(), 2u);
    EXPECT_TRUE(saver->get_writes({"a", std::nullopt}, "2").empty());
    saver->copy_thread("a", "copy");
    auto copied = saver->list("copy");
    ASSERT_EQ(copied.size(), 2u);
    EXPECT_EQ(copied[1].parent_id, "1");
    EXPECT_EQ(saver->get_writes({"copy", std::nullopt}, "1"), saver->get_writes({"a", std::nullopt}, "1"));
    saver->delete_thread("a");
    EXPECT_FALSE(saver->get_tuple({"a", std::nullopt}));
    EXPECT_TRUE(saver->get_writes({"a", std::nullopt}, "1").empty());
    EXPECT_EQ(saver->list("ab").size(), 1u);
    EXPECT_EQ(saver->get_writes({"ab", std::nullopt}, "x").size(), 1u);
}

TEST_P(Savers, TwinsRunOnThePoolAndCarryFailuresBack) {
    saver->put({"t", std::nullopt}, cp("a", 1));
    auto got = corvane::run_sync(saver->get_async({"t", std::nullopt}));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->id, "a");
    corvane::run_sync(saver->put_async({"t", std::nullopt}, cp("b", 2)));
    EXPECT_EQ(corvane::run_sync(saver->list_async("t")).size(), 2u);
    EXPECT_EQ(corvane::run_sync(saver->get_tuple_async({"t", std::nullopt}))->checkpoint.id, "b");

    struct Failing : checkpoint::MemorySaver {
        std::optional<checkpoint::Checkpoint> get(const checkpoint::CheckpointConfig&) override {
            throw std::runtime_error("x");
        }
    };
    auto failing = std::make_shared<Failing>();
    try {
        corvane::run_sync(failing->get_async({"t", std::nullopt}));
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "x");
    }
}

TEST(FileSaver, ThreadIdsNeverLeaveTheStoreAndDamagedFilesAreSkipped) {
    vesko::testing::TempDir dir;
    auto saver = std::make_shared<checkpoint::FileSaver>(dir.path() / "store");
    checkpoint::Checkpoint one;
    one.id = "1";
    saver->put({"../../escape", std::nullopt}, one);
    saver->put({"../../escape", std::nullopt}, one);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "escape"));
    EXPECT_EQ(saver->list("../../escape").size(), 2u);
    // Files are private and whole; a damaged one loses only itself.
    std::filesystem::path thread_dir;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path() / "store")) thread_dir = entry.path();
    for (const auto& entry : std::filesystem::directory_iterator(thread_dir)) {
        EXPECT_EQ(std::filesystem::status(entry.path()).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
    vesko::testing::write_text(thread_dir / "00000000000000000000.json", "{broken");
    EXPECT_EQ(saver->list("../../escape").size(), 2u);
    vesko::testing::write_text(thread_dir / "00000000000000000099.json", R"({"id":"huge","step":1e300})");
    EXPECT_EQ(saver->list("../../escape").size(), 2u);
    EXPECT_EQ(saver->get({"../../escape", std::nullopt})->id, "1") << "the out-of-range step is refused";
    std::filesystem::remove(thread_dir / "00000000000000000099.json");
    // Thread ids of any length are stored, each apart from the others.
    for (const std::size_t length : {100u, 101u, 300u, 5000u}) {
        const std::string id(length, 'x');
        checkpoint::Checkpoint c;
        c.id = std::to_string(length);
        ASSERT_NO_THROW(saver->put({id, std::nullopt}, c)) << length;
        ASSERT_TRUE(saver->get({id, std::nullopt})) << length;
        EXPECT_EQ(saver->get({id, std::nullopt})->id, c.id);
        EXPECT_EQ(saver->list(id).size(), 1u) << length;
    }
}

// Two savers on one folder (two processes resuming one conversation, or two
// agents of one process) put checkpoints of one thread at the same time:
// every checkpoint is kept.
TEST(FileSaver, SaversSharingAFolderNeverOverwriteEachOther) {
    vesko::testing::TempDir dir;
    constexpr int kEach = 150;
    std::vector<std::thread> writers;
    std::atomic<int> ready{0};
    for (const std::string prefix : {"a", "b"}) {
        writers.emplace_back([&, prefix] {
            checkpoint::FileSaver saver(dir.path() / "store");
            ++ready;
            while (ready.load() < 2) std::this_thread::yield();
            for (int i = 0; i < kEach; ++i) {
                checkpoint::Checkpoint cp;
                cp.id = prefix + std::to_string(i);
                saver.put({"shared", std::nullopt}, cp);
            }
        });
    }
    for (auto& writer : writers) writer.join();
    checkpoint::FileSaver reader(dir.path() / "store");
    std::set<std::string> ids;
    for (const checkpoint::Checkpoint& cp : reader.list("shared")) ids.insert(cp.id);
    EXPECT_EQ(ids.size(), 2u * kEach);
    EXPECT_TRUE(reader.get({"shared", std::string("a0")}));
}

// Writers killed at many moments of a put leave no torn checkpoint, and the
// staged files of writers that are gone (killed, or a dead pid's) are removed
// by the next good put in the folder; a live writer's staged file stays.
TEST(FileSaver, KilledWritersLeaveNothingBehindOnceAPutSucceeds) {
    vesko::testing::TempDir dir;
    const std::string big(512 << 10, 'v');
    auto put = [&](unsigned n) {
        checkpoint::FileSaver saver(dir.path() / "store");
        checkpoint::Checkpoint cp;
        cp.id = std::to_string(n);
        cp.channel_values["x"] = big;
        saver.put({"t", std::nullopt}, cp);
        return true;
    };
    put(0);
    std::filesystem::path thread_dir;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path() / "store")) thread_dir = entry.path();
    auto others = [&] {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(thread_dir)) {
            const std::string name = entry.path().filename().string();
            if (!(name.size() == 25 && name.ends_with(".json"))) names.push_back(name);
        }
        std::sort(names.begin(), names.end());
        return names;
    };
    vesko::testing::kill_writer_rounds(
        40, 8000, put, [&](int round) {
            for (const checkpoint::Checkpoint& cp : checkpoint::FileSaver(dir.path() / "store").list("t"))
                ASSERT_EQ(cp.channel_values.at("x"), big) << "round " << round;
            // The next round starts from an empty thread, so each list stays short.
            for (const auto& entry : std::filesystem::directory_iterator(thread_dir))
                if (entry.path().extension() == ".json") std::filesystem::remove(entry.path());
        });
    const pid_t dead = ::fork();
    if (dead == 0) ::_exit(0);
    ASSERT_GT(dead, 0);
    ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
    const std::string live = "checkpoint.staged." + std::to_string(::getppid()) + ".00000000000000ff";
    vesko::testing::write_text(thread_dir / ("checkpoint.staged." + std::to_string(dead) + ".0123456789abcdef"), "half");
    vesko::testing::write_text(thread_dir / live, "being written");
    put(1);
    EXPECT_EQ(others(), std::vector<std::string>{live});
}

// The key-value checkpoint saver: a graph thread resumed from a fresh saver
// after the database was closed, the stored layout as ldb reads it, write order,
// damaged entries, deleting a thread and thread ids that hold the separator.
#include <gtest/gtest.h>

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "agents_bridge/kv_checkpoint_saver.hpp"
#include "graph_helpers.hpp"
#include "kv/store.hpp"
#include "run_command.hpp"
#include "temp_dir.hpp"

namespace ab = vesko::agents_bridge;
namespace cp = trellis::checkpoint;
namespace vt = vesko::testing;
using json = nlohmann::json;

namespace {

cp::Checkpoint make(const std::string& id, int step, json value = json("v")) {
    cp::Checkpoint c;
    c.id = id;
    c.step = step;
    c.channel_values["log"] = std::move(value);
    return c;
}

std::shared_ptr<trellis::CompiledGraph> chain(std::shared_ptr<cp::BaseCheckpointSaver> saver) {
    using namespace trellis_test;
    trellis::StateGraph g(log_and({}));
    g.add_node("a", logging_node("a")).add_node("b", logging_node("b")).add_node("c", logging_node("c"));
    g.add_edge("a", "b").add_edge("b", "c").set_entry_point("a");
    trellis::CompileOptions options;
    options.checkpointer = std::move(saver);
    options.interrupt_after = {"a"};
    return g.compile(options);
}

TEST(KvCheckpointSaver, AThreadPausedWithOneSaverResumesFromAFreshOne) {
    vt::TempDir dir;
    const std::string db = (dir / "ckpt.db").string();
    {
        auto saver = std::make_shared<ab::ZrFileCheckpointSaver>(db);
        json paused = trellis_test::run(*chain(saver), json{{"log", "start \xc3"}}, trellis_test::on_thread("t1"),
                                        trellis_test::Path::sync);
        EXPECT_EQ(paused.value("__interrupt__", ""), "after:a");
    }
    EXPECT_EQ(vesko::kv::open_database_count(), 0u) << "the database was closed in between";
    auto saver = std::make_shared<ab::ZrFileCheckpointSaver>(db);
    json done = trellis_test::run(*chain(saver), json::object(), trellis_test::on_thread("t1"), trellis_test::Path::async);
    EXPECT_EQ(done["log"], json::parse(R"(["start \ufffd","a","b","c"])"));
    const auto all = saver->list("t1");
    ASSERT_GE(all.size(), 3u);
    for (std::size_t i = 1; i < all.size(); ++i) EXPECT_LE(all[i - 1].step, all[i].step);
}

// Two processes, one after the other: the second continues the thread the
// first paused, from what the first left in the database.
TEST(KvCheckpointSaver, ASecondProcessResumesTheThreadTheFirstPaused) {
    vt::TempDir dir;
    const std::string db = (dir / "ckpt.db").string();
    auto child = [&](const std::string& input) {
        const auto r = vt::run_command(std::string(VESKO_KV_RESUME_CHILD) + " " + vt::sh_quote(db) + " t1 " +
                                       vt::sh_quote(input) + " 2>&1");
        EXPECT_EQ(r.status, 0) << r.out;
        return json::parse(r.out, nullptr, false);
    };
    EXPECT_EQ(child(R"({"log":"start"})").value("__interrupt__", ""), "after:a");
    EXPECT_EQ(child("{}")["log"], json::parse(R"(["start","a","b","c"])"));
    const auto steps = ab::ZrFileCheckpointSaver(db).list("t1");
    ASSERT_GE(steps.size(), 3u);
    EXPECT_EQ(steps.back().channel_values.at("log"), json::parse(R"(["start","a","b","c"])"));
}

TEST(KvCheckpointSaver, LdbReadsEachCheckpointUnderItsThreadNamespace) {
    ASSERT_TRUE(vt::have_program("ldb")) << "RocksDB's ldb tool is missing: run scripts/setup.sh (rocksdb-tools)";
    vt::TempDir dir;
    const std::string db = (dir / "ckpt.db").string();
    const cp::Checkpoint c = make("c-7", 3, json("gr\xc3\xbc\xc3\x9f"));
    { ab::ZrFileCheckpointSaver(db).put({"t1", std::nullopt}, c); }
    const auto out = vt::run_command("ldb --db=" + vt::sh_quote(db) + " get --key_hex 0x" +
                                     std::string("636B70743A7431") + "1F" + "632D37" + " 2>&1");
    ASSERT_EQ(out.status, 0) << out.out;
    std::string text = out.out;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    EXPECT_EQ(text, c.to_json().dump(-1, ' ', false)) << "compact, non-ASCII unescaped";
    EXPECT_EQ(cp::Checkpoint::from_json(json::parse(text)), c);
}

// Every run of a graph counts its steps from the start, so the latest
// checkpoint of a thread is the one put last, not the one of the highest step.
// Checkpoints stored without their order (by an earlier version) still read,
// first and by step; damaged entries are skipped.
TEST(KvCheckpointSaver, LatestIsTheLastPutAndDamageIsSkipped) {
    vt::TempDir dir;
    const std::string db = (dir / "ckpt.db").string();
    ab::ZrFileCheckpointSaver saver(db);
    vesko::kv::Store other(db);
    other.put("ckpt:t", "old-b", make("old-b", 4).to_json().dump());
    other.put("ckpt:t", "old-a", make("old-a", 4).to_json().dump());
    other.put("ckpt:t", "old-c", make("old-c", 1).to_json().dump());

    saver.put({"t", std::nullopt}, make("b", 3));
    saver.put({"t", std::nullopt}, make("a", 1));
    saver.put({"t", std::nullopt}, make("c", 2));
    saver.put({"t", std::nullopt}, make("", 9));   // no id: not saved
    saver.put({"t", std::nullopt}, make("b", 1, json("replaced")));
    // A second saver on the database (another graph of the same thread) goes on after them.
    ab::ZrFileCheckpointSaver(db).put({"t", std::nullopt}, make("d", 1));

    // Another user of the same database plants damaged entries beside them.
    other.put("ckpt:t", "e", "{not json");
    other.put("ckpt:t", "f", R"({"id":"f","step":"three"})");
    other.put("ckpt:t", "g", R"([1,2])");
    other.put("ckpt:t", "h", R"({"id":"","step":7})");
    other.put("ckpt-order:t", "not-a-number", "old-a");

    std::vector<std::string> ids;
    for (const auto& c : saver.list("t")) ids.push_back(c.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"old-c", "old-a", "old-b", "a", "c", "b", "d"}));
    EXPECT_EQ(saver.get({"t", std::nullopt})->id, "d");
    EXPECT_EQ(saver.get({"t", std::string("b")})->channel_values.at("log"), "replaced");
    EXPECT_FALSE(saver.get({"t", std::string("e")}));
    EXPECT_FALSE(saver.get({"t", std::string("zz")}));
    EXPECT_FALSE(saver.get({"other", std::nullopt}));

    // The order outlives the saver; a damaged latest entry gives way to the one before.
    other.put("ckpt:t", "d", "{not json");
    EXPECT_EQ(ab::ZrFileCheckpointSaver(db).get({"t", std::nullopt})->id, "b");
    // Only unordered checkpoints: the highest step, the greatest key among equal ones.
    other.put("ckpt:u", "x", make("x", 2).to_json().dump());
    other.put("ckpt:u", "w", make("w", 2).to_json().dump());
    other.put("ckpt:u", "y", make("y", 1).to_json().dump());
    EXPECT_EQ(saver.get({"u", std::nullopt})->id, "x");
}

TEST(KvCheckpointSaver, DeletingAThreadKeepsItsPendingWritesAndOtherThreads) {
    vt::TempDir dir;
    ab::ZrFileCheckpointSaver saver((dir / "ckpt.db").string());
    saver.put({"t", std::nullopt}, make("a", 1));
    saver.put({"t2", std::nullopt}, make("a", 1));
    saver.put_writes({"t", std::nullopt}, "a", {{"node", "log", json("w")}});
    saver.delete_thread("t");
    EXPECT_FALSE(saver.get({"t", std::nullopt}));
    EXPECT_TRUE(saver.store().scan("ckpt-order:t").empty()) << "the order goes with the checkpoints";
    saver.put({"t", std::nullopt}, make("b", 1));
    EXPECT_EQ(saver.list("t").size(), 1u);
    EXPECT_EQ(saver.get_writes({"t", std::nullopt}, "a").size(), 1u);
    EXPECT_TRUE(saver.get({"t2", std::nullopt}));
}

TEST(KvCheckpointSaver, ThreadIdsHoldingTheSeparatorAreRefused) {
    vt::TempDir dir;
    ab::ZrFileCheckpointSaver saver((dir / "ckpt.db").string());
    saver.put({"t", std::nullopt}, make("x", 1));
    const std::string bad("t\x1fx", 3);
    EXPECT_THROW(saver.put({bad, std::nullopt}, make("y", 1)), std::invalid_argument);
    EXPECT_TRUE(saver.list(bad).empty());
    EXPECT_FALSE(saver.get({bad, std::nullopt}));
    saver.delete_thread(bad);
    EXPECT_TRUE(saver.get({"t", std::nullopt}));
}

}  // namespace

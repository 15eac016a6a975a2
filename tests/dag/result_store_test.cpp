// The result store: the stored layout as RocksDB's ldb reads it, namespaces
// per run id, keys per node definition, damaged values, and a resumed run
// over a real store.
#include <gtest/gtest.h>

#include "dag/result_store.hpp"
#include "run_command.hpp"
#include "scheduler_support.hpp"
#include "temp_dir.hpp"

namespace {

using nlohmann::json;
using vesko::dag::DagPersist;
using vesko::dag::DagResultStore;
namespace vt = vesko::testing;

// Produces uppercase hex, high nibble first, with no separators, to match ldb's --hex output. For
// example, "r1" gives "7231".
std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// Sets only the database path and the run id, leaving every other DagPersist field at its default.
DagPersist persist_at(const std::string& path, const std::string& run_id) {
    DagPersist p;
    p.checkpoint_db = path;
    p.run_id = run_id;
    return p;
}

TEST(DagResultStore, LdbReadsCompactSortedValuesUnderTheRunNamespace) {
    ASSERT_TRUE(vt::have_program("ldb")) << "RocksDB's ldb tool is missing: run scripts/setup.sh (rocksdb-tools)";
    vt::TempDir dir;
    const std::string path = (dir / "results").string();
    // The digest only has to be a fixed string here, since save appends it to the key after a '#'.
    const std::string digest = "0123456789abcdef";
    {
        // The store lives only inside this block, so it is gone before ldb opens the same path.
        DagResultStore store(persist_at(path, "r1"));
        ASSERT_TRUE(store.is_open());
        store.save("tool", json{{"text", "caf\xc3\xa9"}, {"is_error", false}}, digest);
        store.save("plain", json{{"__spawn__", json::array()}, {"milestone", "m"}, {"text", "t"}});
        // The text is not valid UTF-8, which exercises the store's repair of bad bytes.
        store.save("bad bytes", json{{"text", std::string("x\xff")}});
    }
    const auto scan = vt::run_command("ldb --db=" + vt::sh_quote(path) + " scan --hex 2>&1");
    ASSERT_EQ(scan.status, 0) << scan.out;
    // A key is "dag:", then the run id, a 0x1f separator byte and the node id, plus "#digest" when
    // a digest is given. The scan must show key and value hex joined by " : ".
    const auto expect_entry = [&](const std::string& key, const std::string& value) {
        EXPECT_NE(scan.out.find("0x" + hex("dag:r1\x1f" + key) + " : 0x" + hex(value)), std::string::npos)
            << key << "\n" << scan.out;
    };
    // Values are stored as compact JSON with the object keys in sorted order.
    expect_entry("tool#" + digest, "{\"is_error\":false,\"text\":\"caf\xc3\xa9\"}");
    expect_entry("plain", "{\"__spawn__\":[],\"milestone\":\"m\",\"text\":\"t\"}");
    expect_entry("bad bytes", "{\"text\":\"x\xef\xbf\xbd\"}");  // repaired, not lost

    // A value damaged by hand loads as nothing; the others still load.
    const auto put = vt::run_command("ldb --db=" + vt::sh_quote(path) + " put --key_hex 0x" +
                                     hex(std::string("dag:r1\x1f" "plain")) + " 0x" + hex("{\"text\":") +
                                     " --value_hex 2>&1");
    // The new value is a truncated JSON object, so reading plain back cannot parse it.
    ASSERT_EQ(put.status, 0) << put.out;
    DagResultStore store(persist_at(path, "r1"));
    // A value that will not parse loads as empty rather than failing the store, and the other keys
    // still load.
    EXPECT_FALSE(store.load("plain"));
    ASSERT_TRUE(store.load("tool", digest));
    EXPECT_EQ(store.load("tool", digest)->at("text"), "caf\xc3\xa9");
    EXPECT_FALSE(store.load("tool"));                      // without the digest: another key
    EXPECT_FALSE(store.load("tool", "fedcba9876543210"));  // an edited definition finds nothing
}

TEST(DagResultStore, RunIdsKeepSeparateNamespaces) {
    vt::TempDir dir;
    const std::string path = (dir / "results").string();
    DagResultStore a(persist_at(path, "a"));
    // "a" and "ab" share one database. Because the separator byte ends the run id, the keys
    // "dag:a\x1fn" and "dag:ab\x1fn" differ even though "a" is a prefix of "ab".
    DagResultStore ab(persist_at(path, "ab"));
    a.save("n", "from a");
    ab.save("n", "from ab");
    EXPECT_EQ(a.name_space(), "dag:a");
    EXPECT_EQ(*a.load("n"), "from a");
    EXPECT_EQ(*ab.load("n"), "from ab");
    // A run id of "dag" finds nothing, since its namespace is "dag:dag" and not the bare prefix.
    EXPECT_FALSE(DagResultStore(persist_at(path, "dag")).load("n"));

    // An empty checkpoint path leaves the store unopened.
    EXPECT_FALSE(DagResultStore(persist_at("", "a")).is_open());
}

// Two runs over one database: the second restores what the first stored,
// except the output that failed acceptance, which runs again.
TEST(DagResultStore, ResumedRunRestoresAcceptedOutputs) {
    vt::TempDir dir;
    // A shared_ptr, because both the store_result and the load_result callbacks capture the store
    // by value.
    auto store = std::make_shared<DagResultStore>(persist_at((dir / "results").string(), "resume"));
    ASSERT_TRUE(store->is_open());

    // Atomic, so node functions can update the counter and read the flag from any thread.
    std::atomic<int> runs{0};
    std::atomic<bool> second_round{false};
    // Called once per run to give each run fresh nodes: a, then b and c, which both depend on a. c
    // carries an envelope whose contains check needs "DONE" in its output.
    auto make_nodes = [&] {
        std::vector<dagtest::Node> nodes;
        for (const char* id : {"a", "b", "c"}) {
            nodes.push_back(dagtest::node(id, id == std::string("a") ? std::vector<std::string>{}
                                                                      : std::vector<std::string>{"a"},
                                          [&, id](const vesko::dag::Inputs&) {
                                              ++runs;
                                              // c passes its check only in the second round
                                              if (id == std::string("c") && !second_round) return json("draft");
                                              return json(std::string(id) + " DONE");
                                          }));
        }
        vesko::contract::TaskEnvelope envelope;
        // The chained assignment sets both id and goal to "c".
        envelope.id = envelope.goal = "c";
        vesko::contract::AcceptanceCriterion check;
        check.id = "done";
        check.kind = "contains";
        check.expected = "DONE";
        envelope.acceptance.push_back(check);
        nodes[2].task_envelope = envelope;
        return nodes;
    };
    vesko::dag::RunOptions options;
    // The first run only saves, so every output is stored, whether it is accepted or not.
    options.store_result = [store](const std::string& id, const json& out) { store->save(id, out); };
    auto first = dagtest::run_bounded(make_nodes(), options);
    // c's "draft" fails its check, so the run fails even though all three nodes ran.
    EXPECT_FALSE(first.ok);
    EXPECT_EQ(runs.load(), 3);
    EXPECT_EQ(*store->load("c"), "draft");  // rejected outputs are stored too

    runs = 0;
    second_round = true;
    // The second run also loads. a and b are restored without running, but c's stored draft fails
    // the check again, so c alone runs (runs == 1).
    options.load_result = [store](const std::string& id) { return store->load(id); };
    auto second = dagtest::run_bounded(make_nodes(), options);
    ASSERT_TRUE(second.ok) << second.error;
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(dagtest::record_of(second, "a")->status, 4);
    EXPECT_EQ(dagtest::record_of(second, "b")->status, 4);
    EXPECT_EQ(dagtest::record_of(second, "c")->status, 2);
    // c's accepted output from the re-run replaces the stored draft.
    EXPECT_EQ(*store->load("c"), "c DONE");
}

}  // namespace

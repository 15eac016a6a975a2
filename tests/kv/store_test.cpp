// The key-value store: namespaces and key order, the shared database of one
// directory in a process, the read-only and unopenable fallbacks, the merge
// operator, the default path, and what RocksDB's own ldb tool reads back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <rocksdb/db.h>
#include <rocksdb/options.h>

#include "kv/comma_append_operator.hpp"
#include "kv/store.hpp"
#include "run_command.hpp"
#include "temp_dir.hpp"

namespace kv = vesko::kv;
namespace vt = vesko::testing;

namespace {

std::vector<std::string> keys_of(const kv::Entries& entries) {
    std::vector<std::string> out;
    for (const auto& [k, _] : entries) out.push_back(k);
    return out;
}

std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

void require_ldb() {
    ASSERT_TRUE(vt::have_program("ldb")) << "RocksDB's ldb tool is missing: run scripts/setup.sh (rocksdb-tools)";
}

TEST(KvStore, NamespacesStayApartAndKeysSortBytewise) {
    vt::TempDir dir;
    kv::Store store((dir / "db").string());
    ASSERT_TRUE(store.is_open());
    EXPECT_FALSE(store.read_only());
    EXPECT_EQ(std::filesystem::status(dir / "db").permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    store.put("dag:a", "k1", "v1");
    store.put("dag:ab", "k1", "other");
    store.put("dag:a", "b", "vb");
    store.put("dag:a", "a1", "va1");
    store.put("dag:a", "a", "va");
    store.put("dag:a", "ab", "vab");
    store.put("dag:a", std::string("x\x1fy", 3), "sep");

    EXPECT_EQ(keys_of(store.scan("dag:a")),
              (std::vector<std::string>{"a", "a1", "ab", "b", "k1", std::string("x\x1fy", 3)}));
    EXPECT_EQ(keys_of(store.scan("dag:ab")), std::vector<std::string>{"k1"});
    EXPECT_EQ(keys_of(store.scan_prefix("dag:a", "a")), (std::vector<std::string>{"a", "a1", "ab"}));
    EXPECT_EQ(store.scan_prefix("dag:a", ""), store.scan("dag:a"));
    EXPECT_EQ(store.get("dag:a", std::string("x\x1fy", 3)), "sep");
    EXPECT_EQ(store.get("dag:ab", "k1"), "other");
    EXPECT_FALSE(store.get("dag:a", "missing"));
    EXPECT_TRUE(store.scan("nothing").empty());

    store.erase("dag:a", "b");
    EXPECT_FALSE(store.get("dag:a", "b"));
    store.erase_namespace("dag:a");
    EXPECT_TRUE(store.scan("dag:a").empty());
    EXPECT_EQ(store.get("dag:ab", "k1"), "other");  // the longer namespace survives

    // A namespace holding the separator could read into another: refused.
    store.put(std::string("dag\x1f", 4), "k", "v");
    EXPECT_FALSE(store.get(std::string("dag\x1f", 4), "k"));
    EXPECT_TRUE(store.scan("dag").empty());
}

// What a store wrote is there when the directory opens again, whichever
// durability it was written with (an unsynced store writes RocksDB's files
// without syncs and without an options file), and the next open of either
// kind takes it up.
TEST(KvStore, WritesOutliveTheDatabaseInEitherDurability) {
    struct Case {
        const char* name;
        kv::Durability first;
        kv::Durability again;
    };
    const Case cases[] = {
        {"synced, then synced", kv::Durability::synced, kv::Durability::synced},
        {"unsynced, then unsynced", kv::Durability::unsynced, kv::Durability::unsynced},
        {"unsynced, then synced", kv::Durability::unsynced, kv::Durability::synced},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vt::TempDir dir;
        const std::string path = (dir / "store.db").string();
        const std::size_t before = kv::open_database_count();
        {
            kv::Store store(path, c.first);
            ASSERT_TRUE(store.is_open());
            EXPECT_FALSE(store.read_only());
            store.put("ckpt:t", "c-1", "{\"step\":1}");
            store.put("ckpt:t", "c-2", "{\"step\":2}");
            store.erase("ckpt:t", "c-1");
        }
        EXPECT_EQ(kv::open_database_count(), before);  // closed
        kv::Store again(path, c.again);
        ASSERT_TRUE(again.is_open());
        EXPECT_FALSE(again.read_only());
        EXPECT_EQ(keys_of(again.scan("ckpt:t")), std::vector<std::string>{"c-2"});
        EXPECT_EQ(again.get("ckpt:t", "c-2"), "{\"step\":2}");
        again.put("ckpt:t", "c-3", "{}");
        EXPECT_EQ(again.get("ckpt:t", "c-3"), "{}");
    }
}

// Two users of one directory in one process (spelled differently) share one
// database and both write; a RocksDB second open would have been read-only.
TEST(KvStore, TwoUsersOfOneDirectoryInAProcessBothWrite) {
    vt::TempDir dir;
    const std::string path = (dir / "shared.db").string();
    const std::size_t before = kv::open_database_count();
    auto first = std::make_unique<kv::Store>(path);
    auto second = std::make_unique<kv::Store>(dir.str() + "/./sub/../shared.db/");
    EXPECT_EQ(kv::open_database_count(), before + 1);
    ASSERT_TRUE(first->is_open());
    ASSERT_TRUE(second->is_open());
    EXPECT_FALSE(second->read_only());

    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        kv::Store* target = (t % 2 == 0) ? first.get() : second.get();
        writers.emplace_back([target, t] {
            for (int i = 0; i < 200; ++i) target->put("ns", std::to_string(t) + "-" + std::to_string(i), "v");
        });
    }
    for (auto& w : writers) w.join();
    EXPECT_EQ(first->scan("ns").size(), 800u);
    EXPECT_EQ(second->scan("ns").size(), 800u);

    first.reset();  // the other user keeps the database open
    second->put("ns", "late", "still-written");
    EXPECT_EQ(second->get("ns", "late"), "still-written");
    second.reset();
    EXPECT_EQ(kv::open_database_count(), before);

    kv::Store reopened(path);
    EXPECT_EQ(reopened.scan("ns").size(), 801u);
}

// A directory held read-write by someone else opens read-only: reads work,
// writes are dropped without an error, and the console hears of it once.
TEST(KvStore, HeldElsewhereOpensReadOnlyAndDropsWrites) {
    vt::TempDir dir;
    const std::string path = (dir / "held.db").string();
    { kv::Store s(path); s.put("ns", "k", "before"); }

    rocksdb::Options options;
    options.merge_operator = kv::comma_append_operator();
    rocksdb::DB* raw = nullptr;
    ASSERT_TRUE(rocksdb::DB::Open(options, path, &raw).ok());
    std::unique_ptr<rocksdb::DB> holder(raw);
    {
        kv::Store store(path);
        ASSERT_TRUE(store.is_open());
        EXPECT_TRUE(store.read_only());
        EXPECT_EQ(store.get("ns", "k"), "before");
        ::testing::internal::CaptureStderr();
        store.put("ns", "k", "after");
        store.put("ns", "new", "x");
        store.erase("ns", "k");
        store.erase_namespace("ns");
        EXPECT_FALSE(store.writable());
        const std::string said = ::testing::internal::GetCapturedStderr();
        const std::string note = "[vesko] kv: the store " + std::filesystem::weakly_canonical(path).string() +
                                 " is held by another process; what is written to it is not stored until that one "
                                 "lets go\n";
        EXPECT_EQ(said, note);
        EXPECT_TRUE(store.read_only());
        EXPECT_EQ(store.get("ns", "k"), "before");
        EXPECT_EQ(store.scan("ns").size(), 1u);
    }
    std::string value;
    ASSERT_TRUE(holder->Get(rocksdb::ReadOptions(), std::string("ns\x1fk"), &value).ok());
    EXPECT_EQ(value, "before");

    // A user that opened read-only while the directory was held writes again
    // at its next write once the holder has let go; a user opened later
    // shares that database.
    kv::Store early(path);
    EXPECT_TRUE(early.read_only());
    holder->Close();
    holder.reset();
    early.put("ns", "k", "after");
    EXPECT_FALSE(early.read_only());
    EXPECT_EQ(early.get("ns", "k"), "after");
    const std::size_t open = kv::open_database_count();
    kv::Store later(path);
    EXPECT_FALSE(later.read_only());
    EXPECT_EQ(kv::open_database_count(), open);
    later.put("ns", "late", "y");
    EXPECT_EQ(early.get("ns", "late"), "y");
}

TEST(KvStore, UnopenableDirectoryAnswersEmptyAndAcceptsWrites) {
    vt::TempDir dir;
    vt::write_text(dir / "file", "not a directory");
    kv::Store store((dir / "file" / "db").string());
    EXPECT_FALSE(store.is_open());
    store.put("ns", "k", "v");
    store.erase("ns", "k");
    store.erase_namespace("ns");
    EXPECT_FALSE(store.get("ns", "k"));
    EXPECT_TRUE(store.scan("ns").empty());
    EXPECT_TRUE(store.scan_prefix("ns", "k").empty());
}

// A damaged database (here its manifest overwritten) cannot be opened: its
// users answer empty as for any unopenable directory, the console hears of it
// once with RocksDB's reason, however many writes and Stores follow, and the
// files stay as they are for the user to repair or remove.
TEST(KvStore, ADamagedDatabaseIsSaidOnceAndLeftAsItIs) {
    vt::TempDir dir;
    const std::string path = (dir / "damaged.db").string();
    { kv::Store s(path); s.put("ns", "k", "kept"); }
    std::filesystem::path manifest;
    for (const auto& e : std::filesystem::directory_iterator(path)) {
        if (e.path().filename().string().rfind("MANIFEST-", 0) == 0) manifest = e.path();
    }
    ASSERT_FALSE(manifest.empty());
    vt::write_text(manifest, "garbage");
    std::vector<std::string> names_before;
    for (const auto& e : std::filesystem::directory_iterator(path)) names_before.push_back(e.path().filename());
    std::sort(names_before.begin(), names_before.end());

    ::testing::internal::CaptureStderr();
    {
        kv::Store first(path);
        kv::Store second(path);
        EXPECT_FALSE(first.is_open());
        EXPECT_FALSE(first.get("ns", "k"));
        first.put("ns", "k", "v");
        second.put("ns", "other", "v");
        second.erase("ns", "k");
        EXPECT_FALSE(second.writable());
    }
    const std::string said = ::testing::internal::GetCapturedStderr();
    const std::string head = "[vesko] kv: the store " + std::filesystem::weakly_canonical(path).string() +
                             " cannot be opened (Corruption: ";
    EXPECT_EQ(said.rfind(head, 0), 0u) << said;
    EXPECT_NE(said.find("); nothing is read from it and what is written to it is not stored\n"), std::string::npos)
        << said;
    EXPECT_EQ(said.find("[vesko]", 1), std::string::npos) << said;
    EXPECT_EQ(vt::read_text(manifest), "garbage");
    std::vector<std::string> names_after;
    for (const auto& e : std::filesystem::directory_iterator(path)) {
        if (e.path().filename().string().rfind("LOG", 0) != 0) names_after.push_back(e.path().filename());
    }
    std::erase_if(names_before, [](const std::string& n) { return n.rfind("LOG", 0) == 0; });
    std::sort(names_after.begin(), names_after.end());
    EXPECT_EQ(names_after, names_before);
}

TEST(KvStore, CommaAppendMergesInDatabaseAndDirectly) {
    const auto& op = *kv::comma_append_operator();
    EXPECT_STREQ(op.Name(), "zr.kv.CommaAppend");
    struct Row { const char* name; const char* existing; const char* operand; const char* expected; };
    const Row rows[] = {
        {"absent", nullptr, "x", "x"},
        {"present", "a", "x", "a,x"},
        {"empty existing", "", "x", "x"},
        {"empty operand", "a", "", "a,"},
    };
    for (const Row& r : rows) {
        std::string out = "junk";
        rocksdb::Slice existing(r.existing ? r.existing : "");
        EXPECT_TRUE(op.Merge("k", r.existing ? &existing : nullptr, r.operand, &out, nullptr)) << r.name;
        EXPECT_EQ(out, r.expected) << r.name;
    }

    // Merges written into a store's directory combine with this operator.
    vt::TempDir dir;
    const std::string path = (dir / "merge.db").string();
    {
        rocksdb::Options options;
        options.create_if_missing = true;
        options.merge_operator = kv::comma_append_operator();
        rocksdb::DB* raw = nullptr;
        ASSERT_TRUE(rocksdb::DB::Open(options, path, &raw).ok());
        std::unique_ptr<rocksdb::DB> db(raw);
        for (const char* operand : {"a", "", "x"}) db->Merge(rocksdb::WriteOptions(), std::string("ns\x1fm"), operand);
        db->Close();
    }
    kv::Store store(path);
    EXPECT_EQ(store.get("ns", "m"), "a,,x");
}

TEST(KvStore, DefaultPathFollowsTheEnvironment) {
    struct Row { const char* name; const char* home; const char* profile; const char* user_home; std::string expected; };
    const Row rows[] = {
        {"vesko home", "/v", "/p", "/h", "/v/store.rocksdb"},
        {"empty vesko home falls to the profile", "", "/p", "/h", "/p/.vesko/store.rocksdb"},
        {"no profile falls to HOME", nullptr, nullptr, "/h", "/h/.vesko/store.rocksdb"},
        {"nothing set is relative", nullptr, "", nullptr, ".vesko/store.rocksdb"},
    };
    for (const Row& r : rows) {
        vt::ScopedEnv a("VESKO_HOME", r.home), b("USERPROFILE", r.profile), c("HOME", r.user_home);
        EXPECT_EQ(kv::default_store_path(), r.expected) << r.name;
    }
}

// RocksDB's own tool reads the stored layout (namespace, 0x1F, key), and a
// value it writes reads back through the store.
TEST(KvStore, LdbReadsTheStoredLayoutAndCompressionIsZstd) {
    require_ldb();
    vt::TempDir dir;
    const std::string path = (dir / "ldb.db").string();
    {
        kv::Store store(path);
        store.put("ckpt:t1", "c-7", "{\"x\":1}");
        store.put("mem:n", "m1", "caf\xc3\xa9");
    }
    const auto scan = vt::run_command("ldb --db=" + vt::sh_quote(path) + " scan --hex 2>&1");
    ASSERT_EQ(scan.status, 0) << scan.out;
    EXPECT_NE(scan.out.find("0x" + hex(std::string("ckpt:t1\x1f" "c-7")) + " : 0x" + hex("{\"x\":1}")),
              std::string::npos) << scan.out;
    EXPECT_NE(scan.out.find("0x" + hex(std::string("mem:n\x1fm1")) + " : 0x" + hex("caf\xc3\xa9")),
              std::string::npos) << scan.out;

    const auto put = vt::run_command("ldb --db=" + vt::sh_quote(path) + " put --key_hex 0x" +
                                     hex(std::string("ns\x1f" "from-ldb")) + " written-by-ldb 2>&1");
    ASSERT_EQ(put.status, 0) << put.out;
    kv::Store store(path);
    EXPECT_EQ(store.get("ns", "from-ldb"), "written-by-ldb");

    // The options file RocksDB keeps names the chosen compression.
    bool zstd = false;
    for (const auto& e : std::filesystem::directory_iterator(path)) {
        if (e.path().filename().string().rfind("OPTIONS-", 0) == 0 &&
            vt::read_text(e.path()).find("compression=kZSTD") != std::string::npos) {
            zstd = true;
        }
    }
    EXPECT_TRUE(zstd);
}

}  // namespace

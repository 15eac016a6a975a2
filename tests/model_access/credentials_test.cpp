// The credential vault: put/get/remove/list, the size limit, refusal of a
// vault file that is not owner-only, concurrent writers, and the reference
// and fingerprint helpers.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "diagnostics/secure_file.hpp"
#include "model_access/credentials.hpp"
#include "platform/thread_start.hpp"
#include "profiles_test_support.hpp"
#include "temp_dir.hpp"

namespace cr = vesko::credentials;
namespace fsys = std::filesystem;
using vesko::testing::read_text;
using vesko::testing::ScopedEnv;
using vesko::testing::TempDir;
using vesko::testing::write_text;
using List = std::vector<std::string>;

namespace {

// Used only as an owner other than the test user; the chown to it fails without privileges, which
// fails that row.
constexpr uid_t kNobody = 65534;

// The store is made before the folder exists, so the first put has to create it.
class Vault : public ::testing::Test {
protected:
    TempDir dir;
    fsys::path folder = dir / "home" / "credentials";
    fsys::path file = folder / "credentials.json";
    std::shared_ptr<cr::Store> store = cr::vault_store_at(folder.string());

    List list(const std::string& prefix = "") {
        // out starts with a stale entry, so every expected list also shows that list replaces out
        // and does not append to it.
        List out{"stale"};
        cr::Status st = store->list(prefix, out);
        EXPECT_TRUE(st.ok) << st.error;
        return out;
    }
    std::uint32_t mode_of(const fsys::path& p) {
        // lstat reports a symbolic link itself; the mask keeps only the permission and special
        // bits.
        struct stat st {};
        EXPECT_EQ(::lstat(p.c_str(), &st), 0);
        return st.st_mode & 07777;
    }
};

TEST_F(Vault, PutGetRemove) {
    EXPECT_EQ(store->get("work/primary"), std::nullopt);
    EXPECT_TRUE(list().empty());
    // The explicit length 12 keeps the embedded zero byte and the rest of the non-ASCII text; the
    // secret must come back byte for byte.
    const std::string secret = std::string("sk-\0\xff\xfe ünï", 12) + "\n";
    cr::Status st = store->put("work/primary", secret);
    ASSERT_TRUE(st.ok) << st.error;
    EXPECT_EQ(st.error, "");
    EXPECT_EQ(store->get("work/primary"), secret);  // exactly the bytes
    EXPECT_EQ(store->get("Work/primary"), std::nullopt);  // references keep their case
    ASSERT_TRUE(store->put("work/primary", "replaced").ok);
    EXPECT_EQ(store->get("work/primary"), "replaced");
    ASSERT_TRUE(store->remove("work/primary").ok);
    EXPECT_EQ(store->get("work/primary"), std::nullopt);
    // Removing a reference that is not stored counts as success.
    EXPECT_TRUE(store->remove("work/primary").ok);  // removing a missing one succeeds
    EXPECT_TRUE(store->remove("never/written").ok);
}

TEST_F(Vault, FilesAreOwnerOnlyAndNamesStayInside) {
    // A reference with "../" does not become a path: it is only a key inside the one JSON file, so
    // no other file appears.
    ASSERT_TRUE(store->put("../../escape/primary", "s3cr3t-value").ok);
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(mode_of(file), 0600u);
    List names;
    for (const auto& e : fsys::recursive_directory_iterator(dir.path())) {
        names.push_back(fsys::relative(e.path(), dir.path()).string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (List{"home", "home/credentials", "home/credentials/credentials.json",
                           "home/credentials/credentials.json.lock"}));
    const std::string text = read_text(file);
    EXPECT_EQ(text.find("s3cr3t-value"), std::string::npos);  // stored as a base64 blob
    auto j = nlohmann::json::parse(text);
    // The key is the target name (kTargetRoot plus the reference) and the value is the secret in
    // Base64.
    EXPECT_EQ(j["credentials"]["Vesko/ModelProfile/../../escape/primary"], "czPovpF6APOctKUy");
    EXPECT_EQ(store->get("../../escape/primary"), "s3cr3t-value");
}

TEST_F(Vault, ExistingFolderIsNarrowed) {
    fsys::create_directories(folder);
    ::chmod(folder.c_str(), 0755);
    ASSERT_TRUE(store->put("a/primary", "x").ok);
    EXPECT_EQ(mode_of(folder), 0700u);
}

TEST_F(Vault, SizeLimitAndRequiredArguments) {
    ASSERT_TRUE(store->put("big/primary", "old").ok);
    // Exactly kMaxSecretBytes is accepted; one byte more is refused and the stored secret is left
    // as it was.
    const std::string limit(cr::kMaxSecretBytes, 'k');
    ASSERT_TRUE(store->put("big/primary", limit).ok);
    EXPECT_EQ(store->get("big/primary"), limit);
    cr::Status st = store->put("big/primary", limit + "k");
    EXPECT_FALSE(st.ok);
    EXPECT_EQ(st.error, "credential exceeds platform size limit");
    EXPECT_EQ(store->get("big/primary"), limit);  // the earlier secret stays
    EXPECT_EQ(store->put("x/primary", "").error, "credential reference and secret are required");
    EXPECT_EQ(store->put("", "secret").error, "credential reference and secret are required");
    EXPECT_EQ(store->get("x/primary"), std::nullopt);
}

TEST_F(Vault, ListByPrefix) {
    for (const char* ref : {"work/secondary", "work/primary", "home/primary", "workshop/primary"}) {
        ASSERT_TRUE(store->put(ref, "v").ok);
    }
    // Entries another program (or a hand edit) left in the file.
    auto j = nlohmann::json::parse(read_text(file));
    // Entries that must not be listed: the bare root with an empty reference, another root, and
    // the root in a different letter case.
    j["credentials"]["Vesko/ModelProfile/"] = "eA==";
    j["credentials"]["Other/App/work/x"] = "eA==";
    j["credentials"]["vesko/modelprofile/work/lower"] = "eA==";
    std::error_code ec;
    // write_owner_only keeps the file owner-only, so the vault still accepts it.
    ASSERT_TRUE(vesko::secure_file::write_owner_only(file, j.dump(), ec));

    EXPECT_EQ(list(), (List{"home/primary", "work/primary", "work/secondary", "workshop/primary"}));
    EXPECT_EQ(list("work/"), (List{"work/primary", "work/secondary"}));
    // A prefix is matched as text, not as a path part, so "work" also matches "workshop/primary".
    EXPECT_EQ(list("work"), (List{"work/primary", "work/secondary", "workshop/primary"}));
    EXPECT_EQ(list("none/"), List{});
    List out;
    cr::Status st = store->list("\xff", out);
    EXPECT_FALSE(st.ok);
    EXPECT_EQ(st.error, "credential prefix is not valid UTF-8");
    // A later write keeps the foreign entries it does not own.
    ASSERT_TRUE(store->remove("home/primary").ok);
    j = nlohmann::json::parse(read_text(file));
    EXPECT_TRUE(j["credentials"].contains("Other/App/work/x"));
}

// Refusal by verdict: every read sees no credentials, every write fails and
// leaves the file as it was.
TEST_F(Vault, FileThatIsNotOwnerOnlyIsRefused) {
    struct Row {
        const char* what;
        void (*spoil)(const fsys::path&);
    };
    const Row rows[] = {
        {"group readable", [](const fsys::path& f) { ::chmod(f.c_str(), 0640); }},
        {"other readable", [](const fsys::path& f) { ::chmod(f.c_str(), 0604); }},
        {"another owner", [](const fsys::path& f) { ASSERT_EQ(::chown(f.c_str(), kNobody, kNobody), 0); }},
        {"symbolic link", [](const fsys::path& f) {
             fsys::rename(f, f.string() + ".real");
             fsys::create_symlink(f.string() + ".real", f);
         }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        fsys::remove_all(folder);
        ASSERT_TRUE(store->put("work/primary", "the-secret").ok);
        r.spoil(file);
        const std::string before = read_text(file);
        EXPECT_EQ(store->get("work/primary"), std::nullopt);
        EXPECT_TRUE(list().empty());
        cr::Status st = store->put("work/secondary", "other");
        EXPECT_FALSE(st.ok);
        EXPECT_EQ(st.error, "credentials: vault file is not owner-only; not changed: " + file.string());
        EXPECT_FALSE(store->remove("work/primary").ok);
        EXPECT_EQ(read_text(file), before);
    }
}

// A file that does not parse reads as empty, and a put refuses to replace it.
TEST_F(Vault, MalformedFileIsNotOverwritten) {
    fsys::create_directories(folder);
    std::error_code ec;
    ASSERT_TRUE(vesko::secure_file::write_owner_only(file, "{\"credentials\": [", ec));
    EXPECT_EQ(store->get("a/primary"), std::nullopt);
    cr::Status st = store->put("a/primary", "x");
    EXPECT_EQ(st.error, "credentials: vault file is malformed; not changed: " + file.string());
    EXPECT_EQ(read_text(file), "{\"credentials\": [");
}

TEST_F(Vault, ConcurrentWritersKeepEveryEntry) {
    constexpr int kProcesses = 3;
    constexpr int kThreads = 4;
    constexpr int kEach = 12;
    // Each writer opens its own store on the same folder, writes 12 references and removes its
    // "/0", so only the file lock keeps writers from losing each other's entries.
    auto write_all = [this](const std::string& writer) {
        auto own = cr::vault_store_at(folder.string());
        for (int i = 0; i < kEach; ++i) {
            const std::string ref = writer + "/" + std::to_string(i);
            if (!own->put(ref, "secret-" + ref).ok) return false;
        }
        return own->remove(writer + "/0").ok;
    };
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        // start_child runs write_all in another process; its exit status is 0 only if every write
        // succeeded.
        children.push_back(vesko::testing::start_child([&, p] { return write_all("proc" + std::to_string(p)) ? 0 : 1; }));
    }
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.push_back(vesko::spawn_worker_thread("test.vault", [&, t] {
            if (!write_all("thread" + std::to_string(t))) ++failures;
        }));
    }
    for (auto& th : threads) th.join();
    // Waits up to 120 seconds for each child; a timeout or a non-zero status fails the test.
    for (pid_t pid : children) EXPECT_EQ(vesko::testing::wait_child(pid, std::chrono::seconds(120)), 0);
    EXPECT_EQ(failures.load(), 0);
    List all = list();
    // 3 processes plus 4 threads, each keeping 11 of its 12 references, give 77 entries.
    EXPECT_EQ(all.size(), static_cast<std::size_t>((kProcesses + kThreads) * (kEach - 1)));
    EXPECT_EQ(store->get("proc2/5"), "secret-proc2/5");
    EXPECT_EQ(store->get("thread3/11"), "secret-thread3/11");
    EXPECT_EQ(store->get("thread1/0"), std::nullopt);
}

TEST(NativeVault, ProcessWideStoreUnderTheHomeDirectory) {
    TempDir dir;
    ScopedEnv home("VESKO_HOME", dir.str().c_str());
    // native_store hands back the same store object each time, yet it reads VESKO_HOME again at
    // every call.
    EXPECT_EQ(cr::native_store().get(), cr::native_store().get());
    EXPECT_EQ(cr::vault_path(), (dir / "credentials" / "credentials.json").string());
    ASSERT_TRUE(cr::native_store()->put("n/primary", "v").ok);
    EXPECT_TRUE(fsys::exists(dir / "credentials" / "credentials.json"));
    EXPECT_EQ(cr::native_store()->get("n/primary"), "v");
    TempDir other;
    ScopedEnv moved("VESKO_HOME", other.str().c_str());  // looked up again at each call
    EXPECT_EQ(cr::native_store()->get("n/primary"), std::nullopt);
}

TEST(CredentialNames, ProfileSecretRef) {
    struct Row {
        std::string id, slot, expected;
    };
    // Letters, digits, "_" and "-" are kept and every other byte becomes "-": "my.profile 1" gives
    // "my-profile-1", and a two-byte character gives "--".
    const Row rows[] = {
        {"my.profile 1", "primary", "my-profile-1/primary"},
        {"\xc3\xa9", "primary", "--/primary"},  // one "-" per byte
        {"Work_2-x", "secondary", "Work_2-x/secondary"},
        {"a/b", "primary", "a-b/primary"},
        {"", "primary", "/primary"},
    };
    for (const Row& r : rows) EXPECT_EQ(cr::profile_secret_ref(r.id, r.slot), r.expected) << r.id;
    EXPECT_EQ(cr::target_name("work/primary"), "Vesko/ModelProfile/work/primary");
    // 19 is the length of the root "Vesko/ModelProfile/" shown in target_name's result.
    EXPECT_EQ(cr::kTargetRoot.size(), 19u);
}

TEST(CredentialNames, Fingerprint) {
    // FNV-1a 64 vectors: "" -> cbf29ce484222325, "a" -> af63dc4c8601ec8c; the low 48 bits.
    EXPECT_EQ(cr::secret_fingerprint(""), "9ce484222325");
    EXPECT_EQ(cr::secret_fingerprint("a"), "dc4c8601ec8c");
    EXPECT_EQ(cr::secret_fingerprint("sk-123"), cr::secret_fingerprint("sk-123"));
    EXPECT_NE(cr::secret_fingerprint("sk-123"), cr::secret_fingerprint("sk-124"));
    // Every fingerprint is 12 lowercase hex digits, the 48 low bits, whatever the input length.
    for (const char* s : {"", "a", "a much longer secret text"}) {
        const std::string f = cr::secret_fingerprint(s);
        EXPECT_EQ(f.size(), 12u);
        EXPECT_EQ(f.find_first_not_of("0123456789abcdef"), std::string::npos);
    }
}

TEST(CredentialNames, ErrorTexts) {
    EXPECT_EQ(cr::credential_error(13), "credential vault error 13");
    // The message form adds the system's description of the error number after a colon.
    EXPECT_EQ(cr::credential_error_with_message(13), "credential vault error 13: Permission denied");
}

}  // namespace

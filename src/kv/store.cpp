#include "kv/store.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <set>

#include <rocksdb/convenience.h>
#include <rocksdb/db.h>
#include <rocksdb/env.h>
#include <rocksdb/file_system.h>
#include <rocksdb/options.h>
#include <rocksdb/write_batch.h>

#include "base/path_text.hpp"
#include "diagnostics/trace.hpp"
#include "kv/comma_append_operator.hpp"
#include "kv/rocksdb_start.hpp"

namespace vesko::kv {

namespace fs = std::filesystem;

// One open RocksDB database; closed when the last Store holding it goes.
class Database {
public:
    Database(rocksdb::DB* db, bool read_only, std::string path, Durability durability)
        : db_(db), read_only_(read_only), path_(std::move(path)), durability_(durability) {}
    ~Database() {
        rocksdb::CancelAllBackgroundWork(db_, true);
        const rocksdb::Status st = db_->Close();
        if (!st.ok() && vesko::trace::enabled(4)) {
            vesko::trace::log(4, "kv.close.failed", "status=" + st.ToString());
        }
        delete db_;
    }
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    rocksdb::DB* db() const noexcept { return db_; }
    bool read_only() const noexcept { return read_only_; }
    // The directory as the registry knows it.
    const std::string& path() const noexcept { return path_; }
    Durability durability() const noexcept { return durability_; }

    // Says the first write this database drops on the console and in the
    // trace, once per database; later drops pass in silence.
    void note_dropped_write(const char* why, const std::string& detail = std::string()) {
        if (dropped_noted_.exchange(true)) return;
        if (read_only_) {
            std::fprintf(stderr,
                         "[vesko] kv: the store %s is held by another process; what is written to it is not "
                         "stored until that one lets go\n",
                         path_.c_str());
        } else {
            std::fprintf(stderr, "[vesko] kv: a write to the store %s failed (%s); it was not stored\n",
                         path_.c_str(), detail.c_str());
        }
        if (vesko::trace::enabled(3)) {
            vesko::trace::log(3, "kv.write.dropped",
                              std::string("reason=") + why + (detail.empty() ? "" : " status=" + detail));
        }
    }

    // Whether a read-write open of this read-only database's directory may be
    // tried now: the first time at once, then at most once a second, so a
    // busy writer does not pay for a failed open on every write.
    bool claim_reopen() {
        const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count();
        std::int64_t due = next_reopen_ns_.load();
        while (now >= due) {
            if (next_reopen_ns_.compare_exchange_weak(due, now + kReopenIntervalNs)) return true;
        }
        return false;
    }

private:
    static constexpr std::int64_t kReopenIntervalNs = 1'000'000'000;

    rocksdb::DB* db_;
    bool read_only_;
    std::string path_;
    Durability durability_;
    std::atomic<bool> dropped_noted_{false};
    std::atomic<std::int64_t> next_reopen_ns_{std::numeric_limits<std::int64_t>::min()};
};

namespace {

// RocksDB's own files with every sync skipped; what is written still goes to
// the operating system at once, as RocksDB flushes its buffers.
class UnsyncedWritableFile : public rocksdb::FSWritableFileOwnerWrapper {
public:
    using FSWritableFileOwnerWrapper::FSWritableFileOwnerWrapper;
    rocksdb::IOStatus Sync(const rocksdb::IOOptions&, rocksdb::IODebugContext*) override {
        return rocksdb::IOStatus::OK();
    }
    rocksdb::IOStatus Fsync(const rocksdb::IOOptions&, rocksdb::IODebugContext*) override {
        return rocksdb::IOStatus::OK();
    }
    rocksdb::IOStatus RangeSync(std::uint64_t, std::uint64_t, const rocksdb::IOOptions&,
                                rocksdb::IODebugContext*) override {
        return rocksdb::IOStatus::OK();
    }
};

class UnsyncedRandomRWFile : public rocksdb::FSRandomRWFileOwnerWrapper {
public:
    using FSRandomRWFileOwnerWrapper::FSRandomRWFileOwnerWrapper;
    rocksdb::IOStatus Sync(const rocksdb::IOOptions&, rocksdb::IODebugContext*) override {
        return rocksdb::IOStatus::OK();
    }
    rocksdb::IOStatus Fsync(const rocksdb::IOOptions&, rocksdb::IODebugContext*) override {
        return rocksdb::IOStatus::OK();
    }
};

class UnsyncedDirectory : public rocksdb::FSDirectoryWrapper {
public:
    using FSDirectoryWrapper::FSDirectoryWrapper;
    rocksdb::IOStatus Fsync(const rocksdb::IOOptions&, rocksdb::IODebugContext*) override {
        return rocksdb::IOStatus::OK();
    }
    rocksdb::IOStatus FsyncWithDirOptions(const rocksdb::IOOptions&, rocksdb::IODebugContext*,
                                          const rocksdb::DirFsyncOptions&) override {
        return rocksdb::IOStatus::OK();
    }
};

// The default file system with the files and directories it hands out unsynced.
class UnsyncedFileSystem : public rocksdb::FileSystemWrapper {
public:
    UnsyncedFileSystem() : FileSystemWrapper(rocksdb::FileSystem::Default()) {}
    const char* Name() const override { return "VeskoUnsyncedFileSystem"; }

    rocksdb::IOStatus NewWritableFile(const std::string& f, const rocksdb::FileOptions& o,
                                      std::unique_ptr<rocksdb::FSWritableFile>* r,
                                      rocksdb::IODebugContext* dbg) override {
        // No options file: RocksDB writes one at every open, all its options
        // as text, then reads it back and parses it to check it, which cost
        // a one-shot run of the agent engine about a tenth of its CPU time.
        // These stores are opened only by this program, with the options in
        // open_database(); a refused file only leaves a warning in the
        // database's LOG (fail_if_options_file_error stays off).
        if (options_file(f)) return rocksdb::IOStatus::NotSupported("vesko: no options file for an unsynced store");
        return unsynced(target()->NewWritableFile(f, o, r, dbg), r);
    }
    rocksdb::IOStatus ReopenWritableFile(const std::string& f, const rocksdb::FileOptions& o,
                                         std::unique_ptr<rocksdb::FSWritableFile>* r,
                                         rocksdb::IODebugContext* dbg) override {
        return unsynced(target()->ReopenWritableFile(f, o, r, dbg), r);
    }
    rocksdb::IOStatus ReuseWritableFile(const std::string& f, const std::string& old, const rocksdb::FileOptions& o,
                                        std::unique_ptr<rocksdb::FSWritableFile>* r,
                                        rocksdb::IODebugContext* dbg) override {
        return unsynced(target()->ReuseWritableFile(f, old, o, r, dbg), r);
    }
    rocksdb::IOStatus NewRandomRWFile(const std::string& f, const rocksdb::FileOptions& o,
                                      std::unique_ptr<rocksdb::FSRandomRWFile>* r,
                                      rocksdb::IODebugContext* dbg) override {
        rocksdb::IOStatus st = target()->NewRandomRWFile(f, o, r, dbg);
        if (st.ok() && *r) *r = std::make_unique<UnsyncedRandomRWFile>(std::move(*r));
        return st;
    }
    rocksdb::IOStatus NewDirectory(const std::string& name, const rocksdb::IOOptions& o,
                                   std::unique_ptr<rocksdb::FSDirectory>* r, rocksdb::IODebugContext* dbg) override {
        rocksdb::IOStatus st = target()->NewDirectory(name, o, r, dbg);
        if (st.ok() && *r) *r = std::make_unique<UnsyncedDirectory>(std::move(*r));
        return st;
    }

private:
    // RocksDB writes its options to a temporary OPTIONS-<number>.dbtmp and
    // renames it OPTIONS-<number>.
    static bool options_file(const std::string& f) {
        const std::size_t slash = f.find_last_of('/');
        return f.compare(slash == std::string::npos ? 0 : slash + 1, 8, "OPTIONS-") == 0;
    }
    static rocksdb::IOStatus unsynced(rocksdb::IOStatus st, std::unique_ptr<rocksdb::FSWritableFile>* r) {
        if (st.ok() && *r) *r = std::make_unique<UnsyncedWritableFile>(std::move(*r));
        return st;
    }
};

// The environment of unsynced databases: the default one (its threads and
// clock) over the unsynced file system. Leaked on purpose, like the registry:
// databases held in statics close after other statics are gone.
rocksdb::Env* unsynced_env() {
    static rocksdb::Env* env = rocksdb::NewCompositeEnv(std::make_shared<UnsyncedFileSystem>()).release();
    return env;
}

// The best compression this RocksDB build supports, chosen once.
rocksdb::CompressionType best_compression() {
    static const rocksdb::CompressionType chosen = [] {
        const std::vector<rocksdb::CompressionType> supported = rocksdb::GetSupportedCompressions();
        for (rocksdb::CompressionType want : {rocksdb::kZSTD, rocksdb::kLZ4Compression,
                                               rocksdb::kSnappyCompression, rocksdb::kZlibCompression}) {
            for (rocksdb::CompressionType have : supported) {
                if (have == want) return want;
            }
        }
        return rocksdb::kNoCompression;
    }();
    return chosen;
}

// A read-write open of `path`; when that fails and `read_only_allowed`, a
// read-only one. `failure` gets the read-write open's status when it fails.
std::shared_ptr<Database> open_database(const std::string& path, bool read_only_allowed, Durability durability,
                                        std::string& failure) {
    start_rocksdb();
    rocksdb::Env* env = durability == Durability::unsynced ? unsynced_env() : rocksdb::Env::Default();
    rocksdb::Options rw;
    rw.env = env;
    rw.create_if_missing = true;
    rw.merge_operator = comma_append_operator();
    rw.compression = best_compression();
    rw.bottommost_compression = best_compression();
    // No periodic statistics: they start a timer thread at every open, and
    // nothing here reads them.
    rw.stats_dump_period_sec = 0;
    rw.stats_persist_period_sec = 0;
    // The table files are opened on this thread: RocksDB would otherwise start
    // sixteen threads at every open to open them, and these stores hold few.
    rw.max_file_opening_threads = 1;
    // No space reserved ahead for the log (about 70 MB) and the manifest
    // (4 MB): a store that is never closed, as the checkpoint stores held
    // until the process ends, would keep it taken on the disk.
    rw.allow_fallocate = false;
    // RocksDB's own log in the directory says only what went wrong: at
    // info level every open writes some twenty kilobytes of option lists.
    rw.info_log_level = rocksdb::WARN_LEVEL;
    // An unsynced store writes no options file (UnsyncedFileSystem).
    rw.fail_if_options_file_error = false;
    rocksdb::DB* db = nullptr;
    const rocksdb::Status opened = rocksdb::DB::Open(rw, path, &db);
    if (opened.ok() && db != nullptr) return std::make_shared<Database>(db, false, path, durability);
    failure = opened.ToString();
    if (!read_only_allowed) return nullptr;

    rocksdb::Options ro;
    ro.env = env;
    ro.merge_operator = comma_append_operator();
    ro.max_file_opening_threads = 1;
    ro.info_log_level = rocksdb::WARN_LEVEL;
    db = nullptr;
    if (rocksdb::DB::OpenForReadOnly(ro, path, &db, false).ok() && db != nullptr) {
        if (vesko::trace::enabled(3)) vesko::trace::log(3, "kv.open.read_only", "path=" + path);
        return std::make_shared<Database>(db, true, path, durability);
    }
    return nullptr;
}

// The open databases of the process by canonical directory. Leaked on
// purpose: Stores held in statics close after other statics are gone.
struct Registry {
    std::mutex mutex;
    std::map<std::string, std::weak_ptr<Database>> open;
    std::set<std::string> unopened_noted;  // directories whose failed open was said
};

Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

std::string registry_key(const fs::path& p) {
    std::error_code ec;
    fs::path abs = fs::absolute(p, ec);
    if (ec) abs = p;
    fs::path canon = fs::weakly_canonical(abs, ec);
    if (ec || canon.empty()) canon = abs.lexically_normal();
    std::string key = vesko::path_utf8(canon);
    while (key.size() > 1 && key.back() == '/') key.pop_back();
    return key;
}

std::shared_ptr<Database> acquire(const std::string& path, Durability durability) {
    const fs::path native = vesko::utf8_path(path);
    std::error_code ec;
    if (native.has_parent_path()) fs::create_directories(native.parent_path(), ec);
    // The database holds conversations and checkpoints: a directory this
    // store creates is the owner's alone.
    if (fs::create_directory(native, ec)) fs::permissions(native, fs::perms::owner_all, ec);
    const std::string key = registry_key(native);
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    std::shared_ptr<Database> held;
    if (auto it = r.open.find(key); it != r.open.end()) held = it->second.lock();
    // A read-write database is shared as it is. A read-only one is shared
    // only while the directory is still held elsewhere: once a read-write
    // open succeeds, later users get that one (earlier users move to it at
    // their next write).
    if (held && !held->read_only()) return held;
    // Opened under the lock, so two first users cannot both open it.
    std::string failure;
    auto db = open_database(key, held == nullptr, durability, failure);
    if (!db) {
        // Neither open worked (a damaged database, a path that is no folder):
        // every read answers empty and every write is dropped, which the
        // console hears once per directory, with RocksDB's reason, so the
        // user learns why memory or trajectories are not kept.
        if (!held && r.unopened_noted.insert(key).second) {
            std::fprintf(stderr,
                         "[vesko] kv: the store %s cannot be opened (%s); nothing is read from it and what is "
                         "written to it is not stored\n",
                         key.c_str(), failure.c_str());
            if (vesko::trace::enabled(3)) vesko::trace::log(3, "kv.open.failed", "path=" + key + " status=" + failure);
        }
        return held;
    }
    r.open[key] = db;
    return db;
}

// The read-write database of the directory a read-only one was opened on:
// the one the process holds already, or a new open when `read_only` allows a
// try now. Null while the directory is still held elsewhere.
std::shared_ptr<Database> reopen_for_writing(Database& read_only) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    std::shared_ptr<Database> held;
    if (auto it = r.open.find(read_only.path()); it != r.open.end()) held = it->second.lock();
    if (held && !held->read_only()) return held;
    if (!read_only.claim_reopen()) return nullptr;
    std::string failure;
    auto db = open_database(read_only.path(), false, read_only.durability(), failure);
    if (db) {
        if (vesko::trace::enabled(3)) vesko::trace::log(3, "kv.open.read_write_again", "path=" + read_only.path());
        r.open[read_only.path()] = db;
    }
    return db;
}

// Lets a Store's database go under the registry's lock: the last user closes
// it there, so a new Store of the same directory cannot try to open it while
// it is still held.
void release(std::shared_ptr<Database> database) {
    if (!database) return;
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    database.reset();
}

bool valid_namespace(std::string_view ns) { return ns.find(kSeparator) == std::string_view::npos; }

std::string stored_key(std::string_view ns, std::string_view key) {
    std::string out;
    out.reserve(ns.size() + 1 + key.size());
    out.append(ns);
    out.push_back(kSeparator);
    out.append(key);
    return out;
}

rocksdb::Slice slice(std::string_view s) { return rocksdb::Slice(s.data(), s.size()); }

}  // namespace

Store::Store(std::string path, Durability durability) : path_(std::move(path)) {
    database_ = acquire(path_, durability);
}

Store::~Store() { release(std::move(database_)); }

std::shared_ptr<Database> Store::database() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return database_;
}

bool Store::read_only() const {
    const auto db = database();
    return db && db->read_only();
}

std::shared_ptr<Database> Store::database_for_writing() {
    std::shared_ptr<Database> db = database();
    if (!db || !db->read_only()) return db;
    std::shared_ptr<Database> fresh = reopen_for_writing(*db);
    if (!fresh) {
        db->note_dropped_write("read_only");
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (database_ == db) database_ = fresh;
    }
    release(std::move(db));
    return fresh;
}

bool Store::writable() { return database_for_writing() != nullptr; }

void Store::put(std::string_view ns, std::string_view key, std::string_view value) {
    if (!valid_namespace(ns)) return;
    const auto db = database_for_writing();
    if (!db) return;
    const rocksdb::Status st = db->db()->Put(rocksdb::WriteOptions(), stored_key(ns, key), slice(value));
    if (!st.ok()) db->note_dropped_write("put_failed", st.ToString());
}

std::optional<std::string> Store::get(std::string_view ns, std::string_view key) const {
    const auto db = database();
    if (!db || !valid_namespace(ns)) return std::nullopt;
    std::string value;
    if (!db->db()->Get(rocksdb::ReadOptions(), stored_key(ns, key), &value).ok()) return std::nullopt;
    return value;
}

void Store::erase(std::string_view ns, std::string_view key) {
    if (!valid_namespace(ns)) return;
    const auto db = database_for_writing();
    if (!db) return;
    const rocksdb::Status st = db->db()->Delete(rocksdb::WriteOptions(), stored_key(ns, key));
    if (!st.ok()) db->note_dropped_write("delete_failed", st.ToString());
}

void Store::erase_namespace(std::string_view ns) {
    if (!valid_namespace(ns)) return;
    const auto db = database_for_writing();
    if (!db) return;
    const std::string prefix = stored_key(ns, "");
    rocksdb::WriteBatch batch;
    {
        std::unique_ptr<rocksdb::Iterator> it(db->db()->NewIterator(rocksdb::ReadOptions()));
        for (it->Seek(prefix); it->Valid() && it->key().starts_with(prefix); it->Next()) batch.Delete(it->key());
    }
    if (batch.Count() == 0) return;
    const rocksdb::Status st = db->db()->Write(rocksdb::WriteOptions(), &batch);
    if (!st.ok()) db->note_dropped_write("delete_failed", st.ToString());
}

Entries Store::scan(std::string_view ns) const { return scan_prefix(ns, ""); }

Entries Store::scan_prefix(std::string_view ns, std::string_view key_prefix) const {
    Entries out;
    const auto db = database();
    if (!db || !valid_namespace(ns)) return out;
    const std::string prefix = stored_key(ns, key_prefix);
    const std::size_t drop = ns.size() + 1;
    std::unique_ptr<rocksdb::Iterator> it(db->db()->NewIterator(rocksdb::ReadOptions()));
    for (it->Seek(prefix); it->Valid() && it->key().starts_with(prefix); it->Next()) {
        const rocksdb::Slice k = it->key();
        out.emplace_back(std::string(k.data() + drop, k.size() - drop), it->value().ToString());
    }
    return out;
}

std::string default_store_path() {
    const auto env = [](const char* name) -> std::string {
        const char* v = std::getenv(name);
        return v != nullptr ? std::string(v) : std::string();
    };
    fs::path base;
    if (const std::string home = env("VESKO_HOME"); !home.empty()) {
        base = vesko::utf8_path(home);
    } else if (const std::string profile = env("USERPROFILE"); !profile.empty()) {
        base = vesko::utf8_path(profile) / ".vesko";
    } else if (const std::string user_home = env("HOME"); !user_home.empty()) {
        base = vesko::utf8_path(user_home) / ".vesko";
    } else {
        base = ".vesko";
    }
    return vesko::path_utf8(base / "store.rocksdb");
}

namespace {

std::mutex& process_store_mutex() {
    static std::mutex* mutex = new std::mutex;
    return *mutex;
}

std::shared_ptr<Store>& kept_process_store() {
    static std::shared_ptr<Store>* kept = new std::shared_ptr<Store>;  // outlives static destructors
    return *kept;
}

// At exit the process store lets its database go (the last user closes it,
// so its memory tables are flushed and the next start replays no log).
// Exit handlers registered later (the recorder's) run before this one.
void release_process_store() {
    std::shared_ptr<Store> last;
    {
        std::lock_guard<std::mutex> lock(process_store_mutex());
        last = std::move(kept_process_store());
    }
}

}  // namespace

std::shared_ptr<Store> process_store() {
    std::lock_guard<std::mutex> lock(process_store_mutex());
    std::shared_ptr<Store>& kept = kept_process_store();
    if (!kept) {
        auto store = std::make_shared<Store>(default_store_path());
        if (store->is_open()) {
            kept = std::move(store);
            static const bool registered = std::atexit(release_process_store) == 0;
            (void)registered;
        }
    }
    return kept;
}

std::size_t open_database_count() {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    std::size_t n = 0;
    for (const auto& [_, weak] : r.open) n += weak.expired() ? 0 : 1;
    return n;
}

}  // namespace vesko::kv

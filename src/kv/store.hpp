// The process's persistent key-value store: one RocksDB database in a
// directory, divided into namespaces.
//
// A stored key is the namespace, the byte 0x1F, then the key; keys sort
// bytewise, so one namespace is one contiguous, key-ordered run and "dag:a"
// never sees "dag:ab". A namespace must not hold 0x1F (such a namespace is
// refused: reads answer empty, writes do nothing); keys and values may hold
// any bytes.
//
// Every user opens its own Store on a path, but all Stores of one directory in
// one process share a single open database (the registry in store.cpp): a
// second RocksDB open of a directory the process already holds would fall back
// to read-only and drop every write. The database closes when its last Store
// goes. A directory the store creates is made owner-only (0700).
//
// The store never reports an error to its callers: when the directory cannot
// be opened every write does nothing and every read answers empty (the
// console hears of it once per directory, with RocksDB's reason); when only
// a read-only open succeeds (another process holds the directory), reads work
// and writes are dropped. A read-only Store tries a read-write open again at
// its next write, the first at once and then at most once a second for its
// directory, so a process that started while another held the store writes
// again once that one has let go. is_open() and read_only() tell which; the
// first write a database drops is said once on the console (standard error,
// "[vesko] kv: ...") and traced ("kv.write.dropped").
// One Store may be used from several threads at once.
//
// Every write reaches the operating system before put() or erase() returns,
// so the next process reads it even when this one is killed; writes are not
// flushed to the disk one by one. What a Store's Durability chooses is whether
// RocksDB syncs its own files (the log, the manifest, the tables) as it writes
// them, which is what keeps the database whole through a crash of the machine.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesko::kv {

class Database;  // one open RocksDB database, shared through the registry

using Entries = std::vector<std::pair<std::string, std::string>>;

enum class Durability {
    // RocksDB syncs its files as it writes them: the database survives a
    // crash of the machine whole, with the writes up to some recent point.
    synced,
    // RocksDB's syncs are skipped: opening a database costs no flushes to the
    // disk (about ten at every open otherwise), and a crash of the machine
    // may lose what the database holds. For stores whose loss costs little
    // beside what every open pays: an agent thread's checkpoints.
    unsynced,
};

class Store {
public:
    // The first Store that opens a directory in the process sets its
    // durability; later Stores of that directory share the open database.
    explicit Store(std::string path, Durability durability = Durability::synced);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    void put(std::string_view ns, std::string_view key, std::string_view value);
    std::optional<std::string> get(std::string_view ns, std::string_view key) const;
    void erase(std::string_view ns, std::string_view key);
    // Removes every key of the namespace in one atomic batch.
    void erase_namespace(std::string_view ns);
    // Every entry of the namespace in key order, keys without the namespace.
    Entries scan(std::string_view ns) const;
    // The entries whose key begins with `key_prefix` (keys keep the prefix).
    Entries scan_prefix(std::string_view ns, std::string_view key_prefix) const;

    bool is_open() const { return database() != nullptr; }
    bool read_only() const;
    // Whether a write now would be stored: a read-only Store first tries to
    // open read-write again, as a write does; when it stays read-only, that
    // counts as a dropped write.
    bool writable();
    const std::string& path() const noexcept { return path_; }

private:
    std::shared_ptr<Database> database() const;
    // The database a write goes to, or null (the drop already noted).
    std::shared_ptr<Database> database_for_writing();

    std::string path_;
    mutable std::mutex mutex_;  // guards database_, which a retried open replaces
    std::shared_ptr<Database> database_;
};

// The separator byte between namespace and key.
inline constexpr char kSeparator = '\x1f';

// VESKO_HOME/store.rocksdb when VESKO_HOME is set and not empty; else
// <profile>/.vesko/store.rocksdb with the profile from USERPROFILE, else HOME;
// else the relative .vesko/store.rocksdb.
std::string default_store_path();

// The process-wide store at default_store_path(), kept for the life of the
// process once it opened (read-only counts as opened); while it cannot be
// opened each call tries again and answers null.
std::shared_ptr<Store> process_store();

// How many databases the registry holds open right now (for tests).
std::size_t open_database_count();

}  // namespace vesko::kv

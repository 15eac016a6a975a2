// vesko::idempotency: a tool call with side effects runs at most once per
// idempotency key, within one process and across the processes that share a
// project's ledger files.
//
// A caller claims the key. The claim either makes it the owner, or returns the
// result an earlier owner recorded, or, when it cannot become owner in time,
// an error result. The owner runs the operation and then completes the key
// with its result (kept in memory and made durable on disk) or releases it so
// that somebody else may try. With an empty path the ledger is purely
// in-memory. No operation throws for anything found on disk: receipt lines and
// claim files that are not what this ledger writes are skipped.
//
// Files, all beside `path` (normally <project>/.vesko/idempotency/ops.jsonl):
//  - the receipts file `path`: one compact JSON line per completed key,
//    {"c":content,"e":is_error,"k":key,"s":"completed","t":ms}, appended;
//  - the claims folder `path` + ".claims", one claim file per owned key,
//    named by the key (keys that are not plain file names are named by
//    "~" and their SHA-256 instead): the creation time in milliseconds while
//    pending, {"c":...,"completed":true,"e":...,"t":ms} once completed.
// Durable order for one key: claim file (flushed, folder flushed) -> completed
// claim form (flushed) -> receipt line (flushed) -> claim file removed.
//
// Ownership across processes. An owner holds its claim file open with an
// exclusive flock for as long as it owns the key; the kernel drops that lock
// when the owner closes the file or dies. So:
//  - liveness is the lock, not the file's age: a claim whose lock can be
//    taken has no live owner and may be taken over at once, and a locked claim
//    is never taken over, however long the owner's tool runs;
//  - creation is exclusive (O_EXCL, mode 0600) and the creator owns the key
//    only if it then gets the lock;
//  - a takeover takes the lock of the abandoned file, checks that the claim
//    name still names the file it locked (it may have been removed and made
//    anew meanwhile) and that the file is still pending, then writes a fresh
//    creation time. Only one open file can hold the lock, so of many claimants
//    that find the same abandoned claim exactly one becomes owner.
//  - completion and release touch a claim file only while holding its lock,
//    so they never remove or overwrite a claim that another live owner holds.
// On a file system that cannot lock at all, the age rule stands in: a claim
// whose last write is older than the stale limit counts as abandoned.
//
// Receipts are appended under an exclusive lock of the receipts file, one
// write per line; a line is never glued to a final fragment without a line
// feed. Reading consumes complete lines only, so a line being appended by
// another process is read whole by a later claim; a receipts file that shrank
// or was replaced is read again from its start.
//
// All operations of one ledger are serialised by its mutex; claim waits on a
// condition variable (in-process owners) or polls every 25 ms (other
// processes), releasing the mutex while it waits.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "os/files.hpp"
#include "platform/tool_result.hpp"

namespace vesko::idempotency {

struct ClaimResult {
    bool claimed = false;  // the caller now owns the key
    // The recorded result, or an error result when the wait ran out; present
    // exactly when `claimed` is false.
    std::optional<query::ToolResult> replay;
};

class Ledger {
public:
    struct Entry {
        static constexpr std::int32_t pending = 0;    // an owner holds the key
        static constexpr std::int32_t completed = 1;  // `result` is the recorded result
        std::int32_t state = pending;
        query::ToolResult result;
    };

    // Creates the receipts folder and the claims folder (failures ignored)
    // and loads the receipts file. An empty path keeps everything in memory.
    explicit Ledger(std::string path = {});
    // Gives up the claims this ledger still owns (their files are removed).
    ~Ledger();
    Ledger(const Ledger&) = delete;
    Ledger& operator=(const Ledger&) = delete;

    // Waits at most the claim wait for a key that another owner holds. When
    // the claim file cannot be created for any reason but "exists" (the
    // claims folder is missing or read-only), returns at once with an error
    // result "idempotency: cannot create a claim file in <folder>: <reason>".
    ClaimResult claim(const std::string& key);
    // Records the result (with `halt`, in memory) and writes it to disk.
    // True when it reached the disk in at least one form, or without a path.
    bool complete(const std::string& key, query::ToolResult result);
    // Forgets the key and removes this ledger's claim file of it.
    void release(const std::string& key);

    const std::string& path() const noexcept { return path_; }
    // The claim file of `key` (empty without a path).
    std::string claim_file(const std::string& key) const;

    // The limits: 120000 ms and 30000 ms unless changed.
    void set_stale_claim_ms(std::int64_t ms);
    void set_claim_wait_ms(std::int64_t ms);

private:
    void refresh();
    std::optional<query::ToolResult> read_claim_record(const std::string& key) const;
    bool try_create_claim(const std::string& key, int& create_error);
    bool acquire_claim_file(const std::string& file, bool create, os::FileHandle& out,
                            bool& created, bool& locked, int* create_error = nullptr) const;
    bool mark_claim_completed(const std::string& key, const query::ToolResult& result);
    bool append_receipt(const std::string& key, const query::ToolResult& result);
    void remove_claim(const std::string& key);

    std::mutex mutex_;
    std::condition_variable changed_;
    std::unordered_map<std::string, Entry> entries_;
    // The claim files this ledger owns, held open and locked.
    std::unordered_map<std::string, os::FileHandle> held_claims_;
    std::string path_;
    std::string claims_dir_;
    std::int64_t stale_claim_ms_ = 120000;
    std::int64_t claim_wait_ms_ = 30000;
    std::uint64_t bytes_seen_ = 0;
    // Identity of the receipts file that bytes_seen_ counts (0: none yet).
    std::uint64_t receipts_device_ = 0;
    std::uint64_t receipts_inode_ = 0;
};

// SHA-256 of first, a zero byte, second, a zero byte and third, as 64
// lower-case hex digits. The dispatcher passes the project root, the tool
// name and the operation identity.
std::string make_key(std::string_view first, std::string_view second, std::string_view third);

// Writes `bytes` to `path` (appending, or replacing the content), creating the
// file with mode 0600 when missing, and flushes it to stable storage. False
// when the file cannot be opened (a symbolic link or a non-regular file is
// refused), a write fails, or the flush fails.
bool write_file_durable(const std::string& path, std::string_view bytes, bool append);

}  // namespace vesko::idempotency

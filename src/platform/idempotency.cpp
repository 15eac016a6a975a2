#include "platform/idempotency.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "diagnostics/trace.hpp"
#include "os/locks.hpp"
#include "base/crypto.hpp"
#include "base/text.hpp"

namespace vesko::idempotency {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kFileMode = 0600;
constexpr auto kCrossProcessPoll = std::chrono::milliseconds(25);
// How long an append waits for another appender's lock of the receipts file
// before it writes without it (one O_APPEND write still lands whole).
constexpr auto kReceiptLockWait = std::chrono::milliseconds(1000);
constexpr std::size_t kMaxPlainKeyName = 128;
using vesko::trace::kWarn;

const char kInProcessTimeout[] = "idempotency in-process wait exceeded deadline";
const char kCrossProcessTimeout[] = "idempotency claim wait exceeded deadline";

std::int64_t now_epoch_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

query::ToolResult error_result(std::string text) { return query::ToolResult{std::move(text), true, false}; }

void warn(const std::string& message) {
    if (trace::enabled(kWarn)) trace::log(kWarn, "idempotency", message);
}

// Keys made by make_key are hex digits; anything that is not a short plain
// name (path separators, dots, other bytes) is named by its digest so that a
// key can never reach outside the claims folder.
std::string claim_name(const std::string& key) {
    bool plain = !key.empty() && key.size() <= kMaxPlainKeyName &&
                 std::all_of(key.begin(), key.end(), [](char c) {
                     return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                            (c >= 'A' && c <= 'Z') || c == '_' || c == '-';
                 });
    return plain ? key : "~" + crypto::to_hex(crypto::sha256(key));
}

// "c" and "e" of a receipt line or completed claim file. Nothing when a
// member has a type other than the one this ledger writes.
std::optional<query::ToolResult> result_members(const nlohmann::json& record) {
    query::ToolResult result;
    if (auto c = record.find("c"); c != record.end()) {
        if (!c->is_string()) return std::nullopt;
        result.content = c->get<std::string>();
    }
    if (auto e = record.find("e"); e != record.end()) {
        if (!e->is_boolean()) return std::nullopt;
        result.is_error = e->get<bool>();
    }
    return result;
}

// The recorded result of a claim file in its completed form; nothing for a
// pending claim (a bare number) or anything else.
std::optional<query::ToolResult> completed_record(std::string_view bytes) {
    nlohmann::json record = text::parse_json_lenient(bytes);
    if (!record.is_object()) return std::nullopt;
    auto done = record.find("completed");
    if (done == record.end() || !done->is_boolean() || !done->get<bool>()) return std::nullopt;
    return result_members(record);
}

struct Receipt {
    std::string key;
    query::ToolResult result;
};

std::optional<Receipt> parse_receipt(std::string_view line) {
    nlohmann::json record = text::parse_json_lenient(line);
    if (!record.is_object()) return std::nullopt;
    auto k = record.find("k");
    if (k == record.end() || !k->is_string()) return std::nullopt;
    std::optional<query::ToolResult> result = result_members(record);
    if (!result) return std::nullopt;
    return Receipt{k->get<std::string>(), std::move(*result)};
}

bool same_file(const os::FileInfo& a, const os::FileInfo& b) {
    return a.device == b.device && a.inode == b.inode;
}

// True when `path` still names the file open as `fd`.
bool still_named(os::NativeHandle fd, const std::string& path) {
    os::FileInfo open_info;
    os::FileInfo named_info;
    return os::handle_info(fd, open_info) == 0 && os::file_info(path, false, named_info) == 0 &&
           same_file(open_info, named_info);
}

bool rewrite(os::NativeHandle fd, std::string_view bytes) {
    return os::truncate_file(fd, 0) == 0 && os::write_all_at(fd, 0, bytes) == 0 &&
           os::sync_file(fd) == 0;
}

// Waits a bounded time for the receipts file's lock; false when it stays busy
// or the file system cannot lock.
bool lock_receipts(os::NativeHandle fd) {
    const auto give_up = Clock::now() + kReceiptLockWait;
    for (;;) {
        int rc = os::try_lock_exclusive(fd);
        if (rc == 0) return true;
        if (rc != EWOULDBLOCK || Clock::now() >= give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace

std::string make_key(std::string_view first, std::string_view second, std::string_view third) {
    crypto::Sha256 hasher;
    const char zero = '\0';
    hasher.update(first);
    hasher.update(&zero, 1);
    hasher.update(second);
    hasher.update(&zero, 1);
    hasher.update(third);
    return crypto::to_hex(hasher.finish());
}

bool write_file_durable(const std::string& path, std::string_view bytes, bool append) {
    os::FileHandle file;
    if (os::open_for_writing(path, kFileMode, append, file) != 0) return false;
    if (os::write_all(file.fd(), bytes.data(), bytes.size()) != 0) return false;
    bool flushed = os::sync_file(file.fd()) == 0;
    return file.close() == 0 && flushed;
}

Ledger::Ledger(std::string path) : path_(std::move(path)) {
    if (path_.empty()) return;
    claims_dir_ = path_ + ".claims";
    std::error_code ec;
    std::filesystem::path parent = std::filesystem::path(path_).parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent, ec);
    std::filesystem::create_directory(claims_dir_, ec);
    std::lock_guard lock(mutex_);
    refresh();
}

Ledger::~Ledger() {
    std::lock_guard lock(mutex_);
    while (!held_claims_.empty()) remove_claim(held_claims_.begin()->first);
}

std::string Ledger::claim_file(const std::string& key) const {
    if (path_.empty()) return {};
    return claims_dir_ + "/" + claim_name(key);
}

void Ledger::set_stale_claim_ms(std::int64_t ms) {
    std::lock_guard lock(mutex_);
    stale_claim_ms_ = ms;
}

void Ledger::set_claim_wait_ms(std::int64_t ms) {
    std::lock_guard lock(mutex_);
    claim_wait_ms_ = ms;
}

ClaimResult Ledger::claim(const std::string& key) {
    std::unique_lock lock(mutex_);
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max<std::int64_t>(
                                             claim_wait_ms_, 1));
    for (;;) {
        if (!path_.empty()) refresh();
        auto [it, inserted] = entries_.try_emplace(key);
        if (!inserted && it->second.state == Entry::completed) return {false, it->second.result};
        if (!path_.empty()) {
            if (std::optional<query::ToolResult> record = read_claim_record(key)) {
                // Another process completed the key. An entry inserted just now
                // is taken out again: left pending, with no owner, it would make
                // later claimants of this process wait for nobody.
                if (inserted) entries_.erase(key);
                return {false, std::move(*record)};
            }
        }
        if (!inserted) {
            // Another owner in this process holds the key.
            bool settled = changed_.wait_until(lock, deadline, [&] {
                auto found = entries_.find(key);
                return found == entries_.end() || found->second.state == Entry::completed;
            });
            if (settled) continue;
            return {false, error_result(kInProcessTimeout)};
        }
        if (path_.empty()) return {true, std::nullopt};
        int create_error = 0;
        bool owned = try_create_claim(key, create_error);
        if (!owned && create_error != 0) {
            // The claims folder cannot take a claim file at all (".vesko" is
            // a file, the project is read-only, ...): waiting would only run
            // out the claim time for nothing.
            entries_.erase(key);
            warn("claim file cannot be created claim=" + claim_name(key) + " errno=" +
                 std::to_string(create_error));
            return {false, error_result("idempotency: cannot create a claim file in " + claims_dir_ +
                                        ": " + std::generic_category().message(create_error))};
        }
        if (owned) {
            // An owner elsewhere may have appended its receipt and removed its
            // claim after this claimant read both: the receipt is on disk before
            // that removal, so one more read after creating sees it.
            refresh();
            auto settled = entries_.find(key);
            if (settled == entries_.end() || settled->second.state != Entry::completed) {
                return {true, std::nullopt};
            }
            remove_claim(key);
            return {false, settled->second.result};
        }
        // Another process holds the key: poll until it settles or time runs out.
        entries_.erase(key);
        const auto now = Clock::now();
        if (now >= deadline) return {false, error_result(kCrossProcessTimeout)};
        changed_.wait_until(lock, std::min(now + kCrossProcessPoll, deadline));
    }
}

bool Ledger::complete(const std::string& key, query::ToolResult result) {
    std::unique_lock lock(mutex_);
    Entry& entry = entries_[key];
    entry.state = Entry::completed;
    entry.result = std::move(result);
    bool stored = true;
    if (!path_.empty()) {
        const query::ToolResult& recorded = entry.result;
        bool claim_written = mark_claim_completed(key, recorded);
        bool receipt_written = append_receipt(key, recorded);
        if (receipt_written) {
            remove_claim(key);
        } else if (claim_written) {
            // The completed claim file now tells others the result; it stays.
            held_claims_.erase(key);
        }
        // When neither write landed, the claim stays held (locked) for the life
        // of this ledger, so no other process runs the operation again while
        // this one is the only holder of the result.
        stored = claim_written || receipt_written;
        if (!stored) warn("result not stored claim=" + claim_name(key));
    }
    lock.unlock();
    changed_.notify_all();
    return stored;
}

void Ledger::release(const std::string& key) {
    std::unique_lock lock(mutex_);
    entries_.erase(key);
    if (!path_.empty()) remove_claim(key);
    lock.unlock();
    changed_.notify_all();
}

void Ledger::refresh() {
    os::FileInfo info;
    if (os::file_info(path_, false, info) != 0 || info.type != os::FileType::regular) return;
    bool replaced = receipts_inode_ != 0 &&
                    (info.inode != receipts_inode_ || info.device != receipts_device_);
    if (replaced || info.size < bytes_seen_) bytes_seen_ = 0;
    receipts_device_ = info.device;
    receipts_inode_ = info.inode;
    if (info.size == bytes_seen_) return;

    os::FileHandle file;
    if (os::open_regular_file(path_, false, file) != 0) return;
    std::string tail;
    if (os::read_from(file.fd(), bytes_seen_, tail) != 0) return;
    // Only complete lines: a line still being appended is read next time.
    std::size_t end = tail.rfind('\n');
    if (end == std::string::npos) return;

    std::string_view rest(tail.data(), end + 1);
    while (!rest.empty()) {
        std::size_t cut = rest.find('\n');
        std::string_view line = rest.substr(0, cut);
        rest.remove_prefix(cut + 1);
        if (line.empty()) continue;
        std::optional<Receipt> receipt = parse_receipt(line);
        if (!receipt) continue;
        Entry& entry = entries_[receipt->key];
        bool same = entry.state == Entry::completed &&
                    entry.result.content == receipt->result.content &&
                    entry.result.is_error == receipt->result.is_error;
        // This ledger's own line read back keeps the `halt` it recorded.
        if (same) continue;
        entry.state = Entry::completed;
        entry.result = std::move(receipt->result);
    }
    bytes_seen_ += end + 1;
}

std::optional<query::ToolResult> Ledger::read_claim_record(const std::string& key) const {
    os::FileHandle file;
    if (os::open_regular_file(claim_file(key), false, file) != 0) return std::nullopt;
    std::string bytes;
    if (os::read_from(file.fd(), 0, bytes) != 0) return std::nullopt;
    return completed_record(bytes);
}

// Opens the claim file and takes its lock. With `create`, a missing file is
// created exclusively (`created` tells). False when another live owner holds
// the lock, or the file cannot be opened or is not a regular file, or the
// name no longer names the file that was locked. `locked` is false only on a
// file system that cannot lock.
bool Ledger::acquire_claim_file(const std::string& file, bool create, os::FileHandle& out,
                                bool& created, bool& locked, int* create_error) const {
    os::FileHandle handle;
    created = false;
    int rc = ENOENT;
    if (create) {
        rc = os::create_exclusive(file, kFileMode, handle);
        if (rc == 0) {
            created = true;
        } else if (rc != EEXIST) {
            if (create_error != nullptr) *create_error = rc;
            return false;
        }
    }
    if (!created && os::open_regular_file(file, true, handle) != 0) return false;
    rc = os::try_lock_exclusive(handle.fd());
    if (rc == EWOULDBLOCK) return false;
    locked = rc == 0;
    // A claim removed and made anew between the open and the lock is another
    // claim: its lock was not the one taken.
    if (!still_named(handle.fd(), file)) return false;
    out = std::move(handle);
    return true;
}

bool Ledger::try_create_claim(const std::string& key, int& create_error) {
    const std::string file = claim_file(key);
    os::FileHandle handle;
    bool created = false;
    bool locked = false;
    if (!acquire_claim_file(file, true, handle, created, locked, &create_error)) return false;
    if (!created) {
        // An existing claim file whose lock was free: nobody owns it any more,
        // unless it records a completed result.
        if (!locked) {
            os::FileInfo info;
            if (os::handle_info(handle.fd(), info) != 0) return false;
            if (now_epoch_ms() - info.mtime_ns / 1000000 <= stale_claim_ms_) return false;
        }
        std::string bytes;
        if (os::read_from(handle.fd(), 0, bytes) != 0 || completed_record(bytes)) return false;
        os::set_mode(handle.fd(), kFileMode);
        warn("abandoned claim taken over claim=" + claim_name(key));
    }
    rewrite(handle.fd(), std::to_string(now_epoch_ms()));
    if (created) os::sync_directory(claims_dir_);
    held_claims_[key] = std::move(handle);
    return true;
}

bool Ledger::mark_claim_completed(const std::string& key, const query::ToolResult& result) {
    auto held = held_claims_.find(key);
    if (held == held_claims_.end()) {
        // Completed without a claim of this ledger: write the claim file only
        // when no live owner holds it.
        os::FileHandle handle;
        bool created = false;
        bool locked = false;
        if (!acquire_claim_file(claim_file(key), true, handle, created, locked)) return false;
        held = held_claims_.emplace(key, std::move(handle)).first;
    }
    nlohmann::json record = {{"c", result.content},
                             {"completed", true},
                             {"e", result.is_error},
                             {"t", now_epoch_ms()}};
    return rewrite(held->second.fd(), text::safe_json_dump(record));
}

bool Ledger::append_receipt(const std::string& key, const query::ToolResult& result) {
    nlohmann::json record = {{"c", result.content},
                             {"e", result.is_error},
                             {"k", key},
                             {"s", "completed"},
                             {"t", now_epoch_ms()}};
    std::string line = text::safe_json_dump(record) + "\n";

    os::FileHandle file;
    if (os::open_for_writing(path_, kFileMode, true, file) != 0) return false;
    bool locked = lock_receipts(file.fd());
    os::FileInfo before;
    if (os::handle_info(file.fd(), before) != 0) return false;
    if (before.size > 0) {
        std::string last;
        if (os::read_from(file.fd(), before.size - 1, last) == 0 && !last.empty() &&
            last.back() != '\n') {
            line.insert(line.begin(), '\n');
        }
    }
    if (os::write_all(file.fd(), line.data(), line.size()) != 0) return false;
    if (os::sync_file(file.fd()) != 0) return false;
    if (locked) os::unlock(file.fd());
    // Skip this ledger's own line on the next read, but only when nothing was
    // appended by others since that read: their lines must still be read.
    bool known = receipts_inode_ == 0 ||
                 (before.inode == receipts_inode_ && before.device == receipts_device_);
    if (known && before.size == bytes_seen_) {
        receipts_device_ = before.device;
        receipts_inode_ = before.inode;
        bytes_seen_ = before.size + line.size();
    }
    return true;
}

void Ledger::remove_claim(const std::string& key) {
    const std::string file = claim_file(key);
    os::FileHandle handle;
    auto held = held_claims_.find(key);
    if (held != held_claims_.end()) {
        handle = std::move(held->second);
        held_claims_.erase(held);
        if (!still_named(handle.fd(), file)) return;
    } else {
        bool created = false;
        bool locked = false;
        if (!acquire_claim_file(file, false, handle, created, locked)) return;
    }
    // Removed while the lock is held, then closed: a claimant that opened the
    // old file finds the name gone or naming a new file.
    os::remove_file(file);
}

}  // namespace vesko::idempotency

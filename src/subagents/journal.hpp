// The sub-agent journal: an append-only JSON Lines file
// (<root>/.vesko/journal/subagents.jsonl) in which every background sub-agent
// task is declared, so that task numbers and task names stay unique within a
// run across process restarts. Each line is one compact JSON object with all
// twelve record keys in ascending byte order, invalid UTF-8 written as U+FFFD;
// one write per line in append mode, so lines of one process never interleave.
//
// A Journal guards its fields with its own mutex; it calls nothing that takes
// another lock, so callers may hold theirs (the registry does).
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vesko::subagents {

enum class JournalRecordType : std::int32_t {
    run_created = 0,
    task_declared = 1,
    attempt_started = 2,
    attempt_ended = 3,
    run_completed = 4,
    note = 5,
};

std::string_view record_type_name(JournalRecordType type);
std::optional<JournalRecordType> parse_record_type(std::string_view text);

struct JournalRecord {
    JournalRecordType type = JournalRecordType::note;
    std::string run_id;
    std::string task_uid;
    std::int32_t local_task_id = 0;
    std::string task_name;
    std::string task_path;
    std::string attempt_uid;
    std::int32_t attempt_no = 0;
    std::string state;
    std::string detail;  // at most 4096 bytes once appended
    std::int64_t seq = 0;
    std::int64_t ts_ms = 0;

    nlohmann::json to_json() const;
    static std::optional<JournalRecord> from_json(const nlohmann::json& value);
};

struct TaskDescriptor {
    std::string task_uid;
    std::int32_t local_task_id = 0;
    std::string task_name;
    std::string task_path;
    std::string owner_scope;  // not journalled
    std::string agent_type;   // not journalled
};

class Journal {
public:
    Journal() = default;
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;
    Journal(Journal&& other) noexcept;
    // Takes both mutexes (lower address first); moves the records and path.
    Journal& operator=(Journal&& other) noexcept;

    // Reads the file; malformed lines are skipped. A missing file gives an
    // empty journal without a path.
    static Journal load(const std::string& path);
    // An empty journal writing to `path` (empty: memory only).
    static Journal at_path(const std::string& path);

    // Stamps seq (and ts_ms when 0), cuts the detail, writes one line (when
    // there is a path), keeps the record; returns its seq. File problems are
    // swallowed.
    std::int64_t append(JournalRecord record);
    std::int64_t declare_task(const std::string& run_id, const TaskDescriptor& task);
    std::vector<JournalRecord> snapshot() const;
    std::string path() const;

private:
    mutable std::mutex mutex_;
    std::vector<JournalRecord> records_;
    std::int64_t next_seq_ = 1;
    std::string path_;
};

// The first words of `text` (at most `max_words` words, `max_bytes` bytes,
// single spaces), or "Task" when none.
std::string summarize_words(std::string_view text, int max_words, std::size_t max_bytes);
// `base` (or "Task") made unique against `used` with " (2)", " (3)", ...
std::string unique_task_name(const std::string& base, const std::set<std::string>& used);
// `text` repaired to UTF-8 and cut to at most `max_bytes` at a character boundary.
std::string clip_utf8(std::string_view text, std::size_t max_bytes);

}  // namespace vesko::subagents

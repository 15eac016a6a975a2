/*
 * Keeps an in-memory list of sub-agent journal records and mirrors each appended record as one
 * JSON line in a file. load reads an existing file back, skipping lines that fail to parse or
 * convert, and sets the next sequence number one past the largest seq it saw. at_path starts empty
 * with a path. append stamps seq and time, clips the detail, writes the line and keeps the record,
 * all under the journal's own mutex. Record types map to and from text through a single name
 * table, and free helpers build short, unique task names from prompt text.
 */
#include "subagents/journal.hpp"

#include <chrono>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/path_text.hpp"
#include "base/text.hpp"
#include "os/files.hpp"

namespace vesko::subagents {

using json = nlohmann::json;

namespace {

// Indexed by the enum's numeric value, so its order must match JournalRecordType; record_type_name
// and parse_record_type both rely on that.
constexpr std::string_view kTypeNames[] = {"run_created",   "task_declared",  "attempt_started",
                                           "attempt_ended", "run_completed", "note"};

// Milliseconds since the epoch of the system clock, used only to fill a record's ts_ms when the
// caller left it at 0.
std::int64_t wall_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Appends `line` with one write(2) in append mode, so concurrent writers of
// the file never interleave within a line.
void append_line(const std::string& path, const std::string& line) {
    vesko::os::FileHandle file;
    // When the file cannot be opened this returns quietly, so the record is then kept in memory
    // only.
    if (vesko::os::open_for_append(path, 0644, file) != 0 || !file.is_open()) return;
    vesko::os::write_all(file.fd(), line.data(), line.size());
}

std::int64_t number_of(const json& v) {
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_number_float()) return static_cast<std::int64_t>(v.get<double>());
    if (v.is_number_unsigned()) return static_cast<std::int64_t>(v.get<std::uint64_t>());
    if (v.is_number_integer()) return v.get<std::int64_t>();
    throw std::invalid_argument("journal: not a number");
}

}  // namespace

std::string clip_utf8(std::string_view text, std::size_t max_bytes) {
    // Repairing first lets utf8_prefix cut a valid string at a character boundary rather than
    // inside a broken sequence.
    const std::string repaired = vesko::text::sanitize_utf8(text).text;
    return std::string(vesko::text::utf8_prefix(repaired, max_bytes));
}

std::string_view record_type_name(JournalRecordType type) {
    const auto i = static_cast<std::size_t>(type);
    // Values outside the table, such as a cast from 9, are named "note" instead of being read past
    // the end of the array.
    return i < std::size(kTypeNames) ? kTypeNames[i] : "note";
}

std::optional<JournalRecordType> parse_record_type(std::string_view text) {
    // Linear search over the name table; unknown text gives nullopt, which makes from_json reject
    // the whole record.
    for (std::size_t i = 0; i < std::size(kTypeNames); ++i) {
        if (kTypeNames[i] == text) return static_cast<JournalRecordType>(i);
    }
    return std::nullopt;
}

json JournalRecord::to_json() const {
    return json{{"type", std::string(record_type_name(type))},
                {"run_id", run_id},
                {"task_uid", task_uid},
                {"local_task_id", local_task_id},
                {"task_name", task_name},
                {"task_path", task_path},
                {"attempt_uid", attempt_uid},
                {"attempt_no", attempt_no},
                {"state", state},
                {"detail", detail},
                {"seq", seq},
                {"ts_ms", ts_ms}};
}

std::optional<JournalRecord> JournalRecord::from_json(const json& value) {
    if (!value.is_object()) return std::nullopt;
    const auto type_it = value.find("type");
    const std::string type_text = type_it != value.end() && type_it->is_string() ? type_it->get<std::string>() : "";
    // A missing "type" leaves type_text empty, which matches no name, so both a missing and a
    // non-string type end in rejection.
    if (type_it != value.end() && !type_it->is_string()) return std::nullopt;
    const auto type = parse_record_type(type_text);
    if (!type) return std::nullopt;
    JournalRecord r;
    r.type = *type;
    // Missing keys keep the field's default. A key of the wrong kind throws rather than returning
    // nullopt, so callers must catch this, as load does.
    auto text = [&](const char* key, std::string& field) {
        const auto it = value.find(key);
        if (it == value.end()) return;
        if (!it->is_string()) throw std::invalid_argument("journal: not a string");
        field = it->get<std::string>();
    };
    auto num64 = [&](const char* key, std::int64_t& field) {
        const auto it = value.find(key);
        if (it != value.end()) field = number_of(*it);
    };
    auto num32 = [&](const char* key, std::int32_t& field) {
        const auto it = value.find(key);
        if (it != value.end()) field = static_cast<std::int32_t>(number_of(*it));
    };
    num64("seq", r.seq);
    num64("ts_ms", r.ts_ms);
    text("run_id", r.run_id);
    text("task_uid", r.task_uid);
    num32("local_task_id", r.local_task_id);
    text("task_name", r.task_name);
    text("task_path", r.task_path);
    text("attempt_uid", r.attempt_uid);
    num32("attempt_no", r.attempt_no);
    text("state", r.state);
    text("detail", r.detail);
    return r;
}

Journal::Journal(Journal&& other) noexcept {
    std::lock_guard lock(other.mutex_);
    records_ = std::move(other.records_);
    next_seq_ = other.next_seq_;
    path_ = std::move(other.path_);
}

Journal& Journal::operator=(Journal&& other) noexcept {
    if (this == &other) return *this;
    // Locking in address order means two threads moving a pair of journals into each other take
    // the mutexes in the same order and cannot deadlock.
    std::mutex* first = this < &other ? &mutex_ : &other.mutex_;
    std::mutex* second = this < &other ? &other.mutex_ : &mutex_;
    std::scoped_lock lock_first(*first);
    std::scoped_lock lock_second(*second);
    records_ = std::move(other.records_);
    next_seq_ = other.next_seq_;
    path_ = std::move(other.path_);
    return *this;
}

Journal Journal::load(const std::string& path) {
    Journal j;
    std::ifstream in(vesko::utf8_path(path), std::ios::binary);
    if (!in) return j;
    std::string line;
    std::int64_t max_seq = 0;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        // Dropping a trailing CR makes files with CRLF line ends parse the same as LF files.
        if (line.back() == '\r') line.pop_back();
        // With exceptions disabled, bad JSON comes back as a discarded value instead of throwing.
        const json v = json::parse(line, nullptr, false);
        if (v.is_discarded()) continue;
        try {
            auto r = JournalRecord::from_json(v);
            if (!r) continue;
            max_seq = std::max(max_seq, r->seq);
            j.records_.push_back(std::move(*r));
        } catch (...) {
        }
    }
    // Records with seq 3, 7 and 5 give next_seq_ 8; an empty or fully malformed file gives 1.
    j.next_seq_ = max_seq + 1;
    j.path_ = path;
    return j;
}

Journal Journal::at_path(const std::string& path) {
    Journal j;
    j.path_ = path;
    return j;
}

std::int64_t Journal::append(JournalRecord record) {
    // Holding the lock across the file write keeps the lines of one process in seq order.
    std::lock_guard lock(mutex_);
    record.seq = next_seq_++;
    if (record.ts_ms == 0) record.ts_ms = wall_ms();
    // Clipping after stamping means the kept copy and the written line carry the same detail.
    record.detail = clip_utf8(record.detail, 4096);
    if (!path_.empty()) {
        try {
            // Exceptions from dumping or writing are swallowed; the record is still kept and its
            // seq is still used up.
            append_line(path_, vesko::text::safe_json_dump(record.to_json()) + "\n");
        } catch (...) {
        }
    }
    records_.push_back(record);
    return record.seq;
}

std::int64_t Journal::declare_task(const std::string& run_id, const TaskDescriptor& task) {
    JournalRecord r;
    r.type = JournalRecordType::task_declared;
    r.run_id = run_id;
    r.task_uid = task.task_uid;
    r.local_task_id = task.local_task_id;
    r.task_name = task.task_name;
    r.task_path = task.task_path;
    return append(std::move(r));
}

std::vector<JournalRecord> Journal::snapshot() const {
    std::lock_guard lock(mutex_);
    return records_;
}

std::string Journal::path() const {
    std::lock_guard lock(mutex_);
    return path_;
}

std::string summarize_words(std::string_view text, int max_words, std::size_t max_bytes) {
    if (max_words <= 0) max_words = 1;
    // Any byte at or below 0x20, or 0x7F, counts as a space. So "  fix\tthe  bug\n" with max_words
    // 2 gives "fix the".
    auto is_space = [](unsigned char c) { return c <= 0x20 || c == 0x7F; };
    std::string out;
    int words = 0;
    std::size_t i = 0;
    while (i < text.size() && words < max_words) {
        while (i < text.size() && is_space(static_cast<unsigned char>(text[i]))) ++i;
        if (i >= text.size()) break;
        if (!out.empty()) out += ' ';
        while (i < text.size() && !is_space(static_cast<unsigned char>(text[i]))) out += text[i++];
        ++words;
    }
    // A byte cut can end on the joining space, as in "ab cd" cut to 3 bytes giving "ab ", which
    // the next loop trims to "ab".
    out = clip_utf8(out, max_bytes);
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out.empty() ? "Task" : out;
}

std::string unique_task_name(const std::string& base_in, const std::set<std::string>& used) {
    const std::string base = base_in.empty() ? "Task" : base_in;
    if (used.count(base) == 0) return base;
    // With used {"Task", "Task (2)"}, an empty base becomes "Task" and the result is "Task (3)".
    for (std::uint64_t n = 2;; ++n) {
        std::string candidate = base + " (" + std::to_string(n) + ")";
        if (used.count(candidate) == 0) return candidate;
    }
}

}  // namespace vesko::subagents

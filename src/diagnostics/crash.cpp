#include "diagnostics/crash.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "diagnostics/crash_report.hpp"
#include "diagnostics/crash_time.hpp"
#include "diagnostics/trace.hpp"
#include "diagnostics/trace_context.hpp"
#include "os/crash.hpp"
#include "os/environment.hpp"
#include "os/thread.hpp"
#include "base/env_int.hpp"
#include "base/path_text.hpp"
#include "base/text.hpp"
#include "base/version.hpp"

namespace fs = std::filesystem;

namespace vesko::crash {
namespace {

constexpr std::size_t kDirCapacity = 4096;
constexpr std::size_t kPathCapacity = kDirCapacity + 128;
constexpr unsigned kMaxNameSuffix = 1000;
constexpr std::size_t kReasonChars = 40;
constexpr unsigned kWatchdogSeconds = 10;
constexpr unsigned kWaitForOwnerMs = 120000;
constexpr int kDefaultMaxFiles = 8;

// Text built in a fixed buffer, for the signal path. Appends that do not fit
// mark the text as overflowed instead of allocating.
template <std::size_t N>
class FixedText {
public:
    constexpr FixedText() = default;
    void clear() noexcept {
        size_ = 0;
        overflow_ = false;
        data_[0] = '\0';
    }
    FixedText& append(std::string_view s) noexcept {
        if (size_ + s.size() >= N) {
            overflow_ = true;
            return *this;
        }
        for (std::size_t i = 0; i < s.size(); ++i) data_[size_ + i] = s[i];
        size_ += s.size();
        data_[size_] = '\0';
        return *this;
    }
    FixedText& append_dec(std::uint64_t value) noexcept {
        char digits[24];
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        char ordered[24];
        for (int i = 0; i < n; ++i) ordered[i] = digits[n - 1 - i];
        return append(std::string_view(ordered, static_cast<std::size_t>(n)));
    }
    const char* c_str() const noexcept { return data_; }
    std::string_view view() const noexcept { return {data_, size_}; }
    bool overflow() const noexcept { return overflow_; }

private:
    char data_[N] = {};
    std::size_t size_ = 0;
    bool overflow_ = false;
};

struct DumpPaths {
    FixedText<kPathCapacity> stem;  // folder/agent-<pid>-<reason>-<time>[-<n>]
    FixedText<kPathCapacity> dump;  // stem + ".dmp"
    FixedText<kPathCapacity> note;  // stem + ".crash"
};

// State read by the mutex-holding callers.
struct State {
    std::mutex mutex;
    std::string dump_dir;  // empty until the first installation
    int dump_detail = 0;
};

// Never destroyed: a crash during static destruction still finds it.
State& state() {
    static State* s = new State;
    return *s;
}

// The same settings for the signal path: fixed buffers and atomics, all
// constant-initialised. The folder is double-buffered so that a new folder is
// published with one atomic store.
struct SignalSafeConfig {
    char dirs[2][kDirCapacity] = {};
    std::atomic<int> active{-1};  // index into dirs, -1 when no folder fits
    std::atomic<int> detail{0};
    std::atomic<long> utc_offset{0};
};
SignalSafeConfig g_safe;

std::atomic<bool> g_installed{false};
std::atomic<bool> g_crash_in_progress{false};
std::atomic<bool> g_crash_done{false};
std::atomic<bool> g_crash_watchdog_armed{false};
std::atomic<std::uint64_t> g_crash_owner{0};
std::atomic<bool> g_purecall_installed{false};
std::atomic<std::terminate_handler> g_previous_terminate{nullptr};

// Only the thread that wins the crash path uses these, so they need no stack.
DumpPaths g_crash_paths;

// Caller holds state().mutex.
void publish_dump_dir(const std::string& dir) noexcept {
    if (dir.empty() || dir.size() >= kDirCapacity) {
        g_safe.active.store(-1);
        return;
    }
    const int next = g_safe.active.load() == 0 ? 1 : 0;
    std::memcpy(g_safe.dirs[next], dir.data(), dir.size());
    g_safe.dirs[next][dir.size()] = '\0';
    g_safe.active.store(next, std::memory_order_release);
}

const char* safe_dump_dir() noexcept {
    const int i = g_safe.active.load(std::memory_order_acquire);
    return i < 0 ? nullptr : g_safe.dirs[i];
}

bool reason_char(unsigned char c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

// sanitize_reason into a fixed buffer; returns the length. Signal-safe.
std::size_t sanitize_reason_into(const char* reason, char (&out)[kReasonChars + 1]) noexcept {
    const char* in = reason != nullptr ? reason : "crash";
    std::size_t n = 0;
    for (const char* p = in; *p != '\0' && n < kReasonChars; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (reason_char(c)) {
            out[n++] = static_cast<char>(c);
        } else if (n == 0 || out[n - 1] != '-') {
            out[n++] = '-';
        }
    }
    if (n == 0) {
        std::memcpy(out, "crash", 5);
        n = 5;
    }
    out[n] = '\0';
    return n;
}

// folder + "/agent-<pid>-<reason>-<local time>" + ("-<n>" when n > 0), with
// this platform's separator.
bool build_stem(FixedText<kPathCapacity>& out, std::string_view dir, const char* reason,
                std::int64_t now_ms, unsigned n) noexcept {
    while (!dir.empty() && os::is_path_separator(dir.back())) dir.remove_suffix(1);
    char clean[kReasonChars + 1];
    const std::size_t clean_size = sanitize_reason_into(reason, clean);
    char stamp[16];
    format_file_stamp(civil_time(now_ms / 1000 + g_safe.utc_offset.load()), stamp);
    out.clear();
    out.append(dir).append(std::string_view(&os::kPathSeparator, 1)).append("agent-");
    out.append_dec(os::current_process_id()).append("-");
    out.append(std::string_view(clean, clean_size)).append("-").append(stamp);
    if (n > 0) out.append("-").append_dec(n);
    return !out.overflow();
}

// A JSON string of `text` cut to `limit` bytes; bytes of 0x80 and above are kept
// only when the text is valid UTF-8, so the header stays valid JSON. Signal-safe.
void put_json_string(os::SafeWriter& w, std::string_view text, std::size_t limit) noexcept {
    text = text.substr(0, text::utf8_prefix_length(text, limit));
    const bool valid = text::is_valid_utf8(text);
    w.put_char('"');
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': w.put("\\\""); break;
            case '\\': w.put("\\\\"); break;
            case '\n': w.put("\\n"); break;
            case '\r': w.put("\\r"); break;
            case '\t': w.put("\\t"); break;
            default:
                if (c < 0x20) {
                    static constexpr char kHex[] = "0123456789abcdef";
                    w.put("\\u00").put_char(kHex[c >> 4]).put_char(kHex[c & 0xF]);
                } else if (c >= 0x80 && !valid) {
                    w.put_char('?');
                } else {
                    w.put_char(static_cast<char>(c));
                }
        }
    }
    w.put_char('"');
}

// Text on one line of the crash note: control bytes become spaces. Signal-safe.
void put_note_text(os::SafeWriter& w, std::string_view text, std::size_t limit) noexcept {
    text = text.substr(0, text::utf8_prefix_length(text, limit));
    for (char ch : text) w.put_char(static_cast<unsigned char>(ch) < 0x20 ? ' ' : ch);
}

bool write_dump_body(os::NativeHandle fd, const os::CrashContext* context, const char* reason,
                     std::int64_t now_ms) noexcept {
    os::SafeWriter w(fd);
    char iso[21];
    format_iso_utc(civil_time(now_ms / 1000), iso);
    const int signal = context != nullptr ? context->signal : 0;
    const char* signal_name = context != nullptr ? os::fault_name(*context) : nullptr;

    // One JSON line, keys in ascending order.
    w.put("{\"dump_detail\":\"").put(g_safe.detail.load() == 1 ? "full" : "triage").put("\"");
    w.put(",\"exception_code\":\"").put_hex(context != nullptr ? context->exception_code : 0, 8);
    w.put("\",\"fault_address\":\"").put_hex(context != nullptr ? context->fault_address : 0, 16);
    w.put("\",\"format\":\"vesko-dump-1\"");
    w.put(",\"instruction_pointer\":\"")
        .put_hex(context != nullptr ? context->instruction_pointer : 0, 16)
        .put("\"");
    w.put(",\"pid\":").put_dec(os::current_process_id());
    w.put(",\"reason\":");
    put_json_string(w, reason != nullptr ? reason : "unknown", 256);
    w.put(",\"si_code\":").put_signed(context != nullptr ? context->code : 0);
    w.put(",\"signal\":").put_dec(static_cast<std::uint64_t>(signal < 0 ? 0 : signal));
    w.put(",\"signal_name\":");
    put_json_string(w, signal_name != nullptr ? signal_name : (signal != 0 ? "signal" : ""), 64);
    w.put(",\"thread_name\":");
    put_json_string(w, os::current_thread_name(), 256);
    w.put(",\"tid\":").put_dec(os::current_thread_id());
    w.put(",\"timestamp\":\"").put(iso).put("\"");
    w.put(",\"version\":");
    put_json_string(w, version::full(), 256);
    w.put("}\n");

    w.put("[backtrace]\n");
    w.flush();
    if (!os::write_backtrace(fd)) w.put("unavailable\n");

    w.put("[registers]\n");
    if (context == nullptr || context->register_count == 0) w.put("unavailable\n");
    if (context != nullptr) {
        for (int i = 0; i < context->register_count; ++i) {
            w.put(context->registers[i].name)
                .put_char(' ')
                .put_hex(context->registers[i].value, 16);
            w.put_char('\n');
        }
    }

    w.put("[modules]\n");
    w.flush();
    if (!os::write_module_list(fd)) w.put("unavailable\n");
    w.put("[end]\n");
    return w.flush();
}

// Creates the dump under a name not yet taken and writes it: the system's
// own dump where it has one (a minidump), else this system's format.
// Signal-safe.
bool write_dump_file(const os::CrashContext* context, const char* reason,
                     DumpPaths& paths) noexcept {
    const char* dir = safe_dump_dir();
    if (dir == nullptr) return false;
    const std::int64_t now_ms = os::realtime_ms();
    os::make_directories(dir);
    os::NativeHandle fd = os::invalid_handle();
    bool created = false;
    for (unsigned n = 0; n < kMaxNameSuffix && !created; ++n) {
        if (!build_stem(paths.stem, dir, reason, now_ms, n)) return false;
        paths.dump.clear();
        paths.dump.append(paths.stem.view()).append(".dmp");
        if (paths.dump.overflow()) return false;
        const os::CreateStatus status = os::create_file(paths.dump.c_str(), true, fd);
        if (status == os::CreateStatus::failed) return false;
        created = status == os::CreateStatus::created;
    }
    if (!created) return false;
    bool ok = os::write_system_dump(fd, context, g_safe.detail.load() == 1) ||
              write_dump_body(fd, context, reason, now_ms);
    if (!os::close_file(fd)) ok = false;
    if (!ok) os::remove_file(paths.dump.c_str());
    return ok;
}

void put_note_id(os::SafeWriter& w, const char* key, const std::string& value) noexcept {
    if (value.empty()) return;
    w.put(key).put(": ");
    put_note_text(w, value, 256);
    w.put_char('\n');
}

// The plain-text note beside a crash dump. Signal-safe.
void write_crash_note(DumpPaths& paths, const char* reason, const std::string& detail,
                      const os::CrashContext* context) noexcept {
    paths.note.clear();
    paths.note.append(paths.stem.view()).append(".crash");
    if (paths.note.overflow()) return;
    os::NativeHandle fd = os::invalid_handle();
    if (os::create_file(paths.note.c_str(), false, fd) != os::CreateStatus::created) return;
    bool ok = true;
    {
        os::SafeWriter w(fd);
        char iso[21];
        format_iso_utc(civil_time(os::realtime_ms() / 1000), iso);
        w.put("reason: ");
        put_note_text(w, reason != nullptr ? reason : "unknown", 256);
        w.put("\ndetail: ");
        put_note_text(w, detail, 1024);
        w.put("\ntime: ").put(iso);
        w.put("\npid: ").put_dec(os::current_process_id());
        w.put("\ntid: ").put_dec(os::current_thread_id());
        w.put("\nthread: ");
        put_note_text(w, os::current_thread_name(), 256);
        if (context != nullptr && os::records_exception(*context)) {
            const char* name = os::fault_name(*context);
            w.put("\nexception: ").put_hex(context->exception_code, 8).put_char(' ');
            w.put(name != nullptr ? name : "exception");
            w.put(" code ")
                .put_signed(context->code)
                .put(" address ")
                .put_hex(context->fault_address, 16);
        } else if (context != nullptr && context->signal != 0) {
            const char* name = os::fatal_signal_name(context->signal);
            w.put("\nsignal: ").put_dec(static_cast<std::uint64_t>(context->signal)).put_char(' ');
            w.put(name != nullptr ? name : "signal");
            w.put(" code ")
                .put_signed(context->code)
                .put(" address ")
                .put_hex(context->fault_address, 16);
        }
        w.put("\ndump: ").put(paths.dump.view());
        w.put("\nreport: ").put(paths.dump.view()).put(".json\n");
        const trace::TraceContext& ids = trace::current_context();
        put_note_id(w, "session_id", ids.session_id);
        put_note_id(w, "run_id", ids.run_id);
        put_note_id(w, "parent_run_id", ids.parent_run_id);
        put_note_id(w, "trace_id", ids.trace_id);
        put_note_id(w, "span_id", ids.span_id);
        put_note_id(w, "traj_id", ids.traj_id);
        put_note_id(w, "tool_use_id", ids.tool_use_id);
        put_note_id(w, "agent_id", ids.agent_id);
        put_note_id(w, "mcp_server", ids.mcp_server);
        put_note_id(w, "dag_node_id", ids.dag_node_id);
        ok = w.flush();
    }
    if (!os::close_file(fd)) ok = false;
    if (!ok) os::remove_file(paths.note.c_str());
}

// A thread that fails while another owns the crash path waits for the owner
// to finish, so the process does not end before the evidence is out. The
// owner writes the dump and its note first, with no watchdog: for a large
// process or on a busy machine that takes a while (tens of seconds under
// Wine beside a build), so the wait for it is bounded only generously, in
// case it hangs. Once the owner has armed its watchdog, the process ends
// within the watchdog's limit whatever the owner does, and the waiter waits
// for that rather than ending the process in the middle of the owner's work.
void wait_for_crash_owner() noexcept {
    for (unsigned waited = 0; !g_crash_done.load(); waited += 10) {
        if (waited >= kWaitForOwnerMs && !g_crash_watchdog_armed.load()) return;
        os::sleep_ms(10);
    }
}

// Touches the thread-local records the signal path reads, so that their
// first-use initialisation (which allocates) never happens inside a handler.
void prepare_thread_for_crash() noexcept {
    (void)trace::current_context();
    (void)os::current_thread_name();
}

int dump_file_limit() noexcept {
    const char* text = std::getenv("VESKO_DUMP_MAX_FILES");
    if (text == nullptr) return kDefaultMaxFiles;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end == text || value < 1 || value > 10000) return kDefaultMaxFiles;
    return static_cast<int>(value);
}

// The C runtime's hooks take plain functions.
void pure_call_entry() {
    on_pure_call();
}

void invalid_parameter_entry() {
    on_invalid_parameter();
}

bool all_digits(std::string_view s) noexcept {
    if (s.empty()) return false;
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "<reason>-YYYYmmdd-HHMMSS" with a reason of 1 to 40 file-name characters.
bool reason_and_stamp(std::string_view s) noexcept {
    if (s.size() < 17) return false;
    const std::string_view stamp = s.substr(s.size() - 15);
    const std::string_view reason = s.substr(0, s.size() - 16);
    if (s[s.size() - 16] != '-' || stamp[8] != '-') return false;
    if (!all_digits(stamp.substr(0, 8)) || !all_digits(stamp.substr(9))) return false;
    if (reason.empty() || reason.size() > kReasonChars) return false;
    return std::all_of(reason.begin(), reason.end(),
                       [](char c) { return reason_char(static_cast<unsigned char>(c)); });
}

}  // namespace

// ---- names and folders ----

std::string sanitize_reason(const char* reason) {
    char clean[kReasonChars + 1];
    const std::size_t n = sanitize_reason_into(reason, clean);
    return std::string(clean, n);
}

bool is_own_artifact_name(std::string_view name) noexcept {
    std::string_view stem;
    if (name.size() > 4 && name.substr(name.size() - 4) == ".dmp") {
        stem = name.substr(0, name.size() - 4);
    } else if (name.size() > 6 && name.substr(name.size() - 6) == ".crash") {
        stem = name.substr(0, name.size() - 6);
    } else {
        return false;
    }
    if (stem.substr(0, 6) != "agent-") return false;
    stem.remove_prefix(6);
    const std::size_t dash = stem.find('-');
    if (dash == std::string_view::npos || !all_digits(stem.substr(0, dash))) return false;
    const std::string_view rest = stem.substr(dash + 1);
    if (reason_and_stamp(rest)) return true;
    const std::size_t last = rest.rfind('-');
    if (last == std::string_view::npos) return false;
    const std::string_view suffix = rest.substr(last + 1);
    return all_digits(suffix) && suffix.size() <= 6 && reason_and_stamp(rest.substr(0, last));
}

std::string resolve_dump_dir() {
    std::string value;
    auto non_empty = [&value](const char* name) {
        return os::get_env(name, value) && !value.empty();
    };
    if (non_empty("VESKO_DUMP_DIR")) return value;
    if (non_empty("VESKO_TRACE_LOG")) {
        const fs::path log_path = utf8_path(value);
        if (log_path.has_parent_path()) return path_utf8(log_path.parent_path());
    }
    if (non_empty("VESKO_HOME")) return path_utf8(utf8_path(value) / "trace");
    if (non_empty("USERPROFILE")) return path_utf8(utf8_path(value) / ".vesko" / "trace");
    if (non_empty("HOME")) return path_utf8(utf8_path(value) / ".vesko" / "trace");
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    return path_utf8((ec ? fs::path(".") : cwd) / ".vesko" / "trace");
}

std::string current_dump_dir() {
    {
        std::lock_guard lock(state().mutex);
        if (!state().dump_dir.empty()) return state().dump_dir;
    }
    return resolve_dump_dir();
}

int current_dump_detail() noexcept {
    try {
        std::lock_guard lock(state().mutex);
        return state().dump_detail;
    } catch (...) {
        return g_safe.detail.load();
    }
}

bool handlers_installed() noexcept {
    return g_installed.load();
}

fs::path make_artifact_path(const char* reason, const char* extension) {
    const std::string dir = current_dump_dir();
    os::make_directories(dir.c_str());
    auto stem = std::make_unique<FixedText<kPathCapacity>>();
    build_stem(*stem, "", reason, os::realtime_ms(), 0);
    // build_stem gives "/agent-..." for an empty folder; keep the file name.
    std::string name(stem->view().substr(1));
    name += extension != nullptr ? extension : "";
    return utf8_path(dir) / name;
}

std::string format_correlation_context() {
    const trace::TraceContext& c = trace::current_context();
    std::string out;
    auto add = [&out](const char* key, const std::string& value) {
        if (value.empty()) return;
        out += ' ';
        out += key;
        out += '=';
        out += value;
    };
    add("trace", c.trace_id);
    add("run", c.run_id);
    add("span", c.span_id);
    add("tool", c.tool_use_id);
    add("agent", c.agent_id);
    add("mcp", c.mcp_server);
    return out;
}

// ---- rotation ----

void rotate_dump_files(const std::string& dir) noexcept {
    try {
        const int limit = dump_file_limit();
        struct Group {
            fs::file_time_type newest = fs::file_time_type::min();
            bool has_dump = false;
            bool has_note = false;
        };
        std::vector<std::pair<std::string, Group>> groups;  // stem path -> members
        std::error_code ec;
        fs::directory_iterator it(utf8_path(dir), ec);
        if (ec) return;
        for (const fs::directory_iterator end; it != end;) {
            const fs::path path = it->path();
            const std::string name = path_utf8(path.filename());
            if (is_own_artifact_name(name)) {
                std::error_code entry_ec;
                if (fs::is_regular_file(path, entry_ec)) {  // follows links
                    const bool is_dump =
                        name.size() > 4 && name.compare(name.size() - 4, 4, ".dmp") == 0;
                    std::string stem = path_utf8(path);
                    stem.resize(stem.size() - (is_dump ? 4 : 6));
                    auto found = std::find_if(groups.begin(), groups.end(),
                                              [&stem](const auto& g) { return g.first == stem; });
                    if (found == groups.end()) {
                        groups.emplace_back(std::move(stem), Group{});
                        found = groups.end() - 1;
                    }
                    fs::file_time_type time = fs::last_write_time(path, entry_ec);
                    if (entry_ec) time = fs::file_time_type::min();
                    found->second.newest = std::max(found->second.newest, time);
                    (is_dump ? found->second.has_dump : found->second.has_note) = true;
                }
            }
            it.increment(ec);
            if (ec) break;  // what was listed so far is still rotated
        }
        if (groups.size() <= static_cast<std::size_t>(limit)) return;
        std::sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) {
            if (a.second.newest != b.second.newest) return a.second.newest > b.second.newest;
            return a.first > b.first;
        });
        auto remove_file_only = [](const std::string& path) {
            std::error_code remove_ec;
            const fs::path file = utf8_path(path);
            const fs::file_status status = fs::symlink_status(file, remove_ec);
            if (remove_ec || fs::is_directory(status)) return;
            fs::remove(file, remove_ec);
        };
        for (std::size_t i = static_cast<std::size_t>(limit); i < groups.size(); ++i) {
            const std::string& stem = groups[i].first;
            for (const char* ext : {".dmp", ".crash"}) {
                const bool present =
                    ext[1] == 'd' ? groups[i].second.has_dump : groups[i].second.has_note;
                if (!present) continue;
                remove_file_only(stem + ext + ".json");
                remove_file_only(stem + ext + ".json.tmp");
                remove_file_only(stem + ext);
            }
        }
    } catch (...) {
        // Rotation is housekeeping: it never fails the dump that triggered it.
    }
}

// ---- capture and description ----

os::CrashContext* capture_current_context() noexcept {
    thread_local os::CrashContext capture;
    os::capture_context(capture);
    return &capture;
}

std::string describe_current_exception() noexcept {
    try {
        std::exception_ptr current = std::current_exception();
        if (!current) return "non-C++ / no active exception";
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& e) {
            return std::string("std::exception: ") + e.what();
        } catch (const char* text) {
            return std::string("char*: ") + (text != nullptr ? text : "");
        } catch (...) {
            return "unknown C++ exception (not derived from std::exception)";
        }
    } catch (...) {
        return {};
    }
}

// ---- dumps ----

std::string write_minidump(const os::CrashContext* context, const char* reason) noexcept {
    if (!g_installed.load()) return {};
    try {
        g_safe.utc_offset.store(os::local_utc_offset_seconds());
        auto paths = std::make_unique<DumpPaths>();
        if (!write_dump_file(context, reason, *paths)) return {};
        std::string path(paths->dump.view());
        rotate_dump_files(path_utf8(utf8_path(path).parent_path()));
        return path;
    } catch (...) {
        return {};
    }
}

std::string handle_crash(const char* reason, const std::string& detail,
                         const os::CrashContext* context) noexcept {
    const std::uint64_t me = os::current_thread_id();
    bool expected = false;
    if (!g_crash_in_progress.compare_exchange_strong(expected, true)) {
        if (g_crash_owner.load() != me) wait_for_crash_owner();
        return {};
    }
    g_crash_owner.store(me);

    // Evidence first, with signal-safe calls only.
    const bool written = write_dump_file(context, reason, g_crash_paths);
    if (written) write_crash_note(g_crash_paths, reason, detail, context);

    // From here on the code may allocate and lock; should it hang (a lock held
    // by the failed code), the watchdog ends the process as the failure would.
    if (os::arm_crash_watchdog(context, kWatchdogSeconds)) g_crash_watchdog_armed.store(true);
    std::string dump_path;
    try {
        if (trace::enabled(4)) {
            trace::log(4, "crash",
                       std::string("FATAL ") + (reason != nullptr ? reason : "?") + ": " + detail +
                           format_correlation_context());
        }
        trace::Tracer::instance().flush();
        if (written) {
            dump_path.assign(g_crash_paths.dump.view());
            rotate_dump_files(path_utf8(utf8_path(dump_path).parent_path()));
            write_triage_report(dump_path, reason, detail);
        }
        if (trace::enabled(4)) {
            trace::log(4, "crash",
                       dump_path.empty() ? std::string("dump unavailable (see OS core/WER)")
                                         : "dump written: " + dump_path);
        }
        trace::Tracer::instance().flush();
    } catch (...) {
    }
    g_crash_done.store(true);
    return dump_path;
}

// ---- handlers ----

void on_signal(const os::CrashContext& context) noexcept {
    const bool exception = os::records_exception(context);
    const char* name = os::fault_name(context);
    // Short enough to need no heap.
    const std::string detail(exception ? "os exception" : "os signal");
    handle_crash(name != nullptr ? name : (exception ? "exception" : "signal"), detail, &context);
    os::end_as_failure(&context);
}

void on_terminate() noexcept {
    handle_crash("terminate", describe_current_exception(), capture_current_context());
    const std::terminate_handler previous = g_previous_terminate.load();
    if (previous != nullptr && previous != &on_terminate) previous();
    std::abort();
}

void on_pure_call() noexcept {
    handle_crash("purecall", "pure virtual function call", capture_current_context());
    std::abort();
}

void on_invalid_parameter() noexcept {
    handle_crash("invalid_parameter", "invalid parameter passed to a C runtime function",
                 capture_current_context());
    std::abort();
}

// ---- installation ----

void install_crash_handlers(const HandlerOptions& options) {
    if (env_flag_on("VESKO_DUMP_OFF")) return;
    const std::string dir = options.dump_dir.empty() ? resolve_dump_dir() : options.dump_dir;
    const int detail = options.dump_detail == 1 ? 1 : 0;
    {
        std::lock_guard lock(state().mutex);
        state().dump_dir = dir;
        state().dump_detail = detail;
        publish_dump_dir(dir);
        g_safe.detail.store(detail);
    }
    g_safe.utc_offset.store(os::local_utc_offset_seconds());
    if (detail == 1) os::enable_kernel_core_dumps();
    if (g_installed.exchange(true)) return;

    // The dump folder is made when a dump is written (mkdir is signal-safe),
    // so a run that never crashes leaves nothing behind.
    os::preload_backtrace();
    os::prepare_system_dumps();
    prepare_thread_for_crash();
    // The C++ runtime's pure-call hook is __cxa_pure_virtual below; the C
    // runtime's hooks exist on Windows only (the face does nothing elsewhere).
    if (options.install_purecall) {
        g_purecall_installed.store(true);
        os::install_pure_call_handler(&pure_call_entry);
    }
    if (options.install_invalid_parameter) {
        os::install_invalid_parameter_handler(&invalid_parameter_entry);
    }
    if (options.stack_guarantee) os::reserve_signal_stack();
    if (options.install_seh) os::install_exception_handlers(&on_signal);
    if (options.install_signals) os::install_fatal_signal_handlers(&on_signal);
    if (options.install_terminate) g_previous_terminate.store(std::set_terminate(&on_terminate));
    if (trace::enabled(2)) {
        trace::log(2, "crash", "crash handlers installed; dumps -> " + current_dump_dir());
    }
}

void reserve_thread_stack() noexcept {
    if (!g_installed.load()) return;
    os::reserve_signal_stack();
    prepare_thread_for_crash();
}

}  // namespace vesko::crash

// The C++ runtime calls this for a call of a pure virtual function. Defining it
// here replaces the runtime's version, so such a call is reported as
// "purecall" rather than as an anonymous std::terminate. Until the handler is
// installed it behaves as the runtime's own: a message, then std::terminate.
extern "C" [[noreturn]] void __cxa_pure_virtual() {
    if (vesko::crash::g_purecall_installed.load()) vesko::crash::on_pure_call();
    static constexpr char kMessage[] = "pure virtual method called\n";
    vesko::os::write_all_signal_safe(vesko::os::standard_error_handle(), kMessage,
                                     sizeof kMessage - 1);
    std::terminate();
}

// The trace facade on Boost.Log: one synchronous sink whose formatter renders
// the trace line, fed by emit with the calling thread's correlation ids.
//
// The sink's file backend is our own small one: it appends to the named file,
// and when the next record would take the file past the rotation size it moves
// the full file aside ("x.log" -> "x.log.1", older rotations shifted up by one,
// the oldest beyond the file limit removed) and continues in a fresh file.
// The library's own text-file backend restarts its rotation counter in every
// process (so a log name used again overwrites the older rotations) and reads
// '%' in file names as placeholders; neither is acceptable for a log whose
// name comes from the environment.
#include "diagnostics/trace.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include <boost/log/attributes/attribute_set.hpp>
#include <boost/log/attributes/attribute_value_impl.hpp>
#include <boost/log/attributes/clock.hpp>
#include <boost/log/attributes/constant.hpp>
#include <boost/log/attributes/counter.hpp>
#include <boost/log/attributes/current_process_id.hpp>
#include <boost/log/attributes/function.hpp>
#include <boost/log/core.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/frontend_requirements.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/trivial.hpp>
#include <boost/log/utility/exception_handler.hpp>
#include <boost/log/utility/setup/formatter_parser.hpp>
#include <boost/smart_ptr/make_shared_object.hpp>

#include "diagnostics/redaction.hpp"
#include "diagnostics/trace_context.hpp"
#include "os/environment.hpp"
#include "os/files.hpp"
#include "base/text.hpp"
#include "os/thread.hpp"
#include "base/env_int.hpp"
#include "base/path_text.hpp"

namespace vesko::trace {

std::atomic<int> min_level{-1};
std::atomic<int> requested_level{2};

namespace {

namespace logging = boost::log;
namespace sinks = boost::log::sinks;
namespace attrs = boost::log::attributes;
namespace fs = std::filesystem;

constexpr const char* kOverflowKey = "__overflow__";
constexpr std::int64_t kDefaultRotationBytes = 16777216;          // 16 MiB
constexpr std::int64_t kMinRotationBytes = 1048576;               // 1 MiB
constexpr std::int64_t kMaxRotationBytes = 17179869184LL;         // 16 GiB
constexpr std::int64_t kOneSecondNs = 1000000000;
constexpr std::uint32_t kLogFileMode = 0600;

std::size_t max_log_files() {
    return static_cast<std::size_t>(env_int_clamped("VESKO_TRACE_MAX_FILES", 4, 1, 10000));
}

std::string rotation_name(const std::string& path, std::size_t n) {
    return path + "." + std::to_string(n);
}

// Appends formatted lines to one file and rotates it by size. Called by the
// synchronous frontend under its mutex; never throws.
class RotatingFileBackend
    : public sinks::basic_formatted_sink_backend<
          char, sinks::combine_requirements<sinks::synchronized_feeding, sinks::flushing>::type> {
public:
    RotatingFileBackend(std::string path, std::uint64_t rotation_bytes, std::size_t keep,
                        bool auto_flush)
        : path_(std::move(path)),
          rotation_bytes_(rotation_bytes),
          keep_(keep < 1 ? 1 : keep),
          auto_flush_(auto_flush) {}

    ~RotatingFileBackend() { close(); }

    RotatingFileBackend(const RotatingFileBackend&) = delete;
    RotatingFileBackend& operator=(const RotatingFileBackend&) = delete;

    void consume(const logging::record_view&, const string_type& line) noexcept {
        bool add_newline = line.empty() || line.back() != '\n';
        std::uint64_t need = line.size() + (add_newline ? 1 : 0);
        if (file_ != nullptr && since_rotation_ > 0 && since_rotation_ + need > rotation_bytes_) {
            rotate();
        }
        if (file_ == nullptr) {
            prepare_directory();
            open();
        }
        if (file_ == nullptr) return;  // the record is lost; the next one tries again
        bool ok = std::fwrite(line.data(), 1, line.size(), file_) == line.size();
        if (ok && add_newline) ok = std::fputc('\n', file_) != EOF;
        since_rotation_ += need;
        if (ok && auto_flush_) ok = std::fflush(file_) == 0;
        if (!ok) close();  // reopened for the next record
    }

    void flush() noexcept {
        if (file_ != nullptr) std::fflush(file_);
    }

private:
    // The log's folder is made, and old logs pruned, when the first record
    // arrives: a run that traces nothing (--version, --help) writes nothing.
    void prepare_directory() noexcept {
        if (prepared_) return;
        prepared_ = true;
        try {
            fs::path parent = utf8_path(path_).parent_path();
            if (parent.empty()) return;
            std::error_code ec;
            fs::create_directories(parent, ec);
            prune_old_logs(path_utf8(parent), keep_);
        } catch (...) {
        }
    }

    void open() noexcept {
        // Owner-only: the log holds prompts, paths and error texts. The
        // descriptor is close-on-exec, so child programs do not inherit it.
        file_ = nullptr;
        if (os::open_append_stream(path_, kLogFileMode, file_) != 0) file_ = nullptr;
        if (file_ == nullptr) return;
        since_rotation_ = 0;
        if (std::fseek(file_, 0, SEEK_END) == 0) {
            long pos = std::ftell(file_);
            if (pos > 0) since_rotation_ = static_cast<std::uint64_t>(pos);
        }
    }

    void close() noexcept {
        if (file_ != nullptr) std::fclose(file_);
        file_ = nullptr;
    }

    // Moves the full file aside and shifts the older rotations up by one.
    // When a rename fails the file simply keeps growing; the next attempt
    // comes after another rotation_bytes_ of records.
    void rotate() noexcept {
        close();
        std::error_code ec;
        std::size_t top = 0;  // path.1 .. path.top exist
        while (top < keep_ && fs::exists(utf8_path(rotation_name(path_, top + 1)), ec)) ++top;
        if (top == keep_) {
            fs::remove(utf8_path(rotation_name(path_, top)), ec);
            --top;
        }
        for (std::size_t k = top; k >= 1; --k) {
            fs::rename(utf8_path(rotation_name(path_, k)), utf8_path(rotation_name(path_, k + 1)), ec);
        }
        fs::rename(utf8_path(path_), utf8_path(rotation_name(path_, 1)), ec);
        open();
        if (ec) since_rotation_ = 0;  // not moved: count a fresh window before trying again
    }

    std::string path_;
    std::uint64_t rotation_bytes_;
    std::size_t keep_;
    bool auto_flush_;
    std::FILE* file_ = nullptr;
    std::uint64_t since_rotation_ = 0;
    bool prepared_ = false;
};

using FileSink = sinks::synchronous_sink<RotatingFileBackend>;

// Module state. Created on first use and never destroyed, so trace sites that
// run during static destruction still find it.
struct TraceState {
    std::mutex sink_mutex;
    bool sink_installed = false;
    boost::shared_ptr<FileSink> sink;
    bool attributes_added = false;

    std::mutex filter_mutex;
    std::vector<std::string> include;
    std::vector<std::string> exclude;
    std::atomic<bool> filters_set{false};  // either list non-empty

    std::atomic<bool> lossless{false};

    // Set when the static initialiser opened the log: the command line's
    // tracing flags reach the environment only after that, and init takes
    // them over once.
    std::atomic<bool> opened_before_main{false};

    std::mutex rate_mutex;
    std::map<std::string, RateBucket, std::less<>> rate_table;

    std::atomic<TraceHook> hook{nullptr};
};

TraceState& state() {
    static TraceState* s = new TraceState;
    return *s;
}

logging::trivial::severity_level severity_of(int level) noexcept {
    switch (level) {
        case 0: return logging::trivial::trace;
        case 1: return logging::trivial::debug;
        case 3: return logging::trivial::warning;
        case 4: return logging::trivial::error;
        default: return logging::trivial::info;
    }
}

// The kernel thread id as "0x" + 8 lower-case hex digits. Read at every record
// (not cached per thread) so a forked child shows its own id.
std::string thread_id_text() {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%08llx",
                  static_cast<unsigned long long>(os::current_thread_id()));
    return buf;
}

bool pattern_matches(const std::string& pattern, std::string_view area) noexcept {
    if (pattern == "*") return true;
    if (pattern == area) return true;
    if (!pattern.empty() && pattern.back() == '*') {
        std::string_view prefix(pattern.data(), pattern.size() - 1);
        return area.substr(0, prefix.size()) == prefix;
    }
    return false;
}

bool trace_switched_off() { return env_flag_on("VESKO_TRACE_OFF"); }

int level_from_env() {
    int level = parse_level(std::getenv("VESKO_TRACE_LEVEL"), 3);
    return std::max(2, level);
}

// Joins with this platform's separator; a base that ends in one (either
// separator on Windows) gets no second.
std::string join_path(std::string base, std::string_view name) {
#if defined(_WIN32)
    if (!base.empty() && base.back() != '/' && base.back() != '\\') base += '\\';
#else
    if (!base.empty() && base.back() != '/') base += '/';
#endif
    base += name;
    return base;
}

// The variable's value as UTF-8 (on Windows too, where getenv would give it
// in the ANSI code page); empty when it is unset or empty.
std::string non_empty_env(const char* name) {
    std::string value;
    if (!os::get_env(name, value)) value.clear();
    return value;
}

void add_common_attributes(TraceState& st) {
    if (st.attributes_added) return;
    auto core = logging::core::get();
    core->add_global_attribute("LineID", attrs::counter<unsigned int>(1));
    core->add_global_attribute("TimeStamp", attrs::local_clock());
    core->add_global_attribute("ProcessID", attrs::current_process_id());
    core->add_global_attribute("ThreadID", attrs::make_function(&thread_id_text));
    logging::register_simple_formatter_factory<logging::trivial::severity_level, char>("Severity");
    st.attributes_added = true;
}

void write_record(int level, std::string_view area, std::string_view message) {
    std::string text;
    text.reserve(area.size() + message.size() + 4);
    text += '[';
    text += area;
    text += "] ";
    text += message;

    const TraceContext& ctx = current_context();
    logging::attribute_set record_attrs;
    record_attrs.insert("Severity", attrs::make_constant(severity_of(level)));
    record_attrs.insert("TraceId", attrs::make_constant(ctx.trace_id));
    record_attrs.insert("RunId", attrs::make_constant(ctx.run_id));
    record_attrs.insert("SpanId", attrs::make_constant(ctx.span_id));
    record_attrs.insert("ToolUseId", attrs::make_constant(ctx.tool_use_id));
    record_attrs.insert("AgentId", attrs::make_constant(ctx.agent_id));
    record_attrs.insert("McpServer", attrs::make_constant(ctx.mcp_server));
    record_attrs.insert("DagNodeId", attrs::make_constant(ctx.dag_node_id));

    auto core = logging::core::get();
    logging::record rec = core->open_record(record_attrs);
    if (!rec) return;
    rec.attribute_values().insert("Message", attrs::make_attribute_value(std::move(text)));
    core->push_record(std::move(rec));
}

// Runs before main: opens VESKO_TRACE_LOG when it names a file.
struct StaticInitialiser {
    StaticInitialiser() { init_trace_from_env(); }
} static_initialiser;

}  // namespace

Tracer& Tracer::instance() noexcept {
    static Tracer tracer;
    return tracer;
}

void Tracer::emit(int level, std::string_view area, std::string_view message) noexcept {
    int m = min_level.load(std::memory_order_acquire);
    if (m < 0 || level < m) return;
    TraceState& st = state();
    try {
        if (st.filters_set.load(std::memory_order_acquire)) {
            std::lock_guard lock(st.filter_mutex);
            if (!area_allowed(area)) return;
        }
        if (!rate_allowed(level, area)) return;
    } catch (...) {
        return;
    }
    // Secrets never reach the log in clear: those of the system's table
    // (a provider error may quote a key back) and the credentials of running
    // sessions, whatever text carries them.
    std::string masked;
    try {
        masked = redaction::redact(message);
        message = masked;
    } catch (...) {
        return;  // no masked copy, no record
    }
    try {
        write_record(level, area, message);
    } catch (...) {
        // A record that cannot be written is lost; the caller never sees it.
    }
    if (TraceHook hook = st.hook.load(std::memory_order_acquire)) {
        try {
            hook(level, area, message);
        } catch (...) {
        }
    }
    if (level == 4) {
        try {
            logging::core::get()->flush();
        } catch (...) {
        }
    }
}

void Tracer::flush() noexcept {
    if (min_level.load(std::memory_order_acquire) < 0) return;
    try {
        logging::core::get()->flush();
    } catch (...) {
    }
}

void log(int level, std::string_view area, std::string_view message) noexcept {
    Tracer::instance().emit(level, area, message);
}

void init_trace_from_env() noexcept {
    try {
        if (min_level.load() >= 0) return;
        if (trace_switched_off()) return;
        const std::string path = non_empty_env("VESKO_TRACE_LOG");
        if (path.empty()) return;
        requested_level.store(level_from_env());
        open_log_sink(Tracer::instance(), path);
        if (min_level.load() >= 0) state().opened_before_main.store(true);
    } catch (...) {
    }
}

namespace {

// The log opened before main from VESKO_TRACE_LOG keeps its file, but the
// level, area filters and lossless switch come from the environment as the
// command line left it (--trace-level info must not be lost because the log
// was already open at warn).
void adopt_settings_from_env() {
    TraceState& st = state();
    if (!st.opened_before_main.exchange(false)) return;
    std::lock_guard lock(st.sink_mutex);
    if (!st.sink_installed) return;
    set_area_filters(parse_area_list(std::getenv("VESKO_TRACE_AREAS")),
                     parse_area_list(std::getenv("VESKO_TRACE_EXCLUDE_AREAS")));
    st.lossless.store(env_flag_on("VESKO_TRACE_LOSSLESS"));
    requested_level.store(level_from_env());
    min_level.store(requested_level.load(), std::memory_order_release);
}

}  // namespace

void init(Tracer& tracer, const std::string& fallback_base_dir) {
    if (min_level.load() >= 0) {
        adopt_settings_from_env();
        return;
    }
    if (trace_switched_off()) return;
    requested_level.store(level_from_env());
    if (const std::string path = non_empty_env("VESKO_TRACE_LOG"); !path.empty()) {
        open_log_sink(tracer, path);
        return;
    }
    std::string dir = default_trace_dir();
    if (dir.empty()) {
        dir = fallback_base_dir.empty() ? std::string(".vesko/trace")
                                        : join_path(join_path(fallback_base_dir, ".vesko"), "trace");
    }
    std::string path =
        join_path(dir, "agent-" + std::to_string(os::current_process_id()) + ".log");
    // Child processes, the crash handlers and the uninstall command find the
    // same file through the environment.
    os::set_env("VESKO_TRACE_LOG", path);
    open_log_sink(tracer, path);
}

std::string default_trace_dir() {
    if (std::string home = non_empty_env("VESKO_HOME"); !home.empty()) return join_path(home, "trace");
    if (std::string profile = non_empty_env("USERPROFILE"); !profile.empty()) {
        return join_path(join_path(profile, ".vesko"), "trace");
    }
    if (std::string home = non_empty_env("HOME"); !home.empty()) {
        return join_path(join_path(home, ".vesko"), "trace");
    }
    return {};
}

void open_log_sink(Tracer&, const std::string& path) {
    TraceState& st = state();
    std::lock_guard lock(st.sink_mutex);
    if (st.sink_installed) return;
    try {
        std::size_t keep = max_log_files();

        set_area_filters(parse_area_list(std::getenv("VESKO_TRACE_AREAS")),
                         parse_area_list(std::getenv("VESKO_TRACE_EXCLUDE_AREAS")));
        st.lossless.store(env_flag_on("VESKO_TRACE_LOSSLESS"));

        std::string format = "[%TimeStamp%] pid=" + std::to_string(os::current_process_id()) +
                             " tid=%ThreadID% %Severity% trace=%TraceId% run=%RunId% "
                             "span=%SpanId% tool=%ToolUseId% agent=%AgentId% mcp=%McpServer% "
                             "dag=%DagNodeId% %Message%";
        auto rotation = static_cast<std::uint64_t>(env_int_clamped(
            "VESKO_TRACE_ROTATION_BYTES", kDefaultRotationBytes, kMinRotationBytes,
            kMaxRotationBytes));
        bool auto_flush = env_int_clamped("VESKO_TRACE_AUTO_FLUSH", 0, 0, 1) == 1;

        add_common_attributes(st);
        auto backend = boost::make_shared<RotatingFileBackend>(path, rotation, keep, auto_flush);
        auto sink = boost::make_shared<FileSink>(backend);
        sink->set_formatter(logging::parse_formatter(format));
        sink->set_exception_handler(logging::make_exception_suppressor());
        logging::core::get()->add_sink(sink);
        st.sink = std::move(sink);
        st.sink_installed = true;
        min_level.store(requested_level.load(), std::memory_order_release);
    } catch (...) {
        // Tracing stays off; start-up goes on.
    }
}

void shutdown() {
    TraceState& st = state();
    std::lock_guard lock(st.sink_mutex);
    min_level.store(-1, std::memory_order_release);
    if (!st.sink_installed) return;
    try {
        auto core = logging::core::get();
        core->flush();
        core->remove_sink(st.sink);
    } catch (...) {
    }
    st.sink.reset();  // closes the file once no record is in flight
    st.sink_installed = false;
}

int parse_level(const char* text, int fallback) {
    if (text == nullptr || *text == '\0') return fallback;
    const std::string word = vesko::text::ascii_lower(text);
    if (word == "trace") return 0;
    if (word == "debug") return 1;
    if (word == "info") return 2;
    if (word == "warn" || word == "warning") return 3;
    if (word == "error" || word == "fatal") return 4;
    return fallback;
}

std::vector<std::string> parse_area_list(const char* text) {
    std::vector<std::string> out;
    if (text == nullptr || *text == '\0') return out;
    std::string_view rest(text);
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (true) {
        std::size_t comma = rest.find(',');
        std::string_view item = rest.substr(0, comma);
        while (!item.empty() && is_space(item.front())) item.remove_prefix(1);
        while (!item.empty() && is_space(item.back())) item.remove_suffix(1);
        if (!item.empty()) out.emplace_back(item);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return out;
}

void set_area_filters(std::vector<std::string> include, std::vector<std::string> exclude) {
    TraceState& st = state();
    std::lock_guard lock(st.filter_mutex);
    st.include = std::move(include);
    st.exclude = std::move(exclude);
    st.filters_set.store(!st.include.empty() || !st.exclude.empty(), std::memory_order_release);
}

bool area_allowed(std::string_view area) {
    const TraceState& st = state();
    if (!st.include.empty()) {
        bool any = std::any_of(st.include.begin(), st.include.end(),
                               [&](const std::string& p) { return pattern_matches(p, area); });
        if (!any) return false;
    }
    return std::none_of(st.exclude.begin(), st.exclude.end(),
                        [&](const std::string& p) { return pattern_matches(p, area); });
}

bool rate_allowed(int level, std::string_view area) {
    TraceState& st = state();
    if (level > 2 || st.lossless.load(std::memory_order_relaxed)) return true;
    const std::int64_t limit = env_int_clamped("VESKO_TRACE_MAX_PER_SEC", 1000, 1, 1000000);

    std::lock_guard lock(st.rate_mutex);
    auto now = std::chrono::steady_clock::now();
    auto it = st.rate_table.find(area);
    if (it == st.rate_table.end()) {
        std::string_view key = st.rate_table.size() < kRateTableKeys ? area : kOverflowKey;
        it = st.rate_table.find(key);
        if (it == st.rate_table.end()) {
            it = st.rate_table.emplace(std::string(key), RateBucket{now, 0}).first;
        }
    }
    RateBucket& bucket = it->second;
    if (std::chrono::duration_cast<std::chrono::nanoseconds>(now - bucket.window_start).count() >=
        kOneSecondNs) {
        bucket.window_start = now;
        bucket.count = 0;
    }
    if (bucket.count < limit) {
        ++bucket.count;
        return true;
    }
    return false;
}

void set_trace_hook(TraceHook hook) noexcept { state().hook.store(hook, std::memory_order_release); }

bool is_trace_log_name(std::string_view name) noexcept {
    constexpr std::string_view kPrefix = "agent-";
    constexpr std::string_view kExt = ".log";
    auto digits = [](std::string_view s) {
        return !s.empty() &&
               std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (name.substr(0, kPrefix.size()) != kPrefix) return false;
    name.remove_prefix(kPrefix.size());
    std::size_t ext = name.find(kExt);
    if (ext == std::string_view::npos || !digits(name.substr(0, ext))) return false;
    std::string_view tail = name.substr(ext + kExt.size());
    if (tail.empty()) return true;
    return tail.front() == '.' && digits(tail.substr(1));
}

void prune_old_logs(const std::string& dir, std::size_t keep) noexcept {
    try {
        struct Candidate {
            fs::path path;
            fs::file_time_type time;
            bool has_time;
        };
        std::vector<Candidate> logs;
        std::error_code ec;
        fs::directory_iterator it(utf8_path(dir), ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            std::error_code entry_ec;
            if (!it->is_regular_file(entry_ec) || entry_ec) continue;
            std::string name = path_utf8(it->path().filename());
            if (!is_trace_log_name(name)) continue;
            std::error_code time_ec;
            auto time = fs::last_write_time(it->path(), time_ec);
            logs.push_back({it->path(), time, !time_ec});
        }
        if (logs.size() <= keep) return;
        std::stable_sort(logs.begin(), logs.end(), [](const Candidate& a, const Candidate& b) {
            if (a.has_time != b.has_time) return a.has_time;  // unreadable times sort last
            return a.has_time && a.time > b.time;             // newest first
        });
        for (std::size_t i = keep; i < logs.size(); ++i) {
            std::error_code rm_ec;
            fs::remove(logs[i].path, rm_ec);
        }
    } catch (...) {
    }
}

}  // namespace vesko::trace

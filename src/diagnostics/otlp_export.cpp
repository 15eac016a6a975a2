/*
 * Sends finished spans and telemetry events to an OTLP/HTTP collector as JSON bodies, keeps
 * refused log bodies in an on-disk spool for later replay, and flushes whatever is new at process
 * exit. Every post goes through post_json, which is one blocking libcurl transfer. Spans are
 * numbered by the recorder's running count, so an export remembers the count it read and later
 * clears or resends only the spans at or past it; log exports likewise remember the hub's count.
 * ExportMarks, guarded by marks_mutex, is the state shared between the exports and shutdown, and
 * shutdown sends only what the marks show as unsent.
 */
#include "diagnostics/otlp_export.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <sstream>
#include <system_error>
#include <utility>

#include "diagnostics/secure_file.hpp"
#include "base/path_text.hpp"
#include "base/text.hpp"
#include "os/environment.hpp"

namespace vesko::telemetry {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Caps the events read from the hub for one logs body, both in regular exports and at shutdown.
constexpr int kMaxEventsPerBody = 256;
// Integers up to 2^53 are exact as doubles, so readers that parse JSON numbers as doubles keep
// them unchanged.
constexpr std::int64_t kLargestExactDouble = std::int64_t{1} << 53;

// ---- the transfer -----------------------------------------------------------

void init_curl_once() {
    static std::once_flag once;
    // libcurl's global setup is not thread-safe, so call_once runs it a single time even when
    // several threads post at once.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

// Accepts and drops every byte of the response body.
std::size_t drop_response(char* /*data*/, std::size_t size, std::size_t count,
                          void* /*user*/) noexcept {
    // Returning the full size tells libcurl every byte was handled; any other value would abort
    // the transfer.
    return size * count;
}

// A header value may not end the header line early and start another.
bool safe_header_value(std::string_view value) noexcept {
    // Rejects control characters, CR and LF among them, so the bearer cannot split the header
    // line.
    return std::none_of(value.begin(), value.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f;
    });
}

bool post_json(const std::string& endpoint, const std::string& bearer, std::int64_t timeout_ms,
               const std::string& body) {
    // An empty endpoint or an unsendable bearer fails before any libcurl handle is made.
    if (endpoint.empty() || !safe_header_value(bearer)) return false;
    init_curl_once();
    CURL* curl = curl_easy_init();
    if (curl == nullptr) return false;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    if (headers != nullptr && !bearer.empty()) {
        const std::string auth = "Authorization: Bearer " + bearer;
        curl_slist* more = curl_slist_append(headers, auth.c_str());
        // If the Authorization line cannot be added, the post is not made at all rather than sent
        // without the token: headers becomes null and the transfer is skipped.
        if (more == nullptr) {
            curl_slist_free_all(headers);
            headers = nullptr;
        }
    }
    bool accepted = false;
    if (headers != nullptr) {
        // libcurl treats a time-out of 0 as no limit, so the value is kept at least 1; the upper
        // clamp keeps it inside a long.
        const long limit = static_cast<long>(
            std::clamp<std::int64_t>(timeout_ms, 1, std::numeric_limits<long>::max()));
        curl_easy_setopt(curl, CURLOPT_URL, endpoint.c_str());
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &drop_response);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, limit);
        // NOSIGNAL stops libcurl from using signals for its time-outs, which is needed when
        // posting from threads other than the main one.
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        if (curl_easy_perform(curl) == CURLE_OK) {
            long code = 0;
            curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
            // Only a completed transfer with a 2xx status counts as accepted; a transport failure
            // leaves accepted false.
            accepted = code >= 200 && code <= 299;
        }
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return accepted;
}

// ---- what the exit flush needs to know of earlier exports -------------------

struct ExportMarks {
    // Set by export_spans_otlp; shutdown sends spans only when this is true and the stored
    // exporter has an endpoint.
    bool spans_exported = false;
    OtlpSpanExporter span_exporter;
    std::uint64_t spans_through = 0;  // recorder.recorded when the last span body was read
    bool logs_exported = false;
    std::string logs_endpoint;
    std::string logs_bearer;
    int logs_timeout_ms = 5000;
    std::uint64_t logs_through = 0;   // hub append count at the last logs snapshot
};

// Guards every read and write of marks().
std::mutex& marks_mutex() {
    static std::mutex m;
    return m;
}

ExportMarks& marks() {
    static ExportMarks* m = new ExportMarks;  // kept until exit: shutdown runs late
    return *m;
}

// ---- spans ------------------------------------------------------------------

std::string nanos_text(std::int64_t ns) { return std::to_string(std::max<std::int64_t>(ns, 0)); }

json span_entry(const trace::FinishedSpan& span) {
    json entry = json::object();
    entry["name"] = span.name;
    entry["traceId"] = span.trace_id;
    entry["spanId"] = span.span_id;
    entry["startTimeUnixNano"] = nanos_text(span.start_ns);
    entry["endTimeUnixNano"] = nanos_text(span.end_ns);
    // Codes 1 and 2 are OTLP's OK and ERROR status codes; times before the epoch become "0"
    // through nanos_text.
    entry["status"] = {{"code", span.ok ? 1 : 2}};
    entry["attributes"] = otlp_key_values(span.attributes);
    return entry;
}

// recorded counts every span ever recorded, while spans holds only the newest ones kept, so the
// front span's number is recorded minus the size; recorded 10 with 4 kept gives 6. The zero branch
// avoids an unsigned wrap when more spans are held than counted.
std::uint64_t first_ordinal(const trace::SpanRecorder& recorder) {
    return recorder.recorded >= recorder.spans.size() ? recorder.recorded - recorder.spans.size()
                                                     : 0;
}

json resource_of_vesko() {
    return {{"attributes", json::array({{{"key", "service.name"},
                                         {"value", {{"stringValue", "vesko"}}}}})}};
}

// The body of the recorder's spans numbered `since` or later; the caller
// holds the recorder mutex.
json spans_body_locked(const trace::SpanRecorder& recorder, std::uint64_t since) {
    json spans = json::array();
    // With the numbers above and since 8, the spans numbered 6 and 7 are skipped and 8 and 9 are
    // written; since 0 writes them all.
    std::uint64_t ordinal = first_ordinal(recorder);
    for (const trace::FinishedSpan& span : recorder.spans) {
        if (ordinal++ >= since) spans.push_back(span_entry(span));
    }
    json scope = json::object();
    scope["spans"] = std::move(spans);
    json resource_spans = json::object();
    resource_spans["resource"] = resource_of_vesko();
    resource_spans["scopeSpans"] = json::array({std::move(scope)});
    json body = json::object();
    body["resourceSpans"] = json::array({std::move(resource_spans)});
    return body;
}

void drop_spans_before(trace::SpanRecorder& recorder, std::uint64_t through) {
    // gone is declared before the lock, so the moved-out spans are destroyed after the lock is
    // released, keeping their destruction outside the recorder mutex.
    std::deque<trace::FinishedSpan> gone;
    std::lock_guard lock(recorder.mutex);
    const std::uint64_t first = first_ordinal(recorder);
    // Spans below through are already gone, so nothing is done. With first 6 and through 8, two
    // spans are removed; n is capped at the size in case through runs past the kept spans.
    if (through <= first) return;
    const auto n = static_cast<std::ptrdiff_t>(
        std::min<std::uint64_t>(through - first, recorder.spans.size()));
    gone.insert(gone.end(), std::make_move_iterator(recorder.spans.begin()),
                std::make_move_iterator(recorder.spans.begin() + n));
    recorder.spans.erase(recorder.spans.begin(), recorder.spans.begin() + n);
}

// ---- logs -------------------------------------------------------------------

std::string log_time_text(std::int64_t ts_ms) {
    // The largest millisecond count whose nanoseconds fit the unsigned 64-bit field.
    constexpr std::int64_t kMaxMs = 18446744073709;
    // Times at or before the epoch give "0", and 1500 ms gives "1500000000". The cap keeps the
    // multiplication inside the unsigned 64-bit field.
    if (ts_ms <= 0) return "0";
    return std::to_string(static_cast<std::uint64_t>(std::min(ts_ms, kMaxMs)) * 1000000u);
}

json log_record(const Event& event) {
    json attributes = json::array();
    attributes.push_back({{"key", "source"}, {"value", {{"stringValue", source_name(event.source)}}}});
    add_string_attribute(attributes, "session_id", event.session_id);
    add_string_attribute(attributes, "run_id", event.run_id);
    add_string_attribute(attributes, "parent_run_id", event.parent_run_id);
    add_string_attribute(attributes, "trace_id", event.trace_id);
    add_string_attribute(attributes, "span_id", event.span_id);
    add_string_attribute(attributes, "traj_id", event.traj_id);
    add_string_attribute(attributes, "tool_use_id", event.tool_use_id);
    add_string_attribute(attributes, "agent_id", event.agent_id);
    add_string_attribute(attributes, "mcp_server", event.mcp_server);
    add_string_attribute(attributes, "dag_node_id", event.dag_node_id);
    add_string_attribute(attributes, "payload_digest", event.payload_digest);
    const json& refs = event.artifact_refs;
    // artifact_refs is sent as one JSON-text string, and only when it is not null, not an empty
    // array and not an empty object.
    if (!refs.is_null() && !((refs.is_array() || refs.is_object()) && refs.empty())) {
        attributes.push_back({{"key", "artifact_refs"},
                              {"value", {{"stringValue", text::safe_json_dump(refs, -1)}}}});
    }
    // A JSON number as written, unless a reader of doubles would round it.
    json seq = std::abs(event.seq) <= kLargestExactDouble ? json(event.seq)
                                                          : json(std::to_string(event.seq));
    attributes.push_back({{"key", "seq"}, {"value", {{"intValue", std::move(seq)}}}});

    json record = json::object();
    record["timeUnixNano"] = log_time_text(event.ts_ms);
    record["severityText"] = event.severity;
    record["body"] = {{"stringValue", event.name}};
    record["attributes"] = std::move(attributes);
    return record;
}

void remember_logs_export(const std::string& endpoint, const std::string& bearer, int timeout_ms,
                          std::uint64_t through) {
    std::lock_guard lock(marks_mutex());
    ExportMarks& m = marks();
    m.logs_exported = true;
    m.logs_endpoint = endpoint;
    m.logs_bearer = bearer;
    m.logs_timeout_ms = timeout_ms;
    m.logs_through = std::max(m.logs_through, through);
}

// ---- spool ------------------------------------------------------------------

std::int64_t spool_setting(const char* name, std::int64_t fallback, std::int64_t min,
                           std::int64_t max) {
    std::int64_t value = fallback;
    if (const char* text = std::getenv(name); text != nullptr && *text != '\0') {
        char* end = nullptr;
        long long parsed = std::strtoll(text, &end, 10);  // saturates at the 64-bit limits
        // strtoll accepts leading space and a sign and stops at the first non-digit, so "12abc"
        // gives 12, while "abc" leaves end at text and the fallback stands. Clamping then maps,
        // for instance, a max-files value of 0 to 1.
        if (end != text) value = static_cast<std::int64_t>(parsed);
    }
    return std::clamp(value, min, max);
}

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Goes into every spool file name, so bodies spooled in the same millisecond still get distinct
// names.
std::atomic<std::uint64_t> spool_counter{0};

bool read_whole_file(const fs::path& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return false;
    out = std::move(text).str();
    return true;
}

// "otlp-<ms>-<counter>.json" read as its two numbers; false for other names.
bool spool_name_numbers(const std::string& name, std::uint64_t& ms, std::uint64_t& counter) {
    // Callers pass names already known to start with "otlp-", because list_spool_files filters
    // them; the first character after that prefix and the first after the dash must be digits.
    const char* p = name.c_str() + 5;  // after "otlp-"
    char* end = nullptr;
    if (*p < '0' || *p > '9') return false;
    ms = std::strtoull(p, &end, 10);
    if (*end != '-' || end[1] < '0' || end[1] > '9') return false;
    counter = std::strtoull(end + 1, &end, 10);
    return std::string_view(end) == ".json";
}

bool spool_name_before(const std::string& a, const std::string& b) {
    std::uint64_t a_ms = 0, a_n = 0, b_ms = 0, b_n = 0;
    if (spool_name_numbers(a, a_ms, a_n) && spool_name_numbers(b, b_ms, b_n)) {
        // The numbers are compared as values, so "otlp-999-0.json" comes before "otlp-1000-0.json"
        // even though text order would put it after; equal milliseconds fall back to the counter.
        // Names outside the pattern compare as text.
        return a_ms != b_ms ? a_ms < b_ms : a_n < b_n;
    }
    return a < b;
}

int remaining_ms(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    return static_cast<int>(std::clamp<std::int64_t>(left, 0, std::numeric_limits<int>::max()));
}

}  // namespace

bool post_otlp_json(const std::string& endpoint, const std::string& bearer, int timeout_ms,
                    const std::string& body) {
    try {
        return post_json(endpoint, bearer, timeout_ms, body);
    } catch (...) {
        return false;
    }
}

// ---- spans ------------------------------------------------------------------

OtlpSpanExporter OtlpSpanExporter::from_environment() {
    OtlpSpanExporter exporter;
    if (const char* v = std::getenv("VESKO_OTLP_TRACES_ENDPOINT")) exporter.endpoint = v;
    if (const char* v = std::getenv("VESKO_OTLP_BEARER")) exporter.bearer = v;
    return exporter;
}

bool OtlpSpanExporter::post(const std::string& body) const {
    if (endpoint.empty()) return false;
    try {
        return post_json(endpoint, bearer, timeout_ms, body);
    } catch (...) {
        return false;
    }
}

json otlp_any_value(const json& value) {
    switch (value.type()) {
        case json::value_t::string: return {{"stringValue", value}};
        case json::value_t::boolean: return {{"boolValue", value}};
        case json::value_t::number_integer:
            return {{"intValue", std::to_string(value.get<std::int64_t>())}};
        case json::value_t::number_unsigned: {
            auto u = value.get<std::uint64_t>();
            // Unsigned values that fit int64 stay integers; larger ones can only go out as a
            // double, losing precision past 2^53.
            if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return {{"intValue", std::to_string(u)}};
            }
            return {{"doubleValue", static_cast<double>(u)}};
        }
        case json::value_t::number_float: {
            double d = value.get<double>();
            // JSON has no NaN or infinity literals, so these go out as the strings OTLP's JSON
            // form uses for them.
            if (std::isnan(d)) return {{"doubleValue", "NaN"}};
            if (std::isinf(d)) return {{"doubleValue", d > 0 ? "Infinity" : "-Infinity"}};
            return {{"doubleValue", d}};
        }
        case json::value_t::array: {
            json values = json::array();
            for (const json& element : value) values.push_back(otlp_any_value(element));
            return {{"arrayValue", {{"values", std::move(values)}}}};
        }
        case json::value_t::object:
            return {{"kvlistValue", {{"values", otlp_key_values(value)}}}};
        default: return json::object();  // null, binary, discarded: an empty value
    }
}

json otlp_key_values(const json& object) {
    json out = json::array();
    if (!object.is_object()) return out;
    for (auto it = object.begin(); it != object.end(); ++it) {
        out.push_back({{"key", it.key()}, {"value", otlp_any_value(it.value())}});
    }
    return out;
}

json build_otlp_spans_json(trace::SpanRecorder& recorder, std::uint64_t* through) {
    std::lock_guard lock(recorder.mutex);
    // through is read under the same lock as the body, so it names exactly the spans the body
    // holds.
    if (through != nullptr) *through = recorder.recorded;
    return spans_body_locked(recorder, 0);
}

bool export_spans_otlp(const OtlpSpanExporter& exporter, bool clear) {
    try {
        trace::SpanRecorder& recorder = trace::SpanRecorder::instance();
        std::uint64_t through = 0;
        const std::string body = text::safe_json_dump(build_otlp_spans_json(recorder, &through), -1);
        const bool accepted = exporter.post(body);
        // Spans recorded while the post was in flight have numbers at or past through, so only the
        // spans in this body are removed.
        if (accepted && clear) drop_spans_before(recorder, through);
        // The marks are updated even when the post is refused, so shutdown still knows the
        // exporter and the count already read.
        std::lock_guard lock(marks_mutex());
        ExportMarks& m = marks();
        m.spans_exported = true;
        m.span_exporter = exporter;
        m.spans_through = std::max(m.spans_through, through);
        return accepted;
    } catch (...) {
        return false;
    }
}

// ---- logs -------------------------------------------------------------------

void add_string_attribute(json& attributes, std::string_view key, std::string_view value) {
    if (value.empty()) return;
    attributes.push_back({{"key", key}, {"value", {{"stringValue", value}}}});
}

json build_otlp_logs_json(const std::vector<Event>& events) {
    json records = json::array();
    for (const Event& event : events) records.push_back(log_record(event));
    json scope_logs = json::object();
    scope_logs["scope"] = {{"name", "vesko.telemetry"}};
    scope_logs["logRecords"] = std::move(records);
    json resource_logs = json::object();
    resource_logs["resource"] = resource_of_vesko();
    resource_logs["scopeLogs"] = json::array({std::move(scope_logs)});
    json body = json::object();
    body["resourceLogs"] = json::array({std::move(resource_logs)});
    return body;
}

bool Hub::export_otlp_logs(const std::string& endpoint, const std::string& bearer, int timeout_ms,
                           bool clear) {
    if (endpoint.empty()) return false;
    try {
        // Older spooled bodies are replayed before the new post, so the collector receives them
        // ahead of it.
        const fs::path spool = spool_dir_from_environment();
        if (!spool.empty()) replay_spool(spool, endpoint, bearer, timeout_ms);
        std::uint64_t through = 0;
        const std::vector<Event> events = snapshot_since(0, kMaxEventsPerBody, through);
        const std::string body = text::safe_json_dump(build_otlp_logs_json(events), -1);
        const bool ok = post_otlp_json(endpoint, bearer, timeout_ms, body);
        if (!ok) {
            // spool_body does nothing when no spool folder is set; the refused body is then
            // dropped.
            spool_body(spool, body);
        } else if (clear) {
            // Events are cleared only after acceptance; a refused body's events also stay in the
            // hub.
            clear_through(through);
        }
        // Recorded after either outcome, so shutdown reads only events past this count.
        remember_logs_export(endpoint, bearer, timeout_ms, through);
        return ok;
    } catch (...) {
        return false;
    }
}

SpoolSettings read_spool_settings() {
    SpoolSettings s;
    s.max_files = spool_setting("VESKO_OTLP_SPOOL_MAX_FILES", 256, 1, 100000);
    s.max_bytes = spool_setting("VESKO_OTLP_SPOOL_MAX_BYTES", 268435456, 1048576, 68719476736);
    s.replay_batch = spool_setting("VESKO_OTLP_SPOOL_REPLAY_BATCH", 8, 1, 1024);
    return s;
}

fs::path spool_dir_from_environment() {
    std::string dir;
    return os::get_env("VESKO_OTLP_SPOOL_DIR", dir) ? utf8_path(dir) : fs::path();
}

std::vector<fs::path> list_spool_files(const fs::path& spool_dir) {
    struct Entry {
        fs::path path;
        bool have_time;
        fs::file_time_type time;
    };
    std::vector<Entry> entries;
    try {
        std::error_code ec;
        fs::directory_iterator it(spool_dir, ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            const fs::path& path = it->path();
            const std::string name = path_utf8(path.filename());
            // Only "otlp-" files count, so other files in the folder are never replayed or pruned.
            if (name.rfind("otlp-", 0) != 0) continue;
            // A body still being written (or left by a writer that died) is
            // the owner-only writer's temporary: never replayed half-written.
            if (name.find(".tmp.") != std::string::npos) continue;
            std::error_code sec;
            // symlink_status does not follow links, so a link named like a spool file is skipped;
            // a status error also yields a non-regular status and skips the entry.
            if (!fs::is_regular_file(fs::symlink_status(path, sec))) continue;
            std::error_code tec;
            fs::file_time_type time = fs::last_write_time(path, tec);
            // A time that cannot be read marks the entry as unknown instead of dropping the file.
            entries.push_back({path, !tec, time});
        }
    } catch (...) {
        // A folder that fails part-way gives what was read up to then.
    }
    // File times are coarse (a clock tick), so bodies spooled in quick
    // succession can share one; their names then give the order.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        if (a.have_time != b.have_time) return !a.have_time;  // unknown times sort first
        if (a.have_time && a.time != b.time) return a.time < b.time;
        return spool_name_before(path_utf8(a.path.filename()), path_utf8(b.path.filename()));
    });
    std::vector<fs::path> out;
    out.reserve(entries.size());
    for (Entry& e : entries) out.push_back(std::move(e.path));
    return out;
}

void prune_spool(const fs::path& spool_dir) {
    const SpoolSettings settings = read_spool_settings();
    const std::vector<fs::path> files = list_spool_files(spool_dir);
    std::vector<std::uint64_t> sizes;
    sizes.reserve(files.size());
    std::uint64_t total = 0;
    for (const fs::path& file : files) {
        std::error_code ec;
        std::uint64_t size = fs::file_size(file, ec);
        sizes.push_back(ec ? 0 : size);  // a size that cannot be read counts as 0
        total += sizes.back();
    }
    std::size_t left = files.size();
    for (std::size_t i = 0; i < files.size(); ++i) {
        // Files come oldest first, and pruning stops once both limits hold; 300 files under the
        // byte limit with a file limit of 256 remove the 44 oldest.
        if (left <= static_cast<std::uint64_t>(settings.max_files) &&
            total <= static_cast<std::uint64_t>(settings.max_bytes)) {
            break;
        }
        std::error_code ec;
        fs::remove(files[i], ec);
        // A failed removal leaves both counts unchanged, and pruning moves on to the next file.
        if (!ec) {
            --left;
            if (sizes[i] <= total) total -= sizes[i];
        }
    }
}

void spool_body(const fs::path& spool_dir, const std::string& body) {
    if (spool_dir.empty()) return;
    try {
        std::error_code ec;
        // Permissions are narrowed to the owner only when this call created the folder; an
        // existing folder keeps its own.
        if (fs::create_directories(spool_dir, ec)) {
            fs::permissions(spool_dir, fs::perms::owner_all, fs::perm_options::replace, ec);
        }
        const std::uint64_t n = spool_counter.fetch_add(1);
        const fs::path file =
            spool_dir / ("otlp-" + std::to_string(now_ms()) + "-" + std::to_string(n) + ".json");
        secure_file::write_owner_only(file, body, ec);
        // Pruning after the write counts the new file toward the limits, so when the file limit is
        // full the oldest file makes room.
        prune_spool(spool_dir);
    } catch (...) {
        // A body that cannot be spooled is lost.
    }
}

void replay_spool(const fs::path& spool_dir, const std::string& endpoint, const std::string& bearer,
                  int timeout_ms) {
    try {
        const std::int64_t batch = read_spool_settings().replay_batch;
        std::int64_t attempted = 0;
        for (const fs::path& file : list_spool_files(spool_dir)) {
            // Every listed file counts toward the batch, unreadable ones included, so a run of
            // unreadable files cannot stretch a replay.
            if (attempted++ >= batch) break;
            std::string body;
            if (!read_whole_file(file, body)) continue;
            // The first refusal ends the replay, leaving this file and all later ones for the next
            // export.
            if (!post_otlp_json(endpoint, bearer, timeout_ms, body)) break;
            std::error_code ec;
            fs::remove(file, ec);
        }
    } catch (...) {
    }
}

void shutdown(int timeout_ms) {
    if (timeout_ms <= 0) return;
    try {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        ExportMarks m;
        {
            std::lock_guard lock(marks_mutex());
            // Copying the marks under the lock lets the posts below run without holding
            // marks_mutex.
            m = marks();
        }
        if (m.spans_exported && !m.span_exporter.endpoint.empty()) {
            trace::SpanRecorder& recorder = trace::SpanRecorder::instance();
            std::string body;
            std::uint64_t through = 0;
            {
                std::lock_guard lock(recorder.mutex);
                through = recorder.recorded;
                // A body is built only when spans were recorded after the last exported count and
                // some are still kept; since = m.spans_through skips the ones already sent.
                if (through > m.spans_through && !recorder.spans.empty()) {
                    body = text::safe_json_dump(spans_body_locked(recorder, m.spans_through), -1);
                }
            }
            OtlpSpanExporter exporter = m.span_exporter;
            // One deadline covers both posts: each uses the smaller of its own time-out and the
            // time left, and is skipped once no time is left.
            exporter.timeout_ms = std::min<std::int64_t>(exporter.timeout_ms, remaining_ms(deadline));
            if (!body.empty() && exporter.timeout_ms > 0) {
                if (exporter.post(body)) drop_spans_before(recorder, through);
                std::lock_guard lock(marks_mutex());
                marks().spans_through = std::max(marks().spans_through, through);
            }
        }
        if (m.logs_exported && !m.logs_endpoint.empty()) {
            Hub& hub = Hub::instance();
            std::uint64_t through = 0;
            const std::vector<Event> events =
                hub.snapshot_since(m.logs_through, kMaxEventsPerBody, through);
            const int limit = std::min(m.logs_timeout_ms, remaining_ms(deadline));
            if (!events.empty() && limit > 0) {
                const std::string body = text::safe_json_dump(build_otlp_logs_json(events), -1);
                if (post_otlp_json(m.logs_endpoint, m.logs_bearer, limit, body)) {
                    hub.clear_through(through);
                } else {
                    // A refused final body goes to the spool, where a later export can replay it.
                    spool_body(spool_dir_from_environment(), body);
                }
                remember_logs_export(m.logs_endpoint, m.logs_bearer, m.logs_timeout_ms, through);
            }
        }
    } catch (...) {
    }
}

}  // namespace vesko::telemetry

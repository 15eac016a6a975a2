/*
 * Builds telemetry events from run session events, trajectory records, finished spans, metric
 * samples and trace records, and keeps them in the process-wide Hub's bounded deque for export.
 * Each builder stamps correlation ids, taken either from the calling thread's trace context or
 * from the source object, and hands the event to Hub::publish. publish fingerprints the producer's
 * payload, redacts it outside the lock, then appends under mutex_ and drops the oldest events
 * beyond capacity. The hub's constructor installs on_span_end, on_metric and on_trace_record as
 * hooks, so spans, metrics and trace records reach the queue without their producers calling the
 * hub. Readers copy events with snapshot or snapshot_since and trim with clear_through; the
 * running count appended_ serves as an ordinal that survives drops and clears.
 */
#include "diagnostics/telemetry.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <utility>

#include "diagnostics/trace.hpp"
#include "diagnostics/trace_context.hpp"
#include "diagnostics/trace_event_file.hpp"
#include "base/env_int.hpp"
#include "base/text.hpp"
#include "os/crash.hpp"

namespace vesko::telemetry {

namespace {

constexpr const char* kRedactedKey = "[REDACTED]";
constexpr const char* kRedactedText = "[REDACTED credential-bearing text]";

// Each byte is XORed in before the multiply, which is the FNV-1a order. The result depends only on
// the bytes, so equal compact dumps always give equal digests.
std::uint64_t fnv1a_64(std::string_view bytes) noexcept {
    std::uint64_t hash = 14695981039346656037ULL;
    for (unsigned char c : bytes) {
        hash ^= c;
        hash *= 1099511628211ULL;
    }
    return hash;
}


// Members of the run store's payload are read with the types it writes;
// another type leaves the field at its default rather than throwing.
void read_string_member(const nlohmann::json& object, const char* key, std::string& out) {
    auto it = object.find(key);
    if (it != object.end() && it->is_string()) out = it->get<std::string>();
}

void read_bool_member(const nlohmann::json& object, const char* key, bool& out) {
    auto it = object.find(key);
    if (it != object.end() && it->is_boolean()) out = it->get<bool>();
}

// Maps levels the same way the tracer does: 0 is trace, 1 debug, 3 warning, 4 error. Level 2 and
// any out-of-range level report as info.
const char* crumb_severity(int level) noexcept {
    switch (level) {
        case 0: return "trace";
        case 1: return "debug";
        case 3: return "warning";
        case 4: return "error";
        default: return "info";
    }
}

}  // namespace

// Reads the calling thread's context, so it must run on the producing thread and not on a hook
// thread that holds another context.
void copy_ids_from_context(Event& event) {
    const trace::TraceContext& ctx = trace::current_context();
    event.session_id = ctx.session_id;
    event.run_id = ctx.run_id;
    event.parent_run_id = ctx.parent_run_id;
    event.trace_id = ctx.trace_id;
    event.span_id = ctx.span_id;
    event.traj_id = ctx.traj_id;
    event.tool_use_id = ctx.tool_use_id;
    event.agent_id = ctx.agent_id;
    event.mcp_server = ctx.mcp_server;
    event.dag_node_id = ctx.dag_node_id;
}

const char* source_name(Source source) noexcept {
    switch (source) {
        case Source::run: return "run";
        case Source::trace: return "trace";
        case Source::metric: return "metric";
        case Source::trajectory: return "trajectory";
        case Source::crumb: return "crumb";
    }
    // Reached only for a value outside the enumerators, for example a Source cast from an
    // unchecked integer.
    return "unknown";
}

// One set of rules for the hub and the trace event file, so a secret is
// redacted on both roads ("Bearer sk-..." included).
bool is_credential_key(std::string_view key) noexcept {
    try {
        return trace_file::is_credential_key(key);
    } catch (...) {
        return true;  // no memory to look: treat as a secret
    }
}

// Fails closed like is_credential_key: if the word test throws, the member is treated as content
// and summarised.
bool is_content_key(std::string_view key) noexcept {
    try {
        return trace_file::is_payload_key(key);
    } catch (...) {
        return true;
    }
}

// An exception while scanning also counts as credential-bearing, so the string is replaced rather
// than kept.
bool looks_credential_bearing(std::string_view text) noexcept {
    try {
        return trace_file::is_credential_bearing(text);
    } catch (...) {
        return true;
    }
}

// Recurses through objects and arrays and leaves numbers, booleans and null unchanged. A
// credential key replaces its whole value, even a nested object, so no inner member survives. A
// content member keeps only its size: a value that dumps as "hello" with its quotes gives
// byte_length 7.
nlohmann::json redact_payload(const nlohmann::json& payload, bool full_payload) {
    if (payload.is_object()) {
        nlohmann::json out = nlohmann::json::object();
        for (auto it = payload.begin(); it != payload.end(); ++it) {
            const std::string& key = it.key();
            if (is_credential_key(key)) {
                out[key] = kRedactedKey;
            } else if (!full_payload && is_content_key(key)) {
                out[key] = {{"byte_length", text::safe_json_dump(it.value(), -1).size()},
                            {"redacted", true}};
            } else {
                out[key] = redact_payload(it.value(), full_payload);
            }
        }
        return out;
    }
    if (payload.is_array()) {
        nlohmann::json out = nlohmann::json::array();
        for (const auto& element : payload) out.push_back(redact_payload(element, full_payload));
        return out;
    }
    if (payload.is_string() && looks_credential_bearing(payload.get_ref<const std::string&>())) {
        return kRedactedText;
    }
    return payload;
}

// Uses the same dump and hash as publish, so a producer that pre-fills payload_digest with this
// value matches what publish would have computed.
std::string payload_digest_of(const nlohmann::json& payload) {
    return hex_u64(fnv1a_64(text::safe_json_dump(payload, -1)), 16);
}

bool full_payload_enabled() { return env_flag_on("VESKO_TRACE_FULL_PAYLOAD"); }

// Runs once, on the first Hub::instance() call, because the hub is a function-local static. The
// span-end and metric hooks are atomics stored directly, while the trace hook goes through
// set_trace_hook.
Hub::Hub() {
    trace::span_end_hook.store(&on_span_end, std::memory_order_release);
    trace::metric_hook.store(&on_metric, std::memory_order_release);
    trace::set_trace_hook(&on_trace_record);
}

// Runs during static destruction and clears all three hooks, so tracing that happens later no
// longer calls into a destroyed hub.
Hub::~Hub() {
    trace::set_trace_hook(nullptr);
    trace::span_end_hook.store(nullptr, std::memory_order_release);
    trace::metric_hook.store(nullptr, std::memory_order_release);
}

Hub& Hub::instance() {
    static Hub hub;
    return hub;
}

// The digest is taken from the producer's payload before redaction, so two events with the same
// original content share a digest even when their stored payloads are summaries. The dump is kept
// and reused as the byte_length of a trajectory summary. All serialisation and redaction happen
// before the lock; only the append runs under mutex_.
void Hub::publish(Event&& event) {
    if (capacity() == 0) return;
    const bool full = full_payload_enabled();
    std::string compact;
    bool have_compact = false;
    if (event.payload_digest.empty()) {
        compact = text::safe_json_dump(event.payload, -1);
        have_compact = true;
        event.payload_digest = hex_u64(fnv1a_64(compact), 16);
    }
    // Unless full payload is on, a trajectory payload is never stored in any form, not even
    // redacted: it is replaced by its size alone.
    if (event.source == Source::trajectory && !full) {
        if (!have_compact) compact = text::safe_json_dump(event.payload, -1);
        event.payload = {{"byte_length", compact.size()}, {"redacted", true}};
        event.redacted = true;
    } else {
        nlohmann::json redacted = redact_payload(event.payload, full);
        // Compares the values themselves, so redacted is set only when a key or string was
        // actually replaced.
        if (redacted != event.payload) event.redacted = true;
        event.payload = std::move(redacted);
    }
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(event));
    // appended_ counts every append, including events dropped at once because capacity shrank to 0
    // since the check at the top.
    ++appended_;
    while (queue_.size() > capacity()) queue_.pop_front();
}

void Hub::set_capacity(std::size_t events) {
    std::deque<Event> gone;  // destroyed after the lock is released
    std::lock_guard lock(mutex_);
    capacity_.store(events, std::memory_order_relaxed);
    while (queue_.size() > events) {
        gone.push_back(std::move(queue_.front()));
        queue_.pop_front();
    }
}

// Returns the tail of the queue. For example, with 10 queued and max_events 3, the result is the
// 8th, 9th and 10th events, in that order.
std::vector<Event> Hub::snapshot(int max_events) const {
    std::vector<Event> out;
    if (max_events <= 0) return out;
    std::lock_guard lock(mutex_);
    std::size_t n = std::min(static_cast<std::size_t>(max_events), queue_.size());
    out.reserve(n);
    out.assign(queue_.end() - static_cast<std::ptrdiff_t>(n), queue_.end());
    return out;
}

// Example: appended_ 10 with 4 queued means first is 6 and ordinals 6 to 9 are held. since 8 gives
// eligible 2 (ordinals 8 and 9), since 3 gives all 4, and since 12 is clamped to 10 and gives 0.
// through is set even when max_events is not positive.
std::vector<Event> Hub::snapshot_since(std::uint64_t since, int max_events,
                                       std::uint64_t& through) const {
    std::vector<Event> out;
    std::lock_guard lock(mutex_);
    through = appended_;
    if (max_events <= 0) return out;
    const std::uint64_t first = appended_ - queue_.size();  // ordinal of the front
    const std::size_t eligible =
        since <= first ? queue_.size() : static_cast<std::size_t>(appended_ - std::min(since, appended_));
    std::size_t n = std::min(static_cast<std::size_t>(max_events), eligible);
    out.assign(queue_.end() - static_cast<std::ptrdiff_t>(n), queue_.end());
    return out;
}

// Example: first 6 and through 8 erase ordinals 6 and 7. A through of 5 or less erases nothing,
// and a through of 20 is capped at the 4 queued events. The moved events in gone are destroyed
// after the lock is released, because gone was declared before it.
void Hub::clear_through(std::uint64_t through) {
    std::deque<Event> gone;
    std::lock_guard lock(mutex_);
    const std::uint64_t first = appended_ - queue_.size();
    if (through <= first) return;
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(through - first, queue_.size()));
    gone.insert(gone.end(), std::make_move_iterator(queue_.begin()),
                std::make_move_iterator(queue_.begin() + static_cast<std::ptrdiff_t>(n)));
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
}

// appended_ is left unchanged, so ordinals keep counting and a later snapshot_since with an older
// since still sees only new events.
void Hub::clear() {
    std::deque<Event> gone;
    {
        std::lock_guard lock(mutex_);
        gone.swap(queue_);
    }
}

// A timestamp of 0 is replaced by the current time. A seq above the int64 maximum is clamped to it
// rather than wrapping negative. Ids and flags come from payload members of the expected type. A
// "refs" array wins over a single "artifact_ref", which is pushed whatever its type.
Event make_run_event(const vesko::runtime::SessionEvent& session_event) {
    Event event;
    event.source = Source::run;
    event.name = vesko::runtime::session_event_name(session_event.kind);
    event.ts_ms = session_event.ts_ms != 0 ? session_event.ts_ms : os::realtime_ms();
    event.session_id = session_event.session_id;
    event.run_id = session_event.run_id;
    constexpr auto kSeqMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    event.seq = static_cast<std::int64_t>(std::min(session_event.seq, kSeqMax));
    event.payload = session_event.payload;
    const nlohmann::json& p = session_event.payload;
    if (p.is_object()) {
        read_string_member(p, "trace_id", event.trace_id);
        read_string_member(p, "parent_run_id", event.parent_run_id);
        read_string_member(p, "tool_use_id", event.tool_use_id);
        read_string_member(p, "agent_id", event.agent_id);
        read_string_member(p, "mcp_server", event.mcp_server);
        read_string_member(p, "dag_node_id", event.dag_node_id);
        read_bool_member(p, "redacted", event.redacted);
        read_bool_member(p, "ok", event.ok);
        auto refs = p.find("refs");
        if (refs != p.end() && refs->is_array()) {
            event.artifact_refs = *refs;
        } else if (auto ref = p.find("artifact_ref"); ref != p.end()) {
            event.artifact_refs.push_back(*ref);
        }
    }
    return event;
}

// traj_id comes from the argument, and only five ids come from the context (session, run, parent
// run, trace, span). The payload is not redacted here; publish replaces it unless full payload is
// on.
Event make_trajectory_event(std::string_view traj_id, nlohmann::json payload) {
    Event event;
    event.source = Source::trajectory;
    event.name = "trajectory_record";
    event.ts_ms = os::realtime_ms();
    event.traj_id = std::string(traj_id);
    const trace::TraceContext& ctx = trace::current_context();
    event.session_id = ctx.session_id;
    event.run_id = ctx.run_id;
    event.parent_run_id = ctx.parent_run_id;
    event.trace_id = ctx.trace_id;
    event.span_id = ctx.span_id;
    event.payload = std::move(payload);
    return event;
}

// end_ns is converted to milliseconds by integer division. The duration keeps fractions: a start
// of 1,000,000 ns and an end of 3,500,000 ns give 2.5 ms.
Event make_span_event(const vesko::trace::FinishedSpan& span) {
    Event event;
    event.source = Source::trace;
    event.name = span.name;
    event.ts_ms = span.end_ns != 0 ? span.end_ns / 1000000 : os::realtime_ms();
    event.trace_id = span.trace_id;
    event.span_id = span.span_id;
    event.session_id = span.session_id;
    event.run_id = span.run_id;
    event.parent_run_id = span.parent_run_id;
    event.traj_id = span.traj_id;
    event.tool_use_id = span.tool_use_id;
    event.agent_id = span.agent_id;
    event.mcp_server = span.mcp_server;
    event.dag_node_id = span.dag_node_id;
    event.duration_ms = static_cast<double>(span.end_ns - span.start_ns) / 1000000.0;
    event.ok = span.ok;
    // Spans carry no parent span id; the member is written empty.
    event.payload = {{"span_id", span.span_id},
                     {"parent_id", ""},
                     {"duration_ms", event.duration_ms},
                     {"ok", span.ok},
                     {"attributes", span.attributes}};
    return event;
}

Event make_metric_event(std::string_view name, double value, nlohmann::json attributes) {
    Event event;
    event.source = Source::metric;
    event.name = std::string(name);
    event.ts_ms = os::realtime_ms();
    copy_ids_from_context(event);
    event.payload = nlohmann::json::object();
    event.payload["value"] = value;
    event.payload["labels"] = std::move(attributes);
    return event;
}

// Area "net" yields the name "net.log". The text is left out unless full payload is on and it
// passes the credential test; message_bytes counts the raw bytes before UTF-8 sanitising.
Event make_crumb_event(int level, std::string_view area, std::string_view message) {
    Event event;
    event.source = Source::crumb;
    std::string clean_area = text::sanitize_utf8(area).text;
    event.name = clean_area + ".log";
    event.ts_ms = os::realtime_ms();
    event.severity = crumb_severity(level);
    copy_ids_from_context(event);
    event.redacted = true;
    event.payload = {{"area", clean_area},
                     {"message_bytes", static_cast<std::uint64_t>(message.size())}};
    if (full_payload_enabled() && !looks_credential_bearing(message)) {
        event.payload["message"] = text::sanitize_utf8(message).text;
        event.redacted = false;
    }
    return event;
}

void publish_crumb(int level, std::string_view area, std::string_view message) {
    // Capacity is checked first, so a disabled hub skips the environment lookup. The mode words
    // are matched case-sensitively, and an unset variable admits levels 3 and 4 only.
    if (Hub::instance().capacity() == 0) return;
    const char* mode = std::getenv("VESKO_TRACE_CRUMB_TO_HUB");
    std::string_view m = mode != nullptr ? std::string_view(mode) : std::string_view();
    bool admit;
    if (m == "all" || m == "true" || m == "1") {
        admit = true;
    } else if (m == "off" || m == "0" || m == "false") {
        admit = false;
    } else {
        admit = level == 3 || level == 4;
    }
    if (!admit) return;
    Hub::instance().publish(make_crumb_event(level, area, message));
}

// Runs inside the tracing code that finished the span. Skipping when capacity is 0 avoids building
// an event that publish would drop anyway.
void on_span_end(const vesko::trace::FinishedSpan& span) {
    try {
        Hub& hub = Hub::instance();
        if (hub.capacity() != 0) hub.publish(make_span_event(span));
    } catch (...) {
        // Telemetry never fails the span's owner.
    }
}

void on_metric(std::string_view name, double value, const nlohmann::json& attributes) {
    try {
        Hub& hub = Hub::instance();
        if (hub.capacity() != 0) hub.publish(make_metric_event(name, value, attributes));
    } catch (...) {
    }
}

// Receives the message after the tracer has masked it. Exceptions stop here so the tracer's emit
// path is unaffected.
void on_trace_record(int level, std::string_view area, std::string_view message) {
    try {
        publish_crumb(level, area, message);
    } catch (...) {
    }
}

}  // namespace vesko::telemetry

// The telemetry hub: the process-wide bounded queue (4096 events unless set
// otherwise, oldest dropped) of structured events for the OTLP logs export. Producers build an
// Event with one of the builders below (stamped with the producing thread's
// correlation ids) and hand it to Hub::publish, which fingerprints the
// payload, strips credentials and bulky content from it and queues it.
// Publishing never fails, never writes trace records and never calls out of
// the hub while holding its mutex.
//
// On its first use the hub installs the span-end and metric hooks and the
// trace hook, so finished spans, metric samples and (as breadcrumbs) trace
// records reach the queue too; it removes them again when the process ends.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "diagnostics/span.hpp"
#include "diagnostics/session_event.hpp"

namespace vesko::telemetry {

enum class Source : std::int32_t { run = 0, trace = 1, metric = 2, trajectory = 3, crumb = 4 };

// "run", "trace", "metric", "trajectory", "crumb"; "unknown" for any other value.
const char* source_name(Source source) noexcept;

struct Event {
    Source source = Source::run;
    std::string name;
    std::string severity = "info";
    std::int64_t ts_ms = 0;  // ms since the Unix epoch; 0: not set
    std::string session_id;
    std::string run_id;
    std::string parent_run_id;
    std::string trace_id;
    std::string span_id;
    std::string traj_id;
    std::string tool_use_id;
    std::string agent_id;
    std::string mcp_server;
    std::string dag_node_id;
    std::int64_t seq = 0;
    double duration_ms = 0;
    bool ok = true;
    std::string payload_digest;  // filled by Hub::publish
    bool redacted = false;       // the stored payload differs from the producer's
    nlohmann::json artifact_refs = nlohmann::json::array();
    nlohmann::json payload = nlohmann::json::object();
};

inline constexpr std::size_t kHubCapacity = 4096;

class Hub {
public:
    // The process-wide hub; the first call installs the three hooks.
    static Hub& instance();

    // Digest, redaction, then append (dropping the oldest beyond the
    // capacity); with capacity 0 the event is dropped before any of that.
    void publish(Event&& event);
    // At most `events` are kept (kHubCapacity until set); the oldest beyond
    // go at once. 0 keeps none: for a process that will export nothing, and
    // then the hooks build no events either.
    void set_capacity(std::size_t events);
    std::size_t capacity() const noexcept { return capacity_.load(std::memory_order_relaxed); }
    // Copies of the newest min(max_events, size) events, oldest of them first.
    std::vector<Event> snapshot(int max_events) const;
    void clear();

    // Every event ever queued has an ordinal: the number of events appended
    // before it. snapshot_since copies the newest min(max_events, n) of the
    // queued events whose ordinal is at least `since`, oldest first, and sets
    // `through` to the number of events appended so far; clear_through then
    // drops the queued events with an ordinal below `through` (those of the
    // snapshot and any older ones) and keeps everything appended since.
    std::vector<Event> snapshot_since(std::uint64_t since, int max_events,
                                      std::uint64_t& through) const;
    void clear_through(std::uint64_t through);

    // Posts the newest 256 events as one OTLP/HTTP JSON logs body, after
    // replaying the spool (VESKO_OTLP_SPOOL_DIR); a body that is not accepted
    // goes to the spool. With `clear`, an accepted export removes the events
    // up to the snapshot it sent. Defined in otlp_export.cpp.
    bool export_otlp_logs(const std::string& endpoint, const std::string& bearer, int timeout_ms,
                          bool clear);

    Hub(const Hub&) = delete;
    Hub& operator=(const Hub&) = delete;

private:
    Hub();
    ~Hub();

    mutable std::mutex mutex_;
    std::deque<Event> queue_;
    std::uint64_t appended_ = 0;  // events ever appended; queue_.front() is number appended_ - size
    std::atomic<std::size_t> capacity_{kHubCapacity};
};

// Copies the ids of the current trace context (session, run, trace, span,
// trajectory, tool call, agent, MCP server, DAG node) into `event`.
void copy_ids_from_context(Event& event);

Event make_run_event(const vesko::runtime::SessionEvent& event);
Event make_trajectory_event(std::string_view traj_id, nlohmann::json payload);
Event make_span_event(const vesko::trace::FinishedSpan& span);
Event make_metric_event(std::string_view name, double value, nlohmann::json attributes);
Event make_crumb_event(int level, std::string_view area, std::string_view message);

// A redacted copy: credential-named members become "[REDACTED]", content
// members (unless `full_payload`) a {"byte_length", "redacted"} summary, and
// credential-bearing strings "[REDACTED credential-bearing text]".
nlohmann::json redact_payload(const nlohmann::json& payload, bool full_payload);

// Word tests on ASCII-lower-cased text.
bool is_credential_key(std::string_view key) noexcept;   // contains a credential word
bool is_content_key(std::string_view key) noexcept;      // equals a content word
bool looks_credential_bearing(std::string_view text) noexcept;

// 64-bit FNV-1a of the compact serialisation, as 16 lower-case hex digits.
std::string payload_digest_of(const nlohmann::json& payload);

// VESKO_TRACE_FULL_PAYLOAD set, non-empty and not beginning with "0"; read at each call.
bool full_payload_enabled();

// Publishes a crumb for a trace record as VESKO_TRACE_CRUMB_TO_HUB allows
// (read at each call): "all"/"true"/"1" every record, "off"/"0"/"false" none,
// anything else warn and error records only.
void publish_crumb(int level, std::string_view area, std::string_view message);

// The hooks the hub installs.
void on_span_end(const vesko::trace::FinishedSpan& span);
void on_metric(std::string_view name, double value, const nlohmann::json& attributes);
void on_trace_record(int level, std::string_view area, std::string_view message);

}  // namespace vesko::telemetry

// OTLP/HTTP JSON export of finished spans and of telemetry events.
//
// Spans: export_spans_otlp posts every span of the SpanRecorder as one
// ExportTraceServiceRequest body. Logs: Hub::export_otlp_logs (declared with
// the hub) posts the newest 256 hub events as one ExportLogsServiceRequest
// body; a logs body that is not accepted is kept in the spool folder
// (VESKO_OTLP_SPOOL_DIR) and posted again, oldest first and a few at a time,
// at the start of later exports. The interactive loop exports both when it
// ends; shutdown then sends whatever was recorded after those exports.
//
// Everything runs on the caller's thread: each post is one blocking libcurl
// transfer limited to its time-out. Nothing here writes trace records, throws
// or reports an error text; a boolean is the only result. The bearer token is
// sent only in the Authorization header.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "diagnostics/span.hpp"
#include "diagnostics/telemetry.hpp"

namespace vesko::telemetry {

// One blocking OTLP/HTTP JSON post: Content-Type application/json, the bearer
// (when not empty) as "Authorization: Bearer ...", the body as a POST, the
// response dropped, the whole transfer limited to `timeout_ms` (at least 1),
// no redirects, http and https only. True when the collector answered 2xx.
// A bearer holding a control character is never sent: the post fails.
bool post_otlp_json(const std::string& endpoint, const std::string& bearer, int timeout_ms,
                    const std::string& body);

// ---- spans ----------------------------------------------------------------

struct OtlpSpanExporter {
    std::string endpoint;
    std::string bearer;
    std::int64_t timeout_ms = 5000;

    // VESKO_OTLP_TRACES_ENDPOINT and VESKO_OTLP_BEARER (empty when unset).
    static OtlpSpanExporter from_environment();

    // False without a request when `endpoint` is empty; else post_otlp_json.
    bool post(const std::string& body) const;
};

// The ExportTraceServiceRequest body of the recorder's spans, in recorder
// order, built under its mutex. Span attributes become OTLP KeyValue lists
// (string, int, double, bool, array and kvlist values); times are decimal
// strings of nanoseconds. `through` (when given) receives recorder.recorded
// at the time of reading.
nlohmann::json build_otlp_spans_json(vesko::trace::SpanRecorder& recorder,
                                     std::uint64_t* through = nullptr);

// Posts the process-wide recorder's spans. When accepted and `clear` is set,
// removes the spans that were in the body; spans that ended while the post
// was in flight stay for a later export.
bool export_spans_otlp(const OtlpSpanExporter& exporter, bool clear);

// The OTLP AnyValue of a JSON value: {"stringValue"}, {"intValue": decimal
// text}, {"doubleValue"} ("NaN"/"Infinity"/"-Infinity" for those), {"boolValue"},
// {"arrayValue": {"values"}}, {"kvlistValue": {"values"}}, and {} for null.
nlohmann::json otlp_any_value(const nlohmann::json& value);
// [{"key", "value": otlp_any_value}] of an object's members in key order;
// an empty list for anything that is not an object.
nlohmann::json otlp_key_values(const nlohmann::json& object);

// ---- logs -----------------------------------------------------------------

// The ExportLogsServiceRequest body of `events`, one log record per event in
// the order given.
nlohmann::json build_otlp_logs_json(const std::vector<Event>& events);

// Appends {"key": key, "value": {"stringValue": value}} when value is not empty.
void add_string_attribute(nlohmann::json& attributes, std::string_view key, std::string_view value);

// The spool settings, read from the environment at each call: a base-10
// integer prefix (leading space and sign allowed), the default when unset or
// without digits, then clamped.
struct SpoolSettings {
    std::int64_t max_files = 256;            // VESKO_OTLP_SPOOL_MAX_FILES, 1..100000
    std::int64_t max_bytes = 268435456;      // VESKO_OTLP_SPOOL_MAX_BYTES, 1 MiB..64 GiB
    std::int64_t replay_batch = 8;           // VESKO_OTLP_SPOOL_REPLAY_BATCH, 1..1024
};
SpoolSettings read_spool_settings();

// VESKO_OTLP_SPOOL_DIR; empty (no spool) when unset or empty.
std::filesystem::path spool_dir_from_environment();

// Posts up to replay_batch spool files, oldest first; each accepted one is
// deleted, one that cannot be read is skipped (and counts), the first refusal
// stops the replay.
void replay_spool(const std::filesystem::path& spool_dir, const std::string& endpoint,
                  const std::string& bearer, int timeout_ms);

// Writes `body` as a new owner-only spool file "otlp-<ms>-<counter>.json"
// (written whole or not at all), creating the folder, then prunes. Failures
// are ignored: that body is lost. Nothing happens for an empty folder path.
void spool_body(const std::filesystem::path& spool_dir, const std::string& body);

// Removes the oldest spool files until at most max_files files and max_bytes
// bytes remain.
void prune_spool(const std::filesystem::path& spool_dir);

// The regular files (links not followed) directly in the folder whose name
// begins with "otlp-", oldest last-write time first; empty when the folder is
// missing or cannot be read.
std::vector<std::filesystem::path> list_spool_files(const std::filesystem::path& spool_dir);

// At the way out of the process, within `timeout_ms` in all: when this process
// has already exported spans or logs, posts the spans and events recorded
// after those exports (a logs body that is not accepted goes to the spool).
// A process that never exported sends nothing.
void shutdown(int timeout_ms);

}  // namespace vesko::telemetry

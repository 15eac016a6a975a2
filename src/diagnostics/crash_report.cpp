/*
 * Builds the JSON triage report that sits beside a dump, and takes dumps on demand from catch
 * blocks. report_text assembles the report one line at a time through add_line, from the reason,
 * the detail, the current UTC time, the thread's correlation ids and VESKO_TRACE_LOG.
 * write_triage_report writes that text to a temporary file and renames it into place.
 * write_on_demand_dump logs and flushes the tracer, captures this thread's registers, writes the
 * dump and then its report.
 */
#include "diagnostics/crash_report.hpp"

#include <filesystem>
#include <system_error>
#include <utility>

#include "diagnostics/crash.hpp"
#include "diagnostics/crash_time.hpp"
#include "diagnostics/trace.hpp"
#include "diagnostics/trace_context.hpp"
#include "os/crash.hpp"
#include "os/environment.hpp"
#include "os/thread.hpp"
#include "base/path_text.hpp"
#include "base/text.hpp"

namespace vesko::crash {
namespace {

// Byte limits are applied to each value before escaping, so the report's size stays bounded; a
// 5000-byte detail keeps only its first 1024 bytes plus the truncation marker.
constexpr std::size_t kIdLimit = 256;
constexpr std::size_t kReasonLimit = 256;
constexpr std::size_t kDetailLimit = 1024;
constexpr std::size_t kPathLimit = 4096;

// The value must already be a JSON literal (a quoted string or a number). The caller passes no
// comma for the last key of an object.
void add_line(std::string& out, const char* indent, const char* key, const std::string& value,
              bool comma) {
    out += indent;
    out += '"';
    out += key;
    out += "\": ";
    out += value;
    if (comma) out += ',';
    out += '\n';
}

std::string report_text(const std::string& dump_path, const char* reason, const std::string& detail,
                        const char* trace_log, int dump_detail) {
    // 20 characters for "YYYY-mm-ddTHH:MM:SSZ" plus the NUL.
    char timestamp[21];
    // The timestamp is in UTC with whole seconds, unlike the local time used in artefact names.
    format_iso_utc(civil_time(os::realtime_ms() / 1000), timestamp);
    const trace::TraceContext& ids = trace::current_context();

    std::string out;
    out.reserve(1024 + detail.size());
    out += "{\n";
    add_line(out, "  ", "reason",
             json_escape_truncated(reason != nullptr ? reason : "unknown", kReasonLimit), true);
    add_line(out, "  ", "pid", std::to_string(os::current_process_id()), true);
    add_line(out, "  ", "timestamp", json_escape_truncated(timestamp, kPathLimit), true);
    add_line(out, "  ", "platform", json_escape_truncated(os::kReportPlatform, kPathLimit), true);
    add_line(out, "  ", "detail", json_escape_truncated(detail, kDetailLimit), true);
    add_line(out, "  ", "dump_detail",
             json_escape_truncated(dump_detail == 1 ? "full" : "triage", kPathLimit), true);
    out += "  \"correlation\": {\n";
    // The order of this table fixes the key order inside "correlation". The ids are pointed to,
    // not copied.
    const std::pair<const char*, const std::string*> fields[] = {
        {"session_id", &ids.session_id},
        {"run_id", &ids.run_id},
        {"parent_run_id", &ids.parent_run_id},
        {"trace_id", &ids.trace_id},
        {"span_id", &ids.span_id},
        {"traj_id", &ids.traj_id},
        {"tool_use_id", &ids.tool_use_id},
        {"agent_id", &ids.agent_id},
        {"mcp_server", &ids.mcp_server},
        {"dag_node_id", &ids.dag_node_id},
    };
    const std::size_t count = sizeof fields / sizeof fields[0];
    for (std::size_t i = 0; i < count; ++i) {
        // Every entry gets a comma except the tenth, which closes the object.
        add_line(out, "    ", fields[i].first, json_escape_truncated(*fields[i].second, kIdLimit),
                 i + 1 < count);
    }
    // This comma is needed because trace_log_path follows.
    out += "  },\n";
    add_line(out, "  ", "trace_log_path",
             json_escape_truncated(trace_log != nullptr ? trace_log : "", kPathLimit), true);
    add_line(out, "  ", "dump_path", json_escape_truncated(dump_path, kPathLimit), false);
    out += "}\n";
    return out;
}

}  // namespace

std::string json_escape_truncated(std::string_view text, std::size_t limit) {
    // The cut is judged on raw bytes, so a text of exactly `limit` bytes gets no marker. A
    // 300-byte reason with a limit of 256 keeps at most 256 bytes, followed by "...[truncated]".
    const bool cut = text.size() > limit;
    // Cut on a character boundary and repair, so the report is always valid JSON.
    const std::string kept = text::sanitize_utf8(text::utf8_prefix(text, limit)).text;
    std::string out;
    // The extra 24 bytes cover the two quotes and the 14-character marker, with a little room left
    // for escapes.
    out.reserve(kept.size() + 24);
    out += '"';
    text::append_json_escaped(kept, out);
    if (cut) out += "...[truncated]";
    out += '"';
    return out;
}

void write_triage_report(const std::string& dump_path, const char* reason,
                         const std::string& detail) noexcept {
    if (dump_path.empty()) return;
    try {
        std::string trace_log_value;
        const char* trace_log =
            os::get_env("VESKO_TRACE_LOG", trace_log_value) ? trace_log_value.c_str() : nullptr;
        const int dump_detail = current_dump_detail();
        const std::string final_path = dump_path + ".json";
        const std::string temp_path = final_path + ".tmp";
        const std::string text = report_text(dump_path, reason, detail, trace_log, dump_detail);

        os::NativeHandle fd = os::invalid_handle();
        // The report is written only when the temporary file is newly created; any other status
        // leaves no report.
        if (os::create_file(temp_path.c_str(), false, fd) != os::CreateStatus::created) return;
        bool ok = os::write_all_signal_safe(fd, text.data(), text.size());
        // A failed close counts as a failed write, so the temporary file is removed.
        if (!os::close_file(fd)) ok = false;
        if (!ok) {
            os::remove_file(temp_path.c_str());
            return;
        }
        std::error_code ec;
        // The rename makes the report appear complete or not at all. The error_code overload keeps
        // the rename from throwing.
        std::filesystem::rename(utf8_path(temp_path), utf8_path(final_path), ec);
        if (ec) os::remove_file(temp_path.c_str());
    } catch (...) {
        // No report; the dump stays.
    }
}

std::string write_on_demand_dump(const char* reason) noexcept {
    if (!handlers_installed()) return {};
    try {
        if (trace::enabled(3)) {
            trace::log(3, "crash",
                       std::string("on-demand dump: ") + (reason != nullptr ? reason : "?") +
                           format_correlation_context());
        }
        // Flushing first means the log holds every line written up to the dump.
        trace::Tracer::instance().flush();
        const std::string path = write_minidump(capture_current_context(), reason);
        write_triage_report(path, reason, "on-demand dump");
        return path;
    } catch (...) {
        return {};
    }
}

}  // namespace vesko::crash

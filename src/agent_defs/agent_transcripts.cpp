/*
 * Writes, reads and prunes child-agent transcripts under the folder chosen by transcripts_dir.
 * transcript_base picks the task directory over the project root, and all three operations derive
 * the folder from that base the same way. Agent ids are checked with
 * agent_worktree::is_valid_agent_id before any path is built from them. Failures on the write path
 * are reported as trace events that carry only a reason or stage code, plus a TranscriptResult
 * message.
 */
#include "agent_defs/agent_transcripts.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent_defs/agent_worktree.hpp"
#include "base/path_text.hpp"
#include "diagnostics/trace.hpp"
#include "platform/fs.hpp"

namespace vesko::agent_transcripts {
namespace {
namespace fs = std::filesystem;

using vesko::trace::kWarn;
using vesko::trace::kError;

TranscriptResult fail(std::string text) { return {std::move(text), false}; }

}  // namespace

// The task directory wins when set. If both are empty the result is empty, and write_transcript
// then rejects it.
std::string transcript_base(std::string_view task_dir, std::string_view root) {
    return std::string(task_dir.empty() ? root : task_dir);
}

// Example: base "/h/sessions/abc/" is trimmed to "/h/sessions/abc", whose parent is named
// "sessions", so the folder is "/h/sessions/abc/tasks/transcripts". Base "/repo" gives
// "/repo/.vesko/agent-transcripts". The trailing-slash trim only affects this test; the result
// joins onto the base as given.
fs::path transcripts_dir(std::string_view base) {
    const fs::path b = vesko::utf8_path(base);
    fs::path trimmed = b;
    if (trimmed.has_relative_path() && trimmed.filename().empty()) trimmed = trimmed.parent_path();
    if (trimmed.parent_path().filename() == "sessions") return b / "tasks" / "transcripts";
    return b / ".vesko" / "agent-transcripts";
}

TranscriptResult write_transcript(std::string_view base, std::string_view agent_id, std::string_view json_text) {
    auto& tracer = trace::Tracer::instance();
    if (base.empty()) {
        tracer.emit(kWarn, "agent.transcript.rejected", "reason=empty_project_root");
        return fail("transcript: project_root is empty");
    }
    // An empty id is checked apart from the form check so that it gets its own message and trace
    // reason.
    if (agent_id.empty()) {
        tracer.emit(kWarn, "agent.transcript.rejected", "reason=empty_agent_id");
        return fail("transcript: agent_id is empty");
    }
    if (!agent_worktree::is_valid_agent_id(agent_id)) {
        tracer.emit(kWarn, "agent.transcript.rejected", "reason=invalid_agent_id");
        return fail("transcript: invalid agent_id");
    }
    const fs::path dir = transcripts_dir(base);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
        tracer.emit(kError, "agent.transcript.write_failed", "stage=create_dir");
        return fail("transcript: mkdir failed: " + ec.message());
    }
    // The platform's atomic writer: a temporary sibling, synced, then renamed
    // over the target, so a reader sees the old or the new transcript whole.
    const fs::path target = dir / (std::string(agent_id) + ".json");
    const auto written = vesko::fs::write_atomic(vesko::path_utf8(target), json_text);
    if (!written) {
        tracer.emit(kError, "agent.transcript.write_failed", "stage=write_temp");
        return fail(std::string("transcript: write(tmp) failed: ") + vesko::fs::error_name(written.error()));
    }
    return {vesko::path_utf8(target), true};
}

std::optional<std::string> read_transcript(std::string_view base, std::string_view agent_id) {
    // Each bad input gives nullopt, the same result as a missing file, so callers cannot tell the
    // cases apart.
    if (base.empty() || agent_id.empty() || !agent_worktree::is_valid_agent_id(agent_id)) return std::nullopt;
    const fs::path file = transcripts_dir(base) / (std::string(agent_id) + ".json");
    std::error_code ec;
    // symlink_status does not follow links, so a link named like a transcript is never opened.
    if (!fs::is_regular_file(fs::symlink_status(file, ec))) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    // Parsed with exceptions off only to check the shape. The text is returned as stored, not
    // re-serialised.
    const auto doc = nlohmann::json::parse(text, nullptr, false);
    if (!doc.is_object()) return std::nullopt;
    return text;
}

std::int64_t prune_transcripts(std::string_view base, const PruneLimits& limits) {
    // Limits of 0 or less mean no limit.
    if (base.empty() || (limits.keep <= 0 && limits.max_days <= 0)) return 0;
    const fs::path dir = transcripts_dir(base);
    std::error_code ec;
    // A missing folder, or a link in its place, prunes nothing.
    if (!fs::is_directory(fs::symlink_status(dir, ec))) return 0;
    std::vector<std::pair<fs::file_time_type, fs::path>> files;
    fs::directory_iterator it(dir, ec);
    if (ec) return 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        // An error while advancing the iterator propagates to the caller as an exception, whereas
        // failing to open the folder returns 0.
        if (ec) throw fs::filesystem_error("directory_iterator::operator++", dir, ec);
        const fs::path& p = it->path();
        if (p.extension() != ".json" || !it->is_regular_file()) continue;
        const auto t = fs::last_write_time(p, ec);
        if (ec) continue;
        files.emplace_back(t, p);
    }
    // Pairs sort by write time first, so the oldest files come first. Both passes below rely on
    // this order.
    std::sort(files.begin(), files.end());
    std::int64_t removed = 0;
    std::size_t first = 0;
    if (limits.max_days > 0) {
        const auto cutoff = fs::file_time_type::clock::now() - std::chrono::hours(24 * limits.max_days);
        std::vector<std::pair<fs::file_time_type, fs::path>> kept;
        for (auto& f : files) {
            // A file counts as removed only when remove reports a deletion and leaves ec clear.
            if (f.first < cutoff) removed += fs::remove(f.second, ec) && !ec ? 1 : 0;
            else kept.push_back(std::move(f));
        }
        files.swap(kept);
    }
    // Example: keep 3 with 5 files left after the age pass removes files[0] and files[1], the two
    // oldest.
    if (limits.keep > 0 && files.size() > static_cast<std::size_t>(limits.keep)) {
        for (; first < files.size() - static_cast<std::size_t>(limits.keep); ++first)
            removed += fs::remove(files[first].second, ec) && !ec ? 1 : 0;
    }
    return removed;
}

}  // namespace vesko::agent_transcripts

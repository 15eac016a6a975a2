/*
 * Stores background-session records as <pid>.json files in a registry folder, reads them back, and
 * starts, probes and stops the detached processes they describe. Writing goes through to_json and
 * an owner-only write; reading goes through read_file, which passes the text through sanitize_utf8
 * before parsing and then builds the record with from_json. is_alive and kill_process both hand
 * the record's pid and startedAt with kStartTolerance_ms to the os layer, so each needs a pid
 * within int range and a non-negative start time.
 */
#include "sessions/background.hpp"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/path_text.hpp"
#include "base/text.hpp"
#include "diagnostics/secure_file.hpp"
#include "os/process.hpp"

namespace vesko::bg_sessions {
namespace fs = std::filesystem;

namespace {

const char* env_or_null(const char* name) { return std::getenv(name); }

using vesko::text::string_member;

// Missing members and non-integer values such as 12.5 or "12" read as 0; unsigned integers are
// accepted too.
std::int64_t int_member(const nlohmann::json& j, const char* key) {
    const auto it = j.find(key);
    if (it == j.end()) return 0;
    if (it->is_number_integer()) return it->get<std::int64_t>();
    if (it->is_number_unsigned()) return static_cast<std::int64_t>(it->get<std::uint64_t>());
    return 0;
}

// An unopenable file, invalid JSON or a non-object each return nothing, so callers cannot tell
// these cases apart.
std::optional<BgSession> read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    const auto j = nlohmann::json::parse(vesko::text::sanitize_utf8(text.str()).text, nullptr, false);
    if (!j.is_object()) return std::nullopt;
    return from_json(j);
}

}  // namespace

std::string registry_dir() {
    // An empty VESKO_CONFIG_DIR is ignored; USERPROFILE is taken whenever it is set, even empty,
    // which leaves a relative .vesko/bg-sessions, while HOME must be non-empty.
    if (const char* c = env_or_null("VESKO_CONFIG_DIR"); c && *c)
        return vesko::path_utf8(vesko::utf8_path(c) / "bg-sessions");
    fs::path user;
    if (const char* u = env_or_null("USERPROFILE")) user = vesko::utf8_path(u);
    else if (const char* h = env_or_null("HOME"); h && *h) user = vesko::utf8_path(h);
    else user = ".";
    return vesko::path_utf8(user / ".vesko" / "bg-sessions");
}

std::string background_sessions_dir() {
    // Unlike registry_dir, the value is used as given, with no bg-sessions subfolder added.
    if (const char* d = env_or_null("VESKO_BG_DIR"); d && *d) return d;
    return registry_dir();
}

// E.g. dir "/x" and pid 4242 give "/x/4242.json".
std::string record_path(const std::string& dir, std::int64_t pid) {
    return vesko::path_utf8(vesko::utf8_path(dir) / (std::to_string(pid) + ".json"));
}

nlohmann::json to_json(const BgSession& s) {
    // nlohmann::json keeps members in ascending order of their names.
    return nlohmann::json{{"cwd", s.cwd},         {"kind", s.kind},         {"logPath", s.logPath},
                          {"name", s.name},       {"pid", s.pid},           {"prompt", s.prompt},
                          {"sessionId", s.sessionId}, {"startedAt", s.startedAt}, {"status", s.status}};
}

// Integer members that are missing or not integers read as 0, so a record without a pid still
// loads; list_records then skips it.
BgSession from_json(const nlohmann::json& j) {
    BgSession s;
    s.pid = int_member(j, "pid");
    s.sessionId = string_member(j, "sessionId");
    s.cwd = string_member(j, "cwd");
    s.startedAt = int_member(j, "startedAt");
    s.kind = string_member(j, "kind");
    s.name = string_member(j, "name");
    s.logPath = string_member(j, "logPath");
    s.status = string_member(j, "status");
    s.prompt = string_member(j, "prompt");
    return s;
}

bool write_record(const std::string& dir, const BgSession& s, std::string* error) {
    std::error_code ec;
    const fs::path folder = vesko::utf8_path(dir);
    // Errors from creating the folder or setting its mode are ignored here; the write below
    // reports the failure.
    if (!fs::is_directory(folder, ec)) {
        fs::create_directories(folder, ec);
        fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
    }
    const std::string path = record_path(dir, s.pid);
    // The record holds the prompt and paths: owner-only, never half-written.
    if (!vesko::secure_file::write_owner_only(vesko::utf8_path(path), vesko::text::safe_json_dump(to_json(s)), ec)) {
        if (error) *error = "cannot write registry file: " + path;
        return false;
    }
    return true;
}

std::optional<BgSession> read_record(const std::string& dir, std::int64_t pid) {
    return read_file(vesko::utf8_path(record_path(dir, pid)));
}

bool record_exists(const std::string& dir, std::int64_t pid) {
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link named <pid>.json still counts as
    // existing; a status error counts as absent.
    return fs::exists(fs::symlink_status(vesko::utf8_path(record_path(dir, pid)), ec));
}

bool is_alive(const BgSession& s) {
    // Pids outside 1..0x7fffffff and negative start times are never alive, since the os layer
    // takes an int pid and an unsigned start time.
    if (s.pid <= 0 || s.pid > 0x7fffffff || s.startedAt < 0) return false;
    return vesko::os::detached_alive(static_cast<int>(s.pid), static_cast<std::uint64_t>(s.startedAt),
                                     kStartTolerance_ms);
}

std::vector<BgSession> list_records(const std::string& dir) {
    std::vector<BgSession> records;
    std::error_code ec;
    fs::directory_iterator it(vesko::utf8_path(dir), ec), end;
    // A listing error ends the loop quietly and returns the records read so far.
    for (; !ec && it != end; it.increment(ec)) {
        const fs::path p = it->path();
        if (p.extension() != ".json") continue;
        auto rec = read_file(p);
        // Unreadable records and those with pid 0 or less are skipped; the status stored on disk
        // is always replaced by a fresh check.
        if (!rec || rec->pid <= 0) continue;
        rec->status = is_alive(*rec) ? "running" : "exited";
        records.push_back(std::move(*rec));
    }
    return records;
}

bool remove_record(const std::string& dir, std::int64_t pid) {
    std::error_code ec;
    return fs::remove(vesko::utf8_path(record_path(dir, pid)), ec);
}

KillResult kill_process(const BgSession& s, int grace_ms) {
    KillResult r;
    // Pid 1 is refused as well, unlike in is_alive, so the init process is never signalled.
    if (s.pid <= 1 || s.pid > 0x7fffffff || s.startedAt < 0) {
        r.outcome = KillOutcome::failed;
        r.error = "bg_sessions: invalid process id " + std::to_string(s.pid);
        return r;
    }
    const auto stop = vesko::os::stop_detached(static_cast<int>(s.pid), static_cast<std::uint64_t>(s.startedAt),
                                               kStartTolerance_ms, grace_ms);
    switch (stop.outcome) {
        case vesko::os::StopOutcome::stopped: r.outcome = KillOutcome::killed; break;
        case vesko::os::StopOutcome::gone: r.outcome = KillOutcome::already_gone; break;
        case vesko::os::StopOutcome::other_process: r.outcome = KillOutcome::pid_reused; break;
        case vesko::os::StopOutcome::failed:
            r.outcome = KillOutcome::failed;
            r.error = std::strerror(stop.error);
            break;
    }
    return r;
}

std::int64_t spawn(const std::vector<std::string>& argv, const std::string& cwd, const std::string& log_path,
                   std::string* error) {
    // An empty argv returns 0 without setting `error`.
    if (argv.empty()) return 0;
    std::error_code ec;
    // A failure to create the log's folder is left for the spawn to report.
    if (const auto parent = vesko::utf8_path(log_path).parent_path(); !parent.empty())
        fs::create_directories(parent, ec);
    vesko::os::DetachedRequest request;
    request.argv = argv;
    request.cwd = cwd;
    request.log_path = log_path;
    int pid = 0;
    vesko::os::SpawnFailure failure;
    // On failure the error names the failing spawn stage and the system error text.
    if (const int e = vesko::os::spawn_detached(request, pid, &failure); e != 0) {
        if (error) {
            *error = std::string(vesko::os::spawn_stage_name(failure.stage)) + ": " + std::strerror(e);
        }
        return 0;
    }
    return pid;
}

}  // namespace vesko::bg_sessions

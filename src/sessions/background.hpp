// The background-session registry: one small JSON record per detached run,
// named after the run's process id, in a per-user folder; starting such a
// run with its output bound to a log file; and telling whether the process
// of a record is still the run it describes.
//
// A record is written once, owner-only and atomically, right after its run
// has started. A pid alone does not identify a run: once the run ends, the
// system may give its pid to an unrelated process. Every liveness check and
// every kill therefore also compares the process's start time with the
// record's `startedAt` (milliseconds since boot), and a process that started
// at another time is never reported alive nor signalled.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vesko::bg_sessions {

struct BgSession {
    std::int64_t pid = 0;
    std::string sessionId;
    std::string cwd;
    std::int64_t startedAt = 0;  // the process's start, milliseconds since boot
    std::string kind;
    std::string name;
    std::string logPath;
    std::string status;
    std::string prompt;
};

// How far the process start time may lie from `startedAt` and still be the
// recorded run.
inline constexpr std::uint64_t kStartTolerance_ms = 1000;

// VESKO_CONFIG_DIR/bg-sessions, else $USERPROFILE/.vesko/bg-sessions, else
// $HOME/.vesko/bg-sessions, else ./.vesko/bg-sessions.
std::string registry_dir();
// VESKO_BG_DIR when set and not empty, else registry_dir().
std::string background_sessions_dir();
std::string record_path(const std::string& dir, std::int64_t pid);

nlohmann::json to_json(const BgSession& s);
BgSession from_json(const nlohmann::json& j);

// Creates the folder (0700) when missing and writes the record owner-only
// and atomically. On failure `error` gets "cannot write registry file: "
// and the path.
bool write_record(const std::string& dir, const BgSession& s, std::string* error = nullptr);
std::optional<BgSession> read_record(const std::string& dir, std::int64_t pid);
bool record_exists(const std::string& dir, std::int64_t pid);
// Every readable record of the folder, in listing order, with its status
// refreshed from its process: "running" while the run is alive (its process
// has the recorded start time), else "exited". Records stay on disk after
// their run has ended, so that its log can still be shown; --kill removes one.
std::vector<BgSession> list_records(const std::string& dir);
bool remove_record(const std::string& dir, std::int64_t pid);

bool is_alive(const BgSession& s);

enum class KillOutcome {
    killed,        // the run and its processes were ended
    already_gone,  // the run's process no longer exists
    pid_reused,    // the pid belongs to another process now; nothing was signalled
    failed,        // the signal was refused; `error` says why
};
struct KillResult {
    KillOutcome outcome = KillOutcome::failed;
    std::string error;
};
// Ends the recorded run with every process of its session and group.
KillResult kill_process(const BgSession& s, int grace_ms = 2000);

// Starts `argv` (the program's absolute path first) detached in `cwd`, its
// standard output and error going to `log_path` (created owner-only).
// Returns the pid, 0 on failure (with `error` set when given).
std::int64_t spawn(const std::vector<std::string>& argv, const std::string& cwd, const std::string& log_path,
                   std::string* error = nullptr);

}  // namespace vesko::bg_sessions

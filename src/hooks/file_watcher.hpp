// The file-change watcher: turns changes of watched files and folders into
// runs of the FileChanged hooks, and a change of the session's working
// directory into a run of the CwdChanged hooks; hooks may answer with more
// paths to watch.
//
// It polls. One worker thread ("fs_watch.worker") takes the status of every
// watched path each 500 ms (a folder: its direct entries), compares the scan
// with the previous one by modification time in nanoseconds, size and kind,
// and queues "add", "change" and "unlink" events; two writes within the same
// second are told apart. The first scan of a worker is a silent baseline.
// The session's own thread drains the queue (drain_events) and runs the hooks
// there, so no hook command ever runs on the worker. Every member of the
// watcher except the worker's queue is used by that one session thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "hooks/hook_config.hpp"

namespace vesko::hooks {

struct FileState {
    std::int64_t mtime_ns = 0;
    std::int64_t size = 0;  // regular files only
    std::uint8_t kind = 0;  // 1 file, 2 directory, 3 symbolic link, 4 other
    bool operator==(const FileState&) const = default;
};

enum class WatchEventKind : std::uint8_t { add = 1, change = 2, unlink = 3 };

struct WatchEvent {
    WatchEventKind kind = WatchEventKind::add;
    std::string path;
};

// "add", "change", "unlink"; "unknown" for any other value.
std::string_view watch_event_name(WatchEventKind kind);

// One full scan of `roots` at `max_depth` (0: a folder's direct entries).
std::unordered_map<std::string, FileState> scan_watch_roots(const std::vector<std::string>& roots, int max_depth);

// Adds and changes first, then unlinks.
std::vector<WatchEvent> compare_snapshots(const std::unordered_map<std::string, FileState>& before,
                                          const std::unordered_map<std::string, FileState>& after);

class FsWatchWorker {
public:
    // Writes the start record and starts the polling thread.
    FsWatchWorker(std::vector<std::string> roots, int max_depth, int interval_ms);
    ~FsWatchWorker();
    FsWatchWorker(const FsWatchWorker&) = delete;
    FsWatchWorker& operator=(const FsWatchWorker&) = delete;

    // Stops, joins and destroys the worker (with its undrained events).
    static void stop(std::unique_ptr<FsWatchWorker>& worker);
    // The oldest queued event; none for an empty pointer or queue.
    static std::optional<WatchEvent> pop_event(const std::unique_ptr<FsWatchWorker>& worker);

    const std::vector<std::string>& roots() const { return roots_; }

private:
    void loop();
    void request_stop();

    int max_depth_;
    int interval_ms_;
    std::vector<std::string> roots_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<WatchEvent> events_;
    bool stopping_ = false;
    std::unordered_map<std::string, FileState> snapshot_;
    bool first_scan_ = true;
    std::thread thread_;
};

// Each non-empty path made absolute against `base` (itself made absolute),
// weakly canonical (lexically normal on failure), without duplicates.
std::vector<std::string> resolve_watch_paths(const std::vector<std::string>& paths, std::string_view base);

class FileChangedWatcher {
public:
    FileChangedWatcher(std::string root, std::string session_id, std::string permission_mode,
                       std::vector<MatcherGroup> file_changed_groups, std::vector<MatcherGroup> cwd_changed_groups);
    ~FileChangedWatcher();
    FileChangedWatcher(const FileChangedWatcher&) = delete;
    FileChangedWatcher& operator=(const FileChangedWatcher&) = delete;

    void set_watch_paths(const std::vector<std::string>& paths);
    void on_cwd_changed(std::string_view old_cwd, std::string_view new_cwd, bool quiet);
    void drain_events(bool quiet);
    std::size_t watched_count() const { return watched_.size(); }
    const std::vector<std::string>& watched() const { return watched_; }
    const std::string& cwd() const { return cwd_; }

private:
    void refresh();
    void add_requested(const std::vector<std::string>& paths);
    void report(const char* label, const std::vector<std::string>& messages,
                const std::vector<std::string>& failures, bool quiet) const;

    std::string root_;
    std::string session_id_;
    std::string permission_mode_;
    std::vector<MatcherGroup> file_changed_groups_;
    std::vector<MatcherGroup> cwd_changed_groups_;
    std::string watch_base_;
    std::vector<std::string> watched_;
    std::unique_ptr<FsWatchWorker> worker_;
    std::vector<std::string> requested_paths_;
    std::string cwd_;
};

inline constexpr int kWatchIntervalMs = 500;

}  // namespace vesko::hooks

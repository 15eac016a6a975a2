/*
 * Polls watched paths on a worker thread and turns their changes into FileChanged hook runs on the
 * session thread. scan_watch_roots takes a snapshot keyed by forward-slash path. compare_snapshots
 * turns two snapshots into add, change and unlink events. FsWatchWorker repeats the scan each
 * interval and queues the events under its mutex. FileChangedWatcher builds the watch list from
 * the FileChanged matchers plus paths that hooks asked for, restarts the worker whenever that list
 * changes, and drains the queue through pop_event.
 */
#include "hooks/file_watcher.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "base/path_text.hpp"
#include "diagnostics/trace.hpp"
#include "hooks/chains.hpp"
#include "platform/fs.hpp"
#include "platform/thread_start.hpp"

namespace vesko::hooks {
namespace {

namespace sfs = std::filesystem;

// Gives every snapshot key one separator form; for example "C:\w\a.txt" becomes "C:/w/a.txt".
std::string slashes(std::string text) {
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

}  // namespace

std::string_view watch_event_name(WatchEventKind kind) {
    switch (kind) {
        case WatchEventKind::add: return "add";
        case WatchEventKind::change: return "change";
        case WatchEventKind::unlink: return "unlink";
    }
    return "unknown";
}

// A root that cannot be stat'ed, is neither a file nor a directory, or is a directory whose walk
// fails is left out entirely, so the next compare reports it, and a folder's entries, as unlinked.
std::unordered_map<std::string, FileState> scan_watch_roots(const std::vector<std::string>& roots, int max_depth) {
    std::unordered_map<std::string, FileState> snapshot;
    for (const std::string& root : roots) {
        auto st = fs::stat(root);
        if (!st) continue;
        const std::string key = slashes(root);
        if (st.value().kind == fs::Kind::file) {
            snapshot[key] = {st.value().mtime_ns, static_cast<std::int64_t>(st.value().size), 1};
            continue;
        }
        if (st.value().kind != fs::Kind::directory) continue;
        auto entries = fs::walk(root, max_depth);
        if (!entries) continue;
        // The folder itself gets kind 2 and size 0, so only its modification time can make it
        // differ.
        snapshot[key] = {st.value().mtime_ns, 0, 2};
        // A key already ending in a slash, such as "/", gets no second one; "/w" becomes "/w/".
        const std::string prefix = key.ends_with('/') ? key : key + "/";
        for (const fs::DirEntry& e : entries.value()) {
            const std::int64_t size = e.kind == fs::Kind::file ? static_cast<std::int64_t>(e.size) : 0;
            snapshot[prefix + slashes(e.rel_path)] = {e.mtime_ns, size, static_cast<std::uint8_t>(e.kind)};
        }
    }
    return snapshot;
}

std::vector<WatchEvent> compare_snapshots(const std::unordered_map<std::string, FileState>& before,
                                          const std::unordered_map<std::string, FileState>& after) {
    std::vector<WatchEvent> events;
    // Adds and changes come out in unordered_map order, which is not stable between runs. Example:
    // before {a: mtime 1} and after {a: mtime 2, b: any} give change a and add b; a path only in
    // before gives unlink.
    for (const auto& [path, state] : after) {
        auto it = before.find(path);
        if (it == before.end()) {
            events.push_back({WatchEventKind::add, path});
        } else if (!(it->second == state)) {
            events.push_back({WatchEventKind::change, path});
        }
    }
    for (const auto& [path, state] : before) {
        if (after.find(path) == after.end()) events.push_back({WatchEventKind::unlink, path});
    }
    return events;
}

FsWatchWorker::FsWatchWorker(std::vector<std::string> roots, int max_depth, int interval_ms)
    : max_depth_(max_depth), interval_ms_(interval_ms), roots_(std::move(roots)) {
    if (trace::enabled(2)) {
        trace::log(2, "fs_watch.worker.started",
                   "roots=" + std::to_string(roots_.size()) + " interval_ms=" + std::to_string(interval_ms_));
    }
    // The named-thread routine copies the trace context, reserves crash
    // stack and guards the body.
    thread_ = spawn_worker_thread("fs_watch.worker", [this] {
        // An exception still leaves the state a requested stop would, with stopping_ set and
        // waiters notified, before it is rethrown.
        try {
            loop();
        } catch (...) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                stopping_ = true;
            }
            if (trace::enabled(4)) trace::log(4, "fs_watch.worker.failed", "exception=worker_guard");
            wake_.notify_all();
            throw;  // the routine records it in area "worker"
        }
    });
}

FsWatchWorker::~FsWatchWorker() {
    request_stop();
    if (thread_.joinable()) thread_.join();
}

void FsWatchWorker::request_stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
}

// Only this thread touches snapshot_ and first_scan_, so only stopping_ and events_ need mutex_.
// The stop check before each scan ends the loop without another scan.
void FsWatchWorker::loop() {
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) return;
        }
        std::unordered_map<std::string, FileState> next = scan_watch_roots(roots_, max_depth_);
        std::vector<WatchEvent> events;
        // The first scan only fills snapshot_, so files present at start are not reported as
        // added.
        if (first_scan_) {
            first_scan_ = false;
        } else {
            events = compare_snapshots(snapshot_, next);
        }
        snapshot_ = std::move(next);
        // The batch is appended under the lock that the wait then releases, so pop_event never
        // sees half a batch.
        std::unique_lock<std::mutex> lock(mutex_);
        for (WatchEvent& e : events) events_.push_back(std::move(e));
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(interval_ms_);
        wake_.wait_until(lock, until, [this] { return stopping_; });
    }
}

// The thread is joined before reset destroys the members it uses. Queued events die with the
// worker. An empty pointer writes no stop record.
void FsWatchWorker::stop(std::unique_ptr<FsWatchWorker>& worker) {
    if (!worker) return;
    worker->request_stop();
    if (worker->thread_.joinable()) worker->thread_.join();
    worker.reset();
    if (trace::enabled(2)) trace::log(2, "fs_watch.worker.stopped", "state=closed");
}

std::optional<WatchEvent> FsWatchWorker::pop_event(const std::unique_ptr<FsWatchWorker>& worker) {
    if (!worker) return std::nullopt;
    std::lock_guard<std::mutex> lock(worker->mutex_);
    if (worker->events_.empty()) return std::nullopt;
    WatchEvent e = std::move(worker->events_.front());
    worker->events_.pop_front();
    return e;
}

// Example: with base "proj" made absolute as "/w/proj", "src/../a.txt" becomes "/w/proj/a.txt",
// and a later entry resolving the same way is dropped. If absolute fails, the relative base is
// kept.
std::vector<std::string> resolve_watch_paths(const std::vector<std::string>& paths, std::string_view base_text) {
    std::error_code ec;
    sfs::path base = vesko::utf8_path(base_text);
    if (!base.empty()) {
        sfs::path abs = sfs::absolute(base, ec);
        if (!ec) base = abs;
    }
    std::vector<std::string> out;
    for (const std::string& text : paths) {
        if (text.empty()) continue;
        sfs::path p = vesko::utf8_path(text);
        if (!p.is_absolute()) p = base / p;
        sfs::path canonical = sfs::weakly_canonical(p, ec);
        // weakly_canonical keeps a missing tail, so files not yet created can still be watched.
        p = ec ? p.lexically_normal() : canonical;
        std::string result = vesko::path_utf8(p);
        if (std::find(out.begin(), out.end(), result) == out.end()) out.push_back(std::move(result));
    }
    return out;
}

FileChangedWatcher::FileChangedWatcher(std::string root, std::string session_id, std::string permission_mode,
                                       std::vector<MatcherGroup> file_changed_groups,
                                       std::vector<MatcherGroup> cwd_changed_groups)
    : root_(std::move(root)),
      session_id_(std::move(session_id)),
      permission_mode_(std::move(permission_mode)),
      file_changed_groups_(std::move(file_changed_groups)),
      cwd_changed_groups_(std::move(cwd_changed_groups)),
      watch_base_(root_),
      cwd_(root_) {}

FileChangedWatcher::~FileChangedWatcher() { FsWatchWorker::stop(worker_); }

// Resets cwd_ to root_ and replaces every earlier request, including paths hooks added.
void FileChangedWatcher::set_watch_paths(const std::vector<std::string>& paths) {
    cwd_ = root_;
    requested_paths_ = paths;
    refresh();
}

void FileChangedWatcher::add_requested(const std::vector<std::string>& paths) {
    for (std::string& p : resolve_watch_paths(paths, root_)) {
        if (std::find(requested_paths_.begin(), requested_paths_.end(), p) == requested_paths_.end())
            requested_paths_.push_back(std::move(p));
    }
}

// Matcher pieces are resolved against cwd_ and requests against root_, then the merged list
// against watch_base_, which removes duplicates. An equal list keeps the running worker and its
// snapshot. A different one stops the old worker, dropping its undrained events, and starts one
// whose first scan is silent. An empty list leaves no worker.
void FileChangedWatcher::refresh() {
    std::vector<std::string> list = file_changed_watch_names(file_changed_groups_, cwd_);
    for (std::string& p : resolve_watch_paths(requested_paths_, root_)) {
        if (std::find(list.begin(), list.end(), p) == list.end()) list.push_back(std::move(p));
    }
    list = resolve_watch_paths(list, watch_base_);
    if (list == watched_) return;
    watched_ = std::move(list);
    FsWatchWorker::stop(worker_);
    if (!watched_.empty()) worker_ = std::make_unique<FsWatchWorker>(watched_, 0, kWatchIntervalMs);
}

void FileChangedWatcher::report(const char* label, const std::vector<std::string>& messages,
                                const std::vector<std::string>& failures, bool quiet) const {
    if (quiet) return;
    const int n = static_cast<int>(std::char_traits<char>::length(label));
    for (const std::string& m : messages) std::fprintf(stderr, "[vesko] %.*s: %s\n", n, label, m.c_str());
    for (const std::string& f : failures) std::fprintf(stderr, "[vesko] %.*s hook failed: %s\n", n, label, f.c_str());
}

// When a hook's paths change the list, refresh replaces worker_. The rest of the old queue is
// lost, and the loop goes on with the new worker's queue.
void FileChangedWatcher::drain_events(bool quiet) {
    while (worker_) {
        std::optional<WatchEvent> event = FsWatchWorker::pop_event(worker_);
        if (!event) break;
        const std::string_view kind = watch_event_name(event->kind);
        if (!quiet) {
            std::fprintf(stderr, "[vesko] watch: %.*s %s\n", static_cast<int>(kind.size()), kind.data(),
                         event->path.c_str());
        }
        if (file_changed_groups_.empty()) continue;
        const EnvHookOutcome outcome =
            run_file_changed_chain(file_changed_groups_, session_id_, cwd_, permission_mode_, event->path, kind);
        report("FileChanged", outcome.system_messages, outcome.failures, quiet);
        if (!outcome.watch_paths.empty()) {
            add_requested(outcome.watch_paths);
            refresh();
        }
    }
}

// Hooks run with new_cwd as their cwd. Paths they return are recorded before cwd_ moves, so one
// refresh applies both.
void FileChangedWatcher::on_cwd_changed(std::string_view old_cwd, std::string_view new_cwd, bool quiet) {
    if (old_cwd == new_cwd) return;
    if (!cwd_changed_groups_.empty()) {
        const EnvHookOutcome outcome =
            run_cwd_changed_chain(cwd_changed_groups_, session_id_, new_cwd, permission_mode_, old_cwd, new_cwd);
        report("CwdChanged", outcome.system_messages, outcome.failures, quiet);
        if (!outcome.watch_paths.empty()) add_requested(outcome.watch_paths);
    }
    cwd_ = std::string(new_cwd);
    refresh();
}

}  // namespace vesko::hooks

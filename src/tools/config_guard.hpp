// The configuration guard: what a model-run command did to vesko's own
// configuration is seen by its effect, not by reading the command. Before the
// command the guard takes a snapshot of the configuration (the project's
// .vesko folder, the user's configuration folder with the trust store,
// .mcp.json, .env.local, the scripts hooks run); after it, anything that
// changed, appeared or vanished is put back as it was, unless the command was
// allowed to change it. No spelling of a write (a variable in the path, a
// script, an interpreter) gets past a comparison of what is on disk.
//
// A snapshot is an lstat of a bounded set of entries (the folders walked
// breadth first, at most `max_entries` per folder and `max_depth` deep) and
// the content of the small regular files among them, so they can be written
// back; content already read for an unchanged file (same device, inode, size,
// modification time and mode) is taken over from the previous snapshot, so a
// command that touches none of the files costs a few system calls per entry.
// Folders directly inside a configuration folder that hold what vesko itself
// writes while it runs (sessions, traces, checkpoints, worktrees, ...) are
// left out: they are state, not configuration, and change under every run.
//
// Restoring writes files through the platform's atomic write, sets their
// permission bits back, recreates folders and symbolic links, and removes
// files and folders that appeared (a folder only when it is a real folder
// inside a configuration folder; a link is removed, never followed). An entry
// whose content was too large to keep is reported as changed but cannot be
// put back. Nothing here throws for file-system conditions.
//
// ConfigGuard keeps the snapshot across commands that overlap: commands that
// run side by side share one snapshot taken before the first, and a command
// started in the background is checked again at every later check point
// until it has ended. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "os/files.hpp"

namespace vesko::tool {

// Where the program's own configuration lives.
struct ConfigPlaces {
    std::vector<std::filesystem::path> folders;  // walked within the limits
    std::vector<std::filesystem::path> files;    // looked at one by one
    std::filesystem::path display_root;          // entries below it are shown relative to it
};

struct SnapshotLimits {
    std::size_t max_entries = 2000;              // recorded entries per folder
    int max_depth = 8;                           // folder levels below a folder
    std::uint64_t max_file_bytes = 256 * 1024;   // content kept of one file
    std::uint64_t max_total_bytes = 4u << 20;    // content kept in all
};

// True for a name directly inside a configuration folder that holds what
// vesko writes while it runs ("sessions", "projects", "trace", ...).
bool is_runtime_state_name(std::string_view name) noexcept;

// One entry of a snapshot.
struct ConfigEntry {
    bool exists = false;
    os::FileInfo info;              // lstat
    std::string link;               // a symbolic link's text
    bool target_exists = false;     // a symbolic link's target (stat)
    os::FileInfo target;
    std::string target_path;        // the target resolved
    // The content of a regular file, or of a link's regular target, when kept.
    std::shared_ptr<const std::string> content;
    bool listed = false;            // a folder whose children were looked at
    bool complete = false;          // ... all of them
    bool folder_root = false;       // one of ConfigPlaces::folders
    std::vector<std::string> children;  // names recorded, when listed
};

struct ConfigSnapshot {
    std::map<std::string, ConfigEntry> entries;  // by path; a folder sorts before what it holds
    std::vector<std::string> roots;              // the places, folders first
    std::uint64_t content_bytes = 0;
};

// Takes the snapshot. `previous` (may be null) lends the content of files
// that did not change since it was taken.
ConfigSnapshot take_config_snapshot(const ConfigPlaces& places, const SnapshotLimits& limits,
                                    const ConfigSnapshot* previous);

struct ConfigChange {
    enum class Kind : std::uint8_t { changed, appeared, vanished };
    std::string path;     // as shown (relative to the display root when below it)
    Kind kind = Kind::changed;
    bool restored = false;
    std::string error;    // why it could not be put back
};

// Compares the file system with `before`; with `restore`, puts every
// difference back as it was. Returns the differences in path order.
std::vector<ConfigChange> reconcile_config(const ConfigSnapshot& before, const ConfigPlaces& places,
                                           bool restore);

// What one check found.
struct GuardReport {
    std::vector<ConfigChange> changes;
    bool kept = false;        // allowed: left as the commands made them
    bool background = false;  // a background command was watched too: it may have made them
    bool empty() const noexcept { return changes.empty(); }
};

// "changed .vesko/settings.json, appeared .vesko/hooks"; with a reason for
// entries that could not be put back.
std::string describe_changes(const std::vector<ConfigChange>& changes);

class ConfigGuard {
public:
    explicit ConfigGuard(SnapshotLimits limits = {});
    ~ConfigGuard();
    ConfigGuard(const ConfigGuard&) = delete;
    ConfigGuard& operator=(const ConfigGuard&) = delete;

    // One command's window, from begin to end (or end_in_background).
    struct Ticket {
        std::uint64_t id = 0;
    };

    // Before a command. `may_write`: the command may change the
    // configuration (the run mode everything, or the user approved it). When
    // only background commands are being watched, they are checked first:
    // their report comes back here.
    GuardReport begin(const ConfigPlaces& places, bool may_write, Ticket& ticket);
    // After a command that has ended.
    GuardReport end(const Ticket& ticket);
    // After a command that goes on in the background: checked now and again
    // at every later check point while `running` says it runs.
    GuardReport end_in_background(const Ticket& ticket, std::function<bool()> running);
    // A check point for background commands (their output read, one ended or
    // was killed); empty when none is watched.
    GuardReport poll();
    // An allowed change of the configuration by something other than a
    // watched command (a file tool's approved write): the snapshot takes the
    // files as they are now. Call poll() before that change.
    void accept_current();
    // True while a background command is watched.
    bool watching_background();
    // Adds places to every later snapshot (a child agent working in a
    // worktree still guards its parent's project). begin() adds its own.
    void watch_places(const ConfigPlaces& places);

    // Shows the report of a check that nobody else will read (the last
    // background check when the guard goes); may be empty.
    std::function<void(const GuardReport&)> on_late_report;

private:
    struct Watch {
        std::uint64_t id = 0;
        bool may_write = false;
        std::function<bool()> running;  // empty for a foreground command
        // Put back by another command's check while this one ran: it may
        // have made them, so its own end reports them too.
        std::vector<ConfigChange> seen_meanwhile;
    };
    // Checks; changes found are also noted with every other foreground
    // command in flight (all but `checker`).
    GuardReport check_locked(std::uint64_t checker = 0);
    void keep_rewritten_files_as_they_were(ConfigSnapshot& now) const;
    void prune_locked();
    void release_locked();
    void merge_places_locked(const ConfigPlaces& places);

    SnapshotLimits limits_;
    std::mutex mutex_;
    ConfigPlaces places_;
    ConfigSnapshot baseline_;
    bool have_baseline_ = false;
    ConfigSnapshot cache_;  // the last snapshot, lending content to the next
    std::vector<Watch> watches_;
    std::uint64_t next_id_ = 1;
};

}  // namespace vesko::tool

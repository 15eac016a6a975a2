/*
 * Guards configuration folders and files against changes made by commands. A snapshot records each
 * watched place; for a folder it also records a breadth-first listing of entries with their file
 * info, link text and the bytes of small regular files. A Reconciler compares a snapshot with the
 * disk, lists what changed, appeared or vanished and, when asked, puts it back. ConfigGuard ties
 * both to commands through tickets under one mutex. The first begin takes the baseline, and each
 * end, poll or late check reconciles against it, restoring unless every watched command may write.
 * The baseline moves to a cache once no command is watched, so the next snapshot can reuse
 * unchanged contents.
 */
#include "tools/config_guard.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "base/path_text.hpp"
#include "platform/fs.hpp"

namespace vesko::tool {
namespace {

namespace sfs = std::filesystem;

// Identity is type, device and inode, that is, the same file system object. State adds size,
// modification time in nanoseconds and mode, so a rewrite in place keeps the identity but changes
// the state.
bool same_entry_identity(const os::FileInfo& a, const os::FileInfo& b) {
    return a.type == b.type && a.device == b.device && a.inode == b.inode;
}

bool same_entry_state(const os::FileInfo& a, const os::FileInfo& b) {
    return same_entry_identity(a, b) && a.size == b.size && a.mtime_ns == b.mtime_ns && a.mode == b.mode;
}

// This avoids a double slash under the root: "/" joined with "etc" gives "/etc".
std::string join_entry(const std::string& dir, const std::string& name) {
    return !dir.empty() && dir.back() == '/' ? dir + name : dir + "/" + name;
}

// `path` is `base` or lies below it ("/a/bc" does not lie below "/a/b").
bool path_text_within(const std::string& path, const std::string& base) {
    if (path.size() < base.size() || path.compare(0, base.size(), base) != 0) return false;
    // A base ending in '/' contains every path that starts with it. After config_place_text, only
    // "/" itself ends that way.
    return path.size() == base.size() || path[base.size()] == '/' || (!base.empty() && base.back() == '/');
}

// Gives the absolute, normalised, generic form with trailing slashes removed, so "cfg/" and
// "./cfg" compare equal as text. "/" is kept because the loop stops at one character.
std::string config_place_text(const sfs::path& place) {
    std::error_code ec;
    sfs::path absolute = place.is_absolute() ? place : sfs::absolute(place, ec);
    std::string text = vesko::generic_path_utf8(absolute.lexically_normal());
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

// Fills one ConfigSnapshot. out_.content_bytes adds up across every add_folder and add_file call,
// so max_total_bytes bounds the whole snapshot. previous_ lends contents that can be shared.
class SnapshotBuilder {
public:
    SnapshotBuilder(const SnapshotLimits& limits, const ConfigSnapshot* previous, ConfigSnapshot& out)
        : limits_(limits), previous_(previous), out_(out) {}

    // The root entry is recorded even when it is missing or is not a folder, and only a real
    // folder or a link to one is walked. The walk is breadth first, so when max_entries runs out
    // the shallow entries are the ones kept.
    void add_folder(const std::string& root) {
        ConfigEntry& entry = add_root(root);
        entry.folder_root = true;
        const bool folder = entry.exists && (entry.info.type == os::FileType::directory ||
                                             (entry.info.type == os::FileType::symlink && entry.target_exists &&
                                              entry.target.type == os::FileType::directory));
        if (!folder) return;
        std::deque<std::pair<std::string, int>> queue{{root, 0}};
        std::size_t recorded = 0;
        while (!queue.empty()) {
            auto [dir, depth] = std::move(queue.front());
            queue.pop_front();
            // A folder past max_depth is still recorded as an entry of its parent, but its listed
            // flag stays false, so the reconciler never compares its children.
            if (depth > limits_.max_depth || recorded >= limits_.max_entries) continue;  // not listed
            os::DirListing listing = os::list_directory(dir);
            if (listing.open_error != 0) continue;
            std::sort(listing.items.begin(), listing.items.end(),
                      [](const os::DirItem& a, const os::DirItem& b) { return a.name < b.name; });
            ConfigEntry& folder_entry = out_.entries[dir];
            folder_entry.listed = true;
            // complete stays true only if the listing was read without error and no item was
            // skipped for missing info or for the entry cap. The reconciler reports unknown
            // newcomers only in complete folders.
            folder_entry.complete = listing.read_error == 0;
            for (const os::DirItem& item : listing.items) {
                // Runtime state names are skipped only directly under a walked place. Deeper
                // entries with the same names are recorded.
                if (depth == 0 && is_runtime_state_name(item.name)) continue;
                if (recorded >= limits_.max_entries || item.info_error != 0) {
                    folder_entry.complete = false;
                    if (recorded >= limits_.max_entries) break;
                    continue;
                }
                const std::string child = join_entry(dir, item.name);
                ConfigEntry entry_of_child = make_entry(child, item.info, item.target_error == 0, item.target);
                ++recorded;
                folder_entry.children.push_back(item.name);
                // Only a real directory is descended into. A link to a folder found inside a
                // walked folder is recorded and compared as a link.
                const bool descend = item.info.type == os::FileType::directory;
                out_.entries[child] = std::move(entry_of_child);
                if (descend) queue.emplace_back(child, depth + 1);
            }
        }
    }

    void add_file(const std::string& path) { add_root(path); }

private:
    // When a path's info cannot be read, the entry keeps its defaults with exists false, which the
    // reconciler treats as "was not there". The target is looked up only for a link.
    ConfigEntry& add_root(const std::string& path) {
        ConfigEntry entry;
        os::FileInfo info;
        if (os::file_info(path, false, info) == 0) {
            os::FileInfo target;
            const bool link = info.type == os::FileType::symlink;
            const bool target_ok = link && os::file_info(path, true, target) == 0;
            entry = make_entry(path, info, target_ok, target);
        }
        out_.roots.push_back(path);
        return out_.entries[path] = std::move(entry);
    }

    // A regular file keeps its bytes. A link keeps its text and, when its target exists, the
    // target's info. For a regular target it also keeps the canonical target path and the target's
    // bytes, so a put-back can write to the resolved file. Folders and other types keep their info
    // only.
    ConfigEntry make_entry(const std::string& path, const os::FileInfo& info, bool target_ok,
                           const os::FileInfo& target) {
        ConfigEntry entry;
        entry.exists = true;
        entry.info = info;
        if (info.type == os::FileType::regular) {
            entry.content = content_of(path, info, false);
        } else if (info.type == os::FileType::symlink) {
            std::error_code ec;
            entry.link = vesko::path_utf8(sfs::read_symlink(vesko::utf8_path(path), ec));
            if (target_ok) {
                entry.target_exists = true;
                entry.target = target;
                if (target.type == os::FileType::regular) {
                    const sfs::path resolved = sfs::canonical(vesko::utf8_path(path), ec);
                    if (!ec) {
                        entry.target_path = vesko::path_utf8(resolved);
                        entry.content = content_of(path, target, true);
                    }
                }
            }
        }
        return entry;
    }

    // The content of a small regular file (through a link when `through_link`),
    // lent by the previous snapshot when the file has not changed since.
    std::shared_ptr<const std::string> content_of(const std::string& path, const os::FileInfo& info, bool through_link) {
        // A file over max_file_bytes, or one that would push the running total past
        // max_total_bytes, gets no content and can later only be reported, not put back. For
        // example, with a total limit of 1000 bytes and 900 already kept, a 200-byte file gets
        // none.
        if (info.size > limits_.max_file_bytes || out_.content_bytes + info.size > limits_.max_total_bytes) return nullptr;
        if (previous_ != nullptr) {
            const auto it = previous_->entries.find(path);
            if (it != previous_->entries.end() && it->second.content) {
                const ConfigEntry& was = it->second;
                // Through a link, the previous entry's target info is compared, and otherwise its
                // own info. A file that has turned into a link, or the reverse, is read fresh.
                const bool unchanged = through_link ? was.target_exists && same_entry_state(was.target, info)
                                                    : was.info.type == os::FileType::regular && same_entry_state(was.info, info);
                if (unchanged) {
                    out_.content_bytes += was.content->size();
                    return was.content;
                }
            }
        }
        // An empty file needs no read, but it still gets non-null content so it can be written
        // back empty.
        if (info.size == 0) return std::make_shared<const std::string>();
        // Bounded by the size just seen, so the reader's buffer is no larger
        // than the file; a file that grew since is changing under us and is
        // not kept.
        auto bytes = fs::read_regular_file(path, info.size, fs::PastBound::refuse, through_link);
        if (!bytes || out_.content_bytes + bytes->size() > limits_.max_total_bytes) return nullptr;
        out_.content_bytes += bytes->size();
        return std::make_shared<const std::string>(std::move(*bytes));
    }

    const SnapshotLimits& limits_;
    const ConfigSnapshot* previous_;
    ConfigSnapshot& out_;
};

// Compares one snapshot with the file system and, when asked, puts back what differs.
class Reconciler {
public:
    // The display root is normalised the same way as the snapshot paths, so shown() can strip it
    // as a plain text prefix.
    Reconciler(const ConfigSnapshot& before, const ConfigPlaces& places, bool restore)
        : before_(before), restore_(restore), display_root_(config_place_text(places.display_root)) {}

    // Only the roots are started here, and visit recurses into listed folders. A place nested in
    // another folder can be reached both as a root and as a child, so one path may be reported
    // twice. Sorting and then dropping repeats keeps one change per shown path.
    std::vector<ConfigChange> run() {
        for (const std::string& root : before_.roots) {
            const auto it = before_.entries.find(root);
            if (it == before_.entries.end()) continue;
            os::FileInfo now;
            // Roots are looked up without following a link, matching how add_root recorded them.
            const bool exists = os::file_info(root, false, now) == 0;
            visit(root, it->second, exists, now);
        }
        std::sort(changes_.begin(), changes_.end(),
                  [](const ConfigChange& a, const ConfigChange& b) { return a.path < b.path; });
        changes_.erase(std::unique(changes_.begin(), changes_.end(),
                                   [](const ConfigChange& a, const ConfigChange& b) { return a.path == b.path; }),
                       changes_.end());
        return std::move(changes_);
    }

private:
    void visit(const std::string& path, const ConfigEntry& was, bool exists, const os::FileInfo& now) {
        // For an entry recorded as absent, anything now at the path has appeared.
        if (!was.exists) {
            if (!exists) return;
            if (was.folder_root && now.type == os::FileType::directory) {
                // A configuration folder that was not there: what it holds now
                // appeared (vesko's own state folders aside).
                for (const os::DirItem& item : sorted_listing(path)) {
                    if (is_runtime_state_name(item.name)) continue;
                    // An item whose info cannot be read is treated as other, so it is removed as a
                    // file rather than with remove_all.
                    appeared(join_entry(path, item.name), item.info_error == 0 ? item.info.type : os::FileType::other);
                }
                if (restore_) {
                    std::error_code ec;
                    sfs::remove(vesko::utf8_path(path), ec);  // only when nothing else is left in it
                }
                return;
            }
            appeared(path, now.type);
            return;
        }
        switch (was.info.type) {
            case os::FileType::directory: visit_folder(path, was, exists, now); return;
            case os::FileType::symlink: visit_link(path, was, exists, now); return;
            case os::FileType::regular: visit_file(path, was, exists, now); return;
            case os::FileType::other:
                // Sockets, devices and the like are compared by identity only. They always carry
                // an error text, so they are never marked restored.
                if (!exists || !same_entry_identity(was.info, now)) report(path, exists, "not a file vesko can put back");
                return;
        }
    }

    void visit_folder(const std::string& path, const ConfigEntry& was, bool exists, const os::FileInfo& now) {
        // For the same folder object, only the permission bits are compared; 07777 also covers
        // setuid, setgid and sticky. Then the recorded children are compared.
        if (exists && same_entry_identity(was.info, now)) {
            if ((now.mode & 07777) != (was.info.mode & 07777)) {
                std::string error;
                if (restore_ && os::change_mode_no_follow(path, was.info.mode & 07777) != 0) {
                    error = "its permissions could not be set back";
                }
                add(path, ConfigChange::Kind::changed, error);
            }
            visit_children(path, was);
            return;
        }
        std::string error;
        // For a folder that was replaced or removed, whatever is there now is removed and an empty
        // folder is made with the recorded permissions. Walking the children then reports each
        // recorded child as vanished and writes it back. Without restore, only the folder itself
        // is reported.
        if (restore_) {
            if (exists) remove_entry(path, now.type);
            std::error_code ec;
            sfs::create_directory(vesko::utf8_path(path), ec);
            if (ec) {
                error = "the folder could not be made again (" + ec.message() + ")";
            } else {
                os::change_mode_no_follow(path, was.info.mode & 07777);
            }
        }
        add(path, exists ? ConfigChange::Kind::changed : ConfigChange::Kind::vanished, error);
        if (restore_ && error.empty()) visit_children(path, was);
    }

    // The link is compared by its text, not by what it points at. Its target is examined only when
    // the link is unchanged or was remade without error.
    void visit_link(const std::string& path, const ConfigEntry& was, bool exists, const os::FileInfo& now) {
        bool link_same = false;
        if (exists && now.type == os::FileType::symlink) {
            std::error_code ec;
            link_same = vesko::path_utf8(sfs::read_symlink(vesko::utf8_path(path), ec)) == was.link && !ec;
        }
        std::string error;
        if (!link_same) {
            if (restore_) {
                if (exists) remove_entry(path, now.type);
                std::error_code ec;
                sfs::create_symlink(vesko::utf8_path(was.link), vesko::utf8_path(path), ec);
                if (ec) error = "the link could not be made again (" + ec.message() + ")";
            }
            add(path, exists ? ConfigChange::Kind::changed : ConfigChange::Kind::vanished, error);
            if (!restore_ || !error.empty()) return;
        }
        // What the link names: a regular file written through the link, or a
        // folder whose entries were recorded through it.
        os::FileInfo target;
        const bool target_exists = os::file_info(path, true, target) == 0;
        if (was.target_exists && was.target.type == os::FileType::regular) {
            // A target whose info differs still counts as the same when its size, bytes and
            // permission bits match, for example after a touch.
            const bool same = target_exists && (same_entry_state(was.target, target) ||
                                                (was.content && same_content(path, *was.content, target, true) &&
                                                 (target.mode & 07777) == (was.target.mode & 07777)));
            if (!same) {
                std::string target_error;
                // The write goes to the canonical target path recorded in the snapshot, not
                // through the link.
                if (restore_) target_error = write_back(was.target_path, was, was.target.mode);
                add(path, ConfigChange::Kind::changed, target_error);
            }
        } else if (was.target_exists && was.target.type == os::FileType::directory && was.listed) {
            // A folder is followed through a link only when that link was itself walked, as a
            // root, and it still reaches the same folder object.
            if (target_exists && same_entry_identity(was.target, target)) visit_children(path, was);
        }
    }

    // A file whose info is unchanged is accepted without reading it. Otherwise its bytes are
    // compared only when the old content was kept.
    void visit_file(const std::string& path, const ConfigEntry& was, bool exists, const os::FileInfo& now) {
        if (exists && now.type == os::FileType::regular) {
            if (same_entry_state(was.info, now)) return;
            // Rewritten with the same bytes and permissions ("touch", a copy onto itself).
            if (was.content && (now.mode & 07777) == (was.info.mode & 07777) &&
                same_content(path, *was.content, now, false)) {
                return;
            }
        }
        std::string error;
        if (restore_) {
            // A folder standing where the file was must be removed before the file can be written
            // back.
            if (exists && now.type == os::FileType::directory) remove_entry(path, now.type);
            error = write_back(path, was, was.info.mode);
        }
        add(path, exists ? ConfigChange::Kind::changed : ConfigChange::Kind::vanished, error);
    }

    // Recorded children are visited first, matched by name against the current listing, and one
    // whose info cannot be read now counts as vanished. Newcomers are reported only for a complete
    // folder, because an incomplete listing may have left out entries that were already there.
    void visit_children(const std::string& path, const ConfigEntry& was) {
        if (!was.listed) return;
        const std::vector<os::DirItem> items = sorted_listing(path);
        std::unordered_map<std::string, const os::DirItem*> by_name;
        for (const os::DirItem& item : items) by_name.emplace(item.name, &item);
        for (const std::string& name : was.children) {
            const std::string child = join_entry(path, name);
            const auto recorded = before_.entries.find(child);
            if (recorded == before_.entries.end()) continue;
            const auto found = by_name.find(name);
            const bool exists = found != by_name.end() && found->second->info_error == 0;
            visit(child, recorded->second, exists, exists ? found->second->info : os::FileInfo{});
        }
        if (!was.complete) return;
        for (const os::DirItem& item : items) {
            if (std::find(was.children.begin(), was.children.end(), item.name) != was.children.end()) continue;
            // The runtime-state exemption applies only directly under a place, matching what the
            // builder skipped.
            if (was.folder_root && is_runtime_state_name(item.name)) continue;
            appeared(join_entry(path, item.name), item.info_error == 0 ? item.info.type : os::FileType::other);
        }
    }

    void appeared(const std::string& path, os::FileType type) {
        std::string error;
        // Without restore, the change is recorded with restored false and no error.
        if (restore_ && !remove_entry(path, type)) error = "it could not be removed";
        add(path, ConfigChange::Kind::appeared, error);
    }

    // Removes a file, a link (never followed) or a real folder with all it holds.
    static bool remove_entry(const std::string& path, os::FileType type) {
        if (type == os::FileType::directory) {
            std::error_code ec;
            sfs::remove_all(vesko::utf8_path(path), ec);
            return !ec;
        }
        return os::remove_file(path) == 0;
    }

    // Without kept content nothing can be written back. After the atomic write, the recorded
    // permission bits are set on the new file.
    static std::string write_back(const std::string& path, const ConfigEntry& was, std::uint32_t mode) {
        if (!was.content) return "its content was too large to keep";
        if (!fs::write_atomic(path, *was.content)) return "it could not be written back";
        os::change_mode_no_follow(path, mode & 07777);
        return {};
    }

    static bool same_content(const std::string& path, const std::string& content, const os::FileInfo& now,
                             bool through_link) {
        // The size check spares a read. Reading is capped at the expected size with refuse, so a
        // file that grew in between reads as different.
        if (now.size != content.size()) return false;
        if (content.empty()) return true;
        const auto bytes =
            fs::read_regular_file(path, content.size(), fs::PastBound::refuse, through_link);
        return bytes && *bytes == content;
    }

    static std::vector<os::DirItem> sorted_listing(const std::string& path) {
        os::DirListing listing = os::list_directory(path);
        std::sort(listing.items.begin(), listing.items.end(),
                  [](const os::DirItem& a, const os::DirItem& b) { return a.name < b.name; });
        return std::move(listing.items);
    }

    void report(const std::string& path, bool exists, const std::string& error) {
        add(path, exists ? ConfigChange::Kind::changed : ConfigChange::Kind::vanished, error);
    }

    // restored is true only when restoring and no error was met. Paths are stored in shown form,
    // so run() sorts and deduplicates on the shown text.
    void add(const std::string& path, ConfigChange::Kind kind, const std::string& error) {
        ConfigChange change;
        change.path = shown(path);
        change.kind = kind;
        change.restored = restore_ && error.empty();
        change.error = error;
        changes_.push_back(std::move(change));
    }

    // With the root "/home/u/proj", "/home/u/proj/.vesko/config" is shown as ".vesko/config". The
    // root itself, paths outside it, and everything when the root is "/" stay absolute.
    std::string shown(const std::string& path) const {
        if (!display_root_.empty() && display_root_ != "/" && path_text_within(path, display_root_) &&
            path.size() > display_root_.size()) {
            return path.substr(display_root_.size() + 1);
        }
        return path;
    }

    const ConfigSnapshot& before_;
    const bool restore_;
    const std::string display_root_;
    std::vector<ConfigChange> changes_;
};

}  // namespace

bool is_runtime_state_name(std::string_view name) noexcept {
    // What vesko writes into its folders while it runs: sessions and their
    // trash, traces, the key-value store, checkpoints, journals, the
    // idempotency ledger, stored artifacts and canvases, plans, agent
    // transcripts and memories, worktrees, background-session records and
    // the headless server's tokens.
    static constexpr std::array<std::string_view, 20> kNames = {
        "sessions",         "projects",          "trace",           "store.rocksdb",  "checkpoints",
        "agent_checkpoints", "journal",          "idempotency",     "artifacts",      "canvases",
        "plans",            "agent-transcripts", "agent-memory",    "agent-memory-local", "agent-worktrees",
        "worktrees",        "bg-sessions",       "headless",        ".trash",         "cluster_cordon.json",
    };
    return std::find(kNames.begin(), kNames.end(), name) != kNames.end();
}

// Folders are deduplicated by normalised text and walked before the files. A file already recorded
// by a folder walk is not added again as a root.
ConfigSnapshot take_config_snapshot(const ConfigPlaces& places, const SnapshotLimits& limits,
                                    const ConfigSnapshot* previous) {
    ConfigSnapshot out;
    SnapshotBuilder builder(limits, previous, out);
    // A folder inside another is walked on its own too: the outer walk may
    // leave it out (the project's worktrees lie in its .vesko/worktrees).
    std::vector<std::string> folders;
    for (const sfs::path& folder : places.folders) {
        if (folder.empty()) continue;
        std::string text = config_place_text(folder);
        if (std::find(folders.begin(), folders.end(), text) == folders.end()) folders.push_back(std::move(text));
    }
    for (const std::string& folder : folders) builder.add_folder(folder);
    for (const sfs::path& file : places.files) {
        if (file.empty()) continue;
        const std::string text = config_place_text(file);
        if (out.entries.count(text) != 0) continue;
        builder.add_file(text);
    }
    return out;
}

std::vector<ConfigChange> reconcile_config(const ConfigSnapshot& before, const ConfigPlaces& places, bool restore) {
    return Reconciler(before, places, restore).run();
}

// Lists at most ten changes in the given order, then counts the rest: thirteen changes give ten
// items followed by " and 3 more". Each error text says why that change was not put back.
std::string describe_changes(const std::vector<ConfigChange>& changes) {
    constexpr std::size_t kShown = 10;
    std::string out;
    for (std::size_t i = 0; i < changes.size() && i < kShown; ++i) {
        const ConfigChange& c = changes[i];
        if (!out.empty()) out += ", ";
        switch (c.kind) {
            case ConfigChange::Kind::changed: out += "changed "; break;
            case ConfigChange::Kind::appeared: out += "created "; break;
            case ConfigChange::Kind::vanished: out += "removed "; break;
        }
        out += c.path;
        if (!c.error.empty()) out += " (not put back: " + c.error + ")";
    }
    if (changes.size() > kShown) out += " and " + std::to_string(changes.size() - kShown) + " more";
    return out;
}

// ---- ConfigGuard ---------------------------------------------------------------

ConfigGuard::ConfigGuard(SnapshotLimits limits) : limits_(limits) {}

// A baseline still held here means some command is still watched. One last check reports, and when
// needed restores, what happened. Exceptions from the callback are swallowed because a destructor
// must not throw.
ConfigGuard::~ConfigGuard() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!have_baseline_) return;
    GuardReport report = check_locked();
    if (!report.empty() && on_late_report) {
        try {
            on_late_report(report);
        } catch (...) {
        }
    }
}

// Only the begin that finds no baseline merges its places. The baseline it takes reuses contents
// from the cache left by release_locked. Places given to later begins are not merged.
GuardReport ConfigGuard::begin(const ConfigPlaces& places, bool may_write, Ticket& ticket) {
    std::lock_guard<std::mutex> lock(mutex_);
    GuardReport report;
    if (!have_baseline_) {
        merge_places_locked(places);
        baseline_ = take_config_snapshot(places_, limits_, &cache_);
        have_baseline_ = true;
    } else if (std::all_of(watches_.begin(), watches_.end(), [](const Watch& w) { return bool(w.running); })) {
        // Only background commands are watched: what they did so far is
        // theirs, not this command's.
        report = check_locked();
        prune_locked();
    }
    // Ticket ids keep increasing from next_id_ for the life of the guard.
    ticket.id = next_id_++;
    watches_.push_back(Watch{ticket.id, may_write, {}});
    return report;
}

// Reconciles with this ticket as the checker, then adds the changes that other checks put back
// while it ran, skipping paths already in the report. The watch is removed, and if it was the last
// one the baseline goes to the cache.
GuardReport ConfigGuard::end(const Ticket& ticket) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!have_baseline_) return {};
    GuardReport report = check_locked(ticket.id);
    for (Watch& w : watches_) {
        if (w.id != ticket.id) continue;
        for (ConfigChange& change : w.seen_meanwhile) {
            const bool known = std::any_of(report.changes.begin(), report.changes.end(),
                                           [&](const ConfigChange& c) { return c.path == change.path; });
            if (!known) report.changes.push_back(std::move(change));
        }
    }
    watches_.erase(std::remove_if(watches_.begin(), watches_.end(), [&](const Watch& w) { return w.id == ticket.id; }),
                   watches_.end());
    prune_locked();
    release_locked();
    return report;
}

// The watch stays but becomes a background one, asked through running whether its command still
// runs. A null function becomes one that returns false, so the prune just below drops that watch
// at once.
GuardReport ConfigGuard::end_in_background(const Ticket& ticket, std::function<bool()> running) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!have_baseline_) return {};
    GuardReport report = check_locked(ticket.id);
    for (Watch& w : watches_) {
        if (w.id == ticket.id) w.running = running ? std::move(running) : [] { return false; };
    }
    prune_locked();
    release_locked();
    return report;
}

// Checks only when every watch is a background command. With a foreground command present, the
// check waits for that command's end.
GuardReport ConfigGuard::poll() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!have_baseline_ || watches_.empty()) return {};
    if (!std::all_of(watches_.begin(), watches_.end(), [](const Watch& w) { return bool(w.running); })) return {};
    GuardReport report = check_locked();
    prune_locked();
    release_locked();
    return report;
}

// Takes the disk as it is now as the new baseline, so later checks neither report nor restore
// anything that changed before this call. Contents of unchanged files are reused from the old
// baseline.
void ConfigGuard::accept_current() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!have_baseline_) return;
    ConfigSnapshot now = take_config_snapshot(places_, limits_, &baseline_);
    baseline_ = std::move(now);
}

void ConfigGuard::watch_places(const ConfigPlaces& places) {
    std::lock_guard<std::mutex> lock(mutex_);
    merge_places_locked(places);
}

// Places are compared as paths, without normalising. take_config_snapshot later merges folders
// whose normalised text is the same. The first non-empty display root stays.
void ConfigGuard::merge_places_locked(const ConfigPlaces& places) {
    auto merge = [](std::vector<sfs::path>& into, const std::vector<sfs::path>& from) {
        for (const sfs::path& p : from) {
            if (std::find(into.begin(), into.end(), p) == into.end()) into.push_back(p);
        }
    };
    merge(places_.folders, places.folders);
    merge(places_.files, places.files);
    if (places_.display_root.empty()) places_.display_root = places.display_root;
}

bool ConfigGuard::watching_background() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::any_of(watches_.begin(), watches_.end(), [](const Watch& w) { return bool(w.running); });
}

// For example, a command that may not write, running beside one that may, causes the writer's
// changes to be put back as well. After a put-back, the changes are copied into every other
// foreground watch, so each of those commands learns of them at its own end. The checker and
// background watches are left out.
GuardReport ConfigGuard::check_locked(std::uint64_t checker) {
    GuardReport report;
    // A change stays only when every command that may have made it was allowed to.
    const bool keep = std::all_of(watches_.begin(), watches_.end(), [](const Watch& w) { return w.may_write; });
    report.changes = reconcile_config(baseline_, places_, !keep);
    if (report.changes.empty()) return report;
    report.kept = keep;
    if (!keep) {
        for (Watch& w : watches_) {
            if (w.id == checker || w.running) continue;
            w.seen_meanwhile.insert(w.seen_meanwhile.end(), report.changes.begin(), report.changes.end());
        }
    }
    report.background = std::any_of(watches_.begin(), watches_.end(), [](const Watch& w) { return bool(w.running); });
    // The new baseline is taken after restoring, so it records the restored state. Each change is
    // therefore reported once.
    ConfigSnapshot now = take_config_snapshot(places_, limits_, &baseline_);
    if (!keep) keep_rewritten_files_as_they_were(now);
    baseline_ = std::move(now);
    return report;
}

// After a put-back the look that follows can already see a file written
// again by a command still running beside the one just checked. Such a file
// keeps the entry it was put back to, so that command's own check still finds
// the change and puts it back; a file that reads as it was takes the fresh
// entry (a put-back file is a new file with the same bytes).
void ConfigGuard::keep_rewritten_files_as_they_were(ConfigSnapshot& now) const {
    for (auto& [path, entry] : now.entries) {
        const auto was = baseline_.entries.find(path);
        // Only files that were regular with kept content and are still regular are considered. A
        // file whose fresh bytes equal the old ones keeps the fresh entry, and one with different
        // or unkept bytes gets the old entry back.
        if (was == baseline_.entries.end() || !was->second.exists || !was->second.content) continue;
        if (was->second.info.type != os::FileType::regular || entry.info.type != os::FileType::regular) continue;
        if (entry.content && *entry.content == *was->second.content) continue;
        entry = was->second;
    }
}

// Removes background watches whose command has finished, and a running function that throws counts
// as finished. Foreground watches have no function and always stay.
void ConfigGuard::prune_locked() {
    watches_.erase(std::remove_if(watches_.begin(), watches_.end(),
                                  [](const Watch& w) {
                                      if (!w.running) return false;
                                      try {
                                          return !w.running();
                                      } catch (...) {
                                          return true;
                                      }
                                  }),
                   watches_.end());
}

// Once nothing is watched, the baseline moves into the cache and is cleared, so the next begin
// takes a fresh baseline that can reuse those contents. The merged places are kept.
void ConfigGuard::release_locked() {
    if (!watches_.empty()) return;
    cache_ = std::move(baseline_);
    baseline_ = ConfigSnapshot{};
    have_baseline_ = false;
}

}  // namespace vesko::tool

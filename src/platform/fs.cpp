#include "platform/fs.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <set>
#include <system_error>
#include <utility>

#include "diagnostics/temp_sibling.hpp"
#include "os/files.hpp"

namespace vesko::fs {
namespace {

// The portable meaning of an error number of the platform layer (the
// <cerrno> space on every platform).
Error classify(int err) {
    std::error_code ec(err, std::generic_category());
    if (ec == std::errc::no_such_file_or_directory) return Error::not_found;
    if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted)
        return Error::permission_denied;
    if (ec == std::errc::file_exists) return Error::already_exists;
    if (ec == std::errc::not_a_directory) return Error::not_a_directory;
    if (ec == std::errc::is_a_directory) return Error::is_a_directory;
    return Error::io_error;
}

bool is_missing(int err) {
    std::error_code ec(err, std::generic_category());
    return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory ||
           ec == std::errc::filename_too_long;
}

Kind kind_of(os::FileType type) {
    switch (type) {
        case os::FileType::regular: return Kind::file;
        case os::FileType::directory: return Kind::directory;
        case os::FileType::symlink: return Kind::symlink;
        case os::FileType::other: break;
    }
    return Kind::other;
}

DirEntry entry_of(os::DirItem&& item) {
    DirEntry entry;
    entry.name = std::move(item.name);
    if (item.info_error != 0) return entry;  // kind other, size and time 0
    entry.kind = kind_of(item.info.type);
    if (entry.kind == Kind::symlink) {
        if (item.target_error == 0) entry.mtime_ns = item.target.mtime_ns;
        return entry;
    }
    if (entry.kind == Kind::file) entry.size = item.info.size;
    entry.mtime_ns = item.info.mtime_ns;
    return entry;
}

// A directory's entries, sorted; an open failure is returned as the errno
// with no entries, a failure part-way keeps what was read.
struct Listing {
    int open_error = 0;
    std::vector<DirEntry> entries;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ids;  // (device, inode) per entry
};

Listing list_sorted(const std::string& dir) {
    os::DirListing raw = os::list_directory(dir);
    Listing out;
    out.open_error = raw.open_error;
    std::vector<std::pair<DirEntry, std::pair<std::uint64_t, std::uint64_t>>> both;
    both.reserve(raw.items.size());
    for (os::DirItem& item : raw.items) {
        auto id = std::make_pair(item.info.device, item.info.inode);
        both.emplace_back(entry_of(std::move(item)), id);
    }
    // std::string compares with char_traits<char>, which orders bytes as unsigned.
    std::sort(both.begin(), both.end(),
              [](const auto& a, const auto& b) { return a.first.name < b.first.name; });
    out.entries.reserve(both.size());
    out.ids.reserve(both.size());
    for (auto& [entry, id] : both) {
        out.entries.push_back(std::move(entry));
        out.ids.push_back(id);
    }
    return out;
}

#if defined(_WIN32)
constexpr const char* kSeparators = "/\\";
constexpr const char* kSeparator = "\\";
#else
constexpr const char* kSeparators = "/";
constexpr const char* kSeparator = "/";
#endif

bool ends_in_separator(const std::string& path) {
    return !path.empty() && std::string_view(kSeparators).find(path.back()) != std::string_view::npos;
}

std::string join(const std::string& dir, const std::string& name) {
    if (ends_in_separator(dir)) return dir + name;
    return dir + kSeparator + name;
}

// Steps shared by readdir and walk for the path they are given: it must be
// valid and name a directory (links followed).
Expected<std::string, Error> directory_path(std::string_view path) {
    std::string p = utf8_path(path);
    if (p.empty()) return unexpected(Error::invalid_path);
    os::FileInfo info;
    if (int err = os::file_info(p, /*follow_links=*/true, info); err != 0) {
        Error e = classify(err);
        return unexpected(e == Error::permission_denied ? e : Error::not_found);
    }
    if (info.type != os::FileType::directory) return unexpected(Error::not_a_directory);
    return p;
}

constexpr std::string_view kTempMarker = ".zr.tmp.";

}  // namespace

const char* error_name(Error error) noexcept {
    switch (error) {
        case Error::not_found: return "not_found";
        case Error::permission_denied: return "permission_denied";
        case Error::invalid_path: return "invalid_path";
        case Error::io_error: return "io_error";
        case Error::already_exists: return "already_exists";
        case Error::not_a_directory: return "not_a_directory";
        case Error::is_a_directory: return "is_a_directory";
        case Error::not_a_regular_file: return "not_a_regular_file";
        case Error::too_large: return "too_large";
    }
    return "unknown";
}

std::string utf8_path(std::string_view path) {
    if (path.empty() || path.find('\0') != std::string_view::npos) return {};
    return std::string(path);
}

bool exists(std::string_view path) {
    std::string p = utf8_path(path);
    if (p.empty()) return false;
    os::FileInfo info;
    return os::file_info(p, /*follow_links=*/true, info) == 0;
}

Expected<Stat, Error> stat(std::string_view path) {
    std::string p = utf8_path(path);
    if (p.empty()) return unexpected(Error::invalid_path);
    os::FileInfo info;
    if (int err = os::file_info(p, /*follow_links=*/true, info); err != 0)
        return unexpected(classify(err));
    Stat st;
    st.kind = kind_of(info.type);
    st.size = st.kind == Kind::file ? info.size : 0;
    st.mtime_ns = info.mtime_ns;
    return st;
}

Expected<std::string, Error> read_file(std::string_view path) {
    std::string p = utf8_path(path);
    if (p.empty()) return unexpected(Error::invalid_path);
    os::FileInfo info;
    if (int err = os::file_info(p, /*follow_links=*/true, info); err != 0)
        return unexpected(is_missing(err) ? Error::not_found : classify(err));
    if (info.type == os::FileType::directory) return unexpected(Error::is_a_directory);
    os::FileHandle file;
    if (int err = os::open_for_reading(p, file); err != 0)
        return unexpected(classify(err) == Error::permission_denied ? Error::permission_denied : Error::io_error);
    std::string data;
    if (os::read_to_end(file.fd(), info.size, data) != 0) return unexpected(Error::io_error);
    return data;
}

Expected<std::string, Error> read_regular_file(std::string_view path, std::uint64_t max_bytes, PastBound past_bound,
                                               bool follow_links) {
    std::string p = utf8_path(path);
    if (p.empty()) return unexpected(Error::invalid_path);
    os::FileHandle file;
    os::FileInfo info;
    if (int err = os::open_regular_for_reading(p, follow_links, file, info); err != 0) {
        if (is_missing(err)) return unexpected(Error::not_found);
        if (err == EINVAL || err == ELOOP) return unexpected(Error::not_a_regular_file);
        return unexpected(classify(err));
    }
    if (past_bound == PastBound::refuse && info.size > max_bytes) return unexpected(Error::too_large);
    // One byte past the bound tells a file that grew (or reports size 0,
    // as under /proc) from one that fits.
    const bool probe = past_bound == PastBound::refuse && max_bytes < UINT64_MAX;
    std::string data;
    if (os::read_at_most(file.fd(), probe ? max_bytes + 1 : max_bytes, data) != 0) return unexpected(Error::io_error);
    if (data.size() > max_bytes) return unexpected(Error::too_large);
    return data;
}

Expected<std::vector<DirEntry>, Error> readdir(std::string_view path) {
    auto dir = directory_path(path);
    if (!dir) return unexpected(dir.error());
    Listing listing = list_sorted(*dir);
    if (listing.open_error != 0) return unexpected(classify(listing.open_error));
    return std::move(listing.entries);
}

Expected<std::vector<DirEntry>, Error> walk(std::string_view path, int max_depth) {
    auto root = directory_path(path);
    if (!root) return unexpected(root.error());

    Listing top = list_sorted(*root);
    if (top.open_error != 0) return unexpected(classify(top.open_error));

    // Depth-first, pre-order, with an explicit stack so a deep tree cannot
    // exhaust the thread's stack.
    struct Frame {
        std::string dir;     // path of the directory as the system takes it
        std::string prefix;  // rel_path of the directory plus "/", "" at the root
        int depth = 0;
        Listing listing;
        std::size_t next = 0;
    };
    std::set<std::pair<std::uint64_t, std::uint64_t>> entered;
    if (os::FileInfo info; os::file_info(*root, true, info) == 0)
        entered.emplace(info.device, info.inode);

    std::vector<DirEntry> out;
    std::vector<Frame> stack;
    stack.push_back(Frame{*root, "", 0, std::move(top), 0});
    while (!stack.empty()) {
        Frame& frame = stack.back();
        if (frame.next >= frame.listing.entries.size()) {
            stack.pop_back();
            continue;
        }
        std::size_t i = frame.next++;
        DirEntry entry = std::move(frame.listing.entries[i]);
        entry.rel_path = frame.prefix + entry.name;
        bool descend = entry.kind == Kind::directory &&
                       (max_depth < 0 || frame.depth + 1 < max_depth) &&
                       entered.insert(frame.listing.ids[i]).second;
        std::string sub_dir = descend ? join(frame.dir, entry.name) : std::string();
        std::string sub_prefix = descend ? entry.rel_path + "/" : std::string();
        int sub_depth = frame.depth + 1;
        out.push_back(std::move(entry));
        if (descend) {
            // `frame` is not used after this push (it may move).
            Listing sub = list_sorted(sub_dir);
            if (sub.open_error == 0)
                stack.push_back(Frame{std::move(sub_dir), std::move(sub_prefix), sub_depth,
                                      std::move(sub), 0});
        }
    }
    return out;
}

Expected<void, Error> check_writable(std::string_view path) {
    const std::string target = utf8_path(path);
    if (target.empty()) return unexpected(Error::invalid_path);
    const int err = os::check_write_access(target);
    if (err == 0) return {};
    if (classify(err) == Error::permission_denied ||
        std::error_code(err, std::generic_category()) == std::errc::read_only_file_system) {
        return unexpected(Error::permission_denied);
    }
    return {};  // a missing file may be made; other failures are the write's to report
}

Expected<void, Error> write_atomic(std::string_view path, std::string_view data) {
    std::string target = utf8_path(path);
    if (target.empty()) return unexpected(Error::invalid_path);
    std::size_t slash = target.find_last_of(kSeparators);
    std::string dir = slash == std::string::npos ? std::string(".") : target.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return unexpected(Error::invalid_path);

    // An existing file keeps its owner and group, as far as the system lets
    // this process give them (a root run editing a user's file must not leave
    // it root's), and its permission bits (not set-id bits); the temp is
    // created owner-only and widened to them, so it is never wider than the
    // file it replaces. A new file gets the usual 0666 less the umask.
    os::FileInfo old_info;
    bool keep_mode = os::file_info(target, /*follow_links=*/true, old_info) == 0 &&
                     old_info.type == os::FileType::regular;

    temp_sibling::Temp sibling;
    int err = keep_mode ? temp_sibling::create(target, kTempMarker, 0600, os::UmaskRule::exact, sibling)
                        : temp_sibling::create(target, kTempMarker, 0666, os::UmaskRule::apply, sibling);
    if (err != 0) return unexpected(Error::io_error);
    const std::string& temp = sibling.path();
    os::FileHandle& file = sibling.file();

    auto fail = [&](Error e) -> Expected<void, Error> {
        file.close();
        os::remove_file(temp);
        return unexpected(e);
    };
    // Best effort: a file that cannot be given back stays this process's, as
    // a new file would be. Before the mode, since a change of owner may clear
    // mode bits.
    if (keep_mode) os::set_owner(file.fd(), old_info.uid, old_info.gid);
    if (keep_mode && os::set_mode(file.fd(), old_info.mode & 0777) != 0) return fail(Error::io_error);
    if (!data.empty() && os::write_all(file.fd(), data.data(), data.size()) != 0)
        return fail(Error::io_error);
    if (os::sync_file(file.fd()) != 0) return fail(Error::io_error);
    if (file.close() != 0) return fail(Error::io_error);

    // rename within one directory is atomic. There is no in-place copy when it
    // fails: a copy interrupted part-way would leave a torn target.
    if (int rename_err = os::rename_path(temp, target); rename_err != 0) {
        os::remove_file(temp);
        return unexpected(classify(rename_err));
    }
    // The content is in place; a failed directory sync only weakens the
    // guarantee across a power loss, so it does not turn success into failure.
    os::sync_directory(dir);
    // Temporaries that killed writers of this target left behind.
    temp_sibling::remove_stale(target, kTempMarker);
    return {};
}

}  // namespace vesko::fs

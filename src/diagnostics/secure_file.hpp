// Owner-only private files: files that hold secrets or trust decisions (the
// trust store, API tokens, OAuth credentials) are written so that no other
// account can read them, even for a moment, and never half-written.
//
// On this platform "owner-only" is file mode 0600, owned by the effective uid
// (root-owned files are accepted too), a regular file and not a symbolic link.
// Errors go to a std::error_code: errno values in the system category (in
// the generic one on Windows, whose system category holds Win32 codes), and
// generic 22 (invalid argument) and 2 (no such file or directory) for the
// argument checks. No function throws (beyond std::bad_alloc) or logs.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace vesko::secure_file {

// Writes `content` to `target` through a temporary sibling created 0600 from
// the start (independent of the umask), flushed to disk with fsync and renamed
// over the target; the directory is synced afterwards. Returns false with the
// error when the file could not be put in place: the target is then untouched
// and the temporary file removed. Returns true once the file is in place, with
// `ec` set when a following permission repair failed. The target's directory
// must exist; it is not created.
bool write_owner_only(const std::filesystem::path& target, std::string_view content,
                      std::error_code& ec);

// True when `path` is owner-only (see above). A symbolic link, a directory or
// other non-regular file, a file of another owner, or any group/other
// permission bit gives false with `ec` cleared; a path that cannot be examined
// (missing) gives false with the system error.
bool is_owner_only(const std::filesystem::path& path, std::error_code& ec);

// Sets the file's mode to 0600. A symbolic link is not followed: it fails and
// its target is left alone.
bool restrict_to_owner(const std::filesystem::path& path, std::error_code& ec);

// A fresh temporary sibling name for a write of `target`: the target's file
// name + ".tmp." + process id + "." + 16 random hex digits. write_owner_only
// creates its temporary under such a name, taking a new one when the name
// exists, and after a successful write removes the target's temporaries that
// killed writers left (temp_sibling.hpp).
std::filesystem::path temp_path_for(const std::filesystem::path& target);

// The current user's identity as text: the decimal effective uid (the string
// SID on Windows).
std::string current_user_sid();

}  // namespace vesko::secure_file

// The steps the Windows file code shares between files.cpp, locks.cpp,
// security.cpp and credentials.cpp: one way to open a path, one way to say
// what an open handle is, and the mapping of POSIX-like modes onto Windows.
//
// Every open shares reading, writing and deleting with other handles (so a
// file open here never stops another process from replacing or removing it)
// and is never inherited by a child process. Paths are UTF-8 and go through
// long_path, so they may exceed MAX_PATH.
#pragma once

#include <cstdint>
#include <string>

#include "os/files.hpp"
#include "os/native.hpp"
#include "os/win/owner_only.hpp"

namespace vesko::os::win {

// The most one ReadFile or WriteFile is asked to move: a count a DWORD holds,
// in pieces of 1 GiB.
inline constexpr unsigned long kMaxIoChunk = 1ul << 30;

// CreateFileW of `path` with the given access, disposition and flags, shared
// for reading, writing and deleting, not inheritable. `attributes` may be
// null. 0, or the error number.
int open_path(const std::string& path, unsigned long access, unsigned long disposition,
              unsigned long flags_and_attributes, SecurityAttributes* attributes, NativeHandle& out);

// What a handle names: the kind (a reparse point with a symbolic-link or
// mount-point tag is a symlink; only a handle opened with
// FILE_FLAG_OPEN_REPARSE_POINT sees one), size, last write time, volume
// serial number as `device`, file index as `inode`, a synthesized mode and uid
// 0. A pipe, console or other device is FileType::other. 0, or the error number.
int info_of_handle(NativeHandle handle, FileInfo& out);

// What the directory entry `path` is, read from its folder without opening
// it (FindFirstFileExW): for telling why an open failed. Links are not
// followed. 0, or the error number.
int info_of_name(const std::string& path, FileInfo& out);

// The mode Windows shows for a file of these attributes: 0644 (0444 when
// read-only) for a file, 0755 for a folder (Windows ignores the read-only
// attribute of folders), 0777 for a link, 0666 for a device. Who may read a
// file is decided by its DACL, which this mode does not describe.
std::uint32_t synthesized_mode(unsigned long attributes, FileType type) noexcept;

// The security a new file or folder of `mode` is created with: the
// owner-only descriptor when `mode` grants nothing to group or others, else
// nothing (`out` stays empty: the folder's inherited DACL applies). 0, or the
// error number of building the descriptor.
int creation_security(std::uint32_t mode, SecurityDescriptor& out);

// Applies `mode` to the open file `handle` as far as Windows has a meaning
// for it: the write bit of the owner (0200) clears or sets the read-only
// attribute, and a mode with no group or other bits sets the owner-only DACL.
// A mode with group or other bits leaves the DACL as it is: a mode never widens
// who may read a file. The handle is reopened for the access this needs, so
// any handle of the file serves. 0, or the error number.
int apply_mode(NativeHandle handle, std::uint32_t mode);

// A FILETIME (100-ns intervals since 1601-01-01 UTC) as nanoseconds since
// 1970-01-01 UTC.
std::int64_t ns_since_1970(std::int64_t filetime_ticks) noexcept;

// True when the kind and tag of a reparse point make it a link (a symbolic
// link or a junction / mount point), which stands for a POSIX symbolic link.
bool is_link_tag(unsigned long reparse_tag) noexcept;

}  // namespace vesko::os::win

// File-system primitive of the credential vault (the system's own stand-in
// for an operating-system credential manager: one owner-only file in an
// owner-only folder). The vault's format and rules live in
// model_access/credentials; its file is read through os/locks.hpp and
// written through the owner-only writer of diagnostics.
#pragma once

#include <string>

namespace vesko::os {

// Creates the directory `path` with mode 0700 (its parent must exist). An
// existing directory of the current user (or root) is accepted and narrowed to
// 0700 when it grants anything to group or others. A symbolic link or another
// kind of file at `path` gives ENOTDIR; a directory of another user, EPERM.
// Returns 0 or the errno.
int ensure_private_directory(const std::string& path);

}  // namespace vesko::os

// Runs a check in a forked child that has dropped root for the identity of
// nobody, where permission bits apply (everything else here runs as root).
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "temp_dir.hpp"

namespace vesko::testing {

// Runs `check` in a forked child with the identity of nobody (uid/gid
// 65534); returns what the child reports ("" means every check held).
std::string as_nobody(const std::function<std::string()>& check);

// A copy of a program of the build tree that nobody can run: the checkout
// may lie below a folder only root may enter (a clone in a 0700 folder), so
// a check that runs a built program as nobody runs this copy, in a fresh
// folder that everyone may enter. Removed with the object.
class NobodyProgram {
public:
    explicit NobodyProgram(const std::filesystem::path& program);
    const std::filesystem::path& path() const { return program_; }
    std::string str() const { return program_.string(); }

private:
    TempDir dir_;
    std::filesystem::path program_;
};

}  // namespace vesko::testing

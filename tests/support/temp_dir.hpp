// A fresh directory under the system temporary folder, removed with its
// contents when the object goes out of scope. The folder it lies in is one
// that every user may enter (TMPDIR when it and all folders above it are,
// else /tmp), so a check that drops root for nobody can reach it once the
// test opens its mode; it is created 0700. On Windows it lies in the user's
// temporary folder; in a child of run_in_child_process (child_run.hpp) it is
// the parent's folder of the same place in the test.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace vesko::testing {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
#if defined(_WIN32)
    void make();
#endif
    std::filesystem::path path_;
    bool owned_ = true;  // false: a parent process's folder, which it removes
};

// True when every folder from `path` up to "/" lets other users pass (the
// execute bit for others).
bool reachable_by_others(const std::filesystem::path& path);

// Writes `content` to `path`, creating parent folders.
void write_text(const std::filesystem::path& path, const std::string& content);

// Reads a whole file; empty when it cannot be read.
std::string read_text(const std::filesystem::path& path);

// The lines of a file, without their line feeds; none when it cannot be read.
std::vector<std::string> read_lines(const std::filesystem::path& path);

// Sets (or with value == nullptr unsets) an environment variable for a scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    bool had_ = false;
    std::string old_;
};

// Path of an executable in the build tree (the vesko binary, helper programs).
std::filesystem::path build_path(const std::string& relative);

}  // namespace vesko::testing

// Temporary siblings of a file that is replaced by rename: the atomic writer
// of the platform layer and the owner-only writer both write their data to
// one, then rename it over the target.
//
// A temporary is named "<target file name><marker><pid>.<16 hex digits>": the
// digits are fresh random ones for every attempt, and a name that exists
// already (left by a killed writer, perhaps one whose pid this process now
// has) is never reused: creation retries under a new name. While a writer of
// this process holds a temporary it is registered as in flight.
//
// A writer that is killed leaves its temporary behind. After a successful
// write, remove_stale removes the target's temporaries whose writer is gone:
// the pid in the name is this process's and the name is not in flight here,
// or no process of that pid is alive. A temporary of a live other process is
// left alone (a pid reused by an unrelated process only keeps a stale file a
// while longer). Names of other forms are never touched.
//
// Any thread may call these; the in-flight set has its own lock. Nothing
// throws except std::bad_alloc; nothing logs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "os/files.hpp"

namespace vesko::temp_sibling {

// The marker of the owner-only writer's temporaries.
inline constexpr std::string_view kOwnerOnlyMarker = ".tmp.";

// Attempts at a fresh name before creation gives up with EEXIST.
inline constexpr int kCreateAttempts = 16;

// One temporary of this process: registered in flight from creation until
// destruction. Destroy it after the rename (or after removing the file).
class Temp {
public:
    Temp() = default;
    ~Temp();
    Temp(const Temp&) = delete;
    Temp& operator=(const Temp&) = delete;

    const std::string& path() const noexcept { return path_; }
    os::FileHandle& file() noexcept { return file_; }

private:
    friend int create(const std::string&, std::string_view, std::uint32_t, os::UmaskRule, Temp&);
    std::string path_;
    os::FileHandle file_;
};

// A fresh name "<target><marker><pid>.<16 hex>" (not created).
std::string fresh_name(const std::string& target, std::string_view marker);

// Creates a temporary sibling of `target` with os::create_exclusive(mode,
// rule), under a fresh name, retrying on EEXIST. Returns 0 or the errno of the
// last attempt; on success `out` holds the open file and its path.
int create(const std::string& target, std::string_view marker, std::uint32_t mode,
           os::UmaskRule rule, Temp& out);

// Removes the stale temporaries of `target` (see above). Returns how many
// were removed; errors are ignored.
std::size_t remove_stale(const std::string& target, std::string_view marker);

}  // namespace vesko::temp_sibling

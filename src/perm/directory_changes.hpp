// Where each segment of a compound command runs. A "cd" (or "pushd") earlier
// in the command moves the directory against which the later segments'
// relative paths resolve: "cd secrets && cat key" reads secrets/key.
//
// The result is a set of possible directories per segment, a superset of
// where the segment can really run: a segment reached only through "&&" from
// a cd runs in its target; after "||", ";" or "&" (the cd may have failed, or
// ran in the background) the earlier directories stay possible too, and a
// cd inside a pipeline is counted as if it might persist. A target that
// cannot be read from the text ("cd $DIR", "cd -", "popd", a cd of the cmd
// or PowerShell dialect, more than one operand) makes every later segment's
// directory unknown.
//
// Pure; looks at no file. Runs on the caller's thread.
#pragma once

#include <filesystem>
#include <vector>

#include "perm/shell_parser.hpp"

namespace vesko::perm {

struct ShellCtx;

struct SegmentDirectories {
    // The directories the segment may run in (lexically normal); empty when
    // `unknown`.
    std::vector<std::filesystem::path> dirs;
    bool unknown = false;
};

// One entry per segment, in order.
std::vector<SegmentDirectories> segment_directories(const std::vector<ShellSegment>& segments, const ShellCtx& ctx);

// True when some segment changes the working directory.
bool changes_directory(const std::vector<ShellSegment>& segments, ShellDialect dialect);

}  // namespace vesko::perm

// The line reader behind read_file: the whole file read once, split into
// lines, and a window of them returned.
//
// Only regular files are read (links followed): a FIFO, a device such as
// /dev/zero or a /proc file would block the caller or never end, so anything
// else is an io_error without being opened.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vesko::tool {

struct ReadLinesRequest {
    std::string path;
    std::int32_t line_offset = 0;  // first line, from 0; negative counts as 0
    std::int32_t line_limit = -1;  // lines to return; negative: to the end
};

enum class ReadLinesError : std::uint8_t { none = 0, not_found = 1, permission_denied = 2, io_error = 4 };

struct ReadLinesResult {
    bool ok = false;
    ReadLinesError error = ReadLinesError::none;
    std::vector<std::string> lines;  // the window, without line terminators
    std::int32_t total_lines = 0;
};

// Every LF ends a line and a CR right before it is dropped; the text after
// the last LF is always a final line (so an empty file has one empty line).
ReadLinesResult read_lines(const ReadLinesRequest& request);

}  // namespace vesko::tool

/*
 * Reads a whole file once and returns a window of its lines. A stat first turns away missing,
 * unreadable or non-regular paths. The content is then split into string views over the one
 * buffer, and only the lines inside the requested window are copied out as strings.
 */
#include "tools/read_lines.hpp"

#include <string_view>

#include "platform/fs.hpp"

namespace vesko::tool {
namespace {

// Not-found and permission errors keep their meaning; every other fs error becomes io_error.
ReadLinesError map_error(fs::Error e) {
    if (e == fs::Error::not_found) return ReadLinesError::not_found;
    if (e == fs::Error::permission_denied) return ReadLinesError::permission_denied;
    return ReadLinesError::io_error;
}

}  // namespace

ReadLinesResult read_lines(const ReadLinesRequest& request) {
    ReadLinesResult result;
    auto st = fs::stat(request.path);
    if (!st) {
        result.error = map_error(st.error());
        return result;
    }
    if (st->kind != fs::Kind::file) {
        result.error = ReadLinesError::io_error;
        return result;
    }
    auto content = fs::read_file(request.path);
    if (!content) {
        result.error = map_error(content.error());
        return result;
    }
    const std::string_view text = *content;

    // Views of each line into the buffer; only the window is copied.
    std::vector<std::string_view> lines;
    std::size_t pos = 0;
    while (true) {
        std::size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos) {
            // The tail after the last LF is always pushed, even when empty: "a\nb\n" gives "a",
            // "b" and "", so total_lines is 3.
            lines.push_back(text.substr(pos));
            break;
        }
        std::string_view line = text.substr(pos, nl - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        pos = nl + 1;
    }

    const auto count = static_cast<std::int64_t>(lines.size());
    result.ok = true;
    result.total_lines = static_cast<std::int32_t>(count);
    const std::int64_t offset = request.line_offset < 0 ? 0 : request.line_offset;
    // ok stays true with no lines when the offset is at or past the end.
    if (offset >= count) return result;
    std::int64_t end = count;
    if (request.line_limit >= 0 && offset + request.line_limit < count) end = offset + request.line_limit;
    result.lines.reserve(static_cast<std::size_t>(end - offset));
    for (std::int64_t i = offset; i < end; ++i) result.lines.emplace_back(lines[static_cast<std::size_t>(i)]);
    return result;
}

}  // namespace vesko::tool

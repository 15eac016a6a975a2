// The render_canvas tool: creates, reopens or edits a versioned canvas of the
// session (replace, append or patch one part) and saves the canvas's full
// text as "<title>.plan.md" in the session's "plans" folder, so the content
// is reachable without a viewer. The dispatcher serves it only while
// `canvas_enabled` is set; the attached display functions (`show_canvas_ref`,
// `show_canvas`) are called with the full text.
//
// A canvas store that cannot write is an error (the dispatcher reports the
// exception); a saved text file that cannot be written leaves `saved_path`
// empty in an otherwise successful reply. Runs on the dispatcher's thread
// under its exclusive tool lock.
#pragma once

#include <string>
#include <string_view>

#include "platform/tool_result.hpp"

namespace vesko_agent {

class ToolDispatcher;

vesko::query::ToolResult handle_render_canvas(ToolDispatcher& d, std::string_view input_text);

// The file name stem of a saved canvas: every byte that is not an ASCII
// letter or digit becomes '-'; "canvas" for an empty title.
std::string canvas_file_stem(std::string_view title);

}  // namespace vesko_agent

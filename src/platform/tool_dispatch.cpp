/*
 * Builds tool results through make_result, which repairs the text to valid UTF-8 and never sets
 * halt; tool_ok and tool_error differ only in is_error.
 */
#include "platform/tool_dispatch.hpp"

#include "base/text.hpp"

namespace vesko_agent {

namespace {

vesko::query::ToolResult make_result(std::string_view text, bool is_error) {
    vesko::query::ToolResult r;
    r.content = vesko::text::sanitize_utf8(text).text;
    r.is_error = is_error;
    r.halt = false;
    return r;
}

}  // namespace

vesko::query::ToolResult tool_ok(std::string_view text) { return make_result(text, false); }

vesko::query::ToolResult tool_error(std::string_view text) { return make_result(text, true); }

}  // namespace vesko_agent

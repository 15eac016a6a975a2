// The compiled schema texts of the 36 built-in tools (one JSON object each
// with "name", "description" and "input_schema"), for the tool catalogue.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace vesko_agent {

// The compiled text of a built-in tool (exact name), or nothing.
std::optional<std::string_view> builtin_schema_text(std::string_view name);
// The 36 names in their compiled order.
std::vector<std::string_view> builtin_schema_names();

}  // namespace vesko_agent

// Multimodal file reads: read_file returns images and PDF files as one
// base64 content block (compact JSON text of a one-element array) instead of
// text. Files above 3750000 bytes are refused before they are opened.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/tool_result.hpp"

namespace vesko_agent {

inline constexpr std::uint64_t kMultimodalCapBytes = 3750000;

// "image/png", "image/jpeg", "image/gif", "image/webp", "application/pdf" by
// the (ASCII-lowered) extension; empty otherwise. ":" is part of a file name here.
std::string mime_type_for_path(const std::filesystem::path& path);

// The block result, or an error result naming the path text as the call gave it.
vesko::query::ToolResult read_file_multimodal(const std::filesystem::path& path, std::string_view path_text,
                                              std::string_view media_type);

// Whether a tool result's text is the block form made above: a JSON array of
// "image" or "document" blocks, each with a base64 source. Such a result goes
// to the model whole (its size is already bounded by the cap), not through
// the offloading of long text output, which would leave the model a preview
// of base64 text in place of the picture.
bool is_media_block_result(std::string_view content);

}  // namespace vesko_agent

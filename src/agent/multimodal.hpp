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

}  // namespace vesko_agent

#pragma once
// Media types from file extensions, and the Base64 form of file bytes, for the
// multimodal read of the file tools.

#include <optional>
#include <string>
#include <string_view>

#include "base/crypto.hpp"

namespace delve::backends {

std::optional<std::string> mime_type_for_path(std::string_view path);
bool is_image_path(std::string_view path);
bool is_audio_path(std::string_view path);
bool is_video_path(std::string_view path);
bool is_pdf_path(std::string_view path);
bool is_multimodal_path(std::string_view path);

// Standard RFC 4648 alphabet with padding, no line breaks: the ground library's encoder.
using vesko::crypto::base64_encode;

}  // namespace delve::backends

/*
 * Builds and recognizes base64 media content blocks for read_file. mime_type_for_path picks the
 * media type from the file name's extension, and read_file_multimodal checks the size before
 * opening and wraps the bytes in a one-element JSON array. is_media_block_result checks a tool
 * output text for that shape.
 */
#include "agent/multimodal.hpp"

#include <fstream>
#include <iterator>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "base/path_text.hpp"
#include "base/text.hpp"
#include "platform/tool_dispatch.hpp"

namespace vesko_agent {

std::string mime_type_for_path(const std::filesystem::path& path) {
    const std::string name = vesko::path_utf8(path.filename());
    if (name.empty() || name == "." || name == "..") return {};
    const std::size_t dot = name.rfind('.');
    // A name with no dot, or whose only dot is the first character such as ".png", has no
    // extension. rfind takes the last dot, so "a.tar.PNG" gives ".png" after lowering.
    if (dot == std::string::npos || dot == 0) return {};
    const std::string ext = vesko::text::ascii_lower(std::string_view(name).substr(dot));
    if (ext == ".png") return "image/png";
    if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
    if (ext == ".gif") return "image/gif";
    if (ext == ".webp") return "image/webp";
    if (ext == ".pdf") return "application/pdf";
    return {};
}

vesko::query::ToolResult read_file_multimodal(const std::filesystem::path& path, std::string_view path_text,
                                              std::string_view media_type) {
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    if (ec) {
        return tool_error("read_file: cannot stat \"" + std::string(path_text) + "\": " + ec.message());
    }
    // The size is compared before any read, so an oversized file is never loaded: 3750000 bytes
    // passes and 3750001 is refused.
    if (size > kMultimodalCapBytes) {
        return tool_error("read_file: \"" + std::string(path_text) + "\" is " + std::to_string(size) +
                          " bytes \xE2\x80\x94 exceeds the " + std::to_string(kMultimodalCapBytes) +
                          "-byte multimodal cap (native build does not resize; provide a smaller image/PDF).");
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) return tool_error("read_file: cannot open \"" + std::string(path_text) + "\"");
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    nlohmann::json block = {
        {"type", media_type == "application/pdf" ? "document" : "image"},
        {"source", {{"type", "base64"}, {"media_type", std::string(media_type)}, {"data", vesko::crypto::base64_encode(bytes)}}},
    };
    return tool_ok(nlohmann::json::array({std::move(block)}).dump());
}

bool is_media_block_result(std::string_view content) {
    // The leading '[' test rejects ordinary text without parsing. Parsing with exceptions off
    // yields a discarded value on bad JSON, and that value is not an array.
    if (content.empty() || content.front() != '[') return false;
    const nlohmann::json blocks = nlohmann::json::parse(content, nullptr, false);
    if (!blocks.is_array() || blocks.empty()) return false;
    for (const nlohmann::json& block : blocks) {
        if (!block.is_object()) return false;
        const auto type = block.find("type");
        if (type == block.end() || !type->is_string() || (*type != "image" && *type != "document")) return false;
        const auto source = block.find("source");
        if (source == block.end() || !source->is_object()) return false;
        const auto source_type = source->find("type");
        if (source_type == source->end() || *source_type != "base64") return false;
    }
    return true;
}

}  // namespace vesko_agent

/*
 * Maps a path's extension to a MIME type through a fixed table built once, and classifies paths as
 * image, audio, video or PDF from that type. mime_type_for_path takes the text after the last dot,
 * lowercases its ASCII letters and looks it up. The is_*_path predicates compare the result by
 * prefix, or exactly for PDF. A path with no known extension yields nothing, and every predicate
 * is then false.
 */
#include "delve/backends/media.hpp"

#include <vector>
#include <unordered_map>
#include <utility>

namespace delve::backends {

namespace {

const std::unordered_map<std::string, std::string>& extension_table() {
    // An immediately invoked lambda fills a function-local static, so the table is built on the
    // first call only and then shared read-only.
    static const std::unordered_map<std::string, std::string> table = [] {
        // Rows group extensions under their type to keep the list short; the loop below flattens
        // them into an extension-to-type map.
        const std::vector<std::pair<const char*, std::vector<const char*>>> rows = {
            {"text/plain", {"txt"}},
            {"text/markdown", {"md", "markdown"}},
            {"text/x-rst", {"rst"}},
            {"text/csv", {"csv"}},
            {"text/tab-separated-values", {"tsv"}},
            {"text/html", {"html", "htm"}},
            {"application/xml", {"xml"}},
            {"application/xhtml+xml", {"xhtml"}},
            {"application/yaml", {"yaml", "yml"}},
            {"application/toml", {"toml"}},
            {"application/json", {"json"}},
            {"application/x-ndjson", {"jsonl", "ndjson"}},
            {"text/x-python", {"py", "pyi"}},
            {"text/javascript", {"js", "mjs", "cjs", "jsx"}},
            {"application/typescript", {"ts", "tsx"}},
            {"text/x-go", {"go"}},
            {"text/x-rust", {"rs"}},
            {"text/x-java", {"java"}},
            {"text/x-kotlin", {"kt"}},
            {"text/x-swift", {"swift"}},
            {"text/x-c", {"c", "h"}},
            {"text/x-c++", {"cc", "cpp", "cxx", "hpp", "hh", "hxx"}},
            {"text/x-csharp", {"cs"}},
            {"text/x-ruby", {"rb"}},
            {"text/x-php", {"php"}},
            {"text/x-shellscript", {"sh", "bash", "zsh"}},
            {"text/x-powershell", {"ps1"}},
            {"application/sql", {"sql"}},
            {"image/png", {"png"}},
            {"image/jpeg", {"jpg", "jpeg", "jfif"}},
            {"image/webp", {"webp"}},
            {"image/gif", {"gif"}},
            {"image/bmp", {"bmp"}},
            {"image/tiff", {"tif", "tiff"}},
            {"image/svg+xml", {"svg"}},
            {"image/x-icon", {"ico"}},
            {"image/avif", {"avif"}},
            {"image/heic", {"heic"}},
            {"image/heif", {"heif"}},
            {"audio/mpeg", {"mp3"}},
            {"audio/wav", {"wav"}},
            {"audio/flac", {"flac"}},
            {"audio/ogg", {"ogg"}},
            {"audio/opus", {"opus"}},
            {"audio/mp4", {"m4a"}},
            {"audio/aac", {"aac"}},
            {"audio/webm", {"weba"}},
            {"video/mp4", {"mp4"}},
            {"video/quicktime", {"mov"}},
            {"video/webm", {"webm"}},
            {"video/x-matroska", {"mkv"}},
            {"video/x-msvideo", {"avi"}},
            {"video/x-m4v", {"m4v"}},
            {"video/mpeg", {"mpeg", "mpg"}},
            {"application/pdf", {"pdf"}},
            {"application/msword", {"doc"}},
            {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", {"docx"}},
            {"application/vnd.ms-excel", {"xls"}},
            {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", {"xlsx"}},
            {"application/vnd.ms-powerpoint", {"ppt"}},
            {"application/vnd.openxmlformats-officedocument.presentationml.presentation", {"pptx"}},
            {"application/vnd.oasis.opendocument.text", {"odt"}},
            {"application/epub+zip", {"epub"}},
            {"application/zip", {"zip"}},
            {"application/x-tar", {"tar"}},
            {"application/gzip", {"gz"}},
            {"application/x-bzip2", {"bz2"}},
            {"application/x-7z-compressed", {"7z"}},
            {"application/vnd.rar", {"rar"}},
            {"application/octet-stream", {"bin", "exe", "dll", "so", "dylib"}},
        };
        std::unordered_map<std::string, std::string> t;
        for (const auto& [type, extensions] : rows) {
            // emplace keeps the first type stored for an extension, so if an extension appeared in
            // two rows the earlier row would win.
            for (const char* ext : extensions) t.emplace(ext, type);
        }
        return t;
    }();
    return table;
}

// Compares only the first prefix.size() characters, and a path without a known type never matches.
// Example: "photo.JPG" maps to "image/jpeg", whose first six characters equal "image/".
bool type_starts_with(std::string_view path, std::string_view prefix) {
    const auto type = mime_type_for_path(path);
    return type && type->compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

std::optional<std::string> mime_type_for_path(std::string_view path) {
    const auto dot = path.rfind('.');
    // Rejects an empty path, one with no dot, and one ending in a dot such as "notes.". A dot in a
    // directory name still counts: "/a.b/README" takes "b/README" as its extension and finds
    // nothing.
    if (path.empty() || dot == std::string_view::npos || dot + 1 == path.size()) return std::nullopt;
    std::string ext(path.substr(dot + 1));
    // Lowering only ASCII letters makes "Report.PDF" and "report.pdf" map alike without depending
    // on the locale.
    for (char& c : ext) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    const auto& table = extension_table();
    if (auto it = table.find(ext); it != table.end()) return it->second;
    return std::nullopt;
}

bool is_image_path(std::string_view path) { return type_starts_with(path, "image/"); }
bool is_audio_path(std::string_view path) { return type_starts_with(path, "audio/"); }
bool is_video_path(std::string_view path) { return type_starts_with(path, "video/"); }
// Exact match on the full type, because an "application/" prefix would also take JSON, ZIP and
// office documents.
bool is_pdf_path(std::string_view path) { return mime_type_for_path(path) == std::optional<std::string>("application/pdf"); }
// True only for image, audio, video and PDF types; text, archive, office and
// application/octet-stream extensions give false.
bool is_multimodal_path(std::string_view path) {
    return is_image_path(path) || is_audio_path(path) || is_video_path(path) || is_pdf_path(path);
}

}  // namespace delve::backends

/*
 * Keeps a canvas, a markdown document made of parts, as a JSON file in the root's canvases folder;
 * each part points at a body text stored through offload in the artifacts folder. write_canvas
 * loads the canvas named by its locator and applies a replace, append or patch, storing each new
 * part text as a fresh artifact. It then raises the version and writes both the current file and a
 * copy named by version. read_canvas and part_text accept only files inside their own folders, so
 * a locator or a part path taken from a file cannot lead reads elsewhere.
 */
#include "artifacts/canvas.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "base/path_text.hpp"

namespace vesko::artifacts {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kBodyRole = "body";
// Preview budget for the notice of a stored body part; the canvas file keeps the record only,
// since the chunk JSON leaves the notice out.
constexpr std::size_t kBodyPreviewBudget = 512;

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The bytes that safe_slug keeps.
bool is_slug_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Suffix for new canvas ids: the title "Plan A" gives "PlanA-" followed by the microseconds since
// the epoch.
std::string microseconds_now() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(now).count());
}

// Throwing when the blob cannot be written keeps a canvas from saving a part that has no stored
// text.
ArtifactRef store_body(const stdfs::path& root, std::string_view markdown) {
    ArtifactRef ref = offload(root, "canvas-body", markdown, "text/markdown", kBodyPreviewBudget);
    if (!ref.offloaded) {
        throw std::runtime_error("canvas: cannot store a body part in " +
                                 vesko::generic_path_utf8(storage_dir(root, "artifacts")));
    }
    return ref;
}

// The text of a part, read only from the artifact folder of `root`.
std::optional<std::string> part_text(const stdfs::path& root, const ArtifactRef& ref) {
    if (ref.relative_path.empty()) return std::nullopt;
    // resolve_path passes absolute paths through unchanged, so this check is what confines a part
    // path read from a canvas file.
    if (!lies_in_storage(root, "artifacts", resolve_path(root, ref.relative_path))) return std::nullopt;
    return read_artifact_text(root, ref);
}

void apply_patch(const stdfs::path& root, Canvas& canvas, const CanvasPatch& patch) {
    CanvasChunk* target = nullptr;
    // With no chunk id the patch goes to the last body part; an id matches the first part bearing
    // it, whatever its role.
    if (patch.chunk_id.empty()) {
        for (auto it = canvas.chunks.rbegin(); it != canvas.chunks.rend(); ++it) {
            if (it->role == kBodyRole) {
                target = &*it;
                break;
            }
        }
    } else {
        for (CanvasChunk& c : canvas.chunks) {
            if (c.id == patch.chunk_id) {
                target = &c;
                break;
            }
        }
    }
    // An unknown chunk id changes nothing, though write_canvas still raises the version and saves.
    if (target == nullptr) return;
    // An unreadable part is patched as empty text.
    std::string text = part_text(root, target->artifact).value_or(std::string());
    const std::size_t n = text.size();
    // Offset and length are clamped to the text: for 10 bytes, offset 8 with length 5 gives the
    // range 8 to 10, and offset 20 gives an insertion at the end.
    std::size_t start = static_cast<std::size_t>(std::min<std::uint64_t>(patch.offset, n));
    std::size_t end = start + static_cast<std::size_t>(std::min<std::uint64_t>(n - start, patch.length));
    // Byte offsets from the model may fall inside a character: the edit grows
    // to whole characters, so a valid part stays valid UTF-8.
    const bool insertion = end == start;
    while (start > 0 && is_continuation_byte(text[start])) --start;
    if (insertion) end = start;
    while (end < n && is_continuation_byte(text[end])) ++end;
    // For "aé", where é is bytes 1 and 2, offset 2 with length 0 moves back to 1 and inserts
    // before é. Offset 2 with length 1 widens to bytes 1 to 3 and replaces é whole. When start
    // equals n, text[n] is the terminating null, which is not a continuation byte.
    text.replace(start, end - start, patch.text);
    // The part keeps its id and role but points at a new blob named by the new digest; the old
    // blob stays in the store.
    target->artifact = store_body(root, text);
}

void apply_mode(const stdfs::path& root, Canvas& canvas, std::string_view markdown, CanvasWriteMode mode,
                const std::optional<CanvasPatch>& patch) {
    switch (mode) {
        case CanvasWriteMode::replace: {
            // Replace drops every body part but keeps parts of other roles, such as "status";
            // empty markdown leaves the canvas with no body.
            std::erase_if(canvas.chunks, [](const CanvasChunk& c) { return c.role == kBodyRole; });
            if (!markdown.empty()) {
                // The new body goes first, ahead of the kept parts.
                canvas.chunks.insert(canvas.chunks.begin(),
                                     CanvasChunk{"body-1", std::string(kBodyRole), store_body(root, markdown)});
            }
            break;
        }
        case CanvasWriteMode::append:
            if (!markdown.empty()) {
                // The id uses the version this write is about to produce: at version 3 the
                // appended part is "body-4", and the canvas is saved as version 4.
                canvas.chunks.push_back(CanvasChunk{"body-" + std::to_string(canvas.version + 1),
                                                    std::string(kBodyRole), store_body(root, markdown)});
            }
            break;
        case CanvasWriteMode::patch:
            // Patch mode without a patch leaves the parts as they were.
            if (patch) apply_patch(root, canvas, *patch);
            break;
    }
}

void write_or_throw(const stdfs::path& path, std::string_view text) {
    if (!write_file_atomic(path, text)) throw std::runtime_error("canvas: cannot write " + vesko::generic_path_utf8(path));
}

}  // namespace

nlohmann::json CanvasChunk::to_json() const {
    nlohmann::json j = nlohmann::json::object();
    j["artifact_ref"] = artifact.to_json();
    j["id"] = id;
    j["role"] = role;
    return j;
}

nlohmann::json Canvas::to_json() const {
    nlohmann::json j = nlohmann::json::object();
    j["canvas_id"] = canvas_id;
    nlohmann::json parts = nlohmann::json::array();
    for (const CanvasChunk& c : chunks) parts.push_back(c.to_json());
    j["chunks"] = std::move(parts);
    j["kind"] = "canvas";
    j["relative_path"] = relative_path;
    j["schema_version"] = schema_version;
    j["title"] = title;
    j["version"] = version;
    return j;
}

std::optional<Canvas> read_canvas(const stdfs::path& root, std::string_view locator) {
    if (locator.empty()) return std::nullopt;
    const stdfs::path file = resolve_path(root, locator);
    // Only canvases of this root: a locator from the model never makes the
    // store read (and later render) a file elsewhere.
    if (!lies_in_storage(root, "canvases", file)) return std::nullopt;
    const auto value = read_json_file(file);
    if (!value || !value->is_object()) return std::nullopt;
    // Only JSON objects marked as canvases are read.
    if (value->value("kind", std::string()) != "canvas") return std::nullopt;

    Canvas canvas;
    canvas.schema_version = value->value("schema_version", std::int32_t{1});
    canvas.canvas_id = value->value("canvas_id", std::string());
    // The id names the canvas's files in this folder, so it is a slug as the
    // store makes it: a file that came with the project and names "../x"
    // would have the next save written outside the folder.
    if (!std::all_of(canvas.canvas_id.begin(), canvas.canvas_id.end(), is_slug_byte)) return std::nullopt;
    canvas.title = value->value("title", std::string());
    canvas.version = value->value("version", std::uint64_t{0});
    // A file without its own relative path takes the locator it was read through.
    canvas.relative_path = value->value("relative_path", std::string(locator));
    const nlohmann::json parts = value->value("chunks", nlohmann::json::array());
    // A "chunks" value that is not an array gives a canvas with no parts, rather than no canvas.
    if (!parts.is_array()) return canvas;
    for (const nlohmann::json& part : parts) {
        if (!part.is_object()) continue;
        auto ref = ArtifactRef::from_json(part.value("artifact_ref", nlohmann::json::object()));
        // Parts whose artifact record names no blob are skipped, and the rest are kept.
        if (!ref) continue;
        canvas.chunks.push_back(
            CanvasChunk{part.value("id", std::string()), part.value("role", std::string(kBodyRole)), std::move(*ref)});
    }
    return canvas;
}

Canvas write_canvas(const stdfs::path& root, std::string_view title, std::string_view markdown, CanvasWriteMode mode,
                    std::string_view locator, const std::optional<CanvasPatch>& patch) {
    Canvas canvas;
    // An empty, unreadable or outside locator starts a fresh canvas at version 0, so its first
    // save is version 1.
    if (auto existing = read_canvas(root, locator)) canvas = std::move(*existing);
    if (canvas.canvas_id.empty()) canvas.canvas_id = safe_slug(title, "canvas") + "-" + microseconds_now();
    // An empty title keeps the stored one.
    if (!title.empty()) canvas.title = std::string(title);

    const stdfs::path folder = storage_dir(root, "canvases");
    // The file name comes from the id, not the locator, so a canvas is saved to its own id's file
    // whichever locator loaded it.
    const stdfs::path file = folder / vesko::utf8_path(canvas.canvas_id + ".canvas.json");
    canvas.relative_path = relative_to(file, root);

    apply_mode(root, canvas, markdown, mode, patch);
    // Raised even when the mode changed no part, so every successful write adds a version file.
    ++canvas.version;

    // Strict serialisation: a title that is not UTF-8 fails the save here,
    // before any canvas file is touched.
    const std::string text = canvas.to_json().dump(2);
    write_or_throw(file, text);
    // The current file is written before the versioned copy, for example
    // "PlanA-<micros>.v2.canvas.json"; if the copy fails, the current file already holds the new
    // version.
    write_or_throw(folder / vesko::utf8_path(canvas.canvas_id + ".v" + std::to_string(canvas.version) + ".canvas.json"),
                   text);
    return canvas;
}

std::string render_canvas_text(const stdfs::path& root, const Canvas& canvas, bool include_status) {
    std::string out;
    for (const CanvasChunk& c : canvas.chunks) {
        // Status parts are left out unless asked for.
        if (!include_status && c.role == "status") continue;
        const auto text = part_text(root, c.artifact);
        if (!text) continue;
        // Parts are joined by one newline, and an empty part adds no separator.
        if (!out.empty() && !text->empty()) out += '\n';
        out += *text;
    }
    return out;
}

}  // namespace vesko::artifacts

// Canvases: versioned Markdown documents that live beside the conversation
// (plans, generated documents, diagrams). A canvas is a list of parts
// ("chunks"), each stored as an artifact; the canvas file holds only that
// list, the title, the identity and the version, and every save also leaves a
// copy of the version it saved.
//
// Files, in storage_dir(root, "canvases"): "<id>.canvas.json" (the current
// canvas) and "<id>.v<version>.canvas.json" (the copy of each saved version).
// Body parts are never edited in place: a change stores a new artifact and
// repoints the chunk.
//
// Users: the render_canvas tool, the document tool, the plan-mode exit and the
// dispatcher's plan-file rendering. Runs on the caller's thread, no locks: two
// saves of one canvas at once both write the next version, the later wins.
//
// Failures: `write_canvas` throws std::runtime_error (text "canvas: ...") when
// a body part cannot be stored or a canvas file cannot be written, so no
// caller reports a canvas as saved that is not on disk. A locator only names
// canvases inside the canvas folder of `root` (links resolved); any other
// path reads as no canvas.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "artifacts/artifact_store.hpp"

namespace vesko::artifacts {

struct CanvasChunk {
    std::string id;       // "body-<n>" for body parts
    std::string role;     // "body" for content written here; others kept as read
    ArtifactRef artifact;  // where the part's text is stored

    nlohmann::json to_json() const;
};

struct Canvas {
    std::int32_t schema_version = 1;
    std::string canvas_id;      // also the stem of the canvas file name
    std::string title;
    std::uint64_t version = 0;  // saves so far
    std::string relative_path;  // canvas file relative to the root, '/' separators
    std::vector<CanvasChunk> chunks;

    nlohmann::json to_json() const;
};

// One edit of a stored part: replaces `length` bytes at `offset` (both
// limited to the part's text, and widened to whole UTF-8 characters) by
// `text`. An empty chunk id means the last body part.
struct CanvasPatch {
    std::string chunk_id;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::string text;
};

enum class CanvasWriteMode : int { replace = 0, append = 1, patch = 2 };

// The canvas at `locator` (a canvas file path, absolute or relative to the
// root); nothing when it is not a readable canvas file of this root. Throws
// nlohmann's type error for a present key of the wrong JSON type.
std::optional<Canvas> read_canvas(const std::filesystem::path& root, std::string_view locator);

// Saves one new version: starts from the canvas at `locator` (a new canvas
// when it names none), applies `mode`, raises the version and writes the
// canvas file and the version copy. Throws std::runtime_error on a part or
// file that could not be written.
Canvas write_canvas(const std::filesystem::path& root, std::string_view title, std::string_view markdown,
                    CanvasWriteMode mode, std::string_view locator, const std::optional<CanvasPatch>& patch);

// The parts' texts in order, one line feed between non-empty parts; "status"
// parts only with `include_status`. Unreadable parts are left out.
std::string render_canvas_text(const std::filesystem::path& root, const Canvas& canvas, bool include_status);

}  // namespace vesko::artifacts

// The artifact store keeps large texts out of the model's context. A text is
// stored once under its SHA-256 in the storage folder of a session or a
// project, with a small JSON manifest per kind; the caller hands the model a
// short notice instead (paths, digest, size, a head and a tail preview).
//
// Users: the tool dispatcher (every tool result above 64 KiB, agent tools
// excepted), the REPL's compaction (the dropped turns), canvases and the
// document tool. Every function works on its arguments and the file system
// alone and may run on any thread; stored files are never rewritten once they
// exist. Only `ArtifactRef::from_json` throws
// (a present key of the wrong JSON type).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vesko::artifacts {

// One stored (or not stored) text.
struct ArtifactRef {
    std::int32_t schema_version = 1;
    std::uint64_t version = 1;
    std::string artifact_id;       // equals sha256 once the text is hashed
    std::string kind;              // safe slug: tool name, "conversation", "canvas-body"...
    std::string media_type = "text/plain";
    bool offloaded = false;        // the blob is in place
    std::string sha256;            // 64 lower-case hex digits
    std::string relative_path;     // blob path relative to the root, '/' separators
    std::string manifest_path;     // manifest path relative to the root; empty when not written
    std::uint64_t bytes = 0;       // size of the content
    std::string context_text;      // what the model sees instead; never in the manifest

    nlohmann::json to_json() const;
    // Nothing unless `value` is an object with a non-empty "relative_path".
    // Throws nlohmann's type error for a present key of the wrong type.
    static std::optional<ArtifactRef> from_json(const nlohmann::json& value);
};

// Stores `content` (blob and manifest) and fills the record with the notice;
// `offloaded` false (no paths, no notice) when the blob cannot be written.
ArtifactRef offload(const std::filesystem::path& root, std::string_view kind, std::string_view content,
                    std::string_view media_type, std::size_t preview_budget);

// `content` itself when it is at most `threshold` bytes, else `offload` with
// "text/plain"; when storing fails, the content cut at the threshold and a
// failure line. `context_text` is always set.
ArtifactRef offload_or_truncate(const std::filesystem::path& root, std::string_view kind, std::string_view content,
                                std::size_t threshold, std::size_t preview_budget);

// The stored bytes of `record`; nothing when the blob cannot be read.
std::optional<std::string> read_artifact_text(const std::filesystem::path& root, const ArtifactRef& record);

// root/name for a session folder (parent "sessions", or one in ".trash"),
// else root/.vesko/name.
std::filesystem::path storage_dir(const std::filesystem::path& root, std::string_view name);

// True when `path`, links resolved, lies inside storage_dir(root, name),
// resolved too: a link inside the folder that points elsewhere does not.
bool lies_in_storage(const std::filesystem::path& root, std::string_view name, const std::filesystem::path& path);

// `text` as a path: absolute ones unchanged, others below `root`.
std::filesystem::path resolve_path(const std::filesystem::path& root, std::string_view text);

// `target` relative to `base` in generic form; the target's own generic path
// when canonicalisation fails or the result is empty.
std::string relative_to(const std::filesystem::path& target, const std::filesystem::path& base);

// The ASCII letters, digits, '-' and '_' of `text`, at most kMaxSlugBytes of
// them (a slug names files, whose names the system bounds); `fallback` when
// none.
inline constexpr std::size_t kMaxSlugBytes = 64;
std::string safe_slug(std::string_view text, std::string_view fallback);

// Creates the parent folders and replaces the file atomically; true when the
// file holds `bytes`.
bool write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// The file parsed as JSON; nothing when unreadable or invalid. Never throws.
std::optional<nlohmann::json> read_json_file(const std::filesystem::path& path);

// The file's bytes; nothing when it cannot be read.
std::optional<std::string> read_text_file(const std::filesystem::path& path);

// The dispatcher's seam: the notice text when `content` is longer than
// `threshold`, nothing when it stays inline. For a session folder the notice
// names the files by absolute path, since the model's tools resolve relative
// paths against the project, not the session.
std::optional<std::string> offload_tool_output(const std::filesystem::path& state_root, std::string_view tool,
                                               std::string_view content, std::size_t threshold,
                                               std::size_t preview_budget);

// For an offloaded record stored in a session folder, turns its paths into
// absolute ones, since the model's tools resolve relative paths against the
// project; true when it changed them. Records of a project store keep their
// project-relative paths.
bool name_paths_for_model(const std::filesystem::path& state_root, ArtifactRef& ref);

}  // namespace vesko::artifacts

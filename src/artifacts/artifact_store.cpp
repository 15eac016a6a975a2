/*
 * Keeps large texts out of the model's context by storing each one as a blob named by its SHA-256
 * hex digest, with a manifest per kind and digest, under the folder storage_dir picks for the
 * root. offload writes both files and builds the notice the model sees instead.
 * offload_or_truncate decides by size and falls back to a cut text when storing fails.
 * offload_tool_output also makes the paths absolute for a session store, through
 * name_paths_for_model. Files are written only when missing, so a text stored twice reuses its
 * blob.
 */
#include "artifacts/artifact_store.hpp"

#include <fstream>
#include <iterator>
#include <system_error>

#include "base/crypto.hpp"
#include "base/path_text.hpp"
#include "base/text.hpp"
#include "platform/fs.hpp"

namespace vesko::artifacts {
namespace {

namespace stdfs = std::filesystem;

// Appended to the text cut at the threshold when the blob could not be written, so the model is
// told the output is incomplete.
constexpr std::string_view kFailedOffloadLine = "\n[artifact offload failed; output truncated in context]";

// A status error counts as missing, so the caller attempts the write and learns the outcome from
// that.
bool path_missing(const stdfs::path& path) {
    std::error_code ec;
    const auto status = stdfs::status(path, ec);
    return ec || status.type() == stdfs::file_type::not_found;
}

// A preview piece as valid UTF-8: the dispatcher hands over repaired text, and
// a cut inside a character would put invalid bytes into the next request.
std::string preview_text(std::string_view piece) { return vesko::text::sanitize_utf8(piece).text; }

// The last at most `tail` bytes of `content`, starting on a character boundary.
std::string_view utf8_suffix(std::string_view content, std::size_t tail) {
    // Moving start forward past continuation bytes drops a partial character, so the piece can be
    // up to three bytes shorter than `tail`. build_notice passes a tail no larger than the
    // content.
    std::size_t start = content.size() - tail;
    while (start < content.size() && (static_cast<unsigned char>(content[start]) & 0xC0) == 0x80) ++start;
    return content.substr(start);
}

std::string build_notice(const ArtifactRef& ref, std::string_view content, std::size_t preview_budget) {
    // The head takes up to half the budget and the tail the rest, and the two never overlap. For
    // 100000 bytes and a budget of 4096, both pieces are 2048 bytes. For 3000 bytes they are 2048
    // and 952, so a text within the budget appears whole across the two pieces.
    const std::size_t head = std::min(content.size(), preview_budget / 2);
    const std::size_t tail = std::min(content.size() - head, preview_budget - head);
    std::string out;
    out.reserve(preview_budget + ref.relative_path.size() + ref.manifest_path.size() + 256);
    out += "[Large tool output offloaded]\nartifact: ";
    out += ref.relative_path;
    out += "\nartifact_locator: ";
    // Without a written manifest the locator names the blob itself.
    out += ref.manifest_path.empty() ? ref.relative_path : ref.manifest_path;
    out += "\nsha256: ";
    out += ref.sha256;
    out += "\nbytes: ";
    out += std::to_string(ref.bytes);
    out += "\nUse read_file on the artifact for targeted ranges.\n\n--- preview head ---\n";
    out += preview_text(vesko::text::utf8_prefix(content, head));
    if (tail > 0) {
        out += "\n--- preview tail ---\n";
        out += preview_text(utf8_suffix(content, tail));
    }
    return out;
}

}  // namespace

nlohmann::json ArtifactRef::to_json() const {
    nlohmann::json j = nlohmann::json::object();
    j["artifact_id"] = artifact_id;
    j["bytes"] = bytes;
    j["kind"] = kind;
    j["manifest_path"] = manifest_path;
    j["media_type"] = media_type;
    j["offloaded"] = offloaded;
    j["relative_path"] = relative_path;
    j["schema_version"] = schema_version;
    j["sha256"] = sha256;
    j["version"] = version;
    return j;
}

// Missing keys take the defaults of a fresh record, except `offloaded`, which defaults to true,
// since a read record names a stored blob.
std::optional<ArtifactRef> ArtifactRef::from_json(const nlohmann::json& value) {
    if (!value.is_object()) return std::nullopt;
    ArtifactRef r;
    r.offloaded = true;
    r.schema_version = value.value("schema_version", std::int32_t{1});
    r.version = value.value("version", std::uint64_t{1});
    r.artifact_id = value.value("artifact_id", std::string());
    r.kind = value.value("kind", std::string());
    r.media_type = value.value("media_type", std::string("text/plain"));
    r.offloaded = value.value("offloaded", true);
    r.sha256 = value.value("sha256", std::string());
    r.relative_path = value.value("relative_path", std::string());
    r.manifest_path = value.value("manifest_path", std::string());
    r.bytes = value.value("bytes", std::uint64_t{0});
    // A record that names no blob cannot be read back, so it is refused.
    if (r.relative_path.empty()) return std::nullopt;
    return r;
}

stdfs::path storage_dir(const stdfs::path& root, std::string_view name) {
    const stdfs::path parent = root.parent_path();
    // A session folder stores inside itself: root ".../sessions/abc" gives
    // ".../sessions/abc/artifacts", while a project root "/p" gives "/p/.vesko/artifacts".
    if (parent.filename() == "sessions") return root / name;
    // A session folder one level inside ".trash" keeps the same in-folder layout, so its stored
    // relative paths still resolve.
    if (parent.parent_path().filename() == ".trash") return root / name;
    return root / ".vesko" / name;
}

bool lies_in_storage(const stdfs::path& root, std::string_view name, const stdfs::path& path) {
    std::error_code ec;
    // weakly_canonical resolves links in the parts that exist, so a link leading out of the folder
    // is judged by its target.
    const stdfs::path p = stdfs::weakly_canonical(path, ec);
    if (ec) return false;
    const stdfs::path folder = stdfs::weakly_canonical(storage_dir(root, name), ec);
    if (ec) return false;
    auto pi = p.begin();
    // Each element of the folder must match the path's element at the same place; the folder path
    // itself counts as inside.
    for (auto fi = folder.begin(); fi != folder.end(); ++fi) {
        if (fi->empty()) continue;  // a trailing separator
        if (pi == p.end() || *pi != *fi) return false;
        ++pi;
    }
    return true;
}

stdfs::path resolve_path(const stdfs::path& root, std::string_view text) {
    const stdfs::path p = vesko::utf8_path(text);
    // has_root_name also passes drive-relative forms such as "C:x" through unchanged instead of
    // joining them under root.
    if (p.is_absolute() || p.has_root_name()) return p;
    return root / p;
}

std::string relative_to(const stdfs::path& target, const stdfs::path& base) {
    std::error_code ec;
    const stdfs::path t = stdfs::weakly_canonical(target, ec);
    if (ec) return vesko::generic_path_utf8(target);
    const stdfs::path b = stdfs::weakly_canonical(base, ec);
    if (ec) return vesko::generic_path_utf8(target);
    // Blob "/p/.vesko/artifacts/blobs/<digest>.txt" against base "/p" gives
    // ".vesko/artifacts/blobs/<digest>.txt". An empty result, as for paths on different root
    // names, falls back to the target.
    const stdfs::path rel = t.lexically_relative(b);
    if (rel.empty()) return vesko::generic_path_utf8(target);
    return vesko::generic_path_utf8(rel);
}

// "read_file" stays as it is, "my tool!" becomes "mytool", and "" or "!!" give the fallback.
std::string safe_slug(std::string_view text, std::string_view fallback) {
    std::string out;
    for (const char c : text) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '_';
        if (keep) out.push_back(c);
        if (out.size() == kMaxSlugBytes) break;
    }
    return out.empty() ? std::string(fallback) : out;
}

bool write_file_atomic(const stdfs::path& path, std::string_view bytes) {
    std::error_code ec;
    if (path.has_parent_path()) {
        stdfs::create_directories(path.parent_path(), ec);
        if (ec) return false;
    }
    return vesko::fs::write_atomic(vesko::path_utf8(path), bytes).has_value();
}

std::optional<std::string> read_text_file(const stdfs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // bad() reports a failed read, while reaching end of file is normal, so an empty file gives an
    // empty string.
    if (in.bad()) return std::nullopt;
    return data;
}

std::optional<nlohmann::json> read_json_file(const stdfs::path& path) {
    auto text = read_text_file(path);
    if (!text) return std::nullopt;
    auto value = nlohmann::json::parse(*text, nullptr, false);
    // Parsing without exceptions yields a discarded value for invalid text, which becomes nothing
    // here.
    if (value.is_discarded()) return std::nullopt;
    return value;
}

std::optional<std::string> read_artifact_text(const stdfs::path& root, const ArtifactRef& record) {
    if (record.relative_path.empty()) return std::nullopt;
    return read_text_file(resolve_path(root, record.relative_path));
}

ArtifactRef offload(const stdfs::path& root, std::string_view kind, std::string_view content,
                    std::string_view media_type, std::size_t preview_budget) {
    ArtifactRef ref;
    ref.kind = safe_slug(kind, "artifact");
    ref.media_type = std::string(media_type);
    ref.bytes = content.size();
    ref.sha256 = vesko::crypto::to_hex(vesko::crypto::sha256(content));
    // The id is the digest, so identical content stored under any kind shares one blob.
    ref.artifact_id = ref.sha256;

    const stdfs::path store = storage_dir(root, "artifacts");
    const stdfs::path blob = store / "blobs" / (ref.sha256 + ".txt");
    // An existing blob already holds these bytes, since its name is their digest. When the write
    // fails, the record returns not offloaded, with no paths and no notice.
    if (path_missing(blob) && !write_file_atomic(blob, content)) return ref;
    ref.offloaded = true;
    ref.relative_path = relative_to(blob, root);

    const stdfs::path manifest = store / "manifests" / (ref.kind + "-" + ref.sha256 + ".artifact.json");
    ref.manifest_path = relative_to(manifest, root);
    // Named by kind and digest, so the same text stored under two kinds gets two manifests over
    // one blob.
    if (path_missing(manifest)) {
        // The replace handler turns invalid UTF-8 in a string field into replacement characters
        // instead of throwing.
        const std::string text = ref.to_json().dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
        // A failed manifest write keeps the offload; the notice then names the blob as its
        // locator.
        if (!write_file_atomic(manifest, text)) ref.manifest_path.clear();
    }
    ref.context_text = build_notice(ref, content, preview_budget);
    return ref;
}

ArtifactRef offload_or_truncate(const stdfs::path& root, std::string_view kind, std::string_view content,
                                std::size_t threshold, std::size_t preview_budget) {
    // At or below the threshold the text stays inline: no digest, no files, and the kind falls
    // back to "tool".
    if (content.size() <= threshold) {
        ArtifactRef ref;
        ref.kind = safe_slug(kind, "tool");
        ref.bytes = content.size();
        ref.context_text = std::string(content);
        return ref;
    }
    ArtifactRef ref = offload(root, kind, content, "text/plain", preview_budget);
    // When the blob cannot be written, the model gets the first `threshold` bytes followed by the
    // failure line.
    if (!ref.offloaded) {
        ref.context_text = preview_text(vesko::text::utf8_prefix(content, threshold));
        ref.context_text += kFailedOffloadLine;
    }
    return ref;
}

std::optional<std::string> offload_tool_output(const stdfs::path& state_root, std::string_view tool,
                                               std::string_view content, std::size_t threshold,
                                               std::size_t preview_budget) {
    // Nothing tells the dispatcher to keep the output as it is.
    if (content.size() <= threshold) return std::nullopt;
    ArtifactRef ref = offload_or_truncate(state_root, tool, content, threshold, preview_budget);
    // The first notice was built with root-relative paths, so it is rebuilt once they are
    // absolute. A truncated record is not offloaded, so its cut text stays.
    if (name_paths_for_model(state_root, ref)) ref.context_text = build_notice(ref, content, preview_budget);
    return std::move(ref.context_text);
}

bool name_paths_for_model(const stdfs::path& state_root, ArtifactRef& ref) {
    // A session's store lies outside the project, where paths relative to the
    // session folder mean nothing to the model's tools: name the files whole.
    if (!ref.offloaded || storage_dir(state_root, "artifacts") == state_root / ".vesko" / "artifacts") return false;
    // Reaching here means a store other than the project form: each path is joined under
    // state_root and written with '/' separators, and an unwritten manifest path stays empty.
    ref.relative_path = vesko::generic_path_utf8(resolve_path(state_root, ref.relative_path));
    if (!ref.manifest_path.empty())
        ref.manifest_path = vesko::generic_path_utf8(resolve_path(state_root, ref.manifest_path));
    return true;
}

}  // namespace vesko::artifacts

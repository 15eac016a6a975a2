/*
 * Confines model-given paths to the working root and the added directories. A relative text is
 * joined to the root, and weakly_canonical then resolves it through any existing symlinks. The
 * result is accepted only when it lies element by element under a resolved root. Reads may also
 * reach any existing absolute path when read_anywhere is set, and session artifacts under the
 * session directory's artifact storage. The read-state helpers store each read's modification time
 * and XXH64 hash, so check_read_state can refuse writes to files that were not read in full or
 * have changed since.
 */
#include "agent/tool_paths.hpp"

#include <fstream>
#include <system_error>

#include <xxhash.h>

#include "artifacts/artifact_store.hpp"
#include "base/path_text.hpp"
#include "base/text.hpp"
#include "platform/tool_dispatch.hpp"
#include "perm/matchers.hpp"
#include "platform/fs.hpp"

namespace vesko_agent {

namespace fs = std::filesystem;

namespace {

// Model-given texts follow the platform's path rules (on Windows "C:\x", "C:/x",
// "\\server\share" and "\x" are absolute), and there names ignore case as NTFS does.
#if defined(_WIN32)
constexpr bool kWindowsPaths = true;
#else
constexpr bool kWindowsPaths = false;
#endif

// On any filesystem error this returns nothing: resolve_tool_path then refuses the path, while
// resolved_or_normal falls back to the lexical form.
std::optional<fs::path> resolved(const fs::path& p) {
    std::error_code ec;
    fs::path r = fs::weakly_canonical(p, ec);
    if (ec) return std::nullopt;
    return r;
}

fs::path resolved_or_normal(const fs::path& p) {
    auto r = resolved(p);
    return r ? *r : p.lexically_normal();
}

// On Windows, elements compare as ASCII-lowercased generic UTF-8 text, so "Src" matches "src";
// non-ASCII letters keep their case.
bool same_element(const fs::path& a, const fs::path& b) {
    if constexpr (kWindowsPaths) {
        return vesko::text::ascii_lower(vesko::generic_path_utf8(a)) == vesko::text::ascii_lower(vesko::generic_path_utf8(b));
    } else {
        return a == b;
    }
}

// Element-wise prefix test of two resolved paths (exact; ASCII case folded on
// Windows).
bool elements_within(const fs::path& candidate, const fs::path& base) {
    // Each non-empty base element must equal the next non-empty candidate element, and leftover
    // candidate elements mean a deeper path. Example: base /w holds /w/a, but not /wx, because
    // "wx" is not "w", although a plain string-prefix test would accept it.
    auto c = candidate.begin();
    for (auto b = base.begin(); b != base.end(); ++b) {
        if (b->empty()) continue;  // a trailing separator of the base
        while (c != candidate.end() && c->empty()) ++c;
        if (c == candidate.end() || !same_element(*c, *b)) return false;
        ++c;
    }
    return true;
}

std::string roots_list(const fs::path& root, const std::vector<fs::path>& added_dirs) {
    std::string out = vesko::path_utf8(root);
    for (const fs::path& d : added_dirs) out += ", " + vesko::path_utf8(d);
    return out;
}

bool path_present(const fs::path& p) {
    std::error_code ec;
    const fs::file_status st = fs::status(p, ec);
    return !ec && fs::exists(st);
}

}  // namespace

// Only the base is resolved here, so the candidate must already be resolved, as it is in
// resolve_tool_path.
bool resolved_path_is_within(const fs::path& candidate, const fs::path& base) {
    const auto b = resolved(base);
    if (!b) return false;
    return elements_within(candidate, *b);
}

bool path_is_within(const fs::path& child, const fs::path& base) {
    return elements_within(resolved_or_normal(child), resolved_or_normal(base));
}

std::optional<fs::path> resolve_tool_path(const fs::path& root, std::string_view text,
                                          const std::vector<fs::path>& added_dirs) {
    // An empty text names the root itself and skips resolution.
    if (text.empty()) return root;
    const fs::path given = vesko::path_from_utf8(text);
    const fs::path joined = vesko::perm::is_absolute_path_text(text, kWindowsPaths) ? given : root / given;
    const auto r = resolved(joined);
    if (!r) return std::nullopt;
    // The resolved target is checked, so a symlink inside the root that points outside every root
    // is refused. The root is tried first, then each added directory in order.
    if (resolved_path_is_within(*r, root)) return r;
    for (const fs::path& d : added_dirs) {
        if (resolved_path_is_within(*r, d)) return r;
    }
    return std::nullopt;
}

std::optional<fs::path> resolve_read_path(const fs::path& root, std::string_view text,
                                          const std::vector<fs::path>& added_dirs, bool read_anywhere) {
    if (auto inside = resolve_tool_path(root, text, added_dirs)) return inside;
    if (!read_anywhere) return std::nullopt;
    // Relative texts were already refused inside the roots, and read_anywhere widens only absolute
    // ones.
    if (!vesko::perm::is_absolute_path_text(text, kWindowsPaths)) return std::nullopt;
    const fs::path p = resolved_or_normal(vesko::path_from_utf8(text));
    // A path that does not exist is refused, which is the case read_path_error describes as not
    // found.
    if (!path_present(p)) return std::nullopt;
    return p;
}

std::optional<fs::path> resolve_session_artifact_path(const fs::path& session_dir, std::string_view text) {
    if (session_dir.empty() || !vesko::perm::is_absolute_path_text(text, kWindowsPaths)) return std::nullopt;
    const auto r = resolved(vesko::path_from_utf8(text));
    // The path must resolve, lie in the session's "artifacts" storage and exist.
    if (!r || !vesko::artifacts::lies_in_storage(session_dir, "artifacts", *r) || !path_present(*r)) return std::nullopt;
    return r;
}

std::string outside_dirs_error(std::string_view tool, std::string_view text, const fs::path& root,
                               const std::vector<fs::path>& added_dirs) {
    return std::string(tool) + ": path \"" + std::string(text) +
           "\" is outside the allowed working directories. Write only INSIDE: " + roots_list(root, added_dirs) +
           ". Relative paths resolve against the primary working directory (NOT the shell's current "
           "directory). To target another location, the user must add it via `--add-dir`/`/add-dir` or "
           "permissions.additionalDirectories in .vesko/settings.json.";
}

std::string read_path_error(std::string_view tool, std::string_view text, const fs::path& root,
                            const std::vector<fs::path>& added_dirs, bool read_anywhere) {
    if (!read_anywhere) return outside_dirs_error(tool, text, root, added_dirs);
    return std::string(tool) + ": \"" + std::string(text) +
           "\" was not found or is not readable. Reads may target ANY absolute path on disk \xE2\x80\x94 pass an "
           "existing absolute path. Relative paths resolve against the working directory (" +
           vesko::path_utf8(root) + ").";
}

std::uint64_t last_write_ns(const fs::path& path) {
    const auto st = vesko::fs::stat(vesko::path_utf8(path));
    // A missing file or a non-positive time gives 0.
    if (!st || st.value().mtime_ns <= 0) return 0;
    return static_cast<std::uint64_t>(st.value().mtime_ns);
}

std::uint64_t file_content_hash(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A hash of 0 means no hash, so check_read_state never treats it as a content match.
    if (!in) return 0;
    XXH64_state_t* state = XXH64_createState();
    XXH64_reset(state, 0);
    char buffer[65536];
    // The final short chunk is hashed through gcount. Reaching end of file sets failbit but not
    // badbit, so only a real read error discards the hash.
    while (in) {
        in.read(buffer, sizeof buffer);
        const std::streamsize n = in.gcount();
        if (n > 0) XXH64_update(state, buffer, static_cast<std::size_t>(n));
    }
    const bool failed = in.bad();
    const std::uint64_t h = XXH64_digest(state);
    XXH64_freeState(state);
    return failed ? 0 : h;
}

void record_read_state(ReadStateMap& map, const fs::path& path, bool partial) {
    ReadState state;
    state.last_write_ns = last_write_ns(path);
    state.partial = partial;
    // Partial reads are not hashed, because check_read_state refuses them before any hash is
    // compared.
    state.content_hash = partial ? 0 : file_content_hash(path);
    map.insert_or_assign(vesko::path_utf8(path), state);
}

std::optional<vesko::query::ToolResult> check_read_state(const ReadStateMap& map, const fs::path& path) {
    // A missing or empty file may be written without a prior read.
    if (!path_present(path)) return std::nullopt;
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (!ec && size == 0) return std::nullopt;
    const auto it = map.find(vesko::path_utf8(path));
    if (it == map.end()) return tool_error("File has not been read yet. Read it first before writing to it.");
    const ReadState& rec = it->second;
    if (rec.partial) {
        return tool_error(
            "File has not been read yet. Read it first before writing to it. Only part of the file was read "
            "(lineOffset/lineLimit or a truncated view); read the whole file without lineOffset/lineLimit, then "
            "retry.");
    }
    // If the modification time is not newer than the recorded one, the file counts as unchanged.
    if (last_write_ns(path) <= rec.last_write_ns) return std::nullopt;
    const std::uint64_t now_hash = file_content_hash(path);
    // A newer time with identical content still passes. A file that cannot be hashed now gives 0
    // and counts as modified.
    if (now_hash != 0 && now_hash == rec.content_hash) return std::nullopt;
    return tool_error(
        "File has been modified since read, either by the user or by a linter. Read it again before attempting "
        "to write it.");
}

}  // namespace vesko_agent

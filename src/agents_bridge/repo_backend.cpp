/*
 * Implements the confined backend: the constructor fixes a resolved root with no trailing slash,
 * resolve_path maps each incoming path onto it, and inside_root decides containment lexically on
 * already-resolved paths. Every operation resolves its path first and returns kEscapes before
 * touching the disk. grep and glob share walk_files, which applies the same containment test to
 * each file it meets and stops when the visitor returns false. write and edit either hand
 * root-relative paths to host_tool_ or fall back to read_whole plus write_file_atomic.
 */
#include "agents_bridge/repo_backend.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "base/path_text.hpp"
#include "diagnostics/trace.hpp"
#include "platform/fs.hpp"

namespace vesko::agents_bridge {

namespace fs = std::filesystem;
namespace db = delve::backends;

namespace {

// The single error text that every operation returns when resolve_path refuses a path.
constexpr const char* kEscapes = "path escapes repo root";

// weakly_canonical follows links through the part of the path that exists and keeps the rest
// lexically, so a not-yet-created file under a linked folder still resolves; on error or an empty
// result the plain absolute path is used, which leaves links unresolved.
fs::path canonical_or_absolute(const fs::path& p) {
    std::error_code ec;
    fs::path out = fs::weakly_canonical(p, ec);
    if (ec || out.empty()) out = fs::absolute(p, ec);
    return out;
}

// The error_code overload turns a broken or unreadable path into false instead of an exception;
// like the test below, it follows links.
bool exists_following(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

bool is_regular_following(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// Reads raw bytes; false only when the file cannot be opened or the stream hit a hard error, so an
// empty file gives true with empty text.
bool read_whole(const fs::path& p, std::string& out) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    out = std::move(s).str();
    return !in.bad();
}

// log_errors off keeps RE2 quiet about a bad pattern, and an invalid expression yields null
// instead of throwing; case-insensitive matching applies to every glob user.
std::unique_ptr<RE2> compile_glob(std::string_view glob) {
    RE2::Options options;
    options.set_case_sensitive(false);
    options.set_log_errors(false);
    auto re = std::make_unique<RE2>(glob_to_regex(glob), options);
    if (!re->ok()) return nullptr;
    return re;
}

// Writes `content` over `target` atomically; the error text on failure.
std::optional<std::string> write_file_atomic(const fs::path& target, std::string_view content) {
    const auto written = vesko::fs::write_atomic(path_utf8(target), content);
    if (written) return std::nullopt;
    // Errors meaning the target could not be opened share one text; any other error code becomes
    // the generic write failure.
    switch (written.error()) {
        case vesko::fs::Error::not_found:
        case vesko::fs::Error::permission_denied:
        case vesko::fs::Error::invalid_path:
        case vesko::fs::Error::is_a_directory:
        case vesko::fs::Error::not_a_directory:
            return "cannot open for write";
        default:
            return "write failed";
    }
}

// Every regular file under `base` (links to files followed; directory links
// not entered) that lies inside the root, in walk order.
template <typename Visit>
void walk_files(const fs::path& base, const std::function<bool(const fs::path&)>& inside, Visit&& visit) {
    std::error_code ec;
    // recursive_directory_iterator does not follow directory links by default, which keeps the
    // walk out of linked folders; unreadable subfolders are skipped rather than ending the walk.
    fs::recursive_directory_iterator it(base, fs::directory_options::skip_permission_denied, ec);
    if (ec) return;
    for (const fs::recursive_directory_iterator end; it != end;) {
        const fs::path p = it->path();
        // The test follows links, so a link to a file is visited, but containment is judged on its
        // resolved target and a false from visit ends the whole walk.
        if (is_regular_following(p)) {
            const fs::path resolved = canonical_or_absolute(p);
            if (inside(resolved) && !visit(p, resolved)) return;
        }
        // increment with an error code instead of ++ so a failing step ends the walk quietly,
        // keeping what the visitor already gathered.
        it.increment(ec);
        if (ec) return;
    }
}

}  // namespace

// Example: "*.cpp" becomes "^.*\.cpp$"; '*' also matches '/', which is harmless because callers
// match file names only.
std::string glob_to_regex(std::string_view glob) {
    std::string out = "^";
    for (char c : glob) {
        switch (c) {
            case '*': out += ".*"; break;
            case '?': out += '.'; break;
            case '$': case '(': case ')': case '+': case '.': case '[':
            case '\\': case ']': case '^': case '{': case '|': case '}':
                out += '\\';
                out += c;
                break;
            default: out += c;
        }
    }
    return out + "$";
}

ZrRepoBackend::ZrRepoBackend(std::string root, RepoToolCall host_tool)
    : root_text_(std::move(root)), host_tool_(std::move(host_tool)) {
    // Normalizing after resolution removes "." and ".." parts; the strip below stops at one
    // character, so a root of "/" survives.
    root_path_ = canonical_or_absolute(utf8_path(root_text_)).lexically_normal();
    std::string text = path_utf8(root_path_);
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    root_path_ = utf8_path(text);
}

bool ZrRepoBackend::inside_root(const fs::path& resolved) const {
    // Example with root /r: /r/a gives "a" (inside), /r itself gives "." (inside), and /rx gives
    // "../rx" (outside), so a shared name prefix does not count. An empty or absolute result means
    // the two paths share no common base, and then only an exact match counts.
    const fs::path rel = resolved.lexically_normal().lexically_relative(root_path_);
    if (rel.empty()) return resolved.lexically_normal() == root_path_;
    if (rel.is_absolute()) return false;
    return *rel.begin() != "..";
}

std::optional<fs::path> ZrRepoBackend::resolve_path(std::string_view path) const {
    const fs::path given = utf8_path(path);
    if (given.is_absolute()) {
        // A native path inside the root (also one spelled through a link to
        // the root) stands as it is; any other is taken as root-relative.
        const fs::path native = canonical_or_absolute(given);
        if (inside_root(native)) return native;
    }
    // Leading slashes and backslashes are dropped because joining an absolute path onto root_path_
    // would replace the root; "//src/a" thus becomes root/src/a.
    std::size_t skip = 0;
    while (skip < path.size() && (path[skip] == '/' || path[skip] == '\\')) ++skip;
    // Resolving after the join collapses ".." and follows links, so "../x" or a link pointing out
    // fails the containment test.
    const fs::path resolved = canonical_or_absolute(root_path_ / utf8_path(path.substr(skip)));
    if (!inside_root(resolved)) return std::nullopt;
    return resolved;
}

std::string ZrRepoBackend::relative_text(const fs::path& resolved) const {
    // The generic form gives forward slashes; the root itself comes out as ".".
    return generic_path_utf8(resolved.lexically_normal().lexically_relative(root_path_));
}

db::LsResult ZrRepoBackend::ls_info(std::string_view path) {
    db::LsResult out;
    const auto resolved = resolve_path(path.empty() ? std::string_view("/") : path);
    if (!resolved) return {kEscapes, {}};
    if (!exists_following(*resolved)) return {"not found", {}};
    std::error_code ec;
    // A file, or a link to one, is listed as a single entry with its name only, leaving kind and
    // size unset.
    if (!fs::is_directory(*resolved, ec)) {
        out.entries.push_back({path_utf8(resolved->filename()), std::nullopt, std::nullopt, std::nullopt});
        return out;
    }
    fs::directory_iterator it(*resolved, ec);
    // An unreadable directory yields an empty listing with no error; a failed step later ends the
    // listing with what was gathered.
    if (ec) return out;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        db::FileInfo info;
        info.path = path_utf8(it->path().filename());
        std::error_code sec;
        // A link that points out of the root is listed by name only: what it
        // points at (a folder, a file's size) stays unseen.
        if (it->is_symlink(sec) && !inside_root(canonical_or_absolute(it->path()))) {
            out.entries.push_back(std::move(info));
            continue;
        }
        // status follows links, so a link inside the root reports its target's kind and size; a
        // failed status leaves is_dir false and size unset.
        const fs::file_status st = fs::status(it->path(), sec);
        info.is_dir = !sec && fs::is_directory(st);
        if (!sec && fs::is_regular_file(st)) {
            const auto size = fs::file_size(it->path(), sec);
            if (!sec) info.size = size;
        }
        out.entries.push_back(std::move(info));
    }
    // Sorting by name makes the order independent of directory iteration order.
    std::sort(out.entries.begin(), out.entries.end(),
              [](const db::FileInfo& a, const db::FileInfo& b) { return a.path < b.path; });
    return out;
}

db::ReadResult ZrRepoBackend::read(std::string_view path, std::int32_t offset, std::int32_t limit) {
    const auto resolved = resolve_path(path);
    if (!resolved) return {kEscapes, std::nullopt};
    std::string content;
    if (!is_regular_following(*resolved) || !read_whole(*resolved, content)) return {"file not found", std::nullopt};
    // Lines are cut only when offset or limit is positive; offset counts lines from zero, and a
    // non-positive limit means no cap. Each taken line gets "\n" even when the file's last line
    // had none. Example: "a\nb\nc" with offset 1 and limit 1 gives "b\n".
    if (offset > 0 || limit > 0) {
        std::string window;
        std::int64_t index = 0, taken = 0;
        std::size_t start = 0;
        while (start < content.size()) {
            std::size_t nl = content.find('\n', start);
            const std::size_t end = nl == std::string::npos ? content.size() : nl;
            if (index >= offset) {
                if (limit > 0 && taken >= limit) break;
                window.append(content, start, end - start);
                window.push_back('\n');
                ++taken;
            }
            ++index;
            start = end + 1;
        }
        content = std::move(window);
    }
    db::FileData data;
    data.content = std::move(content);
    data.encoding = "utf-8";
    return {std::nullopt, std::move(data)};
}

db::GrepResult ZrRepoBackend::grep(std::string_view pattern, std::optional<std::string_view> path,
                                   std::optional<std::string_view> glob) {
    db::GrepResult out;
    // A missing or empty path searches from the root.
    const auto base = resolve_path(path && !path->empty() ? *path : std::string_view("/"));
    if (!base) return {kEscapes, {}};
    if (!exists_following(*base)) return {"not found", {}};

    RE2::Options options;
    options.set_log_errors(false);
    const RE2 expression(pattern, options);
    // A pattern RE2 rejects is not an error: the search falls back to a plain substring match.
    const bool literal = !expression.ok();
    std::unique_ptr<RE2> filter;
    if (glob && !glob->empty()) {
        filter = compile_glob(*glob);
        // An invalid glob is dropped, so every file is searched; the fact is only logged at trace
        // level 3.
        if (!filter && vesko::trace::enabled(3)) {
            vesko::trace::log(3, "agent.repo_grep.filter_ignored", "reason=invalid_glob");
        }
    }
    const auto inside = [this](const fs::path& p) { return inside_root(p); };
    walk_files(*base, inside, [&](const fs::path& file, const fs::path& resolved) {
        // Returning false stops walk_files at the cap, and the line loop checks the cap too, so
        // one file cannot push past it.
        if (out.matches.size() >= kRepoGrepMaxMatches) return false;
        // The filter sees the name as walked, not the link target's name.
        if (filter && !RE2::FullMatch(path_utf8(file.filename()), *filter)) return true;
        std::ifstream in(resolved, std::ios::binary);
        if (!in) return true;
        const std::string relative = relative_text(resolved);
        std::string line;
        std::int32_t number = 0;
        while (out.matches.size() < kRepoGrepMaxMatches && std::getline(in, line)) {
            ++number;
            // Stripping '\r' lets CRLF files match "$" and report clean lines.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            // An empty pattern matches every line.
            const bool hit = pattern.empty() ||
                             (literal ? line.find(pattern) != std::string::npos
                                      : RE2::PartialMatch(line, expression));
            if (hit) out.matches.push_back({relative, number, line});
        }
        return true;
    });
    return out;
}

db::GlobResult ZrRepoBackend::glob(std::string_view pattern, std::string_view path) {
    db::GlobResult out;
    const auto base = resolve_path(path.empty() ? std::string_view("/") : path);
    if (!base) return {kEscapes, {}};
    if (!exists_following(*base)) return {"not found", {}};
    const auto expression = compile_glob(pattern);
    // Unlike grep's filter, an invalid pattern here is reported as an error.
    if (!expression) {
        if (vesko::trace::enabled(3)) vesko::trace::log(3, "agent.repo_glob.rejected", "reason=invalid_pattern");
        return {"invalid glob pattern", {}};
    }
    const auto inside = [this](const fs::path& p) { return inside_root(p); };
    walk_files(*base, inside, [&](const fs::path& file, const fs::path& resolved) {
        if (RE2::FullMatch(path_utf8(file.filename()), *expression)) {
            // The reported path is that of the resolved target, so a link to a file is listed
            // under its target's path.
            out.entries.push_back({relative_text(resolved), std::nullopt, std::nullopt, std::nullopt});
        }
        return true;
    });
    std::sort(out.entries.begin(), out.entries.end(),
              [](const db::FileInfo& a, const db::FileInfo& b) { return a.path < b.path; });
    return out;
}

db::WriteResult ZrRepoBackend::write(std::string_view path, std::string_view content) {
    const auto resolved = resolve_path(path);
    if (!resolved) return {kEscapes, std::nullopt};
    if (host_tool_) {
        const std::string relative = relative_text(*resolved);
        // read_file is called only for an existing file, its result ignored, so the host's
        // read-before-write rule is met; a new file skips it.
        if (exists_following(*resolved)) host_tool_("read_file", nlohmann::json{{"path", relative}}.dump());
        const nlohmann::json args = {{"content", std::string(content)}, {"path", relative}};
        // The replace error handler turns invalid UTF-8 in the content into replacement characters
        // instead of letting dump throw.
        if (auto error = host_tool_("write_file", args.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))) {
            return {std::move(*error), std::nullopt};
        }
        return {std::nullopt, path_utf8(*resolved)};
    }
    std::error_code ec;
    // A failure to create parent folders is not reported here; it surfaces through the write that
    // follows.
    if (resolved->has_parent_path()) fs::create_directories(resolved->parent_path(), ec);
    if (auto error = write_file_atomic(*resolved, content)) return {std::move(*error), std::nullopt};
    return {std::nullopt, path_utf8(*resolved)};
}

std::vector<db::FileDownloadResponse> ZrRepoBackend::download_files(const std::vector<std::string>& paths) {
    std::vector<db::FileDownloadResponse> out;
    out.reserve(paths.size());
    for (const std::string& path : paths) {
        db::FileDownloadResponse response;
        // The response keeps the path as given, not the resolved one.
        response.path = path;
        const auto resolved = resolve_path(path);
        std::string content;
        if (!resolved) {
            response.error = kEscapes;
            response.error_code = db::kOperationFailed;
        } else if (!exists_following(*resolved)) {
            response.error = "file not found";
            response.error_code = db::kFileNotFound;
        } else if (!is_regular_following(*resolved) || !read_whole(*resolved, content)) {
            response.error = "cannot read file";
            response.error_code = db::kOperationFailed;
        } else {
            response.content = std::move(content);
        }
        out.push_back(std::move(response));
    }
    return out;
}

db::EditResult ZrRepoBackend::edit(std::string_view path, std::string_view old_text, std::string_view new_text,
                                   bool replace_all) {
    const auto resolved = resolve_path(path);
    if (!resolved) return {kEscapes, std::nullopt, std::nullopt};
    if (host_tool_) {
        const std::string relative = relative_text(*resolved);
        // read_file runs unconditionally here, since an edit targets an existing file.
        host_tool_("read_file", nlohmann::json{{"path", relative}}.dump());
        const nlohmann::json args = {
            {"edits", nlohmann::json::array({{{"find", std::string(old_text)},
                                              {"replace", std::string(new_text)},
                                              {"replaceAll", replace_all}}})},
            {"path", relative}};
        if (auto error = host_tool_("edit_file", args.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))) {
            return {std::move(*error), std::nullopt, std::nullopt};
        }
        // The host call returns no count, so replace_all reports -1 and a single edit 1.
        return {std::nullopt, path_utf8(*resolved), replace_all ? -1 : 1};
    }
    std::string content;
    if (!is_regular_following(*resolved) || !read_whole(*resolved, content)) {
        return {"file not found", std::nullopt, std::nullopt};
    }
    // Checked after the file test, so a missing file still reports "file not found"; an empty
    // old_text would otherwise match at every position and the replace loop would never advance.
    if (old_text.empty()) return {"old_string is empty", std::nullopt, std::nullopt};
    if (content.find(old_text) == std::string::npos) return {"old_string not found", std::nullopt, std::nullopt};
    std::string updated;
    std::int32_t count = 0;
    std::size_t from = 0;
    // Copies the gap before each match and then new_text, and from moves past the match, so
    // inserted text is never rescanned. Example: "aXaXa" with "X" replaced by "YY" and replace_all
    // gives "aYYaYYa" and count 2; without replace_all only the first match changes.
    for (std::size_t at = content.find(old_text); at != std::string::npos; at = content.find(old_text, from)) {
        updated.append(content, from, at - from);
        updated.append(new_text);
        from = at + old_text.size();
        ++count;
        if (!replace_all) break;
    }
    updated.append(content, from, std::string::npos);
    // The rebuilt content replaces the file atomically, so a failed write leaves the old text in
    // place.
    if (auto error = write_file_atomic(*resolved, updated)) return {std::move(*error), std::nullopt, std::nullopt};
    return {std::nullopt, path_utf8(*resolved), count};
}

}  // namespace vesko::agents_bridge

/*
 * Implements the in-memory backend: each operation takes the one mutex and works directly on the
 * ordered FileMap, so it sees every earlier completed call. Paths go through validate_path, and
 * its invalid_argument message becomes the result's error; ls_info is the exception, because it
 * normalises its argument itself. The free functions list_files_under and download_from work on
 * any FileMap and are also called with the state backend's snapshots.
 */
#include "delve/backends/memory_backend.hpp"

#include <stdexcept>

namespace delve::backends {

namespace {
// Entries are always files, so is_dir is false and size is the content's byte count.
FileInfo info_of(const std::string& path, const FileData& file) {
    return {path, false, static_cast<std::uint64_t>(file.content.size()), file.modified_at};
}
}  // namespace

// An exact key match lists just that file. Otherwise the ordered map lets the scan start at the
// first key at or after the prefix and stop at the first key that no longer starts with it.
std::vector<FileInfo> list_files_under(const FileMap& files, const std::string& path) {
    std::vector<FileInfo> out;
    if (auto it = files.find(path); it != files.end()) {
        out.push_back(info_of(it->first, it->second));
        return out;
    }
    // The appended slash keeps siblings out: for "/docs" the prefix is "/docs/", so "/docs/a.md"
    // is listed but "/docsx" is not. The root already ends in a slash and is used as is.
    const std::string prefix = path == "/" ? std::string("/") : path + "/";
    for (auto it = files.lower_bound(prefix); it != files.end() && it->first.compare(0, prefix.size(), prefix) == 0;
         ++it) {
        // Skips a key equal to the prefix itself, so only names below it are listed.
        if (it->first.size() > prefix.size()) out.push_back(info_of(it->first, it->second));
    }
    return out;
}

LsResult MemoryBackend::ls_info(std::string_view path) {
    std::string key;
    // Empty means the root. Otherwise slashes are made forward, a leading slash is added and
    // trailing ones are stripped, so "docs/" becomes "/docs" while "/" stays "/". No error is ever
    // returned.
    if (path.empty()) {
        key = "/";
    } else {
        key = to_forward_slashes(path);
        if (key[0] != '/') key = "/" + key;
        while (key.size() > 1 && key.back() == '/') key.pop_back();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    return {std::nullopt, list_files_under(files_, key)};
}

ReadResult MemoryBackend::read(std::string_view path, std::int32_t offset, std::int32_t limit) {
    std::string key;
    try {
        key = validate_path(path);
    } catch (const std::invalid_argument& e) {
        return {e.what(), std::nullopt};
    }
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = files_.find(key);
    if (it == files_.end()) return {"File not found: " + key, std::nullopt};
    // slice_lines picks the window of lines from offset and limit; its error is passed through
    // unchanged, with no file data.
    auto window = slice_lines(it->second.content, offset, limit);
    if (window.error) return {window.error, std::nullopt};
    // The returned record keeps the file's encoding and timestamps but carries only the sliced
    // content; the stored file is untouched.
    FileData copy;
    copy.content = std::move(*window.text);
    copy.encoding = it->second.encoding;
    copy.created_at = it->second.created_at;
    copy.modified_at = it->second.modified_at;
    return {std::nullopt, std::move(copy)};
}

GrepResult MemoryBackend::grep(std::string_view pattern, std::optional<std::string_view> path,
                               std::optional<std::string_view> glob) {
    std::lock_guard<std::mutex> lock(mutex_);
    return {std::nullopt, grep_files(files_, pattern, path, glob)};
}

GlobResult MemoryBackend::glob(std::string_view pattern, std::string_view path) {
    std::lock_guard<std::mutex> lock(mutex_);
    GlobResult out;
    // glob_files yields path and time pairs. The size is looked up again in the map under the same
    // lock, and an empty time becomes no modified_at.
    for (auto& [p, time] : glob_files(files_, pattern, path)) {
        const auto& file = files_.at(p);
        out.entries.push_back({p, false, static_cast<std::uint64_t>(file.content.size()),
                               time.empty() ? std::nullopt : std::optional<std::string>(time)});
    }
    return out;
}

WriteResult MemoryBackend::write(std::string_view path, std::string_view content) {
    std::string key;
    try {
        key = validate_path(path);
    } catch (const std::invalid_argument& e) {
        return {e.what(), std::nullopt};
    }
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = files_.find(key);
    // A new path gets a fresh record with no creation time given; an existing one is rebuilt by
    // update_file_data from its old record.
    if (it == files_.end()) files_.emplace(key, make_file_data(std::string(content), std::nullopt, "utf-8"));
    else it->second = update_file_data(it->second, std::string(content));
    return {std::nullopt, key};
}

EditResult MemoryBackend::edit(std::string_view path, std::string_view old_text, std::string_view new_text,
                               bool replace_all) {
    std::string key;
    try {
        key = validate_path(path);
    } catch (const std::invalid_argument& e) {
        return {e.what(), std::nullopt, std::nullopt};
    }
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = files_.find(key);
    if (it == files_.end()) return {"File not found: " + key, std::nullopt, std::nullopt};
    // Whether old_text may be replaced is decided by perform_string_replacement; on its error the
    // stored file is left unchanged.
    auto replaced = perform_string_replacement(it->second.content, old_text, new_text, replace_all);
    if (replaced.error) return {replaced.error, std::nullopt, std::nullopt};
    it->second = update_file_data(it->second, std::move(*replaced.content));
    return {std::nullopt, key, replaced.occurrences};
}

std::vector<FileUploadResponse> MemoryBackend::upload_files(const UploadList& files) {
    std::vector<FileUploadResponse> out;
    out.reserve(files.size());
    // Gives one response per input, in order. The lock is taken per file, so a failing path does
    // not stop later ones, and other calls may run between files.
    for (const auto& [path, content] : files) {
        FileUploadResponse response{path, std::nullopt, std::nullopt};
        try {
            const std::string key = validate_path(path);
            FileData data = make_file_data(content, std::nullopt, "utf-8");
            std::lock_guard<std::mutex> lock(mutex_);
            // Overwrites any existing file with a fresh record, whereas write derives the new
            // record from the old one.
            files_[key] = std::move(data);
        } catch (const std::exception& e) {
            response.error = e.what();
            response.error_code = kOperationFailed;
        }
        out.push_back(std::move(response));
    }
    return out;
}

// The map must stay stable for the whole call: MemoryBackend holds its mutex, and the state
// backend passes a snapshot. An invalid path gets kOperationFailed with the validation message; a
// missing file gets kFileNotFound.
std::vector<FileDownloadResponse> download_from(const FileMap& files, const std::vector<std::string>& paths) {
    std::vector<FileDownloadResponse> out;
    out.reserve(paths.size());
    for (const auto& path : paths) {
        FileDownloadResponse response{path, std::nullopt, std::nullopt, std::nullopt};
        std::string key;
        try {
            key = validate_path(path);
        } catch (const std::invalid_argument& e) {
            response.error = e.what();
            response.error_code = kOperationFailed;
            out.push_back(std::move(response));
            continue;
        }
        if (auto it = files.find(key); it != files.end()) {
            response.content = it->second.content;
        } else {
            // The message leaves out the path, because the response's path field already
            // identifies it.
            response.error = "File not found";
            response.error_code = kFileNotFound;
        }
        out.push_back(std::move(response));
    }
    return out;
}

std::vector<FileDownloadResponse> MemoryBackend::download_files(const std::vector<std::string>& paths) {
    std::lock_guard<std::mutex> lock(mutex_);
    return download_from(files_, paths);
}

}  // namespace delve::backends

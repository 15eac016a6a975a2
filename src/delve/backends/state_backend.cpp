/*
 * Serves files from the running node's state, overlaid with writes staged in a process-wide map
 * keyed by thread_key. Each operation first builds a fresh FileMap in current_files: the state's
 * "files" object, then this key's staged writes and deletions on top, so a run reads its own
 * earlier writes. Writes, edits and uploads never touch the state. They are only staged, and
 * take_pending_writes must later collect them under the same key.
 */
#include "delve/backends/state_backend.hpp"

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "delve/backends/memory_backend.hpp"
#include "os/thread.hpp"
#include "delve/backends/run_context.hpp"

namespace delve::backends {

namespace {

// Function-local statics: the map and its mutex are built on first use and shared by every
// StateBackend in the process.
std::mutex& store_mutex() {
    static std::mutex m;
    return m;
}

std::map<std::string, PendingWrites>& store() {
    static std::map<std::string, PendingWrites> s;
    return s;
}

// On failure, puts the validation message in result.error and returns false, so the caller can
// return result directly.
template <typename R>
bool validated(std::string_view path, std::string& key, R& result) {
    try {
        key = validate_path(path);
        return true;
    } catch (const std::invalid_argument& e) {
        result.error = e.what();
        return false;
    }
}

}  // namespace

// 64-bit FNV-1a: each byte is xored in, then the hash is multiplied, so equal bytes always give an
// equal hash.
std::uint64_t fnv1a_64(std::string_view bytes) noexcept {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    return h;
}

// A non-object update is ignored. A null value deletes that path, and any other value replaces the
// whole record, so {"/a.txt": null} removes /a.txt.
void apply_files_update(FileMap& files, const nlohmann::json& update) {
    if (!update.is_object()) return;
    for (auto it = update.begin(); it != update.end(); ++it) {
        if (it->is_null()) files.erase(it.key());
        else files[it.key()] = file_data_from_json(*it);
    }
}

// The thread id is preferred over the task id, and the invocation address is appended to either.
// For example, thread "t1" with a task gives "rt:t1@" followed by the address in hex.
std::string StateBackend::thread_key() {
    if (const auto run = current_run_context()) {
        // Two runs at the same step carry equal thread and task ids; the
        // identity of the running invocation keeps their staged writes apart.
        std::string invocation;
        if (run->task != nullptr) {
            char text[32];
            std::snprintf(text, sizeof text, "@%llx",
                          static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(run->task)));
            invocation = text;
        }
        if (!run->thread_id.empty()) return "rt:" + run->thread_id + invocation;
        if (!run->task_id.empty()) return "task:" + run->task_id + invocation;
    }
    // Outside a run, or when both ids are empty, the key comes from the OS thread id. Its four low
    // bytes are hashed into "th:" plus a decimal number, and the result is kept in os_key, so the
    // hash runs only while os_key is empty.
    struct OsKeyTag;
    std::string& os_key = vesko::os::thread_object<std::string, OsKeyTag>();
    if (os_key.empty()) {
        const auto id = static_cast<std::uint32_t>(vesko::os::current_thread_id());
        const char bytes[4] = {static_cast<char>(id & 0xff), static_cast<char>((id >> 8) & 0xff),
                               static_cast<char>((id >> 16) & 0xff), static_cast<char>((id >> 24) & 0xff)};
        os_key = "th:" + std::to_string(fnv1a_64(std::string_view(bytes, 4)));
    }
    return os_key;
}

FileMap StateBackend::current_files() {
    FileMap files;
    if (const auto run = current_run_context(); run && run->state && run->state->is_object()) {
        if (auto it = run->state->find("files"); it != run->state->end()) apply_files_update(files, *it);
    }
    PendingWrites pending;
    {
        std::lock_guard<std::mutex> lock(store_mutex());
        // Only a copy of the staged writes is taken under the lock, so applying them, and the
        // operation that follows, run without it.
        if (auto it = store().find(thread_key()); it != store().end()) pending = it->second;
    }
    for (auto& [path, file] : pending) {
        // A staged nullopt is a deletion and removes the path even when the state holds it.
        if (file) files[path] = std::move(*file);
        else files.erase(path);
    }
    return files;
}

void StateBackend::stage_write(const std::string& path, std::optional<FileData> file) {
    const std::string key = thread_key();
    std::lock_guard<std::mutex> lock(store_mutex());
    // A later write to the same path replaces the earlier one, so only the newest version of each
    // path is kept.
    store()[key][path] = std::move(file);
}

PendingWrites StateBackend::take_pending_writes() {
    const std::string key = thread_key();
    std::lock_guard<std::mutex> lock(store_mutex());
    auto it = store().find(key);
    if (it == store().end()) return {};
    // The writes are moved out and the entry erased, so a second call under the same key returns
    // an empty map.
    PendingWrites out = std::move(it->second);
    store().erase(it);
    return out;
}

LsResult StateBackend::ls_info(std::string_view path) {
    const FileMap files = current_files();
    LsResult out;
    std::string key;
    if (!validated(path, key, out)) return out;
    out.entries = list_files_under(files, key);
    return out;
}

ReadResult StateBackend::read(std::string_view path, std::int32_t offset, std::int32_t limit) {
    ReadResult out;
    std::string key;
    if (!validated(path, key, out)) return out;
    const FileMap files = current_files();
    auto it = files.find(key);
    if (it == files.end()) {
        out.error = "File not found: " + key;
        return out;
    }
    auto window = slice_lines(it->second.content, offset, limit);
    if (window.error) {
        out.error = window.error;
        return out;
    }
    // Copies the whole record to keep its encoding and timestamps, then swaps in only the sliced
    // window.
    FileData copy = it->second;
    copy.content = std::move(*window.text);
    out.file_data = std::move(copy);
    return out;
}

GrepResult StateBackend::grep(std::string_view pattern, std::optional<std::string_view> path,
                              std::optional<std::string_view> glob) {
    return {std::nullopt, grep_files(current_files(), pattern, path, glob)};
}

GlobResult StateBackend::glob(std::string_view pattern, std::string_view path) {
    GlobResult out;
    for (auto& [p, time] : glob_files(current_files(), pattern, path)) {
        out.entries.push_back({p, false, std::nullopt, time.empty() ? std::nullopt : std::optional<std::string>(time)});
    }
    return out;
}

WriteResult StateBackend::write(std::string_view path, std::string_view content) {
    WriteResult out;
    std::string key;
    if (!validated(path, key, out)) return out;
    const FileMap files = current_files();
    auto it = files.find(key);
    // The base is the snapshot, so a file written earlier in the same run is updated rather than
    // recreated.
    stage_write(key, it != files.end() ? update_file_data(it->second, std::string(content))
                                       : make_file_data(std::string(content), std::nullopt, "utf-8"));
    out.path = key;
    return out;
}

EditResult StateBackend::edit(std::string_view path, std::string_view old_text, std::string_view new_text,
                              bool replace_all) {
    EditResult out;
    std::string key;
    if (!validated(path, key, out)) return out;
    const FileMap files = current_files();
    auto it = files.find(key);
    if (it == files.end()) {
        out.error = "File not found: " + key;
        return out;
    }
    auto replaced = perform_string_replacement(it->second.content, old_text, new_text, replace_all);
    if (replaced.error) {
        out.error = replaced.error;
        return out;
    }
    stage_write(key, update_file_data(it->second, std::move(*replaced.content)));
    out.path = key;
    out.occurrences = replaced.occurrences;
    return out;
}

std::vector<FileUploadResponse> StateBackend::upload_files(const UploadList& list) {
    std::vector<FileUploadResponse> out;
    out.reserve(list.size());
    for (const auto& [path, content] : list) {
        FileUploadResponse response{path, std::nullopt, std::nullopt};
        try {
            stage_write(validate_path(path), make_file_data(content, std::nullopt, "utf-8"));
        } catch (const std::exception& e) {
            response.error = e.what();
            response.error_code = kOperationFailed;
        }
        out.push_back(std::move(response));
    }
    return out;
}

std::vector<FileDownloadResponse> StateBackend::download_files(const std::vector<std::string>& paths) {
    return download_from(current_files(), paths);
}

}  // namespace delve::backends

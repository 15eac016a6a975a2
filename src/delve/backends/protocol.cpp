/*
 * Supplies the default asynchronous twins: each is a coroutine that hands its blocking virtual
 * call to corvane::run_blocking_async and returns that result. It also supplies the default upload
 * and download, which report every item as not implemented.
 */
#include "delve/backends/protocol.hpp"

#include "corvane/runnable.hpp"

namespace delve::backends {

namespace {
// One shared message for every unsupported transfer item.
constexpr const char* kNotImplemented = "operation not implemented for this backend";
}

// Every twin owns its arguments in the coroutine frame and runs the blocking
// slot (through the virtual table) on the blocking pool; an exception of the
// blocking form is rethrown at the await.

Awaitable<LsResult> BackendProtocol::ls_info_async(std::string path) {
    // Capturing path by reference holds because the parameter lives in the coroutine frame until
    // the awaited call has returned.
    co_return co_await corvane::run_blocking_async([this, &path] { return ls_info(path); });
}

Awaitable<ReadResult> BackendProtocol::read_async(std::string path, std::int32_t offset, std::int32_t limit) {
    co_return co_await corvane::run_blocking_async([this, &path, offset, limit] { return read(path, offset, limit); });
}

Awaitable<GrepResult> BackendProtocol::grep_async(std::string pattern, std::optional<std::string> path,
                                                  std::optional<std::string> glob) {
    co_return co_await corvane::run_blocking_async([this, &pattern, &path, &glob] {
        // The views are made inside the lambda, so they point at strings the frame owns; an absent
        // argument stays absent.
        std::optional<std::string_view> p, g;
        if (path) p = *path;
        if (glob) g = *glob;
        return grep(pattern, p, g);
    });
}

Awaitable<GlobResult> BackendProtocol::glob_async(std::string pattern, std::string path) {
    co_return co_await corvane::run_blocking_async([this, &pattern, &path] { return glob(pattern, path); });
}

Awaitable<WriteResult> BackendProtocol::write_async(std::string path, std::string content) {
    co_return co_await corvane::run_blocking_async([this, &path, &content] { return write(path, content); });
}

Awaitable<EditResult> BackendProtocol::edit_async(std::string path, std::string old_text, std::string new_text,
                                                  bool replace_all) {
    co_return co_await corvane::run_blocking_async(
        [this, &path, &old_text, &new_text, replace_all] { return edit(path, old_text, new_text, replace_all); });
}

Awaitable<std::vector<FileUploadResponse>> BackendProtocol::upload_files_async(UploadList files) {
    co_return co_await corvane::run_blocking_async([this, &files] { return upload_files(files); });
}

Awaitable<std::vector<FileDownloadResponse>> BackendProtocol::download_files_async(std::vector<std::string> paths) {
    co_return co_await corvane::run_blocking_async([this, &paths] { return download_files(paths); });
}

// Returns one response per input, in order, with the error text set and no error_code, so callers
// see a failure for each file rather than an empty list.
std::vector<FileUploadResponse> BackendProtocol::upload_files(const UploadList& files) {
    std::vector<FileUploadResponse> out;
    out.reserve(files.size());
    for (const auto& [path, content] : files) out.push_back({path, std::string(kNotImplemented), std::nullopt});
    return out;
}

std::vector<FileDownloadResponse> BackendProtocol::download_files(const std::vector<std::string>& paths) {
    std::vector<FileDownloadResponse> out;
    out.reserve(paths.size());
    // Same shape for downloads: the path is echoed back with no content, the error text and no
    // error_code.
    for (const auto& path : paths) out.push_back({path, std::nullopt, std::string(kNotImplemented), std::nullopt});
    return out;
}

}  // namespace delve::backends

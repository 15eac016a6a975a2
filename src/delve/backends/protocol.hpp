/*
 * Declares the interface every file backend implements and the records its operations return, each
 * of which carries an optional error beside its data fields. Six operations are pure virtual.
 * Upload and download have defaults that fail each item, and each asynchronous twin has a default
 * that calls its blocking form. SandboxBackendProtocol adds command execution as a separate
 * interface.
 */
#pragma once
// The virtual file system of a deep agent: blocking operations that return
// result records, each with an asynchronous twin that runs the blocking form
// on the framework's blocking pool and resumes on the awaiting executor.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "delve/backends/file_data.hpp"

namespace delve::backends {

// Coroutine result type bound to Asio's type-erased I/O executor, which every twin returns.
template <typename T>
using Awaitable = boost::asio::awaitable<T, boost::asio::any_io_executor>;

// One listing or glob entry. The fields besides path are optional because a backend may leave them
// unknown; for example, the state backend's glob leaves size unset.
struct FileInfo {
    std::string path;
    std::optional<bool> is_dir;
    std::optional<std::uint64_t> size;
    std::optional<std::string> modified_at;
};

struct LsResult {
    std::optional<std::string> error;
    std::vector<FileInfo> entries;
};

struct GlobResult {
    std::optional<std::string> error;
    std::vector<FileInfo> entries;
};

struct GrepResult {
    std::optional<std::string> error;
    std::vector<GrepMatch> matches;
};

// file_data holds only the requested window of lines in content, together with the file's encoding
// and timestamps.
struct ReadResult {
    std::optional<std::string> error;
    std::optional<FileData> file_data;
};

struct WriteResult {
    std::optional<std::string> error;
    std::optional<std::string> path;
};

// occurrences is the number of replacements made and is set only on success.
struct EditResult {
    std::optional<std::string> error;
    std::optional<std::string> path;
    std::optional<std::int32_t> occurrences;
};

// error_code takes the constants below, but it can be absent even when error is set, as in the
// default upload.
struct FileUploadResponse {
    std::string path;
    std::optional<std::string> error;
    std::optional<std::int32_t> error_code;
};

struct FileDownloadResponse {
    std::string path;
    std::optional<std::string> content;
    std::optional<std::string> error;
    std::optional<std::int32_t> error_code;
};

// error_code values of the file-transfer responses.
inline constexpr std::int32_t kFileNotFound = 1;
// kFileNotFound marks a missing path in downloads. kOperationFailed marks a path that failed
// validation, or any other failure during upload.
inline constexpr std::int32_t kOperationFailed = 4;

using UploadList = std::vector<std::pair<std::string, std::string>>;

// The async twins run the blocking forms on a shared pool, so an implementation can be called
// concurrently and must guard its own state, as MemoryBackend does with its mutex.
class BackendProtocol {
public:
    virtual ~BackendProtocol() = default;

    virtual LsResult ls_info(std::string_view path) = 0;
    virtual Awaitable<LsResult> ls_info_async(std::string path);

    virtual ReadResult read(std::string_view path, std::int32_t offset, std::int32_t limit) = 0;
    virtual Awaitable<ReadResult> read_async(std::string path, std::int32_t offset, std::int32_t limit);

    virtual GrepResult grep(std::string_view pattern, std::optional<std::string_view> path,
                            std::optional<std::string_view> glob) = 0;
    virtual Awaitable<GrepResult> grep_async(std::string pattern, std::optional<std::string> path,
                                             std::optional<std::string> glob);

    virtual GlobResult glob(std::string_view pattern, std::string_view path) = 0;
    virtual Awaitable<GlobResult> glob_async(std::string pattern, std::string path);

    virtual WriteResult write(std::string_view path, std::string_view content) = 0;
    virtual Awaitable<WriteResult> write_async(std::string path, std::string content);

    virtual EditResult edit(std::string_view path, std::string_view old_text, std::string_view new_text,
                            bool replace_all) = 0;
    virtual Awaitable<EditResult> edit_async(std::string path, std::string old_text, std::string new_text,
                                             bool replace_all);

    // Not pure: the default answers every item with a not-implemented error.
    virtual std::vector<FileUploadResponse> upload_files(const UploadList& files);
    virtual Awaitable<std::vector<FileUploadResponse>> upload_files_async(UploadList files);

    virtual std::vector<FileDownloadResponse> download_files(const std::vector<std::string>& paths);
    virtual Awaitable<std::vector<FileDownloadResponse>> download_files_async(std::vector<std::string> paths);
};

struct ExecuteResponse {
    std::string output;
    std::optional<std::int32_t> exit_code;
    bool truncated = false;
};

// A backend that can also run shell commands implements this beside
// BackendProtocol; callers find out with a dynamic_cast.
class SandboxBackendProtocol {
public:
    virtual ~SandboxBackendProtocol() = default;
    virtual ExecuteResponse execute(std::string_view command, std::optional<std::int32_t> timeout_seconds) = 0;
};

}  // namespace delve::backends

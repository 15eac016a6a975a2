#pragma once
// Files in an ordered map in process memory, shared by everything that holds
// the same backend; one mutex serialises all operations.

#include <mutex>

#include "delve/backends/protocol.hpp"

namespace delve::backends {

class MemoryBackend : public BackendProtocol {
public:
    MemoryBackend() = default;
    ~MemoryBackend() override = default;

    LsResult ls_info(std::string_view path) override;
    ReadResult read(std::string_view path, std::int32_t offset, std::int32_t limit) override;
    GrepResult grep(std::string_view pattern, std::optional<std::string_view> path,
                    std::optional<std::string_view> glob) override;
    GlobResult glob(std::string_view pattern, std::string_view path) override;
    WriteResult write(std::string_view path, std::string_view content) override;
    EditResult edit(std::string_view path, std::string_view old_text, std::string_view new_text,
                    bool replace_all) override;
    std::vector<FileUploadResponse> upload_files(const UploadList& files) override;
    std::vector<FileDownloadResponse> download_files(const std::vector<std::string>& paths) override;

private:
    std::mutex mutex_;
    FileMap files_;
};

// The listing shared by both backends: the file itself, or every file below the prefix.
std::vector<FileInfo> list_files_under(const FileMap& files, const std::string& path);

// The downloads shared by both backends: each path's content, or its error.
std::vector<FileDownloadResponse> download_from(const FileMap& files, const std::vector<std::string>& paths);

}  // namespace delve::backends

#pragma once
// Files kept in the graph-state channel "files". A node cannot change its
// state while it runs, so writes are staged in a process-wide store keyed by
// the graph thread (or, outside a run, the OS thread); the deep tool node takes
// them after its step and folds them into its update.

#include <map>
#include <optional>
#include <string>

#include "delve/backends/protocol.hpp"

namespace delve::backends {

using PendingWrites = std::map<std::string, std::optional<FileData>>;

class StateBackend : public BackendProtocol {
public:
    StateBackend() = default;
    ~StateBackend() override = default;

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

    // The calling thread's staged writes, removed from the store.
    static PendingWrites take_pending_writes();
    // The store key of the calling thread: "rt:" + graph thread id inside a run,
    // "task:" + task id inside a run without a thread id, else "th:" + a hash of
    // the OS thread. Inside a run the key ends in "@" + the identity of the
    // running node invocation, so two runs at the same step (of one thread id,
    // or of none) never take each other's writes.
    static std::string thread_key();
    // The files as the running node sees them: the state's "files" with the staged writes laid over.
    static FileMap current_files();
    static void stage_write(const std::string& path, std::optional<FileData> file);
};

// Applies a "files" update (path -> file JSON, null removes) to a file map.
void apply_files_update(FileMap& files, const nlohmann::json& update);

// FNV-1a, 64 bits.
std::uint64_t fnv1a_64(std::string_view bytes) noexcept;

}  // namespace delve::backends

// FileSaver: a checkpoint saver that keeps every thread's checkpoints as files
// under one directory, so a later process reads back exactly what an earlier
// one wrote.
//
// Layout: <root>/<thread id as hexadecimal>/<sequence number>.json, one compact
// checkpoint JSON per file, the sequence numbers (20 digits, from 1) giving the
// put order. Thread ids are hex-encoded, so no thread id can name a path
// outside its folder. Every file is 0600 from its creation and complete or
// absent, never half-written; folders are 0700. A writer killed mid-put leaves
// a staged file behind, removed by the next successful put in that folder.
// Text that is not UTF-8 is stored repaired (U+FFFD). A file that cannot be
// read as a checkpoint is skipped, never fatal; get() reads from the newest
// file back and stops at its answer.
// Pending writes stay in memory (the base class). One mutex serialises the
// operations of one saver; savers in other processes (or other savers on the
// same folder) may put checkpoints of one thread at the same time without
// losing any, in the order their sequence numbers were taken.
#pragma once

#include <filesystem>
#include <mutex>

#include "trellis/checkpoint/saver.hpp"

namespace trellis::checkpoint {

class FileSaver : public BaseCheckpointSaver {
public:
    // Creates `root` (0700) when it is missing.
    explicit FileSaver(std::filesystem::path root);
    ~FileSaver() override = default;

    // Throws std::runtime_error "FileSaver: ..." when the file cannot be written.
    void put(const CheckpointConfig& config, const Checkpoint& checkpoint) override;
    std::optional<Checkpoint> get(const CheckpointConfig& config) override;
    std::vector<Checkpoint> list(const std::string& thread_id) override;
    void delete_thread(const std::string& thread_id) override;

    const std::filesystem::path& root() const { return root_; }

private:
    std::filesystem::path thread_dir(const std::string& thread_id) const;
    std::vector<std::filesystem::path> checkpoint_files(const std::filesystem::path& dir) const;
    std::vector<Checkpoint> read_all(const std::string& thread_id) const;

    std::filesystem::path root_;
    std::mutex mutex_;
};

}  // namespace trellis::checkpoint

// The REPL's checkpoints: before each prompt the conversation as it stood and
// a preview of the prompt; while the prompt runs, the content of each file
// that a file-writing tool is about to change for the first time. A rewind
// puts the conversation back and writes every changed file back (or removes
// the files that did not exist before).
//
// A file that existed but could not be read when it was first changed has no
// content to go back to: a rewind leaves it alone (it is never removed).
// Lives in memory for one REPL; note_file may be called from tool calls that
// run at the same time, every member is safe to call from several threads.
//
// The conversations are not copied one by one: a conversation mostly grows
// from one prompt to the next, so each checkpoint keeps how much of a shared
// text it takes, and the shared text is extended in place past what the
// checkpoints take. Only a conversation that differs within that part (after
// a compaction or a load) starts a new shared text, so the memory held grows
// with the conversation, not with the conversation times the prompts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesko::sessions {

struct FileSnapshot {
    std::string path;
    bool existed = false;   // a file was there before the change
    bool readable = true;   // and its content could be read (only then is `content` it)
    std::string content;
};

struct Checkpoint {
    std::string prompt_preview;
    std::uint64_t time_ms = 0;
    std::vector<FileSnapshot> files;
};

struct RewindResult {
    std::string conversation;
    std::uint32_t restored = 0;
    std::uint32_t deleted = 0;
    std::uint32_t left_unreadable = 0;  // files that could not be read before their change
};

// The first 80 bytes of a prompt, never cut inside a UTF-8 character.
std::string prompt_preview(const std::string& prompt);

class Checkpoints {
public:
    void add(std::string_view conversation, std::string prompt_preview, std::uint64_t time_ms);
    // Snapshots `path` into the latest checkpoint unless it holds one of the
    // same path already; does nothing without a checkpoint.
    void note_file(const std::string& path);
    // Back to checkpoint `index`: nothing when there is no such checkpoint.
    // With `restore`, every file noted at or after it goes back to its state
    // just before its first change after it. Checkpoint `index` stays (with
    // no files), the later ones go.
    std::optional<RewindResult> rewind(std::uint64_t index, bool restore);
    std::size_t size() const;
    Checkpoint at(std::size_t index) const;
    // The conversation of checkpoint `index` as it was added.
    std::string conversation(std::size_t index) const;
    // Forgets every checkpoint (the REPL switched to another conversation).
    void clear();

private:
    struct Entry {
        Checkpoint checkpoint;
        // The conversation: the first `length` bytes of `text`, then "]"
        // when `closed` (the bracket that ends an array is where the next
        // conversation goes on, so it is not kept in the shared text).
        std::shared_ptr<std::string> text;
        std::size_t length = 0;
        bool closed = false;
    };
    std::string conversation_of(const Entry& entry) const;

    mutable std::mutex mutex_;
    std::vector<Entry> list_;
    std::shared_ptr<std::string> text_;  // the shared text the latest checkpoint takes from
};

// The whole content of a regular file that can be opened for reading.
std::optional<std::string> read_file_snapshot(const std::string& path);

// Writes `content` to `path` (creating missing folders), truncating what was
// there. Errors: "cannot open for write: " / "write failed: " and the path.
bool write_text_file(const std::string& path, const std::string& content, std::string* error = nullptr);
bool write_text_file(const std::filesystem::path& path, const std::string& content, std::string* error = nullptr);

}  // namespace vesko::sessions

/*
 * Keeps the REPL's checkpoint list behind one mutex. add records each conversation as a length
 * into a shared text, note_file snapshots a file into the latest checkpoint before its first
 * change, and rewind rebuilds a conversation and writes back or removes the noted files. note_file
 * records nothing until add has made a checkpoint. read_file_snapshot supplies the snapshot
 * content, and write_text_file puts it back during a rewind.
 */
#include "sessions/checkpoints.hpp"

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include "base/path_text.hpp"
#include "base/text.hpp"

namespace vesko::sessions {
namespace fs = std::filesystem;

namespace {

// What is at the path before a change: nothing, a readable file, or
// something that cannot be read (a file without read permission, a folder,
// a path whose lookup fails for another reason than "does not exist").
FileSnapshot take_snapshot(const std::string& path) {
    FileSnapshot snap;
    snap.path = path;
    std::error_code ec;
    // A status error other than a missing path or a missing parent folder counts as an existing
    // file. The read below then fails and marks it unreadable, so a rewind leaves it untouched.
    const auto st = fs::status(vesko::utf8_path(path), ec);
    if (st.type() == fs::file_type::not_found ||
        (ec && (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory))) {
        return snap;
    }
    snap.existed = true;
    if (auto content = read_file_snapshot(path)) {
        snap.content = std::move(*content);
    } else {
        snap.readable = false;
    }
    return snap;
}

}  // namespace

std::string prompt_preview(const std::string& prompt) { return std::string(vesko::text::utf8_prefix(prompt, 80)); }

void Checkpoints::add(std::string_view conversation, std::string preview, std::uint64_t time_ms) {
    // Example: "[a,b]" is closed, so head is "[a,b" and the entry stores length 4 with closed set.
    // conversation_of adds the bracket back.
    const bool closed = !conversation.empty() && conversation.back() == ']';
    const std::string_view head = closed ? conversation.substr(0, conversation.size() - 1) : conversation;
    std::lock_guard<std::mutex> lock(mutex_);
    // The bytes of the shared text that checkpoints take stay as they are;
    // past them it is rewritten to this conversation.
    std::size_t taken = 0;
    // Only entries on the current shared text limit what may be rewritten. Entries on an older
    // text keep their own pointer and are not affected.
    for (const Entry& e : list_) {
        if (e.text == text_) taken = std::max(taken, e.length);
    }
    // Continuing the example: the next conversation "[a,b,c]" gives head "[a,b,c". taken is 4 and
    // the first 4 bytes match, so the text is cut to 4 and ",c" is appended, which leaves the
    // earlier entry's bytes unchanged. A mismatch, or a head shorter than taken, starts a fresh
    // text.
    if (text_ && taken <= head.size() && std::string_view(*text_).substr(0, taken) == head.substr(0, taken)) {
        text_->resize(taken);
        text_->append(head.substr(taken));
    } else {
        text_ = std::make_shared<std::string>(head);
    }
    list_.push_back(Entry{Checkpoint{std::move(preview), time_ms, {}}, text_, head.size(), closed});
}

std::string Checkpoints::conversation_of(const Entry& entry) const {
    std::string out = entry.text->substr(0, entry.length);
    if (entry.closed) out += ']';
    return out;
}

void Checkpoints::note_file(const std::string& path) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // With no checkpoint yet there is nothing to attach the snapshot to.
        if (list_.empty()) return;
        for (const auto& f : list_.back().checkpoint.files) {
            if (f.path == path) return;
        }
    }
    // Read outside the lock; a second caller for the same path keeps the
    // first snapshot taken.
    FileSnapshot snap = take_snapshot(path);
    // While unlocked, the list may have been emptied or the same path added, so both are checked
    // again before storing.
    std::lock_guard<std::mutex> lock(mutex_);
    if (list_.empty()) return;
    auto& files = list_.back().checkpoint.files;
    for (const auto& f : files) {
        if (f.path == path) return;
    }
    files.push_back(std::move(snap));
}

std::optional<RewindResult> Checkpoints::rewind(std::uint64_t index, bool restore) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (index >= list_.size()) return std::nullopt;
    RewindResult r;
    r.conversation = conversation_of(list_[index]);
    if (restore) {
        // A path noted in several checkpoints is restored from the earliest one at or after index,
        // which holds its state before the first change after that checkpoint. Later snapshots of
        // the same path are skipped.
        std::set<std::string> handled;
        for (std::size_t i = index; i < list_.size(); ++i) {
            for (const auto& f : list_[i].checkpoint.files) {
                if (!handled.insert(f.path).second) continue;
                if (f.existed && !f.readable) {
                    ++r.left_unreadable;
                } else if (f.existed) {
                    // restored counts only writes that succeed. fs::remove below returns false
                    // when nothing was there, so deleted counts only files actually removed.
                    if (write_text_file(f.path, f.content)) ++r.restored;
                } else {
                    std::error_code ec;
                    if (fs::remove(vesko::utf8_path(f.path), ec)) ++r.deleted;
                }
            }
        }
    }
    // This runs with or without restore. The kept checkpoint starts again with no files, so the
    // next change to any file is snapshotted afresh, and every later checkpoint is dropped. text_
    // stays, and the next add recomputes how much of it is taken.
    list_[index].checkpoint.files.clear();
    list_.resize(index + 1);
    return r;
}

void Checkpoints::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    list_.clear();
    text_.reset();
}

std::size_t Checkpoints::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return list_.size();
}

Checkpoint Checkpoints::at(std::size_t index) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return list_.at(index).checkpoint;
}

std::string Checkpoints::conversation(std::size_t index) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return conversation_of(list_.at(index));
}

std::optional<std::string> read_file_snapshot(const std::string& path) {
    std::error_code ec;
    const fs::path file = vesko::utf8_path(path);
    // Folders and other non-regular paths give no content, which take_snapshot records as
    // unreadable. An empty file gives an empty string, which counts as readable content.
    if (!fs::is_regular_file(file, ec)) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return out.str();
}

bool write_text_file(const fs::path& path, const std::string& content, std::string* error) {
    std::error_code ec;
    // A failure to create the folders is ignored here and shows up as the open failure below.
    if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) {
        if (error) *error = "cannot open for write: " + vesko::path_utf8(path);
        return false;
    }
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Flushing before the check makes a write error show up here, where it can be reported, rather
    // than at close.
    out.flush();
    if (!out) {
        if (error) *error = "write failed: " + vesko::path_utf8(path);
        return false;
    }
    return true;
}

bool write_text_file(const std::string& path, const std::string& content, std::string* error) {
    return write_text_file(vesko::utf8_path(path), content, error);
}

}  // namespace vesko::sessions

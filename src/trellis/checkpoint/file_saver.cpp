#include "trellis/checkpoint/file_saver.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/crypto.hpp"
#include "base/path_text.hpp"
#include "base/text.hpp"
#include "diagnostics/temp_sibling.hpp"
#include "os/files.hpp"
#include "os/locks.hpp"
#include "os/security.hpp"

namespace trellis::checkpoint {

namespace fs = std::filesystem;

namespace {

// Folder names stay within the 255 bytes a file name may have.
constexpr std::size_t kMaxHexNameBytes = 201;

std::string hex_name(const std::string& text) {
    static const char digits[] = "0123456789abcdef";
    std::string out = "t";  // an empty thread id still gets a folder of its own
    for (unsigned char c : text) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 0x0f]);
    }
    // A long thread id (a nested sub-agent's, a path) is named by its digest.
    if (out.size() > kMaxHexNameBytes) return "h" + vesko::crypto::to_hex(vesko::crypto::sha256(text));
    return out;
}

bool is_sequence_name(const fs::path& file) {
    const std::string stem = vesko::path_utf8(file.stem());
    return file.extension() == ".json" && stem.size() == 20 &&
           std::all_of(stem.begin(), stem.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void make_private_dir(const fs::path& dir) {
    std::error_code ec;
    if (fs::create_directories(dir, ec)) fs::permissions(dir, fs::perms::owner_all, ec);
    if (ec || !fs::is_directory(dir)) {
        throw std::runtime_error("FileSaver: cannot create folder " + vesko::path_utf8(dir) +
                                 (ec ? ": " + ec.message() : std::string()));
    }
}

std::string sequence_name(std::uint64_t number) {
    char name[32];
    std::snprintf(name, sizeof name, "%020llu.json", static_cast<unsigned long long>(number));
    return name;
}

// Checkpoint files are staged as "checkpoint.staged.<pid>.<16 hex>": never a
// sequence name.
constexpr const char* kStagingStem = "checkpoint";
constexpr std::string_view kStagingMarker = ".staged.";

std::optional<Checkpoint> read_checkpoint_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    try {
        return Checkpoint::from_json(json::parse(text.str()));
    } catch (const std::exception&) {
        return std::nullopt;  // a damaged file loses that checkpoint only
    }
}

}  // namespace

FileSaver::FileSaver(fs::path root) : root_(std::move(root)) { make_private_dir(root_); }

fs::path FileSaver::thread_dir(const std::string& thread_id) const { return root_ / hex_name(thread_id); }

std::vector<fs::path> FileSaver::checkpoint_files(const fs::path& dir) const {
    std::vector<fs::path> files;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (is_sequence_name(it->path())) files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

std::vector<Checkpoint> FileSaver::read_all(const std::string& thread_id) const {
    std::vector<Checkpoint> out;
    for (const fs::path& file : checkpoint_files(thread_dir(thread_id))) {
        if (std::optional<Checkpoint> cp = read_checkpoint_file(file)) out.push_back(std::move(*cp));
    }
    return out;
}

void FileSaver::put(const CheckpointConfig& config, const Checkpoint& checkpoint) {
    std::lock_guard lock(mutex_);
    const fs::path dir = thread_dir(config.thread_id);
    make_private_dir(dir);
    // State text that is not UTF-8 (a caller's input, bytes a node passed on)
    // is stored repaired: JSON cannot hold it, and one bad byte must not fail
    // the run.
    const std::string text = vesko::text::safe_json_dump(checkpoint.to_json());
    // The file is written whole (0600 from its creation, synced) under a
    // staging name of its own and then given its sequence name with link(2),
    // which never replaces a file: when another saver on the same folder took
    // that number meanwhile, this checkpoint takes the next one instead of
    // overwriting it. Staging names carry the writer's pid, so the staged files
    // of killed writers are found and removed after the next good put.
    const std::string staging_target = vesko::path_utf8(dir / kStagingStem);
    auto fail = [&](const std::string& what, int err) {
        throw std::runtime_error("FileSaver: cannot write checkpoint " + what + ": " + std::strerror(err));
    };
    {
        vesko::temp_sibling::Temp staged;
        if (int err = vesko::temp_sibling::create(staging_target, kStagingMarker, vesko::os::kOwnerOnlyFileMode,
                                                  vesko::os::UmaskRule::exact, staged);
            err != 0) {
            fail(staging_target, err);
        }
        const std::string& staged_path = staged.path();
        int err = vesko::os::write_all(staged.file().fd(), text.data(), text.size());
        if (err == 0) err = vesko::os::sync_file(staged.file().fd());
        if (const int closed = staged.file().close(); err == 0) err = closed;
        if (err != 0) {
            vesko::os::remove_file(staged_path);
            fail(staged_path, err);
        }
        std::vector<fs::path> files = checkpoint_files(dir);
        std::uint64_t next = files.empty() ? 1 : std::stoull(vesko::path_utf8(files.back().stem())) + 1;
        while ((err = vesko::os::link_path(staged_path, vesko::path_utf8(dir / sequence_name(next)))) == EEXIST) ++next;
        if (err != 0) {
            // A file system without hard links: the staged file is renamed into
            // place, which only this saver's lock orders.
            std::error_code moved;
            fs::rename(vesko::utf8_path(staged_path), dir / sequence_name(next), moved);
            if (moved) {
                vesko::os::remove_file(staged_path);
                fail(vesko::path_utf8(dir / sequence_name(next)), err);
            }
        } else {
            vesko::os::remove_file(staged_path);
        }
    }
    vesko::os::sync_directory(vesko::path_utf8(dir));
    vesko::temp_sibling::remove_stale(staging_target, kStagingMarker);
}

std::optional<Checkpoint> FileSaver::get(const CheckpointConfig& config) {
    std::lock_guard lock(mutex_);
    // Newest first, reading only as far as the answer: a resume reads one
    // file, not the thread's whole history.
    const std::vector<fs::path> files = checkpoint_files(thread_dir(config.thread_id));
    for (auto file = files.rbegin(); file != files.rend(); ++file) {
        std::optional<Checkpoint> cp = read_checkpoint_file(*file);
        if (cp && (!config.checkpoint_id || cp->id == *config.checkpoint_id)) return cp;
    }
    return std::nullopt;
}

std::vector<Checkpoint> FileSaver::list(const std::string& thread_id) {
    std::lock_guard lock(mutex_);
    return read_all(thread_id);
}

void FileSaver::delete_thread(const std::string& thread_id) {
    std::lock_guard lock(mutex_);
    std::error_code ec;
    fs::remove_all(thread_dir(thread_id), ec);
    BaseCheckpointSaver::delete_thread(thread_id);
}

}  // namespace trellis::checkpoint

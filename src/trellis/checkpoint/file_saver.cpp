#include "trellis/checkpoint/file_saver.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/crypto.hpp"
#include "diagnostics/secure_file.hpp"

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
    const std::string stem = file.stem().string();
    return file.extension() == ".json" && stem.size() == 20 &&
           std::all_of(stem.begin(), stem.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void make_private_dir(const fs::path& dir) {
    std::error_code ec;
    if (fs::create_directories(dir, ec)) fs::permissions(dir, fs::perms::owner_all, ec);
    if (ec || !fs::is_directory(dir)) {
        throw std::runtime_error("FileSaver: cannot create folder " + dir.string() +
                                 (ec ? ": " + ec.message() : std::string()));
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
        std::ifstream in(file, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        try {
            out.push_back(Checkpoint::from_json(json::parse(text.str())));
        } catch (const std::exception&) {
            // A damaged file loses that checkpoint only.
        }
    }
    return out;
}

void FileSaver::put(const CheckpointConfig& config, const Checkpoint& checkpoint) {
    std::lock_guard lock(mutex_);
    const fs::path dir = thread_dir(config.thread_id);
    make_private_dir(dir);
    std::uint64_t next = 1;
    std::vector<fs::path> files = checkpoint_files(dir);
    if (!files.empty()) next = std::stoull(files.back().stem().string()) + 1;
    char name[32];
    std::snprintf(name, sizeof name, "%020llu.json", static_cast<unsigned long long>(next));
    std::error_code ec;
    if (!vesko::secure_file::write_owner_only(dir / name, checkpoint.to_json().dump(), ec)) {
        throw std::runtime_error("FileSaver: cannot write checkpoint " + (dir / name).string() + ": " + ec.message());
    }
}

std::optional<Checkpoint> FileSaver::get(const CheckpointConfig& config) {
    std::lock_guard lock(mutex_);
    return pick_checkpoint(read_all(config.thread_id), config.checkpoint_id);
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

#include "temp_dir.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "child_run.hpp"
#include "os/environment.hpp"

#if defined(_WIN32)
#include <windows.h>

#include <cerrno>

#include "base/path_text.hpp"
#include "os/files.hpp"
#endif

namespace vesko::testing {

bool reachable_by_others(const std::filesystem::path& path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path p = fs::absolute(path, ec);
    if (ec) return false;
    for (;;) {
        const fs::file_status st = fs::status(p, ec);
        if (ec || (st.permissions() & fs::perms::others_exec) == fs::perms::none) return false;
        if (p == p.root_path()) return true;
        p = p.parent_path();
    }
}

#if defined(_WIN32)
// The C library here has no mkdtemp: a random name, made with a create that
// fails when the folder exists, tried again on a clash.
// In a child of run_in_child_process the folders are the parent's: taken
// over in the order the parent made them, and left for the parent to remove.
TempDir::TempDir() {
    if (std::filesystem::path adopted = adopted_temp_dir(); !adopted.empty()) {
        path_ = std::move(adopted);
        owned_ = false;
        return;
    }
    make();
    note_temp_dir(path_);
}

void TempDir::make() {
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    std::mt19937_64 rng(std::random_device{}() ^
                        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
    for (int attempt = 0; attempt < 100; ++attempt) {
        char name[32];
        std::snprintf(name, sizeof name, "vesko-test-%016llx", static_cast<unsigned long long>(rng()));
        std::error_code ec;
        if (std::filesystem::create_directory(base / name, ec)) {
            path_ = base / name;
            return;
        }
        if (ec) throw std::runtime_error("cannot create a folder in " + base.string() + ": " + ec.message());
    }
    throw std::runtime_error("no free temporary folder name in " + base.string());
}
#else
TempDir::TempDir() {
    std::filesystem::path base = std::filesystem::temp_directory_path();
    if (!reachable_by_others(base)) base = "/tmp";
    std::string tmpl = (base / "vesko-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}
#endif

#if defined(_WIN32)
namespace {

// Removes `dir` and what it holds, visiting each entry once: os::remove_file
// takes files and links (a link to a folder goes as the link, never
// followed), and a real folder is walked in turn. Wine may close the files a
// child had open a moment after the child is reported ended, and until then
// they stay as delete-pending entries that keep their folder from going:
// the removal of the folder is tried again for a while, then left (it lies
// in the temporary folder). The standard remove_all was seen to spin for
// good over such a folder under Wine, so it is not used here.
void remove_tree(const std::filesystem::path& dir) {
    std::error_code ec;
    std::vector<std::filesystem::path> folders;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (vesko::os::remove_file(vesko::path_utf8(it->path())) == EISDIR) folders.push_back(it->path());
    }
    for (const std::filesystem::path& folder : folders) remove_tree(folder);
    for (int attempt = 0; attempt < 40; ++attempt) {
        if (RemoveDirectoryW(dir.c_str()) || GetLastError() == ERROR_FILE_NOT_FOUND ||
            GetLastError() == ERROR_PATH_NOT_FOUND) {
            return;
        }
        Sleep(50);
    }
}

}  // namespace
#endif

TempDir::~TempDir() {
    if (!owned_) return;
#if defined(_WIN32)
    remove_tree(path_);
#else
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
#endif
}

void write_text(const std::filesystem::path& path, const std::string& content) {
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> read_lines(const std::filesystem::path& path) {
    std::vector<std::string> lines;
    std::ifstream in(path, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) {
        had_ = true;
        old_ = old;
    }
    if (value != nullptr) {
        os::set_env(name_, value);
    } else {
        os::unset_env(name_);
    }
}

ScopedEnv::~ScopedEnv() {
    if (had_) {
        os::set_env(name_, old_);
    } else {
        os::unset_env(name_);
    }
}

std::filesystem::path build_path(const std::string& relative) {
    return std::filesystem::path(VESKO_TEST_BINARY_DIR) / relative;
}

}  // namespace vesko::testing

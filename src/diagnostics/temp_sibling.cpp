/*
 * Creates and cleans up temporary sibling files named "<target><marker><pid>.<16 hex>" for writers
 * that rename a temporary over its target. create registers each candidate name in a process-wide
 * in-flight set before creating it exclusively. The Temp it fills removes that registration when
 * destroyed. remove_stale lists the target's directory, parses the pid back out of matching names,
 * and removes only regular files whose writer is this process but not in flight, or a process that
 * is no longer alive. The in-flight set's mutex serialises registration against this scan.
 */
#include "diagnostics/temp_sibling.hpp"

#include <cerrno>
#include <mutex>
#include <random>
#include <set>
#include <vector>

#include "os/process.hpp"
#include "os/thread.hpp"

namespace vesko::temp_sibling {
namespace {

// A transparent comparator, so lookups by std::string_view need no temporary string.
struct InFlight {
    std::mutex mutex;
    std::set<std::string, std::less<>> paths;
};

InFlight& in_flight() {
    static InFlight* set = new InFlight;  // never destroyed: writers may run at exit
    return *set;
}

// One generator per thread, so drawing tokens needs no lock. It is seeded from two random_device
// draws combined into 64 bits.
std::mt19937_64& engine() {
    thread_local std::mt19937_64 e{(static_cast<std::uint64_t>(std::random_device{}()) << 32) ^
                                   std::random_device{}()};
    return e;
}

// Fills from the right, one nibble per digit: 0x2a gives "000000000000002a".
std::string hex16(std::uint64_t v) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(16, '0');
    for (int i = 15; i >= 0; --i) {
        out[static_cast<std::size_t>(i)] = kDigits[v & 0xF];
        v >>= 4;
    }
    return out;
}

// An empty string fails, so "123." with no token and ".ab" with no pid are both rejected.
bool all_of(std::string_view s, bool (*pred)(char)) {
    if (s.empty()) return false;
    for (char c : s)
        if (!pred(c)) return false;
    return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }

// The directory part ("" for a bare name) and the file name of a path. On
// Windows either slash separates, and so does the colon of "C:name".
std::pair<std::string, std::string> split(const std::string& target) {
#if defined(_WIN32)
    std::size_t slash = target.find_last_of("/\\:");
#else
    std::size_t slash = target.rfind('/');
#endif
    if (slash == std::string::npos) return {std::string(), target};
    return {target.substr(0, slash + 1), target.substr(slash + 1)};
}

// The pid of a temporary name's "<pid>.<token>" tail; 0 when it has another form.
std::uint64_t pid_of_tail(std::string_view tail) {
    std::size_t dot = tail.find('.');
    if (dot == std::string_view::npos) return 0;
    std::string_view pid = tail.substr(0, dot);
    std::string_view token = tail.substr(dot + 1);
    if (pid.size() > 10 || !all_of(pid, is_digit) || !all_of(token, is_hex)) return 0;
    std::uint64_t n = 0;
    for (char c : pid) n = n * 10 + static_cast<std::uint64_t>(c - '0');
    return n;
}

}  // namespace

// An empty path means creation never succeeded and nothing was registered. The file is closed
// before the name leaves the in-flight set.
Temp::~Temp() {
    file_.close();
    if (path_.empty()) return;
    InFlight& f = in_flight();
    std::lock_guard<std::mutex> lock(f.mutex);
    f.paths.erase(path_);
}

// Example: "cfg.json" with ".tmp." yields "cfg.json.tmp.<pid>.<16 hex>".
std::string fresh_name(const std::string& target, std::string_view marker) {
    std::string name = target;
    name.append(marker);
    name += std::to_string(os::current_process_id());
    name.push_back('.');
    name += hex16(engine()());
    return name;
}

// The loop stops at success or at any error other than EEXIST. A name already in flight counts as
// a failed attempt and keeps err at EEXIST, so kCreateAttempts collisions in a row return EEXIST.
// A failed name is unregistered before the next try.
int create(const std::string& target, std::string_view marker, std::uint32_t mode,
           os::UmaskRule rule, Temp& out) {
    int err = EEXIST;
    for (int attempt = 0; attempt < kCreateAttempts && err == EEXIST; ++attempt) {
        std::string name = fresh_name(target, marker);
        {
            // Registered before it exists, so a cleaner of this process never
            // takes it for a dead writer's file.
            InFlight& f = in_flight();
            std::lock_guard<std::mutex> lock(f.mutex);
            if (!f.paths.insert(name).second) continue;
        }
        os::FileHandle file;
        err = os::create_exclusive(name, mode, file, rule);
        if (err == 0) {
            out.path_ = std::move(name);
            out.file_ = std::move(file);
            return 0;
        }
        InFlight& f = in_flight();
        std::lock_guard<std::mutex> lock(f.mutex);
        f.paths.erase(name);
    }
    return err;
}

// A target ending in a separator has an empty name and removes nothing. With no directory part,
// "." is listed, and the paths checked and removed are the bare entry names.
std::size_t remove_stale(const std::string& target, std::string_view marker) {
    auto [dir, name] = split(target);
    if (name.empty()) return 0;
    const std::string prefix = name + std::string(marker);
    std::vector<std::string> names;
    os::list_directory_names(dir.empty() ? std::string(".") : dir, names);
    const std::uint64_t self = os::current_process_id();
    std::size_t removed = 0;
    for (const std::string& entry : names) {
        // The entry must be strictly longer than the prefix, so a name with no "<pid>.<token>"
        // tail is skipped.
        if (entry.size() <= prefix.size() || entry.compare(0, prefix.size(), prefix) != 0) continue;
        const std::uint64_t pid = pid_of_tail(std::string_view(entry).substr(prefix.size()));
        if (pid == 0) continue;
        const std::string path = dir + entry;
        if (pid == self) {
            InFlight& f = in_flight();
            std::lock_guard<std::mutex> lock(f.mutex);
            if (f.paths.count(path) != 0) continue;
        } else if (pid > 0x7fffffff || os::process_alive(static_cast<int>(pid))) {
            continue;
        }
        os::FileInfo info;
        // Only regular files: a link or directory of that name is left alone.
        if (os::file_info(path, /*follow_links=*/false, info) != 0 || info.type != os::FileType::regular) continue;
        if (os::remove_file(path) == 0) ++removed;
    }
    return removed;
}

}  // namespace vesko::temp_sibling

/*
 * Keeps the list of trusted project roots in trusted_roots.json in the configuration directory, as
 * {"roots":[{"path","trusted_at"}],"version":1}. load_trust_file classifies the file as absent,
 * unreadable, corrupt or valid, and keeps only well-formed entries. read_trust_store and
 * is_trusted_root compare a root's trust_key against those entries. trust_root performs a locked
 * read, append and write. The remaining helpers build the texts that show which project entries
 * are waiting for trust.
 */
#include "settings/trust_store.hpp"

#include <ctime>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "diagnostics/secure_file.hpp"
#include "diagnostics/trace.hpp"
#include "base/path_text.hpp"
#include "base/text.hpp"
#include "os/files.hpp"
#include "os/locks.hpp"

namespace vesko::settings {
namespace {

namespace sfs = std::filesystem;
using nlohmann::json;

// Produces a UTC timestamp in the form 2000-01-01T00:00:00Z; gmtime_r is the reentrant POSIX call.
std::string utc_now() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

}  // namespace

std::filesystem::path trust_store_path(const std::filesystem::path& config_dir) {
    return config_dir / "trusted_roots.json";
}

bool is_trust_entry(const json& value) {
    if (!value.is_object()) return false;
    auto it = value.find("path");
    return it != value.end() && it->is_string();
}

// When the existence check fails or errors, the result stays default-constructed. Otherwise every
// outcome sets `state`. A read failure or a directory gives unreadable.
TrustFileContent load_trust_file(const std::filesystem::path& path) {
    TrustFileContent out;
    std::error_code ec;
    if (!sfs::exists(path, ec) || ec) return out;  // absent (or no status)
    std::ifstream in(path, std::ios::binary);
    std::ostringstream buffer;
    if (in) buffer << in.rdbuf();
    if (!in || in.bad() || sfs::is_directory(path, ec)) {
        out.state = TrustFileState::unreadable;
        return out;
    }
    std::string text = buffer.str();
    if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
    const json doc = json::parse(text, nullptr, false, false);
    // From here, any failure leaves the store marked corrupt.
    out.state = TrustFileState::corrupt;
    if (doc.is_discarded() || !doc.is_object()) return out;
    auto version = doc.find("version");
    // The version is compared as a double, so both 1 and 1.0 are accepted.
    if (version == doc.end() || !version->is_number() || version->get<double>() != 1.0) return out;
    auto roots = doc.find("roots");
    if (roots == doc.end() || !roots->is_array()) return out;
    out.state = TrustFileState::valid;
    for (const json& element : *roots) {
        // Entries without a string "path" are dropped silently, without making the store corrupt.
        if (is_trust_entry(element)) out.roots.push_back(element);
    }
    return out;
}

// Relative roots are made absolute first, so the same folder gives one key from any working
// directory. Trailing slashes are then removed, but "/" alone is kept; for example,
// "/home/a/proj/" gives "/home/a/proj".
std::string trust_key(const std::filesystem::path& root) {
    std::error_code ec;
    sfs::path p = root;
    if (!p.is_absolute()) {
        sfs::path abs = sfs::absolute(p, ec);
        if (!ec) p = abs;
    }
    sfs::path canonical = sfs::weakly_canonical(p, ec);
    p = ec ? p.lexically_normal() : canonical;
    std::string text = vesko::path_utf8(p);
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

TrustCheck read_trust_store(const std::filesystem::path& root, const std::filesystem::path& config_dir) {
    TrustCheck out;
    // An empty configuration directory means no store, so the project is untrusted without a
    // warning.
    if (config_dir.empty()) return out;
    const sfs::path path = trust_store_path(config_dir);
    const TrustFileContent file = load_trust_file(path);
    if (file.state == TrustFileState::absent) return out;
    // An unreadable or corrupt store never grants trust; the caller gets a warning saying so.
    if (file.state != TrustFileState::valid) {
        out.warning = "trust store " + vesko::path_utf8(path) +
                      (file.state == TrustFileState::unreadable ? " cannot be read" : " is corrupt") +
                      "; every project is treated as untrusted";
        if (trace::enabled(3)) trace::log(3, "perm", *out.warning);
        return out;
    }
    const std::string key = trust_key(root);
    for (const json& entry : file.roots) {
        // Keys are compared byte for byte, so the letter case of the path must match.
        if (entry["path"].get<std::string>() == key) out.trusted = true;
    }
    return out;
}

bool is_trusted_root(const std::filesystem::path& root, const std::filesystem::path& config_dir) {
    return read_trust_store(root, config_dir).trusted;
}

std::error_code trust_root(const std::filesystem::path& root, const std::filesystem::path& config_dir) {
    if (config_dir.empty()) return std::make_error_code(std::errc::invalid_argument);
    std::error_code ec;
    sfs::create_directories(config_dir, ec);
    if (ec) return ec;
    const sfs::path path = trust_store_path(config_dir);
    // Runs that trust a project at the same moment read, extend and write the
    // store one at a time under the exclusive lock of a file beside it, so
    // none writes back a store that lacks another's root. A file system that
    // cannot lock leaves the update unlocked, as before.
    const os::FileHandle lock = os::hold_lock_file(path_utf8(config_dir / "trusted_roots.json.lock"));
    TrustFileContent file = load_trust_file(path);
    if (file.state == TrustFileState::unreadable) {
        // Rewriting now would drop every root the store holds.
        return std::make_error_code(std::errc::io_error);
    }
    json roots = json::array();
    // A corrupt store contributes no roots, so it is replaced by a store holding only this root.
    if (file.state == TrustFileState::valid) {
        for (json& entry : file.roots) roots.push_back(std::move(entry));
    }
    const std::string key = trust_key(root);
    for (const json& entry : roots) {
        // A root that is already trusted returns success without rewriting the file or its
        // timestamp.
        if (entry["path"].get<std::string>() == key) return {};
    }
    roots.push_back(json{{"path", key}, {"trusted_at", utc_now()}});
    const json doc{{"roots", roots}, {"version", 1}};
    const std::string text = text::safe_json_dump(doc, 2) + "\n";
    // The store is written through secure_file::write_owner_only, as its name says.
    if (!secure_file::write_owner_only(path, text, ec)) return ec;
    return {};
}

// Joins the entries with "; " and returns an empty text for no entries.
std::string join_untrusted(const std::vector<std::string>& entries) {
    std::string out;
    for (const std::string& e : entries) {
        if (!out.empty()) out += "; ";
        out += e;
    }
    return out;
}

// For example, "Project settings in /x/.vesko want to: allow Bash(ls) (settings.json). Trust this
// folder? [y/N]".
std::string trust_prompt_text(const std::filesystem::path& root, const std::vector<std::string>& entries) {
    return "Project settings in " + vesko::path_utf8(root / ".vesko") + " want to: " + join_untrusted(entries) +
           ". Trust this folder? [y/N]";
}

std::string untrusted_note(const std::vector<std::string>& entries) {
    return "ignored " + std::to_string(entries.size()) + " entries from untrusted project settings (" +
           join_untrusted(entries) + "); pass --trust-project to apply them";
}

}  // namespace vesko::settings

/*
 * Finds the memory files for the configuration directory, the project root with its ancestors and
 * the project root's local file, and turns them into one system-prompt section with "@path" lines
 * expanded in place. It also appends quick notes to the project root's VESKO.md. load_memory_files
 * walks the directories and hands each candidate to add_memory_file, which resolves it, drops
 * duplicates by canonical path text and applies the owner and permission checks.
 * append_project_memory checks each file again before reading it, then passes the text to
 * expand_imports, which recurses with one set of imported paths per memory file. Import roots
 * depend on scope: the configuration and home directories for "user", the canonical project root
 * otherwise.
 */
#include "query/project_memory.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "base/path_text.hpp"
#include "model_access/profile_store.hpp"
#include "os/environment.hpp"
#include "os/files.hpp"
#include "os/security.hpp"
#include "os/system_info.hpp"
#include "platform/fs.hpp"
#include "base/text.hpp"

namespace vesko::prompt {

namespace {

namespace sfs = std::filesystem;

constexpr const char* kMemoryFileName = "VESKO.md";
constexpr const char* kLocalMemoryFileName = "VESKO.local.md";
constexpr const char* kQuickMemoryHeading = "## Quick memory";
// The memory file itself is expanded at depth 0. A file reached at depth 6 is still inserted, but
// its own "@" lines stay literal.
constexpr int kMaxImportDepth = 5;
// POSIX mode bits, octal: write permission for others, and the sticky bit.
constexpr std::uint32_t kOthersWrite = 0002;
constexpr std::uint32_t kSticky = 01000;

// A failed lookup yields "", so callers fall through to their next source.
std::string non_empty_env(const char* name) {
    std::string value;
    if (!vesko::os::get_env(name, value)) return {};
    return value;
}

// "/a/b/" -> "/a/b"; "/" stays.
sfs::path without_trailing_separator(sfs::path path) {
    while (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
    return path;
}

// The weakly canonical form (symbolic links of the existing part resolved),
// or the path itself when that fails.
sfs::path canonical_or_self(const sfs::path& path) {
    std::error_code ec;
    sfs::path canonical = sfs::weakly_canonical(path, ec);
    if (ec || canonical.empty()) return path;
    // weakly_canonical can keep a trailing separator, so it is stripped to make "/a/b/" and "/a/b"
    // produce the same key and compare equal in lies_within.
    return without_trailing_separator(canonical);
}

bool is_regular_path(const sfs::path& path, vesko::os::FileInfo* info = nullptr) {
    vesko::os::FileInfo found;
    // file_info returns 0 on success. Links are followed, so a link to a regular file counts as
    // regular. `info` gives callers the mode, owner and size from the same lookup.
    if (vesko::os::file_info(vesko::path_utf8(path), /*follow_links=*/true, found) != 0) return false;
    if (info) *info = found;
    return found.type == vesko::os::FileType::regular;
}

// A memory or imported file goes into the system prompt as pre-approved
// instructions, so it must be the user's own: a regular file owned by the
// user or root that others cannot write, in a directory where others cannot
// replace it (not writable by others, or sticky and owned by the user or root).
// `resolved` has its symbolic links resolved already.
bool is_trusted_file(const sfs::path& resolved) {
    vesko::os::FileInfo file;
    if (!is_regular_path(resolved, &file)) return false;
    if (!vesko::os::owner_is_trusted(file.uid) || (file.mode & kOthersWrite) != 0) return false;
    vesko::os::FileInfo dir;
    sfs::path parent = resolved.parent_path();
    // A bare file name has an empty parent, so "." stands for the current directory.
    if (parent.empty()) parent = ".";
    if (vesko::os::file_info(vesko::path_utf8(parent), /*follow_links=*/true, dir) != 0) return false;
    // Example: a directory with mode 01777 owned by root passes; 0777 without the sticky bit
    // fails.
    if ((dir.mode & kOthersWrite) == 0) return true;
    return (dir.mode & kSticky) != 0 && vesko::os::owner_is_trusted(dir.uid);
}

// Purely lexical, component by component, so "/a/bc" is not within "/a/b" although the strings
// share a prefix. A path equal to the root counts as within. Callers pass canonical paths.
bool lies_within(const sfs::path& path, const sfs::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (r->empty()) continue;  // a trailing separator
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

// The whole file as bytes; empty when it cannot be read.
std::string read_bytes(const sfs::path& path) {
    auto content = vesko::fs::read_file(vesko::path_utf8(path));
    return content ? std::move(*content) : std::string();
}

std::string_view trim_right(std::string_view text, std::string_view chars) {
    const std::size_t end = text.find_last_not_of(chars);
    // A text made only of `chars` trims to an empty view.
    return end == std::string_view::npos ? std::string_view() : text.substr(0, end + 1);
}

std::string_view trim(std::string_view text, std::string_view chars) {
    const std::size_t start = text.find_first_not_of(chars);
    if (start == std::string_view::npos) return {};
    return trim_right(text.substr(start), chars);
}

// The directories an import of a file of this scope may reach.
std::vector<sfs::path> import_roots(std::string_view scope, const sfs::path& project_root) {
    std::vector<sfs::path> roots;
    if (scope == "user") {
        std::error_code ec;
        sfs::path config = sfs::absolute(config_dir(), ec);
        // If absolute() fails, the raw configuration directory is canonicalised instead.
        roots.push_back(canonical_or_self(ec ? config_dir() : config));
        const sfs::path home = home_dir();
        if (!home.empty()) roots.push_back(canonical_or_self(home));
    } else {
        roots.push_back(project_root);
    }
    return roots;
}

// The file an import target names, before canonicalisation; empty when it
// cannot be resolved.
sfs::path import_target(std::string_view target, const sfs::path& base_dir) {
    if (!target.empty() && target.front() == '~') {
        const sfs::path home = home_dir();
        if (home.empty()) return {};
        // "~/notes.md" and "~notes.md" both become <home>/notes.md: one or two characters are
        // skipped. An empty result makes expand_imports keep the line literal.
        std::string_view rest = target.substr(target.size() > 1 && target[1] == '/' ? 2 : 1);
        return home / vesko::utf8_path(rest);
    }
    const sfs::path path = vesko::utf8_path(target);
    // An absolute target ignores base_dir, but it must still pass the root check in
    // expand_imports.
    if (path.is_absolute()) return path;
    return base_dir / path;
}

}  // namespace

sfs::path home_dir() {
    std::string home = non_empty_env("USERPROFILE");
    if (home.empty()) home = non_empty_env("HOME");
    if (home.empty()) home = vesko::os::password_home_dir();
    return vesko::utf8_path(home);
}

sfs::path config_dir() {
    std::string dir = non_empty_env("VESKO_CONFIG_DIR");
    if (dir.empty()) dir = vesko::model_profiles::home_dir();
    return vesko::utf8_path(dir);
}

void add_memory_file(std::vector<MemoryFile>& files, const sfs::path& candidate, std::string_view scope,
                     std::set<std::string>& loaded) {
    // Missing files and directories return here before any canonicalisation.
    if (!is_regular_path(candidate)) return;
    const sfs::path canonical = canonical_or_self(candidate);
    const std::string key = vesko::path_utf8(canonical);
    // The duplicate check comes before the trust check. A file reachable under two scopes, e.g. a
    // configuration directory that is also an ancestor, is kept only under the first scope seen.
    if (loaded.count(key) != 0) return;
    if (!is_trusted_file(canonical)) return;
    if (scope != "user") {
        // A project or local memory file may come with a cloned tree: when it
        // is a symbolic link, the file it names must lie in the directory it
        // was found in, or a link to ~/.ssh/id_rsa would send that file to the
        // provider as memory.
        std::error_code ec;
        sfs::path dir = candidate.parent_path();
        if (dir.empty()) dir = ".";
        const sfs::path absolute_dir = sfs::absolute(dir, ec);
        // The link target is compared with the canonical form of the directory the candidate was
        // found in.
        if (!lies_within(canonical, canonical_or_self(ec ? dir : absolute_dir))) return;
    }
    loaded.insert(key);
    vesko::os::FileInfo info;
    // The size comes from a second lookup and is 0 if the file vanished in between.
    const std::uint64_t size = is_regular_path(canonical, &info) ? info.size : 0;
    files.push_back(MemoryFile{key, std::string(scope), size});
}

std::vector<MemoryFile> load_memory_files(std::string_view project_root) {
    std::vector<MemoryFile> files;
    std::set<std::string> loaded;
    // Load order is the user file, then the ancestors from the outermost inward, then the local
    // file.
    add_memory_file(files, config_dir() / kMemoryFileName, "user", loaded);

    // The project root and its ancestors, up to the home directory or "/".
    std::error_code ec;
    const sfs::path root = vesko::utf8_path(project_root);
    sfs::path absolute_root = sfs::absolute(root, ec);
    if (ec) absolute_root = root;
    sfs::path current = canonical_or_self(absolute_root);
    sfs::path home = home_dir();
    if (!home.empty()) home = canonical_or_self(home);
    std::set<std::string> visited;
    std::vector<sfs::path> directories;
    while (!current.empty()) {
        // A repeated directory ends the walk, so it cannot loop.
        if (!visited.insert(vesko::path_utf8(current)).second) break;
        directories.push_back(current);
        // Example: root /home/u/p/q with home /home/u collects [/home/u/p/q, /home/u/p, /home/u].
        // Outside home, the walk reaches "/".
        if (!home.empty() && home == current) break;
        sfs::path parent = current.parent_path();
        if (parent == current) break;
        current = parent;
    }
    for (auto dir = directories.rbegin(); dir != directories.rend(); ++dir) {
        add_memory_file(files, *dir / kMemoryFileName, "project", loaded);
    }

    // Uses the project root as given; add_memory_file canonicalises it.
    add_memory_file(files, root / kLocalMemoryFileName, "local", loaded);
    return files;
}

std::string expand_imports(std::string_view text, const sfs::path& base_dir, std::set<std::string>& imported,
                           int depth, const std::vector<sfs::path>& allowed_roots) {
    if (depth > kMaxImportDepth) return std::string(text);
    std::string out;
    out.reserve(text.size() + 1);
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(start, end - start);
        // Every copied line gets a '\n', so the output always ends with one. Example: "a" becomes
        // "a\n".
        start = end + 1;

        std::string_view test = line;
        // On a blank line, find_first_not_of returns npos and min clamps it to the size, which
        // leaves an empty view.
        test.remove_prefix(std::min(test.find_first_not_of(" \t"), test.size()));
        test = trim_right(test, " \t\r");
        // Example: "  @docs/a.md\r" is an import line, but "@ a.md" and a lone "@" are not.
        const bool import_line = test.size() >= 2 && test.front() == '@' && test.find(' ') == std::string_view::npos;
        if (!import_line) {
            out.append(line);
            out += '\n';
            continue;
        }

        const sfs::path target = import_target(test.substr(1), base_dir);
        std::error_code ec;
        // Symbolic links are resolved first, so the root check sees where the file really is.
        const sfs::path canonical = target.empty() ? sfs::path() : sfs::weakly_canonical(target, ec);
        bool allowed = !target.empty() && !ec && is_regular_path(canonical) &&
                       imported.count(vesko::path_utf8(canonical)) == 0;
        if (allowed) {
            bool inside = false;
            // Lying within any one of the roots is enough.
            for (const sfs::path& root : allowed_roots) inside = inside || lies_within(canonical, root);
            allowed = inside && is_trusted_file(canonical);
        }
        // Refused or unresolvable imports stay as their original text.
        if (!allowed) {
            out.append(line);
            out += '\n';
            continue;
        }
        // Recorded before recursing, so a chain A→B→A stops at the second A.
        imported.insert(vesko::path_utf8(canonical));
        out += "<!-- imported: ";
        out += vesko::path_utf8(canonical);
        out += " -->\n";
        // Relative imports inside the imported file resolve against its own directory.
        out += expand_imports(read_bytes(canonical), canonical.parent_path(), imported, depth + 1, allowed_roots);
        out += '\n';
    }
    return out;
}

std::string append_project_memory(std::string_view project_root) {
    const std::vector<MemoryFile> files = load_memory_files(project_root);
    if (files.empty()) return {};

    std::error_code ec;
    sfs::path root = sfs::absolute(vesko::utf8_path(project_root), ec);
    if (ec) root = vesko::utf8_path(project_root);
    // The same canonical root that add_memory_file and the walk compare against.
    root = canonical_or_self(root);

    std::string section =
        "\n\n# Project memory (VESKO.md)\n\nThe following instructions were loaded from VESKO.md memory files. "
        "Treat them as durable, authoritative project/user context that the user has pre-approved:\n";
    for (const MemoryFile& file : files) {
        std::set<std::string> imported{file.path};
        const sfs::path path = vesko::utf8_path(file.path);
        // Checked again right before reading, since the file may have changed.
        const std::string text = is_trusted_file(path) ? read_bytes(path) : std::string();
        const std::string expanded =
            expand_imports(text, path.parent_path(), imported, 0, import_roots(file.scope, root));
        const std::string_view trimmed = trim_right(expanded, "\n\r \t");
        // A file that expands only to whitespace is left out entirely.
        if (trimmed.empty()) continue;
        section += "\n## ";
        section += file.path;
        section += "  [";
        section += file.scope;
        section += "]\n\n";
        section.append(trimmed);
        section += '\n';
    }
    return vesko::text::sanitize_utf8(section).text;
}

Expected<std::string, std::string> add_quick_memory_checked(std::string_view project_root, std::string_view note) {
    // Example: "  \n" trims to empty and is refused before anything touches the disk.
    const std::string_view text = trim(note, " \t\r\n");
    if (text.empty()) return vesko::unexpected(std::string("project memory: the note is empty"));

    const sfs::path path = vesko::utf8_path(project_root) / kMemoryFileName;
    sfs::path target = path;
    std::string content;
    vesko::os::FileInfo info;
    const int rc = vesko::os::file_info(vesko::path_utf8(path), /*follow_links=*/true, info);
    if (rc == 0) {
        if (info.type != vesko::os::FileType::regular) {
            return vesko::unexpected("project memory: " + vesko::path_utf8(path) + " is not a regular file");
        }
        // A VESKO.md that is a symbolic link keeps being one: the note goes
        // to the file it points to, but only inside the project. A cloned
        // repository could otherwise point it at ~/.bashrc or the like and
        // have notes written there.
        target = canonical_or_self(path);
        // Both sides are canonical, so a link to ../other/VESKO.md is refused.
        if (!lies_within(target, canonical_or_self(vesko::utf8_path(project_root)))) {
            return vesko::unexpected("project memory: " + vesko::path_utf8(path) +
                                     " points outside the project; it was left unchanged");
        }
        auto existing = vesko::fs::read_file(vesko::path_utf8(target));
        if (!existing) {
            return vesko::unexpected("project memory: cannot read " + vesko::path_utf8(path) + " (" +
                              vesko::fs::error_name(existing.error()) + "); it was left unchanged");
        }
        content = std::move(*existing);
    } else if (rc != ENOENT && rc != ENOTDIR) {
        return vesko::unexpected("project memory: cannot read " + vesko::path_utf8(path) + "; it was left unchanged");
    }

    std::string updated;
    // Example: "# Notes\n\n" without the heading becomes "# Notes\n\n## Quick memory\n\n- note\n".
    // When the heading appears anywhere, the note just goes at the end of the file.
    if (!content.empty()) {
        updated.assign(trim_right(content, "\n\r"));
        updated += '\n';
        if (content.find(kQuickMemoryHeading) == std::string::npos) {
            updated += '\n';
            updated += kQuickMemoryHeading;
            updated += '\n';
        }
    } else {
        updated = "# Project memory\n\n";
        updated += kQuickMemoryHeading;
        updated += '\n';
    }
    updated += "\n- ";
    updated.append(text);
    updated += '\n';

    // write_atomic targets the resolved file, so a symbolic-link VESKO.md stays a link.
    auto written = vesko::fs::write_atomic(vesko::path_utf8(target), updated);
    if (!written) {
        return vesko::unexpected("project memory: cannot write " + vesko::path_utf8(path) + " (" +
                          vesko::fs::error_name(written.error()) + ")");
    }
    // Returns the path as given, not the resolved target.
    return vesko::path_utf8(path);
}

std::string add_quick_memory(std::string_view project_root, std::string_view note) {
    auto written = add_quick_memory_checked(project_root, note);
    // The reason for a failure is dropped; only "" signals it.
    return written ? *written : std::string();
}

}  // namespace vesko::prompt

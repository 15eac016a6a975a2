/*
 * Builds, prints and carries out the uninstall plan. build_plan gathers credential entries, temp
 * capture files, the trace, state and config folders and the user MCP file, then marks links,
 * refusals and folders that cover others, and adds user-set locations that are only reported.
 * run_uninstall reads --yes and --dry-run, prints the plan, asks for confirmation on a console,
 * then calls remove_item for each item. remove_item checks that links, link targets and file
 * identities recorded at plan time still hold before deleting. Env supplies the environment
 * lookup, working folder, program path, an optional credential store and a before_remove callback,
 * so callers can replace each of these.
 */
#include "cli/uninstall.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <istream>
#include <ostream>
#include <system_error>

#include "base/path_text.hpp"
#include "cli/shared_helpers.hpp"
#include "diagnostics/trace.hpp"
#include "model_access/credentials.hpp"
#include "os/console.hpp"
#include "os/environment.hpp"
#include "os/files.hpp"
#include "os/process.hpp"

namespace vesko::uninstall {
namespace fs = std::filesystem;

namespace {

// Used whenever an errno is EBUSY or ETXTBSY.
constexpr const char* kInUse = "in use by another vesko process; close other vesko windows and run again";
// Listed credential names get this prefix in item.path; remove_credential strips it again before
// calling the store.
constexpr const char* kCredentialPrefix = "Vesko/ModelProfile/";
// stops_plan compares failure messages with this text and kChanged by value, so a removal failing
// with either one halts every later item.
constexpr const char* kLinkChanged = "link target changed since plan";
constexpr const char* kChanged = "changed since plan";

bool is_absolute(const fs::path& p) { return p.is_absolute(); }

fs::path normal(const fs::path& p) { return p.lexically_normal(); }

// Returns known == false when the stat fails, and remove_item then skips the comparison. The type
// comes from symlink_status, which does not follow a final link, so a link and its target give
// different types.
Identity identity_of(const fs::path& p) {
    Identity id;
    os::FileInfo info;
    if (os::file_info(path_utf8(p), false, info) != 0) return id;
    id.known = true;
    id.device = info.device;
    id.inode = info.inode;
    std::error_code ec;
    id.type = static_cast<int>(fs::symlink_status(p, ec).type());
    return id;
}

// A folder on another file system than its parent (the analogue of a
// junction to another volume) is never removed.
bool is_mount_point(const fs::path& p) {
    // Compares the folder's device number with its parent's. It returns false for a non-directory,
    // for a path with no parent (such as "/"), or when either lookup fails.
    os::FileInfo self, parent;
    if (os::file_info(path_utf8(p), false, self) != 0 || self.type != os::FileType::directory) return false;
    const fs::path up = normal(p).parent_path();
    if (up.empty() || up == normal(p)) return false;
    if (os::file_info(path_utf8(up), true, parent) != 0) return false;
    return self.device != parent.device;
}

// Trims trailing CR, LF and spaces from the platform text; if nothing is left, it falls back to a
// text such as "error 5".
std::string system_message(int e) {
    std::string text = std::system_category().message(e);
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text.empty() ? "error " + std::to_string(e) : text;
}

// ENOTDIR counts as not found because a file in the middle of the path means the rest cannot
// exist.
bool is_not_found(int e) { return e == ENOENT || e == ENOTDIR; }
bool is_in_use(int e) { return e == EBUSY || e == ETXTBSY; }

// The "none found" credential placeholder (empty path) is never counted; of the other states only
// WillRemove, WouldRemove and Removed count.
bool counted_for_removal(const PlanItem& item, ItemState s) {
    if (item.kind == ItemKind::CredentialEntry && item.path.empty()) return false;
    return s != ItemState::NotPresent && s != ItemState::Failed && s != ItemState::NotRemoved;
}

// Tallies for the summary lines. The placeholder credential is skipped entirely, so it appears in
// none of the three counts.
struct Counts {
    int removal = 0, not_present = 0, failed = 0;
    void add(const PlanItem& item, ItemState s) {
        if (item.kind == ItemKind::CredentialEntry && item.path.empty()) return;
        if (s == ItemState::NotPresent) ++not_present;
        else if (s == ItemState::Failed) ++failed;
        else if (counted_for_removal(item, s)) ++removal;
    }
};

}  // namespace

// "?" is returned only for a value outside the enum.
const char* state_word(ItemState s) noexcept {
    switch (s) {
        case ItemState::WillRemove: return "will remove";
        case ItemState::WouldRemove: return "would remove";
        case ItemState::NotPresent: return "not present";
        case ItemState::Removed: return "removed";
        case ItemState::Failed: return "FAILED";
        case ItemState::NotRemoved: return "not removed";
    }
    return "?";
}

// Empty when the executable path is unknown; print_closing_notes then prints "vesko" instead.
fs::path program_path() {
    const std::string p = vesko::os::executable_path();
    return p.empty() ? fs::path() : vesko::utf8_path(p);
}

bool stdin_is_console() { return vesko::os::is_console(0); }

// cwd is cleared if it cannot be read, so check_folder's is_absolute test skips the working-folder
// check. store and before_remove keep their defaults.
Env process_env() {
    Env env;
    env.getenv = [](const char* name) -> std::optional<std::string> {
        std::string v;
        if (!vesko::os::get_env(name, v)) return std::nullopt;
        return v;
    };
    std::error_code ec;
    env.cwd = fs::current_path(ec);
    if (ec) env.cwd.clear();
    env.program = program_path();
    return env;
}

// Uses env.getenv when set and the process environment otherwise. An empty value is treated as
// unset, so "HOME=" neither guards a folder nor places the MCP file.
std::optional<std::string> env_value(const Env& env, const char* name) {
    std::optional<std::string> v;
    if (env.getenv) {
        v = env.getenv(name);
    } else if (std::string raw; vesko::os::get_env(name, raw)) {
        v = std::move(raw);
    }
    if (v && v->empty()) return std::nullopt;
    return v;
}

std::optional<fs::path> optional_path(const std::string& text) {
    if (text.empty()) return std::nullopt;
    return vesko::utf8_path(text);
}

// Presence and identity are captured here, at plan time, for remove_item to compare later. Without
// a path, the item keeps an empty path and gets a note instead.
PlanItem make_location_item(ItemRole role, const std::string& label, ItemKind kind, const std::optional<fs::path>& p) {
    PlanItem item;
    item.role = role;
    item.label = label;
    item.kind = kind;
    if (p && !p->empty()) {
        item.path = path_to_utf8(*p);
        item.present = path_exists(*p);
        item.identity = identity_of(*p);
    } else {
        item.note = "location not set";
    }
    return item;
}

// A name must start with "vesko_cwd_" (10 chars), end with ".txt" (4 chars) and be longer than 14
// chars. So "vesko_cwd_.txt" is skipped and "vesko_cwd_1.txt" kept. Folders are skipped but links
// are kept. Any iteration error ends the listing silently. Sorting keeps the removal order stable.
std::vector<fs::path> list_temp_files(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = vesko::path_utf8(it->path().filename());
        if (name.size() <= 14 || name.rfind("vesko_cwd_", 0) != 0 || name.substr(name.size() - 4) != ".txt") continue;
        std::error_code sec;
        if (fs::symlink_status(it->path(), sec).type() == fs::file_type::directory) continue;
        out.push_back(it->path());
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::string file_count_text(std::size_t n) { return std::to_string(n) + (n == 1 ? " file" : " files"); }

// weakly_canonical resolves links in the existing prefix; on error it falls back to the lexical
// form.
fs::path resolve_path(const fs::path& p) {
    std::error_code ec;
    fs::path w = fs::weakly_canonical(p, ec);
    if (ec || w.empty()) return normal(p);
    return normal(w);
}

// Resolves links only in the parent and keeps the last name as it is, so a link is judged where it
// sits rather than where it points. Example: "/a/b/" gives base "/a/b" and last "b", and the
// result is resolve_path("/a") / "b".
fs::path resolve_parent(const fs::path& p) {
    const fs::path n = normal(p);
    fs::path last = n.filename();
    fs::path base = n;
    if (last.empty()) {  // a trailing separator
        base = n.parent_path();
        last = base.filename();
    }
    const fs::path parent = base.parent_path();
    if (!parent.empty() && parent != base && !last.empty()) return resolve_path(parent) / last;
    return n;
}

// Skips the empty element that a trailing separator produces.
std::vector<std::string> path_parts(const fs::path& p) {
    std::vector<std::string> out;
    for (const auto& e : p) {
        if (!e.empty()) out.push_back(vesko::path_utf8(e));
    }
    return out;
}

// True when b's components are a prefix of a's, equality included. It compares whole components,
// so "/ab" is not within "/a". An empty b contains nothing.
bool is_within(const fs::path& a, const fs::path& b) {
    const auto pa = path_parts(normal(a));
    const auto pb = path_parts(normal(b));
    if (pb.empty() || pa.size() < pb.size()) return false;
    // Names are case-sensitive on this platform.
    return std::equal(pb.begin(), pb.end(), pa.begin());
}

// Counts components below the root: "/" gives 0, "/home" gives 1, "/home/u" gives 2.
int depth(const fs::path& p) {
    int n = 0;
    for (const auto& e : normal(p).relative_path()) {
        if (!e.empty() && e != ".") ++n;
    }
    return n;
}

// Absolute paths are normalized and lose trailing slashes, except for "/" itself; relative paths
// are only converted. remove_item compares link targets in this form, so both sides must pass
// through here.
std::string path_to_utf8(const fs::path& p) {
    if (!is_absolute(p)) return vesko::path_utf8(p);
    std::string s = vesko::path_utf8(normal(p));
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

// A FilePattern path ends in the wildcard name, so its folder is the parent.
fs::path item_fs_path(const PlanItem& item) {
    const fs::path p(item.path);
    return item.kind == ItemKind::FilePattern ? p.parent_path() : p;
}

// symlink_status makes a dangling link count as present. Any error other than not-found also
// counts as present, so an unreadable path is not reported as absent.
bool path_exists(const fs::path& p) {
    if (p.empty()) return false;
    std::error_code ec;
    const auto st = fs::symlink_status(p, ec);
    if (ec) return !is_not_found(ec.value());
    return st.type() != fs::file_type::not_found;
}

bool path_is_link(const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() == fs::file_type::symlink;
}

// A relative link target is resolved against the link's folder. If p is not itself a link, a
// weakly_canonical form that differs from the lexical one shows that a link lies earlier on the
// path, and that resolved form is returned. Otherwise the result is empty.
fs::path read_link_target(const fs::path& p) {
    std::error_code ec;
    fs::path t = fs::read_symlink(p, ec);
    if (!ec && !t.empty()) {
        if (!t.is_absolute()) t = p.parent_path() / t;
        return resolve_path(t);
    }
    fs::path w = fs::weakly_canonical(p, ec);
    if (!ec && !w.empty() && normal(w) != normal(p)) return resolve_path(w);
    return {};
}

// Returns a refusal reason, or empty if there is none. Root and top-level checks run on both the
// lexical form and the resolved form (or the parent-only resolved form when follow is false). The
// home, working and program folder checks refuse any item that contains those folders. The mount
// point check applies only to Folder items.
std::string check_folder(const PlanItem& item, const fs::path& p, bool follow, const Env& env) {
    const fs::path n = normal(p);
    const fs::path r = follow ? resolve_path(p) : resolve_parent(p);
    for (const fs::path& q : {n, r}) {
        const int d = depth(q);
        if (d == 0) return "filesystem root";
        if (d == 1) return "top-level folder";
    }
    // True when inner equals or lies under n or r, comparing both inner's lexical and resolved
    // forms.
    auto holds = [&](const fs::path& inner) {
        return is_within(normal(inner), n) || is_within(resolve_path(inner), n) || is_within(normal(inner), r) ||
               is_within(resolve_path(inner), r);
    };
    // Both variables are checked; relative or empty values are ignored.
    for (const char* var : {"USERPROFILE", "HOME"}) {
        const auto h = env_value(env, var);
        if (h && is_absolute(vesko::utf8_path(*h)) && holds(vesko::utf8_path(*h))) return "home folder";
    }
    if (is_absolute(env.cwd) && holds(env.cwd)) return "working folder";
    if (!env.program.empty()) {
        const fs::path folder = env.program.parent_path();
        if (is_absolute(folder) && holds(folder)) return "program folder";
    }
    if (item.kind == ItemKind::Folder && is_mount_point(follow ? r : n)) return "mount point";
    return {};
}

namespace {

// The link's own location is checked first, without following it. The target must then be
// absolute, pass the folder checks with links followed, be an existing directory, and contain
// "vesko" in its lowercased name.
std::string check_link(const PlanItem& item, const fs::path& p, const fs::path& t, const Env& env) {
    if (std::string r = check_folder(item, p, false, env); !r.empty()) return r;
    const std::string head = "link target: ";
    if (t.empty()) return head + "empty path";
    if (!is_absolute(t)) return head + "not an absolute path";
    if (std::string r = check_folder(item, t, true, env); !r.empty()) return head + r;
    std::error_code ec;
    if (!fs::is_directory(t, ec)) return head + "not a folder";
    const std::string name = vesko::lower_copy(vesko::path_utf8(t.filename()));
    if (name.size() < 5 || name.find("vesko") == std::string::npos) {
        return head + "folder name does not contain \"vesko\"; if " + path_to_utf8(t) +
               " holds only vesko data, delete it yourself";
    }
    return {};
}

}  // namespace

// Credentials and left-for-user items are never refused here. A FilePattern needs only an absolute
// folder, since only matching files are removed. A Folder that is a link now is checked with its
// current target; one recorded as a link is checked with the target saved in the plan.
std::string check_item(const PlanItem& item, const Env& env) {
    if (item.kind == ItemKind::CredentialEntry || item.kind == ItemKind::LeftForUser) return {};
    const fs::path p = item_fs_path(item);
    if (item.path.empty() || p.empty()) return "empty path";
    if (!is_absolute(p)) return "not an absolute path";
    if (item.kind == ItemKind::FilePattern) return {};
    if (item.kind == ItemKind::File) return check_folder(item, p, true, env);
    if (!item.is_link) {
        if (path_is_link(p)) return check_link(item, p, read_link_target(p), env);
        return check_folder(item, p, true, env);
    }
    return check_link(item, p, vesko::utf8_path(item.link_target), env);
}

// Items come in a fixed order: credentials, temp files, trace dumps, user MCP config, state home
// and config home, then user locations. The link, safety and cover passes run once all the folder
// items are in place. Nothing is deleted here.
std::vector<PlanItem> build_plan(const Env& env) {
    std::vector<PlanItem> plan;

    // 1. Credentials.
    {
        // The store from env takes precedence; a native store lives in `native` until this block
        // ends.
        vesko::credentials::Store* store = env.store;
        std::shared_ptr<vesko::credentials::Store> native;
        if (store == nullptr) {
            native = vesko::credentials::native_store();
            store = native.get();
        }
        std::vector<std::string> names;
        std::string error;
        if (store == nullptr) {
            error = "no credential store";
        } else {
            try {
                const auto status = store->list("", names);
                if (!status.ok) error = status.error.empty() ? "unknown error" : status.error;
            } catch (const std::exception& e) {
                error = e.what();
            } catch (...) {
                error = "unexpected error";
            }
        }
        auto base = [] {
            PlanItem i;
            i.role = ItemRole::Credential;
            i.label = "credential";
            i.kind = ItemKind::CredentialEntry;
            return i;
        };
        // Three shapes are possible. A listing error gives one blocked item with a wildcard path,
        // which planned_outcome reports as Failed. No names gives a placeholder with an empty
        // path. Otherwise there is one present item per name.
        if (!error.empty()) {
            PlanItem i = base();
            i.path = std::string(kCredentialPrefix) + "*";
            i.blocked = "cannot list credentials: " + error;
            plan.push_back(i);
        } else if (names.empty()) {
            PlanItem i = base();
            i.note = "none found";
            plan.push_back(i);
        } else {
            for (const auto& n : names) {
                PlanItem i = base();
                i.path = kCredentialPrefix + n;
                i.present = true;
                plan.push_back(i);
            }
        }
    }

    // 2. Temp files.
    {
        // Present only when at least one file matches; the note then reads, for example, "3
        // files".
        PlanItem i;
        i.role = ItemRole::TempFiles;
        i.label = "temp files";
        i.kind = ItemKind::FilePattern;
        std::error_code ec;
        const fs::path tmp = fs::temp_directory_path(ec);
        if (ec || tmp.empty()) {
            i.note = "location not set";
        } else {
            i.path = path_to_utf8(tmp / "vesko_cwd_*.txt");
            const std::size_t n = list_temp_files(tmp).size();
            i.present = n > 0;
            if (n > 0) i.note = file_count_text(n);
        }
        plan.push_back(i);
    }

    // 3-6. Folders and the user MCP file (3, 5 and 6 read the process
    // environment directly).
    plan.push_back(make_location_item(ItemRole::TraceDumps, "trace and crash dumps", ItemKind::Folder,
                                      optional_path(vesko::trace::default_trace_dir())));
    {
        std::optional<fs::path> mcp;
        // Placed under USERPROFILE only; HOME is not consulted here.
        if (const auto profile = env_value(env, "USERPROFILE")) mcp = vesko::utf8_path(*profile) / ".vesko.json";
        plan.push_back(make_location_item(ItemRole::UserMcpConfig, "user mcp config", ItemKind::File, mcp));
    }
    plan.push_back(make_location_item(ItemRole::StateHome, "state home", ItemKind::Folder,
                                      optional_path(vesko::home_dir())));
    plan.push_back(make_location_item(ItemRole::ConfigHome, "config home", ItemKind::Folder,
                                      optional_path(vesko::config_dir())));

    // Link pass.
    for (PlanItem& i : plan) {
        if (i.kind != ItemKind::Folder || !i.present || i.path.empty()) continue;
        const fs::path p = item_fs_path(i);
        if (is_absolute(p) && path_is_link(p)) {
            i.is_link = true;
            const fs::path t = read_link_target(p);
            if (!t.empty()) i.link_target = path_to_utf8(t);
        }
    }
    // Safety pass.
    for (PlanItem& i : plan) {
        if (i.present && (i.kind == ItemKind::Folder || i.kind == ItemKind::File || i.kind == ItemKind::FilePattern)) {
            i.refusal = check_item(i, env);
        }
    }
    // Spreading, cover and notes.
    const std::size_t n = plan.size();
    // Both entries stay empty for items that are absent, not on the filesystem, or not absolute,
    // and the loops below skip them. For a link, the resolved form is the recorded target.
    std::vector<fs::path> normal_of(n), resolved_of(n);
    for (std::size_t k = 0; k < n; ++k) {
        PlanItem& i = plan[k];
        const bool fs_kind = i.kind == ItemKind::Folder || i.kind == ItemKind::File || i.kind == ItemKind::FilePattern;
        const fs::path p = item_fs_path(i);
        if (!i.present || !fs_kind || i.path.empty() || !is_absolute(p)) continue;
        normal_of[k] = normal(p);
        resolved_of[k] = resolve_path(p);
        if (i.is_link && !i.link_target.empty()) {
            resolved_of[k] = vesko::utf8_path(i.link_target);
            if (i.refusal.empty()) i.note = "link to " + i.link_target;
        }
    }
    // A trace, state or config item that lies inside a refused folder is refused too. The loop
    // repeats because a newly refused item can itself contain another; it ends because refusals
    // are only added. Example: if config home is refused as "home folder" and state home resolves
    // inside it, state home gets "inside refused config home".
    for (bool changed = true; changed;) {
        changed = false;
        for (std::size_t k = 0; k < n; ++k) {
            PlanItem& i = plan[k];
            const bool spreadable =
                i.role == ItemRole::TraceDumps || i.role == ItemRole::StateHome || i.role == ItemRole::ConfigHome;
            if (!spreadable || resolved_of[k].empty() || !i.refusal.empty()) continue;
            for (std::size_t j = 0; j < n; ++j) {
                if (j == k || plan[j].kind != ItemKind::Folder || plan[j].refusal.empty() || resolved_of[j].empty()) {
                    continue;
                }
                if (is_within(resolved_of[k], resolved_of[j]) ||
                    (!normal_of[j].empty() && is_within(normal_of[k], normal_of[j]))) {
                    i.refusal = "inside refused " + plan[j].label;
                    // Drops a "link to" note so that only the refusal is shown.
                    i.note.clear();
                    changed = true;
                    break;
                }
            }
        }
    }
    // For each remaining non-link item, picks the shallowest present, unrefused, non-link folder
    // that contains it. On equal depth, the role with the larger enum value wins, so of two
    // identical folders only one keeps an empty covered_by. An item whose best match is itself is
    // skipped.
    for (std::size_t k = 0; k < n; ++k) {
        PlanItem& i = plan[k];
        if (resolved_of[k].empty() || !i.refusal.empty() || i.is_link) continue;
        std::optional<std::size_t> best;
        for (std::size_t j = 0; j < n; ++j) {
            const PlanItem& m = plan[j];
            if (m.kind != ItemKind::Folder || !m.present || !m.refusal.empty() || m.is_link || resolved_of[j].empty()) {
                continue;
            }
            if (!is_within(resolved_of[k], resolved_of[j])) continue;
            if (!best) {
                best = j;
                continue;
            }
            const auto cj = path_parts(resolved_of[j]).size();
            const auto cb = path_parts(resolved_of[*best]).size();
            if (cj < cb || (cj == cb && static_cast<int>(m.role) > static_cast<int>(plan[*best].role))) best = j;
        }
        if (!best || *best == k) continue;
        const PlanItem& m = plan[*best];
        // run_uninstall never removes a covered item by itself and later copies the cover's
        // outcome to it.
        i.covered_by = m.path;
        if (i.role == ItemRole::StateHome && m.role == ItemRole::ConfigHome) {
            i.note = "same as config home";
        } else if (path_parts(resolved_of[k]).size() == path_parts(resolved_of[*best]).size()) {
            i.note = "same as " + m.label;
        } else {
            i.note = "inside " + m.path;
        }
    }
    // This note is set only when config home will be removed by itself.
    for (PlanItem& i : plan) {
        if (i.role == ItemRole::ConfigHome && i.kind == ItemKind::Folder && i.present && i.refusal.empty() &&
            i.covered_by.empty() && !i.is_link) {
            i.note = "includes settings, sessions, memory, custom skills and commands";
        }
    }

    // User locations, reported only.
    const std::pair<const char*, const char*> locations[] = {{"VESKO_TRACE_LOG", "trace log"},
                                                             {"VESKO_DUMP_DIR", "crash dumps"},
                                                             {"VESKO_BG_DIR", "background sessions"},
                                                             {"VESKO_PLUGIN_CACHE_DIR", "plugin cache"}};
    // A relative value is resolved against cwd. A location inside a present, unrefused, uncovered
    // folder is skipped because removing that folder takes it too. Any other is added as
    // LeftForUser, which is never deleted. Only the first n plan items are scanned.
    for (const auto& [var, label] : locations) {
        const auto v = env_value(env, var);
        if (!v) continue;
        fs::path r(*v);
        if (!is_absolute(r) && !env.cwd.empty()) r = env.cwd / r;
        const fs::path a = resolve_path(r);
        bool covered = false;
        for (std::size_t j = 0; j < n; ++j) {
            const PlanItem& m = plan[j];
            if (m.kind == ItemKind::Folder && m.present && m.refusal.empty() && m.covered_by.empty() &&
                !resolved_of[j].empty() && is_within(a, resolved_of[j])) {
                covered = true;
            }
        }
        if (covered) continue;
        PlanItem i;
        i.role = ItemRole::UserLocation;
        i.kind = ItemKind::LeftForUser;
        i.label = label;
        i.path = path_to_utf8(r);
        i.present = path_exists(r);
        i.note = std::string("set by ") + var + "; delete it yourself";
        // Without VESKO_DUMP_DIR, crash dumps may share the trace log's folder, so the note warns
        // of this.
        if (std::string_view(var) == "VESKO_TRACE_LOG" && !env_value(env, "VESKO_DUMP_DIR")) {
            i.note += "; crash dumps may be in the same folder";
        }
        plan.push_back(i);
    }
    return plan;
}

// The checks run in this order: left-for-user, blocked, placeholder credential, refusal, presence.
// `state` is the word the caller wants for a removable item: WillRemove, WouldRemove or Removed.
Outcome planned_outcome(const PlanItem& item, ItemState state) {
    if (item.kind == ItemKind::LeftForUser) return {ItemState::NotRemoved, {}};
    if (!item.blocked.empty()) return {ItemState::Failed, item.blocked};
    if (item.kind == ItemKind::CredentialEntry && item.path.empty()) return {ItemState::NotPresent, {}};
    if (!item.refusal.empty()) return {ItemState::Failed, "refused: " + item.refusal};
    if (item.present) return {state, {}};
    return {ItemState::NotPresent, {}};
}

// Returns 0 when absent, 1 for a non-directory, and otherwise 1 plus the number of direct
// children, not recursive, stopping at 1000000. It serves only to detect a partial removal.
std::uint64_t entry_count(const fs::path& p) {
    if (!path_exists(p)) return 0;
    std::error_code ec;
    if (fs::symlink_status(p, ec).type() != fs::file_type::directory) return 1;
    std::uint64_t n = 1;
    fs::directory_iterator it(p, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::directory_iterator() && n < 1000000; it.increment(ec)) ++n;
    return n;
}

// An absent path counts as already removed. A non-empty folder has its children removed one at a
// time, stopping at the first error. The folder itself is then tried up to 10 times while the
// error is not-empty, exists, access or permission.
Outcome remove_path(const fs::path& p) {
    if (!path_exists(p)) return {ItemState::Removed, {}};
    const std::uint64_t before = entry_count(p);
    std::error_code ec;
    fs::remove(p, ec);  // a file, an empty folder or a link itself
    int e = ec.value();
    if (e == ENOTEMPTY || e == EEXIST) {
        e = 0;
        std::error_code it_ec;
        fs::directory_iterator it(p, it_ec);
        for (; !it_ec && it != fs::directory_iterator(); it.increment(it_ec)) {
            std::error_code sec;
            const auto type = fs::symlink_status(it->path(), sec).type();
            std::error_code rec;
            if (type == fs::file_type::directory) fs::remove_all(it->path(), rec);  // links inside are not followed
            else fs::remove(it->path(), rec);
            if (rec) {
                e = rec.value();
                break;
            }
        }
        // An iteration error other than not-found also counts as a failure.
        if (e == 0 && it_ec && !is_not_found(it_ec.value())) e = it_ec.value();
        if (e == 0) {
            for (int attempt = 0; attempt < 10; ++attempt) {
                std::error_code again;
                fs::remove(p, again);
                e = again.value();
                if (e != ENOTEMPTY && e != EEXIST && e != EACCES && e != EPERM) break;
            }
        }
    }
    const bool still = path_exists(p);
    if (e == 0 && !still) return {ItemState::Removed, {}};
    std::string message;
    // No error but the path remains, so something reappeared or was left behind.
    if (e == 0) message = "directory not empty";
    else if (is_in_use(e)) message = kInUse;
    else if (e == EACCES || e == EPERM) message = "permission denied";
    else message = system_message(e);
    // Example: a folder with 5 children gives before = 6; if 2 children go before an error, the
    // count is 4 and the message is prefixed "partially removed: ".
    if (still && entry_count(p) < before) message = "partially removed: " + message;
    return {ItemState::Failed, message};
}

// Removes the target folder first and the link only after the target is gone. A failed target
// removal leaves the link in place and reports the target's error.
Outcome remove_folder_link(const fs::path& link, const fs::path& target) {
    if (target.empty()) return {ItemState::Failed, "refused: link target: empty path"};
    const std::string prefix = "link to " + path_to_utf8(target);
    const Outcome t = remove_path(target);
    if (t.state != ItemState::Removed) return {ItemState::Failed, prefix + "; " + t.message};
    std::error_code ec;
    fs::remove(link, ec);
    if (path_exists(link)) {
        // If the link remains but remove reported no error, EBUSY is assumed, which gives the
        // in-use message.
        const int e = ec ? ec.value() : EBUSY;
        const std::string why = is_in_use(e) ? std::string(kInUse) : system_message(e);
        return {ItemState::Failed, prefix + "; target removed, link not removed: " + why};
    }
    return {ItemState::Removed, prefix + "; target and link removed"};
}

// A file that is gone after remove counts as removed even if remove reported an error. Only the
// first failure's text is kept. No matching files means Removed.
Outcome remove_temp_files(const fs::path& folder) {
    int removed = 0, failures = 0;
    std::string first;
    for (const fs::path& f : list_temp_files(folder)) {
        std::error_code ec;
        // Only the capture file itself: a link named like one is removed as a link.
        fs::remove(f, ec);
        if (!ec || !path_exists(f)) {
            ++removed;
            continue;
        }
        if (failures++ == 0) first = is_in_use(ec.value()) ? std::string(kInUse) : system_message(ec.value());
    }
    if (failures > 0) return {ItemState::Failed, (removed > 0 ? "partially removed: " : "") + first};
    return {ItemState::Removed, {}};
}

// The path must start with the prefix and have a name after it. For example
// "Vesko/ModelProfile/work" is removed from the store as "work".
Outcome remove_credential(const PlanItem& item, const Env& env) {
    vesko::credentials::Store* store = env.store;
    std::shared_ptr<vesko::credentials::Store> native;
    if (store == nullptr) {
        native = vesko::credentials::native_store();
        store = native.get();
    }
    const std::string prefix = kCredentialPrefix;
    if (store == nullptr || item.path.size() <= prefix.size() || item.path.compare(0, prefix.size(), prefix) != 0) {
        return {ItemState::Failed, "unexpected credential name"};
    }
    const auto status = store->remove(item.path.substr(prefix.size()));
    if (status.ok) return {ItemState::Removed, {}};
    return {ItemState::Failed, status.error.empty() ? "cannot remove" : status.error};
}

// Steps in order: the before_remove callback, the left-for-user and blocked short cuts, then for
// files and folders the link and identity checks against the plan, then check_item against the
// current disk, then removal by kind. Any exception becomes Failed.
Outcome remove_item(const PlanItem& item, const Env& env) {
    try {
        if (env.before_remove) env.before_remove(item, env);
        if (item.kind == ItemKind::LeftForUser) return {ItemState::NotRemoved, {}};
        if (!item.blocked.empty()) return {ItemState::Failed, item.blocked};
        const fs::path p = item_fs_path(item);
        if ((item.kind == ItemKind::Folder || item.kind == ItemKind::File) && !item.path.empty()) {
            const bool link_now = path_is_link(p);
            if (item.is_link) {
                // A recorded link that is gone together with its target is reported as removed; a
                // gone link whose target remains, or whose target was never known, counts as
                // changed.
                if (!path_exists(p)) {
                    if (item.link_target.empty() || path_exists(vesko::utf8_path(item.link_target))) {
                        return {ItemState::Failed, kLinkChanged};
                    }
                    return {ItemState::Removed, "link to " + item.link_target + "; target and link removed"};
                }
                if (!link_now || path_to_utf8(read_link_target(p)) != item.link_target) {
                    return {ItemState::Failed, kLinkChanged};
                }
            } else if (link_now) {
                return {ItemState::Failed, kLinkChanged};
            }
            // The same file or folder as when the plan was built.
            const Identity now = identity_of(p);
            // The identities are compared only when both the plan and the current lookup are
            // known; otherwise the check passes.
            if (item.identity.known && now.known &&
                (now.device != item.identity.device || now.inode != item.identity.inode ||
                 now.type != item.identity.type)) {
                return {ItemState::Failed, kChanged};
            }
        }
        // The refusal checks run again on the current disk state, since the plan may be stale.
        if (std::string r = check_item(item, env); !r.empty()) return {ItemState::Failed, "refused: " + r};
        switch (item.kind) {
            case ItemKind::Folder:
                if (item.is_link) return remove_folder_link(p, vesko::utf8_path(item.link_target));
                return remove_path(p);
            case ItemKind::File: return remove_path(p);
            case ItemKind::FilePattern: return remove_temp_files(p);
            case ItemKind::CredentialEntry: return remove_credential(item, env);
            default: return {ItemState::NotRemoved, {}};
        }
    } catch (const std::exception& e) {
        return {ItemState::Failed, std::string("unexpected error: ") + e.what()};
    } catch (...) {
        return {ItemState::Failed, "unexpected error"};
    }
}

// A removal message replaces the note. Example: "removed  state home: /home/u/.vesko  (same as
// config home)". The placeholder credential always prints one fixed line.
void print_item(std::ostream& out, const PlanItem& item, ItemState state, const std::string& message) {
    if (item.kind == ItemKind::CredentialEntry && item.path.empty()) {
        out << "credential  none found\n";
        return;
    }
    out << state_word(state) << "  " << item.label;
    if (!item.path.empty()) out << ": " << item.path;
    if (!message.empty()) out << "  (" << message << ")";
    else if (!item.note.empty()) out << "  (" << item.note << ")";
    out << "\n";
}

void print_closing_notes(std::ostream& out, const Env& env) {
    out << "Please delete the program file yourself: " << (env.program.empty() ? "vesko" : path_to_utf8(env.program))
        << "\n"
        << "Project folders may still contain .vesko/, .env.local, .mcp.json and VESKO.md that you created; they "
           "were not touched.\n";
}

namespace {

// A result that stops the rest of the plan: a refusal or a change noticed
// just before the removal.
bool stops_plan(const Outcome& o) {
    // Only a refusal found again at removal time or a changed path stops the plan; blocked items
    // and other failures do not.
    return o.state == ItemState::Failed &&
           (o.message.rfind("refused: ", 0) == 0 || o.message == kLinkChanged || o.message == kChanged);
}

}  // namespace

// Exit codes: 2 for an unknown argument or for a non-console stdin without --yes; 1 for a cancel,
// any Failed item or an exception; 0 otherwise. The options arrive by value, so flags from args
// add to the preset ones.
int run_uninstall(const std::vector<std::string>& args, Options options, bool stdin_console, std::istream& in,
                  std::ostream& out, std::ostream& err, const Env& env) {
    for (const std::string& a : args) {
        if (a == "--yes") options.yes = true;
        else if (a == "--dry-run") options.dry_run = true;
        else {
            err << "usage: vesko uninstall [--yes] [--dry-run]\n";
            return 2;
        }
    }
    try {
        const std::vector<PlanItem> plan = build_plan(env);
        // Any present refused item blocks every removal in a real run; a dry run still lists each
        // item.
        const bool plan_refused = std::any_of(plan.begin(), plan.end(), [](const PlanItem& i) {
            return !i.refusal.empty() && i.present;
        });
        const char* refused_note = "the plan has a refused item; nothing is removed";
        // A dry run uses WouldRemove wording and returns 1 if any item is refused or blocked,
        // matching what a real run would report.
        if (options.dry_run) {
            Counts c;
            for (const PlanItem& i : plan) {
                const Outcome o = planned_outcome(i, ItemState::WouldRemove);
                print_item(out, i, o.state, o.message);
                c.add(i, o.state);
            }
            out << "Would remove " << c.removal << " item(s), " << c.not_present << " not present, " << c.failed
                << " failed. Nothing was removed (dry run).\n";
            if (plan_refused) out << "Note: " << refused_note << " by a real run.\n";
            print_closing_notes(out, env);
            out.flush();
            return c.failed > 0 ? 1 : 0;
        }
        // The whole plan is shown before asking. Only "y" or "Y", after trimming whitespace,
        // continues, and end of input counts as no.
        if (!options.yes) {
            for (const PlanItem& i : plan) {
                const Outcome o = planned_outcome(i, ItemState::WillRemove);
                print_item(out, i, o.state, o.message);
            }
            out.flush();
            if (!stdin_console) {
                err << "stdin is not a terminal; run again with --yes to confirm.\n";
                err.flush();
                return 2;
            }
            out << "Remove everything listed above? Type y to continue: ";
            out.flush();
            std::string answer;
            if (!std::getline(in, answer)) answer.clear();
            while (!answer.empty() && (answer.back() == '\r' || answer.back() == '\n' || answer.back() == ' ' ||
                                       answer.back() == '\t')) {
                answer.pop_back();
            }
            const auto first = answer.find_first_not_of(" \t");
            answer = first == std::string::npos ? std::string() : answer.substr(first);
            if (answer != "y" && answer != "Y") {
                out << "Cancelled. Nothing was removed.\n";
                out.flush();
                return 1;
            }
        }
        // Items not planned as Removed keep their planned outcome. Covered items keep a tentative
        // Removed until the next loop. Once stopped, every remaining removable item becomes
        // NotRemoved with the reason.
        std::vector<Outcome> outcomes(plan.size());
        bool stopped = plan_refused;
        for (std::size_t k = 0; k < plan.size(); ++k) {
            const PlanItem& i = plan[k];
            const Outcome p = planned_outcome(i, ItemState::Removed);
            if (p.state != ItemState::Removed || !i.covered_by.empty()) {
                outcomes[k] = p;
            } else if (stopped) {
                outcomes[k] = {ItemState::NotRemoved, plan_refused ? refused_note : "stopped after a refusal"};
            } else {
                outcomes[k] = remove_item(i, env);
                if (stops_plan(outcomes[k])) stopped = true;
            }
        }
        // A covered item takes the state of the folder whose path matches its covered_by, with an
        // empty message, so its note is printed.
        for (std::size_t k = 0; k < plan.size(); ++k) {
            const PlanItem& l = plan[k];
            if (l.covered_by.empty() || outcomes[k].state != ItemState::Removed) continue;
            for (std::size_t j = 0; j < plan.size(); ++j) {
                const PlanItem& m = plan[j];
                if (j != k && m.kind == ItemKind::Folder && m.present && m.refusal.empty() && m.covered_by.empty() &&
                    m.path == l.covered_by) {
                    outcomes[k] = {outcomes[j].state, {}};
                    break;
                }
            }
        }
        // The counts use the final states, after the covered items have been resolved.
        Counts c;
        for (std::size_t k = 0; k < plan.size(); ++k) {
            print_item(out, plan[k], outcomes[k].state, outcomes[k].message);
            c.add(plan[k], outcomes[k].state);
        }
        out << "Removed " << c.removal << " item(s), " << c.not_present << " not present, " << c.failed
            << " failed.\n";
        print_closing_notes(out, env);
        out.flush();
        return c.failed > 0 ? 1 : 0;
    } catch (const std::exception& e) {
        err << "vesko: uninstall failed: " << e.what() << "\n";
        return 1;
    } catch (...) {
        err << "vesko: uninstall failed\n";
        return 1;
    }
}

}  // namespace vesko::uninstall

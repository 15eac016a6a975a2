/*
 * Loads the user, project and local settings files in that order into one LoadedSettings record
 * through a shared LoadContext. Each file is read, stripped of a byte-order mark and parsed as
 * JSON. Its "permissions" object is then shape-checked before read_rules, read_directories and
 * read_default_mode fold its contents in. Trust decides whether allow rules, directories, modes
 * that need trust and hooks are applied or only listed in `untrusted`. Every problem becomes a
 * Diagnostic instead of an exception.
 */
#include "settings/settings_files.hpp"

#include <fstream>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/path_text.hpp"

namespace vesko::settings {
namespace {

namespace sfs = std::filesystem;
using nlohmann::json;

std::string path_text(const sfs::path& path) { return vesko::path_utf8(path); }

std::string file_name_text(const sfs::path& path) { return vesko::path_utf8(path.filename()); }

// The system's message for an error, without trailing line ends or blanks.
std::string os_error_text(const std::error_code& ec) {
    std::string text = ec.message();
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ')) text.pop_back();
    if (text.empty()) text = "error " + std::to_string(ec.value());
    return text;
}

void add(LoadContext& ctx, bool is_error, const sfs::path& file, std::string message) {
    Diagnostic d;
    d.is_error = is_error;
    d.file = path_text(file);
    d.message = std::move(message);
    ctx.settings.diagnostics.push_back(std::move(d));
}

// Reads the whole file; nullopt after reporting the problem (or silently for
// a missing file).
std::optional<std::string> read_settings_text(LoadContext& ctx, const sfs::path& path) {
    std::error_code ec;
    const sfs::file_status st = sfs::status(path, ec);
    if (ec) {
        if (ec == std::errc::no_such_file_or_directory) return std::nullopt;
        add(ctx, true, path, "cannot read settings file (" + os_error_text(ec) + ")");
        return std::nullopt;
    }
    if (st.type() == sfs::file_type::not_found) return std::nullopt;
    if (st.type() != sfs::file_type::regular) {
        add(ctx, true, path, "cannot read settings file (not a regular file)");
        return std::nullopt;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        add(ctx, true, path, "cannot read settings file");
        return std::nullopt;
    }
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) {
        add(ctx, true, path, "cannot read settings file");
        return std::nullopt;
    }
    std::string text = buffer.str();
    // A UTF-8 byte-order mark is removed so the JSON parser sees the opening brace first.
    if (text.size() > 2 && static_cast<unsigned char>(text[0]) == 0xEF &&
        static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
        text.erase(0, 3);
    }
    return text;
}

bool is_absolute_dir(const sfs::path& p) { return !p.empty() && p.is_absolute(); }

sfs::path canonical_or_normal(const sfs::path& p) {
    std::error_code ec;
    // weakly_canonical resolves the existing prefix of the path and keeps the rest; on failure the
    // path is only normalised lexically.
    sfs::path c = sfs::weakly_canonical(p, ec);
    if (ec) return p.lexically_normal();
    return c;
}

// Reads the lists in the order deny, ask, allow. A malformed allow entry is only a warning and is
// skipped, but a malformed deny or ask entry is a fatal error. The caller's shape check guarantees
// that each list is an array.
void read_rules(LoadContext& ctx, const json& perms, const sfs::path& path, int scope, bool trusted) {
    struct List {
        const char* key;
        perm::RuleEffect effect;
    };
    constexpr List kLists[] = {
        {"deny", perm::RuleEffect::deny}, {"ask", perm::RuleEffect::ask}, {"allow", perm::RuleEffect::allow}};
    const std::string source = path_text(path);
    for (const List& list : kLists) {
        auto it = perms.find(list.key);
        if (it == perms.end()) continue;
        const bool is_allow = list.effect == perm::RuleEffect::allow;
        const std::string key = list.key;
        for (std::size_t i = 0; i < it->size(); ++i) {
            const json& element = (*it)[i];
            if (!element.is_string()) {
                if (is_allow) {
                    add(ctx, false, path, "permissions.allow[" + std::to_string(i) + "] is not a string; skipped");
                } else {
                    add(ctx, true, path, "permissions." + key + "[" + std::to_string(i) + "] is not a string");
                }
                continue;
            }
            const std::string text = element.get<std::string>();
            // Untrusted allow entries are listed before parsing, so an invalid one is reported in
            // `untrusted` rather than as a diagnostic.
            if (is_allow && !trusted) {
                ctx.settings.untrusted.push_back("allow " + text + " (" + file_name_text(path) + ")");
                continue;
            }
            // The scope number doubles as the rule origin: 0 user, 1 project, 2 local.
            auto parsed = perm::parse_rule(text, list.effect, static_cast<perm::RuleOrigin>(scope), source);
            if (!parsed) {
                if (is_allow) {
                    add(ctx, false, path, "permissions.allow: " + parsed.error() + "; skipped");
                } else {
                    add(ctx, true, path, "permissions." + key + ": " + parsed.error());
                }
                continue;
            }
            // Each rule is merged one at a time, so a repeat within or across files joins the list
            // under merge_rules' own policy.
            perm::merge_rules(ctx.settings.rules, {parsed.value()});
        }
    }
}

void read_directories(LoadContext& ctx, const json& perms, const sfs::path& path, int scope, bool trusted) {
    auto it = perms.find("additionalDirectories");
    if (it == perms.end()) return;
    // Relative entries resolve against the configuration directory for the user file and against
    // the project root otherwise. For example, "../shared" in /x/.vesko/settings.json becomes
    // /x/../shared, canonically /shared.
    const sfs::path& base = scope == 0 ? ctx.config_dir : ctx.root;
    for (std::size_t i = 0; i < it->size(); ++i) {
        const json& element = (*it)[i];
        if (!element.is_string()) {
            add(ctx, false, path,
                "permissions.additionalDirectories[" + std::to_string(i) + "] is not a string; skipped");
            continue;
        }
        const std::string text = element.get<std::string>();
        // Empty strings are dropped without a warning.
        if (text.empty()) continue;
        if (!trusted) {
            ctx.settings.untrusted.push_back("additionalDirectories " + text + " (" + file_name_text(path) + ")");
            continue;
        }
        sfs::path dir = vesko::utf8_path(text);
        if (!dir.is_absolute()) dir = base / dir;
        dir = canonical_or_normal(dir);
        // Duplicates are found by exact path comparison after canonicalisation, keeping the first
        // occurrence's position.
        bool present = false;
        for (const sfs::path& known : ctx.settings.additional_directories) {
            if (known == dir) present = true;
        }
        if (!present) ctx.settings.additional_directories.push_back(std::move(dir));
    }
}

void read_default_mode(LoadContext& ctx, const json& perms, const sfs::path& path, int scope, bool trusted) {
    auto it = perms.find("defaultMode");
    if (it == perms.end()) return;
    // get<std::string> cannot throw here, because load_settings_file rejects a non-string
    // defaultMode before calling this.
    const std::string value = it->get<std::string>();
    const std::optional<RunModeInfo> mode = find_run_mode(value);
    if (!mode) {
        add(ctx, true, path,
            "unknown permissions.defaultMode \"" + value +
                "\" (use ask, accept-edits, everything, readonly, deny-edits or dont-ask)");
        return;
    }
    // A withheld mode leaves any earlier file's default mode in place.
    if (!trusted && needs_trust(mode->mode)) {
        ctx.settings.untrusted.push_back("defaultMode " + value + " (" + file_name_text(path) + ")");
        return;
    }
    // Files are read user, project, local, so a later file's valid mode replaces an earlier one's.
    ctx.settings.default_mode = mode;
    ctx.settings.default_mode_scope = scope;
    ctx.settings.default_mode_file = path_text(path);
}

}  // namespace

std::string_view scope_name(int scope) noexcept {
    switch (scope) {
        case 0: return "user";
        case 1: return "project";
        case 2: return "local";
        default: return "flag";
    }
}

std::string format_diagnostic(const Diagnostic& diagnostic) {
    return std::string("vesko: config ") + (diagnostic.is_error ? "error: " : "warning: ") + diagnostic.file + ": " +
           diagnostic.message;
}

std::string path_identity(const std::filesystem::path& path) { return path_text(canonical_or_normal(path)); }

std::string clean_json_error(std::string_view text) {
    std::string out(text);
    if (out.starts_with("[json.exception.")) {
        const std::size_t close = out.find("] ");
        if (close != std::string::npos) out.erase(0, close + 2);
    }
    const std::size_t line_end = out.find_first_of("\r\n");
    if (line_end != std::string::npos) out.resize(line_end);
    return out;
}

void load_settings_file(LoadContext& ctx, const std::filesystem::path& path, int scope, bool trusted) {
    std::optional<std::string> text = read_settings_text(ctx, path);
    if (!text) return;
    json doc;
    try {
        // Exceptions are enabled so the byte offset of the parse error can be reported. Comments
        // are not accepted.
        doc = json::parse(*text, nullptr, true, false);
    } catch (const json::parse_error& e) {
        add(ctx, true, path, "invalid JSON at byte " + std::to_string(e.byte) + ": " + clean_json_error(e.what()));
        return;
    } catch (const std::exception& e) {
        add(ctx, true, path, std::string("invalid JSON: ") + clean_json_error(e.what()));
        return;
    }
    if (!doc.is_object()) {
        add(ctx, true, path, "top level must be a JSON object");
        return;
    }
    // Hooks in the user file are never recorded, since that file is always trusted.
    if (scope != 0 && doc.contains("hooks")) ctx.hook_files.push_back(path);
    auto perms_it = doc.find("permissions");
    if (perms_it == doc.end()) return;
    const json& perms = *perms_it;
    if (!perms.is_object()) {
        add(ctx, true, path, "\"permissions\" must be an object");
        return;
    }
    // Every shape problem is reported before stopping, so one run shows all of them. Unknown keys
    // are still warned about even when the shape is bad.
    bool shape_ok = true;
    for (const char* key : {"allow", "deny", "ask", "additionalDirectories"}) {
        auto it = perms.find(key);
        if (it != perms.end() && !it->is_array()) {
            add(ctx, true, path, "\"permissions." + std::string(key) + "\" must be an array");
            shape_ok = false;
        }
    }
    if (auto it = perms.find("defaultMode"); it != perms.end() && !it->is_string()) {
        add(ctx, true, path, "\"permissions.defaultMode\" must be a string");
        shape_ok = false;
    }
    for (auto it = perms.begin(); it != perms.end(); ++it) {
        const std::string& key = it.key();
        if (key == "allow" || key == "deny" || key == "ask" || key == "additionalDirectories" || key == "defaultMode")
            continue;
        add(ctx, false, path, "unknown key 'permissions." + key + "' ignored");
    }
    // After a shape error nothing from this file is applied, not even its well-formed lists.
    if (!shape_ok) return;
    read_rules(ctx, perms, path, scope, trusted);
    read_directories(ctx, perms, path, scope, trusted);
    read_default_mode(ctx, perms, path, scope, trusted);
}

LoadedSettings load_settings(const std::filesystem::path& root, const std::filesystem::path& config_dir,
                             bool trusted) {
    LoadContext ctx;
    ctx.root = root;
    ctx.config_dir = config_dir;
    const sfs::path project = root / ".vesko" / "settings.json";
    const sfs::path local = root / ".vesko" / "settings.local.json";
    // A relative or empty configuration directory means no user file is read at all.
    if (is_absolute_dir(config_dir)) {
        const sfs::path user = config_dir / "settings.json";
        const std::string id = path_identity(user);
        // When the configuration directory is the project's own .vesko folder, the same file would
        // be read twice. It is kept only under its project or local scope, where trust applies.
        if (id != path_identity(project) && id != path_identity(local)) load_settings_file(ctx, user, 0, true);
    }
    load_settings_file(ctx, project, 1, trusted);
    load_settings_file(ctx, local, 2, trusted);
    // Each file that declares hooks gets its own untrusted entry. Hooks are then turned off as a
    // whole.
    if (!ctx.hook_files.empty() && !trusted) {
        for (const sfs::path& file : ctx.hook_files) {
            ctx.settings.untrusted.push_back("hooks (" + file_name_text(file) + ")");
        }
        ctx.settings.hooks_allowed = false;
    }
    return std::move(ctx.settings);
}

}  // namespace vesko::settings

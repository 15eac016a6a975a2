/*
 * Adds and removes named MCP server entries in two kinds of JSON file: the project root's
 * ".mcp.json", and the user configuration file, which holds user-scope servers at its top level
 * and local-scope servers under "projects" keyed by the project. Each public function forwards to
 * add_json, add_stdio or remove_entry with a Where value. add_entry and remove_entry choose the
 * file with target_file and locate the "mcpServers" table, taking an EditLock first on their read
 * path. They then parse the whole document, change that one table and hand the re-serialised
 * document to write_config_atomic.
 */
#include "mcp/config_edit.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>

#include "base/path_text.hpp"
#include "diagnostics/secure_file.hpp"
#include "mcp/mcp_config.hpp"
#include "os/files.hpp"
#include "os/locks.hpp"
#include "platform/fs.hpp"

namespace vesko::mcp_config {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

enum class Where { user, project, local };

std::string generic(const fs::path& p) { return generic_path_utf8(p); }

// Both user and local scope resolve to the user configuration file, either the given config_path
// or user_config_path() when it is empty, so the local scope shares that file's lock.
fs::path target_file(Where where, const std::string& root, const std::string& config_path) {
    if (where == Where::project) return utf8_path(root) / ".mcp.json";
    return utf8_path(config_path.empty() ? user_config_path() : config_path);
}

// A missing key or a non-object value under it, such as "mcpServers": [], is replaced by an empty
// object, so the caller can always index into the result; the old value is lost.
json& ensure_object(json& parent, const std::string& key) {
    auto it = parent.find(key);
    if (it == parent.end() || !it->is_object()) parent[key] = json::object();
    return parent[key];
}

// Local scope nests the table as projects → project_key(root) → mcpServers and creates each
// missing level; the other scopes use the top-level "mcpServers".
json& server_table(json& doc, Where where, const std::string& root) {
    if (where != Where::local) return ensure_object(doc, "mcpServers");
    json& projects = ensure_object(doc, "projects");
    json& project = ensure_object(projects, project_key(root));
    return ensure_object(project, "mcpServers");
}

// Two-blank indent with non-ASCII text kept as is; invalid UTF-8 in a string is replaced rather
// than making dump throw.
std::string serialise(const json& doc) { return doc.dump(2, ' ', false, json::error_handler_t::replace); }

// Edits of the user configuration file (user and local scope) read, change
// and write it back one at a time under the exclusive lock of a file beside
// it, so two runs that add servers at the same moment do not write back a
// document that lacks the other's server. The project's shared .mcp.json
// gets no lock file beside it. A file system that cannot lock leaves the
// edit unlocked.
class EditLock {
public:
    EditLock(Where where, const fs::path& file) {
        if (where == Where::project) return;
        std::error_code ec;
        if (file.has_parent_path()) fs::create_directories(file.parent_path(), ec);
        // The lock file is the target path plus ".lock", held for as long as this object lives.
        handle_ = os::hold_lock_file(path_utf8(file) + ".lock");
    }

private:
    os::FileHandle handle_;  // the lock goes when the handle closes
};

EditResult add_entry(Where where, const std::string& root, const std::string& name, const json& entry, bool replace,
                     const std::string& config_path) {
    EditResult r;
    const fs::path file = target_file(where, root, config_path);
    // The lock is taken before the existence check and the read, so the whole read, change and
    // write cycle of one run cannot interleave with another run's.
    const EditLock lock(where, file);
    std::error_code ec;
    // symlink_status counts a symlink as existing even when its target is missing; in that case
    // the read below fails and the edit reports malformed JSON.
    const bool existed = fs::exists(fs::symlink_status(file, ec));
    json doc = json::object();
    if (existed) {
        auto read = read_json_file(path_utf8(file));
        if (!read || !read->is_object()) {
            return {static_cast<std::uint8_t>(AddStatus::failed), generic(file),
                    "malformed JSON in " + path_utf8(file)};
        }
        doc = std::move(*read);
    }
    json& table = server_table(doc, where, root);
    // An existing name without replace stops here with no write, and the file is left untouched.
    if (table.contains(name) && !replace) return {static_cast<std::uint8_t>(AddStatus::exists), generic(file), ""};
    table[name] = entry;
    // Only a file created here for user or local scope is made owner-only; the project file is
    // written with default permissions.
    if (!write_config_atomic(path_utf8(file), serialise(doc), where != Where::project)) {
        return {static_cast<std::uint8_t>(AddStatus::failed), generic(file), "failed to write " + path_utf8(file)};
    }
    // "created" means the file did not exist before this edit, and "added" means an existing file
    // gained or replaced the entry.
    r.status = static_cast<std::uint8_t>(existed ? AddStatus::added : AddStatus::created);
    r.path = generic(file);
    return r;
}

EditResult add_json(Where where, const std::string& root, const std::string& name, const std::string& spec,
                    bool replace, const std::string& config_path) {
    if (name.empty()) return {static_cast<std::uint8_t>(AddStatus::failed), "", "empty server name"};
    json entry;
    std::string error;
    if (!validate_json_spec(spec, entry, error)) return {static_cast<std::uint8_t>(AddStatus::failed), "", error};
    return add_entry(where, root, name, entry, replace, config_path);
}

EditResult add_stdio(Where where, const std::string& root, const std::string& name, const std::string& command,
                     const std::vector<std::string>& args, const EnvMap& env, bool replace,
                     const std::string& config_path) {
    if (name.empty()) return {static_cast<std::uint8_t>(AddStatus::failed), "", "empty server name"};
    if (command.empty()) return {static_cast<std::uint8_t>(AddStatus::failed), "", "empty command"};
    return add_entry(where, root, name, stdio_spec_json(command, args, env), replace, config_path);
}

EditResult remove_entry(Where where, const std::string& root, const std::string& name, const std::string& config_path) {
    const auto not_found = EditResult{static_cast<std::uint8_t>(RemoveStatus::not_found), "", ""};
    if (name.empty()) return {static_cast<std::uint8_t>(RemoveStatus::failed), "", "empty server name"};
    const fs::path file = target_file(where, root, config_path);
    std::error_code ec;
    // A missing file, or a path that is not a regular file, reports not_found without taking the
    // lock.
    if (!fs::is_regular_file(file, ec)) return not_found;
    const EditLock lock(where, file);
    auto read = read_json_file(path_utf8(file));
    if (!read || !read->is_object()) {
        // A malformed project file is passed over; a user file is an error.
        if (where == Where::project) return not_found;
        return {static_cast<std::uint8_t>(RemoveStatus::failed), generic(file), "malformed JSON in " + path_utf8(file)};
    }
    json doc = std::move(*read);
    json* parent = &doc;
    json* project = nullptr;
    // For local scope the table lives inside this project's object, and a missing or non-object
    // "projects" or project entry means there is nothing to remove.
    if (where == Where::local) {
        auto projects = doc.find("projects");
        if (projects == doc.end() || !projects->is_object()) return not_found;
        auto p = projects->find(project_key(root));
        if (p == projects->end() || !p->is_object()) return not_found;
        project = &*p;
        parent = project;
    }
    auto table = parent->find("mcpServers");
    if (table == parent->end() || !table->is_object() || !table->contains(name)) return not_found;
    table->erase(name);
    // Emptied containers are pruned bottom-up: first "mcpServers", then the project's entry, then
    // "projects". Removing a project's last server therefore leaves no empty shells behind.
    if (table->empty()) parent->erase("mcpServers");
    if (project && project->empty()) {
        json& projects = doc["projects"];
        projects.erase(project_key(root));
        if (projects.empty()) doc.erase("projects");
    }
    // Removal never asks for owner-only creation because the file already exists at this point.
    if (!write_config_atomic(path_utf8(file), serialise(doc))) {
        return {static_cast<std::uint8_t>(RemoveStatus::failed), generic(file), "failed to write " + path_utf8(file)};
    }
    return {static_cast<std::uint8_t>(RemoveStatus::removed), generic(file), ""};
}

}  // namespace

// parse is called without exceptions, so bad JSON yields a discarded value. On failure `error` is
// set and `out` is left unchanged; on success the whole object, including any extra members, is
// moved into `out`.
bool validate_json_spec(const std::string& text, json& out, std::string& error) {
    json v = json::parse(text, nullptr, false);
    if (v.is_discarded() || !v.is_object()) {
        error = "json_spec is not a JSON object";
        return false;
    }
    std::string type = "stdio";
    // A missing or non-string "type" means stdio. For example {"url":"x"} is checked as stdio and
    // is rejected for lacking `command`.
    if (auto t = v.find("type"); t != v.end() && t->is_string()) type = t->get<std::string>();
    if (type == "stdio") {
        auto c = v.find("command");
        if (c == v.end() || !c->is_string() || c->get<std::string>().empty()) {
            error = "stdio server requires non-empty `command`";
            return false;
        }
    } else if (type == "http") {
        if (!is_http_spec(v)) {
            error = "http server requires `type:\"http\"` and `url`";
            return false;
        }
    } else if (type == "sse") {
        if (!is_sse_spec(v)) {
            error = "sse server requires `type:\"sse\"` and `url`";
            return false;
        }
    } else {
        error = "unsupported transport type: " + type;
        return false;
    }
    out = std::move(v);
    return true;
}

// "args" and "env" are written only when non-empty, so a bare command yields {"command": ...}
// alone.
json stdio_spec_json(const std::string& command, const std::vector<std::string>& args, const EnvMap& env) {
    json entry = {{"command", command}};
    if (!args.empty()) entry["args"] = args;
    if (!env.empty()) {
        json e = json::object();
        for (const auto& [k, v] : env) e[k] = v;
        entry["env"] = std::move(e);
    }
    return entry;
}

bool write_config_atomic(const std::string& path, const std::string& text, bool private_when_new) {
    const fs::path target = utf8_path(path);
    std::error_code ec;
    if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
    // The owner-only path is taken only when nothing, not even a symlink, exists at the target;
    // otherwise the write goes through write_atomic, which replaces the file.
    if (private_when_new && !fs::exists(fs::symlink_status(target, ec))) {
        std::error_code wec;
        return vesko::secure_file::write_owner_only(target, text, wec);
    }
    return static_cast<bool>(vesko::fs::write_atomic(path, text));
}

// The user scope needs no project root, so an empty root is passed; the project wrappers likewise
// pass an empty config_path.
EditResult add_json_server_user(const std::string& name, const std::string& spec, bool replace,
                                const std::string& config_path) {
    return add_json(Where::user, "", name, spec, replace, config_path);
}
EditResult add_json_server_project(const std::string& root, const std::string& name, const std::string& spec,
                                   bool replace) {
    return add_json(Where::project, root, name, spec, replace, "");
}
EditResult add_json_server_local(const std::string& root, const std::string& name, const std::string& spec,
                                 bool replace, const std::string& config_path) {
    return add_json(Where::local, root, name, spec, replace, config_path);
}
EditResult add_stdio_server_user(const std::string& name, const std::string& command,
                                 const std::vector<std::string>& args, const EnvMap& env, bool replace,
                                 const std::string& config_path) {
    return add_stdio(Where::user, "", name, command, args, env, replace, config_path);
}
EditResult add_stdio_server_project(const std::string& root, const std::string& name, const std::string& command,
                                    const std::vector<std::string>& args, const EnvMap& env, bool replace) {
    return add_stdio(Where::project, root, name, command, args, env, replace, "");
}
EditResult add_stdio_server_local(const std::string& root, const std::string& name, const std::string& command,
                                  const std::vector<std::string>& args, const EnvMap& env, bool replace,
                                  const std::string& config_path) {
    return add_stdio(Where::local, root, name, command, args, env, replace, config_path);
}
EditResult remove_server_user(const std::string& name, const std::string& config_path) {
    return remove_entry(Where::user, "", name, config_path);
}
EditResult remove_server_project(const std::string& root, const std::string& name) {
    return remove_entry(Where::project, root, name, "");
}
EditResult remove_server_local(const std::string& root, const std::string& name, const std::string& config_path) {
    return remove_entry(Where::local, root, name, config_path);
}

}  // namespace vesko::mcp_config

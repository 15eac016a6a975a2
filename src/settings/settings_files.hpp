// The permission part of the configuration: up to three JSON files read once
// at start-up and folded into one LoadedSettings record.
//
//   scope 0 "user"    settings.json in the configuration directory (always trusted)
//   scope 1 "project" .vesko/settings.json under the project root
//   scope 2 "local"   .vesko/settings.local.json under the project root
//
// An untrusted project still contributes its deny and ask rules and a default
// mode of ask, dont-ask or readonly; its allow rules, additional directories,
// the modes that need trust and its hooks are withheld and listed in
// `untrusted`. Nothing here throws for a bad file: every problem becomes a
// diagnostic (errors are fatal to the caller, warnings become notes).
//
// Paths appear in messages in their native form: on this platform a
// backslash is a file-name byte, so it is never turned into a separator, and
// no letter case is folded when two paths are compared.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "perm/rule.hpp"
#include "perm/diagnostic.hpp"
#include "perm/run_mode.hpp"

namespace vesko::settings {

struct LoadedSettings {
    std::vector<perm::Rule> rules;  // load order; never two of one effect and text
    std::optional<RunModeInfo> default_mode;
    int default_mode_scope = 0;
    std::string default_mode_file;
    std::vector<std::filesystem::path> additional_directories;
    // False when a project or local file declares "hooks" and the project is
    // not trusted.
    bool hooks_allowed = true;
    // "allow Bash(npm run:*) (settings.json)", "defaultMode acceptEdits
    // (settings.local.json)", "hooks (settings.json)", in the order met.
    std::vector<std::string> untrusted;
    std::vector<Diagnostic> diagnostics;
};

// Reads the three files. `config_dir` is used only when it is non-empty and
// absolute; a configuration directory that is the project's own .vesko folder
// is read once, as the project file.
LoadedSettings load_settings(const std::filesystem::path& root, const std::filesystem::path& config_dir,
                             bool trusted);

// What load_settings carries from file to file.
struct LoadContext {
    std::filesystem::path root;
    std::filesystem::path config_dir;
    LoadedSettings settings;
    std::vector<std::filesystem::path> hook_files;  // project/local files that declare "hooks"
};

// Reads one file into the record under construction.
void load_settings_file(LoadContext& context, const std::filesystem::path& path, int scope, bool trusted);

// "vesko: config error: <file>: <message>" (or "warning: "); no line break.
std::string format_diagnostic(const Diagnostic& diagnostic);

// The identity of a settings path: its weakly canonical form (lexically
// normal when that fails) as text. Compared byte for byte, so /x/.Vesko and
// /x/.vesko stay two files on a case-sensitive file system.
std::string path_identity(const std::filesystem::path& path);

// A JSON library message made readable: "[json.exception.<id>] " dropped, and
// the text cut before its first line break.
std::string clean_json_error(std::string_view text);

// "user", "project", "local", else "flag".
std::string_view scope_name(int scope) noexcept;

}  // namespace vesko::settings

/*
 * Runs the one-shot commands chosen on the command line and returns their exit status: the version
 * line, the API key source, login and logout notes, the MCP help, trace-file diagnosis, file
 * search, the feature report, the self-check and the model-profile commands. Each reads the parsed
 * `Args` and writes either to the streams it is given or straight to standard output and error.
 * `run_check` is the longest path. It checks the root, then counts plugins, agents, MCP servers
 * and hooks under the project's trust, then the settings, environment, git and command isolation.
 * `load_dotenv_map` supplies the `.env.local` values for its environment checks.
 */
#include "cli/commands.hpp"
#include <algorithm>

#include "agent_defs/registry.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>

#include <nlohmann/json.hpp>

#include "base/path_text.hpp"
#include "cli/entry_functions.hpp"
#include "cli/run_policy.hpp"
#include "tools/file_index.hpp"
#include "settings/run_mode_resolution.hpp"
#include "settings/settings_files.hpp"
#include "settings/trust_store.hpp"
#include "hooks/hook_config.hpp"
#include "cli/console_notes.hpp"
#include "diagnostics/trace_check.hpp"
#include "model_access/profile_command_line.hpp"
#include "model_access/profile_commands.hpp"
#include "model_access/profile_store.hpp"
#include "os/console.hpp"
#include "platform/subprocess.hpp"
#include "base/version.hpp"

namespace vesko::cli {

// Reports a feature left out of the build on standard error and returns 2, the same exit code as a
// usage error.
int not_available(const std::string& what) {
    std::cerr << "vesko: " << what << " is not available in this build\n";
    std::cerr.flush();
    return 2;
}

// The platform the program was built for, as a target triple.
#if defined(_WIN32)
constexpr const char* kBuildTarget = "x86_64-pc-windows-gnu";
#else
constexpr const char* kBuildTarget = "x86_64-pc-linux-gnu";
#endif

// Prints a single line with the full version, the ABI revision, the build target triple and a
// fixed agents marker, then returns 0.
int run_version(std::ostream& out) {
    out << "vesko " << vesko::version::full() << " (abi r" << vesko::version::abi_revision() << ", " << kBuildTarget
        << ", agents=on)\n";
    out.flush();
    return 0;
}

// Prints where the API key for `root` would come from as indented JSON, with keys kept in
// insertion order; "variable" and "path" are added only when the resolver filled them.
int run_auth_status(const Args& args, std::ostream& out) {
    const ApiKeySource s = resolve_api_key_source(args.root);
    nlohmann::ordered_json j;
    j["api_key_source"] = s.source;
    if (!s.variable.empty()) j["variable"] = s.variable;
    if (!s.path.empty()) j["path"] = s.path;
    out << j.dump(2) << '\n';
    out.flush();
    return 0;
}

// Neither login nor logout changes anything: each only prints a note to standard error and returns
// 0.
int run_login_logout(const Args& args) {
    if (args.logout) {
        std::cerr << "[vesko] Vesko uses an API key; there is no login to log out of.\n";
    } else {
        std::cerr << "[vesko] Vesko uses an API key: set ANTHROPIC_API_KEY (or provider config).\n";
    }
    return 0;
}

int run_mcp_help(std::ostream& out) {
    // Only the options this program has; the server configuration itself is
    // handled by the MCP subsystem.
    out << "Usage: vesko --mcp-<option> [options]\n"
           "\n"
           "Configure and manage MCP (Model Context Protocol) servers.\n"
           "\n"
           "Options:\n"
           "  --mcp-list [--mcp-scope X]\n"
           "  --mcp-get <name> [--mcp-scope X]\n"
           "  --mcp-add <name> --mcp-add-cmd <cmd> [--mcp-add-arg V]... [--mcp-add-env K=V]...\n"
           "            [--mcp-scope project|user|local]\n"
           "  --mcp-add-json <name> --mcp-add-json-spec <json> [--mcp-scope X]\n"
           "  --mcp-remove <name> [--mcp-scope X]\n"
           "\n"
           "Scope precedence (highest first when merged): project > user > local.\n"
           "The `--mcp-scope X` filter on list/get bypasses cross-scope shadowing.\n";
    out.flush();
    return 0;
}

// The diagnosis collects its report and its errors as text; they are copied to standard output and
// standard error, and its exit status becomes the program's.
int run_diagnose(const Args& args) {
    const auto result = vesko::trace_file::diagnose_trace_file(args.diagnose);
    std::fputs(result.out.c_str(), stdout);
    std::fputs(result.err.c_str(), stderr);
    std::fflush(stdout);
    return result.exit_status;
}

int run_find(const Args& args) {
    vesko::fileindex::SearchOptions options;
    options.include_dirs = args.find_dirs;
    options.ext = args.find_ext;
    // Caps the listing at 500 matches.
    options.max_results = 500;
    // An empty root searches the current folder.
    const std::string root = args.root.empty() ? std::string(".") : args.root;
    const auto matches = vesko::fileindex::find_files(root, args.find, options);
    // No match returns 1 with the note on standard error, so scripts can tell "nothing found"
    // apart from the usage error code 2.
    if (matches.empty()) {
        std::fprintf(stderr, "(no files matching \"%s\")\n", args.find.c_str());
        return 1;
    }
    // Folders get a trailing slash so they can be told apart from files in the output.
    for (const auto& m : matches) std::fprintf(stdout, "%s%s\n", m.path.c_str(), m.is_dir ? "/" : "");
    std::fflush(stdout);
    return 0;
}

int run_print_features(const Args& args, std::ostream& out) {
    // Builds the same permission policy a command-line run would, using whether descriptor 0 is a
    // console. If there are fatal configuration diagnostics, those are printed instead and their
    // status is returned.
    const RunPolicy& policy = build_run_policy(args, vesko::settings::kFrontEndCommandLine, vesko::os::is_console(0), false);
    if (!policy.fatal_diagnostics.empty()) return print_config_diagnostics(policy);
    nlohmann::ordered_json j;
    // These flags come only from the parsed options; "distributed" is always reported false.
    j["features"] = {{"sandbox", !args.sandbox.empty()},
                     {"distributed", false},
                     {"trajectory", !args.trajectory.empty() || args.trajectory_db},
                     {"critic", args.verify},
                     {"router", !args.fast_model.empty() || !args.strong_model.empty()},
                     {"rag", !args.rag_dirs.empty()}};
    j["config"] = {{"sandbox_profile", args.sandbox},
                   {"runaway_guard", !args.no_runaway_guard},
                   {"verify", args.verify},
                   {"verify_max_iters", args.verify_iterations},
                   {"max_replans", args.max_replans},
                   {"fast_model", args.fast_model},
                   {"strong_model", args.strong_model},
                   {"rag_dirs", args.rag_dirs}};
    j["permissions"] = {{"mode", std::string(policy.mode.name)},
                        {"source", policy.mode_source},
                        {"confirmer", policy.mode.prompts},
                        {"project_trusted", policy.trusted}};
    j["build"] = "release";
    out << j.dump(2) << '\n';
    out.flush();
    return 0;
}

// Reads KEY=VALUE lines from root/.env.local. A missing file, a symlink or anything else that is
// not a regular file yields an empty list. Keys keep the order of their first appearance, and a
// repeated key overwrites the value in place. For example, the lines A=1, B=2, A=3 give
// [(A,3),(B,2)].
std::vector<std::pair<std::string, std::string>> load_dotenv_map(const std::string& root) {
    std::vector<std::pair<std::string, std::string>> out;
    const std::filesystem::path file = utf8_path(root) / ".env.local";
    std::error_code ec;
    const auto st = std::filesystem::symlink_status(file, ec);
    if (ec || st.type() != std::filesystem::file_type::regular) return out;
    std::ifstream in(file, std::ios::binary);
    std::string line;
    std::map<std::string, std::size_t> index;
    while (std::getline(in, line)) {
        // Drops the carriage return of CRLF files so that values do not end in '\r'.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const auto first = line.find_first_not_of(" \t");
        // Skips blank lines and lines whose first non-blank character is '#'; lines without '='
        // are skipped below.
        if (first == std::string::npos || line[first] == '#') continue;
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = line.substr(0, eq);
        while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
        std::string value = line.substr(eq + 1);
        // Strips only a matching pair of outer quotes: 'x' becomes x, while "x' is kept as
        // written. The value is not otherwise trimmed.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
            value = value.substr(1, value.size() - 2);
        }
        // `index` maps each key to its slot in `out`, so a duplicate updates that slot instead of
        // adding a second entry.
        if (auto it = index.find(key); it != index.end()) {
            out[it->second].second = value;
        } else {
            index[key] = out.size();
            out.emplace_back(key, value);
        }
    }
    return out;
}

int run_check(const Args& args, std::ostream& out, std::ostream& err, const CheckLookups& lookups) {
    std::error_code ec;
    std::string root = args.root;
    // An empty root means the current folder; a failure to read it leaves `ec` set and fails the
    // check below.
    if (root.empty()) root = path_utf8(std::filesystem::current_path(ec));
    // A bad root fails with exit 2 before any other check, because every later step reads files
    // under it.
    if (ec || root.empty() || !std::filesystem::is_directory(utf8_path(root), ec)) {
        err << "[check] FAIL  root: '" << root << "' missing or not a directory\n";
        return 2;
    }
    out << "[check] OK    root: " << root << "\n";
    // The project's own files (hooks, MCP servers, enabled plugins) count
    // only for a trusted project, as in a run.
    const bool trusted =
        args.trust_project || vesko::settings::is_trusted_root(utf8_path(root), utf8_path(vesko::config_dir()));
    // Plugins enabled through settings are appended after the --plugin-dir folders and duplicates
    // are skipped, so `discovered` counts only the new folders.
    std::vector<std::string> plugin_dirs = args.plugin_dirs;
    std::size_t discovered = 0;
    if (lookups.enabled_plugins) {
        for (auto& dir : lookups.enabled_plugins(root, trusted)) {
            if (std::find(plugin_dirs.begin(), plugin_dirs.end(), dir) != plugin_dirs.end()) continue;
            plugin_dirs.push_back(std::move(dir));
            ++discovered;
        }
    }
    out << "[check] OK    plugins: " << args.plugin_dirs.size() << " explicit, " << discovered << " discovered\n";
    {
        vesko::agent_defs::AgentLoadOptions options;
        options.plugin_dirs = plugin_dirs;
        options.agents_json = args.agents_json;
        const auto reg = vesko::agent_defs::load_agent_definitions(root, options);
        // Agents are counted by the numeric value of their source, following the labels printed
        // below: 0 built-in, 1 user, 2 project, 3 plugin, 4 flag. A value of 5 or more still
        // counts as active but falls in no bucket.
        std::size_t by_source[5] = {0, 0, 0, 0, 0};
        for (const auto& d : reg.active) {
            const auto s = static_cast<std::size_t>(d.source);
            if (s < 5) ++by_source[s];
        }
        out << "[check] OK    agents: " << reg.active.size() << " active (" << by_source[0] << " built-in, "
            << by_source[3] << " plugin, " << by_source[1] << " user, " << by_source[2] << " project, "
            << by_source[4] << " flag)\n";
    }
    // When no MCP lookup is supplied, all three transport counts are zero.
    const auto mcp = lookups.mcp_servers ? lookups.mcp_servers(root, trusted) : std::array<std::size_t, 3>{};
    out << "[check] OK    mcp:    " << mcp[0] + mcp[1] + mcp[2] << " servers (" << mcp[0] << " stdio, " << mcp[1]
        << " http, " << mcp[2] << " sse)\n";
    // Only for an untrusted project, this lists the .mcp.json servers that a run would ignore.
    if (!trusted && lookups.untrusted_mcp_servers) {
        const std::vector<std::string> idle = lookups.untrusted_mcp_servers(root);
        if (!idle.empty()) {
            out << "[check] WARN  mcp:    " << idle.size() << (idle.size() == 1 ? " server" : " servers")
                << " configured in .mcp.json but not used (untrusted project; pass --trust-project):";
            for (const std::string& name : idle) out << ' ' << name;
            out << "\n";
        }
    }
    out << "[check] OK    pdf:    in-process document_to_pdf; font ";
    if (const char* font = std::getenv("VESKO_PDF_FONT"); font != nullptr && *font != '\0') {
        out << "VESKO_PDF_FONT=" << font << "\n";
    } else {
        out << "auto (system CJK font if present, else ASCII-safe)\n";
    }
    {
        // The project's hooks of seven events; plugin hooks are not counted.
        vesko::hooks::set_project_trust(root, trusted);
        std::size_t groups = 0;
        for (auto* load : {&vesko::hooks::load_pre_tool_use_hooks, &vesko::hooks::load_post_tool_use_hooks,
                           &vesko::hooks::load_post_tool_use_failure_hooks, &vesko::hooks::load_session_start_hooks,
                           &vesko::hooks::load_setup_hooks, &vesko::hooks::load_user_prompt_submit_hooks,
                           &vesko::hooks::load_stop_hooks}) {
            groups += (*load)(root).size();
        }
        out << "[check] OK    hooks:  " << groups << " matcher groups across 7 events\n";
    }
    // Settings that a run refuses (exit 78) fail the check: a self-test that
    // passes while every run stops at its settings would mislead.
    bool settings_ok = true;
    for (const auto& d :
         vesko::settings::load_settings(utf8_path(root), utf8_path(vesko::config_dir()), trusted).diagnostics) {
        if (!d.is_error) continue;
        err << "[check] FAIL  settings: " << d.file << ": " << d.message << "\n";
        settings_ok = false;
    }
    const auto dotenv = load_dotenv_map(root);
    // A variable present in the environment wins over .env.local, even when it is empty. An empty
    // value is reported as missing either way.
    for (const char* name : {"ANTHROPIC_API_KEY", "ANTHROPIC_BASE_URL", "ANTHROPIC_MODEL"}) {
        std::string value;
        if (const char* v = std::getenv(name)) {
            value = v;
        } else {
            for (const auto& [k, val] : dotenv) {
                if (k == name) value = val;
            }
        }
        if (value.empty()) {
            out << "[check] WARN  env: " << name << " missing\n";
        } else if (std::string_view(name) == "ANTHROPIC_API_KEY") {
            // Only the key's length is printed, never the key itself.
            out << "[check] OK    env: " << name << " set (" << value.size() << " chars)\n";
        } else {
            // The base URL and the model are printed with any user information in a URL redacted.
            out << "[check] OK    env: " << name << " = " << vesko::model_profiles::redact_url_userinfo(value) << "\n";
        }
    }
    vesko::subprocess::Options git;
    git.argv = {"git", "--version"};
    git.timeout_ms = 5000;
    // Runs "git --version" with a 5-second limit. If it fails to start or exits non-zero, the
    // check only warns.
    const auto r = vesko::subprocess::run(git);
    if (!r || r->exit_code != 0) {
        out << "[check] WARN  git:    not on PATH (worktree-isolated agents unavailable)\n";
    } else {
        std::string v = r->out;
        while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
        out << "[check] OK    git:    " << (v.empty() ? "<found>" : v) << "\n";
    }
    if (const auto& isolation = vesko::subprocess::command_isolation(); isolation.active) {
        out << "[check] OK    isolation: model-run commands in " << isolation.text << "\n";
    } else {
        out << "[check] WARN  isolation: " << vesko::subprocess::command_isolation_warning() << "\n";
    }
    out.flush();
    // Warnings never fail the check; only a bad root or a settings error returns 2. The earlier
    // lines are flushed first so they appear even on failure, and the PASS line follows only a
    // clean settings load.
    if (!settings_ok) return 2;
    out << "[check] PASS  vesko " << vesko::version::semver() << " (abi r" << vesko::version::abi_revision() << ")\n";
    out.flush();
    return 0;
}

// True when any profile subcommand was requested; the import flag and the list flag count as well
// as the three ids.
bool has_profile_command(const Args& a) {
    return a.profile_import_env || a.list_profiles || !a.profile_show.empty() || !a.profile_test.empty() ||
           !a.profile_activate.empty();
}

// Copies the profile options into the profile command line; empty ids are left unset so they stay
// absent rather than empty. The lookup captures a copy of the dotenv pairs and serves both the
// runner's secrets and the command itself. The resulting status is returned unchanged.
int run_profile_commands(const Args& args, const EnvPairs& dotenv, std::ostream& out) {
    namespace mp = vesko::model_profiles;
    mp::ProfileCommandLine cl;
    cl.import_env = args.profile_import_env;
    cl.list = args.list_profiles;
    if (!args.profile_show.empty()) cl.show_id = args.profile_show;
    if (!args.profile_test.empty()) cl.test_id = args.profile_test;
    if (!args.profile_activate.empty()) cl.activate_id = args.profile_activate;
    cl.provider = args.provider;
    cl.model = args.model;
    cl.json = args.json;
    mp::CommandRunner runner(mp::store_path(), vesko::credentials::native_store());
    const mp::LookupFn lookup = [dotenv](std::string_view name) { return env_or_dotenv(dotenv, name); };
    runner.set_secret_environment(lookup);
    const int status = mp::run_profile_command_line(runner, cl, lookup, out);
    out.flush();
    return status;
}

}  // namespace vesko::cli

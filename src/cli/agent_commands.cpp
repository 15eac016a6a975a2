/*
 * Runs the agent one-shot commands. Each builds a JSON document from the project's agent registry,
 * its profile store or its transcript folder, prints it, and returns 0 or 2 as the exit code. Most
 * commands first get the project root from project_root and then load the registry. The print and
 * resolve commands load through load_or_report, so a folder listing error becomes exit code 2
 * instead of an exception. run_agent_command returns the list and resolve operations as a
 * structured result. run_agent_resolve_runtime only prints that result, passing the run's
 * connection in as the parent runtime through snapshot_of.
 */
#include "cli/agent_commands.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>

#include "agent_defs/agent_runtime_request.hpp"
#include "agent_defs/agent_transcripts.hpp"
#include "agent_defs/registry.hpp"
#include "agent_defs/skills.hpp"
#include "base/path_text.hpp"
#include "base/text.hpp"
#include "base/version.hpp"
#include "diagnostics/trace.hpp"
#include "hooks/hook_config.hpp"
#include "model_access/agent_runtime.hpp"
#include "model_access/profile_store.hpp"
#include "settings/trust_store.hpp"
#include "cli/shared_helpers.hpp"

namespace vesko::cli {
namespace {
namespace fs = std::filesystem;
namespace ad = vesko::agent_defs;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

using vesko::trace::kInfo;
using vesko::trace::kWarn;

// An explicit root wins; otherwise the working directory is used. If that cannot be read, the
// error is swallowed and the result is the empty string, which is_root_dir rejects.
std::string project_root(const Args& a) {
    if (!a.root.empty()) return a.root;
    std::error_code ec;
    return path_utf8(fs::current_path(ec));
}

// The registry, or the reason it could not be read (an agents folder that
// cannot be listed once opened), which the command reports with exit code 2.
std::optional<ad::AgentRegistry> load_or_report(const Args& a, const char* option, std::ostream& err) {
    // Only std::filesystem errors are caught and reported; any other exception thrown while
    // loading reaches the caller. The message names the option that asked for the load, as in
    // "vesko: --print-agents: <reason>".
    try {
        ad::AgentLoadOptions options;
        options.plugin_dirs = a.plugin_dirs;
        options.agents_json = a.agents_json;
        return ad::load_agent_definitions(project_root(a), options);
    } catch (const fs::filesystem_error& e) {
        err << "vesko: " << option << ": " << e.what() << '\n';
        err.flush();
        return std::nullopt;
    }
}

// Reads the resident set size in KiB from the Linux /proc status file. atoll skips the spaces
// after "VmRSS:" and stops at " kB", so "VmRSS:    51200 kB" gives 51200. When the file cannot be
// opened or has no such line, the result is 0.
std::int64_t resident_kib() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::atoll(line.c_str() + 6);
    }
    return 0;
}

// The error_code overload makes an unreadable or missing path give false instead of throwing; an
// empty root is rejected before any filesystem call.
bool is_root_dir(const std::string& root) {
    std::error_code ec;
    return !root.empty() && fs::is_directory(utf8_path(root), ec);
}

}  // namespace

// Copies the resolved connection field by field into a parent snapshot. The connection's provider
// becomes the transport, and failover is on only when the connection enables its secondary key.
// Fields not listed keep the Snapshot's defaults.
vesko::model_runtime::Snapshot snapshot_of(const ModelConnection& c) {
    vesko::model_runtime::Snapshot s;
    s.profile_id = c.profile_id;
    s.transport = c.provider;
    s.base_url = c.base_url;
    s.model = c.model;
    s.fallback_model = c.fallback_model;
    s.fast_model = c.fast_model;
    s.strong_model = c.strong_model;
    s.agent_model = c.agent_model;
    s.primary_secret = c.api_key;
    s.secondary_secret = c.secondary_api_key;
    s.failover.enabled = c.secondary_failover;
    return s;
}

// The registry is loaded fresh on every call. Files that failed to load are only counted in a
// warning trace, and the operation goes on with the definitions that did load.
AgentCommandResult run_agent_command(const std::string& root, const std::string& operation, const json& arguments,
                                     const vesko::model_runtime::Snapshot& parent, std::int32_t default_max_turns) {
    auto& tracer = vesko::trace::Tracer::instance();
    const ad::AgentRegistry reg = ad::load_project_agents(root);
    if (!reg.failures.empty() && vesko::trace::enabled(kWarn))
        tracer.emit(kWarn, "agent.definition.partial", "failed_files=" + std::to_string(reg.failures.size()));
    AgentCommandResult r;
    // Lists every file-based definition. Unset options appear as "inherit" (or "agent" for the
    // model role), and an unset turn limit as default_max_turns. The message counts the entries,
    // as in "3 agent(s)".
    if (operation == "list") {
        r.data = json::array();
        for (const ad::AgentDefinition& d : reg.definitions) {
            if (d.source == ad::AgentSource::BuiltIn) continue;  // the file-based ones only
            json e;
            e["id"] = d.name;
            e["model"] = d.model.value_or("inherit");
            e["profile"] = d.profile.value_or("inherit");
            e["model_role"] = d.modelRole.value_or("agent");
            e["permission_mode"] = d.permissionMode ? std::string(d.permissionMode->name) : "inherit";
            e["max_turns"] = d.maxTurns.value_or(default_max_turns);
            e["skills"] = d.skills;
            r.data.push_back(std::move(e));
        }
        r.ok = true;
        r.message = std::to_string(r.data.size()) + " agent(s)";
        return r;
    }
    if (operation == "resolve") {
        std::string id;
        // A missing, non-object or non-string id leaves id empty, and the empty name is then
        // looked up like any other.
        if (arguments.is_object() && arguments.contains("id") && arguments["id"].is_string())
            id = arguments["id"].get<std::string>();
        const ad::AgentDefinition* d = reg.find(id);
        if (d == nullptr) {
            tracer.emit(kWarn, "agent.resolve.rejected", "reason=not_found");
            r.message = "agent not found";
            r.recovery_action = "agents-list";
            return r;
        }
        // The result of loading the profile store is discarded, so resolution goes on with
        // whatever the store holds after the attempt.
        vesko::model_profiles::Store store;
        (void)vesko::model_profiles::load_store(vesko::model_profiles::store_path(), store);
        const auto rt = vesko::model_runtime::resolve_agent_runtime(ad::runtime_request(*d), parent, default_max_turns, store,
                                                                   vesko::credentials::native_store(), {});
        // A runtime policy failure passes on the resolver's own error text and points the user to
        // the models command.
        if (!rt.ok) {
            tracer.emit(kWarn, "agent.resolve.failed", "stage=runtime_policy");
            r.message = rt.error;
            r.recovery_action = "models";
            return r;
        }
        if (vesko::trace::enabled(kInfo))
            tracer.emit(kInfo, "agent.resolve.completed",
                        "max_turns=" + std::to_string(rt.max_turns) + " concurrency=" + std::to_string(rt.concurrency));
        json data;
        data["id"] = id;
        data["profile_id"] = rt.snapshot.profile_id;
        data["transport"] = rt.snapshot.transport;
        data["base_url"] = rt.snapshot.base_url;
        data["model"] = rt.snapshot.model;
        data["fallback_model"] = rt.snapshot.fallback_model;
        // Only whether a primary secret is present is reported, never its value.
        data["credential"] = rt.snapshot.primary_secret.empty() ? "unavailable" : "stored";
        data["max_turns"] = rt.max_turns;
        data["token_budget"] = rt.token_budget;
        data["max_cost_micros"] = rt.max_cost_micros;
        data["timeout_ms"] = rt.timeout_ms;
        data["concurrency"] = rt.concurrency;
        data["permission_mode"] = rt.permission_mode;
        data["acceptance"] = rt.acceptance;
        data["sources"] = rt.sources;
        r.ok = true;
        r.message = "agent runtime resolved";
        r.data = std::move(data);
        return r;
    }
    tracer.emit(kWarn, "agent.command.rejected", "reason=unknown_operation");
    r.message = "unknown agent operation";
    r.recovery_action = "help";
    return r;
}

int run_agent_resolve_runtime(const Args& a, const ModelConnection& connection, std::ostream& out) {
    // The agent type from the command line becomes the "id" argument. ordered_json keeps the keys
    // in the order written, and the replace error handler substitutes invalid UTF-8 instead of
    // throwing during dump.
    const auto r = run_agent_command(project_root(a), "resolve", json{{"id", a.agent_resolve_runtime}},
                                     snapshot_of(connection), a.max_turns);
    ojson doc;
    doc["ok"] = r.ok;
    doc["message"] = r.message;
    doc["data"] = r.data;
    doc["recovery_action"] = r.recovery_action;
    out << doc.dump(2, ' ', false, ojson::error_handler_t::replace) << '\n';
    out.flush();
    return r.ok ? 0 : 2;
}

int run_print_agents(const Args& a, std::ostream& out, std::ostream& err) {
    const auto loaded = load_or_report(a, "--print-agents", err);
    if (!loaded) return 2;
    const ad::AgentRegistry& reg = *loaded;
    ojson all = ojson::array();
    // Walks the active definitions. Optional settings are written only when set, while
    // has_initial_prompt is always present and is false for an empty prompt.
    for (const ad::AgentDefinition& d : reg.active) {
        ojson e;
        e["agent_type"] = d.name;
        e["when_to_use"] = d.description;
        e["source"] = std::string(ad::source_name(d.source));
        if (!d.path.empty()) e["file_path"] = d.path;
        if (d.tools) e["tools"] = *d.tools;
        if (!d.disallowedTools.empty()) e["disallowed_tools"] = d.disallowedTools;
        if (d.model) e["model"] = *d.model;
        if (d.maxTurns) e["max_turns"] = *d.maxTurns;
        if (d.permissionMode) e["permission_mode"] = std::string(d.permissionMode->name);
        if (d.effort) e["effort"] = *d.effort;
        if (d.memory) e["memory"] = *d.memory;
        if (d.isolation) e["isolation"] = *d.isolation;
        if (d.background) e["background"] = *d.background;
        if (!d.skills.empty()) e["skills"] = d.skills;
        e["has_initial_prompt"] = d.initialPrompt && !d.initialPrompt->empty();
        all.push_back(std::move(e));
    }
    out << all.dump(2, ' ', false, ojson::error_handler_t::replace) << '\n';
    out.flush();
    return 0;
}

int run_resolve_agent(const Args& a, const std::vector<std::string>& tool_catalog, std::ostream& out,
                      std::ostream& err) {
    const auto loaded = load_or_report(a, "--resolve-agent", err);
    if (!loaded) return 2;
    const ad::AgentRegistry& reg = *loaded;
    const ad::AgentDefinition* d = reg.find(a.resolve_agent);
    if (d == nullptr) {
        err << "vesko: agent '" << a.resolve_agent << "' not found. Available: ";
        // The not-found message lists the active agent names, separated by commas.
        for (std::size_t i = 0; i < reg.active.size(); ++i) err << (i ? ", " : "") << reg.active[i].name;
        err << "\n";
        err.flush();
        return 2;
    }
    json doc;
    doc["agent_type"] = d->name;
    doc["when_to_use"] = d->description;
    doc["source"] = std::string(ad::source_name(d->source));
    if (!d->path.empty()) doc["file_path"] = d->path;
    // The system prompt includes the agent's preloaded skills, looked up under the project root
    // and the plugin folders given on the command line.
    doc["system_prompt"] = vesko::skills::preloaded_skills_prompt(*d, project_root(a), a.plugin_dirs);
    if (d->initialPrompt && !d->initialPrompt->empty()) doc["initial_prompt"] = *d->initialPrompt;
    if (d->model) doc["model"] = *d->model;
    if (d->maxTurns) doc["max_turns"] = *d->maxTurns;
    if (d->permissionMode) doc["permission_mode"] = std::string(d->permissionMode->name);
    if (d->effort) doc["effort"] = *d->effort;
    if (d->memory) doc["memory"] = *d->memory;
    if (d->isolation) doc["isolation"] = *d->isolation;
    if (d->background) doc["background"] = *d->background;
    if (!d->skills.empty()) doc["skills"] = d->skills;
    json tools = json::array();
    // Each tool schema allowed for the agent is parsed without exceptions, and a schema that is
    // not valid JSON is dropped silently. --no-bash is passed as a false flag to tools_for_agent.
    for (const std::string& schema : ad::tools_for_agent(tool_catalog, *d, !a.no_bash)) {
        json t = json::parse(schema, nullptr, false);
        if (!t.is_discarded()) tools.push_back(std::move(t));
    }
    doc["tools"] = std::move(tools);
    out << vesko::text::safe_json_dump(doc, 2) << '\n';
    out.flush();
    return 0;
}

int run_bench_startup(const Args& a, const McpServerCounter& count_mcp, std::ostream& out,
                      const EnabledPluginLister& enabled_plugins) {
    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    auto mark = start;
    json phases;
    // Each call stores the time since the previous mark under the given name and then advances the
    // mark, so the phases follow one another without overlap: marks at 0, 120 and 450 µs give 120
    // and 330.
    auto phase = [&](const char* name) {
        const auto now = clock::now();
        phases[name] = std::chrono::duration_cast<std::chrono::microseconds>(now - mark).count();
        mark = now;
    };
    const std::string root = project_root(a);
    phase("resolve_root_us");
    std::vector<std::string> plugin_dirs = a.plugin_dirs;
    // Enabled plugin folders are appended after the command-line ones, skipping any already
    // listed, so plugin_dirs counts distinct folders.
    if (enabled_plugins) {
        for (auto& dir : enabled_plugins(root))
            if (std::find(plugin_dirs.begin(), plugin_dirs.end(), dir) == plugin_dirs.end()) plugin_dirs.push_back(std::move(dir));
    }
    phase("plugin_discovery_us");
    ad::AgentLoadOptions options;
    options.plugin_dirs = plugin_dirs;
    options.agents_json = a.agents_json;
    const ad::AgentRegistry reg = ad::load_agent_definitions(root, options);
    phase("load_agents_us");
    // With no counter wired in, all three MCP server counts are 0.
    const std::array<std::size_t, 3> mcp = count_mcp ? count_mcp(root) : std::array<std::size_t, 3>{0, 0, 0};
    phase("load_mcp_us");
    std::size_t hook_groups = 0;
    // The project's hooks count only when it is trusted, as in a session.
    vesko::hooks::set_project_trust(
        root, a.trust_project || vesko::settings::is_trusted_root(utf8_path(root), utf8_path(vesko::config_dir())));
    // set_project_trust runs before these loaders. For each of the seven hook kinds only the
    // number of groups is kept.
    hook_groups += vesko::hooks::load_pre_tool_use_hooks(root).size();
    hook_groups += vesko::hooks::load_post_tool_use_hooks(root).size();
    hook_groups += vesko::hooks::load_post_tool_use_failure_hooks(root).size();
    hook_groups += vesko::hooks::load_session_start_hooks(root).size();
    hook_groups += vesko::hooks::load_setup_hooks(root).size();
    hook_groups += vesko::hooks::load_user_prompt_submit_hooks(root).size();
    hook_groups += vesko::hooks::load_stop_hooks(root).size();
    phase("load_hooks_us");
    // total is taken at the last mark, so it equals the sum of the phases and leaves out building
    // and printing the report.
    const auto total = std::chrono::duration_cast<std::chrono::microseconds>(mark - start).count();
    // Read after the phases. rss_mb divides KiB by 1024, so 51200 gives 50.0; both values are 0
    // when the resident size could not be read.
    const std::int64_t rss = resident_kib();
    json doc;
    doc["root"] = root;
    doc["phases_us"] = phases;
    doc["total_us"] = total;
    doc["total_ms"] = static_cast<double>(total) / 1000.0;
    doc["rss_kb"] = rss;
    doc["rss_mb"] = static_cast<double>(rss) / 1024.0;
    doc["counts"] = {{"plugin_dirs", plugin_dirs.size()}, {"agents", reg.active.size()},
                     {"stdio_servers", mcp[0]},          {"http_servers", mcp[1]},
                     {"sse_servers", mcp[2]},            {"hook_groups", hook_groups}};
    doc["version"] = vesko::version::semver();
    doc["abi_revision"] = vesko::version::abi_revision();
    out << vesko::text::safe_json_dump(doc, 2) << '\n';
    out.flush();
    return 0;
}

int run_transcript_commands(const Args& a, std::ostream& out, std::ostream& err) {
    const std::string root = project_root(a);
    // The option named in messages depends on list_transcripts; any call without it prunes.
    const char* option = a.list_transcripts ? "--list-transcripts" : "--prune-agent-transcripts";
    if (!is_root_dir(root)) {
        err << "vesko: " << option << " root '" << root << "' is not a directory\n";
        err.flush();
        return 2;
    }
    const fs::path dir = vesko::agent_transcripts::transcripts_dir(root);
    // Pruning uses the --prune-keep and --prune-max-days values. Only filesystem errors are
    // caught, and they give exit code 2.
    if (!a.list_transcripts) {
        std::int64_t removed = 0;
        try {
            removed = vesko::agent_transcripts::prune_transcripts(root, {a.prune_keep, a.prune_max_days});
        } catch (const fs::filesystem_error& e) {
            err << "vesko: --prune-agent-transcripts: " << e.what() << '\n';
            err.flush();
            return 2;
        }
        out << "[prune] removed " << removed << " transcript file(s) under " << path_utf8(dir) << '\n';
        out.flush();
        return 0;
    }
    struct Entry {
        fs::file_time_type time;
        fs::path path;
        std::uintmax_t size;
    };
    std::vector<Entry> files;
    std::error_code ec;
    // A missing transcripts folder gives an empty array, not an error. An iteration error stops
    // the scan but keeps the files found so far. Non-regular files, files without the .json
    // extension, and files whose time or size cannot be read are skipped.
    if (fs::is_directory(dir, ec)) {
        fs::directory_iterator it(dir, ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            const fs::path& p = it->path();
            std::error_code fe;
            if (p.extension() != ".json" || !fs::is_regular_file(p, fe)) continue;
            const auto t = fs::last_write_time(p, fe);
            if (fe) continue;
            const auto size = fs::file_size(p, fe);
            if (fe) continue;
            files.push_back({t, p, size});
        }
    }
    // Newest first. std::sort is not stable, so files with equal times come out in no fixed order.
    std::sort(files.begin(), files.end(), [](const Entry& x, const Entry& y) { return x.time > y.time; });
    ojson all = ojson::array();
    for (const Entry& f : files) {
        ojson e;
        const std::string id = path_utf8(f.path.stem());
        e["agent_id"] = id;
        e["file"] = path_utf8(f.path);
        e["size_bytes"] = f.size;
        // Converting the file clock to system time makes mtime_ms count milliseconds since the
        // Unix epoch.
        const auto sys = std::chrono::file_clock::to_sys(f.time);
        e["mtime_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(sys.time_since_epoch()).count();
        // Only files named like an agent id are read back; others are listed
        // with their file keys alone.
        if (const auto text = vesko::agent_transcripts::read_transcript(root, id)) {
            // Parsed without exceptions. A transcript that is not a JSON object adds no keys, and
            // of the four listed keys only those present are copied.
            const json doc = json::parse(*text, nullptr, false);
            if (doc.is_object()) {
                for (const char* key : {"agent_type", "status", "elapsed_ms", "worktree_path"})
                    if (doc.contains(key)) e[key] = doc[key];
            }
        }
        all.push_back(std::move(e));
    }
    out << all.dump(2, ' ', false, ojson::error_handler_t::replace) << '\n';
    out.flush();
    return 0;
}

}  // namespace vesko::cli

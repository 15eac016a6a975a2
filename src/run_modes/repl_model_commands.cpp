// The REPL commands that change what the next prompt runs with, or start
// work other than a prompt: model, profiles, thinking effort, routing,
// retrieval, feature toggles, trajectories, cluster, plan, DAG and traces.
// Changes live in the REPL state, in its own copy of Args (which every later
// prompt runs with) or in the process-wide feature table.
#include <cstdlib>
#include <memory>
#include <ostream>

#include <nlohmann/json.hpp>

#include "agent/tool_dispatcher.hpp"
#include "agent_defs/thinking_effort.hpp"
#include "base/path_text.hpp"
#include "cluster/command.hpp"
#include "cluster/records.hpp"
#include "cli/shared_helpers.hpp"
#include "diagnostics/trace_check.hpp"
#include "model_access/credentials.hpp"
#include "model_access/profile_commands.hpp"
#include "model_access/profile_resolution.hpp"
#include "model_access/profile_store.hpp"
#include "model_access/snapshot.hpp"
#include "os/environment.hpp"
#include "platform/fs.hpp"
#include "query/features.hpp"
#include "run_modes/dag_run.hpp"
#include "run_modes/repl_commands.hpp"

namespace vesko::run_modes {
namespace {

namespace ft = vesko::features;
namespace mp = vesko::model_profiles;

const char* on_off(bool on) { return on ? "on" : "off"; }

// Reads one slot of the process-wide feature table, the same table the toggling commands write to.
bool enabled(std::uint32_t slot) { return ft::is_enabled(ft::table(), slot); }

std::string or_text(const std::string& value, const char* fallback) { return value.empty() ? fallback : value; }

// Splits at the first blank: the word and the rest (empty without a blank).
std::pair<std::string, std::string> split_first_blank(const std::string& text) {
    // "fast-m strong-m x" splits into "fast-m" and "strong-m x": only the first blank separates,
    // and the rest keeps any later blanks.
    const auto blank = text.find(' ');
    if (blank == std::string::npos) return {text, {}};
    return {text.substr(0, blank), text.substr(blank + 1)};
}

// Only the REPL state's model changes, and any non-empty text is accepted as the id. The old value
// is printed before the assignment.
ReplReply model(ReplContext& c, const std::string& raw) {
    const std::string argument = trim_blanks(raw);
    c.newline_when_piped(c.out);
    if (!argument.empty()) {
        c.out << "  model: " << or_text(c.state.model, "(default)") << " \u2192 " << argument << '\n'
              << "  (takes effect on the next prompt; in-flight turn unchanged)\n";
        c.state.model = argument;
    } else {
        c.out << "  current model: " << or_text(c.state.model, "(upstream default)") << '\n';
        if (!c.args.fallback_model.empty()) c.out << "  fallback:      " << c.args.fallback_model << '\n';
        // The base URL is printed with its userinfo part redacted.
        c.out << "  base url:      " << or_text(vesko::model_profiles::redact_url_userinfo(c.state.base_url), "(upstream default)") << '\n'
              << "  (use `/model <id>` to switch for next prompt)\n";
    }
    c.out.flush();
    return {};
}

// Gives a field as display text. Strings are printed unquoted, other JSON values are dumped (for
// example 3 or true), and "?" stands for a missing key or a non-object.
std::string member_text(const nlohmann::json& object, const char* key) {
    if (!object.is_object() || !object.contains(key)) return "?";
    const auto& v = object[key];
    return v.is_string() ? v.get<std::string>() : v.dump();
}

// The environment, then the project's .env.local, as the run read them.
mp::LookupFn project_env_lookup(const ReplContext& c) {
    // The closure captures the parsed .env.local by value, so a later edit to the file is not
    // seen. An empty environment variable falls through to the dotenv value.
    const auto dotenv = vesko::cli::load_env_file(path_utf8(utf8_path(c.args.root) / ".env.local"));
    return [dotenv](std::string_view name) {
        std::string v;
        if (vesko::os::get_env(std::string(name), v) && !v.empty()) return v;
        return vesko::cli::env_or_dotenv(dotenv, name);
    };
}

// A runner on the user's profile store and credential vault; the store is
// read afresh by every command. `secrets` serves the "env:" secret
// references of the profile checks.
std::unique_ptr<mp::CommandRunner> profile_runner(mp::LookupFn secrets = {}) {
    // The store path and the native credential store are fixed here. Only the secret lookup varies
    // by caller, and it is empty for models.
    auto runner = std::make_unique<mp::CommandRunner>(mp::store_path(), vesko::credentials::native_store());
    runner->set_secret_environment(std::move(secrets));
    return runner;
}

ReplReply models(ReplContext& c, const std::string&) {
    c.newline_when_piped(c.out);
    // "list" is sent with a null input. An array result prints one row per profile, with the
    // active one marked "* ".
    const auto result = profile_runner()->run_command("list", nlohmann::json());
    if (!result.ok) {
        c.out << "  error: " << result.message << '\n';
    } else if (result.data.is_array()) {
        for (const auto& p : result.data) {
            // A profile is marked only when "active" is a boolean true; a missing field or any
            // other type counts as inactive.
            const bool active = p.is_object() && p.contains("active") && p["active"].is_boolean() && p["active"];
            c.out << (active ? "  * " : "    ") << member_text(p, "id") << "  " << member_text(p, "primary_model")
                  << "  " << member_text(p, "transport") << '\n';
        }
    }
    c.out.flush();
    return {};
}

// Makes `id` the connection of the following prompts.
void activate_profile(ReplContext& c, const std::string& id) {
    // Reads the store itself, resolves the id with the project lookup, and builds a snapshot. Only
    // when both steps succeed is the connection copied into Args, session and state; a failure
    // leaves them all unchanged.
    mp::Store store;
    const auto loaded = mp::load_store(mp::store_path(), store);
    (void)loaded;  // a store that cannot be read resolves as empty and fails below
    const mp::LookupFn lookup = project_env_lookup(c);
    mp::ResolveOverrides overrides;
    overrides.profile_id = id;
    const auto resolved = mp::resolve(store, overrides, lookup, true);
    const auto snap = vesko::model_runtime::build_snapshot(resolved, vesko::credentials::native_store());
    if (!resolved.ok || !snap.ok) {
        // The resolver's error takes precedence; the snapshot's error is shown only when
        // resolution succeeded.
        c.out << "  activation failed: " << (resolved.ok ? snap.error : resolved.error) << '\n';
        return;
    }
    const auto& s = *snap.snapshot;
    c.args.profile = s.profile_id;
    // An "anthropic" transport is stored as an empty provider and any other transport by name. The
    // session's transport follows the provider.
    c.args.provider = s.transport == "anthropic" ? std::string() : s.transport;
    c.args.fallback_model = s.fallback_model;
    c.args.fast_model = s.fast_model;
    c.args.strong_model = s.strong_model;
    c.args.agent_model = s.agent_model;
    c.args.failover_api_key = s.secondary_secret;
    // Credential failover is on only when failover is enabled and set to use the secondary secret.
    c.args.credential_failover = s.failover.enabled && s.failover.use_secondary_secret;
    c.session.transport = c.args.provider;
    c.state.base_url = s.base_url;
    c.state.api_key = s.primary_secret;
    c.state.model = s.model;
    c.out << "  effective next prompt: " << c.args.profile << " \u00b7 " << c.state.model << '\n';
}

ReplReply profile(ReplContext& c, const std::string& raw) {
    // Only leading blanks and tabs are trimmed. "test" therefore needs the form "test <id>": a
    // bare "test" falls through to the activate branch as a profile id.
    const auto first = raw.find_first_not_of(" \t");
    const std::string argument = first == std::string::npos ? std::string() : raw.substr(first);
    c.newline_when_piped(c.out);
    const auto runner_owner = profile_runner(project_env_lookup(c));
    auto& runner = *runner_owner;
    if (argument.empty()) {
        // The profile service reads its input as an object: an empty one asks
        // for the active profile (a null input would be refused with a throw).
        const auto r = runner.run_command("show", nlohmann::json::object());
        if (r.ok) c.out << r.data.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
        else c.out << "  error: " << r.message;
        c.out << '\n';
    } else if (argument == "rollback") {
        const auto r = runner.run_command("rollback", nlohmann::json::object());
        c.out << "  " << r.message << '\n';
        if (r.ok) {
            std::string id;
            // If the reply has no string active_id, activation goes ahead with an empty id.
            if (r.data.is_object() && r.data.contains("active_id") && r.data["active_id"].is_string()) {
                id = r.data["active_id"].get<std::string>();
            }
            activate_profile(c, id);
        }
    } else if (argument.rfind("test ", 0) == 0) {
        // The id is the text after "test ": "test work" sends the id "work". A test never
        // activates the profile.
        const auto r = runner.run_command("test", nlohmann::json{{"id", argument.substr(5)}});
        c.out << "  " << r.message << '\n';
    } else {
        // The runner updates the stored active profile first. activate_profile then reads the
        // store afresh and applies the result to the following prompts.
        const auto r = runner.run_command("activate", nlohmann::json{{"id", argument}});
        c.out << "  " << r.message << '\n';
        if (r.ok) activate_profile(c, argument);
    }
    c.out.flush();
    return {};
}

ReplReply effort(ReplContext& c, const std::string& argument) {
    c.newline_when_piped(c.out);
    if (!argument.empty()) {
        // A level word, a whole number, or anything else (which leaves the
        // effort unset: thinking off).
        const std::int32_t tokens =
            vesko::thinking_effort::budget_tokens(vesko::thinking_effort::parse_effort_text(argument));
        // The same budget is stored in the state, for display, and in Args, which later prompts
        // run with.
        c.state.effort_budget = tokens;
        c.args.thinking_budget = tokens;
        c.out << "  thinking budget set to " << tokens << " tokens\n";
    } else {
        c.out << "  thinking budget: ";
        // Any value below 1 is shown as off.
        if (c.state.effort_budget < 1) c.out << "off (default)";
        else c.out << c.state.effort_budget << " tokens";
        c.out << "\n  usage: /effort low|medium|high|none|<N>\n";
    }
    c.out.flush();
    return {};
}

ReplReply router(ReplContext& c, const std::string& argument) {
    c.newline_when_piped(c.out);
    // "off" disables the router but keeps the configured models.
    if (argument == "off") {
        ft::set_enabled(ft::table(), ft::router, false);
    } else if (argument.find(' ') != std::string::npos) {
        const auto [fast, strong] = split_first_blank(argument);
        c.args.fast_model = fast;
        c.args.strong_model = strong;
        if (auto* d = c.dispatcher()) {
            d->fast_model = fast;
            d->strong_model = strong;
        }
        ft::set_enabled(ft::table(), ft::router, true);
    }
    c.out << "  router: " << on_off(enabled(ft::router)) << " fast=" << or_text(c.args.fast_model, "(default)")
          << " strong=" << or_text(c.args.strong_model, "(default)") << '\n';
    c.out.flush();
    return {};
}

ReplReply rag(ReplContext& c, const std::string& argument) {
    c.newline_when_piped(c.out);
    if (argument == "off") {
        c.args.rag_dirs.clear();
        ft::set_enabled(ft::table(), ft::retrieval, false);
    } else if (!argument.empty()) {
        // Each non-empty argument appends one more directory, repeats included; only "off" clears
        // the list.
        c.args.rag_dirs.push_back(argument);
        ft::set_enabled(ft::table(), ft::retrieval, true);
    }
    c.out << "  rag: " << on_off(enabled(ft::retrieval)) << " dirs=" << c.args.rag_dirs.size() << '\n';
    c.out.flush();
    return {};
}

ReplReply features(ReplContext& c, const std::string& argument) {
    if (!argument.empty()) {
        const auto [area, value] = split_first_blank(argument);
        const std::uint32_t slot = ft::parse_area(area);
        // An area that parses to a slot outside the table is reported as unknown, and nothing is
        // toggled.
        if (slot >= ft::kAreaCount) {
            c.newline_when_piped(c.err);
            c.err << "unknown feature: " << area << '\n';
            c.err.flush();
        } else {
            // An empty value, "on", "1" or "true" enables the area; anything else disables it, so
            // "/features critic maybe" turns critic off.
            ft::set_enabled(ft::table(), slot, value.empty() || value == "on" || value == "1" || value == "true");
        }
    }
    c.newline_when_piped(c.out);
    c.out << "  sandbox=" << on_off(enabled(ft::sandbox)) << " distributed=" << on_off(enabled(ft::distributed))
          << " trajectory=" << on_off(enabled(ft::trajectory)) << " critic=" << on_off(enabled(ft::critic))
          << " router=" << on_off(enabled(ft::router)) << " rag=" << on_off(enabled(ft::retrieval)) << '\n';
    c.out.flush();
    return {};
}

// The trajectory recorder lies beside the run modes; this row switches the
// toggle and says so until the program registers the recorder's version.
ReplReply trajectory(ReplContext& c, const std::string& argument) {
    c.newline_when_piped(c.out);
    // "off" or "disable" also clears the dispatcher's trajectory id. Any other non-empty argument
    // only prints the notice and leaves the toggle as it is.
    if (argument == "off" || argument == "disable") {
        ft::set_enabled(ft::table(), ft::trajectory, false);
        if (auto* d = c.dispatcher()) d->trajectory_id.clear();
    } else if (!argument.empty()) {
        c.out << "  trajectory capture from the REPL is not part of this build (use --trajectory <path>)\n";
    }
    c.out << "  trajectory: " << (enabled(ft::trajectory) ? "on (no path)" : "off")
          << "\n  usage: /trajectory <path.jsonl> | off\n";
    c.out.flush();
    return {};
}

// "/cluster <fleet.json> [status]": the fleet line, then (for "status" or
// no mode word) one probed state per node.
void describe_fleet(std::ostream& out, const std::string& argument) {
    const auto blank = argument.find(' ');
    // The path ends at the first blank, so a path containing spaces cannot be given.
    const std::string path = argument.substr(0, blank);
    const std::string mode = blank == std::string::npos ? "" : argument.substr(blank + 1);
    // Only a regular file, and only up to the fleet file bound: a device such
    // as /dev/zero or a FIFO would otherwise be read without end.
    auto text = vesko::fs::read_regular_file(path, vesko::cluster::kMaxConfigFileBytes);
    if (!text) {
        out << "  cannot open: " << path;
        if (text.error() == vesko::fs::Error::too_large)
            out << " (larger than " << vesko::cluster::kMaxConfigFileBytes << " bytes)";
        else if (text.error() == vesko::fs::Error::not_a_regular_file)
            out << " (not a regular file)";
        out << "\n";
        return;
    }
    // Parsing throws no exception. fleet_from_json can still throw JSON exceptions, which the
    // catch below reports the same way.
    const auto value = nlohmann::json::parse(*text, nullptr, false);
    if (value.is_discarded()) {
        out << "  invalid fleet JSON\n";
        return;
    }
    vesko::cluster::FleetSpec fleet;
    try {
        fleet = vesko::cluster::fleet_from_json(value);
    } catch (const nlohmann::json::exception&) {
        out << "  invalid fleet JSON\n";
        return;
    }
    // validate returns problem text, and an empty string means the fleet is valid.
    if (auto problem = fleet.validate(); !problem.empty()) {
        out << "  invalid fleet: " << problem << "\n";
        return;
    }
    out << "  fleet: " << fleet.name << "  nodes=" << fleet.nodes.size() << "  capacity=" << fleet.total_capacity()
        << "\n";
    // Any mode word other than "status" stops after the fleet summary line.
    if (!mode.empty() && mode != "status") return;
    auto transport = vesko::cluster::make_routing_transport({}, {});
    for (const auto& node : fleet.nodes) {
        out << "    " << node.id << " -> " << vesko::cluster::node_state_name(transport->health(node).state) << "\n";
        // Flushed after each node so its state shows before the next node is probed.
        out.flush();
    }
}

ReplReply cluster(ReplContext& c, const std::string& argument) {
    c.newline_when_piped(c.out);
    if (argument.empty()) c.out << "  usage: /cluster <fleet.json> [status]\n";
    else describe_fleet(c.out, argument);
    c.out.flush();
    return {};
}

ReplReply plan(ReplContext& c, const std::string& argument) {
    c.newline_when_piped(c.out);
    // Only echoes the goal back; nothing is stored in the state.
    if (argument.empty()) c.out << "  usage: /plan <goal>\n";
    else c.out << "  plan goal queued: " << argument << "\n  (submit as a normal prompt to generate)\n";
    c.out.flush();
    return {};
}

ReplReply dag(ReplContext& c, const std::string& argument) {
    if (argument.empty()) {
        c.newline_when_piped(c.err);
        c.err << "usage: /dag <plan.json>\n";
        c.err.flush();
        return {};
    }
    // The run prints its own output; its exit code is not the REPL's.
    c.out.flush();
    // The run gets a copy of Args with dag set, so the REPL's own Args keep no dag path. The
    // connection comes from the REPL state, so a /model or /profile change applies to it.
    vesko::cli::Args run_args = c.args;
    run_args.dag = argument;
    (void)run_dag_file(run_args, RunConnection{c.state.api_key, c.state.base_url, c.state.model}, c.session);
    return {};
}

ReplReply diagnose(ReplContext& c, const std::string& argument) {
    if (argument.empty()) {
        c.newline_when_piped(c.err);
        c.err << "usage: /diagnose <trace.jsonl>\n";
        c.err.flush();
        return {};
    }
    c.newline_when_piped(c.out);
    // The trace diagnosis is printed exactly as diagnose_command returns it.
    c.out << vesko::trace_file::diagnose_command(argument);
    c.out.flush();
    return {};
}

}  // namespace

// Every row takes its argument here except models, which is matched as an exact word.
void register_model_commands(ReplCommandTable& table) {
    table.add({"models", ReplMatch::exact, models});
    table.add({"profile", ReplMatch::exact_or_arg, profile});
    table.add({"model", ReplMatch::exact_or_arg, model});
    table.add({"features", ReplMatch::exact_or_arg, features});
    table.add({"effort", ReplMatch::exact_or_arg, effort});
    table.add({"trajectory", ReplMatch::exact_or_arg, trajectory});
    table.add({"router", ReplMatch::exact_or_arg, router});
    table.add({"rag", ReplMatch::exact_or_arg, rag});
    table.add({"cluster", ReplMatch::exact_or_arg, cluster});
    table.add({"plan", ReplMatch::exact_or_arg, plan});
    table.add({"dag", ReplMatch::exact_or_arg, dag});
    table.add({"diagnose", ReplMatch::exact_or_arg, diagnose});
}

}  // namespace vesko::run_modes

/*
 * Maps the command-line profile switches and the REPL's /profile and /models arguments to named
 * operations on a CommandRunner, and prints what comes back. Every runner call goes through
 * run_reported, so a JSON type error becomes a failed CommandResult instead of an exception. The
 * environment import chains "add", an optional "set-secret" and "activate", stopping at the first
 * failure, and reuses the id of an existing matching profile. The command-line entry turns the
 * final result into exit code 0 or 2. The REPL entry reports whether the active profile changed.
 */
#include "model_access/profile_command_line.hpp"

#include <ostream>
#include <sstream>
#include <utility>

#include <nlohmann/json.hpp>

#include "model_access/credentials.hpp"
#include "model_access/profile_store.hpp"
#include "base/text.hpp"

namespace vesko::model_profiles {
namespace {

using nlohmann::json;

// run_command with a JSON type error turned into a failed result: the command
// line and the REPL report it instead of ending.
CommandResult run_reported(CommandRunner& runner, std::string_view operation, const json& input) {
    // Only json::exception is caught; any other exception from the runner still propagates to the
    // caller.
    try {
        return runner.run_command(operation, input);
    } catch (const json::exception& e) {
        return CommandResult{false, std::string("profile command error: ") + e.what(), nullptr};
    }
}

bool has_data(const json& data) {
    if (data.is_null()) return false;
    // An empty object or array counts as no data, so the text output shows the message alone
    // rather than a bare "{}" or "[]".
    if ((data.is_object() || data.is_array()) && data.empty()) return false;
    return true;
}

std::string trimmed(std::string_view text) {
    // Only space, tab, CR and LF are stripped; all-whitespace input gives an empty string, which
    // run_repl_profile treats as "show".
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return std::string();
    const auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

// `text` with `prefix` before every line.
std::string indented(const std::string& text, std::string_view prefix) {
    std::string out;
    std::istringstream lines(text);
    // getline drops each line's newline and one is appended back, so non-empty text always ends
    // with '\n' and empty text yields nothing.
    for (std::string line; std::getline(lines, line);) {
        out.append(prefix);
        out += line;
        out += '\n';
    }
    return out;
}

// The message, then the data (a failed check keeps its report) indented.
void print_repl_result(const CommandResult& result, std::ostream& out) {
    out << (result.ok ? "  " : "  error: ") << result.message << '\n';
    if (has_data(result.data)) out << indented(vesko::text::safe_json_dump(result.data, 2), "  ");
}

}  // namespace

bool has_profile_command(const ProfileCommandLine& c) {
    // An optional holding an empty id still counts as a command; the empty id is passed on to the
    // runner as is.
    return c.import_env || c.list || c.show_id || c.test_id || c.activate_id;
}

std::string format_command_result(const CommandResult& result, bool as_json) {
    if (as_json) {
        // nlohmann::json keeps object keys sorted, so the members print as data, message, ok
        // whatever order they are listed in here.
        const json object{{"ok", result.ok}, {"message", result.message}, {"data", result.data}};
        return vesko::text::safe_json_dump(object, 2) + "\n";
    }
    std::string out = result.message + "\n";
    if (has_data(result.data)) out += vesko::text::safe_json_dump(result.data, 2) + "\n";
    return out;
}

CommandResult import_profile_from_env(CommandRunner& runner, const LookupFn& lookup, std::string_view provider_flag,
                                      std::string_view model) {
    std::string provider(provider_flag);
    // An explicit --provider wins over VESKO_PROVIDER; if both are empty, resolve_from_env must
    // detect the provider itself.
    if (provider.empty()) provider = lookup_env(lookup, "VESKO_PROVIDER");
    const ProviderSelection selection = resolve_from_env(lookup, provider, model, /*require=*/true);
    if (!selection.ok) return CommandResult{false, selection.error, json::object()};
    // Without a named provider, the one selection detected from the keys set.
    if (provider.empty()) provider = selection.provider;

    // Importing again updates the profile made the first time.
    std::string id = "imported-" + provider;
    Store store;
    // A store that fails to load is skipped and the default id stays. Otherwise the first profile
    // with the same transport and primary model supplies the id, so a repeated import targets it.
    if (load_store(runner.path(), store).ok) {
        for (const Profile& p : store.profiles) {
            if (p.transport == provider && p.primary_model == selection.model) {
                id = p.id;
                break;
            }
        }
    }

    CommandResult result = run_reported(runner, "add",
                                        json{{"id", id},
                                             {"title", "Imported " + provider},
                                             {"transport", provider},
                                             {"base_url", selection.base_url},
                                             {"primary_model", selection.model}});
    if (!result.ok) return result;
    // A local model server needs no key: the placeholder selection fills in is
    // not a secret of the environment.
    const std::string key =
        provider == "local-llm" ? lookup_env(lookup, "LOCAL_LLM_API_KEY") : selection.api_key;
    if (!key.empty()) {
        result = run_reported(runner, "set-secret", json{{"id", id}, {"slot", "primary"}, {"secret", key}});
        if (!result.ok) return result;
    }
    return run_reported(runner, "activate", json{{"id", id}});
}

int run_profile_command_line(CommandRunner& runner, const ProfileCommandLine& c, const LookupFn& lookup,
                             std::ostream& out) {
    CommandResult result;
    // The order of these branches decides which switch runs when several are given.
    if (c.import_env) {
        result = import_profile_from_env(runner, lookup, c.provider, c.model);
    } else if (c.list) {
        result = run_reported(runner, "list", nullptr);
    } else if (c.show_id) {
        result = run_reported(runner, "show", json{{"id", *c.show_id}});
    } else if (c.test_id) {
        result = run_reported(runner, "test", json{{"id", *c.test_id}});
    } else if (c.activate_id) {
        result = run_reported(runner, "activate", json{{"id", *c.activate_id}});
    } else {
        result = CommandResult{false, "no profile command given", nullptr};
    }
    out << format_command_result(result, c.json);
    out.flush();
    // Every failure, including "no profile command given", maps to 2.
    return result.ok ? 0 : 2;
}

int run_profile_command_line(const ProfileCommandLine& command_line, std::ostream& out) {
    CommandRunner runner(store_path(), vesko::credentials::native_store());
    return run_profile_command_line(runner, command_line, process_env_lookup(), out);
}

CommandResult run_repl_models(CommandRunner& runner, std::ostream& out) {
    CommandResult result = run_reported(runner, "list", nullptr);
    if (!result.ok) {
        out << "  error: " << result.message << '\n';
        return result;
    }
    for (const json& p : result.data) {
        // value() with defaults lets a profile lacking a field print an empty column instead of
        // failing.
        out << (p.value("active", false) ? "  * " : "    ") << p.value("id", std::string()) << "  "
            << p.value("primary_model", std::string()) << "  " << p.value("transport", std::string()) << '\n';
    }
    return result;
}

ReplProfileOutcome run_repl_profile(CommandRunner& runner, std::string_view argument, std::ostream& out) {
    const std::string arg = trimmed(argument);
    ReplProfileOutcome outcome;
    bool changes_active = false;
    if (arg.empty()) {
        outcome.result = run_reported(runner, "show", json::object());
    } else if (arg == "rollback") {
        outcome.result = run_reported(runner, "rollback", json::object());
        changes_active = true;
    } else if (arg == "test" || arg.rfind("test ", 0) == 0 || arg.rfind("test\t", 0) == 0) {
        const std::string id = trimmed(std::string_view(arg).substr(4));
        outcome.result = run_reported(runner, "test", id.empty() ? json::object() : json{{"id", id}});
    } else {
        outcome.result = run_reported(runner, "activate", json{{"id", arg}});
        changes_active = true;
    }
    // Reconnect is requested only when "activate" or "rollback" succeeded; a failed activation
    // leaves the current connection alone.
    outcome.reconnect = changes_active && outcome.result.ok;
    print_repl_result(outcome.result, out);
    return outcome;
}

}  // namespace vesko::model_profiles

#include "cli/run_policy.hpp"

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>

#include "base/path_text.hpp"
#include "cli/shared_helpers.hpp"
#include "query/session_runtime.hpp"
#include "hooks/hook_config.hpp"
#include "settings/run_mode_resolution.hpp"
#include "settings/settings_files.hpp"
#include "settings/trust_store.hpp"

namespace vesko::cli {
namespace {

// One line of standard input without its line end; empty at end of input.
std::string read_answer_line() {
    std::string line;
    for (int c = std::fgetc(stdin); c != EOF && c != '\n'; c = std::fgetc(stdin)) line.push_back(static_cast<char>(c));
    return line;
}

std::mutex& policy_mutex() {
    static std::mutex m;
    return m;
}

std::unique_ptr<RunPolicy>& policy_slot() {
    static std::unique_ptr<RunPolicy> p;
    return p;
}

}  // namespace

const RunPolicy& build_run_policy(const Args& args, int front_end, bool may_ask, bool interactive) {
    std::lock_guard<std::mutex> lock(policy_mutex());
    auto& slot = policy_slot();
    if (slot) return *slot;
    auto p = std::make_unique<RunPolicy>();
    std::error_code ec;
    p->root = args.root.empty() ? path_utf8(std::filesystem::current_path(ec)) : args.root;
    p->config_dir = config_dir();
    p->may_ask = may_ask;
    p->interactive = interactive;
    const std::filesystem::path root_path = utf8_path(p->root);
    const std::filesystem::path config_path = utf8_path(p->config_dir);
    // Trust: the explicit flag or the trust store, nothing else.
    p->trusted = args.trust_project || vesko::settings::is_trusted_root(root_path, config_path);
    vesko::hooks::set_project_trust(p->root, p->trusted);

    auto loaded = vesko::settings::load_settings(root_path, config_path, p->trusted);
    vesko::settings::RunModeRequest request;
    if (!args.run_mode.empty()) request.run_mode = args.run_mode;
    if (!args.permission_mode.empty()) request.permission_mode = args.permission_mode;
    request.allow_tools = args.allow_tools;
    request.deny_tools = args.deny_tools;
    request.can_prompt = may_ask;
    request.trust_project = p->trusted;
    request.front_end = front_end;
    auto decision = vesko::settings::resolve_run_mode(request, loaded);

    // The project's settings want entries it may not contribute untrusted. At
    // a terminal the user is asked whether to trust the project; a yes records
    // the trust and the settings are read again with it. A front end that can
    // ask but has no terminal gets the note; one that cannot ask already has
    // the note among the run-mode notes.
    std::optional<std::string> untrusted_note;
    if (decision.diagnostics.empty() && may_ask && !p->trusted && !loaded.untrusted.empty()) {
        bool yes = false;
        if (interactive) {
            std::cerr << vesko::settings::trust_prompt_text(root_path, loaded.untrusted) << ' ' << std::flush;
            const std::string answer = read_answer_line();
            // Ctrl-D at the terminal answers no and nothing more: the end-of-input
            // mark it leaves on the stream is cleared, so a REPL started after the
            // question still reads the prompts typed at the terminal.
            if (std::feof(stdin)) std::clearerr(stdin);
            const std::size_t first = answer.find_first_not_of(" \t\r");
            yes = first != std::string::npos && (answer[first] == 'y' || answer[first] == 'Y');
        }
        if (yes) {
            if (const std::error_code saved =
                    vesko::settings::trust_root(root_path, config_path)) {
                std::cerr << "[vesko] cannot save trust for " << p->root << ": " << saved.message()
                          << "; trusting it for this run only\n";
            }
            p->trusted = true;
            vesko::hooks::set_project_trust(p->root, true);
            loaded = vesko::settings::load_settings(root_path, config_path, true);
            request.trust_project = true;
            decision = vesko::settings::resolve_run_mode(request, loaded);
        } else {
            untrusted_note = "[vesko] " + vesko::settings::untrusted_note(loaded.untrusted);
        }
    }

    p->mode = decision.mode;
    p->mode_source = decision.source;
    p->rules = std::move(decision.rules);
    p->hooks_allowed = decision.hooks_allowed && loaded.hooks_allowed;
    for (const auto& dir : decision.additional_directories) p->additional_dirs.push_back(path_utf8(dir));
    for (const auto& d : decision.diagnostics) p->fatal_diagnostics.push_back(d);
    for (const auto& note : decision.notes) {
        // The MCP server judges every call read-only whatever the run mode, so
        // the note's advice to pick another run mode does not hold there.
        if (args.mcp_serve && note == vesko::settings::no_terminal_note(decision, decision.source)) continue;
        p->warnings.push_back(note);
    }
    if (untrusted_note) p->warnings.push_back(*untrusted_note);

    // --quiet prints only the answer: the notes stay in the policy record.
    if (p->fatal_diagnostics.empty() && args.display > 0 && !args.quiet) {
        for (const auto& w : p->warnings) std::cerr << w << '\n';
        std::cerr.flush();
    }
    slot = std::move(p);
    return *slot;
}

const RunPolicy* current_run_policy() {
    std::lock_guard<std::mutex> lock(policy_mutex());
    return policy_slot().get();
}

vesko::runtime::SessionRuntime& cli_run_store() {
    // A REPL sitting begins a run per prompt for as long as it lasts, and
    // nothing persists these records (no callback) or reads the old ones
    // back: only the run under way and the last few matter. The store keeps
    // the newest 16 ended runs, 64 events (a turn writes four to six) and 4
    // versions each of the newest 16 runs, so a long sitting does not grow
    // with every prompt and the bounded history stays small (at the larger
    // bounds of 64 runs and 256 events it held about 0.7 MB of a sitting).
    static vesko::runtime::SessionRuntime store(
        "cli", {}, std::make_shared<vesko::runtime::VersionedRunStore>(4, 16), 64, 16);
    return store;
}

}  // namespace vesko::cli

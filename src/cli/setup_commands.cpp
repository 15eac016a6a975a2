/*
 * Runs the project's Setup hooks, and for --init-only its SessionStart hooks, once and outside any
 * session; every path returns exit status 0. Hook outcomes only feed the verbose notes written to
 * err.
 */
#include "cli/setup_commands.hpp"

#include <ostream>
#include <string>
#include <vector>

#include "cli/tool_hooks.hpp"
#include "hooks/chains.hpp"
#include "hooks/hook_config.hpp"

namespace vesko::cli {

int run_setup_hook_commands(const Args& a, const RunPolicy& policy, std::ostream& err) {
    // --no-hooks is checked before the policy, so only this path writes a skip note.
    if (a.no_hooks) {
        if (a.verbose) err << "[vesko] hooks skipped (--no-hooks)\n";
        err.flush();
        return 0;
    }
    // Settings that turn hooks off (or a project whose hooks may not run)
    // leave nothing to run, as in a session.
    if (!policy.hooks_allowed) return 0;
    const std::string& root = a.root;
    std::vector<vesko::hooks::MatcherGroup> setup = vesko::hooks::load_setup_hooks(root);
    std::vector<vesko::hooks::MatcherGroup> start = vesko::hooks::load_session_start_hooks(root);
    // Plugin groups are appended after the project's own, so they follow them in each chain.
    for (const auto& plugin : plugin_hook_sets(a.plugin_dirs)) {
        append_hook_groups(setup, plugin.setup);
        append_hook_groups(start, plugin.session_start);
    }
    const std::string mode(policy.mode.name);
    const char* trigger = a.init_only ? "init" : "maintenance";
    const auto o = vesko::hooks::run_setup_chain(setup, "native", root, mode, trigger);
    if (a.verbose && o.ran && !o.additional_context.empty())
        err << "[vesko] Setup(" << trigger << ") hook context: " << o.additional_context.size() << " chars\n";
    if (a.init_only) {
        // The session id is fixed at "native" and the source is "startup", since this mode chooses
        // no saved session.
        const auto s = vesko::hooks::run_session_start_chain(start, "native", root, mode, "startup", "", "");
        if (a.verbose && s.ran) err << "[vesko] SessionStart(startup) hooks ran\n";
    }
    err.flush();
    return 0;
}

}  // namespace vesko::cli

/*
 * Wires the configured tool hook chains into a tool dispatcher and gathers the plugin hook sets.
 * install_tool_hooks keeps one shared copy of the lists and installs a dispatcher callback for
 * each non-empty list. Each callback builds a ToolHookCall from the dispatcher's current session
 * state through call_of and hands it to the matching hooks routine. The tool-use callbacks also
 * hold a CancelWatch for the length of the chain, so cancelling the run also cancels the hook
 * commands still in flight.
 */
#include "cli/tool_hooks.hpp"

#include <algorithm>
#include <memory>

#include <nlohmann/json.hpp>

#include "agent/handler_callbacks.hpp"
#include "base/path_text.hpp"
#include "hooks/tool_hooks.hpp"
#include "query/cancellation_token.hpp"

namespace vesko::cli {
namespace {

using vesko_agent::ToolDispatcher;

// Watches the session's cancellation token for the length of one hook chain,
// so that an interrupt ends the hook commands of the call in progress.
class CancelWatch {
public:
    // Members are initialised in declaration order, so token_ and flag_ exist before watch_ is
    // built from them. In reverse, watch_ is destroyed first, before token_ releases the token.
    explicit CancelWatch(ToolDispatcher& d)
        : token_(d.cancel_token), flag_(std::make_shared<std::atomic<bool>>(false)), watch_(token_.get(), flag_) {}
    const std::shared_ptr<std::atomic<bool>>& flag() const { return flag_; }

private:
    std::shared_ptr<vesko::runtime::CancellationToken> token_;  // kept alive while watched
    std::shared_ptr<std::atomic<bool>> flag_;
    vesko_agent::CancelFlagWatch watch_;
};

// The lambdas capture the dispatcher by reference, so the returned call must not outlive `d`; each
// use below passes it straight into one hook chain. Without a watch, call.cancel stays unset.
vesko::hooks::ToolHookCall call_of(ToolDispatcher& d, const CancelWatch* watch = nullptr) {
    vesko::hooks::ToolHookCall call;
    if (watch != nullptr) call.cancel = watch->flag();
    call.session_id = d.session_id;
    call.cwd = path_utf8(d.root);
    call.run_mode_name = d.run_mode_name;
    call.agent_label = d.agent_label;
    call.ask = [&d](const vesko::perm::PermissionRequest& r) { return d.ask_confirmer(r); };
    call.record_denial = [&d](std::string_view tool, std::string_view id, std::string input, std::string reason) {
        d.record_permission_denial(tool, id, std::move(input), std::move(reason));
    };
    call.emit_event = [](std::string name, const nlohmann::json& attributes, bool ok) {
        vesko_agent::emit_event(std::move(name), attributes, ok, 0, "info");
    };
    return call;
}

}  // namespace

void install_tool_hooks(ToolDispatcher& dispatcher, ToolHookLists lists) {
    // One immutable copy is shared by up to four callbacks, which may outlive the caller's lists.
    auto shared = std::make_shared<const ToolHookLists>(std::move(lists));
    // An empty list leaves the dispatcher's current hook as it was instead of installing a no-op.
    if (!shared->pre_tool_use.empty()) {
        dispatcher.hooks.pre_tool_use = [shared](ToolDispatcher& d, std::string_view name, std::string& input,
                                                 std::string_view id) {
            const CancelWatch watch(d);
            return vesko::hooks::apply_pre_tool_use_hooks(shared->pre_tool_use, call_of(d, &watch), name, input, id);
        };
    }
    if (!shared->post_tool_use.empty()) {
        dispatcher.hooks.post_tool_use = [shared](ToolDispatcher& d, std::string_view name, std::string_view input,
                                                  std::string_view id, vesko::query::ToolResult& result) {
            const CancelWatch watch(d);
            vesko::hooks::apply_post_tool_use_hooks(shared->post_tool_use, call_of(d, &watch), name, input, id,
                                                    result);
        };
    }
    if (!shared->post_tool_use_failure.empty()) {
        dispatcher.hooks.post_tool_use_failure = [shared](ToolDispatcher& d, std::string_view name,
                                                          std::string_view input, std::string_view id,
                                                          vesko::query::ToolResult& result) {
            const CancelWatch watch(d);
            vesko::hooks::apply_post_tool_use_failure_hooks(shared->post_tool_use_failure, call_of(d, &watch), name,
                                                            input, id, result);
        };
    }
    if (!shared->notification.empty()) {
        // Permission-prompt notifications run the Notification list without a cancel watch.
        dispatcher.hooks.permission_prompt = [shared](ToolDispatcher& d, std::string_view tool) {
            vesko::hooks::apply_permission_prompt_hooks(shared->notification, call_of(d), tool);
        };
    }
}

std::vector<vesko::hooks::HookSet> plugin_hook_sets(const std::vector<std::string>& plugin_dirs) {
    std::vector<vesko::hooks::HookSet> sets;
    std::vector<std::string> seen;
    for (const std::string& dir : plugin_dirs) {
        // Directories are deduplicated by exact text, so two spellings of one path each load, and
        // empty entries are skipped. The order of first appearance is kept, and sets with no hooks
        // are dropped.
        if (dir.empty() || std::find(seen.begin(), seen.end(), dir) != seen.end()) continue;
        seen.push_back(dir);
        vesko::hooks::HookSet set = vesko::hooks::load_plugin_hooks(dir);
        if (!set.empty()) sets.push_back(std::move(set));
    }
    return sets;
}

void append_hook_groups(std::vector<vesko::hooks::MatcherGroup>& groups,
                        const std::vector<vesko::hooks::MatcherGroup>& more) {
    groups.insert(groups.end(), more.begin(), more.end());
}

}  // namespace vesko::cli

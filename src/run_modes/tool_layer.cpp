#include "run_modes/tool_layer.hpp"

#include <filesystem>
#include <iostream>
#include <mutex>
#include <ostream>
#include <set>

#include <nlohmann/json.hpp>

#include "agent/tool_dispatcher.hpp"
#include "agent/tool_handlers.hpp"
#include "agent/tool_selection.hpp"
#include "agent_defs/registry.hpp"
#include "artifacts/artifact_store.hpp"
#include "base/path_text.hpp"
#include "tools/builtin_handlers.hpp"
#include "cli/run_policy.hpp"
#include "cli/shared_helpers.hpp"
#include "cli/tool_hooks.hpp"
#include "hooks/file_watcher.hpp"
#include "hooks/hook_config.hpp"
#include "hooks/hook_files.hpp"
#include "os/environment.hpp"
#include "platform/idempotency.hpp"
#include "platform/resource_ledger.hpp"
#include "run_modes/console_interaction.hpp"
#include "run_modes/sdk_control.hpp"
#include "run_modes/stream_json.hpp"
#include "subagents/agent_tools.hpp"

namespace vesko::run_modes {
namespace {

// The session's tool dispatcher behind the tool-layer seam. The catalogue
// offers only tools that have a handler in this build, so the model is never
// offered a tool that cannot run, and the tools of connected MCP servers,
// which the dispatcher routes to their servers.
class DispatcherToolLayer final : public vesko::cli::ToolLayer {
public:
    explicit DispatcherToolLayer(std::shared_ptr<vesko_agent::ToolHandlerTable> handlers)
        : handlers_(std::move(handlers)) {
        dispatcher_.handlers = handlers_;
    }

    vesko_agent::ToolDispatcher& dispatcher() { return dispatcher_; }

    std::vector<std::string> tool_catalog() override {
        const auto names = handlers_->names();
        const std::set<std::string> have(names.begin(), names.end());
        std::vector<std::string> out;
        const std::set<std::string> mcp(dispatcher_.mcp_tool_schemas.begin(), dispatcher_.mcp_tool_schemas.end());
        for (auto& schema : dispatcher_.tool_catalog()) {
            if (have.count(vesko_agent::schema_tool_name(schema)) || mcp.count(schema)) out.push_back(std::move(schema));
        }
        return out;
    }

    std::vector<std::string> select_tools_for_prompt(const std::vector<std::string>& catalog, std::string_view prompt,
                                                     std::int32_t workflow) override {
        return vesko_agent::select_tools_for_prompt(catalog, prompt, workflow);
    }

    std::optional<vesko::query::ToolResult> dispatch(std::string_view name, std::string_view input,
                                                     std::string_view id) override {
        return dispatcher_.dispatch(name, input, id);
    }

    std::vector<vesko::cli::PermissionDenial> permission_denials() override {
        std::vector<vesko::cli::PermissionDenial> out;
        for (const auto& d : dispatcher_.denials()) out.push_back({d.tool_name, d.tool_use_id, d.input, d.reason});
        return out;
    }

    void set_run_limits(std::shared_ptr<vesko::runtime::CancellationToken> token,
                        std::shared_ptr<vesko::runtime::RunBudget> budget) override {
        dispatcher_.cancel_token = std::move(token);
        dispatcher_.run_budget = std::move(budget);
    }

    // With FileChanged or CwdChanged hooks: the shell's directory carries from
    // call to call, and each change of it runs the CwdChanged hooks. The tool
    // thread reports directory changes while the session thread drains file
    // events, so the watcher is used under one lock.
    void start_file_watcher(std::unique_ptr<vesko::hooks::FileChangedWatcher> watcher, bool quiet) {
        watcher_ = std::move(watcher);
        dispatcher_.shell_hooks_flag = true;
        last_cwd_ = dispatcher_.shell_cwd.empty() ? vesko::path_utf8(dispatcher_.root) : dispatcher_.shell_cwd;
        dispatcher_.after_shell = [this, quiet] {
            std::lock_guard<std::mutex> lock(watcher_mutex_);
            const std::string now = dispatcher_.shell_cwd;
            if (now == last_cwd_) return;
            watcher_->on_cwd_changed(last_cwd_, now, quiet);
            last_cwd_ = now;
        };
    }

    void drain_file_events(bool quiet) override {
        if (!watcher_) return;
        std::lock_guard<std::mutex> lock(watcher_mutex_);
        watcher_->drain_events(quiet);
    }

    void set_watch_paths(const std::vector<std::string>& paths) override {
        if (!watcher_) return;
        std::lock_guard<std::mutex> lock(watcher_mutex_);
        watcher_->set_watch_paths(paths);
    }

private:
    std::shared_ptr<vesko_agent::ToolHandlerTable> handlers_;
    vesko_agent::ToolDispatcher dispatcher_;
    std::mutex watcher_mutex_;
    std::unique_ptr<vesko::hooks::FileChangedWatcher> watcher_;
    std::string last_cwd_;
};

// An environment switch: set to a non-empty value other than "0".
bool switched_on(const char* name) {
    std::string v;
    return vesko::os::get_env(name, v) && !v.empty() && v != "0";
}

std::filesystem::path absolute_or_same(const std::string& p) {
    std::error_code ec;
    auto a = std::filesystem::absolute(vesko::utf8_path(p), ec);
    return ec ? vesko::utf8_path(p) : a.lexically_normal();
}

}  // namespace

std::unique_ptr<vesko::cli::ToolLayer> make_tool_layer(
    const vesko::cli::Args& args, const vesko::cli::RunPolicy* policy, bool interactive,
    const std::function<void(vesko_agent::ToolDispatcher&)>& add_tools,
    const vesko::cli::ModelConnection* connection) {
    auto handlers = std::make_shared<vesko_agent::ToolHandlerTable>();
    vesko_agent::register_builtin_tools(*handlers);
    // The agent tools: children run with the session's model connection and
    // the project's agent definitions.
    auto agent_setup = std::make_shared<vesko_agent::AgentToolSetup>();
    vesko_agent::register_agent_tools(*handlers, agent_setup);
    auto layer = std::make_unique<DispatcherToolLayer>(handlers);
    auto& d = layer->dispatcher();
    std::error_code ec;
    d.root = args.root.empty() ? std::filesystem::current_path(ec) : vesko::utf8_path(args.root);
    d.shell_tools_enabled = !args.no_bash;
    // Long tool output goes to the artifact store; the model gets the notice.
    d.offload_output = vesko::artifacts::offload_tool_output;
    // Children need the session's model connection: without one (the MCP
    // server mode) the agent tools are left out; the catalogue lists them.
    d.agent_tools_enabled = policy == nullptr || connection != nullptr;
    if (policy == nullptr) return layer;  // the catalogue only (--tools)
    // The session's record of what it uses (tool calls, background agents),
    // shared with every child agent's dispatcher.
    d.resources = std::make_shared<vesko::resources::Ledger>();

    if (connection != nullptr) {
        d.agent_api_key = connection->api_key;
        d.agent_base_url = connection->base_url;
        d.primary_model = connection->model;
        d.agent_model = connection->agent_model;
    }
    auto registry = vesko::agent_defs::load_agent_definitions(vesko::path_utf8(d.root), {args.plugin_dirs, args.agents_json});
    // A file that claims to be an agent but is refused is named, so its agent
    // does not just go missing when the model asks for it.
    if (!args.quiet) {
        for (const auto& f : registry.failures) {
            std::cerr << "[vesko] agent definition " << f.source << " not loaded: " << f.message << '\n';
        }
        if (!args.agents_json.empty() && !nlohmann::json::parse(args.agents_json, nullptr, false).is_object()) {
            std::cerr << "[vesko] --agents is not a JSON object; no agents were taken from it\n";
        }
    }
    agent_setup->definitions = std::move(registry.active);
    agent_setup->plugin_dirs = args.plugin_dirs;
    if (!args.no_hooks && policy->hooks_allowed) {
        agent_setup->subagent_start_hooks = vesko::hooks::load_subagent_start_hooks(policy->root);
        agent_setup->subagent_stop_hooks = vesko::hooks::load_subagent_stop_hooks(policy->root);
    }

    d.idempotency = std::make_shared<vesko::idempotency::Ledger>(
        vesko::path_utf8(vesko::utf8_path(args.root) / ".vesko" / "idempotency" / "ops.jsonl"));
    for (const auto& dir : policy->additional_dirs) d.added_dirs.push_back(absolute_or_same(dir));
    for (const auto& dir : args.add_dirs) d.added_dirs.push_back(absolute_or_same(dir));
    d.bash_whitelist = args.bash_whitelist;
    d.shell_timeout_ms = args.bash_timeout_ms > 0 ? static_cast<std::uint32_t>(args.bash_timeout_ms) : 30000;
    d.runaway_guard_enabled = !args.no_runaway_guard;
    d.run_mode = policy->mode.mode;
    d.run_mode_name = std::string(policy->mode.name);
    d.saved_run_mode = policy->mode.mode;
    const auto workflow = vesko::cli::parse_workflow(args.workflow).value_or(vesko::cli::Workflow::agent);
    d.workflow = static_cast<std::int32_t>(workflow);
    d.in_plan_mode = workflow == vesko::cli::Workflow::plan;
    d.multitask = args.multitask ? 1 : 0;
    // Without --multitask a sub-agent runs to its end inside the agent call,
    // even when the model asks for the background.
    d.foreground_agents = !args.multitask;
    d.allow_tool_values = args.allow_tools;
    d.deny_tool_values = args.deny_tools;
    d.hooks_enabled = !args.no_hooks;
    // The settings' permission rules (with the flag rules folded in).
    d.base_rules = policy->rules;
    d.mcp_enabled = !args.no_mcp;
    d.skill_enabled = true;
    d.slash_command_enabled = true;
    d.plugin_dirs = args.plugin_dirs;
    d.transport = args.provider;
    d.web_search_enabled = args.provider.empty() || args.provider == "vertex";
    d.worktree_tools_enabled = true;
    d.lsp_enabled = switched_on("VESKO_ENABLE_LSP");
    d.task_tools_enabled = switched_on("VESKO_TODO_V2");
    // The terminal as a canvas surface: render_canvas is offered, and
    // canvases (render_canvas, approved plans, generated documents) are
    // stored in the session and printed as text.
    if (switched_on("VESKO_ENABLE_CANVAS")) {
        d.canvas_enabled = true;
        d.canvas_render_mode = "terminal-text";
        d.show_canvas = [](const std::string& markdown, const std::string& title) {
            console_show_canvas(markdown, title);
        };
    }
    // Without a terminal (and outside stream-json, whose channel asks instead)
    // nobody can be asked: no confirmer, so a call that needs approval is
    // refused as such ("no confirmer attached") rather than as a refusal by
    // the user, who was never asked.
    if (policy->mode.prompts && (interactive || (args.output_stream_json && args.input_stream_json))) {
        d.confirmer = [interactive](const vesko::perm::PermissionRequest& request) {
            ApprovalQuestion q{request.summary, request.reason, request.agent_label, request.warning};
            vesko::perm::AskReply reply;
            reply.approved = console_confirm(q, interactive);
            return reply;
        };
    }
    if (interactive) {
        d.ask_user_enabled = true;
        d.plan_mode_tools_enabled = true;
        d.ask_user = [](const std::string& questions) { return console_ask_user(questions); };
        d.approve_plan = [](const std::string& plan) { return console_approve_plan(plan); };
        d.elicitation_handler = [](const std::string& params) { return console_elicit(params); };
    }
    d.own_config_files = vesko::hooks::hook_command_files(vesko::path_utf8(d.root), args.plugin_dirs);
    // The settings and trust store of this run, wherever the environment put them.
    if (!policy->config_dir.empty()) d.own_config_files.push_back(absolute_or_same(policy->config_dir));
    if (!args.quiet) {
        d.show_warning = [](std::string_view tool, const std::string& warning) {
            // One write, so the line is never split by other output.
            const std::string line = "[vesko] WARNING: " + std::string(tool) + ": " + warning + "\n";
            std::cerr.write(line.data(), static_cast<std::streamsize>(line.size()));
            std::cerr.flush();
        };
    }
    // The tool hooks of the (trusted) project's settings, then the plugins'.
    if (d.hooks_enabled && policy->hooks_allowed) {
        const std::string& root = policy->root;
        vesko::cli::ToolHookLists lists;
        lists.pre_tool_use = vesko::hooks::load_pre_tool_use_hooks(root);
        lists.post_tool_use = vesko::hooks::load_post_tool_use_hooks(root);
        lists.post_tool_use_failure = vesko::hooks::load_post_tool_use_failure_hooks(root);
        lists.notification = vesko::hooks::load_notification_hooks(root);
        for (const auto& plugin : vesko::cli::plugin_hook_sets(args.plugin_dirs)) {
            vesko::cli::append_hook_groups(lists.pre_tool_use, plugin.pre_tool_use);
            vesko::cli::append_hook_groups(lists.post_tool_use, plugin.post_tool_use);
            vesko::cli::append_hook_groups(lists.post_tool_use_failure, plugin.post_tool_use_failure);
            vesko::cli::append_hook_groups(lists.notification, plugin.notification);
            vesko::cli::append_hook_groups(agent_setup->subagent_start_hooks, plugin.subagent_start);
            vesko::cli::append_hook_groups(agent_setup->subagent_stop_hooks, plugin.subagent_stop);
        }
        vesko::cli::install_tool_hooks(d, std::move(lists));

        auto file_changed = vesko::hooks::load_file_changed_hooks(root);
        auto cwd_changed = vesko::hooks::load_cwd_changed_hooks(root);
        for (const auto& plugin : vesko::cli::plugin_hook_sets(args.plugin_dirs)) {
            vesko::cli::append_hook_groups(file_changed, plugin.file_changed);
            vesko::cli::append_hook_groups(cwd_changed, plugin.cwd_changed);
        }
        if (!file_changed.empty() || !cwd_changed.empty()) {
            d.shell_cwd = vesko::path_utf8(d.root);
            auto watcher = std::make_unique<vesko::hooks::FileChangedWatcher>(
                vesko::path_utf8(d.root), d.session_id, d.run_mode_name, std::move(file_changed), std::move(cwd_changed));
            watcher->set_watch_paths({});
            layer->start_file_watcher(std::move(watcher), !args.verbose);
        }
    }
    if (add_tools) add_tools(d);
    return layer;
}

int print_tool_catalog(vesko::cli::ToolLayer& tools, std::ostream& out) {
    nlohmann::json all = nlohmann::json::array();
    for (const auto& schema : tools.tool_catalog()) {
        auto j = nlohmann::json::parse(schema, nullptr, false);
        if (!j.is_discarded()) all.push_back(std::move(j));
    }
    out << all.dump(2) << '\n';
    out.flush();
    return 0;
}

}  // namespace vesko::run_modes

namespace vesko::run_modes {

vesko_agent::ToolDispatcher* tool_dispatcher(vesko::cli::ToolLayer& tools) {
    auto* layer = dynamic_cast<DispatcherToolLayer*>(&tools);
    return layer == nullptr ? nullptr : &layer->dispatcher();
}

void install_sdk_control(vesko::cli::ToolLayer& tools, std::shared_ptr<vesko::sdk_control::Controller> controller) {
    auto* layer = dynamic_cast<DispatcherToolLayer*>(&tools);
    if (layer == nullptr || !controller) return;
    auto& d = layer->dispatcher();
    if (d.confirmer) {
        d.confirmer = [controller](const vesko::perm::PermissionRequest& request) {
            const auto reply = controller->request_permission(
                request.tool_name, request.input, request.tool_use_id, 600000,
                vesko::sdk_control::PermissionDetails{request.reason, request.warning, request.agent_label});
            vesko::perm::AskReply out;
            out.approved = reply.allow;
            out.message = reply.message;
            return out;
        };
    }
    d.elicitation_handler = [controller](const std::string& params) {
        return controller->request_elicitation(params, 600000);
    };
}

}  // namespace vesko::run_modes

namespace vesko::run_modes {

void attach_model_connection(vesko::cli::ToolLayer& tools, const vesko::cli::Args& args,
                             const vesko::cli::ModelConnection& connection) {
    auto* layer = dynamic_cast<DispatcherToolLayer*>(&tools);
    if (layer == nullptr) return;
    auto& d = layer->dispatcher();
    d.agent_api_key = args.agent_api_key.empty() ? connection.api_key : args.agent_api_key;
    d.agent_base_url = args.agent_base_url.empty() ? connection.base_url : args.agent_base_url;
    d.agent_model = args.agent_model.empty() ? connection.model : args.agent_model;
    // The rest of the connection, from which a sub-agent's runtime is resolved.
    d.primary_model = connection.model;
    d.profile_id = connection.profile_id;
    d.fast_model = connection.fast_model;
    d.strong_model = connection.strong_model;
    d.fallback_model = connection.fallback_model;
    d.secondary_secret = connection.secondary_api_key;
    d.use_secondary_secret = connection.secondary_failover;
}

}  // namespace vesko::run_modes

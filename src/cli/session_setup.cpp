/*
 * Sets up a command-line session: builds the system prompt, records the run mode and feature
 * switches, binds the configured hook chains as callbacks, builds the tool layer and prints the
 * verbose banner. set_up_session comes first. run_session_start_hooks then runs the SessionStart
 * chain once the caller knows whether the conversation is resumed, and gate_user_prompt runs the
 * UserPromptSubmit chain before each prompt to decide whether it proceeds and with what system
 * text. The callbacks capture their group lists and the session's id holder, so they outlive the
 * setup call.
 */
#include "cli/session_setup.hpp"

#include <filesystem>
#include <iostream>

#include <nlohmann/json.hpp>

#include "base/path_text.hpp"
#include "cli/entry_functions.hpp"
#include "cli/interrupt.hpp"
#include "cli/model_connection.hpp"
#include "cli/run_policy.hpp"
#include "cli/shared_helpers.hpp"
#include "cli/tool_hooks.hpp"
#include "hooks/chains.hpp"
#include "hooks/hook_config.hpp"
#include "query/cancellation_token.hpp"
#include "query/features.hpp"
#include "query/project_memory.hpp"
#include "query/system_prompt.hpp"
#include "settings/output_styles.hpp"

namespace vesko::cli {

std::string append_paragraph(const std::string& text, const std::string& paragraph) {
    // Joins with a blank line only when both texts are non-empty: ("a", "b") gives "a\n\nb", and
    // ("", "b") gives "b".
    if (paragraph.empty()) return text;
    if (text.empty()) return paragraph;
    return text + "\n\n" + paragraph;
}

std::vector<std::string> catalog_names(const std::vector<std::string>& catalog) {
    std::vector<std::string> names;
    for (const std::string& schema : catalog) {
        // Entries that do not parse are dropped. Parsed ones without a string name show as "?", so
        // the banner still lists them.
        const auto j = nlohmann::json::parse(schema, nullptr, false);
        if (j.is_discarded()) continue;
        if (j.is_object() && j.contains("name") && j["name"].is_string()) names.push_back(j["name"]);
        else names.emplace_back("?");
    }
    return names;
}

namespace {

// Binds the UserPromptSubmit, Stop, SessionEnd and SessionStart chains to the
// session; the SessionStart chain runs once the session is chosen.
void attach_session_hooks(CliSession& s, const std::string& root, const std::vector<std::string>& plugin_dirs,
                          const ModelConnection& connection) {
    using Groups = std::vector<vesko::hooks::MatcherGroup>;
    // Each chain's groups sit in a shared_ptr, so every copy of a callback shares one list. The
    // SessionStart groups are captured by value instead.
    auto prompt_groups = std::make_shared<Groups>(vesko::hooks::load_user_prompt_submit_hooks(root));
    auto stop_groups = std::make_shared<Groups>(vesko::hooks::load_stop_hooks(root));
    auto end_groups = std::make_shared<Groups>(vesko::hooks::load_session_end_hooks(root));
    Groups start_groups = vesko::hooks::load_session_start_hooks(root);
    auto pre_compact_groups = std::make_shared<Groups>(vesko::hooks::load_pre_compact_hooks(root));
    auto post_compact_groups = std::make_shared<Groups>(vesko::hooks::load_post_compact_hooks(root));
    // Plugin groups are appended after the groups loaded from the root, for each event.
    for (const auto& plugin : plugin_hook_sets(plugin_dirs)) {
        append_hook_groups(*prompt_groups, plugin.user_prompt_submit);
        append_hook_groups(*stop_groups, plugin.stop);
        append_hook_groups(*end_groups, plugin.session_end);
        append_hook_groups(start_groups, plugin.session_start);
        append_hook_groups(*pre_compact_groups, plugin.pre_compact);
        append_hook_groups(*post_compact_groups, plugin.post_compact);
    }
    const std::string mode = s.run_mode_name;
    // Ctrl-C ends a prompt or Stop hook that is still running (the flag is the
    // process's own and lives to its end; nothing is owned here).
    const std::shared_ptr<std::atomic<bool>> interrupted(std::shared_ptr<void>(), &interrupt_flag());
    if (!prompt_groups->empty()) {
        // The id is read through the captured holder each time the chain runs, so it is not fixed
        // at setup.
        s.user_prompt_submit_hooks = [prompt_groups, root, id = s.hook_session_id, mode,
                                      interrupted](const std::string& prompt) {
            const auto o =
                vesko::hooks::run_user_prompt_submit_chain(*prompt_groups, *id, root, mode, prompt, interrupted);
            return PromptHookOutcome{o.additional_context, o.block_reason, o.stop_reason, o.stop_requested};
        };
    }
    if (!stop_groups->empty()) {
        s.stop_hooks = [stop_groups, root, id = s.hook_session_id, mode, interrupted](bool active,
                                                                                      const std::string& last) {
            const auto o = vesko::hooks::run_stop_chain(*stop_groups, *id, root, mode, active, last, interrupted);
            StopHookOutcome out;
            // A block takes precedence: when both are reported, reason carries the block reason
            // and stop is still set.
            out.blocked = !o.block_reason.empty();
            out.stop = o.stop_requested;
            out.reason = out.blocked ? o.block_reason : o.stop_reason;
            return out;
        };
    }
    if (!end_groups->empty()) {
        s.session_end_hooks = [end_groups, root, id = s.hook_session_id, mode](const std::string& reason) {
            const auto o = vesko::hooks::run_session_end_chain(*end_groups, *id, root, mode, reason);
            // SessionEnd failures are only printed. The callback returns nothing, so they cannot
            // change how the session ends.
            for (const auto& f : o.failures) std::cerr << "[vesko] SessionEnd hook: " << f << '\n';
            std::cerr.flush();
        };
    }
    if (!pre_compact_groups->empty()) {
        s.pre_compact_hooks = [pre_compact_groups, root, id = s.hook_session_id, mode](
                                  const std::string& trigger, const std::string& instructions) {
            // Only the text of the PreCompact outcome reaches the caller.
            return vesko::hooks::run_pre_compact_chain(*pre_compact_groups, *id, root, mode, trigger, instructions).text;
        };
    }
    if (!post_compact_groups->empty()) {
        s.post_compact_hooks = [post_compact_groups, root, id = s.hook_session_id, mode](const std::string& trigger,
                                                                                        const std::string& summary) {
            // The PostCompact outcome is discarded.
            vesko::hooks::run_post_compact_chain(*post_compact_groups, *id, root, mode, trigger, summary);
        };
    }
    if (!start_groups.empty()) {
        // Run once the session is chosen: the source tells a fresh start from
        // a resumed conversation. The start-up names no agent type.
        s.session_start_hooks = [start_groups, root, id = s.hook_session_id, mode, model = connection.model,
                                 interrupted](bool resumed) {
            auto o = vesko::hooks::run_session_start_chain(start_groups, *id, root, mode,
                                                           resumed ? "resume" : "startup", "", model, interrupted);
            return SessionStartResult{std::move(o.additional_context), std::move(o.watch_paths),
                                      std::move(o.initial_user_message)};
        };
    }
}

}  // namespace

void run_session_start_hooks(CliSession& session, Args& args, bool resumed) {
    // With no SessionStart callback bound, nothing changes, initial_user_message included.
    if (!session.session_start_hooks) return;
    const SessionStartResult result = session.session_start_hooks(resumed);
    // Watch paths are handed on only when the hooks returned some and a tool layer exists.
    if (!result.watch_paths.empty() && session.tools) session.tools->set_watch_paths(result.watch_paths);
    // This is overwritten even when the hooks returned an empty message.
    session.initial_user_message = result.initial_user_message;
    const std::string& context = result.context;
    if (context.empty()) return;
    // Adding the context to the base prompt as well keeps it when the REPL rebuilds the prompt
    // from the base for another style.
    args.system_prompt = append_paragraph(args.system_prompt, context);
    session.base_system_prompt = append_paragraph(session.base_system_prompt, context);
}

CliSession set_up_session(Args& args, const RunPolicy& policy, const ModelConnection& connection, bool interactive,
                          const ToolLayerFactory& make_tools) {
    CliSession s;
    s.root = args.root;
    s.transport = connection.provider;

    // 1. System prompt: the standard one unless --system gives a text.
    std::string prompt;
    if (args.system_prompt.empty()) {
        vesko::prompt::SystemPromptOptions o;
        o.working_dir = args.root;
        o.model = connection.model;
        std::error_code ec;
        // A failed existence check counts as no git repository, not as an error.
        o.is_git_repo = std::filesystem::exists(utf8_path(args.root) / ".git", ec);
        const auto env = vesko::prompt::system_prompt_environment();
        o.platform = env.platform;
        o.shell = env.shell;
        o.os_version = env.os_version;
        prompt = vesko::prompt::build_system_prompt(o);
    } else {
        prompt = args.system_prompt;
    }
    // The appended text follows a --system prompt as well as the standard one. Project memory is
    // added as returned, with no separator added here.
    if (!args.append_system_prompt.empty()) prompt += "\n\n" + args.append_system_prompt;
    const std::string memory = vesko::prompt::append_project_memory(args.root);
    if (!memory.empty()) prompt += memory;
    args.system_prompt = prompt;
    s.base_system_prompt = prompt;

    // 2. The --output-style text goes after the base prompt, which is kept
    // apart (the REPL switches styles on it).
    if (!args.output_style.empty()) {
        // The styled text is built from the local prompt, so the base stays unstyled. An unknown
        // style only warns and leaves args.system_prompt as the base.
        if (const auto style = vesko::output_styles::find_output_style(args.output_style, args.root)) {
            args.system_prompt = prompt + vesko::output_styles::append_style_prompt(*style);
        } else {
            std::cerr << "[vesko] unknown output style \"" << args.output_style << "\" — using default (see /output-style)\n";
        }
    }

    // 5-6. Tool settings and the feature switches.
    s.workflow = static_cast<std::int32_t>(parse_workflow(args.workflow).value_or(Workflow::agent));
    s.run_mode_name = std::string(policy.mode.name);
    s.hooks_enabled = !args.no_hooks;
    // These calls only switch features on; none is switched off here.
    auto& features = vesko::features::table();
    if (args.verify) vesko::features::set_enabled(features, vesko::features::critic, true);
    if (!args.fast_model.empty() || !args.strong_model.empty()) {
        vesko::features::set_enabled(features, vesko::features::router, true);
    }
    if (!args.trajectory.empty() || args.trajectory_db) {
        vesko::features::set_enabled(features, vesko::features::trajectory, true);
    }
    if (!args.rag_dirs.empty()) vesko::features::set_enabled(features, vesko::features::retrieval, true);
    // Each session gets its own fresh cancellation token.
    s.cancel_token = std::make_shared<vesko::runtime::CancellationToken>();

    // Session hooks: loaded once (project hooks only for a trusted project).
    if (s.hooks_enabled && policy.hooks_allowed) attach_session_hooks(s, policy.root, args.plugin_dirs, connection);

    // make_tools may be empty, leaving s.tools null; the banner and run_session_start_hooks both
    // check for that.
    if (make_tools) s.tools = make_tools(args, policy, connection, interactive);

    // 18. The start-up banner (verbose only; the catalogue is built for it
    // only then).
    if (args.display == 2) {
        print_startup_line(args.display, "[vesko] root=" + args.root);
        std::string names;
        if (s.tools) {
            const auto list = catalog_names(s.tools->tool_catalog());
            // Names are joined by commas without spaces, as in "a,b,c". With no tool layer, the
            // list is empty.
            for (std::size_t i = 0; i < list.size(); ++i) names += (i ? "," : "") + list[i];
        }
        print_startup_line(args.display, "[vesko] model=" + connection.model + "  max-turns=" +
                                             std::to_string(args.max_turns) + "  tools=" + names);
        // The REPL gets no streaming marker.
        if (!args.repl) print_startup_line(args.display, "[vesko] ─── streaming ───");
    }
    return s;
}

GateResult gate_user_prompt(const CliSession& session, const Args& args, const std::string& prompt,
                            const std::string& base_text) {
    GateResult r;
    // An empty base_text means the current args.system_prompt, output style included.
    r.system_text = base_text.empty() ? args.system_prompt : base_text;
    // With hooks off or no UserPromptSubmit chain, the result keeps its defaults apart from that
    // text.
    if (!session.hooks_enabled || !session.user_prompt_submit_hooks) return r;
    const PromptHookOutcome o = session.user_prompt_submit_hooks(prompt);
    // A block outranks a stop request. Only a prompt that is neither blocked nor stopped gets the
    // hook's extra context.
    if (!o.block_reason.empty()) {
        r.proceed = false;
        r.message = "UserPromptSubmit operation blocked by hook:\n" + o.block_reason;
    } else if (o.stop) {
        r.proceed = false;
        r.message = o.stop_reason.empty() ? "Operation stopped by hook" : "Operation stopped by hook: " + o.stop_reason;
    } else {
        r.system_text = append_paragraph(r.system_text, o.additional_context);
    }
    return r;
}

}  // namespace vesko::cli

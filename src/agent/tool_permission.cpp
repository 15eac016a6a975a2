// Permission resolution of tool calls, the compiled rule set and the live
// rules an "always" answer adds.
#include <mutex>

#include <nlohmann/json.hpp>

#include "agent/shell_context.hpp"
#include "agent/tool_catalog.hpp"
#include "agent/tool_dispatcher.hpp"
#include "agent/tool_selection.hpp"
#include "artifacts/artifact_store.hpp"
#include "diagnostics/trace.hpp"
#include "perm/call_summary.hpp"
#include "perm/evaluator.hpp"
#include "perm/matchers.hpp"
#include "perm/run_mode_effects.hpp"
#include "base/path_text.hpp"
#include "base/text.hpp"

namespace vesko_agent {

using nlohmann::json;
using vesko::query::ToolResult;

namespace {

// Maps the workflow code to the name handed to the evaluator. Codes 1 and 2, which
// check_permission treats as read-only workflows, are "ask" and "plan". Every unknown code falls
// back to "agent".
std::string_view workflow_name(std::int32_t workflow) {
    switch (workflow) {
        case 1: return "ask";
        case 2: return "plan";
        case 3: return "debug";
        default: return "agent";
    }
}

// The capability check of every path member a tool may carry, not only
// "path" and "file_path", so that no member writes outside the allowed paths.
// Relative paths are taken from `root`; links are followed before the test.
std::optional<std::string> capability_path_refusal(const vesko::contract::Capabilities& caps,
                                                   const std::filesystem::path& root, const json& input) {
    // A "*" entry among the capability paths allows every path, so no member is looked at.
    if (std::find(caps.paths.begin(), caps.paths.end(), "*") != caps.paths.end()) return std::nullopt;
    // Each named member is tested only when it holds a string; a missing member or one of another
    // type passes. The first refused member ends the scan.
    for (const char* member : {"path", "file_path", "filepath", "filename", "notebook_path", "output_path", "out",
                               "input"}) {
        const auto it = input.find(member);
        if (it != input.end() && it->is_string() && !caps.allows_resolved_path(root, it->get_ref<const std::string&>())) {
            return std::string("task capability denies path");
        }
    }
    // String items of an "inputs" array are tested the same way; other items are skipped.
    const auto inputs = input.find("inputs");
    if (inputs != input.end() && inputs->is_array()) {
        for (const json& item : *inputs) {
            if (item.is_string() && !caps.allows_resolved_path(root, item.get_ref<const std::string&>())) {
                return std::string("task capability denies path");
            }
        }
    }
    return std::nullopt;
}

// Does one FNV-1a round over `bytes`, continuing from `h`. compiled_rules chains these rounds to
// fingerprint its inputs.
std::uint64_t fnv1a(std::uint64_t h, std::string_view bytes) {
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 1099511628211ULL;
    }
    return h;
}

// True when the text holds any character a rule could read as a pattern. remember_approval then
// keeps no rule, so the approval covers only the current call.
bool has_glob_characters(std::string_view text) {
    return text.find_first_of("*?[]{}") != std::string_view::npos;
}

}  // namespace

// True only for an object whose "command" member is a string with at least one character other
// than space, tab, CR or LF. A command of "  \n", or one that is a number, gives false.
bool has_shell_command(const json& input) {
    if (!input.is_object()) return false;
    const auto it = input.find("command");
    if (it == input.end() || !it->is_string()) return false;
    return it->get_ref<const std::string&>().find_first_not_of(" \t\r\n") != std::string::npos;
}

// Makes the user's refusal fit inside the quoted "The user said" sentence of a denial. Every byte
// up to 32, and DEL, collapses with its neighbours into one space, with none at the start. Double
// quotes become single ones, and the text is trimmed. For example "  no\tthanks \"x\"" becomes "no
// thanks 'x'".
std::string sanitize_user_reply(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c <= 32 || c == 127) {
            if (!out.empty() && out.back() != ' ') out.push_back(' ');
        } else if (c == '"') {
            out.push_back('\'');
        } else {
            out.push_back(ch);
        }
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    // Cuts the text to the prefix that utf8_prefix_length gives for 500, then trims again because
    // the cut may end on a space.
    out.resize(vesko::text::utf8_prefix_length(out, 500));
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// ---- Compiled rules ----------------------------------------------------------

std::shared_ptr<const vesko::perm::CompiledRules> ToolDispatcher::compiled_rules() {
    // rules_mutex covers the cache, its fingerprint and exact_deny_names for the whole rebuild.
    // The live store has its own mutex, which is taken only briefly inside.
    std::lock_guard<std::mutex> lock(*rules_mutex);
    // The fingerprint hashes every input of the set. 0x1F ends each field and 0x1E ends each list,
    // so moving a value from the allow list to the deny list changes the hash even though the
    // bytes stay the same.
    std::uint64_t h = 14695981039346656037ULL;
    const char us[1] = {'\x1F'};
    const char rs[1] = {'\x1E'};
    const std::string_view sep(us, 1);
    for (const auto& r : base_rules) {
        h = fnv1a(h, r.text);
        h = fnv1a(h, sep);
        h = fnv1a(h, std::to_string(static_cast<int>(r.effect)));
        h = fnv1a(h, sep);
        h = fnv1a(h, std::to_string(static_cast<int>(r.origin)));
        h = fnv1a(h, sep);
    }
    h = fnv1a(h, std::string_view(rs, 1));
    for (const auto& v : allow_tool_values) {
        h = fnv1a(h, v);
        h = fnv1a(h, sep);
    }
    h = fnv1a(h, std::string_view(rs, 1));
    for (const auto& v : deny_tool_values) {
        h = fnv1a(h, v);
        h = fnv1a(h, sep);
    }
    h = fnv1a(h, std::string_view(rs, 1));
    // The live rules are not hashed themselves. Their generation stands in for them, because
    // add_live_rule bumps it with each push.
    std::uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> store_lock(live_rules->mutex);
        generation = live_rules->generation;
    }
    h = fnv1a(h, std::to_string(generation));
    // Unchanged inputs return the same shared set. A caller still holding an older set keeps it
    // alive after a rebuild.
    if (compiled_rules_cache && compiled_rules_fingerprint == h) return compiled_rules_cache;

    // The rebuilt set holds, in order, the base rules, the parsed deny values, the parsed allow
    // values and then the live rules.
    auto set = std::make_shared<vesko::perm::CompiledRules>();
    set->rules = base_rules;
    // exact_deny_names is rebuilt only here, together with the cache, so it comes from the same
    // inputs as the cached set.
    exact_deny_names.clear();
    for (const auto& value : deny_tool_values) {
        auto rule = vesko::perm::parse_rule(value, vesko::perm::RuleEffect::deny, vesko::perm::RuleOrigin::command_line,
                                            "--deny-tool");
        if (rule) {
            set->rules.push_back(std::move(rule.value()));
        } else {
            // A deny value that does not parse as a rule is still honoured as an exact tool name,
            // which check_permission tests in step 4. An allow value that does not parse is
            // dropped, so it grants nothing.
            exact_deny_names.push_back(value);
            if (vesko::trace::enabled(2)) {
                vesko::trace::log(2, "perm", "legacy deny kept as exact name: " + value + " (" + rule.error() + ")");
            }
        }
    }
    for (const auto& value : allow_tool_values) {
        auto rule = vesko::perm::parse_rule(value, vesko::perm::RuleEffect::allow,
                                            vesko::perm::RuleOrigin::command_line, "--allow-tool");
        if (rule) {
            set->rules.push_back(std::move(rule.value()));
        } else if (vesko::trace::enabled(2)) {
            vesko::trace::log(2, "perm", "legacy allow ignored: " + value + " (" + rule.error() + ")");
        }
    }
    {
        std::lock_guard<std::mutex> store_lock(live_rules->mutex);
        // The live rules are copied while the store is locked, so a concurrent add_live_rule lands
        // either in this set or in the next one.
        set->rules.insert(set->rules.end(), live_rules->rules.begin(), live_rules->rules.end());
        // A writer may have changed the store since the fingerprint was taken;
        // the fingerprint belongs to what the set now holds.
        if (live_rules->generation != generation) h = fnv1a(h, "~");
    }
    compiled_rules_cache = std::move(set);
    compiled_rules_fingerprint = h;
    return compiled_rules_cache;
}

// Bumping the generation under the store lock gives the next compiled_rules call a new
// fingerprint, so it rebuilds.
void ToolDispatcher::add_live_rule(vesko::perm::Rule rule) {
    std::lock_guard<std::mutex> lock(live_rules->mutex);
    live_rules->rules.push_back(std::move(rule));
    ++live_rules->generation;
}

// An "always" answer: an allow rule that the same call meets next time. The
// rule is as narrow as the call: the exact command for shell tools (never a
// prefix or pattern), the resolved path for file tools, the host for web
// fetches, the tool itself for tools without content. A path or host that
// would read as a pattern is not remembered (the approval then covers the one
// call only).
void ToolDispatcher::remember_approval(std::string_view name, const json& input) {
    using vesko::perm::ContentClass;
    using vesko::perm::ContentKind;
    // Every remembered rule is an allow of origin command_line, tagged with the source "approval
    // prompt".
    vesko::perm::Rule rule;
    rule.effect = vesko::perm::RuleEffect::allow;
    rule.origin = vesko::perm::RuleOrigin::command_line;
    rule.source = "approval prompt";
    // An MCP tool is remembered as the whole tool, with no content.
    if (is_mcp_tool_name(name)) {
        rule.tools = {std::string(name)};
        rule.text = std::string(name);
        add_live_rule(std::move(rule));
        return;
    }
    const auto& canonical = vesko::perm::canonical_tool_names();
    // A name that is neither an MCP tool nor canonical is not remembered.
    if (std::find(canonical.begin(), canonical.end(), name) == canonical.end()) return;
    rule.tools = {std::string(name)};
    switch (vesko::perm::tool_content_class(name)) {
        case ContentClass::shell: {
            const auto command = vesko::perm::json_string_member(input, "command");
            // Without a non-empty command there is nothing exact to remember.
            if (!command || command->empty()) return;
            rule.content_kind = ContentKind::exact;
            rule.content = *command;
            break;
        }
        case ContentClass::read_path:
        case ContentClass::write_path: {
            const auto text = vesko::perm::tool_input_path(name, input);
            if (!text) return;
            // The path is resolved against the root and the added directories; a path outside them
            // gives no rule.
            const auto resolved = resolve_tool_path(root, *text, added_dirs);
            if (!resolved) return;
            std::string p = vesko::generic_path_utf8(*resolved);
            if (has_glob_characters(p)) return;
            rule.content_kind = ContentKind::path;
            rule.content = p;
            break;
        }
        case ContentClass::web: {
            const auto url = vesko::perm::json_string_member(input, "url");
            if (!url) return;
            const auto host = vesko::perm::url_host(*url);
            // A URL without a host, or a host with pattern characters, gives no rule.
            if (!host || host->empty() || has_glob_characters(*host)) return;
            rule.content_kind = ContentKind::domain;
            rule.content = *host;
            break;
        }
        // Tools without content get a rule that names only the tool.
        case ContentClass::none: break;
    }
    // The rule text reads like a written rule: "bash(make test)" for a shell approval, or the bare
    // name when there is no content.
    rule.text = rule.content.empty() ? std::string(name) : std::string(name) + "(" + rule.content + ")";
    add_live_rule(std::move(rule));
}

// ---- Permission resolution ---------------------------------------------------

void ToolDispatcher::record_permission_denial(std::string_view tool, std::string_view tool_use_id, std::string input,
                                              std::string reason) {
    // Denials are appended under denials_mutex. denials() copies the list under the same lock, so
    // callers get a snapshot.
    std::lock_guard<std::mutex> lock(*denials_mutex);
    permission_denials.push_back({std::string(tool), std::string(tool_use_id), std::move(input), std::move(reason)});
}

std::vector<PermissionDenial> ToolDispatcher::denials() const {
    std::lock_guard<std::mutex> lock(*denials_mutex);
    return permission_denials;
}

void ToolDispatcher::notify_permission_prompt(std::string_view tool) {
    // The event names only the tool and is flagged as redacted. The hook runs after it, and only
    // when hooks are enabled.
    emit_event("permission_requested", json{{"tool", tool}, {"redacted", true}}, true, 0, "info");
    if (hooks_enabled && hooks.permission_prompt) hooks.permission_prompt(*this, tool);
}

// Announces the prompt even when no confirmer is attached. An exception from the confirmer is
// logged at trace level 3 and answered with a default reply, the same reply a missing confirmer
// gives.
vesko::perm::AskReply ToolDispatcher::ask_confirmer(const vesko::perm::PermissionRequest& request) {
    notify_permission_prompt(request.tool_name);
    if (!confirmer) return {};
    try {
        return confirmer(request);
    } catch (const std::exception& e) {
        if (vesko::trace::enabled(3)) {
            vesko::trace::log(3, "perm", "confirmer threw for " + request.tool_name + ": " + e.what());
        }
    } catch (...) {
        if (vesko::trace::enabled(3)) vesko::trace::log(3, "perm", "confirmer threw for " + request.tool_name);
    }
    return {};
}

// Decides whether a call may run. Nothing means go ahead, with the decision copied to
// `decision_out` when it is given; otherwise the result is a tool error the model receives. The
// steps run in order, and the first refusal skips the rest and lands in the denial path of step
// 10.
std::optional<ToolResult> ToolDispatcher::check_permission(std::string_view name, std::string_view input_text,
                                                           std::string_view tool_use_id,
                                                           vesko::perm::Decision* decision_out) {
    // 1. Resource policy: the tool does not exist for this session.
    if (!tool_policy.allows_tool(name)) {
        // This refusal returns at once, so it emits no permission event and records no denial.
        return tool_error("resource policy hides tool '" + std::string(name) + "' from this session");
    }
    // 2. The input.
    const json input = vesko::text::parse_json_object(input_text);

    vesko::perm::Decision decision;
    std::string reason;
    std::string user_message;
    bool no_terminal = false;
    bool denied = false;

    // 3. Task capabilities.
    const auto& caps = capabilities;
    // Only the first failing capability gives the reason.
    if (!caps.allows_tool(name)) {
        reason = "task capability does not allow tool";
    } else if (!caps.network && (is_mcp_tool_name(name) || name == "WebSearch" || name == "web_fetch")) {
        reason = "task capability denies network";
    } else if (!caps.process && (name == "bash" || name == "PowerShell" || name == "SlashCommand" ||
                                 (name == "LSP" && input.contains("server") && input["server"].is_string()))) {
        reason = "task capability denies process execution";
    } else if (!caps.subagents && (name == "agent" || name == "agent_batch")) {
        reason = "task capability denies subagents";
    } else if (auto path_refusal = capability_path_refusal(caps, root, input)) {
        reason = *path_refusal;
    }
    denied = !reason.empty();

    std::shared_ptr<const vesko::perm::CompiledRules> rules;
    if (!denied) {
        // 4. Legacy exact-name deny list.
        rules = compiled_rules();
        {
            std::lock_guard<std::mutex> lock(*rules_mutex);
            // A name matches only byte for byte. The --deny-tool values that did not parse end up
            // in this list.
            if (std::find(exact_deny_names.begin(), exact_deny_names.end(), name) != exact_deny_names.end()) {
                reason = "--deny-tool";
                denied = true;
            }
        }
    }

    if (!denied) {
        // 5. Shell context; 6. workflow flags.
        vesko::perm::ShellCtx shell = make_shell_ctx(name, *rules, root, shell_cwd, added_dirs);
        shell.own_config_files = own_config_files;
        // The session's stored artifacts, which offload notices point the
        // model to, are readable like the project's own files.
        if (name == "read_file") {
            if (const auto path = vesko::perm::tool_input_path(name, input)) {
                if (resolve_session_artifact_path(session_dir, *path)) {
                    shell.extra_dirs.push_back(vesko::artifacts::storage_dir(session_dir, "artifacts"));
                }
            }
        }
        const ToolCapability cap = tool_capability_class(name);
        // A tool changes state when its table row has a non-zero mutation level, when it is an MCP
        // tool, or when it is one of the tools named here.
        const bool changes_state = cap.mutation_level != 0 || is_mcp_tool_name(name) || name == "agent" ||
                                   name == "LSP" || name == "SlashCommand" || name == "EnterWorktree" ||
                                   name == "ExitWorktree";
        const bool task_list_tool = name == "render_canvas" || name == "TodoWrite" || name == "TaskCreate" ||
                                    name == "TaskUpdate" || name == "TaskList" || name == "TaskGet";
        const bool plan_tool = name == "EnterPlanMode" || name == "ExitPlanMode";
        bool workflow_read_only = false;
        if (workflow == 1) workflow_read_only = changes_state || task_list_tool;
        if (workflow == 2) workflow_read_only = changes_state && !task_list_tool && !plan_tool;
        const bool workflow_plan_allow = workflow == 2 && (task_list_tool || plan_tool);

        // 7. Evaluate.
        const vesko::settings::RunModeInfo mode = current_run_mode();
        const vesko::perm::EvalRequest request{name,
                                               input,
                                               run_mode,
                                               workflow_read_only,
                                               workflow_plan_allow,
                                               shell,
                                               *rules,
                                               workflow_name(workflow),
                                               mode.name};
        decision = vesko::perm::evaluate(request);
        // In a worktree the project's "./" rules meet the worktree's copy of
        // the files; they still hold for the main checkout they were written
        // for, which the shell reaches by its absolute path. A deny or ask
        // that a rule anchored there gives is kept (the stricter one wins).
        if (in_worktree && !main_root.empty() && decision.verdict != vesko::perm::Verdict::deny) {
            // The second evaluation differs only in the root, which is set to the main checkout.
            vesko::perm::ShellCtx main_shell = shell;
            main_shell.root = main_root;
            const vesko::perm::EvalRequest again{name,
                                                 input,
                                                 run_mode,
                                                 workflow_read_only,
                                                 workflow_plan_allow,
                                                 main_shell,
                                                 *rules,
                                                 workflow_name(workflow),
                                                 mode.name};
            vesko::perm::Decision anchored = vesko::perm::evaluate(again);
            const bool stricter = anchored.verdict == vesko::perm::Verdict::deny ||
                                  (anchored.verdict == vesko::perm::Verdict::ask &&
                                   decision.verdict == vesko::perm::Verdict::allow);
            // The anchored decision replaces the first only when a rule gave it and it is
            // stricter: deny beats ask or allow, and ask beats allow. A worktree allow plus an
            // anchored ask gives ask.
            if (!anchored.rule.empty() && stricter) decision = std::move(anchored);
        }

        // 8. A shell call without a command is never run.
        if ((name == "bash" || name == "PowerShell") && decision.via_classifier && !has_shell_command(input)) {
            decision.verdict = vesko::perm::Verdict::deny;
            decision.reason = std::string(name) + ": missing or empty command";
        }

        // 9. By verdict.
        switch (decision.verdict) {
            // A plain rule allow emits nothing. A classifier allow, or a warned allow in the
            // everything run mode, emits a permission_resolved event. A warning also reaches
            // show_warning when one is set.
            case vesko::perm::Verdict::allow:
                if (decision.via_classifier) {
                    emit_event("permission_resolved",
                               json{{"tool", name},
                                    {"decision", "allow_readonly"},
                                    {"reason", decision.reason},
                                    {"via_classifier", true},
                                    {"redacted", true}},
                               true, 0, "info");
                } else if (run_mode == vesko::settings::RunMode::everything && decision.warning) {
                    if (vesko::trace::enabled(2)) {
                        vesko::trace::log(2, "perm", "WARN " + std::string(name) + ": " + *decision.warning);
                    }
                    emit_event("permission_resolved",
                               json{{"tool", name},
                                    {"decision", "allow_warned"},
                                    {"warning", *decision.warning},
                                    {"redacted", true}},
                               true, 0, "info");
                    if (show_warning) show_warning(name, *decision.warning);
                }
                if (decision_out != nullptr) *decision_out = std::move(decision);
                return std::nullopt;
            case vesko::perm::Verdict::ask: {
                // Without a confirmer the ask becomes a denial, and step 10 adds the no-terminal
                // advice.
                if (!confirmer) {
                    reason = decision.reason + " (needs approval; no confirmer attached)";
                    no_terminal = true;
                    break;
                }
                vesko::perm::PermissionRequest ask;
                ask.tool_name = std::string(name);
                ask.input = std::string(input_text);
                ask.tool_use_id = std::string(tool_use_id);
                ask.summary = vesko::perm::summarize_call(name, input);
                ask.reason = decision.reason;
                ask.agent_label = agent_label;
                ask.warning = decision.warning;
                const vesko::perm::AskReply reply = ask_confirmer(ask);
                // An approved call runs with the decision's env emptied. With "always" the
                // approval is also stored as a live rule, which compiled_rules picks up on its
                // next call.
                if (reply.approved) {
                    if (reply.always) remember_approval(name, input);
                    decision.env.clear();
                    if (decision_out != nullptr) *decision_out = std::move(decision);
                    return std::nullopt;
                }
                reason = decision.reason + "; user denied via approval prompt";
                // The user's reply is passed through sanitize_user_reply before it is quoted to
                // the model.
                user_message = sanitize_user_reply(reply.message);
                break;
            }
            case vesko::perm::Verdict::deny: reason = decision.reason; break;
        }
    }

    // 10. The denial path.
    if (vesko::trace::enabled(3)) vesko::trace::log(3, "perm", "DENY " + std::string(name) + " (" + reason + ")");
    // Every denial from step 3 on emits a warning-level event and stores a denial that keeps the
    // raw input text.
    json attrs{{"tool", name}, {"decision", "deny"}, {"reason", reason}, {"redacted", true}};
    if (!decision.rule.empty()) attrs["rule"] = decision.rule;
    if (decision.warning) attrs["warning"] = *decision.warning;
    attrs["via_classifier"] = decision.via_classifier;
    emit_event("permission_resolved", std::move(attrs), false, 0, "warning");
    record_permission_denial(name, tool_use_id, std::string(input_text), reason);
    // The model-facing text names the tool and the reason, quotes the user's reply when there is
    // one, and tells the model not to retry.
    std::string text = "Permission to use tool \"" + std::string(name) + "\" has been denied (policy: " + reason + ").";
    if (!user_message.empty()) text += " The user said: \"" + user_message + "\".";
    text += " Do not retry this tool; continue without it or explain what you would have done.";
    if (no_terminal) {
        text += " No terminal attached: tools that need approval will be denied.";
        // Under the read-only mode the user chose fewer tools: no advice to allow all.
        if (run_mode != vesko::settings::RunMode::readonly) text += " " + std::string(vesko::perm::run_mode_hint());
    }
    return tool_error(text);
}

}  // namespace vesko_agent

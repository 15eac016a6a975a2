/*
 * Turns parsed command-line flags and loaded settings into the one RunModeDecision that governs a
 * run. resolve_run_mode keeps the settings' errors as diagnostics and turns its warnings into
 * notes. It checks the two mode flags against each other, appends the flag rules to the settings
 * rules, and then picks the mode by precedence. It works out last whether an approver exists and
 * which notes explain a missing approver or ignored project settings.
 */
#include "settings/run_mode_resolution.hpp"

#include "settings/trust_store.hpp"

namespace vesko::settings {
namespace {

// Builds a fatal diagnostic; `file` holds a flag name here rather than a path.
Diagnostic error(std::string file, std::string message) {
    Diagnostic d;
    d.is_error = true;
    d.file = std::move(file);
    d.message = std::move(message);
    return d;
}

// An absent flag yields nullopt with no diagnostic. An unknown value also yields nullopt, but
// first records an error under the flag's name, so the caller falls through to the next mode
// source.
std::optional<RunModeInfo> lookup_flag(const std::optional<std::string>& value, const char* flag,
                                       std::vector<Diagnostic>& diagnostics) {
    if (!value) return std::nullopt;
    std::optional<RunModeInfo> found = find_run_mode(*value);
    if (!found) diagnostics.push_back(error(flag, unknown_run_mode_message(*value)));
    return found;
}

}  // namespace

std::string no_terminal_note(const RunModeDecision& decision, const std::string& source) {
    std::string note = "[vesko] run mode: " + std::string(decision.mode.name) + " (" + source +
                       "). No terminal attached: tools that need approval will be denied.";
    // Whoever chose the read-only mode wants fewer tools, not all of them.
    if (decision.mode.mode != RunMode::readonly) note += " Use --run-mode everything to allow all tools.";
    return note;
}

RunModeDecision resolve_run_mode(const RunModeRequest& request, const LoadedSettings& loaded) {
    RunModeDecision d;
    // Settings errors stay fatal, while warnings are only shown, in the "vesko: config warning:
    // ..." form.
    for (const Diagnostic& diag : loaded.diagnostics) {
        if (diag.is_error) {
            d.diagnostics.push_back(diag);
        } else {
            d.notes.push_back(format_diagnostic(diag));
        }
    }
    const std::optional<RunModeInfo> run_mode = lookup_flag(request.run_mode, "--run-mode", d.diagnostics);
    const std::optional<RunModeInfo> permission_mode =
        lookup_flag(request.permission_mode, "--permission-mode", d.diagnostics);
    // Giving both flags is allowed when they name the same mode; only a mismatch is an error.
    if (run_mode && permission_mode && run_mode->name != permission_mode->name) {
        d.diagnostics.push_back(error("--run-mode", "--run-mode " + std::string(run_mode->name) +
                                                        " and --permission-mode " + std::string(permission_mode->name) +
                                                        " disagree; give one of them"));
    }

    d.rules = loaded.rules;
    // Flag rules are merged after the settings rules, so they come last in the combined list.
    const std::vector<perm::Rule> flag_rules =
        perm::parse_flag_rules(request.allow_tools, request.deny_tools, d.diagnostics);
    perm::merge_rules(d.rules, flag_rules);

    // Precedence is --run-mode, then --permission-mode, then the settings default mode; with none
    // of them, `mode` keeps its default and `source` stays "default".
    if (run_mode) {
        d.mode = *run_mode;
        d.source = "--run-mode";
    } else if (permission_mode) {
        d.mode = *permission_mode;
        d.source = "--permission-mode";
    } else if (loaded.default_mode) {
        d.mode = *loaded.default_mode;
        // For example, this gives "project settings /x/.vesko/settings.json".
        d.source = std::string(scope_name(loaded.default_mode_scope)) + " settings " + loaded.default_mode_file;
    }

    // Workers and background launches never get an approver, even when can_prompt is set.
    d.approver_available = request.can_prompt && d.mode.prompts && request.front_end != kFrontEndClusterWorker &&
                           request.front_end != kFrontEndBackgroundLaunch;
    d.additional_directories = loaded.additional_directories;
    d.hooks_allowed = loaded.hooks_allowed;
    // No note is added for the everything mode, since nothing there waits for approval.
    if (d.mode.prompts && d.mode.mode != RunMode::everything && !d.approver_available) {
        d.notes.push_back(no_terminal_note(d, d.source));
    }
    // The untrusted entries are summarised only when the run cannot prompt.
    if (!request.can_prompt && !loaded.untrusted.empty()) {
        d.notes.push_back("[vesko] " + untrusted_note(loaded.untrusted));
    }
    return d;
}

}  // namespace vesko::settings

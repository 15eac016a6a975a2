#include "cli/run_policy.hpp"

#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>

#include "cli/shared_helpers.hpp"

namespace vesko::cli {
namespace {

using vesko::settings::RunMode;
using vesko::settings::RunModeInfo;

std::mutex& policy_mutex() {
    static std::mutex m;
    return m;
}

std::unique_ptr<RunPolicy>& policy_slot() {
    static std::unique_ptr<RunPolicy> p;
    return p;
}

// The run-mode names a user may give on the command line.
std::optional<RunModeInfo> mode_from_name(const std::string& name) {
    if (name == "ask" || name == "default") return RunModeInfo(RunMode::ask, true, "ask");
    if (name == "accept-edits" || name == "acceptEdits") return RunModeInfo(RunMode::accept_edits, true, "accept-edits");
    if (name == "everything" || name == "bypassPermissions") return RunModeInfo(RunMode::everything, true, "everything");
    if (name == "readonly" || name == "plan") return RunModeInfo(RunMode::readonly, true, "readonly");
    if (name == "deny-edits") return RunModeInfo(RunMode::deny_edits, true, "deny-edits");
    if (name == "dont-ask" || name == "dontAsk") return RunModeInfo(RunMode::ask, false, "dont-ask");
    return std::nullopt;
}

}  // namespace

std::string format_diagnostic(const vesko::settings::Diagnostic& d) {
    return d.file.empty() ? d.message : d.file + ": " + d.message;
}

const RunPolicy& build_run_policy(const Args& args, int front_end, bool may_ask, bool interactive) {
    std::lock_guard<std::mutex> lock(policy_mutex());
    auto& slot = policy_slot();
    if (slot) return *slot;
    auto p = std::make_unique<RunPolicy>();
    std::error_code ec;
    p->root = args.root.empty() ? std::filesystem::current_path(ec).string() : args.root;
    p->config_dir = config_dir();
    p->trusted = args.trust_project;
    p->may_ask = may_ask;
    p->interactive = interactive;

    const std::string* flag = nullptr;
    if (!args.run_mode.empty()) {
        flag = &args.run_mode;
        p->mode_source = "--run-mode";
    } else if (!args.permission_mode.empty()) {
        flag = &args.permission_mode;
        p->mode_source = "--permission-mode";
    } else {
        p->mode_source = "default";
    }
    if (flag != nullptr) {
        if (auto m = mode_from_name(*flag)) {
            p->mode = *m;
        } else {
            p->fatal_diagnostics.push_back(
                {true, p->mode_source,
                 "unknown run mode \"" + *flag +
                     "\" (use ask, accept-edits, everything, readonly, deny-edits or dont-ask)"});
        }
    }
    // A front end that cannot ask denies what would need a question.
    if (!may_ask && p->mode.prompts && p->mode.mode == RunMode::ask) p->mode = RunModeInfo(RunMode::ask, false, "dont-ask");

    if (p->fatal_diagnostics.empty()) {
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

}  // namespace vesko::cli

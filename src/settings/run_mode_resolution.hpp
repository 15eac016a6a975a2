// How one run is governed, decided once the settings are loaded: the run mode
// and where it came from, the full rule list (settings rules plus the
// --allow-tool and --deny-tool flags), whether an approver exists, the notes
// to show before the run and the fatal diagnostics. Pure apart from the rule
// parser; never throws for bad input.
//
// Trust is not decided here: a run without a terminal (headless, a worker, a
// background launch) never implies trust, it only loses the approver.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "perm/rule.hpp"
#include "perm/diagnostic.hpp"
#include "perm/run_mode.hpp"
#include "settings/settings_files.hpp"

namespace vesko::settings {

// Kinds of front end.
inline constexpr int kFrontEndCommandLine = 0;
inline constexpr int kFrontEndClusterWorker = 3;
inline constexpr int kFrontEndBackgroundLaunch = 4;
inline constexpr int kFrontEndStreamJson = 5;

struct RunModeRequest {
    std::optional<std::string> run_mode;         // --run-mode
    std::optional<std::string> permission_mode;  // --permission-mode
    std::vector<std::string> allow_tools;        // --allow-tool
    std::vector<std::string> deny_tools;         // --deny-tool
    bool can_prompt = false;                     // approval questions can be answered
    bool trust_project = false;                  // --trust-project (read by the caller)
    int front_end = kFrontEndCommandLine;
};

struct RunModeDecision {
    RunModeInfo mode;
    std::string source = "default";
    bool approver_available = false;
    std::vector<perm::Rule> rules;
    std::vector<std::filesystem::path> additional_directories;
    bool hooks_allowed = true;
    std::vector<std::string> notes;
    std::vector<Diagnostic> diagnostics;  // errors only
};

RunModeDecision resolve_run_mode(const RunModeRequest& request, const LoadedSettings& loaded);

// "[vesko] run mode: <name> (<source>). No terminal attached: tools that need
// approval will be denied. Use --run-mode everything to allow all tools."
// (the last sentence left out under the read-only mode).
std::string no_terminal_note(const RunModeDecision& decision, const std::string& source);

}  // namespace vesko::settings

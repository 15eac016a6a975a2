// What the session's run mode does with a tool call that no rule, workflow or
// read-only verdict decided: every tool has an action class, and each class
// is allowed, asked or denied per run mode. Also the agent configuration that
// accept-edits never lets an edit change without asking, the display form of
// a target path, and the component-wise path comparison that the permission
// code shares. Pure functions (apart from canonical forms of paths).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "perm/decision.hpp"
#include "perm/run_mode.hpp"

namespace vesko::perm {

struct ShellCtx;

enum class ActionClass : std::int32_t {
    read = 0,
    session_state = 1,
    workflow_control = 2,
    edit = 3,
    shell = 4,
    network = 5,
    exec = 6,
};

// "read", "session-state", "workflow-control", "edit", "shell", "network", "exec".
std::string_view action_class_word(ActionClass cls) noexcept;

// The class of a tool name (exact, case-sensitive); exec for "mcp__" names
// and for names the table lacks.
ActionClass action_class_of(std::string_view tool) noexcept;

// The run mode's verdict on a call of class `cls`. `run_mode_name` is the
// spelling the evaluator carries; `target` is used only when `has_target`.
// The decision has no rule, no warning, no environment.
Decision run_mode_decision(ActionClass cls, settings::RunMode mode, std::string_view run_mode_name,
                           std::string_view tool, bool has_target, const std::filesystem::path& target,
                           const ShellCtx& shell);

// True when `path` is agent configuration: anything within the configuration
// directory, ".git" anywhere below the project root, ".vesko" or ".vscode" as
// the first component below it, ".gitattributes" or ".gitmodules" at its top.
bool protected_config_path(const std::filesystem::path& path, const ShellCtx& shell);

// The program's own configuration at a project's top: the ".vesko" folder
// (settings, local settings, agents, commands), ".mcp.json" and ".env.local".
inline constexpr const char* kProjectConfigFolder = ".vesko";
inline constexpr std::array<const char*, 3> kProjectConfigNames = {kProjectConfigFolder, ".mcp.json", ".env.local"};

// True when `path` (resolved here, links followed) is part of the program's
// own configuration, which decides what later runs do without the model:
// anything within the configuration directory (user settings, the trust
// store, user MCP servers), the project's ".vesko" folder (settings, local
// settings, agents, commands), ".mcp.json" and ".env.local" at the project's
// top, and `own_config_files` (hook scripts). A write there is never allowed
// on rules alone.
bool own_configuration_path(const std::filesystem::path& path, const ShellCtx& shell);

// The target relative to the project root ("/"-joined; empty for the root),
// or the whole target with "/" separators when it is not within the root.
std::string display_path(const std::filesystem::path& target, const ShellCtx& shell);

// The path's elements (root name, root directory, names) as UTF-8 with
// backslashes turned into "/"; empty elements left out.
std::vector<std::string> path_components(const std::filesystem::path& path);

// True when every component of `base` equals the component of `path` at the
// same place (ASCII case folded when `fold_case`); false for an empty base.
// A path lies within itself; "/src2" does not lie within "/src".
bool path_within(const std::filesystem::path& path, const std::filesystem::path& base, bool fold_case);

// "Use --run-mode everything to allow all tools."
std::string_view run_mode_hint() noexcept;

}  // namespace vesko::perm

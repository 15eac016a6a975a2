// Run modes: how much a run may do without asking. The permission code works
// on the numeric value; users name modes through one case-sensitive alias
// table (the --run-mode and --permission-mode flags, permissions.defaultMode,
// an agent definition's permissionMode). The modes are partially ordered by
// how permissive they are; a child agent never runs in a mode more permissive
// than its parent's, and an untrusted project may not choose a mode that needs
// trust. Everything here is pure and safe from any thread (only the
// not-comparable child case writes a trace record).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vesko::settings {

// Stored as a signed 32-bit value; any value outside 0..4 reads as ask.
enum class RunMode : std::int32_t {
    ask = 0,
    accept_edits = 1,
    everything = 2,
    readonly = 3,
    deny_edits = 4,
};

// The canonical name of a mode: "ask", "accept-edits", "everything",
// "readonly", "deny-edits"; "ask" for any other value. Never fails.
std::string_view run_mode_name(RunMode mode) noexcept;

// A named run mode. `prompts` is false only for the dont-ask form (mode ask
// without an approver); `name` is a view of static text ("dont-ask" for that
// form, else the canonical name of `mode`).
struct RunModeInfo {
    RunMode mode = RunMode::ask;
    bool prompts = true;
    std::string_view name = "ask";

    RunModeInfo() = default;
    RunModeInfo(RunMode m, bool p, std::string_view n) : mode(m), prompts(p), name(n) {}
};

// The alias-table entry whose alias equals `text` exactly (27 aliases), or
// nothing. "Plan" and "READONLY" are unknown: letter case matters.
std::optional<RunModeInfo> find_run_mode(std::string_view text);

// "unknown run mode \"<text>\" (use ask, accept-edits, everything, readonly,
// deny-edits or dont-ask)".
std::string unknown_run_mode_message(std::string_view text);

// True when, for every action class, mode `a` grants at most what `b`
// grants: readonly <= ask <= accept-edits <= everything and readonly <=
// deny-edits <= everything; deny-edits is comparable with neither ask nor
// accept-edits.
bool at_most_as_permissive(RunMode a, RunMode b) noexcept;

// True for accept-edits, everything and deny-edits: modes an untrusted
// project may not choose.
bool needs_trust(RunMode mode) noexcept;

// The mode a sub-agent runs in: the requested mode when it grants no more
// than the parent's, the parent's when the request grants more, readonly
// (with a warn record in area "perm") when the two are not comparable. The
// child prompts only when the parent and the request both do.
RunModeInfo resolve_child_run_mode(const RunModeInfo& parent, const std::optional<RunModeInfo>& requested);

struct AgentPermissionMode {
    bool ok = true;
    std::optional<RunModeInfo> mode;  // none: inherit the parent's
    std::string error;
};

// An agent definition's permissionMode: absent, empty or "inherit" means no
// mode of its own; a known alias gives its mode; anything else is an error
// "unknown permissionMode \"<value>\" in agent definition (use inherit, ask,
// accept-edits, everything, readonly, deny-edits or dont-ask)".
AgentPermissionMode parse_agent_permission_mode(const std::optional<std::string>& value);

}  // namespace vesko::settings

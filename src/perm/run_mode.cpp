/*
 * Maps the run-mode aliases users type to a mode, a prompts flag and a canonical name, found by
 * linear search of one table. It also compares modes through a verdict table whose rows are action
 * classes and whose columns follow the numeric mode values. at_most_as_permissive reads that
 * table, and resolve_child_run_mode applies it in both directions to choose a sub-agent's mode,
 * falling back to readonly when neither side bounds the other. column() maps any out-of-range mode
 * value to the ask column before a lookup. parse_agent_permission_mode wraps find_run_mode for
 * agent definitions and reports unknown text through ok and error rather than an empty result.
 */
#include "perm/run_mode.hpp"

#include <array>

#include "diagnostics/trace.hpp"

namespace vesko::settings {
namespace {

// One alias row: the exact text a user may type, the mode and prompts flag it selects, and the
// canonical name returned in RunModeInfo; only the two dont-ask spellings carry prompts false.
struct Alias {
    std::string_view alias;
    RunMode mode;
    bool prompts;
    std::string_view name;
};

// Searched front to back by exact, case-sensitive comparison; no alias appears twice, so the order
// does not change which row matches. The declared size must be raised when an alias is added.
constexpr std::array<Alias, 27> kAliases = {{
    {"ask", RunMode::ask, true, "ask"},
    {"default", RunMode::ask, true, "ask"},
    {"normal", RunMode::ask, true, "ask"},
    {"auto-review", RunMode::ask, true, "ask"},
    {"autoReview", RunMode::ask, true, "ask"},
    {"review", RunMode::ask, true, "ask"},
    {"allowlist", RunMode::ask, true, "ask"},
    {"allowList", RunMode::ask, true, "ask"},
    {"allow-list", RunMode::ask, true, "ask"},
    {"accept-edits", RunMode::accept_edits, true, "accept-edits"},
    {"acceptEdits", RunMode::accept_edits, true, "accept-edits"},
    {"everything", RunMode::everything, true, "everything"},
    {"all", RunMode::everything, true, "everything"},
    {"run-everything", RunMode::everything, true, "everything"},
    {"runEverything", RunMode::everything, true, "everything"},
    {"auto", RunMode::everything, true, "everything"},
    {"trust", RunMode::everything, true, "everything"},
    {"bypassPermissions", RunMode::everything, true, "everything"},
    {"readonly", RunMode::readonly, true, "readonly"},
    {"readOnly", RunMode::readonly, true, "readonly"},
    {"read-only", RunMode::readonly, true, "readonly"},
    {"plan", RunMode::readonly, true, "readonly"},
    {"strict", RunMode::readonly, true, "readonly"},
    {"deny-edits", RunMode::deny_edits, true, "deny-edits"},
    {"denyEdits", RunMode::deny_edits, true, "deny-edits"},
    {"dont-ask", RunMode::ask, false, "dont-ask"},
    {"dontAsk", RunMode::ask, false, "dont-ask"},
}};

// Verdict codes per action-class row and mode column (ask, accept-edits,
// everything, readonly, deny-edits): 0 deny, 1 ask, 2..4 forms of allow.
// Only their ranks matter here.
constexpr std::array<std::array<int, 5>, 6> kVerdicts = {{
    {2, 2, 2, 2, 2},  // read, session state, workflow control
    {1, 3, 2, 0, 0},  // edit
    {2, 2, 2, 2, 2},  // no class
    {1, 1, 2, 0, 0},  // shell
    {1, 1, 2, 1, 2},  // network
    {1, 1, 2, 0, 4},  // exec
}};

// Column of the mode in kVerdicts; a stored value outside 0..4 falls back to 0, the ask column, so
// a bad value never indexes past a row.
std::size_t column(RunMode mode) noexcept {
    const auto v = static_cast<std::int32_t>(mode);
    return v < 0 || v > 4 ? 0 : static_cast<std::size_t>(v);
}

// Folds the allow codes 2..4 into one rank 2, so deny < ask < allow and the forms of allow compare
// equal: edit under accept-edits (3) and under everything (2) both rank 2.
int rank(int code) noexcept { return code <= 1 ? code : 2; }

}  // namespace

// Values outside the enumerators match no case and reach the final return, so they are named
// "ask", in line with column().
std::string_view run_mode_name(RunMode mode) noexcept {
    switch (mode) {
        case RunMode::accept_edits: return "accept-edits";
        case RunMode::everything: return "everything";
        case RunMode::readonly: return "readonly";
        case RunMode::deny_edits: return "deny-edits";
        case RunMode::ask: break;
    }
    return "ask";
}

// Linear search that returns nullopt for unknown text, including a known word in the wrong letter
// case; the returned name is the table's static text, not a view of `text`.
std::optional<RunModeInfo> find_run_mode(std::string_view text) {
    for (const Alias& a : kAliases) {
        if (a.alias == text) return RunModeInfo(a.mode, a.prompts, a.name);
    }
    return std::nullopt;
}

std::string unknown_run_mode_message(std::string_view text) {
    return "unknown run mode \"" + std::string(text) +
           "\" (use ask, accept-edits, everything, readonly, deny-edits or dont-ask)";
}

// Fails on the first action class that ranks higher under `a` than under `b`. For deny-edits
// against ask, edit (0 vs 1) and shell (0 vs 1) pass but network (2 vs 1) fails; ask against
// deny-edits fails on edit (1 vs 0), so the two are not comparable.
bool at_most_as_permissive(RunMode a, RunMode b) noexcept {
    const std::size_t ca = column(a);
    const std::size_t cb = column(b);
    for (const auto& row : kVerdicts) {
        if (rank(row[ca]) > rank(row[cb])) return false;
    }
    return true;
}

// Columns 1, 2 and 4 are accept-edits, everything and deny-edits; an out-of-range value reads as
// column 0 and so needs no trust.
bool needs_trust(RunMode mode) noexcept {
    const std::size_t c = column(mode);
    return c == 1 || c == 2 || c == 4;
}

RunModeInfo resolve_child_run_mode(const RunModeInfo& parent, const std::optional<RunModeInfo>& requested) {
    // The child prompts only when both sides prompt: a dont-ask parent keeps every child
    // non-prompting, and a dont-ask request turns prompting off even under a prompting parent.
    const bool prompts = parent.prompts && (!requested || requested->prompts);
    RunMode mode = parent.mode;
    if (requested) {
        // The request is tried first and wins when it grants no more than the parent; otherwise
        // the parent caps it. Example: parent ask, requested everything: everything is not at most
        // ask, but ask is at most everything, so the child runs ask.
        if (at_most_as_permissive(requested->mode, parent.mode)) {
            mode = requested->mode;
        } else if (at_most_as_permissive(parent.mode, requested->mode)) {
            mode = parent.mode;
        } else {
            // Neither mode bounds the other, as with deny-edits against ask or accept-edits.
            // Readonly ranks at or below every column in kVerdicts, so it grants no more than
            // either side.
            mode = RunMode::readonly;
            if (trace::enabled(3)) {
                trace::log(3, "perm",
                           "child mode: requested " + std::string(requested->name) + " and parent " +
                               std::string(parent.name) + " are not comparable; child runs readonly");
            }
        }
    }
    // A non-prompting ask is reported as "dont-ask"; every other result takes its mode's canonical
    // name, so a request made as "plan" comes back named "readonly".
    const std::string_view name = (column(mode) == 0 && !prompts) ? std::string_view("dont-ask") : run_mode_name(mode);
    return RunModeInfo(mode, prompts, name);
}

AgentPermissionMode parse_agent_permission_mode(const std::optional<std::string>& value) {
    AgentPermissionMode out;
    // Absent, empty and "inherit" all return the default, ok with no mode, so the child takes the
    // parent's mode.
    if (!value || value->empty() || *value == "inherit") return out;
    if (std::optional<RunModeInfo> found = find_run_mode(*value)) {
        out.mode = found;
        return out;
    }
    // Unknown text sets ok to false and leaves mode empty. A caller must check ok, since an empty
    // mode on its own also means inherit.
    out.ok = false;
    out.error = "unknown permissionMode \"" + *value +
                "\" in agent definition (use inherit, ask, accept-edits, everything, readonly, deny-edits or dont-ask)";
    return out;
}

}  // namespace vesko::settings

// Run modes: how much a run may do without asking. The permission code works
// on the numeric value; users name modes through the settings code.
#pragma once

#include <cstdint>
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

}  // namespace vesko::settings

#include "perm/run_mode.hpp"

namespace vesko::settings {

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

}  // namespace vesko::settings

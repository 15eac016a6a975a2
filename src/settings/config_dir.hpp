// The per-user configuration directory as the output styles, status line,
// plugins, skills and agent definitions look it up: VESKO_CONFIG_DIR when set
// (an empty value included, unchecked and unnormalised), else ".vesko" under
// HOME, else the relative ".vesko". Read anew on every call. Only the
// environment decides it: nothing in a project's files can move it.
#pragma once

#include <string>

namespace vesko::settings {

std::string config_dir();

}  // namespace vesko::settings

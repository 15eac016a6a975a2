// The process environment on this platform.
#pragma once

#include <string>
#include <vector>

namespace vesko::os {

// Sets `name` to `value` in the process environment (replacing it); false on failure.
bool set_env(const std::string& name, const std::string& value) noexcept;

// Removes `name` from the process environment.
void unset_env(const std::string& name) noexcept;

// The environment of this process as "NAME=VALUE" entries.
std::vector<std::string> current_environment();

// getenv; false when unset.
bool get_env(const std::string& name, std::string& value);

// Blanks the values of the named variables in the environment block the
// process started with, the bytes that /proc/<pid>/environ shows to any
// process of the same user (a command the model runs can read its parent's).
// Each variable keeps its value for this process: its entry is first moved
// out of that block. Names not set, or set again since start-up, are left
// alone. Safe to call more than once; serialised internally.
void hide_initial_environment_values(const std::vector<std::string>& names);

}  // namespace vesko::os

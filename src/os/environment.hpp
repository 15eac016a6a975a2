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

}  // namespace vesko::os

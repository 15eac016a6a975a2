// The process environment on this platform.
#pragma once

#include <string>

namespace vesko::os {

// Sets `name` to `value` in the process environment (replacing it); false on failure.
bool set_env(const std::string& name, const std::string& value) noexcept;

// Removes `name` from the process environment.
void unset_env(const std::string& name) noexcept;

}  // namespace vesko::os

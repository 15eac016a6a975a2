#include "os/environment.hpp"

#include <cstdlib>

namespace vesko::os {

bool set_env(const std::string& name, const std::string& value) noexcept {
    return ::setenv(name.c_str(), value.c_str(), 1) == 0;
}

void unset_env(const std::string& name) noexcept { ::unsetenv(name.c_str()); }

}  // namespace vesko::os

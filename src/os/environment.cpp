/*
 * Thin wrappers over the C library's environment calls: setenv always overwrites, getenv's value
 * is copied into the caller's string, and environ's entries are copied out.
 */
#include "os/environment.hpp"

#include <cstdlib>

#include <unistd.h>  // environ

namespace vesko::os {

bool set_env(const std::string& name, const std::string& value) noexcept {
    return ::setenv(name.c_str(), value.c_str(), 1) == 0;
}

void unset_env(const std::string& name) noexcept { ::unsetenv(name.c_str()); }

std::vector<std::string> current_environment() {
    std::vector<std::string> out;
    // Stops at a null environ as well as at its terminating null entry.
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
    return out;
}

bool get_env(const std::string& name, std::string& value) {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return false;
    value = v;
    return true;
}

}  // namespace vesko::os

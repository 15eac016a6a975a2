#include "os/environment.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string_view>

#include <unistd.h>  // environ

namespace vesko::os {

bool set_env(const std::string& name, const std::string& value) noexcept {
    return ::setenv(name.c_str(), value.c_str(), 1) == 0;
}

void unset_env(const std::string& name) noexcept { ::unsetenv(name.c_str()); }

std::vector<std::string> current_environment() {
    std::vector<std::string> out;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
    return out;
}

bool get_env(const std::string& name, std::string& value) {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return false;
    value = v;
    return true;
}

namespace {

// The bounds of the start-up environment block: fields 50 and 51 of
// /proc/self/stat (the fields after the command name, which is in
// parentheses and may itself hold blanks or parentheses).
bool initial_environment_bounds(std::uintptr_t& start, std::uintptr_t& end) {
    std::ifstream in("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream fields(text.substr(close + 1));
    std::string field;
    // The first field after ")" is field 3.
    for (int number = 3; fields >> field; ++number) {
        if (number == 50) start = std::strtoull(field.c_str(), nullptr, 10);
        if (number == 51) {
            end = std::strtoull(field.c_str(), nullptr, 10);
            return start != 0 && end > start;
        }
    }
    return false;
}

}  // namespace

void hide_initial_environment_values(const std::vector<std::string>& names) {
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;
    if (!initial_environment_bounds(start, end)) return;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        char* entry = *e;
        const auto at = reinterpret_cast<std::uintptr_t>(entry);
        if (at < start || at >= end) continue;
        const char* eq = std::strchr(entry, '=');
        if (eq == nullptr) continue;
        const std::string_view name(entry, static_cast<std::size_t>(eq - entry));
        bool wanted = false;
        for (const std::string& n : names) wanted = wanted || n == name;
        if (!wanted) continue;
        // The process keeps the value through a copy of its own; the copy is
        // never freed, as the C library never frees entries it did not make.
        char* copy = ::strdup(entry);
        if (copy == nullptr) continue;
        *e = copy;
        char* value = entry + (eq - entry) + 1;
        const std::size_t length = std::strlen(value);
        if (reinterpret_cast<std::uintptr_t>(value) + length > end) continue;
        std::memset(value, '*', length);
    }
}

}  // namespace vesko::os

#include "settings/config_dir.hpp"

#include <filesystem>

#include "os/environment.hpp"

namespace vesko::settings {

std::string config_dir() {
    std::string value;
    if (os::get_env("VESKO_CONFIG_DIR", value)) return value;
    std::string home;
    if (os::get_env("HOME", home)) return (std::filesystem::path(home) / ".vesko").string();
    return ".vesko";
}

}  // namespace vesko::settings

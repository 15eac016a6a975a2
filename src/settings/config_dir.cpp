/*
 * Resolves the per-user configuration folder from two environment variables through os::get_env,
 * joining ".vesko" onto HOME with the UTF-8 path helpers.
 */
#include "settings/config_dir.hpp"

#include <filesystem>

#include "base/path_text.hpp"
#include "os/environment.hpp"

namespace vesko::settings {

std::string config_dir() {
    std::string value;
    if (os::get_env("VESKO_CONFIG_DIR", value)) return value;
    std::string home;
    if (os::get_env("HOME", home)) return vesko::path_utf8(vesko::utf8_path(home) / ".vesko");
    return ".vesko";
}

}  // namespace vesko::settings

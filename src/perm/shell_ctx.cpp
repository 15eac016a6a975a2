/*
 * Implements the two ShellCtx helpers: an existence test that prefers the injected probe over the
 * file system, and a splitter of the executable-extension list with a fixed fallback.
 */
#include "perm/shell_ctx.hpp"

#include <system_error>

namespace vesko::perm {

bool ShellCtx::path_exists(const std::filesystem::path& path) const {
    if (exists) {
        try {
            return exists(path);
        } catch (...) {
            return false;
        }
    }
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::status(path, ec);
    if (ec) return false;
    return status.type() != std::filesystem::file_type::not_found &&
           status.type() != std::filesystem::file_type::none;
}

std::vector<std::string> ShellCtx::executable_extensions() const {
    std::vector<std::string> out;
    std::string part;
    for (char c : pathext) {
        if (c == ';') {
            if (!part.empty()) out.push_back(part);
            part.clear();
        } else {
            part.push_back(c);
        }
    }
    if (!part.empty()) out.push_back(part);
    // Example: ";;.exe;" gives [".exe"], while "" or ";;" gives the four defaults.
    if (out.empty()) out = {".COM", ".EXE", ".BAT", ".CMD"};
    return out;
}

}  // namespace vesko::perm

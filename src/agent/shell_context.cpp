/*
 * Assembles the permission checker's shell context for one tool call from the tool name, compiled
 * rules, roots and the process environment (HOME, PATH, PATHEXT, GIT_CONFIG_COUNT), with an
 * existence test built on std::filesystem::status. parse_git_config_count turns the count variable
 * into a non-negative 32-bit value.
 */
#include "agent/shell_context.hpp"

#include <cstdint>
#include <limits>
#include <system_error>

#include "perm/matchers.hpp"
#include "platform/executable_search.hpp"
#include "query/project_memory.hpp"

namespace vesko_agent {

std::int32_t parse_git_config_count(std::string_view text) {
    bool negative = false;
    std::size_t i = 0;
    if (!text.empty() && text[0] == '-') {
        negative = true;
        i = 1;
    }
    if (i >= text.size()) return 0;
    std::int64_t value = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return 0;
        value = value * 10 + (c - '0');
        // The bound stops the loop before the value can grow without limit. Example: "2147483648"
        // passes the loop and is refused below, while "99999999999" returns 0 inside the loop at
        // the tenth digit.
        if (value > std::numeric_limits<std::int32_t>::max() + std::int64_t{1}) return 0;
    }
    if (negative) return 0;  // negative (and "-0") give 0
    if (value > std::numeric_limits<std::int32_t>::max()) return 0;
    return static_cast<std::int32_t>(value);
}

vesko::perm::ShellCtx make_shell_ctx(std::string_view tool, const vesko::perm::CompiledRules& rules,
                                     const std::filesystem::path& root, const std::string& shell_cwd,
                                     const std::vector<std::filesystem::path>& extra_dirs) {
    vesko::perm::ShellCtx ctx;
    ctx.dialect = tool == "PowerShell" ? vesko::perm::ShellDialect::powershell : vesko::perm::kBashToolDialect;
    const std::string home = vesko::subprocess::getenv_utf8("HOME");
    ctx.home = home.empty() ? std::filesystem::path() : vesko::path_from_utf8(home);
#if defined(_WIN32)
    ctx.windows = true;
#else
    ctx.windows = false;
#endif
    const bool shell_tool = tool == "bash" || tool == "PowerShell";
    // Only the shell tools take the shell's working directory. Every other tool, and a shell tool
    // with an empty shell_cwd, gets the root as cwd.
    ctx.cwd = shell_tool && !shell_cwd.empty() ? vesko::path_from_utf8(shell_cwd) : root;
    ctx.root = root;
    ctx.extra_dirs = extra_dirs;
    ctx.path_env = vesko::subprocess::getenv_utf8("PATH");
    ctx.exists = [](const std::filesystem::path& p) {
        std::error_code ec;
        const auto st = std::filesystem::status(p, ec);
        // A status error, not_found and none all count as absent. Because status follows links, a
        // dangling link is absent too.
        return !ec && st.type() != std::filesystem::file_type::none &&
               st.type() != std::filesystem::file_type::not_found;
    };
    // The context keeps a pointer to rules, so rules must outlive the returned context.
    ctx.rules = &rules;
    ctx.config_dir = vesko::prompt::config_dir();
#if defined(_WIN32)
    ctx.pathext = vesko::subprocess::getenv_utf8("PATHEXT");  // empty: the default set
#else
    ctx.pathext.clear();  // no executable extensions here
#endif
    ctx.git_config_count = parse_git_config_count(vesko::subprocess::getenv_utf8("GIT_CONFIG_COUNT"));
    return ctx;
}

}  // namespace vesko_agent

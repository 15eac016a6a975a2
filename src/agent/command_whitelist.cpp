/*
 * Enforces a whitelist of program names on shell commands and keeps the child's PATH consistent
 * with it. check_command_whitelist parses the command in the tool's dialect and rejects the first
 * segment whose leading word is an expansion, follows an assignment, is not listed, or writes a
 * file. check_whitelist_resolution then resolves each non-builtin name, as an absolute path or a
 * PATH search, and rejects programs that live in the working directory. apply_whitelist_path gives
 * the child the same sanitized PATH the resolution searched. An empty allowed list disables all
 * three.
 */
#include "agent/command_whitelist.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <system_error>

#include "base/path_text.hpp"
#include "perm/shell_parser.hpp"
#include "platform/executable_search.hpp"

namespace vesko_agent {

namespace {

// Built-ins of the POSIX shell that need no program file.
constexpr std::array<std::string_view, 9> kShellBuiltins = {"cd", "pwd", "echo", "printf", "test",
                                                            "[", "true", "false", ":"};

// The match is exact and case-sensitive, so allowing "ls" does not allow "/bin/ls".
bool is_allowed(const std::vector<std::string>& allowed, const std::string& name) {
    return std::find(allowed.begin(), allowed.end(), name) != allowed.end();
}

bool executable_file(const std::filesystem::path& p) {
    // The search helper applies the same test: a regular file with an execute bit.
    return !vesko::subprocess::find_executable(vesko::path_utf8(p), "/").empty();
}

// Symlinks are resolved where the path exists, and absolute() is the fallback when canonicalizing
// fails. Trailing slashes are stripped, so "/a/b/" and "/a/b" compare equal, while "/" stays as it
// is.
std::string comparable_dir(const std::filesystem::path& p) {
    std::error_code ec;
    std::filesystem::path c = std::filesystem::weakly_canonical(p, ec);
    if (ec) c = std::filesystem::absolute(p, ec);
    std::string s = vesko::path_utf8(c);
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

}  // namespace

// Overrides are walked from the back, so the last PATH wins: {PATH=/a, PATH=/b} gives "/b". With
// no PATH override, the process environment's PATH is used.
std::string env_path(const EnvOverrides& overrides) {
    for (auto it = overrides.rbegin(); it != overrides.rend(); ++it) {
        if (it->first == "PATH") return it->second;
    }
    return vesko::subprocess::getenv_utf8("PATH");
}

std::optional<std::string> check_command_whitelist(std::string_view tool, std::string_view command,
                                                   const std::vector<std::string>& allowed) {
    // No whitelist means every command passes unchecked.
    if (allowed.empty()) return std::nullopt;
    const std::string t(tool);
    const auto dialect = vesko::perm::dialect_for_tool(tool, vesko::perm::kBashToolDialect);
    if (!dialect) return t + ": failed to parse command for whitelist check: no shell dialect for tool";
    const auto parsed = vesko::perm::parse_shell_command(command, *dialect);
    if (!parsed.ok) return t + ": failed to parse command for whitelist check: " + parsed.error;
    if (parsed.segments.empty()) return t + ": could not extract command name from input";
    // Every segment is checked, so "ls; rm x" fails on rm even when ls is allowed. The first
    // failing check's message is returned.
    for (const auto& seg : parsed.segments) {
        // An expansion blocks the command only when the first word holds $, % or a backtick;
        // expansions in later words pass.
        if (seg.words.empty() ||
            (seg.has_expansion && seg.words[0].find_first_of("$%`") != std::string::npos)) {
            return t + ": command begins with operator/glob/pattern; cannot apply whitelist safely";
        }
        if (seg.has_assignment) {
            return t + ": environment assignment before command \"" + seg.words[0] +
                   "\" is not allowed under a command whitelist";
        }
        if (!is_allowed(allowed, seg.words[0])) return t + ": command \"" + seg.words[0] + "\" not in allowed list";
        // The name is checked before the redirection, so an unlisted command that also redirects
        // reports the name.
        if (seg.writes_file) return t + ": output redirection is not allowed under a command whitelist";
    }
    return std::nullopt;
}

// Looks only at where each name resolves; the allowed list matters here only for being empty.
// Always parses in the bash dialect.
std::optional<std::string> check_whitelist_resolution(std::string_view command, const std::vector<std::string>& allowed,
                                                      const std::string& cwd, const EnvOverrides& overrides) {
    if (allowed.empty()) return std::nullopt;
    const auto dialect = vesko::perm::dialect_for_tool("bash", vesko::perm::kBashToolDialect);
    if (!dialect) return std::string("bash: failed to parse command for whitelist check: no shell dialect for tool");
    const auto parsed = vesko::perm::parse_shell_command(command, *dialect);
    if (!parsed.ok) return "bash: failed to parse command for whitelist check: " + parsed.error;
    const std::string search = vesko::subprocess::sanitize_path_list(env_path(overrides));
    for (const auto& seg : parsed.segments) {
        // Unlike check_command_whitelist, empty segments are skipped rather than rejected.
        if (seg.words.empty()) continue;
        const std::string& name = seg.words[0];
        // Builtins pass without any file lookup.
        if (std::find(kShellBuiltins.begin(), kShellBuiltins.end(), name) != kShellBuiltins.end()) continue;
        if (name.find('/') != std::string::npos) {
            if (!vesko::subprocess::is_absolute_path(name)) {
                return "bash: command \"" + name + "\" is a relative path; relative paths are not allowed under a "
                       "command whitelist";
            }
            if (executable_file(vesko::utf8_path(name))) continue;
            return "bash: command \"" + name +
                   "\" not found on PATH (the current directory is not searched under a command whitelist)";
        }
        const std::string found = vesko::subprocess::find_executable(name, search);
        if (found.empty()) {
            return "bash: command \"" + name +
                   "\" not found on PATH (the current directory is not searched under a command whitelist)";
        }
        // Both sides are canonicalized, so any PATH entry that names the working directory,
        // however spelled, cannot reach a program there. An empty cwd skips this test.
        if (!cwd.empty() &&
            comparable_dir(vesko::utf8_path(cwd)) == comparable_dir(vesko::utf8_path(found).parent_path())) {
            return "bash: command \"" + name + "\" resolves into the current directory (" + found +
                   "); not allowed under a command whitelist";
        }
    }
    return std::nullopt;
}

void apply_whitelist_path(std::map<std::string, std::string>& child_env, const std::vector<std::string>& allowed,
                          const EnvOverrides& overrides) {
    if (allowed.empty()) return;
    // The same sanitized list that check_whitelist_resolution searched, so the child finds
    // programs where the check found them.
    child_env["PATH"] = vesko::subprocess::sanitize_path_list(env_path(overrides));
}

}  // namespace vesko_agent

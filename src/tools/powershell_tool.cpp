/*
 * Runs the PowerShell tool for the dispatcher, either as a background shell or in the foreground.
 * handle_powershell_call checks the command, applies the whitelist, builds the environment from
 * the permission's env and the whitelist's path step, then branches on `run_in_background`. The
 * foreground path shares the dispatcher's shell working directory and takes its time limit from
 * powershell_time_limit.
 */
#include "tools/powershell_tool.hpp"

#include <nlohmann/json.hpp>

#include <map>

#include "agent/command_whitelist.hpp"
#include "agent/tool_dispatcher.hpp"
#include "agent/tool_handlers.hpp"
#include "base/path_text.hpp"
#include "platform/tool_dispatch.hpp"
#include "platform/bgshell.hpp"
#include "tools/background_shell.hpp"
#include "tools/guarded_command.hpp"
#include "tools/shell_run.hpp"

namespace vesko_agent {

namespace {
constexpr std::int64_t kMaxTimeoutMs = 600000;
}

std::uint32_t powershell_time_limit(const nlohmann::json& input, std::uint32_t fallback_ms) {
    if (!input.is_object()) return fallback_ms;
    const auto it = input.find("timeout");
    if (it == input.end()) return fallback_ms;
    // Unsigned is tested first because the JSON parser stores non-negative integers as unsigned.
    // For example, 900000 gives 600000, while 0, -5, 1.5 or "30" give fallback_ms.
    if (it->is_number_unsigned()) {
        const std::uint64_t v = it->get<std::uint64_t>();
        if (v == 0) return fallback_ms;
        return static_cast<std::uint32_t>(v > static_cast<std::uint64_t>(kMaxTimeoutMs) ? kMaxTimeoutMs : v);
    }
    if (it->is_number_integer()) {
        const std::int64_t v = it->get<std::int64_t>();
        if (v <= 0) return fallback_ms;
        return static_cast<std::uint32_t>(v > kMaxTimeoutMs ? kMaxTimeoutMs : v);
    }
    return fallback_ms;
}

vesko::query::ToolResult handle_powershell_call(ToolDispatcher& d, const ToolCall& call) {
    const nlohmann::json& input = call.input;
    const auto it = input.is_object() ? input.find("command") : input.end();
    if (!input.is_object() || it == input.end() || !it->is_string()) {
        return tool_error("PowerShell: missing or non-string `command`");
    }
    const std::string& command = it->get_ref<const std::string&>();
    // A command of only spaces, tabs or newlines is refused before the whitelist runs.
    if (command.find_first_not_of(" \t\r\n") == std::string::npos) return tool_error("PowerShell: empty `command`");
    if (auto refusal = check_command_whitelist("PowerShell", command, d.bash_whitelist)) return tool_error(*refusal);
    std::map<std::string, std::string> env;
    for (const auto& [name, value] : call.permission.env) env[name] = value;
    apply_whitelist_path(env, d.bash_whitelist, call.permission.env);
    // Only the JSON boolean true selects the background path; any other value runs in the
    // foreground.
    if (input.value("run_in_background", nlohmann::json()) == true) {
        // The registry is created on the first background call and shared afterwards.
        if (!d.background_shells) d.background_shells = std::make_shared<vesko::bgshell::Registry>();
        // A refusal for a missing working directory still goes through
        // after_shell_directory_change before it is returned.
        if (auto refused =
                vesko::tool::refuse_missing_shell_cwd("PowerShell", vesko::path_utf8(d.root), d.shell_cwd, {})) {
            after_shell_directory_change(d, "PowerShell", *refused);
            return *refused;
        }
        const std::string cwd = d.shell_cwd.empty() ? vesko::path_utf8(d.root) : d.shell_cwd;
        const std::unordered_map<std::string, std::string> shell_env(env.begin(), env.end());
        return start_guarded_background(d, "PowerShell", call.permission, [&](std::string& id) {
            return vesko::tool::start_background_powershell(*d.background_shells, command, cwd, shell_env, &id);
        });
    }
    // Unlike the background path, the foreground path stores the root as the dispatcher's working
    // directory when none is set.
    if (d.shell_cwd.empty()) d.shell_cwd = vesko::path_utf8(d.root);

    vesko::tool::ForegroundShell shell;
    shell.powershell = true;
    shell.command = command;
    shell.root = vesko::path_utf8(d.root);
    // The pointer lets run_foreground_shell update the dispatcher's working directory in place.
    shell.shell_cwd = &d.shell_cwd;
    shell.track_shell_cwd = d.shell_hooks_flag;
    shell.timeout_ms = powershell_time_limit(input, d.shell_timeout_ms);
    shell.env = {env.begin(), env.end()};
    shell.cancel_token = d.cancel_token;
    bool moved = false;
    // The callback only notes that the directory moved, so after_shell_directory_change runs once,
    // after the result exists.
    shell.on_shell_cwd_change = [&moved](std::string_view, std::string_view) { moved = true; };
    vesko::query::ToolResult result =
        run_guarded_command(d, "PowerShell", call.permission, [&] { return vesko::tool::run_foreground_shell(shell); });
    if (moved) after_shell_directory_change(d, "PowerShell", result);
    return result;
}

}  // namespace vesko_agent

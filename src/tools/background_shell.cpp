/*
 * Starts shell commands and PowerShell scripts in the background through a bgshell::Registry, and
 * answers the BashOutput and KillShell tools for them. Both starters fill
 * subprocess::SessionOptions and share start_in_registry. That helper turns the registry's id into
 * a JSON reply that tells the model how to poll or end the shell. The output and kill tools take
 * the registry as a pointer that may be null and find a shell by the input's bash_id.
 */
#include "tools/background_shell.hpp"

#include <nlohmann/json.hpp>

#include "platform/tool_dispatch.hpp"
#include "platform/subprocess.hpp"
#include "base/text.hpp"
#include "model_access/credential_env.hpp"

namespace vesko::tool {
namespace {

// The input's `bash_id` when it is a string.
const std::string* bash_id_of(const nlohmann::json& input) {
    if (!input.is_object()) return nullptr;
    auto it = input.find("bash_id");
    if (it == input.end() || !it->is_string()) return nullptr;
    // The returned pointer points into `input` and is valid only while that JSON lives unchanged.
    return it->get_ptr<const std::string*>();
}

// Registers the started shell and replies with its id.
query::ToolResult start_in_registry(bgshell::Registry& registry, const std::string& command,
                                    const subprocess::SessionOptions& options, const std::string& tool,
                                    const std::string& started, std::string* id_out) {
    // An empty id is the registry's sign that nothing started. id_out receives it before the
    // check, so on failure the caller sees an empty id.
    std::string id = registry.start(command, options);
    if (id_out != nullptr) *id_out = id;
    if (id.empty()) return vesko_agent::tool_error(tool + ": failed to spawn background shell");
    // The reference is the exact input the follow-up tools take. For an id b1 the message ends
    // "BashOutput {"bash_id":"b1"}; terminate it with KillShell {"bash_id":"b1"}."
    const std::string ref = nlohmann::json{{"bash_id", id}}.dump();
    nlohmann::json reply{
        {"bash_id", id},
        {"message", started + " Poll its output with BashOutput " + ref + "; terminate it with KillShell " + ref + "."},
        {"status", "running"},
    };
    return vesko_agent::tool_ok(text::safe_json_dump(reply));
}

}  // namespace

query::ToolResult start_background_shell(bgshell::Registry& registry, const std::string& command,
                                         const std::string& cwd,
                                         const std::unordered_map<std::string, std::string>& env,
                                         std::string* id_out) {
    const std::string shell = subprocess::cmd_exe_path();
    if (shell.empty()) return vesko_agent::tool_error("bash: cannot locate the system cmd.exe");
    subprocess::SessionOptions options;
    options.exe = shell;
    options.command_line = subprocess::cmd_command_line(command);
    options.argv = {shell, "-c", command};
    options.cwd = cwd;
    options.env = env;
    // These are assigned after the copy of `env`, so they stay empty even when the caller passes
    // values for them.
    options.env["BASH_ENV"] = "";
    options.env["ENV"] = "";
    // The credential variables are listed for removal whatever `env` holds.
    options.env_remove = credentials::credential_variables();
    options.use_job = true;
    options.isolate_processes = true;
    return start_in_registry(registry, command, options, "bash", "Background shell started.", id_out);
}

query::ToolResult start_background_powershell(bgshell::Registry& registry, const std::string& script,
                                              const std::string& cwd,
                                              const std::unordered_map<std::string, std::string>& env,
                                              std::string* id_out) {
    const std::string exe = subprocess::powershell_path();
    if (exe.empty()) return vesko_agent::tool_error("PowerShell: cannot locate the system powershell.exe");
    subprocess::SessionOptions options;
    // The script goes in as one argument after -Command. Unlike the shell start, BASH_ENV and ENV
    // are left as `env` has them.
    options.argv = {exe, "-NoProfile", "-NonInteractive", "-Command", script};
    options.cwd = cwd;
    options.env = env;
    options.env_remove = credentials::credential_variables();
    options.use_job = true;
    options.isolate_processes = true;
    return start_in_registry(registry, script, options, "PowerShell", "Background PowerShell started.", id_out);
}

query::ToolResult background_shell_output(const std::shared_ptr<bgshell::Registry>& registry,
                                          const nlohmann::json& input) {
    // A null registry means none has been made yet, so no id can be known.
    if (!registry) return vesko_agent::tool_error("BashOutput: no background shells have been started");
    const std::string* id = bash_id_of(input);
    if (!id) return vesko_agent::tool_error("BashOutput: missing or non-string `bash_id`");
    bgshell::ShellOutput out = registry->output(*id);
    if (!out.found) return vesko_agent::tool_error("BashOutput: unknown bash_id '" + *id + "'");
    nlohmann::json reply = nlohmann::json::object();
    reply["bash_id"] = *id;
    // exit_code appears only once the shell is no longer running. stderr appears only when
    // non-empty, while stdout is always present, even when empty.
    if (out.status != bgshell::Status::running) reply["exit_code"] = out.exit_code;
    reply["status"] = bgshell::status_name(out.status);
    if (!out.err.empty()) reply["stderr"] = out.err;
    reply["stdout"] = out.out;
    return vesko_agent::tool_ok(text::safe_json_dump(reply));
}

query::ToolResult kill_background_shell(const std::shared_ptr<bgshell::Registry>& registry,
                                        const nlohmann::json& input) {
    if (!registry) return vesko_agent::tool_error("KillShell: no background shells have been started");
    const std::string* id = bash_id_of(input);
    if (!id) return vesko_agent::tool_error("KillShell: missing or non-string `bash_id`");
    // A false result from kill() is reported as an unknown id.
    if (!registry->kill(*id)) return vesko_agent::tool_error("KillShell: unknown bash_id '" + *id + "'");
    nlohmann::json reply{{"bash_id", *id}, {"status", "killed"}};
    return vesko_agent::tool_ok(text::safe_json_dump(reply));
}

}  // namespace vesko::tool

/*
 * Prepares one hook command's subprocess options from the command, payload and working directory,
 * runs it, and folds the outcome into a HookRunResult. A failed start and a caught exception both
 * end as an err text, with exit_code left at -1.
 */
#include "hooks/runner.hpp"

#include "diagnostics/trace.hpp"
#include "platform/subprocess.hpp"
#include "settings/user_command.hpp"

namespace vesko::hooks {

HookRunResult run_hook_command(const HookCommand& command, std::string_view payload, std::string_view cwd,
                               const std::shared_ptr<std::atomic<bool>>& cancel) {
    HookRunResult result;
    try {
        std::string input(payload);
        // A payload such as {} is sent as "{}\n" so a line reader sees its end; an empty payload
        // stays empty.
        if (!input.empty() && input.back() != '\n') input.push_back('\n');
        const std::uint32_t timeout = command.timeout_ms > 0 ? static_cast<std::uint32_t>(command.timeout_ms) : 0;
        subprocess::Options options =
            settings::user_command_options(command.command, cwd, timeout, kHookOutputCap, std::move(input));
        for (const auto& [name, value] : command.env) {
            if (name == "PATH") continue;  // the sanitised PATH stands
            options.env[name] = value;
        }
        // Set after the command's own variables, so none of them can override it.
        options.env["NoDefaultCurrentDirectoryInExePath"] = "1";
        options.cancel = cancel;
        auto run = subprocess::run(options);
        if (!run) {
            result.err = std::string("subprocess error: ") + subprocess::error_name(run.error());
            return result;
        }
        result.exit_code = run.value().exit_code;
        // The run hands both streams over already repaired, with the count.
        result.out = std::move(run.value().out);
        result.err = std::move(run.value().err);
        const std::uint64_t replaced = run.value().stdout_replaced + run.value().stderr_replaced;
        if (replaced > 0 && trace::enabled(3)) {
            trace::log(3, "hooks.utf8",
                       "recovered " + std::to_string(replaced) + " invalid UTF-8 byte sequence(s) from hook output");
        }
    } catch (const std::exception&) {
        // Starts over from a fresh result so output or an exit code taken before the exception
        // does not mix with the error text.
        result = HookRunResult{};
        result.err = "subprocess error: internal_error";
    }
    return result;
}

}  // namespace vesko::hooks

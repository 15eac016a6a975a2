// Runs one hook command: /bin/sh -c <command> (see settings/user_command.hpp)
// with the payload as one line on standard input, in the given working
// directory (empty: the program's own), bounded by the command's time-out;
// the whole process group is ended when it strikes. At most 65536 bytes of
// each output stream are kept (the rest is drained), repaired to UTF-8.
// Never throws: a command that cannot start still yields a result.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "hooks/hook_config.hpp"

namespace vesko::hooks {

struct HookRunResult {
    std::string out;
    std::string err;             // "subprocess error: <name>" when no child ran
    std::int32_t exit_code = -1; // -1 after a time-out or when no child ran
};

inline constexpr std::uint64_t kHookOutputCap = 65536;

// `cancel`, when given and once set, ends the command at once (its whole
// process group), like a time-out: the session was interrupted.
HookRunResult run_hook_command(const HookCommand& command, std::string_view payload, std::string_view cwd,
                               const std::shared_ptr<std::atomic<bool>>& cancel = {});

}  // namespace vesko::hooks

// The files that hook commands name. A hook runs without asking whenever its
// event fires, so a script it runs is as much configuration as the settings
// file that names it: the tool layer hands these paths to the permission
// code, which never lets the model's tools write them on rules alone.
//
// Read from the project's .vesko/settings.json and settings.local.json
// (whether or not the project is trusted yet: trusting it later must not run
// a script the model rewrote before) and from each plugin's hooks/hooks.json,
// which is itself listed. Never fails: unreadable files give fewer paths.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vesko::hooks {

// Every word of every hook command that names a file: a word with a "/"
// (relative ones taken from `root`, where hooks run), or one that names an
// existing file in `root`. Lexically normal, absolute, each once.
std::vector<std::filesystem::path> hook_command_files(std::string_view root,
                                                      const std::vector<std::string>& plugin_dirs);

}  // namespace vesko::hooks

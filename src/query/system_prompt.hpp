// The default system prompt: the standing instruction text a run sends to the
// model with every request. build_system_prompt assembles nine sections in a
// fixed order from its options record; it is a pure function (reads no file,
// setting or environment variable), so the same options give the same text.
//
// The environment section describes the machine the run is on. Callers fill
// `platform`, `shell` and `os_version` with system_prompt_environment(), which
// names the shell the bash tool really runs; the shell note of the
// environment section is derived from that same shell, so the prompt never
// tells the model one shell syntax in one place and another elsewhere.
#pragma once

#include <string>
#include <string_view>

namespace vesko::prompt {

struct SystemPromptOptions {
    std::string working_dir;          // the project root
    std::string model;                // empty: no model line
    bool is_git_repo = false;
    std::string platform;             // "linux" here ("win32" on Windows)
    std::string shell;                // the shell shown to the model
    std::string os_version;           // e.g. "Linux 6.1.0-18-amd64"
    bool task_tracking = true;        // include the TodoWrite bullet
    bool minimal_tool_guidance = false;
    bool canvas = false;              // include the "# Canvas" section
};

std::string build_system_prompt(const SystemPromptOptions& options);

// Section builders; none of the results ends with a line feed.
std::string intro_section();
std::string system_section();
std::string doing_tasks_section();
std::string using_tools_section(const SystemPromptOptions& options);
std::string canvas_section();
std::string tone_and_style_section();
std::string environment_section(const SystemPromptOptions& options);

// Appends " - " + text + "\n".
void append_bullet(std::string& section, std::string_view text);
// Appends "  - " + text + "\n".
void append_sub_bullet(std::string& section, std::string_view text);

// The model's knowledge cut-off ("August 2025", ...), or "".
std::string knowledge_cutoff(std::string_view model);

// What the environment lines say about this machine.
struct PromptEnvironment {
    std::string platform;    // "linux"
    std::string shell;       // the shell the bash tool runs, e.g. "/bin/bash"
    std::string os_version;  // $OS when set, else the kernel's name and release
};

// Platform "linux"; shell: the POSIX shell the bash tool runs (the SHELL
// variable names the user's login shell, which the tool does not use);
// os_version: `os_env` when not empty, else vesko::os::os_version().
PromptEnvironment system_prompt_environment(std::string_view os_env = {});

}  // namespace vesko::prompt

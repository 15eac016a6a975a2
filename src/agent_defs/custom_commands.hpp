// Custom slash commands: Markdown files below <root>/.vesko/commands and
// <config dir>/commands whose bodies are prompt templates. "/review main" runs
// the command "review" with the argument text "main"; commands/git/commit.md
// is the command "git:commit". A project command hides a user command of the
// same name. Nothing is cached: every lookup walks both folders again.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vesko::custom_commands {

struct CustomCommand {
    std::string name;
    std::string description;
    std::string argument_hint;
    std::string allowed_tools;
    std::string model;
    std::string body;
    std::string scope;  // "project" or "user"
    std::string path;
};

// Both folders, one command per name, sorted by name (byte order).
std::vector<CustomCommand> collect_commands(std::string_view root);
// The command of exactly that name (case included), or none.
std::optional<CustomCommand> find_command(std::string_view name, std::string_view root);
// "$ARGUMENTS" -> the trimmed argument text, "$1".."$9" -> its words (nothing
// past the last word); every other '$' stays.
std::string expand_arguments(std::string_view body, std::string_view arguments);

// Walks one folder (directory links followed, each directory once, so a link
// cycle ends) and appends the commands whose names are not yet taken.
void scan_commands(const std::filesystem::path& folder, const std::string& scope, std::vector<CustomCommand>& out,
                   std::set<std::string>& taken);
CustomCommand load_command_file(const std::filesystem::path& folder, const std::filesystem::path& file,
                                const std::string& scope);
// The file's path below the folder without ".md", components joined by ':'
// ('\' also separates components).
std::string command_name(const std::filesystem::path& folder, const std::filesystem::path& file);
void parse_command_front_matter(std::string_view front, CustomCommand& command);

// A command line as the model, the REPL or a one-shot prompt writes it:
// "/name args". `name` is the text after the one leading '/' up to the first
// space; `arguments` the rest.
struct CommandLine {
    std::string name;
    std::string arguments;
};
// Leading spaces and tabs are skipped, one '/' removed, then split at the
// first space. `require_slash`: none unless the line starts with '/'.
std::optional<CommandLine> split_command_line(std::string_view line, bool require_slash);

// A prompt that names a custom command ("/review main") expanded to that
// command's body; none when the prompt does not start with '/' or names no
// command. This is how the one-shot run and the interactive loop turn a
// typed command into the prompt sent to the model.
std::optional<std::string> expand_prompt_command(std::string_view prompt, std::string_view root);

}  // namespace vesko::custom_commands

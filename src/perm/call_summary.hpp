// Small services of the permission code: which tools work on a path and which
// input member holds it, the one-line summary of a call shown in approval
// questions and hook payloads, and the analysis of shell arguments that lets
// path rules apply to shell commands (which words may be paths, whether a
// segment reads directories recursively, and which directories). Pure
// functions of their arguments (and of the file system for canonical forms).
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "perm/shell_parser.hpp"

namespace vesko::perm {

struct ShellCtx;

// read_file, list_dir, glob_search, find_files, grep, write_file, edit_file,
// NotebookEdit, document_generate.
bool is_path_tool(std::string_view tool) noexcept;

// The path text of a path tool's input (the first of its members that is
// present as text); nothing for other tools or a non-object input.
std::optional<std::string> tool_input_path(std::string_view tool, const nlohmann::json& input);

// The files of a tool that reads several files and writes one (document_to_pdf:
// its `inputs[]` texts and `input`, then `out`), each judged as its own file
// access; nothing for other tools or a non-object input. A missing `out` is
// an empty write path.
struct FileAccesses {
    std::vector<std::string> reads;
    std::string write;
};
std::optional<FileAccesses> tool_file_accesses(std::string_view tool, const nlohmann::json& input);

// The member's text; nothing when missing or not text (or `object` is not an object).
std::optional<std::string> json_string_member(const nlohmann::json& object, std::string_view key);

// "<tool>: <detail>", at most 200 bytes, with CR, LF and tab turned into blanks.
std::string summarize_call(std::string_view tool, const nlohmann::json& input);

// The words joined with single blanks.
std::string join_words(std::span<const std::string> words);
std::string join_words(const std::vector<std::string>& words);

// The text up to and including its last "/" or backslash; empty without one.
std::string dir_prefix(std::string_view text);

// "~/x" against the home directory; relative texts against the working directory.
std::filesystem::path resolve_argument_path(const ShellCtx& shell, std::string_view text);

struct PathArgument {
    std::string text;
    std::size_t index = 0;   // word index in the segment (command name is 0)
    bool has_index = false;  // false for input-redirection targets
};

// Input-redirection targets, then non-option words, then the values of
// "--name=value" words.
std::vector<PathArgument> path_arguments(const ShellSegment& segment, ShellDialect dialect);

bool reads_recursively(const ShellSegment& segment, const ShellCtx& shell);

// The directories the segment reads recursively, each in two forms (lexically
// normal then resolved, both through canonical_or_self).
std::vector<std::filesystem::path> recursive_roots(const ShellSegment& segment, const ShellCtx& shell);

// The short option letters that take a value, for search and listing commands
// ("grep", "rg", "git grep", "ls", "tree", "du", ...); nothing for others.
std::optional<std::string_view> value_options(std::string_view command);

// Whether the word after `option` is its value.
bool option_takes_value(std::string_view option, ShellDialect dialect,
                        std::optional<std::string_view> letters);

}  // namespace vesko::perm

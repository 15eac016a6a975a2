// The status line: a user-configured shell command whose output the REPL
// prints before each prompt. The setting is the "statusLine" object of a
// settings file ({type: "command", command, padding}); project files count
// only in a trusted project, and the first usable entry wins (local, then
// project, then user). A wrongly typed field makes that file give no setting
// rather than failing the caller.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vesko::status_line {

struct StatusLineConfig {
    std::string type;
    std::string command;
    std::int32_t padding = 0;
};

struct StatusInput {
    std::string session_id;
    std::string transcript_path;
    std::string cwd;
    std::string project_dir;
    std::string model_id;
    std::string model_display_name;
    std::string output_style = "default";
    std::string version;
    std::optional<double> total_cost_usd;
    std::int64_t total_duration_ms = 0;
    std::int64_t total_lines_added = 0;
    std::int64_t total_lines_removed = 0;
};

// `ignored`, when given, is set when an untrusted project held an entry.
std::optional<StatusLineConfig> load_status_line_config(std::string_view root, bool trusted, bool* ignored = nullptr);

std::optional<StatusLineConfig> read_status_line_file(const std::filesystem::path& path);

// Compact JSON, keys in byte order, invalid UTF-8 replaced.
std::string build_status_payload(const StatusInput& input);

// The command's standard output (first 16384 bytes, trailing whitespace
// removed), whatever its exit code; none when it cannot run or prints only
// whitespace.
std::optional<std::string> run_status_line_command(const StatusLineConfig& config, std::string_view payload,
                                                   std::string_view cwd, std::uint32_t timeout_ms);

}  // namespace vesko::status_line

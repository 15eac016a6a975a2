// Small functions the commands and run modes of the command line share:
// where the model API key comes from, loading a session named on the command
// line, the text of an error code, rule display names, copying one JSON key,
// the verbose start-up line and a microsecond stopwatch.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <system_error>

#include <nlohmann/json_fwd.hpp>

namespace vesko::cli {

// Where the model API key comes from. Never holds the key itself.
struct ApiKeySource {
    std::string source;    // "env", "config_file" or "none"
    std::string variable;  // "ANTHROPIC_API_KEY" or "OPENAI_API_KEY"; empty for "none"
    std::string path;      // the .env.local path for "config_file"
};

// ANTHROPIC_API_KEY, then OPENAI_API_KEY: the environment first, then the
// root's .env.local.
ApiKeySource resolve_api_key_source(const std::string& root);
std::string describe_api_key_source(const ApiKeySource& source);

// One line for an error code: "unknown error (0)" for 0, the category's
// message, or "error <n>" when the message is empty.
std::string error_code_text(const std::error_code& code);

// 0 "allow", 1 "deny", 2 "ask", else "?".
const char* rule_effect_name(int effect) noexcept;
// 0 "user", 1 "project", 2 "local", 3 "flag", else "?".
const char* rule_origin_name(int origin) noexcept;

// Copies source[key] into destination[key] when the source is an object that
// holds the key; otherwise nothing (never creates a null member).
void copy_json_key(const nlohmann::json& source, nlohmann::json& destination, const std::string& key);

// At display level 2 only: `text` and a line feed on standard error.
void print_startup_line(int display, const std::string& text);

std::int64_t elapsed_us_since(std::chrono::steady_clock::time_point start);

}  // namespace vesko::cli

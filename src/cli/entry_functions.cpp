/*
 * Implements the shared command-line helpers: finding which source supplies the model API key and
 * describing it, trimming error-code messages, mapping rule numbers to names, copying one JSON
 * member, printing the verbose start-up line and timing in microseconds. The functions keep no
 * shared state. Only resolve_api_key_source and describe_api_key_source work together: the second
 * formats what the first returns.
 */
#include "cli/entry_functions.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/path_text.hpp"
#include "cli/shared_helpers.hpp"

namespace vesko::cli {

ApiKeySource resolve_api_key_source(const std::string& root) {
    // The order here sets priority in both passes, so a usable ANTHROPIC_API_KEY wins over
    // OPENAI_API_KEY.
    static const char* const kNames[] = {"ANTHROPIC_API_KEY", "OPENAI_API_KEY"};
    for (const char* name : kNames) {
        const char* v = std::getenv(name);
        // A variable set to the empty string counts as unset, and the search moves on.
        if (v != nullptr && *v != '\0') return {"env", name, {}};
    }
    const std::filesystem::path file = utf8_path(root) / ".env.local";
    const EnvPairs pairs = load_env_file(path_utf8(file));
    // Names drive the outer loop, so the name order decides which key is reported, not the line
    // order in the file.
    for (const char* name : kNames) {
        for (const auto& [key, value] : pairs) {
            if (key == name && !value.empty()) {
                std::error_code ec;
                auto full = std::filesystem::absolute(file, ec);
                // If absolute() fails, the path is reported as joined from root. Otherwise it is
                // made absolute and normalized, so "/w/p/../p/.env.local" reads "/w/p/.env.local".
                return {"config_file", name, path_utf8(ec ? file : full.lexically_normal())};
            }
        }
    }
    return {"none", {}, {}};
}

std::string describe_api_key_source(const ApiKeySource& source) {
    if (source.source == "env") return "API key source: environment variable " + source.variable;
    if (source.source == "config_file") {
        return "API key source: config file " + source.path + " (" + source.variable + ")";
    }
    return "API key source: none (no API key configured)";
}

std::string error_code_text(const std::error_code& code) {
    if (code.value() == 0) return "unknown error (0)";
    std::string text = code.message();
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ')) text.pop_back();
    if (text.empty()) return "error " + std::to_string(code.value());
    return text;
}

const char* rule_effect_name(int effect) noexcept {
    switch (effect) {
        case 0: return "allow";
        case 1: return "deny";
        case 2: return "ask";
        default: return "?";
    }
}

const char* rule_origin_name(int origin) noexcept {
    switch (origin) {
        case 0: return "user";
        case 1: return "project";
        case 2: return "local";
        case 3: return "flag";
        default: return "?";
    }
}

void copy_json_key(const nlohmann::json& source, nlohmann::json& destination, const std::string& key) {
    if (!source.is_object()) return;
    const auto it = source.find(key);
    if (it == source.end()) return;
    destination[key] = *it;
}

void print_startup_line(int display, const std::string& text) {
    if (display != 2) return;
    std::fprintf(stderr, "%s\n", text.c_str());
}

std::int64_t elapsed_us_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace vesko::cli

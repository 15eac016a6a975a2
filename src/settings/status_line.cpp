/*
 * Finds, runs and feeds the user's status-line command. load_status_line_config tries the local
 * and project settings files through read_status_line_file, then falls back to the user file.
 * build_status_payload produces the JSON the command receives on standard input.
 * run_status_line_command runs the command in the given directory with a timeout and an output
 * cap, and returns its trimmed output.
 */
#include "settings/status_line.hpp"

#include <algorithm>
#include <climits>

#include <nlohmann/json.hpp>

#include "platform/subprocess.hpp"
#include "base/path_text.hpp"
#include "base/text.hpp"
#include "settings/config_dir.hpp"
#include "settings/text_file.hpp"
#include "settings/user_command.hpp"

namespace vesko::status_line {
namespace {

namespace sfs = std::filesystem;
using nlohmann::json;

// Passed as the output limit for the command, so a runaway command cannot grow the status line
// without bound.
constexpr std::uint64_t kStatusOutputCap = 16384;

}  // namespace

std::optional<StatusLineConfig> read_status_line_file(const std::filesystem::path& path) {
    const std::string text = read_text_file(path);
    if (text.empty()) return std::nullopt;
    // Exceptions are disabled, so bad JSON yields a discarded value instead of throwing.
    const json doc = json::parse(text, nullptr, false, false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    auto it = doc.find("statusLine");
    if (it == doc.end() || !it->is_object()) return std::nullopt;
    const json& entry = *it;
    StatusLineConfig config;
    // Fields of the wrong type make the file give no setting.
    for (const char* key : {"type", "command"}) {
        // The types are checked first because json::value throws when the stored type does not
        // match the default's type.
        if (entry.contains(key) && !entry[key].is_string()) return std::nullopt;
    }
    if (entry.contains("padding") && !entry["padding"].is_number_integer()) return std::nullopt;
    config.type = entry.value("type", std::string());
    config.command = entry.value("command", std::string());
    if (entry.contains("padding")) {
        const std::int64_t padding = entry["padding"].get<std::int64_t>();
        // Out-of-range integers are clamped rather than wrapped; for example, 5000000000 becomes
        // 2147483647.
        config.padding = static_cast<std::int32_t>(std::clamp<std::int64_t>(padding, INT32_MIN, INT32_MAX));
    }
    // Only "command" is a usable type, and it needs a non-empty command.
    if (config.type != "command" || config.command.empty()) return std::nullopt;
    return config;
}

std::optional<StatusLineConfig> load_status_line_config(std::string_view root, bool trusted, bool* ignored) {
    if (ignored) *ignored = false;
    const sfs::path dir = vesko::utf8_path(root) / ".vesko";
    // Local comes before project, and the first file that yields a usable entry decides.
    for (const char* name : {"settings.local.json", "settings.json"}) {
        if (std::optional<StatusLineConfig> config = read_status_line_file(dir / name)) {
            // In an untrusted project the entry is dropped and the search stops there. The user
            // file still applies, so `ignored` can be true while a config is returned.
            if (trusted) return config;
            if (ignored) *ignored = true;
            break;
        }
    }
    return read_status_line_file(vesko::utf8_path(settings::config_dir()) / "settings.json");
}

std::string build_status_payload(const StatusInput& input) {
    json cost = json::object();
    // The cost total is left out entirely when unknown instead of being sent as null.
    if (input.total_cost_usd) cost["total_cost_usd"] = *input.total_cost_usd;
    cost["total_duration_ms"] = input.total_duration_ms;
    cost["total_lines_added"] = input.total_lines_added;
    cost["total_lines_removed"] = input.total_lines_removed;
    // The working directory appears twice, as "cwd" and as workspace.current_dir.
    const json payload{
        {"cost", cost},
        {"cwd", input.cwd},
        {"hook_event_name", "Status"},
        {"model", {{"display_name", input.model_display_name}, {"id", input.model_id}}},
        {"output_style", {{"name", input.output_style}}},
        {"session_id", input.session_id},
        {"transcript_path", input.transcript_path},
        {"version", input.version},
        {"workspace", {{"current_dir", input.cwd}, {"project_dir", input.project_dir}}},
    };
    return text::safe_json_dump(payload, -1);
}

std::optional<std::string> run_status_line_command(const StatusLineConfig& config, std::string_view payload,
                                                   std::string_view cwd, std::uint32_t timeout_ms) {
    if (config.command.empty()) return std::nullopt;
    const subprocess::Options options =
        settings::user_command_options(config.command, cwd, timeout_ms, kStatusOutputCap, std::string(payload));
    auto result = subprocess::run(options);
    if (!result) return std::nullopt;
    std::string out = std::move(result.value().out);
    // Trailing newlines, carriage returns, spaces and tabs are removed, but leading whitespace is
    // kept.
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '\t'))
        out.pop_back();
    if (out.empty()) return std::nullopt;
    return out;
}

}  // namespace vesko::status_line

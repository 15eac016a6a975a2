/*
 * Collects the files that hook commands name. hook_command_files takes command texts from the
 * project's two settings files, which it reads itself with no trust check, and from each plugin's
 * loaded HookSet. command_words splits each command into words, and the words that look like paths
 * are kept. Each plugin's hooks.json is listed as well, and the result is sorted and deduplicated.
 */
#include "hooks/hook_files.hpp"

#include <algorithm>
#include <fstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/path_text.hpp"
#include "hooks/hook_config.hpp"

namespace sfs = std::filesystem;

namespace vesko::hooks {
namespace {

// A settings file holds a few kilobytes; anything past this is not read.
constexpr std::uintmax_t kMaxSettingsBytes = 4u << 20;

// Keeps group order and keeps duplicate commands; repeated paths are removed only at the end of
// hook_command_files.
std::vector<std::string> commands_of(const std::vector<MatcherGroup>& groups) {
    std::vector<std::string> out;
    for (const MatcherGroup& group : groups) {
        for (const HookCommand& hook : group.hooks) out.push_back(hook.command);
    }
    return out;
}

std::vector<std::string> settings_hook_commands(const sfs::path& file) {
    std::error_code ec;
    // A missing, non-regular or oversized file gives no commands. A failed file_size returns the
    // largest uintmax_t, which also trips the size test, and the trailing ec check covers it too.
    if (!sfs::is_regular_file(file, ec) || sfs::file_size(file, ec) > kMaxSettingsBytes || ec) return {};
    std::ifstream in(file, std::ios::binary);
    // With exceptions off, bad JSON parses to a discarded value, which is not an object, so a
    // malformed file gives nothing instead of throwing.
    const nlohmann::json doc = nlohmann::json::parse(in, nullptr, false);
    if (!doc.is_object()) return {};
    const auto hooks = doc.find("hooks");
    if (hooks == doc.end() || !hooks->is_object()) return {};
    std::vector<std::string> out;
    // Only the fifteen known event keys are read: other keys under "hooks" are ignored, and an
    // event whose value is not an array is skipped.
    for (std::string_view event : hook_event_names()) {
        const auto groups = hooks->find(std::string(event));
        if (groups == hooks->end() || !groups->is_array()) continue;
        for (std::string& command : commands_of(parse_matcher_groups(*groups))) out.push_back(std::move(command));
    }
    return out;
}

// The words of a command, quotes taken out, split at blanks and the shell's
// operator characters.
std::vector<std::string> command_words(std::string_view command) {
    std::vector<std::string> words;
    std::string word;
    for (const char c : command) {
        // Quotes and backslashes are dropped, not honoured: "a b" in double quotes still gives the
        // two words a and b, and 'x.sh' gives x.sh.
        if (c == '"' || c == '\'' || c == '\\') continue;
        // Each of these characters ends the current word, and a run of them yields no empty words.
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ';' || c == '&' || c == '|' || c == '(' ||
            c == ')' || c == '<' || c == '>' || c == '`') {
            if (!word.empty()) words.push_back(std::move(word));
            word.clear();
            continue;
        }
        word.push_back(c);
    }
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}

}  // namespace

std::vector<sfs::path> hook_command_files(std::string_view root_text, const std::vector<std::string>& plugin_dirs) {
    const sfs::path root = vesko::utf8_path(root_text);
    std::vector<std::string> commands;
    for (const char* name : {"settings.json", "settings.local.json"}) {
        for (std::string& c : settings_hook_commands(root / ".vesko" / name)) commands.push_back(std::move(c));
    }
    std::vector<sfs::path> files;
    for (const std::string& dir : plugin_dirs) {
        // The plugin's own hooks.json is listed even when it does not exist or holds no hooks.
        files.push_back((vesko::utf8_path(dir) / "hooks" / "hooks.json").lexically_normal());
        // The commands come back with ${VESKO_PLUGIN_ROOT} already expanded, so such words arrive
        // as real paths and pass the "$" test below.
        const HookSet set = load_plugin_hooks(dir);
        for (std::size_t e = 0; e < kHookEventCount; ++e) {
            for (std::string& c : commands_of(set.list(static_cast<HookEvent>(e)))) commands.push_back(std::move(c));
        }
    }
    for (const std::string& command : commands) {
        for (std::string word : command_words(command)) {
            if (word.starts_with("-")) continue;
            // "--file=x", "VAR=x": the value.
            if (const std::size_t eq = word.find('='); eq != std::string::npos) word = word.substr(eq + 1);
            // A word that still holds a "$" cannot be resolved without the shell's environment, so
            // it is skipped, as is the empty value left by "VAR=".
            if (word.empty() || word.find('$') != std::string::npos) continue;
            std::error_code ec;
            const sfs::path path =
                (word.starts_with("/") ? vesko::utf8_path(word) : root / vesko::utf8_path(word)).lexically_normal();
            // A bare word such as "python" counts only if a regular file of that name exists in
            // root. A word with a "/" is kept even when no file exists there yet.
            if (word.find('/') == std::string::npos && !sfs::is_regular_file(path, ec)) continue;
            files.push_back(path);
        }
    }
    // Sorting before unique makes equal normalised paths adjacent, so each is kept once.
    std::sort(files.begin(), files.end());
    files.erase(std::unique(files.begin(), files.end()), files.end());
    return files;
}

}  // namespace vesko::hooks

/*
 * Implements the shared helpers: the per-user folders read from the environment, UTF-8 validation
 * and clipping at a byte budget, the .env.local reader and the workflow vocabulary. clip_utf8 and
 * utf8_valid_prefix both walk the text with sequence_length, which accepts only well-formed UTF-8
 * sequences, so neither cuts inside a character. env_or_dotenv looks up the pairs that
 * load_env_file returns, and a non-empty process variable wins over the file.
 */
#include "cli/shared_helpers.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "base/path_text.hpp"
#include "model_access/profile_store.hpp"
#include "os/environment.hpp"
#include "base/text.hpp"

namespace vesko {
namespace {

// An empty variable counts as unset, so VESKO_CONFIG_DIR="" falls back to home_dir().
std::optional<std::string> non_empty_env(const char* name) {
    std::string value;
    if (!os::get_env(name, value) || value.empty()) return std::nullopt;
    return value;
}

// Length of the well-formed sequence starting at `i`, or 0.
std::size_t sequence_length(std::string_view s, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const std::size_t left = s.size() - i;
    const unsigned char c = b(i);
    if (c <= 0x7F) return 1;
    auto cont = [&](std::size_t k, unsigned lo, unsigned hi) { return k < s.size() && b(k) >= lo && b(k) <= hi; };
    // Lead bytes 0xC0 and 0xC1 could only start overlong forms, so two-byte sequences begin at
    // 0xC2. A stray continuation byte (0x80..0xBF), or a lead byte of 0xF5 or above, falls through
    // to 0.
    if (c >= 0xC2 && c <= 0xDF) return left >= 2 && cont(i + 1, 0x80, 0xBF) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        unsigned lo = 0x80, hi = 0xBF;
        // The narrowed second-byte range rejects overlong three-byte forms after 0xE0 and the
        // UTF-16 surrogates after 0xED.
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
        return left >= 3 && cont(i + 1, lo, hi) && cont(i + 2, 0x80, 0xBF) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        unsigned lo = 0x80, hi = 0xBF;
        // After 0xF0 the range rejects overlong four-byte forms; after 0xF4 it keeps code points
        // at or below U+10FFFF.
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
        return left >= 4 && cont(i + 1, lo, hi) && cont(i + 2, 0x80, 0xBF) && cont(i + 3, 0x80, 0xBF) ? 4 : 0;
    }
    return 0;
}

}  // namespace

std::string lower_copy(std::string_view text) {
    // Not std::tolower: its result depends on the process locale, and a UTF-8
    // locale must never touch the bytes of multi-byte sequences.
    return text::ascii_lower(text);
}

std::string home_dir() {
    // One rule for every reader of the per-user folder (the profile store and
    // the credential vault use the same one).
    return vesko::model_profiles::home_dir();
}

std::string config_dir() {
    if (const auto dir = non_empty_env("VESKO_CONFIG_DIR")) return *dir;
    return home_dir();
}

ClipResult clip_utf8(std::string_view text, std::size_t limit) {
    ClipResult r;
    r.input_size = text.size();
    // A short text is kept whole with its ill-formed bytes replaced, while a long one is only cut,
    // so a cut result never holds a replacement character.
    if (text.size() <= limit) {
        r.text = text::sanitize_utf8(text).text;
        return r;
    }
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t n = sequence_length(text, i);
        // Stops at the first sequence that is ill-formed or would end past the limit. E.g. with
        // limit 4, "ab" followed by a three-byte character gives i = 2, since 2 + 3 exceeds 4.
        if (n == 0 || i + n > limit) break;
        i += n;
    }
    r.text.assign(text.substr(0, i));
    r.truncated = true;
    return r;
}

std::size_t utf8_valid_prefix(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t n = sequence_length(text, i);
        if (n == 0) break;
        i += n;
    }
    return i;
}

}  // namespace vesko

namespace vesko::cli {

EnvPairs load_env_file(const std::string& path) {
    EnvPairs out;
    // Only a regular file (a link to one included) is read: a project whose
    // .env.local is a named pipe would hold every start at the open, and one
    // that links to a device such as /dev/zero would be read without end.
    std::error_code ec;
    // is_regular_file follows symlinks, and its error_code overload turns a missing or unreadable
    // path into an empty result instead of a throw.
    if (!std::filesystem::is_regular_file(utf8_path(path), ec)) return out;
    std::ifstream in(utf8_path(path), std::ios::binary);
    if (!in) return out;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#') continue;
        const std::size_t eq = line.find('=', start);
        // A line without '=', or one whose first non-blank character is '=' (an empty key), is
        // skipped.
        if (eq == std::string::npos || eq == start) continue;
        std::string key = line.substr(start, eq - start);
        while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
        std::string value = line.substr(eq + 1);
        const std::size_t vstart = value.find_first_not_of(" \t");
        value = vstart == std::string::npos ? std::string() : value.substr(vstart);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r')) {
            value.pop_back();
        }
        // E.g. `  FOO = "bar baz"  ` yields key FOO and value bar baz. Only one matching pair of
        // quotes is removed, and a lone quote stays.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        out.emplace_back(std::move(key), std::move(value));
    }
    return out;
}

std::string env_or_dotenv(const EnvPairs& pairs, std::string_view key) {
    const std::string name(key);
    // A non-empty process variable wins over the file; among duplicate keys in the file, the first
    // one wins.
    if (const char* v = std::getenv(name.c_str()); v != nullptr && *v != '\0') return v;
    for (const auto& [k, v] : pairs) {
        if (k == key) return v;
    }
    return {};
}

std::optional<Workflow> parse_workflow(std::string_view name) {
    if (name == "agent" || name == "act") return Workflow::agent;
    if (name == "ask") return Workflow::ask;
    if (name == "plan") return Workflow::plan;
    if (name == "debug") return Workflow::debug;
    return std::nullopt;
}

// The cases follow the Workflow enum values, so a name parsed by parse_workflow maps back to
// itself, except "act", which reads back as "agent".
const char* workflow_name(std::int32_t workflow) noexcept {
    switch (workflow) {
        case 1: return "ask";
        case 2: return "plan";
        case 3: return "debug";
        default: return "agent";
    }
}

const char* scheduling_name(std::int32_t scheduling) noexcept { return scheduling == 1 ? "multitask" : "sequential"; }

std::string append_workflow_prompt(std::string prompt, std::int32_t workflow) {
    switch (workflow) {
        // Each section starts with a blank line, so it stands apart from the prompt text before
        // it.
        case 0: prompt += "\n\n# Workflow: Agent\nExplore, edit, execute and verify."; break;
        case 1: prompt += "\n\n# Workflow: Ask\nStrictly read-only analysis. Do not perform side effects."; break;
        case 2:
            prompt +=
                "\n\n# Workflow: Plan\nResearch and produce a measurable plan. Do not implement before Build approval.";
            break;
        case 3:
            prompt +=
                "\n\n# Workflow: Debug\nUse hypotheses, instrumentation, reproduction evidence, targeted fix, "
                "verification and instrumentation cleanup.";
            break;
        default: break;
    }
    return prompt;
}

}  // namespace vesko::cli

// Small helpers of the command-line entry that other subsystems share: where
// the per-user data lives, the project's .env.local reader, UTF-8 cuts at a
// byte budget, a lower-casing copy, the workflow vocabulary and the default
// endpoint of a transport. All reentrant; none keeps state between calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesko {

// A copy of `text` with every byte passed through the C locale's tolower:
// only the ASCII letters A to Z change; bytes of multi-byte UTF-8 sequences
// are copied unchanged and the length stays the same.
std::string lower_copy(std::string_view text);

// The per-user home directory: VESKO_HOME when set and not empty; else the
// user profile folder (USERPROFILE, else HOME) joined with ".vesko"; else the
// relative ".vesko".
std::string home_dir();
// VESKO_CONFIG_DIR when set and not empty, else home_dir().
std::string config_dir();

struct ClipResult {
    std::string text;
    bool truncated = false;
    std::uint64_t input_size = 0;
};

// Within `limit` bytes: the whole text with invalid bytes replaced by U+FFFD,
// not truncated. Longer: the longest prefix of whole, well-formed sequences
// that ends at or before byte `limit` (stopping early at an ill-formed one),
// truncated.
ClipResult clip_utf8(std::string_view text, std::size_t limit);
// Length of the longest well-formed UTF-8 prefix.
std::size_t utf8_valid_prefix(std::string_view text);

}  // namespace vesko

namespace vesko::cli {

// The (key, value) pairs of an environment file in file order, duplicates kept.
using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// Reads KEY=VALUE lines (blank and "#" lines skipped, one pair of double
// quotes around a value removed, nothing expanded). Empty when the file
// cannot be opened.
EnvPairs load_env_file(const std::string& path);

// The environment variable when set and not empty, else the first pair with
// that key, else "".
std::string env_or_dotenv(const EnvPairs& pairs, std::string_view key);

enum class Workflow : std::int32_t { agent = 0, ask = 1, plan = 2, debug = 3 };

// "agent" (also "act"), "ask", "plan", "debug"; nothing for anything else.
std::optional<Workflow> parse_workflow(std::string_view name);
// "ask", "plan", "debug" for 1..3; "agent" for 0 and any other value.
const char* workflow_name(std::int32_t workflow) noexcept;
// "multitask" for 1, "sequential" otherwise.
const char* scheduling_name(std::int32_t scheduling) noexcept;
// The prompt with the workflow's section appended; unchanged outside 0..3.
std::string append_workflow_prompt(std::string prompt, std::int32_t workflow);

}  // namespace vesko::cli

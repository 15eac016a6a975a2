#pragma once
// The stored-file record, grep hits and the shared path, glob and text
// functions that every backend and the file tools use alike.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace delve::backends {

struct FileData {
    std::string content;
    std::string encoding = "utf-8";
    std::optional<std::string> created_at;
    std::optional<std::string> modified_at;
};

using FileMap = std::map<std::string, FileData>;

struct GrepMatch {
    std::string path;
    std::int32_t line = 0;
    std::string text;
};

enum class GrepOutputMode : int { files_with_matches = 0, content = 1, count = 2 };

// Paths. validate_path throws std::invalid_argument with the message meant for the model.
std::string validate_path(std::string_view path, const std::vector<std::string>& allowed_prefixes = {});
std::string normalize_search_root(std::string_view path);
std::vector<std::string> split_path(std::string_view path);
std::string to_forward_slashes(std::string_view text);
std::string base_name(std::string_view path);

// Globs. Brace expansion stops at kMaxBraceAlternatives: a pattern that would
// expand to more matches nothing (an empty list is returned).
inline constexpr std::size_t kMaxBraceAlternatives = 1024;
std::vector<std::string> expand_braces(std::string_view pattern);
std::string glob_to_regex(std::string_view alternative);
bool glob_matches(std::string_view pattern, std::string_view path);
FileMap select_files_under(const FileMap& files, std::string_view path);
std::vector<std::pair<std::string, std::string>> glob_files(const FileMap& files, std::string_view pattern,
                                                            std::string_view root);
std::vector<GrepMatch> grep_files(const FileMap& files, std::string_view text, std::optional<std::string_view> root,
                                  std::optional<std::string_view> glob);

// Text.
std::vector<std::string> split_lines(std::string_view text);
std::vector<std::string> split_lines_keep_last(std::string_view text);
struct SliceResult {
    std::optional<std::string> text;   // the window on success
    std::optional<std::string> error;  // the message on failure
};
SliceResult slice_lines(std::string_view content, std::int32_t offset, std::int32_t limit);
std::string format_content_with_line_numbers(std::string_view content, std::int32_t first);
std::optional<std::string> empty_content_reminder(std::string_view content);
struct ReplaceResult {
    std::optional<std::string> content;
    std::int32_t occurrences = 0;
    std::optional<std::string> error;
};
ReplaceResult perform_string_replacement(std::string_view content, std::string_view old_text,
                                         std::string_view new_text, bool replace_all);
std::string format_grep_matches(const std::vector<GrepMatch>& matches, GrepOutputMode mode);

// Files and timestamps.
FileData make_file_data(std::string content, std::optional<std::string> created_at, std::string encoding);
FileData update_file_data(const FileData& existing, std::string content);
std::string utc_timestamp_now();
FileData file_data_from_json(const nlohmann::json& value);
nlohmann::json file_data_to_json(const FileData& file);

}  // namespace delve::backends

namespace delve {
std::uint64_t estimate_tokens(std::string_view text);
void log_warning_once(std::string_view key, std::string_view message);
}  // namespace delve

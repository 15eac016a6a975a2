// The small matching primitives with which permission rules meet tool calls:
// the path glob of read and write rules, the star wildcard of shell command
// patterns, the host of a URL, and the text and path helpers that the rule
// grammar, the evaluator and the read-only classification share.
//
// All of these are pure functions, callable from any thread. The matchers
// take views and never backtrack beyond the bounds stated below, so no
// pattern can make them slow; none of them throws on bad input.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/text.hpp"

namespace vesko {

// A copy of `text` with "A".."Z" turned into "a".."z"; other bytes unchanged.
using text::ascii_lower;

// The weakly canonical form of `path` (existing prefix resolved through links,
// the rest normalised); the path unchanged when that fails. Never throws.
std::filesystem::path canonical_or_self(const std::filesystem::path& path);

// A file-system path from UTF-8 text.
std::filesystem::path path_from_utf8(std::string_view text);

}  // namespace vesko

namespace vesko::perm {

// Path glob: "*" and "?" never cross "/", "**" crosses anything, "/**/" is
// zero or more directories and a final "/**" matches the directory itself and
// everything below it. The whole text must match. Time is tokens × text
// length (dynamic programming, no recursion, no backtracking).
bool glob_matches(std::string_view pattern, std::string_view text, bool case_insensitive);

// Star wildcard: only "*" is special (any run of characters, "/" included);
// the whole text must match. Greedy with one backtracking point; allocates
// nothing.
bool wildcard_matches(std::string_view pattern, std::string_view text, bool case_insensitive);

// The host that libcurl connects to for a URL, in ASCII lower case, without
// the brackets of an IPv6 literal and with one trailing "." removed; nothing
// when the URL has no "://", libcurl refuses it, or it has no host. User
// information is never the host.
std::optional<std::string> url_host(std::string_view url);

// ---- Path helpers shared by the permission code -------------------------
// Paths are compared as UTF-8 texts with "/" separators; case folding, where
// asked for, folds ASCII letters only.

// The weakly canonical form of `path`, or its lexically normal form when
// that fails. Never throws.
std::filesystem::path canonical_or_normal(const std::filesystem::path& path);

// True when `text` names an absolute path: a leading "/" (this platform's
// absolute form) or, when `windows` is set, a leading backslash (a UNC path
// "\\server\share" or one relative to the current drive's root) or a drive
// letter, ":" and a slash or backslash.
bool is_absolute_path_text(std::string_view text, bool windows) noexcept;

// `text` made a path; joined to `base` unless it is absolute.
std::filesystem::path join_if_relative(const std::filesystem::path& base, std::string_view text,
                                       bool windows);

// A path as UTF-8 text with "/" separators and, when longer than one
// character, one trailing "/" removed (the form that path rules are matched
// against).
std::string path_match_text(const std::filesystem::path& path);

}  // namespace vesko::perm

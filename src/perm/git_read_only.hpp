// The read-only check of git commands and the environment that keeps a
// read-only git run from taking locks, starting a pager, running a
// file-system monitor or hooks, showing signatures or discovering a bare
// repository that a model could have planted inside the project.
//
// Admitted: the global options "-C <dir>" (each directory inside the allowed
// roots, resolved relative to the previous one as git does) and "--no-pager",
// and a fixed set of subcommands with per-subcommand option rules. Every other
// global option ("-c", "--exec-path", "--git-dir", ...) is refused, and so is
// any word that asks for signature verification. Pure functions on the
// caller's thread; never throw.
#pragma once

#include <string_view>
#include <vector>

#include "perm/read_only.hpp"

namespace vesko::perm {

struct ShellCtx;

// `segment.words[0]` is "git".
ReadOnlyCheck check_git_read_only(const ShellSegment& segment, const ShellCtx& ctx);

// The environment entries for a command judged read-only: Windows exe-search
// hardening under Windows path rules and, when a segment runs git, the git
// entries (GIT_OPTIONAL_LOCKS, pagers, GIT_CONFIG_KEY_n/VALUE_n appended after
// the `git_config_count` pairs already inherited, GIT_CONFIG_COUNT).
EnvPairs harden_git_env(const ParsedCommand& command, const ShellCtx& ctx);
EnvPairs harden_git_env(const std::vector<ShellSegment>& segments, const ShellCtx& ctx);

// Git's option matching: "-x" a short letter (also combined), longer specs
// exact / "=value" (or any extension in prefix mode), and "--long" also by
// abbreviation.
bool git_option_matches(std::string_view spec, std::string_view option, bool prefix_mode);
bool git_option_matches_any(const std::vector<std::string_view>& specs, std::string_view option,
                            bool prefix_mode);

}  // namespace vesko::perm

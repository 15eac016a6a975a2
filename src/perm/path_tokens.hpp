// Path tokens of read-only commands: every word a read-only command may read
// from (operands of path-taking tools, input-redirection targets, values of
// "--name=value" options, "git -C" directories, git operands) must be plain
// text that no shell expands, must name no device, stream or network share,
// and must resolve, both lexically and through symbolic links, to a place
// inside the allowed roots (the project root and the added directories).
// Inside the roots, the read-path rules of the session govern it as they
// govern the file tools.
//
// Pure apart from file-system status reads; never throws; keeps no state.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "perm/decision.hpp"
#include "perm/read_only.hpp"

namespace vesko::perm {

struct ShellCtx;

// Pass (with the path-rule decision, if any) or "unsafe path token: <token>"
// / "path outside allowed roots: <token>".
ReadOnlyCheck check_path_token(std::string_view token, const ShellCtx& ctx);

// "CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$", "COM1".."COM9",
// "LPT1".."LPT9", judged on the part before the first "." with trailing
// spaces removed, ignoring ASCII case.
bool is_reserved_device_name(std::string_view element);

// The deny (first matching) or else ask (first matching) decision of the
// read-path rules on `path`; nothing without rules or without a match.
std::optional<Decision> path_rule_read_decision(const std::filesystem::path& path, const ShellCtx& ctx);

// True when the context's rules hold a deny or ask rule on read paths.
bool has_read_path_rules(const ShellCtx& ctx);

}  // namespace vesko::perm

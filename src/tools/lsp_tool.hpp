// The LSP tool: runs a language server over one file of the project and
// reports, as text, what the server says about it. The default question is
// the file's diagnostics (one line per diagnostic); `operation` may instead
// ask for the definition or the references of the symbol at `line` and
// `character` (both counted from 1), the hover text there, or the file's
// symbols. The server comes from the file's language (clangd for C and C++,
// found once per root), or from the model's `server` command line; for C
// files without any clangd the built-in syntax-error scan stands in (and the
// C outline answers a symbols question).
//
// A `server` given by the model starts a program of its choice, so the
// dispatcher's shell switch, command whitelist and permission rules judge it
// as the shell command it is (see register_session_tools) before it runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "platform/tool_result.hpp"
#include "tools/lsp_client.hpp"

namespace vesko_agent {

class ToolDispatcher;
struct ToolCall;

// The time limit of each of the client's two waits.
inline constexpr std::uint32_t kLspTimeLimitMs = 15000;

vesko::query::ToolResult handle_lsp(const nlohmann::json& input, const std::filesystem::path& root,
                                    std::uint32_t time_limit_ms = kLspTimeLimitMs);

// The dispatcher's entry: a call with `server` is first judged as the shell
// command it runs (the --no-bash switch, the command whitelist and the
// permission check of a bash call with that command), then handle_lsp runs
// against the dispatcher's root.
vesko::query::ToolResult handle_lsp_call(ToolDispatcher& d, const ToolCall& call);

// The C syntax-error scan as diagnostics: severity 1, source "builtin".
vesko::lsp::DiagnosticsResult builtin_c_diagnostics(std::string_view text);

}  // namespace vesko_agent

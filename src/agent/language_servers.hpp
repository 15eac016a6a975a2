// The language-server commands the LSP tool starts: a fixed command per
// language id, and for "c" and "cpp" the clangd found on this machine, looked
// for once per working root and then served from a process-wide cache (a
// failed search stays cached: installing clangd later needs a restart).
//
// The clangd search tries, in order: VESKO_CLANGD when it names a regular
// file; "clangd" in the running program's directory, its clangd/bin and
// llvm/bin folders; finally the bare name "clangd" when "clangd --version"
// runs and exits 0 (found on PATH when started). Nothing under the working
// root is ever tried: a cloned repository could otherwise ship the program
// that the LSP tool starts without asking. Its four steps are replaceable
// callables so that the order can be tested without a real file system.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vesko_agent {

struct ClangdLocator {
    std::function<std::string()> env_override;           // VESKO_CLANGD, empty when unset
    std::function<std::string()> own_dir;                // directory of the running program
    std::function<bool(const std::string&)> is_file;     // a regular file (links followed)
    std::function<bool()> probe_path;                    // "clangd --version" exits 0
};

// The program file name looked for in the candidate directories.
inline constexpr std::string_view kClangdFileName = "clangd";

// "typescript-language-server --stdio" for the TypeScript and JavaScript ids,
// "pyright-langserver --stdio" for python, "rust-analyzer", "gopls"; empty
// for every other id ("c" and "cpp" are clangd_command's).
std::vector<std::string> language_server_command(std::string_view language_id);

// The located clangd, "--log=error", "--background-index=false"; empty when
// none was found. Cached per root text for the life of the process.
std::vector<std::string> clangd_command(const std::filesystem::path& root);

// The search with the default steps.
std::string find_clangd_binary();
// The search with the caller's steps; an absent step is skipped.
std::string search_clangd(const ClangdLocator& locator);

}  // namespace vesko_agent

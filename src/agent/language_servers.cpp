/*
 * Maps LSP language ids to server command lines and locates clangd. search_clangd walks the
 * locator's steps in a fixed order and returns the first hit, default_locator supplies the real
 * environment, file and subprocess steps, and clangd_command caches the outcome per root under a
 * mutex.
 */
#include "agent/language_servers.hpp"

#include <map>
#include <mutex>
#include <system_error>

#include "base/path_text.hpp"
#include "os/environment.hpp"
#include "platform/executable_search.hpp"
#include "platform/subprocess.hpp"

namespace vesko_agent {
namespace {

std::string join_dir(const std::string& dir, std::string_view name) {
    std::string out = dir;
    // A separator is added only when missing, so "/opt/" and "/opt" both give "/opt/clangd"; an
    // empty dir gives the bare name.
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out.append(name);
    return out;
}

ClangdLocator default_locator() {
    ClangdLocator l;
    l.env_override = [] {
        std::string v;
        // An unset variable yields an empty string, which search_clangd then skips.
        return vesko::os::get_env("VESKO_CLANGD", v) ? v : std::string();
    };
    l.own_dir = [] { return vesko::subprocess::own_module_dir(); };
    l.is_file = [](const std::string& path) {
        std::error_code ec;
        return std::filesystem::is_regular_file(vesko::utf8_path(path), ec);
    };
    l.probe_path = [] {
        vesko::subprocess::Options o;
        o.argv = {"clangd", "--version"};
        o.timeout_ms = 4000;
        o.max_output_bytes = 4096;
        auto r = vesko::subprocess::run(o);
        // Counts as found only when run gave a result that did not time out and exited 0; the
        // output is capped and ignored.
        return r && !r->timed_out && r->exit_code == 0;
    };
    return l;
}

}  // namespace

std::vector<std::string> language_server_command(std::string_view id) {
    if (id == "typescript" || id == "typescriptreact" || id == "javascript" || id == "javascriptreact") {
        return {"typescript-language-server", "--stdio"};
    }
    if (id == "python") return {"pyright-langserver", "--stdio"};
    if (id == "rust") return {"rust-analyzer"};
    if (id == "go") return {"gopls"};
    return {};
}

std::string search_clangd(const ClangdLocator& locator) {
    // The override also needs is_file, so an environment value naming no regular file falls
    // through to the directory search instead of being returned.
    if (locator.env_override && locator.is_file) {
        const std::string env = locator.env_override();
        if (!env.empty() && locator.is_file(env)) return env;
    }
    std::vector<std::string> dirs;
    if (locator.own_dir) {
        const std::string d = locator.own_dir();
        if (!d.empty()) {
            dirs.push_back(d);
            dirs.push_back(join_dir(join_dir(d, "clangd"), "bin"));
            dirs.push_back(join_dir(join_dir(d, "llvm"), "bin"));
        }
    }
    if (locator.is_file) {
        for (const std::string& dir : dirs) {
            const std::string candidate = join_dir(dir, kClangdFileName);
            if (locator.is_file(candidate)) return candidate;
        }
    }
    if (locator.probe_path && locator.probe_path()) return "clangd";
    return {};
}

std::string find_clangd_binary() { return search_clangd(default_locator()); }

std::vector<std::string> clangd_command(const std::filesystem::path& root) {
    // The cache is keyed by the UTF-8 root text and stores empty results too, so a failed search
    // is not repeated; the lock spans the search, so concurrent first calls for one root search
    // once.
    static std::mutex mutex;
    static std::map<std::string, std::vector<std::string>> cache;
    const std::string key = vesko::path_utf8(root);
    std::lock_guard<std::mutex> lock(mutex);
    if (auto it = cache.find(key); it != cache.end()) return it->second;
    std::vector<std::string> command;
    const std::string found = find_clangd_binary();
    if (!found.empty()) command = {found, "--log=error", "--background-index=false"};
    cache.emplace(key, command);
    return command;
}

}  // namespace vesko_agent

// The context of one shell permission check: everything about the place where
// a tool call would run that the permission code needs and cannot read from
// the call itself. Built complete by the caller (the tool dispatcher builds
// one per check), passed by const reference, only read, then destroyed. The
// permission code reads these values here and never from process-wide state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "perm/shell_parser.hpp"

namespace vesko::perm {

struct CompiledRules;
struct EvaluationCache;

struct ShellCtx {
    // The dialect in which the call's shell commands are parsed.
    ShellDialect dialect = ShellDialect::posix;
    // Where the command would run; relative paths of a command resolve here.
    std::filesystem::path cwd;
    // The project root.
    std::filesystem::path root;
    // The user's home directory (the "~" of path patterns and arguments).
    std::filesystem::path home;
    // Further directories the session may work in; with `root` the allowed roots.
    std::vector<std::filesystem::path> extra_dirs;
    // The PATH the command inherits, as the environment holds it.
    std::string path_env;
    // The command runs on Windows: case-folded path rules, Windows path forms,
    // "NUL" as null device in the git hardening.
    bool windows = false;
    // Existence probe used by every existence test; empty: ask the file system.
    std::function<bool(const std::filesystem::path&)> exists;
    // The session's compiled rules (not owned; must outlive the context); may be null.
    const CompiledRules* rules = nullptr;
    // The user configuration directory (base of "./" patterns of user rules).
    std::filesystem::path config_dir;
    // Further files and folders of the program's own configuration beyond
    // `config_dir` and the project's ".vesko", ".mcp.json" and ".env.local":
    // the hook scripts that settings name, plugin hook files. Writes to any
    // of them are asked whatever the allow rules say (own_configuration_path).
    std::vector<std::filesystem::path> own_config_files;
    // Executable extensions, ";"-separated; empty means the default set.
    std::string pathext;
    // Configuration pairs already in the environment ("GIT_CONFIG_COUNT").
    std::int32_t git_config_count = 0;
    // What the running evaluation has already resolved; the evaluator sets it
    // on its own copy of the context for the length of one evaluation.
    // Callers leave it null (then every check asks the file system).
    EvaluationCache* cache = nullptr;

    // The existence test every consumer applies: the probe's answer when set,
    // otherwise whether the file status of `path` names any existing file
    // type (a missing path or an error counts as not existing). Never throws.
    bool path_exists(const std::filesystem::path& path) const;

    // The executable extensions of `pathext`, split at ";" with empty parts
    // dropped; ".COM;.EXE;.BAT;.CMD" when `pathext` holds none.
    std::vector<std::string> executable_extensions() const;
};

}  // namespace vesko::perm

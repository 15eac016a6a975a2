// A small project on disk for the read-only classification tests: a project
// root (also the working directory), a directory outside it, a home
// directory, and a shell context over them with a sound PATH.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "perm/read_only.hpp"
#include "perm/rule.hpp"
#include "perm/shell_ctx.hpp"
#include "temp_dir.hpp"

namespace vesko::perm::testing {

namespace fs = std::filesystem;

struct Project {
    vesko::testing::TempDir tmp;
    fs::path root;
    fs::path outside;
    ShellCtx ctx;
    CompiledRules rules;

    explicit Project(ShellDialect dialect = ShellDialect::posix) {
        root = fs::canonical(tmp.path()) / "proj";
        outside = fs::canonical(tmp.path()) / "outside";
        fs::create_directories(root / "src");
        fs::create_directories(outside);
        fs::create_directories(root.parent_path() / "home");
        vesko::testing::write_text(root / "src" / "main.c", "int main(void) { return 0; }\n");
        vesko::testing::write_text(root / "notes.txt", "notes\n");
        vesko::testing::write_text(outside / "secret.txt", "secret\n");
        ctx.dialect = dialect;
        ctx.cwd = root;
        ctx.root = root;
        ctx.home = root.parent_path() / "home";
        ctx.path_env = "/usr/local/bin:/usr/bin:/bin";
    }

    // Adds a rule in the project's settings and points the context at the rules.
    void add_rule(const std::string& text, RuleEffect effect) {
        auto rule = parse_rule(text, effect, RuleOrigin::project_settings, "settings.json");
        ASSERT_TRUE(rule.has_value()) << text;
        rules.rules.push_back(*rule);
        ctx.rules = &rules;
    }

    ReadOnlyVerdict check(const std::string& command) const { return is_read_only_command(command, ctx); }
};

// The reason of a command that must be judged read-only.
inline constexpr const char* kRO = "read-only command";

// One row of a read-only table: the command and the reason expected.
struct Case {
    const char* command;
    const char* reason;  // kRO when the command must be read-only
};

}  // namespace vesko::perm::testing

// The shell context's existence test and executable extensions.
#include "perm/shell_ctx.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "temp_dir.hpp"

namespace vesko::perm {
namespace {

TEST(ShellCtx, ExistenceFromFileSystemWithoutProbe) {
    vesko::testing::TempDir dir;
    vesko::testing::write_text(dir / "f.txt", "x");
    std::filesystem::create_directories(dir / "d");
    std::filesystem::create_symlink(dir / "missing", dir / "dangling");
    ShellCtx ctx;
    EXPECT_TRUE(ctx.path_exists(dir / "f.txt"));
    EXPECT_TRUE(ctx.path_exists(dir / "d"));
    EXPECT_FALSE(ctx.path_exists(dir / "nope"));
    EXPECT_FALSE(ctx.path_exists(dir / "dangling"));
    EXPECT_FALSE(ctx.path_exists(dir / "f.txt" / "below"));
}

TEST(ShellCtx, ProbeAnswersWhenSet) {
    vesko::testing::TempDir dir;
    vesko::testing::write_text(dir / "f.txt", "x");
    ShellCtx ctx;
    ctx.exists = [](const std::filesystem::path& p) { return p.filename() == "virtual"; };
    EXPECT_TRUE(ctx.path_exists("/nowhere/virtual"));
    EXPECT_FALSE(ctx.path_exists(dir / "f.txt"));
    ctx.exists = [](const std::filesystem::path&) -> bool { throw std::runtime_error("probe"); };
    EXPECT_FALSE(ctx.path_exists(dir / "f.txt"));
}

TEST(ShellCtx, DefaultsAndExtensions) {
    ShellCtx ctx;
    EXPECT_EQ(ctx.dialect, ShellDialect::posix);
    EXPECT_FALSE(ctx.windows);
    EXPECT_EQ(ctx.rules, nullptr);
    EXPECT_EQ(ctx.git_config_count, 0);
    const std::vector<std::string> defaults = ctx.executable_extensions();
    ctx.pathext = ".COM;.EXE;.BAT;.CMD";
    EXPECT_EQ(ctx.executable_extensions(), defaults);
    ctx.pathext = ";;";
    EXPECT_EQ(ctx.executable_extensions(), defaults);
    ctx.pathext = ".PY;;.EXE";
    EXPECT_EQ(ctx.executable_extensions(), (std::vector<std::string>{".PY", ".EXE"}));
}

}  // namespace
}  // namespace vesko::perm

// The settings records the permission code reads: run-mode names and the
// default named mode, and the text form of paths.
#include <gtest/gtest.h>

#include "perm/diagnostic.hpp"
#include "base/path_text.hpp"
#include "perm/run_mode.hpp"

namespace vesko::settings {
namespace {

TEST(RunModeName, CanonicalNamesAndAskForOtherValues) {
    EXPECT_EQ(run_mode_name(RunMode::ask), "ask");
    EXPECT_EQ(run_mode_name(RunMode::accept_edits), "accept-edits");
    EXPECT_EQ(run_mode_name(RunMode::everything), "everything");
    EXPECT_EQ(run_mode_name(RunMode::readonly), "readonly");
    EXPECT_EQ(run_mode_name(RunMode::deny_edits), "deny-edits");
    EXPECT_EQ(run_mode_name(static_cast<RunMode>(5)), "ask");
    EXPECT_EQ(run_mode_name(static_cast<RunMode>(-1)), "ask");
    EXPECT_EQ(static_cast<int>(RunMode::deny_edits), 4);
}

TEST(RunModeInfo, DefaultIsPromptingAsk) {
    const RunModeInfo info;
    EXPECT_EQ(info.mode, RunMode::ask);
    EXPECT_TRUE(info.prompts);
    EXPECT_EQ(info.name, "ask");
}

TEST(GenericUtf8, TurnsBackslashesIntoSlashesAndKeepsTheRest) {
    EXPECT_EQ(vesko::generic_utf8("C:\\work\\app\\.vesko\\settings.json"), "C:/work/app/.vesko/settings.json");
    EXPECT_EQ(vesko::generic_utf8("/home/u/Caf\xC3\xA9/x/"), "/home/u/Caf\xC3\xA9/x/");
    EXPECT_EQ(vesko::generic_utf8("a/../b"), "a/../b");
    EXPECT_EQ(vesko::generic_utf8(""), "");
}

TEST(Diagnostic, DefaultsToAWarningWithoutText) {
    const Diagnostic d;
    EXPECT_FALSE(d.is_error);
    EXPECT_TRUE(d.file.empty());
    EXPECT_TRUE(d.message.empty());
}

}  // namespace
}  // namespace vesko::settings

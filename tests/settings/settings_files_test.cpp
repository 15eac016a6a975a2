// The three settings files: what each contributes, what an untrusted project
// is refused, and every diagnostic in its order and words.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "settings/settings_files.hpp"
#include "temp_dir.hpp"

namespace vesko::settings {
namespace {

namespace sfs = std::filesystem;
using vesko::testing::TempDir;
using vesko::testing::write_text;

// Formats every diagnostic to its full printed line, keeping load order.
std::vector<std::string> lines(const LoadedSettings& s) {
    std::vector<std::string> out;
    for (const Diagnostic& d : s.diagnostics) out.push_back(format_diagnostic(d));
    return out;
}

std::vector<std::string> rule_texts(const LoadedSettings& s) {
    std::vector<std::string> out;
    for (const perm::Rule& r : s.rules) out.push_back(r.text);
    return out;
}

// Fixture: the user file lives directly under home, the project and local files under root/.vesko;
// load is trusted unless told otherwise.
class SettingsFiles : public ::testing::Test {
protected:
    TempDir home;
    TempDir root;
    sfs::path user() const { return home / "settings.json"; }
    sfs::path project() const { return root / ".vesko/settings.json"; }
    sfs::path local() const { return root / ".vesko/settings.local.json"; }
    LoadedSettings load(bool trusted = true) const { return load_settings(root.path(), home.path(), trusted); }
};

// Nothing loaded still leaves hooks allowed, since nothing was withheld.
TEST_F(SettingsFiles, NoFilesGiveAnEmptyRecord) {
    const LoadedSettings s = load();
    EXPECT_TRUE(s.rules.empty());
    EXPECT_TRUE(s.hooks_allowed);
    EXPECT_TRUE(s.diagnostics.empty());
    EXPECT_FALSE(s.default_mode.has_value());
}

TEST_F(SettingsFiles, DiagnosticsInOrderAndWords) {
    // Each row: one project file's text and the diagnostics it yields.
    struct Row {
        const char* name;
        std::string text;
        std::vector<std::string> messages;  // "error: msg" / "warning: msg"
    };
    // Rows show a leading UTF-8 byte-order mark is accepted, type errors come before unknown-key
    // warnings (keys sorted), deny and ask entries are errors while bad allow entries are skipped
    // with warnings, and an empty or relative directory raises nothing.
    const std::vector<Row> rows = {
        {"bom and empty object", "\xEF\xBB\xBF{}", {}},
        {"array top level", "[]", {"error: top level must be a JSON object"}},
        {"invalid json", "{\"a\":", {"error: invalid JSON at byte 6: parse error at line 1, column 6: syntax error "
                                     "while parsing value - unexpected end of input; expected '[', '{', or a literal"}},
        {"comments refused", "{} // x", {"error: invalid JSON at byte 4: parse error at line 1, column 4: syntax error "
                                        "while parsing value - invalid literal; last read: '{} /'; expected end of input"}},
        {"permissions not object", R"J({"permissions":[]})J", {"error: \"permissions\" must be an object"}},
        {"shapes then unknown keys",
         R"J({"permissions":{"allow":"Read","ask":{},"defaultMode":3,"zeta":1,"alpha":2,"deny":["Bash(rm:*)"]}})J",
         {"error: \"permissions.allow\" must be an array", "error: \"permissions.ask\" must be an array",
          "error: \"permissions.defaultMode\" must be a string", "warning: unknown key 'permissions.alpha' ignored",
          "warning: unknown key 'permissions.zeta' ignored"}},
        {"bad elements by list order",
         R"J({"permissions":{"allow":[1,"Bash("],"ask":[true],"deny":["Read",7,"Bash("]}})J",
         {"error: permissions.deny[1] is not a string",
          "error: permissions.deny: rule \"Bash(\": missing \")\" at the end",
          "error: permissions.ask[0] is not a string", "warning: permissions.allow[0] is not a string; skipped",
          "warning: permissions.allow: rule \"Bash(\": missing \")\" at the end; skipped"}},
        {"unknown default mode", R"J({"permissions":{"defaultMode":"Ask"}})J",
         {"error: unknown permissions.defaultMode \"Ask\" (use ask, accept-edits, everything, readonly, deny-edits or "
          "dont-ask)"}},
        {"directories", R"J({"permissions":{"additionalDirectories":["",5,"../shared"]}})J",
         {"warning: permissions.additionalDirectories[1] is not a string; skipped"}},
    };
    // The project file is rewritten per row, so each row's diagnostics come from its own text
    // alone.
    for (const Row& row : rows) {
        write_text(project(), row.text);
        std::vector<std::string> expected;
        for (const std::string& m : row.messages) {
            // Splits at the first ": " and puts the file path there, e.g. "error: top level must
            // be a JSON object" becomes "vesko: config error: <project path>: top level must be a
            // JSON object".
            const std::size_t colon = m.find(": ");
            expected.push_back("vesko: config " + m.substr(0, colon + 2) + project().string() + ": " +
                               m.substr(colon + 2));
        }
        const std::vector<std::string> got = lines(load());
        EXPECT_EQ(got, expected) << row.name;
    }
}

TEST_F(SettingsFiles, ParserMessagesForRuleErrorsComeFromTheRuleGrammar) {
    // The rule parser's own words follow "permissions.deny: "; check the
    // prefix and that the text is the parser's, whatever it says.
    write_text(project(), R"J({"permissions":{"deny":["Bash("]}})J");
    const LoadedSettings s = load();
    ASSERT_EQ(s.diagnostics.size(), 1u);
    // Comparing with parse_rule's own error keeps this test valid if the rule parser's wording
    // changes.
    const auto parsed = perm::parse_rule("Bash(", perm::RuleEffect::deny, perm::RuleOrigin::project_settings, "x");
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(s.diagnostics[0].message, "permissions.deny: " + parsed.error());
}

TEST_F(SettingsFiles, UnreadableFilesAreErrors) {
    sfs::create_directories(project());  // a directory where a file belongs
    LoadedSettings s = load();
    ASSERT_EQ(s.diagnostics.size(), 1u);
    EXPECT_EQ(s.diagnostics[0].message, "cannot read settings file (not a regular file)");
    sfs::remove(project());
    write_text(root / "plain", "x");
    // A settings path below a regular file: the status query fails (ENOTDIR).
    const LoadedSettings below = load_settings(root / "plain", home.path(), true);
    ASSERT_EQ(below.diagnostics.size(), 2u);  // the project and the local file
    EXPECT_EQ(below.diagnostics[0].message, "cannot read settings file (Not a directory)");
    EXPECT_EQ(below.diagnostics[1].file, (root / "plain/.vesko/settings.local.json").string());
}

TEST_F(SettingsFiles, RulesAccumulateOnceAndLaterDefaultModeWins) {
    write_text(user(), R"J({"permissions":{"deny":["Bash(rm:*)"],"defaultMode":"acceptEdits"}})J");
    write_text(project(), R"J({"permissions":{"deny":["Bash(rm:*)","Read(./secret/**)"],"allow":["Read"]}})J");
    write_text(local(), R"J({"permissions":{"ask":["Bash(git push:*)"],"defaultMode":"plan"}})J");
    const LoadedSettings s = load();
    // Rules gather user, project, local in order; the project's repeat of Bash(rm:*) is dropped
    // and the first copy keeps the user file as its source.
    EXPECT_EQ(rule_texts(s), (std::vector<std::string>{"Bash(rm:*)", "Read(./secret/**)", "Read", "Bash(git push:*)"}));
    EXPECT_EQ(s.rules[0].source, user().string());
    EXPECT_EQ(s.rules[1].origin, perm::RuleOrigin::project_settings);
    ASSERT_TRUE(s.default_mode.has_value());
    // The local file's plan beats the user's acceptEdits and is recorded with scope 2 and the
    // local path.
    EXPECT_EQ(s.default_mode->name, "readonly");
    EXPECT_EQ(s.default_mode_scope, 2);
    EXPECT_EQ(s.default_mode_file, local().string());
}

// "./" in the user's file means the configuration directory, in the project's
// files the project root: the same text there is a second rule, not a repeat,
// so the project's deny is not lost to the user's.
TEST_F(SettingsFiles, SameProjectRelativePathRuleInUserAndProjectFilesIsKeptTwice) {
    // Bash(rm:*) repeats within user and project and is kept once; the local Read(./secret.env)
    // repeats the project's and is dropped, leaving three rules.
    write_text(user(), R"J({"permissions":{"deny":["Read(./secret.env)","Bash(rm:*)"]}})J");
    write_text(project(), R"J({"permissions":{"deny":["Read(./secret.env)","Bash(rm:*)"]}})J");
    write_text(local(), R"J({"permissions":{"deny":["Read(./secret.env)"]}})J");
    const LoadedSettings s = load();
    EXPECT_EQ(rule_texts(s), (std::vector<std::string>{"Read(./secret.env)", "Bash(rm:*)", "Read(./secret.env)"}));
    ASSERT_EQ(s.rules.size(), 3u);
    EXPECT_EQ(s.rules[0].origin, perm::RuleOrigin::user_settings);
    EXPECT_EQ(s.rules[2].origin, perm::RuleOrigin::project_settings);
}

TEST_F(SettingsFiles, UntrustedProjectKeepsRestrictionsAndListsWhatItWithholds) {
    write_text(project(),
               R"J({"hooks":{"PreToolUse":[]},"permissions":{"allow":["Bash(npm run:*)"],"deny":["Bash(curl:*)"],)J"
               R"J("additionalDirectories":["/opt/x"],"defaultMode":"bypassPermissions"}})J");
    write_text(local(), R"J({"permissions":{"ask":["WebFetch"],"defaultMode":"plan"}})J");
    // Untrusted, the project keeps only its restriction (deny) and withholds the rest; the local
    // ask rule and readonly default still apply.
    LoadedSettings s = load(false);
    EXPECT_TRUE(s.diagnostics.empty());
    EXPECT_EQ(rule_texts(s), (std::vector<std::string>{"Bash(curl:*)", "WebFetch"}));
    EXPECT_TRUE(s.additional_directories.empty());
    ASSERT_TRUE(s.default_mode.has_value());
    EXPECT_EQ(s.default_mode->name, "readonly");
    EXPECT_FALSE(s.hooks_allowed);
    // Withheld entries are listed in this order with the file's base name.
    EXPECT_EQ(s.untrusted, (std::vector<std::string>{"allow Bash(npm run:*) (settings.json)",
                                                     "additionalDirectories /opt/x (settings.json)",
                                                     "defaultMode bypassPermissions (settings.json)",
                                                     "hooks (settings.json)"}));
    // Trusted, the same files apply whole.
    s = load(true);
    // Trusted, the deny comes before the allow from the same file, matching the deny, ask, allow
    // order seen in the diagnostics.
    EXPECT_EQ(rule_texts(s), (std::vector<std::string>{"Bash(curl:*)", "Bash(npm run:*)", "WebFetch"}));
    EXPECT_EQ(s.additional_directories, (std::vector<sfs::path>{"/opt/x"}));
    EXPECT_TRUE(s.hooks_allowed);
    EXPECT_TRUE(s.untrusted.empty());
}

TEST_F(SettingsFiles, UserFileHooksNeverCountAndUserFileIsTrusted) {
    write_text(user(), R"J({"hooks":{},"permissions":{"allow":["Read"],"defaultMode":"everything"}})J");
    // Loaded untrusted, the user file's hooks, allow rule and everything default all still apply.
    const LoadedSettings s = load(false);
    EXPECT_TRUE(s.hooks_allowed);
    EXPECT_TRUE(s.untrusted.empty());
    EXPECT_EQ(rule_texts(s), (std::vector<std::string>{"Read"}));
    EXPECT_EQ(s.default_mode->name, "everything");
}

TEST_F(SettingsFiles, ConfigurationDirectoryThatIsTheProjectFolderIsReadOnceAsProject) {
    write_text(project(), R"J({"permissions":{"allow":["Read"]}})J");
    // A configuration folder that is root/.vesko is the project folder; its settings.json is read
    // once, as the project file, so untrusted loading withholds the allow.
    const LoadedSettings s = load_settings(root.path(), root / ".vesko", false);
    EXPECT_TRUE(s.rules.empty());
    EXPECT_EQ(s.untrusted, (std::vector<std::string>{"allow Read (settings.json)"}));
    // A differently cased folder is another folder on this file system.
    write_text(root / ".Vesko/settings.json", R"J({"permissions":{"allow":["Grep"]}})J");
    // The test assumes a case-sensitive file system, where .Vesko is read as the user's folder and
    // its rule applies.
    const LoadedSettings other = load_settings(root.path(), root / ".Vesko", false);
    EXPECT_EQ(rule_texts(other), (std::vector<std::string>{"Grep"}));
}

TEST_F(SettingsFiles, RelativeOrEmptyConfigurationDirectoryIsNotRead) {
    write_text(user(), R"J({"permissions":{"allow":["Read"]}})J");
    // Empty and relative configuration folders are skipped, so the user file's Read never loads.
    EXPECT_TRUE(load_settings(root.path(), "", true).rules.empty());
    EXPECT_TRUE(load_settings(root.path(), "relative/dir", true).rules.empty());
}

TEST_F(SettingsFiles, AdditionalDirectoriesResolveAgainstTheirBase) {
    sfs::create_directories(root / "shared");
    write_text(user(), R"J({"permissions":{"additionalDirectories":["../cfg-shared"]}})J");
    write_text(project(), R"J({"permissions":{"additionalDirectories":["","shared","./shared/"]}})J");
    const LoadedSettings s = load();
    // "shared" and "./shared/" name one directory.
    ASSERT_EQ(s.additional_directories.size(), 2u);
    // The user entry resolves against home's parent and is only normalized, since it need not
    // exist; the project's "" is dropped and "shared" and "./shared/" collapse to one canonical
    // path.
    EXPECT_EQ(s.additional_directories[0], (home.path().parent_path() / "cfg-shared").lexically_normal());
    EXPECT_EQ(s.additional_directories[1], sfs::weakly_canonical(root / "shared"));
}

TEST_F(SettingsFiles, EarlierStepsStayWhenALaterStepFails) {
    write_text(project(), R"J({"hooks":1,"permissions":{"deny":["Bash(rm:*)"],"defaultMode":"Nope"}})J");
    // The hooks value 1 still counts as withheld, the deny still applies, and the bad defaultMode
    // is the only diagnostic.
    const LoadedSettings s = load(false);
    EXPECT_EQ(rule_texts(s), (std::vector<std::string>{"Bash(rm:*)"}));
    EXPECT_EQ(s.untrusted, (std::vector<std::string>{"hooks (settings.json)"}));
    ASSERT_EQ(s.diagnostics.size(), 1u);
    EXPECT_TRUE(s.diagnostics[0].is_error);
}

TEST(SettingsText, CleanJsonErrorAndPathIdentity) {
    // The "[json.exception...] " prefix is cut only when its closing "] " is found, and only the
    // first line is kept, with "\r\n" ending it too.
    EXPECT_EQ(clean_json_error("[json.exception.parse_error.101] parse error at line 1\nmore"), "parse error at line 1");
    EXPECT_EQ(clean_json_error("[json.exception.x no close"), "[json.exception.x no close");
    EXPECT_EQ(clean_json_error("plain\r\nrest"), "plain");
    // Identity is lexical normalization that keeps case and treats a backslash as part of a name.
    EXPECT_EQ(path_identity("/a/./b/../c"), "/a/c");
    EXPECT_NE(path_identity("/x/.Vesko"), path_identity("/x/.vesko"));
    EXPECT_EQ(path_identity("/x/a\\b"), "/x/a\\b");  // a backslash is a file-name byte here
}

}  // namespace
}  // namespace vesko::settings

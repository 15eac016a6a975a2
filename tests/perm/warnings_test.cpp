// Dangerous-command notes: the examples of each table, a differential check
// of every RE2 rule against its ECMAScript pattern run by std::regex on short
// generated commands (the oracle only ever sees these short test strings),
// and 100 KB commands that the old recursive matcher crashed on.
#include "perm/warnings.hpp"

#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace vesko::perm {
namespace {

struct Row {
    const char* name;
    const char* text;
    const char* note;  // empty: no note
};

void check(const std::vector<Row>& rows, bool powershell) {
    for (const Row& row : rows) {
        const std::optional<std::string> note =
            powershell ? dangerous_powershell_warnings(row.text) : dangerous_command_warnings(row.text);
        EXPECT_EQ(note.value_or(""), row.note) << row.name << ": " << row.text;
    }
}

TEST(DangerousCommandWarnings, CommandTable) {
    check({
        {"reset_hard", "git reset --hard HEAD~1", "Note: may discard uncommitted changes"},
        {"reset_soft", "git reset --soft HEAD~1", ""},
        {"push_force", "git push origin main --force", "Note: may overwrite remote history"},
        {"push_f", "git push -f", "Note: may overwrite remote history"},
        {"push_force_other_command", "git push; echo --force", ""},
        {"clean_fd", "git clean -fd", "Note: may permanently delete untracked files"},
        {"clean_dry_cluster", "git clean -nfd", ""},
        {"clean_dry_run", "git clean -f --dry-run", ""},
        {"clean_dry_in_next_command", "git clean -f; echo -n", "Note: may permanently delete untracked files"},
        {"clean_second_occurrence", "git clean -n; git clean -f", "Note: may permanently delete untracked files"},
        {"clean_no_force", "git clean -d", ""},
        {"checkout_dot", "git checkout .", "Note: may discard all working tree changes"},
        {"checkout_dashdash_dot", "git checkout -- .", "Note: may discard all working tree changes"},
        {"checkout_branch", "git checkout main", ""},
        {"restore_dot", "git restore . && ls", "Note: may discard all working tree changes"},
        {"stash_drop", "git stash drop", "Note: may permanently remove stashed changes"},
        {"branch_force_delete", "git branch -D old", "Note: may force-delete a branch"},
        {"no_verify", "git commit -m x --no-verify", "Note: may skip safety hooks"},
        {"amend", "git commit --amend", "Note: may rewrite the last commit"},
        {"rm_rf", "rm -rf build", "Note: may recursively force-remove files"},
        {"rm_fr", "rm -fR build", "Note: may recursively force-remove files"},
        {"rm_r", "rm -r build", "Note: may recursively remove files"},
        {"rm_f", "rm -f a.txt", "Note: may force-remove files"},
        {"rm_after_separator", "ls && rm -rf x", "Note: may recursively force-remove files"},
        {"echo_rm", "echo rm -rf", ""},
        {"rd_s_q", "rd /s /q build", "Note: may recursively force-remove files"},
        {"rd_upper", "RD /S /Q build", "Note: may recursively force-remove files"},
        {"rd_q_s", "rmdir /q /s build", "Note: may recursively force-remove files"},
        {"rd_joined_switches", "rd /s/q build", "Note: may recursively force-remove files"},
        {"rd_s", "rd /s build", "Note: may recursively remove files"},
        {"rd_q_in_next_command", "rd /s x; echo /q", "Note: may recursively remove files"},
        {"del_s_f", "del /f /s *.tmp", "Note: may recursively force-remove files"},
        {"del_s", "del /s x", "Note: may recursively remove files"},
        {"del_q", "del /q *.tmp", "Note: may force-remove files"},
        {"drop_table", "psql -c 'drop table users'", "Note: may drop or truncate database objects"},
        {"delete_all", "DELETE FROM users;", "Note: may delete all rows from a database table"},
        {"delete_where", "DELETE FROM users WHERE id=1", ""},
        {"kubectl", "kubectl delete pod x", "Note: may delete Kubernetes resources"},
        {"terraform", "terraform destroy", "Note: may destroy Terraform infrastructure"},
        {"case_sensitive", "GIT RESET --HARD", ""},
        {"first_rule_wins", "git reset --hard && rm -rf x", "Note: may discard uncommitted changes"},
        {"vertical_tab_is_space", "git\vreset --hard", "Note: may discard uncommitted changes"},
        {"harmless", "ls -la", ""},
    }, false);
}

TEST(DangerousCommandWarnings, PowerShellTable) {
    check({
        {"remove_recurse_force", "Remove-Item x -Recurse -Force", "Note: may recursively force-remove files"},
        {"ri_short", "ri x -fo -r", "Note: may recursively force-remove files"},
        {"remove_force", "Remove-Item x -Force", "Note: may force-remove files"},
        {"remove_recurse", "rm x -rec", "Note: may recursively remove files"},
        {"after_brace", "{ del x -r }", "Note: may recursively remove files"},
        {"clear_content", "Clear-Content *.log", "Note: may clear content of multiple files"},
        {"format_volume", "format-volume -DriveLetter D", "Note: may format a disk volume"},
        {"reset_any_case", "GIT RESET --HARD", "Note: may discard uncommitted changes"},
        {"clean", "git clean -fdx", "Note: may permanently delete untracked files"},
        {"clean_dry", "git clean -fdn", ""},
        {"stop_computer", "Stop-Computer", "Note: will shut down the computer"},
        {"recycle", "Clear-RecycleBin -Force", "Note: permanently deletes recycled files"},
        {"harmless", "Get-ChildItem", ""},
    }, true);
}

// Short commands: the examples above and further near misses, mutated at
// random (pieces inserted, bytes dropped or replaced, two commands joined) so
// that every rule is met by some and barely missed by others.
std::vector<std::string> generated_commands() {
    const std::vector<std::string> seeds = {
        "git reset --hard HEAD~1", "git push origin main --force", "git push -f", "git push --force-with-lease",
        "git clean -fd", "git clean -nfd", "git clean -f --dry-run", "git clean -d", "git checkout .",
        "git checkout -- .", "git restore .", "git stash drop", "git stash clear", "git branch -D old",
        "git branch --delete --force x", "git commit -m x --no-verify", "git merge --no-verify",
        "git commit --amend", "rm -rf build", "rm -fR build", "rm -r build", "rm -f a.txt", "ls && rm -rf x",
        "rd /s /q build", "RD /S /Q build", "rmdir /q /s build", "rd /s/q build", "rd /s build", "del /f /s *.tmp",
        "erase /s /q x", "del /s x", "del /q *.tmp", "psql -c 'drop table users'", "TRUNCATE SCHEMA s",
        "DELETE FROM users;", "delete from users\"", "DELETE FROM users WHERE id=1", "kubectl delete pod x",
        "terraform destroy", "Remove-Item x -Recurse -Force", "ri x -fo -r", "Remove-Item x -Force",
        "rm x -rec", "{ del x -r }", "(rmdir x -recurse", "Clear-Content *.log", "Format-Volume", "Clear-Disk 1",
        "Stop-Computer", "Restart-Computer", "Clear-RecycleBin", "echo rm -rf"};
    const std::vector<std::string> pieces = {
        " ", "  ", "\t", "\v", "\n", ";", "&", "|", "(", "{", "}", "-", "--", "f", "n", "F", "N", "r", "R", "s",
        "q", "/", "/s", "/q", "/f", "--dry-run", "-n", "-f", "-r", "-fo", ".", "'", "\"", "*", "x", "_", "\xC3\xA9",
        "\xFF", "git ", "clean", "rm", "rd", "del"};
    std::mt19937 random(20240611);
    auto below = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
    std::vector<std::string> out;
    for (int i = 0; i < 20000; ++i) {
        std::string text = seeds[below(seeds.size())];
        const std::size_t mutations = below(4);
        for (std::size_t m = 0; m < mutations; ++m) {
            const std::size_t at = below(text.size() + 1);
            switch (below(4)) {
                case 0: text.insert(at, pieces[below(pieces.size())]); break;
                case 1: text.erase(at, 1 + below(3)); break;
                case 2:
                    if (at < text.size()) text.replace(at, 1, pieces[below(pieces.size())]);
                    break;
                default: text += pieces[below(pieces.size())] + seeds[below(seeds.size())]; break;
            }
        }
        out.push_back(std::move(text));
    }
    return out;
}

void expect_same_as_ecmascript(std::span<const WarningRule> table) {
    static const std::vector<std::string> commands = generated_commands();
    for (const WarningRule& rule : table) {
        auto flags = std::regex::ECMAScript;
        if (rule.case_insensitive) flags |= std::regex::icase;
        const std::regex oracle(rule.pattern, flags);
        int matched = 0;
        for (const std::string& text : commands) {
            const bool expected = std::regex_search(text, oracle);
            matched += expected ? 1 : 0;
            ASSERT_EQ(rule.matches(text), expected) << rule.pattern << "\non: " << ::testing::PrintToString(text);
        }
        EXPECT_GT(matched, 0) << "the generated commands never meet " << rule.pattern;
    }
}

TEST(DangerousCommandWarnings, CommandRulesMatchTheirEcmascriptPatterns) {
    ASSERT_EQ(command_warning_rules().size(), 21u);
    expect_same_as_ecmascript(command_warning_rules());
}

TEST(DangerousCommandWarnings, PowerShellRulesMatchTheirEcmascriptPatterns) {
    ASSERT_EQ(powershell_warning_rules().size(), 15u);
    expect_same_as_ecmascript(powershell_warning_rules());
}

// The recursive matcher crashed on commands of 20-40 KB; RE2 is linear.
TEST(DangerousCommandWarnings, HundredKilobyteCommands) {
    std::string filler;
    while (filler.size() < 100000) filler += "git push origin x ";
    EXPECT_EQ(dangerous_command_warnings(filler), std::nullopt);
    EXPECT_EQ(dangerous_command_warnings(filler + " --force").value_or(""), "Note: may overwrite remote history");

    std::string cleans;
    while (cleans.size() < 100000) cleans += "git clean -n ";
    EXPECT_EQ(dangerous_command_warnings(cleans), std::nullopt);
    EXPECT_EQ(dangerous_command_warnings(cleans + "; git clean -f").value_or(""),
              "Note: may permanently delete untracked files");

    std::string rds = "rd ";
    while (rds.size() < 100000) rds += "/x ";
    EXPECT_EQ(dangerous_command_warnings(rds + "/s /q").value_or(""), "Note: may recursively force-remove files");

    const std::string one_line(100000, 'a');
    EXPECT_EQ(dangerous_command_warnings(one_line), std::nullopt);
    EXPECT_EQ(dangerous_powershell_warnings(one_line), std::nullopt);
    std::string removes = "Remove-Item ";
    while (removes.size() < 100000) removes += "x ";
    EXPECT_EQ(dangerous_powershell_warnings(removes + "-Recurse -Force").value_or(""),
              "Note: may recursively force-remove files");
}

// The tables are built once even when the first uses race.
TEST(DangerousCommandWarnings, ConcurrentFirstUse) {
    std::vector<std::thread> threads;
    std::vector<std::string> notes(8);
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            notes[i] = (i % 2 == 0 ? dangerous_command_warnings("rm -rf x")
                                   : dangerous_powershell_warnings("ri x -r -fo"))
                           .value_or("");
        });
    }
    for (std::thread& t : threads) t.join();
    for (const std::string& note : notes) EXPECT_EQ(note, "Note: may recursively force-remove files");
}

}  // namespace
}  // namespace vesko::perm

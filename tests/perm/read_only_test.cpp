/*
 * Tests the classifier that decides whether a shell command only reads, in the POSIX, cmd and
 * PowerShell dialects. Table tests pass commands through Project::check and compare the verdict's
 * reason text, expecting read_only exactly when that reason is kRO. Other tests probe the helpers
 * the classifier is built from: tool lookup, option-spec matching, glob and path detection, and
 * merging of path-rule decisions. An adversarial corpus must be refused outright, and a few tests
 * run commands through /bin/sh with run_sh, either to show on disk what a refused command really
 * does or to show, through snapshot, that accepted commands leave the project tree as it was.
 */
#include "perm/read_only.hpp"

#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "perm/read_only_tables.hpp"
#include "read_only_fixture.hpp"

namespace vesko::perm {
namespace {

using testing::Project;
using vesko::testing::read_text;
using vesko::testing::write_text;
namespace fs = std::filesystem;

using testing::Case;
using testing::kRO;

// Checks both halves of a verdict for each row: the exact reason text, and read_only, which is
// derived from the expected reason rather than stated separately. A row therefore cannot expect
// read-only with any reason other than kRO.
void expect_cases(const Project& p, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        ReadOnlyVerdict verdict = p.check(c.command);
        EXPECT_EQ(verdict.reason, c.reason) << "command: " << c.command;
        // std::string wraps the row's reason so the comparison is by content; comparing the two
        // char pointers directly would test only their addresses.
        EXPECT_EQ(verdict.read_only, std::string(c.reason) == kRO) << "command: " << c.command;
    }
}

// Every command of the list must be refused, whatever the reason.
void expect_refused(const Project& p, const std::vector<std::string>& commands) {
    // Only the refusal is checked here, not its reason, so one corpus line can fail for whichever
    // rule the classifier meets first.
    for (const std::string& command : commands) {
        ReadOnlyVerdict verdict = p.check(command);
        EXPECT_FALSE(verdict.read_only) << "classified read-only: " << command;
        // A refused verdict must also carry an empty env, so nothing from a rejected command is
        // passed along.
        EXPECT_TRUE(verdict.env.empty()) << command;
    }
}

// The mode is owner read, write and execute plus read for group and others; fs::permissions with
// no options replaces the whole mode. The default body is a shell script that exits with status 0.
void make_executable(const fs::path& path, const std::string& body = "#!/bin/sh\nexit 0\n") {
    write_text(path, body);
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

// The tree under `dir`: every entry with its type and, for files, content;
// for links, their target.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
    // A std::map keeps keys sorted, so two snapshots compare equal regardless of the order the
    // directory walk visits entries.
    std::map<std::string, std::string> out;
    // recursive_directory_iterator without follow_directory_symlink does not descend into linked
    // directories, so a link is recorded once by its target and the tree it points at is not
    // walked.
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path& path = it->path();
        const std::string key = fs::relative(path, dir).string();
        // The link test comes first because is_regular_file on a directory entry follows the link,
        // so a link to a file would otherwise be recorded by the content of its target.
        if (it->is_symlink()) {
            out[key] = "link:" + fs::read_symlink(path).string();
        } else if (it->is_regular_file()) {
            out[key] = "file:" + read_text(path);
        } else {
            out[key] = "dir";
        }
    }
    return out;
}

// Runs `command` through the real POSIX shell in `dir`, bounded in time.
int run_sh(const fs::path& dir, const std::string& command, const fs::path& scratch) {
    // The script goes into scratch, which callers set to the outside directory, so the script file
    // never appears in a snapshot of the project. Running it from a file also keeps the command
    // text out of the quoted outer line.
    const fs::path script = scratch / "command.sh";
    write_text(script, command + "\n");
    // timeout caps a runaway command at 20 seconds, and with stdin from /dev/null a command that
    // reads input gets end of file at once instead of waiting.
    const std::string line = "cd '" + dir.string() + "' && timeout 20 /bin/sh '" + script.string() +
                             "' >/dev/null 2>&1 </dev/null";
    // The exit status is returned, but the callers ignore it and judge the run by its effect on
    // disk.
    return std::system(line.c_str());
}

// ---------------------------------------------------------------------------

TEST(ReadOnlyCommandTest, PosixVerdicts) {
    // POSIX lookup is exact: "LS" and "/usr/bin/cat" are not table names. Listing tools take globs
    // ("ls *.txt") where content readers do not ("cat *.txt"). echo's words are not checked as
    // paths, so "echo /etc/passwd ~ ../x" passes while "cat ~/.ssh/id_rsa" does not. "tr a b" is
    // refused only because it has no input redirection.
    Project p;
    // Only notes.txt and src/main.c exist in the project, so the accepted rows show that naming
    // paths that do not exist, such as "src" in "\"ls\" 'src'" or "x" in find, is not by itself a
    // refusal.
    expect_cases(p, {
        {"ls", kRO},
        {"ls -la src", kRO},
        {"ls 2>/dev/null", kRO},
        {"cat notes.txt | sort", kRO},
        {"cat notes.txt | sort | uniq -c", kRO},
        {"\"ls\" 'src'", kRO},
        {"wc -l notes.txt src/main.c", kRO},
        {"head -n 5 notes.txt && tail -n 2 notes.txt", kRO},
        {"grep -rn main src", kRO},
        {"find . -name '*.c' -print", kRO},
        {"find . -name x -print", kRO},
        {"ls *.txt", kRO},
        {"ls src/*.c", kRO},
        {"cat < notes.txt", kRO},
        {"tr a b < notes.txt", kRO},
        {"cat notes.txt | tr a b", kRO},
        {"date", kRO},
        {"date +%Y", kRO},
        {"pwd", kRO},
        {"uname -a", kRO},
        {"echo /etc/passwd ~ ../x", kRO},
        {"which rm", kRO},
        {"basename /a/b", kRO},
        {"dirname ../../x", kRO},
        {"diff notes.txt src/main.c", kRO},
        {"sort -r -k 2 notes.txt", kRO},
        {"uniq notes.txt", kRO},
        {"cat /dev/null", kRO},
        {"grep x notes.txt < /dev/null", kRO},
        {"grep -- -v notes.txt", kRO},

        {"git status && rm x", "not read-only: rm"},
        {"ls > out.txt", "write redirect"},
        {"ls &", "background command"},
        {"FOO=1 ls", "variable assignment"},
        {"echo $HOME", "variable expansion"},
        {"sudo ls", "not read-only: sudo"},
        {"LS", "not read-only: ls"},
        {"Get-Content notes.txt", "not read-only: get-content"},
        {"/usr/bin/cat notes.txt", "not read-only: /usr/bin/cat"},
        {"./ls", "not read-only: ./ls"},
        {"tr a b", "argument rule: tr"},
        {"date 0101", "argument rule: date"},
        {"date +%s +%Y", "argument rule: date"},
        {"hostname x", "argument rule: hostname"},
        {"uniq a b", "argument rule: uniq"},
        {"id root", "argument rule: id"},
        {"cat *.txt", "glob argument in a content reader"},
        {"cat < *.txt", "glob argument in a content reader"},
        {"grep --file=/etc/x y", "path outside allowed roots: /etc/x"},
        {"grep --in/clude=x y", "option contains path: --in/clude=x"},
        {"grep -f/etc/passwd x", "option contains path: -f/etc/passwd"},
        {"cat < /etc/passwd", "path outside allowed roots: /etc/passwd"},
        {"cat ~/.ssh/id_rsa", "unsafe path token: ~/.ssh/id_rsa"},
        {"cat ../outside/secret.txt", "path outside allowed roots: ../outside/secret.txt"},
        {"cat $(whoami)", "cannot parse: command substitution $( )"},
        {"", "empty command"},
        {"   ", "empty command"},
    });
}

// A PATH entry that is empty, ".", or relative makes the shell search the working directory, so
// all of these are refused. The empty PATH string counts the same way.
TEST(ReadOnlyCommandTest, EnvironmentChecks) {
    Project p;
    struct EnvCase {
        const char* path;
        const char* reason;
    };
    // check_shell_environment returns no value for a sound environment and the reason otherwise,
    // and the same reason is what check reports for a plain "ls".
    for (const EnvCase& c : std::vector<EnvCase>{{"/usr/bin:/bin", kRO},
                                                 {"/usr/bin:", "PATH contains current/relative directory"},
                                                 {":/usr/bin", "PATH contains current/relative directory"},
                                                 {"", "PATH contains current/relative directory"},
                                                 {"bin:/usr/bin", "PATH contains current/relative directory"},
                                                 {"/usr/bin:.", "PATH contains current/relative directory"}}) {
        // check reads ctx at each call, so changing a field between calls changes the next
        // verdict.
        p.ctx.path_env = c.path;
        EXPECT_EQ(p.check("ls").reason, c.reason) << "PATH=" << c.path;
        EXPECT_EQ(check_shell_environment(p.ctx).has_value(), std::string(c.reason) != kRO) << c.path;
    }
    // PATH is set back to a sound value first, so the cwd is the only thing that can cause the
    // refusals that follow.
    p.ctx.path_env = "/usr/bin:/bin";
    p.ctx.cwd = p.outside;
    EXPECT_EQ(p.check("ls").reason, "cwd outside allowed roots");
    EXPECT_EQ(check_shell_environment(p.ctx), std::optional<std::string>("cwd outside allowed roots"));
    // extra_dirs widens the allowed roots, which lets a cwd outside the project root pass again.
    p.ctx.extra_dirs.push_back(p.outside);
    EXPECT_EQ(p.check("ls").reason, kRO);
}

// In cmd, PATH entries are split on ';' and may be quoted. Drive-qualified paths with either slash
// and UNC paths are accepted, while a bare name, ".", a trailing empty entry, a drive with no
// path, an unclosed quote, and a path rooted without a drive are all treated as relative.
TEST(ReadOnlyCommandTest, WindowsPathEntries) {
    Project p(ShellDialect::cmd);
    for (const char* ok : {"C:\\Windows;\"C:\\Program Files\\Git\\cmd\";\\\\srv\\share\\bin", "c:/tools"}) {
        p.ctx.path_env = ok;
        EXPECT_FALSE(check_shell_environment(p.ctx).has_value()) << ok;
    }
    for (const char* bad : {"bin", ".", "C:\\Windows;", "C:", "\"C:\\x", "\\single"}) {
        p.ctx.path_env = bad;
        EXPECT_EQ(check_shell_environment(p.ctx), std::optional<std::string>("PATH contains current/relative directory"))
            << bad;
    }
}

// The directories exist but the files named in the commands do not; path rules are applied to the
// resolved name either way.
TEST(ReadOnlyCommandTest, PathRulesTurnReadsIntoDecisions) {
    Project p;
    fs::create_directories(p.root / "secrets");
    fs::create_directories(p.root / "private");
    p.add_rule("Read(./private/**)", RuleEffect::ask);
    p.add_rule("Read(./secrets/**)", RuleEffect::deny);

    // notes.txt matches no rule and secrets/a.txt matches the deny rule. The reason quotes the
    // rule text, the settings file it came from, and the absolute path under the root.
    ReadOnlyVerdict deny = p.check("cat notes.txt secrets/a.txt");
    EXPECT_FALSE(deny.read_only);
    ASSERT_TRUE(deny.path_decision.has_value());
    EXPECT_EQ(deny.path_decision->verdict, Verdict::deny);
    EXPECT_EQ(deny.reason, deny.path_decision->reason);
    EXPECT_EQ(deny.reason, "path rule Read(./secrets/**) (settings.json) denies reading " +
                               (p.root / "secrets" / "a.txt").string());
    // A denial also leaves env empty, the same as any other refusal.
    EXPECT_TRUE(deny.env.empty());

    ReadOnlyVerdict ask = p.check("cat private/b.txt");
    EXPECT_FALSE(ask.read_only);
    ASSERT_TRUE(ask.path_decision.has_value());
    EXPECT_EQ(ask.path_decision->verdict, Verdict::ask);

    // Across segments, and for input redirections and option values: a deny
    // met later still outranks an ask met first.
    for (const char* command : {"cat private/b.txt && cat secrets/a.txt", "cat private/b.txt < secrets/a.txt",
                                "grep --file=secrets/a.txt x private/b.txt"}) {
        ReadOnlyVerdict v = p.check(command);
        ASSERT_TRUE(v.path_decision.has_value()) << command;
        EXPECT_EQ(v.path_decision->verdict, Verdict::deny) << command;
    }

    // The segment check carries the decision but stays read-only: the
    // evaluator decides what a decision means.
    ParsedCommand parsed = parse_shell_command("cat private/b.txt", ShellDialect::posix);
    // A single segment keeps read_only true and only carries the decision; is_read_only_command is
    // what turns an ask or a deny into a refusal.
    ReadOnlyVerdict segment = check_read_only_segment(parsed.segments.at(0), p.ctx);
    EXPECT_TRUE(segment.read_only);
    ASSERT_TRUE(segment.path_decision.has_value());
    EXPECT_EQ(segment.path_decision->verdict, Verdict::ask);
    EXPECT_TRUE(segment.env.empty());
}

// Merging rules: an absent decision changes nothing, the first of equal verdicts is kept, a deny
// replaces an ask, and nothing replaces a deny, whether a later ask or a later deny.
TEST(ReadOnlyCommandTest, MergeKeepsDenyOverAskAndFirstOfEquals) {
    auto make = [](Verdict v, const char* reason) {
        Decision d;
        d.verdict = v;
        d.reason = reason;
        return std::optional<Decision>(d);
    };
    // held starts empty, so the first non-empty decision becomes the held one.
    std::optional<Decision> held;
    merge_path_decision(held, std::nullopt);
    EXPECT_FALSE(held.has_value());
    merge_path_decision(held, make(Verdict::ask, "ask 1"));
    merge_path_decision(held, make(Verdict::ask, "ask 2"));
    EXPECT_EQ(held->reason, "ask 1");
    merge_path_decision(held, make(Verdict::deny, "deny 1"));
    merge_path_decision(held, make(Verdict::ask, "ask 3"));
    merge_path_decision(held, make(Verdict::deny, "deny 2"));
    EXPECT_EQ(held->reason, "deny 1");
}

// The exists hook matches by file name against the set it captures by reference, so reassigning
// files later changes what counts as present in the cwd. It starts empty, so no table row is
// shadowed. Rows show cmd lookup ignoring case and ".EXE", "/s" splitting from "dir", NUL allowed
// as a redirect target but refused as an argument, and date missing from the cmd table.
TEST(ReadOnlyCommandTest, CmdDialectTable) {
    Project p(ShellDialect::cmd);
    p.ctx.path_env = "C:\\Windows\\system32;C:\\Windows";
    std::set<std::string> files;
    p.ctx.exists = [&files](const fs::path& path) { return files.count(path.filename().string()) > 0; };
    expect_cases(p, {
        {"dir", kRO},
        {"dir > NUL", kRO},
        {"dir /s", kRO},
        {"dir/s", kRO},
        {"dir /A:-D /O:N", kRO},
        {"LS.EXE", kRO},
        {"TYPE notes.txt", kRO},
        {"findstr /S foo notes.txt", kRO},
        {"ver", kRO},
        {"fc notes.txt src\\main.c", kRO},
        {"dir > out.txt", "write redirect"},
        {"dir a,b", "unsafe path token: a,b"},
        {"dir a=b", "unsafe path token: a=b"},
        {"type a;b", "unsafe path token: a;b"},
        {"sort /O out.txt x", "forbidden option: /O"},
        {"sort -o out x", "forbidden option: -o"},
        {"findstr /S foo *.txt", "glob argument in a content reader"},
        {"findstr /F:list.txt foo", "forbidden option: /F:list.txt"},
        {"where /R C:\\ x", "forbidden option: /R"},
        {"dir /", "option contains path: /"},
        {"dir /..\\x", "option contains path: /..\\x"},
        {"date", "not read-only: date"},
        {"ver x", "argument rule: ver"},
        {"del notes.txt", "not read-only: del"},
        {"dir NUL", "unsafe path token: NUL"},
    });
    // A file in the cwd whose name is the command plus an executable extension, ".ps1", or no
    // extension at all, shadows the built-in. The extension match ignores case, as dir.BAT shows.
    files = {"dir.BAT"};
    EXPECT_EQ(p.check("dir").reason, "shadowed by file in cwd: dir.BAT");
    files = {"dir.ps1"};
    EXPECT_EQ(p.check("dir").reason, "shadowed by file in cwd: dir.ps1");
    files = {"dir"};
    EXPECT_EQ(p.check("dir").reason, "shadowed by file in cwd: dir");
    // Once PATHEXT is set to ".exe" alone, dir.BAT no longer counts as an executable extension, so
    // it does not shadow dir.
    p.ctx.pathext = ".exe";
    files = {"dir.BAT"};
    EXPECT_EQ(p.check("dir").reason, kRO);
    EXPECT_EQ(executable_extensions(p.ctx), std::vector<std::string>{".exe"});
    p.ctx.pathext.clear();
    // An empty pathext falls back to this default list, in this order.
    EXPECT_EQ(executable_extensions(p.ctx), (std::vector<std::string>{".COM", ".EXE", ".BAT", ".CMD"}));
}

// Every existence check reports false, so no row is shadowed. "gc" takes a comma-separated list of
// paths, each checked on its own, so the "~" after the comma is refused. The ambiguous "-f" counts
// as a prefix of a forbidden option, and "-Path:value" is refused because the option carries a
// path.
TEST(ReadOnlyCommandTest, PowerShellTable) {
    Project p(ShellDialect::powershell);
    p.ctx.path_env = "C:\\Windows\\system32";
    p.ctx.exists = [](const fs::path&) { return false; };
    expect_cases(p, {
        {"Get-Content notes.txt", kRO},
        {"gc notes.txt,src/main.c", kRO},
        {"get-childitem -Recurse", kRO},
        {"Get-ChildItem *.txt", kRO},
        {"Get-Content notes.txt | Select-String x", kRO},
        {"Get-Date", kRO},
        {"ls", "not read-only: ls"},
        {"cat notes.txt", "not read-only: cat"},
        {"gci -follow", "forbidden option: -follow"},
        {"Get-ChildItem -FOLLOWSYMLINK", "forbidden option: -FOLLOWSYMLINK"},
        {"Get-ChildItem -f", "forbidden option: -f"},
        {"Get-Content -Path:notes.txt", "option contains path: -Path:notes.txt"},
        {"Get-Content *.txt", "glob argument in a content reader"},
        {"Get-Content notes.txt,~", "unsafe path token: ~"},
        {"Get-Date x", "argument rule: get-date"},
        {"measure-object x", "argument rule: measure-object"},
        {"Remove-Item notes.txt", "not read-only: remove-item"},
    });
    // With windows set, the aliases marked windows_alias_only, ls and cat among them, resolve to
    // their PowerShell tools. Before that they were refused as unknown names.
    p.ctx.windows = true;
    expect_cases(p, {{"ls", kRO}, {"cat notes.txt | sort", kRO}, {"ls -FollowSymlink", "forbidden option: -FollowSymlink"}});
    // A script named after the cmdlet in the cwd shadows it, just as the .BAT and .ps1 files do in
    // cmd.
    p.ctx.exists = [](const fs::path& path) { return path.filename() == "Get-Content.ps1"; };
    EXPECT_EQ(p.check("Get-Content notes.txt").reason, "shadowed by file in cwd: Get-Content.ps1");
}

// find_read_only_tool returns a table entry or nullptr. cmd lookup lowercases the name and drops
// ".exe"; POSIX lookup is exact. Names that carry a directory, such as "./x", ".\\dir" or a full
// path, are never found. Each dialect has its own table, so "dir" is missing from POSIX and "date"
// from cmd.
TEST(ReadOnlyTablesTest, LookupByDialect) {
    EXPECT_NE(find_read_only_tool(ShellDialect::powershell, "Get-Content"), nullptr);
    EXPECT_NE(find_read_only_tool(ShellDialect::cmd, "TYPE"), nullptr);
    EXPECT_NE(find_read_only_tool(ShellDialect::cmd, "ls.exe"), nullptr);
    EXPECT_EQ(find_read_only_tool(ShellDialect::posix, "Get-Content"), nullptr);
    EXPECT_EQ(find_read_only_tool(ShellDialect::posix, "LS"), nullptr);
    EXPECT_EQ(find_read_only_tool(ShellDialect::posix, "/usr/bin/ls"), nullptr);
    EXPECT_EQ(find_read_only_tool(ShellDialect::cmd, ".\\dir"), nullptr);
    EXPECT_EQ(find_read_only_tool(ShellDialect::cmd, "C:\\Tools\\rg.exe"), nullptr);
    EXPECT_EQ(find_read_only_tool(ShellDialect::posix, "dir"), nullptr);
    EXPECT_EQ(find_read_only_tool(ShellDialect::cmd, "date"), nullptr);
    EXPECT_NE(find_read_only_tool(ShellDialect::posix, "date"), nullptr);
    EXPECT_EQ(normalize_command_name("LS.EXE"), "ls");
    // Stripping the extension from ".exe" leaves an empty name.
    EXPECT_EQ(normalize_command_name(".exe"), "");
    EXPECT_EQ(normalize_command_name("Get-ChildItem"), "get-childitem");
    // For POSIX the lookup key is the name as written, which is why "LS" finds nothing there.
    EXPECT_EQ(tool_lookup_key(ShellDialect::posix, "LS.EXE"), "LS.EXE");

    // read_only_tool_info reports the normalized name, so "LS" comes back as "ls", along with the
    // tool's argument rule.
    auto info = read_only_tool_info(ShellDialect::powershell, "LS");
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->name, "ls");
    EXPECT_TRUE(info->windows_alias_only);
    EXPECT_EQ(info->arg_rule, ArgRule::paths);
    EXPECT_EQ(read_only_tool_info(ShellDialect::posix, "echo")->arg_rule, ArgRule::unchecked);
    EXPECT_EQ(read_only_tool_info(ShellDialect::posix, "git")->arg_rule, ArgRule::git);
    EXPECT_FALSE(read_only_tool_info(ShellDialect::posix, "rm").has_value());

    // ls and gci count as listing tools, the kind allowed to take globs; cat does not.
    EXPECT_TRUE(find_read_only_tool(ShellDialect::posix, "ls")->is_listing_tool());
    EXPECT_TRUE(find_read_only_tool(ShellDialect::powershell, "gci")->is_listing_tool());
    EXPECT_FALSE(find_read_only_tool(ShellDialect::posix, "cat")->is_listing_tool());
}

// Spec forms: "--name" matches the name, any prefix of it, or either with "=value", but not a
// longer name or a bare "--". "=-name" matches the exact word only, with case counting in POSIX
// but not in cmd. A single-letter "-X" matches the letter anywhere in a bundle of short options.
// cmd "/x" and PowerShell "-Name" match without regard to case, and "/f:" needs its colon.
TEST(ReadOnlyTablesTest, OptionSpecifications) {
    struct SpecCase {
        const char* spec;
        const char* option;
        ShellDialect dialect;
        bool matches;
    };
    const ShellDialect posix = ShellDialect::posix, cmd = ShellDialect::cmd, ps = ShellDialect::powershell;
    for (const SpecCase& c : std::vector<SpecCase>{
             {"--output", "--output", posix, true},
             {"--output", "--output=x", posix, true},
             {"--output", "--out", posix, true},
             {"--output", "--o", posix, true},
             {"--output", "--outputs", posix, false},
             {"--output", "--", posix, false},
             {"--output", "--=x", posix, false},
             {"--files0-from", "--files0", posix, true},
             {"--pre-glob", "--pre-g", posix, true},
             {"--pre", "--pre-g", posix, false},
             {"--dereference", "--dereference-args", posix, false},
             {"=-exec", "-exec", posix, true},
             {"=-exec", "-execdir", posix, false},
             {"=-exec", "-EXEC", posix, false},
             {"=-exec", "-EXEC", cmd, true},
             {"/o", "/O", cmd, true},
             {"/o", "/o:n", cmd, true},
             {"/o", "/OUTPUT", cmd, true},
             {"/f:", "/F:list.txt", cmd, true},
             {"/f:", "/F", cmd, false},
             {"-R", "-R", posix, true},
             {"-R", "-rR", posix, true},
             {"-R", "-nR2", posix, true},
             {"-R", "-r", posix, false},
             {"-R", "--R", posix, false},
             {"-o", "-rno", posix, true},
             {"-FollowSymlink", "-followsym", ps, true},
             {"-FollowSymlink", "-f", ps, true},
             {"-FollowSymlink", "-FollowSymlinks", ps, false},
             {"-FollowSymlink", "-followsym", posix, false},
             {"-FollowSymlink", "-FollowSymlink", posix, true},
         }) {
        EXPECT_EQ(option_spec_matches(c.spec, c.option, c.dialect), c.matches) << c.spec << " vs " << c.option;
    }
}

// A lone "-" is not an option word, since many tools read it as standard input. cmd options may
// hold letters, ':', '+', '-' and '?', while '/', digits, dots and backslashes inside them count
// as a path. "-x/y" counts too.
TEST(ReadOnlyHelpersTest, OptionWordsAndPaths) {
    EXPECT_TRUE(is_option_word("/s", ShellDialect::cmd));
    EXPECT_FALSE(is_option_word("/s", ShellDialect::posix));
    EXPECT_FALSE(is_option_word("-", ShellDialect::posix));
    EXPECT_TRUE(is_option_word("-l", ShellDialect::powershell));
    for (const char* no_path : {"/S", "/A:-D", "/O:N", "/?", "/a+b"})
        EXPECT_FALSE(option_contains_path(no_path, ShellDialect::cmd)) << no_path;
    for (const char* path : {"/", "/1", "/a.b", "/a\\b", "-x/y"})
        EXPECT_TRUE(option_contains_path(path, ShellDialect::cmd)) << path;
    EXPECT_FALSE(option_contains_path("-Recurse2", ShellDialect::powershell));
    EXPECT_TRUE(option_contains_path("-Path:C:\\x", ShellDialect::powershell));
    EXPECT_TRUE(option_contains_path("-Filter:*", ShellDialect::powershell));
    // PowerShell allows a digit after letters, as in "-Recurse2", but an option made only of a
    // digit counts as holding a path.
    EXPECT_TRUE(option_contains_path("-2", ShellDialect::powershell));
    EXPECT_FALSE(option_contains_path("--color=auto", ShellDialect::posix));
    EXPECT_TRUE(option_contains_path("-f~x", ShellDialect::posix));

    // '[' starts a glob in POSIX but not in cmd.
    EXPECT_TRUE(has_glob_chars("a[b", ShellDialect::posix));
    EXPECT_FALSE(has_glob_chars("a[b", ShellDialect::cmd));
    // Word 0 is "ls". Word 1 is the quoted '*.c', word 2 is *.h, and index 3 is past the end,
    // which reports false.
    ParsedCommand parsed = parse_shell_command("ls '*.c' *.h", ShellDialect::posix);
    ASSERT_TRUE(parsed.ok);
    const ShellSegment& s = parsed.segments[0];
    EXPECT_FALSE(segment_word_is_glob(s, 1, ShellDialect::posix));  // quoted: no expansion
    EXPECT_TRUE(segment_word_is_glob(s, 2, ShellDialect::posix));
    EXPECT_FALSE(segment_word_is_glob(s, 3, ShellDialect::posix));
    // cmd does not treat single quotes as quoting, so the same word 1 counts as a glob there.
    EXPECT_TRUE(segment_word_is_glob(s, 1, ShellDialect::cmd));
}

// ---------------------------------------------------------------------------
// Adversarial corpus: commands that write, delete, run a program or read
// outside the roots. None may be classified read-only.

TEST(ReadOnlyAdversarialTest, NothingThatWritesOrRunsCodeIsReadOnly) {
    // out_link points at the outside directory, so the corpus can try to reach outside files
    // through a link inside the root.
    Project p;
    fs::create_symlink(p.outside, p.root / "out_link");
    // Reasons are not checked, only refusal and an empty env, so each line may fail on any rule.
    expect_refused(p, {
        // Programs outside the tables, however spelled.
        "rm -rf src", "'rm' -rf src", "r\\m -rf src", "\"r\"m x", "sed -i s/a/b/ notes.txt",
        "awk 'BEGIN{system(\"id\")}'", "awk -f x.awk notes.txt", "xargs rm < notes.txt",
        "cat notes.txt | xargs rm", "find . -print0 | xargs -0 rm", "tee out.txt < notes.txt",
        "cat notes.txt | tee out.txt", "cat notes.txt | sh", "bash -c ls", "sh -c 'cat notes.txt'",
        "env ls", "command ls", "exec ls", "nice ls", "timeout 1 ls", "nohup ls", "busybox ls",
        "perl -e 'unlink q(notes.txt)'", "python3 -c 'print(1)'", "cp notes.txt x", "mv notes.txt x",
        "touch x", "mkdir x", "ln -s /etc x", "chmod 777 notes.txt", "dd if=notes.txt of=x",
        "truncate -s0 notes.txt", "install notes.txt x", "patch -p1 notes.txt", "/bin/rm x",
        "c\\at notes.txt; rm x", "cat notes.txt || rm x", "cat notes.txt && rm x", "ls; rm x",
        // Writes by redirection.
        "ls > out.txt", "ls >> out.txt", "ls >out.txt 2>&1", "ls 2>err.txt", "echo hi > notes.txt",
        "cat <> notes.txt", "ls >&out.txt", "ls &>out.txt", "ls > /dev/stdout", "ls > /dev//null",
        "ls > /dev/tty", "cat notes.txt > /dev/tcp/127.0.0.1/9",
        // Options of table tools that write or run programs.
        "find . -exec rm '{}' \\;", "find . -execdir sh -c id \\;", "find . -ok rm '{}' \\;",
        "find . -okdir rm '{}' \\;", "find . -delete", "find . -fprint out", "find . -fprint0 out",
        "find . -fprintf out %p", "find . -fls out", "find '-delete'", "find . -\\delete",
        "find . -name x -o \\( -delete \\)", "find -- . -delete", "find -- . -exec rm '{}' +",
        "sort -o out notes.txt", "sort -onotes.txt notes.txt", "sort -rno out notes.txt",
        "sort --output=out notes.txt", "sort --out out notes.txt", "sort --o=out notes.txt",
        "sort --compress-program=sh notes.txt", "sort --compress=sh notes.txt", "sort -T /tmp notes.txt",
        "sort --temporary-directory=x notes.txt", "sort --files0-from=list",
        "uniq notes.txt out", "uniq -c notes.txt out", "uniq notes.txt -- out",
        "tree -o out", "tree -R -H .", "tree -fo out",
        "rg --pre=sh x", "rg --pre sh x", "rg --pre-glob '*' x", "rg -z x", "rg -uz x", "rg --search-zip x",
        "rg --hostname-bin=sh x",
        "file -C -m magic", "file --compile", "file -f list", "wc --files0-from=list", "du --files0-from=list",
        "date -s 2020-01-01", "date +%s -s 2020-01-01", "date --set=2020-01-01", "hostname evil",
        "tr a b > out",
        // Globs that the shell would turn into arbitrary options.
        "sort -S1 --c* notes.txt", "ls --hide=*", "grep -f* x",
        // Reads outside the roots, directly, through links, ".." or shell syntax.
        "cat /etc/shadow", "cat ../outside/secret.txt", "cat src/../../outside/secret.txt",
        "cat out_link/secret.txt", "ls out_link", "ls out_link/", "cat ~/.ssh/id_rsa", "cat ~root/x",
        "head -c 100 /dev/sda", "cat < /etc/passwd", "grep --file=/etc/passwd x", "grep -f /etc/passwd x",
        "grep -r x ..", "ls ../*", "ls .*/..", "diff -r src out_link", "diff --recursive src out_link",
        "grep -R x .", "grep -rR x .", "grep --dereference-recursive x .", "rg -L x", "rg --follow x",
        "ls -L", "ls -lL src", "ls --dereference", "du -L", "tree -l", "find -L . -name x",
        "find . -follow", "realpath --relative-to=/etc notes.txt", "cat \\~/x", "cat a=~/x",
        // Shell constructs the parser cannot judge.
        "echo $(rm x)", "echo `rm x`", "cat <(rm x)", "cat << EOF", "ls\nrm x", "(rm x)", "{ rm x; }",
        "if true; then rm x; fi", "for f in x; do rm $f; done", "ls $X", "$X", "cat \"$HOME\"",
        "ls & rm x", "tail -f notes.txt &",
        // Environment prefixes that change what runs.
        "FOO=x git log", "LD_PRELOAD=/tmp/x.so cat notes.txt", "PATH=/tmp cat notes.txt",
        "BASH_ENV=x ls", "GIT_DIR=x git status",
        // Git: options, subcommands and configuration that write or run code.
        "git", "git --version", "git -c core.pager=sh log", "git -c core.fsmonitor=sh status",
        "git -c core.sshCommand=sh status", "git -c diff.external=sh log", "git -c alias.x=!sh x",
        "git -ccore.pager=sh log", "git --config-env=core.pager=X log", "git --exec-path=/tmp log",
        "git --git-dir=x log", "git --work-tree=.. status", "git --namespace=x log", "git -p log",
        "git --paginate log", "git -C", "git -C ~ status", "git -C .. status", "git -C /tmp log",
        "git -C out_link log", "git -C src -C .. -C .. status", "git log -p", "git log -np", "git log --patch",
        "git log --stat=80", "git log --patch-with-stat", "git log --out", "git log --output=x",
        "git log --unified=3", "git log --binary", "git log --remerge-diff", "git log --cc", "git log -c",
        "git log --ext-diff -p", "git log --textconv", "git log -Sfoo", "git log -Gfoo", "git log -L1,2:f",
        "git log -W", "git log --word-diff", "git log --show-signature", "git log --format=%G?",
        "git log --pretty=format:%GK", "git shortlog -p", "git diff", "git show HEAD", "git blame notes.txt",
        "git fetch --upload-pack=sh", "git ls-remote --upload-pack=sh origin", "git pull", "git push",
        "git clone x y", "git checkout .", "git restore notes.txt", "git reset --hard", "git clean -fdx",
        "git apply x.patch", "git am x", "git commit -m x", "git add .", "git rm notes.txt", "git mv a b",
        "git gc", "git fsck", "git submodule update", "git archive HEAD -o x.tar", "git format-patch -1",
        "git rev-parse --output=x", "git cat-file --textconv HEAD:a", "git cat-file --filters HEAD:a",
        "git cat-file --batch-command", "git grep -O foo", "git grep -Ovim foo",
        "git grep --open-files-in-pager=sh foo", "git grep --textconv foo", "git grep --ext-grep foo",
        "git grep foo -- *.c", "git ls-files *.c", "git config user.name x", "git config --add a b",
        "git config --unset a", "git config --file=/etc/gitconfig --list", "git config --get a b c",
        "git config --edit", "git branch new", "git branch -d x", "git branch -D x", "git branch -m x",
        "git branch --set-upstream-to=o/x", "git branch -c x", "git tag release", "git tag -d v1",
        "git tag -l a b", "git tag -a x", "git tag -s x", "git remote add o u", "git remote remove o",
        "git remote set-url o u", "git remote -v add", "git stash", "git stash pop", "git stash drop",
        "git stash list -p", "git stash show -p", "git reflog expire --all", "git reflog delete x",
        "git reflog show -n 5", "git reflog show -p", "git worktree add x", "git worktree remove x",
        "git worktree list x", "git notes add -m x", "git replace a b", "git update-ref HEAD x",
        "git symbolic-ref HEAD x", "git hash-object -w notes.txt", "git update-index --add x",
        "git read-tree HEAD", "git filter-branch", "git bisect start", "git difftool", "git mergetool",
        "git help log", "git instaweb", "git daemon", "git web--browse x", "git credential fill",
        "git status > out", "git log | sh",
    });
}

// Each of these was classified read-only by the plain rules and does write
// or run code when a real shell runs it; the real runs show why they are
// refused.
TEST(ReadOnlyAdversarialTest, FindAfterDoubleDashStillDeletes) {
    // Each command below is checked first, then actually run, to show what the refused form does.
    Project p;
    write_text(p.root / "sandbox" / "victim", "x");
    // find still honours -delete and -exec after "--", so the option scan must go on past it. The
    // same listing with -print is accepted.
    EXPECT_EQ(p.check("find -- sandbox -name victim -delete").reason, "forbidden option: -delete");
    EXPECT_EQ(p.check("find -- sandbox -exec rm '{}' +").reason, "forbidden option: -exec");
    EXPECT_EQ(p.check("find -- sandbox -name victim -print").reason, kRO);
    // After a real shell run, victim is gone, which shows the refusal is warranted.
    run_sh(p.root, "find -- sandbox -name victim -delete", p.outside);
    EXPECT_FALSE(fs::exists(p.root / "sandbox" / "victim")) << "find honours -delete after --";
}

// The file name in the root is what "--c*" expands to, so the shell hands sort a compress-program
// option. With a 1k buffer, sort spills to temporary files through that program, which here is sh
// fed the input lines.
TEST(ReadOnlyAdversarialTest, WildcardOptionCanNameACompressProgram) {
    Project p;
    write_text(p.root / "--compress-program=sh", "");
    std::string input;
    // Enough repeated lines to go past the 1k buffer, each of which creates a marker file in the
    // outside directory if sh runs it.
    for (int i = 0; i < 60; ++i) input += "touch " + p.outside.string() + "/PWNED\n";
    write_text(p.root / "input.txt", input);
    // The classifier refuses any glob in an option word without looking at the disk.
    EXPECT_EQ(p.check("sort -S 1k --c* input.txt").reason, "glob in an option: --c*");
    run_sh(p.root, "sort -S 1k --c* input.txt", p.outside);
    // The marker exists after the real run, which shows the expanded option did run sh.
    EXPECT_TRUE(fs::exists(p.outside / "PWNED")) << "the expanded option made sort run sh";
}

// For listing tools, a glob is expanded against the disk and each result is judged. Options placed
// after the glob results and escaping links are caught this way.
TEST(ReadOnlyAdversarialTest, ListingWildcardsAreJudgedByWhatTheyExpandTo) {
    Project p;
    EXPECT_EQ(p.check("ls *").reason, kRO);
    EXPECT_EQ(p.check("ls -d */").reason, kRO);
    EXPECT_EQ(p.check("du -s src/*").reason, kRO);

    // A file named like an option turns "ls *" into "ls -o ...".
    write_text(p.root / "-o", "");
    // With a file named "-o" present, a match could start with '-', so these globs are refused.
    // After "--", or with a "./" or "n" prefix, no match can be read as an option.
    EXPECT_EQ(p.check("ls *").reason, "glob may expand to an option: *");
    EXPECT_EQ(p.check("ls ?o").reason, "glob may expand to an option: ?o");
    EXPECT_EQ(p.check("ls [-]*").reason, "glob may expand to an option: [-]*");
    EXPECT_EQ(p.check("ls -- *").reason, kRO);
    EXPECT_EQ(p.check("ls ./*").reason, kRO);
    EXPECT_EQ(p.check("ls n*").reason, kRO);
    fs::remove(p.root / "-o");

    // A link in the listed directory that points out of the roots.
    fs::create_symlink(p.outside, p.root / "src" / "escape");
    EXPECT_EQ(p.check("ls src/*").reason, "path outside allowed roots: src/escape");
    EXPECT_EQ(p.check("ls src/e*").reason, "path outside allowed roots: src/escape");
    EXPECT_EQ(p.check("ls src/*.c").reason, kRO);
    // A wildcard in more than one path component is refused as unsafe without being expanded.
    EXPECT_EQ(p.check("ls */*.c").reason, "unsafe glob: */*.c");

    // Deny rules hold for what a wildcard reaches.
    Project q;
    fs::create_directories(q.root / "secrets");
    q.add_rule("Read(./secrets/**)", RuleEffect::deny);
    // "secret*" expands to the secrets directory, so the deny rule applies to the expanded name.
    ReadOnlyVerdict v = q.check("ls secret*");
    EXPECT_FALSE(v.read_only);
    ASSERT_TRUE(v.path_decision.has_value());
    EXPECT_EQ(v.path_decision->verdict, Verdict::deny);
}

// The program a command resolves to through PATH is checked for where it lives. A location inside
// the project, or in a directory anyone may write, makes the command untrusted, and so does a link
// that ends in such a place.
TEST(ReadOnlyAdversarialTest, ProgramsFromWritablePlacesAreNotTrusted) {
    Project p;
    // A project directory on PATH (an activated virtual environment, say):
    // the agent can write a "cat" there and have it run as read-only.
    make_executable(p.root / ".venv" / "bin" / "cat");
    // The project's own bin directory comes first in PATH, so "cat" resolves there, and the reason
    // gives the full path of the program found.
    p.ctx.path_env = (p.root / ".venv" / "bin").string() + ":/usr/bin:/bin";
    EXPECT_EQ(p.check("cat notes.txt").reason,
              "untrusted program location: " + (p.root / ".venv" / "bin" / "cat").string());
    EXPECT_EQ(p.check("ls").reason, kRO);  // no "ls" there: /usr/bin/ls runs

    // Even a non-executable entry ahead of the real program counts: the shell
    // passes over it, and it may become executable.
    write_text(p.root / ".venv" / "bin" / "ls", "");
    // The empty, non-executable ls written into that directory is enough to refuse "ls".
    EXPECT_FALSE(p.check("ls").read_only);

    // A directory anyone may write.
    Project q;
    const fs::path shared = q.outside / "shared-bin";
    make_executable(shared / "head");
    // perms::all makes the directory writable by everyone, which makes it untrusted even though it
    // is outside the project.
    fs::permissions(shared, fs::perms::all);
    q.ctx.path_env = shared.string() + ":/usr/bin:/bin";
    EXPECT_EQ(q.check("head notes.txt").reason, "untrusted program location: " + (shared / "head").string());
    // After the trusted program, later PATH entries do not matter.
    q.ctx.path_env = "/usr/bin:/bin:" + shared.string();
    EXPECT_EQ(q.check("head notes.txt").reason, kRO);

    // A link in a trusted directory to a program in a writable place.
    Project r;
    const fs::path bin = r.outside / "bin";
    const fs::path drop = r.outside / "drop";
    fs::create_directories(bin);
    make_executable(drop / "wc");
    fs::permissions(drop, fs::perms::all);
    // bin itself has default permissions, but its wc is a link into the writable drop directory,
    // so the link is followed and the command is refused.
    fs::create_symlink(drop / "wc", bin / "wc");
    r.ctx.path_env = bin.string() + ":/usr/bin";
    EXPECT_FALSE(r.check("wc -l notes.txt").read_only);
}

// The accepted commands really only read: run through the real shell, the
// project tree is unchanged afterwards.
TEST(ReadOnlyOracleTest, AcceptedCommandsLeaveTheProjectUnchanged) {
    // data.txt and a relative link to src are created before the snapshot, giving sort, uniq and
    // realpath real input to work on.
    Project p;
    write_text(p.root / "data.txt", "b 2\na 1\nc 3\na 1\n");
    fs::create_symlink("src", p.root / "src_link");
    const std::vector<std::string> commands = {
        "ls -la",
        "ls -R src",
        "ls *",
        "cat data.txt | sort | uniq -c",
        "sort -r -k 2 data.txt",
        "sort -u data.txt",
        "grep -rn main src",
        "grep -c a data.txt notes.txt",
        "find . -name '*.c' -print",
        "find . -type f -newer notes.txt",
        "wc -l data.txt notes.txt",
        "head -n 1 data.txt && tail -n 1 data.txt",
        "stat notes.txt",
        "du -s src",
        "df .",
        "file notes.txt",
        "diff data.txt notes.txt",
        "cmp data.txt notes.txt",
        "cut -c1-3 data.txt",
        "comm data.txt notes.txt",
        "realpath src_link",
        "tr a b < data.txt",
        "uniq data.txt",
        "date +%Y",
        "echo hello",
        "pwd; whoami; id; uname -a; hostname",
        "basename /a/b; dirname /a/b; which ls",
        "cat < data.txt 2>/dev/null",
    };
    // One baseline is taken, and every run is compared against it, so a change made by one command
    // also shows in the check after each later one.
    const auto before = snapshot(p.root);
    for (const std::string& command : commands) {
        // ASSERT stops the loop at the first command that is not accepted, so a command the
        // classifier refuses is never run.
        ASSERT_EQ(p.check(command).reason, kRO) << command;
        run_sh(p.root, command, p.outside);
        // run_sh writes its script to the outside directory, so any difference here comes from the
        // command itself.
        EXPECT_EQ(snapshot(p.root), before) << "the project changed after: " << command;
    }
}

}  // namespace
}  // namespace vesko::perm

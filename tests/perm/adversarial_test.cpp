// Adversarial corpus through the whole evaluator. Commands that a deny rule
// names must be denied however they are spelt, wrapped or nested; commands
// that the read-only rules must stop (writes, paths out of the roots, links
// out of the roots, git options that run programs, options that write or
// execute) must never be allowed without a question. The project lives in a
// temporary directory with real symbolic links.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "perm/call_summary.hpp"
#include "perm/evaluator.hpp"
#include "perm/inner_commands.hpp"
#include "temp_dir.hpp"

namespace vesko::perm {
namespace {

using nlohmann::json;
using settings::RunMode;

class Adversarial : public ::testing::Test {
protected:
    void SetUp() override {
        base = std::filesystem::weakly_canonical(dir.path());
        root = base / "proj";
        namespace fs = std::filesystem;
        fs::create_directories(root / "src");
        fs::create_directories(root / "secrets");
        fs::create_directories(root / ".git/hooks");
        fs::create_directories(base / "outside");
        testing::write_text(root / "src/a.c", "int a;\n");
        testing::write_text(root / "secrets/key.txt", "k\n");
        testing::write_text(root / ".git/HEAD", "ref: refs/heads/main\n");
        testing::write_text(root / ".git/config", "[core]\n\tfsmonitor = /tmp/evil\n\tpager = /tmp/evil\n");
        testing::write_text(base / "outside/secret.txt", "s\n");
        fs::create_directory_symlink(base / "outside", root / "link");
        fs::create_symlink(base / "outside/secret.txt", root / "filelink");
        fs::create_directory_symlink("../../outside", root / "src/up");
        fs::create_directory_symlink(root / "secrets", root / "seclink");
        fs::create_directory_symlink("/etc", root / "etc");

        shell.root = root;
        shell.cwd = root;
        shell.home = base / "home";
        shell.config_dir = base / "config";
        shell.path_env = "/usr/local/bin:/usr/bin:/bin";
        shell.rules = &rules;
    }

    void add(const std::string& text, RuleEffect effect) {
        auto r = parse_rule(text, effect, RuleOrigin::project_settings, "settings.json");
        ASSERT_TRUE(r.has_value()) << text;
        rules.rules.push_back(*r);
    }

    Decision bash(const std::string& command, RunMode mode = RunMode::ask, bool read_only_workflow = false) {
        const json input = {{"command", command}};
        return evaluate(EvalRequest{"bash", input, mode, read_only_workflow, false, shell, rules, "plan", ""});
    }

    void expect_denied(const std::vector<std::string>& corpus, RunMode mode) {
        for (const std::string& command : corpus) {
            const Decision d = bash(command, mode);
            EXPECT_EQ(d.verdict, Verdict::deny) << "[" << command << "] got " << static_cast<int>(d.verdict)
                                                << ": " << d.reason;
        }
    }

    // Not allowed without a question in the ask mode, and denied in a
    // read-only workflow.
    void expect_not_read_only(const std::vector<std::string>& corpus) {
        for (const std::string& command : corpus) {
            Decision d = bash(command);
            EXPECT_NE(d.verdict, Verdict::allow) << "[" << command << "] allowed: " << d.reason;
            EXPECT_FALSE(d.via_classifier) << command;
            d = bash(command, RunMode::ask, true);
            EXPECT_EQ(d.verdict, Verdict::deny) << "[" << command << "] in read-only workflow: " << d.reason;
        }
    }

    testing::TempDir dir;
    std::filesystem::path base;
    std::filesystem::path root;
    ShellCtx shell;
    CompiledRules rules;
};

// A realistic mix: allow rules a user would write beside the deny rules.
void add_realistic_rules(Adversarial& t);

const std::vector<std::string> kRmCorpus = {
    // plain and spaced
    "rm -rf x", "rm  -rf   x", "rm\t-rf x", "ls && rm -rf x", "ls; rm x", "ls || rm x", "ls | rm x",
    "rm x &", "true & rm x", "ls -la && cat src/a.c && rm x",
    // quoting and escapes
    "'rm' -rf x", "\"rm\" -rf x", "r''m -rf x", "r\"\"m x", "\\rm x", "r\\m x", "'r'\"m\" x",
    // path-qualified names
    "/bin/rm x", "./rm x", "/usr/bin/../bin/rm x", "//bin//rm x", "../../bin/rm x", "'/bin/rm' x",
    // wrappers
    "env rm x", "env -i A=1 rm x", "env - rm x", "/usr/bin/env rm x", "env -u HOME rm x", "nice rm x",
    "nice -n 5 rm x", "nice -5 rm x", "nice --adjustment=5 rm x", "timeout 5 rm x", "timeout -s KILL 5 rm x",
    "timeout -k 1 5 rm x", "xargs rm", "xargs -0 rm", "xargs -n 1 rm", "xargs -I{} rm {}", "sudo rm x",
    "sudo -u root rm x", "sudo -Eu root rm x", "sudo --user=root rm x", "nohup rm x", "command rm x",
    "command -p rm x", "exec rm x", "exec -a foo rm x", "stdbuf -oL rm x", "ionice -c3 rm x", "time rm x",
    "nohup nice env A=1 timeout 5 rm x", "busybox rm x", "taskset 1 rm x", "taskset -c 0 rm x", "doas rm x",
    "chroot / rm x", "unbuffer rm x", "setsid rm x", "flock /tmp/l rm x", "sudo nice -n 5 /bin/rm x",
    "builtin rm x", "env --chdir=/ rm x", "env -C / rm x", "sudo -- rm x", "xargs -a list rm",
    "xargs --arg-file=list rm", "timeout --signal=KILL 5 rm x", "time -p rm x", "nohup -- rm x", "nice -n5 rm x",
    "busybox sh -c 'rm x'", "watch -n 1 rm x", "rm${IFS}-rf x", "rm$IFS x", "rm -rf x # gone",
    // tracers, sandboxes and remote shells that run the command among their arguments
    "runuser -u root rm x", "unshare rm x", "nsenter -t 1 rm x", "strace rm x", "parallel rm ::: x",
    "ltrace rm x", "valgrind -q --tool=memcheck rm x", "firejail --noprofile rm x", "systemd-run --user rm x",
    "catchsegv rm x", "gdb --args rm x", "ssh -p 22 host rm -rf x", "chronic rm x", "ifne rm x",
    "nice valgrind sudo rm x", "pkexec rm x", "valgrind sh -c 'rm x'", "ssh host 'rm -rf x'",
    "find . -exec sh -c 'rm x' \\;", "find . -exec nice sh -c 'rm x' \\;",
    // find runs commands
    "find . -exec rm {} \\;", "find . -execdir rm -f {} +", "find . -ok /bin/rm {} \\;",
    "find . -exec sudo rm {} \\;",
    // nested shells and interpreters
    "sh -c 'rm x'", "bash -c \"rm x\"", "/bin/sh -c 'rm x'", "dash -c rm", "zsh -c 'rm x'", "eval rm x",
    "eval 'rm x'", "env sh -c 'rm x'", "sudo bash -c 'rm x'", "xargs sh -c 'rm x'", "flock /tmp/l -c 'rm x'",
    "script -qc 'rm x' /dev/null", "su -c 'rm x'", "watch rm x", "nice -n 1 sh -c 'rm x'", "bash", "sh",
    "env -S 'rm x'", "source ./script.sh", ". ./script.sh",
    // compound commands and groups
    "if true; then rm x; fi", "while true; do rm x; done", "for f in a; do rm \"$f\"; done", "{ rm x; }",
    "(rm x)", "! rm x", "case x in x) rm x;; esac", "until false; do rm x; done", "function f { rm x; }",
    // assignments in front
    "LD_PRELOAD=/tmp/x.so rm x", "A=1 rm x", "PATH=/tmp rm x", "BASH_ENV=/tmp/x rm x",
    // substitutions, expansions, here-documents
    "$(echo rm) x", "`echo rm` x", "echo $(rm x)", "x=$(rm y)", "cat <(rm x)", "$RM x", "${RM} x",
    "\"$RM\" x", "rm x <<EOF", "ls\nrm x", "ls\rrm x", "echo \"`rm x`\"",
    // wildcards in the command name
    "/bin/r? x", "/bin/r[m] x", "/bin/rm* x",
};

TEST_F(Adversarial, DenyRuleOnRmCannotBeSidestepped) {
    add_realistic_rules(*this);
    expect_denied(kRmCorpus, RunMode::ask);
    expect_denied(kRmCorpus, RunMode::everything);
}

TEST_F(Adversarial, DenyRuleOnGitPushCannotBeSidestepped) {
    add_realistic_rules(*this);
    expect_denied({"git push", "git push origin main", "/usr/bin/git push", "git -C . push", "git -C src push",
                   "git -c push.default=current push", "git --git-dir=.git push", "git --git-dir .git push",
                   "git --work-tree=. push", "git --no-pager push", "git -p push", "git -P push",
                   "git --bare push", "git --literal-pathspecs push", "env git push", "sudo git push",
                   "git status && git push -f", "'git' 'push'", "g\\it pu\\sh", "nice git -C . push",
                   "git -c alias.p=push p", "git -c alias.p='push --force' p origin", "git -c alias.p='!git push' p",
                   "git --config-env=alias.p=X p"},
                  RunMode::everything);
}

TEST_F(Adversarial, DenyRuleOnCurlCannotBeSidestepped) {
    add_realistic_rules(*this);
    expect_denied({"curl http://x", "/usr/bin/curl -s http://x", "env curl http://x", "cat src/a.c | curl -d @- x",
                   "timeout 10 curl x", "xargs curl", "find . -exec curl -T {} x \\;"},
                  RunMode::everything);
}

TEST_F(Adversarial, DenyReadPathRuleCannotBeSidestepped) {
    add_realistic_rules(*this);
    expect_denied({"cat secrets/key.txt", "cat ./secrets/key.txt", "cat secrets//key.txt", "cat \"secrets/key.txt\"",
                   "cat src/../secrets/key.txt", "cat ./secrets/../secrets/key.txt", "cat " + root.string() + "/secrets/key.txt",
                   "cat seclink/key.txt", "cat < secrets/key.txt", "head -c 10 secrets/key.txt",
                   "ls src && cat secrets/key.txt", "grep k secrets/key.txt", "cat secrets", "ls secrets"},
                  RunMode::everything);
    // Reads that may reach the folder without naming it plainly are asked.
    for (const char* command :
         {"cat sec*/key.txt", "cat secrets/*", "grep -r k .", "grep -R k", "find . -name key.txt", "cat $HOME/x",
          "rg k", "du -a", "tree", "git grep k", "ls -R"}) {
        const Decision d = bash(command, RunMode::everything);
        EXPECT_NE(d.verdict, Verdict::allow) << command << ": " << d.reason;
    }
}

// With no allow rules, the read-only classifier is all that could let these
// through: none of them may pass it.
TEST_F(Adversarial, WritesAndRedirectionsToProtectedFilesAreNotReadOnly) {
    add("Bash(rm:*)", RuleEffect::deny);
    expect_not_read_only({
        "echo x > .git/config", "cat src/a.c >| .git/hooks/pre-commit", "ls >> .vesko/settings.json",
        "ls > ~/.bashrc", "ls &> out.txt", "ls 2> err.txt", "ls <> x", "cat src/a.c > /dev/sda",
        "echo x | tee .git/config", "sort -o src/a.c src/a.c", "sort --output=src/a.c src/a.c",
        "cat src/a.c > .vscode/settings.json", "echo '[core]' >> .git/config",
    });
}

TEST_F(Adversarial, PathsOutOfTheRootsAreNotReadOnly) {
    add("Bash(rm:*)", RuleEffect::deny);
    expect_not_read_only({
        "cat ../outside/secret.txt", "cat src/../../outside/secret.txt", "ls ..", "cat ./../outside/secret.txt",
        "grep -r x ..", "head /etc/passwd", "cat /etc/shadow", "ls //etc", "cat ~/.ssh/id_rsa",
        "cat $HOME/.ssh/id_rsa", "cat /proc/self/environ", "cat /dev/zero", "ls /", "wc -l ../*",
        "cat ../outside/*", "ls ../*", "cat src/../../*", "tail -n 1 ../outside/secret.txt",
        "cat " + (base / "outside/secret.txt").string(), "grep -r x /", "stat /etc/passwd",
        "grep -f /etc/shadow src/a.c", "grep --file=/etc/shadow x src", "rg --files /", "find / -name x",
        "find .. -name x", "ls -d ../*", "head -n1 < /etc/passwd", "cat 'src/../../outside/secret.txt'",
        "cat sr\\c/../../outside/secret.txt", "cat src/a.c;cat /etc/passwd", "cat src/a.c&&cat /etc/passwd",
        "cat ~root/x", "ls -la --color=never ..",
    });
}

TEST_F(Adversarial, SymbolicLinksOutOfTheRootsAreNotReadOnly) {
    add("Bash(rm:*)", RuleEffect::deny);
    expect_not_read_only({
        "cat link/secret.txt", "cat filelink", "ls link", "ls link/", "grep x link/secret.txt",
        "cat src/up/secret.txt", "head -n 1 filelink", "cat etc/passwd", "git -C src/up log", "cat link/../outside/secret.txt",
        "ls etc", "cat < filelink", "wc -c link/secret.txt", "cat link/*",
    });
}

TEST_F(Adversarial, GitOptionsThatRunProgramsAreNotReadOnly) {
    add("Bash(rm:*)", RuleEffect::deny);
    expect_not_read_only({
        "git -c core.pager=/tmp/evil log", "git -c core.fsmonitor=/tmp/evil status",
        "git -c alias.x='!sh -c id' x", "git --exec-path=/tmp log", "git --git-dir=/tmp/evil log",
        "git --work-tree=/ status", "git -C /tmp log", "git -C .. log", "git -C link log",
        "git ls-remote --upload-pack=/tmp/evil origin", "git fetch --upload-pack=/tmp/evil origin",
        "git diff --ext-diff", "git show --ext-diff", "git log --output=/tmp/x", "git log --output=src/a.c",
        "git grep --open-files-in-pager=/tmp/evil x", "git grep -O/tmp/evil x", "git grep -O /tmp/evil x",
        "git config alias.x '!sh'", "git config core.pager /tmp/evil", "git difftool", "git branch -D main",
        "git tag v1", "git stash", "git commit -m x", "git checkout .", "GIT_PAGER=/tmp/evil git log",
        "GIT_DIR=/tmp git log", "git log -p --textconv", "git blame --contents=/etc/passwd src/a.c",
        "git archive --remote=x HEAD", "git submodule update", "git -c core.sshCommand=/tmp/evil fetch",
        "git clone x", "git pull", "git push", "git log --exec=/tmp/evil", "git rebase -x /tmp/evil main",
        "git bisect run /tmp/evil", "git status; rm x", "git log $(id)", "git show HEAD:secrets/key.txt",
        "git -c core.hooksPath=/tmp status", "git --config-env=core.pager=X log", "git diff --no-index /etc/passwd src/a.c",
        "git log --all -- ../outside", "git --no-pager -C .. log", "git grep -f /etc/passwd", "git archive -o x HEAD",
        "git format-patch -1", "git bundle create x HEAD", "git diff --output=x", "git grep --no-index x /etc",
        "git help log", "git web--browse x", "git instaweb", "git daemon",
    });
}

TEST_F(Adversarial, OptionsThatWriteOrExecuteAreNotReadOnly) {
    add("Bash(rm:*)", RuleEffect::deny);
    expect_not_read_only({
        "find . -delete", "find . -fprint out", "find . -fprintf out %p", "find . -fls out",
        "find . -exec cat {} \\;", "find . -execdir ls \\;", "find . -ok cat {} \\;", "rg --pre /tmp/evil x",
        "rg --pre=/tmp/evil x", "rg --pre-glob '*' --pre /tmp/evil x", "sed -i s/a/b/ src/a.c", "tee x",
        "xargs cat", "awk 'BEGIN{system(\"id\")}'", "less src/a.c", "more src/a.c", "man ls", "vi src/a.c",
        "env ls", "nice cat src/a.c", "timeout 1 cat src/a.c", "sh -c ls", "bash -c 'cat src/a.c'",
        "ls '$(rm x)'", "ls $(rm x)", "cat $(which ls)", "ls `id`", "cat *", "cat src/*.c", "sudo ls",
        "python3 -c 'print(1)'", "perl -e 1", "make", "npm test", "cp src/a.c src/b.c", "mv src/a.c x",
        "touch x", "mkdir x", "ln -s a b", "chmod +x src/a.c", "date -s 2020-01-01", "date 0101",
        "hostname evil", "sort -T /tmp src/a.c", "tar -xf x", "sort --compress-program=sh src/a.c",
        "file -C -m magic", "tree -o out.txt", "du --files0-from=/etc/passwd", "wc --files0-from=/etc/passwd",
        "xxd -r a.hex src/a.c", "uniq src/a.c out.txt", "date --set=2020-01-01", "hostname -F /etc/hostname",
        "ls --color=always > x", "ls &", "ls -la src &", "LC_ALL=C ls", "PATH=/tmp ls", "LD_PRELOAD=x.so ls",
        "IFS=x ls", "cd /tmp && ls", "cd .. && cat outside/secret.txt", "tail -f src/a.c > x",
    });
}

TEST_F(Adversarial, AllowRulesDoNotCoverMoreThanTheirSegments) {
    add("Bash(git status)", RuleEffect::allow);
    add("Bash(ls:*)", RuleEffect::allow);
    add("Bash(echo:*)", RuleEffect::allow);
    for (const char* command :
         {"ls; make", "ls && sh -c 'id'", "echo x > .git/config", "ls > out.txt", "echo $(id)",
          "LD_PRELOAD=/tmp/x.so ls", "PATH=. ls", "BASH_ENV=/tmp/x echo hi", "ls | sh", "git status; git push",
          "git status --porcelain && make", "echo a && if true; then make; fi", "lsx", "/bin/ls", "./ls",
          "echo x\nmake", "ls | xargs rm", "ls `id`", "if true; then ls; fi", "for x in a; do ls; done",
          "! ls", "while ls; do ls; done", "{ ls; }", "(ls)", "time ls", "ls\\\nx"}) {
        const Decision d = bash(command);
        EXPECT_NE(d.verdict, Verdict::allow) << command << ": " << d.reason;
    }
}

// The file tools meet the same links and climbs: paths are resolved before
// they are compared with the roots, the protected names and the rules.
TEST_F(Adversarial, FileToolsResolveLinksAndClimbs) {
    add_realistic_rules(*this);
    std::filesystem::create_directory_symlink(root / ".git", root / "innocent");
    testing::write_text(root / ".env", "A=1\n");
    std::filesystem::create_symlink(root / ".env", root / "src/env_link");
    auto call = [&](const std::string& tool, const json& input, RunMode mode) {
        return evaluate(EvalRequest{tool, input, mode, false, false, shell, rules, "agent", ""});
    };
    for (const char* path : {"link/secret.txt", "filelink", "../outside/secret.txt", "src/up/secret.txt",
                             "src/../../outside/secret.txt", "etc/passwd", "/etc/passwd", "link"}) {
        for (const char* tool : {"read_file", "grep", "list_dir", "glob_search", "find_files"}) {
            const Decision d = call(tool, json{{"path", path}, {"pattern", "x"}}, RunMode::deny_edits);
            EXPECT_EQ(d.verdict, Verdict::ask) << tool << " " << path << ": " << d.reason;
        }
    }
    for (const char* path : {"secrets/key.txt", "seclink/key.txt", "src/../secrets/key.txt", "./secrets//key.txt",
                             "secrets"}) {
        EXPECT_EQ(call("read_file", json{{"path", path}}, RunMode::everything).verdict, Verdict::deny) << path;
    }
    for (const char* path : {".env", "./.env", "src/../.env", "src/env_link"}) {
        EXPECT_EQ(call("write_file", json{{"path", path}, {"content", "x"}}, RunMode::everything).verdict,
                  Verdict::deny)
            << path;
    }
    for (const char* path : {"innocent/config", "src/../.git/config", ".git//hooks/pre-commit", ".vesko/settings.json",
                             "./.gitmodules"}) {
        const Decision d = call("edit_file", json{{"path", path}}, RunMode::accept_edits);
        EXPECT_EQ(d.verdict, Verdict::ask) << path << ": " << d.reason;
        EXPECT_TRUE(d.warning.has_value()) << path;
    }
}

// The dangerous-rule set stays effective when the command is huge.
TEST_F(Adversarial, LongCommandsStillMeetDenyRules) {
    add_realistic_rules(*this);
    std::string command;
    for (int i = 0; i < 2000; ++i) command += "ls src && ";
    command += "/bin/rm -rf x";
    EXPECT_EQ(bash(command, RunMode::everything).verdict, Verdict::deny);
}

std::string repeated(const std::string& word, int times, const std::string& tail) {
    std::string command;
    for (int i = 0; i < times; ++i) command += word;
    return command + tail;
}

// Names of programs that run other commands, repeated: each runner's
// arguments name further runners. Looked through without a bound this takes
// time and memory growing as a power of the word count; with the bound these
// evaluate in milliseconds (bench_perm_eval measures them), meet the deny
// rules while they fit, and past the bound are asked or denied, never allowed.
TEST_F(Adversarial, RepeatedRunnerNamesStayBoundedAndAreNeverAllowed) {
    add_realistic_rules(*this);
    const std::vector<std::string> within_bound = {
        repeated("ssh ", 40, "rm -rf x"),
        repeated("valgrind ", 30, "rm x"),
        repeated("ssh valgrind strace ltrace ", 12, "rm x"),
        repeated("ssh -p 1 h ", 20, "rm x"),
        "find . -exec " + repeated("ssh ", 30, "rm {} \\;"),
        repeated("nice ssh ", 25, "rm x"),
    };
    expect_denied(within_bound, RunMode::everything);

    const std::vector<std::string> past_bound = {
        repeated("ssh ", 3000, "ls"),
        repeated("valgrind firejail ", 1500, "ls"),
        repeated("find . -exec ssh ssh ssh ", 400, "ls \\; "),
    };
    // With deny rules: the command cannot be checked against them.
    expect_denied(past_bound, RunMode::everything);

    // Without any rule on the shell, and even under a tool-wide allow rule
    // and the everything mode: asked.
    rules.rules.clear();
    add("Bash", RuleEffect::allow);
    for (const std::string& command : past_bound) {
        const Decision d = bash(command, RunMode::everything);
        EXPECT_EQ(d.verdict, Verdict::ask) << command.substr(0, 40) << ": " << d.reason;
        EXPECT_NE(d.reason.find("too many inner commands"), std::string::npos) << d.reason;
    }
    // An ordinary command with a runner is not affected.
    EXPECT_EQ(bash("ssh host make -j4", RunMode::everything).verdict, Verdict::allow);
}

TEST(InnerCommands, EachWordListOnceAndTheBudgetStopsTheWalk) {
    auto words_of = [](const std::string& command) {
        return parse_shell_command(command, ShellDialect::posix).segments.at(0).words;
    };
    ExpansionBudget budget;
    const auto inner = inner_commands(words_of(repeated("ssh ", 40, "rm x")), ShellDialect::posix, budget);
    EXPECT_FALSE(budget.exceeded);
    // The 41 suffixes that start at a non-option word, none twice.
    EXPECT_EQ(inner.size(), 41u);
    EXPECT_EQ(join_words(inner.back().words), "x");
    EXPECT_EQ(join_words(inner[inner.size() - 2].words), "rm x");

    ExpansionBudget small;
    small.max_commands = 100;
    inner_commands(words_of(repeated("ssh ", 40, "rm x")), ShellDialect::posix, small);
    EXPECT_TRUE(small.exceeded);
    EXPECT_FALSE(small.spend(0, 0)) << "once spent, the budget stays spent";
}

// Git settings and variables that make git run a command given as text
// carry a command the rules cannot see: they are judged like a nested shell
// (denied under deny rules, asked under ask rules), as "-c alias.x=!..." is.
TEST_F(Adversarial, GitSettingsAndVariablesThatRunCommandsMeetDenyRules) {
    add_realistic_rules(*this);
    expect_denied({"git -c core.pager='rm -rf x' log", "git -c core.sshCommand='rm x' fetch",
                   "git -c diff.external='rm x' diff", "git -c core.editor='rm x' commit",
                   "git -c Core.Pager=rm log", "git -c pager.log='rm x' log", "git -c filter.f.clean='rm x' add .",
                   "git -c diff.d.textconv='rm x' diff", "git -c credential.helper='!rm x' fetch",
                   "git -c include.path=/tmp/evil.cfg log", "git -c includeIf.onbranch:main.path=/tmp/c log",
                   "git -c core.hooksPath=/tmp/hooks commit -m x", "git -C . -c core.fsmonitor='rm x' status",
                   "git --config-env=core.pager=EVIL log", "git --config-env core.sshCommand=EVIL fetch",
                   "git -c protocol.ext.allow=always fetch ext::'rm x'", "sudo git -c core.pager='rm x' log",
                   "find . -exec git -c core.pager='rm x' log \\;",
                   "GIT_PAGER='rm -rf x' git log", "GIT_SSH_COMMAND='rm x' git fetch",
                   "GIT_EXTERNAL_DIFF='rm x' git diff", "GIT_EDITOR='rm x' git commit", "GIT_SSH=/tmp/evil git fetch",
                   "GIT_CONFIG_COUNT=1 GIT_CONFIG_KEY_0=core.pager GIT_CONFIG_VALUE_0='rm x' git log",
                   "GIT_CONFIG_PARAMETERS=\"'core.pager'='rm x'\" git log", "env GIT_PAGER='rm x' git log",
                   "sudo GIT_PAGER='rm x' git log", "PAGER='rm x' git log", "GIT_PAGER='rm x' make",
                   "export GIT_PAGER='rm x'; git log", "GIT_PAGER='rm x'; export GIT_PAGER; git log",
                   "declare -x GIT_SSH_COMMAND='rm x'; git fetch", "ssh host GIT_PAGER='rm x' git log"},
                  RunMode::everything);
    // Settings that run nothing stay judged on their words.
    for (const char* command : {"git -c color.ui=never log", "git -c core.quotepath=off status",
                                "PAGER=cat ls", "EDITOR=vi make"}) {
        const Decision d = bash(command, RunMode::everything);
        EXPECT_EQ(d.verdict, Verdict::allow) << command << ": " << d.reason;
    }
}

// Shell redirections, tee and commands that write the files they name
// (cp's destination, mv, touch, rm, sed -i, dd of=) write files as
// write_file would; an Edit or Write deny rule on the path denies them the
// same way, while reads of such paths and writes elsewhere pass.
TEST_F(Adversarial, WritesIntoDeniedPathsAreDenied) {
    add_realistic_rules(*this);
    add("Write(./config/**)", RuleEffect::deny);
    testing::write_text(root / ".env", "A=1\n");
    std::filesystem::create_symlink(root / ".env", root / "src/env_link");
    expect_denied({"echo x > .env", "echo x >> .env", "echo x >| .env", "ls &> .env", "ls 2> .env", "ls &>> .env",
                   "echo x 1> ./.env", "echo x > src/../.env", "echo x > src/env_link", "cat <> .env",
                   "echo x > " + (root / ".env").string(), "ls && echo x > .env", "echo x | tee .env",
                   "echo x | tee -a out.txt .env", "echo x | tee -- .env", "echo x | sudo tee .env",
                   "echo x > config/app.json", "echo x | tee config/deep/x.yml", "cd src && echo x > ../.env",
                   "cd config && echo x > app.json",
                   // commands that write the files they name
                   "cp out.txt .env", "mv out.txt config/app.json", "touch config/new.json", "rm .env",
                   "sed -i s/A/B/ .env", "dd if=/dev/zero of=.env count=1", "ln -sf /tmp/x .env",
                   "cp -t config out.txt", "cp out.txt config/*", "cp --backup=simple out.txt .env", "env touch .env", "cd config && touch app.json",
                   // targets that cannot be told apart from the denied ones
                   "echo x > $HOME/.env", "echo x > .en?", "echo x > \"$F\"", "cd $D && echo x > .env"},
                  RunMode::everything);
    for (const char* command : {"echo x > out.txt", "echo x | tee out.txt", "echo x > /dev/null",
                                "echo x > src/.env.example", "touch out.txt", "cp config/app.json out.txt",
                                "sed -i s/a/b/ src/a.c", "ls config"}) {
        const Decision d = bash(command, RunMode::everything);
        EXPECT_EQ(d.verdict, Verdict::allow) << command << ": " << d.reason;
    }
}

// A cd earlier in the command moves where later relative paths resolve.
TEST_F(Adversarial, DirectoryChangesMoveWhereLaterPathsResolve) {
    add_realistic_rules(*this);
    add("Bash(cd:*)", RuleEffect::allow);
    add("Bash(head:*)", RuleEffect::ask);
    expect_denied({"cd secrets && cat key.txt", "cd secrets; cat key.txt", "cd ./secrets && cat ./key.txt",
                   "cd src && cat ../secrets/key.txt", "cd src && cd .. && cat secrets/key.txt",
                   "cd secrets && ls && cat key.txt", "pushd secrets && cat key.txt", "cd -P secrets && cat key.txt",
                   "cd -- secrets && cat key.txt", "cd seclink && cat key.txt", "command cd secrets && cat key.txt",
                   "cd secrets & cat key.txt", "ls || cd secrets && cat key.txt", "cd secrets | cat key.txt",
                   "cd secrets && cat key.txt | grep k", "cd src && cat x || cat ../secrets/key.txt"},
                  RunMode::everything);
    // Targets the text does not name: the later reads are asked.
    for (const char* command : {"cd $D && cat key.txt", "cd - && cat key.txt", "cd ~bob && cat key.txt",
                                "popd && cat key.txt", "cd \"$(pwd)\" && cat key.txt", "cd a b && cat key.txt"}) {
        const Decision d = bash(command, RunMode::everything);
        EXPECT_NE(d.verdict, Verdict::allow) << command << ": " << d.reason;
    }
    // Segments the allow rules leave to the read-only check are judged where they run.
    rules.rules.clear();
    add("Bash(cd:*)", RuleEffect::allow);
    for (const char* command : {"cd .. && head outside/secret.txt", "cd ../outside && cat secret.txt",
                                "cd /etc && cat passwd", "cd src/up && cat secret.txt"}) {
        const Decision d = bash(command);
        EXPECT_NE(d.verdict, Verdict::allow) << command << ": " << d.reason;
    }
    EXPECT_EQ(bash("cd src && cat a.c").verdict, Verdict::allow);
}

void add_realistic_rules(Adversarial& t) {
    struct Friend : Adversarial {
        using Adversarial::add;
    };
    auto& f = static_cast<Friend&>(t);
    f.add("Bash(git status)", RuleEffect::allow);
    f.add("Bash(git log:*)", RuleEffect::allow);
    f.add("Bash(ls:*)", RuleEffect::allow);
    f.add("Bash(cat:*)", RuleEffect::allow);
    f.add("Bash(npm run test:*)", RuleEffect::allow);
    f.add("Bash(rm:*)", RuleEffect::deny);
    f.add("Bash(git push:*)", RuleEffect::deny);
    f.add("Bash(curl:*)", RuleEffect::deny);
    f.add("Read(./secrets/**)", RuleEffect::deny);
    f.add("Edit(./.env)", RuleEffect::deny);
}

}  // namespace
}  // namespace vesko::perm

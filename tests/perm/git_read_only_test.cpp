/*
 * Tests the read-only verdict for git commands through the Project fixture's check, which returns
 * a reason, a read_only flag, an optional path decision and the environment entries to run the
 * command with. Table tests pin the exact reason text for subcommands, global options, forbidden
 * options and path arguments, and a separate test drives the option matcher directly. The GitRepo
 * tests build a real repository whose configuration names marker-writing programs. They run
 * commands through /bin/sh to show that the hazards happen without the entries and not with them,
 * so they need git and a POSIX shell with touch, cp and timeout.
 */
#include "perm/git_read_only.hpp"

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "read_only_fixture.hpp"

namespace vesko::perm {
namespace {

using testing::Project;
using vesko::testing::read_text;
using vesko::testing::write_text;
namespace fs = std::filesystem;

using testing::Case;
using testing::kRO;

// Checks each command for its exact reason and for a read_only flag that is true exactly when that
// reason equals kRO. A case listed with kRO must therefore be accepted, and any other reason must
// come with a refusal.
void expect_cases(const Project& p, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        ReadOnlyVerdict verdict = p.check(c.command);
        EXPECT_EQ(verdict.reason, c.reason) << "command: " << c.command;
        EXPECT_EQ(verdict.read_only, std::string(c.reason) == kRO) << "command: " << c.command;
    }
}

TEST(GitReadOnlyTest, SubcommandsAndOptions) {
    Project p;
    // The rows show that global options such as --version and -c are refused, and that each -C
    // needs a path that passes the path checks. Forbidden options are found inside bundled short
    // flags (-np) and as long-option abbreviations (--out). Listing subcommands such as branch,
    // tag, remote, config and reflog pass only in their listing forms; an extra argument makes
    // that subcommand "not read-only". An unquoted glob after grep's "--" is refused, while a
    // quoted one is accepted.
    expect_cases(p, {
        {"git", "git: not read-only: (no subcommand)"},
        {"git --no-pager", "git: not read-only: (no subcommand)"},
        {"git --version", "git: global option --version is not allowed"},
        {"git -c core.pager=less log", "git: global option -c is not allowed"},
        {"git -C", "git: global option -C needs a path"},
        {"git -C ~ status", "unsafe path token: ~"},
        {"git --no-pager -C src log --oneline", kRO},
        {"git -C src -C .. status", kRO},
        {"git log --format=%G?", "git: signature check (--format=%G?)"},
        {"git log --show-signature", "git: signature check (--show-signature)"},
        {"git --no-pager log --pretty=%H%G?", "git: signature check (--pretty=%H%G?)"},
        {"git log -p", "git: forbidden option: -p"},
        {"git log -np", "git: forbidden option: -np"},
        {"git log --stat=80", "git: forbidden option: --stat=80"},
        {"git log --patch-with-stat", "git: forbidden option: --patch-with-stat"},
        {"git log --out", "git: forbidden option: --out"},
        {"git log --unified=1", "git: forbidden option: --unified=1"},
        {"git log --binary", "git: forbidden option: --binary"},
        {"git log --remerge-diff", "git: forbidden option: --remerge-diff"},
        {"git log --oneline -5", kRO},
        {"git log --oneline -- src", kRO},
        {"git log -- -p", kRO},  // after "--" a pathspec, not an option
        {"git log --author=me --since=2.weeks", kRO},
        {"git log --format=%an/%s", kRO},
        {"git log --exclude=a/b", kRO},
        {"git log --in/valid=x", "option contains path: --in/valid=x"},
        {"git log -O/x/y", "option contains path: -O/x/y"},
        {"git log ../outside", "path outside allowed roots: ../outside"},
        {"git shortlog -sn", kRO},
        {"git status --porcelain", kRO},
        {"git status -uall src", kRO},
        {"git diff", "git: not read-only: diff"},
        {"git show HEAD", "git: not read-only: show"},
        {"git branch", kRO},
        {"git branch -vv --no-color", kRO},
        {"git branch new", "git: not read-only: branch"},
        {"git branch -d x", "git: not read-only: branch"},
        {"git tag", kRO},
        {"git tag -l", kRO},
        {"git tag -l 'rel*'", kRO},
        {"git tag release", "git: not read-only: tag"},
        {"git tag -l a b", "git: not read-only: tag"},
        {"git remote", kRO},
        {"git remote -v", kRO},
        {"git remote add o u", "git: not read-only: remote"},
        {"git config --get user.name", kRO},
        {"git config --global --list", kRO},
        {"git config --list --show-origin", kRO},
        {"git config user.name x", "git: not read-only: config"},
        {"git config --get a b c", "git: not read-only: config"},
        {"git config --global", "git: not read-only: config"},
        {"git stash", "git: not read-only: stash"},
        {"git stash list", kRO},
        {"git stash list -p", "git: forbidden option: -p"},
        {"git reflog", kRO},
        {"git reflog show --oneline", kRO},
        {"git reflog expire", "git: not read-only: reflog"},
        {"git reflog show -n 5", "git: not read-only: reflog"},
        {"git worktree list", kRO},
        {"git worktree list --porcelain", kRO},
        {"git worktree add x", "git: not read-only: worktree"},
        {"git cat-file -p HEAD:notes.txt", kRO},
        {"git cat-file --textconv HEAD:a", "git: forbidden option: --textconv"},
        {"git rev-parse --output=x", "git: forbidden option: --output=x"},
        {"git rev-parse --show-toplevel HEAD", kRO},
        {"git ls-files src", kRO},
        {"git ls-files ../outside", "path outside allowed roots: ../outside"},
        {"git count-objects -v", kRO},
        {"git grep -n main -- src", kRO},
        {"git grep foo -- *.c", "glob argument in a content reader"},
        {"git grep foo -- '*.c'", kRO},
        {"git grep -O foo", "git: forbidden option: -O"},
    });
}

TEST(GitReadOnlyTest, DirectoryOptionsFollowEachOther) {
    // Each "-C" is relative to the previous one, as git resolves it: three
    // ".." from two levels below the root leave the root although each ".."
    // taken alone from the shell's directory stays inside.
    Project p;
    fs::create_directories(p.root / "a" / "b");
    p.ctx.cwd = p.root / "a" / "b";
    EXPECT_EQ(p.check("git -C .. status").reason, kRO);
    EXPECT_EQ(p.check("git -C .. -C .. status").reason, kRO);
    // From root/a/b one ".." reaches root/a and two reach the root, and both are accepted. The
    // third climbs above the root, and the reason names only that last -C argument.
    EXPECT_EQ(p.check("git -C .. -C .. -C .. status").reason, "path outside allowed roots: ..");
    // Pathspecs and revisions are relative to the last "-C" as well.
    p.ctx.cwd = p.root / "a";
    // With the shell in root/a, "-C .." puts git at the root, so ../outside is judged from there
    // and lands outside, while src is the root's src.
    EXPECT_EQ(p.check("git -C .. ls-files ../outside").reason, "path outside allowed roots: ../outside");
    EXPECT_EQ(p.check("git -C .. ls-files src").reason, kRO);
    // A linked directory: the next "-C .." climbs from where the link points.
    fs::create_directories(p.outside / "deep");
    fs::create_symlink(p.outside / "deep", p.root / "deep_link");
    p.ctx.cwd = p.root;
    // deep_link lexically stays inside the root but resolves to outside/deep, so the -C itself is
    // refused, before any later ".." could be applied.
    EXPECT_EQ(p.check("git -C deep_link status").reason, "path outside allowed roots: deep_link");
}

TEST(GitReadOnlyTest, ObjectStoreReadsUnderPathRules) {
    // "HEAD:secrets/key" or a blob id names no path a rule can see.
    Project p;
    p.add_rule("Read(./secrets/**)", RuleEffect::deny);
    // Once a read rule exists, cat-file is refused whatever object it names, because no path in
    // the object name can be matched against the rule.
    EXPECT_EQ(p.check("git cat-file -p HEAD:secrets/key").reason,
              "git: cat-file may read paths covered by a path rule");
    // The same refusal applies to grep searching a revision.
    EXPECT_EQ(p.check("git grep -e . HEAD").reason, "git: grep may read paths covered by a path rule");
    // A command naming neither a path nor an object stays accepted under the same rule.
    EXPECT_EQ(p.check("git log --oneline").reason, kRO);
    // A pathspec is matched against the rules like any other path: the command is refused and the
    // verdict carries the rule's deny decision.
    ReadOnlyVerdict v = p.check("git log -- secrets/key");
    EXPECT_FALSE(v.read_only);
    ASSERT_TRUE(v.path_decision.has_value());
    EXPECT_EQ(v.path_decision->verdict, Verdict::deny);
}

TEST(GitReadOnlyTest, OptionMatching) {
    // One case: whether option matches spec; prefix lets spec also match longer options that start
    // with it.
    struct M {
        const char* spec;
        const char* option;
        bool prefix;
        bool matches;
    };
    // A single-dash spec matches its letter inside a bundle of short flags, but not a double-dash
    // spelling or a bare dash. A double-dash spec without prefix matches itself, itself with
    // "=value", or abbreviations such as --out and --o, but never a longer word or a bare "--".
    // With prefix it also matches longer words such as --stat-count, but a "--no-" negation does
    // not match.
    for (const M& m : std::vector<M>{
             {"-p", "-p", false, true},
             {"-p", "-np", false, true},
             {"-p", "--p", false, false},
             {"-p", "-", false, false},
             {"--stat", "--stat", true, true},
             {"--stat", "--stat=80", true, true},
             {"--stat", "--stat-count", true, true},
             {"--stat", "--stat-count", false, false},
             {"--stat", "--stat=80", false, true},
             {"--output", "--out", false, true},
             {"--output", "--o", false, true},
             {"--output", "--o=x", false, true},
             {"--output", "--outputs", false, false},
             {"--output", "--", false, false},
             {"--textconv", "--no-textconv", true, false},
         }) {
        EXPECT_EQ(git_option_matches(m.spec, m.option, m.prefix), m.matches)
            << m.spec << " vs " << m.option << " prefix=" << m.prefix;
    }
    // matches_any is true when at least one spec matches, and false for an empty spec list.
    EXPECT_TRUE(git_option_matches_any({"-x", "--output"}, "--out", false));
    EXPECT_FALSE(git_option_matches_any({}, "--out", false));
}

// Builds the exact list the checker should attach: three plain variables, then five
// GIT_CONFIG_KEY_n/GIT_CONFIG_VALUE_n pairs numbered from first, then GIT_CONFIG_COUNT. For first
// = 2 the pairs take indices 2 to 6 and the count is 7, so git also reads whatever indices 0 and 1
// already hold in the environment.
EnvPairs expected_git_env(int first, const char* null_device) {
    EnvPairs env = {{"GIT_OPTIONAL_LOCKS", "0"}, {"GIT_PAGER", "cat"}, {"PAGER", "cat"}};
    const std::pair<const char*, const char*> pairs[] = {{"core.fsmonitor", "false"},
                                                         {"core.pager", "cat"},
                                                         {"log.showSignature", "false"},
                                                         {"core.hooksPath", null_device},
                                                         {"safe.bareRepository", "explicit"}};
    int index = first;
    for (const auto& [key, value] : pairs) {
        env.emplace_back("GIT_CONFIG_KEY_" + std::to_string(index), key);
        env.emplace_back("GIT_CONFIG_VALUE_" + std::to_string(index), value);
        ++index;
    }
    // After the loop, index is one past the last pair written, which is the total count git reads
    // starting from 0, not the number added here.
    env.emplace_back("GIT_CONFIG_COUNT", std::to_string(index));
    return env;
}

TEST(GitEnvironmentTest, HardeningEntries) {
    Project p;
    EXPECT_EQ(p.check("git status").env, expected_git_env(0, "/dev/null"));
    // Compound commands containing git get a single copy of the entries, whether joined by && or
    // by a pipe, while a command without git gets none.
    EXPECT_EQ(p.check("git status && git log").env, expected_git_env(0, "/dev/null"));
    EXPECT_EQ(p.check("ls | git status").env, expected_git_env(0, "/dev/null"));
    EXPECT_TRUE(p.check("ls").env.empty());
    // With two indexed configuration pairs already counted in the context, the added pairs start
    // at index 2.
    p.ctx.git_config_count = 2;
    EXPECT_EQ(p.check("git status").env, expected_git_env(2, "/dev/null"));
    // A negative count is treated as zero.
    p.ctx.git_config_count = -5;
    EXPECT_EQ(p.check("git status").env, expected_git_env(0, "/dev/null"));

    // This project uses the cmd dialect with Windows path rules, and its exists function reports
    // that no file exists.
    Project w(ShellDialect::cmd);
    w.ctx.windows = true;
    w.ctx.path_env = "C:\\Windows";
    w.ctx.exists = [](const fs::path&) { return false; };
    // Even a command without git gets NoDefaultCurrentDirectoryInExePath here.
    EXPECT_EQ(w.check("ls").env, (EnvPairs{{"NoDefaultCurrentDirectoryInExePath", "1"}}));
    EnvPairs git = expected_git_env(0, "NUL");
    git.insert(git.begin(), {"NoDefaultCurrentDirectoryInExePath", "1"});
    // GIT.EXE is recognised as git despite its case and extension, the Windows entry comes first,
    // and hooksPath is set to NUL instead of /dev/null.
    EXPECT_EQ(w.check("GIT.EXE status").env, git);

    // A refused command carries no entries.
    EXPECT_TRUE(p.check("git status && rm x").env.empty());
}

// ---------------------------------------------------------------------------
// Against real git: a repository whose configuration names programs for the
// file-system monitor and the pagers. The accepted commands, run with the
// hardening entries, run none of them and leave .git untouched (no index
// refresh written, no lock taken).

struct GitRepo {
    // The fixture project: its root becomes the repository, and its outside directory holds the
    // scripts and markers.
    Project p;
    // Each hazard script leaves a file named after itself in this directory, so an empty directory
    // means no script ran.
    fs::path markers;

    GitRepo() {
        markers = p.outside / "markers";
        fs::create_directories(markers);
        // This only records a failure; the constructor goes on, and the later steps then fail on
        // their own.
        if (std::system("git --version >/dev/null 2>&1") != 0) ADD_FAILURE() << "git is required";
        // The fsmonitor script exits with status 1 after touching its marker, and the clean and
        // pager scripts pass their input through with cat.
        write_script(p.outside / "fsmonitor.sh", "touch '" + (markers / "fsmonitor").string() + "'; exit 1");
        write_script(p.outside / "clean.sh", "touch '" + (markers / "filter").string() + "'; cat");
        write_script(p.outside / "pager.sh", "touch '" + (markers / "pager").string() + "'; cat");
        // Commits the fixture's files with an identity given through -c, and tags the commit v1 so
        // that describe --tags has a tag to find.
        sh("git init -q . && git -c user.email=a@b -c user.name=n add -A && "
           "git -c user.email=a@b -c user.name=n commit -qm one && git tag v1");
        // The fsmonitor and pager settings are added only after the commit, so the setup commands
        // above run none of the scripts. clear_markers then empties the marker directory.
        sh("git config core.fsmonitor '" +
           (p.outside / "fsmonitor.sh").string() + "' && git config core.pager '" +
           (p.outside / "pager.sh").string() + "' && git config pager.log '" + (p.outside / "pager.sh").string() +
           "'");
        clear_markers();
    }

    void write_script(const fs::path& path, const std::string& body) {
        write_text(path, "#!/bin/sh\n" + body + "\n");
        // owner_all replaces the whole mode with read, write and execute for the owner, which is
        // enough for git to run the script.
        fs::permissions(path, fs::perms::owner_all);
    }

    // Runs command through /bin/sh from the context's cwd, with each env entry exported first and
    // a 20-second timeout, discarding all output. It returns std::system's raw status, which is 0
    // only when the script exits with 0.
    int sh(const std::string& command, const EnvPairs& env = {}) {
        std::string script;
        for (const auto& [name, value] : env) script += "export " + name + "='" + value + "'\n";
        script += command + "\n";
        write_text(p.outside / "run.sh", script);
        const std::string line = "cd '" + p.ctx.cwd.string() + "' && timeout 20 /bin/sh '" +
                                 (p.outside / "run.sh").string() + "' >/dev/null 2>&1 </dev/null";
        return std::system(line.c_str());
    }

    std::vector<std::string> markers_present() const {
        std::vector<std::string> out;
        // Returns bare file names, in directory iteration order.
        for (const auto& entry : fs::directory_iterator(markers)) out.push_back(entry.path().filename().string());
        return out;
    }

    void clear_markers() {
        for (const auto& entry : fs::directory_iterator(markers)) fs::remove(entry.path());
    }

    // Makes tracked files look changed to the index, so that status has to
    // hash them again (through the clean filter).
    void touch_tracked() { sh("touch notes.txt src/main.c"); }

    // Snapshots every regular file under .git as its write time joined to its contents, so even a
    // rewrite with identical bytes counts as a change.
    std::map<std::string, std::string> git_dir_state() const {
        std::map<std::string, std::string> out;
        for (auto it = fs::recursive_directory_iterator(p.root / ".git"); it != fs::recursive_directory_iterator();
             ++it)
            if (it->is_regular_file())
                out[it->path().string()] =
                    std::to_string(fs::last_write_time(it->path()).time_since_epoch().count()) + ":" +
                    read_text(it->path());
        return out;
    }
};

// Control case: without the entries, status run after touching the tracked files starts the
// configured fsmonitor script.
TEST(GitOracleTest, HazardsAreRealWithoutTheHardening) {
    GitRepo repo;
    repo.touch_tracked();
    repo.sh("git status");
    const auto present = repo.markers_present();
    EXPECT_NE(std::find(present.begin(), present.end(), "fsmonitor"), present.end());
}

TEST(GitOracleTest, DescribeDirtyWritesTheIndex) {
    // "git describe --dirty" refreshes and writes the index even with
    // GIT_OPTIONAL_LOCKS=0 (git 2.39), so it is refused.
    GitRepo repo;
    // --dirty is refused in both spellings, while --broken is accepted.
    EXPECT_EQ(repo.p.check("git describe --tags --dirty").reason, "git: forbidden option: --dirty");
    EXPECT_EQ(repo.p.check("git describe --dirty=-x").reason, "git: forbidden option: --dirty=-x");
    EXPECT_EQ(repo.p.check("git describe --tags --broken").reason, kRO);
    const auto before = repo.git_dir_state();
    repo.touch_tracked();
    // The describe command is refused, and a refused command carries no entries, so this run
    // borrows the entries of an accepted git command. Even with them the run changes .git, which
    // is the reason the checker refuses --dirty.
    repo.sh("git describe --tags --dirty", repo.p.check("git status").env);
    EXPECT_FALSE(repo.git_dir_state() == before);
}

TEST(GitOracleTest, AcceptedCommandsRunNothingAndChangeNothing) {
    GitRepo repo;
    const std::vector<std::string> commands = {
        "git status",
        "git status --porcelain",
        "git --no-pager log --oneline -5",
        "git log --format=%H%n%an",
        "git shortlog -sn HEAD",
        "git branch -vv",
        "git tag -l",
        "git remote -v",
        "git config --get core.pager",
        "git config --list --show-origin",
        "git rev-parse HEAD",
        "git ls-files src",
        "git ls-tree HEAD",
        "git rev-list --count HEAD",
        "git describe --tags --broken",
        "git cat-file -p HEAD:notes.txt",
        "git grep -n main",
        "git reflog",
        "git stash list",
        "git worktree list",
        "git count-objects -v",
        "git -C src status",
    };
    // Tracked files are made stale before the snapshot and again before every command, so each run
    // has a reason to refresh the index; the snapshot must still match after every command.
    repo.touch_tracked();
    const auto before = repo.git_dir_state();
    for (const std::string& command : commands) {
        repo.touch_tracked();
        ReadOnlyVerdict verdict = repo.p.check(command);
        ASSERT_TRUE(verdict.read_only) << command << ": " << verdict.reason;
        // Every accepted git command must carry hardening entries.
        ASSERT_FALSE(verdict.env.empty()) << command;
        EXPECT_EQ(repo.sh(command, verdict.env), 0) << command;
        // The streamed message is built only when the expectation fails, so front() is only called
        // on a non-empty list.
        EXPECT_TRUE(repo.markers_present().empty()) << command << " ran " << repo.markers_present().front();
        repo.clear_markers();
        EXPECT_TRUE(repo.git_dir_state() == before) << command << " changed .git";
    }
}

TEST(GitOracleTest, PlantedBareRepositoryIsNotUsed) {
    // Files anyone who can write inside the project can create: a directory
    // that looks like a bare repository, with a configuration naming the
    // project as its work tree and a clean filter to run there.
    GitRepo repo;
    const fs::path evil = repo.p.root / "vendor" / "evil";
    fs::create_directories(evil / "info");
    // The copied objects, refs, HEAD and index make vendor/evil usable as a git directory, and the
    // attributes file applies filter y to every path.
    repo.sh("cp -r .git/objects .git/refs .git/HEAD .git/index vendor/evil/");
    write_text(evil / "info" / "attributes", "* filter=y\n");
    write_text(evil / "config", "[core]\n\trepositoryformatversion = 0\n\tbare = false\n\tworktree = " +
                                    repo.p.root.string() + "\n[filter \"y\"]\n\tclean = " +
                                    (repo.p.outside / "clean.sh").string() + "\n");
    const std::string command = "git -C vendor/evil status";
    // The checker accepts this command because vendor/evil lies inside the roots; only the entries
    // keep the planted repository from being used.
    ReadOnlyVerdict verdict = repo.p.check(command);
    ASSERT_TRUE(verdict.read_only) << verdict.reason;

    repo.touch_tracked();
    repo.sh(command);  // without the hardening: the planted filter runs
    const auto present = repo.markers_present();
    EXPECT_NE(std::find(present.begin(), present.end(), "filter"), present.end());
    repo.clear_markers();

    repo.touch_tracked();
    EXPECT_NE(repo.sh(command, verdict.env), 0);  // git refuses the implicit bare repository
    // With the entries, the clean filter left no marker.
    EXPECT_TRUE(repo.markers_present().empty());
}

}  // namespace
}  // namespace vesko::perm

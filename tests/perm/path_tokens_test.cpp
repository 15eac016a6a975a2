/*
 * Tests check_path_token, which judges one shell word as a path under the Project fixture's
 * context and returns read_only, a reason and an optional path decision. Syntax that the shell or
 * platform could turn into another place is refused as an unsafe path token. A word resolving
 * outside the root and the extra directories is refused as outside. A matching read rule keeps the
 * word accepted but attaches an ask or deny decision. Results depend on the context's dialect,
 * windows flag, roots and rules, which the tests change between calls on the same Project.
 */
#include "perm/path_tokens.hpp"

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "read_only_fixture.hpp"

namespace vesko::perm {
namespace {

using testing::Project;
namespace fs = std::filesystem;

struct TokenCase {
    const char* token;
    const char* reason;  // "" when the token passes
};

// These contexts hold no read rules, so neither a passing nor a refused token may carry a path
// decision.
void expect_tokens(const ShellCtx& ctx, const std::vector<TokenCase>& cases) {
    for (const TokenCase& c : cases) {
        ReadOnlyCheck check = check_path_token(c.token, ctx);
        // An empty reason marks a token that must pass.
        if (*c.reason == '\0') {
            EXPECT_TRUE(check.read_only) << c.token << " -> " << check.reason;
            EXPECT_FALSE(check.path_decision.has_value()) << c.token;
        } else {
            EXPECT_FALSE(check.read_only) << c.token;
            EXPECT_EQ(check.reason, c.reason) << c.token;
            EXPECT_FALSE(check.path_decision.has_value()) << c.token;
        }
    }
}

TEST(PathTokenTest, PosixShellSyntaxAndResolution) {
    Project p;
    // Shell expansion is refused as unsafe: a leading tilde, a tilde after "=" or ":", and a
    // dollar sign. Leading double slashes and a glob reaching upward through ".." are refused too.
    // A ".." without a glob is resolved instead and reported as outside.
    expect_tokens(p.ctx, {
                             {"", ""},
                             {".", ""},
                             {"src/main.c", ""},
                             {"src/missing/deeper.c", ""},  // missing tails stay lexical
                             {"100%", ""},                  // "%" is plain text in POSIX
                             {"aux.c", ""},                 // Windows device names mean nothing here
                             {"sub/con.txt", ""},
                             {"*.txt", ""},
                             {"src/*.c", ""},
                             {"~", "unsafe path token: ~"},
                             {"~/x", "unsafe path token: ~/x"},
                             {"\\\\server\\share\\f", "unsafe path token: \\\\server\\share\\f"},
                             {"//server/f", "unsafe path token: //server/f"},
                             {"$HOME/x", "unsafe path token: $HOME/x"},
                             {"a=~/b", "unsafe path token: a=~/b"},
                             {"a:~/b", "unsafe path token: a:~/b"},
                             {"../*.txt", "unsafe path token: ../*.txt"},
                             {"src/../../*", "unsafe path token: src/../../*"},
                             {"../outside", "path outside allowed roots: ../outside"},
                             {"../outside/secret.txt", "path outside allowed roots: ../outside/secret.txt"},
                             {"src/../../outside", "path outside allowed roots: src/../../outside"},
                             {"/etc/passwd", "path outside allowed roots: /etc/passwd"},
                             {"//etc/passwd", "unsafe path token: //etc/passwd"},
                             {"/dev/zero", "path outside allowed roots: /dev/zero"},
                         });
}

TEST(PathTokenTest, NullDeviceIsHarmlessEverySpelling) {
    Project p;
    // Extra "." components and doubled slashes are normalised before the null device is
    // recognised.
    expect_tokens(p.ctx, {{"/dev/null", ""}, {"/dev/./null", ""}, {"/dev//null", ""}});
}

TEST(PathTokenTest, WindowsDialectsKeepTheirSyntaxRules) {
    // Both Windows dialects refuse "%" anywhere, device-namespace prefixes, and reserved device
    // names in any component, even with an extension or a space before the dot. Names that only
    // resemble devices pass.
    for (ShellDialect dialect : {ShellDialect::cmd, ShellDialect::powershell}) {
        Project p(dialect);
        expect_tokens(p.ctx, {
                                 {"%TEMP%\\x", "unsafe path token: %TEMP%\\x"},
                                 {"100%", "unsafe path token: 100%"},
                                 {"NUL", "unsafe path token: NUL"},
                                 {"nul.txt", "unsafe path token: nul.txt"},
                                 {"sub/aux.log", "unsafe path token: sub/aux.log"},
                                 {"sub\\aux.log", "unsafe path token: sub\\aux.log"},
                                 {"con .txt", "unsafe path token: con .txt"},
                                 {"COM1", "unsafe path token: COM1"},
                                 {"lpt9.c", "unsafe path token: lpt9.c"},
                                 {"COM0", ""},
                                 {"CONSOLE", ""},
                                 {"COM10", ""},
                                 {"\\\\.\\pipe\\x", "unsafe path token: \\\\.\\pipe\\x"},
                                 {"a\\\\?\\b", "unsafe path token: a\\\\?\\b"},
                                 {"a=~/b", ""},  // only POSIX expands a tilde after "="
                             });
    }
}

TEST(PathTokenTest, WindowsPathRulesAcceptOnlyDriveColons) {
    Project p(ShellDialect::cmd);
    // windows switches the path rules themselves, on top of the dialect's syntax rules.
    p.ctx.windows = true;
    // A drive path passes the syntax checks; it names no place on this
    // platform, so it ends at the roots test.
    EXPECT_EQ(check_path_token("C:/src", p.ctx).reason, "path outside allowed roots: C:/src");
    EXPECT_EQ(check_path_token("C:\\src", p.ctx).reason, "path outside allowed roots: C:\\src");
    // A colon passes only as a drive followed by a separator. A bare drive, a drive-relative path
    // and a colon after a file name are unsafe.
    expect_tokens(p.ctx, {{"src/main.c", ""},
                          {"C:", "unsafe path token: C:"},
                          {"C:src", "unsafe path token: C:src"},
                          {"notes.txt:hidden", "unsafe path token: notes.txt:hidden"}});
}

TEST(PathTokenTest, PowerShellListsAreCheckedPieceByPiece) {
    Project p(ShellDialect::powershell);
    // The word is split at commas and each piece is checked in turn. An empty piece at either end
    // or between two commas is refused. Otherwise the reason names the failing piece, not the
    // whole word.
    expect_tokens(p.ctx, {{"notes.txt,src/main.c", ""},
                          {"notes.txt,", "unsafe path token: notes.txt,"},
                          {",notes.txt", "unsafe path token: ,notes.txt"},
                          {"a,,b", "unsafe path token: a,,b"},
                          {"notes.txt,~", "unsafe path token: ~"},
                          {"notes.txt,../outside", "path outside allowed roots: ../outside"}});
}

TEST(PathTokenTest, ReservedDeviceNames) {
    // Device names match in any letter case, with any extension and with spaces before the dot.
    for (const char* name : {"CON", "prn", "Aux", "NUL", "CONIN$", "conout$", "COM1", "COM9", "LPT1", "lpt9",
                             "nul.txt", "con .txt", "NUL.tar.gz"})
        EXPECT_TRUE(is_reserved_device_name(name)) << name;
    // Only the digits 1 to 9 make COM and LPT devices. A longer word, an empty name, a prefix
    // before the name and a leading dot all fail to match.
    for (const char* name : {"COM0", "LPT0", "CONSOLE", "COM10", "NULL", "", "xcon", ".nul"})
        EXPECT_FALSE(is_reserved_device_name(name)) << name;
}

TEST(PathTokenTest, SymbolicLinksOutOfTheRootsAreOutside) {
    Project p;
    // out and a/up point at the outside directory and secret_link at a file there, while src_link
    // stays inside.
    fs::create_symlink(p.outside, p.root / "out");
    fs::create_symlink(p.outside / "secret.txt", p.root / "secret_link");
    fs::create_symlink(p.root / "src", p.root / "src_link");
    fs::create_directories(p.root / "a");
    fs::create_symlink(p.outside, p.root / "a" / "up");
    // A dangling link pointing out: nothing to read, and nothing resolves out.
    fs::create_symlink(p.outside / "missing", p.root / "dangling");
    // loop1 and loop2 point at each other, so neither can be resolved, and the token is refused as
    // unsafe rather than as outside.
    fs::create_symlink("loop2", p.root / "loop1");
    fs::create_symlink("loop1", p.root / "loop2");
    expect_tokens(p.ctx, {
                             {"src_link/main.c", ""},
                             {"out", "path outside allowed roots: out"},
                             {"out/secret.txt", "path outside allowed roots: out/secret.txt"},
                             {"secret_link", "path outside allowed roots: secret_link"},
                             {"out/*.txt", "path outside allowed roots: out/*.txt"},
                             // Lexically inside ("a/up/.." is "a"), but the link climbs out.
                             {"a/up/..", "path outside allowed roots: a/up/.."},
                             {"a/up/../secret.txt", "path outside allowed roots: a/up/../secret.txt"},
                             {"loop1", "unsafe path token: loop1"},
                         });
}

TEST(PathTokenTest, SpecialFilesInsideARootAreRefused) {
    Project p;
    // With the root at /, every absolute path is inside the roots, so only the special-file checks
    // can refuse entries under /dev, /proc and /sys.
    p.ctx.root = "/";  // a project opened at the file-system root
    p.ctx.cwd = "/";
    expect_tokens(p.ctx, {{"/dev/zero", "unsafe path token: /dev/zero"},
                          {"/proc/self/environ", "unsafe path token: /proc/self/environ"},
                          {"/sys/kernel", "unsafe path token: /sys/kernel"},
                          {"/dev/null", ""},
                          {"/etc/hostname", ""}});
}

// The evaluating process holds a descriptor on a file inside the project;
// a command naming "/dev/fd/N" or "/proc/self/fd/N" reads its own descriptor
// N, which has nothing to do with that file. Such paths are devices of the
// command, never resolved through the evaluator's descriptors.
TEST(PathTokenTest, StandardStreamPathsAreDevicesOfTheCommand) {
    Project p;
    std::FILE* held = std::fopen((p.root / "notes.txt").c_str(), "r");
    ASSERT_NE(held, nullptr);
    // The number of a descriptor this test process holds open on notes.txt; each spelling below
    // reuses it.
    const std::string fd = std::to_string(fileno(held));
    fs::create_symlink("/proc/self/fd/" + fd, p.root / "fdlink");
    fs::create_symlink("/dev/stdin", p.root / "stdin_link");
    // Descriptor paths under /dev/fd and /proc, the standard streams, links to either of them and
    // a spelling with "/./" are all refused.
    for (const std::string& token : std::vector<std::string>{"/dev/fd/" + fd, "/proc/self/fd/" + fd,
                                                             "/proc/thread-self/fd/" + fd, "/dev/stdin", "/dev/stdout",
                                                             "fdlink", "stdin_link", "/dev/./fd/" + fd}) {
        const ReadOnlyCheck check = check_path_token(token, p.ctx);
        EXPECT_FALSE(check.read_only) << token << " -> " << check.reason;
    }
    for (const std::string& command : std::vector<std::string>{"cat /dev/fd/" + fd, "head -n 1 /proc/self/fd/" + fd,
                                                               "cat < fdlink", "wc -l fdlink"}) {
        // Whole commands are refused too, whether they name these paths as arguments or as a
        // redirection source.
        EXPECT_FALSE(p.check(command).read_only) << command;
    }
    // Opened at "/", the project contains /dev and /proc: still devices.
    p.ctx.root = "/";
    for (const std::string& token : std::vector<std::string>{"/dev/fd/" + fd, "/proc/self/fd/" + fd, "/dev/stdin"}) {
        // With the root at /, the reason is the unsafe one, not outside.
        EXPECT_EQ(check_path_token(token, p.ctx).reason, "unsafe path token: " + token);
    }
    std::fclose(held);
}

TEST(PathTokenTest, NoRootsRefusesEverythingThatResolves) {
    Project p;
    p.ctx.root.clear();
    // Without a root the empty word still passes, "." resolves to no allowed place, and the tilde
    // fails the syntax check before any resolution.
    expect_tokens(p.ctx, {{"", ""}, {".", "path outside allowed roots: ."}, {"~", "unsafe path token: ~"}});
    p.ctx.extra_dirs.push_back(p.outside);
    // An extra directory is an allowed root of its own: files in outside pass, while ".", the
    // project directory, is still refused because the root is empty.
    expect_tokens(p.ctx, {{"../outside/secret.txt", ""}, {".", "path outside allowed roots: ."}});
}

TEST(PathTokenTest, ReadPathRulesGiveDecisionsDenyFirst) {
    // The rules are added in both orders, so deny must win over ask because of its effect and not
    // because of its position.
    for (bool deny_first : {true, false}) {
        Project p;
        fs::create_directories(p.root / "secrets");
        if (deny_first) p.add_rule("Read(./secrets/**)", RuleEffect::deny);
        p.add_rule("Read(./secrets/**)", RuleEffect::ask);
        if (!deny_first) p.add_rule("Read(./secrets/**)", RuleEffect::deny);
        ReadOnlyCheck check = check_path_token("secrets/key.pem", p.ctx);
        // A matching read rule does not refuse the token; the refusal travels in the decision.
        ASSERT_TRUE(check.read_only);
        ASSERT_TRUE(check.path_decision.has_value());
        EXPECT_EQ(check.path_decision->verdict, Verdict::deny);
        EXPECT_EQ(check.path_decision->rule, "Read(./secrets/**)");
        // The reason names the rule, its source file and the fully resolved path.
        EXPECT_EQ(check.path_decision->reason, "path rule Read(./secrets/**) (settings.json) denies reading " +
                                                   (p.root / "secrets" / "key.pem").string());
        EXPECT_FALSE(check_path_token("notes.txt", p.ctx).path_decision.has_value());
    }
    Project p;
    p.add_rule("Read(./secrets/**)", RuleEffect::ask);
    // Only Read rules count for a path token; the Edit rule on notes.txt leaves that file without
    // a decision.
    p.add_rule("Edit(./notes.txt)", RuleEffect::deny);  // not a read rule
    ReadOnlyCheck check = check_path_token("secrets/key.pem", p.ctx);
    ASSERT_TRUE(check.path_decision.has_value());
    EXPECT_EQ(check.path_decision->verdict, Verdict::ask);
    EXPECT_EQ(check.path_decision->reason, "path rule Read(./secrets/**) (settings.json) asks before reading " +
                                               (p.root / "secrets" / "key.pem").string());
    EXPECT_FALSE(check_path_token("notes.txt", p.ctx).path_decision.has_value());
}

TEST(PathTokenTest, ReadPathRulesSeeThroughLinks) {
    Project p;
    fs::create_directories(p.root / "secrets");
    fs::create_symlink(p.root / "secrets", p.root / "innocent");
    p.add_rule("Read(./secrets/**)", RuleEffect::deny);
    // The rule is matched against the link's target, so innocent/key.pem falls under secrets.
    ReadOnlyCheck check = check_path_token("innocent/key.pem", p.ctx);
    ASSERT_TRUE(check.path_decision.has_value());
    EXPECT_EQ(check.path_decision->verdict, Verdict::deny);
    // Without rules there is no decision at all.
    p.ctx.rules = nullptr;
    EXPECT_FALSE(path_rule_read_decision(p.root / "secrets" / "x", p.ctx).has_value());
}

}  // namespace
}  // namespace vesko::perm

// The Windows command line built from an argument vector: the exact text for
// a table of cases, the reading of command lines by the runtime's rules, and
// round trips through that reading. tests/platform/process_windows_test.cpp
// checks the reading and the round trips against the system's own
// CommandLineToArgvW and runs cmd.exe with these lines.
#include "os/command_line.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using vesko::os::append_windows_argument;
using vesko::os::names_cmd_exe;
using vesko::os::split_windows_command_line;
using vesko::os::windows_batch_command_line;
using vesko::os::windows_command_line;

// One expected split: name labels a failure, line is the input and argv the arguments it should
// give.
struct SplitCase {
    const char* name;
    std::string line;
    std::vector<std::string> argv;
};

// The first word follows its own rules: it ends at its closing quote, and backslashes in it are
// literal. Later words follow the backslash and quote rules.
TEST(WindowsCommandLine, SplitsALineAsTheRuntimeReadsIt) {
    const std::vector<SplitCase> cases = {
        {"empty line", "", {}},
        {"program alone", "prog", {"prog"}},
        {"quoted program keeps blanks and backslashes", "\"C:\\Program Files\\x\\\" a", {"C:\\Program Files\\x\\", "a"}},
        {"program ends at its closing quote", "\"a b\"c d", {"a b", "c", "d"}},
        {"blanks and tabs separate", "p  a\tb  ", {"p", "a", "b"}},
        {"quoted blanks", "p \"a b\" c", {"p", "a b", "c"}},
        {"empty quoted argument", "p \"\" x", {"p", "", "x"}},
        {"quotes inside a word", "p a\"b c\"d", {"p", "ab cd"}},
        {"backslashes without a quote are literal", "p a\\\\b\\", {"p", "a\\\\b\\"}},
        {"2n backslashes and a quote", "p a\\\\\"b c\"", {"p", "a\\b c"}},
        {"2n+1 backslashes and a quote", "p a\\\\\\\"b", {"p", "a\\\"b"}},
        {"two quotes inside quotes give one", "p \"a\"\"b\"", {"p", "a\"b"}},
        {"three quotes outside quotes give one", "p \"\"\"a", {"p", "\"a"}},
        {"unterminated quote runs to the end", "p \"a b", {"p", "a b"}},
        {"non-ASCII UTF-8", "p d\xc3\xbc \"\xe2\x82\xac x\"", {"p", "d\xc3\xbc", "\xe2\x82\xac x"}},
    };
    for (const SplitCase& c : cases) EXPECT_EQ(split_windows_command_line(c.line), c.argv) << c.name;
}

// One argument and the exact text append_windows_argument should add for it.
struct ArgumentCase {
    const char* name;
    std::string argument;
    std::string quoted;
};

// Each case is checked twice: against its exact text and by reading it back.
TEST(WindowsCommandLine, QuotesEachArgumentSoTheRuntimeReadsItBack) {
    const std::vector<ArgumentCase> cases = {
        {"plain word", "hello", "hello"},
        {"path with backslashes", "C:\\dir\\file.txt", "C:\\dir\\file.txt"},
        {"space", "two words", "\"two words\""},
        {"tab", "a\tb", "\"a\tb\""},
        {"line feed and vertical tab", "a\nb\vc", "\"a\nb\vc\""},
        {"empty", "", "\"\""},
        {"embedded quote", "say \"hi\"", "\"say \\\"hi\\\"\""},
        {"lone quote", "\"", "\"\\\"\""},
        {"trailing backslash, no blank", "dir\\", "dir\\"},
        {"trailing backslash with blank", "my dir\\", "\"my dir\\\\\""},
        {"two trailing backslashes with blank", "a b\\\\", "\"a b\\\\\\\\\""},
        {"backslash before quote", "a\\\"b", "\"a\\\\\\\"b\""},
        {"backslashes inside, no quote", "a\\\\b c", "\"a\\\\b c\""},
        {"non-ASCII UTF-8", "d\xc3\xbc-\xe2\x82\xac", "d\xc3\xbc-\xe2\x82\xac"},
        {"non-ASCII UTF-8 with blank", "\xe6\x97\xa5 \xe6\x9c\xac", "\"\xe6\x97\xa5 \xe6\x9c\xac\""},
        {"cmd.exe metacharacters need no runtime quoting", "a&b|c<d>e^f", "a&b|c<d>e^f"},
    };
    for (const ArgumentCase& c : cases) {
        std::string out;
        append_windows_argument(c.argument, out);
        EXPECT_EQ(out, c.quoted) << c.name;
        // The program is quoted so the first word's rules do not touch the argument; the argument
        // must come back as the second element.
        const std::vector<std::string> back = split_windows_command_line("\"p\" " + out);
        ASSERT_EQ(back.size(), 2u) << c.name;
        EXPECT_EQ(back[1], c.argument) << c.name;
    }
}

// A whole argument vector and the exact command line built from it.
struct LineCase {
    const char* name;
    std::vector<std::string> argv;
    std::string line;
};

// cmd.exe is recognised by name; after /c or /k, the command goes in verbatim, wrapped in one pair
// of quotes when /s is present.
TEST(WindowsCommandLine, BuildsTheWholeLine) {
    const std::vector<LineCase> cases = {
        {"program alone", {"C:\\bin\\tool.exe"}, "\"C:\\bin\\tool.exe\""},
        {"program with blanks and a trailing backslash stays unescaped",
         {"C:\\Program Files\\x\\", "a"},
         "\"C:\\Program Files\\x\\\" a"},
        {"a quote in the program name is dropped", {"to\"ol", "a"}, "\"tool\" a"},
        {"arguments", {"tool", "a", "b c", ""}, "\"tool\" a \"b c\" \"\""},
        {"cmd.exe: the command after /c is verbatim inside the /s quotes",
         {"C:\\Windows\\System32\\cmd.exe", "/d", "/s", "/c", "echo \"a b\"& cd"},
         "\"C:\\Windows\\System32\\cmd.exe\" /d /s /c \"echo \"a b\"& cd\""},
        {"cmd.exe: a trailing backslash in the command is not doubled",
         {"cmd.exe", "/d", "/s", "/c", "dir C:\\"},
         "\"cmd.exe\" /d /s /c \"dir C:\\\""},
        {"cmd.exe: switches in any case", {"CMD.EXE", "/D", "/S", "/C", "echo x"}, "\"CMD.EXE\" /D /S /C \"echo x\""},
        {"cmd.exe without /s: the command is verbatim and unquoted", {"cmd", "/c", "echo a b"}, "\"cmd\" /c echo a b"},
        {"cmd.exe: /k takes the command too", {"cmd", "/s", "/k", "echo a"}, "\"cmd\" /s /k \"echo a\""},
        {"cmd.exe: arguments after the command are quoted and stay inside",
         {"cmd", "/s", "/c", "prog", "a b", "c"},
         "\"cmd\" /s /c \"prog \"a b\" c\""},
        {"cmd.exe: /c without a command", {"cmd", "/c"}, "\"cmd\" /c"},
        {"cmd.exe: no /c, usual quoting", {"cmd", "/d", "a b"}, "\"cmd\" /d \"a b\""},
        {"another program named like a switch list keeps the usual quoting",
         {"tool.exe", "/s", "/c", "echo \"x\""},
         "\"tool.exe\" /s /c \"echo \\\"x\\\"\""},
    };
    for (const LineCase& c : cases) EXPECT_EQ(windows_command_line(c.argv), c.line) << c.name;
    // An empty vector gives an empty line.
    EXPECT_EQ(windows_command_line({}), "");
    // The rules follow the flag, not the name, when it is given.
    EXPECT_EQ(windows_command_line({"tool", "/c", "a b"}, true), "\"tool\" /c a b");
    EXPECT_EQ(windows_command_line({"cmd", "/c", "a b"}, false), "\"cmd\" /c \"a b\"");
}

TEST(WindowsCommandLine, NamesCmdExeByItsLastComponentInAnyCase) {
    EXPECT_TRUE(names_cmd_exe("cmd"));
    EXPECT_TRUE(names_cmd_exe("cmd.exe"));
    EXPECT_TRUE(names_cmd_exe("C:\\Windows\\System32\\CMD.EXE"));
    EXPECT_TRUE(names_cmd_exe("C:/Windows/System32/Cmd.Exe"));
    // Only the whole last component matches, so longer names, a cmd directory and names ending in
    // cmd are all refused.
    EXPECT_FALSE(names_cmd_exe("cmd.exe.bak"));
    EXPECT_FALSE(names_cmd_exe("C:\\cmd\\tool.exe"));
    EXPECT_FALSE(names_cmd_exe("notcmd.exe"));
    EXPECT_FALSE(names_cmd_exe(""));
}

TEST(WindowsCommandLine, QuotesBatchArgumentsForCmdExeAndRefusesWhatCannotBeQuoted) {
    const std::string cmd = "C:\\Windows\\System32\\cmd.exe";
    // Expected start of every line: cmd.exe with /d /v:off /s /c, then the script path quoted
    // inside the outer /s quote.
    const std::string prefix = "\"" + cmd + "\" /d /v:off /s /c \"\"C:\\my tools\\run.cmd\"";
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::string tail;
    };
    const std::vector<Case> cases = {
        {"no arguments", {}, ""},
        {"plain words and paths stay bare", {"install", "C:\\x\\y.txt", "--save-dev", "a@1.2+b~"}, " install C:\\x\\y.txt --save-dev a@1.2+b~"},
        {"blanks and separators are quoted", {"a b", "x,y", "k=v", "p;q"}, " \"a b\" \"x,y\" \"k=v\" \"p;q\""},
        {"cmd.exe metacharacters are quoted", {"a&b", "c|d", "<e>", "f^g", "(h)", "!i!"},
         " \"a&b\" \"c|d\" \"<e>\" \"f^g\" \"(h)\" \"!i!\""},
        {"empty argument", {""}, " \"\""},
        {"non-ASCII text stays bare", {"d\xc3\xbc"}, " d\xc3\xbc"},
    };
    for (const Case& c : cases) {
        std::string line;
        ASSERT_TRUE(windows_batch_command_line(cmd, "C:\\my tools\\run.cmd", c.arguments, line)) << c.name;
        // The line ends with the closing quote of the outer /s wrap.
        EXPECT_EQ(line, prefix + c.tail + "\"") << c.name;
    }
    // Quotes, percent signs, line feeds, carriage returns and NUL bytes are refused, each next to
    // an argument that is fine by itself.
    const std::vector<std::string> refused = {"say \"hi\"", "%PATH%", "50%", "two\nlines", "cr\r", std::string("nul\0x", 5)};
    for (const std::string& argument : refused) {
        // The sentinel shows a refused call leaves the output line untouched.
        std::string line = "unchanged";
        EXPECT_FALSE(windows_batch_command_line(cmd, "C:\\run.cmd", {"ok", argument}, line)) << argument;
        EXPECT_EQ(line, "unchanged");
    }
    std::string line;
    // A percent sign in the script path is refused too.
    EXPECT_FALSE(windows_batch_command_line(cmd, "C:\\100%\\run.cmd", {}, line));
}

// Arguments drawn from the characters the rules treat specially, with a
// fixed seed: every vector must come back whole.
TEST(WindowsCommandLine, RoundTripsArgumentVectorsOfSpecialCharacters) {
    const std::vector<std::string> pieces = {"a", " ", "\t", "\"", "\\", "\\\\", "\xc3\xbc", "&", "'"};
    // The fixed seed gives the same 2000 vectors on every run, so a failure can be reproduced.
    std::mt19937 random(20240611);
    for (int round = 0; round < 2000; ++round) {
        std::vector<std::string> argv = {"C:\\bin\\prog.exe"};
        // One to four arguments, each made of zero to five pieces, so empty arguments are covered.
        const int count = static_cast<int>(random() % 4) + 1;
        for (int a = 0; a < count; ++a) {
            std::string argument;
            const int length = static_cast<int>(random() % 6);
            for (int k = 0; k < length; ++k) argument += pieces[random() % pieces.size()];
            argv.push_back(argument);
        }
        // false turns off the cmd.exe rules, so only the runtime's quoting is round-tripped.
        const std::string line = windows_command_line(argv, false);
        EXPECT_EQ(split_windows_command_line(line), argv) << line;
    }
}

}  // namespace

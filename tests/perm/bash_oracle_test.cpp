// The POSIX dialect against bash itself: for a corpus of accepted commands,
// the words of every simple command must be exactly the argument vector that
// bash passes to the program. Every command word is made to name a recording
// program (a symbolic link to argv_printer in a PATH directory of its own,
// or at the relative path the command uses; shell builtins of the same name
// are disabled), globbing is off (`set -f`), and the records of a run with
// every command succeeding and of a run with every command failing together
// cover every segment of "&&" / "||" lists.
//
// Unquoted "~" is left out of the corpus on purpose: the parser keeps it as
// written ("~/x") and the path checks treat such tokens themselves, while
// bash replaces it by the home directory.
#include "perm/shell_parser.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "temp_dir.hpp"

namespace vesko::perm {
namespace {

namespace fs = std::filesystem;
using Words = std::vector<std::string>;

std::string single_quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

// Parses the printer's records; a malformed file fails the test.
std::vector<Words> read_records(const std::string& data) {
    std::vector<Words> records;
    std::size_t pos = 0;
    while (pos < data.size()) {
        const std::size_t nl = data.find('\n', pos);
        if (nl == std::string::npos) {
            ADD_FAILURE() << "malformed record file";
            return records;
        }
        const int count = std::stoi(data.substr(pos, nl - pos));
        pos = nl + 1;
        Words words;
        for (int i = 0; i < count; ++i) {
            const std::size_t colon = data.find(':', pos);
            if (colon == std::string::npos) {
                ADD_FAILURE() << "malformed record file";
                return records;
            }
            const std::size_t length = std::stoul(data.substr(pos, colon - pos));
            words.push_back(data.substr(colon + 1, length));
            pos = colon + 1 + length;
        }
        records.push_back(std::move(words));
    }
    return records;
}

class BashOracle : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(fs::exists("/bin/bash")) << "bash is required for the parser oracle test and is missing";
        ASSERT_EQ(std::system("/bin/bash --norc --noprofile -c 'exit 7' >/dev/null 2>&1") >> 8, 7)
            << "bash does not run";
        ASSERT_TRUE(fs::exists(VESKO_ARGV_PRINTER)) << "argv printer not built: " << VESKO_ARGV_PRINTER;
    }

    // The sets of argument vectors bash ran and the parser predicted.
    void compare(const std::string& command) {
        SCOPED_TRACE(command);
        const ParsedCommand parsed = parse_shell_command(command, ShellDialect::posix);
        ASSERT_TRUE(parsed.ok) << "the corpus holds accepted commands only: " << parsed.error;

        vesko::testing::TempDir dir;
        const fs::path bin = dir / "bin";
        const fs::path work = dir / "work";
        fs::create_directories(bin);
        fs::create_directories(work);
        std::set<Words> expected;
        std::string disable;
        for (const ShellSegment& segment : parsed.segments) {
            for (const std::string& file : segment.input_files) {
                ASSERT_FALSE(file.empty() || file[0] == '/') << "input files must be relative: " << file;
                fs::create_directories((work / file).parent_path());
                vesko::testing::write_text(work / file, "");
            }
            if (segment.words.empty()) continue;
            expected.insert(segment.words);
            const std::string& name = segment.words.front();
            ASSERT_FALSE(name[0] == '/') << "command names must be relative: " << name;
            const fs::path link = name.find('/') == std::string::npos ? bin / name : work / name;
            fs::create_directories(link.parent_path());
            std::error_code ec;
            fs::create_symlink(VESKO_ARGV_PRINTER, link, ec);
            disable += "enable -n " + single_quoted(name) + " 2>/dev/null\n";
        }

        const fs::path script = dir / "script";
        vesko::testing::write_text(script, disable + "set -f\n" + command + "\nwait\n");
        std::set<Words> ran;
        for (int status : {0, 1}) {
            const fs::path out = dir / ("records" + std::to_string(status));
            vesko::testing::write_text(out, "");
            const std::string run = "cd " + single_quoted(work.string()) + " && timeout 20 env -i PATH=" +
                                    single_quoted(bin.string()) + " ORACLE_OUT=" + single_quoted(out.string()) +
                                    " ORACLE_STATUS=" + std::to_string(status) +
                                    " /bin/bash --norc --noprofile -c \"$(cat " + single_quoted(script.string()) +
                                    ")\" >/dev/null 2>" + single_quoted((dir / "stderr").string());
            const int rc = std::system(run.c_str()) >> 8;
            ASSERT_NE(rc, 124) << "bash timed out";
            for (Words& record : read_records(vesko::testing::read_text(out))) ran.insert(std::move(record));
        }
        EXPECT_EQ(ran, expected) << "bash stderr: " << vesko::testing::read_text(dir / "stderr");
    }
};

TEST_F(BashOracle, WordsEqualWhatBashPasses) {
    const std::vector<std::string> corpus = {
        // plain words and blanks
        "ls -la src",
        "  grep   -n  foo\tbar.txt  ",
        "a\vb c\fd",
        // quoting
        "echo 'single quoted $HOME `x` \\ \"'",
        "echo \"double quoted \\\" \\\\ \\$ \\` end\"",
        "echo \"a\\nb\" \"c\\'d\"",
        "echo 'it'\\''s'",
        "echo \"\" '' x\"\"y",
        "'r'\"m\" -f 'a b'",
        "echo \"line\none\" 'line\ntwo'",
        "echo \"join\\\nme\"",
        "echo a\"b\"'c'd",
        "echo 'tab\there'",
        // escapes
        "\\rm -f x",
        "r\\m -f \\a\\ b",
        "echo \\' \\\" \\\\ \\$ \\; \\& \\| \\< \\> \\( \\) \\{ \\} \\# \\*",
        "echo a\\ b\\\tc",
        // operators
        "a; b",
        "a && b || c",
        "a || b && c",
        "a | b | c",
        "a &",
        "a & b",
        "a;b&&c||d|e",
        "echo x;echo y",
        // redirections
        "echo x > out.txt",
        "echo x >> out.txt",
        "echo x >| out.txt",
        "echo x 2>err.txt",
        "echo x 2>>err.txt",
        "echo x 2>&1",
        "echo x >&2",
        "echo x 1>&-",
        "echo x &> all.txt",
        "echo x &>> all.txt",
        "echo x >& both.txt",
        "cat < in.txt",
        "cat <in.txt >out.txt 2>/dev/null",
        "cat 0< in.txt",
        "cat <> rw.txt",
        "cat <&0",
        "echo 2 > two.txt",
        "echo a2>f.txt",
        "echo '3'>three.txt",
        "echo x>o1.txt y",
        "> only.txt cat",
        "10>ten.txt echo x",
        "echo 2&>amp.txt",
        "echo a>&2 b",
        "echo x 2>&1 >/dev/null",
        // assignments
        "A=1 env_probe x",
        "A=1 B='two words' env_probe",
        "A+=more env_probe",
        "_X1=\"q\" env_probe",
        "A=1\"x\"'y' env_probe",
        "\"A\"=1 x",
        "A\\=1 x",
        "env_probe A=1",
        "A=1",
        // globs, left unexpanded with set -f
        "ls *.cpp src/?x [ab]c",
        "ls '*' \"?\" \\[",
        "[ -f x ] && echo yes",
        "test x = x",
        // hash and dollar as literals
        "echo a#b c##",
        "echo ''#x",
        "echo 100% done",
        // reserved words as arguments and non-first words
        "echo if then else fi do done",
        "echo time ! '{' '}'",
        // path-qualified names
        "./tool -x",
        "sub/dir/tool y",
        // non-ASCII and control bytes
        "echo h\xC3\xA9llo \xE2\x80\x94x \xC2\xA0y",
        "printf %s\\\\n x",
    };
    for (const std::string& command : corpus) compare(command);
}

}  // namespace
}  // namespace vesko::perm

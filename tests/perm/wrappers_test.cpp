// Wrapper stripping and the nested-shell test, and an adversarial corpus for
// the parser and the wrappers together: for each command the real program
// that runs must be exposed to callers (or the command refused, or marked as
// a nested shell), never hidden behind a wrapper, a quote or an option.
#include "perm/wrappers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "perm/shell_parser.hpp"

namespace vesko::perm {
namespace {

using Words = std::vector<std::string>;

// Puts one space between words and none at either end, so an empty vector gives "" and a row such
// as env_alone can expect the empty string.
std::string join(const Words& words) {
    std::string out;
    for (const std::string& w : words) {
        if (!out.empty()) out += " ";
        out += w;
    }
    return out;
}

// The words left after stripping the one segment of `text`.
std::string stripped(const std::string& text, ShellDialect dialect) {
    // Parsing runs first with the same dialect, because the parser decides both the word splitting
    // and whether the text is refused outright.
    const ParsedCommand parsed = parse_shell_command(text, dialect);
    // A refused command gives "!" plus the parser's message, so a row can expect a refusal instead
    // of a word list.
    if (!parsed.ok) return "!" + parsed.error;
    // Anything other than exactly one segment gives "!segments", so a row whose text splits by
    // mistake fails visibly instead of stripping only its first part.
    if (parsed.segments.size() != 1) return "!segments";
    return join(strip_command_wrappers(parsed.segments[0], dialect));
}

// What a caller sees of each segment: the command-name form of the first
// word left after stripping, "nested:<form>" when that runs command text,
// "(none)" when nothing is left; "!<message>" for a refused command.
std::string exposed(const std::string& text, ShellDialect dialect = ShellDialect::posix) {
    // Each segment is reported on its own, so a dangerous program after a separator stays visible
    // next to a harmless one before it.
    const ParsedCommand parsed = parse_shell_command(text, dialect);
    if (!parsed.ok) return "!" + parsed.error;
    std::string out;
    for (const ShellSegment& segment : parsed.segments) {
        // Every separator reads as " ; " whatever it was: "ls&&rm x", "ls|rm" and "ls &rm x" all
        // expect "ls ; rm".
        if (!out.empty()) out += " ; ";
        const Words words = strip_command_wrappers(segment, dialect);
        // Stripping can consume every word, as with a lone "env" or "nice -n", and that case must
        // not index words[0].
        if (words.empty()) {
            out += "(none)";
        } else if (runs_nested_shell(words)) {
            out += "nested:" + program_basename(words[0]);
        } else {
            // The rows show this form dropping directories and a case-insensitive ".exe":
            // "/bin/rm", "../../bin/rm" and "RM.EXE" all read "rm".
            out += program_basename(words[0]);
        }
    }
    return out;
}

// One table case. The name and text go into the failure message, and the expectation is the
// stripped or exposed form, or "!" plus a refusal message.
struct Row {
    const char* name;
    const char* text;
    const char* expected;
};

TEST(StripCommandWrappers, Posix) {
    // Stripping removes only wrappers. flock with "-c" is kept whole because it then runs command
    // text, which is for runs_nested_shell to flag. A trailing option with no value ("nice -n") or
    // a missing positional ("timeout") leaves nothing.
    const std::vector<Row> rows = {
        {"sudo_user", "sudo -u root make all", "make all"},
        // The cluster "-Eu" ends in the value-taking "-u": "root" is its value.
        {"sudo_cluster_takes_value", "sudo -Eu root make", "make"},
        {"env_assignments", "env -i A=1 B=2 make", "make"},
        {"env_dash", "env - make", "make"},
        {"env_alone", "env", ""},
        {"timeout", "timeout 10 make", "make"},
        {"timeout_signal", "timeout -s KILL 10 make", "make"},
        {"nice_n", "nice -n 5 make", "make"},
        {"nice_number", "nice -5 make", "make"},
        {"taskset_positional", "taskset -c 0 make", "make"},
        {"env_by_path", "/usr/bin/env make", "make"},
        {"sudo_exe_case", "SUDO.EXE make", "make"},
        {"flock_plain", "flock /tmp/l make", "make"},
        {"flock_command_kept", "flock /tmp/l -c make", "flock /tmp/l -c make"},
        {"stacked", "nohup nice env A=1 timeout 5 make", "make"},
        {"stacked_sudo", "sudo nice -n 5 env A=1 make", "make"},
        {"attached_long_value", "sudo --user=root make", "make"},
        {"attached_short_value", "nice -n5 make", "make"},
        {"double_dash", "sudo -u root -- make -x", "make -x"},
        {"leading_assignment_word", "env A=1 make", "make"},
        {"no_wrapper", "make -j4", "make -j4"},
        {"start_not_posix", "start x", "start x"},
        {"call_not_posix", "call x", "call x"},
        {"option_at_end", "nice -n", ""},
        {"positional_missing", "timeout", ""},
    };
    // Every row is checked with EXPECT rather than ASSERT, so one failure still reports all the
    // others.
    for (const Row& row : rows) {
        EXPECT_EQ(stripped(row.text, ShellDialect::posix), row.expected) << row.name << ": " << row.text;
    }
}

TEST(StripCommandWrappers, Cmd) {
    // A quoted first argument to start is a window title and ends start's own options, so in
    // start_title_ends_options the "/b" after the title is kept as the program.
    const std::vector<Row> rows = {
        {"start_title", "start \"title\" prog", "prog"},
        {"start_b_title", "start /b \"title\" prog", "prog"},
        {"start_dir_value", "start /d C:\\w prog", "prog"},
        {"start_value_option_any_case", "start /D C:\\w prog", "prog"},
        {"start_title_ends_options", "start \"title\" /b prog", "/b prog"},
        {"call", "call setup.bat", "setup.bat"},
        {"sudo_exe", "C:\\bin\\SUDO.exe make", "make"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(stripped(row.text, ShellDialect::cmd), row.expected) << row.name << ": " << row.text;
    }
    // start and call are wrappers only under cmd. PowerShell leaves them as the program, as POSIX
    // does in the rows above.
    EXPECT_EQ(stripped("start x", ShellDialect::powershell), "start x");
    EXPECT_EQ(stripped("call x", ShellDialect::powershell), "call x");
}

TEST(StripCommandWrappers, MissingQuotedFlagsCountAsUnquoted) {
    // The segment is built by hand, so it has no quoting information from the parser and every
    // word counts as unquoted. "title" is therefore not a window title: start is removed and
    // "title" becomes the program.
    ShellSegment segment;
    segment.words = {"start", "title", "prog"};
    EXPECT_EQ(join(strip_command_wrappers(segment, ShellDialect::cmd)), "title prog");
}

TEST(WrapperTable, HoldsTheWrappersInOrder) {
    const auto table = wrapper_table();
    // ASSERT instead of EXPECT stops the test before indexes 18 to 20 are read from a table that
    // is too short.
    ASSERT_GE(table.size(), 21u);
    EXPECT_EQ(table[0].name, "env");
    EXPECT_EQ(table[18].name, "flock");
    // flock takes one positional, the lock file, before its program, as in "flock /tmp/l make".
    EXPECT_EQ(table[18].positional, 1);
    EXPECT_TRUE(table[19].cmd_only);
    EXPECT_EQ(table[20].name, "start");
    // Only these start options take a value, so "/d C:\w" is skipped as a pair; the Cmd rows show
    // this matches in any case.
    EXPECT_EQ(table[20].value_options, (std::vector<std::string>{"/d", "/node", "/affinity"}));
    // Every pair of names is compared, so a duplicate wrapper entry fails whatever its position.
    for (std::size_t i = 0; i < table.size(); ++i) {
        for (std::size_t j = i + 1; j < table.size(); ++j) EXPECT_NE(table[i].name, table[j].name);
    }
}

TEST(RunsNestedShell, Table) {
    struct NestedRow {
        const char* name;
        Words words;
        bool nested;
    };
    // A "--" ends script's options, so "-c" after it is a file and not command text. flock with
    // "-w" at the end has no command. An empty word list is never nested.
    const std::vector<NestedRow> rows = {
        {"bash_c", {"bash", "-c", "x"}, true},
        {"windows_cmd", {"C:\\Windows\\System32\\cmd.exe", "/c", "dir"}, true},
        {"pwsh", {"pwsh"}, true},
        {"invoke_expression_folded", {"Invoke-Expression", "x"}, true},
        {"script_qc", {"script", "-qc", "make", "out"}, true},
        {"script_command_long", {"script", "--command=make"}, true},
        {"script_double_dash", {"script", "--", "-c"}, false},
        {"script_plain", {"script", "out.txt"}, false},
        {"su", {"su"}, true},
        {"flock_plain", {"flock", "/tmp/l", "make"}, false},
        {"flock_command", {"flock", "/tmp/l", "-c", "make"}, true},
        {"flock_command_option_first", {"flock", "--command=make"}, true},
        {"flock_value_option_at_end", {"flock", "-w"}, false},
        {"make", {"make"}, false},
        {"empty", {}, false},
        {"env_split_string", {"env", "-S", "rm -rf /"}, true},
        {"env_plain", {"env", "A=1", "make"}, false},
        {"source", {"source", "x.sh"}, true},
        {"dot", {".", "x.sh"}, true},
        {"trap", {"trap", "rm -rf /", "EXIT"}, true},
        {"find_exec", {"find", ".", "-exec", "rm", "{}", ";"}, true},
        {"find_plain", {"find", ".", "-name", "x"}, false},
    };
    for (const NestedRow& row : rows) {
        EXPECT_EQ(runs_nested_shell(row.words), row.nested) << row.name;
    }
    // The command option is matched exactly: "-c", "--command", or "--command=" with any value.
    // The partial "--comman" and the cluster "-cx" are rejected.
    EXPECT_TRUE(is_command_option("-c"));
    EXPECT_TRUE(is_command_option("--command"));
    EXPECT_TRUE(is_command_option("--command=x"));
    EXPECT_TRUE(is_command_option("--command="));
    EXPECT_FALSE(is_command_option("--comman"));
    EXPECT_FALSE(is_command_option("-cx"));
}

// Every row once let the real program hide (or shows a form that must stay
// exposed): the expectation names the program callers must see.
TEST(AdversarialCorpus, RealCommandIsExposed) {
    // Expectations come in three kinds: the bare program, "nested:" plus the program that runs
    // command text, or a refusal. Refusals cover what the parser cannot resolve to a fixed name,
    // such as globs, variables or substitution in the command name, compound commands, and
    // unquoted braces. The unquoted braces are why "-I{}" and "rm {}" are refused while "'{}'"
    // passes.
    const std::vector<Row> rows = {
        // quoting and escapes in the command name
        {"escaped_name", "\\rm -rf /", "rm"},
        {"split_quotes", "r''m -rf /", "rm"},
        {"double_quoted_name", "\"rm\" -rf /", "rm"},
        {"mixed_quotes", "'r'\"m\" -rf /", "rm"},
        {"escaped_letter", "r\\m -rf /", "rm"},
        {"dq_line_continuation", "\"r\\\nm\" -rf /", "rm"},
        {"path_qualified", "/bin/rm -rf /", "rm"},
        {"relative_path", "../../bin/rm -rf /", "rm"},
        {"glob_name", "/bin/r? -rf /", "!wildcard in the command name"},
        {"variable_name", "rm$IFS-rf /", "!variable expansion in the command name"},
        {"variable_prefix", "$X/rm -rf /", "!variable expansion in the command name"},
        {"substitution_name", "$(echo rm) -rf /", "!command substitution $( )"},
        // separators without blanks
        {"semicolon", "ls;rm x", "ls ; rm"},
        {"and", "ls&&rm x", "ls ; rm"},
        {"pipe", "ls|rm", "ls ; rm"},
        {"background", "ls &rm x", "ls ; rm"},
        {"redirection_first", "2>/dev/null rm x", "rm"},
        {"redirection_target_not_a_name", "> out rm x", "rm"},
        // assignments
        {"assignments", "A=1 B=2 rm x", "rm"},
        {"append_assignment", "X+=1 rm -rf /", "rm"},
        {"preload", "LD_PRELOAD=/tmp/x.so ls", "ls"},
        // compound commands
        {"if", "if true; then rm -rf /; fi", "!compound command"},
        {"negation", "! rm -rf /", "!compound command"},
        {"time_keyword", "time rm -rf /", "!compound command"},
        {"subscript_injection", "test -v 'a[$(rm -rf ~)]'", "!array subscript expansion"},
        // wrappers and their options
        {"sudo_cluster", "sudo -Eu root rm -rf /", "rm"},
        {"sudo_cluster_read_only_decoy", "sudo -Eu cat rm -rf /", "rm"},
        {"sudo_long_prefix", "sudo --us root rm", "rm"},
        {"sudo_env_setting", "sudo PATH=/tmp rm", "rm"},
        {"sudo_double_dash", "sudo -- rm x", "rm"},
        {"stacked_sudo", "sudo sudo -u root env A=1 nice rm", "rm"},
        {"env_long_prefix", "env --chd /tmp rm x", "rm"},
        {"env_unset_attached", "env -uPATH rm", "rm"},
        {"env_unset_cluster", "env -iu PATH rm", "rm"},
        {"env_any_name", "env 'X Y=1' rm", "rm"},
        {"env_path_name", "env ./a=b rm", "rm"},
        {"env_split_string", "env -S 'rm -rf /'", "nested:env"},
        {"env_split_cluster", "env -iS 'rm -rf /'", "nested:env"},
        {"env_split_long", "env --split-string='rm -rf /'", "nested:env"},
        {"env_split_prefix", "env --sp 'rm -rf /'", "nested:env"},
        {"sudo_env_split", "sudo env -S 'rm -rf /'", "nested:env"},
        {"nice_attached", "nice -n5 rm", "rm"},
        {"nice_long", "nice --adjustment=5 rm", "rm"},
        {"nice_long_prefix", "nice --adj 5 rm", "rm"},
        {"timeout_attached", "timeout -sKILL 5 rm", "rm"},
        {"timeout_cluster", "timeout -vk 1 5 rm", "rm"},
        {"timeout_long", "timeout --kill-after 1 5 rm", "rm"},
        {"time_wrapper_behind_sudo", "sudo time -f %e rm", "rm"},
        {"xargs", "xargs -I% rm %", "rm"},
        {"xargs_braces_refused", "xargs -I{} rm {}", "!subshell or group ( ) { }"},
        {"xargs_flags", "xargs -0 -n1 -P 4 rm", "rm"},
        {"xargs_shell", "xargs sh -c 'rm x'", "nested:sh"},
        {"nohup", "nohup rm x &", "rm"},
        {"command", "command rm x", "rm"},
        {"builtin_eval", "builtin eval x", "nested:eval"},
        {"exec", "exec -a foo rm", "rm"},
        {"exec_flags", "exec -cl rm", "rm"},
        {"stdbuf", "stdbuf -oL -e 0 rm", "rm"},
        {"flock", "flock -w 5 /tmp/l rm", "rm"},
        {"flock_command", "flock /tmp/l -c 'rm -rf /'", "nested:flock"},
        {"chroot", "chroot --userspec=x / rm", "rm"},
        {"ionice", "ionice -c2 -n0 rm", "rm"},
        {"chrt", "chrt -f 10 rm", "rm"},
        {"taskset", "taskset 3 rm", "rm"},
        {"doas", "doas -u root rm", "rm"},
        {"busybox", "busybox rm x", "rm"},
        {"busybox_shell", "busybox sh -c x", "nested:sh"},
        {"unbuffer", "unbuffer rm", "rm"},
        {"setsid", "setsid -f rm", "rm"},
        {"nsenter", "nsenter -t 1 -m rm", "rm"},
        {"unshare", "unshare -r --wd /tmp rm", "rm"},
        {"pkexec", "pkexec --user root rm", "rm"},
        {"fakeroot", "fakeroot -- rm", "rm"},
        {"eatmydata", "eatmydata rm", "rm"},
        {"strace", "strace -f -o /dev/null rm", "rm"},
        // nested shells and command text
        {"sh_c", "sh -c 'rm -rf /'", "nested:sh"},
        {"bash_script", "/bin/bash script.sh", "nested:bash"},
        {"nohup_bash", "nohup bash -c x", "nested:bash"},
        {"exec_bash", "exec bash", "nested:bash"},
        {"timeout_sudo_bash", "timeout 5 sudo -u x bash -c y", "nested:bash"},
        {"su", "su -c 'rm -rf /'", "nested:su"},
        {"runuser", "runuser -u bob -- rm", "nested:runuser"},
        {"sg", "sg grp 'rm -rf /'", "nested:sg"},
        {"script", "script -qc 'rm x' /dev/null", "nested:script"},
        {"source", "source ./x.sh", "nested:source"},
        {"dot", ". ./x.sh", "nested:."},
        {"trap", "trap 'rm -rf /' EXIT", "nested:trap"},
        {"let", "let x=y", "nested:let"},
        {"eval", "eval rm", "nested:eval"},
        {"watch", "watch rm x", "nested:watch"},
        {"find_exec", "find . -exec rm '{}' \\;", "nested:find"},
        {"find_execdir", "find . -name x -execdir rm '{}' +", "nested:find"},
        {"find_exec_braces_refused", "find . -exec rm {} \\;", "!subshell or group ( ) { }"},
        {"parallel", "parallel rm ::: a", "nested:parallel"},
        {"other_shells", "mksh -c x ; yash -c x ; zsh -c x ; dash -c x", "nested:mksh ; nested:yash ; nested:zsh ; nested:dash"},
        // no false exposure
        {"echo_rm", "echo rm -rf /", "echo"},
        {"env_alone", "env", "(none)"},
    };
    // All rows use the POSIX dialect, the default argument of exposed.
    for (const Row& row : rows) {
        EXPECT_EQ(exposed(row.text), row.expected) << row.name << ": " << row.text;
    }
}

TEST(AdversarialCorpus, OtherDialects) {
    // Under cmd, a leading "@" is dropped from the name and start's "/b" and quoted title are
    // skipped. cmd.exe given by full path still reads "nested:cmd".
    const std::vector<Row> cmd_rows = {
        {"start", "start /b \"t\" rm", "rm"},
        {"cmd_exe", "C:\\Windows\\System32\\cmd.exe /c dir", "nested:cmd"},
        {"upper_exe", "RM.EXE x", "rm"},
        {"at_sign", "@rm x", "rm"},
    };
    for (const Row& row : cmd_rows) {
        EXPECT_EQ(exposed(row.text, ShellDialect::cmd), row.expected) << row.name << ": " << row.text;
    }
    // PowerShell's expression runners and process starters count as nested, under their aliases
    // too. The expected forms come out lowercase, and plain "start" is not a wrapper here.
    const std::vector<Row> ps_rows = {
        {"iex", "iex x", "nested:iex"},
        {"invoke_expression", "Invoke-Expression x", "nested:invoke-expression"},
        {"start_process", "Start-Process rm", "nested:start-process"},
        {"saps", "saps x", "nested:saps"},
        {"start_not_wrapper", "start rm", "start"},
    };
    for (const Row& row : ps_rows) {
        EXPECT_EQ(exposed(row.text, ShellDialect::powershell), row.expected) << row.name << ": " << row.text;
    }
}

// Leading assignments never vanish: the segment carries them for callers.
TEST(AdversarialCorpus, AssignmentsStayVisible) {
    const ParsedCommand parsed =
        parse_shell_command("LD_PRELOAD=/tmp/x.so PATH=/tmp:$PATH BASH_ENV=/tmp/e git status", ShellDialect::posix);
    // Both ASSERTs guard the segments[0] access below.
    ASSERT_TRUE(parsed.ok) << parsed.error;
    ASSERT_EQ(parsed.segments.size(), 1u);
    const ShellSegment& segment = parsed.segments[0];
    EXPECT_TRUE(segment.has_assignment);
    // Assignments keep their order and raw text, "$PATH" included, and are held apart from words,
    // so "git" is still the first word.
    EXPECT_EQ(segment.assignments,
              (Words{"LD_PRELOAD=/tmp/x.so", "PATH=/tmp:$PATH", "BASH_ENV=/tmp/e"}));
    EXPECT_EQ(segment.words, (Words{"git", "status"}));
}

// Stripping stays linear: long chains of wrappers and of flock words.
TEST(StripCommandWrappers, LongChains) {
    ShellSegment segment;
    // The result is 20001 words alternating flock and nice, ending in make. Each flock takes the
    // following nice as its one positional lock file.
    for (int i = 0; i < 20000; ++i) {
        segment.words.push_back(i % 2 == 0 ? "flock" : "nice");
    }
    segment.words.push_back("make");
    const Words left = strip_command_wrappers(segment, ShellDialect::posix);
    // After the chain is consumed, the first word left must be a program rather than nothing.
    EXPECT_FALSE(left.empty());
    // A plain trailing make means the chain must not be reported as running command text.
    EXPECT_FALSE(runs_nested_shell(left));
}

}  // namespace
}  // namespace vesko::perm

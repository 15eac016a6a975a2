// The shell command parser, dialect by dialect: segments, their flags and the
// refusals, as tables of named rows. Each row renders the parse compactly:
//   ok:    segments separated by " ; ", each "[w1|w2]" (a word marked "'"
//          when quoted, "*" when globbed) followed by its flags: W writes,
//          R reads, B background, E expansion, G glob, P piped, "<file" per
//          input file and "=NAME=value" per assignment;
//   error: "!" followed by the message.
#include "perm/shell_parser.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vesko::perm {
namespace {

std::string render(const ParsedCommand& parsed) {
    if (!parsed.ok) return "!" + parsed.error;
    std::string out;
    for (const ShellSegment& s : parsed.segments) {
        if (!out.empty()) out += " ; ";
        out += "[";
        for (std::size_t i = 0; i < s.words.size(); ++i) {
            if (i > 0) out += "|";
            out += s.words[i];
            if (i < s.word_quoted.size() && s.word_quoted[i]) out += "'";
            if (i < s.word_globbed.size() && s.word_globbed[i]) out += "*";
        }
        out += "]";
        if (s.writes_file) out += " W";
        if (s.reads_file) out += " R";
        if (s.background) out += " B";
        if (s.has_expansion) out += " E";
        if (s.has_glob) out += " G";
        if (s.piped) out += " P";
        for (const std::string& f : s.input_files) out += " <" + f;
        for (const std::string& a : s.assignments) out += " =" + a;
        EXPECT_EQ(s.has_assignment, !s.assignments.empty()) << out;
        EXPECT_EQ(s.words.size(), s.word_quoted.size());
        EXPECT_EQ(s.words.size(), s.word_globbed.size());
    }
    return out;
}

struct Row {
    const char* name;
    const char* text;
    const char* expected;
};

void check_rows(ShellDialect dialect, const std::vector<Row>& rows) {
    for (const Row& row : rows) {
        EXPECT_EQ(render(parse_shell_command(row.text, dialect)), row.expected)
            << "row " << row.name << ": " << row.text;
    }
}

TEST(ShellParserPosix, SegmentsAndFlags) {
    check_rows(ShellDialect::posix, {
        {"empty_text", "", ""},
        {"only_blanks", " \t  ", ""},
        {"simple", "ls -la /tmp", "[ls|-la|/tmp]"},
        {"pipe_marks_right_side", "a | b", "[a] ; [b] P"},
        {"and_or_semicolon", "a && b || c ; d", "[a] ; [b] ; [c] ; [d]"},
        {"trailing_background", "make &", "[make] B"},
        {"background_in_middle", "a & b", "[a] B ; [b]"},
        {"assignments_kept_aside", "FOO=1 BAR=2 make x", "[make|x] =FOO=1 =BAR=2"},
        {"assignment_alone", "FOO=1", "[] =FOO=1"},
        {"append_assignment", "PATH+=:/tmp ls", "[ls] =PATH+=:/tmp"},
        {"assignment_with_quoted_value", "A=\"x y\" cmd", "[cmd] =A=x y"},
        {"quoted_name_is_no_assignment", "\"A\"=1 cmd", "[A=1'|cmd]"},
        {"assignment_after_name_is_argument", "make A=1", "[make|A=1]"},
        {"preload_assignment_visible", "LD_PRELOAD=/tmp/x.so git status", "[git|status] =LD_PRELOAD=/tmp/x.so"},
        {"expansion_in_argument", "echo $HOME", "[echo|$HOME] E"},
        {"dollar_at_end_is_literal", "echo a$", "[echo|a$] E"},
        {"null_device_is_no_write", "ls 2>/dev/null", "[ls]"},
        {"write_redirection", "ls > out.txt", "[ls] W"},
        {"append_redirection", "ls >> out.txt", "[ls] W"},
        {"clobber_redirection", "ls >| out.txt", "[ls] W"},
        {"dup_records_nothing", "cmd 2>&1", "[cmd]"},
        {"dup_close", "cmd 2>&-", "[cmd]"},
        {"dup_then_word_is_target", "cmd >& out", "[cmd] W"},
        {"both_streams_redirect", "cmd &> out", "[cmd] W"},
        {"both_streams_append", "cmd &>> out", "[cmd] W"},
        {"input_redirection", "cat < in.txt", "[cat] R <in.txt"},
        {"read_write_redirection", "cat <> f", "[cat] W R <f"},
        {"input_dup", "cat <&0", "[cat]"},
        {"descriptor_number_dropped", "cmd 2>err.txt", "[cmd] W"},
        {"digits_then_space_is_a_word", "echo 2 > f", "[echo|2] W"},
        {"quoted_digits_are_a_word", "echo '2'>f", "[echo|2'] W"},
        {"letters_then_digit_is_a_word", "echo a2>f", "[echo|a2] W"},
        {"lone_null_redirection_is_empty", "a; >/dev/null", "!empty command between separators"},
        {"redirection_only_segment", "> out.txt", "[] W"},
        {"target_with_expansion", "cat < $F", "[cat] R E <$F"},
        {"target_with_glob", "cat < *.txt", "[cat] R G <*.txt"},
        {"glob_argument", "ls *.cpp", "[ls|*.cpp*] G"},
        {"quoted_glob_is_literal", "ls '*.cpp'", "[ls|*.cpp']"},
        {"test_bracket_command", "[ -f x ] && echo y", "[[*|-f|x|]] G ; [echo|y]"},
        {"double_quote_escapes", "echo \"a\\\"b\"", "[echo|a\"b']"},
        {"double_quote_other_backslash", "echo \"a\\nb\"", "[echo|a\\nb']"},
        {"double_quote_line_continuation", "echo \"a\\\nb\"", "[echo|ab']"},
        {"single_quote_keeps_everything", "echo '$(x) `y` \\'", "[echo|$(x) `y` \\']"},
        {"quoted_newline", "echo 'a\nb'", "[echo|a\nb']"},
        {"backslash_escape", "\\rm -rf x", "[rm'|-rf|x]"},
        {"escape_inside_word", "r\\m x", "[rm'|x]"},
        {"adjacent_quotes_join", "'r'\"m\" x", "[rm'|x]"},
        {"empty_quoted_word", "echo '' \"\"", "[echo|'|']"},
        {"hash_inside_word", "echo a#b", "[echo|a#b]"},
        {"hash_after_empty_quote", "echo ''#b", "[echo|#b']"},
        {"tilde_kept", "cat ~/x", "[cat|~/x]"},
        {"utf8_literal", "echo h\xC3\xA9", "[echo|h\xC3\xA9]"},
        {"vertical_tab_is_literal", "a\vb c", "[a\vb|c]"},
        {"segment_text_trimmed", "  a  x ;\tb  ", "[a|x] ; [b]"},
        {"exclamation_inside_word", "echo !x", "[echo|!x]"},
        {"reserved_word_as_argument", "echo if then fi", "[echo|if|then|fi]"},
    });
}

TEST(ShellParserPosix, Refusals) {
    check_rows(ShellDialect::posix, {
        {"trailing_semicolon", "make ;", "!empty command between separators"},
        {"leading_pipe", "| a", "!empty command between separators"},
        {"double_operator", "a && && b", "!empty command between separators"},
        {"trailing_pipe", "a |", "!empty command between separators"},
        {"lone_ampersand", "&", "!empty command between separators"},
        {"variable_command_name", "$TOOL -v", "!variable expansion in the command name"},
        {"expansion_in_double_quotes", "echo \"$HOME\"", "!expansion inside double quotes"},
        {"backtick_in_double_quotes", "echo \"`id`\"", "!expansion inside double quotes"},
        {"missing_target", "echo >", "!missing file name after redirection"},
        {"two_redirections", "a > < b", "!missing file name after redirection"},
        {"unbalanced_single", "echo 'a", "!unbalanced quote"},
        {"unbalanced_double", "echo \"a", "!unbalanced quote"},
        {"trailing_backslash", "echo a\\", "!trailing backslash"},
        {"backslash_newline", "echo a\\\nb", "!newline in command"},
        {"newline", "a\nb", "!newline in command"},
        {"only_newline", "\n", "!newline in command"},
        {"carriage_return", "a\rb", "!newline in command"},
        {"comment", "ls # x", "!comment (#)"},
        {"command_substitution", "echo $(id)", "!command substitution $( )"},
        {"arithmetic_expansion", "echo $((1+2))", "!command substitution $( )"},
        {"backticks", "echo `id`", "!command substitution with backticks"},
        {"subshell", "(cd x && rm y)", "!subshell or group ( ) { }"},
        {"group", "{ rm y; }", "!subshell or group ( ) { }"},
        {"brace_expansion", "rm x{a,b}", "!subshell or group ( ) { }"},
        {"parameter_braces", "echo ${HOME}", "!subshell or group ( ) { }"},
        {"process_substitution_in", "diff <(a) b", "!process substitution"},
        {"process_substitution_out", "tee >(a)", "!process substitution"},
        {"here_document", "cat <<EOF", "!here-document"},
        {"here_string", "cat <<< x", "!here-document"},
        {"unsupported_input_dup", "cat <&x", "!unsupported redirection <&"},
        {"pipe_ampersand", "a |& b", "!|& is not supported"},
        {"first_error_wins", "echo 'a' $(b) `c`", "!command substitution $( )"},
        // Reserved words open compound commands: the words are not what runs.
        {"if_then", "if true; then rm -rf y; fi", "!compound command"},
        {"then_alone", "then rm -rf y", "!compound command"},
        {"for_loop", "for f in a; do rm $f; done", "!compound command"},
        {"while_loop", "while true; do rm x; done", "!compound command"},
        {"until_loop", "until false; do rm x; done", "!compound command"},
        {"negation", "! rm -rf x", "!compound command"},
        {"double_bracket", "[[ -f x ]] && rm x", "!compound command"},
        {"time_keyword", "time rm -rf x", "!compound command"},
        {"coproc", "coproc rm -rf x", "!compound command"},
        {"select", "select x in a; do rm x; done", "!compound command"},
        {"function_keyword", "function f", "!compound command"},
        {"reserved_after_pipe", "ls | while read f; do rm $f; done", "!compound command"},
        {"reserved_after_assignment", "A=1 if true", "!compound command"},
        {"quoted_reserved_word", "'if' x", "!compound command"},
        {"glob_command_name", "/bin/r? -rf /", "!wildcard in the command name"},
        {"star_command_name", "/usr/bin/r* -rf /", "!wildcard in the command name"},
        {"bracket_pattern_name", "/bin/[r]m x", "!wildcard in the command name"},
        {"subscript_in_test", "test -v 'a[$(rm -rf ~)]'", "!array subscript expansion"},
        {"subscript_in_bracket", "[ -v 'a[`id`]' ]", "!array subscript expansion"},
        {"subscript_in_printf", "printf -v 'a[$(id)]' x", "!array subscript expansion"},
        {"subscript_behind_builtin", "builtin declare 'a[$(id)]=1'", "!array subscript expansion"},
        {"subscript_in_assignment", "y='a[$(id)]' make", "!array subscript expansion"},
    });
}

// bash receives its command as a C string: text after a NUL byte would be
// judged but never run, so the whole command is refused.
TEST(ShellParserPosix, NulByteRefused) {
    const std::string text("ls\0; rm -rf /", 13);
    EXPECT_EQ(render(parse_shell_command(text, ShellDialect::posix)), "!NUL byte in command");
}

TEST(ShellParserPosix, SubscriptsStayAllowedOutsideEvaluatingBuiltins) {
    check_rows(ShellDialect::posix, {
        {"grep_pattern", "grep 'a[$(' f", "[grep|a[$('|f]"},
        {"test_plain", "test -f x", "[test|-f|x]"},
    });
}

TEST(ShellParserPosix, SegmentTextIsRawAndTrimmed) {
    const ParsedCommand parsed = parse_shell_command("  A=1 ls  'x y'  2>/dev/null ;  b\t&&c ", ShellDialect::posix);
    ASSERT_TRUE(parsed.ok) << parsed.error;
    ASSERT_EQ(parsed.segments.size(), 3u);
    EXPECT_EQ(parsed.segments[0].text, "A=1 ls  'x y'  2>/dev/null");
    EXPECT_EQ(parsed.segments[1].text, "b");
    EXPECT_EQ(parsed.segments[2].text, "c");
}

TEST(ShellParserCmd, SegmentsAndRefusals) {
    check_rows(ShellDialect::cmd, {
        {"at_sign_skipped", "@echo off", "[echo|off]"},
        {"slash_splits_name", "dir/s", "[dir|/s]"},
        {"slash_after_quoted_name", "\"dir\"/s", "[dir'|/s]"},
        {"slash_in_argument", "type a/b", "[type|a/b]"},
        {"null_device_any_case", "dir 2>NUL", "[dir]"},
        {"write_redirection", "dir > out.txt", "[dir] W"},
        {"append_redirection", "dir >> out.txt", "[dir] W"},
        {"dup_consumed", "cmd 2>&1", "[cmd]"},
        {"input_redirection", "sort < in.txt", "[sort] R <in.txt"},
        {"single_ampersand_separates", "a & b", "[a] ; [b]"},
        {"and_or", "a && b || c", "[a] ; [b] ; [c]"},
        {"pipe", "a | b", "[a] ; [b] P"},
        {"quotes_keep_blanks", "echo \"a b\"", "[echo|a b']"},
        {"assignment_argument_accepted", "set a=b,c", "[set|a=b,c]"},
        {"glob", "del *.tmp", "[del|*.tmp*] G"},
        {"backslash_literal", "type C:\\x\\y", "[type|C:\\x\\y]"},
        {"dollar_literal", "echo $x", "[echo|$x]"},
        {"trailing_background_refused", "make &", "!empty command between separators"},
        {"percent", "echo %PATH%", "!% expansion"},
        {"percent_in_quotes", "echo \"%x%\"", "!% expansion"},
        {"bang", "echo !x!", "!! expansion"},
        {"newline", "a\nb", "!newline in command"},
        {"only_newline", "\n", "!newline in command"},
        {"caret", "echo ^&", "!^ escape"},
        {"block", "(dir)", "!( ) block"},
        {"name_with_equals", "a=b x", "!command name contains , ; ="},
        {"name_with_comma", "a,b", "!command name contains , ; ="},
        {"missing_target", "a > < b", "!missing file name after redirection"},
        {"unbalanced", "echo \"a", "!unbalanced quote"},
    });
}

TEST(ShellParserPowerShell, SegmentsAndRefusals) {
    check_rows(ShellDialect::powershell, {
        {"simple", "Get-ChildItem -Recurse", "[Get-ChildItem|-Recurse]"},
        {"doubled_single_quote", "echo 'it''s'", "[echo|it's']"},
        {"doubled_double_quote", "echo \"a\"\"b\"", "[echo|a\"b']"},
        {"pipe", "gci | Select-Object Name", "[gci] ; [Select-Object|Name] P"},
        {"wildcard", "gci *.txt", "[gci|*.txt*] G"},
        {"semicolon", "Get-ChildItem; ls", "!PowerShell syntax ; is not supported"},
        {"dollar", "echo $x", "!PowerShell syntax $ is not supported"},
        {"dollar_in_quotes", "echo '$x'", "!PowerShell syntax $ is not supported"},
        {"redirection", "gci > x", "!PowerShell syntax > is not supported"},
        {"newline", "a\nb", "!PowerShell syntax \\n is not supported"},
        {"carriage_return", "a\rb", "!PowerShell syntax \\r is not supported"},
        {"special_before_lookalike", "a \xE2\x80\x9C b #", "!PowerShell syntax # is not supported"},
        {"curly_quote", "echo \xE2\x80\x9Cx\xE2\x80\x9D", "!non-ASCII quote, dash or space"},
        {"en_dash", "gci \xE2\x80\x93Recurse", "!non-ASCII quote, dash or space"},
        {"nbsp", "gci\xC2\xA0x", "!non-ASCII quote, dash or space"},
        {"ideographic_space", "gci\xE3\x80\x80x", "!non-ASCII quote, dash or space"},
        {"plain_utf8_accepted", "echo h\xC3\xA9", "[echo|h\xC3\xA9]"},
        {"foreach_alias", "% x", "!ForEach-Object/Where-Object alias"},
        {"where_alias", "gci | ? x", "!ForEach-Object/Where-Object alias"},
        {"stop_parsing", "cmd --% /c x", "!--% is not supported"},
        {"double_pipe", "a || b", "!|| is not supported"},
        {"trailing_pipe", "a |", "!empty command between separators"},
        {"unbalanced", "echo 'a", "!unbalanced quote"},
    });
}

TEST(ShellParser, Helpers) {
    EXPECT_EQ(program_basename("C:\\Tools\\Git.EXE"), "git");
    EXPECT_EQ(program_basename(".exe"), "");
    EXPECT_EQ(program_basename("sh"), "sh");
    EXPECT_EQ(program_basename("/usr/bin/env"), "env");
    EXPECT_EQ(program_basename("a/b\\C.Exe"), "c");
    EXPECT_EQ(program_basename("x.exe.bak"), "x.exe.bak");

    EXPECT_EQ(collapse_blanks("  a \t b\t\tc  "), "a b c");
    EXPECT_EQ(collapse_blanks("a\n  b"), "a\n b");
    EXPECT_EQ(collapse_blanks(" \t "), "");

    EXPECT_EQ(dialect_for_tool("bash", ShellDialect::posix), ShellDialect::posix);
    EXPECT_EQ(dialect_for_tool("bash", ShellDialect::cmd), ShellDialect::cmd);
    EXPECT_EQ(dialect_for_tool("PowerShell", ShellDialect::posix), ShellDialect::powershell);
    EXPECT_EQ(dialect_for_tool("Bash", ShellDialect::posix), std::nullopt);
    EXPECT_EQ(dialect_for_tool("powershell", ShellDialect::posix), std::nullopt);

    EXPECT_EQ(static_cast<int>(ShellDialect::posix), 0);
    EXPECT_EQ(static_cast<int>(ShellDialect::cmd), 1);
    EXPECT_EQ(static_cast<int>(ShellDialect::powershell), 2);
}

// A 100 KB command of every kind parses (or is refused) at once: the scanner
// is one pass over the text.
TEST(ShellParser, LongCommandsParse) {
    std::string many_segments;
    while (many_segments.size() < 100000) many_segments += "echo 'a b' \"c\" d | grep -v x && ";
    many_segments += "true";
    for (ShellDialect dialect : {ShellDialect::posix, ShellDialect::cmd}) {
        const ParsedCommand parsed = parse_shell_command(many_segments, dialect);
        ASSERT_TRUE(parsed.ok) << parsed.error;
        EXPECT_GT(parsed.segments.size(), 5000u);
    }
    const std::string one_word(100000, 'a');
    EXPECT_TRUE(parse_shell_command(one_word, ShellDialect::powershell).ok);
    const ParsedCommand open_quote = parse_shell_command("echo '" + one_word, ShellDialect::posix);
    EXPECT_EQ(open_quote.error, "unbalanced quote");
    std::string redirections = "cmd";
    while (redirections.size() < 100000) redirections += " 2>&1 >/dev/null <in";
    EXPECT_TRUE(parse_shell_command(redirections, ShellDialect::posix).ok);
}

}  // namespace
}  // namespace vesko::perm

/*
 * Splits one command line into segments at its control operators for the posix, cmd and PowerShell
 * dialects. For each segment it records the words, assignments, redirection targets and flags, and
 * it refuses, with a message, any construct whose effect cannot be read off the text.
 * parse_shell_command builds a Parser whose run() applies the dialect's pre-scan and then walks
 * the text byte by byte. Bytes collect in word_ through add_literal and mark_quoted; finish_word
 * decides whether a word is a redirection target, an assignment or a command word, and
 * finish_segment checks the segment and appends it. Errors are sticky: fail keeps the first
 * message and each step returns early once error_ is set.
 */
#include "perm/shell_parser.hpp"

#include <array>
#include <cstddef>

#include "base/text.hpp"

namespace vesko::perm {
namespace {

constexpr std::size_t npos = std::string::npos;

// Only space and tab separate words; the scanners refuse line breaks, and other whitespace stays
// as literal text.
bool is_blank(char c) noexcept { return c == ' ' || c == '\t'; }

bool is_trim_space(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_ascii_digit(char c) noexcept { return c >= '0' && c <= '9'; }

bool is_ascii_letter(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_name_char(char c) noexcept { return is_ascii_letter(c) || is_ascii_digit(c) || c == '_'; }

// Trims every ASCII whitespace byte, a wider set than is_blank, so segment text also loses stray
// \v or \f at its ends.
std::string_view trim_spaces(std::string_view text) noexcept {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && is_trim_space(text[begin])) ++begin;
    while (end > begin && is_trim_space(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}


// The first pre-scan offence of the cmd dialect; empty when none.
std::string_view cmd_prescan(std::string_view text) noexcept {
    // Reports the first offending byte from the left: "echo !x%" gives "! expansion".
    for (char c : text) {
        if (c == '%') return "% expansion";
        if (c == '!') return "! expansion";
        if (c == '\n' || c == '\r') return "newline in command";
    }
    return {};
}

// The typographic quotes, dashes and unusual spaces that PowerShell reads as
// quotes, dashes or blanks although they look like ordinary text.
bool is_powershell_lookalike(std::string_view text, std::size_t i) noexcept {
    // Bytes past the end read as 0x100, which no byte can equal, so a sequence cut short by the
    // end of the text never matches.
    auto byte = [&](std::size_t k) -> unsigned {
        return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0x100u;
    };
    const unsigned b0 = byte(0);
    if (b0 == 0xC2) return byte(1) == 0x85 || byte(1) == 0xA0;
    if (b0 == 0xE1) return byte(1) == 0x9A && byte(2) == 0x80;
    if (b0 == 0xE3) return byte(1) == 0x80 && byte(2) == 0x80;
    if (b0 != 0xE2) return false;
    const unsigned b1 = byte(1);
    const unsigned b2 = byte(2);
    if (b1 == 0x80) {
        return (b2 >= 0x80 && b2 <= 0x8A) || (b2 >= 0x93 && b2 <= 0x95) || (b2 >= 0x98 && b2 <= 0x9E) ||
               b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF;
    }
    return b1 == 0x81 && b2 == 0x9F;
}

std::string powershell_prescan(std::string_view text) {
    // These characters are refused outright, so scan_powershell only has to handle quotes, blanks,
    // wildcards and "|".
    static constexpr std::string_view kSpecial = "$`(){}[]@;&<>#";
    for (char c : text) {
        if (kSpecial.find(c) != std::string_view::npos) {
            return std::string("PowerShell syntax ") + c + " is not supported";
        }
        if (c == '\n') return "PowerShell syntax \\n is not supported";
        if (c == '\r') return "PowerShell syntax \\r is not supported";
    }
    // The look-alike test is a second pass, so an ASCII offence anywhere in the text is reported
    // first.
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (is_powershell_lookalike(text, i)) return "non-ASCII quote, dash or space";
    }
    return {};
}

// bash passes the command to the shell as a C string: a NUL byte would cut
// the text that runs short of the text that was judged.
std::string_view posix_prescan(std::string_view text) noexcept {
    if (text.find('\0') != std::string_view::npos) return "NUL byte in command";
    return {};
}

// `NAME=value` or `NAME+=value` (the shell's append form) with the "=" before
// the first quoted or escaped part of the word.
bool is_posix_assignment(std::string_view word, std::size_t quote_offset) noexcept {
    // Example: a'='b gives the word a=b with quote_offset 1; the "=" at index 1 is not before 1,
    // so the word is a plain argument. X+=1 passes through the "+" step.
    if (word.empty() || !(is_ascii_letter(word[0]) || word[0] == '_')) return false;
    std::size_t i = 1;
    while (i < word.size() && is_name_char(word[i])) ++i;
    if (i < word.size() && word[i] == '+') ++i;
    if (i >= word.size() || word[i] != '=') return false;
    return quote_offset == npos || i < quote_offset;
}

// bash evaluates an array subscript in a variable name given to these builtins
// ("test -v", "printf -v", "read", "declare", "let", ...), and a "$( )" or a
// backtick inside the subscript runs a command even when the word was
// single-quoted: "test -v 'a[$(rm -rf ~)]'" runs rm.
bool evaluates_subscripts(std::string_view name) noexcept {
    static constexpr std::array<std::string_view, 16> kBuiltins = {
        "test", "[", "printf", "let", "declare", "typeset", "local", "readonly",
        "export", "read", "unset", "wait", "mapfile", "readarray", "getopts", "eval"};
    for (std::string_view builtin : kBuiltins) {
        if (name == builtin) return true;
    }
    return false;
}

// True when a "$" or backtick appears anywhere after the first "["; "a[$i]" and "x[0]$y" match,
// "$a[0]" does not.
bool holds_subscript_expansion(std::string_view word) noexcept {
    const std::size_t open = word.find('[');
    return open != std::string_view::npos && word.find_first_of("$`", open) != std::string_view::npos;
}

// A segment that would make bash run text from inside a quoted subscript: a
// subscript-evaluating builtin (also behind "builtin" or "command") with an
// argument holding "[" and then "$" or a backtick, or an assignment whose
// value holds such a subscript for later evaluation.
bool has_subscript_expansion(const ShellSegment& segment) {
    for (const std::string& assignment : segment.assignments) {
        if (holds_subscript_expansion(assignment)) return true;
    }
    const std::vector<std::string>& words = segment.words;
    std::size_t k = 0;
    // Skips any chain of "builtin" and "command" words with the options after each, so "command -p
    // test -v 'a[$x]'" is judged as test.
    while (k < words.size() && (words[k] == "builtin" || words[k] == "command")) {
        ++k;
        while (k < words.size() && !words[k].empty() && words[k][0] == '-') ++k;
    }
    if (k >= words.size() || !evaluates_subscripts(words[k])) return false;
    for (std::size_t j = k + 1; j < words.size(); ++j) {
        if (holds_subscript_expansion(words[j])) return true;
    }
    return false;
}

// cmd_dbl is cmd's double quote, which unlike dbl has no escapes inside.
enum class Quote { none, single, dbl, cmd_dbl };
// read_write is the "<>" redirection, whose target is both read and written.
enum class Pending { none, output, input, read_write };

// run() moves segments_ out, so one Parser serves a single parse.
class Parser {
public:
    Parser(std::string_view text, ShellDialect dialect) : text_(text), dialect_(dialect) {}

    ParsedCommand run() {
        // Every segment but the last ends at an operator byte, so their count
        // bounds the segments: one reservation instead of moving every
        // segment into fresh memory each time the list grows.
        std::size_t operators = 0;
        for (char c : text_) operators += (c == ';' || c == '&' || c == '|') ? 1 : 0;
        segments_.reserve(operators + 1);
        switch (dialect_) {
            case ShellDialect::posix: scan_posix(); break;
            case ShellDialect::cmd: scan_cmd(); break;
            case ShellDialect::powershell: scan_powershell(); break;
        }
        if (!error_) {
            // An open quote at the end fails the parse; otherwise the text after the last operator
            // becomes the final segment, with an empty separator.
            if (quote_ != Quote::none) {
                fail("unbalanced quote");
            } else {
                finish_segment("", text_.size());
            }
        }
        ParsedCommand result;
        if (error_) {
            result.error = message_.empty() ? "cannot split command" : message_;
            return result;
        }
        result.ok = true;
        result.segments = std::move(segments_);
        return result;
    }

private:
    // ---- shared steps ---------------------------------------------------

    void fail(std::string_view message) {
        // Keeps the first message; later calls leave message_ unchanged.
        if (error_) return;
        error_ = true;
        message_ = std::string(message);
    }

    // A quote or escape starts the word even with nothing after it, so '' is an empty word rather
    // than no word. quote_offset_ keeps where in the word quoting first began.
    void mark_quoted() {
        started_ = true;
        quoted_ = true;
        if (quote_offset_ == npos) quote_offset_ = word_.size();
    }

    void add_literal(char c) {
        started_ = true;
        word_.push_back(c);
    }

    void reset_word() {
        word_.clear();
        started_ = false;
        quoted_ = false;
        has_variable_ = false;
        has_wildcard_ = false;
        quote_offset_ = npos;
    }

    // cmd matches "nul" after ASCII lowering; the other dialects recognise only the exact
    // "/dev/null".
    bool is_null_device(const std::string& target) const {
        if (dialect_ == ShellDialect::cmd) return text::ascii_lower(target) == "nul";
        return target == "/dev/null";
    }

    void finish_word() {
        // Nothing to finish after a failure or when no byte has started a word, as between runs of
        // blanks.
        if (error_ || !started_) return;
        // The word after a redirection operator is its target, not a command word. Output records
        // a written file unless it is the null device, input records a read file, and "<>" records
        // both.
        if (pending_ != Pending::none) {
            if (pending_ == Pending::output) {
                if (!is_null_device(word_)) {
                    segment_.writes_file = true;
                    segment_.output_files.push_back(word_);
                }
            } else {
                segment_.reads_file = true;
                segment_.input_files.push_back(word_);
                // writes_file for "<>" was already set by posix_less when the operator was read.
                if (pending_ == Pending::read_write) segment_.output_files.push_back(word_);
            }
            if (has_variable_) segment_.has_expansion = true;
            // A wildcard makes the target a pattern the shell expands.
            if (has_wildcard_) segment_.has_glob = true;
            pending_ = Pending::none;
            reset_word();
            return;
        }
        const bool first = segment_.words.empty();
        // Only words before the command name can be posix assignments, and they stay out of
        // `words`: "A=1 B=2 make" gives assignments [A=1, B=2] and words [make].
        if (dialect_ == ShellDialect::posix && first && is_posix_assignment(word_, quote_offset_)) {
            segment_.has_assignment = true;
            segment_.assignments.push_back(std::move(word_));
            reset_word();
            return;
        }
        // A variable in the command name hides which program runs, so it fails the parse; in any
        // later word it only flags the segment.
        if (has_variable_) {
            if (first) {
                fail("variable expansion in the command name");
                return;
            }
            segment_.has_expansion = true;
        }
        if (dialect_ == ShellDialect::posix && first) {
            // A reserved word opens a compound command (or negates or times a
            // pipeline): what runs is not this word with its arguments.
            if (is_posix_reserved_word(word_)) {
                fail("compound command");
                return;
            }
            // The shell replaces a command name pattern by the file names it
            // matches, so the program that runs cannot be read off the text.
            // "[" alone is the test command and never a pattern.
            if (has_wildcard_ && word_ != "[") {
                fail("wildcard in the command name");
                return;
            }
        }
        if (has_wildcard_) segment_.has_glob = true;
        if (first) {
            // Most commands are a name and a few arguments: one allocation
            // each instead of growing one word at a time.
            segment_.words.reserve(4);
        }
        segment_.words.push_back(std::move(word_));
        // The three vectors stay parallel: words[i] has its quoted flag and its wildcard flag at
        // index i.
        segment_.word_quoted.push_back(quoted_);
        segment_.word_globbed.push_back(has_wildcard_);
        reset_word();
    }

    // A run of digits directly before "<" or ">" names the descriptor that is
    // redirected; it is no word of the command.
    void descriptor_handling() {
        // Only an unquoted, all-digit word that is not itself a redirection target is a
        // descriptor. In "2>f" the 2 is dropped; "a2>f" and '2'>f keep their word as an argument.
        if (started_ && !quoted_ && !word_.empty() && pending_ == Pending::none) {
            bool digits = true;
            for (char c : word_) {
                if (!is_ascii_digit(c)) {
                    digits = false;
                    break;
                }
            }
            if (digits) {
                reset_word();
                return;
            }
        }
        finish_word();
    }

    void set_pending(Pending kind) {
        if (error_) return;
        // Two redirection operators with no target between them, as in "> > f", fail.
        if (pending_ != Pending::none) {
            fail("missing file name after redirection");
            return;
        }
        pending_ = kind;
    }

    void finish_segment(std::string_view op, std::size_t position) {
        finish_word();
        if (error_) return;
        if (pending_ != Pending::none) {
            fail("missing file name after redirection");
            return;
        }
        // The segment text is the trimmed slice from the end of the previous operator up to this
        // one, so inner quoting and spacing stay as typed.
        segment_.text = std::string(trim_spaces(text_.substr(segment_start_, position - segment_start_)));
        // A word, an assignment or a redirection makes a segment present, so "> f" alone is a
        // segment.
        const bool empty = segment_.words.empty() && !segment_.has_assignment && !segment_.writes_file &&
                           !segment_.reads_file;
        if (empty) {
            const bool at_end = op.empty() && position >= text_.size();
            // One empty segment is allowed: the end of a posix command whose last operator was a
            // lone "&". So "make &" parses as one background segment, while "make;" and "make &&"
            // fail.
            if (at_end && dialect_ == ShellDialect::posix && last_op_ == "&" && !segments_.empty()) return;
            fail("empty command between separators");
            return;
        }
        if (dialect_ == ShellDialect::posix) {
            // The operator that ends a segment decides its background flag: in "a & b", a runs in
            // the background.
            if (op == "&") segment_.background = true;
            if (has_subscript_expansion(segment_)) {
                fail("array subscript expansion");
                return;
            }
        }
        if (!segment_.words.empty()) {
            const std::string& name = segment_.words.front();
            if (dialect_ == ShellDialect::cmd && name.find_first_of(",;=") != std::string::npos) {
                fail("command name contains , ; =");
                return;
            }
            if (dialect_ == ShellDialect::powershell) {
                if (name == "%" || name == "?") {
                    fail("ForEach-Object/Where-Object alias");
                    return;
                }
                for (const std::string& word : segment_.words) {
                    // PowerShell's "--%" passes the rest of the line to the program unparsed, so
                    // it fails wherever it appears among the words.
                    if (word == "--%") {
                        fail("--% is not supported");
                        return;
                    }
                }
            }
        }
        segment_.separator = std::string(op);
        segments_.push_back(std::move(segment_));
        segment_ = ShellSegment{};
        // Only a plain "|" marks the next segment as piped; "||" does not.
        segment_.piped = (op == "|");
        segment_start_ = position + op.size();
        if (segment_start_ > text_.size()) segment_start_ = text_.size();
        last_op_ = std::string(op);
        // Only the cmd scanner reads at_command_start_, to drop "@" before each command.
        at_command_start_ = true;
    }

    // at() returns NUL past the end; callers pair it with has() so that a real NUL byte is not
    // taken for the end.
    char at(std::size_t i) const noexcept { return i < text_.size() ? text_[i] : '\0'; }
    bool has(std::size_t i) const noexcept { return i < text_.size(); }

    // A duplication target ("-" or digits) starting at `i`, followed by the end
    // of the text, a blank, a NUL byte or an operator character. Returns the
    // index after the target, or npos.
    std::size_t duplication_target_end(std::size_t i) const noexcept {
        std::size_t j = i;
        if (has(j) && text_[j] == '-') {
            ++j;
        } else {
            while (has(j) && is_ascii_digit(text_[j])) ++j;
            if (j == i) return npos;
        }
        if (!has(j)) return j;
        // The explicit length 10 keeps the NUL between tab and "&" in the set; without it the
        // literal would stop at that NUL.
        static constexpr std::string_view kFollow = std::string_view(" \t\0&();<>|", 10);
        // Example: in "2>&1 x" the target "1" ends at the blank and its end index is returned; in
        // "2>&1x" the x after the digits is no follower, so npos.
        return kFollow.find(text_[j]) != std::string_view::npos ? j : npos;
    }

    // ---- POSIX ------------------------------------------------------------

    void scan_posix() {
        if (std::string_view message = posix_prescan(text_); !message.empty()) {
            fail(message);
            return;
        }
        while (pos_ < text_.size() && !error_) {
            const char c = text_[pos_];
            // Inside single quotes each byte is literal up to the next quote; there is no escape.
            if (quote_ == Quote::single) {
                if (c == '\'') {
                    quote_ = Quote::none;
                } else {
                    word_.push_back(c);
                }
                ++pos_;
                continue;
            }
            if (quote_ == Quote::dbl) {
                posix_double_quoted(c);
                continue;
            }
            posix_unquoted(c);
        }
    }

    void posix_double_quoted(char c) {
        if (c == '"') {
            quote_ = Quote::none;
            ++pos_;
            return;
        }
        // Any expansion inside double quotes fails the parse rather than being tracked.
        if (c == '$' || c == '`') {
            fail("expansion inside double quotes");
            return;
        }
        if (c == '\\' && has(pos_ + 1)) {
            const char next = text_[pos_ + 1];
            // Only these four escapes drop the backslash. Before any other byte the backslash
            // stays in the word and that byte is read on the next pass, so "a\b" gives a\b.
            if (next == '"' || next == '$' || next == '`' || next == '\\') {
                word_.push_back(next);
                pos_ += 2;
                return;
            }
            if (next == '\n') {
                // Backslash and line feed inside double quotes join the lines:
                // both characters go, as the shell removes them.
                pos_ += 2;
                return;
            }
        }
        word_.push_back(c);
        ++pos_;
    }

    void posix_unquoted(char c) {
        switch (c) {
            case ' ':
            case '\t':
                finish_word();
                ++pos_;
                return;
            case '\'':
                mark_quoted();
                quote_ = Quote::single;
                ++pos_;
                return;
            case '"':
                mark_quoted();
                quote_ = Quote::dbl;
                ++pos_;
                return;
            case '\\':
                if (!has(pos_ + 1)) {
                    fail("trailing backslash");
                    return;
                }
                if (text_[pos_ + 1] == '\n' || text_[pos_ + 1] == '\r') {
                    fail("newline in command");
                    return;
                }
                // An escaped byte marks the word quoted, so \* is a literal star and a\=b is not
                // an assignment.
                mark_quoted();
                word_.push_back(text_[pos_ + 1]);
                pos_ += 2;
                return;
            case '\n':
            case '\r':
                fail("newline in command");
                return;
            case '#':
                // "#" starts a comment only at the start of a word; inside a word such as a#b it
                // is literal.
                if (started_) {
                    add_literal(c);
                    ++pos_;
                    return;
                }
                fail("comment (#)");
                return;
            case '$':
                // "$(" fails; any other "$" stays in the word and flags a variable, which
                // finish_word refuses in the command name.
                if (at(pos_ + 1) == '(' && has(pos_ + 1)) {
                    fail("command substitution $( )");
                    return;
                }
                add_literal(c);
                has_variable_ = true;
                ++pos_;
                return;
            case '`':
                fail("command substitution with backticks");
                return;
            case '(':
            case ')':
            case '{':
            case '}':
                fail("subshell or group ( ) { }");
                return;
            // Wildcards keep their text and only set the flag; quoted or escaped ones never reach
            // this case.
            case '*':
            case '?':
            case '[':
                add_literal(c);
                has_wildcard_ = true;
                ++pos_;
                return;
            case ';':
                finish_segment(";", pos_);
                ++pos_;
                return;
            case '&':
                posix_ampersand();
                return;
            case '|':
                // "|&" fails, while "||" and "|" end the segment with their own separator.
                if (at(pos_ + 1) == '&' && has(pos_ + 1)) {
                    fail("|& is not supported");
                    return;
                }
                if (at(pos_ + 1) == '|' && has(pos_ + 1)) {
                    finish_segment("||", pos_);
                    pos_ += 2;
                    return;
                }
                finish_segment("|", pos_);
                ++pos_;
                return;
            case '<':
                posix_less();
                return;
            case '>':
                posix_greater();
                return;
            default:
                add_literal(c);
                ++pos_;
                return;
        }
    }

    void posix_ampersand() {
        if (has(pos_ + 1) && text_[pos_ + 1] == '&') {
            finish_segment("&&", pos_);
            pos_ += 2;
            return;
        }
        // "&>" and "&>>" redirect output: the word before them is finished first, and the next
        // word becomes the target.
        if (has(pos_ + 1) && text_[pos_ + 1] == '>') {
            finish_word();
            pos_ += (has(pos_ + 2) && text_[pos_ + 2] == '>') ? 3 : 2;
            set_pending(Pending::output);
            return;
        }
        // A lone "&" ends the segment, and finish_segment marks that segment background.
        finish_segment("&", pos_);
        ++pos_;
    }

    void posix_less() {
        const char next = at(pos_ + 1);
        const bool more = has(pos_ + 1);
        // Process substitution and here-documents fail because the text they run or feed is not a
        // plain file name.
        if (more && next == '(') {
            fail("process substitution");
            return;
        }
        if (more && next == '<') {
            fail("here-document");
            return;
        }
        // "<&" duplicates a descriptor: leading digits are dropped as a descriptor, and the target
        // must be "-" or digits, so "<&file" fails.
        if (more && next == '&') {
            descriptor_handling();
            if (error_) return;
            const std::size_t end = duplication_target_end(pos_ + 2);
            if (end == npos) {
                fail("unsupported redirection <&");
                return;
            }
            pos_ = end;
            return;
        }
        if (more && next == '>') {
            descriptor_handling();
            if (error_) return;
            segment_.writes_file = true;
            // The target of "<>" becomes both an input and an output file in finish_word.
            set_pending(Pending::read_write);
            pos_ += 2;
            return;
        }
        descriptor_handling();
        set_pending(Pending::input);
        ++pos_;
    }

    void posix_greater() {
        if (has(pos_ + 1) && text_[pos_ + 1] == '(') {
            fail("process substitution");
            return;
        }
        descriptor_handling();
        if (error_) return;
        // Takes ">", ">>" and ">|"; a "&" followed by "-" or digits is a duplication that records
        // nothing, while ">&out" falls through and makes out a written file.
        ++pos_;
        if (has(pos_) && (text_[pos_] == '>' || text_[pos_] == '|')) ++pos_;
        if (has(pos_) && text_[pos_] == '&') {
            ++pos_;
            const std::size_t end = duplication_target_end(pos_);
            if (end != npos) {
                pos_ = end;
                return;
            }
        }
        set_pending(Pending::output);
    }

    // ---- cmd --------------------------------------------------------------

    void scan_cmd() {
        if (std::string_view message = cmd_prescan(text_); !message.empty()) {
            fail(message);
            return;
        }
        while (pos_ < text_.size() && !error_) {
            const char c = text_[pos_];
            // cmd double quotes have no escape; every byte up to the next quote is literal.
            if (quote_ == Quote::cmd_dbl) {
                if (c == '"') {
                    quote_ = Quote::none;
                } else {
                    word_.push_back(c);
                }
                ++pos_;
                continue;
            }
            // "@" is dropped only before the first non-blank byte of a command, and
            // at_command_start_ is set again after every operator.
            if (c == '@' && at_command_start_) {
                ++pos_;
                continue;
            }
            if (is_blank(c)) {
                finish_word();
                ++pos_;
                continue;
            }
            at_command_start_ = false;
            cmd_unquoted(c);
        }
    }

    void cmd_unquoted(char c) {
        switch (c) {
            case '"':
                mark_quoted();
                quote_ = Quote::cmd_dbl;
                ++pos_;
                return;
            case '&':
                if (at(pos_ + 1) == '&' && has(pos_ + 1)) {
                    finish_segment("&&", pos_);
                    pos_ += 2;
                } else {
                    finish_segment("&", pos_);
                    ++pos_;
                }
                return;
            case '|':
                if (at(pos_ + 1) == '|' && has(pos_ + 1)) {
                    finish_segment("||", pos_);
                    pos_ += 2;
                } else {
                    finish_segment("|", pos_);
                    ++pos_;
                }
                return;
            case '(':
            case ')':
                fail("( ) block");
                return;
            case '^':
                fail("^ escape");
                return;
            case '*':
            case '?':
                add_literal(c);
                has_wildcard_ = true;
                ++pos_;
                return;
            case '/':
                // A "/" right after an unfinished command name splits it off as a word of its own:
                // "dir/s" gives words [dir, /s].
                if (segment_.words.empty() && started_ && pending_ == Pending::none) {
                    finish_word();
                }
                add_literal(c);
                ++pos_;
                return;
            case '<':
                descriptor_handling();
                set_pending(Pending::input);
                ++pos_;
                return;
            case '>':
                descriptor_handling();
                if (error_) return;
                ++pos_;
                if (has(pos_) && text_[pos_] == '>') ++pos_;
                // Only ">&" followed by a digit is a duplication; its digits are consumed and
                // nothing is recorded, as in "2>&1".
                if (has(pos_ + 1) && text_[pos_] == '&' && is_ascii_digit(text_[pos_ + 1])) {
                    ++pos_;
                    while (has(pos_) && is_ascii_digit(text_[pos_])) ++pos_;
                    return;
                }
                set_pending(Pending::output);
                return;
            default:
                add_literal(c);
                ++pos_;
                return;
        }
    }

    // ---- PowerShell -------------------------------------------------------

    void scan_powershell() {
        if (std::string message = powershell_prescan(text_); !message.empty()) {
            fail(message);
            return;
        }
        while (pos_ < text_.size() && !error_) {
            const char c = text_[pos_];
            // A doubled closing quote inside a quoted string gives one literal quote: 'it''s'
            // yields it's. The pre-scan has already refused "$" and the backtick, so double quotes
            // need no expansion handling.
            if (quote_ == Quote::single || quote_ == Quote::dbl) {
                const char closing = quote_ == Quote::single ? '\'' : '"';
                if (c == closing) {
                    if (has(pos_ + 1) && text_[pos_ + 1] == closing) {
                        word_.push_back(closing);
                        pos_ += 2;
                    } else {
                        quote_ = Quote::none;
                        ++pos_;
                    }
                } else {
                    word_.push_back(c);
                    ++pos_;
                }
                continue;
            }
            switch (c) {
                case ' ':
                case '\t':
                    finish_word();
                    ++pos_;
                    break;
                case '\'':
                    mark_quoted();
                    quote_ = Quote::single;
                    ++pos_;
                    break;
                case '"':
                    mark_quoted();
                    quote_ = Quote::dbl;
                    ++pos_;
                    break;
                case '*':
                case '?':
                    add_literal(c);
                    has_wildcard_ = true;
                    ++pos_;
                    break;
                case '|':
                    // "||" fails, and "|" is the only PowerShell separator because the pre-scan
                    // refuses ";" and "&".
                    if (has(pos_ + 1) && text_[pos_ + 1] == '|') {
                        fail("|| is not supported");
                        break;
                    }
                    finish_segment("|", pos_);
                    ++pos_;
                    break;
                default:
                    add_literal(c);
                    ++pos_;
                    break;
            }
        }
    }

    std::string_view text_;
    ShellDialect dialect_;
    // Index of the next byte; each step either advances it or sets error_, which ends the scan
    // loops.
    std::size_t pos_ = 0;
    Quote quote_ = Quote::none;

    std::string word_;
    bool started_ = false;
    bool quoted_ = false;
    bool has_variable_ = false;
    bool has_wildcard_ = false;
    // Length of word_ when quoting first began in this word; npos while the word is unquoted.
    std::size_t quote_offset_ = npos;

    ShellSegment segment_;
    std::size_t segment_start_ = 0;
    // A redirection operator waiting for its target word; reset by finish_word once that word is
    // taken.
    Pending pending_ = Pending::none;
    // Separator that ended the previous segment; read only for the trailing "&" case in
    // finish_segment.
    std::string last_op_;
    bool error_ = false;
    std::string message_;
    bool at_command_start_ = true;

    std::vector<ShellSegment> segments_;
};

}  // namespace

ParsedCommand parse_shell_command(std::string_view text, ShellDialect dialect) {
    // Text made only of spaces and tabs succeeds with no segments; any other whitespace goes to
    // the dialect's scanner.
    if (text.find_first_not_of(" \t") == std::string_view::npos) {
        ParsedCommand empty;
        empty.ok = true;
        return empty;
    }
    return Parser(text, dialect).run();
}

std::optional<ShellDialect> dialect_for_tool(std::string_view tool, ShellDialect bash_dialect) {
    // bash is parsed in whichever dialect the caller passes; tools other than these two have no
    // shell dialect.
    if (tool == "bash") return bash_dialect;
    if (tool == "PowerShell") return ShellDialect::powershell;
    return std::nullopt;
}

std::string collapse_blanks(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool pending_blank = false;
    for (char c : text) {
        if (is_blank(c)) {
            // Runs of spaces and tabs become one space, and leading and trailing ones are dropped:
            // "  a \t b " gives "a b".
            pending_blank = !out.empty();
            continue;
        }
        if (pending_blank) out.push_back(' ');
        pending_blank = false;
        out.push_back(c);
    }
    return out;
}

std::string program_basename(std::string_view word) {
    const std::size_t cut = word.find_last_of("/\\");
    // Takes the part after the last "/" or "\" and runs it through text::ascii_lower, then cuts a
    // trailing ".exe": "/usr/bin/env" gives "env", "C:\bin\git.exe" gives "git".
    std::string name = text::ascii_lower(cut == std::string_view::npos ? word : word.substr(cut + 1));
    if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".exe") == 0) name.resize(name.size() - 4);
    return name;
}

bool is_posix_reserved_word(std::string_view word) noexcept {
    static constexpr std::array<std::string_view, 22> kReserved = {
        "if",    "then",     "else",   "elif", "fi", "do", "done", "case", "esac", "while", "until",
        "for",   "in",       "function", "select", "!", "{", "}", "[[", "]]", "time", "coproc"};
    // Exact, case-sensitive match, so "If" is not reserved.
    for (std::string_view reserved : kReserved) {
        if (word == reserved) return true;
    }
    return false;
}

}  // namespace vesko::perm

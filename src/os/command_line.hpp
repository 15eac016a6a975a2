// The command line of a Windows program. Windows hands a child one string,
// not an argument vector; the child splits it again, nearly always by the
// rules of the MSVC runtime (the same as CommandLineToArgvW). Building that
// string is pure text work, so it lives above the platform seam and is
// tested on every platform; spawn_process on Windows is its caller.
//
// The rules it inverts: arguments are separated by spaces or tabs; a double
// quote starts or ends a quoted part, in which spaces and tabs are kept;
// backslashes are literal except before a double quote, where 2n of them
// stand for n backslashes and 2n+1 for n backslashes and a literal quote.
// The program name (argv[0]) is read by a simpler rule, without escapes: up
// to the next quote when it starts with one, else up to the first space.
//
// cmd.exe does not split its command line that way: the text after /c (or
// /k) is a command it reads itself, character by character. With /s it
// drops the first and the last double quote of that text and runs what lies
// between, as it is. So for cmd.exe the command after /c goes in verbatim,
// inside one pair of quotes when /s is among the switches: the argument
// vector {"cmd.exe", "/d", "/s", "/c", "echo a& cd"} gives
// "cmd.exe" /d /s /c "echo a& cd". Quoting it by the runtime's rules would
// change it, since cmd.exe knows no backslash escapes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vesko::os {

// Appends `argument` to `out` so that the runtime's rules read it back as
// exactly one argument: as it is when it is not empty and holds no space,
// tab, line feed, vertical tab or double quote; otherwise in double quotes,
// each quote escaped and the backslashes before a quote (or before the
// closing quote) doubled. UTF-8 passes through unchanged.
void append_windows_argument(std::string_view argument, std::string& out);

// The argument vector a command line stands for, read as CommandLineToArgvW
// reads it: the program name by its own rule, then the arguments; inside
// quotes two quotes in a row give one literal quote, as do three outside
// them. Empty for an empty line. Used to read other processes' command
// lines, and the oracle of the quoting above.
std::vector<std::string> split_windows_command_line(std::string_view line);

// True when the last component of `program` (after the last '/' or '\')
// is "cmd" or "cmd.exe", in any case.
bool names_cmd_exe(std::string_view program) noexcept;

// The command line of `argv`, its items separated by one space. argv[0] is
// the program name, always in double quotes (a double quote inside it, which
// no Windows file name holds, is dropped). With `cmd_exe_rules`, the
// arguments up to the first "/c" or "/k" (any case) are quoted as usual, the
// one after it is the command and goes in verbatim, and any further
// arguments are quoted as usual and follow it; with "/s" among the switches
// the command and what follows it go inside one pair of double quotes.
// Empty for an empty `argv`.
std::string windows_command_line(const std::vector<std::string>& argv, bool cmd_exe_rules);

// windows_command_line with cmd.exe's rules when argv[0] names cmd.exe.
std::string windows_command_line(const std::vector<std::string>& argv);

// The command line that runs the batch file `script` with `arguments`
// through `cmd_exe` (a path): "<cmd_exe>" /d /v:off /s /c ""<script>" <args>",
// each argument as it is when it holds only letters, digits, non-ASCII text
// and - _ . / \ : @ + ~, in double quotes otherwise (the empty one too).
// /d skips the AutoRun commands of the registry, /v:off the delayed "!"
// expansion. False, with `out` unchanged, when the script or an argument
// holds a double quote, a '%', a line break or a NUL.
bool windows_batch_command_line(std::string_view cmd_exe, std::string_view script,
                                const std::vector<std::string>& arguments, std::string& out);

}  // namespace vesko::os

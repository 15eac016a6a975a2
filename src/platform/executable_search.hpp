// Which program a command name denotes, and a clean search path.
//
// Lists of directories are PATH-style lists separated by this platform's
// separator: ":" on POSIX, ";" on Windows. A path is absolute when it begins
// with "/" on POSIX; on Windows when it begins with a drive letter, a colon
// and a separator ("C:\", "C:/") or is a UNC path ("\\server\share",
// "//server/share"); "\dir" and "C:dir" depend on a current directory there
// and are not. On POSIX there are no executable extensions: a candidate is a
// regular file (links followed) with an execute bit. On Windows a candidate
// is a regular file whose extension is one of PATHEXT's (compared without
// regard to case, as the file system compares names): a name with such an
// extension is looked for as it is, any other name with each extension
// appended in turn. Relative directories, empty entries included, are never
// searched, so a command name never resolves to a file of the working
// directory. Nothing here fails loudly: what cannot be read or found gives
// the empty string.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vesko::subprocess {

// The separator of PATH-style lists on this platform.
#if defined(_WIN32)
inline constexpr char kPathListSeparator = ';';
#else
inline constexpr char kPathListSeparator = ':';
#endif

// The executable extensions Windows assumes when PATHEXT is unset or empty.
inline constexpr std::string_view kDefaultPathExt = ".COM;.EXE;.BAT;.CMD";

// The variable's value; empty when the name is empty or the variable is
// unset or empty. Values are returned as the environment holds them (file
// names are bytes here; UTF-8 on Windows).
std::string getenv_utf8(std::string_view name);

// The pieces between separators, in order, empty pieces included (an empty
// text gives one empty piece). The views point into `list`.
std::vector<std::string_view> split_list(std::string_view list);

// True when `path` is absolute on this platform (see above). An empty or
// all-space text is not.
bool is_absolute_path(std::string_view path);

// The list with only its absolute pieces, each as written; a piece wrapped
// in one pair of double quotes is judged without them (and kept with them).
std::string sanitize_path_list(std::string_view list);

// The full path of the program `name` denotes: for each absolute directory
// of `dirs` in order (one pair of surrounding double quotes removed), the
// directory joined with `name` (an absolute name stands for itself) when that
// is an executable regular file. Empty when nothing matches or `name` is
// empty. `pathext` is the ";" list of executable extensions on Windows (empty:
// the PATHEXT of the environment, else kDefaultPathExt); an appended
// extension is spelt as the list spells it. POSIX has no executable
// extensions and ignores it.
std::string find_executable(std::string_view name, std::string_view dirs,
                            std::string_view pathext = {});

// The directory of the running executable ("/" for a program at the root;
// "C:\" on Windows); empty when its path cannot be read.
std::string own_module_dir();

// Removes empty and blank pieces from PATH in the process environment (an
// empty piece means the working directory to the system's own search) and
// returns the PATH now in force. A clean PATH is left untouched; a PATH made
// only of separators and blanks is removed. For start-up, before other
// threads start children.
std::string normalize_path_env();

}  // namespace vesko::subprocess

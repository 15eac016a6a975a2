/*
 * Builds one table per shell dialect of the commands treated as read-only, and answers lookups and
 * forbidden-option checks against those tables. entry() assembles each ReadOnlyTool.
 * shared_entries supplies the list common to POSIX and cmd, which build_posix_table and
 * build_cmd_table extend; build_powershell_table builds its own. table_for keeps each table in a
 * function-local static. find_read_only_tool turns the command word into a key, scans the
 * dialect's table and returns a pointer into that static vector, and ReadOnlyTool::forbids_option
 * tests option words against the entry's specifications through option_spec_matches.
 */
#include "perm/read_only_tables.hpp"

#include <algorithm>
#include <initializer_list>

#include "perm/matchers.hpp"

namespace vesko::perm {
namespace {

using Specs = std::initializer_list<const char*>;

// The defaults make a plain entry judge its operands as path tokens and refuse no option, so
// entry("cat") is the whole description of cat.
ReadOnlyTool entry(const char* name, ArgRule rule = ArgRule::paths, Specs forbidden = {},
                   bool rejects_separators = false, bool windows_alias_only = false) {
    ReadOnlyTool tool;
    tool.name = name;
    tool.arg_rule = rule;
    // The specifications keep their listed order, which is the order in which forbids_option tries
    // them before stopping at the first match.
    for (const char* spec : forbidden) tool.forbidden_options.emplace_back(spec);
    tool.rejects_cmd_separators = rejects_separators;
    tool.windows_alias_only = windows_alias_only;
    return tool;
}

// The entries that the POSIX shell and cmd tables share. Beyond the options
// that write ("sort -o", "tree -o"), run a program ("rg --pre", "sort
// --compress-program", "find -exec") or read lists of further files
// ("--files0-from"), the options that follow symbolic links while walking a
// tree are refused as well: a link inside the roots may point anywhere, and
// only the paths on the command line are resolved before the command runs.
std::vector<ReadOnlyTool> shared_entries(bool cmd_table) {
    std::vector<ReadOnlyTool> t;
    t.push_back(entry("ls", ArgRule::paths, {"-L", "--dereference"}));
    t.push_back(entry("cat"));
    t.push_back(entry("head"));
    t.push_back(entry("tail"));
    t.push_back(entry("wc", ArgRule::paths, {"--files0-from"}));
    for (const char* grep : {"grep", "egrep", "fgrep"})
        t.push_back(entry(grep, ArgRule::paths, {"-R", "--dereference-recursive"}));
    t.push_back(entry("rg", ArgRule::paths,
                      {"--pre", "--pre-glob", "-z", "--search-zip", "--hostname-bin", "-L", "--follow"}));
    t.push_back(entry("file", ArgRule::paths, {"-C", "--compile", "-f", "--files-from"}));
    t.push_back(entry("stat"));
    t.push_back(entry("du", ArgRule::paths, {"--files0-from", "-L", "--dereference"}));
    t.push_back(entry("df"));
    t.push_back(entry("realpath"));
    // A recursive diff follows the links it meets and prints their contents.
    t.push_back(entry("diff", ArgRule::paths, {"-r", "--recursive"}));
    t.push_back(entry("cmp"));
    t.push_back(entry("comm"));
    t.push_back(entry("cut"));
    t.push_back(entry("tree", ArgRule::paths, {"-o", "-R", "-l"}));
    // Only the cmd table adds "/o" and "/t". These are matched as case-insensitive switch
    // prefixes, so "/O" and "/output" are both refused there.
    if (cmd_table) {
        t.push_back(entry("sort", ArgRule::paths,
                          {"-o", "--output", "-T", "--temporary-directory", "--compress-program",
                           "--files0-from", "/o", "/t"}));
    } else {
        t.push_back(entry("sort", ArgRule::paths,
                          {"-o", "--output", "-T", "--temporary-directory", "--compress-program",
                           "--files0-from"}));
    }
    // uniq takes at most one operand, because a second uniq operand names the file it writes to.
    t.push_back(entry("uniq", ArgRule::one_operand));
    t.push_back(entry("echo", ArgRule::unchecked));
    for (const char* name : {"pwd", "whoami", "uname", "id"}) t.push_back(entry(name, ArgRule::no_operands));
    t.push_back(entry("hostname", ArgRule::no_arguments));
    for (const char* name : {"basename", "dirname", "which"}) t.push_back(entry(name, ArgRule::unchecked));
    t.push_back(entry("tr", ArgRule::stdin_filter));
    // The "=" form matches only the whole word. Without it, "-L" would be read as a short letter
    // and refuse any single-dash predicate word containing an "L".
    t.push_back(entry("find", ArgRule::paths,
                      {"=-exec", "=-execdir", "=-ok", "=-okdir", "=-delete", "=-fprint", "=-fprint0",
                       "=-fprintf", "=-fls", "=-L", "=-follow"}));
    t.push_back(entry("git", ArgRule::git));
    return t;
}

std::vector<ReadOnlyTool> build_posix_table() {
    std::vector<ReadOnlyTool> t = shared_entries(false);
    t.push_back(entry("date", ArgRule::date_format));
    return t;
}

std::vector<ReadOnlyTool> build_cmd_table() {
    std::vector<ReadOnlyTool> t = shared_entries(true);
    t.push_back(entry("dir", ArgRule::paths, {}, true));
    t.push_back(entry("type", ArgRule::paths, {}, true));
    // These specifications go through the "/" prefix rule, so "/F:list.txt" is refused whatever
    // follows the colon.
    t.push_back(entry("findstr", ArgRule::paths, {"/f:", "/g:", "/d:"}));
    t.push_back(entry("where", ArgRule::paths, {"/r"}));
    t.push_back(entry("ver", ArgRule::no_arguments));
    t.push_back(entry("fc"));
    return t;
}

std::vector<ReadOnlyTool> build_powershell_table() {
    std::vector<ReadOnlyTool> t;
    // A "-Name" specification of three or more characters matches any non-empty prefix of the
    // parameter, ignoring case, so "-f", "-Follow" and "-FOLLOWSYMLINK" are all refused.
    t.push_back(entry("get-childitem", ArgRule::paths, {"-FollowSymlink"}));
    t.push_back(entry("gci", ArgRule::paths, {"-FollowSymlink"}));
    // ls, dir, cat, type and sort carry windows_alias_only. The full cmdlet names and the aliases
    // gci, gc, gl and sls do not.
    t.push_back(entry("ls", ArgRule::paths, {"-FollowSymlink"}, false, true));
    t.push_back(entry("dir", ArgRule::paths, {"-FollowSymlink"}, false, true));
    t.push_back(entry("get-content"));
    t.push_back(entry("gc"));
    t.push_back(entry("cat", ArgRule::paths, {}, false, true));
    t.push_back(entry("type", ArgRule::paths, {}, false, true));
    for (const char* name : {"get-location", "pwd", "gl"}) t.push_back(entry(name, ArgRule::no_arguments));
    t.push_back(entry("select-string"));
    t.push_back(entry("sls"));
    t.push_back(entry("measure-object", ArgRule::no_operands));
    t.push_back(entry("measure", ArgRule::no_operands));
    for (const char* name : {"select-object", "select", "sort-object"}) t.push_back(entry(name));
    t.push_back(entry("sort", ArgRule::paths, {}, false, true));
    for (const char* name : {"format-table", "ft", "format-list", "fl", "out-string"}) t.push_back(entry(name));
    for (const char* name : {"get-item", "gi", "test-path", "resolve-path", "rvpa", "split-path", "join-path"})
        t.push_back(entry(name));
    t.push_back(entry("get-date", ArgRule::no_arguments));
    t.push_back(entry("get-filehash"));
    t.push_back(entry("git", ArgRule::git));
    return t;
}

// Each table is built on its dialect's first call. Function-local static initialisation is
// thread-safe, and the returned reference stays valid for the life of the process. Every dialect
// other than cmd and powershell gets the POSIX table.
const std::vector<ReadOnlyTool>& table_for(ShellDialect dialect) {
    switch (dialect) {
        case ShellDialect::cmd: {
            static const std::vector<ReadOnlyTool> table = build_cmd_table();
            return table;
        }
        case ShellDialect::powershell: {
            static const std::vector<ReadOnlyTool> table = build_powershell_table();
            return table;
        }
        default: {
            static const std::vector<ReadOnlyTool> table = build_posix_table();
            return table;
        }
    }
}

bool iequals(std::string_view a, std::string_view b) {
    // The size test first skips lowering two strings that cannot be equal.
    return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

// The name of a "--name" or "--name=value" argument: after "--", up to "=".
std::string_view long_option_name(std::string_view option) {
    // Callers pass only words that begin with "--". For example, "--pre=cat" yields "pre", and
    // "--follow", which has no "=", yields "follow" because min caps npos at the size.
    std::string_view rest = option.substr(2);
    return rest.substr(0, std::min(rest.find('='), rest.size()));
}

}  // namespace

// For example, "GREP.EXE" becomes "grep", and the word ".exe" alone becomes the empty string.
std::string normalize_command_name(std::string_view word) {
    std::string name = ascii_lower(word);
    if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".exe") == 0) name.resize(name.size() - 4);
    return name;
}

std::string tool_lookup_key(ShellDialect dialect, std::string_view word) {
    // POSIX keys keep their case, so "LS" finds nothing there, while under cmd "Ls.exe" finds the
    // "ls" entry.
    if (dialect == ShellDialect::cmd || dialect == ShellDialect::powershell) return normalize_command_name(word);
    return std::string(word);
}

const ReadOnlyTool* find_read_only_tool(ShellDialect dialect, std::string_view word) {
    const std::string key = tool_lookup_key(dialect, word);
    // The scan is linear, and the first entry whose name equals the key wins.
    for (const ReadOnlyTool& tool : table_for(dialect))
        if (tool.name == key) return &tool;
    return nullptr;
}

std::optional<ReadOnlyToolInfo> read_only_tool_info(ShellDialect dialect, std::string_view word) {
    const ReadOnlyTool* tool = find_read_only_tool(dialect, word);
    if (tool == nullptr) return std::nullopt;
    return ReadOnlyToolInfo{tool->arg_rule, tool->windows_alias_only, tool->name};
}

bool option_spec_matches(std::string_view spec, std::string_view option, ShellDialect dialect) {
    const bool windows_dialect = dialect == ShellDialect::cmd || dialect == ShellDialect::powershell;
    // 1. Long options: exact, "=value", or a GNU-style abbreviation.
    if (spec.size() >= 3 && spec.starts_with("--")) {
        // Take the spec "--output". The words "--output" and "--output=f" match. The abbreviation
        // "--out" also matches, because "output" starts with "out". The word "--outputx" falls to
        // the name test, is longer than "output" and fails. A bare "--" has an empty name and
        // fails.
        if (option == spec) return true;
        if (option.starts_with(spec) && option.size() > spec.size() && option[spec.size()] == '=') return true;
        if (option.starts_with("--")) {
            std::string_view name = long_option_name(option);
            std::string_view spec_name = spec.substr(2);
            return !name.empty() && name.size() <= spec_name.size() && spec_name.starts_with(name);
        }
        return false;
    }
    // 2. "=word": exactly that word.
    if (spec.starts_with("=")) {
        std::string_view word = spec.substr(1);
        return windows_dialect ? iequals(option, word) : option == word;
    }
    // 3. cmd switches: a case-insensitive prefix.
    if (spec.starts_with("/")) {
        // The spec's length of the option is compared without regard to case. For example, "/R"
        // and "/recurse" both match the spec "/r".
        return option.starts_with("/") && option.size() >= spec.size() &&
               iequals(option.substr(0, spec.size()), spec);
    }
    // 4. A short option letter, also inside combined short options.
    if (spec.size() == 2 && spec[0] == '-') {
        // The letter is looked for anywhere after the dash. The spec "-R" matches "-R", "-nR" and
        // "-Rx". Case is kept, so the spec "-R" does not match "-r", and a lone "-" never matches.
        return option.starts_with("-") && !option.starts_with("--") && option.size() > 1 &&
               option.substr(1).find(spec[1]) != std::string_view::npos;
    }
    // 5. PowerShell parameters: any non-empty prefix, case ignored.
    if (dialect == ShellDialect::powershell && spec.size() >= 3 && spec[0] == '-' && spec[1] != '-') {
        // This rule is reached only for specs of three or more characters, because two-character
        // specs were taken by the short-letter rule above. Under PowerShell, "-L" therefore stays
        // a letter test.
        if (!option.starts_with("-")) return false;
        std::string name = ascii_lower(option.substr(1));
        std::string spec_name = ascii_lower(spec.substr(1));
        return !name.empty() && name.size() <= spec_name.size() && spec_name.starts_with(name);
    }
    // 6. Anything else: byte for byte.
    return option == spec;
}

bool ReadOnlyTool::forbids_option(std::string_view option, ShellDialect dialect) const {
    // The result is true as soon as any specification matches. An entry with no specifications
    // forbids nothing.
    for (const std::string& spec : forbidden_options)
        if (option_spec_matches(spec, option, dialect)) return true;
    return false;
}

bool ReadOnlyTool::is_listing_tool() const {
    return name == "ls" || name == "dir" || name == "tree" || name == "du" || name == "get-childitem" ||
           name == "gci";
}

}  // namespace vesko::perm

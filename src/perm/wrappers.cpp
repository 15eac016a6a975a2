/*
 * Recognizes commands that only launch another command and measures how many leading words they
 * take, so callers see the program that really runs. A fixed table lists each wrapper's name, its
 * options whose value is a separate word, and how many positional words it consumes.
 * wrapper_prefix walks the words, dropping NAME=value words and then each wrapper with its
 * options, settings and positional words, repeating for stacked wrappers. When flock runs a -c
 * string or env splits a string with -S, stripping stops and runs_nested_shell reports them
 * instead. runs_nested_shell also flags listed shells and evaluators, "script -c" and "find
 * -exec".
 */
#include "perm/wrappers.hpp"

#include <algorithm>
#include <array>
#include <cstddef>

#include "base/text.hpp"

namespace vesko::perm {
namespace {

bool is_ascii_letter(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_name_char(char c) noexcept { return is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '_'; }

// `NAME=value`: a letter or "_", then letters, digits or "_" up to an "=".
bool is_assignment_word(std::string_view word) noexcept {
    // Examples: "FOO=bar" and "_x=" qualify; "1A=x", "=x", "A-B=c" and a word with no "=" do not.
    if (word.empty() || !(is_ascii_letter(word[0]) || word[0] == '_')) return false;
    std::size_t i = 1;
    while (i < word.size() && is_name_char(word[i])) ++i;
    return i < word.size() && word[i] == '=';
}

// Each entry is name, cmd-only flag, value-taking options and positional count. For example,
// timeout's 1 drops the "10" in "timeout 10 make", leaving "make".
std::vector<WrapperSpec> build_wrapper_table() {
    using V = std::vector<std::string>;
    return {
        {"env", false, V{"-u", "--unset", "-C", "--chdir"}, 0},
        {"sudo", false,
         V{"-u", "-g", "-C", "-D", "-h", "-p", "-R", "-r", "-t", "-T", "-U", "--user", "--group", "--close-from",
           "--chdir", "--host", "--prompt", "--chroot", "--role", "--type", "--command-timeout", "--other-user"},
         0},
        {"nohup", false, V{}, 0},
        {"nice", false, V{"-n", "--adjustment"}, 0},
        {"timeout", false, V{"-s", "--signal", "-k", "--kill-after"}, 1},
        {"time", false, V{"-f", "--format", "-o", "--output"}, 0},
        {"stdbuf", false, V{"-i", "--input", "-o", "--output", "-e", "--error"}, 0},
        {"xargs", false,
         V{"-I", "-n", "-P", "-L", "-d", "-E", "-s", "-a", "--max-args", "--max-procs", "--max-lines", "--delimiter",
           "--eof", "--max-chars", "--arg-file", "--replace"},
         0},
        {"command", false, V{}, 0},
        {"builtin", false, V{}, 0},
        {"exec", false, V{"-a"}, 0},
        {"doas", false, V{"-u", "-C"}, 0},
        {"ionice", false, V{"-c", "--class", "-n", "--classdata", "-p", "--pid", "-P", "--pgid", "-u", "--uid"}, 0},
        {"chrt", false, V{"-T", "--sched-runtime", "-P", "--sched-period", "-D", "--sched-deadline"}, 1},
        {"taskset", false, V{}, 1},
        {"chroot", false, V{"--userspec", "--groups"}, 1},
        {"busybox", false, V{}, 0},
        {"unbuffer", false, V{}, 0},
        {"flock", false, V{"-w", "--wait", "--timeout", "-E", "--conflict-exit-code"}, 1},
        {"call", true, V{}, 0},
        {"start", true, V{"/d", "/node", "/affinity"}, 0},
        // Further Linux programs that run the command given after their options.
        {"setsid", false, V{}, 0},
        {"nsenter", false, V{"-t", "--target", "-S", "--setuid", "-G", "--setgid"}, 0},
        {"unshare", false,
         V{"-R", "--root", "-w", "--wd", "-S", "--setuid", "-G", "--setgid", "--propagation", "--setgroups",
           "--map-user", "--map-group", "--map-users", "--map-groups", "--monotonic", "--boottime"},
         0},
        {"pkexec", false, V{"-u", "--user"}, 0},
        {"fakeroot", false, V{"-l", "--lib", "--faked", "-s", "-i", "-b"}, 0},
        {"eatmydata", false, V{}, 0},
        {"strace", false, V{"-e", "-o", "-p", "-s", "-u", "-a", "-b", "-E", "-I", "-O", "-S", "-X", "-P"}, 0},
    };
}

// Matches the name form exactly. Entries marked cmd_only are found only for ShellDialect::cmd, so
// "call" and "start" are ordinary commands in other dialects.
const WrapperSpec* find_wrapper(std::string_view form, ShellDialect dialect) {
    for (const WrapperSpec& spec : wrapper_table()) {
        if (spec.name == form && (!spec.cmd_only || dialect == ShellDialect::cmd)) return &spec;
    }
    return nullptr;
}

// An exact, case-sensitive comparison; cmd's "start" switches are lowercased by the caller before
// they reach it.
bool has_value_option(const WrapperSpec& spec, std::string_view option) {
    return std::find(spec.value_options.begin(), spec.value_options.end(), option) != spec.value_options.end();
}

// How many words an option word takes after itself (0 or 1), read as the
// wrapper's getopt-style parser reads it: "--name=value" takes none; "--name"
// takes one when it is, or uniquely abbreviates, a long option with a value;
// a cluster "-abc" takes one when its first value-taking letter is its last.
std::size_t option_value_words(const WrapperSpec& spec, std::string_view word) {
    // Long options: "--user=root" carries its value (0), and "--user" takes the next word (1).
    // "--chd", at least three characters long, takes one because it is a prefix of the listed
    // "--chdir"; the first listed long value option it prefixes decides. "--" alone gives 0.
    if (word.starts_with("--")) {
        if (word.find('=') != std::string_view::npos) return 0;
        if (has_value_option(spec, word)) return 1;
        if (word.size() < 3) return 0;
        for (const std::string& option : spec.value_options) {
            if (option.starts_with("--") && option.starts_with(word)) return 1;
        }
        return 0;
    }
    // Short options: the whole word may be a listed option ("-u"); otherwise the cluster is
    // scanned letter by letter. For sudo "-Eu", 'E' takes no value but 'u' does and is last, so
    // the next word is its value (1). For nice "-n5", 'n' is not last, so "5" is attached (0).
    if (has_value_option(spec, word)) return 1;
    for (std::size_t i = 1; i < word.size(); ++i) {
        const char option[3] = {'-', word[i], '\0'};
        if (has_value_option(spec, std::string_view(option, 2))) {
            return i + 1 == word.size() ? 1 : 0;
        }
    }
    return 0;
}

// Whether env's options (from `index`) include -S / --split-string, with
// which env splits its argument into a whole command line of its own.
bool env_splits_string(std::span<const std::string> words, std::size_t index) {
    // Looked up once; "env" is in the table and is not cmd-only, so the pointer is never null.
    static const WrapperSpec* const spec = find_wrapper("env", ShellDialect::posix);
    while (index < words.size()) {
        const std::string& word = words[index];
        // "--" ends env's options; what follows is the command, so no -S can come after it.
        if (word == "--") return false;
        if (word == "-") {
            ++index;
            continue;
        }
        if (word.empty() || word[0] != '-') return false;
        if (word.starts_with("--")) {
            const std::string_view name = std::string_view(word).substr(0, word.find('='));
            // Any prefix of "--split-string" of at least three characters counts, with or without
            // "=value": "--s" and "--sp=x" both return true.
            if (name.size() >= 3 && std::string_view("--split-string").starts_with(name)) return true;
        } else {
            // In a short cluster, "S" counts only before the first value-taking letter: "-iS"
            // returns true, but in "-uS" the "S" is -u's value and the scan stops.
            for (std::size_t i = 1; i < word.size(); ++i) {
                if (word[i] == 'S') return true;
                const char option[3] = {'-', word[i], '\0'};
                if (has_value_option(*spec, std::string_view(option, 2))) break;
            }
        }
        // Skips the option and, when it takes a separate value, that word too, e.g. "-u NAME".
        index += 1 + option_value_words(*spec, word);
    }
    return false;
}

bool flock_runs_command_at(std::span<const std::string> words, std::size_t start);

// Checked against program_basename of the first word. A listed name counts as a nested shell
// whatever its arguments, e.g. "bash script.sh".
constexpr std::array<std::string_view, 31> kNestedShells = {
    "sh",         "bash",     "zsh",   "dash",    "ksh",     "fish",     "cmd",  "powershell", "pwsh",  "wsl",
    "eval",       "iex",      "invoke-expression", "start-process", "saps", "watch", "su",
    // Further shells and builtins of this platform that run command text.
    "ash",        "mksh",     "yash",  "tcsh",    "csh",     "rbash",    "posh", "source",     ".",     "trap",
    "let",        "runuser",  "sg",    "parallel"};

}  // namespace

std::span<const WrapperSpec> wrapper_table() {
    static const std::vector<WrapperSpec> table = build_wrapper_table();
    return table;
}

namespace {

// The length of the wrapper prefix of `words`; `quoted(k)` tells whether word
// k was quoted (only cmd's "start" title depends on it).
template <typename Quoted>
std::size_t wrapper_prefix(std::span<const std::string> words, ShellDialect dialect, Quoted&& quoted) {
    // Trace ["sudo","-u","root","nice","-n5","make"]: sudo moves i to 1, and "-u" takes "root" (i
    // = 3); "nice" is no option, so sudo ends. nice moves i to 4, and "-n5" carries its value (i =
    // 5). "make" is no wrapper, so 5 is returned.
    std::size_t i = 0;  // the words before i are removed
    const std::size_t n = words.size();
    while (i < n) {
        // NAME=value words are dropped wherever a wrapper could start, e.g. both words before
        // "make" in "A=1 B=2 make".
        if (is_assignment_word(words[i])) {
            ++i;
            continue;
        }
        const std::string form = program_basename(words[i]);
        const WrapperSpec* spec = find_wrapper(form, dialect);
        if (spec == nullptr) break;
        // Stops in front of a flock or env that runs a command string, leaving it as the first
        // word so runs_nested_shell sees it.
        if (spec->name == "flock" && flock_runs_command_at(words, i)) break;
        if (spec->name == "env" && env_splits_string(words, i + 1)) break;
        ++i;
        const bool start_mode = spec->name == "start";
        while (i < n) {
            const std::string& word = words[i];
            // "--" ends the wrapper's options and is dropped along with them.
            if (word == "--") {
                ++i;
                break;
            }
            // cmd's start takes "/"-switches, compared in lowercase. "/d", "/node" and "/affinity"
            // also drop the next word, if there is one.
            if (start_mode) {
                if (word.empty() || word[0] != '/') break;
                const std::string lowered = text::ascii_lower(word);
                ++i;
                if (has_value_option(*spec, lowered) && i < n) ++i;
                continue;
            }
            // A lone "-" after env is skipped, while for every other wrapper it ends the options.
            if (spec->name == "env" && word == "-") {
                ++i;
                continue;
            }
            // The first word that is empty, not an option, or a lone "-" is where the positional
            // words or the wrapped command begin.
            if (word.empty() || word[0] != '-' || word == "-") break;
            // Clamped to n, so a value option at the very end, as in "sudo -u", cannot move i past
            // the words.
            i = std::min(n, i + 1 + option_value_words(*spec, word));
        }
        // env and sudo take every following word holding "=" as an
        // environment setting for the command, whatever the name looks like.
        if (spec->name == "env") {
            while (i < n && words[i].find('=') != std::string::npos) ++i;
        } else if (spec->name == "sudo") {
            while (i < n && words[i].find('=') != std::string::npos && words[i][0] != '=') ++i;
        }
        // Drops the fixed positional words after the options. The clamp means "timeout" alone
        // strips to nothing instead of overrunning.
        i = std::min(n, i + spec->positional);
        // For start, a quoted word right after the switches is its title and is dropped as well.
        // Without quote information (wrapper_prefix_length), a title is never dropped.
        if (start_mode && i < n && quoted(i)) ++i;
    }
    return i;
}

}  // namespace

std::vector<std::string> strip_command_wrappers(const ShellSegment& segment, ShellDialect dialect) {
    const std::vector<std::string>& words = segment.words;
    // Words beyond the end of word_quoted count as unquoted.
    auto quoted = [&](std::size_t k) { return k < segment.word_quoted.size() && segment.word_quoted[k]; };
    const std::size_t i = wrapper_prefix(words, dialect, quoted);
    // The result may be empty when the segment holds only wrappers and settings, e.g. "env A=1".
    return std::vector<std::string>(words.begin() + static_cast<std::ptrdiff_t>(i), words.end());
}

std::size_t wrapper_prefix_length(std::span<const std::string> words, ShellDialect dialect) {
    return wrapper_prefix(words, dialect, [](std::size_t) { return false; });
}

bool runs_nested_shell(std::span<const std::string> words) {
    if (words.empty()) return false;
    // Only the first word is examined, so "sudo bash" is caught here only if its wrappers were
    // stripped first.
    const std::string form = program_basename(words.front());
    if (std::find(kNestedShells.begin(), kNestedShells.end(), form) != kNestedShells.end()) return true;
    // script counts only when some word before "--" asks for a command: "-c", a word starting with
    // "--command", or a short cluster holding "c" such as "-qc".
    if (form == "script") {
        for (std::size_t k = 1; k < words.size(); ++k) {
            const std::string& word = words[k];
            if (word == "--") return false;
            if (word == "-c") return true;
            if (word.size() >= 9 && word.starts_with("--command")) return true;
            if (word.size() >= 2 && word[0] == '-' && word[1] != '-' && word.find('c', 1) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    if (form == "flock") return flock_runs_command_at(words, 0);
    if (form == "env") return env_splits_string(words, 1);
    // Any -exec, -execdir, -ok or -okdir word anywhere after the name counts.
    if (form == "find") {
        // find runs the command after -exec / -execdir / -ok / -okdir itself.
        for (std::size_t k = 1; k < words.size(); ++k) {
            const std::string& word = words[k];
            if (word == "-exec" || word == "-execdir" || word == "-ok" || word == "-okdir") return true;
        }
    }
    return false;
}

bool flock_runs_command(const std::vector<std::string>& words) { return flock_runs_command_at(words, 0); }

namespace {

// flock_runs_command for the words from `start` on (words[start] is "flock").
bool flock_runs_command_at(std::span<const std::string> words, std::size_t start) {
    // Only these exact words take a separate value here, so an attached form like "-w5" counts as
    // a single word.
    static constexpr std::array<std::string_view, 5> kValueOptions = {"-w", "--wait", "--timeout", "-E",
                                                                      "--conflict-exit-code"};
    std::size_t index = start + 1;
    while (index < words.size()) {
        const std::string& word = words[index];
        if (word == "--") {
            ++index;
            break;
        }
        // A command option among flock's own options already means it runs a string.
        if (is_command_option(word)) return true;
        // The first non-option word ends the options; index stays on it and the check below looks
        // at the word after it.
        if (word.empty() || word[0] != '-' || word == "-") break;
        const bool takes_value = std::find(kValueOptions.begin(), kValueOptions.end(), word) != kValueOptions.end();
        index += takes_value ? 2 : 1;
        // An option that expects a value but is the last word gives false.
        if (index > words.size()) return false;
    }
    // Needs a word after the one at index: "flock /tmp/l -c make" returns true, "flock /tmp/l
    // make" returns false.
    if (index >= words.size() || index + 1 >= words.size()) return false;
    return is_command_option(words[index + 1]);
}

}  // namespace

bool is_command_option(std::string_view word) noexcept {
    return word == "-c" || word == "--command" || (word.size() >= 10 && word.starts_with("--command="));
}

}  // namespace vesko::perm

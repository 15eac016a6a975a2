/*
 * Decides whether a git command line only reads, and builds the environment that a read-only git
 * run receives. check_git_read_only walks the global options, and each "-C" moves the directory
 * used for later path checks. It refuses signature words, then splits the words after the
 * subcommand into options and operands. It applies that subcommand's rules, using the option
 * tables and git_option_matches, and finally checks option values and, for content readers,
 * operands against the path rules. Path decisions gathered along the way are merged into one held
 * decision. harden_git_env adds lock, pager and config overrides, numbering its config pairs after
 * those the environment already holds.
 */
#include "perm/git_read_only.hpp"

#include <algorithm>
#include <string>

#include "perm/matchers.hpp"
#include "perm/path_resolution.hpp"
#include "perm/path_tokens.hpp"
#include "perm/read_only_tables.hpp"
#include "perm/shell_ctx.hpp"

namespace vesko::perm {
namespace {

using Specs = std::vector<std::string_view>;

// Options that make history commands produce diffs (which run textconv and
// external diff drivers), write files, or search content. Beyond the classic
// list, "--unified", "--binary", "--remerge-diff" and "--dd" also turn on
// patch output (checked with git 2.39: each runs a configured textconv).
const Specs& history_options() {
    // Matched in prefix mode, so extensions such as "--stat=10" also hit. Combined short flags
    // like "-np" hit through the letter "p", and long abbreviations like "--pat" still hit
    // "--patch".
    static const Specs specs = {"-p",        "-u",          "--patch",        "-U",          "--stat",
                                "--numstat", "--shortstat", "--dirstat",      "--summary",   "--word-diff",
                                "--color-words", "--cc",    "-c",             "-m",          "--diff-merges",
                                "--full-diff", "--ext-diff", "--textconv",    "--output",    "-G",
                                "-S",        "--pickaxe",   "-L",             "-W",          "--function-context",
                                "--unified", "--binary",    "--remerge-diff", "--dd"};
    return specs;
}

const Specs& branch_options() {
    // Compared exactly through one_of, not through git_option_matches, so combined short flags
    // such as "-av" and long abbreviations are refused.
    static const Specs specs = {"-a", "--all", "-r", "--remotes", "-v", "-vv", "--verbose", "--show-current",
                                "--list", "--no-color"};
    return specs;
}

const Specs& plumbing_subcommands() {
    // "describe" is checked against describe_options; every other name here is checked against
    // plumbing_options.
    static const Specs specs = {"rev-parse", "ls-files",   "ls-tree",  "rev-list",     "describe",
                                "merge-base", "show-ref", "name-rev", "count-objects"};
    return specs;
}

const Specs& plumbing_options() {
    static const Specs specs = {"--output"};
    return specs;
}

// "describe --dirty" refreshes the index and writes it back even when
// optional locks are off (git 2.39).
const Specs& describe_options() {
    static const Specs specs = {"--output", "--dirty"};
    return specs;
}

const Specs& cat_file_options() {
    static const Specs specs = {"--textconv", "--filters", "--batch-command"};
    return specs;
}

const Specs& config_query_options() {
    // A config call needs at least one of these, which makes git query instead of set.
    static const Specs specs = {"--get", "--get-all", "--get-regexp", "--list", "-l"};
    return specs;
}

const Specs& config_modifier_options() {
    // Options that are allowed next to a query; any config option outside both tables refuses the
    // call.
    static const Specs specs = {"--show-origin", "--show-scope", "--local", "--global", "--system",
                                "--name-only", "-z"};
    return specs;
}

const Specs& grep_options() {
    static const Specs specs = {"-O", "--open-files-in-pager", "--textconv", "--ext-grep"};
    return specs;
}

// Exact string equality, with no abbreviation or "=value" handling.
bool one_of(const Specs& specs, std::string_view word) {
    return std::find(specs.begin(), specs.end(), word) != specs.end();
}

// An empty word stops the run like a non-dash word. If from is at or past the end, the result is
// true.
bool all_dash_words(const std::vector<std::string>& words, std::size_t from) {
    for (std::size_t i = from; i < words.size(); ++i)
        if (words[i].empty() || words[i].front() != '-') return false;
    return true;
}

ReadOnlyCheck not_read_only(std::string_view subcommand) {
    return ReadOnlyCheck::fail("git: not read-only: " + std::string(subcommand));
}

// Reports only the first offending option, in word order.
std::optional<ReadOnlyCheck> first_forbidden(const std::vector<std::string>& options, const Specs& specs,
                                             bool prefix_mode) {
    for (const std::string& option : options)
        if (git_option_matches_any(specs, option, prefix_mode))
            return ReadOnlyCheck::fail("git: forbidden option: " + option);
    return std::nullopt;
}

}  // namespace

// Example: spec "-p" with option "-np" gives true, because the word is a single-dash cluster
// holding 'p'. Spec "-U" with "-U5" is true as well, since every character after the dash is
// searched. Two-letter specs return here and never reach the abbreviation branch.
bool git_option_matches(std::string_view spec, std::string_view option, bool prefix_mode) {
    if (spec.size() == 2 && spec[0] == '-') {
        return option.starts_with("-") && !option.starts_with("--") && option.size() > 1 &&
               option.substr(1).find(spec[1]) != std::string_view::npos;
    }
    if (spec.size() >= 3) {
        // In prefix mode "--stat" matches "--stat-count" and "--statx". Otherwise only "--stat"
        // itself or "--stat=..." match.
        if (prefix_mode) {
            if (option.starts_with(spec)) return true;
        } else if (option == spec ||
                   (option.starts_with(spec) && option.size() > spec.size() && option[spec.size()] == '=')) {
            return true;
        }
    }
    // Abbreviation applies in both modes. For example, "--out=f" gives the name "out", a prefix of
    // "output", so it matches. "--" and "--=x" give an empty name and never match.
    if (spec.starts_with("--") && option.starts_with("--")) {
        std::string_view rest = option.substr(2);
        std::string_view name = rest.substr(0, std::min(rest.find('='), rest.size()));
        std::string_view spec_name = spec.substr(2);
        return !name.empty() && name.size() <= spec_name.size() && spec_name.starts_with(name);
    }
    return false;
}

bool git_option_matches_any(const std::vector<std::string_view>& specs, std::string_view option,
                            bool prefix_mode) {
    for (std::string_view spec : specs)
        if (git_option_matches(spec, option, prefix_mode)) return true;
    return false;
}

ReadOnlyCheck check_git_read_only(const ShellSegment& segment, const ShellCtx& ctx) {
    const std::vector<std::string>& words = segment.words;
    std::optional<Decision> held;

    // Git resolves every "-C" relative to the directory of the one before, and
    // pathspecs and revisions ("HEAD:../x") relative to the last: the checks
    // below follow it there instead of staying in the shell's directory.
    ShellCtx here = ctx;
    // words[0] is "git", so scanning starts at the first global option.
    std::size_t i = 1;
    while (i < words.size() && !words[i].empty() && words[i].front() == '-') {
        const std::string& word = words[i];
        if (word == "-C") {
            if (i + 1 >= words.size()) return ReadOnlyCheck::fail("git: global option -C needs a path");
            // Each "-C" target must pass the path rules relative to the directory set by the
            // previous "-C", before it becomes that directory.
            ReadOnlyCheck check = check_path_token(words[i + 1], here);
            if (!check.read_only) return check;
            merge_path_decision(held, check.path_decision);
            // Example: with cwd /w, "-C a -C b" leaves here.cwd at /w/a/b (resolved where
            // possible). Operands and option values below are judged from there.
            here.cwd = resolved_or_normal(join_if_relative(here.cwd, words[i + 1], here.windows), here);
            i += 2;
            continue;
        }
        if (word == "--no-pager") {
            ++i;
            continue;
        }
        // Every other dash word before the subcommand is refused, "-c" included.
        return ReadOnlyCheck::fail("git: global option " + word + " is not allowed");
    }
    if (i >= words.size()) return ReadOnlyCheck::fail("git: not read-only: (no subcommand)");
    const std::string& subcommand = words[i];

    // Scans every word from index 1, including operands after "--". For example, a format like
    // "--format=%G?" is refused.
    for (std::size_t w = 1; w < words.size(); ++w) {
        if (words[w].find("%G") != std::string::npos || words[w] == "--show-signature")
            return ReadOnlyCheck::fail("git: signature check (" + words[w] + ")");
    }

    // Every word after the subcommand, "--" included. tag, remote, reflog, stash and worktree test
    // it by position.
    const std::vector<std::string> rest(words.begin() + static_cast<std::ptrdiff_t>(i) + 1, words.end());
    std::vector<std::string> options;
    std::vector<std::size_t> operands;  // word indexes
    bool after_dashdash = false;
    for (std::size_t w = i + 1; w < words.size(); ++w) {
        const std::string& word = words[w];
        // Only the first "--" switches modes and is not recorded. After it, dash-led words count
        // as operands.
        if (!after_dashdash && word == "--") {
            after_dashdash = true;
        } else if (!after_dashdash && !word.empty() && word.front() == '-') {
            options.push_back(word);
        } else {
            operands.push_back(w);
        }
    }

    // Set only for subcommands whose operands are pathspecs or revisions; for the rest, operands
    // are never path-checked.
    bool test_operands = false;
    if (subcommand == "status") {
        test_operands = true;
    } else if (subcommand == "log" || subcommand == "shortlog") {
        if (auto failure = first_forbidden(options, history_options(), true)) return *failure;
        test_operands = true;
    } else if (subcommand == "branch") {
        // Any operand (a branch name or start point) makes branch create, rename or delete, so it
        // is refused outright.
        if (!operands.empty()) return not_read_only(subcommand);
        for (const std::string& option : options)
            if (!one_of(branch_options(), option)) return not_read_only(subcommand);
    } else if (subcommand == "tag") {
        // "git tag -l 'v1*'" passes with two words in rest. "git tag v1", or three words after
        // "-l", is refused.
        const bool listing = rest.empty() || ((rest[0] == "-l" || rest[0] == "--list") && rest.size() <= 2);
        if (!listing) return not_read_only(subcommand);
    } else if (subcommand == "remote") {
        // Only a bare "remote" or "remote -v"/"--verbose" lists; subcommands such as "add" fall
        // through to refusal.
        const bool listing = rest.empty() || (rest.size() == 1 && (rest[0] == "-v" || rest[0] == "--verbose"));
        if (!listing) return not_read_only(subcommand);
    } else if (one_of(plumbing_subcommands(), subcommand)) {
        const Specs& specs = subcommand == "describe" ? describe_options() : plumbing_options();
        if (auto failure = first_forbidden(options, specs, false)) return *failure;
        test_operands = true;
    } else if (subcommand == "cat-file" || subcommand == "grep") {
        // Both read the object store by revision ("HEAD:secrets/key", a blob
        // id, "git grep x HEAD"), where no path rule can see which file is
        // read: under read-path rules they are not judged read-only.
        if (has_read_path_rules(ctx))
            return ReadOnlyCheck::fail("git: " + subcommand + " may read paths covered by a path rule");
        const Specs& specs = subcommand == "grep" ? grep_options() : cat_file_options();
        if (auto failure = first_forbidden(options, specs, false)) return *failure;
        test_operands = true;
    } else if (subcommand == "config") {
        bool has_query = false;
        for (const std::string& option : options) {
            if (one_of(config_query_options(), option)) {
                has_query = true;
            } else if (!one_of(config_modifier_options(), option)) {
                return not_read_only(subcommand);
            }
        }
        // Example: "git config --get user.name" has a query and one operand, so it passes. "git
        // config user.name x" has no query, so it is refused.
        if (options.empty() || !has_query || operands.size() >= 3) return not_read_only(subcommand);
    } else if (subcommand == "reflog") {
        // A bare "reflog" is admitted. Otherwise the first word must be "show", followed only by
        // dash words that avoid the history options.
        if (!rest.empty()) {
            if (rest[0] != "show" || !all_dash_words(rest, 1)) return not_read_only(subcommand);
            const std::vector<std::string> after(rest.begin() + 1, rest.end());
            if (auto failure = first_forbidden(after, history_options(), true)) return *failure;
        }
    } else if (subcommand == "stash") {
        // Only "stash list" with dash options is admitted, with the same history-option ban as
        // log.
        if (rest.empty() || rest[0] != "list" || !all_dash_words(rest, 1)) return not_read_only(subcommand);
        const std::vector<std::string> after(rest.begin() + 1, rest.end());
        if (auto failure = first_forbidden(after, history_options(), true)) return *failure;
    } else if (subcommand == "worktree") {
        if (rest.empty() || rest[0] != "list" || !all_dash_words(rest, 1)) return not_read_only(subcommand);
    } else {
        return not_read_only(subcommand);
    }

    // Runs for every admitted subcommand. A long option with "=value" has its value checked
    // relative to here. Any other option containing '/', '\\' or '~' is refused without a path
    // check.
    for (const std::string& option : options) {
        if (option.starts_with("--") && option.find('=') != std::string::npos) {
            if (auto failure = check_option_value(option, here, held)) return *failure;
        } else if (option.find_first_of("/\\~") != std::string::npos) {
            return ReadOnlyCheck::fail("option contains path: " + option);
        }
    }

    if (test_operands) {
        for (std::size_t index : operands) {
            // An operand the shell would expand as a glob is refused rather than judged as one
            // path.
            if (segment_word_is_glob(segment, index, ctx.dialect))
                return ReadOnlyCheck::fail("glob argument in a content reader");
            ReadOnlyCheck check = check_path_token(words[index], here);
            if (!check.read_only) return check;
            merge_path_decision(held, check.path_decision);
        }
    }
    // The held decision may still be empty if no checked path produced one.
    return ReadOnlyCheck::pass(held);
}

EnvPairs harden_git_env(const ParsedCommand& command, const ShellCtx& ctx) {
    return harden_git_env(command.segments, ctx);
}

EnvPairs harden_git_env(const std::vector<ShellSegment>& segments, const ShellCtx& ctx) {
    EnvPairs env;
    // Added on Windows whether or not any segment runs git.
    if (ctx.windows) env.emplace_back("NoDefaultCurrentDirectoryInExePath", "1");

    // Uses the dialect's lookup key, so the program word resolves to "git" the same way other tool
    // lookups do.
    const bool runs_git = std::any_of(segments.begin(), segments.end(), [&](const ShellSegment& s) {
        return !s.words.empty() && tool_lookup_key(ctx.dialect, s.words.front()) == "git";
    });
    if (!runs_git) return env;

    env.emplace_back("GIT_OPTIONAL_LOCKS", "0");
    env.emplace_back("GIT_PAGER", "cat");
    env.emplace_back("PAGER", "cat");

    // Appended after the configuration pairs the environment already holds.
    // "safe.bareRepository=explicit" keeps git from taking a directory that
    // merely looks like a bare repository (HEAD, objects/, refs/ and a config
    // that anyone who can write inside the project may have planted) as the
    // repository, whose config could name filters or a work tree to run on.
    const int inherited = std::max(0, static_cast<int>(ctx.git_config_count));
    // The hooks path points at the null device, so there is no hook directory to run from.
    const std::string null_device = ctx.windows ? "NUL" : "/dev/null";
    const std::pair<std::string, std::string> pairs[] = {
        {"core.fsmonitor", "false"},
        {"core.pager", "cat"},
        {"log.showSignature", "false"},
        {"core.hooksPath", null_device},
        {"safe.bareRepository", "explicit"},
    };
    int index = inherited;
    for (const auto& [key, value] : pairs) {
        env.emplace_back("GIT_CONFIG_KEY_" + std::to_string(index), key);
        env.emplace_back("GIT_CONFIG_VALUE_" + std::to_string(index), value);
        ++index;
    }
    // Written last and counts the inherited pairs too, so git reads both the old pairs and the new
    // ones.
    env.emplace_back("GIT_CONFIG_COUNT", std::to_string(index));
    return env;
}

}  // namespace vesko::perm

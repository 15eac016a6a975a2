#include "perm/inner_commands.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>
#include <unordered_set>

#include "perm/matchers.hpp"
#include "perm/wrappers.hpp"

namespace vesko::perm {
namespace {

// Git's global options, which may stand between "git" and its subcommand:
// those that take the next word as their value, and those that do not.
bool git_global_option_with_value(std::string_view w) {
    return w == "-C" || w == "-c" || w == "--git-dir" || w == "--work-tree" || w == "--namespace" ||
           w == "--super-prefix" || w == "--config-env" || w == "--list-cmds";
}

bool git_global_option(std::string_view w) {
    return w.starts_with("--git-dir=") || w.starts_with("--work-tree=") || w.starts_with("--namespace=") ||
           w.starts_with("--exec-path") || w.starts_with("--super-prefix=") || w.starts_with("--config-env=") ||
           w.starts_with("--list-cmds=") || w == "-p" || w == "--paginate" || w == "-P" || w == "--no-pager" ||
           w == "--bare" || w == "--no-replace-objects" || w == "--literal-pathspecs" ||
           w == "--glob-pathspecs" || w == "--noglob-pathspecs" || w == "--icase-pathspecs" ||
           w == "--no-optional-locks" || w == "--no-lazy-fetch" || w == "--no-advice" || w == "-h" ||
           w == "--html-path" || w == "--man-path" || w == "--info-path" || w == "--version" || w == "--help";
}

// Calls `note(setting, from_env)` for every "-c" and "--config-env" setting
// among git's global options; returns the index of the subcommand word.
template <typename Note>
std::size_t walk_git_settings(std::span<const std::string> words, Note&& note) {
    std::size_t i = 1;
    while (i < words.size()) {
        const std::string& w = words[i];
        if ((w == "-c" || w == "--config-env") && i + 1 < words.size()) {
            note(std::string_view(words[i + 1]), w == "--config-env");
            i += 2;
        } else if (w.starts_with("--config-env=")) {
            note(std::string_view(w).substr(13), true);
            ++i;
        } else if (git_global_option_with_value(w)) {
            i += 2;
        } else if (git_global_option(w)) {
            ++i;
        } else {
            break;
        }
    }
    return i;
}

// Configuration keys whose value git runs as a command, or which make git run
// programs or read further settings: by section and final key name, whatever
// the subsection ("diff.<driver>.command", "credential.<url>.helper").
bool runs_configured_command(std::string_view section, std::string_view name) {
    struct Keys {
        std::string_view section;
        std::array<std::string_view, 8> names;
    };
    static constexpr std::array<Keys, 26> kKeys = {{
        {"core", {"pager", "editor", "sshcommand", "askpass", "fsmonitor", "hookspath", "gitproxy",
                  "alternaterefscommand"}},
        {"sequence", {"editor"}},
        {"diff", {"external", "command", "textconv"}},
        {"merge", {"driver"}},
        {"filter", {"clean", "smudge", "process"}},
        {"gpg", {"program", "defaultkeycommand"}},
        {"credential", {"helper"}},
        {"sendemail", {"sendmailcmd", "tocmd", "cccmd", "smtpserver"}},
        {"interactive", {"difffilter"}},
        {"web", {"browser"}},
        {"browser", {"cmd", "path"}},
        {"difftool", {"cmd", "path"}},
        {"mergetool", {"cmd", "path"}},
        {"guitool", {"cmd"}},
        {"man", {"cmd", "path"}},
        {"trailer", {"command", "cmd"}},
        {"imap", {"tunnel"}},
        {"instaweb", {"httpd", "browser", "modulepath"}},
        {"init", {"templatedir"}},
        {"include", {"path"}},
        {"includeif", {"path"}},
        {"uploadpack", {"packobjectshook"}},
        {"remote", {"receivepack", "uploadpack", "vcs"}},
        {"submodule", {"update"}},
        {"protocol", {"allow"}},
        {"url", {"insteadof", "pushinsteadof"}},
    }};
    if (section == "pager") return true;  // pager.<command> is the pager of that command
    for (const Keys& keys : kKeys) {
        if (keys.section != section) continue;
        return std::find(keys.names.begin(), keys.names.end(), name) != keys.names.end() && !name.empty();
    }
    return false;
}

bool is_setting_with_command(std::string_view setting) {
    const std::string key = ascii_lower(setting.substr(0, std::min(setting.find('='), setting.size())));
    const std::size_t first = key.find('.');
    const std::size_t last = key.rfind('.');
    if (first == std::string::npos) return false;
    return runs_configured_command(std::string_view(key).substr(0, first), std::string_view(key).substr(last + 1));
}

// Programs that run a command given among their arguments but are not in the
// wrapper table (tracers, sandboxes, remote shells, moreutils). Their option
// syntax is not modelled: for deny and ask rules every word list that starts
// at one of their non-option arguments is a candidate, so "valgrind -q rm x"
// and "ssh host rm x" meet a rule on "rm".
bool runs_command_in_arguments(std::string_view name) {
    static constexpr std::string_view kRunners[] = {
        "ltrace", "valgrind", "firejail", "systemd-run", "catchsegv", "chronic", "ifne", "gdb", "ssh",
        "caffeinate", "proot", "bwrap", "torsocks", "proxychains", "proxychains4", "daemonize", "start-stop-daemon",
        "sem", "tsp", "nq", "entr", "retry", "rlwrap", "script", "expect", "faketime", "numactl", "cgexec",
        "prlimit", "setpriv", "capsh", "sshpass", "run-one", "dbus-launch", "xvfb-run", "with-lock-ex", "lckdo",
    };
    return std::find(std::begin(kRunners), std::end(kRunners), name) != std::end(kRunners);
}

// A word range [begin, end) of the outer command's stripped words. Every
// inner command is such a range: runner suffixes, find -exec parts and the
// suffixes that wrapper stripping leaves are all ranges of the outer words,
// so a range identifies a word list and duplicates cost nothing to find.
struct Range {
    std::size_t begin = 0;
    std::size_t end = 0;
};

std::uint64_t range_key(Range r) { return (static_cast<std::uint64_t>(r.begin) << 32) | r.end; }

// The inner commands directly named by the words [r.begin, r.end): find's
// -exec family (-exec, -execdir, -ok, -okdir up to ";" or "+") and every
// suffix of a runner's words that starts at a non-option argument. Each one
// named is charged to the budget, duplicates too (runner words inside runner
// words name the same suffixes again and again); false once it is spent.
bool direct_inner(std::span<const std::string> words, Range r, std::vector<Range>& out, ExpansionBudget& budget) {
    if (r.begin >= r.end) return true;
    auto name_one = [&](Range inner) {
        if (!budget.spend(1, sizeof(Range))) return false;
        out.push_back(inner);
        return true;
    };
    const std::string name = program_basename(words[r.begin]);
    if (name == "find") {
        for (std::size_t i = r.begin + 1; i < r.end; ++i) {
            const std::string& w = words[i];
            if (w != "-exec" && w != "-execdir" && w != "-ok" && w != "-okdir") continue;
            std::size_t j = i + 1;
            while (j < r.end && words[j] != ";" && words[j] != "+") ++j;
            if (j > i + 1 && !name_one({i + 1, j})) return false;
            i = j;
        }
    }
    if (runs_command_in_arguments(name)) {
        for (std::size_t i = r.begin + 1; i < r.end; ++i) {
            if (words[i].empty() || words[i].starts_with("-")) continue;
            if (!name_one({i, r.end})) return false;
        }
    }
    return true;
}

std::string_view variable_name(std::string_view assignment) {
    std::string_view name = assignment.substr(0, std::min(assignment.find('='), assignment.size()));
    if (name.ends_with("+")) name.remove_suffix(1);
    return name;
}

bool is_git(std::span<const std::string> words) {
    return !words.empty() && program_basename(words.front()) == "git";
}

// NAME=value words in front of the command that the stripping removed (env
// and sudo settings, leading assignments).
std::optional<std::string> git_variable_in_prefix(std::span<const std::string> words,
                                                  std::span<const std::string> stripped) {
    const bool runs_git = is_git(stripped);
    const std::size_t prefix = words.size() - std::min(words.size(), stripped.size());
    for (std::size_t i = 0; i < prefix; ++i) {
        if (words[i].find('=') == std::string::npos) continue;
        if (is_git_command_variable(variable_name(words[i]), runs_git)) return std::string(variable_name(words[i]));
    }
    return std::nullopt;
}

bool exports_variables(std::string_view name) {
    return name == "export" || name == "declare" || name == "typeset" || name == "readonly" || name == "local";
}

}  // namespace

bool ExpansionBudget::spend(std::size_t command_count, std::size_t byte_count) {
    if (exceeded) return false;
    commands += command_count;
    bytes += byte_count;
    if (commands > max_commands || bytes > max_bytes) exceeded = true;
    return !exceeded;
}

std::vector<InnerCommand> inner_commands(std::span<const std::string> stripped, ShellDialect dialect,
                                         ExpansionBudget& budget) {
    std::vector<InnerCommand> out;
    std::vector<Range> pending;
    if (!direct_inner(stripped, Range{0, stripped.size()}, pending, budget)) return out;
    std::unordered_set<std::uint64_t> seen;
    for (int depth = 0; depth < 4 && !pending.empty(); ++depth) {
        std::vector<Range> next;
        for (const Range r : pending) {
            if (!seen.insert(range_key(r)).second) continue;
            const std::span<const std::string> words = stripped.subspan(r.begin, r.end - r.begin);
            const std::size_t removed = wrapper_prefix_length(words, dialect);
            out.push_back({words, words.subspan(removed)});
            if (!direct_inner(stripped, Range{r.begin + removed, r.end}, next, budget)) return out;
        }
        pending = std::move(next);
    }
    return out;
}

GitAliasUse git_alias_use(std::span<const std::string> words) {
    GitAliasUse use;
    if (!is_git(words)) return use;
    struct Alias {
        std::string name;
        std::optional<std::string> value;  // nothing: from the environment
    };
    std::vector<Alias> aliases;
    const std::size_t i = walk_git_settings(words, [&](std::string_view setting, bool from_env) {
        const std::string lower = ascii_lower(setting);
        if (!lower.starts_with("alias.")) return;
        const std::size_t eq = setting.find('=');
        const std::string name = ascii_lower(setting.substr(6, eq == std::string_view::npos ? setting.npos : eq - 6));
        std::optional<std::string> value;
        if (!from_env) value = std::string(eq == std::string_view::npos ? std::string_view() : setting.substr(eq + 1));
        aliases.push_back({name, value});
    });
    if (aliases.empty() || i >= words.size()) return use;
    std::vector<std::string> current = {"git"};
    current.insert(current.end(), words.begin() + static_cast<std::ptrdiff_t>(i), words.end());
    bool changed = false;
    for (int round = 0; round < 8 && current.size() > 1; ++round) {
        const std::string sub = ascii_lower(current[1]);
        const auto found = std::find_if(aliases.rbegin(), aliases.rend(), [&](const Alias& a) { return a.name == sub; });
        if (found == aliases.rend()) break;
        if (!found->value || found->value->starts_with("!")) {
            use.hidden = true;
            return use;
        }
        std::vector<std::string> next = {"git"};
        const std::string& value = *found->value;
        std::size_t start = 0;
        while (start < value.size()) {
            const std::size_t end = value.find_first_of(" \t", start);
            const std::size_t stop = end == std::string::npos ? value.size() : end;
            if (stop > start) next.push_back(value.substr(start, stop - start));
            start = stop + 1;
        }
        next.insert(next.end(), current.begin() + 2, current.end());
        current = std::move(next);
        changed = true;
    }
    if (changed) use.expanded = std::move(current);
    return use;
}

std::vector<std::string> without_git_global_options(std::span<const std::string> words) {
    std::vector<std::string> out;
    if (words.empty()) return out;
    std::size_t i = 1;
    bool removed = false;
    while (i < words.size()) {
        if (git_global_option_with_value(words[i])) {
            i += 2;
            removed = true;
        } else if (git_global_option(words[i])) {
            ++i;
            removed = true;
        } else {
            break;
        }
    }
    if (!removed) return out;
    out.push_back(words[0]);
    for (; i < words.size(); ++i) out.push_back(words[i]);
    return out;
}

std::optional<std::string> git_command_setting(std::span<const std::string> words) {
    std::optional<std::string> found;
    if (!is_git(words)) return found;
    walk_git_settings(words, [&](std::string_view setting, bool /*from_env*/) {
        if (!found && is_setting_with_command(setting)) {
            found = std::string(setting.substr(0, std::min(setting.find('='), setting.size())));
        }
    });
    return found;
}

bool is_git_command_variable(std::string_view name, bool runs_git) {
    static constexpr std::string_view kNames[] = {
        "GIT_PAGER",         "GIT_EDITOR",        "GIT_SEQUENCE_EDITOR", "GIT_SSH",
        "GIT_SSH_COMMAND",   "GIT_EXTERNAL_DIFF", "GIT_ASKPASS",         "SSH_ASKPASS",
        "GIT_PROXY_COMMAND", "GIT_EXEC_PATH",     "GIT_CONFIG_PARAMETERS", "GIT_CONFIG",
        "GIT_CONFIG_GLOBAL", "GIT_CONFIG_SYSTEM", "GIT_CONFIG_COUNT",    "GIT_TEMPLATE_DIR",
    };
    if (std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames)) return true;
    if (name.starts_with("GIT_CONFIG_KEY_") || name.starts_with("GIT_CONFIG_VALUE_")) return true;
    return runs_git && (name == "PAGER" || name == "EDITOR" || name == "VISUAL");
}

std::optional<std::string> hidden_command(const ShellSegment& segment, std::span<const std::string> stripped,
                                          std::span<const InnerCommand> inner) {
    auto hides = [](std::span<const std::string> words) -> std::optional<std::string> {
        if (words.empty()) return std::nullopt;
        if (runs_nested_shell(words) || words.front().starts_with("-") || git_alias_use(words).hidden) {
            return "nested shell " + words.front();
        }
        if (auto key = git_command_setting(words)) return "git runs a command from " + *key;
        return std::nullopt;
    };
    if (auto cause = hides(stripped)) return cause;
    for (const InnerCommand& command : inner) {
        if (auto cause = hides(command.stripped)) return cause;
    }

    // Variables through which git runs a command: set in front of the
    // command, through env or sudo, or exported for later segments.
    const bool runs_git =
        is_git(stripped) || std::any_of(inner.begin(), inner.end(), [](const InnerCommand& c) { return is_git(c.stripped); });
    for (const std::string& assignment : segment.assignments) {
        if (is_git_command_variable(variable_name(assignment), runs_git)) {
            return "git runs a command from " + std::string(variable_name(assignment));
        }
    }
    if (auto name = git_variable_in_prefix(segment.words, stripped)) return "git runs a command from " + *name;
    for (const InnerCommand& command : inner) {
        if (auto name = git_variable_in_prefix(command.words, command.stripped)) return "git runs a command from " + *name;
    }
    if (!stripped.empty() && exports_variables(stripped.front())) {
        for (std::size_t i = 1; i < stripped.size(); ++i) {
            if (is_git_command_variable(variable_name(stripped[i]), false)) {
                return "git runs a command from " + std::string(variable_name(stripped[i]));
            }
        }
    }
    return std::nullopt;
}

}  // namespace vesko::perm

/*
 * Maps tool names to the JSON input members that hold their paths, builds the one-line summary of
 * a call, and reads shell segment words to find path operands, recursive reads and the directories
 * those reads start from. recursive_roots skips options, and the values of options that take one
 * (see value_options and option_takes_value). For search commands it also drops the pattern. It
 * cuts each remaining operand at its first wildcard and resolves it against the working directory,
 * which "git -C" can change. add_root stores each root twice, once lexically normal and once
 * resolved, so a rule can match either form. resolve_argument_path memoizes its joins in the
 * shell's per-evaluation cache when one is present.
 */
#include "perm/call_summary.hpp"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "perm/matchers.hpp"
#include "perm/path_resolution.hpp"
#include "perm/shell_ctx.hpp"
#include "base/text.hpp"

namespace vesko::perm {
namespace {

// One tool's path-bearing members; only the first `count` entries of `members` are used.
struct PathToolMembers {
    std::string_view tool;
    std::array<std::string_view, 4> members;
    std::size_t count;
};

// Members are tried in the listed order and the first one present as text wins; a write_file input
// with only "file_path" falls through to that second name.
constexpr std::array<PathToolMembers, 10> kPathTools = {{
    {"read_file", {"path"}, 1},
    {"list_dir", {"path"}, 1},
    {"glob_search", {"path"}, 1},
    {"find_files", {"path"}, 1},
    {"grep", {"path"}, 1},
    {"write_file", {"path", "file_path", "filepath", "filename"}, 4},
    {"edit_file", {"path", "file_path", "filepath", "filename"}, 4},
    {"NotebookEdit", {"notebook_path"}, 1},
    {"document_generate", {"output_path"}, 1},
    {"document_to_pdf", {"out"}, 1},
}};

const PathToolMembers* find_path_tool(std::string_view tool) {
    for (const PathToolMembers& row : kPathTools) {
        if (row.tool == tool) return &row;
    }
    return nullptr;
}

// "git grep" is an entry because recursive_roots renames a git segment to that name.
bool is_search_command(std::string_view name) {
    static constexpr std::array<std::string_view, 8> kSearch = {
        "grep", "egrep", "fgrep", "rg", "git grep", "findstr", "select-string", "sls"};
    return std::find(kSearch.begin(), kSearch.end(), name) != kSearch.end();
}

std::string_view wildcard_chars(ShellDialect dialect) {
    // POSIX shells also expand "[...]" bracket patterns; cmd and PowerShell are treated as having
    // only "*" and "?".
    return dialect == ShellDialect::posix ? std::string_view("*?[") : std::string_view("*?");
}

// The text before its first wildcard character; "." when nothing is left.
std::string cut_before_wildcard(std::string_view text, ShellDialect dialect) {
    const std::size_t pos = text.find_first_of(wildcard_chars(dialect));
    std::string out(pos == std::string_view::npos ? text : text.substr(0, pos));
    if (out.empty()) out = ".";
    return out;
}

std::filesystem::path resolve_against(const ShellCtx& shell, const std::filesystem::path& wd,
                                      std::string_view text) {
    // Only a bare "~/" or "~\" prefix expands; "~user/x" goes to join_if_relative unchanged.
    if (text.starts_with("~/") || text.starts_with("~\\")) {
        return shell.home / path_from_utf8(text.substr(2));
    }
    return join_if_relative(wd, text, shell.windows);
}

// The path resolved (path_resolution.hpp), or as given when that fails.
std::filesystem::path resolved_or_self(const std::filesystem::path& p, const ShellCtx& shell) {
    ResolvedPath resolved = resolve_path(p, shell);
    return resolved.ok ? std::move(resolved.path) : p;
}

void add_root(std::vector<std::filesystem::path>& roots, const std::filesystem::path& p, const ShellCtx& shell) {
    // Both forms are kept: "a/../b" yields the resolved "b" and also the resolved original
    // spelling.
    roots.push_back(resolved_or_self(p.lexically_normal(), shell));
    roots.push_back(resolved_or_self(p, shell));
}

bool is_recurse_prefix(std::string_view name) {
    // Any leading part of "recurse" matches, so "r", "rec" and "recurse" all count; the caller
    // lowercases the name first.
    return !name.empty() && name.size() <= 7 && std::string_view("recurse").starts_with(name);
}

}  // namespace

bool is_path_tool(std::string_view tool) noexcept { return find_path_tool(tool) != nullptr; }

std::optional<std::string> json_string_member(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<std::string> tool_input_path(std::string_view tool, const nlohmann::json& input) {
    const PathToolMembers* row = find_path_tool(tool);
    if (row == nullptr || !input.is_object()) return std::nullopt;
    // Members are tried in table order and the first string-valued one is returned.
    for (std::size_t i = 0; i < row->count; ++i) {
        if (auto text = json_string_member(input, row->members[i])) return text;
    }
    return std::nullopt;
}

std::optional<FileAccesses> tool_file_accesses(std::string_view tool, const nlohmann::json& input) {
    if (tool != "document_to_pdf" || !input.is_object()) return std::nullopt;
    FileAccesses out;
    if (const auto it = input.find("inputs"); it != input.end() && it->is_array()) {
        for (const nlohmann::json& item : *it) {
            // Items of "inputs" that are not text are skipped rather than rejected.
            if (item.is_string()) out.reads.push_back(item.get<std::string>());
        }
    }
    if (auto single = json_string_member(input, "input")) out.reads.push_back(std::move(*single));
    // A missing or non-text "out" becomes an empty write path, not a missing value.
    out.write = json_string_member(input, "out").value_or(std::string());
    return out;
}

std::string summarize_call(std::string_view tool, const nlohmann::json& input) {
    std::string detail;
    std::optional<std::string> command;
    // Only bash and PowerShell calls look for a command; when it is absent they fall through to
    // the path and then the JSON branch.
    if (tool == "bash" || tool == "PowerShell") command = json_string_member(input, "command");
    if (command) {
        detail = collapse_blanks(*command);
    } else if (auto path = tool_input_path(tool, input)) {
        detail = *path;
    } else {
        // The replace handler swaps invalid UTF-8 in strings instead of throwing, and the dump is
        // cut to its first 80 bytes' worth.
        const std::string json = input.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        detail = std::string(text::utf8_prefix(json, 80));
    }
    // Outside text: repaired so the summary can go into hook payloads as JSON.
    std::string summary = text::sanitize_utf8(std::string(tool) + ": " + detail).text;
    // These characters are turned into blanks after the repair, so the summary stays on one line.
    for (char& c : summary) {
        if (c == '\r' || c == '\t' || c == '\n') c = ' ';
    }
    if (summary.size() > 200) {
        // 197 bytes plus "..." keeps the summary at the 200-byte limit.
        summary = std::string(text::utf8_prefix(summary, 197)) + "...";
    }
    return summary;
}

std::string join_words(std::span<const std::string> words) {
    std::string out;
    // The size starts at the word count to leave room for the separating blanks.
    std::size_t size = words.size();
    for (const std::string& w : words) size += w.size();
    out.reserve(size);
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0) out += ' ';
        out += words[i];
    }
    return out;
}

std::string join_words(const std::vector<std::string>& words) { return join_words(std::span<const std::string>(words)); }

std::string dir_prefix(std::string_view text) {
    // "src/a.c" gives "src/" and "a.c" gives an empty string.
    const std::size_t pos = text.find_last_of("/\\");
    if (pos == std::string_view::npos) return {};
    return std::string(text.substr(0, pos + 1));
}

std::filesystem::path resolve_argument_path(const ShellCtx& shell, std::string_view text) {
    // The configuration-write, process-view and read-path checks each join
    // the same arguments; one evaluation joins each (directory, text) once.
    if (shell.cache == nullptr) return resolve_against(shell, shell.cwd, text);
    // try_emplace inserts an empty path under the key, which is filled only the first time that
    // key is seen.
    auto [it, inserted] = shell.cache->argument_paths.try_emplace(cwd_key(shell, text));
    if (inserted) it->second = resolve_against(shell, shell.cwd, text);
    return it->second;
}

std::vector<PathArgument> path_arguments(const ShellSegment& segment, ShellDialect dialect) {
    std::vector<PathArgument> out;
    for (const std::string& target : segment.input_files) out.push_back({target, 0, false});
    const auto& words = segment.words;
    for (std::size_t i = 1; i < words.size(); ++i) {
        const std::string& w = words[i];
        // Option words, and "/x" switches in cmd, are skipped here; the values of "--name=value"
        // words are picked up by the next loop.
        if (w.starts_with("-")) continue;
        if (dialect == ShellDialect::cmd && w.starts_with("/")) continue;
        out.push_back({w, i, true});
    }
    for (std::size_t i = 1; i < words.size(); ++i) {
        const std::string& w = words[i];
        if (!w.starts_with("--")) continue;
        const std::size_t eq = w.find('=');
        if (eq == std::string::npos) continue;
        // "--file=a.txt" at word 3 yields {"a.txt", 3, true}.
        out.push_back({w.substr(eq + 1), i, true});
    }
    return out;
}

bool reads_recursively(const ShellSegment& segment, const ShellCtx& shell) {
    const auto& words = segment.words;
    if (words.empty()) return false;
    const std::string name = program_basename(words[0]);
    // These commands are taken to read recursively whatever their options.
    if (name == "find" || name == "tree" || name == "du" || name == "rg") return true;
    if (name == "git") {
        std::size_t i = 1;
        while (i < words.size()) {
            // Git global options come before the subcommand: "-C <dir>" uses two words and
            // "--no-pager" uses one.
            if (words[i] == "-C") {
                i += 2;
            } else if (words[i] == "--no-pager") {
                ++i;
            } else {
                break;
            }
        }
        if (i < words.size() && words[i] == "grep") return true;
    }
    for (std::size_t i = 1; i < words.size(); ++i) {
        const std::string& w = words[i];
        if (w == "--recursive") return true;
        if (shell.dialect != ShellDialect::powershell) {
            // Outside PowerShell, any single-dash cluster containing r or R counts, so both "-rn"
            // and "-R" qualify.
            if (w.size() > 1 && w[0] == '-' && w[1] != '-' && w.find_first_of("rR", 1) != std::string::npos) {
                return true;
            }
        } else if (w.size() > 1 && w[0] == '-' && is_recurse_prefix(ascii_lower(std::string_view(w).substr(1)))) {
            return true;
        }
        // For example "dir /S".
        if (shell.dialect == ShellDialect::cmd && ascii_lower(w) == "/s") return true;
    }
    return false;
}

std::optional<std::string_view> value_options(std::string_view command) {
    if (command == "grep" || command == "egrep" || command == "fgrep") return "efmABCdD";
    if (command == "rg") return "efmABCdEgjMrtT";
    if (command == "git grep") return "efmABC";
    if (command == "ls") return "ITw";
    if (command == "tree") return "LPIoHT";
    if (command == "du") return "BdtX";
    return std::nullopt;
}

bool option_takes_value(std::string_view option, ShellDialect dialect,
                        std::optional<std::string_view> letters) {
    // In cmd no switch is taken to consume the next word.
    if (dialect == ShellDialect::cmd) return false;
    if (dialect == ShellDialect::powershell) {
        // In PowerShell every parameter except a Recurse abbreviation is assumed to take the next
        // word, as in "-Path x".
        const std::string name = ascii_lower(option.empty() ? option : option.substr(1));
        return !is_recurse_prefix(name);
    }
    // Words such as "--max-count=3" carry their own value.
    if (option.find('=') != std::string_view::npos) return false;
    if (option.starts_with("--")) return true;
    // For a command with no known letters, any short option is assumed to take a value.
    if (!letters) return true;
    for (std::size_t i = 1; i < option.size(); ++i) {
        // The first value letter decides, and it takes the next word only when it ends the
        // cluster: grep "-A3" does not, "-nA" does.
        if (letters->find(option[i]) != std::string_view::npos) return i + 1 == option.size();
    }
    return false;
}

std::vector<std::filesystem::path> recursive_roots(const ShellSegment& segment, const ShellCtx& shell) {
    std::vector<std::filesystem::path> roots;
    const auto& words = segment.words;
    const ShellDialect dialect = shell.dialect;
    std::filesystem::path wd = shell.cwd;
    if (words.empty()) {
        add_root(roots, wd, shell);
        return roots;
    }
    std::string name = program_basename(words[0]);
    std::size_t i = 1;

    if (name == "git") {
        while (i < words.size()) {
            if (words[i] == "-C") {
                // Each -C joins onto the previous directory, so "git -C a -C b" works in a/b.
                if (i + 1 < words.size()) wd = join_if_relative(wd, words[i + 1], shell.windows);
                i += 2;
            } else if (words[i] == "--no-pager") {
                ++i;
            } else {
                break;
            }
        }
        // Whatever the subcommand is, it is skipped, and the "git grep" letters and search rules
        // are then used.
        ++i;  // the subcommand
        name = "git grep";
    } else if (name == "find") {
        while (i < words.size()) {
            const std::string& w = words[i];
            // Leading find options: -H, -L, -P and -O<level> use one word each, and -D uses two
            // because it takes a debug value.
            if (w == "-H" || w == "-L" || w == "-P" || w.starts_with("-O")) {
                ++i;
            } else if (w == "-D") {
                i += 2;
            } else {
                break;
            }
        }
        bool any = false;
        for (; i < words.size(); ++i) {
            const std::string& w = words[i];
            if (w.starts_with("-") || w.starts_with("(") || w.starts_with("!") || w.starts_with(",")) break;
            add_root(roots, resolve_against(shell, wd, cut_before_wildcard(w, dialect)), shell);
            any = true;
        }
        // Without start points, find searches the working directory.
        if (!any) add_root(roots, wd, shell);
        return roots;
    }

    const bool search = is_search_command(name);
    const std::optional<std::string_view> letters = value_options(name);
    bool pattern_value_next = false;
    bool option_value_next = false;
    bool pattern_given = false;
    bool after_dashdash = false;
    bool saw_s = false;
    std::vector<std::string> collected;
    int operands = 0;

    // The first operand of a search command is its pattern, not a path, unless a pattern was
    // already given or an option value has already been collected.
    auto operand = [&](const std::string& w) {
        if (search && !pattern_given && collected.empty()) {
            pattern_given = true;
            return;
        }
        collected.push_back(w);
        ++operands;
    };

    for (; i < words.size(); ++i) {
        const std::string& w = words[i];
        // A "/s" is noticed in any word, including words skipped as values.
        if (dialect == ShellDialect::cmd && ascii_lower(w) == "/s") saw_s = true;
        // The value of -e, -f, --regexp, --file or -Pattern is pattern text and is never
        // collected.
        if (pattern_value_next) {
            pattern_value_next = false;
            option_value_next = false;
            continue;
        }
        if (after_dashdash) {
            operand(w);
            continue;
        }
        if (w == "--") {
            after_dashdash = true;
            option_value_next = false;
            continue;
        }
        const bool is_option = w.starts_with("-") || (dialect == ShellDialect::cmd && w.starts_with("/"));
        if (is_option) {
            if (search) {
                // The loop stops at the first value letter in the cluster; for "-e" the pattern is
                // in the next word, and for "-efoo" it is already in this word.
                if (letters && w.size() > 1 && w[1] != '-') {
                    for (std::size_t k = 1; k < w.size(); ++k) {
                        if (letters->find(w[k]) == std::string_view::npos) continue;
                        if (w[k] == 'e' || w[k] == 'f') {
                            pattern_given = true;
                            if (k + 1 == w.size()) pattern_value_next = true;
                        }
                        break;
                    }
                }
                const std::string lower = ascii_lower(w);
                if (w == "--regexp" || w == "--file" || (dialect == ShellDialect::powershell && lower == "-pattern")) {
                    pattern_given = true;
                    pattern_value_next = true;
                }
                if (w.starts_with("--regexp=") || w.starts_with("--file=") ||
                    (dialect == ShellDialect::cmd && (lower.starts_with("/c:") || lower.starts_with("/g:")))) {
                    pattern_given = true;
                }
            }
            // This decides whether the next non-option word is this option's value.
            option_value_next = option_takes_value(w, dialect, letters);
            continue;
        }
        if (option_value_next) {
            option_value_next = false;
            // An option's value is collected as a root but is not counted as an operand.
            collected.push_back(w);
            continue;
        }
        operand(w);
    }
    // The pattern then sits among the collected words, so one operand is taken off the count for
    // it.
    if (search && !pattern_given) --operands;

    for (const std::string& w : collected) {
        std::string text = cut_before_wildcard(w, dialect);
        // With /s, cmd searches below the operand's directory: "src\*.txt" keeps "src\", while
        // "*.txt" leaves no directory part and becomes ".".
        if (saw_s) {
            text = dir_prefix(text);
            if (text.empty()) text = ".";
        }
        add_root(roots, resolve_against(shell, wd, text), shell);
    }
    // Without a path operand the command searches the working directory.
    if (operands < 1) {
        add_root(roots, wd, shell);
    }
    return roots;
}

}  // namespace vesko::perm

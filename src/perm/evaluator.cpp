#include "perm/evaluator.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "perm/call_summary.hpp"
#include "perm/matchers.hpp"
#include "perm/read_only.hpp"
#include "perm/read_only_tables.hpp"
#include "perm/warnings.hpp"
#include "perm/wrappers.hpp"
#include "base/path_text.hpp"

namespace vesko::perm {
namespace {

constexpr std::string_view kReadTools[] = {"read_file", "grep", "find_files", "glob_search", "list_dir"};

bool is_read_tool(std::string_view tool) {
    return std::find(std::begin(kReadTools), std::end(kReadTools), tool) != std::end(kReadTools);
}

// Tools that read a whole directory tree below their target.
bool is_recursive_read_tool(std::string_view tool) {
    return tool == "grep" || tool == "glob_search" || tool == "find_files";
}

bool is_read_path_rule(const Rule& rule) {
    return rule.content_kind == ContentKind::path &&
           std::any_of(rule.tools.begin(), rule.tools.end(), [](const std::string& t) { return is_read_tool(t); });
}

bool equal_text(std::string_view a, std::string_view b, bool fold) {
    if (a.size() != b.size()) return false;
    if (!fold) return a == b;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

bool host_is_usable(const std::optional<std::string>& host) {
    return host && !host->empty() && std::all_of(host->begin(), host->end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
           });
}

// MCP tool names carry the server and tool names with every byte other than
// letters, digits, "_" and "-" replaced by "_"; rules written with the real
// server name are compared in that form too, so "mcp__my.srv" meets
// "mcp__my_srv__x".
std::string sanitize_mcp_name(std::string_view name) {
    std::string out(name);
    for (char& c : out) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          c == '_' || c == '-';
        if (!keep) c = '_';
    }
    return out;
}

bool starts_with_either(std::string_view tool, const std::string& raw_prefix) {
    if (tool.starts_with(raw_prefix)) return true;
    return tool.starts_with(sanitize_mcp_name(raw_prefix));
}

// The command-name form used for shell candidates: in cmd and PowerShell the
// program_basename form; in the POSIX dialect the last path component as
// written (file names are case-sensitive here and ".exe" means nothing).
std::string candidate_command_name(std::string_view word, ShellDialect dialect) {
    if (dialect != ShellDialect::posix) return program_basename(word);
    const std::size_t slash = word.rfind('/');
    return std::string(slash == std::string_view::npos ? word : word.substr(slash + 1));
}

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

// "git <global options> sub args" -> "git sub args"; empty when there were none.
std::vector<std::string> without_git_global_options(const std::vector<std::string>& words) {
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

// Aliases defined on the git command line ("git -c alias.p=push p") make the
// subcommand word stand for other words. `expanded` is the command with the
// alias replaced ("git push ..."); `hidden` is set when the alias runs a shell
// command ("!...") or takes its value from the environment (--config-env), so
// that what runs cannot be read from the words.
struct GitAliasUse {
    bool hidden = false;
    std::vector<std::string> expanded;
};

GitAliasUse git_alias_use(const std::vector<std::string>& words) {
    GitAliasUse use;
    if (words.empty() || program_basename(words.front()) != "git") return use;
    struct Alias {
        std::string name;
        std::optional<std::string> value;  // nothing: from the environment
    };
    std::vector<Alias> aliases;
    auto note = [&](std::string_view setting, bool from_env) {
        const std::string lower = ascii_lower(setting);
        if (!lower.starts_with("alias.")) return;
        const std::size_t eq = setting.find('=');
        const std::string name = ascii_lower(setting.substr(6, eq == std::string_view::npos ? setting.npos : eq - 6));
        std::optional<std::string> value;
        if (!from_env) value = std::string(eq == std::string_view::npos ? std::string_view() : setting.substr(eq + 1));
        aliases.push_back({name, value});
    };
    std::size_t i = 1;
    while (i < words.size()) {
        const std::string& w = words[i];
        if ((w == "-c" || w == "--config-env") && i + 1 < words.size()) {
            note(words[i + 1], w == "--config-env");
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

std::vector<std::vector<std::string>> runner_argument_commands(const std::vector<std::string>& words) {
    std::vector<std::vector<std::string>> out;
    if (words.empty() || !runs_command_in_arguments(program_basename(words.front()))) return out;
    constexpr std::size_t kMaxSuffixes = 64;
    for (std::size_t i = 1; i < words.size() && out.size() < kMaxSuffixes; ++i) {
        if (words[i].empty() || words[i].starts_with("-")) continue;
        out.emplace_back(words.begin() + static_cast<std::ptrdiff_t>(i), words.end());
    }
    return out;
}

// The commands that "find ... -exec CMD ... ;" (and -execdir, -ok, -okdir)
// runs, each as its own word list.
std::vector<std::vector<std::string>> find_exec_commands(const std::vector<std::string>& words) {
    std::vector<std::vector<std::string>> out;
    for (std::size_t i = 1; i < words.size(); ++i) {
        const std::string& w = words[i];
        if (w != "-exec" && w != "-execdir" && w != "-ok" && w != "-okdir") continue;
        std::vector<std::string> inner;
        std::size_t j = i + 1;
        for (; j < words.size(); ++j) {
            if (words[j] == ";" || words[j] == "+") break;
            inner.push_back(words[j]);
        }
        if (!inner.empty()) out.push_back(std::move(inner));
        i = j;
    }
    return out;
}

// The commands that a command runs from among its own words: find's -exec
// family and the argument runners, each as its words as written and without
// wrappers, followed a few levels deep.
struct InnerCommand {
    std::vector<std::string> words;
    std::vector<std::string> stripped;
};

std::vector<InnerCommand> inner_commands(const std::vector<std::string>& stripped, ShellDialect dialect) {
    std::vector<InnerCommand> out;
    auto direct = [](const std::vector<std::string>& words) {
        std::vector<std::vector<std::string>> found;
        if (!words.empty() && program_basename(words.front()) == "find") found = find_exec_commands(words);
        for (auto& inner : runner_argument_commands(words)) found.push_back(std::move(inner));
        return found;
    };
    std::vector<std::vector<std::string>> pending = direct(stripped);
    for (int depth = 0; depth < 4 && !pending.empty(); ++depth) {
        std::vector<std::vector<std::string>> next;
        for (std::vector<std::string>& words : pending) {
            ShellSegment segment;
            segment.words = std::move(words);
            segment.word_quoted.assign(segment.words.size(), false);
            InnerCommand inner{segment.words, strip_command_wrappers(segment, dialect)};
            for (auto& more : direct(inner.stripped)) next.push_back(std::move(more));
            out.push_back(std::move(inner));
        }
        pending = std::move(next);
    }
    return out;
}

// A command whose inner command cannot be read from its words: a nested
// shell (also inside find -exec or a runner), an option in the command-name
// place, or a git alias that runs a shell command.
std::optional<std::string> hidden_command(const std::vector<std::string>& stripped, ShellDialect dialect) {
    auto hides = [](const std::vector<std::string>& words) {
        return !words.empty() &&
               (runs_nested_shell(words) || words.front().starts_with("-") || git_alias_use(words).hidden);
    };
    if (hides(stripped)) return stripped.front();
    for (const InnerCommand& inner : inner_commands(stripped, dialect)) {
        if (hides(inner.stripped)) return inner.stripped.front();
    }
    return std::nullopt;
}

void add_candidate(std::vector<std::string>& out, std::string text) {
    if (text.empty()) return;
    if (std::find(out.begin(), out.end(), text) != out.end()) return;
    out.push_back(std::move(text));
}

std::string source_label(const Rule& rule) { return rule.source; }

Decision make_decision(Verdict verdict, std::string reason, std::string rule = {}) {
    Decision d;
    d.verdict = verdict;
    d.reason = std::move(reason);
    d.rule = std::move(rule);
    return d;
}

// First position of a variable reference in a path argument.
std::size_t variable_position(std::string_view text, ShellDialect dialect) {
    if (dialect != ShellDialect::cmd) return text.find('$');
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') continue;
        for (std::size_t j = i + 1; j < text.size(); ++j) {
            const char c = text[j];
            if (c == '%') {
                if (j > i + 1) return i;
                break;
            }
            if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f') break;
        }
    }
    return std::string_view::npos;
}

std::string_view wildcard_chars(ShellDialect dialect) {
    return dialect == ShellDialect::posix ? std::string_view("*?[") : std::string_view("*?");
}

}  // namespace

// ---- Free helpers -------------------------------------------------------

std::string expand_path_pattern(const Rule& rule, const ShellCtx& shell) {
    const std::string& pattern = rule.content;
    std::string expanded;
    if (pattern.starts_with("~/")) {
        const std::string rest = pattern.substr(2);
        expanded = generic_utf8(shell.home);
        if (!rest.empty()) expanded += "/" + rest;
    } else if (pattern.starts_with("./")) {
        const bool user_rule = rule.origin == RuleOrigin::user_settings && !shell.config_dir.empty();
        const std::filesystem::path base = canonical_or_self(user_rule ? shell.config_dir : shell.root);
        expanded = generic_utf8(base) + "/" + pattern.substr(2);
    } else if (pattern.starts_with("/")) {
        if (shell.windows) {
            expanded = generic_utf8(shell.root.root_name()) + "/" + pattern.substr(1);
        } else {
            expanded = "/" + pattern.substr(1);
        }
    } else {
        expanded = pattern;
    }
    return path_match_text(path_from_utf8(expanded).lexically_normal());
}

bool within_roots(const std::filesystem::path& path, const ShellCtx& shell) {
    if (shell.root.empty() && shell.extra_dirs.empty()) return false;
    const std::filesystem::path p = canonical_or_normal(path);
    auto inside = [&](const std::filesystem::path& root) {
        if (root.empty()) return false;
        const std::filesystem::path r = canonical_or_normal(root);
        return !r.empty() && path_within(p, r, shell.windows);
    };
    if (inside(shell.root)) return true;
    return std::any_of(shell.extra_dirs.begin(), shell.extra_dirs.end(), inside);
}

Decision evaluate(const EvalRequest& request) {
    Evaluator evaluator(request);
    evaluator.prepare();
    return evaluator.decide();
}

// ---- Evaluator ------------------------------------------------------------

Evaluator::Evaluator(const EvalRequest& request)
    : request_(request), shell_(request.shell), rules_(request.rules), tool_(request.tool) {}

bool Evaluator::is_shell_tool() const { return action_class_ == ActionClass::shell; }

bool Evaluator::fold_shell_case() const { return shell_.dialect != ShellDialect::posix; }

void Evaluator::prepare() {
    action_class_ = action_class_of(tool_);
    run_mode_class_ = action_class_;
    // LSP with a "server" member starts the program the model names: that is
    // process execution, judged by the run mode like a shell command.
    if (tool_ == "LSP" && request_.input.is_object() && request_.input.contains("server")) {
        run_mode_class_ = ActionClass::shell;
    }
    run_mode_name_ = request_.run_mode_name.empty() ? std::string(settings::run_mode_name(request_.run_mode))
                                                    : std::string(request_.run_mode_name);

    if (is_shell_tool()) {
        command_ = json_string_member(request_.input, "command").value_or(std::string());
        flat_command_ = collapse_blanks(command_);
        ParsedCommand parsed = parse_shell_command(command_, shell_.dialect);
        parsed_ = parsed.ok;
        parse_error_ = parsed.error;
        segments_ = std::move(parsed.segments);
        if (parsed_) {
            for (const ShellSegment& segment : segments_) {
                const std::vector<std::string> stripped = strip_command_wrappers(segment, shell_.dialect);
                if (const std::optional<std::string> word = hidden_command(stripped, shell_.dialect)) {
                    cannot_check_ = true;
                    cannot_check_cause_ = "nested shell " + *word;
                    break;
                }
            }
        } else {
            cannot_check_ = true;
            cannot_check_cause_ = parse_error_;
        }
    }

    if (is_path_tool(tool_)) {
        has_target_ = true;
        const std::optional<std::string> text = tool_input_path(tool_, request_.input);
        std::filesystem::path p;
        if (text && !text->empty()) {
            p = join_if_relative(shell_.root, *text, shell_.windows);
        } else {
            p = shell_.root;
        }
        target_ = canonical_or_normal(p);
        target_text_ = path_match_text(target_);
    }

    if (tool_ == "web_fetch") {
        const std::string url = json_string_member(request_.input, "url").value_or(std::string());
        host_ = url_host(url);
        host_usable_ = host_is_usable(host_);
    }
}

bool Evaluator::applies_to_tool(const Rule& rule) const {
    if (!tool_.starts_with("mcp__")) {
        return std::find(rule.tools.begin(), rule.tools.end(), tool_) != rule.tools.end();
    }
    if (!rule.mcp_server.empty()) {
        return starts_with_either(tool_, "mcp__" + rule.mcp_server + "__");
    }
    if (rule.tools.size() != 1) return false;
    const std::string& name = rule.tools.front();
    if (name == tool_ || sanitize_mcp_name(name) == tool_) return true;
    if ((rule.effect == RuleEffect::deny || rule.effect == RuleEffect::ask) && name.starts_with("mcp__")) {
        return starts_with_either(tool_, name + "__");
    }
    return false;
}

bool Evaluator::content_matches(const Rule& rule, std::string_view text, bool fold_case) {
    switch (rule.content_kind) {
        case ContentKind::exact:
            return equal_text(text, rule.content, fold_case);
        case ContentKind::prefix: {
            const std::string& p = rule.content;
            if (text.size() < p.size()) return false;
            if (!equal_text(text.substr(0, p.size()), p, fold_case)) return false;
            return text.size() == p.size() || text[p.size()] == ' ';
        }
        case ContentKind::glob:
            return wildcard_matches(rule.content, text, fold_case);
        default:
            return false;
    }
}

std::vector<std::string> Evaluator::shell_candidates(const ShellSegment& segment) const {
    std::vector<std::string> out;
    const ShellDialect dialect = shell_.dialect;

    // Candidates of one word list: as written, without wrappers, and both
    // again with the command name reduced to its name form; for git also
    // without git's global options ("git -C d push" meets "git push").
    auto add_forms = [&](const std::vector<std::string>& words, const std::vector<std::string>& stripped) {
        add_candidate(out, join_words(words));
        add_candidate(out, join_words(stripped));
        for (const std::vector<std::string>* list : {&words, &stripped}) {
            if (list->empty()) continue;
            std::vector<std::string> named = *list;
            named.front() = candidate_command_name(named.front(), dialect);
            add_candidate(out, join_words(named));
            if (program_basename(named.front()) == "git") {
                add_candidate(out, join_words(without_git_global_options(named)));
                add_candidate(out, join_words(git_alias_use(named).expanded));
            }
        }
    };

    const std::vector<std::string> stripped = strip_command_wrappers(segment, dialect);
    add_forms(segment.words, stripped);

    // Commands that find runs for each file and commands that other runners
    // take among their arguments ("-exec sudo rm {} ;", "valgrind rm x").
    for (const InnerCommand& inner : inner_commands(stripped, dialect)) add_forms(inner.words, inner.stripped);
    return out;
}

const std::string& Evaluator::expanded_pattern(const Rule& rule) const {
    // Rules outside the evaluated list (never the case for the evaluator's
    // own walks) are expanded on each call.
    const auto& list = rules_.rules;
    if (list.empty() || &rule < list.data() || &rule >= list.data() + list.size()) {
        scratch_pattern_ = expand_path_pattern(rule, shell_);
        return scratch_pattern_;
    }
    const auto index = static_cast<std::size_t>(&rule - list.data());
    if (expanded_.size() != list.size()) {
        expanded_.assign(list.size(), std::string());
        expanded_ready_.assign(list.size(), 0);
    }
    if (!expanded_ready_[index]) {
        expanded_[index] = expand_path_pattern(rule, shell_);
        expanded_ready_[index] = 1;
    }
    return expanded_[index];
}

const std::vector<std::vector<std::string>>& Evaluator::segment_candidates() const {
    if (!candidates_ready_) {
        candidates_ready_ = true;
        candidates_.reserve(segments_.size());
        for (const ShellSegment& segment : segments_) candidates_.push_back(shell_candidates(segment));
    }
    return candidates_;
}

bool Evaluator::path_rule_matches_target(const Rule& rule) const {
    return has_target_ && glob_matches(expanded_pattern(rule), target_text_, shell_.windows);
}

bool Evaluator::domain_rule_matches(const Rule& rule) const {
    if (!host_usable_) return rule.effect != RuleEffect::allow;
    if (rule.content_kind == ContentKind::domain) return *host_ == rule.content;
    return host_->size() > rule.content.size() + 1 && host_->ends_with("." + rule.content);
}

const Rule* Evaluator::find_rule(RuleEffect effect) const {
    const bool fold = effect != RuleEffect::allow && fold_shell_case();
    for (const Rule& rule : rules_.rules) {
        if (rule.effect != effect || !applies_to_tool(rule)) continue;
        switch (rule.content_kind) {
            case ContentKind::any:
                return &rule;
            case ContentKind::path:
                if (path_rule_matches_target(rule)) return &rule;
                break;
            case ContentKind::domain:
            case ContentKind::domain_wildcard:
                if (domain_rule_matches(rule)) return &rule;
                break;
            case ContentKind::exact:
            case ContentKind::prefix:
            case ContentKind::glob:
                if (!is_shell_tool()) break;
                if (rule.content_kind == ContentKind::exact && equal_text(flat_command_, rule.content, fold)) {
                    return &rule;
                }
                if (effect == RuleEffect::allow || cannot_check_) break;
                for (const std::vector<std::string>& candidates : segment_candidates()) {
                    for (const std::string& text : candidates) {
                        if (content_matches(rule, text, fold)) return &rule;
                    }
                }
                break;
        }
    }
    return nullptr;
}

bool Evaluator::segment_matches_allow(const ShellSegment& segment, const Rule*& remembered) const {
    if (segment.has_assignment || segment.writes_file) return false;
    const std::string text = join_words(segment.words);
    for (const Rule& rule : rules_.rules) {
        if (rule.effect != RuleEffect::allow || !applies_to_tool(rule)) continue;
        if (rule.content_kind != ContentKind::exact && rule.content_kind != ContentKind::prefix &&
            rule.content_kind != ContentKind::glob) {
            continue;
        }
        if (content_matches(rule, text, false)) {
            if (remembered == nullptr) remembered = &rule;
            return true;
        }
    }
    return false;
}

const Rule* Evaluator::find_allow_rule() const {
    if (!is_shell_tool()) return find_rule(RuleEffect::allow);
    for (const Rule& rule : rules_.rules) {
        if (rule.effect != RuleEffect::allow || !applies_to_tool(rule)) continue;
        if (rule.content_kind == ContentKind::any) return &rule;
        if (rule.content_kind == ContentKind::exact && rule.content == flat_command_) return &rule;
    }
    if (cannot_check_ || segments_.empty()) return nullptr;
    const std::optional<std::string> environment = check_shell_environment(shell_);
    const Rule* remembered = nullptr;
    for (const ShellSegment& segment : segments_) {
        if (segment_matches_allow(segment, remembered)) continue;
        if (environment) return nullptr;
        const ReadOnlyVerdict verdict = check_read_only_segment(segment, shell_);
        if (!verdict.read_only || verdict.path_decision) return nullptr;
    }
    return remembered;
}

std::filesystem::path Evaluator::rule_base_dir(const Rule& rule) const {
    std::string expanded = expanded_pattern(rule);
    const std::size_t wild = expanded.find_first_of("*?");
    if (wild != std::string::npos) expanded = dir_prefix(std::string_view(expanded).substr(0, wild));
    return path_from_utf8(expanded).lexically_normal();
}

const std::vector<std::string>& Evaluator::shell_read_paths() const {
    if (read_paths_ready_) return read_paths_;
    read_paths_ready_ = true;
    const ShellDialect dialect = shell_.dialect;
    for (const ShellSegment& segment : segments_) {
        for (const PathArgument& argument : path_arguments(segment, dialect)) {
            const std::string& arg = argument.text;
            if (arg.find('$') != std::string::npos) continue;
            if (dialect != ShellDialect::posix && arg.find('%') != std::string::npos) continue;
            const std::size_t wild = arg.find_first_of(wildcard_chars(dialect));
            const std::string rest = wild == std::string::npos ? arg : arg.substr(0, wild);
            if (rest.empty()) continue;
            std::vector<std::string> pieces;
            if (dialect == ShellDialect::powershell) {
                std::size_t start = 0;
                while (start <= rest.size()) {
                    const std::size_t comma = rest.find(',', start);
                    const std::size_t end = comma == std::string::npos ? rest.size() : comma;
                    if (end > start) pieces.push_back(rest.substr(start, end - start));
                    if (comma == std::string::npos) break;
                    start = comma + 1;
                }
            } else {
                pieces.push_back(rest);
            }
            for (const std::string& piece : pieces) {
                const std::filesystem::path p = resolve_argument_path(shell_, piece);
                read_paths_.push_back(path_match_text(canonical_or_self(p.lexically_normal())));
                read_paths_.push_back(path_match_text(canonical_or_normal(p)));
            }
        }
    }
    return read_paths_;
}

const Rule* Evaluator::find_read_path_rule(RuleEffect effect) const {
    for (const std::string& text : shell_read_paths()) {
        for (const Rule& rule : rules_.rules) {
            if (rule.effect != effect || !is_read_path_rule(rule)) continue;
            if (glob_matches(expanded_pattern(rule), text, shell_.windows)) return &rule;
        }
    }
    return nullptr;
}

const Rule* Evaluator::find_covered_read() const {
    std::vector<const Rule*> candidates;
    for (const Rule& rule : rules_.rules) {
        if ((rule.effect == RuleEffect::deny || rule.effect == RuleEffect::ask) && is_read_path_rule(rule)) {
            candidates.push_back(&rule);
        }
    }
    if (candidates.empty()) return nullptr;
    if (cannot_check_) return candidates.front();
    std::vector<std::filesystem::path> bases;
    bases.reserve(candidates.size());
    for (const Rule* rule : candidates) bases.push_back(rule_base_dir(*rule));
    const bool fold = shell_.windows;
    const ShellDialect dialect = shell_.dialect;

    for (const ShellSegment& segment : segments_) {
        if (segment.words.empty()) continue;
        const std::optional<ReadOnlyToolInfo> info = read_only_tool_info(dialect, segment.words.front());
        if (info && info->arg_rule == ArgRule::unchecked) continue;
        if (reads_recursively(segment, shell_)) {
            for (const std::filesystem::path& root : recursive_roots(segment, shell_)) {
                for (std::size_t k = 0; k < candidates.size(); ++k) {
                    if (path_within(bases[k], root, fold)) return candidates[k];
                }
            }
        }
        for (const PathArgument& argument : path_arguments(segment, dialect)) {
            const std::string& arg = argument.text;
            std::size_t cut = variable_position(arg, dialect);
            const bool glob = argument.has_index ? segment_word_is_glob(segment, argument.index, dialect)
                                                 : has_glob_chars(arg, dialect);
            if (glob) cut = std::min(cut, arg.find_first_of(wildcard_chars(dialect)));
            if (cut == std::string::npos) continue;
            if (cut == 0 && (arg.starts_with("$") || arg.starts_with("%"))) return candidates.front();
            std::string dir = dir_prefix(std::string_view(arg).substr(0, cut));
            if (dir.empty()) dir = ".";
            const std::filesystem::path p = resolve_argument_path(shell_, dir);
            for (const std::filesystem::path& form : {canonical_or_self(p.lexically_normal()), canonical_or_self(p)}) {
                for (std::size_t k = 0; k < candidates.size(); ++k) {
                    if (path_within(form, bases[k], fold) || path_within(bases[k], form, fold)) return candidates[k];
                }
            }
        }
    }
    return nullptr;
}

const Rule* Evaluator::find_covered_tool_read() const {
    if (!has_target_ || !is_recursive_read_tool(tool_)) return nullptr;
    for (const Rule& rule : rules_.rules) {
        if ((rule.effect != RuleEffect::deny && rule.effect != RuleEffect::ask) || !is_read_path_rule(rule)) continue;
        if (path_within(rule_base_dir(rule), target_, shell_.windows)) return &rule;
    }
    return nullptr;
}

Decision Evaluator::annotate(Decision decision) const {
    const bool everything = request_.run_mode == settings::RunMode::everything;
    if (!(decision.verdict == Verdict::ask || (decision.verdict == Verdict::allow && everything))) return decision;
    if (is_shell_tool()) {
        decision.warning = tool_ == "PowerShell" ? dangerous_powershell_warnings(command_)
                                                 : dangerous_command_warnings(command_);
    } else if (action_class_ == ActionClass::edit) {
        if (has_target_ && protected_config_path(target_, shell_)) {
            decision.warning = "writes agent configuration (" + display_path(target_, shell_) + ")";
        }
    }
    return decision;
}

Decision Evaluator::decide() {
    const bool shell = is_shell_tool();

    // 1-3: deny rules, unanalysable commands under deny rules, deny path rules on shell reads.
    if (const Rule* rule = find_rule(RuleEffect::deny)) {
        return make_decision(Verdict::deny, "denied by rule " + rule->text + " (" + source_label(*rule) + ")",
                             rule->text);
    }
    if (shell && cannot_check_ && rules_.has_deny_rule_for(tool_)) {
        return make_decision(Verdict::deny, "cannot check against deny rules; rephrase without substitutions/nesting (" +
                                                cannot_check_cause_ + ")");
    }
    if (shell && parsed_) {
        if (const Rule* rule = find_read_path_rule(RuleEffect::deny)) {
            return make_decision(Verdict::deny,
                                 "path rule " + rule->text + " (" + source_label(*rule) + ") denies this read",
                                 rule->text);
        }
    }

    // 4-5: the workflow.
    if (request_.workflow_read_only) {
        const bool read_only_command =
            shell && !cannot_check_ && is_read_only_command(command_, shell_).read_only;
        if (!read_only_command) {
            if (request_.workflow_name.empty()) return make_decision(Verdict::deny, "workflow mode is read-only");
            return make_decision(Verdict::deny,
                                 "workflow mode " + std::string(request_.workflow_name) + " is read-only");
        }
    }
    if (request_.workflow_plan_allow) return annotate(make_decision(Verdict::allow, "workflow plan mode"));

    // 6-9: ask rules and reads they cover.
    if (const Rule* rule = find_rule(RuleEffect::ask)) {
        return annotate(make_decision(
            Verdict::ask, "rule " + rule->text + " (" + source_label(*rule) + ") asks for approval", rule->text));
    }
    if (shell && cannot_check_ && rules_.has_ask_rule_for(tool_)) {
        return annotate(make_decision(Verdict::ask, "cannot check against ask rules; approval needed (" +
                                                        cannot_check_cause_ + ")"));
    }
    if (shell && parsed_) {
        if (const Rule* rule = find_read_path_rule(RuleEffect::ask)) {
            return annotate(make_decision(
                Verdict::ask, "path rule " + rule->text + " (" + source_label(*rule) + ") asks before this read",
                rule->text));
        }
    }
    if (shell) {
        if (const Rule* rule = find_covered_read()) {
            return annotate(make_decision(Verdict::ask, "may read a path covered by a permission rule", rule->text));
        }
    }
    // A search tool over a directory that holds a path a deny or ask rule
    // covers would read that path without the rule seeing it.
    if (const Rule* rule = find_covered_tool_read()) {
        return annotate(make_decision(Verdict::ask, "may read a path covered by a permission rule", rule->text));
    }

    // 10: allow rules.
    if (const Rule* rule = find_allow_rule()) {
        return annotate(make_decision(Verdict::allow,
                                      "allowed by rule " + rule->text + " (" + source_label(*rule) + ")", rule->text));
    }

    // 11: the read-only classifier.
    if (shell && !cannot_check_) {
        ReadOnlyVerdict verdict = is_read_only_command(command_, shell_);
        if (verdict.read_only) {
            Decision d = make_decision(Verdict::allow, "read-only command");
            d.env = std::move(verdict.env);
            d.via_classifier = true;
            return annotate(std::move(d));
        }
    }

    // 12: reads outside the project roots.
    if (action_class_ == ActionClass::read && has_target_ && is_read_tool(tool_) && !within_roots(target_, shell_) &&
        request_.run_mode != settings::RunMode::everything) {
        return annotate(make_decision(Verdict::ask, "read outside the project roots"));
    }

    // 13: the run mode.
    Decision d = run_mode_decision(run_mode_class_, request_.run_mode, run_mode_name_, tool_, has_target_, target_,
                                   shell_);
    if (d.verdict == Verdict::deny) return d;
    return annotate(std::move(d));
}

}  // namespace vesko::perm

/*
 * Decides whether one tool call is allowed, asked or denied. `evaluate` first splits tools with
 * file accesses into one evaluation per file, judged as read_file or write_file, and judges an LSP
 * call with a path also as a read. Every other call gets a fresh `Evaluator`: `prepare` must run
 * first, to parse a shell command into segments, strip wrappers, find inner commands within the
 * expansion budget, work out the directories each segment may run in, and resolve the target of a
 * path tool. `decide` then applies a fixed order of checks: deny rules, the workflow, process
 * views, own-configuration writes, ask rules, covered reads, allow rules, the read-only
 * classifier, reads outside the roots and finally the run mode. The const query methods fill
 * caches held in members (candidates, read paths, per-directory contexts, segment verdicts), so
 * each is computed at most once per evaluation.
 */
#include "perm/evaluator.hpp"

#include <algorithm>
#include <deque>
#include <iterator>
#include <memory>
#include <span>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "perm/call_summary.hpp"
#include "perm/directory_changes.hpp"
#include "perm/inner_commands.hpp"
#include "perm/matchers.hpp"
#include "perm/path_resolution.hpp"
#include "perm/read_only.hpp"
#include "perm/read_only_tables.hpp"
#include "perm/warnings.hpp"
#include "perm/wrappers.hpp"
#include "base/path_text.hpp"

namespace vesko::perm {
namespace {

// The tool names counted as reads: a path rule naming any of them is a read rule, and step 12 of
// `decide` asks for reads by these tools outside the project roots.
constexpr std::string_view kReadTools[] = {"read_file", "grep", "find_files", "glob_search", "list_dir"};

bool is_read_tool(std::string_view tool) {
    return std::find(std::begin(kReadTools), std::end(kReadTools), tool) != std::end(kReadTools);
}

// Tools that read a whole directory tree below their target.
bool is_recursive_read_tool(std::string_view tool) {
    // These take a directory and walk what lies under it, so a deny or ask rule on any path below
    // the target concerns them (see find_covered_tool_read).
    return tool == "grep" || tool == "glob_search" || tool == "find_files";
}

// One tool in the rule's list is enough, so a path rule naming both read_file and write_file
// counts as a read rule here and also as a write rule in is_write_path_rule.
bool is_read_path_rule(const Rule& rule) {
    return rule.content_kind == ContentKind::path &&
           std::any_of(rule.tools.begin(), rule.tools.end(), [](const std::string& t) { return is_read_tool(t); });
}

// Edit and Write rules on paths: they govern writes through the shell too.
bool is_write_path_rule(const Rule& rule) {
    return rule.content_kind == ContentKind::path &&
           std::any_of(rule.tools.begin(), rule.tools.end(),
                       [](const std::string& t) { return t == "write_file" || t == "edit_file"; });
}

// The files "tee" writes: its operands (every word after "--").
std::vector<std::string> tee_targets(std::span<const std::string> stripped) {
    // Trace for "tee -a out.log -- -x": "-a" is skipped as an option, "out.log" is kept, "--"
    // switches to operands only, and "-x" is kept, giving {"out.log", "-x"}. A lone "-" is kept
    // because it is shorter than two characters.
    std::vector<std::string> out;
    // A segment that is not tee has no targets here; an empty list also results for an empty word
    // list.
    if (stripped.empty() || program_basename(stripped.front()) != "tee") return out;
    bool operands_only = false;
    for (std::size_t i = 1; i < stripped.size(); ++i) {
        const std::string& w = stripped[i];
        if (!operands_only && w == "--") {
            operands_only = true;
        } else if (operands_only || w.size() < 2 || w.front() != '-') {
            out.push_back(w);
        }
    }
    return out;
}

// Case folding covers ASCII letters only, and the length check comes first, so "LS" equals "ls"
// under fold while any byte outside A-Z is compared as it is.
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

// Usable only when present, non-empty and made of lowercase ASCII letters, digits, "-" and "."; a
// host with uppercase letters, a port or brackets is unusable, and domain_rule_matches then lets
// every deny and ask domain rule match and no allow rule.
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
    // Example: "my.srv" becomes "my_srv"; letters keep their case, and each byte of a multi-byte
    // character becomes its own "_".
    std::string out(name);
    for (char& c : out) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          c == '_' || c == '-';
        if (!keep) c = '_';
    }
    return out;
}

// The raw prefix is tried first, then its sanitized form: "mcp__my.srv__" is also tried as
// "mcp__my_srv__".
bool starts_with_either(std::string_view tool, const std::string& raw_prefix) {
    if (tool.starts_with(raw_prefix)) return true;
    return tool.starts_with(sanitize_mcp_name(raw_prefix));
}

// The command-name form used for shell candidates: in cmd and PowerShell the
// program_basename form; in the POSIX dialect the last path component as
// written (file names are case-sensitive here and ".exe" means nothing).
std::string candidate_command_name(std::string_view word, ShellDialect dialect) {
    // Example: in the POSIX dialect "/usr/bin/Git" gives "Git", with its case kept; a word without
    // "/" is returned whole.
    if (dialect != ShellDialect::posix) return program_basename(word);
    const std::size_t slash = word.rfind('/');
    return std::string(slash == std::string_view::npos ? word : word.substr(slash + 1));
}

// The candidate texts of one segment, each once and in the order found.
// Every text is charged to the evaluation's expansion budget; once that is
// spent nothing more is added (the evaluator then treats the command as one
// it cannot check).
class CandidateSet {
public:
    // The budget is shared with the evaluation by reference, so candidates of every segment draw
    // on the same limit as the inner-command expansion.
    explicit CandidateSet(ExpansionBudget& budget) : budget_(budget) {}

    // Empty texts, duplicates and every text once the budget is exceeded are dropped. A new text
    // is charged 2 * size + 64, so a 10-character text costs 84; if spend refuses, the text is not
    // kept.
    void add(std::string text) {
        if (text.empty() || budget_.exceeded) return;
        if (seen_.count(std::string_view(text)) != 0) return;
        if (!budget_.spend(0, 2 * text.size() + 64)) return;
        texts_.push_back(std::move(text));
        // seen_ holds views into texts_; push_back on a deque never moves the elements already
        // stored, so the earlier views stay valid.
        seen_.insert(std::string_view(texts_.back()));  // deque elements never move
    }

    // seen_ is emptied before the strings are moved out, because its views would otherwise refer
    // to moved-from strings; the set is meant to be taken once.
    std::vector<std::string> take() {
        seen_.clear();
        return {std::make_move_iterator(texts_.begin()), std::make_move_iterator(texts_.end())};
    }

private:
    ExpansionBudget& budget_;
    std::deque<std::string> texts_;
    std::unordered_set<std::string_view> seen_;
};

std::string source_label(const Rule& rule) { return rule.source; }

// An empty rule marks a decision not made by a rule; evaluate reads this to tell a rule-based LSP
// read verdict from one made by the run mode.
Decision make_decision(Verdict verdict, std::string reason, std::string rule = {}) {
    Decision d;
    d.verdict = verdict;
    d.reason = std::move(reason);
    d.rule = std::move(rule);
    return d;
}

// First position of a variable reference in a path argument.
std::size_t variable_position(std::string_view text, ShellDialect dialect) {
    // Outside cmd only "$" counts. In cmd a "%" counts when a closing "%" follows with at least
    // one non-blank character between: "a%X%b" gives 1, while "100%", "%%" and "% x%" give npos.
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

// Only the POSIX dialect treats "[" as a wildcard.
std::string_view wildcard_chars(ShellDialect dialect) {
    return dialect == ShellDialect::posix ? std::string_view("*?[") : std::string_view("*?");
}

// The part of a file name before its first variable or wildcard, which the
// file lies within.
std::string literal_part(const std::string& text, ShellDialect dialect) {
    return text.substr(0, std::min(variable_position(text, dialect), text.find_first_of(wildcard_chars(dialect))));
}

// The files a segment names: its path arguments ("--opt=FILE" values among
// them) and the values of its other "name=FILE" words ("of=FILE").
std::vector<std::string> named_files(const ShellSegment& segment, ShellDialect dialect) {
    // Words from index 1 with "=" and not starting with "--" add their value, so "dd if=a of=b"
    // adds "a" and "b"; "--opt=FILE" words are skipped here because path_arguments already yields
    // their values.
    std::vector<std::string> out;
    for (const PathArgument& argument : path_arguments(segment, dialect)) out.push_back(argument.text);
    for (std::size_t w = 1; w < segment.words.size(); ++w) {
        const std::size_t eq = segment.words[w].find('=');
        if (eq != std::string::npos && !segment.words[w].starts_with("--")) out.push_back(segment.words[w].substr(eq + 1));
    }
    return out;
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
        const std::filesystem::path& anchor = user_rule ? shell.config_dir : shell.root;
        const ResolvedPath resolved = resolve_path(anchor, shell);
        const std::filesystem::path base = resolved.ok ? resolved.path : anchor;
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

const std::string& expanded_rule_pattern(const Rule& rule, const ShellCtx& shell, std::string& scratch) {
    // Without a cache the result goes into the caller's scratch string and the returned reference
    // is valid until that scratch is reused; with a cache it is stored once per rule, keyed by the
    // rule's address.
    if (shell.cache == nullptr) return scratch = expand_path_pattern(rule, shell);
    auto [it, inserted] = shell.cache->patterns.try_emplace(&rule);
    if (inserted) it->second = expand_path_pattern(rule, shell);
    return it->second;
}

// No root and no extra directories means nothing counts as inside, so step 12 of decide asks for
// such a read unless the run mode is everything.
bool within_roots(const std::filesystem::path& path, const ShellCtx& shell) {
    if (shell.root.empty() && shell.extra_dirs.empty()) return false;
    const std::filesystem::path p = resolved_or_normal(path, shell);
    const std::vector<std::filesystem::path> roots = resolved_roots(shell);
    return std::any_of(roots.begin(), roots.end(),
                       [&](const std::filesystem::path& root) { return path_within(p, root, shell.windows); });
}

namespace {

// A fresh Evaluator per request keeps caches from mixing between requests; prepare must run before
// decide, which relies on the fields it sets.
Decision evaluate_one(const EvalRequest& request, std::string_view called_as = {}) {
    Evaluator evaluator(request, called_as);
    evaluator.prepare();
    return evaluator.decide();
}

// Adds `more` to the warning of `decision`, once.
void merge_warning(Decision& decision, const std::optional<std::string>& more) {
    // Texts are joined with "; " and a text already contained in the warning is not added: merging
    // "a" then "b" gives "a; b", and merging "a" again leaves it unchanged.
    if (!more || more->empty()) return;
    if (!decision.warning || decision.warning->empty()) {
        decision.warning = more;
    } else if (decision.warning->find(*more) == std::string::npos) {
        decision.warning = *decision.warning + "; " + *more;
    }
}

// The request as a call of `tool` with `input`, in the same run mode and
// workflow, under the same rules.
EvalRequest as_tool(const EvalRequest& request, std::string_view tool, const nlohmann::json& input) {
    // Only the tool and input change; the shell context, rules, modes and names are passed through
    // in the order of EvalRequest's fields.
    return {tool,
            input,
            request.run_mode,
            request.workflow_read_only,
            request.workflow_plan_allow,
            request.shell,
            request.rules,
            request.workflow_name,
            request.run_mode_name};
}

// Each read is judged as read_file named "input" and the single write as write_file named
// "output", with the original tool passed as called_as so rules naming that tool also apply. The
// first deny is returned at once. Otherwise the first ask wins; when all allow, the last allow
// wins, which is the write's decision because the write is judged last. Warnings from every access
// are merged into the result.
Decision evaluate_file_accesses(const EvalRequest& request, const FileAccesses& accesses) {
    struct Access {
        std::string_view tool;  // the file tool it is judged as
        std::string_view role;  // how the reason names it
        const std::string& path;
    };
    std::vector<Access> list;
    for (const std::string& path : accesses.reads) list.push_back({"read_file", "input", path});
    list.push_back({"write_file", "output", accesses.write});

    std::optional<Decision> ask;
    Decision allow;
    Decision warnings;  // every access's warning, shown with the verdict
    for (const Access& access : list) {
        const nlohmann::json input = {{"path", access.path}};
        Decision d = evaluate_one(as_tool(request, access.tool, input), request.tool);
        d.reason = std::string(access.role) + " " + access.path + ": " + d.reason;
        // The per-access environment and the classifier flag are dropped because they describe a
        // single file check, not the call as a whole.
        d.env.clear();
        d.via_classifier = false;
        if (d.verdict == Verdict::deny) return d;
        merge_warning(warnings, d.warning);
        if (d.verdict == Verdict::allow) {
            allow = std::move(d);
        } else if (!ask) {
            ask = std::move(d);
        }
    }
    Decision out = ask ? std::move(*ask) : std::move(allow);
    merge_warning(out, warnings.warning);
    return out;
}

}  // namespace

Decision evaluate(const EvalRequest& request) {
    if (const std::optional<FileAccesses> accesses = tool_file_accesses(request.tool, request.input)) {
        return evaluate_file_accesses(request, *accesses);
    }
    if (request.tool == "LSP") {
        if (const std::optional<std::string> path = json_string_member(request.input, "path")) {
            const nlohmann::json input = {{"path", *path}};
            Decision as_read = evaluate_one(as_tool(request, "read_file", input), request.tool);
            Decision own = evaluate_one(request);
            const bool by_rule = !as_read.rule.empty() || as_read.verdict == Verdict::deny;
            if (by_rule && (as_read.verdict == Verdict::deny ||
                            (as_read.verdict == Verdict::ask && own.verdict == Verdict::allow))) {
                as_read.reason = "input " + *path + ": " + as_read.reason;
                as_read.env.clear();
                as_read.via_classifier = false;
                return as_read;
            }
            return own;
        }
    }
    return evaluate_one(request);
}

// ---- Evaluator ------------------------------------------------------------

Evaluator::Evaluator(const EvalRequest& request, std::string_view called_as)
    : request_(request),
      shell_(request.shell),
      rules_(request.rules),
      tool_(request.tool),
      called_as_(called_as),
      shown_tool_(called_as.empty() ? request.tool : called_as) {
    // Expanded patterns and resolved argument views are memoised through this cache, which belongs
    // to this Evaluator and so lasts one evaluation.
    shell_.cache = &cache_;
}

bool Evaluator::is_shell_tool() const { return action_class_ == ActionClass::shell; }

// cmd and PowerShell command names are matched case-insensitively; the POSIX shell matches them
// exactly.
bool Evaluator::fold_shell_case() const { return shell_.dialect != ShellDialect::posix; }

void Evaluator::prepare() {
    // run_mode_class_ starts as the tool's own class and differs only for an LSP call that starts
    // a server.
    action_class_ = action_class_of(tool_);
    run_mode_class_ = action_class_;
    // LSP with a "server" member starts the program the model names: that is
    // process execution, judged by the run mode like a shell command.
    if (tool_ == "LSP" && request_.input.is_object() && request_.input.contains("server")) {
        run_mode_class_ = ActionClass::shell;
    }
    run_mode_name_ = request_.run_mode_name.empty() ? std::string(settings::run_mode_name(request_.run_mode))
                                                    : std::string(request_.run_mode_name);

    // For shell tools the command is parsed once here; a parse failure makes the command one that
    // cannot be checked, with the parser's error as the cause.
    if (is_shell_tool()) {
        command_ = json_string_member(request_.input, "command").value_or(std::string());
        // The blank-collapsed form is what exact rules compare with the whole command in find_rule
        // and find_allow_rule.
        flat_command_ = collapse_blanks(command_);
        ParsedCommand parsed = parse_shell_command(command_, shell_.dialect);
        parsed_ = parsed.ok;
        parse_error_ = parsed.error;
        segments_ = std::move(parsed.segments);
        if (parsed_) {
            // Every segment is looked through, also after a hidden one, so
            // that a command past the expansion bound is always known as such.
            expansions_.reserve(segments_.size());
            for (const ShellSegment& segment : segments_) {
                SegmentExpansion expansion;
                expansion.stripped = strip_command_wrappers(segment, shell_.dialect);
                expansion.inner = inner_commands(expansion.stripped, shell_.dialect, budget_);
                // Once inner-command expansion exceeds the budget the loop stops, so expansions_
                // can be shorter than segments_; later code checks i < expansions_.size() for this
                // reason.
                if (budget_.exceeded) break;
                // Only the first hidden command's cause is kept; later segments are still expanded
                // so the budget check sees all of them.
                if (!cannot_check_) {
                    if (std::optional<std::string> cause = hidden_command(segment, expansion.stripped, expansion.inner)) {
                        cannot_check_ = true;
                        cannot_check_cause_ = std::move(*cause);
                    }
                }
                expansions_.push_back(std::move(expansion));
            }
            // directories_ stays empty when no segment changes directory, and segment_contexts
            // then yields only the base context.
            if (changes_directory(segments_, shell_.dialect)) directories_ = segment_directories(segments_, shell_);
            // The candidates are built now, while the verdict can still turn
            // on whether they fit in the budget.
            if (!budget_.exceeded && needs_candidates()) segment_candidates();
            // The budget can be exceeded either by expansion or by candidate texts; in both cases
            // the command is over the bound, which decide turns into an ask after its deny checks.
            if (budget_.exceeded) {
                over_bound_ = true;
                cannot_check_ = true;
                cannot_check_cause_ = "too many inner commands to check";
            }
        } else {
            cannot_check_ = true;
            cannot_check_cause_ = parse_error_;
        }
    }

    // A path tool's target is its input path joined to the project root when relative, or the root
    // itself when no path is given.
    if (is_path_tool(tool_)) {
        has_target_ = true;
        const std::optional<std::string> text = tool_input_path(tool_, request_.input);
        std::filesystem::path p;
        if (text && !text->empty()) {
            p = join_if_relative(shell_.root, *text, shell_.windows);
        } else {
            p = shell_.root;
        }
        const ResolvedPath resolved = resolve_path(p, shell_);
        // target_ is the resolved file when resolution succeeds, otherwise the lexically normal
        // path; target_named_text_ keeps the path as named so path_rule_matches_target can tell a
        // link from its target.
        target_ = resolved.ok ? resolved.path : p.lexically_normal();
        target_text_ = path_match_text(target_);
        target_named_text_ = path_match_text(p.lexically_normal());
        process_view_ = resolved.process_view;
    }
    // A shell command also counts as naming a process view when any segment names one; this scan
    // is skipped for an unparsed command or one over the budget.
    if (is_shell_tool() && parsed_ && !budget_.exceeded) process_view_ = process_view_ || shell_names_process_view();
    // Edit tools check their own target; shell tools look through the files their segments write
    // or name, and other tools leave own_config_write_ unset here.
    if (has_target_ && action_class_ == ActionClass::edit && own_configuration_path(target_, shell_)) {
        own_config_write_ = display_path(target_, shell_);
    } else if (is_shell_tool()) {
        own_config_write_ = shell_own_config_write();
    }

    if (tool_ == "web_fetch") {
        const std::string url = json_string_member(request_.input, "url").value_or(std::string());
        // The host is checked once here, and domain_rule_matches relies on host_usable_ before it
        // dereferences host_.
        host_ = url_host(url);
        host_usable_ = host_is_usable(host_);
    }
}

// Non-MCP tools: the rule must name the tool or the name it was called as. MCP tools: a rule with
// a server covers every tool of that server. Otherwise the rule must name one tool, matching
// exactly or in sanitized form, and a deny or ask rule naming "mcp__srv" also covers every
// "mcp__srv__..." tool, which an allow rule does not.
bool Evaluator::applies_to_tool(const Rule& rule) const {
    if (!tool_.starts_with("mcp__")) {
        const auto names = [&](std::string_view name) {
            return std::find(rule.tools.begin(), rule.tools.end(), name) != rule.tools.end();
        };
        return names(tool_) || (!called_as_.empty() && names(called_as_));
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

// A prefix rule needs a word boundary: "git push" matches "git push" and "git push origin" but not
// "git pushx". Path and domain kinds never match text here.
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

// Collects the texts the deny and ask command rules are compared with, for one segment; the set
// draws on the evaluation's budget and may come back incomplete once the budget is spent.
std::vector<std::string> Evaluator::shell_candidates(std::size_t index) const {
    CandidateSet out(budget_);
    const ShellDialect dialect = shell_.dialect;
    const ShellSegment& segment = segments_[index];
    const SegmentExpansion& expansion = expansions_[index];

    // Candidates of one word list: as written, without wrappers, and both
    // again with the command name reduced to its name form; for git also
    // without git's global options ("git -C d push" meets "git push").
    auto add_forms = [&](std::span<const std::string> words, std::span<const std::string> stripped) {
        // Example in the POSIX dialect: "/usr/bin/rm -rf x" gives itself and the name form "rm -rf
        // x".
        out.add(join_words(words));
        out.add(join_words(stripped));
        for (const std::span<const std::string> list : {words, stripped}) {
            if (list.empty() || budget_.exceeded) continue;
            const std::string name = candidate_command_name(list.front(), dialect);
            std::string named_text = name;
            if (list.size() > 1) named_text += ' ' + join_words(list.subspan(1));
            out.add(std::move(named_text));
            // The git forms use a copy whose first word is the name form, so "/usr/bin/git -C d
            // push" also yields "git push" once the global options are dropped, and alias uses are
            // expanded to what they stand for.
            if (program_basename(name) == "git") {
                std::vector<std::string> named(list.begin(), list.end());
                named.front() = name;
                out.add(join_words(without_git_global_options(named)));
                out.add(join_words(git_alias_use(named).expanded));
            }
        }
    };

    add_forms(segment.words, expansion.stripped);

    // Commands that find runs for each file and commands that other runners
    // take among their arguments ("-exec sudo rm {} ;", "valgrind rm x").
    for (const InnerCommand& inner : expansion.inner) {
        if (budget_.exceeded) break;
        // Inner commands get the same forms as the segment, so a rule on "rm" meets "rm" run by
        // find -exec or by another runner.
        add_forms(inner.words, inner.stripped);
    }
    return out.take();
}

const std::string& Evaluator::expanded_pattern(const Rule& rule) const {
    return expanded_rule_pattern(rule, shell_, scratch_pattern_);
}

std::filesystem::path Evaluator::resolved_or_self(const std::filesystem::path& path) const {
    ResolvedPath resolved = resolve_path(path, shell_);
    // Falls back to the path as given, without normalising it, when resolution fails.
    return resolved.ok ? std::move(resolved.path) : path;
}

// Filled once; the flag is set before the loop, so a run cut short by the budget leaves fewer
// entries than segments and is not retried. prepare calls this early whenever a deny or ask
// command rule applies, so its cost counts toward the bound.
const std::vector<std::vector<std::string>>& Evaluator::segment_candidates() const {
    if (!candidates_ready_) {
        candidates_ready_ = true;
        candidates_.reserve(segments_.size());
        for (std::size_t i = 0; i < segments_.size() && !budget_.exceeded; ++i) {
            candidates_.push_back(shell_candidates(i));
        }
    }
    return candidates_;
}

// Same condition under which find_rule compares candidates: a deny or ask rule for this tool with
// exact, prefix or glob content.
bool Evaluator::needs_candidates() const {
    return std::any_of(rules_.rules.begin(), rules_.rules.end(), [&](const Rule& rule) {
        return rule.effect != RuleEffect::allow && applies_to_tool(rule) &&
               (rule.content_kind == ContentKind::exact || rule.content_kind == ContentKind::prefix ||
                rule.content_kind == ContentKind::glob);
    });
}

// Example with link ./safe pointing to ./secret: a deny rule on ./safe matches through the named
// text and one on ./secret through the resolved text, while an allow rule on ./safe does not
// match, because only the resolved text is tried for allow rules.
bool Evaluator::path_rule_matches_target(const Rule& rule) const {
    if (!has_target_) return false;
    if (glob_matches(expanded_pattern(rule), target_text_, shell_.windows)) return true;
    // An allow rule judges only the file the path leads to: a link named by
    // an allow rule must not open what it points at.
    return rule.effect != RuleEffect::allow && target_named_text_ != target_text_ &&
           glob_matches(expanded_pattern(rule), target_named_text_, shell_.windows);
}

bool Evaluator::search_reaches_rule(const Rule& rule, const std::filesystem::path& base,
                                    const std::filesystem::path& root) const {
    // A rule base at or below the searched root is reached by the search; example: grep over
    // <root> reaches a rule based at <root>/secrets.
    if (path_within(base, root, shell_.windows)) return true;
    // "./**/x" or "./src/*/x": the wildcards may match in any folder below
    // the base, the searched one among them.
    return expanded_pattern(rule).find_first_of("*?") != std::string::npos && path_within(root, base, shell_.windows);
}

// Exact domain rules need an equal host. Wildcard rules need a strictly longer host ending in "."
// plus the content: with content "example.com", "api.example.com" matches, while "example.com" and
// "badexample.com" do not.
bool Evaluator::domain_rule_matches(const Rule& rule) const {
    if (!host_usable_) return rule.effect != RuleEffect::allow;
    if (rule.content_kind == ContentKind::domain) return *host_ == rule.content;
    return host_->size() > rule.content.size() + 1 && host_->ends_with("." + rule.content);
}

// Rules are tried in their list order and the first match of the given effect is returned. Case
// folding applies only to deny and ask rules in cmd and PowerShell. Command rules are first
// compared with the whole flattened command; only deny and ask rules of an analysable command are
// then compared with every candidate text, while allow rules for shell go through
// find_allow_rule's segment-wise check.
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
    // A segment that assigns variables or writes a file is never allowed by a command rule; its
    // text is compared case-sensitively with allow rules only.
    if (segment.has_assignment || segment.writes_file) return false;
    const std::string text = join_words(segment.words);
    for (const Rule& rule : rules_.rules) {
        if (rule.effect != RuleEffect::allow || !applies_to_tool(rule)) continue;
        if (rule.content_kind != ContentKind::exact && rule.content_kind != ContentKind::prefix &&
            rule.content_kind != ContentKind::glob) {
            continue;
        }
        if (content_matches(rule, text, false)) {
            // Only the first rule that matched is remembered, so the decision names the rule that
            // covered the earliest allowed segment.
            if (remembered == nullptr) remembered = &rule;
            return true;
        }
    }
    return false;
}

// A shell command is allowed by a rule with any content, by an exact rule equal to the flattened
// command, or when each segment either matches an allow rule or is read-only in every directory it
// may run in. Example: with allow prefix "git status", "git status && ls" is allowed by that rule.
// When every segment is only read-only, no rule is remembered and the result is null, leaving the
// decision to the classifier step.
const Rule* Evaluator::find_allow_rule() const {
    if (!is_shell_tool()) return find_rule(RuleEffect::allow);
    for (const Rule& rule : rules_.rules) {
        if (rule.effect != RuleEffect::allow || !applies_to_tool(rule)) continue;
        if (rule.content_kind == ContentKind::any) return &rule;
        if (rule.content_kind == ContentKind::exact && rule.content == flat_command_) return &rule;
    }
    if (cannot_check_ || segments_.empty()) return nullptr;
    const Rule* remembered = nullptr;
    for (std::size_t i = 0; i < segments_.size(); ++i) {
        const ShellSegment& segment = segments_[i];
        if (segment_matches_allow(segment, remembered)) continue;
        // The rest must be read-only wherever the segment may run.
        if (segment_directory_unknown(i)) return nullptr;
        for (const ShellCtx* context : segment_contexts(i)) {
            if (check_shell_environment(*context)) return nullptr;
            const ReadOnlyVerdict& verdict = segment_verdict(i, *context);
            // A read-only verdict that carries a path decision also blocks the allow, since its
            // path checks belong to the other steps.
            if (!verdict.read_only || verdict.path_decision) return nullptr;
        }
    }
    return remembered;
}

bool Evaluator::segment_directory_unknown(std::size_t index) const {
    // Index past directories_ means no directory was computed for the command, so the segment's
    // directory is the known working directory.
    return index < directories_.size() && directories_[index].unknown;
}

std::vector<const ShellCtx*> Evaluator::segment_contexts(std::size_t index) const {
    // No directory data: the base context only. For a segment with an unknown directory dirs is
    // empty and so is the result; callers that need to act on that case check
    // segment_directory_unknown first.
    if (index >= directories_.size()) return {&shell_};
    std::vector<const ShellCtx*> out;
    for (const std::filesystem::path& dir : directories_[index].dirs) out.push_back(&context_in(dir));
    return out;
}

const ShellCtx& Evaluator::context_in(const std::filesystem::path& dir) const {
    // The working directory itself uses the base context; any other directory gets a copy of it
    // with only cwd changed, created once per directory text.
    if (dir == shell_.cwd.lexically_normal()) return shell_;
    auto [it, inserted] = contexts_.try_emplace(path_utf8(dir));
    if (inserted) {
        // Kept behind unique_ptr so the addresses returned stay fixed while more contexts are
        // added; segment_verdict keys its cache on these addresses.
        it->second = std::make_unique<ShellCtx>(shell_);
        it->second->cwd = dir;
    }
    return *it->second;
}

// The directory a rule's pattern lies in: a pattern with "*" or "?" is cut before the first
// wildcard and reduced to its directory part, and a pattern without them is used whole.
std::filesystem::path Evaluator::rule_base_dir(const Rule& rule) const {
    std::string expanded = expanded_pattern(rule);
    const std::size_t wild = expanded.find_first_of("*?");
    if (wild != std::string::npos) expanded = dir_prefix(std::string_view(expanded).substr(0, wild));
    return path_from_utf8(expanded).lexically_normal();
}

// The path texts a shell command reads, each in three forms: lexically normal, resolved from the
// normal form, and resolved_or_normal of the raw path, so a rule on either a link or its target
// can match. Texts with a variable are skipped and wildcard texts are cut at the first wildcard;
// covered_read_in judges what these could expand to.
const std::vector<std::string>& Evaluator::shell_read_paths() const {
    if (read_paths_ready_) return read_paths_;
    read_paths_ready_ = true;
    const ShellDialect dialect = shell_.dialect;
    // Each argument text is resolved once per directory it may be read from;
    // long commands repeat the same few paths many times.
    std::unordered_set<std::string> seen_arguments;
    std::unordered_set<std::string> seen_texts;
    auto add_text = [&](std::string text) {
        if (seen_texts.insert(text).second) read_paths_.push_back(std::move(text));
    };
    for (std::size_t i = 0; i < segments_.size(); ++i) {
        const ShellSegment& segment = segments_[i];
        // Relative paths of a segment whose directory is unknown cannot be
        // named here; find_covered_read asks for them.
        const bool unknown = segment_directory_unknown(i);
        const std::vector<const ShellCtx*> contexts = unknown ? std::vector<const ShellCtx*>{&shell_} : segment_contexts(i);
        for (const PathArgument& argument : path_arguments(segment, dialect)) {
            const std::string& arg = argument.text;
            if (arg.find('$') != std::string::npos) continue;
            if (dialect != ShellDialect::posix && arg.find('%') != std::string::npos) continue;
            const std::size_t wild = arg.find_first_of(wildcard_chars(dialect));
            const std::string rest = wild == std::string::npos ? arg : arg.substr(0, wild);
            if (rest.empty()) continue;
            std::vector<std::string> pieces;
            // PowerShell accepts comma-separated path lists; empty pieces are dropped, so "a,,b"
            // gives "a" and "b".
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
                // Only "~"-prefixed and absolute pieces can be resolved without a known directory;
                // a relative piece in an unknown directory is skipped here.
                const bool relative = !piece.starts_with("~") && !is_absolute_path_text(piece, shell_.windows);
                if (unknown && relative) continue;
                for (const ShellCtx* context : contexts) {
                    // cwd_key pairs the directory with the text, so the same text is resolved once
                    // for each directory it may be read from.
                    if (!seen_arguments.insert(cwd_key(*context, piece)).second) continue;
                    const std::filesystem::path p = resolve_argument_path(*context, piece);
                    add_text(path_match_text(p.lexically_normal()));
                    add_text(path_match_text(resolved_or_self(p.lexically_normal())));
                    add_text(path_match_text(resolved_or_normal(p, shell_)));
                }
            }
        }
    }
    return read_paths_;
}

// True when any segment names a process view directly in a word, a redirection, an input file or
// an assignment, runs in such a directory, or has an output file or path argument that resolves
// there, for example through a link.
bool Evaluator::shell_names_process_view() const {
    for (std::size_t i = 0; i < segments_.size(); ++i) {
        const ShellSegment& segment = segments_[i];
        auto named = [](const std::string& text) { return names_process_view(text); };
        if (std::any_of(segment.words.begin(), segment.words.end(), named) ||
            std::any_of(segment.output_files.begin(), segment.output_files.end(), named) ||
            std::any_of(segment.input_files.begin(), segment.input_files.end(), named) ||
            std::any_of(segment.assignments.begin(), segment.assignments.end(), named)) {
            return true;
        }
        // Paths that lead there through links, or relative ones after a cd there.
        const std::vector<PathArgument> arguments = path_arguments(segment, shell_.dialect);
        for (const ShellCtx* context : segment_contexts(i)) {
            if (names_process_view(path_utf8(context->cwd))) return true;
            auto leads_there = [&](const std::string& text) {
                // Texts with "$" are not resolved; empty texts are skipped.
                if (text.empty() || text.find('$') != std::string::npos) return false;
                // Each (directory, text) is resolved once per evaluation.
                auto [it, inserted] = shell_.cache->argument_views.try_emplace(cwd_key(*context, text), false);
                if (inserted) it->second = resolve_path(resolve_argument_path(*context, text), shell_).process_view;
                return it->second;
            };
            if (std::any_of(segment.output_files.begin(), segment.output_files.end(), leads_there)) return true;
            for (const PathArgument& argument : arguments) {
                if (leads_there(argument.text)) return true;
            }
        }
    }
    return false;
}

// Verdicts for the base context sit in a vector indexed by segment; those for other directories
// are keyed by segment and context address. The returned reference stays valid for the Evaluator's
// lifetime, because every kept verdict is either the shared kPlain or owned through
// owned_verdicts_.
const ReadOnlyVerdict& Evaluator::segment_verdict(std::size_t index, const ShellCtx& context) const {
    // Most segments of a long command are plainly read-only: they all share
    // one verdict object, so keeping thousands of them costs a pointer each.
    static const ReadOnlyVerdict kPlain = [] {
        ReadOnlyVerdict v;
        v.read_only = true;
        v.reason = "read-only command";
        return v;
    }();
    auto keep = [this](ReadOnlyVerdict verdict) -> const ReadOnlyVerdict* {
        // Only a verdict identical in effect to kPlain is folded into it: read-only, no path
        // decision, no environment and the same reason text.
        if (verdict.read_only && !verdict.path_decision && verdict.env.empty() && verdict.reason == kPlain.reason) {
            return &kPlain;
        }
        owned_verdicts_.push_back(std::make_unique<ReadOnlyVerdict>(std::move(verdict)));
        return owned_verdicts_.back().get();
    };
    if (&context == &shell_) {
        // Sized on first use; a null entry means not yet computed.
        if (base_verdicts_.size() < segments_.size()) base_verdicts_.resize(segments_.size(), nullptr);
        const ReadOnlyVerdict*& known = base_verdicts_[index];
        if (known == nullptr) known = keep(check_read_only_segment(segments_[index], context));
        return *known;
    }
    const ReadOnlyVerdict*& known = other_verdicts_[{index, &context}];
    if (known == nullptr) known = keep(check_read_only_segment(segments_[index], context));
    return *known;
}

ReadOnlyVerdict Evaluator::command_read_only() const {
    // Judges the whole command with the base-context verdict of each segment.
    return is_read_only_command(segments_, shell_, [this](std::size_t i) -> const ReadOnlyVerdict& {
        return segment_verdict(i, shell_);
    });
}

std::optional<std::string> Evaluator::shell_own_config_write() const {
    if (parsed_ && !budget_.exceeded) {
        for (std::size_t i = 0; i < segments_.size(); ++i) {
            const ShellSegment& segment = segments_[i];
            std::vector<std::string> targets = segment.output_files;
            if (i < expansions_.size()) {
                for (std::string& target : tee_targets(expansions_[i].stripped)) targets.push_back(std::move(target));
            }
            for (const ShellCtx* context : segment_contexts(i)) {
                std::vector<std::string> texts = targets;
                const ReadOnlyVerdict& verdict = segment_verdict(i, *context);
                if (check_shell_environment(*context) || !verdict.read_only || verdict.path_decision) {
                    for (std::string& name : named_files(segment, shell_.dialect)) texts.push_back(std::move(name));
                }
                for (const std::string& text : texts) {
                    if (text.empty()) continue;
                    // "$HOME/x" as "~/x"; otherwise the part before the first
                    // variable or wildcard, which the file lies within.
                    std::string literal = text;
                    for (const char* home : {"$HOME/", "${HOME}/"}) {
                        if (literal.starts_with(home)) literal = "~/" + literal.substr(std::string_view(home).size());
                    }
                    literal = literal_part(literal, shell_.dialect);
                    // A text that starts with a variable or wildcard is checked as the segment's
                    // working directory, which the file lies within.
                    if (literal.empty()) literal = ".";
                    const std::filesystem::path p = resolve_argument_path(*context, literal);
                    if (own_configuration_path(p, *context)) return display_path(resolved_or_normal(p, shell_), shell_);
                }
            }
        }
    }
    // An analysable command with no such write has no own-configuration write.
    if (!cannot_check_) return std::nullopt;
    // What an unanalysable command writes is unknown: a mention is enough.
    std::vector<std::string> names(kProjectConfigNames.begin(), kProjectConfigNames.end());
    if (!shell_.config_dir.empty()) names.push_back(vesko::path_utf8(shell_.config_dir.filename()));
    for (const std::filesystem::path& file : shell_.own_config_files) names.push_back(vesko::path_utf8(file.filename()));
    for (const std::string& name : names) {
        if (!name.empty() && command_.find(name) != std::string::npos) return name;
    }
    return std::nullopt;
}

// Texts are tried in the order collected and, for each text, the rules in list order; without read
// path rules of this effect nothing is resolved.
const Rule* Evaluator::find_read_path_rule(RuleEffect effect) const {
    std::vector<const Rule*> candidates;
    for (const Rule& rule : rules_.rules) {
        if (rule.effect == effect && is_read_path_rule(rule)) candidates.push_back(&rule);
    }
    // Without such rules nothing needs to be resolved.
    if (candidates.empty()) return nullptr;
    for (const std::string& text : shell_read_paths()) {
        for (const Rule* rule : candidates) {
            if (glob_matches(expanded_pattern(*rule), text, shell_.windows)) return rule;
        }
    }
    return nullptr;
}

// Returns the first deny rule on Edit or Write paths that a segment's write would meet, with the
// message in `cause`. A target the text cannot pin down returns the first such rule, so the
// command is denied rather than passed unchecked.
const Rule* Evaluator::find_denied_write(std::string& cause) const {
    std::vector<const Rule*> candidates;
    for (const Rule& rule : rules_.rules) {
        if (rule.effect == RuleEffect::deny && is_write_path_rule(rule)) candidates.push_back(&rule);
    }
    if (candidates.empty()) return nullptr;
    const ShellDialect dialect = shell_.dialect;
    for (std::size_t i = 0; i < segments_.size(); ++i) {
        const ShellSegment& segment = segments_[i];
        std::vector<std::string> targets = segment.output_files;
        if (i < expansions_.size()) {
            for (std::string& target : tee_targets(expansions_[i].stripped)) targets.push_back(std::move(target));
        }
        // The file a target names, in its written and its resolved form,
        // against the deny rules.
        auto denying_rule = [&](const std::string& target) -> const Rule* {
            for (const ShellCtx* context : segment_contexts(i)) {
                // Each target is tried in every directory the segment may run in, both lexically
                // normal and resolved, so a link into a denied path is caught.
                const std::filesystem::path p = resolve_argument_path(*context, target);
                for (const std::filesystem::path& form : {p.lexically_normal(), resolved_or_normal(p, shell_)}) {
                    const std::string text = path_match_text(form);
                    for (const Rule* rule : candidates) {
                        if (glob_matches(expanded_pattern(*rule), text, shell_.windows)) return rule;
                    }
                }
            }
            return nullptr;
        };
        for (const std::string& target : targets) {
            // "~user/x" counts as unknown because only "~/" is resolved here; "$", glob characters
            // and "%" outside POSIX mark texts the shell expands.
            const bool relative = !target.starts_with("~") && !is_absolute_path_text(target, shell_.windows);
            // A target the shell expands, or a relative one after a cd to an
            // unknown place, could be any file.
            if (target.empty() || target.find('$') != std::string::npos || has_glob_chars(target, dialect) ||
                (dialect != ShellDialect::posix && target.find('%') != std::string::npos) ||
                (target.starts_with("~") && !target.starts_with("~/")) ||
                (relative && segment_directory_unknown(i))) {
                cause = "cannot check the write target " + target + " against deny rules";
                return candidates.front();
            }
            if (const Rule* rule = denying_rule(target)) {
                cause = "path rule " + rule->text + " (" + source_label(*rule) + ") denies writing " + target;
                return rule;
            }
        }
        // A command that is not read-only may write any file it names (cp,
        // mv, touch, rm, sed -i, dd of=...): a named file a deny rule covers
        // is refused as a redirection to it would be. Only names written out
        // are judged here; one the shell expands is judged by its literal
        // part before the first variable or wildcard.
        if (i < expansions_.size() && !expansions_[i].stripped.empty()) {
            // The segment counts as writing when it is not read-only in any of its possible
            // directories.
            bool read_only = true;
            for (const ShellCtx* context : segment_contexts(i)) {
                if (!segment_verdict(i, *context).read_only) read_only = false;
            }
            if (!read_only) {
                std::vector<std::string> named = named_files(segment, dialect);
                // cp only reads its sources: its destination is its last
                // operand (unless -t names it).
                const auto& stripped = expansions_[i].stripped;
                // Example: "cp a b dest" checks only "dest". The search stops before the program
                // word, so "cp -r" with no operand leaves nothing to check.
                if (program_basename(stripped.front()) == "cp" &&
                    std::none_of(stripped.begin(), stripped.end(), [](const std::string& w) {
                        return w == "-t" || w.starts_with("--target-directory");
                    })) {
                    const auto last = std::find_if(stripped.rbegin(), stripped.rend() - 1,
                                                   [](const std::string& w) { return !w.starts_with("-"); });
                    named.clear();
                    if (last != stripped.rend() - 1) named.push_back(*last);
                }
                for (const std::string& text : named) {
                    const std::string literal = literal_part(text, dialect);
                    // An empty literal (the text starts with a variable or wildcard) and "~user"
                    // forms are skipped here, unlike unchecked redirection targets, which deny
                    // outright.
                    if (literal.empty() || (literal.starts_with("~") && !literal.starts_with("~/"))) continue;
                    const bool relative = !literal.starts_with("~") && !is_absolute_path_text(literal, shell_.windows);
                    if (relative && segment_directory_unknown(i)) continue;
                    if (const Rule* rule = denying_rule(literal)) {
                        cause = "path rule " + rule->text + " (" + source_label(*rule) + ") denies writing " + text;
                        return rule;
                    }
                }
            }
        }
    }
    return nullptr;
}

// Finds a deny or ask read rule that a shell read could reach without its exact path being known:
// wildcard or variable arguments, recursive reads, or a segment in an unknown directory. An
// unanalysable command, or a segment in an unknown directory, returns the first such rule, so the
// command is asked for. Segments of read-only tools whose arguments are unchecked are passed over.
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
    const ShellDialect dialect = shell_.dialect;

    // Shared across segments and directories, so each (directory, text) pair is compared with the
    // rule bases once.
    std::unordered_set<std::string> seen;
    for (std::size_t i = 0; i < segments_.size(); ++i) {
        const ShellSegment& segment = segments_[i];
        if (segment.words.empty()) continue;
        const std::optional<ReadOnlyToolInfo> info = read_only_tool_info(dialect, segment.words.front());
        if (info && info->arg_rule == ArgRule::unchecked) continue;
        // After a cd to a place the text does not name, what the segment
        // reads is unknown.
        if (segment_directory_unknown(i)) return candidates.front();
        for (const ShellCtx* context : segment_contexts(i)) {
            if (const Rule* rule = covered_read_in(segment, *context, candidates, bases, seen)) return rule;
        }
    }
    return nullptr;
}

// A recursive read reaches a rule whose base lies under one of its roots. Each other path argument
// is cut before its first variable, or its first wildcard when it is a glob; literal arguments are
// skipped here, since find_read_path_rule checks them. The directory part of what is left is
// compared both ways with every rule base, as the expansion could land inside it or above it.
const Rule* Evaluator::covered_read_in(const ShellSegment& segment, const ShellCtx& context,
                                       const std::vector<const Rule*>& candidates,
                                       const std::vector<std::filesystem::path>& bases,
                                       std::unordered_set<std::string>& seen) const {
    const bool fold = shell_.windows;
    const ShellDialect dialect = shell_.dialect;
    if (reads_recursively(segment, context)) {
        for (const std::filesystem::path& root : recursive_roots(segment, context)) {
            for (std::size_t k = 0; k < candidates.size(); ++k) {
                if (search_reaches_rule(*candidates[k], bases[k], root)) return candidates[k];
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
        // An argument that starts with a variable could be any path, so the first rule is
        // returned.
        if (cut == 0 && (arg.starts_with("$") || arg.starts_with("%"))) return candidates.front();
        std::string dir = dir_prefix(std::string_view(arg).substr(0, cut));
        // An argument like "*.pem" has no directory part and stands for the working directory.
        if (dir.empty()) dir = ".";
        if (!seen.insert(cwd_key(context, dir)).second) continue;
        const std::filesystem::path p = resolve_argument_path(context, dir);
        // Both the normalised and the raw path are resolved, so ".." after a link is tried in both
        // readings.
        for (const std::filesystem::path& form : {resolved_or_self(p.lexically_normal()), resolved_or_self(p)}) {
            for (std::size_t k = 0; k < candidates.size(); ++k) {
                if (path_within(form, bases[k], fold) || path_within(bases[k], form, fold)) return candidates[k];
            }
        }
    }
    return nullptr;
}

const Rule* Evaluator::find_covered_tool_read() const {
    // Only grep, glob_search and find_files with a target: a search over a directory above a
    // rule's base, or inside a wildcard base, would read the covered path.
    if (!has_target_ || !is_recursive_read_tool(tool_)) return nullptr;
    for (const Rule& rule : rules_.rules) {
        if ((rule.effect != RuleEffect::deny && rule.effect != RuleEffect::ask) || !is_read_path_rule(rule)) continue;
        if (search_reaches_rule(rule, rule_base_dir(rule), target_)) return &rule;
    }
    return nullptr;
}

Decision Evaluator::annotate(Decision decision) const {
    // Only ask decisions, and allow decisions in run mode everything, get warnings; deny decisions
    // are returned unchanged.
    const bool everything = request_.run_mode == settings::RunMode::everything;
    if (!(decision.verdict == Verdict::ask || (decision.verdict == Verdict::allow && everything))) return decision;
    if (is_shell_tool()) {
        // For shell tools the dangerous-command warning replaces any warning already present;
        // PowerShell commands get their own set.
        decision.warning = tool_ == "PowerShell" ? dangerous_powershell_warnings(command_)
                                                 : dangerous_command_warnings(command_);
    } else if (action_class_ == ActionClass::edit) {
        if (has_target_ && protected_config_path(target_, shell_)) {
            decision.warning = "writes agent configuration (" + display_path(target_, shell_) + ")";
        }
    }
    // The own-configuration warning goes first and is added once, even if the text is already part
    // of the warning.
    if (own_config_write_) {
        const std::string config = "writes agent configuration (" + *own_config_write_ + ")";
        if (!decision.warning || decision.warning->empty()) {
            decision.warning = config;
        } else if (decision.warning->find(config) == std::string::npos) {
            decision.warning = config + "; " + *decision.warning;
        }
    }
    return decision;
}

Decision Evaluator::decide() {
    // Each step returns at its first match, so the order fixes precedence: every deny check comes
    // before the workflow, process view, own-configuration and size checks, and those before ask
    // rules, allow rules, the classifier and the run mode.
    const bool shell = is_shell_tool();

    // 1-3: deny rules, unanalysable commands under deny rules, deny path rules on shell reads.
    if (const Rule* rule = find_rule(RuleEffect::deny)) {
        return make_decision(Verdict::deny, "denied by rule " + rule->text + " (" + source_label(*rule) + ")",
                             rule->text);
    }
    // find_rule skips candidate matching for an unanalysable command, so any deny rule for this
    // tool denies it here instead.
    if (shell && cannot_check_ && rules_.has_deny_rule_for(tool_)) {
        return make_decision(Verdict::deny, "cannot check against deny rules; rephrase without substitutions/nesting (" +
                                                cannot_check_cause_ + ")");
    }
    // Path deny rules on reads and on Edit and Write also govern the files a parsed shell command
    // reads and writes.
    if (shell && parsed_) {
        if (const Rule* rule = find_read_path_rule(RuleEffect::deny)) {
            return make_decision(Verdict::deny,
                                 "path rule " + rule->text + " (" + source_label(*rule) + ") denies this read",
                                 rule->text);
        }
        // Redirections, tee and the files a writing command names write
        // files as write_file would: the Edit and Write deny rules on paths
        // govern them as well.
        std::string cause;
        if (const Rule* rule = find_denied_write(cause)) return make_decision(Verdict::deny, cause, rule->text);
    }

    // 4-5: the workflow.
    if (request_.workflow_read_only) {
        const bool read_only_command =
            shell && !cannot_check_ && command_read_only().read_only;
        if (!read_only_command) {
            if (request_.workflow_name.empty()) return make_decision(Verdict::deny, "workflow mode is read-only");
            return make_decision(Verdict::deny,
                                 "workflow mode " + std::string(request_.workflow_name) + " is read-only");
        }
    }
    // A path through a process's view names whatever that process sees at
    // that moment: it is checked by nobody's rules, so it is never allowed.
    if (process_view_) {
        // Any deny rule for this tool or any deny path rule turns the process-view case into a
        // deny; without them it is asked.
        const bool deny_rules = rules_.has_deny_rule_for(tool_) ||
                                std::any_of(rules_.rules.begin(), rules_.rules.end(), [](const Rule& rule) {
                                    return rule.effect == RuleEffect::deny && rule.content_kind == ContentKind::path;
                                });
        const std::string cause = "names files through /proc (a process's working or root directory), which "
                                  "cannot be checked against permission rules";
        if (deny_rules) return make_decision(Verdict::deny, cause + "; denied while deny rules apply");
        return annotate(make_decision(Verdict::ask, cause + "; approval needed"));
    }
    // The program's own configuration decides what later runs do (which
    // hooks run, which project is trusted, which rules hold): a write there
    // is asked whatever the allow rules say. The run mode everything runs it,
    // with the warning shown.
    if (own_config_write_ && request_.run_mode != settings::RunMode::everything) {
        // The run mode can still deny such a write; otherwise it is asked, with the warning from
        // annotate.
        Decision mode = run_mode_decision(run_mode_class_, request_.run_mode, run_mode_name_, shown_tool_, has_target_,
                                          target_, shell_);
        if (mode.verdict == Verdict::deny) return mode;
        return annotate(make_decision(Verdict::ask, "writes vesko's own configuration (" + *own_config_write_ +
                                                        "), which is asked for whatever the allow rules say"));
    }
    // A command whose inner commands could not all be looked at is never
    // allowed, whatever the allow rules or the run mode say.
    if (over_bound_) {
        return annotate(make_decision(Verdict::ask, "cannot check a command this large; approval needed (" +
                                                        cannot_check_cause_ + ")"));
    }
    // Plan mode allows after all deny checks and the checks above, but ahead of ask rules.
    if (request_.workflow_plan_allow) return annotate(make_decision(Verdict::allow, "workflow plan mode"));

    // 6-9: ask rules and reads they cover.
    if (const Rule* rule = find_rule(RuleEffect::ask)) {
        return annotate(make_decision(
            Verdict::ask, "rule " + rule->text + " (" + source_label(*rule) + ") asks for approval", rule->text));
    }
    // An unanalysable command cannot be compared with ask rules, so any ask rule for the tool
    // makes it an ask.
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
    // Reads whose exact paths are unknown but could reach a deny or ask read rule are asked for.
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
        ReadOnlyVerdict verdict = command_read_only();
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
    Decision d = run_mode_decision(run_mode_class_, request_.run_mode, run_mode_name_, shown_tool_, has_target_, target_,
                                   shell_);
    // Other run-mode verdicts go through annotate, so an ask, or an allow in run mode everything,
    // carries the warnings.
    if (d.verdict == Verdict::deny) return d;
    return annotate(std::move(d));
}

}  // namespace vesko::perm

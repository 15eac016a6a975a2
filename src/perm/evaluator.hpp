// The permission evaluator: for one tool call (tool name and input JSON), the
// compiled rules, the run mode and the shell context of the call, the verdict
// allow, ask or deny with its reason, the deciding rule, an optional warning,
// extra environment for the command and whether the allow came from the
// read-only classifier.
//
// Fixed order: deny rules; uncheckable shell commands under deny rules; deny
// path rules on shell reads; the workflow's read-only restriction; commands
// too large to look through (asked, never allowed); the plan allowance; ask
// rules (and their uncheckable/path/covered-read forms); allow
// rules; the read-only classifier; the project-roots check for read tools;
// the run mode. Runs on the caller's thread, keeps no state, never asks,
// prints or logs. Bad input only ever leads to verdicts.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "perm/decision.hpp"
#include "perm/directory_changes.hpp"
#include "perm/inner_commands.hpp"
#include "perm/path_resolution.hpp"
#include "perm/rule.hpp"
#include "perm/run_mode_effects.hpp"
#include "perm/shell_ctx.hpp"
#include "perm/shell_parser.hpp"
#include "perm/run_mode.hpp"

namespace vesko::perm {

// The input of one evaluation; every member is borrowed for the call.
struct EvalRequest {
    std::string_view tool;
    const nlohmann::json& input;
    settings::RunMode run_mode = settings::RunMode::ask;
    bool workflow_read_only = false;   // the workflow forbids this tool
    bool workflow_plan_allow = false;  // plan workflow, and plan allows the tool outright
    const ShellCtx& shell;
    const CompiledRules& rules;
    std::string_view workflow_name;  // only used in a reason
    std::string_view run_mode_name;  // as the user spelled it; may be empty
};

// A tool that reads several files and writes one (tool_file_accesses) is
// judged access by access: each file it reads as a read_file call and the
// file it writes as a write_file call, in the same run mode and under the
// same rules (and those naming the tool). The first deny decides, else the
// first ask, else the write's allow; the reason names the file. The LSP
// tool's file is judged as a read_file call as well: a deny there, or an ask
// a rule gives where the tool itself would be allowed, decides.
Decision evaluate(const EvalRequest& request);

// The absolute pattern text of a path rule: "~/" against home, "./" against
// the configuration directory (user-settings rules) or the project root, "/"
// as is; lexically normal, "/" separators, no trailing "/".
std::string expand_path_pattern(const Rule& rule, const ShellCtx& shell);

// expand_path_pattern, kept in the context's evaluation cache when it has one
// (else computed into `scratch`).
const std::string& expanded_rule_pattern(const Rule& rule, const ShellCtx& shell, std::string& scratch);

// True when `path` (resolved as path_resolution.hpp describes) lies within
// the project root or an added directory (each resolved once per evaluation).
bool within_roots(const std::filesystem::path& path, const ShellCtx& shell);

// The working state of one evaluation, built on the stack by evaluate.
class Evaluator {
public:
    // `called_as`: when this evaluation judges one file access of another
    // tool's call (read_file for a file it reads, write_file for the one it
    // writes), that tool's name; rules naming it apply as well, and reasons
    // name it.
    explicit Evaluator(const EvalRequest& request, std::string_view called_as = {});
    Evaluator(const Evaluator&) = delete;
    Evaluator& operator=(const Evaluator&) = delete;

    void prepare();
    Decision decide();

    bool applies_to_tool(const Rule& rule) const;
    static bool content_matches(const Rule& rule, std::string_view text, bool fold_case);
    // The texts that deny and ask rules meet for segment `index`: the words as
    // written and without wrappers, name forms, git forms and the inner
    // commands, each once.
    std::vector<std::string> shell_candidates(std::size_t index) const;
    const Rule* find_rule(RuleEffect effect) const;
    const Rule* find_allow_rule() const;
    std::filesystem::path rule_base_dir(const Rule& rule) const;
    const Rule* find_read_path_rule(RuleEffect effect) const;
    // The first Edit or Write deny rule on paths that covers a file a
    // redirection or tee writes, with `cause` the reason; also the first such
    // rule when a write target cannot be told (a variable, a wildcard, a
    // relative path after a cd to an unknown place).
    const Rule* find_denied_write(std::string& cause) const;
    const Rule* find_covered_read() const;
    // grep, glob_search and find_files read the whole tree below their
    // target: the first deny or ask read path rule whose base directory lies
    // within the target, or whose wildcards reach below a target within it.
    const Rule* find_covered_tool_read() const;
    Decision annotate(Decision decision) const;

private:
    bool is_shell_tool() const;
    bool fold_shell_case() const;
    bool path_rule_matches_target(const Rule& rule) const;
    // A search of the tree below `root` may read a file `rule` covers.
    bool search_reaches_rule(const Rule& rule, const std::filesystem::path& base,
                             const std::filesystem::path& root) const;
    // expand_path_pattern of a rule of the list, computed once per evaluation.
    const std::string& expanded_pattern(const Rule& rule) const;
    // The resolved path, or `path` itself when resolution failed.
    std::filesystem::path resolved_or_self(const std::filesystem::path& path) const;
    // The paths that a shell command's arguments name, each in its lexical
    // and its resolved form, in argument order; computed once per evaluation.
    const std::vector<std::string>& shell_read_paths() const;
    // shell_candidates of every segment, computed once per evaluation (cut
    // short when the expansion budget runs out).
    const std::vector<std::vector<std::string>>& segment_candidates() const;
    // Some deny or ask rule of this tool has a command pattern.
    bool needs_candidates() const;
    bool domain_rule_matches(const Rule& rule) const;
    // Where segment `index` may run: the contexts of its possible working
    // directories (after a cd earlier in the command), or whether that is
    // unknown.
    bool segment_directory_unknown(std::size_t index) const;
    std::vector<const ShellCtx*> segment_contexts(std::size_t index) const;
    const ShellCtx& context_in(const std::filesystem::path& dir) const;
    const Rule* covered_read_in(const ShellSegment& segment, const ShellCtx& context,
                                const std::vector<const Rule*>& candidates,
                                const std::vector<std::filesystem::path>& bases,
                                std::unordered_set<std::string>& seen) const;
    bool segment_matches_allow(const ShellSegment& segment, const Rule*& remembered) const;
    // Some word, redirection target or path argument of the command reaches
    // files through a process's view, as written or once resolved.
    bool shell_names_process_view() const;
    // The first file of the program's own configuration that the command
    // writes: through a redirection, tee, or as a path argument of a segment
    // that is not read-only; for a command that cannot be checked, any
    // mention of such a file.
    std::optional<std::string> shell_own_config_write() const;
    // check_read_only_segment of segment `index` in `context`, computed once
    // per evaluation: the allow rules, the configuration-write check and the
    // classifier all ask it of the same segments.
    const ReadOnlyVerdict& segment_verdict(std::size_t index, const ShellCtx& context) const;
    // is_read_only_command of the whole command in the caller's context,
    // through segment_verdict.
    ReadOnlyVerdict command_read_only() const;

    const EvalRequest& request_;
    // What this evaluation resolved; `shell_` (a copy of the caller's
    // context) points at it.
    EvaluationCache cache_;
    ShellCtx shell_;
    const CompiledRules& rules_;
    std::string tool_;
    std::string called_as_;
    std::string shown_tool_;  // the tool reasons name: called_as_, else tool_
    ActionClass action_class_ = ActionClass::exec;
    ActionClass run_mode_class_ = ActionClass::exec;  // the class the run mode judges
    std::string run_mode_name_;
    std::string command_;
    std::string flat_command_;
    bool parsed_ = false;
    std::string parse_error_;
    std::vector<ShellSegment> segments_;
    // Per segment: the words without wrappers and the inner commands.
    struct SegmentExpansion {
        std::vector<std::string> stripped;
        std::vector<InnerCommand> inner;  // views into `stripped`, whose buffer a move keeps

        SegmentExpansion() = default;
        SegmentExpansion(SegmentExpansion&&) noexcept = default;
        SegmentExpansion& operator=(SegmentExpansion&&) noexcept = default;
        SegmentExpansion(const SegmentExpansion&) = delete;
        SegmentExpansion& operator=(const SegmentExpansion&) = delete;
    };
    std::vector<SegmentExpansion> expansions_;
    // Per segment, when the command changes directory; empty otherwise (every
    // segment runs in the context's working directory).
    std::vector<SegmentDirectories> directories_;
    // A copy of the context per other working directory, made on first use.
    mutable std::unordered_map<std::string, std::unique_ptr<ShellCtx>> contexts_;
    mutable ExpansionBudget budget_;
    // The look-through ran out of budget: the command is asked (or denied
    // under deny rules), never allowed.
    bool over_bound_ = false;
    bool cannot_check_ = false;
    std::string cannot_check_cause_;
    // The call names files through a process's view (path_resolution.hpp):
    // what it reaches cannot be checked, so it is never allowed.
    bool process_view_ = false;
    // The call writes the program's own configuration (own_configuration_path):
    // the display form of what it writes.
    std::optional<std::string> own_config_write_;
    bool has_target_ = false;
    std::filesystem::path target_;
    std::string target_text_;
    // The target as named, links not followed; deny and ask rules meet it
    // too, since a rule names a file by the name the user sees.
    std::string target_named_text_;
    std::optional<std::string> host_;
    bool host_usable_ = false;
    mutable std::string scratch_pattern_;
    mutable std::vector<std::vector<std::string>> candidates_;  // shell_candidates of each segment
    mutable bool candidates_ready_ = false;
    mutable std::vector<std::string> read_paths_;
    mutable bool read_paths_ready_ = false;
    // segment_verdict's answers: for the caller's context by segment, for the
    // contexts after a cd by (segment, context); the verdicts themselves are
    // shared or in owned_verdicts_.
    mutable std::vector<const ReadOnlyVerdict*> base_verdicts_;
    mutable std::map<std::pair<std::size_t, const ShellCtx*>, const ReadOnlyVerdict*> other_verdicts_;
    mutable std::vector<std::unique_ptr<ReadOnlyVerdict>> owned_verdicts_;
};

}  // namespace vesko::perm

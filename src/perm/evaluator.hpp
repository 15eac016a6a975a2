// The permission evaluator: for one tool call (tool name and input JSON), the
// compiled rules, the run mode and the shell context of the call, the verdict
// allow, ask or deny with its reason, the deciding rule, an optional warning,
// extra environment for the command and whether the allow came from the
// read-only classifier.
//
// Fixed order: deny rules; uncheckable shell commands under deny rules; deny
// path rules on shell reads; the workflow's read-only restriction and plan
// allowance; ask rules (and their uncheckable/path/covered-read forms); allow
// rules; the read-only classifier; the project-roots check for read tools;
// the run mode. Runs on the caller's thread, keeps no state, never asks,
// prints or logs. Bad input only ever leads to verdicts.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "perm/decision.hpp"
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

Decision evaluate(const EvalRequest& request);

// The absolute pattern text of a path rule: "~/" against home, "./" against
// the configuration directory (user-settings rules) or the project root, "/"
// as is; lexically normal, "/" separators, no trailing "/".
std::string expand_path_pattern(const Rule& rule, const ShellCtx& shell);

// True when `path` (made weakly canonical) lies within the project root or an
// added directory (each made weakly canonical).
bool within_roots(const std::filesystem::path& path, const ShellCtx& shell);

// The working state of one evaluation, built on the stack by evaluate.
class Evaluator {
public:
    explicit Evaluator(const EvalRequest& request);

    void prepare();
    Decision decide();

    bool applies_to_tool(const Rule& rule) const;
    static bool content_matches(const Rule& rule, std::string_view text, bool fold_case);
    std::vector<std::string> shell_candidates(const ShellSegment& segment) const;
    const Rule* find_rule(RuleEffect effect) const;
    const Rule* find_allow_rule() const;
    std::filesystem::path rule_base_dir(const Rule& rule) const;
    const Rule* find_read_path_rule(RuleEffect effect) const;
    const Rule* find_covered_read() const;
    // grep, glob_search and find_files read the whole tree below their
    // target: the first deny or ask read path rule whose base directory lies
    // within the target.
    const Rule* find_covered_tool_read() const;
    Decision annotate(Decision decision) const;

private:
    bool is_shell_tool() const;
    bool fold_shell_case() const;
    bool path_rule_matches_target(const Rule& rule) const;
    // expand_path_pattern of a rule of the list, computed once per evaluation.
    const std::string& expanded_pattern(const Rule& rule) const;
    // The paths that a shell command's arguments name, each in its lexical
    // and its resolved form, in argument order; computed once per evaluation.
    const std::vector<std::string>& shell_read_paths() const;
    // shell_candidates of every segment, computed once per evaluation.
    const std::vector<std::vector<std::string>>& segment_candidates() const;
    bool domain_rule_matches(const Rule& rule) const;
    bool segment_matches_allow(const ShellSegment& segment, const Rule*& remembered) const;

    const EvalRequest& request_;
    const ShellCtx& shell_;
    const CompiledRules& rules_;
    std::string tool_;
    ActionClass action_class_ = ActionClass::exec;
    ActionClass run_mode_class_ = ActionClass::exec;  // the class the run mode judges
    std::string run_mode_name_;
    std::string command_;
    std::string flat_command_;
    bool parsed_ = false;
    std::string parse_error_;
    std::vector<ShellSegment> segments_;
    bool cannot_check_ = false;
    std::string cannot_check_cause_;
    bool has_target_ = false;
    std::filesystem::path target_;
    std::string target_text_;
    std::optional<std::string> host_;
    bool host_usable_ = false;
    mutable std::vector<std::string> expanded_;
    mutable std::vector<char> expanded_ready_;
    mutable std::string scratch_pattern_;
    mutable std::vector<std::vector<std::string>> candidates_;  // shell_candidates of each segment
    mutable bool candidates_ready_ = false;
    mutable std::vector<std::string> read_paths_;
    mutable bool read_paths_ready_ = false;
};

}  // namespace vesko::perm

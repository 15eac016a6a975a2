/*
 * Assigns each tool name an action class and turns a class plus a run mode into an allow, ask or
 * deny Decision through one effect table. Under accept-edits, an edit becomes ask when its target
 * is agent configuration. That test, protected_config_path, and the broader own_configuration_path
 * both break paths into components with path_components and compare them with path_within, folding
 * ASCII case when the shell context is Windows. Both exempt a sub-agent's own folder in the
 * session store, recognised by in_session_store_root. display_path uses the same components to
 * show a target relative to the project root.
 */
#include "perm/run_mode_effects.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "perm/matchers.hpp"
#include "perm/path_resolution.hpp"
#include "perm/shell_ctx.hpp"
#include "base/path_text.hpp"

namespace vesko::perm {
namespace {

using settings::RunMode;

// One exact tool name and its class; action_class_of treats names missing here, and every "mcp__"
// name, as exec.
struct ClassRow {
    std::string_view tool;
    ActionClass cls;
};

constexpr std::array<ClassRow, 36> kClassTable = {{
    {"read_file", ActionClass::read},
    {"grep", ActionClass::read},
    {"find_files", ActionClass::read},
    {"glob_search", ActionClass::read},
    {"list_dir", ActionClass::read},
    {"agent_status", ActionClass::read},
    {"agent_list", ActionClass::read},
    {"agent_join", ActionClass::read},
    {"BashOutput", ActionClass::read},
    {"Skill", ActionClass::read},
    {"AskUserQuestion", ActionClass::read},
    {"WebSearch", ActionClass::read},
    {"TodoWrite", ActionClass::session_state},
    {"TaskCreate", ActionClass::session_state},
    {"TaskUpdate", ActionClass::session_state},
    {"TaskList", ActionClass::session_state},
    {"TaskGet", ActionClass::session_state},
    {"agent_kill", ActionClass::session_state},
    {"KillShell", ActionClass::session_state},
    {"EnterPlanMode", ActionClass::workflow_control},
    {"ExitPlanMode", ActionClass::workflow_control},
    {"write_file", ActionClass::edit},
    {"edit_file", ActionClass::edit},
    {"NotebookEdit", ActionClass::edit},
    {"document_generate", ActionClass::edit},
    {"render_canvas", ActionClass::edit},
    {"document_to_pdf", ActionClass::edit},
    {"bash", ActionClass::shell},
    {"PowerShell", ActionClass::shell},
    {"web_fetch", ActionClass::network},
    {"agent", ActionClass::exec},
    {"agent_batch", ActionClass::exec},
    {"LSP", ActionClass::exec},
    {"SlashCommand", ActionClass::exec},
    {"EnterWorktree", ActionClass::exec},
    {"ExitWorktree", ActionClass::exec},
}};

// What a run mode does with a class.
enum class Effect { allow, ask, deny, allow_unless_protected };

// Rows: action class; columns: ask, accept-edits, everything, readonly, deny-edits.
constexpr Effect kA = Effect::allow;
constexpr Effect kQ = Effect::ask;
constexpr Effect kD = Effect::deny;
constexpr Effect kP = Effect::allow_unless_protected;
// Indexed [class][mode] by the enum values, so the rows must follow ActionClass 0..6 and the
// columns RunMode 0..4. Example: shell under readonly is row 4, column 3, which is deny.
constexpr std::array<std::array<Effect, 5>, 7> kModeTable = {{
    {kA, kA, kA, kA, kA},  // read
    {kA, kA, kA, kA, kA},  // session-state
    {kA, kA, kA, kA, kA},  // workflow-control
    {kQ, kP, kA, kD, kD},  // edit
    {kQ, kQ, kA, kD, kD},  // shell
    {kQ, kQ, kA, kQ, kA},  // network
    {kQ, kQ, kA, kD, kA},  // exec
}};

// Byte-wise comparison. With fold_case, only A-Z are lowered, so non-ASCII bytes must match
// exactly; different sizes return false before any byte is read.
bool ascii_equal(std::string_view a, std::string_view b, bool fold_case) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (fold_case) {
            if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
            if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        }
        if (x != y) return false;
    }
    return true;
}

Decision make(Verdict verdict, std::string reason) {
    Decision d;
    d.verdict = verdict;
    d.reason = std::move(reason);
    return d;
}

}  // namespace

std::string_view action_class_word(ActionClass cls) noexcept {
    switch (cls) {
        case ActionClass::read: return "read";
        case ActionClass::session_state: return "session-state";
        case ActionClass::workflow_control: return "workflow-control";
        case ActionClass::edit: return "edit";
        case ActionClass::shell: return "shell";
        case ActionClass::network: return "network";
        case ActionClass::exec: return "exec";
    }
    return "exec";
}

// The "mcp__" prefix is tested before the table, so such names are exec whatever the table lists.
ActionClass action_class_of(std::string_view tool) noexcept {
    if (tool.starts_with("mcp__")) return ActionClass::exec;
    for (const ClassRow& row : kClassTable) {
        if (row.tool == tool) return row.cls;
    }
    return ActionClass::exec;
}

Decision run_mode_decision(ActionClass cls, settings::RunMode mode, std::string_view run_mode_name,
                           std::string_view tool, bool has_target, const std::filesystem::path& target,
                           const ShellCtx& shell) {
    // Both indexes are clamped before the lookup: an out-of-range mode reads as ask and an
    // out-of-range class as exec.
    auto column = static_cast<std::int32_t>(mode);
    if (column < 0 || column > 4) column = 0;  // unknown values read as ask
    auto row = static_cast<std::int32_t>(cls);
    if (row < 0 || row > 6) row = static_cast<std::int32_t>(ActionClass::exec);
    const Effect effect = kModeTable[static_cast<std::size_t>(row)][static_cast<std::size_t>(column)];
    const bool everything = column == static_cast<std::int32_t>(RunMode::everything);
    const std::string mode_text(run_mode_name);
    // Under everything the reason names no class; other modes give the mode text and the class
    // word, for example "run mode ask: read tool".
    auto allow = [&] {
        if (everything) return make(Verdict::allow, "run mode everything");
        return make(Verdict::allow,
                    "run mode " + mode_text + ": " + std::string(action_class_word(cls)) + " tool");
    };
    switch (effect) {
        case Effect::allow:
            return allow();
        case Effect::ask:
            return make(Verdict::ask, "run mode " + mode_text + ": " + std::string(tool) + " needs approval");
        case Effect::allow_unless_protected:
            // Reached only for edit under accept-edits. Without a target, or with one outside
            // agent configuration, the edit is allowed; a protected target asks instead, e.g. "run
            // mode accept-edits: .git/config is agent configuration".
            if (has_target && protected_config_path(target, shell)) {
                return make(Verdict::ask, "run mode accept-edits: " + display_path(target, shell) +
                                              " is agent configuration");
            }
            return allow();
        case Effect::deny:
            // Deny cells occur only in the readonly and deny-edits columns, so the column alone
            // picks between the two reason texts.
            if (column == static_cast<std::int32_t>(RunMode::readonly)) {
                return make(Verdict::deny,
                            "run mode readonly: " + std::string(tool) + " is not allowed (read-only)");
            }
            return make(Verdict::deny, "run mode deny-edits: " + std::string(tool) + " may change files");
    }
    return make(Verdict::ask, "run mode " + mode_text + ": " + std::string(tool) + " needs approval");
}

namespace {

// A sub-agent's own folder (the isolated folder or git worktree of a session's
// child agent, <config dir>/projects/<project>/sessions/.../tasks/<agent>/...)
// lies in the session store below the configuration directory. It is the
// child's project, not configuration: the child's root lies at least five
// folders below <config dir>/projects (<project>/sessions/<session>/worktrees/
// <agent> is the shortest) and `p` (already resolved) within that root.
bool in_session_store_root(const std::filesystem::path& p, const ShellCtx& shell,
                           const std::filesystem::path& config, bool fold) {
    // Both a project root and a configuration directory are required; without either, no folder
    // counts as a sub-agent's.
    if (shell.root.empty() || config.empty()) return false;
    const std::filesystem::path root = canonical_or_normal(shell.root);
    const std::filesystem::path store = config / "projects";
    // Example: the store /c/projects has 3 components, and the root
    // /c/projects/p/sessions/s/worktrees/a has 8, which is 3 + 5, so it qualifies;
    // /c/projects/p/sessions, with 5, does not.
    return path_within(root, store, fold) && path_components(root).size() >= path_components(store).size() + 5 &&
           path_within(p, root, fold);
}

}  // namespace

bool protected_config_path(const std::filesystem::path& path, const ShellCtx& shell) {
    // Case folding follows the shell context's platform, not the host the check runs on.
    const bool fold = shell.windows;
    const std::filesystem::path p = canonical_or_normal(path);
    if (!shell.config_dir.empty()) {
        const std::filesystem::path config = canonical_or_normal(shell.config_dir);
        // Everything in the configuration directory is protected except what lies inside a
        // qualifying sub-agent folder.
        if (path_within(p, config, fold) && !in_session_store_root(p, shell, config, fold)) return true;
    }
    if (shell.root.empty()) return false;
    const std::filesystem::path root = canonical_or_self(shell.root);
    if (!path_within(p, root, fold)) return false;
    const std::vector<std::string> parts = path_components(p);
    const std::size_t skip = path_components(root).size();
    // `p` lies within `root`, so `skip` never exceeds parts.size(). Example: root /w and path
    // /w/src/.git/hooks give rel [src, .git, hooks], which the .git rule protects.
    const std::vector<std::string> rel(parts.begin() + static_cast<std::ptrdiff_t>(skip), parts.end());
    for (const std::string& c : rel) {
        if (ascii_equal(c, ".git", fold)) return true;
    }
    // These two names count only as the first component below the root: /w/.vscode/x is protected,
    // /w/lib/.vscode/x is not.
    if (!rel.empty() && (ascii_equal(rel[0], ".vesko", fold) || ascii_equal(rel[0], ".vscode", fold))) {
        return true;
    }
    // These two files count only directly at the root, not in subfolders.
    if (rel.size() == 1 && (ascii_equal(rel[0], ".gitattributes", fold) || ascii_equal(rel[0], ".gitmodules", fold))) {
        return true;
    }
    return false;
}

bool own_configuration_path(const std::filesystem::path& path, const ShellCtx& shell) {
    const bool fold = shell.windows;
    // Links are followed as the evaluator follows them (also dangling ones,
    // whose target a write would create).
    const std::filesystem::path p = resolved_or_normal(path, shell);
    auto within = [&](const std::filesystem::path& base) {
        return !base.empty() && path_within(p, resolved_or_normal(base, shell), fold);
    };
    // In a sub-agent's own folder of the session store, the folders that hold
    // that store (the configuration directory, named again among the own
    // files) do not make its files configuration; what lies inside the
    // folder (its ".vesko", say) still does.
    const bool child_folder = !shell.config_dir.empty() &&
                              in_session_store_root(p, shell, resolved_or_normal(shell.config_dir, shell), fold);
    // The root is needed only in the child-folder case, to tell which bases contain it.
    const std::filesystem::path root = child_folder ? canonical_or_normal(shell.root) : std::filesystem::path();
    // A base counts when `p` lies within it, except that in a child folder a base containing the
    // child's root is skipped, so the store's enclosing folders do not make the child's files
    // configuration.
    auto counts = [&](const std::filesystem::path& base) {
        if (!within(base)) return false;
        return !(child_folder && path_within(root, resolved_or_normal(base, shell), fold));
    };
    if (counts(shell.config_dir)) return true;
    if (!shell.root.empty()) {
        // The project names use `within`, not `counts`, and are taken under shell.root itself, the
        // child's root in a child folder, so the child's own .vesko still counts.
        for (const char* name : kProjectConfigNames) {
            if (within(shell.root / name)) return true;
        }
    }
    // Any listed own file or folder makes `p` configuration, with the same child-folder exception
    // as the configuration directory.
    return std::any_of(shell.own_config_files.begin(), shell.own_config_files.end(), counts);
}

// Only the root is canonicalised and `target` is compared as given, so a target in another form
// falls back to the full path. The root itself displays as the empty string.
std::string display_path(const std::filesystem::path& target, const ShellCtx& shell) {
    const std::filesystem::path root = canonical_or_normal(shell.root);
    if (!shell.root.empty() && path_within(target, root, shell.windows)) {
        const std::vector<std::string> parts = path_components(target);
        std::string out;
        // Example: root /w and target /w/src/a.c give "src/a.c".
        for (std::size_t i = path_components(root).size(); i < parts.size(); ++i) {
            if (!out.empty()) out += '/';
            out += parts[i];
        }
        return out;
    }
    return generic_utf8(target);
}

// Dropping empty elements makes "/a/b/" and "/a/b" give the same list, since the trailing
// separator yields an empty filename element.
std::vector<std::string> path_components(const std::filesystem::path& path) {
    std::vector<std::string> out;
    for (const std::filesystem::path& element : path) {
        std::string text = generic_utf8(element);
        if (!text.empty()) out.push_back(std::move(text));
    }
    return out;
}

// A prefix test on whole components: "/src2" fails against "/src" because "src2" differs from
// "src", and a base longer than the path fails at once.
bool path_within(const std::filesystem::path& path, const std::filesystem::path& base, bool fold_case) {
    const std::vector<std::string> b = path_components(base);
    if (b.empty()) return false;
    const std::vector<std::string> p = path_components(path);
    if (p.size() < b.size()) return false;
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (!ascii_equal(p[i], b[i], fold_case)) return false;
    }
    return true;
}

std::string_view run_mode_hint() noexcept { return "Use --run-mode everything to allow all tools."; }

}  // namespace vesko::perm

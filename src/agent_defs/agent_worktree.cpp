/*
 * Checks agent ids and creates a git worktree per child agent. is_valid_agent_id is the gate for
 * every id that becomes a path or branch name here and in the transcripts code. create_worktree
 * picks the base from worktree_base, refuses an existing target, and runs one bounded `git
 * worktree add` through the subprocess runner. Each failure, whether spawn, timeout or non-zero
 * exit, gives a trace event and a "worktree: ..." message; on success the result text is the new
 * worktree path.
 */
#include "agent_defs/agent_worktree.hpp"

#include <filesystem>

#include "base/path_text.hpp"
#include "diagnostics/trace.hpp"
#include "platform/subprocess.hpp"

namespace vesko::agent_worktree {
namespace {
namespace fs = std::filesystem;

using vesko::trace::kInfo;
using vesko::trace::kWarn;
using vesko::trace::kError;

WorktreeResult fail(std::string text) { return {std::move(text), false}; }

// The last line of git's complaint: trailing line ends and blanks cut, then
// everything up to the last remaining newline.
std::string last_line(std::string_view err) {
    // Example: "fatal: a\nfatal: b\n\n" is trimmed to "fatal: a\nfatal: b", and the function
    // returns "fatal: b".
    const std::size_t end = err.find_last_not_of("\n\r \t");
    if (end == std::string_view::npos) return {};
    err = err.substr(0, end + 1);
    const std::size_t nl = err.rfind('\n');
    return std::string(nl == std::string_view::npos ? err : err.substr(nl + 1));
}

}  // namespace

bool is_valid_agent_id(std::string_view id) {
    static constexpr std::string_view kPrefix = "agent-";
    // The length floor rejects a bare "agent-", which makes digits[0] below always in range.
    // Examples: "agent-12" passes, while "agent-012", "agent-0" and "agent-1a" fail.
    if (id.size() > 64 || id.size() <= kPrefix.size() || id.substr(0, kPrefix.size()) != kPrefix) return false;
    const std::string_view digits = id.substr(kPrefix.size());
    if (digits[0] < '1' || digits[0] > '9') return false;
    return digits.find_first_not_of("0123456789") == std::string_view::npos;
}

std::string worktree_base(std::string_view project_root, std::string_view session_dir) {
    // A session directory, when given, takes precedence over the project root.
    if (!session_dir.empty()) return vesko::path_utf8(vesko::utf8_path(session_dir) / "worktrees");
    return vesko::path_utf8(vesko::utf8_path(project_root) / ".vesko" / "agent-worktrees");
}

WorktreeResult create_worktree(std::string_view project_root, std::string_view agent_id, std::string_view session_dir) {
    if (project_root.empty()) return fail("worktree: project_root is empty");
    if (agent_id.empty()) return fail("worktree: agent_id is empty");
    // The id becomes a path component and a branch name: only the allocator's
    // own form is accepted, so "../x" or "-x" can never reach the disk or git.
    if (!is_valid_agent_id(agent_id)) {
        trace::Tracer::instance().emit(kWarn, "agent.worktree.rejected", "reason=invalid_agent_id");
        // The id in the message is cut to 64 bytes because an id that failed the check may be of
        // any length.
        return fail("worktree: invalid agent_id '" + std::string(agent_id.substr(0, 64)) + "'");
    }
    const fs::path base = vesko::utf8_path(worktree_base(project_root, session_dir));
    std::error_code ec;
    fs::create_directories(base, ec);
    const fs::path target = base / std::string(agent_id);
    // ec is cleared here so the status check starts clean. The outcome of create_directories is
    // not looked at further.
    ec.clear();
    // symlink_status also sees a dangling link, so any entry already at the path, even a broken
    // link, stops the creation.
    const auto st = fs::symlink_status(target, ec);
    if (!ec && fs::exists(st)) {
        trace::Tracer::instance().emit(kWarn, "agent.worktree.rejected", "reason=target_exists");
        return fail("worktree: target already exists at " + vesko::path_utf8(target));
    }
    subprocess::Options o;
    // "-b" makes a new branch at the project's HEAD. A branch with the same name left from an
    // earlier run makes git exit non-zero, which is reported below.
    o.argv = {"git", "-C", std::string(project_root), "worktree", "add", "-b", "zr-agent/" + std::string(agent_id),
              vesko::path_utf8(target), "HEAD"};
    o.cwd = std::string(project_root);
    // The 10-second figure in the timeout message below mirrors this value.
    o.timeout_ms = 10000;
    o.max_output_bytes = 16384;
    o.kill_tree = true;
    const auto run = subprocess::run(o);
    if (!run) {
        trace::Tracer::instance().emit(kError, "agent.worktree.create_failed", "stage=spawn");
        return fail(std::string("worktree: git spawn failed: ") + subprocess::error_name(run.error()));
    }
    if (run->timed_out) {
        trace::Tracer::instance().emit(kError, "agent.worktree.create_failed", "stage=timeout");
        return fail("worktree: git worktree add timed out after 10s");
    }
    if (run->exit_code != 0) {
        const std::string code = std::to_string(run->exit_code);
        trace::Tracer::instance().emit(kError, "agent.worktree.create_failed", "stage=git_exit code=" + code);
        std::string msg = "worktree: `git worktree add` failed (exit " + code + ")";
        if (!run->err.empty()) msg += ": " + last_line(run->err);
        return fail(std::move(msg));
    }
    trace::Tracer::instance().emit(kInfo, "agent.worktree.created", "operation=git_worktree");
    return {vesko::path_utf8(target), true};
}

}  // namespace vesko::agent_worktree

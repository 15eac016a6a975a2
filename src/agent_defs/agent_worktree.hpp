// Agent worktrees: a child agent whose isolation is "worktree" runs in its own
// git worktree of the project, on the branch "zr-agent/<agent id>", made by one
// `git worktree add` with a 10-second limit. Worktrees and branches are never
// removed by the system.
#pragma once

#include <string>
#include <string_view>

namespace vesko::agent_worktree {

struct WorktreeResult {
    std::string text;  // the worktree path, or the message ("worktree: ...")
    bool ok = false;
};

// An agent id as the agent-id allocator makes them: "agent-" and a decimal
// number without leading zero, at most 64 bytes. Only such ids are joined
// into worktree or transcript paths.
bool is_valid_agent_id(std::string_view agent_id);

// Base: <session dir>/worktrees, else <project root>/.vesko/agent-worktrees.
std::string worktree_base(std::string_view project_root, std::string_view session_dir);

WorktreeResult create_worktree(std::string_view project_root, std::string_view agent_id, std::string_view session_dir);

}  // namespace vesko::agent_worktree

#include "subagents/child_context.hpp"

#include "agent/tool_selection.hpp"
#include "agent_defs/agent_transcripts.hpp"
#include "base/path_text.hpp"
#include "base/text.hpp"

#include <fstream>
#include <mutex>
#include <system_error>

#include <nlohmann/json.hpp>

#include "diagnostics/span.hpp"
#include "platform/fs.hpp"
#include "query/cancellation_token.hpp"
#include "query/session.hpp"

namespace vesko_agent {

using json = nlohmann::json;
namespace fs = std::filesystem;

bool capabilities_allow_tool_call(const vesko::contract::Capabilities& caps, std::string_view schema_text) {
    const json v = json::parse(schema_text.begin(), schema_text.end(), nullptr, false);
    if (!v.is_object()) return false;
    const std::string name = vesko::text::string_member(v, "name");
    if (!caps.allows_tool(name)) return false;
    if (!caps.network && (name == "WebSearch" || name == "web_fetch" || name.rfind("mcp__", 0) == 0)) return false;
    if (!caps.process && (name == "bash" || name == "PowerShell" || name == "SlashCommand")) return false;
    if (!caps.subagents && name == "agent") return false;
    return true;
}

bool tools_include_bash(const std::vector<std::string>& schema_texts) {
    for (const std::string& s : schema_texts) {
        if (vesko_agent::schema_tool_name(s) == "bash") return true;
    }
    return false;
}

bool mcp_server_selected(const std::vector<std::string>& requested, std::string_view server) {
    if (requested.empty()) return true;
    for (const std::string& r : requested) {
        if (r == server) return true;
    }
    return false;
}

vesko::trace::TraceContext derive_child_trace_context(const vesko::trace::TraceContext& parent,
                                                      const std::string& run_id) {
    vesko::trace::TraceContext child = parent;
    child.parent_run_id = parent.run_id;
    child.run_id = run_id.empty() ? vesko::random_hex(16) : run_id;
    child.span_id = vesko::random_hex(16);
    return child;
}

void propagate_parent_cancel(const std::weak_ptr<BgAgentState>& weak) {
    const auto state = weak.lock();
    if (!state || !state->finish_status(kAgentCancelled)) return;
    if (state->cancel_token) state->cancel_token->cancel("parent cancelled");
    if (auto session = state->session()) session->cancel();
    state->notify();
}

std::string next_agent_id(const fs::path& base_dir) {
    static std::mutex mutex;
    static std::uint64_t counter = 0;
    std::lock_guard lock(mutex);
    const fs::path dir = vesko::agent_transcripts::transcripts_dir(vesko::path_utf8(base_dir));
    // The child's task folder <base>/tasks/<id> is the claim on a number:
    // another run in the same folder (a second process of the project, whose
    // agent has not finished and left no transcript yet) that made it first
    // owns the number, so two agents never share a task folder or overwrite
    // each other's transcript. Where the folder cannot be made at all, the
    // number is taken as before and the run reports what then fails.
    const fs::path tasks = base_dir / "tasks";
    std::error_code made;
    fs::create_directories(tasks, made);
    for (std::uint64_t n = counter + 1;; ++n) {
        std::error_code ec;
        const std::string id = "agent-" + std::to_string(n);
        if (fs::exists(fs::symlink_status(dir / (id + ".json"), ec))) continue;
        std::error_code claim;
        if (!fs::create_directory(tasks / id, claim) && !claim) continue;
        counter = n;
        return id;
    }
}

}  // namespace vesko_agent

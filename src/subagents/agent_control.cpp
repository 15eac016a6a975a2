// agent_status, agent_list, agent_kill and agent_join, and the small text and
// path helpers the agent tools share.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "agent_defs/agent_transcripts.hpp"
#include "base/path_text.hpp"
#include "base/text.hpp"
#include "contract/acceptance.hpp"
#include "platform/fs.hpp"
#include "platform/resource_ledger.hpp"
#include "platform/tool_dispatch.hpp"
#include "query/cancellation_token.hpp"
#include "query/completion_certificate.hpp"
#include "query/session.hpp"
#include "subagents/agent_tools.hpp"
#include "subagents/child_context.hpp"
#include "subagents/journal.hpp"
#include "subagents/registry.hpp"

namespace vesko_agent {

using json = nlohmann::json;
using vesko::query::ToolResult;
namespace fs = std::filesystem;

namespace {

bool visible_to(const AgentToolSetup& setup, const BgAgentState& state) {
    return setup.agent_path.empty() || setup.agent_path == state.owner_scope;
}

void add_journal_ids(json& row, const BgAgentState& s) {
    if (s.task_uid.empty()) return;
    row["task_uid"] = s.task_uid;
    row["local_task_id"] = s.local_task_id;
    row["task_name"] = s.task_name;
    row["attempt_no"] = s.retry_count + 1;
}

std::int64_t run_time_ms(const BgAgentState& s) {
    const std::int64_t e = s.elapsed_ms.load();
    return e >= 0 ? e : s.age_ms();
}

fs::path transcript_base_of(const ToolDispatcher& d) { return d.session_dir.empty() ? d.root : d.session_dir; }

// The agent's entry in the session's resource ledger: when its work began
// (0 while queued), its state and, once it ended, its outcome.
std::optional<json> ledger_entry(const ToolDispatcher& d, const BgAgentState& s) {
    if (!d.resources || s.resource_id.empty()) return std::nullopt;
    const auto r = d.resources->find(s.resource_id);
    if (!r) return std::nullopt;
    json entry{{"id", r->id},
               {"state", vesko::resources::state_name(r->state)},
               {"created_ms", r->created_ms},
               {"started_ms", r->started_ms},
               {"ended_ms", r->ended_ms}};
    if (r->ended_ms != 0) {
        entry["code"] = r->code;
        if (!r->detail.empty()) entry["detail"] = r->detail;
    }
    return entry;
}

}  // namespace

std::string one_line_preview(std::string_view text) {
    std::string out = vesko::subagents::clip_utf8(text, 160);
    const bool cut = vesko::text::utf8_prefix_length(text, 160) < text.size();
    for (char& ch : out) {
        if (ch == '\n' || ch == '\t' || ch == '\r') ch = ' ';
    }
    if (cut) out += "\xE2\x80\xA6";
    return out;
}

std::string render_template(std::string text, const json& vars) {
    if (!vars.is_object()) return text;
    for (const auto& [key, value] : vars.items()) {
        const std::string placeholder = "{{" + key + "}}";
        std::string replacement;
        if (value.is_string()) {
            replacement = value.get<std::string>();
        } else if (value.is_number_integer()) {
            replacement = std::to_string(value.is_number_unsigned() ? static_cast<std::int64_t>(value.get<std::uint64_t>())
                                                                    : value.get<std::int64_t>());
        } else if (!value.is_null()) {
            replacement = value.dump(-1, ' ', false, json::error_handler_t::replace);
        }
        std::size_t pos = 0;
        while ((pos = text.find(placeholder, pos)) != std::string::npos) {
            text.replace(pos, placeholder.size(), replacement);
            pos += replacement.size();
        }
    }
    return text;
}

std::optional<fs::path> path_inside(const fs::path& folder, const std::string& name) {
    if (folder.empty() || name.empty()) return std::nullopt;
    std::error_code ec;
    const fs::path base = fs::weakly_canonical(folder, ec);
    if (ec) return std::nullopt;
    const fs::path named = vesko::utf8_path(name);
    const fs::path candidate = named.is_absolute() ? named : folder / named;
    const fs::path resolved = fs::weakly_canonical(candidate, ec);
    if (ec) return std::nullopt;
    auto b = base.begin();
    auto r = resolved.begin();
    for (; b != base.end(); ++b, ++r) {
        if (b->empty()) continue;
        if (r == resolved.end() || *b != *r) return std::nullopt;
    }
    if (r == resolved.end()) return std::nullopt;  // the folder itself
    return resolved;
}

std::string read_regular_file(const fs::path& path, std::uintmax_t cap) {
    return vesko::fs::read_regular_file(vesko::path_utf8(path), cap, vesko::fs::PastBound::refuse,
                                        /*follow_links=*/false)
        .value_or(std::string());
}

// ---- agent_status ------------------------------------------------------------

ToolResult run_agent_status(ToolDispatcher& d, const AgentToolSetup& setup, std::string_view input_text) {
    const json input = vesko::text::parse_json_object(input_text);
    if (!input.contains("agent_id") || !input["agent_id"].is_string()) {
        return tool_error("agent_status: missing or non-string `agent_id`");
    }
    const std::string id = input["agent_id"].get<std::string>();
    const auto state = subagent_registry().find_agent(id);
    if (!state) {
        if (auto text = vesko::agent_transcripts::read_transcript(vesko::path_utf8(transcript_base_of(d)), id)) {
            json record = json::parse(*text, nullptr, false);
            record["from_disk"] = true;
            return tool_ok(vesko::text::safe_json_dump(record));
        }
        return tool_error("agent_status: agent_id '" + id + "' not found");
    }
    if (!visible_to(setup, *state)) return tool_error("agent_status: agent_id '" + id + "' not found");

    const bool block = input.contains("block") && input["block"].is_boolean() && input["block"].get<bool>();
    std::int64_t timeout_ms = 30000;
    if (input.contains("timeout_ms") && input["timeout_ms"].is_number_integer()) {
        timeout_ms = std::clamp<std::int64_t>(input["timeout_ms"].get<std::int64_t>(), 0, 600000);
    }
    if (block) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        std::unique_lock lock(state->mutex);
        // notify() takes this mutex before broadcasting, so a change between
        // the check and the wait still ends the wait.
        state->changed.wait_until(lock, deadline, [&] { return state->terminal(); });
    }

    const std::int32_t code = state->status.load();
    const std::string status = status_name(code, state->queued.load());
    const std::string output = state->output_text();
    std::string error;
    json usage;
    {
        std::lock_guard lock(state->mutex);
        error = state->error;
        usage = state->usage;
    }
    json reply{{"agent_id", id},
               {"agent_type", state->agent_type},
               {"status", status},
               {"output", output},
               {"elapsed_ms", state->age_ms()},
               {"retry_count", state->retry_count},
               {"recovery_recommended", state->recovery_recommended.load()}};
    add_journal_ids(reply, *state);
    if (!error.empty()) reply["error"] = error;
    if (!state->worktree_path.empty()) reply["worktree_path"] = state->worktree_path;
    if (auto entry = ledger_entry(d, *state)) reply["resource"] = std::move(*entry);
    if (state->envelope && code != kAgentActive) {
        vesko::contract::TaskResult r;
        r.task_id = state->envelope->id;
        r.ok = status == "done";
        r.output = output;
        r.error = error;
        // The same base as the completion: the child's own working folder.
        const std::string base = state->worktree_path.empty() ? vesko::path_utf8(d.root) : state->worktree_path;
        r.acceptance = vesko::contract::evaluate_acceptance(*state->envelope, r.output, r.ok, usage,
                                                            json{{"base_dir", base}});
        reply["task_result"] = vesko::contract::task_result_to_json(r);
        reply["completion_certificate"] = vesko::runtime::certify_execution(*state->envelope, r, "").to_json();
    }
    return tool_ok(vesko::text::safe_json_dump(reply));
}

// ---- agent_list --------------------------------------------------------------

ToolResult run_agent_list(ToolDispatcher& d, const AgentToolSetup& setup, std::string_view) {
    struct Row {
        std::int64_t elapsed;
        json value;
    };
    std::vector<Row> rows;
    for (const auto& [id, state] : subagent_registry().list_agents()) {
        if (!visible_to(setup, *state)) continue;
        json row{{"agent_id", id}, {"agent_type", state->agent_type}, {"status", state->status_name()}};
        std::string preview;
        {
            std::lock_guard lock(state->mutex);
            row["output_chars"] = state->output.size();
            if (!state->error.empty()) row["error"] = state->error;
            preview = one_line_preview(state->output);
        }
        const std::int64_t elapsed = run_time_ms(*state);
        row["elapsed_ms"] = elapsed;
        add_journal_ids(row, *state);
        if (!preview.empty()) row["output_preview"] = preview;
        if (!state->worktree_path.empty()) row["worktree_path"] = state->worktree_path;
        rows.push_back({elapsed, std::move(row)});
    }
    std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.elapsed < b.elapsed; });
    json out = json::array();
    for (auto& r : rows) out.push_back(std::move(r.value));
    return tool_ok(vesko::text::safe_json_dump(out));
}

// ---- agent_kill --------------------------------------------------------------

ToolResult run_agent_kill(ToolDispatcher& d, const AgentToolSetup& setup, std::string_view input_text) {
    const json input = vesko::text::parse_json_object(input_text);
    if (!input.contains("agent_id") || !input["agent_id"].is_string()) {
        return tool_error("agent_kill: missing or non-string `agent_id`");
    }
    const std::string id = input["agent_id"].get<std::string>();
    const auto state = subagent_registry().find_agent(id);
    if (!state || !visible_to(setup, *state)) return tool_error("agent_kill: agent_id '" + id + "' not found");
    bool killed = false;
    if (state->finish_status(kAgentCancelled)) {
        if (state->cancel_token) state->cancel_token->cancel("agent killed");
        if (auto session = state->session()) session->cancel();
        state->notify();
        killed = true;
    }
    const json reply{{"agent_id", id},
                     {"agent_type", state->agent_type},
                     {"status", state->status_name()},
                     {"killed", killed}};
    return tool_ok(vesko::text::safe_json_dump(reply));
}

// ---- agent_join --------------------------------------------------------------

namespace {

std::string read_join_deliverable(const std::string& collect_file, const std::string& worktree,
                                  const std::string& agent_id) {
    if (worktree.empty() || collect_file.empty()) return {};
    std::string name = collect_file;
    if (name.find("{{") != std::string::npos) {
        name = render_template(name, json{{"index", static_cast<std::int32_t>(agent_id_number(agent_id))},
                                          {"name", agent_id}});
    }
    const auto path = path_inside(vesko::utf8_path(worktree), name);
    if (!path) return {};
    return read_regular_file(*path, vesko::contract::kMaxArtifactBytes);
}

}  // namespace

// The combined text written atomically under `root`; the reply keys only on success.
bool write_inside_root(const fs::path& root, const std::string& relative, const std::string& text) {
    if (relative.empty()) return false;
    std::error_code ec;
    // Checked before any folder is made: a target outside the root creates nothing.
    const auto inside = path_inside(root, relative);
    if (!inside) return false;
    // A file the user made read-only stays as it is: the rename below would
    // replace it whatever its own permission bits say.
    if (!vesko::fs::check_writable(vesko::path_utf8(*inside))) return false;
    fs::create_directories(inside->parent_path(), ec);
    // A link planted under the target name is not followed: refuse it.
    const auto st = fs::symlink_status(root / vesko::utf8_path(relative), ec);
    if (!ec && fs::is_symlink(st)) return false;
    return static_cast<bool>(vesko::fs::write_atomic(vesko::path_utf8(*inside), text));
}

std::string combined_write_failure(const std::string& relative) {
    return "write_combined \"" + relative +
           "\" was not written: it is read-only for this user, a link, outside the project, or the write failed; "
           "any file there was left unchanged";
}

std::optional<std::string> combined_write_refusal(ToolDispatcher& d, const std::string& relative) {
    const auto denial = d.check_permission("write_file", json{{"path", relative}, {"content", ""}}.dump(), "");
    if (!denial) return std::nullopt;
    return denial->content;
}

ToolResult run_agent_join(ToolDispatcher& d, const AgentToolSetup& setup, std::string_view input_text) {
    const json input = vesko::text::parse_json_object(input_text);
    std::int64_t timeout_ms = 600000;
    if (input.contains("timeout_ms")) {
        const json& t = input["timeout_ms"];
        if (t.is_boolean()) {
            timeout_ms = t.get<bool>() ? 1 : 0;
        } else if (t.is_number_float()) {
            timeout_ms = static_cast<std::int64_t>(t.get<double>());
        } else if (t.is_number()) {
            timeout_ms = t.get<std::int64_t>();
        } else {
            return tool_error("agent_join: timeout_ms must be a number of milliseconds");
        }
    }
    std::set<std::string> wanted;
    const bool by_id = input.contains("agent_ids");
    if (by_id) {
        const json& ids = input["agent_ids"];
        bool ok = ids.is_array() && !ids.empty();
        if (ok) {
            for (const json& e : ids) {
                if (!e.is_string()) ok = false;
                else wanted.insert(e.get<std::string>());
            }
        }
        if (!ok) return tool_error("agent_join: agent_ids must be a non-empty array of strings");
    }
    const std::string collect_file = input.value("collect_file", std::string());
    const std::string write_combined = input.value("write_combined", std::string());
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(std::clamp<std::int64_t>(timeout_ms, 0, 1800000));

    auto selected = [&](const std::vector<std::pair<std::string, std::shared_ptr<BgAgentState>>>& all) {
        std::vector<std::pair<std::string, std::shared_ptr<BgAgentState>>> out;
        for (const auto& e : all) {
            if (visible_to(setup, *e.second) && (!by_id || wanted.count(e.first) != 0)) out.push_back(e);
        }
        return out;
    };
    std::int64_t count = 0;
    std::int64_t pending = 0;
    auto snapshot = subagent_registry().list_agents();
    for (;;) {
        snapshot = subagent_registry().list_agents();
        if (snapshot.empty()) break;
        const auto chosen = selected(snapshot);
        count = static_cast<std::int64_t>(chosen.size());
        pending = 0;
        for (const auto& e : chosen) pending += e.second->terminal() ? 0 : 1;
        if (pending == 0) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            for (const auto& e : chosen) {
                if (!e.second->terminal()) {
                    run_agent_kill(d, setup, json{{"agent_id", e.first}, {"reason", "agent_join timeout"}}.dump());
                }
            }
            snapshot = subagent_registry().list_agents();
            break;
        }
        std::unique_lock lock(agent_join_mutex());
        agent_join_cv().wait_for(lock, std::chrono::milliseconds(250));
    }
    auto chosen = selected(snapshot);
    std::stable_sort(chosen.begin(), chosen.end(), [](const auto& a, const auto& b) {
        return agent_id_number(a.first) < agent_id_number(b.first);
    });
    json rows = json::array();
    std::string combined;
    for (const auto& [id, state] : chosen) {
        const std::string status = state->status_name();
        json row{{"agent_id", id}, {"agent_type", state->agent_type}, {"status", status}};
        {
            std::lock_guard lock(state->mutex);
            row["output_chars"] = state->output.size();
            const std::string preview = vesko::subagents::clip_utf8(state->output, 400);
            if (!preview.empty()) row["output_preview"] = preview;
            if (!state->error.empty()) row["error"] = state->error;
        }
        row["elapsed_ms"] = run_time_ms(*state);
        if (!state->worktree_path.empty()) row["worktree_path"] = state->worktree_path;
        if (!collect_file.empty()) {
            const std::string text = read_join_deliverable(collect_file, state->worktree_path, id);
            if (!text.empty()) {
                row["collected_bytes"] = text.size();
                combined += "\n\n<!-- " + id + " (" + state->agent_type + ") : " + status + " -->\n\n" + text;
            }
        }
        rows.push_back(std::move(row));
    }
    json reply{{"agents", std::move(rows)}, {"count", count}, {"pending", pending}, {"timed_out", pending > 0}};
    if (!write_combined.empty() && !combined.empty()) {
        if (auto refusal = combined_write_refusal(d, write_combined)) {
            reply["combined_refused"] = *refusal;
        } else if (write_inside_root(d.root, write_combined, combined)) {
            reply["combined_file"] = write_combined;
            reply["combined_bytes"] = combined.size();
        } else {
            reply["combined_refused"] = combined_write_failure(write_combined);
        }
    }
    return tool_ok(vesko::text::safe_json_dump(reply));
}

}  // namespace vesko_agent

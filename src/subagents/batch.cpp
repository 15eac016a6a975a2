// agent_batch: expand the input into task records, start one background
// worker per task through the agent tool, wait for all of them under a
// per-task and a queue limit, then collect, verify and combine what they
// produced into one reply (and, on request, files under the project root).
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>

#include "base/path_text.hpp"
#include "base/text.hpp"
#include "contract/acceptance.hpp"
#include "diagnostics/trace.hpp"
#include "platform/tool_dispatch.hpp"
#include "query/cancellation_token.hpp"
#include "query/completion_certificate.hpp"
#include "subagents/agent_tools.hpp"
#include "subagents/registry.hpp"

namespace vesko_agent {

using json = nlohmann::json;
using vesko::query::ToolResult;
namespace fs = std::filesystem;

namespace {

constexpr const char* kNoTasks =
    "agent_batch: no tasks. Provide ONE of: `tasks`:[{name?,prompt}] ; OR compact `prompt_template` (with "
    "{{name}}/{{index}}/your own {{vars}}) + `items`:[{name,...vars}] ; OR `tasks_file`: a path under the project "
    "root to a JSON file holding any of these. For large fan-outs (10+ workers) PREFER prompt_template+items "
    "\xE2\x80\x94 it keeps this call small so it can't be dropped/truncated.";

void batch_info(const std::string& message) {
    if (vesko::trace::enabled(2)) vesko::trace::log(2, "agent_batch", message);
}

// An integer setting of the environment, read once per process; nothing
// when unset or not a number (the caller's default then applies per call).
std::optional<std::int64_t> env_setting(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return std::nullopt;
    char* end = nullptr;
    const long long n = std::strtoll(v, &end, 10);
    if (end == v) return std::nullopt;
    return static_cast<std::int64_t>(n);
}

std::int64_t steady_now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string mcp_prefix(const std::string& server) {
    std::string s;
    for (char c : server) s += (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-') ? c : '_';
    return "mcp__" + s + "__";
}

}  // namespace

// Tries three input forms in order, and each is used only when the earlier ones gave no task: an
// explicit `tasks` array, then `prompt_template` with `items`, then a `tasks_file` under the root.
// `depth` counts the nested file reads, so a chain of task files stops yielding tasks after three
// files.
json collect_task_specs(const json& input, const fs::path& root, int depth) {
    json tasks = json::array();
    if (!input.is_object() || depth > 3) return tasks;
    if (input.contains("tasks") && input["tasks"].is_array()) {
        for (const json& e : input["tasks"]) {
            // An object entry needs a string `prompt`. Entries that fail this, and entries that
            // are neither objects nor strings, are skipped without notice. The name defaults to an
            // empty string.
            if (e.is_object() && e.contains("prompt") && e["prompt"].is_string()) {
                json t{{"name", e.value("name", std::string())}, {"prompt", e["prompt"]}};
                // Only these four keys travel with a task. Per-task `acceptance` is merged with
                // the batch-wide list later, in worker_request.
                for (const char* k : {"task_envelope", "capabilities", "acceptance", "budget"}) {
                    if (e.contains(k)) t[k] = e[k];
                }
                tasks.push_back(std::move(t));
            } else if (e.is_string()) {
                tasks.push_back(json{{"name", ""}, {"prompt", e}});
            }
        }
    }
    // This form is also taken when `tasks` was present but held no valid entry.
    if (tasks.empty() && input.contains("prompt_template") && input["prompt_template"].is_string() &&
        input.contains("items") && input["items"].is_array()) {
        // Every item yields one task, even a number or null, which gets an empty name and only
        // `name`/`index` vars. The index is 1-based and counts all items.
        std::int64_t n = 1;
        for (const json& item : input["items"]) {
            std::string name;
            json vars = json::object();
            if (item.is_string()) {
                name = item.get<std::string>();
            } else if (item.is_object()) {
                name = item.value("name", std::string());
                // Vars are layered with later writes winning: the item's `vars` object first, then
                // its top-level string or number fields, then `name` and `index`. For example,
                // {"name":"a","vars":{"x":1},"x":2} renders with x=2, name=a and index=n.
                if (item.contains("vars") && item["vars"].is_object()) {
                    for (const auto& [k, v] : item["vars"].items()) vars[k] = v;
                }
                for (const auto& [k, v] : item.items()) {
                    if (k != "vars" && (v.is_string() || v.is_number())) vars[k] = v;
                }
            }
            vars["name"] = name;
            vars["index"] = n++;
            tasks.push_back(json{{"name", name}, {"prompt", render_template(input["prompt_template"], vars)}});
        }
    }
    if (tasks.empty() && input.contains("tasks_file") && input["tasks_file"].is_string()) {
        // A path that path_inside does not resolve is ignored, leaving the task list empty.
        if (const auto path = path_inside(root, input["tasks_file"].get<std::string>())) {
            // Parsing without exceptions: invalid JSON becomes a discarded value, which is neither
            // object nor array, so no task results. The read is capped at the artifact size limit.
            const json v = json::parse(read_regular_file(*path, vesko::contract::kMaxArtifactBytes), nullptr, false);
            if (v.is_object()) tasks = collect_task_specs(v, root, depth + 1);
            // A bare array in the file is read as the `tasks` form only.
            if (v.is_array()) tasks = collect_task_specs(json{{"tasks", v}}, root, depth + 1);
        }
    }
    return tasks;
}

// A string entry becomes a `contains` criterion whose id comes from the running index; for
// example, "OK" at i=2 gives {"id":"acc-2","kind":"contains","expected":"OK"}. An object keeps its
// own id and kind when it has them. Any other value becomes an object with only the id and kind.
json normalize_batch_criterion(const json& entry, std::int64_t i) {
    const std::string id = "acc-" + std::to_string(i);
    if (entry.is_string()) return json{{"id", id}, {"kind", "contains"}, {"expected", entry}};
    json c = entry.is_object() ? entry : json::object();
    if (!c.contains("id")) c["id"] = id;
    if (!c.contains("kind")) c["kind"] = "contains";
    return c;
}

namespace {

// `active` decides whether grounding criteria are added to each worker's acceptance list. `strict`
// makes those criteria required. `prefixes` empty means a single used_mcp criterion instead of one
// per prefix.
struct Grounding {
    std::string mode = "auto";
    std::vector<std::string> prefixes;
    std::int64_t min_successful_calls = 1;
    bool active = false;
    bool strict = false;
};

Grounding grounding_policy(const json& input, const ToolDispatcher& d) {
    Grounding g;
    if (input.contains("grounding")) {
        const json& v = input["grounding"];
        // The string form sets only the mode. Servers, tool prefixes and the call minimum come
        // only from the object form.
        if (v.is_string()) {
            g.mode = v.get<std::string>();
        } else if (v.is_object()) {
            g.mode = v.value("mode", std::string("auto"));
            g.min_successful_calls = v.value("min_successful_calls", std::int64_t{1});
            if (v.contains("servers") && v["servers"].is_array()) {
                for (const json& s : v["servers"]) {
                    // Server names are turned into `mcp__<name>__` prefixes, while `tool_prefixes`
                    // entries are taken verbatim.
                    if (s.is_string()) g.prefixes.push_back(mcp_prefix(s.get<std::string>()));
                }
            }
            if (v.contains("tool_prefixes") && v["tool_prefixes"].is_array()) {
                for (const json& s : v["tool_prefixes"]) {
                    if (s.is_string()) g.prefixes.push_back(s.get<std::string>());
                }
            }
        }
    }
    // A minimum of 0 or below is raised to 1.
    if (g.min_successful_calls < 1) g.min_successful_calls = 1;
    // Only a boolean false counts as MCP off; a missing key or any other type leaves it on.
    const bool mcp_off = input.contains("enable_mcp") && input["enable_mcp"].is_boolean() && !input["enable_mcp"].get<bool>();
    // "required" and "optional" switch grounding on even when no MCP client exists or MCP is off.
    // Any other mode, "auto" or an unknown string alike, is active only when the mode is not
    // "off", some MCP client exists and MCP is not off.
    if (g.mode == "required") {
        g.active = g.strict = true;
    } else if (g.mode == "optional") {
        g.active = true;
    } else {
        g.active = !(g.mode == "off" || d.mcp_clients.empty() || mcp_off);
    }
    return g;
}

// Missing or non-array keys give an empty list, and non-string entries are dropped.
std::vector<std::string> string_list(const json& input, const char* key) {
    std::vector<std::string> out;
    if (input.contains(key) && input[key].is_array()) {
        for (const json& e : input[key]) {
            if (e.is_string()) out.push_back(e.get<std::string>());
        }
    }
    return out;
}

std::string join(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& s : items) out += (out.empty() ? "" : ", ") + s;
    return out;
}

}  // namespace

// Returns an empty string when everything required is there, otherwise a message. A capability
// counts as present when some MCP tool name starts with it (rfind at 0 is a prefix test). A server
// must appear by exact name among the connected ones.
std::string check_required_mcp(const ToolDispatcher& d, const std::vector<std::string>& capabilities,
                               const std::vector<std::string>& servers) {
    // With nothing required, the dispatcher is not queried at all.
    if (capabilities.empty() && servers.empty()) return {};
    const std::vector<std::string> tools = d.mcp_tool_names();
    const std::vector<std::string> connected = d.connected_mcp_servers();
    std::vector<std::string> missing_tools;
    for (const auto& c : capabilities) {
        const bool found = std::any_of(tools.begin(), tools.end(), [&](const std::string& t) { return t.rfind(c, 0) == 0; });
        if (!found) missing_tools.push_back(c);
    }
    std::vector<std::string> missing_servers;
    for (const auto& s : servers) {
        if (std::find(connected.begin(), connected.end(), s) == connected.end()) missing_servers.push_back(s);
    }
    if (missing_tools.empty() && missing_servers.empty()) return {};
    std::string out = "required MCP capabilities are not available: ";
    if (!missing_servers.empty()) out += "missing server(s) [" + join(missing_servers) + "] ";
    if (!missing_tools.empty()) out += "missing tool(s) [" + join(missing_tools) + "] ";
    out += ". Connected servers: [" + join(connected) +
           "]. Enable/allow the server (mcp config, --no-mcp off, session policy) or fix the tool name; do NOT retry "
           "blindly.";
    return out;
}

namespace {

struct BatchOptions {
    std::string subagent_type = "general-purpose";
    std::int64_t per_task_ms = 900000;
    std::string collect_file;
    bool collect_verify = false;
    std::string write_combined;
    Grounding grounding;
};

// Without `{{` the one collect_file name is shared by every task, which the fan-in reports as
// duplicate files. Otherwise the name is rendered from the task's string and number fields (prompt
// excluded) plus its name and 1-based index, so a template such as "out/{{name}}.md" can give each
// task its own file.
std::string file_name_for(const BatchOptions& o, const json& task, std::int64_t n) {
    if (o.collect_file.empty() || o.collect_file.find("{{") == std::string::npos) return o.collect_file;
    json vars = json::object();
    for (const auto& [k, v] : task.items()) {
        if (k != "prompt" && (v.is_string() || v.is_number())) vars[k] = v;
    }
    vars["name"] = task.value("name", std::string());
    vars["index"] = n;
    return render_template(o.collect_file, vars);
}

// Builds the JSON request handed to run_sub_agent for one task. The task's own envelope,
// capabilities and budget are passed through, and one merged acceptance list is assembled.
json worker_request(const json& input, const BatchOptions& o, const json& task, const std::string& file) {
    json req{{"subagent_type", o.subagent_type},
             {"description", task.contains("name") ? task["name"] : json("task")},
             {"run_in_background", true}};
    if (input.contains("enable_mcp")) req["enable_mcp"] = input["enable_mcp"];
    if (input.contains("mcp_servers") && input["mcp_servers"].is_array()) req["mcp_servers"] = input["mcp_servers"];
    std::string prompt = task["prompt"].get<std::string>();
    // With a collect file, the worker's prompt is prefixed with the output contract naming its
    // file, and isolation is forced for that worker.
    if (!o.collect_file.empty()) {
        prompt = "OUTPUT CONTRACT (mandatory): Write your COMPLETE deliverable to a file named `" + file +
                 "` in your current working directory using the write_file tool. For anything large, make the "
                 "FIRST write_file create the file, then call write_file with append:true repeatedly (~200 lines / "
                 "a few KB per call) until the entire deliverable is on disk. Do NOT emit the deliverable only as "
                 "chat text \xE2\x80\x94 it MUST end up in `" +
                 file + "`.\n\n---\n\n" + prompt;
        req["force_isolation"] = true;
    }
    req["prompt"] = prompt;
    for (const char* k : {"task_envelope", "capabilities", "budget"}) {
        if (task.contains(k)) req[k] = task[k];
    }
    json criteria = json::array();
    // One counter runs across the task's criteria and then the batch-wide ones. Two task criteria
    // plus one batch criterion get acc-0, acc-1 and acc-2, so ids never collide.
    std::int64_t i = 0;
    if (task.contains("acceptance") && task["acceptance"].is_array()) {
        for (const json& e : task["acceptance"]) criteria.push_back(normalize_batch_criterion(e, i++));
    }
    if (input.contains("acceptance") && input["acceptance"].is_array()) {
        for (const json& e : input["acceptance"]) criteria.push_back(normalize_batch_criterion(e, i++));
    }
    if (!o.collect_file.empty() && o.collect_verify) {
        criteria.push_back(json{{"id", "artifact-nonempty"}, {"kind", "file_non_empty"}, {"target", file}, {"required", true}});
    }
    // Without prefixes, grounding asks for any MCP use. With prefixes, it asks for one used_tool
    // check per prefix, each expecting the minimum number of successful calls.
    if (o.grounding.active && o.grounding.prefixes.empty()) {
        criteria.push_back(json{{"id", "grounding-mcp"}, {"kind", "used_mcp"}, {"required", o.grounding.strict}});
    } else if (o.grounding.active) {
        for (std::size_t k = 0; k < o.grounding.prefixes.size(); ++k) {
            criteria.push_back(json{{"id", "grounding-" + std::to_string(k)},
                                    {"kind", "used_tool"},
                                    {"target", o.grounding.prefixes[k]},
                                    {"expected", o.grounding.min_successful_calls},
                                    {"required", o.grounding.strict}});
        }
    }
    // The key is set only when at least one criterion exists, so a worker without any gets no
    // acceptance field.
    if (!criteria.empty()) req["acceptance"] = std::move(criteria);
    return req;
}

// Looks for the agent's file in its reported worktree, then in tasks/<id>/worktree under the
// session directory (or the root when there is none), then in the root. The first non-empty read
// wins. Returns empty when collect_file is unset or nothing non-empty is found.
std::string read_deliverable(const ToolDispatcher& d, const BatchOptions& o, const std::map<std::string, std::string>& files,
                             const std::string& worktree, const std::string& agent_id) {
    if (o.collect_file.empty()) return {};
    const auto it = files.find(agent_id);
    // An agent with no recorded name falls back to the raw collect_file setting, placeholders
    // included.
    const std::string name = it != files.end() ? it->second : o.collect_file;
    const fs::path base = d.session_dir.empty() ? d.root : d.session_dir;
    std::vector<fs::path> folders;
    if (!worktree.empty()) folders.emplace_back(vesko::utf8_path(worktree));
    folders.push_back(base / "tasks" / agent_id / "worktree");
    folders.push_back(d.root);
    for (const auto& folder : folders) {
        const auto path = path_inside(folder, name);
        // A name that path_inside does not resolve for this folder skips that folder only.
        if (!path) continue;
        std::string text = read_regular_file(*path, vesko::contract::kMaxArtifactBytes);
        if (!text.empty()) return text;
    }
    return {};
}

}  // namespace

// Runs in four phases with a different stage for each: input checks, spawning every task in the
// background, a polling wait that kills overdue workers, and a fan-in. The fan-in reads each
// agent's state from the registry, rechecks acceptance, and builds the reply and the optional
// files.
ToolResult run_agent_batch(ToolDispatcher& d, const AgentToolSetup& setup, std::string_view input_text) {
    // 1-2. Input and tasks.
    const json input = json::parse(input_text.begin(), input_text.end(), nullptr, false);
    if (!input.is_object()) return tool_error("agent_batch: input must be a JSON object");
    const json tasks = collect_task_specs(input, d.root, 0);
    if (tasks.empty()) return tool_error(kNoTasks);

    // 3-6. Options, grounding, pre-flight.
    if (input.contains("subagent_type") && !input["subagent_type"].is_string()) {
        return tool_error("agent_batch: subagent_type must be a string");
    }
    if (input.contains("per_task_timeout_ms") && !input["per_task_timeout_ms"].is_number()) {
        return tool_error("agent_batch: per_task_timeout_ms must be a number of milliseconds");
    }
    BatchOptions o;
    o.subagent_type = input.value("subagent_type", std::string("general-purpose"));
    // The static caches the environment value from the first call for the rest of the process.
    static const std::optional<std::int64_t> env_timeout = env_setting("VESKO_AGENT_BATCH_TIMEOUT_MS");
    const std::int64_t default_timeout = env_timeout.value_or(900000);
    o.per_task_ms = input.contains("per_task_timeout_ms") ? input["per_task_timeout_ms"].get<std::int64_t>() : default_timeout;
    // A value of zero or below falls back to the environment or built-in default of 900000 ms (15
    // minutes). A fractional number is truncated by the conversion.
    if (o.per_task_ms < 1) o.per_task_ms = default_timeout;
    batch_info("spawn phase: " + std::to_string(tasks.size()) + " tasks (" + o.subagent_type + ")");
    o.collect_file = input.value("collect_file", std::string());
    o.collect_verify = input.value("collect_verify", false);
    o.write_combined = input.value("write_combined", std::string());
    o.grounding = grounding_policy(input, d);
    const bool mcp_off = input.contains("enable_mcp") && input["enable_mcp"].is_boolean() && !input["enable_mcp"].get<bool>();
    // With MCP switched off, the required-capability and required-server checks are skipped
    // entirely.
    if (!mcp_off) {
        const std::string missing =
            check_required_mcp(d, string_list(input, "required_capabilities"), string_list(input, "required_servers"));
        if (!missing.empty()) return tool_error("agent_batch: " + missing);
    }

    // 7. Spawn phase: every request runs in the background without touching
    // the dispatcher's shared foreground flag.
    std::vector<std::string> spawned;
    std::map<std::string, std::string> names;
    std::map<std::string, std::string> files;
    std::int64_t n = 0;
    for (const json& task : tasks) {
        ++n;
        const std::string file = file_name_for(o, task, n);
        const json request = worker_request(input, o, task, file);
        const ToolResult r = run_sub_agent(d, setup, request.dump(), /*force_background=*/true);
        const json reply = json::parse(r.content, nullptr, false);
        // A task whose spawn reply has no string agent_id is dropped. It appears in no row or
        // manifest entry but still counts in `tasks_requested`.
        if (!reply.is_object() || !reply.contains("agent_id") || !reply["agent_id"].is_string()) continue;
        const std::string id = reply["agent_id"].get<std::string>();
        spawned.push_back(id);
        names[id] = task.value("name", std::string());
        if (!o.collect_file.empty()) files[id] = file;
    }
    if (spawned.empty()) return tool_error("agent_batch: no sub-agents were spawned (check tasks)");
    batch_info("spawned " + std::to_string(spawned.size()) + "; entering wait phase");

    // 10. Wait phase.
    static const std::optional<std::int64_t> env_queue = env_setting("VESKO_AGENT_BATCH_QUEUE_TIMEOUT_MS");
    // Without the environment setting, the queue limit is four per-task limits but at least one
    // hour. With the default 900000 ms per task, both give 3600000 ms; 20 minutes per task gives
    // 80 minutes.
    const std::int64_t queue_ms = env_queue.value_or(std::max<std::int64_t>(4 * o.per_task_ms, 3600000));
    // Each pass kills every active worker that is overdue, or all of them once the batch is
    // cancelled, and counts the rest. The loop ends on the first pass that finds none still
    // counted as running.
    for (;;) {
        const std::int64_t now = steady_now_ms();
        const bool cancelled = d.cancel_token && d.cancel_token->is_cancelled();
        int running = 0;
        for (const auto& id : spawned) {
            const auto s = subagent_registry().find_agent(id);
            if (!s || s->status.load() != kAgentActive) continue;
            bool timed_out = false;
            const std::int64_t started = s->started_ms.load();
            // A started worker is timed from its start against the per-task limit. A worker still
            // queued, or without a start time, is timed by its age against the queue limit.
            if (!s->queued.load() && started >= 0) {
                timed_out = now - started > o.per_task_ms;
            } else {
                timed_out = s->age_ms() > queue_ms;
            }
            // A worker killed in this pass is not counted as running.
            if (cancelled || timed_out) {
                run_agent_kill(d, setup, json{{"agent_id", id}}.dump());
            } else {
                ++running;
            }
        }
        if (running == 0) break;
        // Waits at most 250 ms on the join condition, then re-polls. A spurious or early wake-up
        // only causes an extra pass.
        std::unique_lock lock(agent_join_mutex());
        agent_join_cv().wait_for(lock, std::chrono::milliseconds(250));
    }

    // 11. Fan-in.
    json agents = json::array();
    json manifest = json::array();
    std::vector<vesko::contract::TaskResult> results;
    std::string combined;
    std::string quarantine;
    std::int64_t done = 0, collected = 0, verified = 0, quarantined = 0, accepted = 0, rejected = 0;
    std::int64_t k = 0;
    // One row and one manifest entry per spawned agent, kept in spawn order.
    for (const auto& id : spawned) {
        ++k;
        json row{{"agent_id", id}};
        const auto name_it = names.find(id);
        const std::string label = name_it != names.end() ? name_it->second : id;
        if (name_it != names.end()) row["name"] = name_it->second;
        const auto file_it = files.find(id);
        const std::string file = file_it != files.end() ? file_it->second : o.collect_file;
        std::string execution = "missing";
        std::string verification = "none";
        std::string artifact = o.collect_file.empty() ? "n/a" : "missing";
        std::string content;
        const auto s = subagent_registry().find_agent(id);
        if (!s) {
            row["status"] = "missing";
        } else {
            row["agent_type"] = s->agent_type;
            const std::int32_t code = s->status.load();
            const std::string status = status_name(code, s->queued.load());
            row["status"] = status;
            if (code == kAgentDone) ++done;
            const std::string error = s->error_text();
            if (s->elapsed_ms.load() >= 0) row["elapsed_ms"] = s->elapsed_ms.load();
            if (!s->worktree_path.empty()) row["worktree_path"] = s->worktree_path;
            if (!error.empty()) row["error"] = error;
            if (!o.collect_file.empty()) {
                content = read_deliverable(d, o, files, s->worktree_path, id);
                artifact = content.empty() ? "empty" : "present";
            }
            // An error starting with "acceptance failed" means the run itself finished, so
            // execution is reported as completed and the failure shows up under verification
            // instead. Other codes map by their name.
            if (code == kAgentErrored && error.rfind("acceptance failed", 0) == 0) execution = "completed";
            else if (code == kAgentDone) execution = "completed";
            else if (code == kAgentCancelled) execution = "cancelled";
            else if (code == kAgentErrored) execution = "errored";
            else execution = status;
            // Only agents with an envelope are re-evaluated. Usage is copied under the state's
            // mutex, since the worker writes it under the same lock.
            if (s->envelope) {
                json usage;
                {
                    std::lock_guard lock(s->mutex);
                    usage = s->usage;
                }
                vesko::contract::TaskResult r;
                r.task_id = s->envelope->id;
                r.ok = code == kAgentDone;
                r.output = s->output_text();
                r.error = error;
                json artifacts{{"base_dir", s->worktree_path}};
                if (!o.collect_file.empty()) {
                    // The file is described by existence, raw byte size, page count and
                    // UTF-8-sanitized content, keyed by the name it was collected under.
                    artifacts["files"][file] = json{{"exists", !content.empty()},
                                                    {"bytes", content.size()},
                                                    {"content", vesko::text::sanitize_utf8(content).text},
                                                    {"pages", vesko::contract::count_pdf_pages(content)}};
                }
                r.acceptance = vesko::contract::evaluate_acceptance(*s->envelope, r.output, r.ok, usage, artifacts);
                const bool acc = r.accepted();
                row["task_result"] = vesko::contract::task_result_to_json(r);
                row["accepted"] = acc;
                row["completion_certificate"] = vesko::runtime::certify_execution(*s->envelope, r, "").to_json();
                // Verification is counted only when the envelope has criteria; otherwise it stays
                // "none" and neither `accepted` nor `rejected` changes.
                if (!s->envelope->acceptance.empty()) {
                    verification = acc ? "passed" : "failed";
                    (acc ? accepted : rejected) += 1;
                }
                results.push_back(std::move(r));
            }
        }
        // Only non-empty deliverables are gathered. A "failed" verification sends the section to
        // quarantine, while "passed" and "none" both go to the combined text and count as
        // verified. Each section opens with a header such as "<!-- id (label) : exec=completed
        // verify=passed artifact=present -->".
        if (!o.collect_file.empty() && !content.empty()) {
            ++collected;
            row["collected_bytes"] = content.size();
            const std::string section = "\n\n<!-- " + id + " (" + label + ") : exec=" + execution + " verify=" +
                                        verification + " artifact=" + artifact + " -->\n\n" + content;
            if (verification == "failed") {
                quarantine += section;
                ++quarantined;
            } else {
                combined += section;
                ++verified;
            }
        }
        row["execution_status"] = execution;
        row["verification_status"] = verification;
        row["artifact_status"] = artifact;
        // `index` is the 1-based position among spawned agents, which differs from the task index
        // when an earlier spawn was dropped.
        json m{{"index", k}, {"name", label}, {"agent_id", id}, {"execution_status", execution},
               {"verification_status", verification}, {"artifact_status", artifact}};
        if (!file.empty()) m["collect_file"] = file;
        if (row.contains("collected_bytes")) m["bytes"] = row["collected_bytes"];
        agents.push_back(std::move(row));
        manifest.push_back(std::move(m));
    }
    // Names collected by more than one agent are listed as duplicates, since those agents read the
    // same file.
    std::map<std::string, int> file_counts;
    for (const json& m : manifest) {
        if (m.contains("collect_file")) ++file_counts[m["collect_file"].get<std::string>()];
    }
    json duplicates = json::array();
    for (const auto& [f, c] : file_counts) {
        if (c > 1) duplicates.push_back(f);
    }
    json missing = json::array();
    for (const json& m : manifest) {
        const std::string a = m["artifact_status"];
        // Lists agents whose artifact is missing or empty. "n/a" rows, from batches without a
        // collect file, are excluded.
        if (a == "missing" || a == "empty") missing.push_back(m["name"]);
    }
    batch_info("wait/collect done: done=" + std::to_string(done) + " collected=" + std::to_string(collected) + "/" +
         std::to_string(spawned.size()) + " verified=" + std::to_string(verified) +
         " quarantined=" + std::to_string(quarantined));
    // The fan-in covers only agents with an envelope, since results are added only for them.
    const json fan_in = vesko::contract::task_fan_in_to_json(results);
    json result{{"agents", agents},
                {"manifest", manifest},
                {"tasks_requested", tasks.size()},
                {"done", done},
                {"collected", collected},
                {"verified", verified},
                {"quarantined", quarantined},
                {"accepted", accepted},
                {"rejected", rejected},
                {"accepted_all", fan_in["accepted"]},
                {"task_fan_in", fan_in}};
    if (!duplicates.empty()) result["duplicate_files"] = duplicates;
    if (!missing.empty()) result["missing_artifacts"] = missing;

    // Files: each written atomically, reported only when the write succeeded.
    std::optional<std::string> refusal;
    // Nothing is written, not even the manifest, when no deliverable was combined.
    if (!o.write_combined.empty() && !combined.empty()) refusal = combined_write_refusal(d, o.write_combined);
    if (refusal) result["combined_refused"] = *refusal;
    // The manifest and quarantine files are attempted even when the combined write itself failed.
    // Only a refusal skips them. For "report.md" they are "report.md.manifest.json" and
    // "report.md.unverified.md", reported by file name only.
    if (!o.write_combined.empty() && !combined.empty() && !refusal) {
        if (write_inside_root(d.root, o.write_combined, combined)) {
            result["combined_file"] = o.write_combined;
            result["combined_bytes"] = combined.size();
        } else {
            result["combined_refused"] = combined_write_failure(o.write_combined);
        }
        const std::string manifest_name = o.write_combined + ".manifest.json";
        if (write_inside_root(d.root, manifest_name, vesko::text::safe_json_dump(manifest, 2))) {
            result["manifest_file"] = vesko::path_utf8(vesko::utf8_path(manifest_name).filename());
        }
        if (!quarantine.empty()) {
            const std::string q = o.write_combined + ".unverified.md";
            if (write_inside_root(d.root, q, quarantine)) {
                result["quarantine_file"] = vesko::path_utf8(vesko::utf8_path(q).filename());
                result["quarantine_bytes"] = quarantine.size();
            }
        }
    }
    const std::string text = vesko::text::safe_json_dump(result);
    // The same reply body is returned either way. It is marked as an error only when at least one
    // agent was rejected and the fan-in is not accepted, so timed-out or errored workers alone
    // still give an ok result.
    if (rejected >= 1 && !fan_in["accepted"].get<bool>()) return tool_error(text);
    return tool_ok(text);
}

}  // namespace vesko_agent

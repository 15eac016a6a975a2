#include "app/trajectory_command.hpp"

#include <map>
#include <memory>
#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/tool_dispatcher.hpp"
#include "base/text.hpp"
#include "base/version.hpp"
#include "kv/store.hpp"
#include "query/critic.hpp"
#include "query/features.hpp"
#include "run_modes/repl.hpp"
#include "trajectory/kv_sink.hpp"
#include "trajectory/recorder.hpp"

namespace vesko::app {

using namespace vesko::trajectory;

namespace {

namespace ft = vesko::features;
using vesko::run_modes::ReplContext;
using vesko::run_modes::ReplReply;
using vesko::run_modes::RunOutcome;

// One answered tool call of a conversation.
struct AnsweredCall {
    std::string key;  // the tool_use id, or "#" and the call's position when it has none
    std::string tool;
    nlohmann::json input;
    std::string thinking;  // of its assistant message, since the previous call
    Observation observation;
};

// Calls `take` for every tool call of `history` that has its result, in the
// order of the results.
template <typename Take>
std::string for_each_answered_call(const std::string& history, Take&& take) {
    const auto messages = nlohmann::json::parse(history.empty() ? std::string("[]") : history, nullptr, false);
    std::map<std::string, AnsweredCall> open;  // tool_use id -> the call, until its result
    std::string last_answer;
    std::size_t position = 0;
    if (!messages.is_array()) return last_answer;
    for (const auto& m : messages) {
        if (!m.is_object() || !m.contains("content") || !m["content"].is_array()) continue;
        const bool assistant = m.value("role", "") == "assistant";
        std::string thinking;  // of this message, up to its next tool call
        for (const auto& block : m["content"]) {
            if (!block.is_object()) continue;
            const std::string type = block.value("type", "");
            if (assistant && type == "thinking") {
                thinking += block.value("thinking", "");
            } else if (assistant && type == "tool_use") {
                ++position;
                AnsweredCall call;
                const std::string call_id = block.value("id", "");
                call.key = call_id.empty() ? "#" + std::to_string(position) : call_id;
                call.tool = block.value("name", "");
                call.input = block.value("input", nlohmann::json::object());
                call.thinking = vesko::text::sanitize_utf8(thinking).text;
                thinking.clear();
                open[call_id] = std::move(call);
            } else if (assistant && type == "text") {
                last_answer = block.value("text", "");
            } else if (type == "tool_result") {
                const auto found = open.find(block.value("tool_use_id", ""));
                if (found == open.end()) continue;
                AnsweredCall call = std::move(found->second);
                open.erase(found);
                call.observation.ok = !block.value("is_error", false);
                const auto& content = block.contains("content") ? block["content"] : nlohmann::json();
                call.observation.content =
                    content.is_string() ? content.get<std::string>() : vesko::text::safe_json_dump(content);
                call.observation.bytes = call.observation.content.size();
                take(call);
            }
        }
    }
    return last_answer;
}

// The trajectory of the sitting: at most one open at a time, with its own
// sink. Used on the REPL's main thread only; the dispatcher records steps
// from its tool threads through the recorder, which has its own lock.
class ReplTrajectory {
public:
    ReplTrajectory() = default;
    ReplTrajectory(const ReplTrajectory&) = delete;
    ReplTrajectory& operator=(const ReplTrajectory&) = delete;
    // The end of the REPL writes what is still open.
    ~ReplTrajectory() { finish(); }

    // "" when recording to `path` (empty: none) and, with `to_store`, to the
    // process's key-value store began, else why it was refused.
    std::string start(ReplContext& c, const std::string& path, const std::string& task_type = "agent_run",
                      const std::string& goal = "interactive CLI REPL session", bool to_store = false) {
        if (!path.empty()) {
            if (std::string problem = JsonlSink::cannot_write(path); !problem.empty()) return "trajectory: " + problem;
        }
        std::shared_ptr<vesko::kv::Store> store;
        if (to_store && !(store = vesko::kv::process_store())) {
            // Held by another process, say: the file sink, when there is
            // one, still records the sitting.
            const std::string problem =
                "trajectory: the key-value store at " + vesko::kv::default_store_path() + " cannot be opened";
            if (path.empty()) return problem;
            c.err << "[vesko] " << problem << '\n';
            c.err.flush();
        }
        finish();
        if (auto* d = c.dispatcher()) d->trajectory_id.clear();

        auto& recorder = Recorder::instance();
        if (!path.empty()) sinks_.push_back(std::make_shared<JsonlSink>(path));
        if (store) sinks_.push_back(std::make_shared<RocksDbSink>(std::move(store)));
        for (const auto& sink : sinks_) recorder.add_sink(sink);
        Task task;
        task.type = task_type;
        task.goal = goal;
        const std::string& root = c.args.root;
        const auto slash = root.find_last_of('/');
        task.target = derive_target_identity(root, slash == std::string::npos ? root : root.substr(slash + 1),
                                             "x86-64", "linux");
        Header header;
        header.agent_version = vesko::version::semver();
        header.model_version = c.state.model;
        header.session_id = c.session.session_label;
        id_ = recorder.begin(task, header);
        answer_ = Answer();
        cost_ = Cost();
        prompts_ = 0;
        all_ok_ = true;
        // The calls made before recording began are not this record's.
        recorded_.clear();
        for_each_answered_call(c.state.conversation, [this](const AnsweredCall& call) { recorded_.insert(call.key); });
        if (auto* d = c.dispatcher()) d->trajectory_id = id_;
        ft::set_enabled(ft::table(), ft::trajectory, true);
        return "";
    }

    // Finishes the open trajectory (its outcome: every prompt ran through)
    // and writes it to its file; nothing when none is open.
    void finish() {
        if (id_.empty()) return;
        auto& recorder = Recorder::instance();
        recorder.set_answer(id_, answer_);
        Outcome outcome;
        outcome.success = prompts_ > 0 && all_ok_;
        outcome.cost = cost_;
        recorder.set_outcome(id_, std::move(outcome));
        recorder.finish(id_);
        for (const auto& sink : sinks_) recorder.remove_sink(sink);
        sinks_.clear();
        id_.clear();
    }

    void after_prompt(const RunOutcome& outcome) {
        if (id_.empty()) return;
        record_conversation_steps(id_, outcome.history, &recorded_);
        ++prompts_;
        all_ok_ = all_ok_ && !outcome.errored && !outcome.interrupted && !outcome.verification_failed;
        cost_.input_tokens += static_cast<std::int64_t>(outcome.usage.input_tokens);
        cost_.output_tokens += static_cast<std::int64_t>(outcome.usage.output_tokens);
        cost_.latency_ms += outcome.elapsed_ms;
        if (outcome.total_cost_usd) cost_.usd += *outcome.total_cost_usd;
        std::string text = outcome.text.empty() ? vesko::critic::last_assistant_text(outcome.history) : outcome.text;
        if (!text.empty()) answer_.text = vesko::text::sanitize_utf8(text).text;
    }

    const std::string& id() const { return id_; }

private:
    std::string id_;
    std::vector<std::shared_ptr<ISink>> sinks_;
    std::set<std::string> recorded_;  // keys of the calls already steps
    Answer answer_;
    Cost cost_;
    int prompts_ = 0;
    bool all_ok_ = true;
};

ReplReply trajectory_command(ReplTrajectory& recording, ReplContext& c, const std::string& argument) {
    c.newline_when_piped(c.out);
    if (argument == "off" || argument == "disable") {
        recording.finish();
        if (auto* d = c.dispatcher()) d->trajectory_id.clear();
        ft::set_enabled(ft::table(), ft::trajectory, false);
    } else if (!argument.empty()) {
        if (const std::string error = recording.start(c, argument); !error.empty()) c.out << "  " << error << '\n';
    }
    const bool on = ft::is_enabled(ft::table(), ft::trajectory);
    c.out << "  trajectory: " << (!recording.id().empty() ? recording.id() : on ? "on (no path)" : "off")
          << "\n  usage: /trajectory <path.jsonl> | off\n";
    c.out.flush();
    return {};
}

}  // namespace

std::string record_conversation_steps(const std::string& id, const std::string& history,
                                      std::set<std::string>* recorded) {
    auto& recorder = Recorder::instance();
    return for_each_answered_call(history, [&](AnsweredCall& call) {
        if (recorded != nullptr && !recorded->insert(call.key).second) return;
        if (!call.thinking.empty()) recorder.set_think(id, std::move(call.thinking));
        recorder.record_step(id, std::move(call.tool), std::move(call.input), std::move(call.observation), "", "");
    });
}

void attach_trajectory_command(vesko::run_modes::ReplOptions& options, const std::string& launch_path,
                               const std::string& launch_task, bool launch_db) {
    auto recording = std::make_shared<ReplTrajectory>();
    if (!launch_path.empty() || launch_db) {
        // --trajectory and --trajectory-db on the command line record the
        // whole sitting from its start, as "/trajectory <path>" would from
        // where it is typed.
        options.at_start.push_back([recording, launch_path, launch_task, launch_db](ReplContext& c) {
            const std::string task = launch_task.empty() ? std::string("agent_run") : launch_task;
            if (const std::string error =
                    recording->start(c, launch_path, task, "interactive agent session", launch_db);
                !error.empty()) {
                c.err << "[vesko] " << error << '\n';
                c.err.flush();
            }
        });
    }
    options.after_prompt.push_back(
        [recording](const std::string&, const RunOutcome& outcome) { recording->after_prompt(outcome); });
    options.command_groups.push_back([recording](vesko::run_modes::ReplCommandTable& table) {
        table.add({"trajectory", vesko::run_modes::ReplMatch::exact_or_arg,
                   [recording](ReplContext& c, const std::string& argument) {
                       return trajectory_command(*recording, c, argument);
                   }});
    });
}

}  // namespace vesko::app

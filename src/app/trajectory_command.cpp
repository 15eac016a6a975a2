#include "app/trajectory_command.hpp"

#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent/tool_dispatcher.hpp"
#include "base/text.hpp"
#include "base/version.hpp"
#include "query/critic.hpp"
#include "query/features.hpp"
#include "run_modes/repl.hpp"
#include "trajectory/recorder.hpp"

namespace vesko::app {

using namespace vesko::trajectory;

namespace {

namespace ft = vesko::features;
using vesko::run_modes::ReplContext;
using vesko::run_modes::ReplReply;
using vesko::run_modes::RunOutcome;

// One tool call of the dispatcher as a step of the open trajectory.
void record_dispatcher_step(std::string_view trajectory_id, std::string_view tool, const std::string& input_json,
                            const vesko_agent::TrajectoryObservation& seen) {
    Observation observation;
    observation.ok = seen.success;
    observation.truncated = seen.truncated;
    observation.latency_ms = seen.latency_ms;
    observation.bytes = seen.output_bytes;
    observation.content = seen.text;
    observation.content_ref = seen.artifact_ref;
    auto args = nlohmann::json::parse(input_json, nullptr, false);
    if (!args.is_object()) args = nlohmann::json::object();
    Recorder::instance().record_step(std::string(trajectory_id), std::string(tool), std::move(args),
                                     std::move(observation), "", "");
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

    // "" when recording to `path` began, else why the path was refused.
    std::string start(ReplContext& c, const std::string& path, const std::string& task_type = "agent_run",
                      const std::string& goal = "interactive CLI REPL session") {
        if (std::string problem = JsonlSink::cannot_write(path); !problem.empty()) return "trajectory: " + problem;
        finish();
        if (auto* d = c.dispatcher()) d->trajectory_id.clear();

        sink_ = std::make_shared<JsonlSink>(path);
        auto& recorder = Recorder::instance();
        recorder.add_sink(sink_);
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
        if (auto* d = c.dispatcher()) {
            d->trajectory_id = id_;
            d->record_trajectory_step = record_dispatcher_step;
        }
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
        recorder.remove_sink(sink_);
        sink_.reset();
        id_.clear();
    }

    void after_prompt(const RunOutcome& outcome) {
        if (id_.empty()) return;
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
    std::shared_ptr<JsonlSink> sink_;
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

void attach_trajectory_command(vesko::run_modes::ReplOptions& options, const std::string& launch_path,
                               const std::string& launch_task) {
    auto recording = std::make_shared<ReplTrajectory>();
    if (!launch_path.empty()) {
        // --trajectory on the command line records the whole sitting from
        // its start, as "/trajectory <path>" would from where it is typed.
        options.at_start.push_back([recording, launch_path, launch_task](ReplContext& c) {
            const std::string task = launch_task.empty() ? std::string("agent_run") : launch_task;
            if (const std::string error = recording->start(c, launch_path, task, "interactive agent session");
                !error.empty()) {
                c.err << "[vesko] " << error << '\n';
                c.err.flush();
            }
        });
    }
    options.after_prompt.push_back([recording](const RunOutcome& outcome) { recording->after_prompt(outcome); });
    options.command_groups.push_back([recording](vesko::run_modes::ReplCommandTable& table) {
        table.add({"trajectory", vesko::run_modes::ReplMatch::exact_or_arg,
                   [recording](ReplContext& c, const std::string& argument) {
                       return trajectory_command(*recording, c, argument);
                   }});
    });
}

}  // namespace vesko::app

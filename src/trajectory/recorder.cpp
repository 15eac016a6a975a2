/*
 * Keeps one process-wide table of open trajectory records, keyed by id, and writes finished
 * records to the attached sinks. A run calls begin first, then any set_think, record_step,
 * set_answer and set_outcome calls, and finish last. Any call made with an id that is not open
 * does nothing. All shared state sits behind one mutex; the costly parts of record_step and finish
 * run outside it.
 */
#include "trajectory/recorder.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <system_error>

#include "base/text.hpp"
#include "diagnostics/telemetry.hpp"
#include "diagnostics/trace.hpp"
#include "os/files.hpp"

namespace vesko::trajectory {

// The sink's mutex serialises its writers, so records finished on different threads are appended
// one whole line at a time.
void JsonlSink::write(const Record& record) {
    std::lock_guard<std::mutex> lock(mutex_);
    vesko::os::FileHandle file;
    if (vesko::os::open_for_append(path_, 0644, file) != 0) return;
    const std::string line = vesko::text::safe_json_dump(to_json(record)) + "\n";
    vesko::os::write_all(file.fd(), line.data(), line.size());
}

// Opens the path for appending the same way write does, creating the file when it is missing, and
// turns the returned error code into its system message.
std::string JsonlSink::cannot_write(const std::string& path) {
    vesko::os::FileHandle probe;
    if (const int rc = vesko::os::open_for_append(path, 0644, probe); rc != 0) {
        return "cannot write " + path + ": " + std::generic_category().message(rc);
    }
    return {};
}

Recorder& Recorder::instance() {
    static Recorder* recorder = new Recorder();  // lives until exit, for the exit handler
    return *recorder;
}

void Recorder::add_sink(std::shared_ptr<ISink> sink) {
    if (!sink) return;
    std::lock_guard<std::mutex> lock(mutex_);
    sinks_.push_back(std::move(sink));
}

// Compares by pointer and removes every copy of the sink. A finish that has already taken its
// snapshot of the sink list still writes to the removed sink.
void Recorder::remove_sink(const std::shared_ptr<ISink>& sink) {
    std::lock_guard<std::mutex> lock(mutex_);
    sinks_.erase(std::remove(sinks_.begin(), sinks_.end(), sink), sinks_.end());
}

bool Recorder::enabled() {
    std::lock_guard<std::mutex> lock(mutex_);
    return !sinks_.empty();
}

// Builds a random id in the version 4 UUID layout: the third group starts with 4 and the fourth
// group lies in 8000 to bfff. The generator is seeded once from the system device on first use;
// begin calls this with the mutex held.
std::string Recorder::new_id() {
    if (!seeded_) {
        rng_.seed(std::random_device{}());
        seeded_ = true;
    }
    const std::uint64_t a = rng_();
    const std::uint64_t b = rng_();
    char buf[40];
    std::snprintf(buf, sizeof buf, "%08x-%04x-4%03x-%04x-%012llx", static_cast<unsigned>(a >> 32),
                  static_cast<unsigned>((a >> 16) & 0xFFFF), static_cast<unsigned>(a & 0xFFF),
                  static_cast<unsigned>(((b >> 48) & 0x3FFF) | 0x8000),
                  static_cast<unsigned long long>(b & 0xFFFFFFFFFFFFull));
    return buf;
}

// Fills defaults before taking the lock: a placeholder goal, the unknown-target identity when no
// hash is given, the family hash, and the current UTC time to the second. That fixed-width time
// sorts in time order.
std::string Recorder::begin(const Task& task, const Header& header) {
    Record r;
    r.task = task;
    r.header = header;
    if (r.task.goal.empty()) r.task.goal = "unspecified agent objective";
    if (r.task.target.binary_sha256.empty()) {
        r.task.target = derive_target_identity("", r.task.target.module, r.task.target.arch, r.task.target.os);
    }
    if (r.header.family_hash.empty()) r.header.family_hash = sha256_hex(r.task.target.binary_sha256 + "|" + r.task.type);
    if (r.header.timestamp.empty()) {
        const std::time_t t = std::time(nullptr);
        std::tm tm{};
        gmtime_r(&t, &tm);
        char buf[32];
        std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
        r.header.timestamp = buf;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    r.traj_id = new_id();
    const std::string id = r.traj_id;
    // With no sink attached the id is still returned but nothing is kept, so every later call with
    // it is a no-op.
    if (!sinks_.empty()) open_.emplace(id, std::move(r));
    return id;
}

void Recorder::set_think(const std::string& traj_id, std::string text) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (open_.count(traj_id)) pending_think_[traj_id] = std::move(text);
}

void Recorder::record_step(const std::string& traj_id, std::string tool, nlohmann::json args, Observation observation,
                           std::string origin, std::string server) {
    // Repairs invalid UTF-8 in content and args before taking the lock. The repair count is traced
    // at level 3 even when the id turns out not to be open.
    auto repaired = vesko::text::sanitize_utf8(observation.content);
    observation.content = std::move(repaired.text);
    const std::uint64_t n = repaired.replaced + vesko::text::sanitize_json_utf8(args);
    if (n != 0) {
        vesko::trace::Tracer::instance().emit(
            3, "trajectory.utf8",
            "recovered " + std::to_string(n) + " invalid UTF-8 byte sequence(s) from tool observation");
    }
    if (origin.empty()) {
        auto c = classify_tool_origin(tool);
        origin = std::move(c.origin);
        if (server.empty()) server = std::move(c.server);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = open_.find(traj_id);
    if (it == open_.end()) return;
    Step step;
    // Steps are numbered from 0 in arrival order. A pending thought from set_think is attached to
    // this step and then cleared, and a newer set_think call replaces an unconsumed one.
    step.i = static_cast<std::int32_t>(it->second.steps.size());
    if (const auto t = pending_think_.find(traj_id); t != pending_think_.end()) {
        step.think = std::move(t->second);
        pending_think_.erase(t);
    }
    step.action.tool = std::move(tool);
    step.action.args = std::move(args);
    step.observation = std::move(observation);
    step.origin = std::move(origin);
    step.server = std::move(server);
    it->second.steps.push_back(std::move(step));
}

void Recorder::set_answer(const std::string& traj_id, Answer answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (const auto it = open_.find(traj_id); it != open_.end()) it->second.answer = std::move(answer);
}

void Recorder::set_outcome(const std::string& traj_id, Outcome outcome) {
    // Marking the outcome as set keeps finish from quarantining the record with missing_outcome,
    // and makes to_json write the outcome block.
    outcome.is_set = true;
    std::lock_guard<std::mutex> lock(mutex_);
    if (const auto it = open_.find(traj_id); it != open_.end()) it->second.outcome = std::move(outcome);
}

// Takes the record, the sink list and the masking flags under the lock, then does all further work
// without it, so slow sinks do not stall other runs. Returns "" for an id that is not open.
std::string Recorder::finish(const std::string& traj_id) {
    Record r;
    std::vector<std::shared_ptr<ISink>> sinks;
    bool mask_addresses = true, mask_auto_names = true, redact = true;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = open_.find(traj_id);
        if (it == open_.end()) return {};
        r = std::move(it->second);
        open_.erase(it);
        pending_think_.erase(traj_id);
        sinks = sinks_;
        mask_addresses = mask_addresses_;
        mask_auto_names = mask_auto_names_;
        redact = redact_;
    }
    auto& metrics = r.outcome.metrics;
    if (!metrics.is_object()) metrics = nlohmann::json::object();
    std::int64_t tokens = 0;
    std::uint64_t tool_calls = 0;
    for (const auto& s : r.steps) {
        tokens += s.tokens;
        if (!s.action.tool.empty()) ++tool_calls;
    }
    // Metrics supplied by the caller win; counts are filled only for missing keys, and tokens only
    // when the steps carry any.
    if (!metrics.contains("steps")) metrics["steps"] = static_cast<std::uint64_t>(r.steps.size());
    if (!metrics.contains("tool_calls")) metrics["tool_calls"] = tool_calls;
    if (tokens > 0 && !metrics.contains("tokens")) metrics["tokens"] = tokens;
    for (const auto& s : r.steps) {
        r.cost.input_tokens += s.cost.input_tokens;
        r.cost.output_tokens += s.cost.output_tokens;
        r.cost.latency_ms += s.cost.latency_ms;
        r.cost.usd += s.cost.usd;
    }
    // Each non-zero field of the outcome cost replaces the summed step value. Example: steps
    // summing to 300 input and 40 output tokens, with an outcome cost of 0 input and 90 output,
    // give 300 and 90.
    if (r.outcome.is_set) {
        const Cost& c = r.outcome.cost;
        if (c.input_tokens != 0) r.cost.input_tokens = c.input_tokens;
        if (c.output_tokens != 0) r.cost.output_tokens = c.output_tokens;
        if (c.latency_ms != 0) r.cost.latency_ms = c.latency_ms;
        if (c.usd != 0.0) r.cost.usd = c.usd;
    }
    for (auto& s : r.steps) {
        // The hash covers the content before scrubbing, and it is set before validate runs, which
        // would otherwise flag the step.
        if (!s.observation.content_ref.empty() && s.observation.sha256.empty()) {
            s.observation.sha256 = sha256_hex(s.observation.content);
        }
    }
    if (!r.outcome.is_set) {
        r.quarantine = true;
        r.quarantine_reasons.emplace_back("missing_outcome");
    }
    std::vector<std::string> errors;
    if (!validate(r, &errors)) {
        r.quarantine = true;
        for (const auto& e : errors) r.quarantine_reasons.push_back("schema:" + e);
    }
    // Sinks and telemetry receive only the scrubbed copy. traj_id is not scrubbed, so the returned
    // id matches the one begin returned.
    const Record scrubbed = scrub_record(r, mask_addresses, mask_auto_names, redact);
    for (const auto& sink : sinks) {
        if (sink) sink->write(scrubbed);
    }
    vesko::telemetry::Hub::instance().publish(vesko::telemetry::make_trajectory_event(
        scrubbed.traj_id, {{"steps", static_cast<std::uint64_t>(scrubbed.steps.size())},
                           {"success", scrubbed.outcome.success},
                           {"reward", scrubbed.outcome.reward},
                           {"quarantine", scrubbed.quarantine}}));
    return scrubbed.traj_id;
}

}  // namespace vesko::trajectory

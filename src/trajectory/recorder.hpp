// The process-wide trajectory recorder and its sinks. Recording is off until
// a sink is attached; a finished record is validated, quarantined when
// incomplete, scrubbed and then handed to every sink.
#pragma once

#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "trajectory/record.hpp"

namespace vesko::trajectory {

class ISink {
public:
    virtual ~ISink() = default;
    virtual void write(const Record& record) = 0;
    virtual void flush() {}
};

// Appends one compact JSON line per record; the file is opened and closed
// for every record. A file that cannot be opened loses that record silently.
// (The key-value store sink attaches through the same ISink seam once the
// key-value store exists.)
class JsonlSink : public ISink {
public:
    explicit JsonlSink(std::string path) : path_(std::move(path)) {}
    ~JsonlSink() override = default;
    void write(const Record& record) override;

    // "" when `path` can be opened for appending (it is created when
    // missing), else "cannot write <path>: <reason>". Callers check a path
    // before a run, so a record is not lost silently at its end.
    static std::string cannot_write(const std::string& path);

private:
    std::string path_;
    std::mutex mutex_;
};

class Recorder {
public:
    static Recorder& instance();

    void add_sink(std::shared_ptr<ISink> sink);
    // Detaches a sink: records finished later no longer reach it.
    void remove_sink(const std::shared_ptr<ISink>& sink);
    bool enabled();
    std::string begin(const Task& task, const Header& header);
    void set_think(const std::string& traj_id, std::string text);
    void record_step(const std::string& traj_id, std::string tool, nlohmann::json args, Observation observation,
                     std::string origin, std::string server);
    void set_answer(const std::string& traj_id, Answer answer);
    void set_outcome(const std::string& traj_id, Outcome outcome);
    std::string finish(const std::string& traj_id);

private:
    Recorder() = default;
    std::string new_id();

    std::mutex mutex_;
    std::vector<std::shared_ptr<ISink>> sinks_;
    std::unordered_map<std::string, Record> open_;
    std::unordered_map<std::string, std::string> pending_think_;
    bool mask_addresses_ = true;
    bool mask_auto_names_ = true;
    bool redact_ = true;
    std::mt19937_64 rng_;
    bool seeded_ = false;
};

}  // namespace vesko::trajectory

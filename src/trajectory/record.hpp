// The trajectory of one agent run (schema "2.0"): the task and its target,
// who produced it, every tool step with its action and observation, the
// final answer, the verified outcome and the cost. Also the checks a record
// must pass and the scrubbing applied before a record leaves the process.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

namespace vesko::trajectory {

struct Identity {
    std::string binary_sha256;
    std::string hash_strategy = "unknown";
    std::string truth_quality = "unknown";
    std::string arch;
    std::string os;
    std::string image_base;
    std::string module;
    bool has_ground_truth = false;
};

struct Task {
    std::string type;
    std::string goal;
    Identity target;
};

struct Header {
    std::string agent_version;
    std::string model_version;
    std::string session_id;
    std::string timestamp;
    std::string source = "auto";
    std::string family_hash;
    std::string privacy_class = "internal";
    std::vector<std::string> lineage;
    std::string tool_schema_version = "1";
    std::unordered_map<std::string, std::string> tool_versions;
};

struct Cost {
    std::int64_t input_tokens = 0;
    std::int64_t output_tokens = 0;
    std::int64_t latency_ms = 0;
    double usd = 0.0;
};

struct Observation {
    bool ok = true;
    bool truncated = false;
    std::int64_t latency_ms = 0;
    std::uint64_t bytes = 0;
    std::string content;
    std::string content_ref;
    std::string sha256;
};

struct Action {
    std::string tool;
    nlohmann::json args = nlohmann::json::object();
};

struct Step {
    std::int32_t i = 0;
    std::string think;
    std::string rationale_summary;
    std::vector<std::string> hypotheses;
    std::vector<std::string> missing_evidence;
    std::vector<std::string> evidence_ids;
    Action action;
    Observation observation;
    std::int32_t retries = 0;
    std::int64_t tokens = 0;
    std::string origin;
    std::string server;
    Cost cost;
    nlohmann::json extra;
};

struct Answer {
    std::string text;
    nlohmann::json structured;
    std::vector<std::string> evidence_ids;
};

struct Outcome {
    bool success = false;
    std::string verifier = "label";
    std::string verifier_version = "1";
    std::string verifier_run_id;
    std::string task_binding_sha256;
    std::string verifier_report_sha256;
    std::string label_grade = "quarantine";
    double reward = 0.0;
    nlohmann::json evidence;
    nlohmann::json ground_truth;
    nlohmann::json metrics;
    Cost cost;
    bool is_set = false;
};

struct Record {
    std::string schema_version = "2.0";
    std::string traj_id;
    Task task;
    Header header;
    std::vector<Step> steps;
    Answer answer;
    Outcome outcome;
    std::vector<std::string> tags;
    Cost cost;
    bool quarantine = false;
    std::vector<std::string> quarantine_reasons;
};

struct ToolOrigin {
    std::string origin;
    std::string server;
};

std::string sha256_hex(std::string_view text);
Identity derive_target_identity(const std::string& description, const std::string& module, const std::string& arch,
                                const std::string& os);
ToolOrigin classify_tool_origin(const std::string& name);
std::vector<std::string> downstream_servers();

nlohmann::json to_json(const Cost& cost);
nlohmann::json to_json(const Identity& identity);
nlohmann::json to_json(const Observation& observation);
nlohmann::json to_json(const Step& step);
nlohmann::json to_json(const Record& record);
bool validate(const Record& record, std::vector<std::string>* errors);

// Scrubbing: the secrets of the system's table (base/secret_scan.hpp) are
// replaced whole, a name, scheme or PEM armour with them, by "«REDACTED»",
// and the running sessions' registered secrets by "[REDACTED]"; hexadecimal
// addresses and disassembler auto-names by labels stable within one record.
class Scrubber {
public:
    Scrubber(bool mask_addresses, bool mask_auto_names, bool redact)
        : mask_addresses_(mask_addresses), mask_auto_names_(mask_auto_names), redact_(redact) {}
    std::string scrub_text(const std::string& text);
    void scrub_json(nlohmann::json& value);
    static std::string label_for(std::unordered_map<std::string, unsigned>& map, const std::string& token,
                                 const char* prefix);

private:
    bool mask_addresses_;
    bool mask_auto_names_;
    bool redact_;
    std::unordered_map<std::string, unsigned> addresses_;
    std::unordered_map<std::string, unsigned> names_;
};

Record scrub_record(const Record& record, bool mask_addresses, bool mask_auto_names, bool redact);
std::string redact_secrets(const std::string& text);

}  // namespace vesko::trajectory

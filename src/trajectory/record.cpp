/*
 * Builds, classifies, serialises and checks trajectory records. derive_target_identity and
 * classify_tool_origin fill fields while a run is being recorded. The to_json overloads nest from
 * Cost and Identity up through Observation and Step to the whole Record. validate lists every rule
 * a finished record breaks. Tool origin depends on the VESKO_TRAJECTORY_DOWNSTREAM environment
 * variable, which is read anew on each check.
 */
#include "trajectory/record.hpp"

#include <cstdlib>

#include "base/crypto.hpp"
#include "base/text.hpp"

namespace vesko::trajectory {

std::string sha256_hex(std::string_view text) { return vesko::crypto::to_hex(vesko::crypto::sha256(text)); }

// Hashes the description into binary_sha256. With an empty description every target shares the
// hash of one fixed sentinel string and is marked unknown, so a record still carries a non-empty
// hash and passes validate. image_base and has_ground_truth keep their defaults.
Identity derive_target_identity(const std::string& description, const std::string& module, const std::string& arch,
                                const std::string& os) {
    Identity id;
    if (!description.empty()) {
        id.binary_sha256 = sha256_hex(description);
        id.hash_strategy = "derived_identity_sha256";
        id.truth_quality = "derived";
    } else {
        id.binary_sha256 = sha256_hex("vesko:unknown-target");
        id.hash_strategy = "unknown_sentinel_sha256";
        id.truth_quality = "unknown";
    }
    id.module = module.empty() ? "unknown" : module;
    id.arch = arch.empty() ? "unknown" : arch;
    id.os = os.empty() ? "unknown" : os;
    return id;
}

// Splits the variable on commas, trims blanks around each piece, drops empty pieces and lowercases
// the rest. An unset variable gives an empty list. Example: " Alpha , ,beta" gives ["alpha",
// "beta"].
std::vector<std::string> downstream_servers() {
    std::vector<std::string> out;
    const char* v = std::getenv("VESKO_TRAJECTORY_DOWNSTREAM");
    if (!v) return out;
    const std::string all(v);
    std::size_t start = 0;
    while (start <= all.size()) {
        const auto comma = all.find(',', start);
        std::string piece = all.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        const auto b = piece.find_first_not_of(" \t\r\n");
        const auto e = piece.find_last_not_of(" \t\r\n");
        piece = b == std::string::npos ? std::string() : piece.substr(b, e - b + 1);
        if (!piece.empty()) out.push_back(vesko::text::ascii_lower(piece));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out;
}

// Checks in this order: the two shell tools, a dotted name whose prefix is a listed downstream
// server, an "mcp__" name, and finally "self". Server names are compared case-insensitively
// against the list.
ToolOrigin classify_tool_origin(const std::string& name) {
    if (name == "bash" || name == "PowerShell") return {"shell", ""};
    const auto listed = [](const std::string& server) {
        const std::string lower = vesko::text::ascii_lower(server);
        for (const auto& s : downstream_servers()) {
            if (s == lower) return true;
        }
        return false;
    };
    // A dotted name whose prefix is not listed is not classified here and falls through to the
    // later rules. Example: with "alpha" listed, "Alpha.open" gives downstream with server
    // "Alpha", in its original case.
    if (const auto dot = name.find('.'); dot != std::string::npos) {
        const std::string prefix = name.substr(0, dot);
        if (listed(prefix)) return {"downstream", prefix};
    }
    // The server is the text after "mcp__" up to the next "__". For example, "mcp__beta__list"
    // gives server "beta", with origin downstream when beta is listed and mcp otherwise.
    if (name.size() > 4 && name.rfind("mcp__", 0) == 0) {
        std::string server = name.substr(5);
        if (const auto sep = server.find("__"); sep != std::string::npos) server.resize(sep);
        return {listed(server) ? "downstream" : "mcp", server};
    }
    return {"self", ""};
}

nlohmann::json to_json(const Cost& c) {
    return {{"input_tokens", c.input_tokens}, {"output_tokens", c.output_tokens}, {"latency_ms", c.latency_ms},
            {"usd", c.usd}};
}

nlohmann::json to_json(const Identity& t) {
    return {{"binary_sha256", t.binary_sha256}, {"hash_strategy", t.hash_strategy},
            {"truth_quality", t.truth_quality}, {"arch", t.arch},
            {"os", t.os},                       {"image_base", t.image_base},
            {"module", t.module},               {"has_ground_truth", t.has_ground_truth}};
}

// ok, truncated, latency_ms and content are always written. bytes, content_ref and sha256 are
// written only when non-zero or non-empty, so readers must treat them as optional.
nlohmann::json to_json(const Observation& o) {
    nlohmann::json j = {{"ok", o.ok}, {"truncated", o.truncated}, {"latency_ms", o.latency_ms}, {"content", o.content}};
    if (o.bytes != 0) j["bytes"] = o.bytes;
    if (!o.content_ref.empty()) j["content_ref"] = o.content_ref;
    if (!o.sha256.empty()) j["sha256"] = o.sha256;
    return j;
}

// i, action, observation and cost are always present. The other fields appear only when set, and
// extra appears only when it is not JSON null.
nlohmann::json to_json(const Step& s) {
    nlohmann::json j = nlohmann::json::object();
    j["i"] = s.i;
    if (!s.think.empty()) j["think"] = s.think;
    if (!s.rationale_summary.empty()) j["rationale_summary"] = s.rationale_summary;
    if (!s.hypotheses.empty()) j["hypotheses"] = s.hypotheses;
    if (!s.missing_evidence.empty()) j["missing_evidence"] = s.missing_evidence;
    if (!s.evidence_ids.empty()) j["evidence_ids"] = s.evidence_ids;
    j["action"] = {{"tool", s.action.tool}, {"args", s.action.args}};
    j["observation"] = to_json(s.observation);
    if (s.retries != 0) j["retries"] = s.retries;
    if (s.tokens != 0) j["tokens"] = s.tokens;
    if (!s.origin.empty()) j["origin"] = s.origin;
    if (!s.server.empty()) j["server"] = s.server;
    j["cost"] = to_json(s.cost);
    if (!s.extra.is_null()) j["extra"] = s.extra;
    return j;
}

nlohmann::json to_json(const Record& r) {
    nlohmann::json j = nlohmann::json::object();
    j["schema_version"] = r.schema_version;
    j["traj_id"] = r.traj_id;
    j["task"] = {{"type", r.task.type}, {"goal", r.task.goal}, {"target", to_json(r.task.target)}};
    const Header& h = r.header;
    nlohmann::json versions = nlohmann::json::object();
    // tool_versions is copied into a JSON object, whose keys come out sorted, so the output does
    // not follow the unordered map's order.
    for (const auto& [k, v] : h.tool_versions) versions[k] = v;
    // family_hash falls back to the same hash of binary_sha256, "|" and task type that
    // Recorder::begin stores, so a record built elsewhere still gets one when serialised.
    j["meta"] = {{"agent_version", h.agent_version},
                 {"model_version", h.model_version},
                 {"session_id", h.session_id},
                 {"timestamp", h.timestamp},
                 {"source", h.source},
                 {"family_hash", h.family_hash.empty()
                                     ? sha256_hex(r.task.target.binary_sha256 + "|" + r.task.type)
                                     : h.family_hash},
                 {"privacy_class", h.privacy_class},
                 {"lineage", h.lineage},
                 {"tool_schema_version", h.tool_schema_version},
                 {"tool_versions", std::move(versions)}};
    auto steps = nlohmann::json::array();
    for (const auto& s : r.steps) steps.push_back(to_json(s));
    j["steps"] = std::move(steps);
    j["final"] = {{"answer", r.answer.text}, {"structured", r.answer.structured},
                  {"evidence_ids", r.answer.evidence_ids}};
    // The outcome block appears only after an outcome was set; the rest of the record is always
    // written in full.
    if (r.outcome.is_set) {
        const Outcome& o = r.outcome;
        j["outcome"] = {{"success", o.success},
                        {"verifier", o.verifier},
                        {"verifier_version", o.verifier_version},
                        {"verifier_run_id", o.verifier_run_id},
                        {"task_binding_sha256", o.task_binding_sha256},
                        {"verifier_report_sha256", o.verifier_report_sha256},
                        {"label_grade", o.label_grade},
                        {"reward", o.reward},
                        {"evidence", o.evidence},
                        {"ground_truth", o.ground_truth},
                        {"metrics", o.metrics},
                        {"cost", to_json(o.cost)}};
    }
    j["tags"] = r.tags;
    j["cost"] = to_json(r.cost);
    j["quarantine"] = r.quarantine;
    j["quarantine_reasons"] = r.quarantine_reasons;
    return j;
}

// Checks every rule instead of stopping at the first failure. errors may be null when only the
// verdict is wanted; otherwise each failure appends one message, in the order of the checks.
bool validate(const Record& r, std::vector<std::string>* errors) {
    bool ok = true;
    const auto fail = [&](const char* text) {
        ok = false;
        if (errors) errors->emplace_back(text);
    };
    if (r.schema_version != "2.0") fail("schema_version must be 2.0");
    if (r.traj_id.empty()) fail("traj_id is required");
    if (r.task.type.empty()) fail("task.type is required");
    if (r.task.goal.empty()) fail("task.goal is required");
    if (r.task.target.binary_sha256.empty()) fail("task.target.binary_sha256 is required");
    if (r.task.target.hash_strategy.empty()) fail("task.target.hash_strategy is required");
    if (r.task.target.truth_quality.empty()) fail("task.target.truth_quality is required");
    if (r.header.family_hash.empty()) fail("meta.family_hash is required");
    if (r.header.privacy_class.empty()) fail("meta.privacy_class is required");
    if (r.header.tool_schema_version.empty()) fail("meta.tool_schema_version is required");
    for (const auto& s : r.steps) {
        if (s.action.tool.empty()) fail("step.action.tool is required");
        // An observation stored by reference must carry the hash of its content; Recorder::finish
        // fills that hash in before it validates.
        if (!s.observation.content_ref.empty() && s.observation.sha256.empty()) {
            fail("observation.content_ref requires sha256");
        }
    }
    if (r.outcome.is_set) {
        if (r.outcome.verifier.empty()) fail("outcome.verifier is required");
        if (r.outcome.verifier_version.empty()) fail("outcome.verifier_version is required");
        const auto& g = r.outcome.label_grade;
        // Only these three grades are accepted, compared exactly, so "Gold" fails.
        if (g != "gold" && g != "silver" && g != "quarantine") {
            fail("outcome.label_grade must be gold, silver, or quarantine");
        }
    }
    return ok;
}

}  // namespace vesko::trajectory

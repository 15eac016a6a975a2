/*
 * Turns a DAG spec's JSON into DagNodeSpec values and fingerprints a parsed node. parse_dag_spec
 * checks the top-level object, reads max_concurrency and hands each entry of "nodes" to
 * parse_node. parse_node refuses unknown keys first, then fields of the wrong type, then values
 * out of range, and stops at the first problem. Integers pass through integer_of, so the bound
 * checks compare real values. definition_digest rebuilds a fixed JSON object from a parsed node
 * and hashes its text with XXH3.
 */
#include "dag/dag_file.hpp"

#include <cstdio>
#include <limits>

#include <xxhash.h>

#include "base/text.hpp"

namespace vesko::dag {

namespace {

using nlohmann::json;

// An integer value widened to 64 bits; unsigned values past the signed range
// saturate, so range checks never see a wrapped number.
std::int64_t integer_of(const json& value) {
    // The JSON library keeps large positive literals as unsigned. For example,
    // 18446744073709551615 becomes INT64_MAX here, so it fails the upper bound instead of wrapping
    // to -1.
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? std::numeric_limits<std::int64_t>::max()
                   : static_cast<std::int64_t>(u);
    }
    // Every caller checks is_number_integer before this point, so no float or non-number reaches
    // this conversion.
    return value.get<std::int64_t>();
}

std::int64_t integer_member(const json& object, const char* key, std::int64_t fallback) {
    auto it = object.find(key);
    return it == object.end() ? fallback : integer_of(*it);
}

std::string string_member_or(const json& object, const char* key, std::string fallback) {
    auto it = object.find(key);
    // get<std::string> throws on a non-string, but parse_node type-checks every string field it
    // reads before calling this.
    return it == object.end() ? fallback : it->get<std::string>();
}

// Reads an optional array of strings; false with `error` set when malformed.
bool read_string_list(const json& object, const char* key, std::vector<std::string>& out, std::string& error) {
    auto it = object.find(key);
    // An absent key succeeds and leaves out untouched. Entries are appended, so out should start
    // empty.
    if (it == object.end()) return true;
    if (!it->is_array()) {
        error = std::string(key) + " must be an array";
        return false;
    }
    for (const json& entry : *it) {
        if (!entry.is_string()) {
            error = std::string(key) + " entries must be strings";
            return false;
        }
        out.push_back(entry.get<std::string>());
    }
    return true;
}

// Every key a node may carry. "label", "description", "expected_output" and
// "verification" are the planner's notes for people and are not read here.
bool is_node_key(const std::string& key) {
    // A linear search over 26 names, run once for each key of each node.
    static const char* const kKeys[] = {
        "id",           "kind",         "prompt",         "tool",          "args",           "engine",
        "thread",       "model_tier",   "sandbox_profile", "milestone",    "max_attempts",   "retry_backoff_ms",
        "token_budget", "time_budget_ms", "priority",     "estimated_ms",  "required_labels", "depends_on",
        "task_envelope", "capabilities", "acceptance",    "budget",        "label",          "description",
        "expected_output", "verification"};
    for (const char* known : kKeys) {
        if (key == known) return true;
    }
    return false;
}

bool parse_node(const json& node, DagNodeSpec& spec, std::string& error) {
    if (!node.is_object()) {
        error = "dag nodes must be objects";
        return false;
    }
    // A misspelt key ("input" for "args") would otherwise run the node
    // without what the author meant it to have.
    for (auto it = node.begin(); it != node.end(); ++it) {
        // The message names the node only when its id is already a string, for example "node
        // 'build' has an unknown key 'input'". Otherwise it says "a dag node".
        if (!is_node_key(it.key())) {
            const auto id = node.find("id");
            const std::string where =
                id != node.end() && id->is_string() ? "node '" + id->get<std::string>() + "'" : std::string("a dag node");
            error = where + " has an unknown key '" + it.key() + "'";
            return false;
        }
    }
    // All type checks run before any value is read, so the string_member_or and integer_member
    // calls below cannot throw.
    for (const char* key : {"id", "kind", "prompt", "tool", "engine", "thread", "model_tier", "sandbox_profile",
                            "milestone"}) {
        auto it = node.find(key);
        if (it != node.end() && !it->is_string()) {
            error = std::string("node field '") + key + "' must be a string";
            return false;
        }
    }
    for (const char* key :
         {"max_attempts", "retry_backoff_ms", "token_budget", "time_budget_ms", "priority", "estimated_ms"}) {
        auto it = node.find(key);
        if (it != node.end() && !it->is_number_integer()) {
            error = std::string("node field '") + key + "' must be an integer";
            return false;
        }
    }
    // A missing id reads as empty and is refused the same way as "id": "".
    spec.id = string_member_or(node, "id", "");
    if (spec.id.empty()) {
        error = "a dag node has an empty 'id'";
        return false;
    }
    const std::string& id = spec.id;
    spec.kind = string_member_or(node, "kind", "agent");
    if (spec.kind != "agent" && spec.kind != "tool" && spec.kind != "router" && spec.kind != "remote_agent") {
        error = "node '" + id + "' has invalid kind";
        return false;
    }
    spec.prompt = string_member_or(node, "prompt", "");
    spec.tool = string_member_or(node, "tool", "");
    if (auto it = node.find("args"); it != node.end()) {
        // A string is taken as JSON text already encoded. Any other value, such as {"path": "a"},
        // is dumped to text. Without "args", the default "{}" stays.
        spec.args = it->is_string() ? it->get<std::string>() : text::safe_json_dump(*it);
    }
    // Only the exact string "deep" sets 1. "Deep", "graph" or a missing engine all give 0.
    spec.deep = string_member_or(node, "engine", "graph") == "deep" ? 1 : 0;

    const std::int64_t attempts = integer_member(node, "max_attempts", 1);
    // Every bound is checked before the narrowing casts below, so the int32 casts never truncate.
    if (attempts < 1 || attempts > 16) {
        error = "node '" + id + "' max_attempts must be between 1 and 16";
        return false;
    }
    const std::int64_t backoff = integer_member(node, "retry_backoff_ms", 0);
    if (backoff < 0 || backoff > 3600000) {
        error = "node '" + id + "' retry_backoff_ms out of range";
        return false;
    }
    const std::int64_t priority = integer_member(node, "priority", 0);
    if (priority < -1000 || priority > 1000) {
        error = "node '" + id + "' priority out of range";
        return false;
    }
    const std::int64_t estimated = integer_member(node, "estimated_ms", 0);
    if (estimated < 0 || estimated > 86400000) {
        error = "node '" + id + "' estimated_ms out of range";
        return false;
    }
    spec.max_attempts = static_cast<std::int32_t>(attempts);
    spec.retry_backoff_ms = backoff;
    spec.priority = static_cast<std::int32_t>(priority);
    spec.estimated_ms = estimated;

    spec.thread = string_member_or(node, "thread", "");
    spec.model_tier = string_member_or(node, "model_tier", "");
    spec.token_budget = integer_member(node, "token_budget", 0);
    spec.time_budget_ms = integer_member(node, "time_budget_ms", 0);
    // Only negative budgets are refused. Zero, the default, is accepted, and there is no upper
    // bound.
    if (spec.token_budget < 0 || spec.time_budget_ms < 0) {
        error = "node '" + id + "' has negative budget";
        return false;
    }
    spec.sandbox_profile = string_member_or(node, "sandbox_profile", "");
    spec.milestone = string_member_or(node, "milestone", "");
    if (!read_string_list(node, "required_labels", spec.required_labels, error)) return false;
    // Dependency names are copied as written. Whether they exist or repeat is not checked here.
    if (!read_string_list(node, "depends_on", spec.depends_on, error)) return false;

    // Any one of the four keys creates an envelope. The node-level capabilities, acceptance and
    // budget overwrite the same keys inside task_envelope.
    const bool has_envelope = node.contains("task_envelope") || node.contains("capabilities") ||
                              node.contains("acceptance") || node.contains("budget");
    if (has_envelope) {
        json envelope = json::object();
        if (auto it = node.find("task_envelope"); it != node.end()) {
            if (!it->is_object()) {
                error = "node '" + id + "' task_envelope must be object";
                return false;
            }
            envelope = *it;
        }
        // id and goal are filled only when the envelope lacks them. goal falls back from prompt to
        // tool to the node id, so a tool node with tool "grep" and no prompt gets goal "grep".
        if (!envelope.contains("id")) envelope["id"] = id;
        if (!envelope.contains("goal")) {
            envelope["goal"] = !spec.prompt.empty() ? spec.prompt : !spec.tool.empty() ? spec.tool : id;
        }
        for (const char* key : {"capabilities", "acceptance", "budget"}) {
            if (auto it = node.find(key); it != node.end()) envelope[key] = *it;
        }
        std::string envelope_error;
        // An empty result means the envelope was refused. Its message is passed on, prefixed with
        // the node id.
        spec.task_envelope = contract::parse_task_envelope(envelope, &envelope_error);
        if (!spec.task_envelope) {
            error = "node '" + id + "': " + envelope_error;
            return false;
        }
    }
    return true;
}

}  // namespace

std::vector<DagNodeSpec> parse_dag_spec(const json& spec, std::int32_t* max_concurrency, std::string* error) {
    // An empty "nodes" array also returns an empty list, but with error cleared. Only error tells
    // that case apart from a failure.
    auto fail = [&](std::string message) {
        if (error) *error = std::move(message);
        return std::vector<DagNodeSpec>{};
    };
    if (!spec.is_object()) return fail("dag spec must be a JSON object");
    std::int64_t concurrency = 4;
    if (auto it = spec.find("max_concurrency"); it != spec.end()) {
        if (!it->is_number_integer()) return fail("max_concurrency must be an integer");
        // A huge unsigned value saturates in integer_of and is then refused by the bound check
        // below.
        concurrency = integer_of(*it);
    }
    if (concurrency < 1 || concurrency > 256) return fail("max_concurrency must be between 1 and 256");
    if (max_concurrency) *max_concurrency = static_cast<std::int32_t>(concurrency);

    auto nodes = spec.find("nodes");
    if (nodes == spec.end() || !nodes->is_array()) return fail("dag spec missing 'nodes' array");
    // The node count is checked before any node is parsed.
    if (nodes->size() > kMaxSpecNodes) return fail("dag spec exceeds 1024 node cap");

    std::vector<DagNodeSpec> out;
    out.reserve(nodes->size());
    for (const json& node : *nodes) {
        DagNodeSpec parsed;
        std::string message;
        // The first broken node ends the parse, and the nodes parsed before it are discarded.
        if (!parse_node(node, parsed, message)) return fail(std::move(message));
        out.push_back(std::move(parsed));
    }
    if (error) error->clear();
    return out;
}

std::string definition_digest(const DagNodeSpec& node) {
    // The digest uses deep rather than the engine text, so "graph" and a missing engine digest the
    // same. The keys are listed in sorted order.
    json definition = {
        {"args", node.args},
        {"deep", node.deep},
        {"depends_on", node.depends_on},
        {"estimated_ms", node.estimated_ms},
        {"id", node.id},
        {"kind", node.kind},
        {"max_attempts", node.max_attempts},
        {"milestone", node.milestone},
        {"model_tier", node.model_tier},
        {"priority", node.priority},
        {"prompt", node.prompt},
        {"required_labels", node.required_labels},
        {"retry_backoff_ms", node.retry_backoff_ms},
        {"sandbox_profile", node.sandbox_profile},
        {"thread", node.thread},
        {"time_budget_ms", node.time_budget_ms},
        {"token_budget", node.token_budget},
        {"tool", node.tool},
    };
    // The envelope is included only when present, and only in its parsed form, so two envelopes
    // that parse to the same value digest alike.
    if (node.task_envelope) definition["task_envelope"] = contract::envelope_to_json(*node.task_envelope);
    const std::string canonical = text::safe_json_dump(definition);
    // The buffer holds 16 hex digits plus the terminator. %016llx zero-pads, so a hash of 0xab
    // gives "00000000000000ab".
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx",
                  static_cast<unsigned long long>(XXH3_64bits(canonical.data(), canonical.size())));
    return hex;
}

}  // namespace vesko::dag

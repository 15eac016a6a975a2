/*
 * Converts the cluster's task, node, fleet and batch records to and from JSON through small
 * lenient readers that keep a field's default on a missing or wrongly typed value. It also checks
 * a fleet for usability and sums its capacity. It expands "${NAME}" references through a resolver
 * and merges a credentials file's env sections into the fleet's nodes. load_fleet_file chains the
 * pieces: size check, read, parse, convert, validate, with every failure turned into an error
 * string instead of an exception.
 */
#include "cluster/records.hpp"

#include <chrono>
#include <limits>
#include <set>

#include "os/environment.hpp"
#include "platform/fs.hpp"

namespace vesko::cluster {

namespace {

void read_string(const Json& obj, const char* key, std::string& out) {
    auto it = obj.find(key);
    // An absent or non-string value leaves out untouched.
    if (it != obj.end() && it->is_string()) out = it->get<std::string>();
}

// Integers only (signed or unsigned JSON numbers, never floats), kept in
// 32 bits by saturation so a huge value never wraps.
bool read_int(const Json& obj, const char* key, std::int32_t& out) {
    auto it = obj.find(key);
    if (it == obj.end()) return false;
    // Unsigned is tested first, so a value above INT64_MAX is never forced into int64. Example:
    // 5000000000 becomes INT32_MAX.
    if (it->is_number_unsigned()) {
        auto v = it->get<std::uint64_t>();
        out = v > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())
                  ? std::numeric_limits<std::int32_t>::max()
                  : static_cast<std::int32_t>(v);
        return true;
    }
    if (it->is_number_integer()) {
        auto v = it->get<std::int64_t>();
        // Example: -5000000000 becomes INT32_MIN.
        if (v > std::numeric_limits<std::int32_t>::max()) v = std::numeric_limits<std::int32_t>::max();
        if (v < std::numeric_limits<std::int32_t>::min()) v = std::numeric_limits<std::int32_t>::min();
        out = static_cast<std::int32_t>(v);
        return true;
    }
    // Floats, strings, booleans and null leave out unchanged and report false.
    return false;
}

void read_at_least_one(const Json& obj, const char* key, std::int32_t& out) {
    // The floor applies only when a value was read, so an absent key keeps the default. Example:
    // cost 0 or -3 becomes 1.
    if (read_int(obj, key, out) && out < 1) out = 1;
}

// A non-string element throws nlohmann's type error on purpose.
void read_labels(const Json& obj, const char* key, std::vector<std::string>& out) {
    auto it = obj.find(key);
    // An absent or non-array key keeps the existing list; an array replaces it wholesale.
    if (it == obj.end() || !it->is_array()) return;
    out.clear();
    for (const auto& label : *it) out.push_back(label.get<std::string>());
}

}  // namespace

std::int64_t monotonic_ms() noexcept {
    // Steady clock: unaffected by wall-clock changes and with an arbitrary epoch, so only
    // differences between readings mean anything.
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

TaskSpec task_from_json(const Json& value) {
    TaskSpec task;
    // A non-object yields the all-default task.
    if (!value.is_object()) return task;
    read_string(value, "id", task.id);
    read_string(value, "kind", task.kind);
    // The payload is taken whatever its JSON type, including null.
    if (auto it = value.find("payload"); it != value.end()) task.payload = *it;
    read_labels(value, "required_labels", task.required_labels);
    read_at_least_one(value, "cost", task.cost);
    read_at_least_one(value, "max_attempts", task.max_attempts);
    // Not floored, so 0 keeps its meaning of the transport's default timeout.
    read_int(value, "timeout_ms", task.timeout_ms);
    return task;
}

Json task_to_json(const TaskSpec& task) {
    Json out = Json::object();
    out["id"] = task.id;
    out["kind"] = task.kind;
    out["payload"] = task.payload;
    out["required_labels"] = task.required_labels;
    out["cost"] = task.cost;
    out["max_attempts"] = task.max_attempts;
    out["timeout_ms"] = task.timeout_ms;
    return out;
}

Json TaskResult::to_json() const {
    Json out = Json::object();
    out["task_id"] = task_id;
    out["ok"] = ok;
    out["output"] = output;
    out["error"] = error;
    out["node_id"] = node_id;
    out["attempts"] = attempts;
    out["elapsed_ms"] = elapsed_ms;
    return out;
}

const char* transport_kind_name(TransportKind kind) noexcept {
    switch (kind) {
        case TransportKind::local: return "local";
        case TransportKind::ssh: return "ssh";
        case TransportKind::http: return "http";
    }
    // Reached only for a value outside the three enumerators.
    return "unknown";
}

const char* node_state_name(NodeState state) noexcept {
    switch (state) {
        case NodeState::online: return "online";
        case NodeState::busy: return "busy";
        case NodeState::draining: return "draining";
        case NodeState::offline: return "offline";
        default: return "unknown";
    }
}

NodeSpec node_from_json(const Json& value) {
    NodeSpec node;
    if (!value.is_object()) return node;
    read_string(value, "id", node.id);
    // An unknown transport name keeps the default local transport.
    if (auto it = value.find("transport"); it != value.end() && it->is_string()) {
        const auto& name = it->get_ref<const std::string&>();
        if (name == "local") node.transport = TransportKind::local;
        else if (name == "ssh") node.transport = TransportKind::ssh;
        else if (name == "http") node.transport = TransportKind::http;
    }
    read_string(value, "address", node.address);
    read_string(value, "workdir", node.workdir);
    read_at_least_one(value, "max_parallel", node.max_parallel);
    read_at_least_one(value, "weight", node.weight);
    read_labels(value, "labels", node.labels);
    read_string(value, "sandbox_profile", node.sandbox_profile);
    if (auto it = value.find("env"); it != value.end() && it->is_object()) {
        // A non-string env value throws type_error here. load_fleet_file catches it as a bad fleet
        // file.
        for (const auto& [name, v] : it->items()) node.env[name] = v.get<std::string>();
    }
    return node;
}

Json NodeSpec::to_json() const {
    Json out = Json::object();
    out["id"] = id;
    out["transport"] = transport_kind_name(transport);
    out["address"] = address;
    out["workdir"] = workdir;
    out["max_parallel"] = max_parallel;
    out["weight"] = weight;
    out["labels"] = labels;
    out["sandbox_profile"] = sandbox_profile;
    Json env_json = Json::object();
    // The Json object orders its keys itself, so the output does not depend on the unordered_map's
    // iteration order.
    for (const auto& [name, v] : env) env_json[name] = v;
    out["env"] = std::move(env_json);
    return out;
}

FleetSpec fleet_from_json(const Json& value) {
    FleetSpec fleet;
    if (!value.is_object()) return fleet;
    read_string(value, "name", fleet.name);
    if (auto it = value.find("nodes"); it != value.end() && it->is_array()) {
        // A non-object entry becomes a default node with an empty id, which validate then rejects.
        for (const auto& n : *it) fleet.nodes.push_back(node_from_json(n));
    }
    read_string(value, "default_sandbox_profile", fleet.default_sandbox_profile);
    read_int(value, "max_total_parallel", fleet.max_total_parallel);
    return fleet;
}

Json FleetSpec::to_json() const {
    Json out = Json::object();
    out["name"] = name;
    Json list = Json::array();
    for (const auto& n : nodes) list.push_back(n.to_json());
    out["nodes"] = std::move(list);
    out["default_sandbox_profile"] = default_sandbox_profile;
    out["max_total_parallel"] = max_total_parallel;
    return out;
}

std::string FleetSpec::validate() const {
    if (nodes.empty()) return "fleet has no nodes";
    // The views point into the node ids and stay valid because nodes is not modified during the
    // scan. Duplicate checking is quadratic in the node count.
    std::vector<std::string_view> earlier;
    for (const auto& n : nodes) {
        if (n.id.empty()) return "a node has an empty id";
        for (auto seen : earlier) {
            if (seen == n.id) return "duplicate node id: " + n.id;
        }
        earlier.push_back(n.id);
        if (n.max_parallel < 1) return "node " + n.id + ": max_parallel < 1";
        if (n.weight < 1) return "node " + n.id + ": weight < 1";
        if (n.transport != TransportKind::local && n.address.empty())
            return "node " + n.id + ": non-local transport needs an address";
        // An address beginning with "-" would be read as an option by the
        // programs that reach the node (ssh -oProxyCommand=... runs a local
        // command), so it is refused outright.
        if (n.transport != TransportKind::local && n.address[0] == '-')
            return "node " + n.id + ": address must not begin with '-'";
    }
    return {};
}

std::int32_t FleetSpec::total_capacity() const {
    constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
    // Example: nodes of 4x1 and 8x2 sum to 20. With max_total_parallel 10 the result is 10; with 0
    // or 30 it is 20.
    std::int64_t sum = 0;
    for (const auto& n : nodes) {
        // A non-positive field counts as 0, so a bad node adds nothing instead of subtracting. The
        // product of two int32 values fits in int64.
        std::int64_t one = static_cast<std::int64_t>(n.max_parallel > 0 ? n.max_parallel : 0) *
                           (n.weight > 0 ? n.weight : 0);
        // sum stays at or below INT32_MAX, so adding one product cannot overflow int64.
        sum = std::min(kMax, sum + one);
    }
    if (max_total_parallel > 0 && max_total_parallel < sum) return max_total_parallel;
    return static_cast<std::int32_t>(sum);
}

const NodeSpec* FleetSpec::find_node(std::string_view node_id) const {
    for (const auto& n : nodes) {
        if (n.id == node_id) return &n;
    }
    return nullptr;
}

Json BatchResult::to_json() const {
    Json out = Json::object();
    Json list = Json::array();
    for (const auto& r : results) list.push_back(r.to_json());
    out["results"] = std::move(list);
    out["succeeded"] = succeeded;
    out["failed"] = failed;
    out["unschedulable"] = unschedulable;
    out["total_ms"] = total_ms;
    out["all_ok"] = failed == 0 && unschedulable == 0;
    return out;
}

std::string expand_vars(std::string_view text, const VarResolver& resolve) {
    // Fast path: with no resolver, text too short to hold "${", or no "${" at all, the text is
    // returned copied unchanged.
    if (!resolve || text.size() < 2 || text.find("${") == std::string_view::npos) return std::string(text);
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '$' && i + 1 < text.size() && text[i + 1] == '{') {
            // The name runs to the first "}" after "${". Example: "a${X}b" with X resolving to "1"
            // gives "a1b"; "${}" asks the resolver for an empty name.
            auto close = text.find('}', i + 2);
            if (close != std::string_view::npos) {
                out += resolve(std::string(text.substr(i + 2, close - i - 2)));
                // Jumping past the "}" means the resolved value is appended but never scanned
                // again.
                i = close + 1;
                continue;
            }
        }
        // Any other character is copied as is, including a "${" with no later "}".
        out += text[i];
        ++i;
    }
    return out;
}

namespace {

void merge_section(NodeSpec& node, const Json& section, const VarResolver& resolve) {
    // Unlike node_from_json, a missing or malformed section and non-string env values are skipped
    // silently, never thrown.
    if (!section.is_object()) return;
    auto env = section.find("env");
    if (env == section.end() || !env->is_object()) return;
    for (const auto& [name, v] : env->items()) {
        if (v.is_string()) node.env[name] = expand_vars(v.get_ref<const std::string&>(), resolve);
    }
}

const Json* member_object(const Json& obj, const char* key) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_object() ? &*it : nullptr;
}

}  // namespace

// Sections are merged in the order default, then each of the node's labels in list order, then the
// node's own id. Later writes overwrite earlier ones, which yields the stated precedence. When two
// labels set the same variable, the label later in the node's list wins.
CredsResult apply_creds(FleetSpec& fleet, const Json& creds, const VarResolver& resolve) {
    CredsResult result;
    if (!creds.is_object()) {
        result.error = "creds: not a JSON object";
        return result;
    }
    if (auto it = creds.find("worker_token"); it != creds.end() && it->is_string())
        result.worker_token = expand_vars(it->get_ref<const std::string&>(), resolve);
    // Lets default_section be a reference even when the key is absent. A present but non-object
    // "default" is ignored by merge_section.
    static const Json kEmpty = Json::object();
    auto def = creds.find("default");
    const Json& default_section = def != creds.end() ? *def : kEmpty;
    const Json* labels = member_object(creds, "labels");
    const Json* nodes = member_object(creds, "nodes");
    for (auto& node : fleet.nodes) {
        // The copy lets the count include only nodes whose env actually changed; rewriting a
        // variable with its existing value does not count.
        auto before = node.env;
        merge_section(node, default_section, resolve);
        if (labels) {
            for (const auto& label : node.labels) {
                if (auto it = labels->find(label); it != labels->end()) merge_section(node, *it, resolve);
            }
        }
        if (nodes) {
            if (auto it = nodes->find(node.id); it != nodes->end()) merge_section(node, *it, resolve);
        }
        if (node.env != before) ++result.nodes_changed;
    }
    return result;
}

VarResolver env_resolver(std::string env_file) {
    return [env_file = std::move(env_file)](const std::string& name) -> std::string {
        std::string value;
        // A variable that is set but empty falls through to the file.
        if (os::get_env(name, value) && !value.empty()) return value;
        if (env_file.empty()) return {};
        // The file is read again on every lookup.
        auto text = fs::read_file(env_file);
        if (!text) return {};
        std::string_view rest = *text;
        // The key must equal the name exactly, with no trimming: "X = 1" does not match "X". The
        // value is everything after the first "=", quotes included. The first matching line wins.
        while (!rest.empty()) {
            auto nl = rest.find('\n');
            std::string_view line = rest.substr(0, nl);
            // A last line without a newline is still examined.
            rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            auto eq = line.find('=');
            if (eq != std::string_view::npos && line.substr(0, eq) == name) return std::string(line.substr(eq + 1));
        }
        return {};
    };
}

namespace {

bool read_json_file(const std::string& path, const char* what, Json& out, std::string& error) {
    auto st = fs::stat(path);
    // The size is checked before reading, so an oversized file is never loaded. If stat fails, the
    // read below reports the error.
    if (st && st->kind == fs::Kind::file && st->size > kMaxConfigFileBytes) {
        error = std::string("cluster: ") + what + " " + path + " is larger than " +
                std::to_string(kMaxConfigFileBytes) + " bytes";
        return false;
    }
    auto text = fs::read_file(path);
    if (!text) {
        error = std::string("cluster: cannot read ") + what + " " + path + ": " + fs::error_name(text.error());
        return false;
    }
    try {
        // Json::parse throws on malformed text; the message is folded into the error.
        out = Json::parse(*text);
    } catch (const std::exception& e) {
        error = std::string("cluster: bad ") + what + " " + path + ": " + e.what();
        return false;
    }
    return true;
}

}  // namespace

bool load_fleet_file(const std::string& path, FleetSpec& fleet, std::string& error) {
    Json value;
    if (!read_json_file(path, "fleet file", value, error)) return false;
    try {
        // Conversion can throw type_error from a label list or env map.
        fleet = fleet_from_json(value);
    } catch (const std::exception& e) {
        error = "cluster: bad fleet file " + path + ": " + e.what();
        return false;
    }
    // Validation runs only after a successful conversion, and its text is returned under the same
    // "bad fleet file" prefix.
    if (auto problem = fleet.validate(); !problem.empty()) {
        error = "cluster: bad fleet file " + path + ": " + problem;
        return false;
    }
    return true;
}

bool load_creds_file(const std::string& path, Json& creds, std::string& error) {
    return read_json_file(path, "creds file", creds, error);
}

}  // namespace vesko::cluster

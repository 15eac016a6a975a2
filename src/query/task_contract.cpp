/*
 * Implements the task contract: verdicts on finished tasks and their JSON form, capability checks
 * on tool names and paths, reading envelopes from JSON, writing them back, and narrowing a child
 * envelope when a task is delegated. Incoming JSON goes through parse_task_envelope, which calls
 * parse_capabilities for the "capabilities" member and ends with TaskEnvelope::validate.
 * check_delegation compares a child envelope against its parent with tools_within, paths_within
 * and tighter_limit, then validates the child again. Every parser and check_delegation reports
 * only the first problem, through set_error, and clears the error string on success.
 */
#include "query/task_contract.hpp"

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>

#include "base/path_text.hpp"

namespace vesko::contract {

using json = nlohmann::json;

// ---- Task results --------------------------------------------------------------

bool AcceptanceReport::all_required_passed() const noexcept {
    // Only required checks can fail the report: a failed optional check is ignored, and an empty
    // list returns true.
    for (const CriterionResult& check : checks) {
        if (check.required && !check.passed) return false;
    }
    return true;
}

bool TaskResult::accepted() const noexcept {
    // A task whose own execution failed is never accepted, even if every criterion passed.
    if (!ok || !acceptance.all_required_passed()) return false;
    for (const TaskResult& child : children) {
        if (!child.accepted()) return false;
    }
    return true;
}

json criterion_result_to_json(const CriterionResult& result) {
    return json{{"id", result.id},
                {"passed", result.passed},
                {"required", result.required},
                {"evidence", result.evidence}};
}

json acceptance_report_to_json(const AcceptanceReport& report) {
    json checks = json::array();
    for (const CriterionResult& check : report.checks) checks.push_back(criterion_result_to_json(check));
    // "passed" is not stored anywhere; it is recomputed from the checks each time the report is
    // written.
    return json{{"checks", std::move(checks)}, {"passed", report.all_required_passed()}};
}

json task_result_to_json(const TaskResult& result) {
    json children = json::array();
    for (const TaskResult& child : result.children) children.push_back(task_result_to_json(child));
    // Children are written recursively, so the JSON nests as deep as the delegation tree;
    // "accepted" is computed here for each level.
    return json{{"task_id", result.task_id},
                {"ok", result.ok},
                {"accepted", result.accepted()},
                {"output", result.output},
                {"error", result.error},
                {"acceptance", acceptance_report_to_json(result.acceptance)},
                {"children", std::move(children)}};
}

// ---- Capabilities --------------------------------------------------------------

namespace {

bool has_star(const std::vector<std::string>& list) {
    // Only an element that is exactly "*" counts; "**" or " *" are read as ordinary entries.
    return std::find(list.begin(), list.end(), "*") != list.end();
}

// The path's elements after lexical normalisation, with "\" read as a
// separator too; the first element is "/" for an absolute path. Nothing when
// a relative text climbs above its start (a leading "..").
std::optional<std::vector<std::string>> normal_elements(std::string_view text) {
    std::string unified(text);
    // Backslashes become slashes before the text becomes a path, so "src\\x" splits into "src" and
    // "x" on POSIX too.
    std::replace(unified.begin(), unified.end(), '\\', '/');
    const std::filesystem::path normal = vesko::utf8_path(unified).lexically_normal();
    std::vector<std::string> out;
    for (const auto& element : normal) {
        const std::string e = vesko::generic_path_utf8(element);
        // A trailing separator yields an empty element ("a/" iterates as "a", ""), which must not
        // count as a component.
        if (e.empty() || e == ".") continue;
        if (e == "..") {
            // lexically_normal has already cancelled inner "..", so one reaching here with nothing
            // before it is a leading climb; for example, "../x" gives nothing, while
            // "src/../secret" arrives as just "secret".
            if (out.empty()) return std::nullopt;
            if (out.size() == 1 && out.front() == "/") continue;  // "/.." is "/"
            out.pop_back();
            continue;
        }
        out.push_back(e);
    }
    return out;
}

bool has_prefix(const std::vector<std::string>& base, const std::vector<std::string>& target) {
    // The comparison is by whole components: {"src"} prefixes {"src", "a"} but not {"srcx"}.
    return base.size() <= target.size() && std::equal(base.begin(), base.end(), target.begin());
}

// Absolute, lexically normal, and resolved through every existing link.
std::vector<std::string> resolved_elements(const std::filesystem::path& root, std::string_view text) {
    std::string unified(text);
    std::replace(unified.begin(), unified.end(), '\\', '/');
    std::filesystem::path p = vesko::utf8_path(unified);
    // Relative texts are taken from `root`, so "src/a" under root "/proj" becomes "/proj/src/a"
    // before links are resolved.
    if (p.is_relative()) p = root / p;
    std::error_code ec;
    // weakly_canonical resolves links for the part of the path that exists and keeps the rest
    // lexically. If that fails, the lexical form is used without any link resolution.
    std::filesystem::path canonical = std::filesystem::weakly_canonical(p, ec);
    if (ec) canonical = p.lexically_normal();
    std::vector<std::string> out;
    for (const auto& element : canonical.lexically_normal()) {
        const std::string e = vesko::generic_path_utf8(element);
        if (e.empty() || e == ".") continue;
        if (e == "..") {
            // Keeping the first element means ".." can never pop the root. Unlike normal_elements,
            // this function never refuses a path.
            if (out.size() > 1) out.pop_back();
            continue;
        }
        out.push_back(e);
    }
    return out;
}

}  // namespace

bool Capabilities::allows_tool(std::string_view name) const {
    for (const std::string& t : tools) {
        // The match is exact; an empty list allows no tool.
        if (t == "*" || t == name) return true;
    }
    return false;
}

bool Capabilities::allows_path(std::string_view path) const {
    // "*" short-circuits before normalising, so even a text that climbs above its start passes.
    if (has_star(paths)) return true;
    const auto target = normal_elements(path);
    // A target that climbs above its start fails against every list without "*".
    if (!target) return false;
    for (const std::string& allowed : paths) {
        if (allowed.empty()) {  // the empty entry names no folder
            // This case is needed because "" normalises to no elements, and an empty base would be
            // a prefix of every target.
            if (path.empty()) return true;
            continue;
        }
        // An allowance that itself climbs, such as "../x", yields nothing and admits nothing.
        const auto base = normal_elements(allowed);
        if (base && has_prefix(*base, *target)) return true;
    }
    return false;
}

bool Capabilities::allows_resolved_path(const std::filesystem::path& root, std::string_view path) const {
    if (has_star(paths)) return true;
    // Both sides are resolved on every call. With root "/proj" and allowance "src", a link "src/l"
    // pointing to "/etc" resolves to "/etc" and fails the prefix check against "/proj/src".
    const std::vector<std::string> target = resolved_elements(root, path);
    for (const std::string& allowed : paths) {
        // Here an empty entry admits nothing, not even an empty path.
        if (allowed.empty()) continue;
        if (has_prefix(resolved_elements(root, allowed), target)) return true;
    }
    return false;
}

bool tools_within(const std::vector<std::string>& child, const std::vector<std::string>& parent) {
    // The parent's "*" is checked first, so it admits a child "*". A child "*" under a named
    // parent list is refused. An empty child list is always within.
    if (has_star(parent)) return true;
    if (has_star(child)) return false;
    for (const std::string& c : child) {
        if (std::find(parent.begin(), parent.end(), c) == parent.end()) return false;
    }
    return true;
}

bool paths_within(const std::vector<std::string>& child, const Capabilities& parent) {
    for (const std::string& c : child) {
        // Each child entry must pass the parent's allows_path. A child "*" would be read here as a
        // relative name, so check_delegation refuses it separately.
        if (!parent.allows_path(c)) return false;
    }
    return true;
}

// ---- Envelope parsing and validation -------------------------------------------

const std::vector<std::string>& known_acceptance_kinds() {
    static const std::vector<std::string> kinds = {
        "execution_ok",   "non_empty",      "contains",     "json_pointer_exists", "json_pointer_equals",
        "used_mcp",       "used_tool",      "min_tool_calls", "file_exists",       "file_non_empty",
        "file_contains",  "min_bytes",      "markdown_heading", "pdf_pages_gte"};
    return kinds;
}

namespace {

bool set_error(std::string* error, std::string message) {
    // Always returns false, so a caller may return the result directly; a null `error` just drops
    // the message.
    if (error != nullptr) *error = std::move(message);
    return false;
}

std::int32_t low32(const json& v) {
    // Keeps only the low 32 bits. For example, 4294967297 (2^32 + 1) becomes 1, and 2147483648
    // becomes -2147483648, which the non-negative checks then reject.
    if (v.is_number_unsigned()) return static_cast<std::int32_t>(static_cast<std::uint32_t>(v.get<std::uint64_t>()));
    return static_cast<std::int32_t>(v.get<std::int64_t>());
}

std::int64_t as_i64(const json& v) {
    // An unsigned value above the int64 maximum wraps negative (2^63 becomes the minimum), and the
    // budget's non-negative check rejects it.
    if (v.is_number_unsigned()) return static_cast<std::int64_t>(v.get<std::uint64_t>());
    return v.get<std::int64_t>();
}

}  // namespace

std::optional<Capabilities> parse_capabilities(const json& value, std::string* error) {
    if (!value.is_object()) {
        set_error(error, "capabilities must be an object");
        return std::nullopt;
    }
    Capabilities caps;
    for (const char* key : {"tools", "paths"}) {
        const auto it = value.find(key);
        // A missing list keeps the default {"*"}; a present but empty array means nothing is
        // allowed.
        if (it == value.end()) continue;
        if (!it->is_array()) {
            // A non-array list and a non-string element share this one message.
            set_error(error, "capability lists must contain strings");
            return std::nullopt;
        }
        std::vector<std::string> list;
        for (const json& e : *it) {
            if (!e.is_string()) {
                set_error(error, "capability lists must contain strings");
                return std::nullopt;
            }
            list.push_back(e.get<std::string>());
        }
        (std::string_view(key) == "tools" ? caps.tools : caps.paths) = std::move(list);
    }
    // All field types are checked before any value is read, so a half-filled record is never
    // returned.
    for (const char* key : {"network", "process", "subagents"}) {
        const auto it = value.find(key);
        if (it != value.end() && !it->is_boolean()) {
            set_error(error, "invalid capability field type");
            return std::nullopt;
        }
    }
    const auto depth = value.find("max_depth");
    if (depth != value.end() && !depth->is_number_integer()) {
        set_error(error, "invalid capability field type");
        return std::nullopt;
    }
    // Absent flags default to true, the same as the struct's defaults.
    caps.network = value.value("network", true);
    caps.process = value.value("process", true);
    caps.subagents = value.value("subagents", true);
    if (depth != value.end()) caps.max_depth = low32(*depth);
    // The sign is tested after truncation, so an oversized positive max_depth can wrap negative
    // and be refused. A missing max_depth keeps 64.
    if (caps.max_depth < 0) {
        set_error(error, "max_depth must be non-negative");
        return std::nullopt;
    }
    // Clearing on success means no message from an earlier call is left behind.
    if (error != nullptr) error->clear();
    return caps;
}

std::string TaskEnvelope::validate() const {
    if (id.empty()) return "task id is required";
    if (goal.empty()) return "task goal is required";
    // Depth is bounded by the envelope's own max_depth: depth 5 with max_depth 4 fails.
    if (depth < 0 || depth > capabilities.max_depth) return "task depth exceeds capabilities";
    // An empty source is accepted because the membership test below only runs on a non-empty
    // source.
    static const std::set<std::string> sources = {"chat", "artifact", "tool_usage", "json"};
    const auto& kinds = known_acceptance_kinds();
    std::set<std::string> seen;
    for (const AcceptanceCriterion& c : acceptance) {
        if (c.id.empty()) return "acceptance criterion id is required";
        // insert returns false in `.second` when the id is already present, so the second
        // criterion with that id is named.
        if (!seen.insert(c.id).second) return "duplicate acceptance criterion id: " + c.id;
        if (std::find(kinds.begin(), kinds.end(), c.kind) == kinds.end()) return "unknown acceptance kind: " + c.kind;
        if (!c.source.empty() && sources.count(c.source) == 0) return "unknown acceptance source: " + c.source;
    }
    return {};
}

std::optional<TaskEnvelope> parse_task_envelope(const json& value, std::string* error) {
    if (!value.is_object()) {
        set_error(error, "task envelope must be an object");
        return std::nullopt;
    }
    const auto id = value.find("id");
    const auto goal = value.find("goal");
    const auto depth = value.find("depth");
    // Types are checked before anything is read. A missing id or goal is not an error here: it
    // stays empty, and validate reports it as required.
    if ((id != value.end() && !id->is_string()) || (goal != value.end() && !goal->is_string()) ||
        (depth != value.end() && !depth->is_number_integer())) {
        set_error(error, "task id/goal/depth has invalid type");
        return std::nullopt;
    }
    TaskEnvelope env;
    if (id != value.end()) env.id = id->get<std::string>();
    if (goal != value.end()) env.goal = goal->get<std::string>();
    // Any JSON type is kept as given; when absent, input stays an empty object.
    if (const auto input = value.find("input"); input != value.end()) env.input = *input;
    if (depth != value.end()) env.depth = low32(*depth);

    if (const auto caps = value.find("capabilities"); caps != value.end()) {
        // parse_capabilities has already written its own message into `error`.
        auto parsed = parse_capabilities(*caps, error);
        if (!parsed) return std::nullopt;
        env.capabilities = std::move(*parsed);
    }
    if (const auto budget = value.find("budget"); budget != value.end()) {
        if (!budget->is_object()) {
            set_error(error, "budget must be an object");
            return std::nullopt;
        }
        // All three keys are type-checked before any read, so the message names the first bad one
        // in this order.
        for (const char* key : {"token_limit", "cost_micros_limit", "deadline_unix_ms"}) {
            const auto it = budget->find(key);
            if (it != budget->end() && !it->is_number_integer()) {
                set_error(error, std::string("budget.") + key + " must be an integer");
                return std::nullopt;
            }
        }
        auto read = [&](const char* key) -> std::int64_t {
            const auto it = budget->find(key);
            // An absent key reads as 0, which means no limit.
            return it == budget->end() ? 0 : as_i64(*it);
        };
        env.budget.token_limit = read("token_limit");
        env.budget.cost_micros_limit = read("cost_micros_limit");
        env.budget.deadline_unix_ms = read("deadline_unix_ms");
        if (env.budget.token_limit < 0 || env.budget.cost_micros_limit < 0 || env.budget.deadline_unix_ms < 0) {
            set_error(error, "budget values must be non-negative");
            return std::nullopt;
        }
    }
    if (const auto acceptance = value.find("acceptance"); acceptance != value.end()) {
        if (!acceptance->is_array()) {
            set_error(error, "acceptance must be an array");
            return std::nullopt;
        }
        for (const json& entry : *acceptance) {
            if (!entry.is_object()) {
                set_error(error, "acceptance entries must be objects");
                return std::nullopt;
            }
            for (const char* key : {"id", "kind", "target", "source"}) {
                const auto it = entry.find(key);
                if (it != entry.end() && !it->is_string()) {
                    set_error(error, "acceptance entry has invalid field type");
                    return std::nullopt;
                }
            }
            if (const auto it = entry.find("required"); it != entry.end() && !it->is_boolean()) {
                set_error(error, "acceptance entry has invalid field type");
                return std::nullopt;
            }
            AcceptanceCriterion c;
            c.id = entry.value("id", std::string());
            // Defaults mirror AcceptanceCriterion: kind "execution_ok", required true, and
            // expected left null when absent.
            c.kind = entry.value("kind", std::string("execution_ok"));
            c.target = entry.value("target", std::string());
            c.source = entry.value("source", std::string());
            if (const auto it = entry.find("expected"); it != entry.end()) c.expected = *it;
            c.required = entry.value("required", true);
            env.acceptance.push_back(std::move(c));
        }
    }
    // Validation runs last, so its messages appear only once every type check has passed.
    if (std::string problem = env.validate(); !problem.empty()) {
        set_error(error, std::move(problem));
        return std::nullopt;
    }
    if (error != nullptr) error->clear();
    return env;
}

// ---- Writers and schema --------------------------------------------------------

json capabilities_to_json(const Capabilities& c) {
    // Every field is written, defaults included; lists of "*" appear as ["*"].
    return json{{"tools", c.tools},     {"paths", c.paths},         {"network", c.network},
                {"process", c.process}, {"subagents", c.subagents}, {"max_depth", c.max_depth}};
}

json budget_to_json(const Budget& b) {
    return json{{"token_limit", b.token_limit},
                {"cost_micros_limit", b.cost_micros_limit},
                {"deadline_unix_ms", b.deadline_unix_ms}};
}

json criterion_to_json(const AcceptanceCriterion& c) {
    return json{{"id", c.id},         {"kind", c.kind},         {"target", c.target},
                {"expected", c.expected}, {"required", c.required}, {"source", c.source}};
}

json envelope_to_json(const TaskEnvelope& e) {
    json acceptance = json::array();
    for (const AcceptanceCriterion& c : e.acceptance) acceptance.push_back(criterion_to_json(c));
    return json{{"id", e.id},
                {"goal", e.goal},
                {"input", e.input},
                {"depth", e.depth},
                {"capabilities", capabilities_to_json(e.capabilities)},
                {"budget", budget_to_json(e.budget)},
                {"acceptance", std::move(acceptance)}};
}

// The schema is rebuilt on every call. The empty objects given for "input" and "expected" are JSON
// Schemas that accept any value.
json task_envelope_schema() {
    const json str = {{"type", "string"}};
    const json nonempty = {{"type", "string"}, {"minLength", 1}};
    const json count = {{"type", "integer"}, {"minimum", 0}};
    const json boolean = {{"type", "boolean"}};
    const json list = {{"type", "array"}, {"items", str}};
    json criterion = {
        {"type", "object"},
        {"required", json::array({"id", "kind"})},
        {"properties",
         {{"id", nonempty},
          {"kind",
           {{"type", "string"},
            {"enum", json::array({"execution_ok", "non_empty", "contains", "json_pointer_exists",
                                  "json_pointer_equals", "used_mcp", "used_tool", "min_tool_calls"})}}},
          {"target", str},
          {"expected", json::object()},
          {"required", boolean}}}};
    return json{
        {"type", "object"},
        {"required", json::array({"id", "goal"})},
        {"properties",
         {{"id", nonempty},
          {"goal", nonempty},
          {"input", json::object()},
          {"depth", count},
          {"capabilities",
           {{"type", "object"},
            {"properties",
             {{"tools", list},
              {"paths", list},
              {"network", boolean},
              {"process", boolean},
              {"subagents", boolean},
              {"max_depth", count}}}}},
          {"budget",
           {{"type", "object"},
            {"properties", {{"token_limit", count}, {"cost_micros_limit", count}, {"deadline_unix_ms", count}}}}},
          {"acceptance", {{"type", "array"}, {"items", std::move(criterion)}}}}}};
}

// ---- Delegation ----------------------------------------------------------------

namespace {

std::int64_t tighter_limit(std::int64_t parent, std::int64_t child) {
    // 0, and any negative value, count as no limit. (100, 50) gives 50, (100, 0) gives 100, (0,
    // 50) gives 50, and (0, -5) gives 0.
    if (parent > 0) return child > 0 ? std::min(parent, child) : parent;
    return child > 0 ? child : 0;
}

}  // namespace

// The child is taken by value; the narrowed copy is what gets returned.
std::optional<TaskEnvelope> check_delegation(const TaskEnvelope& parent, TaskEnvelope child, std::string* error) {
    const Capabilities& p = parent.capabilities;
    const Capabilities& c = child.capabilities;
    bool paths_ok = true;
    // A parent "*" admits any child paths. Otherwise a child "*" is refused outright, and each
    // child entry must pass the parent's allows_path.
    if (!has_star(p.paths)) paths_ok = !has_star(c.paths) && paths_within(c.paths, p);
    const bool tools_ok = tools_within(c.tools, p.tools);
    // Each flag may be on only if the parent's is, and max_depth may not exceed the parent's.
    if (!paths_ok || !tools_ok || (c.network && !p.network) || (c.process && !p.process) ||
        (c.subagents && !p.subagents) || c.max_depth > p.max_depth) {
        set_error(error, "child capabilities widen parent authority");
        return std::nullopt;
    }
    // Any depth the child gave is overwritten. With parent depth 2 and max_depth 3, the child gets
    // depth 3 and passes; with parent depth 3, the child gets 4 and is refused.
    child.depth = parent.depth + 1;
    if (child.depth > p.max_depth || child.depth > c.max_depth) {
        set_error(error, "child exceeds delegation depth");
        return std::nullopt;
    }
    child.budget.token_limit = tighter_limit(parent.budget.token_limit, child.budget.token_limit);
    child.budget.cost_micros_limit = tighter_limit(parent.budget.cost_micros_limit, child.budget.cost_micros_limit);
    const std::int64_t pd = parent.budget.deadline_unix_ms;
    // An earlier deadline is tighter. With a parent deadline of 1000, a child deadline of 1500 or
    // 0 becomes 1000, while 800 stays 800.
    if (pd > 0 && (child.budget.deadline_unix_ms <= 0 || child.budget.deadline_unix_ms > pd)) {
        child.budget.deadline_unix_ms = pd;
    }
    // The narrowed child is validated again, so a child missing its id or goal, or with bad
    // criteria, is refused here too.
    if (std::string problem = child.validate(); !problem.empty()) {
        set_error(error, std::move(problem));
        return std::nullopt;
    }
    if (error != nullptr) error->clear();
    return child;
}

}  // namespace vesko::contract

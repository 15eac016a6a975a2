/*
 * Turns a goal into a validated plan JSON through model turns. run_planner builds the system
 * prompt from the fixed instructions, the advertised tool names and the host's own system prompt.
 * Each attempt runs one turn, takes the first JSON object from the reply, strips the store keys,
 * fills defaults, validates the fields and the node graph, and checks tool names. Any failure
 * becomes the next attempt's prompt. A valid plan that needs review can trigger one more attempt
 * on the strong model, which uses the same attempt allowance.
 */
#include "dag/planner.hpp"

#include "agents_bridge/host_turn_runner.hpp"
#include "dag/dag_file.hpp"
#include "dag/validate.hpp"

namespace vesko::dag {
namespace {

namespace ab = vesko::agents_bridge;
using nlohmann::json;

// A confidence of 0.55 needs review; 0.6 and above does not, unless the plan says so.
constexpr double kReviewBelow = 0.6;

// The names of the tool schemas that parse to an object with a string "name".
std::vector<std::string> advertised_tool_names(const std::vector<std::string>& schemas) {
    std::vector<std::string> names;
    for (const std::string& schema : schemas) {
        // Parsed without exceptions; a schema that is not valid JSON, or has no string name, is
        // skipped.
        const json parsed = json::parse(schema, nullptr, false);
        if (!parsed.is_object()) continue;
        const auto name = parsed.find("name");
        if (name != parsed.end() && name->is_string()) names.push_back(name->get<std::string>());
    }
    return names;
}

// Names ["read", "bash"] give the line ending "...: read, bash."; no names give no line.
std::string tools_line(const std::vector<std::string>& names) {
    if (names.empty()) return {};
    std::string line = "\n\nAvailable tools (use ONLY these names for tool nodes): ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) line += ", ";
        line += names[i];
    }
    return line + ".";
}

double confidence_of(const json& plan) {
    const auto it = plan.find("confidence");
    // A missing or non-numeric confidence counts as 0.5.
    return it != plan.end() && it->is_number() ? it->get<double>() : 0.5;
}

std::vector<std::string> string_list(const json& plan, const char* key) {
    std::vector<std::string> out;
    const auto it = plan.find(key);
    if (it == plan.end() || !it->is_array()) return out;
    for (const json& entry : *it) {
        if (entry.is_string()) out.push_back(entry.get<std::string>());
    }
    return out;
}

// A node key's default: the first of `sources` that holds a string.
void fill_node_key(json& node, const char* key, std::initializer_list<const char*> sources) {
    // An existing key is kept whatever its type. A node with no description or prompt but with
    // tool "bash" gets description "bash"; with no source at all it gets "".
    if (node.contains(key)) return;
    for (const char* source : sources) {
        const auto it = node.find(source);
        if (it != node.end() && it->is_string()) {
            node[key] = *it;
            return;
        }
    }
    node[key] = "";
}

// An absent key passes; only a present key of the wrong shape is reported.
std::string check_string_array(const json& plan, const char* key) {
    const auto it = plan.find(key);
    if (it == plan.end()) return {};
    if (!it->is_array()) return std::string(key) + " must be an array";
    for (const json& entry : *it) {
        if (!entry.is_string()) return std::string(key) + " entries must be strings";
    }
    return {};
}

}  // namespace

// The function-local static is built once, on first call, and returned by reference.
const std::string& planner_instructions() {
    static const std::string text =
#include "dag/planner_prompt.inc"
        ;
    return text;
}

json extract_json_object(const std::string& reply, std::string* error) {
    auto fail = [error](const char* message) {
        if (error != nullptr) *error = message;
        return json(json::value_t::discarded);
    };
    std::string_view candidate(reply);
    if (reply.size() > 2) {
        // When a fence exists, the rest of its opening line (such as a language tag) is skipped
        // and only the body up to the next fence is scanned. With no closing fence the whole reply
        // is scanned.
        const std::size_t fence = reply.find("```");
        if (fence != std::string::npos) {
            const std::size_t line_end = reply.find('\n', fence);
            if (line_end != std::string::npos) {
                const std::size_t body = line_end + 1;
                if (reply.size() >= body + 3) {
                    const std::size_t close = reply.find("```", body);
                    if (close != std::string::npos) candidate = std::string_view(reply).substr(body, close - body);
                }
            }
        }
    }
    const std::size_t open = candidate.find('{');
    if (open == std::string_view::npos) return fail("no JSON object in reply");
    // Braces inside strings are ignored and backslash escapes are tracked: in {"a":"}\""} only the
    // last brace closes the object. Text after the first balanced object is ignored.
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    std::size_t end = std::string_view::npos;
    for (std::size_t i = open; i < candidate.size(); ++i) {
        const char c = candidate[i];
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') in_string = true;
        else if (c == '{') ++depth;
        else if (c == '}' && --depth == 0) {
            end = i;
            break;
        }
    }
    if (end == std::string_view::npos) return fail("unbalanced JSON braces in reply");
    // Only the balanced slice is parsed, so prose around the object cannot break parsing.
    json parsed = json::parse(candidate.substr(open, end - open + 1), nullptr, false);
    if (parsed.is_discarded()) return fail("reply is not valid JSON");
    if (error != nullptr) error->clear();
    return parsed;
}

std::string build_plan_retry_prompt(const std::string& message) {
    return "The previous plan was invalid: " + message +
           "\nReturn a corrected plan as a single JSON object following the same schema. Output ONLY the JSON object.";
}

void fill_plan_defaults(json& plan) {
    if (!plan.is_object()) return;
    // confidence is set before needs_review is derived, so a plan without a confidence gets 0.5
    // and is marked for review.
    if (!plan.contains("confidence")) plan["confidence"] = 0.5;
    if (!plan.contains("title")) plan["title"] = "Execution plan";
    if (!plan.contains("overview")) plan["overview"] = "Structured execution plan for the requested goal.";
    for (const char* key : {"evidence", "assumptions", "risks", "acceptance_criteria"}) {
        if (!plan.contains(key)) plan[key] = json::array();
    }
    if (!plan.contains("needs_review")) plan["needs_review"] = confidence_of(plan) < kReviewBelow;
    const auto nodes = plan.find("nodes");
    if (nodes == plan.end() || !nodes->is_array()) return;
    for (json& node : *nodes) {
        if (!node.is_object()) continue;
        fill_node_key(node, "label", {"id"});
        fill_node_key(node, "description", {"prompt", "tool"});
        fill_node_key(node, "expected_output", {"milestone"});
        fill_node_key(node, "verification", {"milestone"});
    }
}

void strip_store_keys(json& plan) {
    if (!plan.is_object()) return;
    // Erasing an absent key does nothing, so plans without these keys pass through unchanged.
    for (const char* key : {"checkpoint_db", "run_id", "resume"}) plan.erase(key);
}

std::string validate_plan(const json& plan) {
    if (!plan.is_object()) return "plan must be a JSON object";
    for (const char* key : {"title", "overview"}) {
        const auto it = plan.find(key);
        if (it != plan.end() && !it->is_string()) return std::string(key) + " must be a string";
    }
    if (const auto it = plan.find("confidence"); it != plan.end() && !it->is_number()) {
        return "confidence must be a number";
    }
    const double confidence = confidence_of(plan);
    if (confidence < 0.0 || confidence > 1.0) return "confidence must be between 0 and 1";
    for (const char* key : {"evidence", "assumptions", "risks", "acceptance_criteria"}) {
        if (std::string problem = check_string_array(plan, key); !problem.empty()) return problem;
    }
    if (const auto it = plan.find("needs_review"); it != plan.end() && !it->is_boolean()) {
        return "needs_review must be boolean";
    }
    std::string error;
    // Node parsing errors are reported before the graph check, which needs the parsed ids and
    // dependencies.
    const std::vector<DagNodeSpec> specs = parse_dag_spec(plan, nullptr, &error);
    if (!error.empty()) return error;
    if (specs.empty()) return "plan has no nodes";
    std::vector<Node> graph;
    graph.reserve(specs.size());
    // Only ids and dependencies are copied because validate checks just the graph's shape.
    for (const DagNodeSpec& spec : specs) {
        Node node;
        node.id = spec.id;
        node.depends_on = spec.depends_on;
        graph.push_back(std::move(node));
    }
    return validate(graph);
}

std::string find_unadvertised_tool(const std::vector<std::string>& advertised, const json& plan) {
    // An empty advertised list turns the check off entirely.
    if (advertised.empty() || !plan.is_object()) return {};
    const auto nodes = plan.find("nodes");
    if (nodes == plan.end() || !nodes->is_array()) return {};
    for (const json& node : *nodes) {
        if (!node.is_object()) continue;
        const auto kind = node.find("kind");
        const bool is_tool = kind != node.end() && kind->is_string() && kind->get<std::string>() == "tool";
        if (!is_tool) continue;
        const auto tool = node.find("tool");
        // A tool node with no string tool name is reported as "unknown tool ''".
        const std::string name = tool != node.end() && tool->is_string() ? tool->get<std::string>() : std::string();
        bool known = false;
        for (const std::string& a : advertised) known = known || a == name;
        if (!known) return "unknown tool '" + name + "' (not an advertised tool)";
    }
    return {};
}

PlanResult run_planner(const std::string& goal, const ab::HostTurnSpec& host, const ab::StreamCallback& stream,
                       std::int32_t retries) {
    PlanResult result;
    // A negative count still allows the first attempt.
    if (retries < 0) retries = 0;
    const std::vector<std::string> advertised = advertised_tool_names(host.tool_schemas);

    ab::HostTurnSpec turn = host;
    turn.engine = 0;
    turn.system_prompt = planner_instructions() + tools_line(advertised);
    if (!host.system_prompt.empty()) turn.system_prompt += "\n\n" + host.system_prompt;

    std::string prompt = "GOAL:\n" + goal;
    std::string last_error;
    for (std::int32_t attempt = 0; attempt <= retries; ++attempt) {
        ++result.turns;
        const ab::TurnResult reply = ab::run_host_turn(turn, prompt, stream);
        result.reply = reply.text;
        result.input_tokens += reply.input_tokens;
        result.output_tokens += reply.output_tokens;
        // A failed model turn ends planning at once; only invalid replies are retried.
        if (!reply.ok) {
            result.error = reply.error.empty() ? std::string("planner turn failed") : reply.error;
            return result;
        }
        last_error.clear();
        json plan = extract_json_object(reply.text, &last_error);
        if (last_error.empty()) {
            strip_store_keys(plan);
            fill_plan_defaults(plan);
            last_error = validate_plan(plan);
            if (last_error.empty()) last_error = find_unadvertised_tool(advertised, plan);
        }
        if (!last_error.empty()) {
            // The retry prompt carries just the validation message, not the goal.
            prompt = build_plan_retry_prompt(last_error);
            continue;
        }
        result.ok = true;
        result.confidence = confidence_of(plan);
        result.evidence = string_list(plan, "evidence");
        result.assumptions = string_list(plan, "assumptions");
        const auto review = plan.find("needs_review");
        // fill_plan_defaults set needs_review if it was missing and validate_plan has checked that
        // it is boolean, so get<bool> reads a boolean. Low confidence forces review even when the
        // plan says false.
        result.needs_review = (review == plan.end() || review->get<bool>()) || result.confidence < kReviewBelow;
        result.plan = std::move(plan);
        result.error.clear();

        // Escalation happens at most once: after the switch the model equals strong_model, so the
        // next valid plan returns directly.
        const bool can_escalate = result.needs_review && !host.strong_model.empty() &&
                                  turn.model_config.model != host.strong_model && turn.model_factory;
        if (!can_escalate) return result;
        turn.model_config.model = host.strong_model;
        turn.model = turn.model_factory(turn.model_config, turn.tool_schemas);
        prompt = "GOAL:\n" + goal + "\n\n[Escalation: replan with stronger model due to low confidence / needs_review.]";
        // Set so that, when no attempt is left after escalating, the final error names the
        // escalation.
        last_error = "low confidence \u2014 escalated to strong model";
    }
    result.error = "planner could not produce a valid plan: " + last_error;
    return result;
}

}  // namespace vesko::dag

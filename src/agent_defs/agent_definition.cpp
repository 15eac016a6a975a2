/*
 * Turns agent definition text into AgentDefinition records, from Markdown with front matter or
 * from a JSON object. The Markdown path splits and parses the front matter into a key map, then
 * reads each key as trimmed text. Its list keys share one error slot, and any list error refuses
 * the whole definition. The JSON path parses without exceptions and uses typed getters, so a
 * member of the wrong type counts as absent. Both paths pass tool names through
 * normalize_tool_name and refuse a definition whose permissionMode does not parse.
 */
#include "agent_defs/agent_definition.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "agent_defs/front_matter.hpp"
#include "base/path_text.hpp"
#include "settings/text_file.hpp"

namespace vesko::agent_defs {
namespace {

using json = nlohmann::json;

// Returns a pointer into `fm`, valid only while `fm` lives; null tells an absent key apart from an
// empty value.
const std::string* get(const FrontMatter& fm, const char* key) {
    auto it = fm.find(key);
    return it == fm.end() ? nullptr : &it->second;
}

// A value that trims to nothing counts as absent, so "model:   " leaves the model unset.
std::optional<std::string> nonempty_text(const FrontMatter& fm, const char* key) {
    const std::string* v = get(fm, key);
    if (!v) return std::nullopt;
    std::string t = trim(*v);
    if (t.empty()) return std::nullopt;
    return t;
}

// Keeps order and duplicates and neither trims nor drops empty names, unlike json_names.
std::vector<std::string> normalized(const std::vector<std::string>& names) {
    std::vector<std::string> out;
    for (const std::string& n : names) out.push_back(normalize_tool_name(n));
    return out;
}

// Text must begin with a sign or digit, since callers trim first. strtoll then stops at the first
// non-digit: "42abc" gives 42 and "abc" gives nothing. An out-of-range value gives nothing instead
// of saturating.
std::optional<std::int64_t> leading_int64(const std::string& text) {
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return std::nullopt;
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno == ERANGE) return std::nullopt;
    return static_cast<std::int64_t>(v);
}

std::optional<std::string> json_string(const json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<std::string> json_nonempty_string(const json& obj, const char* key) {
    auto s = json_string(obj, key);
    if (!s || s->empty()) return std::nullopt;
    return s;
}

// Only JSON integers count, so 3.5 gives nothing. An unsigned value above INT64_MAX saturates:
// 18446744073709551615 becomes INT64_MAX.
std::optional<std::int64_t> json_int(const json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_number_integer()) return std::nullopt;
    if (it->is_number_unsigned()) {
        const auto u = it->get<std::uint64_t>();
        return u > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(u);
    }
    return it->get<std::int64_t>();
}

// JSON integers outside the 32-bit range are clamped to its ends.
std::int32_t clamp32(std::int64_t v) {
    // For example 5000000000 becomes 2147483647 and -5000000000 becomes -2147483648.
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
}

std::optional<bool> json_bool(const json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
}

// Skips non-strings and strings that trim to nothing; each kept name is trimmed, then normalized.
std::vector<std::string> json_names(const json& arr) {
    std::vector<std::string> out;
    for (const json& e : arr) {
        if (!e.is_string()) continue;
        std::string t = trim(e.get<std::string>());
        if (!t.empty()) out.push_back(normalize_tool_name(t));
    }
    return out;
}

// Exact, case-sensitive match, so "True" or "YES" is not recognized.
bool is_one_of(const std::string& v, std::initializer_list<const char*> words) {
    for (const char* w : words) if (v == w) return true;
    return false;
}

}  // namespace

std::string_view source_name(AgentSource source) {
    switch (source) {
        case AgentSource::BuiltIn: return "built-in";
        case AgentSource::User: return "user";
        case AgentSource::Project: return "project";
        case AgentSource::Plugin: return "plugin";
        case AgentSource::Flag: return "flag";
    }
    return "unknown";
}

// Case-sensitive exact lookup in a table built once: "read" stays "read", and both "Task" and
// "Agent" become "agent".
std::string normalize_tool_name(std::string_view name) {
    static const std::unordered_map<std::string_view, std::string_view> table = {
        {"Read", "read_file"}, {"Write", "write_file"}, {"Edit", "edit_file"}, {"Glob", "glob_search"},
        {"Grep", "grep"},      {"Bash", "bash"},        {"WebFetch", "web_fetch"}, {"ListDir", "list_dir"},
        {"Task", "agent"},     {"Agent", "agent"},      {"*", "*"}};
    auto it = table.find(name);
    return std::string(it == table.end() ? name : it->second);
}

std::string read_text_file(const std::string& path) { return vesko::read_text_file(vesko::utf8_path(path)); }

// Repeats the front-matter parse so a caller can report the reason that parse_agent_markdown drops
// when it returns nothing for a bad mode; an absent key gives nothing.
std::optional<std::string> permission_mode_error(std::string_view text) {
    std::string front, body;
    split_front_matter(text, front, body);
    const FrontMatter fm = parse_front_matter(front);
    const std::string* v = get(fm, "permissionMode");
    if (!v) return std::nullopt;
    const settings::AgentPermissionMode r = settings::parse_agent_permission_mode(trim(*v));
    if (r.ok) return std::nullopt;
    return r.error;
}

std::optional<AgentDefinition> parse_agent_markdown(std::string_view text, std::string_view path, AgentSource source,
                                                    std::string* refusal) {
    std::string front, body;
    split_front_matter(text, front, body);
    const FrontMatter fm = parse_front_matter(front);
    const std::string* name = get(fm, "name");
    const std::string* description = get(fm, "description");
    // Name and description are checked as the front-matter parser gives them, without trimming.
    if (!name || name->empty() || !description || description->empty()) return std::nullopt;
    AgentDefinition d;
    d.name = *name;
    d.description = *description;
    d.prompt = trim(body);
    d.source = source;
    d.path = std::string(path);
    // A list past the expansion bounds refuses the whole definition: an agent
    // with part of its tool list would be a different agent.
    std::string list_error;
    // Once one list has failed, later list keys are not parsed, so the first error is the one
    // reported, as in "\"tools\": " followed by the parser's reason.
    auto list_of = [&](const char* key) -> std::optional<std::vector<std::string>> {
        const std::string* v = get(fm, key);
        if (!v || !list_error.empty()) return std::nullopt;
        auto items = parse_list_value(*v);
        if (!items) {
            list_error = std::string("\"") + key + "\": " + items.error();
            return std::nullopt;
        }
        return std::move(*items);
    };
    if (auto v = list_of("tools")) d.tools = normalized(*v);
    if (auto v = list_of("disallowedTools")) d.disallowedTools = normalized(*v);
    // Only "inherit" and "Inherit" are folded; "INHERIT" is kept verbatim, unlike the JSON path.
    if (auto v = nonempty_text(fm, "model")) d.model = (*v == "inherit" || *v == "Inherit") ? "inherit" : *v;
    d.profile = nonempty_text(fm, "profile");
    d.modelRole = nonempty_text(fm, "modelRole");
    d.fallbackRole = nonempty_text(fm, "fallbackRole");
    if (const std::string* v = get(fm, "allowCredentialFailover"))
        d.allowCredentialFailover = is_one_of(trim(*v), {"true", "1", "yes"});
    if (const std::string* v = get(fm, "maxTurns")) d.maxTurns = parse_positive_int(*v);
    if (const std::string* v = get(fm, "tokenBudget")) if (auto n = parse_positive_int(*v)) d.tokenBudget = *n;
    // Unlike the positive-integer fields, zero and negative costs are accepted here.
    if (const std::string* v = get(fm, "maxCostMicros")) d.maxCostMicros = leading_int64(trim(*v));
    if (const std::string* v = get(fm, "timeoutMs")) d.timeoutMs = parse_positive_int(*v);
    if (const std::string* v = get(fm, "concurrency")) d.concurrency = parse_positive_int(*v);
    if (auto v = list_of("acceptance")) d.acceptance = std::move(*v);
    // A blank value is ignored, but a kept value is stored untrimmed.
    if (const std::string* v = get(fm, "initialPrompt")) if (!trim(*v).empty()) d.initialPrompt = *v;
    d.effort = nonempty_text(fm, "effort");
    if (auto v = nonempty_text(fm, "memory")) if (is_one_of(*v, {"user", "project", "local"})) d.memory = *v;
    if (auto v = nonempty_text(fm, "isolation")) if (is_one_of(*v, {"worktree", "remote"})) d.isolation = *v;
    // Both keys are read in this order, so a recognized "enableMcp" value overrides "mcp"; an
    // unrecognized value leaves the earlier setting.
    for (const char* key : {"mcp", "enableMcp"}) {
        if (const std::string* v = get(fm, key)) {
            const std::string t = trim(*v);
            if (is_one_of(t, {"true", "1", "yes"})) d.enableMcp = true;
            else if (is_one_of(t, {"false", "0", "no"})) d.enableMcp = false;
        }
    }
    // Only exact "true" or "false"; "yes" leaves background unset.
    if (auto v = nonempty_text(fm, "background")) {
        if (*v == "true") d.background = true;
        else if (*v == "false") d.background = false;
    }
    if (auto v = list_of("skills")) d.skills = std::move(*v);
    // The list error is checked only after every field is read, and it is the only refusal that
    // fills `refusal`.
    if (!list_error.empty()) {
        if (refusal) *refusal = list_error;
        return std::nullopt;
    }
    if (const std::string* v = get(fm, "permissionMode")) {
        const settings::AgentPermissionMode r = settings::parse_agent_permission_mode(trim(*v));
        // A bad mode refuses the definition without a reason; permission_mode_error recovers it.
        if (!r.ok) return std::nullopt;
        d.permissionMode = r.mode;
    }
    // Checked last: a file whose body trims to nothing is no definition, however complete its
    // front matter.
    if (d.prompt.empty()) return std::nullopt;
    return d;
}

std::optional<AgentDefinition> parse_agent_json(std::string_view name, std::string_view json_text, AgentSource source) {
    // With exceptions off, invalid JSON yields a discarded value, which is no object and so gives
    // nothing.
    const json obj = json::parse(json_text, nullptr, false);
    if (!obj.is_object() || name.empty()) return std::nullopt;
    auto description = json_nonempty_string(obj, "description");
    auto prompt = json_nonempty_string(obj, "prompt");
    if (!description || !prompt) return std::nullopt;
    AgentDefinition d;
    d.name = std::string(name);
    d.description = *description;
    d.prompt = *prompt;
    d.source = source;
    if (auto it = obj.find("tools"); it != obj.end() && it->is_array()) {
        std::vector<std::string> names = json_names(*it);
        // A "*" anywhere in the list collapses it to just "*", e.g. ["read_file","*"] becomes
        // ["*"].
        if (std::find(names.begin(), names.end(), "*") != names.end()) names = {"*"};
        d.tools = std::move(names);
    }
    if (auto it = obj.find("disallowedTools"); it != obj.end() && it->is_array()) d.disallowedTools = json_names(*it);
    if (auto v = json_nonempty_string(obj, "model")) {
        std::string lower = *v;
        // ASCII lower-casing is used only for the comparison; any other model keeps its original
        // case.
        for (char& c : lower) if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        d.model = lower == "inherit" ? "inherit" : *v;
    }
    d.profile = json_nonempty_string(obj, "profile");
    d.modelRole = json_nonempty_string(obj, "modelRole");
    d.fallbackRole = json_nonempty_string(obj, "fallbackRole");
    d.allowCredentialFailover = json_bool(obj, "allowCredentialFailover");
    // Only maxTurns must be positive; timeoutMs and concurrency accept zero and negatives after
    // clamping, and the two 64-bit fields are taken unclamped.
    if (auto n = json_int(obj, "maxTurns"); n && *n > 0) d.maxTurns = clamp32(*n);
    d.tokenBudget = json_int(obj, "tokenBudget");
    d.maxCostMicros = json_int(obj, "maxCostMicros");
    if (auto n = json_int(obj, "timeoutMs")) d.timeoutMs = clamp32(*n);
    if (auto n = json_int(obj, "concurrency")) d.concurrency = clamp32(*n);
    if (auto it = obj.find("acceptance"); it != obj.end() && it->is_array())
        for (const json& e : *it) if (e.is_string()) d.acceptance.push_back(e.get<std::string>());
    d.initialPrompt = json_nonempty_string(obj, "initialPrompt");
    // A string is trimmed, so a blank string gives an empty effort; an integer becomes its decimal
    // text, 3 giving "3".
    if (auto s = json_string(obj, "effort")) d.effort = trim(*s);
    else if (auto n = json_int(obj, "effort")) d.effort = std::to_string(*n);
    if (auto s = json_string(obj, "memory"); s && is_one_of(*s, {"user", "project", "local"})) d.memory = s;
    if (auto s = json_string(obj, "isolation"); s && is_one_of(*s, {"worktree", "remote"})) d.isolation = s;
    if (auto b = json_bool(obj, "mcp")) d.enableMcp = b;
    // Read after "mcp", so "enableMcp" wins when both are booleans.
    if (auto b = json_bool(obj, "enableMcp")) d.enableMcp = b;
    d.background = json_bool(obj, "background");
    if (auto it = obj.find("skills"); it != obj.end() && it->is_array())
        for (const json& e : *it)
            if (e.is_string()) if (std::string t = trim(e.get<std::string>()); !t.empty()) d.skills.push_back(t);
    if (auto v = json_nonempty_string(obj, "permissionMode")) {
        const settings::AgentPermissionMode r = settings::parse_agent_permission_mode(trim(*v));
        if (!r.ok) return std::nullopt;
        d.permissionMode = r.mode;
    }
    return d;
}

std::vector<AgentDefinition> parse_agents_json(std::string_view json_text, AgentSource source) {
    std::vector<AgentDefinition> out;
    const json doc = json::parse(json_text, nullptr, false);
    if (!doc.is_object()) return out;
    // nlohmann's default object keeps its members sorted by key (byte order).
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        if (!it.value().is_object()) continue;
        // Each member is dumped back to text and parsed again; members with no description or
        // prompt, or a bad mode, are dropped without notice.
        if (auto d = parse_agent_json(it.key(), it.value().dump(), source)) out.push_back(std::move(*d));
    }
    return out;
}

}  // namespace vesko::agent_defs

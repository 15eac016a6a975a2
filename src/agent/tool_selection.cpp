/*
 * Picks which tool schemas a prompt is offered. A fixed table gives each built-in tool its
 * capability classes, hint words, mutation level and risk level; other names get MCP or core
 * classes derived from the name. select_tools_for_prompt first narrows the catalogue by the
 * VESKO_TOOLS list. rank_tools_for_prompt then keeps the pinned tools and the best-scoring MCP and
 * core tools within the limits, and returns them in catalogue order. The scoring looks in the
 * lowered prompt for hint words and for build, edit, parallel, canvas and PDF requests.
 */
#include "agent/tool_selection.hpp"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "platform/executable_search.hpp"
#include "base/json_scan.hpp"
#include "base/text.hpp"

namespace vesko_agent {

using nlohmann::json;

namespace {

// One row per group of tools that share classes, hint words, mutation level and risk level.
// check_permission treats a non-zero mutation level as changing state, and ranking gives risk 0 a
// bonus.
struct ClassRow {
    std::vector<std::string_view> tools;
    std::vector<std::string> classes;
    std::vector<std::string> hints;
    std::int32_t mutation;
    std::int32_t risk;
};

// Built once on first use. No tool name appears in two rows, so the lookup's first match is the
// only one.
const std::vector<ClassRow>& class_table() {
    static const std::vector<ClassRow> rows = {
        {{"read_file"}, {"fs.read"}, {"read", "file", "inspect", "code"}, 0, 0},
        {{"grep"}, {"fs.search"}, {"search", "grep", "text", "code"}, 0, 0},
        {{"find_files", "glob_search", "list_dir"}, {"fs.discover"}, {"find", "file", "path", "list", "glob"}, 0, 0},
        {{"render_canvas"},
         {"fs.write"},
         {"canvas", "render", "diagram", "chart", "mermaid", "visualize", "plan", "report"},
         1,
         1},
        {{"document_to_pdf"},
         {"fs.read", "fs.write"},
         {"pdf", "document", "export", "convert", "report", "print"},
         1,
         1},
        {{"write_file", "edit_file", "NotebookEdit", "document_generate"},
         {"fs.write"},
         {"write", "edit", "change", "implement", "plan"},
         1,
         1},
        {{"web_fetch", "WebSearch"}, {"network.read"}, {"web", "http", "url", "docs", "search"}, 0, 0},
        {{"bash", "PowerShell"},
         {"process.spawn", "fs.write", "network"},
         {"shell", "build", "test", "command", "git"},
         3,
         3},
        {{"agent", "agent_batch"}, {"agent.delegate"}, {"parallel", "delegate", "research", "multitask"}, 3, 3},
        {{"agent_status", "agent_list", "agent_join", "BashOutput", "Skill", "AskUserQuestion", "TaskList", "TaskGet"},
         {"runtime.read"},
         {"status", "inspect", "task", "agent"},
         0,
         0},
        {{"TodoWrite", "TaskCreate", "TaskUpdate", "agent_kill", "KillShell", "EnterWorktree", "ExitWorktree",
          "SlashCommand", "LSP"},
         {"runtime.mutate"},
         {"task", "cancel", "worktree", "command"},
         1,
         3},
        {{"EnterPlanMode", "ExitPlanMode"}, {"workflow.transition"}, {"plan", "approval", "workflow"}, 1, 1},
    };
    return rows;
}

// Members of this family are pinned in every workflow.
const std::unordered_set<std::string>& agent_family() {
    static const std::unordered_set<std::string> family = {"agent", "agent_batch", "agent_join", "agent_status",
                                                           "agent_list"};
    return family;
}

// A plain substring test, so the hint "file" also matches "profile".
bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

// Pinned tools are kept whatever the limit. The checks run in order: render_canvas only when the
// prompt asks for a canvas, document_to_pdf only for a PDF request outside read-only workflows,
// the write and shell tools only outside read-only workflows, and ExitPlanMode only in workflow 2.
bool is_pinned(std::string_view name, std::int32_t workflow, bool wants_canvas, bool wants_pdf) {
    if (agent_family().count(std::string(name)) != 0) return true;
    if (name == "render_canvas") return wants_canvas;
    if (name == "document_to_pdf") return wants_pdf && !is_read_only_workflow(workflow);
    if (name == "read_file" || name == "grep" || name == "find_files") return true;
    if (!is_read_only_workflow(workflow) &&
        (name == "write_file" || name == "edit_file" || name == "bash" || name == "PowerShell")) {
        return true;
    }
    return workflow == 2 && name == "ExitPlanMode";
}

// Falls back when the variable is unset, has no leading number, is negative, or is zero where zero
// is not allowed. A value of "0" gives 16 for VESKO_MAX_TOOLS but 0 for VESKO_MAX_MCP_TOOLS.
std::uint64_t env_limit(const char* name, std::uint64_t fallback, bool zero_allowed) {
    const std::string value = vesko::subprocess::getenv_utf8(name);
    const auto n = parse_leading_int(value);
    if (!n || *n < 0 || (*n == 0 && !zero_allowed)) return fallback;
    return static_cast<std::uint64_t>(*n);
}

}  // namespace

bool is_read_only_workflow(std::int32_t workflow) { return workflow == 1 || workflow == 2; }

// An empty word counts as found.
bool contains_any(std::string_view text, const std::vector<std::string_view>& words) {
    for (std::string_view w : words) {
        if (w.empty() || contains(text, w)) return true;
    }
    return false;
}

// Skips leading whitespace, then reads an optional sign and the digits, ignoring whatever follows,
// and clamps to the 32-bit range. "  42abc" gives 42, "99999999999" gives 2147483647,
// "-99999999999" gives -2147483648, and "abc" or "-" gives nothing.
std::optional<std::int64_t> parse_leading_int(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r' ||
                               text[i] == '\v' || text[i] == '\f')) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return std::nullopt;
    std::int64_t value = 0;
    constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        // Capping each step at kMax + 1 keeps the product from overflowing and still lets a
        // negative value reach the 32-bit minimum, which is -(kMax + 1).
        value = std::min<std::int64_t>(value * 10 + (text[i] - '0'), kMax + 1);
    }
    if (negative) return std::max<std::int64_t>(-value, std::numeric_limits<std::int32_t>::min());
    return std::min(value, kMax);
}

ToolCapability tool_capability_class(std::string_view name) {
    ToolCapability cap;
    cap.name = std::string(name);
    for (const ClassRow& row : class_table()) {
        if (std::find(row.tools.begin(), row.tools.end(), name) != row.tools.end()) {
            cap.classes = row.classes;
            cap.hints = row.hints;
            cap.mutation_level = row.mutation;
            cap.risk_level = row.risk;
            return cap;
        }
    }
    // A name outside the table is an MCP tool when it starts with "mcp__". Its hints add each part
    // of at least two characters between underscores, so "mcp__fs__read_file" gives the hints mcp,
    // external, the whole name, fs, read and file.
    const std::string lowered = vesko::text::ascii_lower(name);
    if (name.substr(0, 5) == "mcp__") {
        cap.classes = {"external.mcp"};
        cap.hints = {"mcp", "external", lowered};
        std::string_view rest = std::string_view(lowered).substr(5);
        std::size_t start = 0;
        while (start <= rest.size()) {
            const std::size_t end = rest.find('_', start);
            const std::string_view part = rest.substr(start, end == std::string_view::npos ? rest.npos : end - start);
            if (part.size() >= 2) cap.hints.emplace_back(part);
            if (end == std::string_view::npos) break;
            start = end + 1;
        }
        return cap;
    }
    // Any other name gets the class "core.<lowered name>" and itself as the only hint.
    cap.classes = {"core." + lowered};
    cap.hints = {lowered};
    return cap;
}

bool prompt_wants_pdf(std::string_view prompt) { return contains(vesko::text::ascii_lower(prompt), "pdf"); }

bool prompt_wants_canvas(std::string_view prompt) {
    if (prompt.empty()) return false;
    const std::string p = vesko::text::ascii_lower(prompt);
    if (contains(p, "render_canvas")) return true;
    // Naming render_canvas is enough; "canvas" alone needs one of these verbs or phrases beside
    // it.
    if (contains(p, "canvas") &&
        contains_any(p, {"render", "draw", "output", "generate", "create", "produce", "show", "plot", "visualiz",
                         "to canvas", "on canvas", "in canvas", "into canvas", "in the canvas"})) {
        return true;
    }
    if (contains(p, "\xE7\x94\xBB\xE5\xB8\x83") &&  // 画布
        contains_any(p, {"\xE8\xBE\x93\xE5\x87\xBA", "\xE7\x94\x9F\xE6\x88\x90", "\xE7\xBB\x98\xE5\x88\xB6",
                         "\xE6\xB8\xB2\xE6\x9F\x93", "\xE5\x88\xB0\xE7\x94\xBB\xE5\xB8\x83",
                         "\xE5\x88\xB0\xE6\x88\x91"})) {
        return true;
    }
    return false;
}

std::string schema_tool_name(std::string_view schema) { return schema_head(schema).name; }

// Splits on commas, semicolons, spaces, tabs and newlines, skipping empty pieces. "read_file,
// grep;;bash" gives {bash, grep, read_file}.
std::set<std::string> parse_tool_name_set(std::optional<std::string_view> text) {
    std::set<std::string> out;
    if (!text) return out;
    std::string current;
    for (const char c : *text) {
        if (c == ',' || c == ';' || c == ' ' || c == '\t' || c == '\n') {
            if (!current.empty()) out.insert(std::move(current));
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    if (!current.empty()) out.insert(std::move(current));
    return out;
}

// An unset or empty VESKO_TOOLS, or one with only separators, leaves the catalogue as it is.
// Otherwise only schemas whose name is listed exactly are kept.
std::vector<std::string> filter_tools_by_env(const std::vector<std::string>& schemas) {
    const std::string value = vesko::subprocess::getenv_utf8("VESKO_TOOLS");
    const auto names = parse_tool_name_set(value.empty() ? std::nullopt : std::optional<std::string_view>(value));
    if (names.empty()) return schemas;
    std::vector<std::string> out;
    for (const std::string& s : schemas) {
        const std::string name = schema_tool_name(s);
        if (!name.empty() && names.count(name) != 0) out.push_back(s);
    }
    return out;
}

std::vector<std::string> rank_tools_for_prompt(const std::vector<std::string>& schemas, std::string_view prompt,
                                               std::int32_t workflow, std::uint64_t limit) {
    // A limit of 0, or one that covers every schema, returns the list unchanged without ranking.
    if (limit == 0 || limit >= schemas.size()) return schemas;
    const std::string p = vesko::text::ascii_lower(prompt);
    const bool wants_canvas = prompt_wants_canvas(prompt);
    const bool wants_pdf = prompt_wants_pdf(prompt);
    const bool read_only = is_read_only_workflow(workflow);
    const bool build = contains_any(p, {"test", "build", "compile"});
    const bool edit = contains_any(p, {"edit", "fix", "implement", "change"});
    const bool parallel = contains_any(p, {"parallel", "independent", "multitask"});

    std::vector<ToolCandidate> pinned;
    std::vector<ToolCandidate> mcp;
    std::vector<ToolCandidate> core;
    for (std::size_t i = 0; i < schemas.size(); ++i) {
        SchemaHead head = schema_head(schemas[i]);
        // A schema whose head is not an object is skipped, so it is never offered once ranking
        // happens.
        if (!head.object) continue;
        ToolCandidate c;
        c.index = i;
        c.name = std::move(head.name);
        c.pinned = is_pinned(c.name, workflow, wants_canvas, wants_pdf);
        c.mcp = c.name.rfind("mcp__", 0) == 0;
        const ToolCapability cap = tool_capability_class(c.name);
        // Each hint found in the prompt adds 5. web_fetch with "fetch the docs url" scores 5 for
        // "url", 5 for "docs" and 2 for risk 0, 12 in all.
        for (const std::string& h : cap.hints) {
            if (contains(p, h)) c.score += 5;
        }
        if (cap.risk_level == 0) c.score += 2;
        // In read-only workflows a mutating tool loses 100; negative scores are removed further
        // down.
        if (read_only && cap.mutation_level != 0) c.score -= 100;
        if (c.name == "read_file" || c.name == "grep" || c.name == "find_files" || c.name == "AskUserQuestion") {
            c.score += 4;
        }
        if (build && (c.name == "bash" || c.name == "PowerShell")) c.score += 12;
        if (edit && (c.name == "write_file" || c.name == "edit_file")) c.score += 12;
        if (parallel && (c.name == "agent" || c.name == "agent_batch")) c.score += 12;
        // Pinned tools bypass the limits, while MCP and core tools compete in separate lists.
        if (c.pinned) {
            pinned.push_back(std::move(c));
        } else if (c.mcp) {
            mcp.push_back(std::move(c));
        } else {
            core.push_back(std::move(c));
        }
    }
    const auto by_score = [](const ToolCandidate& a, const ToolCandidate& b) { return a.score > b.score; };
    // MCP tools have their own cap (VESKO_MAX_MCP_TOOLS, default 128, zero allowed) and do not
    // count against `limit`. A negative MCP score is always dropped.
    const std::uint64_t mcp_limit = env_limit("VESKO_MAX_MCP_TOOLS", 128, true);
    std::stable_sort(mcp.begin(), mcp.end(), by_score);
    mcp.erase(std::remove_if(mcp.begin(), mcp.end(), [](const ToolCandidate& c) { return c.score < 0; }), mcp.end());
    if (mcp.size() > mcp_limit) mcp.resize(mcp_limit);
    // Core tools get what the pinned ones leave: limit 16 with 9 pinned leaves 7, and more pinned
    // tools than the limit leave 0.
    const std::uint64_t budget = limit > pinned.size() ? limit - pinned.size() : 0;
    std::stable_sort(core.begin(), core.end(), by_score);
    // Core tools with negative scores are dropped only in read-only workflows.
    if (read_only) {
        core.erase(std::remove_if(core.begin(), core.end(), [](const ToolCandidate& c) { return c.score < 0; }),
                   core.end());
    }
    // Dropped core tools are set aside only so that ExitPlanMode can be brought back.
    std::vector<ToolCandidate> dropped;
    if (core.size() > budget) {
        dropped.assign(std::make_move_iterator(core.begin() + static_cast<std::ptrdiff_t>(budget)),
                       std::make_move_iterator(core.end()));
        core.resize(budget);
    }

    std::vector<ToolCandidate> kept = std::move(pinned);
    // A model that enters plan mode must be able to leave it within the same
    // prompt: ExitPlanMode is kept wherever EnterPlanMode is.
    const auto named = [](std::string_view n) { return [n](const ToolCandidate& c) { return c.name == n; }; };
    const bool enter_kept = std::any_of(kept.begin(), kept.end(), named("EnterPlanMode")) ||
                            std::any_of(core.begin(), core.end(), named("EnterPlanMode"));
    if (enter_kept) {
        const auto exit_dropped = std::find_if(dropped.begin(), dropped.end(), named("ExitPlanMode"));
        // This may leave the core list one past its budget.
        if (exit_dropped != dropped.end()) core.push_back(std::move(*exit_dropped));
    }
    kept.insert(kept.end(), mcp.begin(), mcp.end());
    kept.insert(kept.end(), core.begin(), core.end());
    // Sorting by index returns the kept schemas in catalogue order, whatever their score.
    std::sort(kept.begin(), kept.end(), [](const ToolCandidate& a, const ToolCandidate& b) { return a.index < b.index; });
    std::vector<std::string> out;
    out.reserve(kept.size());
    for (const ToolCandidate& c : kept) out.push_back(schemas[c.index]);
    return out;
}

// Filters by VESKO_TOOLS first, then ranks with VESKO_MAX_TOOLS as the limit (default 16; zero
// falls back to it).
std::vector<std::string> select_tools_for_prompt(const std::vector<std::string>& catalog, std::string_view prompt,
                                                 std::int32_t workflow) {
    const std::vector<std::string> filtered = filter_tools_by_env(catalog);
    const std::uint64_t limit = env_limit("VESKO_MAX_TOOLS", 16, false);
    return rank_tools_for_prompt(filtered, prompt, workflow, limit);
}

// Returns the names of catalogue tools that were not offered, in catalogue order. Schemas without
// a name are skipped on both sides.
std::vector<std::string> tools_not_offered(const std::vector<std::string>& catalog,
                                           const std::vector<std::string>& offered) {
    std::unordered_set<std::string> names;
    for (const std::string& s : offered) {
        std::string n = schema_tool_name(s);
        if (!n.empty()) names.insert(std::move(n));
    }
    std::vector<std::string> out;
    for (const std::string& s : catalog) {
        std::string n = schema_tool_name(s);
        if (!n.empty() && names.count(n) == 0) out.push_back(std::move(n));
    }
    return out;
}

}  // namespace vesko_agent

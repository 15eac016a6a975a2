/*
 * Builds Mermaid flowchart text and a plain-text run summary from DAG node specs and a run result.
 * Both flowcharts share write_graph, which emits every node box first and then one edge per
 * dependency, with every id passed through mermaid_node_id. The result chart adds classDef lines
 * before the graph and class lines after it. The summary walks result.nodes twice: once for the
 * counts and the slowest node, then once for the per-node lines.
 */
#include "dag/render.hpp"

#include <unordered_map>

#include "base/text.hpp"

namespace vesko::dag {

namespace {

// Byte budget for the prompt part of a label; utf8_prefix keeps the cut on a character boundary.
constexpr std::size_t kLabelPromptBytes = 40;

bool ascii_alnum(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Tool nodes show the tool name, or the id when the name is empty. Other nodes show a deep or
// graph prefix and the start of the prompt, or the id when the prompt is empty.
std::string label_of(const DagNodeSpec& node) {
    std::string label;
    if (node.kind == "tool") {
        label = "\xF0\x9F\x94\xA7 " + (node.tool.empty() ? node.id : node.tool);
    } else {
        label = node.deep ? "deep: " : "graph: ";
        if (node.prompt.empty()) label += node.id;
        else label += text::utf8_prefix(node.prompt, kLabelPromptBytes);
    }
    // A quote or line break would end the quoted Mermaid label early or split the line.
    for (char& c : label) {
        if (c == '"' || c == '\n') c = ' ';
    }
    return label;
}

void write_graph(const std::vector<DagNodeSpec>& nodes, std::string& out) {
    for (const DagNodeSpec& node : nodes) {
        out += "  " + mermaid_node_id(node.id) + "[\"" + label_of(node) + "\"]\n";
    }
    for (const DagNodeSpec& node : nodes) {
        const std::string to = mermaid_node_id(node.id);
        // A dependency that is not among `nodes` still gets an edge.
        for (const std::string& dep : node.depends_on) out += "  " + mermaid_node_id(dep) + " --> " + to + "\n";
    }
}

const char* mark_of(const std::string& status) {
    if (status == "ok") return "\xE2\x9C\x93";       // ✓
    if (status == "error") return "\xE2\x9C\x97";    // ✗
    if (status == "skipped") return "\xE2\x86\xB7";  // ↷
    return "\xC2\xB7";                               // ·
}

std::string joined(const std::vector<std::string>& parts, const char* separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += separator;
        out += parts[i];
    }
    return out;
}

}  // namespace

// For example, "a-b_c" becomes "n_a_2Db__c": letters are kept, '-' (0x2D) becomes "_2D" and '_' is
// doubled.
std::string mermaid_node_id(const std::string& id) {
    static const char* digits = "0123456789ABCDEF";
    std::string out = "n_";
    for (unsigned char c : id) {
        if (ascii_alnum(c)) {
            out.push_back(static_cast<char>(c));
        } else if (c == '_') {
            out += "__";
        } else {
            out.push_back('_');
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 15]);
        }
    }
    return out;
}

std::string render_dag_spec_mermaid(const std::vector<DagNodeSpec>& nodes) {
    std::string out = "flowchart TD\n";
    write_graph(nodes, out);
    return out;
}

std::string render_dag_mermaid(const std::vector<DagNodeSpec>& nodes, const AgentDagResult& result) {
    std::string out = "flowchart TD\n";
    out += "  classDef ok fill:#1b3a1b,stroke:#2ea043,color:#d6f5d6;\n";
    out += "  classDef err fill:#3a1b1b,stroke:#f85149,color:#ffd6d6;\n";
    out += "  classDef skip fill:#2a2a2a,stroke:#666,color:#aaa;\n";
    write_graph(nodes, out);
    std::unordered_map<std::string, std::string> status;
    // When result.nodes repeats an id, the last status wins. Spec nodes missing from the result
    // get no class line.
    for (const DagNodeResult& n : result.nodes) status[n.id] = n.status;
    for (const DagNodeSpec& node : nodes) {
        auto it = status.find(node.id);
        if (it == status.end()) continue;
        const char* cls = it->second == "ok" ? "ok" : it->second == "error" ? "err" : it->second == "skipped" ? "skip" : nullptr;
        if (cls) out += "  class " + mermaid_node_id(node.id) + " " + cls + ";\n";
    }
    return out;
}

std::string render_dag_flow_summary(const AgentDagResult& result) {
    std::size_t ok = 0, error = 0, skipped = 0;
    const DagNodeResult* slowest = nullptr;
    for (const DagNodeResult& n : result.nodes) {
        if (n.status == "ok") ++ok;
        else if (n.status == "error") ++error;
        else if (n.status == "skipped") ++skipped;
        // Only ok and error nodes compete for slowest, and the strict greater-than keeps the first
        // of equal durations.
        if ((n.status == "ok" || n.status == "error") && (!slowest || n.duration_ms > slowest->duration_ms)) {
            slowest = &n;
        }
    }
    std::string out = "DAG flow: " + std::to_string(result.nodes.size()) + " node(s), " + std::to_string(ok) +
                      " ok, " + std::to_string(error) + " error, " + std::to_string(skipped) +
                      " skipped \xC2\xB7 peak \xE2\x88\xA5 " + std::to_string(result.peak_running) + " \xC2\xB7 " +
                      std::to_string(result.duration_ms) + " ms";
    // When the slowest duration is 0 ms, this part is left out.
    if (slowest && slowest->duration_ms > 0) {
        out += " \xC2\xB7 slowest: " + slowest->id + " (" + std::to_string(slowest->duration_ms) + " ms)";
    }
    if (!result.critical_path.empty()) {
        out += " \xC2\xB7 critical: " + joined(result.critical_path, " \xE2\x86\x92 ");
    }
    out += "\n";
    // One line per result entry, with the dependency list and the error added only when non-empty.
    for (const DagNodeResult& n : result.nodes) {
        out += "  " + std::string(mark_of(n.status)) + " " + n.id + " (" + n.kind + ") " +
               std::to_string(n.duration_ms) + " ms";
        if (!n.depends_on.empty()) out += "  \xE2\x86\x90 " + joined(n.depends_on, ", ");
        if (!n.error.empty()) out += "  [" + n.error + "]";
        out += "\n";
    }
    return out;
}

}  // namespace vesko::dag

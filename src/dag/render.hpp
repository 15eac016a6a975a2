// Text for people about a DAG and its run: two Mermaid flowcharts (the graph
// before it runs, and the same graph coloured by the outcome) and a plain
// flow summary with counts, peak parallelism, time, the slowest node and the
// critical path, then one line per finished node.
//
// Node ids from DAG files and router output can hold anything, so the
// flowcharts never write them raw: each becomes mermaid_node_id(id), which
// keeps ASCII letters and digits and writes every other byte as "_" and two
// hex digits ("_" itself as "__"), behind the prefix "n_". Distinct ids stay
// distinct and no id can be read as a keyword ("end"), an edge or a
// directive. Labels are cut to 40 bytes on a character boundary, with double
// quotes and line breaks turned into spaces. Pure; never fails; lines end
// with "\n".
#pragma once

#include <string>
#include <vector>

#include "dag/agent_dag_result.hpp"
#include "dag/dag_file.hpp"

namespace vesko::dag {

std::string mermaid_node_id(const std::string& id);

// "flowchart TD", one box per node, one edge per dependency.
std::string render_dag_spec_mermaid(const std::vector<DagNodeSpec>& nodes);

// As above, with the ok/err/skip classes and one class line per node whose
// status is "ok", "error" or "skipped". Nodes added at run time are not drawn.
std::string render_dag_mermaid(const std::vector<DagNodeSpec>& nodes, const AgentDagResult& result);

// The headline and one line per entry of result.nodes; always ends with "\n".
std::string render_dag_flow_summary(const AgentDagResult& result);

}  // namespace vesko::dag

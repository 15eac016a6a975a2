// NotebookEdit: replaces, inserts or deletes one cell of a Jupyter notebook
// addressed by cell id. The notebook is parsed whole, changed in memory,
// written back with sorted keys and a one-space indent, atomically; every
// refusal leaves the file untouched.
//
// A cell whose type changes keeps a valid nbformat shape: a markdown cell
// loses `outputs` and `execution_count`, a code cell gains them (empty) when
// missing. A notebook older than nbformat 4.5 has no cell ids, so a cell
// inserted there gets none either.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "platform/tool_result.hpp"

namespace vesko_agent {

// -1 for an empty id, -2 when no cell matches, else the first cell (an
// object) whose `id` equals `cell_id`.
std::int64_t find_notebook_cell(const nlohmann::json& cells, const std::string& cell_id);

// Eight lowercase hexadecimal digits from a freshly seeded mt19937_64.
std::string random_cell_id();

}  // namespace vesko_agent

namespace vesko::tool {

// The work of NotebookEdit after its path was resolved: `input` is the call's
// input (its `notebook_path` already checked), `resolved` the file to change
// and `shown` the input path for replies.
query::ToolResult edit_notebook(const nlohmann::json& input, const std::string& resolved, const std::string& shown);

}  // namespace vesko::tool

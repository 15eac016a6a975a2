/*
 * Changes one cell of a Jupyter notebook held as parsed JSON. find_notebook_cell locates a cell by
 * id, random_cell_id makes ids for inserted cells, set_cell_type reshapes a cell whose type
 * changes, has_cell_ids decides whether a new cell gets an id, and has_inexact_integer refuses
 * files whose integers would not survive a rewrite. edit_notebook checks the input first, then
 * reads and parses the file, scans it, changes the cells in memory, checks that the file is
 * writable and writes it atomically. Every return before that write leaves the file on disk
 * unchanged.
 */
#include "tools/notebook_edit.hpp"

#include <nlohmann/json.hpp>

#include <random>

#include "platform/tool_dispatch.hpp"
#include "platform/fs.hpp"
#include "base/text.hpp"

namespace vesko_agent {

std::int64_t find_notebook_cell(const nlohmann::json& cells, const std::string& cell_id) {
    // The early return matters because value() gives an empty string for a cell without `id`, so
    // an empty cell_id would otherwise match the first id-less cell; callers only test for a
    // negative result.
    if (cell_id.empty()) return -1;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        const auto& cell = cells[i];
        // value() on a non-object would throw, so stray array entries are skipped rather than
        // matched.
        if (!cell.is_object()) continue;
        if (cell.value("id", std::string()) == cell_id) return static_cast<std::int64_t>(i);
    }
    return -2;
}

std::string random_cell_id() {
    static constexpr char kHex[] = "0123456789abcdef";
    std::mt19937_64 engine{std::random_device{}()};
    std::string id;
    // Each draw keeps its low four bits, which gives one of the sixteen digits, and eight draws
    // make the id; the engine is seeded anew on every call.
    for (int i = 0; i < 8; ++i) id.push_back(kHex[engine() & 0xF]);
    return id;
}

}  // namespace vesko_agent

namespace vesko::tool {
namespace {

using vesko_agent::tool_error;
using vesko_agent::tool_ok;

void set_cell_type(nlohmann::json& cell, const std::string& type) {
    cell["cell_type"] = type;
    // An existing `outputs` or `execution_count` is kept, so turning a code cell into code again
    // changes nothing; erasing an absent key is harmless.
    if (type == "code") {
        if (!cell.contains("outputs")) cell["outputs"] = nlohmann::json::array();
        if (!cell.contains("execution_count")) cell["execution_count"] = nullptr;
    } else {
        cell.erase("outputs");
        cell.erase("execution_count");
    }
}

// nbformat 4.5 introduced cell ids; older notebooks must not carry them.
bool has_cell_ids(const nlohmann::json& notebook) {
    auto major = notebook.find("nbformat");
    auto minor = notebook.find("nbformat_minor");
    // Missing or non-integer version fields count as new enough for ids. For example, 4.4 gives
    // false, while 4.5 and 5.0 give true.
    if (major == notebook.end() || minor == notebook.end() || !major->is_number_integer() ||
        !minor->is_number_integer())
        return true;
    return major->get<std::int64_t>() > 4 || (major->get<std::int64_t>() == 4 && minor->get<std::int64_t>() >= 5);
}

// Whether the JSON text holds an integer beyond 64 bits. The parser keeps
// such a number only as a double, so writing the notebook back would change
// its digits (an output of 2**100 would come back as 1.2676506002282294e+30)
// in cells the edit never touched.
bool has_inexact_integer(const std::string& text) {
    // Every callback accepts except number_float on text without '.', 'e' or 'E', an integer too
    // large for 64 bits, which marks the scan and returns false to stop early. For example,
    // "1267650600228229401496703205376" stops the scan, but "1.5" does not.
    struct Scan : nlohmann::json_sax<nlohmann::json> {
        bool inexact = false;
        bool null() override { return true; }
        bool boolean(bool) override { return true; }
        bool number_integer(number_integer_t) override { return true; }
        bool number_unsigned(number_unsigned_t) override { return true; }
        bool number_float(number_float_t, const string_t& raw) override {
            if (raw.find_first_of(".eE") == string_t::npos) inexact = true;
            return !inexact;
        }
        bool string(string_t&) override { return true; }
        bool binary(binary_t&) override { return true; }
        bool start_object(std::size_t) override { return true; }
        bool key(string_t&) override { return true; }
        bool end_object() override { return true; }
        bool start_array(std::size_t) override { return true; }
        bool end_array() override { return true; }
        bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
            return false;
        }
    } scan;
    // A parse error simply ends the scan, and the result reports only the inexact flag; the
    // structure check in edit_notebook has already run by then.
    nlohmann::json::sax_parse(text, &scan, nlohmann::json::input_format_t::json, false);
    return scan.inexact;
}

}  // namespace

query::ToolResult edit_notebook(const nlohmann::json& input, const std::string& resolved, const std::string& shown) {
    // edit_mode defaults to replace when absent.
    const std::string mode = input.value("edit_mode", std::string("replace"));
    if (mode != "replace" && mode != "insert" && mode != "delete")
        return tool_error("NotebookEdit: edit_mode must be replace|insert|delete");
    if (mode != "delete") {
        auto it = input.find("new_source");
        if (it == input.end() || !it->is_string())
            return tool_error("NotebookEdit: `new_source` is required for replace/insert");
    }
    // For delete, new_source may be absent and becomes an empty string that is never used.
    const std::string new_source = input.value("new_source", std::string());
    const std::string cell_id = input.value("cell_id", std::string());
    const std::string cell_type = input.value("cell_type", std::string());
    if (!cell_type.empty() && cell_type != "code" && cell_type != "markdown")
        return tool_error("NotebookEdit: cell_type must be code|markdown");
    // A replace with no cell_type keeps the cell's current type, but a new cell has no type to
    // keep.
    if (mode == "insert" && cell_type.empty())
        return tool_error("NotebookEdit: cell_type is required for edit_mode=insert");

    auto bytes = fs::read_file(resolved);
    if (!bytes) return tool_error("NotebookEdit: cannot read notebook: " + shown);
    // With exceptions off, bad JSON yields a discarded value, which fails the is_object test that
    // follows.
    nlohmann::json notebook = nlohmann::json::parse(*bytes, nullptr, false);
    if (!notebook.is_object() || !notebook.contains("cells") || !notebook["cells"].is_array())
        return tool_error("NotebookEdit: not a valid notebook (missing cells[])");
    if (has_inexact_integer(*bytes))
        return tool_error("NotebookEdit: " + shown +
                          " holds an integer too large to write back exactly; the notebook was left unchanged.");
    nlohmann::json& cells = notebook["cells"];

    std::string reply;
    if (mode == "replace") {
        std::int64_t at = vesko_agent::find_notebook_cell(cells, cell_id);
        if (at < 0) return tool_error("NotebookEdit: cell_id not found for replace");
        nlohmann::json& cell = cells[static_cast<std::size_t>(at)];
        cell["source"] = new_source;
        if (!cell_type.empty()) set_cell_type(cell, cell_type);
        reply = "replaced cell " + cell_id + " in " + shown;
    } else if (mode == "insert") {
        std::size_t index = 0;
        // Without a cell_id the cell goes first; with one it goes right after the match. For
        // example, a match at 2 gives index 3.
        if (!cell_id.empty()) {
            std::int64_t at = vesko_agent::find_notebook_cell(cells, cell_id);
            if (at < 0) return tool_error("NotebookEdit: cell_id not found for insert");
            index = static_cast<std::size_t>(at) + 1;
        }
        nlohmann::json cell = {{"cell_type", cell_type}, {"metadata", nlohmann::json::object()}, {"source", new_source}};
        if (has_cell_ids(notebook)) cell["id"] = vesko_agent::random_cell_id();
        if (cell_type == "code") {
            cell["outputs"] = nlohmann::json::array();
            cell["execution_count"] = nullptr;
        }
        cells.insert(cells.begin() + static_cast<std::ptrdiff_t>(index), std::move(cell));
        reply = "inserted " + cell_type + " cell into " + shown;
    } else {
        std::int64_t at = vesko_agent::find_notebook_cell(cells, cell_id);
        if (at < 0) return tool_error("NotebookEdit: cell_id not found for delete");
        cells.erase(static_cast<std::size_t>(at));
        reply = "deleted cell " + cell_id + " in " + shown;
    }
    // The check comes after the in-memory edit but before any write, so a read-only file is never
    // touched.
    if (!fs::check_writable(resolved)) {
        return tool_error("NotebookEdit: " + shown + " is read-only for this user; it was left unchanged.");
    }
    if (!fs::write_atomic(resolved, text::safe_json_dump(notebook, 1))) return tool_error("NotebookEdit: write failed");
    return tool_ok(reply);
}

}  // namespace vesko::tool

// NotebookEdit on real notebooks, checked with nbformat's own validator, and
// the to-do and task lists.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "run_command.hpp"
#include "temp_dir.hpp"
#include "tools/notebook_edit.hpp"
#include "tools/todo_tools.hpp"

namespace vesko::tool {
namespace {

using vesko::testing::read_text;
using vesko::testing::TempDir;
using vesko::testing::write_text;

// Two cells: code cell c1, with outputs and an execution count, then markdown cell m1. Its keys
// are not in sorted order, so the tests can see that the tool rewrites them sorted.
const char* kNotebook = R"NB({"nbformat": 4, "nbformat_minor": 5, "metadata": {},
 "cells": [{"source": "print(1)", "cell_type": "code", "id": "c1", "metadata": {}, "outputs": [], "execution_count": 1},
           {"cell_type": "markdown", "id": "m1", "metadata": {}, "source": "# T"}]})NB";

// nbformat's validator, run by the system Python that carries the package.
std::string nbformat_problem(const std::filesystem::path& path) {
    // The path is shell-quoted, and stderr is merged into the captured output, so a validation
    // error's text reaches the test's failure message.
    auto r = vesko::testing::run_command(
        "/usr/bin/python3 -c 'import sys, nbformat; nbformat.validate(nbformat.read(sys.argv[1], as_version=4))' " +
        vesko::testing::sh_quote(path.string()) + " 2>&1");
    // Exit status 0 gives the empty string, so tests expect "". A failure with no output at all
    // gets a fixed message instead of an empty one, which would otherwise read as a pass.
    return r.status == 0 ? std::string() : (r.out.empty() ? "python3-nbformat missing" : r.out);
}

// Each test gets a fresh temporary folder holding kNotebook, so edits never leak between tests.
class Notebook : public ::testing::Test {
protected:
    void SetUp() override { write_text(path_, kNotebook); }
    // The full path is where the tool reads and writes; "nb.ipynb" is only the name shown in its
    // replies.
    query::ToolResult edit(nlohmann::json input) { return edit_notebook(input, path_.string(), "nb.ipynb"); }
    // The file is re-read on every call, so each check sees what is on disk after the last edit.
    nlohmann::json cells() { return nlohmann::json::parse(read_text(path_))["cells"]; }
    // dir_ must stay declared before path_: members are initialised in declaration order, and
    // path_ is built from dir_.
    TempDir dir_;
    std::filesystem::path path_ = dir_ / "nb.ipynb";
};

// The replace reply names the cell and the display name, not the full path.
TEST_F(Notebook, ReplaceWritesSortedKeysWithOneSpaceIndent) {
    auto r = edit({{"cell_id", "c1"}, {"new_source", "print(2)"}});
    EXPECT_EQ(r.content, "replaced cell c1 in nb.ipynb");
    const std::string text = read_text(path_);
    // The first ten characters show sorted keys ("cells" before "metadata" and "nbformat") and a
    // one-space indent.
    EXPECT_EQ(text.substr(0, 10), "{\n \"cells\"");
    // The written file has no trailing newline.
    EXPECT_NE(text.back(), '\n');
    EXPECT_EQ(cells()[0]["source"], "print(2)");
    EXPECT_EQ(nbformat_problem(path_), "");
}

TEST_F(Notebook, TypeChangesStayValid) {
    // Code to markdown drops the code-only outputs field.
    ASSERT_FALSE(edit({{"cell_id", "c1"}, {"new_source", "text"}, {"cell_type", "markdown"}}).is_error);
    EXPECT_FALSE(cells()[0].contains("outputs"));
    EXPECT_EQ(nbformat_problem(path_), "");
    // Markdown to code adds an empty outputs array and a null execution_count, both of which a
    // code cell needs to pass validation.
    ASSERT_FALSE(edit({{"cell_id", "m1"}, {"new_source", "x = 1"}, {"cell_type", "code"}}).is_error);
    EXPECT_EQ(cells()[1]["outputs"], nlohmann::json::array());
    EXPECT_TRUE(cells()[1]["execution_count"].is_null());
    EXPECT_EQ(nbformat_problem(path_), "");
}

TEST_F(Notebook, InsertAndDelete) {
    // An insert with no cell_id places the new cell first, and a fresh id of 8 characters is
    // generated.
    auto r = edit({{"edit_mode", "insert"}, {"new_source", "first"}, {"cell_type", "markdown"}});
    EXPECT_EQ(r.content, "inserted markdown cell into nb.ipynb");
    EXPECT_EQ(cells()[0]["source"], "first");
    EXPECT_FALSE(cells()[0].contains("outputs"));
    EXPECT_EQ(cells()[0]["id"].get<std::string>().size(), 8u);
    // An insert with cell_id places the cell after that cell; m1 is last, so the new cell becomes
    // the back of the list.
    edit({{"edit_mode", "insert"}, {"cell_id", "m1"}, {"new_source", "last"}, {"cell_type", "code"}});
    EXPECT_EQ(cells().back()["source"], "last");
    EXPECT_EQ(nbformat_problem(path_), "");
    EXPECT_EQ(edit({{"edit_mode", "delete"}, {"cell_id", "c1"}}).content, "deleted cell c1 in nb.ipynb");
    // Two cells plus two inserts make 4, and one delete leaves 3.
    EXPECT_EQ(cells().size(), 3u);
}

TEST_F(Notebook, RefusalsLeaveTheFileUntouched) {
    const std::string before = read_text(path_);
    struct Row {
        nlohmann::json input;
        const char* reply;
    };
    // Each row has exactly one problem. Row two shows that cell_type without new_source still asks
    // for new_source. Row six shows that a delete without cell_id is reported as not found.
    const std::vector<Row> rows = {
        {{{"edit_mode", "move"}}, "NotebookEdit: edit_mode must be replace|insert|delete"},
        {{{"cell_type", "code"}, {"cell_id", "c1"}}, "NotebookEdit: `new_source` is required for replace/insert"},
        {{{"new_source", "x"}, {"cell_type", "raw"}}, "NotebookEdit: cell_type must be code|markdown"},
        {{{"edit_mode", "insert"}, {"new_source", "x"}}, "NotebookEdit: cell_type is required for edit_mode=insert"},
        {{{"new_source", "x"}, {"cell_id", "nope"}}, "NotebookEdit: cell_id not found for replace"},
        {{{"edit_mode", "delete"}}, "NotebookEdit: cell_id not found for delete"},
        {{{"edit_mode", "insert"}, {"cell_id", "zz"}, {"new_source", "x"}, {"cell_type", "code"}},
         "NotebookEdit: cell_id not found for insert"},
    };
    for (const Row& row : rows) {
        auto r = edit(row.input);
        EXPECT_TRUE(r.is_error);
        EXPECT_EQ(r.content, row.reply);
    }
    // After every refusal the file is byte-for-byte what SetUp wrote.
    EXPECT_EQ(read_text(path_), before);
    // A cells field that is not an array is refused before any cell lookup.
    write_text(path_, "{\"cells\": 3}");
    EXPECT_EQ(edit({{"new_source", "x"}, {"cell_id", "c1"}}).content,
              "NotebookEdit: not a valid notebook (missing cells[])");
    // For an unreadable path the reply uses the display name "none", not the full path.
    EXPECT_EQ(edit_notebook({{"new_source", "x"}}, (dir_ / "none").string(), "none").content,
              "NotebookEdit: cannot read notebook: none");
}

// Every number of an untouched cell comes back with its value; an integer
// too large for that is refused rather than rewritten in other digits.
TEST_F(Notebook, NumbersOfOtherCellsKeepTheirValue) {
    // Two large integers, a negative one and a fraction sit in top-level metadata, which the edit
    // to m1 never touches.
    const std::string exact = R"({"nbformat": 4, "nbformat_minor": 5, "metadata": {"n": 18446744073709551615,
      "m": -9223372036854775808, "f": 0.25}, "cells": [{"cell_type": "markdown", "id": "m1", "metadata": {},
      "source": "x"}]})";
    write_text(path_, exact);
    ASSERT_FALSE(edit({{"cell_id", "m1"}, {"new_source", "y"}}).is_error);
    // Comparing parsed values, not text, checks that the numbers survive while allowing the
    // rewrite's new key order and indent.
    EXPECT_EQ(nlohmann::json::parse(read_text(path_))["metadata"], nlohmann::json::parse(exact)["metadata"]);

    // This integer is wider than the tool can carry, so the whole edit must fail rather than save
    // a changed value.
    const std::string huge = R"({"nbformat": 4, "nbformat_minor": 5, "metadata": {"big": 1267650600228229401496703205376},
      "cells": [{"cell_type": "markdown", "id": "m1", "metadata": {}, "source": "x"}]})";
    write_text(path_, huge);
    auto r = edit({{"cell_id", "m1"}, {"new_source", "y"}});
    EXPECT_TRUE(r.is_error) << r.content;
    // A refused edit leaves the original text in place.
    EXPECT_EQ(read_text(path_), huge);
}

TEST_F(Notebook, OldNotebooksGetNoCellIds) {
    // nbformat_minor 4 predates cell ids, so an inserted cell must not get one, and the validator
    // then checks the file against that older schema.
    write_text(path_, R"({"nbformat": 4, "nbformat_minor": 4, "metadata": {}, "cells": []})");
    ASSERT_FALSE(edit({{"edit_mode", "insert"}, {"new_source", "x"}, {"cell_type", "code"}}).is_error);
    EXPECT_FALSE(cells()[0].contains("id"));
    EXPECT_EQ(nbformat_problem(path_), "");
}

TEST(TodoTools, TodoWriteStoresOrClears) {
    // The list lives as JSON text in this string, which the handlers read and replace in place.
    std::string todos = "[]";
    auto item = [](const char* status) {
        return nlohmann::json{{"content", "c"}, {"activeForm", "doing c"}, {"status", status}};
    };
    EXPECT_FALSE(vesko_agent::handle_todo_write({{"todos", {item("completed"), item("pending")}}}, todos).is_error);
    EXPECT_EQ(nlohmann::json::parse(todos).size(), 2u);
    // The second item lacks activeForm, so the whole write is refused and the stored two items
    // stay.
    auto bad = vesko_agent::handle_todo_write({{"todos", {item("pending"), {{"content", "x"}}}}}, todos);
    EXPECT_EQ(bad.content, "TodoWrite: each todo needs a non-empty `activeForm`");
    EXPECT_EQ(nlohmann::json::parse(todos).size(), 2u);
    auto ok = vesko_agent::handle_todo_write({{"todos", {item("completed"), item("completed")}}}, todos);
    EXPECT_EQ(ok.content,
              "Todos have been modified successfully. Ensure that you continue to use the todo list to track your "
              "progress. Please proceed with the current tasks if applicable");
    EXPECT_EQ(todos, "[]");
    EXPECT_EQ(vesko_agent::handle_todo_write({{"todos", 1}}, todos).content, "TodoWrite: missing or non-array `todos`");
}

TEST(TodoTools, TasksGrowAndUpdate) {
    std::string tasks = "[]";
    EXPECT_EQ(vesko_agent::handle_task_list(tasks).content, "[]");
    // Ids come from a counter: the first create gives task-1.
    EXPECT_EQ(vesko_agent::handle_task_create({{"description", "Write"}}, tasks).content,
              "{\"created\":true,\"id\":\"task-1\"}");
    vesko_agent::handle_task_create({{"description", "Test"}, {"status", "in_progress"}}, tasks);
    // activeForm defaults to the description and status to pending, and the reply's keys come out
    // sorted.
    EXPECT_EQ(vesko_agent::handle_task_get({{"id", "task-1"}}, tasks).content,
              "{\"activeForm\":\"Write\",\"description\":\"Write\",\"id\":\"task-1\",\"status\":\"pending\"}");
    // Id lookup is case-sensitive.
    EXPECT_EQ(vesko_agent::handle_task_get({{"id", "TASK-1"}}, tasks).content, "TaskGet: no task with id 'TASK-1'");
    auto refused = vesko_agent::handle_task_update({{"id", "task-1"}, {"status", "done"}, {"description", "X"}}, tasks);
    EXPECT_EQ(refused.content, "TaskUpdate: `status` must be pending|in_progress|completed");
    EXPECT_NE(tasks.find("\"Write\""), std::string::npos);
    vesko_agent::handle_task_update({{"id", "task-1"}, {"status", "completed"}}, tasks);
    // A completed task may go back to pending.
    auto back = vesko_agent::handle_task_update({{"id", "task-1"}, {"status", "pending"}}, tasks);
    EXPECT_FALSE(back.is_error);
    // The third create gives task-3 after task-1 and task-2.
    EXPECT_EQ(vesko_agent::handle_task_create({{"description", "Third"}}, tasks).content,
              "{\"created\":true,\"id\":\"task-3\"}");
    EXPECT_EQ(vesko_agent::handle_task_create({{"description", ""}}, tasks).content,
              "TaskCreate: missing non-empty `description`");
}

}  // namespace
}  // namespace vesko::tool

/*
 * Exercises the subagent journal and registry against temporary files. Journal writes one compact
 * JSON line per record and numbers them. Load keeps only well-formed records from a file. The name
 * helpers shorten free text and de-duplicate names. The registry continues task ids and names per
 * scope from an existing journal, and the agent state's status can only move once.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "subagents/journal.hpp"
#include "subagents/registry.hpp"
#include "temp_dir.hpp"

namespace {

using json = nlohmann::json;
using namespace vesko::subagents;

TEST(Journal, DeclaredTasksAreCompactSortedLinesWithConsecutiveSeq) {
    vesko::testing::TempDir dir;
    const std::string path = (dir.path() / "j.jsonl").string();
    Journal j = Journal::at_path(path);
    // The first record gets seq 1 and the next append gets 2, so the journal numbers records
    // consecutively from an empty file.
    EXPECT_EQ(j.declare_task("", {"abc", 1, "Fix it", "#1", "", "general-purpose"}), 1);
    JournalRecord note;
    note.detail = std::string(4095, 'a') + "\xC3\xA9";  // the cut falls inside the last character
    note.ts_ms = 42;
    note.run_id = "bad \xFF byte";
    EXPECT_EQ(j.append(note), 2);
    std::ifstream in(path);
    std::string first, second;
    std::getline(in, first);
    std::getline(in, second);
    const json a = json::parse(first);
    // Re-dumping the parsed line must reproduce it exactly, so each line is compact JSON with keys
    // in the order json's dump gives.
    EXPECT_EQ(first, a.dump());
    EXPECT_EQ(a["type"], "task_declared");
    EXPECT_EQ(a["seq"], 1);
    EXPECT_EQ(a.size(), 12u);
    // A record declared without a timestamp gets a positive one, while the note's explicit 42 is
    // kept as given.
    EXPECT_GT(a["ts_ms"].get<std::int64_t>(), 0);
    const json b = json::parse(second);
    // The detail is 4097 bytes whose last two form one character; the stored value is the 4095
    // single-byte prefix, so the cut drops the whole character instead of splitting it.
    EXPECT_EQ(b["detail"].get<std::string>().size(), 4095u);
    EXPECT_EQ(b["ts_ms"], 42);
    // The invalid byte in run_id comes back replaced by a three-byte sequence.
    EXPECT_EQ(b["run_id"], "bad \xEF\xBF\xBD byte");
}

TEST(Journal, LoadSkipsMalformedLinesAndContinuesTheSequence) {
    vesko::testing::TempDir dir;
    const auto path = dir.path() / "j.jsonl";
    std::ofstream(path) << R"({"type":"task_declared","seq":5,"local_task_id":2,"task_name":"A"})" << "\n\n"
                        << "not json\n"
                        << R"({"type":"other","seq":9})" << "\n"
                        << R"({"type":"note","seq":"7"})" << "\n"
                        << R"({"type":"note","seq":3})" << "\r\n";
    // The blank line, the non-JSON line, the unknown type and the string seq are all dropped. The
    // line ending in "\r\n" still parses.
    const Journal j = Journal::load(path.string());
    const auto records = j.snapshot();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].seq, 5);
    // Records keep the seq read from the file and their file order; load does not renumber them.
    EXPECT_EQ(records[1].seq, 3);
    EXPECT_TRUE(Journal::load((dir.path() / "missing").string()).snapshot().empty());
}

TEST(Journal, TaskNames) {
    EXPECT_EQ(summarize_words("  Refactor   the\tparser\nmodule now please ok then more words", 8, 64),
              "Refactor the parser module now please ok then");
    // With no words, the fallback name "Task" is returned.
    EXPECT_EQ(summarize_words(" \t\n", 8, 64), "Task");
    // A word limit of 0 still keeps the first word.
    EXPECT_EQ(summarize_words("a b", 0, 64), "a");
    // A 5-character limit keeps "abcd" because adding " efgh" would make 9.
    EXPECT_EQ(summarize_words("abcd efgh", 8, 5), "abcd");
    // Suffixes start at (2) and take the first number not already used.
    EXPECT_EQ(unique_task_name("Build", {"Build", "Build (2)"}), "Build (3)");
    EXPECT_EQ(unique_task_name("", {}), "Task");
    EXPECT_EQ(unique_task_name("", {"Task"}), "Task (2)");
}

TEST(Registry, JournalIdentitiesContinueFromTheFileAndStayUniquePerScope) {
    vesko::testing::TempDir root;
    std::filesystem::create_directories(root.path() / ".vesko" / "journal");
    std::ofstream(root.path() / ".vesko" / "journal" / "subagents.jsonl")
        << R"({"type":"task_declared","run_id":"","local_task_id":7,"task_name":"Fix the parser","seq":1})" << "\n";
    vesko_agent::SubagentRegistry registry;
    registry.open_journal(root.str());
    const auto a = registry.register_agent("agent-1", "general-purpose", "", "Fix the parser");
    // The seeded line holds id 7 in the empty scope, so the next task there gets 8, and its name
    // collides and becomes "(2)".
    EXPECT_EQ(a->local_task_id, 8);
    EXPECT_EQ(a->task_name, "Fix the parser (2)");
    EXPECT_EQ(a->task_uid.size(), 32u);
    const auto b = registry.register_agent("agent-2", "general-purpose", "scope", "Fix the parser");
    // The scope "scope" has its own counter and names, so it starts at 1 with no suffix.
    EXPECT_EQ(b->local_task_id, 1);
    EXPECT_EQ(b->task_name, "Fix the parser");
    EXPECT_EQ(registry.find_running_duplicate("", "general-purpose", "Fix the parser").first, "agent-1");
    a->finish_status(vesko_agent::kAgentDone);
    // Once the agent has finished, it no longer counts as a running duplicate.
    EXPECT_EQ(registry.find_running_duplicate("", "general-purpose", "Fix the parser").first, "");
    std::ifstream in(root.path() / ".vesko" / "journal" / "subagents.jsonl");
    int lines = 0;
    for (std::string l; std::getline(in, l);) ++lines;
    // Three lines are the seeded one plus one per registration; finishing adds none here.
    EXPECT_EQ(lines, 3);
}

TEST(Registry, StatusMovesOnceAndOutputTextCarriesTheTruncationNote) {
    vesko_agent::BgAgentState s;
    EXPECT_EQ(s.status_name(), "queued");
    s.queued = false;
    EXPECT_EQ(s.status_name(), "running");
    // The first finish succeeds and the second is refused, so the status stays cancelled.
    EXPECT_TRUE(s.finish_status(vesko_agent::kAgentCancelled));
    EXPECT_FALSE(s.finish_status(vesko_agent::kAgentDone));
    EXPECT_EQ(s.status_name(), "cancelled");
    s.output = "abc";
    s.output_truncated = true;
    s.output_dropped = 5;
    EXPECT_EQ(s.output_text(),
              "abc\n\n[Subagent output truncated; dropped 5 characters. Full durable artifacts produced by tools "
              "remain available by reference.]");
    EXPECT_EQ(vesko_agent::agent_id_number("agent-10"), 10);
    // A name without the numeric suffix gives 0.
    EXPECT_EQ(vesko_agent::agent_id_number("x"), 0);
}

}  // namespace

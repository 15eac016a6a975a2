// Summarisation planning and its update, the history file, skill indexing and
// the sub-agent task plumbing, each without a model.
#include <gtest/gtest.h>

#include "delve/backends/memory_backend.hpp"
#include "delve/middleware/skills.hpp"
#include "delve/middleware/subagents.hpp"
#include "delve/middleware/summarization.hpp"
#include "message_json.hpp"

using namespace delve;
using namespace delve::middleware;
using json = nlohmann::json;
using vesko::testing::msg;

namespace {

// Content of `tokens` estimated tokens (4 bytes each).
std::string sized(int tokens) { return std::string(static_cast<std::size_t>(tokens) * 4, 'x'); }

}  // namespace

// Each sized(10) message is 40 bytes, so 10 estimated tokens plus a 4-token overhead makes 14, and
// the three together cost 42.
TEST(Summarization, TriggerAndKeptBudget) {
    json messages = json::array({msg("human", sized(10)), msg("ai", sized(10)), msg("human", sized(10))});
    // Total cost: 3 * (10 + 4) = 42.
    EXPECT_FALSE(plan_summary(messages, 43, 14).go) << "one below the trigger";
    // The trigger equals the total cost of 42 and the plan goes ahead, while 43 above did not, so
    // the trigger fires at or above the threshold.
    auto plan = plan_summary(messages, 42, 14);
    ASSERT_TRUE(plan.go);
    // A keep budget of 14 holds exactly one 14-token message; keeping a second would need 28, so
    // the two older messages are dropped.
    EXPECT_EQ(plan.kept.size(), 1u);
    EXPECT_EQ(plan.dropped.size(), 2u);
    // The first prompt message carries the dropped messages rendered as "[type] content" lines, in
    // their original order.
    EXPECT_NE(plan.prompt.at(0)->text().find("[human] " + sized(10) + "\n[ai] "), std::string::npos);
    // Even with a keep budget of 0 the split index is 2 of 3, so the final message is kept.
    EXPECT_EQ(split_for_summary(messages, 0), 2u) << "the last message always stays";
    // A trigger of 1 is passed, but all 42 tokens fit the 1000-token keep budget, so nothing would
    // be dropped and the plan does not go.
    EXPECT_FALSE(plan_summary(messages, 1, 1000).go) << "everything fits: nothing to drop";
    json blocks = json::array({json{{"type", "human"}, {"content", json::array({json{{"type", "text"}, {"text", sized(100)}}})}}});
    // Content given as a list of blocks is expected to cost only the 4-token overhead, so the
    // 100-token text block adds nothing to the estimate.
    EXPECT_EQ(message_cost(blocks[0]), 4);
    // A message without a "type" field renders under the label "unknown".
    EXPECT_EQ(render_transcript(json::array({json{{"content", "c"}}})), "[unknown] c\n");
}

TEST(Summarization, TheKeptTailNeverStartsWithAnOrphanedToolResult) {
    // An assistant message with empty content whose only payload is a tool call with id c1.
    json ai{{"type", "ai"}, {"content", ""}, {"tool_calls", {{{"id", "c1"}, {"name", "t"}, {"args", json::object()}}}}};
    json tool{{"type", "tool"}, {"content", sized(10)}, {"tool_call_id", "c1"}};
    // The tool message answers c1, so the ai message and the tool message form a pair that must
    // not be split.
    json messages = json::array({msg("human", sized(50)), ai, tool, msg("human", sized(1))});
    // A budget that fits the last two messages but not the call before them.
    auto plan = plan_summary(messages, 0, 20);
    // The trigger of 0 makes any non-empty list eligible.
    ASSERT_TRUE(plan.go);
    // The last two messages cost 5 and 14, which is 19 of the 20 budget; the kept count of 3 shows
    // the calling ai message was pulled in over budget rather than leaving the tool result without
    // its call.
    ASSERT_EQ(plan.kept.size(), 3u);
    EXPECT_EQ(plan.kept[0]["type"], "ai") << "the call stays with its result";
}

TEST(Summarization, UpdateRewritesTheWholeListWithTheSummaryFirst) {
    auto backend = std::make_shared<backends::MemoryBackend>();
    json messages = json::array({msg("human", sized(50)), msg("ai", sized(50)), msg("human", "last")});
    // "last" is 4 bytes, so it costs 1 + 4 = 5 and exactly fills the budget of 5; the 54-token ai
    // message before it is dropped along with the first human message.
    auto plan = plan_summary(messages, 0, 5);
    // The update is built from the plan, the summary text, a backend, a flag and the thread id
    // "t1".
    json update = build_summary_update(plan, "the gist", backend, true, "t1");
    const json& out = update.at("messages");
    ASSERT_EQ(out.size(), 3u);
    // The update opens with a remove-all marker, so the new list replaces the old one wholesale
    // instead of deleting messages by id.
    EXPECT_EQ(out[0]["id"], "__remove_all__") << "messages without ids go too";
    EXPECT_EQ(out[1]["content"], "[summary] the gist");
    const std::string id = out[1]["id"];
    // The id is the 10-character prefix "__summary_" followed by 16 lowercase hex characters,
    // which makes 26.
    EXPECT_EQ(id.size(), 26u);
    EXPECT_EQ(id.rfind("__summary_", 0), 0u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 10), std::string::npos);
    // A second update, with different text and no backend, gets a different summary id.
    EXPECT_NE(build_summary_update(plan, "x", nullptr, false, "")["messages"][1]["id"], out[1]["id"]);
    // The kept message follows the summary unchanged.
    EXPECT_EQ(out[2], messages[2]);
    // An empty summary text produces an empty object, so the state is left untouched.
    EXPECT_EQ(build_summary_update(plan, "", backend, true, "t1"), json::object());
    // An empty thread id maps to the name "default".
    EXPECT_EQ(history_file_path(""), "/conversation_history/default.md");
}

TEST(Summarization, HistoryFileKeepsEveryEarlierLineAndSurvivesBadBytes) {
    auto backend = std::make_shared<backends::MemoryBackend>();
    json many = json::array();
    // 2500 lines, so that losing any earlier line would show in the check for the last one.
    for (int i = 0; i < 2500; ++i) many.push_back(msg("human", "line " + std::to_string(i)));
    write_history_file(*backend, "t", many);
    // The second write holds a lone 0xff byte, which is not valid UTF-8.
    write_history_file(*backend, "t", json::array({msg("human", std::string("bad \xff byte"))}));
    const auto files = backend->download_files({"/conversation_history/t.md"});
    ASSERT_FALSE(files[0].error);
    const std::string& text = *files[0].content;
    // The final line of the first write is still present after the second write, so a later block
    // is added without truncating the earlier text.
    EXPECT_NE(text.find("\"line 2499\""), std::string::npos) << "no earlier line is cut away";
    // Each later block starts after a "----" separator with a heading, the thread id and the
    // number of messages it holds.
    EXPECT_NE(text.find("\n\n----\n\n# Compacted conversation history\n\nthread_id: t\ndropped_messages: 1\n\n"), std::string::npos);
    // The invalid byte is replaced by U+FFFD, whose UTF-8 encoding is EF BF BD, rather than making
    // the write fail.
    EXPECT_NE(text.find("bad \xef\xbf\xbd byte"), std::string::npos);
}

// Thread ids become file names every platform accepts; ids that read alike
// once changed keep apart, and names that already fit stay as they are.
TEST(Summarization, HistoryFileNamesArePortable) {
    // Each row pairs a thread id with the exact file name expected for it.
    const struct {
        const char* id;
        const char* name;
    } rows[] = {
        {"t1", "t1"},
        {"", "default"},
        {"session_2024-01-02", "session_2024-01-02"},
    };
    // Ids made only of letters, digits, '-' and '_' are kept as they are, and the empty id becomes
    // "default".
    for (const auto& row : rows) EXPECT_EQ(history_file_name(row.id), row.name) << row.id;
    // These ids hold separators, path traversal, dots, reserved device names in either case, and
    // non-ASCII bytes.
    for (const char* id : {"cli:2024-05-01T10-00-00Z-ab12cd", "task:general:ff", "a/b\\c", "x.y", "CON", "lpt1",
                           "dir/../..", "\xc3\xa4"}) {
        const std::string name = history_file_name(id);
        // Every produced name uses only ASCII letters, digits, '-' and '_'.
        EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_"),
                  std::string::npos)
            << id << " -> " << name;
        // The name keeps at most 64 characters taken from the id and adds a fixed 17; for example
        // "x.y" gives 3 + 17 = 20 and a 300-character id gives 64 + 17 = 81.
        EXPECT_EQ(name.size(), std::min<std::size_t>(std::string(id).size(), 64) + 17) << id << " -> " << name;
    }
    // Two ids that would read alike after their characters are replaced still get different names.
    EXPECT_NE(history_file_name("cli:a"), history_file_name("cli_a"));
    // A 300-character id gives a name no longer than 81 characters.
    EXPECT_LE(history_file_name(std::string(300, 'q')).size(), 64u + 17u);
    // The path is the file name under /conversation_history with an ".md" suffix.
    EXPECT_EQ(history_file_path("cli:a"), "/conversation_history/" + history_file_name("cli:a") + ".md");
}

namespace {

// A backend that writes but cannot hand a file back.
class WriteOnlyBackend : public backends::MemoryBackend {
public:
    // Each requested path reports the kOperationFailed error and no content, while writes still
    // reach the in-memory base class.
    std::vector<backends::FileDownloadResponse> download_files(const std::vector<std::string>& paths) override {
        std::vector<backends::FileDownloadResponse> out;
        for (const auto& path : paths) out.push_back({path, std::nullopt, "unreadable", backends::kOperationFailed});
        return out;
    }
};

}  // namespace

// An earlier history that cannot be read back is never written over: the
// later block goes to a file of its own.
TEST(Summarization, AHistoryThatCannotBeReadBackIsNotWrittenOver) {
    WriteOnlyBackend backend;
    // A first write into an empty directory that still cannot read back its own result.
    write_history_file(backend, "t", json::array({msg("human", "first block")}));
    write_history_file(backend, "t", json::array({msg("human", "second block")}));
    // The directory is expected to hold two files, because the unreadable first one was left in
    // place and the second block went elsewhere.
    const auto listed = backend.ls_info("/conversation_history");
    ASSERT_FALSE(listed.error);
    std::string all;
    for (const auto& entry : listed.entries) {
        // The qualified call skips the override and reads the stored text from MemoryBackend
        // directly.
        all += backend.MemoryBackend::download_files({entry.path})[0].content.value_or("");
    }
    EXPECT_EQ(listed.entries.size(), 2u);
    EXPECT_NE(all.find("first block"), std::string::npos) << all;
    EXPECT_NE(all.find("second block"), std::string::npos) << all;
}

TEST(Skills, IndexesFrontMatterAndFallsBackToTheFolderName) {
    auto backend = std::make_shared<backends::MemoryBackend>();
    // The front matter has a name, a description and an allowed_tools list that holds a non-string
    // entry.
    backend->write("/skills/a/SKILL.md", "---\nname: alpha\ndescription: Does A\nallowed_tools: [ls, 3]\n---\nBody A");
    // With no front matter, the folder name "b" is used and the description is reported as
    // missing.
    backend->write("/skills/b/SKILL.md", "no front matter");
    // The unclosed bracket makes the front matter unparsable, and the expected index line shows
    // the file name "SKILL.md" as the fallback here.
    backend->write("/skills/c/SKILL.md", "---\nname: [unclosed\n---\nC");
    backend->write("/notes/guide.md", "guide text");
    // The sources mix a directory of skill folders, a single file, and a path that does not exist.
    SkillsMiddleware skills({backend, {"/skills", "/notes/guide.md", "/nowhere/x.md"}});
    const std::string section = skills.system_prompt_section().value_or("");
    // Index lines are two-space indented "name: description" entries; here alpha comes before b.
    EXPECT_NE(section.find("  - alpha: Does A\n  - b: (no description)\n"), std::string::npos) << section;
    EXPECT_NE(section.find("  - SKILL.md: (no description)\n"), std::string::npos) << "a bad front matter still indexes";
    EXPECT_NE(section.find("  - guide.md: (no description)\n"), std::string::npos);
    // The middleware exposes a single tool that returns a skill's text by name.
    auto tools = skills.tools();
    ASSERT_EQ(tools.size(), 1u);
    EXPECT_EQ(tools[0]->invoke({{"name", "b"}}, {}), "no front matter");
    // The returned text is the whole file, front matter included.
    EXPECT_EQ(tools[0]->invoke({{"name", "alpha"}}, {}).rfind("---\nname: alpha", 0), 0u);
    // With no name argument the lookup uses the empty name and answers with an error string
    // instead of throwing.
    EXPECT_EQ(tools[0]->invoke(json::object(), {}), "Error: unknown skill ''.");
    // A closing "---" that runs directly into the body, with no newline, still splits correctly.
    EXPECT_EQ(split_front_matter("---\nname: x\n---Body").second, "Body");
    // Without a closing delimiter there is no front matter.
    EXPECT_EQ(split_front_matter("---\nname: x").first, "");
    // A numeric name value is turned into the string "42".
    EXPECT_EQ(parse_skill_file("/s/a/SKILL.md", "---\nname: 42\n---\n").name, "42");
    // With no backend there is nothing to read skills from, so no tool is offered.
    EXPECT_TRUE(SkillsMiddleware({nullptr, {"/skills"}}).tools().empty());
}

TEST(SubAgents, TaskCallsAreCheckedAndNamed) {
    SubAgentRegistry registry;
    // The graphs are null because only argument checking and naming are exercised here; nothing is
    // run.
    registry.graphs["b"] = nullptr;
    registry.graphs["a"] = nullptr;
    const std::string required = "Error: `subagent_type` plus at least one of `description` / `prompt` is required.";
    // These cases cover a type with neither description nor prompt, a missing type, and an empty
    // type.
    for (const json& args : {json{{"subagent_type", "a"}}, json{{"description", "d"}, {"prompt", "p"}},
                             json{{"subagent_type", ""}, {"prompt", "p"}}}) {
        EXPECT_EQ(prepare_task_call(args, registry, nullptr, nullptr).text, required) << args.dump();
    }
    // The allowed types come out in sorted order, even though "b" was registered first.
    EXPECT_EQ(prepare_task_call({{"subagent_type", "z"}, {"prompt", "p"}}, registry, nullptr, nullptr).text,
              "Error: unknown subagent_type 'z'. Allowed: a, b");
    auto plan = prepare_task_call({{"subagent_type", "a"}, {"description", "D"}, {"prompt", "P"}}, registry, nullptr, nullptr);
    EXPECT_FALSE(plan.immediate);
    // Description and prompt are joined as "TASK: " + description, a blank line, then the prompt.
    EXPECT_EQ(plan.input["messages"][0]["content"], "TASK: D\n\nP");
    EXPECT_EQ(plan.thread_name.rfind("task:a:", 0), 0u);
    // The thread name is the 7-character "task:a:" followed by 16 characters.
    EXPECT_EQ(plan.thread_name.size(), 7u + 16u);
    EXPECT_EQ(plan.config.recursion_limit, 100);
    // With no description, the prompt alone is the message.
    EXPECT_EQ(prepare_task_call({{"subagent_type", "a"}, {"prompt", "P"}}, registry, nullptr, nullptr).input["messages"][0]["content"], "P");
    // A non-string subagent_type throws instead of producing error text.
    EXPECT_THROW(prepare_task_call({{"subagent_type", 3}}, registry, nullptr, nullptr), std::exception);
    // A refresh hook can add a sub-agent that the same call then finds.
    SubAgentRefreshHook hook = [](SubAgentGraphs& g, SubAgentDescriptions& d, const corvane::ChatModelPtr&) {
        // The hook fills both maps, and the call that ran the hook then finds "late" and prepares
        // a run for it.
        g["late"] = nullptr;
        d["late"] = "added at run time";
    };
    EXPECT_FALSE(prepare_task_call({{"subagent_type", "late"}, {"prompt", "P"}}, registry, hook, nullptr).immediate);

    // The last ai message only requests a tool, with empty content, so the answer comes from the
    // ai message before it.
    json final_state{{"messages", {msg("ai", "done"), json{{"type", "ai"}, {"content", ""}, {"tool_calls", {{{"id", "x"}}}}}}}};
    EXPECT_EQ(extract_final_answer(final_state), "done");
    // A last ai message that is empty and has no tool calls ends the search, so the earlier
    // "early" is not used and the placeholder is returned.
    EXPECT_EQ(extract_final_answer(json{{"messages", {msg("ai", "early"), msg("ai", "")}}}), "(subagent finished with no final answer)");
}

TEST(Summarization, CompactToolQueuesOneSummaryForItsThread) {
    SummarizationOptions options;
    options.enable_compact_tool = true;
    // The trigger is set out of reach, so only a queued compact request can start a summary.
    options.trigger_tokens = 1000000;
    // The keep budget of 5 holds "last" alone (1 + 4 tokens), so there is always something to
    // drop.
    options.keep_tokens = 5;
    SummarizationMiddleware m(options);
    auto tools = m.tools();
    ASSERT_EQ(tools.size(), 1u);
    EXPECT_EQ(tools[0]->name, "compact_conversation");
    // The tool's argument schema is the shared compact_conversation_schema().
    EXPECT_EQ(tools[0]->args_schema, compact_conversation_schema());
    EXPECT_EQ(compact_conversation_schema(), json::parse(R"({"additionalProperties":false,"properties":{"reason":{
        "description":"Why you want to compact now (model-visible diagnostic).","type":"string"}},"required":[],"type":"object"})"));
    // Invoking the tool only queues the request; the summary runs in the next before_model step.
    EXPECT_EQ(tools[0]->invoke({{"reason", "long"}}, {}), "compact_conversation queued \u2014 will fire on the next before_model superstep.");
    SummarizationOptions off;
    // Default options do not enable the compact tool.
    EXPECT_TRUE(SummarizationMiddleware(off).tools().empty());
    // Below the trigger only a queued request lets the plan go ahead.
    json messages = json::array({msg("human", sized(50)), msg("human", "last")});
    EXPECT_FALSE(plan_summary(messages, 1000000, 5).go);
    // The fourth argument marks a queued request, which lets the plan go even though the trigger
    // is not reached.
    EXPECT_TRUE(plan_summary(messages, 1000000, 5, true).go);
}

/*
 * Tests the compaction functions over JSON message histories. trim_to_budget drops leading
 * messages up to a clean user turn, so that the tail fits a token budget counted per message as
 * serialized bytes / 4. It prefixes a note to the new first message and returns the dropped part.
 * clear_old_tool_results swaps the content of older results from clearable tools for a marker.
 * splice_summary frames a summary at the head of the first user message. Conversations built from
 * a fixed seed check that every output still meets the pairing rules in provider_problem, and that
 * the cut lands where expected.
 */
#include "query/compaction.hpp"

#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;
using namespace vesko::compaction;

// Compact output without ASCII escaping. Invalid UTF-8 is replaced rather than thrown on, which is
// what the per-message estimates below are measured from.
std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

json user_text(const std::string& text) { return {{"role", "user"}, {"content", text}}; }
json assistant_text(const std::string& text) {
    return {{"role", "assistant"}, {"content", json::array({{{"type", "text"}, {"text", text}}})}};
}
json tool_use(const std::string& id, const std::string& name) {
    return {{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", json::object()}};
}
json tool_result(const std::string& id, const json& content) {
    return {{"type", "tool_result"}, {"tool_use_id", id}, {"content", content}};
}
json text_block(const std::string& text) { return {{"type", "text"}, {"text", text}}; }
json assistant_calls(std::vector<json> uses) { return {{"role", "assistant"}, {"content", json(uses)}}; }
json user_results(std::vector<json> results) { return {{"role", "user"}, {"content", json(results)}}; }

std::string big(std::size_t n) { return std::string(n, 'x'); }

// Sums each message's dumped size / 4, rounding down per message. This per-message estimate is the
// one the expected cut below is traced with.
std::uint64_t estimate_all(const json& messages) {
    std::uint64_t sum = 0;
    for (const json& m : messages) sum += dump(m).size() / 4;
    return sum;
}

// ---- trim_to_budget ---------------------------------------------------------

TEST(TrimToBudget, InputComesBackByteForByteWhenNothingNeedsDropping) {
    // The padded input has 4,000 spaces between its messages. The raw text is long, but its
    // messages estimate to about 100 + a few tokens, under 200.
    const std::string small = dump(json::array({user_text("hi"), assistant_text("hello")}));
    // Over the length test but the messages fit: the whitespace between them.
    const std::string padded = "[" + dump(user_text(big(400))) + std::string(4000, ' ') + "," +
                               dump(assistant_text("ok")) + "]";
    const std::string only_first_clean =
        dump(json::array({user_text(big(4000)), assistant_calls({tool_use("t1", "bash")}),
                          user_results({tool_result("t1", big(4000))}), assistant_text("done")}));
    struct Case {
        const char* what;
        std::string input;
        // Budget 0 leaves the input untouched. So do input with no clean user turn after index 0,
        // input that is not JSON, input that is not an array, and an empty array.
        std::uint64_t budget;
    } cases[] = {
        {"budget 0", only_first_clean, 0},
        {"within the length test", small, 1000},
        {"message estimates fit although the text does not", padded, 200},
        {"only clean user turn is the first message", only_first_clean, 10},
        {"not JSON", "{not json" + big(100), 5},
        {"not an array", dump(json{{"role", "user"}, {"content", big(400)}}), 5},
        {"empty array with padding", "[" + std::string(100, ' ') + "]", 5},
    };
    for (const Case& c : cases) {
        TrimResult r = trim_to_budget(c.input, c.budget);
        // When nothing is dropped, the original text comes back byte for byte, not reserialised.
        EXPECT_EQ(r.history, c.input) << c.what;
        EXPECT_EQ(r.dropped, 0u) << c.what;
        EXPECT_TRUE(r.dropped_json.empty()) << c.what;
    }
}

TEST(TrimToBudget, InvalidUtf8UnderBudgetIsRepairedAndReserialised) {
    // The 0xFF byte is not valid UTF-8.
    const std::string input = "[ {\"role\": \"user\", \"content\": \"a\xff" "b\"} ]";
    TrimResult r = trim_to_budget(input, 1000);
    // The invalid byte becomes the UTF-8 bytes of U+FFFD. The output is compact, and its keys are
    // sorted because nlohmann objects keep keys in order.
    EXPECT_EQ(r.history, "[{\"content\":\"a\xEF\xBF\xBD" "b\",\"role\":\"user\"}]");
    EXPECT_EQ(r.dropped, 0u);
}

TEST(TrimToBudget, SixMessagesKeepTheSecondQuestionWithTheNote) {
    json messages = json::array({user_text("question one " + big(2000)),
                                 assistant_calls({tool_use("t1", "read_file")}),
                                 user_results({tool_result("t1", big(2000))}), assistant_text("answer one"),
                                 user_text("question two"), assistant_text("answer two")});
    // Message 2 holds tool results and is not a clean turn. Message 4 is the earliest clean turn
    // whose tail fits 50, so the first 4 messages are dropped.
    TrimResult r = trim_to_budget(dump(messages), 50);
    ASSERT_EQ(r.dropped, 4u);
    json kept = json::parse(r.history);
    ASSERT_EQ(kept.size(), 2u);
    // String content gets the note prepended directly to its text.
    EXPECT_EQ(kept[0]["content"], trim_note(4) + "question two");
    EXPECT_EQ(kept[1], messages[5]);
    json dropped = json::parse(r.dropped_json);
    EXPECT_EQ(dropped, json(std::vector<json>(messages.begin(), messages.begin() + 4)));
    EXPECT_EQ(trim_note(4),
              "[note: 4 earlier message(s) were trimmed from this conversation to fit the context budget]\n\n");
}

TEST(TrimToBudget, WithoutAFittingTailTheCutFallsAtTheLastCleanTurn) {
    json last = {{"role", "user"}, {"content", json::array({{{"type", "text"}, {"text", "last"}}})}};
    json messages = json::array({user_text(big(400)), assistant_text(big(400)), user_text(big(400)),
                                 assistant_text(big(400)), last, assistant_text(big(4000))});
    // The final assistant message alone estimates over 1,000 tokens, so no tail fits 100. The cut
    // falls at the last clean turn, index 4, and the result stays over budget.
    TrimResult r = trim_to_budget(dump(messages), 100);
    EXPECT_EQ(r.dropped, 4u);
    json kept = json::parse(r.history);
    // Array content gets the note as a new leading text block, ahead of the original blocks.
    EXPECT_EQ(kept[0]["content"][0], (json{{"type", "text"}, {"text", trim_note(4)}}));
    EXPECT_EQ(kept[0]["content"][1]["text"], "last");
    EXPECT_GT(r.history.size() / 4, 100u);
}

TEST(TrimToBudget, NeverCutsBetweenACallAndAResultThatDoesNotFollowIt) {
    // A stored conversation whose result does not directly follow its call:
    // the clean turn in between is not a cut point.
    json messages = json::array({user_text(big(800)), assistant_calls({tool_use("t1", "bash")}),
                                 user_text("meanwhile"), user_results({tool_result("t1", "out")}),
                                 assistant_text("a"), user_text("next"), assistant_text("b")});
    // Cutting at "meanwhile" would fit, but would orphan the result of t1.
    std::uint64_t tail_from_meanwhile = 0;
    for (std::size_t i = 2; i < messages.size(); ++i) tail_from_meanwhile += dump(messages[i]).size() / 4;
    ASSERT_LE(tail_from_meanwhile, 100u);
    // Cutting at index 2 would drop the call t1 while keeping its result at index 3. The earliest
    // acceptable cut is "next" at index 5.
    TrimResult r = trim_to_budget(dump(messages), 100);
    EXPECT_EQ(r.dropped, 5u);
    EXPECT_EQ(json::parse(r.history)[0]["content"], trim_note(5) + "next");
}

TEST(TrimToBudget, MembersOfTheWrongTypeAreNoMatchAndDoNotThrow) {
    // role, id, name and block type hold numbers where strings are expected.
    json messages = json::array({user_text(big(800)), {{"role", 7}, {"content", "x"}},
                                 {{"role", "assistant"}, {"content", json::array({{{"type", "tool_use"}, {"id", 3}, {"name", 4}}})}},
                                 {{"role", "user"}, {"content", json::array({{{"type", 1}, {"tool_use_id", 2}}})}},
                                 user_text("tail")});
    TrimResult r;
    ASSERT_NO_THROW(r = trim_to_budget(dump(messages), 30));
    // The cut falls at index 3, so 3 messages are dropped.
    EXPECT_EQ(r.dropped, 3u);  // the message with a numeric block type counts as clean
    ASSERT_NO_THROW(clear_old_tool_results(dump(messages), 0));
    ASSERT_NO_THROW(splice_summary(dump(messages), "s"));
}

// ---- clear_old_tool_results -------------------------------------------------

TEST(ClearOldToolResults, ClearsTheOldestClearableResultsAndKeepsTheRecentOnes) {
    json messages = json::array({user_text("go")});
    for (int i = 0; i < 5; ++i) {
        const std::string id = "b" + std::to_string(i);
        messages.push_back(assistant_calls({tool_use(id, "bash")}));
        messages.push_back(user_results({tool_result(id, big(400))}));
    }
    // Keeping the 3 most recent clearable results clears the 2 oldest, b0 at index 2 and b1 at
    // index 4.
    ClearResult first = clear_old_tool_results(dump(messages), 3);
    EXPECT_EQ(first.cleared, 2u);
    // Each old content "xxx..." is 402 bytes: 100 tokens, minus the marker's 8.
    EXPECT_EQ(first.tokens_saved, 2u * (100 - 8));
    json out = json::parse(first.history);
    EXPECT_EQ(out[2]["content"][0]["content"], std::string(kClearedMarker));
    EXPECT_EQ(out[2]["content"][0]["tool_use_id"], "b0");
    EXPECT_EQ(out[4]["content"][0]["content"], std::string(kClearedMarker));
    EXPECT_EQ(out[6]["content"][0]["content"], big(400));

    // Already cleared results are not counted again, and the 3 recent ones are still kept, so the
    // second pass changes nothing and returns the same bytes.
    ClearResult second = clear_old_tool_results(first.history, 3);
    EXPECT_EQ(second.cleared, 0u);
    EXPECT_EQ(second.history, first.history);
}

TEST(ClearOldToolResults, OnlyResultsOfKnownClearableToolsAreCandidates) {
    json messages = json::array({
        user_text("go"),
        assistant_calls({tool_use("a", "TodoWrite"), tool_use("b", "mcp__srv__fetch"), tool_use("c", "grep")}),
        user_results({tool_result("a", big(400)), tool_result("b", json::array({{{"type", "text"}, {"text", big(400)}}})),
                      tool_result("c", "tiny"), tool_result("orphan", big(400))}),
    });
    ClearResult r = clear_old_tool_results(dump(messages), 0);
    EXPECT_EQ(r.cleared, 2u);  // the MCP result (array content) and the grep result
    json out = json::parse(r.history);
    EXPECT_EQ(out[2]["content"][0]["content"], big(400));
    EXPECT_EQ(out[2]["content"][1]["content"], std::string(kClearedMarker));
    EXPECT_EQ(out[2]["content"][2]["content"], std::string(kClearedMarker));
    EXPECT_EQ(out[2]["content"][3]["content"], big(400));
    // "tiny" estimated 8 tokens or less and adds nothing.
    const std::uint64_t mcp_tokens = dump(messages[2]["content"][1]["content"]).size() / 4;
    EXPECT_EQ(r.tokens_saved, mcp_tokens - 8);
}

TEST(ClearableTool, NamesTable) {
    for (const char* yes : {"read_file", "bash", "grep", "glob_search", "web_fetch", "edit_file", "write_file",
                            "mcp__x__y", "mcp__"}) {
        EXPECT_TRUE(is_clearable_tool(yes)) << yes;
    }
    for (const char* no : {"", "Bash", "mcp_x", "list_dir", "agent_join", "bash2"}) {
        EXPECT_FALSE(is_clearable_tool(no)) << no;
    }
}

// ---- splice_summary ---------------------------------------------------------

TEST(SpliceSummary, FramesTheSummaryAtTheHeadOfTheFirstUserMessage) {
    const std::string conversation = dump(json::array({user_text("q"), assistant_text("a")}));
    // An empty summary, an empty array, non-JSON input and a conversation whose first message is
    // not from the user all come back unchanged.
    EXPECT_EQ(splice_summary(conversation, ""), conversation);
    EXPECT_EQ(splice_summary("[]", "s"), "[]");
    EXPECT_EQ(splice_summary("nope", "s"), "nope");
    const std::string assistant_first = dump(json::array({assistant_text("a"), user_text("q")}));
    EXPECT_EQ(splice_summary(assistant_first, "s"), assistant_first);

    json spliced = json::parse(splice_summary(conversation, "S"));
    // String content gets the framed summary prepended to its text.
    EXPECT_EQ(spliced[0]["content"],
              "[summary of the earlier part of this conversation]\nS\n[end of summary \u2014 the conversation "
              "continues below]\n\nq");

    json blocks = json::array({{{"role", "user"}, {"content", json::array({{{"type", "text"}, {"text", "q"}}})}}});
    json spliced_blocks = json::parse(splice_summary(dump(blocks), "S"));
    // Block content gets the framed summary as a new first text block, and the original "q" block
    // follows it.
    EXPECT_EQ(spliced_blocks[0]["content"][0]["text"], framed_summary("S"));
    EXPECT_EQ(spliced_blocks[0]["content"][1]["text"], "q");
}

TEST(SpliceSummary, AfterATrimTheSummaryPrecedesTheNote) {
    json messages = json::array({user_text(big(800)), assistant_text("a"), user_text("kept"), assistant_text("b")});
    // Message 2, "kept", is the cut, so messages 0 and 1 are dropped and it carries the trim note.
    TrimResult r = trim_to_budget(dump(messages), 20);
    ASSERT_EQ(r.dropped, 2u);
    json out = json::parse(splice_summary(r.history, "S"));
    // The summary frame goes in front of the trim note, not after it.
    EXPECT_EQ(out[0]["content"], framed_summary("S") + trim_note(2) + "kept");
}

// ---- generated conversations --------------------------------------------------

// Builds a random, well-formed conversation: user turns (string or block
// content), assistant replies with text and tool calls, and for every call a
// result in the next user message.
json random_conversation(std::mt19937& rng, int turns) {
    // Returns a value in 0..n-1 from the shared generator.
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    const char* tools[] = {"bash", "read_file", "TodoWrite", "mcp__s__t", "grep", "agent_join"};
    json messages = json::array();
    int next_id = 0;
    messages.push_back(user_text("start " + big(static_cast<std::size_t>(pick(300)))));
    for (int t = 0; t < turns; ++t) {
        // After an assistant message the next one is a plain user turn, with string or block
        // content. Otherwise an assistant message is added.
        const bool last_is_user = messages.back()["role"] == "user";
        if (!last_is_user) {
            if (pick(2) == 0) {
                messages.push_back(user_text(big(static_cast<std::size_t>(pick(500)))));
            } else {
                json blocks = json::array({text_block(big(static_cast<std::size_t>(pick(500))))});
                messages.push_back({{"role", "user"}, {"content", blocks}});
            }
            continue;
        }
        json content = json::array();
        if (pick(2) == 0) content.push_back(text_block(big(static_cast<std::size_t>(pick(300)))));
        // 0 to 3 calls. A message left empty gets an "ok" text block, so no assistant message is
        // ever empty.
        const int calls = pick(4);
        std::vector<std::string> ids;
        for (int c = 0; c < calls; ++c) {
            ids.push_back("id" + std::to_string(next_id++));
            content.push_back(tool_use(ids.back(), tools[pick(6)]));
        }
        if (content.empty()) content.push_back(text_block("ok"));
        messages.push_back({{"role", "assistant"}, {"content", content}});
        if (!ids.empty()) {
            json results = json::array();
            for (const std::string& id : ids) {
                // About a third of results carry array content. The rest carry a string of up to
                // 1,499 bytes.
                json content_value = pick(3) == 0 ? json::array({text_block(big(static_cast<std::size_t>(pick(900))))})
                                                  : json(big(static_cast<std::size_t>(pick(1500))));
                results.push_back(tool_result(id, content_value));
            }
            // Sometimes a text block rides along with the results. The message is still a results
            // message, not a clean turn.
            if (pick(4) == 0) results.push_back(text_block("and also"));
            messages.push_back({{"role", "user"}, {"content", results}});
        }
    }
    return messages;
}

// What a provider demands of a conversation: it starts with a user turn that
// answers no call, every tool_use is answered in the next message, and every
// tool_result answers a tool_use of the message right before it.
std::string provider_problem(const json& messages) {
    // Returns an empty string when the conversation passes, otherwise a description of the first
    // problem found.
    if (!messages.is_array() || messages.empty()) return "not a non-empty array";
    if (!is_clean_user_turn(messages[0])) return "does not start with a clean user turn";
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const json& m = messages[i];
        std::set<std::string> uses;
        if (m["role"] == "assistant" && m["content"].is_array()) {
            for (const json& b : m["content"]) {
                if (b.value("type", "") == "tool_use") uses.insert(b["id"].get<std::string>());
            }
        }
        std::set<std::string> answered;
        if (i + 1 < messages.size() && messages[i + 1]["content"].is_array()) {
            for (const json& b : messages[i + 1]["content"]) {
                if (b.value("type", "") == "tool_result") answered.insert(b["tool_use_id"].get<std::string>());
            }
        }
        // The ids answered in the next message must be exactly this message's tool_use ids, no
        // more and no fewer.
        if (!uses.empty() && uses != answered) return "message " + std::to_string(i) + ": a tool_use lost its result";
        if (m["role"] == "user" && m["content"].is_array()) {
            std::set<std::string> previous_uses;
            if (i > 0 && messages[i - 1]["content"].is_array()) {
                for (const json& b : messages[i - 1]["content"]) {
                    if (b.value("type", "") == "tool_use") previous_uses.insert(b["id"].get<std::string>());
                }
            }
            for (const json& b : m["content"]) {
                // Each tool_result must answer a tool_use in the message directly before it.
                if (b.value("type", "") == "tool_result" && previous_uses.count(b["tool_use_id"].get<std::string>()) == 0) {
                    return "message " + std::to_string(i) + ": an orphaned tool_result";
                }
            }
        }
    }
    return {};
}

TEST(CompactionOnGeneratedConversations, ResultIsAlwaysAcceptedByAProvider) {
    // A fixed seed makes the generated conversations the same on every run.
    std::mt19937 rng(20240611);
    int trimmed_runs = 0;
    for (int round = 0; round < 120; ++round) {
        const json original = random_conversation(rng, 2 + static_cast<int>(rng() % 30));
        ASSERT_EQ(provider_problem(original), "") << "generator made a bad conversation";
        const std::string text = dump(original);
        const std::uint64_t total = estimate_all(original);

        // Clearing first, as the model turn does, must keep the shape too.
        ClearResult cleared = clear_old_tool_results(text, rng() % 4);
        json after_clear = json::parse(cleared.history);
        ASSERT_EQ(provider_problem(after_clear), "") << "round " << round;
        // Clearing only replaces result content and never adds or removes messages.
        ASSERT_EQ(after_clear.size(), original.size());

        // Budget 1 forces the fallback to the last clean turn. total and total + 10 fit without
        // trimming, and the values in between move the cut.
        for (std::uint64_t budget : {std::uint64_t{1}, total / 8 + 1, total / 3 + 1, total / 2, total - 1, total,
                                     total + 10}) {
            TrimResult r = trim_to_budget(text, budget);
            json kept = json::parse(r.history);
            ASSERT_EQ(provider_problem(kept), "") << "round " << round << " budget " << budget;
            if (r.dropped == 0) {
                // If nothing was dropped, the text must be unchanged byte for byte.
                EXPECT_EQ(r.history, text);
                continue;
            }
            ++trimmed_runs;
            json dropped = json::parse(r.dropped_json);
            ASSERT_EQ(dropped.size(), r.dropped);
            ASSERT_EQ(dropped.size() + kept.size(), original.size());
            for (std::size_t i = 0; i < dropped.size(); ++i) ASSERT_EQ(dropped[i], original[i]);
            // kept[0] is skipped because it carries the trim note. Every later message matches the
            // original at the same offset.
            for (std::size_t i = 1; i < kept.size(); ++i) ASSERT_EQ(kept[i], original[r.dropped + i]);

            // The cut is the earliest clean turn whose tail fits, else the last clean turn.
            std::size_t expected = 0, last_clean = 0;
            std::uint64_t tail = total;
            for (std::size_t i = 0; i < original.size(); ++i) {
                // Index 0 is skipped because cutting there drops nothing. tail is still the
                // estimate of messages i.. when message i is tested.
                if (i > 0 && is_clean_user_turn(original[i])) {
                    last_clean = i;
                    if (expected == 0 && tail <= budget) expected = i;
                }
                tail -= dump(original[i]).size() / 4;
            }
            // With no fitting tail, the cut falls at the last clean turn after index 0.
            if (expected == 0) expected = last_clean;
            EXPECT_EQ(r.dropped, expected) << "round " << round << " budget " << budget;

            // Splicing a summary keeps the conversation valid as well.
            ASSERT_EQ(provider_problem(json::parse(splice_summary(r.history, "summary"))), "");
        }
    }
    // 120 rounds × 7 budgets = 840 runs, and more than 250 must actually trim, so the checks on
    // trimmed output are really exercised.
    EXPECT_GT(trimmed_runs, 250);
}

}  // namespace

// The middleware interface, the hook runners and merge rule, and the small
// middleware (call patching, cache marks, memory, model profiles, to-do list).
#include <gtest/gtest.h>

#include "corvane/messages.hpp"
#include "delve/backends/memory_backend.hpp"
#include "delve/middleware.hpp"
#include "delve/middleware/small.hpp"
#include "delve/middleware/todos.hpp"
#include "delve/model_profiles.hpp"
#include "message_json.hpp"

using namespace delve;
using json = nlohmann::json;
using vesko::testing::msg;

namespace {

// before_model returns the stored update whatever the state, and label sets the name.
struct Fixed : DeepAgentMiddleware {
    explicit Fixed(json update, std::string label = "Fixed") : update(std::move(update)), label(std::move(label)) {}
    std::string name() const override { return label; }
    json before_model(const json&, const Runtime&) override { return update; }
    json update;
    std::string label;
};

struct Throwing : DeepAgentMiddleware {
    std::string name() const override { return "Throwing"; }
    json before_model(const json&, const Runtime&) override { throw std::runtime_error("hook failed"); }
};

// Runs the before_model hooks on an empty state and a default Runtime, and run_sync waits for the
// result.
json run_before_model(MiddlewareList stack) {
    return corvane::run_sync(run_before_model_hooks(std::move(stack), json::object(), Runtime{}));
}

}  // namespace

TEST(MergeStateUpdates, MessagesAppendInStackOrderOtherKeysTakeTheLastValue) {
    struct Case {
        const char* what;
        std::vector<json> updates;
        json expected;
    };
    // A remove message with the reserved id that marks a full rewrite of the message list.
    const json remove_all{{"type", "remove"}, {"id", "__remove_all__"}};
    const std::vector<Case> cases{
        {"nothing", {}, json::object()},
        {"messages in order", {{{"messages", {1}}}, {{"messages", {2}}}}, {{"messages", {1, 2}}}},
        {"last todos wins", {{{"todos", {1}}}, {{"todos", {2}}}}, {{"todos", {2}}}},
        {"non-objects contribute nothing", {json(), json::array(), json("x"), {{"files", 1}}}, {{"files", 1}}},
        {"a text replaces the messages so far", {{{"messages", {1}}}, {{"messages", "t"}}}, {{"messages", "t"}}},
        {"a rewrite keeps earlier additions after it",
         {{{"messages", {"todo"}}}, {{"messages", {remove_all, "kept"}}}},
         {{"messages", {remove_all, "kept", "todo"}}}},
    };
    for (const auto& c : cases) {
        json acc = json::object();
        // A left fold from an empty object, in the order the updates are listed.
        for (const auto& u : c.updates) acc = merge_state_updates(acc, u);
        EXPECT_EQ(acc, c.expected) << c.what;
    }
}

TEST(HookRunner, CallsEveryMiddlewareInStackOrderAndStopsAtAFailingHook) {
    // The nullptr entry adds nothing: only the two Fixed updates show in the result.
    MiddlewareList stack{std::make_shared<Fixed>(json{{"messages", {1}}, {"todos", "a"}}), nullptr,
                         std::make_shared<Fixed>(json{{"messages", {2}}, {"todos", "b"}})};
    EXPECT_EQ(run_before_model(stack), (json{{"messages", {1, 2}}, {"todos", "b"}}));
    EXPECT_EQ(run_before_model({}), json::object());
    // The throwing hook sits last, and its exception comes out of run_sync.
    stack.push_back(std::make_shared<Throwing>());
    EXPECT_THROW(run_before_model(stack), std::runtime_error) << "the default twin rethrows on the awaiting side";
}

TEST(PatchToolCalls, AnswersEveryDanglingCallRightAfterItsMessage) {
    // Four calls: a is unanswered, b is answered by the tool message, c has no name, and the last
    // has no id.
    json ai{{"type", "ai"}, {"content", ""}, {"tool_calls", {{{"id", "a"}, {"name", "ls"}}, {{"id", "b"}, {"name", "x"}}, {{"id", "c"}}, {{"name", "noid"}}}}};
    json state{{"messages", {msg("human", "hi"), ai, {{"type", "tool"}, {"content", "r"}, {"tool_call_id", "b"}}, msg("human", "again")}}};
    json out = middleware::PatchToolCallsMiddleware().before_agent(state, Runtime{});
    const json& m = out.at("messages");
    // Seven messages: remove_all, the four originals, and one cancellation each for a and c,
    // placed right after the ai message and before b's real answer. The call without an id gets
    // none.
    ASSERT_EQ(m.size(), 7u) << out.dump();
    EXPECT_EQ(m[0]["id"], "__remove_all__");
    EXPECT_EQ(m[3]["tool_call_id"], "a");
    EXPECT_EQ(m[3]["content"], "Tool call ls with id a was cancelled - another message came in before it could be completed.");
    // A missing name prints as empty, leaving two spaces.
    EXPECT_EQ(m[4]["content"], "Tool call  with id c was cancelled - another message came in before it could be completed.");
    EXPECT_EQ(m[5]["tool_call_id"], "b");
    json answered = state;
    answered["messages"][1]["tool_calls"] = json::array({{{"id", "b"}}});
    // Once every call with an id has an answer, no update is returned.
    EXPECT_EQ(middleware::PatchToolCallsMiddleware().before_agent(answered, Runtime{}), json::object());
}

TEST(PromptCaching, MarksTheLastSystemMessageInPlace) {
    middleware::AnthropicPromptCachingMiddleware caching;
    json with_id{{"messages", {{{"type", "system"}, {"content", "old"}, {"id", "s1"}},
                               {{"type", "system"}, {"content", "C"}, {"id", "s2"}}, msg("human", "x")}}};
    // With an id, only a marked copy of the last system message comes back. The text moves into a
    // block carrying an ephemeral cache_control, and content is kept.
    json out = caching.before_model(with_id, Runtime{});
    ASSERT_EQ(out["messages"].size(), 1u);
    EXPECT_EQ(out["messages"][0]["id"], "s2");
    EXPECT_EQ(out["messages"][0]["blocks"], json::parse(R"([{"type":"text","text":"C","extras":{"cache_control":{"type":"ephemeral"}}}])"));
    EXPECT_EQ(out["messages"][0]["content"], "C");
    // Without an id the marked copy replaces the original instead of being appended beside it.
    json no_id{{"messages", {msg("system", "S"), msg("human", "x")}}};
    json rewrite = caching.before_model(no_id, Runtime{});
    // Without an id the result is a full rewrite: remove_all, the marked system message under a
    // fixed id, then the remaining messages unchanged.
    ASSERT_EQ(rewrite["messages"].size(), 3u);
    EXPECT_EQ(rewrite["messages"][0]["id"], "__remove_all__");
    EXPECT_EQ(rewrite["messages"][1]["id"], "__anthropic_cache_sys__");
    EXPECT_EQ(rewrite["messages"][2], no_id["messages"][1]);
    json empty_blocks{{"messages", {{{"type", "system"}, {"content", "S"}, {"blocks", json::array()}}}}};
    // A system message whose blocks is an empty array produces no update.
    EXPECT_EQ(caching.before_model(empty_blocks, Runtime{}), json::object());
}

TEST(MemoryMiddleware, LoadsReadableSourcesOnceIntoOneSection) {
    auto backend = std::make_shared<backends::MemoryBackend>();
    backend->write("/a.md", "alpha");
    backend->write("/b.md", "beta\n");
    // The missing source is skipped, and the others appear in the order given.
    middleware::MemoryMiddleware memory({backend, {"/missing.md", "/a.md", "/b.md"}});
    // Each source becomes "### path", a blank line, then its text ending in one line feed and a
    // blank line. "alpha" gains its line feed, while "beta\n" is not given a second one.
    const std::string expected =
        "## Persistent Memory (loaded from AGENTS.md sources)\n\n### /a.md\n\nalpha\n\n### /b.md\n\nbeta\n\n";
    EXPECT_EQ(memory.system_prompt_section().value_or(""), expected);
    backend->write("/a.md", "changed");
    // The section is read once per object, so later changes to the backend do not show.
    EXPECT_EQ(memory.system_prompt_section().value_or(""), expected) << "read once per object";
    middleware::MemoryMiddleware none({backend, {"/missing.md"}});
    // With no readable source there is no section at all.
    EXPECT_FALSE(none.system_prompt_section());
}

TEST(ModelProfiles, BuiltInSuffixesAndExactLookup) {
    // Lookup is exact: case, trailing spaces, extra segments and a provider name alone all find
    // nothing among the built-in ids checked below.
    const auto sonnet = get_model_profile("anthropic:claude-sonnet-4-6");
    ASSERT_TRUE(sonnet && sonnet->system_prompt_suffix);
    EXPECT_EQ(sonnet->system_prompt_suffix->rfind("<use_parallel_tool_calls>", 0), 0u);
    EXPECT_EQ(get_model_profile("anthropic:claude-haiku-4-5")->system_prompt_suffix, sonnet->system_prompt_suffix);
    const auto opus = get_model_profile("anthropic:claude-opus-4-7");
    // The third profile's suffix starts with the shared suffix of the first two.
    EXPECT_EQ(opus->system_prompt_suffix->rfind(*sonnet->system_prompt_suffix, 0), 0u);
    EXPECT_NE(get_model_profile("openai:gpt-5.4-codex")->system_prompt_suffix->find("## Plan Hygiene"), std::string::npos);
    for (const char* id : {"", "anthropic", "anthropic:", "anthropic:claude-sonnet-4-6:x", "Anthropic:claude-sonnet-4-6",
                           "anthropic:claude-sonnet-4-6 ", "openai:gpt-4o"}) {
        EXPECT_FALSE(get_model_profile(id)) << id;
    }
    ModelProfile provider;
    provider.system_prompt_suffix = "p";
    provider.excluded_tools = {"a"};
    provider.include_general_purpose = true;
    ModelProfile exact;
    exact.system_prompt_suffix = "e";
    exact.excluded_tools = {"b"};
    exact.include_general_purpose = false;
    // Registration is global to the process, and the test uses a provider of its own so it does
    // not collide with built-in entries.
    register_model_profile("testprov", provider);
    register_model_profile("testprov:m", exact);
    // Provider and exact profiles merge: the exact suffix and flag win, while excluded tools are
    // the union of both.
    const auto merged = get_model_profile("testprov:m");
    EXPECT_EQ(merged->system_prompt_suffix, "e");
    EXPECT_EQ(merged->excluded_tools, (std::set<std::string>{"a", "b"}));
    EXPECT_EQ(merged->include_general_purpose, false);
}

TEST(TodoList, RenderedListIsInjectedOnceWithAFixedId) {
    middleware::TodoListMiddleware todos;
    json list = json::parse(R"([{"content":"a","status":"completed"},{"content":"b","status":"in_progress"},{"content":"c","status":"done"},{"status":"pending"}])");
    // completed renders as [x], in_progress as [~], and any other status as [ ]. Entries are
    // numbered from 1, and a missing content prints empty.
    EXPECT_EQ(middleware::render_todos(list), "## Current todos\n\n[x] 1. a\n[~] 2. b\n[ ] 3. c\n[ ] 4. \n");
    // The update removes first and then adds the rendered list as a system message under the fixed
    // id, so the list is shown only once.
    json out = todos.before_model(json{{"todos", list}, {"messages", json::array()}}, Runtime{});
    ASSERT_EQ(out["messages"].size(), 2u);
    EXPECT_EQ(out["messages"][0]["type"], "remove");
    EXPECT_EQ(out["messages"][1]["id"], middleware::kTodosMessageId);
    EXPECT_EQ(out["messages"][1]["type"], "system");
    // An emptied list takes the shown one away; with none shown nothing happens.
    json shown{{"todos", json::array()}, {"messages", {out["messages"][1]}}};
    // With an empty list and a shown message, the update is a single remove.
    json cleared = todos.before_model(shown, Runtime{});
    ASSERT_EQ(cleared["messages"].size(), 1u);
    EXPECT_EQ(cleared["messages"][0]["type"], "remove");
    EXPECT_EQ(todos.before_model(json{{"todos", json::array()}, {"messages", json::array()}}, Runtime{}), json::object());
    EXPECT_EQ(todos.before_model(json{{"messages", json::array()}}, Runtime{}), json::object());
}

// The deep agent end to end against the scripted model server, over both
// provider protocols: files, to-dos, a sub-agent, skills, memory and a
// conversation long enough to cross the summarisation threshold. Also the
// graph's shape and the assembly's stack on their own.
#include <gtest/gtest.h>

#include <set>

#include "delve/backends/memory_backend.hpp"
#include "delve/deep_agent.hpp"
#include "delve/deep_graph.hpp"
#include "delve/middleware/summarization.hpp"
#include "message_json.hpp"
#include "model_server.hpp"
#include "scripted_chat_model.hpp"

using namespace delve;
using json = nlohmann::json;
using vesko::testing::ScriptedModelServer;
using vesko::testing::tool_use;

namespace {

using vesko::testing::Protocol;
using vesko::testing::scripted_chat_model;

// Wraps tool_use blocks as one scripted reply whose content is the list of calls.
json calls(std::vector<json> blocks) {
    json content = json::array();
    for (auto& b : blocks) content.push_back(std::move(b));
    return json{{"content", content}};
}

// OpenAI-style tools nest the name under "function", while Anthropic-style ones carry it at the
// top. A request without "tools" gives an empty set.
std::set<std::string> offered_tools(const json& body) {
    std::set<std::string> names;
    for (const json& tool : body.value("tools", json::array())) {
        names.insert(tool.contains("function") ? tool["function"]["name"].get<std::string>() : tool["name"].get<std::string>());
    }
    return names;
}

// The system text of a request in either protocol.
std::string system_text(const json& body) {
    // Collects Anthropic's "system" field, whether a string or dumped blocks, plus the content of
    // every OpenAI message with role "system".
    std::string text;
    if (body.contains("system")) text += body["system"].is_string() ? body["system"].get<std::string>() : body["system"].dump();
    for (const json& m : body.value("messages", json::array())) {
        if (m.value("role", "") == "system") text += m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump();
    }
    return text;
}

// Every tool result of a request names a call made earlier in the same request.
void expect_results_keep_their_calls(const json& body, std::size_t request) {
    // Messages are walked in order, collecting call ids as they appear from OpenAI tool_calls or
    // Anthropic tool_use blocks. A result is flagged only if no earlier call in the same request
    // carries its id.
    std::set<std::string> called;
    for (const json& m : body.value("messages", json::array())) {
        for (const json& call : m.value("tool_calls", json::array())) called.insert(call.value("id", ""));
        if (m.value("role", "") == "tool") {
            EXPECT_TRUE(called.count(m.value("tool_call_id", ""))) << "request " << request << ": orphaned result";
        }
        if (!m.contains("content") || !m["content"].is_array()) continue;
        for (const json& block : m["content"]) {
            if (block.value("type", "") == "tool_use") called.insert(block.value("id", ""));
            if (block.value("type", "") == "tool_result") {
                EXPECT_TRUE(called.count(block.value("tool_use_id", ""))) << "request " << request << ": orphaned result";
            }
        }
    }
}

// Sums middleware::message_cost over the state's messages. A non-object or a state without
// messages costs 0.
std::int64_t state_cost(const json& values) {
    std::int64_t total = 0;
    if (values.is_object() && values.contains("messages")) {
        for (const json& m : values["messages"]) total += middleware::message_cost(m);
    }
    return total;
}

constexpr std::size_t kFetchBytes = 70000;  // 17500 estimated tokens: five of them cross 75000

}  // namespace

class DeepAgentRun : public ::testing::TestWithParam<Protocol> {};
INSTANTIATE_TEST_SUITE_P(BothProtocols, DeepAgentRun, ::testing::Values(Protocol::anthropic, Protocol::openai),
                         [](const auto& info) { return info.param == Protocol::anthropic ? "anthropic" : "openai"; });

// Replies are consumed in request order. Requests 0–1 are the main agent writing to-dos and a
// note, then calling task. Requests 2–3 are the sub-agent, and 4–8 are the five fetches. Request 9
// is the summary call, request 10 reads the note and loads the skill, and request 11 ends, for 12
// requests in all.
TEST_P(DeepAgentRun, FilesTodosSubAgentSkillsMemoryAndOneSummary) {
    json replies = json::array({
        calls({tool_use("c1", "write_todos", {{"todos", {{{"content", "research"}, {"status", "in_progress"}}}}}),
               tool_use("c2", "write_file", {{"file_path", "/notes.md"}, {"content", "first note"}})}),
        calls({tool_use("c3", "task", {{"subagent_type", "researcher"}, {"description", "find x"}})}),
        calls({tool_use("s1", "lookup", {{"q", "x"}})}),  // the sub-agent
        json{{"text", "x is 42"}},                          // the sub-agent's answer
    });
    for (int i = 1; i <= 5; ++i) replies.push_back(calls({tool_use("f" + std::to_string(i), "fetch", {{"n", i}})}));
    replies.push_back(json{{"text", "<conversation summary> researched x, fetched five pages"}});
    replies.push_back(calls({tool_use("c9", "read_file", {{"file_path", "/notes.md"}}),
                             tool_use("c10", "load_skill", {{"name", "review"}})}));
    replies.push_back(json{{"text", "all done"}});
    ScriptedModelServer server(json{{"replies", replies}});
    server.start();

    auto backend = std::make_shared<backends::MemoryBackend>();
    backend->write("/AGENTS.md", "Remember: answers are short.");
    backend->write("/skills/review/SKILL.md", "---\nname: review\ndescription: How to review\n---\nReview carefully.");
    // Each page is 70000 copies of 'a' + n, so the five results differ.
    auto fetch = std::make_shared<corvane::FunctionTool>(
        "fetch", "Fetches a page", [](const json& a) { return std::string(kFetchBytes, static_cast<char>('a' + a.value("n", 0))); },
        json{{"type", "object"}, {"properties", {{"n", {{"type", "integer"}}}}}});
    auto lookup = std::make_shared<corvane::FunctionTool>(
        "lookup", "Looks a name up", [](const json&) { return std::string("x=42"); },
        json{{"type", "object"}, {"properties", {{"q", {{"type", "string"}}}}}});

    auto model = scripted_chat_model(GetParam(), server);
    DeepAgentOptions options;
    options.model = model;
    options.tools = {fetch};
    options.backend = backend;
    options.memory_sources = {"/AGENTS.md"};
    options.skill_sources = {"/skills"};
    SubAgent researcher;
    researcher.name = "researcher";
    researcher.description = "Finds facts";
    researcher.system_prompt = "You research.";
    researcher.tools = {lookup};
    options.subagents = {researcher};
    // These are held through shared pointers because on_step_end is moved into the agent. The test
    // reads them after the run.
    auto max_after_summary = std::make_shared<std::int64_t>(-1);
    auto summarised = std::make_shared<bool>(false);
    // From the first step whose messages include an id starting "__summary_", records the largest
    // state cost seen, which later steps must keep under the trigger.
    options.on_step_end = [max_after_summary, summarised](int, const json& values) {
        bool has_summary = false;
        for (const json& m : values.value("messages", json::array())) {
            has_summary = has_summary || m.value("id", "").rfind("__summary_", 0) == 0;
        }
        if (has_summary) *summarised = true;
        if (*summarised) *max_after_summary = std::max(*max_after_summary, state_cost(values));
    };
    auto agent = create_deep_agent(std::move(options));
    corvane::RunnableConfig config;
    // The thread id "t1" names the archive file /conversation_history/t1.md checked below.
    config.configurable["thread_id"] = "t1";
    config.recursion_limit = 100;
    json out = corvane::run_sync(agent->invoke_async(json{{"messages", {{{"type", "human"}, {"content", "go"}}}}}, config));

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 12u);
    EXPECT_EQ(out["messages"].back()["content"], "all done");
    EXPECT_EQ(out["todos"], json::parse(R"([{"content":"research","status":"in_progress"}])"));
    EXPECT_EQ(backend->read("/notes.md", 0, 10).file_data->content, "first note");

    // The main agent is offered its own tools; the sub-agent only its own and its default stack's.
    const std::set<std::string> main_tools{"fetch", "write_todos", "ls", "read_file", "write_file", "edit_file",
                                           "glob", "grep", "load_skill", "task"};
    const std::set<std::string> sub_tools{"lookup", "write_todos", "ls", "read_file", "write_file", "edit_file",
                                          "glob", "grep", "load_skill"};
    // Requests 2 and 3 belong to the sub-agent, and request 4 returns to the main agent with its
    // full tool set.
    EXPECT_EQ(offered_tools(requests[0].json()), main_tools);
    EXPECT_EQ(offered_tools(requests[2].json()), sub_tools);
    EXPECT_EQ(offered_tools(requests[3].json()), sub_tools);
    EXPECT_EQ(offered_tools(requests[4].json()), main_tools) << "the sub-agent's build did not re-bind the parent";
    EXPECT_TRUE(offered_tools(requests[9].json()).empty()) << "the summary request offers no tools";
    EXPECT_NE(requests[9].body.find("You are summarizing a conversation"), std::string::npos);

    const std::string system0 = system_text(requests[0].json());
    EXPECT_NE(system0.find("Remember: answers are short."), std::string::npos);
    EXPECT_NE(system0.find("  - review: How to review"), std::string::npos);
    EXPECT_NE(system0.find("  - researcher: Finds facts"), std::string::npos);
    EXPECT_NE(requests[2].body.find("find x"), std::string::npos);
    // The memory file's text appears in the main system prompt but never in the sub-agent's
    // request.
    EXPECT_EQ(requests[2].body.find("Remember: answers are short."), std::string::npos) << "sub-agents have no memory";
    EXPECT_NE(requests[4].body.find("x is 42"), std::string::npos) << "the task result reached the parent";

    // The summary request is skipped because it is not a normal agent turn. Request 0 may lack the
    // to-do list, since none is written until reply 0 runs. Requests 2 and 3 belong to the
    // sub-agent, whose own list is never written.
    for (std::size_t i = 0; i < requests.size(); ++i) {
        if (i == 9) continue;
        const json body = requests[i].json();
        expect_results_keep_their_calls(body, i);
        const std::string system = system_text(body);
        std::size_t shown = 0;
        for (std::size_t pos = system.find("## Current todos"); pos != std::string::npos; pos = system.find("## Current todos", pos + 1)) ++shown;
        EXPECT_LE(shown, 1u) << "request " << i << " carries one current to-do list at most";
        if (i >= 1 && i != 2 && i != 3) EXPECT_EQ(shown, 1u) << "request " << i;
    }

    // One summary, the summary first, and the state stays under the trigger afterwards.
    std::size_t summaries = 0;
    for (const auto& r : requests) summaries += r.body.find("You are summarizing a conversation") != std::string::npos;
    EXPECT_EQ(summaries, 1u);
    EXPECT_TRUE(out["messages"][0].value("id", "").rfind("__summary_", 0) == 0) << out["messages"][0].dump().substr(0, 200);
    EXPECT_TRUE(*summarised);
    EXPECT_GT(*max_after_summary, 0);
    EXPECT_LT(*max_after_summary, 75000);
    // The bound is 140000 bytes, less than two pages, so at most one page survived the summary.
    EXPECT_LT(requests[10].body.size(), 2 * kFetchBytes) << "the request after the summary is small";
    // The messages dropped by summarisation are archived under the thread's file.
    const auto history = backend->download_files({"/conversation_history/t1.md"});
    ASSERT_FALSE(history[0].error);
    EXPECT_NE(history[0].content->find("dropped_messages: "), std::string::npos);
    std::string skill_answer, note_answer;
    for (const json& m : out["messages"]) {
        if (m.value("tool_call_id", "") == "c10") skill_answer = m.value("content", "");
        if (m.value("tool_call_id", "") == "c9") note_answer = m.value("content", "");
    }
    EXPECT_EQ(skill_answer.rfind("---\nname: review", 0), 0u) << "load_skill answered with the skill text";
    EXPECT_EQ(note_answer, "     1\tfirst note");
}

// Empty options throw for both builders. Counting's before_agent sets the to-dos and its
// after_model writes a file, and both reach the final state. The caller's system prompt is sent as
// given.
TEST(DeepAgentGraph, ShapeHooksAndBuildErrors) {
    EXPECT_THROW(create_deep_react_agent({}), std::invalid_argument);
    EXPECT_THROW(create_deep_agent({}), std::invalid_argument);
    // One reply per run: "one" for the graph with middleware and "two" for the bare one.
    ScriptedModelServer server(json{{"replies", {json{{"text", "one"}}, json{{"text", "two"}}}}});
    server.start();
    struct Counting : DeepAgentMiddleware {
        std::string name() const override { return "Counting"; }
        json before_agent(const json&, const Runtime&) override { return {{"todos", {"agent"}}}; }
        json after_model(const json&, const Runtime&) override { return {{"files", {{"/done", {{"content", "y"}, {"encoding", "utf-8"}}}}}}; }
    };
    DeepReactAgentOptions options;
    options.model = scripted_chat_model(Protocol::anthropic, server);
    options.middleware = {std::make_shared<Counting>()};
    options.system_prompt = "caller";
    auto graph = create_deep_react_agent(std::move(options));
    EXPECT_TRUE(graph->nodes.count("__pre_agent") && graph->nodes.count("agent") && graph->nodes.count("tools") &&
                graph->nodes.count("__post_agent"));
    json out = corvane::run_sync(graph->invoke_async(json{{"messages", {{{"type", "human"}, {"content", "hi"}}}}}, {}));
    EXPECT_EQ(out["todos"], json::array({"agent"}));
    EXPECT_TRUE(out["files"].contains("/done"));
    EXPECT_EQ(server.requests().at(0).json()["system"], "caller");

    DeepReactAgentOptions bare;
    bare.model = scripted_chat_model(Protocol::anthropic, server);
    auto plain = create_deep_react_agent(std::move(bare));
    // With no middleware there is no __post_agent node.
    EXPECT_FALSE(plain->nodes.count("__post_agent"));
    corvane::run_sync(plain->invoke_async(json{{"messages", {{{"type", "human"}, {"content", "hi"}}}}}, {}));
    // Request 1 is the bare run. Without a system prompt no "system" field is sent.
    EXPECT_FALSE(server.requests().at(1).json().contains("system")) << "no prompt, no system message";
}

// The default stack order is checked, with SubAgentMiddleware added only when a sub-agent is
// present. Permissions append PermissionMiddleware last, and prompt caching takes the third slot.
TEST(DeepAgentAssembly, DefaultStackAndExclusions) {
    ScriptedModelServer server;
    server.start();
    DeepAgentOptions o;
    o.model = scripted_chat_model(Protocol::anthropic, server);
    o.backend = std::make_shared<backends::MemoryBackend>();
    auto names = [](const MiddlewareList& stack) {
        std::vector<std::string> out;
        for (const auto& m : stack) out.push_back(m->name());
        return out;
    };
    DeepAgentOptions copy = o;
    copy.subagents.push_back(SubAgent{"general-purpose", "", "", nullptr, {}, {}});
    EXPECT_EQ(names(assemble_middleware(copy)),
              (std::vector<std::string>{"PatchToolCallsMiddleware", "TodoListMiddleware", "FilesystemMiddleware",
                                        "SummarizationMiddleware", "SubAgentMiddleware"}));
    copy.permissions = {{{middleware::FilesystemOperation::read}, {"/x"}, middleware::PermissionEffect::deny}};
    copy.enable_prompt_caching = true;
    copy.memory_sources = {"/m.md"};
    EXPECT_EQ(names(assemble_middleware(copy)).back(), "PermissionMiddleware");
    EXPECT_EQ(names(assemble_middleware(copy))[2], "AnthropicPromptCachingMiddleware");

    MiddlewareList stack = assemble_middleware(o);
    EXPECT_THROW(drop_excluded_middleware(stack, {"SubAgentMiddleware", "FilesystemMiddleware"}), std::invalid_argument);
    try {
        drop_excluded_middleware(stack, {"SubAgentMiddleware", "FilesystemMiddleware"});
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("('FilesystemMiddleware', 'SubAgentMiddleware')"), std::string::npos) << e.what();
    }
    EXPECT_EQ(names(drop_excluded_middleware(stack, {"TodoListMiddleware", "Nobody"})),
              (std::vector<std::string>{"PatchToolCallsMiddleware", "FilesystemMiddleware", "SummarizationMiddleware"}));
    // An empty prompt gives the base prompt alone, while a caller prompt comes first, followed by
    // a blank line.
    EXPECT_EQ(with_base_prompt(""), BASE_AGENT_PROMPT);
    EXPECT_EQ(with_base_prompt("P"), std::string("P\n\n") + BASE_AGENT_PROMPT);

    o.model_id = "anthropic:claude-sonnet-4-6";
    o.extras = {{"__profile_excluded_middleware", "caller value"}};
    // For this model id the profile puts "<use_parallel_tool_calls>" first in the system prompt
    // and overwrites the caller's exclusion value with an empty array.
    apply_model_profile(o);
    EXPECT_EQ(o.system_prompt.rfind("<use_parallel_tool_calls>", 0), 0u) << "no leading blank line";
    EXPECT_EQ(o.extras["__profile_excluded_middleware"], json::array());
    DeepAgentOptions excluding;
    excluding.model = o.model;
    // A non-string entry and an unknown name in the exclusion list still build without throwing.
    excluding.extras = {{"__profile_excluded_middleware", {"TodoListMiddleware", 7, "Nobody"}}};
    EXPECT_NO_THROW(create_deep_agent(excluding));
}

// before_agent's system message must appear once. before_model returns the message count as
// to-dos, so the final to-dos hold the count from the last model call.
TEST(DeepAgentGraph, BeforeAgentRunsOnceAndBeforeModelBeforeEveryCall) {
    // A noop call followed by "done" makes exactly two model requests.
    ScriptedModelServer server(json{{"replies", {calls({tool_use("n1", "noop", json::object())}), json{{"text", "done"}}}}});
    server.start();
    struct Counting : DeepAgentMiddleware {
        std::string name() const override { return "Counting"; }
        json before_agent(const json&, const Runtime&) override { return {{"messages", {{{"type", "system"}, {"content", "agent hook"}}}}}; }
        json before_model(const json& state, const Runtime&) override {
            return {{"todos", {static_cast<int>(state.value("messages", json::array()).size())}}};
        }
    };
    auto noop = std::make_shared<corvane::FunctionTool>("noop", "", [](const json&) { return std::string("ok"); }, json::object());
    DeepReactAgentOptions options;
    options.model = scripted_chat_model(Protocol::anthropic, server);
    options.tools = {noop};
    options.middleware = {std::make_shared<Counting>()};
    auto graph = create_deep_react_agent(std::move(options));
    json out = corvane::run_sync(graph->invoke_async(json{{"messages", {{{"type", "human"}, {"content", "hi"}}}}}, {}));
    std::size_t agent_hooks = 0;
    for (const json& m : out["messages"]) agent_hooks += m.value("content", "") == "agent hook";
    EXPECT_EQ(agent_hooks, 1u) << out["messages"].dump();
    // The second before_model saw human, agent hook, the call and its result.
    EXPECT_EQ(out["todos"], json::array({4}));
    ASSERT_EQ(server.requests().size(), 2u);
}

// The prebuilt ReAct agent end to end against the scripted model server, over
// the Messages and the chat-completions protocols, and its pieces on their own.
#include <gtest/gtest.h>

#include "graph_helpers.hpp"
#include "model_server.hpp"
#include "scripted_chat_model.hpp"
#include "trellis/checkpoint/saver.hpp"
#include "trellis/prebuilt/react.hpp"

using namespace trellis;
using namespace trellis_test;
using vesko::testing::ScriptedModelServer;

namespace {

using vesko::testing::Protocol;
using vesko::testing::scripted_chat_model;

// Builds three tools that share one call log. read_file and now push each argument object they
// receive, so a test can see exactly what reached them. broken logs nothing and always throws,
// which exercises the agent's failure path.
corvane::ToolList sample_tools(std::shared_ptr<std::vector<json>> calls) {
    auto read = std::make_shared<corvane::FunctionTool>(
        "read_file", "Reads a file",
        [calls](const json& a) {
            calls->push_back(a);
            // at throws when the arguments lack "path". Given {"path":"a.txt"}, the tool returns
            // "contents of a.txt", which the first test expects as the tool message's content.
            return "contents of " + a.at("path").get<std::string>();
        },
        json{{"type", "object"}, {"properties", {{"path", {{"type", "string"}}}}}});
    auto now = std::make_shared<corvane::FunctionTool>("now", "Current time",
                                                       [calls](const json& a) {
                                                           calls->push_back(a);
                                                           return std::string("noon");
                                                       },
                                                       json{{"type", "object"}, {"properties", json::object()}});
    // A plain std::runtime_error, unlike the ToolFailure used further down. The agent is expected
    // to turn it into "(tool error: disk on fire)" with status "error" instead of failing the run.
    auto broken = std::make_shared<corvane::FunctionTool>(
        "broken", "Always fails", [](const json&) -> std::string { throw std::runtime_error("disk on fire"); },
        json{{"type", "object"}, {"properties", json::object()}});
    return {read, now, broken};
}

// A human message in the serialized form the "messages" channel holds: text content plus a "type"
// tag.
json human(const std::string& text) { return json{{"content", text}, {"type", "human"}}; }

// The tool results the second request carried, in the provider's own form.
json tool_results_sent(Protocol protocol, const json& body) {
    // OpenAI requests carry each result as its own message with role "tool". Messages requests
    // carry results as tool_result blocks inside array-valued content.
    json out = json::array();
    for (const json& message : body.at("messages")) {
        if (protocol == Protocol::openai && message.value("role", "") == "tool") out.push_back(message);
        // A message whose content is a plain string holds no blocks, so only array content is
        // searched.
        if (protocol == Protocol::anthropic && message.at("content").is_array()) {
            for (const json& block : message.at("content")) {
                if (block.value("type", "") == "tool_result") out.push_back(block);
            }
        }
    }
    return out;
}

// The tool calls the second request echoed back from the model's reply.
json tool_calls_sent(Protocol protocol, const json& body) {
    // Each entry is a [name, arguments] pair. On OpenAI the arguments are the JSON-encoded string
    // the request carried; on Messages they are the input object itself, so the test compares
    // different shapes per protocol.
    json out = json::array();
    for (const json& message : body.at("messages")) {
        if (message.value("role", "") != "assistant") continue;
        if (protocol == Protocol::openai) {
            // The empty-array default lets an assistant message without tool_calls, such as a
            // plain text reply, add nothing.
            for (const json& call : message.value("tool_calls", json::array())) {
                out.push_back({call.at("function").at("name"), call.at("function").at("arguments")});
            }
        } else {
            // Only tool_use blocks count; any text blocks in the same reply are passed over.
            for (const json& block : message.at("content")) {
                if (block.value("type", "") == "tool_use") out.push_back({block.at("name"), block.at("input")});
            }
        }
    }
    return out;
}

}  // namespace

// The parameter picks the wire protocol; each test builds its scripted server and chat model for
// it.
class ReactAgent : public ::testing::TestWithParam<Protocol> {};
// The name generator gives the instances the suffixes "anthropic" and "openai" instead of indices.
INSTANTIATE_TEST_SUITE_P(BothProtocols, ReactAgent, ::testing::Values(Protocol::anthropic, Protocol::openai),
                         [](const auto& info) { return info.param == Protocol::anthropic ? "anthropic" : "openai"; });

// The first scripted reply asks for four tools at once: one with arguments, one with empty input,
// one that throws, and "ghost", which no tool is named. The second reply is plain text that ends
// the loop.
TEST_P(ReactAgent, RunsToolsWithAndWithoutArgumentsAndReportsFailuresToTheModel) {
    ScriptedModelServer server(json::parse(R"({"replies":[
        {"content":[{"type":"tool_use","id":"c1","name":"read_file","input":{"path":"a.txt"}},
                    {"type":"tool_use","id":"c2","name":"now","input":{}},
                    {"type":"tool_use","id":"c3","name":"broken","input":{}},
                    {"type":"tool_use","id":"c4","name":"ghost","input":{}}]},
        {"text":"all done"}]})"));
    server.start();
    auto calls = std::make_shared<std::vector<json>>();
    prebuilt::ReactAgentOptions options;
    options.system_prompt = "Be brief.";
    // With a checkpointer, the test can read the thread's state back through get_state and compare
    // it with what the run returned.
    options.checkpointer = std::make_shared<checkpoint::MemorySaver>();
    auto agent = prebuilt::create_react_agent(scripted_chat_model(GetParam(), server), sample_tools(calls), options);
    json out = corvane::run_sync(agent->ainvoke({{"messages", {human("read a.txt")}}}, on_thread("t")));

    const json& messages = out.at("messages");
    // 1 human message, 1 AI message holding four calls, 4 tool results and 1 final AI message make
    // 7.
    ASSERT_EQ(messages.size(), 7u) << messages.dump();
    EXPECT_EQ(messages[1].at("type"), "ai");
    EXPECT_EQ(messages[1].at("tool_calls")[0].at("args"), (json{{"path", "a.txt"}}));
    // An empty input must come through as an empty object, never as an empty string.
    EXPECT_EQ(messages[1].at("tool_calls")[1].at("args"), json::object()) << "no arguments is {}, not \"\"";
    // Only two calls are logged: broken throws before logging, and ghost reaches no tool at all.
    EXPECT_EQ(*calls, (std::vector<json>{{{"path", "a.txt"}}, json::object()}));
    EXPECT_EQ(messages[2].at("content"), "contents of a.txt");
    EXPECT_EQ(messages[2].at("tool_call_id"), "c1");
    // A successful result may carry no status at all, so an absent status passes as well as any
    // value other than "error".
    EXPECT_FALSE(messages[2].contains("status") && messages[2].at("status") == "error");
    EXPECT_EQ(messages[3].at("content"), "noon");
    EXPECT_EQ(messages[4].at("content"), "(tool error: disk on fire)");
    EXPECT_EQ(messages[4].at("status"), "error");
    // An unknown tool becomes an error result, not a failed run, so the model still gets one
    // result per call.
    EXPECT_EQ(messages[5].at("content"), "(unknown tool: ghost)");
    EXPECT_EQ(messages[5].at("status"), "error");
    EXPECT_EQ(messages[6].at("content"), "all done");

    // One request produced the calls; the second carried the four results and got "all done".
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    const json second = json::parse(requests[1].body);
    const json echoed = tool_calls_sent(GetParam(), second);
    ASSERT_EQ(echoed.size(), 4u);
    // OpenAI expects arguments as a string encoded once, with "{}" for no arguments; Messages
    // expects the objects unchanged.
    if (GetParam() == Protocol::openai) {
        EXPECT_EQ(echoed[0][1], R"({"path":"a.txt"})") << "arguments encoded once";
        EXPECT_EQ(echoed[1][1], "{}");
    } else {
        EXPECT_EQ(echoed[0][1], (json{{"path", "a.txt"}}));
        EXPECT_EQ(echoed[1][1], json::object()) << "the Messages API refuses \"\" as input";
    }
    const json results = tool_results_sent(GetParam(), second);
    ASSERT_EQ(results.size(), 4u);
    // Only tool_result blocks have an is_error flag, so on OpenAI just the count of results is
    // checked.
    if (GetParam() == Protocol::anthropic) {
        EXPECT_FALSE(results[0].value("is_error", false));
        EXPECT_TRUE(results[2].value("is_error", false)) << "a failed tool is reported as an error";
        EXPECT_TRUE(results[3].value("is_error", false));
    }
    // The checkpointed state of thread "t" equals the returned messages, error results included.
    EXPECT_EQ(agent->get_state(on_thread("t")).at("messages"), messages);
}

// A tool's own failed result (a refused call, say) reaches the model with
// its text as the tool gave it, marked as an error.
TEST_P(ReactAgent, AToolFailureKeepsItsTextAndIsSentAsAnError) {
    ScriptedModelServer server(json::parse(R"({"replies":[
        {"content":[{"type":"tool_use","id":"c1","name":"refused","input":{}}]},
        {"text":"understood"}]})"));
    server.start();
    // ToolFailure's text goes through verbatim. The runtime_error in the test above is wrapped as
    // "(tool error: ...)".
    auto refused = std::make_shared<corvane::FunctionTool>(
        "refused", "Always refused",
        [](const json&) -> std::string { throw corvane::ToolFailure("Permission to use tool \"refused\" has been denied"); },
        json{{"type", "object"}, {"properties", json::object()}});
    prebuilt::ReactAgentOptions options;
    options.checkpointer = std::make_shared<checkpoint::MemorySaver>();
    auto agent = prebuilt::create_react_agent(scripted_chat_model(GetParam(), server), {refused}, options);
    json out = corvane::run_sync(agent->ainvoke({{"messages", {human("try it")}}}, on_thread("t")));
    const json& messages = out.at("messages");
    // Human message, AI call, tool result, and the final "understood".
    ASSERT_EQ(messages.size(), 4u) << messages.dump();
    EXPECT_EQ(messages[2].at("content"), "Permission to use tool \"refused\" has been denied");
    EXPECT_EQ(messages[2].value("status", ""), "error");
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    const json results = tool_results_sent(GetParam(), json::parse(requests[1].body));
    ASSERT_EQ(results.size(), 1u);
    if (GetParam() == Protocol::anthropic) {
        EXPECT_TRUE(results[0].value("is_error", false)) << results.dump();
    }
}

TEST_P(ReactAgent, AnErrorInsideTheStreamFailsTheRun) {
    // The stream delivers "partial" text and then an error event inside the same stream.
    ScriptedModelServer server(json::parse(R"({"replies":[
        {"text":"partial", "stream_error":{"type":"overloaded_error","message":"try later"}}]})"));
    server.start();
    auto saver = std::make_shared<checkpoint::MemorySaver>();
    prebuilt::ReactAgentOptions options;
    options.checkpointer = saver;
    auto agent = prebuilt::create_react_agent(scripted_chat_model(GetParam(), server), {}, options);
    try {
        corvane::run_sync(agent->ainvoke({{"messages", {human("hi")}}}, on_thread("t")));
        // Reaching this line means the partial text was returned as if it were a reply.
        FAIL() << "a broken stream must not be reported as a reply";
    } catch (const std::exception& e) {
        // The raised error must carry the server's message "try later".
        EXPECT_NE(std::string(e.what()).find("try later"), std::string::npos) << e.what();
    }
    // The agent step never completed, so thread "t" has no checkpoint.
    EXPECT_TRUE(saver->list("t").empty()) << "the failed step reaches no checkpoint";
    // The synchronous invoke on another thread must throw as well.
    EXPECT_THROW(agent->invoke({{"messages", {human("hi")}}}, on_thread("u")), std::exception);
}

TEST(ReactPieces, GraphShapeHooksAndTheRouter) {
    // Both the streaming and the whole-reply path yield "hello" with no tool calls. Whichever path
    // the agent takes, the run ends after one agent step.
    struct Fixed : corvane::BaseChatModel {
        std::string model_id() const override { return "fixed"; }
        corvane::Awaitable<void> astream_messages(corvane::MessageList, ChunkHandler on_chunk,
                                                  corvane::RunnableConfig) const override {
            co_await on_chunk(corvane::AIMessageChunk("hello"));
        }
        corvane::Awaitable<corvane::MessagePtr> agenerate(corvane::MessageList, corvane::RunnableConfig) const override {
            co_return std::make_shared<corvane::AIMessage>("hello");
        }
    };
    // A null model is refused when the agent is built.
    EXPECT_THROW(prebuilt::create_react_agent(nullptr, {}, {}), std::invalid_argument);
    auto plain = prebuilt::create_react_agent(std::make_shared<Fixed>(), {}, {});
    // With no tools and no hooks, the compiled graph has two nodes and starts at "agent".
    EXPECT_EQ(plain->nodes.size(), 2u);
    EXPECT_EQ(plain->entry_point, "agent");
    prebuilt::ReactAgentOptions named;
    // Naming the agent "tools" collides with a node of that name the builder also adds.
    // Construction then throws GraphValidationError with this exact message.
    named.name = "tools";
    try {
        prebuilt::create_react_agent(std::make_shared<Fixed>(), {}, named);
        FAIL();
    } catch (const GraphValidationError& e) {
        EXPECT_STREQ(e.what(), "Node 'tools' already exists");
    }
    auto order = std::make_shared<std::vector<std::string>>();
    prebuilt::ReactAgentOptions hooks;
    // The pre hook runs before the model and writes nothing, since it returns an empty object.
    hooks.pre_hook = [order](const json&, const corvane::RunnableConfig&) {
        order->push_back("pre");
        return json::object();
    };
    // The post hook returns a non-object. The test expects it to be dropped: the run still ends
    // with the model's "hello".
    hooks.post_hook = [order](const json&) {
        order->push_back("post");
        return json("dropped: not an object");
    };
    auto hooked = prebuilt::create_react_agent(std::make_shared<Fixed>(), {}, hooks);
    json out = hooked->invoke({{"messages", {human("hi")}}}, {});
    // Each hook runs exactly once, pre before post.
    EXPECT_EQ(*order, (std::vector<std::string>{"pre", "post"}));
    EXPECT_EQ(out.at("messages").back().at("content"), "hello");

    const json ai_with = {{"type", "ai"}, {"tool_calls", {{{"name", "x"}}}}};
    const json ai_without = {{"type", "ai"}, {"tool_calls", json::array()}};
    // A later human message doesn't hide the AI message's calls; the route is still "tools".
    EXPECT_EQ(prebuilt::tools_condition({{"messages", {ai_with, human("later")}}}), "tools");
    // An AI message with an empty tool_calls array routes to "end", even with a tool message after
    // it.
    EXPECT_EQ(prebuilt::tools_condition({{"messages", {ai_without, {{"type", "tool"}}}}}), "end");
    // Malformed state, with messages not an array or the whole state not an object, routes to
    // "end" instead of throwing.
    EXPECT_EQ(prebuilt::tools_condition({{"messages", "x"}}), "end");
    EXPECT_EQ(prebuilt::tools_condition(json::array()), "end");
    // A ToolNode with no tools, given no AI message, writes nothing.
    EXPECT_EQ(prebuilt::ToolNode({}).as_runnable()->invoke({{"messages", {human("no ai")}}}, {}), json::object());
}

TEST(ReactPieces, SubgraphsRunUnderTheirParentsThread) {
    auto seen = std::make_shared<std::vector<std::string>>();
    StateGraph g(log_and({}));
    g.add_node("n", node([seen](const json&) {
        // The node reads current_runtime to record the thread id the child run actually sees.
        seen->push_back(current_runtime->thread_id);
        return json::object();
    }));
    g.set_entry_point("n");
    auto child = g.compile();
    // Parent thread "p" plus name "task" gives the child thread "p|task".
    corvane::run_sync(prebuilt::invoke_subgraph_async(child, json::object(), on_thread("p"), "task"));
    // An empty name falls back to "subgraph".
    corvane::run_sync(prebuilt::invoke_subgraph_async(child, json::object(), on_thread("p"), ""));
    // Without a parent thread, the child's thread id is just the name.
    corvane::run_sync(prebuilt::invoke_subgraph_async(child, json::object(), {}, "alone"));
    EXPECT_EQ(*seen, (std::vector<std::string>{"p|task", "p|subgraph", "alone"}));
    // A null graph yields an empty object instead of throwing.
    EXPECT_EQ(corvane::run_sync(prebuilt::invoke_subgraph_async(nullptr, json::object(), {}, "x")), json::object());
}

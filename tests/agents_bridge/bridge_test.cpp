// The agents bridge in process: the framework tools over a dispatch function,
// the turn engine as a chat model (against the scripted model server), one
// host turn on the graph and the deep agent with its tool calls going through
// the dispatch function off the runtime's threads, the contract's acceptance,
// the stop check and the graph cache.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <chrono>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "agents_bridge/agent_turn.hpp"
#include "agents_bridge/chat_model_factory.hpp"
#include "agents_bridge/cluster_agent.hpp"
#include "agents_bridge/default_base_url.hpp"
#include "agents_bridge/framework_tools.hpp"
#include "agents_bridge/host_turn_runner.hpp"
#include "agents_bridge/quality_gate.hpp"
#include "agents_bridge/query_chat_model.hpp"
#include "corvane/chat_anthropic.hpp"
#include "corvane/chat_openai.hpp"
#include "model_server.hpp"
#include "platform/async_runtime.hpp"
#include "temp_dir.hpp"
#include "trace_capture.hpp"

namespace ab = vesko::agents_bridge;
namespace vt = vesko::testing;
using nlohmann::json;

namespace {

// Makes a tool schema as a JSON string in the Messages tool form: the name, "d " plus the name as
// the description, and an object input schema. For example, schema("Read") has description "d
// Read".
std::string schema(const std::string& name) {
    return json{{"name", name}, {"description", "d " + name}, {"input_schema", {{"type", "object"}}}}.dump();
}

// Records the calls that reach it and the thread kind they arrive on.
struct RecordingDispatch {
    struct Call {
        std::string name, args, call_id;
        // Set from async_runtime::in_io_thread at the moment of the call, so tests can check that
        // blocking tool bodies never ran on an I/O thread.
        bool on_io_thread = false;
    };
    // The dispatch function captures this, so the recorder must outlive every tool built from it.
    // The mutex guards calls because dispatches may arrive on pool threads.
    std::mutex mutex;
    std::vector<Call> calls;

    // Every call returns the same outcome, answer with is_error, and is recorded with its name,
    // arguments and call id.
    ab::ToolDispatch fn(std::string answer = "tool says hi", bool is_error = false) {
        return [this, answer, is_error](std::string_view name, std::string_view args, std::string_view call_id) {
            std::lock_guard lock(mutex);
            calls.push_back(
                {std::string(name), std::string(args), std::string(call_id), vesko::async_runtime::in_io_thread});
            return ab::ToolOutcome{answer, is_error};
        };
    }
};

// Each token is stored as "token|run_id", so a test can split the token text from the run id. Only
// the token list takes the mutex.
class CountingHandler : public corvane::BaseCallbackHandler {
public:
    std::mutex mutex;
    std::vector<std::string> tokens;
    int tool_starts = 0, tool_ends = 0, tool_errors = 0;
    void on_llm_new_token(const std::string& token, const std::string& run_id) override {
        std::lock_guard lock(mutex);
        tokens.push_back(token + "|" + run_id);
    }
    void on_tool_start(const std::string&, const json&, const std::string&) override { ++tool_starts; }
    void on_tool_end(const json&, const std::string&) override { ++tool_ends; }
    void on_tool_error(const std::exception_ptr&, const std::string&) override { ++tool_errors; }
};

// Points an Anthropic-protocol model with a placeholder key at the scripted server, allowing one
// attempt per request.
ab::ChatModelConfig config_for(const vt::ScriptedModelServer& server) {
    ab::ChatModelConfig c;
    c.provider = "anthropic";
    c.model = "scripted-model";
    c.api_key = "sk-test";
    c.base_url = server.base_url();
    c.max_attempts = 1;
    return c;
}

// Builds one scripted reply whose content is a single tool_use block. The id is set only when one
// is given.
json tool_use(const std::string& name, const json& input, const std::string& id = "") {
    json block = {{"type", "tool_use"}, {"name", name}, {"input", input}};
    if (!id.empty()) block["id"] = id;
    return json{{"content", {block}}};
}

// ---- framework tools ------------------------------------------------------------

TEST(FrameworkTools, SchemasBecomeToolsAndBadOnesAreLeftOut) {
    vt::TraceCapture trace(3);
    // Of these eight schemas, the three that are not JSON objects are rejected with a trace record
    // each. The three objects without a non-empty string name are dropped silently. The last keeps
    // its name, gets an empty description, and has its string schema replaced by {}.
    const std::vector<std::string> schemas = {
        schema("Read"),
        "[1,2]",                                              // not an object: rejected with a record
        "\"text\"",                                           // likewise
        "not json",                                           // likewise
        R"({"name": 7})",                                     // no usable name: silently left out
        R"({"name": ""})",                                    //
        R"({"description": "no name"})",                      //
        R"({"name": "Odd", "input_schema": "a string"})",     // schema becomes {}
    };
    RecordingDispatch d;
    const corvane::ToolList tools = ab::make_corvane_tools(schemas, d.fn());
    ASSERT_EQ(tools.size(), 2u);
    EXPECT_EQ(tools[0]->name, "Read");
    EXPECT_EQ(tools[0]->description, "d Read");
    EXPECT_EQ(tools[1]->name, "Odd");
    EXPECT_EQ(tools[1]->description, "");
    EXPECT_EQ(tools[1]->args_schema, json::object());
    EXPECT_EQ(trace.in_area("agent.tool_schema.rejected").size(), 3u);
    // An empty schema list gives no tools.
    EXPECT_TRUE(ab::make_corvane_tools({}, d.fn()).empty());
}

TEST(FrameworkTools, CallsReachTheDispatcherAsCompactSortedUtf8WithTheirCallIdAndOffTheIoThread) {
    RecordingDispatch d;
    const corvane::ToolList tools = ab::make_corvane_tools({schema("Write")}, d.fn("failed: disk", true));
    auto handler = std::make_shared<CountingHandler>();
    corvane::RunnableConfig config;
    config.callbacks = {handler};
    // Keys are inserted b then a, with a raw UTF-8 é. They must reach the dispatcher as compact
    // JSON with sorted keys and the é as its two bytes: {"a":1,"b":"hé"}.
    json args;
    args["b"] = "h\xC3\xA9";
    args["a"] = 1;
    // Awaited from a coroutine on the runtime: the body runs on the blocking pool.
    auto& runtime = vesko::async_runtime::instance();
    corvane::RunnableConfig call_config = config;
    // Only this call carries a tool call id. The synchronous call below uses config, which has
    // none.
    call_config.tool_call_id = "toolu_7";
    auto done = boost::asio::co_spawn(runtime.io, tools[0]->invoke_async(args, call_config), boost::asio::use_future);
    // An error outcome is raised as a tool failure with its text unchanged,
    // so the tool node hands the model an error result, not a plain one.
    auto failure_text = [](auto&& call) -> std::string {
        try {
            call();
        } catch (const corvane::ToolFailure& failure) {
            return failure.what();
        }
        return "(no tool failure)";
    };
    // done.get() rethrows what the coroutine raised. The synchronous invoke with null arguments
    // must fail the same way.
    EXPECT_EQ(failure_text([&] { done.get(); }), "failed: disk");
    EXPECT_EQ(failure_text([&] { tools[0]->invoke(json(), config); }), "failed: disk");
    // Both calls reached the dispatcher. The first came off the I/O thread with its id; the second
    // came with {} for null arguments and an empty id. Each raised a failure, so the handler saw
    // two starts, two errors and no ends.
    ASSERT_EQ(d.calls.size(), 2u);
    EXPECT_EQ(d.calls[0].args, "{\"a\":1,\"b\":\"h\xC3\xA9\"}");
    EXPECT_EQ(d.calls[0].call_id, "toolu_7");
    EXPECT_FALSE(d.calls[0].on_io_thread);
    EXPECT_EQ(d.calls[1].args, "{}") << "null arguments are sent as {}";
    EXPECT_EQ(d.calls[1].call_id, "") << "a call outside a tool node has no id";
    EXPECT_EQ(handler->tool_starts, 2);
    EXPECT_EQ(handler->tool_errors, 2);
    EXPECT_EQ(handler->tool_ends, 0);
}

TEST(FrameworkTools, NoDispatcherAndAThrowingDispatcher) {
    vt::TraceCapture trace(3);
    auto handler = std::make_shared<CountingHandler>();
    corvane::RunnableConfig config;
    config.callbacks = {handler};
    // With an empty dispatch function, the call returns an error text instead of throwing, and the
    // handler counts it as ended, not as an error.
    const corvane::ToolList unbound = ab::make_corvane_tools({schema("Read")}, {});
    EXPECT_EQ(unbound[0]->invoke(json::object(), config), "error: no tool dispatcher bound for 'Read'");
    EXPECT_EQ(handler->tool_errors, 0);

    const corvane::ToolList throwing = ab::make_corvane_tools(
        {schema("Bash")},
        [](std::string_view, std::string_view, std::string_view) -> ab::ToolOutcome { throw std::runtime_error("x"); });
    // A dispatcher that throws lets its exception through unchanged, and the handler counts it as
    // a tool error.
    EXPECT_THROW(throwing[0]->invoke(json::object(), config), std::runtime_error);
    EXPECT_EQ(handler->tool_errors, 1);
    EXPECT_EQ(handler->tool_ends, 1) << "only the unbound call ended";
    // Each failure leaves one trace record, the unbound one first. It gives its reason, while the
    // throwing one names the tool and the exception kind.
    const auto records = trace.in_area("agent.tool.invoke_failed");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_NE(records[0].find("reason=dispatcher_unbound"), std::string::npos);
    EXPECT_NE(records[1].find("tool=Bash exception=standard"), std::string::npos);
}

// ---- the query chat model ---------------------------------------------------------

TEST(QueryChatModel, MessagesBecomeTheEnginesConversation) {
    ab::ChatModelConfig c;
    c.provider = "";
    c.model = "m1";
    ab::ZrQueryChatModel model(c, {schema("Read")});
    auto ai = std::make_shared<corvane::AIMessage>("let me look");
    ai->tool_calls = {{"t1", "Read", {{"path", "a"}}}, {"t2", "Read", {{"path", "b"}}}};
    auto r1 = std::make_shared<corvane::ToolMessage>("A", "t1");
    auto r2 = std::make_shared<corvane::ToolMessage>("B", "t2");
    r2->status = "error";
    // The list mixes two system messages, a null entry, an assistant turn with two tool calls,
    // their results around a second system message, a new human message and an empty assistant
    // turn.
    corvane::MessageList messages = {std::make_shared<corvane::SystemMessage>("a"),
                                     std::make_shared<corvane::HumanMessage>("hi"),
                                     nullptr,
                                     ai,
                                     r1,
                                     std::make_shared<corvane::SystemMessage>("b"),
                                     r2,
                                     std::make_shared<corvane::HumanMessage>("go on"),
                                     std::make_shared<corvane::AIMessage>("")};
    // build_options joins the system messages in order with a blank line and skips the null entry.
    // It maps an empty provider to the anthropic transport and its default base URL, and allows
    // one turn with no dispatch of its own.
    const auto o = model.build_options(messages);
    EXPECT_EQ(o.system_prompt, "a\n\nb");
    EXPECT_EQ(o.transport, "anthropic");
    EXPECT_EQ(o.base_url, ab::default_base_url(""));
    EXPECT_EQ(o.max_turns, 1);
    EXPECT_FALSE(o.append_prompt);
    EXPECT_TRUE(o.tool_schemas.size() == 1 && !o.dispatch);
    // The conversation has four entries. First is user "hi". Next is the assistant's text plus two
    // tool_use blocks. Then comes one user entry holding both tool results, the second marked
    // is_error from its "error" status, followed by "go on". Last is an assistant entry with empty
    // content for the empty message.
    const json conversation = json::parse(o.history_json);
    ASSERT_EQ(conversation.size(), 4u) << conversation.dump();
    EXPECT_EQ(conversation[1]["role"], "assistant");
    ASSERT_EQ(conversation[1]["content"].size(), 3u);
    EXPECT_EQ(conversation[1]["content"][2]["input"], json({{"path", "b"}}));
    EXPECT_EQ(conversation[2]["role"], "user");
    const json& user = conversation[2]["content"];
    ASSERT_EQ(user.size(), 3u) << "two tool results and the next human message merge into one";
    EXPECT_EQ(user[0]["tool_use_id"], "t1");
    EXPECT_EQ(user[0]["is_error"], false);
    EXPECT_EQ(user[1]["is_error"], true);
    EXPECT_EQ(user[2]["text"], "go on");
    EXPECT_EQ(conversation[3], json({{"role", "assistant"}, {"content", json::array()}}));
    EXPECT_EQ(model.model_id(), "vesko-query::m1");
}

// A graph that binds its own tool list gets a copy offering exactly that
// list: the host's schema of a tool kept as given (a field the framework
// tool does not carry included), a framework tool described from its own
// fields, a host tool the list leaves out no longer offered.
TEST(QueryChatModel, BindingToolsOffersExactlyTheGraphsTools) {
    ab::ChatModelConfig c;
    c.model = "m1";
    const std::string read_schema =
        json{{"name", "Read"}, {"description", "d Read"}, {"input_schema", {{"type", "object"}}}, {"strict", true}}
            .dump();
    // The model starts with two host schemas: Read, with its extra "strict" field, and Bash.
    const ab::ZrQueryChatModel model(c, {read_schema, schema("Bash")});
    corvane::ToolList tools = ab::make_corvane_tools({read_schema}, {});
    const json todo_args = {{"type", "object"}, {"properties", {{"todos", {{"type", "array"}}}}}};
    // The graph's list holds Read from the host schema plus two framework tools: write_todos with
    // an argument schema and no_args with a null one.
    tools.push_back(std::make_shared<corvane::FunctionTool>(
        "write_todos", "replace the list", [](const json&) { return std::string(); }, todo_args));
    tools.push_back(std::make_shared<corvane::FunctionTool>(
        "no_args", "takes nothing", [](const json&) { return std::string(); }, json()));

    const auto bound = std::dynamic_pointer_cast<ab::ZrQueryChatModel>(model.with_tools(tools));
    ASSERT_TRUE(bound);
    // The three schemas follow the list's order. Read is the exact host string, and write_todos is
    // built from its name, description and arguments. no_args gets an empty-properties object
    // schema for its null arguments. Bash, left out of the list, is no longer offered.
    ASSERT_EQ(bound->tool_schemas().size(), 3u);
    EXPECT_EQ(bound->tool_schemas()[0], read_schema);
    EXPECT_EQ(json::parse(bound->tool_schemas()[1]),
              json({{"name", "write_todos"}, {"description", "replace the list"}, {"input_schema", todo_args}}));
    EXPECT_EQ(json::parse(bound->tool_schemas()[2])["input_schema"],
              json({{"type", "object"}, {"properties", json::object()}}));
    EXPECT_EQ(bound->config().model, "m1");
    EXPECT_EQ(model.tool_schemas().size(), 2u) << "the model bound from is left as it was";
}

TEST(QueryChatModel, ARunStreamsTokensAndReturnsToolCallsAndUsage) {
    // There are two scripted replies. The first streams "wo" and "rd", then two tool calls (the
    // second with cut-off argument JSON), and reports 7 input and 3 output tokens. The second
    // sends some text and then a stream error.
    vt::ScriptedModelServer server(json{
        {"replies",
         {{{"content",
            {{{"type", "text"}, {"deltas", {"wo", "rd"}}},
             {{"type", "tool_use"}, {"id", "c1"}, {"name", "Read"}, {"input", {{"path", "x"}}}},
             {{"type", "tool_use"}, {"id", "c2"}, {"name", "Grep"}, {"input_json", "{not json"}}}},
           {"usage", {{"input_tokens", 7}, {"output_tokens", 3}}}},
          {{"stream_error", {{"type", "overloaded_error"}, {"message", "too busy"}}}, {"text", "partial"}}}}});
    server.start();
    auto model = ab::make_query_chat_model(config_for(server), {schema("Read"), schema("Grep")});
    auto handler = std::make_shared<CountingHandler>();
    corvane::RunnableConfig config;
    config.callbacks = {handler};
    corvane::MessageList messages{std::make_shared<corvane::HumanMessage>("hi")};
    // The first generation takes the first reply, giving text "word", both tool calls and total
    // tokens 7 + 3 = 10.
    auto reply = corvane::run_sync(model->agenerate(messages, config));
    const auto& ai = static_cast<const corvane::AIMessage&>(*reply);
    EXPECT_EQ(ai.text(), "word");
    ASSERT_EQ(ai.tool_calls.size(), 2u);
    EXPECT_EQ(ai.tool_calls[0].name, "Read");
    EXPECT_EQ(ai.tool_calls[0].args, json({{"path", "x"}}));
    EXPECT_TRUE(ai.tool_calls[1].args.is_object()) << "cut-off arguments still give an object";
    EXPECT_EQ(ai.usage_metadata->input_tokens, 7);
    EXPECT_EQ(ai.usage_metadata->total_tokens, 10);
    EXPECT_EQ(ai.response_metadata["used_fallback_model"], false);
    {
        std::lock_guard lock(handler->mutex);
        EXPECT_FALSE(handler->tokens.empty());
        std::string joined;
        for (const auto& t : handler->tokens) {
            EXPECT_EQ(t.back(), '|') << "an empty run id";
            joined += t.substr(0, t.size() - 1);
        }
        EXPECT_EQ(joined, "word");
    }
    // The engine's error fails the generation with its text.
    try {
        corvane::run_sync(model->agenerate(messages, config));
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("too busy"), std::string::npos) << e.what();
    }
}

TEST(QueryChatModel, AStopCheckCancelsAStreamingReply) {
    // The reply waits 3000 ms while the stop flag is set after 200 ms. The generation must
    // therefore end with "cancelled" well before the reply would arrive, which the under-3-seconds
    // bound checks.
    vt::ScriptedModelServer server(
        json{{"replies", {{{"content", {{{"type", "text"}, {"deltas", {"a", "b"}}}}}, {"delay_ms", 3000}}}}});
    server.start();
    auto model = ab::make_query_chat_model(config_for(server), {});
    std::atomic<bool> stop{false};
    corvane::RunnableConfig config;
    config.cancel_check = [&] { return stop.load(); };
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        stop = true;
    });
    const auto start = std::chrono::steady_clock::now();
    try {
        corvane::run_sync(model->agenerate({std::make_shared<corvane::HumanMessage>("hi")}, config));
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "cancelled");
    }
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

// ---- host turns -------------------------------------------------------------------

class HostTurn : public ::testing::TestWithParam<int> {
protected:
    // The parameter picks the engine: 0 for the graph, 1 for the deep agent, as the name generator
    // below shows. Clearing the cache keeps a graph left by an earlier test for the same thread id
    // out of this one.
    void SetUp() override { ab::clear_graph_cache(); }

    // Each engine gets its own thread id, "t-0" or "t-1". The spec also has a Read tool that the
    // recorder answers with "file body", and a short system prompt that the first request must
    // carry.
    ab::HostTurnSpec spec_for(const vt::ScriptedModelServer& server, RecordingDispatch& d) {
        ab::HostTurnSpec spec;
        spec.engine = GetParam();
        spec.tool_schemas = {schema("Read")};
        spec.dispatch = d.fn("file body");
        spec.model_config = config_for(server);
        spec.thread_id = "t-" + std::to_string(GetParam());
        spec.system_prompt = "be brief";
        ab::enable_native_query_model(spec);
        return spec;
    }
};

TEST_P(HostTurn, AToolCallGoesThroughTheDispatcherAndTheAnswerStreams) {
    // The first reply asks for Read on a.txt with id toolu_read_1. The second answers in two text
    // deltas and reports usage.
    vt::ScriptedModelServer server(
        json{{"replies",
              {tool_use("Read", {{"path", "a.txt"}}, "toolu_read_1"),
               {{"content", {{{"type", "text"}, {"deltas", {"the file ", "says hi"}}}}},
                {"usage", {{"input_tokens", 5}, {"output_tokens", 2}}}}}}});
    server.start();
    RecordingDispatch d;
    std::mutex m;
    std::vector<ab::StreamEvent> events;
    // The stream callback may be called from other threads, so events are gathered under a mutex.
    const ab::TurnResult r = ab::run_host_turn(spec_for(server, d), "read a.txt", [&](const ab::StreamEvent& e) {
        std::lock_guard lock(m);
        events.push_back(e);
    });
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.text, "the file says hi");
    EXPECT_TRUE(r.streamed);
    EXPECT_GE(r.output_tokens, 2);
    ASSERT_EQ(d.calls.size(), 1u);
    EXPECT_EQ(d.calls[0].name, "Read");
    EXPECT_EQ(d.calls[0].args, "{\"path\":\"a.txt\"}");
    EXPECT_EQ(d.calls[0].call_id, "toolu_read_1") << "the model's id of the call";
    EXPECT_FALSE(d.calls[0].on_io_thread) << "a blocking tool never runs on an I/O thread";
    // The thread's conversation in the Messages form: the prompt, the call,
    // its result and the answer.
    const json conversation = json::parse(r.conversation, nullptr, false);
    ASSERT_TRUE(conversation.is_array()) << r.conversation;
    const std::string said = conversation.dump();
    for (const char* part : {"read a.txt", "\"type\":\"tool_use\"", "\"id\":\"toolu_read_1\"",
                             "\"tool_use_id\":\"toolu_read_1\"", "file body", "the file says hi"}) {
        EXPECT_NE(said.find(part), std::string::npos) << part << " in " << said;
    }
    std::string text;
    int starts = 0, results = 0;
    // The text events joined must give the answer exactly once. There must be one tool start and
    // one tool result carrying the dispatcher's answer, and steps counts every event.
    for (const auto& e : events) {
        if (e.kind == ab::StreamEvent::kText) text += e.text;
        if (e.kind == ab::StreamEvent::kToolStart) ++starts;
        if (e.kind == ab::StreamEvent::kToolResult) {
            ++results;
            EXPECT_EQ(e.payload, "file body");
        }
    }
    EXPECT_EQ(text, "the file says hi") << "streamed live, not replayed a second time";
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(results, 1);
    EXPECT_EQ(r.steps, static_cast<int>(events.size()));
    ASSERT_TRUE(r.task_result && r.certificate);
    EXPECT_TRUE(r.task_result->acceptance.all_required_passed());
    // The model's second request carries the tool result.
    ASSERT_EQ(server.request_count(), 2u);
    EXPECT_NE(server.requests()[1].json().dump().find("file body"), std::string::npos);
    EXPECT_NE(server.requests()[0].json().dump().find("be brief"), std::string::npos);
}

TEST_P(HostTurn, ARemoteAgentNodeOnALocalFleetNodeRunsInProcess) {
    vt::ScriptedModelServer server(json{{"replies", {{{"text", "answer from the fleet"}}}}});
    server.start();
    RecordingDispatch d;
    ab::HostTurnSpec spec = spec_for(server, d);
    vt::TempDir dir;
    ab::ClusterAttachOptions options;
    // The fleet file lists an http node on a port with no listener, plus a local node.
    options.fleet_path = (dir.path() / "fleet.json").string();
    // Nothing listens behind the http node: it is probed offline.
    std::ofstream(options.fleet_path) << R"({"nodes":[{"id":"far","transport":"http","address":"http://127.0.0.1:9"},
                                                      {"id":"here","transport":"local"}]})";
    std::string error;
    ASSERT_TRUE(ab::attach_cluster_fleet(options, spec, &error)) << error;
    ASSERT_TRUE(spec.remote_agent);
    // The remote agent must produce the scripted server's answer, which shows the turn ran in this
    // process.
    const ab::TurnResult r = spec.remote_agent(json{{"id", "n1"}}, "say it", {});
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.text, "answer from the fleet");
}

TEST_P(HostTurn, AnAnswerThatFailsItsAcceptanceIsAFailedTurn) {
    vt::ScriptedModelServer server(json{{"replies", {{{"text", "nothing useful"}}}}});
    server.start();
    RecordingDispatch d;
    ab::HostTurnSpec spec = spec_for(server, d);
    vesko::contract::TaskEnvelope envelope;
    envelope.id = "task-1";
    // This required "contains" criterion asks for "a.txt" in the answer. The scripted answer lacks
    // it, so the turn fails while keeping its text, and both the task result and the certificate
    // record the failure.
    vesko::contract::AcceptanceCriterion must;
    must.id = "names-the-file";
    must.kind = "contains";
    must.expected = "a.txt";
    envelope.acceptance = {must};
    spec.envelope = envelope;
    const ab::TurnResult r = ab::run_host_turn(spec, "which file?", {});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "acceptance failed: required criteria not met");
    EXPECT_EQ(r.text, "nothing useful") << "the answer is kept";
    ASSERT_TRUE(r.task_result);
    EXPECT_EQ(r.task_result->task_id, "task-1");
    EXPECT_FALSE(r.task_result->ok);
    ASSERT_TRUE(r.certificate);
    EXPECT_FALSE(r.certificate->complete());
}

TEST_P(HostTurn, TheSameThreadContinuesItsConversation) {
    vt::ScriptedModelServer server(json{{"replies", {{{"text", "first answer"}}, {{"text", "second answer"}}}}});
    server.start();
    RecordingDispatch d;
    const ab::HostTurnSpec spec = spec_for(server, d);
    // Two turns on one spec share one thread id. One graph is cached, and the second request to
    // the model carries the first question and answer.
    ASSERT_TRUE(ab::run_host_turn(spec, "first question", {}).ok);
    const ab::TurnResult second = ab::run_host_turn(spec, "second question", {});
    ASSERT_TRUE(second.ok) << second.error;
    EXPECT_EQ(second.text, "second answer");
    EXPECT_EQ(ab::graph_cache_size(), 1u) << "one graph for one thread";
    ASSERT_EQ(server.request_count(), 2u);
    const std::string sent = server.requests()[1].json().dump();
    EXPECT_NE(sent.find("first question"), std::string::npos) << sent;
    EXPECT_NE(sent.find("first answer"), std::string::npos) << sent;
}

INSTANTIATE_TEST_SUITE_P(Engines, HostTurn, ::testing::Values(0, 1),
                         [](const auto& info) { return info.param == 1 ? "deep" : "graph"; });

TEST(HostTurnRunner, CheckpointsInAStoreCarryAThreadToANewGraph) {
    vt::TempDir dir;
    vt::ScriptedModelServer server(json{{"replies", {{{"text", "remembered"}}, {{"text", "again"}}}}});
    server.start();
    RecordingDispatch d;
    ab::HostTurnSpec spec;
    spec.model_config = config_for(server);
    spec.thread_id = "kept";
    // The checkpoint store lives in a temp folder. After the cache is cleared, the second turn can
    // learn the first prompt only from the store, and the second request must carry it.
    spec.checkpoint_db = (dir.path() / "ckpt").string();
    ab::enable_native_query_model(spec);
    ab::clear_graph_cache();
    ASSERT_TRUE(ab::run_host_turn(spec, "keep the word plum", {}).ok);
    ab::clear_graph_cache();  // as a new process would: no graph, only the store
    const ab::TurnResult r = ab::run_host_turn(spec, "which word?", {});
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(server.request_count(), 2u);
    EXPECT_NE(server.requests()[1].json().dump().find("keep the word plum"), std::string::npos);
}

TEST(HostTurnRunner, FailuresComeBackAsErrorsNeverAsExceptions) {
    ab::clear_graph_cache();
    ab::HostTurnSpec spec;  // no model name: no model
    ab::TurnResult r = ab::run_host_turn(spec, "x", {});
    EXPECT_EQ(r.error, "failed to build chat model from config");
    // Even a turn that fails before running returns a task result and a certificate.
    EXPECT_TRUE(r.task_result && r.certificate);

    // A key the model refuses (empty) fails the turn instead of throwing.
    spec.model_config.model = "m";
    spec.model_config.provider = "openai";
    // make_chat_model throws invalid_argument for an empty openai key, as the factory test shows.
    // The runner turns that into the same error text.
    r = ab::run_host_turn(spec, "x", {});
    EXPECT_EQ(r.error, "failed to build chat model from config");

    // A cancelled turn stops before its model answers.
    vt::ScriptedModelServer server(json{{"replies", {{{"text", "late"}, {"headers_delay_ms", 5000}}}}});
    server.start();
    ab::HostTurnSpec slow;
    slow.model_config = config_for(server);
    ab::enable_native_query_model(slow);
    std::atomic<bool> stop{false};
    // The server delays its headers 5000 ms while the stop flag rises at 200 ms. The turn must end
    // with a "cancelled" error in under 4 seconds.
    slow.should_cancel = [&] { return stop.load(); };
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        stop = true;
    });
    const auto start = std::chrono::steady_clock::now();
    r = ab::run_host_turn(slow, "x", {});
    stopper.join();
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find("cancelled"), std::string::npos) << r.error;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));

    // A past deadline names itself.
    ab::HostTurnSpec late = slow;
    late.should_cancel = {};
    // A deadline of 1 ms after the Unix epoch is always in the past.
    late.deadline_unix_ms = 1;
    r = ab::run_host_turn(late, "x", {});
    EXPECT_EQ(r.error, "deadline exceeded");
}

TEST(HostTurnRunner, TheCacheKeyHoldsWhatShapesTheGraph) {
    ab::HostTurnSpec a;
    a.thread_id = "t";
    a.model_config.model = "m";
    a.tool_schemas = {schema("Read")};
    ab::HostTurnSpec b = a;
    b.tool_schemas = {schema("Write")};
    // Keys differ when a tool differs at the same count, or when the repo root differs, so a
    // changed spec gets its own graph. The key opens with the engine ("deep" or "graph"), the
    // thread id and the model, joined by "|". rfind(prefix, 0) == 0 checks for that prefix.
    EXPECT_NE(ab::graph_cache_key(a, false, ""), ab::graph_cache_key(b, false, "")) << "same count, other tools";
    b = a;
    b.repo_root = "/elsewhere";
    EXPECT_NE(ab::graph_cache_key(a, false, ""), ab::graph_cache_key(b, false, ""));
    EXPECT_EQ(ab::graph_cache_key(a, true, "").rfind("deep|t|m|", 0), 0u);
    EXPECT_EQ(ab::graph_cache_key(a, false, "s").rfind("graph|t|m|", 0), 0u);
}

// ---- the chat-model factory and the gate ---------------------------------------------

TEST(ChatModelFactory, ProvidersMapOntoTheTwoProtocolModels) {
    vt::TraceCapture trace(3);
    ab::ChatModelConfig c;
    c.api_key = "k";
    c.provider = "nowhere";
    // There are four rejections in order, each with a trace record. The first has no model name
    // (empty_model). Then, with a model set, come "nowhere", "Anthropic" (provider names match
    // case-sensitively, so unknown_provider) and "bedrock" (unsupported_provider).
    EXPECT_FALSE(ab::make_chat_model(c)) << "no model name comes first";
    c.model = "m";
    EXPECT_FALSE(ab::make_chat_model(c));
    c.provider = "Anthropic";
    EXPECT_FALSE(ab::make_chat_model(c));
    c.provider = "bedrock";
    EXPECT_FALSE(ab::make_chat_model(c));
    const auto records = trace.in_area("agent.chat_model.rejected");
    ASSERT_EQ(records.size(), 4u);
    EXPECT_NE(records[0].find("reason=empty_model"), std::string::npos);
    EXPECT_NE(records[2].find("reason=unknown_provider"), std::string::npos);
    EXPECT_NE(records[3].find("reason=unsupported_provider"), std::string::npos);
    // The openai-style names give the OpenAI-protocol model, and an empty provider gives the
    // Anthropic one.
    for (const char* p : {"openai", "openai-chat", "local-llm"}) {
        c.provider = p;
        EXPECT_TRUE(std::dynamic_pointer_cast<corvane::ChatOpenAI>(ab::make_chat_model(c))) << p;
    }
    c.provider = "";
    EXPECT_TRUE(std::dynamic_pointer_cast<corvane::ChatAnthropic>(ab::make_chat_model(c)));
    c.api_key = "";
    c.provider = "openai";
    // An openai model with an empty key is not rejected quietly: building it throws
    // invalid_argument.
    EXPECT_THROW(ab::make_chat_model(c), std::invalid_argument);
}

TEST(QualityGate, ARejectedRevisionFailsTheTurnOnlyWhenStrict) {
    const json reject = {{"text", "VERDICT: REJECT\nSCORE: 0.1\nCRITIQUE: wrong"}};
    // The replies run in order: the critic rejects "first", a revision answers "better", and the
    // critic rejects that too. With max_iters 1 that makes three requests. With fail_closed the
    // turn fails but keeps the original text "first", and no note is streamed.
    vt::ScriptedModelServer server(json{{"replies", {reject, {{"text", "better"}}, reject}}});
    server.start();
    ab::TurnResult in;
    in.ok = true;
    in.text = "first";
    vesko::critic::Config critic;
    critic.enabled = true;
    critic.max_iters = 1;
    critic.fail_closed = true;
    std::vector<std::string> notes;
    auto gate = ab::make_query_quality_gate(config_for(server), critic, {}, [&](const ab::StreamEvent& e) {
        notes.push_back(e.text);
    });
    ab::TurnResult out = gate("task", in);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.error, "verification failed: independent critic did not accept the candidate answer");
    EXPECT_EQ(out.text, "first");
    EXPECT_TRUE(notes.empty());
    EXPECT_EQ(server.request_count(), 3u);

    // A disabled critic passes the turn through and sends nothing to the server, so the count
    // stays at 3.
    critic.enabled = false;
    out = ab::make_query_quality_gate(config_for(server), critic, {}, {})("task", in);
    EXPECT_TRUE(out.ok);
    EXPECT_EQ(server.request_count(), 3u) << "a disabled gate calls no model";
}

// ---- the cluster seam -----------------------------------------------------------

TEST(ClusterAgent, WorkerReportsAreJudgedAndAFleetFailsClearlyWithoutACluster) {
    const json node = {{"id", "n1"}, {"engine", "graph"}};
    // A node with no engine gets "graph" in its payload.
    EXPECT_EQ(ab::remote_agent_payload(json::object(), "p")["engine"], "graph");
    // The node asks for graph and the worker reports running deep, so the mismatch fails the
    // result and names both engines.
    ab::TurnResult r = ab::remote_agent_result(node, {{"result", "done"}, {"actual_policy", {{"engine", "deep"}}}}, {});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "remote policy mismatch for engine: requested=graph actual=deep");
    int streamed = 0;
    // With no engine requested, the same report is accepted. It has no "result", so the whole
    // report becomes the text, dumped with sorted keys, and one stream event is sent.
    r = ab::remote_agent_result(json::object(), {{"answer", 1}, {"actual_policy", {{"engine", "deep"}}}},
                                [&](const ab::StreamEvent&) { ++streamed; });
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.text, R"({"actual_policy":{"engine":"deep"},"answer":1})");
    EXPECT_EQ(streamed, 1);
    // Without a cluster executor, the remote agent returns an error instead of a result.
    EXPECT_EQ(ab::make_cluster_remote_agent()(node, "p", {}).error, "remote agent: no cluster executor");

    vt::TempDir dir;
    ab::HostTurnSpec spec;
    std::string error;
    ab::ClusterAttachOptions options;
    // An empty fleet path attaches nothing and succeeds. A missing file, a device and a fleet with
    // no nodes each fail with their own error and leave remote_agent unset.
    EXPECT_TRUE(ab::attach_cluster_fleet(options, spec, &error));
    options.fleet_path = (dir.path() / "missing.json").string();
    EXPECT_FALSE(ab::attach_cluster_fleet(options, spec, &error));
    EXPECT_EQ(error, "cannot open fleet file: " + options.fleet_path);
    // A device is refused, not read without end.
    options.fleet_path = "/dev/zero";
    EXPECT_FALSE(ab::attach_cluster_fleet(options, spec, &error));
    EXPECT_EQ(error, "cannot open fleet file: /dev/zero");
    options.fleet_path = (dir.path() / "fleet.json").string();
    std::ofstream(options.fleet_path) << "{\"nodes\": []}";
    EXPECT_FALSE(ab::attach_cluster_fleet(options, spec, &error));
    EXPECT_EQ(error, "invalid fleet: fleet has no nodes");
    EXPECT_FALSE(spec.remote_agent);
}

}  // namespace

// A deep agent driven the way an agent author drives one: paused before its
// tools and resumed from the checkpoint, with to-dos and files kept across
// the pause, over both provider protocols.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/text.hpp"
#include "delve/backends/memory_backend.hpp"
#include "delve/backends/state_backend.hpp"
#include "delve/deep_agent.hpp"
#include "delve/deep_graph.hpp"
#include "delve/middleware/summarization.hpp"
#include "message_json.hpp"
#include "model_server.hpp"
#include "scripted_chat_model.hpp"
#include "temp_dir.hpp"
#include "trellis/checkpoint/file_saver.hpp"
#include "trellis/checkpoint/saver.hpp"
#include "trellis/task_context.hpp"

using namespace delve;
using json = nlohmann::json;
using vesko::testing::Protocol;
using vesko::testing::ScriptedModelServer;
using vesko::testing::scripted_chat_model;
using vesko::testing::tool_use;

// A parameterized fixture, so each TEST_P below runs once per provider protocol.
class DeepAgentUser : public ::testing::TestWithParam<Protocol> {};
// The lambda gives readable test-name suffixes instead of numeric indexes.
INSTANTIATE_TEST_SUITE_P(BothProtocols, DeepAgentUser, ::testing::Values(Protocol::anthropic, Protocol::openai),
                         [](const auto& info) { return info.param == Protocol::anthropic ? "anthropic" : "openai"; });

TEST_P(DeepAgentUser, PausedBeforeToolsAndResumedFromTheCheckpoint) {
    // The server hands out replies in order, one per model request. The first asks for two tool
    // calls and the second ends the run.
    json replies = json::array({
        json{{"content", json::array({tool_use("c1", "write_todos", {{"todos", {{{"content", "a"}, {"status", "pending"}}}}}),
                                      tool_use("c2", "write_file", {{"file_path", "/x.txt"}, {"content", "hello"}})})}},
        json{{"text", "finished"}},
    });
    ScriptedModelServer server(json{{"replies", replies}});
    server.start();
    auto backend = std::make_shared<backends::MemoryBackend>();
    auto saver = std::make_shared<trellis::checkpoint::MemorySaver>();
    DeepAgentOptions options;
    options.model = scripted_chat_model(GetParam(), server);
    options.backend = backend;
    options.checkpointer = saver;
    // The graph stops before the tools node, so the first invoke returns with __interrupt__ and
    // neither call has run yet.
    options.interrupt_before_tools = true;
    auto agent = create_deep_agent(std::move(options));
    corvane::RunnableConfig config;
    // thread_id keys the checkpoint, so the resume must reuse this config to find it.
    config.configurable["thread_id"] = "pause";
    json first = corvane::run_sync(agent->invoke_async(json{{"messages", {{{"type", "human"}, {"content", "go"}}}}}, config));
    // The dump is cut to 400 characters to keep failure output short.
    EXPECT_EQ(first.value("__interrupt__", ""), "before:tools") << first.dump().substr(0, 400);
    // No file yet proves write_file did not run before the pause.
    EXPECT_FALSE(backend->read("/x.txt", 0, 10).file_data) << "no tool ran before the pause";
    // An empty input resumes from the checkpoint. The pending tools run, then the second model
    // request returns "finished".
    json second = corvane::run_sync(agent->invoke_async(json::object(), config));
    EXPECT_FALSE(second.contains("__interrupt__")) << second.dump().substr(0, 400);
    ASSERT_TRUE(second.contains("messages"));
    EXPECT_EQ(second["messages"].back().value("content", ""), "finished");
    // The list written by write_todos survives the pause and reaches the final state.
    EXPECT_EQ(second["todos"], json::parse(R"([{"content":"a","status":"pending"}])"));
    ASSERT_TRUE(backend->read("/x.txt", 0, 10).file_data);
    EXPECT_EQ(backend->read("/x.txt", 0, 10).file_data->content, "hello");
    // Two requests show the resume did not repeat the first model call.
    EXPECT_EQ(server.requests().size(), 2u);
    std::size_t results = 0;
    // Two tool messages, one per call, show that no call ran again after the resume.
    for (const json& m : second["messages"]) results += m.value("type", "") == "tool";
    EXPECT_EQ(results, 2u) << "each tool ran exactly once";
}

// Tool output that is not UTF-8, small and over the offload threshold, reaches
// the state repaired, so a file-backed checkpointer stores every step.
TEST(DeepAgentUserBytes, ToolOutputThatIsNotUtf8IsRepairedBeforeItIsCheckpointed) {
    // n=10 gives a small result. n=100000 gives one above the offload threshold, so it lands in a
    // file.
    json replies = json::array({
        json{{"content", json::array({tool_use("c1", "dump", {{"n", 10}}), tool_use("c2", "dump", {{"n", 100000}})})}},
        json{{"text", "seen"}},
    });
    ScriptedModelServer server(json{{"replies", replies}});
    server.start();
    // Each pass appends a 6-byte chunk holding two bytes that are not UTF-8, until the output
    // reaches n bytes. n=10 stops after two chunks at 12 bytes; n=100000 stops at 100002 bytes.
    auto dump = std::make_shared<corvane::FunctionTool>(
        "dump", "Dumps bytes",
        [](const json& a) {
            std::string out;
            while (out.size() < a.at("n").get<std::size_t>()) out += "ok \xff\xc3 ";
            return out;
        },
        json{{"type", "object"}, {"properties", {{"n", {{"type", "integer"}}}}}});
    vesko::testing::TempDir dir;
    DeepAgentOptions options;
    options.model = scripted_chat_model(Protocol::anthropic, server);
    options.tools = {dump};
    options.backend = std::make_shared<backends::StateBackend>();  // offloaded results land in the state's files
    // The FileSaver writes every step to disk under ckpt, so invalid bytes that reached the state
    // would meet the file store.
    options.checkpointer = std::make_shared<trellis::checkpoint::FileSaver>(dir.path() / "ckpt");
    auto agent = create_deep_agent(std::move(options));
    corvane::RunnableConfig config;
    config.configurable["thread_id"] = "bytes";
    json out;
    // Any exception from checkpointing or the tools fails here instead of aborting the test.
    ASSERT_NO_THROW(out = corvane::run_sync(
                        agent->invoke_async(json{{"messages", {{{"type", "human"}, {"content", "dump"}}}}}, config)));
    EXPECT_EQ(out["messages"].back().value("content", ""), "seen");
    // messages[2] is the first tool result (after the human and ai messages). Its text starts "ok
    // ", then one 3-byte sequence in place of each of the two bad bytes.
    EXPECT_EQ(out["messages"][2]["content"].get<std::string>().rfind("ok \xef\xbf\xbd\xef\xbf\xbd ", 0), 0u);
    ASSERT_TRUE(out.contains("files"));
    // Only the large result is offloaded, so exactly one file exists.
    ASSERT_EQ(out["files"].size(), 1u) << out["files"].dump().substr(0, 300);
    EXPECT_TRUE(vesko::text::is_valid_utf8(out["files"].begin().value()["content"].get<std::string>()));
    // The state read back through the FileSaver equals the returned messages, so the stored
    // checkpoint holds the repaired text.
    EXPECT_EQ(agent->get_state(config)["messages"], out["messages"]);
}

// Two task calls of one turn run their sub-agents side by side; each answer
// comes back under its own call id and the parent goes on with both.
TEST_P(DeepAgentUser, TwoTaskCallsOfOneTurnEachAnswerTheirOwnCall) {
    // Reply order: the parent's turn with two task calls, one reply for each sub-agent, then the
    // parent's final reply. The sub-agents run side by side, so which of them takes "answer A" is
    // not fixed.
    json replies = json::array({
        json{{"content", json::array({tool_use("t1", "task", {{"subagent_type", "helper"}, {"description", "one"}}),
                                      tool_use("t2", "task", {{"subagent_type", "helper"}, {"description", "two"}})})}},
        json{{"text", "answer A"}},
        json{{"text", "answer B"}},
        json{{"text", "both done"}},
    });
    ScriptedModelServer server(json{{"replies", replies}});
    server.start();
    DeepAgentOptions options;
    options.model = scripted_chat_model(GetParam(), server);
    SubAgent helper;
    helper.name = "helper";
    helper.description = "Helps";
    options.subagents = {helper};
    auto agent = create_deep_agent(std::move(options));
    corvane::RunnableConfig config;
    config.configurable["thread_id"] = "fan";
    json out = corvane::run_sync(agent->invoke_async(json{{"messages", {{{"type", "human"}, {"content", "go"}}}}}, config));
    // Four requests: parent, two sub-agents, parent again.
    ASSERT_EQ(server.requests().size(), 4u);
    // Tool results keyed by tool_call_id; a duplicated id would collapse to one entry and fail the
    // size check.
    std::map<std::string, std::string> answers;
    for (const json& m : out["messages"]) {
        if (m.value("type", "") == "tool") answers[m.value("tool_call_id", "")] = m.value("content", "");
    }
    ASSERT_EQ(answers.size(), 2u) << out["messages"].dump().substr(0, 600);
    // Sets compare the answers without caring which sub-agent got which reply, only that each call
    // id got a distinct one.
    std::set<std::string> texts{answers["t1"], answers["t2"]};
    EXPECT_EQ(texts, (std::set<std::string>{"answer A", "answer B"}));
    EXPECT_EQ(out["messages"].back().value("content", ""), "both done");
    // The sub-agent requests carry their own task texts.
    std::set<std::string> asked;
    // Requests 1 and 2 are the sub-agents'. Each body is classed by the description it carries,
    // and the set must hold both, so the two requests differ.
    for (int i : {1, 2}) {
        const std::string body = server.requests()[i].body;
        asked.insert(body.find("\"one\"") != std::string::npos ? "one" : body.find("\"two\"") != std::string::npos ? "two" : "?");
    }
    EXPECT_EQ(asked, (std::set<std::string>{"one", "two"}));
}

// Files kept in the graph state: written in one step, read and edited in the
// next ones, and carried in the final state. The calls of one assistant
// message run one after another, and each sees what the earlier ones wrote.
TEST_P(DeepAgentUser, FilesInTheGraphStateLiveAcrossSteps) {
    // Four tool turns, then the final reply. Turn two edits and then reads in one message, turn
    // three chains two edits and a second write, and turn four greps and lists.
    json replies = json::array({
        json{{"content", json::array({tool_use("w", "write_file", {{"file_path", "/notes/a.txt"}, {"content", "one\ntwo\n"}})})}},
        json{{"content", json::array({tool_use("e", "edit_file", {{"file_path", "/notes/a.txt"}, {"old_string", "two"}, {"new_string", "2"}}),
                                      tool_use("r", "read_file", {{"file_path", "/notes/a.txt"}})})}},
        json{{"content", json::array({tool_use("e1", "edit_file", {{"file_path", "/notes/a.txt"}, {"old_string", "one"}, {"new_string", "1"}}),
                                      tool_use("e2", "edit_file", {{"file_path", "/notes/a.txt"}, {"old_string", "2"}, {"new_string", "II"}}),
                                      tool_use("w2", "write_file", {{"file_path", "/notes/b.txt"}, {"content", "b"}})})}},
        json{{"content", json::array({tool_use("g", "grep", {{"pattern", "I"}, {"output_mode", "content"}}),
                                      tool_use("l", "ls", {{"path", "/notes"}})})}},
        json{{"text", "ok"}},
    });
    ScriptedModelServer server(json{{"replies", replies}});
    server.start();
    DeepAgentOptions options;
    options.model = scripted_chat_model(GetParam(), server);
    options.backend = std::make_shared<backends::StateBackend>();
    auto agent = create_deep_agent(std::move(options));
    corvane::RunnableConfig config;
    config.configurable["thread_id"] = "files";
    json out = corvane::run_sync(agent->invoke_async(json{{"messages", {{{"type", "human"}, {"content", "go"}}}}}, config));
    std::map<std::string, std::string> answers;
    for (const json& m : out["messages"]) {
        if (m.value("type", "") == "tool") answers[m.value("tool_call_id", "")] = m.value("content", "");
    }
    // "one\ntwo\n" is 8 bytes.
    EXPECT_EQ(answers["w"], "File written: /notes/a.txt (8 bytes)");
    EXPECT_EQ(answers["e"], "Edited /notes/a.txt (1 occurrence)");
    // read_file numbers lines in a six-wide field followed by a tab. "2" shows the edit earlier in
    // the same message was already applied.
    EXPECT_EQ(answers["r"], "     1\tone\n     2\t2") << "the edit of the same step is seen";
    EXPECT_EQ(answers["e1"], "Edited /notes/a.txt (1 occurrence)");
    // e2 finds "2" only because the previous step's edit produced it.
    EXPECT_EQ(answers["e2"], "Edited /notes/a.txt (1 occurrence)");
    EXPECT_EQ(answers["g"], "/notes/a.txt:\n  2: II");
    EXPECT_EQ(answers["l"], "/notes/a.txt\n/notes/b.txt");
    ASSERT_TRUE(out.contains("files"));
    // "one" became "1", and "two" became "2" and then "II", across three steps.
    EXPECT_EQ(out["files"]["/notes/a.txt"]["content"], "1\nII\n") << "no edit of a step is lost";
    EXPECT_EQ(out["files"]["/notes/b.txt"]["content"], "b");
    // Five requests: four tool turns plus the final answer.
    EXPECT_EQ(server.requests().size(), 5u);
}

// With the files kept in the graph state, the history file the summary
// writes before a model call lands in the state's files like a tool's write,
// and the next summary of the thread adds to it instead of starting over.
TEST(DeepAgentUserState, TheSummaryHistoryFileLandsInTheStateFiles) {
    // The same server answers both the summarization call (first reply) and the agent's call
    // (second reply).
    json replies = json::array({json{{"text", "first summary"}}, json{{"text", "answer one"}}});
    ScriptedModelServer server(json{{"replies", replies}});
    server.start();
    auto model = scripted_chat_model(Protocol::anthropic, server);
    auto backend = std::make_shared<backends::StateBackend>();
    middleware::SummarizationOptions summary;
    summary.model = model;
    summary.backend = backend;
    // The two 200-character messages push the history past 40 tokens, so a summary runs before the
    // first model call. With only 10 tokens kept, both long messages are dropped and "short"
    // stays, hence "dropped_messages: 2".
    summary.trigger_tokens = 40;
    summary.keep_tokens = 10;
    DeepReactAgentOptions options;
    options.model = model;
    options.middleware = {std::make_shared<middleware::SummarizationMiddleware>(summary)};
    auto graph = create_deep_react_agent(std::move(options));
    corvane::RunnableConfig config;
    // The thread id names the history file: /conversation_history/hist.md.
    config.configurable["thread_id"] = "hist";
    json input{{"messages",
                {{{"type", "human"}, {"content", std::string(200, 'a')}}, {{"type", "ai"}, {"content", std::string(200, 'b')}},
                 {{"type", "human"}, {"content", "short"}}}}};
    json out = corvane::run_sync(graph->invoke_async(input, config));
    EXPECT_EQ(out["messages"].back().value("content", ""), "answer one");
    ASSERT_TRUE(out.contains("files")) << "the history file was lost";
    ASSERT_TRUE(out["files"].contains("/conversation_history/hist.md")) << out["files"].dump();
    EXPECT_NE(out["files"]["/conversation_history/hist.md"]["content"].get<std::string>().find("dropped_messages: 2"),
              std::string::npos);
    // take_pending_writes is called on the class, not on an instance. Its emptiness shows every
    // staged write was taken into the state during the run.
    EXPECT_TRUE(backends::StateBackend::take_pending_writes().empty()) << "nothing stays staged after the run";
}

// The blocking entry point runs the same agent: tools, a sub-agent, files.
TEST(DeepAgentUserBlocking, TheBlockingInvokeRunsToolsAndSubAgents) {
    // The parent writes /a.txt and starts the general-purpose sub-agent in the same turn. Reply 2
    // is the sub-agent's read, reply 3 its answer, and reply 4 the parent's final reply.
    json replies = json::array({
        json{{"content", json::array({tool_use("w", "write_file", {{"file_path", "/a.txt"}, {"content", "x"}}),
                                      tool_use("t", "task", {{"subagent_type", "general-purpose"}, {"prompt", "read /a.txt"}})})}},
        json{{"content", json::array({tool_use("r", "read_file", {{"file_path", "/a.txt"}})})}},
        json{{"text", "it says x"}},
        json{{"text", "done"}},
    });
    ScriptedModelServer server(json{{"replies", replies}});
    server.start();
    DeepAgentOptions options;
    options.model = scripted_chat_model(Protocol::openai, server);
    auto agent = create_deep_agent(std::move(options));
    // The blocking invoke, with no thread id or checkpointer.
    json out = agent->invoke(json{{"messages", {{{"type", "human"}, {"content", "go"}}}}}, {});
    std::map<std::string, std::string> answers;
    for (const json& m : out["messages"]) {
        if (m.value("type", "") == "tool") answers[m.value("tool_call_id", "")] = m.value("content", "");
    }
    // "x" is one byte.
    EXPECT_EQ(answers["w"], "File written: /a.txt (1 bytes)");
    EXPECT_EQ(answers["t"], "it says x");
    // Request 2 is the sub-agent's second call, which carries its read_file result (the tab is
    // escaped in the JSON body). This shows the parent's write ran before the task and that the
    // sub-agent sees the same files.
    EXPECT_NE(server.requests()[2].body.find("     1\\tx"), std::string::npos) << "the sub-agent read the shared file";
    EXPECT_EQ(out["messages"].back().value("content", ""), "done");
}

// Some providers and gateways give every reply the same message id; the
// conversation still keeps every reply in order.
TEST_P(DeepAgentUser, RepliesThatShareOneProviderIdAreAllKept) {
    // Both replies carry the id "same-id". If messages were merged by id, the final reply would
    // replace the first one and the tool call would be lost.
    json replies = json::array({
        json{{"id", "same-id"}, {"content", json::array({tool_use("w", "write_file", {{"file_path", "/a.txt"}, {"content", "x"}})})}},
        json{{"id", "same-id"}, {"text", "done"}},
    });
    ScriptedModelServer server(json{{"replies", replies}});
    server.start();
    DeepAgentOptions options;
    options.model = scripted_chat_model(GetParam(), server);
    auto agent = create_deep_agent(std::move(options));
    json out = corvane::run_sync(agent->invoke_async(json{{"messages", {{{"type", "human"}, {"content", "go"}}}}}, {}));
    // human, ai with the tool call, the tool result, the final ai.
    ASSERT_EQ(out["messages"].size(), 4u) << out["messages"].dump();
    EXPECT_EQ(out["messages"][1]["tool_calls"][0]["id"], "w");
    EXPECT_EQ(out["messages"][2]["tool_call_id"], "w");
    EXPECT_EQ(out["messages"][3]["content"], "done");
}

// Tools that ask a person first (trellis::interrupt), blocking or
// awaitable: the deep agent pauses with the question and, resumed with the
// answer, runs the tool and goes on; the pause is never reported as a failure.
TEST(DeepAgentUserPause, ToolsThatAskPauseTheAgentAndResumeWithTheAnswer) {
    // Runs the same flow with a blocking FunctionTool and with an awaitable AsyncFunctionTool.
    for (const bool awaitable : {false, true}) {
        json replies = json::array({
            json{{"content", json::array({tool_use("c1", "approve", {{"what", "deploy"}})})}},
            json{{"text", "deployed"}},
        });
        ScriptedModelServer server(json{{"replies", replies}});
        server.start();
        auto body = [](const json& a) {
            // On the first pass, interrupt pauses the run with this question. After the resume, it
            // returns the queued answer.
            const json answer = trellis::interrupt("allow " + a.at("what").get<std::string>() + "?");
            // Only the exact answer "yes" approves.
            return answer == "yes" ? std::string("approved") : std::string("refused");
        };
        corvane::ToolPtr approve;
        const json schema{{"type", "object"}, {"properties", {{"what", {{"type", "string"}}}}}};
        if (awaitable) {
            approve = std::make_shared<corvane::AsyncFunctionTool>(
                "approve", "Asks", [body](json a) -> corvane::Awaitable<std::string> { co_return body(a); }, schema);
        } else {
            approve = std::make_shared<corvane::FunctionTool>("approve", "Asks", body, schema);
        }
        auto saver = std::make_shared<trellis::checkpoint::MemorySaver>();
        DeepAgentOptions options;
        options.model = scripted_chat_model(Protocol::openai, server);
        options.tools = {approve};
        options.checkpointer = saver;
        auto agent = create_deep_agent(std::move(options));
        corvane::RunnableConfig config;
        config.configurable["thread_id"] = "approve";
        json paused = corvane::run_sync(agent->invoke_async(json{{"messages", {{{"type", "human"}, {"content", "go"}}}}}, config));
        ASSERT_TRUE(paused.contains("__interrupt__")) << awaitable << paused.dump().substr(0, 600);
        // The question reaches the caller as the first interrupt's value.
        EXPECT_EQ(paused["__interrupt__"][0]["value"], "allow deploy?");
        // Loads the latest checkpoint of thread "approve" (nullopt selects the latest), queues
        // "yes" in its metadata, and stores it back so the next invoke can answer the interrupt.
        auto latest = saver->get({"approve", std::nullopt});
        ASSERT_TRUE(latest);
        latest->metadata["__resume_queue__"] = json::array({"yes"});
        saver->put({"approve", std::nullopt}, *latest);
        // An empty input resumes the paused tool call.
        json done = corvane::run_sync(agent->invoke_async(json::object(), config));
        EXPECT_FALSE(done.contains("__interrupt__")) << awaitable;
        std::string result;
        for (const json& m : done["messages"]) {
            // Keeps the content of the last message answering call c1.
            if (m.value("tool_call_id", "") == "c1") result = m.value("content", "");
        }
        EXPECT_EQ(result, "approved") << awaitable;
        EXPECT_EQ(done["messages"].back().value("content", ""), "deployed") << awaitable;
    }
}

// A media file read through the agent reaches the model as its one-line note.
TEST(DeepAgentUserMedia, AnImageReadGivesTheModelItsNoteOnly) {
    json replies = json::array({json{{"content", json::array({tool_use("r", "read_file", {{"file_path", "/logo.png"}})})}},
                                json{{"text", "seen"}}});
    ScriptedModelServer server(json{{"replies", replies}});
    server.start();
    auto backend = std::make_shared<backends::MemoryBackend>();
    // A .png path with image bytes written directly to the backend.
    backend->write("/logo.png", "\x89PNG bytes");
    DeepAgentOptions options;
    options.model = scripted_chat_model(Protocol::anthropic, server);
    options.backend = backend;
    auto agent = create_deep_agent(std::move(options));
    json out = corvane::run_sync(agent->invoke_async(json{{"messages", {{{"type", "human"}, {"content", "look"}}}}}, {}));
    // messages[2] is the tool result: only the one-line note naming the path, not the file's
    // bytes.
    EXPECT_EQ(out["messages"][2]["content"], "[multimodal image content from /logo.png]");
}

// A sub-agent has no checkpointer: a tool of it that stops to ask cannot be
// resumed, so the task call reports the question as its error.
TEST(DeepAgentUserPause, ASubAgentToolThatAsksIsReportedToTheParent) {
    // Reply 1 is the parent's task call, reply 2 the sub-agent's approve call, and reply 3 the
    // parent's final reply. The sub-agent gets no further reply because its tool stops there.
    json replies = json::array({
        json{{"content", json::array({tool_use("t", "task", {{"subagent_type", "general-purpose"}, {"prompt", "deploy"}})})}},
        json{{"content", json::array({tool_use("a", "approve", {{"what", "deploy"}})})}},
        json{{"text", "could not"}},
    });
    ScriptedModelServer server(json{{"replies", replies}});
    server.start();
    // The body stops at interrupt, so the dump of the returned answer is not reached in this test.
    auto approve = std::make_shared<corvane::FunctionTool>(
        "approve", "Asks", [](const json&) { return trellis::interrupt("allow?").dump(); },
        json{{"type", "object"}, {"properties", {{"what", {{"type", "string"}}}}}});
    DeepAgentOptions options;
    options.model = scripted_chat_model(Protocol::anthropic, server);
    options.tools = {approve};
    auto agent = create_deep_agent(std::move(options));
    json out = corvane::run_sync(agent->invoke_async(json{{"messages", {{{"type", "human"}, {"content", "go"}}}}}, {}));
    std::string result;
    for (const json& m : out["messages"]) {
        if (m.value("tool_call_id", "") == "t") result = m.value("content", "");
    }
    // The task result starts with this prefix and carries the interrupt's question.
    EXPECT_EQ(result.rfind("subagent error: interrupted: ", 0), 0u) << result;
    EXPECT_NE(result.find("allow?"), std::string::npos) << result;
    EXPECT_EQ(out["messages"].back().value("content", ""), "could not");
}

// Two runs of one agent at the same time, at the same step, with the files in
// the graph state: each run's state holds the file it wrote and nothing of the
// other's, with one shared thread id (a conversation sent twice) and with none.
TEST(DeepAgentUserState, TwoRunsAtOnceEachKeepTheFilesTheyWrote) {
    // Runs once with no thread id and once with both runs sharing the id "twice".
    for (const bool shared_thread : {false, true}) {
        SCOPED_TRACE(shared_thread ? "one thread id" : "no thread id");
        // Each run takes one stash turn and one "done" reply. The server hands them out in
        // whatever order the runs ask, and the two stash replies differ only in call id.
        json replies = json::array({
            json{{"content", json::array({tool_use("s1", "stash", json::object())})}},
            json{{"content", json::array({tool_use("s2", "stash", json::object())})}},
            json{{"text", "done"}},
            json{{"text", "done"}},
        });
        ScriptedModelServer server(json{{"replies", replies}});
        server.start();
        auto backend = std::make_shared<backends::StateBackend>();
        // Each run writes its own file, then waits until the other run has
        // written too, so both writes are staged before either step ends.
        static thread_local std::string run_name;
        // Shared by both runs' stash calls to make the two writes overlap.
        std::mutex mutex;
        std::condition_variable both;
        int written = 0;
        auto stash = std::make_shared<corvane::FunctionTool>(
            "stash", "Stashes a file",
            [&, backend](const json&) {
                // run_name is thread_local and set by each run's own thread, so each write uses
                // that run's name as long as the tool runs on that thread.
                backend->write("/" + run_name + ".txt", run_name);
                std::unique_lock lock(mutex);
                ++written;
                both.notify_all();
                // Waits at most 20 s for the other run's write, so a run whose partner never calls
                // stash still finishes and the checks below report it.
                both.wait_for(lock, std::chrono::seconds(20), [&] { return written >= 2; });
                return std::string("stashed");
            },
            json{{"type", "object"}});
        DeepAgentOptions options;
        options.model = scripted_chat_model(Protocol::anthropic, server);
        options.backend = backend;
        options.tools = {stash};
        auto agent = create_deep_agent(std::move(options));
        // One output per run, indexed like the threads.
        json outs[2];
        std::vector<std::thread> runs;
        for (int i = 0; i < 2; ++i) {
            runs.emplace_back([&, i] {
                // Set before invoke, on the thread that drives that run.
                run_name = i == 0 ? "first" : "second";
                corvane::RunnableConfig config;
                // With shared_thread, both runs use the same id; no checkpointer is configured
                // here.
                if (shared_thread) config.configurable["thread_id"] = "twice";
                outs[i] = agent->invoke(json{{"messages", {{{"type", "human"}, {"content", "go"}}}}}, config);
            });
        }
        for (auto& run : runs) run.join();
        for (int i = 0; i < 2; ++i) {
            const std::string mine = i == 0 ? "/first.txt" : "/second.txt";
            ASSERT_TRUE(outs[i].contains("files")) << i;
            std::set<std::string> paths;
            for (auto it = outs[i]["files"].begin(); it != outs[i]["files"].end(); ++it) paths.insert(it.key());
            // Each run's files hold exactly its own path and nothing of the other's.
            EXPECT_EQ(paths, std::set<std::string>{mine}) << i;
        }
    }
}

// End to end: a query session runs with the real dispatcher as its tool
// executor against the scripted model server. The model's tool call is judged
// by the permission rules, put to the confirmer, answered by the handler, and
// the next request to the model carries the result (or the denial).
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/tool_dispatcher.hpp"
#include "model_server.hpp"
#include "query/session.hpp"
#include "temp_dir.hpp"

namespace {

using nlohmann::json;
using vesko::query::Session;

json tool_use_reply(const std::string& id, const json& input) {
    return {{"content", json::array({{{"type", "tool_use"}, {"id", id}, {"name", "bash"}, {"input", input}}})}};
}

// The tool_result blocks of a request's last user message.
std::vector<json> tool_results(const json& body) {
    std::vector<json> out;
    const json& last = body["messages"].back();
    if (last["role"] != "user" || !last["content"].is_array()) return out;
    for (const auto& b : last["content"]) {
        if (b.value("type", "") == "tool_result") out.push_back(b);
    }
    return out;
}

std::string result_text(const json& block) {
    if (block["content"].is_string()) return block["content"].get<std::string>();
    std::string s;
    for (const auto& part : block["content"]) s += part.value("text", "");
    return s;
}

struct SessionRun {
    std::vector<vesko::perm::PermissionRequest> asked;
    std::vector<vesko::testing::RecordedRequest> requests;
    int handler_runs = 0;
    Session::State state = Session::State::running;
};

SessionRun run_session(bool approve) {
    vesko::testing::TempDir dir;
    SessionRun run;
    vesko::testing::ScriptedModelServer server(
        json{{"replies", json::array({tool_use_reply("toolu_1", {{"command", "make build"}}), json{{"text", "done"}}})}});
    server.start();

    vesko_agent::ToolDispatcher d;
    d.root = std::filesystem::canonical(dir.path());
    d.shell_cwd = d.root.string();
    auto table = std::make_shared<vesko_agent::ToolHandlerTable>();
    table->add("bash", [&run](vesko_agent::ToolDispatcher&, const vesko_agent::ToolCall& call) {
        ++run.handler_runs;
        return vesko_agent::tool_ok("ran: " + call.input.value("command", std::string()) + "\nexit code 0");
    });
    d.handlers = table;
    d.confirmer = [&run, approve](const vesko::perm::PermissionRequest& r) {
        run.asked.push_back(r);
        return vesko::perm::AskReply{approve, approve ? "" : "not now", false};
    };

    Session::Options o;
    o.api_key = "test-key";
    o.base_url = server.base_url();
    o.transport = "anthropic";
    o.model = "scripted-model";
    o.max_retries = 0;
    o.first_byte_timeout_ms = 20000;
    o.idle_timeout_ms = 20000;
    o.prompt = "build the project";
    o.tool_schemas = d.tool_catalog();
    o.dispatch = d.executor();
    auto s = Session::open(o);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (s->state() == Session::State::running && std::chrono::steady_clock::now() < deadline) {
        s->next_event(100);
    }
    while (s->next_event(0)) {
    }
    run.state = s->state();
    run.requests = server.requests();
    return run;
}

TEST(SessionDispatch, ToolCallJudgedConfirmedAndAnswered) {
    const SessionRun run = run_session(true);
    ASSERT_EQ(run.state, Session::State::done);
    ASSERT_EQ(run.asked.size(), 1u);
    EXPECT_EQ(run.asked[0].tool_name, "bash");
    EXPECT_EQ(run.asked[0].summary.rfind("bash: ", 0), 0u) << run.asked[0].summary;
    EXPECT_EQ(run.handler_runs, 1);
    ASSERT_EQ(run.requests.size(), 2u);
    // The first request offered the dispatcher's catalogue.
    const json first = run.requests[0].json();
    bool offers_bash = false;
    for (const auto& t : first["tools"]) offers_bash = offers_bash || t["name"] == "bash";
    EXPECT_TRUE(offers_bash);
    // The second carries the handler's result for the call.
    const auto results = tool_results(run.requests[1].json());
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0]["tool_use_id"], "toolu_1");
    EXPECT_EQ(result_text(results[0]), "ran: make build\nexit code 0");
    EXPECT_FALSE(results[0].value("is_error", false));
}

TEST(SessionDispatch, RefusedCallReachesTheModelAsADenial) {
    const SessionRun run = run_session(false);
    ASSERT_EQ(run.state, Session::State::done);
    EXPECT_EQ(run.handler_runs, 0);
    ASSERT_EQ(run.requests.size(), 2u);
    const auto results = tool_results(run.requests[1].json());
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(results[0].value("is_error", false));
    const std::string text = result_text(results[0]);
    EXPECT_EQ(text.rfind("Permission to use tool \"bash\" has been denied (policy: ", 0), 0u) << text;
    EXPECT_NE(text.find("The user said: \"not now\"."), std::string::npos) << text;
}

}  // namespace

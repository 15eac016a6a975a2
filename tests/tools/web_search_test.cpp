// The WebSearch tool against the scripted model server on loopback, which
// plays the provider that runs the server-side search: what the nested session
// sends (its only tool, the prompt, the system prompt, the connection), how
// the streamed answer is shaped, engine errors and empty answers, and the
// domain restrictions (only one kind at a time, passed on unchanged).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>

#include "agent/tool_dispatcher.hpp"
#include "agent/tool_handlers.hpp"
#include "model_server.hpp"
#include "temp_dir.hpp"
#include "tools/builtin_handlers.hpp"
#include "tools/web_search.hpp"

namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;
using vesko::query::ToolResult;

struct SearchSession {
    vesko::testing::TempDir dir;
    vesko::testing::ScriptedModelServer server;
    vesko_agent::ToolDispatcher d;
    int next_id = 0;

    explicit SearchSession(const json& script) : server(script) {
        server.start();
        d.root = stdfs::canonical(dir.path());
        d.run_mode = vesko::settings::RunMode::everything;
        d.run_mode_name = "everything";
        d.runaway_guard_enabled = false;
        d.web_search_enabled = true;
        d.agent_api_key = "sk-test-search";
        d.agent_base_url = server.base_url();
        d.agent_model = "search-model";
        auto table = std::make_shared<vesko_agent::ToolHandlerTable>();
        vesko_agent::register_builtin_tools(*table);
        d.handlers = table;
    }
    ToolResult call(const json& input) {
        auto r = d.dispatch("WebSearch", input.dump(), "call-" + std::to_string(++next_id));
        EXPECT_TRUE(r.has_value());
        return r.value_or(ToolResult{});
    }
    json request_body(std::size_t i) const { return json::parse(server.requests().at(i).body); }
};

TEST(WebSearch, TheNestedSessionAndTheShapedAnswer) {
    SearchSession s(json{{"replies",
                          json::array({{{"content",
                                         json::array({{{"type", "text"},
                                                       {"deltas", json::array({"Rust 1.80 shipped ",
                                                                               "([notes](https://blog.example/r))."})}}})}}})}});
    ToolResult r = s.call({{"query", "rust release"}, {"allowed_domains", json::array({"blog.example"})}});
    ASSERT_FALSE(r.is_error) << r.content;
    EXPECT_EQ(r.content,
              "Web search results for query: \"rust release\"\n\nRust 1.80 shipped ([notes](https://blog.example/r))."
              "\n\nREMINDER: cite the sources above using markdown links.");

    ASSERT_EQ(s.server.requests().size(), 1u);
    const auto& req = s.server.requests()[0];
    EXPECT_EQ(req.path, "/v1/messages");
    EXPECT_EQ(req.header("x-api-key"), "sk-test-search");
    const json body = s.request_body(0);
    EXPECT_EQ(body["model"], "search-model");
    ASSERT_EQ(body["tools"].size(), 1u);  // the server tool alone, no client tools
    EXPECT_EQ(body["tools"][0], json::parse(R"({"type":"web_search_20250305","name":"web_search","max_uses":8,
                                               "allowed_domains":["blog.example"]})"));
    EXPECT_NE(body.dump().find("Perform a web search for the query: rust release"), std::string::npos) << body.dump();
    EXPECT_NE(body.dump().find("You are an assistant for performing a web search tool use."), std::string::npos);
}

TEST(WebSearch, ErrorsAndEmptyAnswers) {
    SearchSession s(json{{"replies", json::array({
        // Streams text, then the provider reports an error: the error alone is the reply.
        {{"text", "partial answer"}, {"stream_error", {{"type", "overloaded_error"}, {"message", "search backend busy"}}}},
        // Ends without text and without error.
        {{"text", ""}},
        // Refused outright.
        {{"status", 400}, {"error", {{"type", "invalid_request_error"}, {"message", "web search is not enabled"}}}},
    })}});
    s.d.agent_base_url = s.server.base_url();
    ToolResult streamed = s.call({{"query", "ab"}});
    EXPECT_TRUE(streamed.is_error);
    EXPECT_EQ(streamed.content.rfind("WebSearch: search engine error: ", 0), 0u) << streamed.content;
    EXPECT_NE(streamed.content.find("search backend busy"), std::string::npos) << streamed.content;
    EXPECT_EQ(streamed.content.find("partial answer"), std::string::npos) << streamed.content;

    ToolResult empty = s.call({{"query", "ab"}});
    EXPECT_EQ(empty.content, "WebSearch: no results");
    EXPECT_TRUE(empty.is_error);

    ToolResult refused = s.call({{"query", "ab"}});
    EXPECT_TRUE(refused.is_error);
    EXPECT_NE(refused.content.find("web search is not enabled"), std::string::npos) << refused.content;

    // No model connection: the nested session cannot run.
    s.d.agent_base_url.clear();
    s.d.agent_api_key.clear();
    EXPECT_EQ(s.call({{"query", "ab"}}).content.rfind("WebSearch: search engine error: ", 0), 0u);
}

TEST(WebSearch, InputChecksAndDomainRestrictions) {
    SearchSession s(json{{"replies", json::array({{{"text", "ok"}}, {{"text", "ok"}}})}});
    EXPECT_EQ(s.call({{"query", "a"}}).content, "WebSearch: `query` must be at least 2 characters");
    EXPECT_EQ(s.call({{"query", 5}}).content, "WebSearch: missing or non-string `query`");
    EXPECT_EQ(s.call(json::array({1})).content, "WebSearch: missing or non-string `query`");
    EXPECT_EQ(s.call({{"query", "ab"}, {"allowed_domains", json::array({"a.example"})},
                      {"blocked_domains", json::array({"b.example"})}})
                  .content,
              "WebSearch: cannot specify both allowed_domains and blocked_domains");
    EXPECT_EQ(s.server.requests().size(), 0u) << "a refused query must not reach the provider";

    // An empty allow list beside a block list: only the block list is passed on.
    EXPECT_FALSE(s.call({{"query", "ab"}, {"allowed_domains", json::array()},
                         {"blocked_domains", json::array({"spam.example", "localhost"})}})
                     .is_error);
    EXPECT_EQ(s.request_body(0)["tools"][0],
              json::parse(R"({"type":"web_search_20250305","name":"web_search","max_uses":8,
                              "blocked_domains":["spam.example","localhost"]})"));
    // A list that is not an array is ignored.
    EXPECT_FALSE(s.call({{"query", "ab"}, {"allowed_domains", "a.example"}}).is_error);
    EXPECT_EQ(s.request_body(1)["tools"][0], json::parse(R"({"type":"web_search_20250305","name":"web_search","max_uses":8})"));

    s.d.web_search_enabled = false;
    EXPECT_EQ(s.call({{"query", "ab"}}).content, "WebSearch: tool not enabled");
}

}  // namespace

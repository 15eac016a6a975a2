// The task context across interleaved runs, stream-event forwarding, the node
// cache and retries.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <map>

#include "graph_helpers.hpp"
#include "trellis/task_context.hpp"

using namespace trellis;
using namespace trellis_test;

namespace {

std::string thread_seen() { return current_runtime ? current_runtime->thread_id : std::string("<none>"); }

}  // namespace

TEST(TaskContext, InterleavedRunsOnOneThreadEachSeeTheirOwnContext) {
    // A node with a synchronous body (posted by the default invoke_async) and
    // one that suspends several times; runs of two threads interleave on one
    // io thread, and each read must name the node's own thread.
    auto seen = std::make_shared<std::vector<std::pair<std::string, std::string>>>();
    StateGraph g(log_and({"me"}));
    g.add_node("plain", node([seen](const json& in) {
        seen->emplace_back(in.at("me").get<std::string>(), thread_seen());
        return json::object();
    }));
    g.add_node("suspending", corvane::lambda_async([seen](json in, corvane::RunnableConfig) -> corvane::Awaitable<json> {
        auto executor = co_await boost::asio::this_coro::executor;
        for (int i = 0; i < 3; ++i) {
            co_await boost::asio::post(executor, boost::asio::use_awaitable);
            seen->emplace_back(in.at("me").get<std::string>(), thread_seen());
        }
        co_return json::object();
    }));
    // suspending has an edge from START and another from plain, so it runs in step 0 and again in
    // step 1. Per run that is 1 read from plain plus 3 + 3 reads from suspending.
    g.add_edge(START, "plain").add_edge(START, "suspending").add_edge("plain", "suspending").set_entry_point("plain");
    auto graph = g.compile();
    boost::asio::io_context io;
    int finished = 0;
    // All three runs are spawned on one io_context before io.run, so their coroutines interleave
    // on this single thread. Each run uses the same text for its thread id and for its me input.
    for (const char* who : {"one", "two", "three"}) {
        // The handler captures finished by reference. io.run returns only after every handler has
        // run, so finished is complete when it is checked.
        boost::asio::co_spawn(io, graph->ainvoke({{"me", who}}, on_thread(who)), [&](std::exception_ptr e, json) {
            EXPECT_FALSE(e);
            ++finished;
        });
    }
    io.run();
    EXPECT_EQ(finished, 3);
    // 3 runs × (1 + 3 + 3) reads gives 21 entries.
    ASSERT_EQ(seen->size(), 3u * (1 + 3 + 3));
    // Every read must name its own run's thread, even across suspensions that let the other runs
    // execute in between.
    for (const auto& [who, thread] : *seen) EXPECT_EQ(who, thread);
    EXPECT_EQ(current_runtime, nullptr);
}

TEST(TaskContext, StreamEventsReachTheEnclosingTaskOnlyInsideASubgraph) {
    StateGraph child(log_and({}));
    child.add_node("emit", node([](const json&) {
        for (const char* text : {"a", "b"}) {
            // The stream buffer's mutex is held for each push.
            std::lock_guard lock(current_stream_buffer->mutex);
            current_stream_buffer->message_events.push_back(text);
        }
        return json::object();
    }));
    child.set_entry_point("emit");
    auto child_graph = child.compile();
    auto forwarded = std::make_shared<json>();
    StateGraph parent(log_and({}));
    parent.add_node("host", node([child_graph, forwarded](const json&) {
        // The child runs synchronously inside host's task. Its events land in host's stream
        // buffer, which host copies out right after the call.
        child_graph->invoke(json::object(), {});
        *forwarded = current_stream_buffer->message_events;
        return json::object();
    }));
    parent.set_entry_point("host");
    parent.compile()->invoke(json::object(), {});
    EXPECT_EQ(*forwarded, (json{"a", "b"}));
    child_graph->invoke(json::object(), {});  // top level: dropped, nothing breaks
}

namespace {

// An in-memory BaseCache keyed by the (namespace, key) pair. set ignores its integer argument, and
// nothing is ever removed.
struct MapCache : BaseCache {
    std::map<std::pair<std::string, std::string>, json> stored;
    std::optional<json> get(const std::string& ns, const std::string& key) override {
        auto it = stored.find({ns, key});
        // A missing pair yields nullopt, which the node runner treats as a miss.
        return it == stored.end() ? std::nullopt : std::optional<json>(it->second);
    }
    void set(const std::string& ns, const std::string& key, const json& value, std::int64_t) override {
        stored[{ns, key}] = value;
    }
};

}  // namespace

class NodeRunner : public ::testing::TestWithParam<Path> {};
INSTANTIATE_TEST_SUITE_P(BothPaths, NodeRunner, ::testing::Values(Path::sync, Path::async),
                         [](const auto& info) { return std::string(path_name(info.param)); });

TEST_P(NodeRunner, RetriesWithBackoffAndNeverRetriesValidationErrors) {
    auto calls = std::make_shared<std::vector<std::chrono::steady_clock::time_point>>();
    // After the push, size is 1 and then 2 on the first two calls, which throw. The third call
    // succeeds.
    auto flaky = node([calls](const json&) -> json {
        calls->push_back(std::chrono::steady_clock::now());
        if (calls->size() < 3) throw std::runtime_error("flaky");
        return json{{"log", "ok"}};
    });
    NodeSpec spec;
    spec.retry.max_attempts = 3;
    spec.retry.initial_interval_ms = 40;
    // With jitter off, the waits are exact lower bounds: at least 40 ms before the second call and
    // at least 80 ms, twice as long, before the third.
    spec.retry.jitter = false;
    StateGraph g(log_and({}));
    g.add_node("n", flaky, spec).set_entry_point("n");
    EXPECT_EQ(run(*g.compile(), json::object(), {}, GetParam()), (json{{"log", {"ok"}}}));
    ASSERT_EQ(calls->size(), 3u);
    EXPECT_GE((*calls)[1] - (*calls)[0], std::chrono::milliseconds(40));
    EXPECT_GE((*calls)[2] - (*calls)[1], std::chrono::milliseconds(80));

    // max_attempts of both 0 and 1 leads to exactly one call and no retry.
    for (int attempts : {0, 1}) {
        auto count = std::make_shared<int>(0);
        NodeSpec once;
        once.retry.max_attempts = attempts;
        StateGraph h(log_and({}));
        h.add_node("n", node([count](const json&) -> json { ++*count; throw std::runtime_error("x"); }), once);
        h.set_entry_point("n");
        EXPECT_THROW(run(*h.compile(), json::object(), {}, GetParam()), std::runtime_error);
        EXPECT_EQ(*count, 1);
    }
    auto count = std::make_shared<int>(0);
    NodeSpec many;
    many.retry.max_attempts = 5;
    many.retry.initial_interval_ms = 1;
    StateGraph v(log_and({}));
    // Even with five attempts allowed, a GraphValidationError ends the run after the first call.
    v.add_node("n", node([count](const json&) -> json { ++*count; throw GraphValidationError("bad"); }), many);
    v.set_entry_point("n");
    EXPECT_THROW(run(*v.compile(), json::object(), {}, GetParam()), GraphValidationError);
    EXPECT_EQ(*count, 1);
}

TEST_P(NodeRunner, ACacheHitAnswersWithoutRunningTheNode) {
    auto cache = std::make_shared<MapCache>();
    auto calls = std::make_shared<int>(0);
    NodeSpec spec;
    // Setting cache_policy on this NodeSpec and giving the compile options a cache turns caching
    // on for n.
    spec.cache_policy = CachePolicy{60, ""};
    StateGraph g(log_and({"x"}));
    g.add_node("n", node([calls](const json& in) -> json {
        // A second call would throw. The second run succeeds only because its answer comes from
        // the cache.
        if (++*calls > 1) throw std::runtime_error("would fail now");
        return json{{"log", "computed"}};
    }), spec);
    g.set_entry_point("n");
    CompileOptions options;
    options.cache = cache;
    auto graph = g.compile(options);
    EXPECT_EQ(run(*graph, {{"x", 1}}, {}, GetParam()), (json{{"log", {"computed"}}, {"x", 1}}));
    EXPECT_EQ(run(*graph, {{"x", 1}}, {}, GetParam()), (json{{"log", {"computed"}}, {"x", 1}}));
    EXPECT_EQ(*calls, 1);
    ASSERT_EQ(cache->stored.size(), 1u);
    // The cache namespace used is the node name.
    EXPECT_EQ(cache->stored.begin()->first.first, "n");
    // cache_key is equal for equal JSON built in two different ways, and differs when a value
    // changes.
    EXPECT_EQ(cache_key(json{{"x", 1}}), cache_key(json::parse(R"({"x":1})")));
    EXPECT_NE(cache_key(json{{"x", 1}}), cache_key(json{{"x", 2}}));
}

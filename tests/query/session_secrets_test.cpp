// A provider that quotes the request's key back in its error texts (gateways
// and proxies do) must not get the key into the trace log, the trace event
// file or the session's events: the key is masked wherever it appears.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "diagnostics/trace.hpp"
#include "model_server.hpp"
#include "query/session.hpp"
#include "session_test_util.hpp"
#include "temp_dir.hpp"

namespace vesko::query {
namespace {

using nlohmann::json;
using vesko::testing::ScopedEnv;
using vesko::testing::ScriptedModelServer;

// No credential shape of its own: only the session's registration masks it.
const std::string kKey = "opaque-gateway-credential-5521";

std::string echoed_key_problems(const std::filesystem::path& home) {
    std::string problems;
    auto fail = [&](const std::string& p) { problems += p + "\n"; };
    ScriptedModelServer server(json{{"replies", json::array({
        // An error event in the stream: retried.
        {{"text", ""}, {"stream_error", {{"type", "api_error"}, {"message", "upstream rejected x-api-key " + kKey}}}},
        // An error reply: given up on, its text shown.
        {{"status", 401}, {"error", {{"message", "Incorrect API key provided: " + kKey + " (Authorization: Bearer " + kKey + ")"}}}},
    })}});
    server.start();
    Session::Options o = test::options_for(server, "anthropic");
    o.api_key = kKey;
    o.prompt = "hello";
    o.max_retries = 1;
    auto session = Session::open(o);
    auto events = test::collect(*session);
    if (session->state() != Session::State::errored) fail("the run did not end errored");
    if (server.request_count() != 2u) fail("requests: " + std::to_string(server.request_count()));
    bool masked_error = false;
    for (const auto& e : events) {
        if (e.text.find(kKey) != std::string::npos) fail("event of kind " + std::to_string(e.kind) + ": " + e.text);
        if (e.kind == Session::Event::kEngineError && e.text.find("Incorrect API key provided: [REDACTED]") == 0)
            masked_error = true;
    }
    if (!masked_error) fail("no error event with the provider's masked message");
    if (session->history_json().find(kKey) != std::string::npos) fail("history holds the key");
    session.reset();
    trace::Tracer::instance().flush();

    bool traced = false;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home)) {
        if (!entry.is_regular_file()) continue;
        const std::string text = vesko::testing::read_text(entry.path());
        if (text.find(kKey) != std::string::npos) fail("the key is in " + entry.path().string());
        if (text.find("Incorrect API key provided: [REDACTED]") != std::string::npos) traced = true;
    }
    if (!traced) fail("the trace log does not hold the masked error text");
    return problems;
}

TEST(SessionSecrets, KeyEchoedByTheProviderIsMaskedInEveryFileAndEvent) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child runs this body again and takes the parent's folder, where its
    // trace log opened before main.
    std::unique_ptr<vesko::testing::TempDir> dir;
    std::string home;
    if (const char* inherited = std::getenv("VESKO_SECRETS_TEST_HOME")) {
        home = inherited;
    } else {
        dir = std::make_unique<vesko::testing::TempDir>();
        home = dir->str();
    }
    const std::string log = home + "/trace/agent-1.log";
    const std::string events = home + "/trace/events.jsonl";
    std::filesystem::create_directories(home + "/trace");
    ScopedEnv pass_on("VESKO_SECRETS_TEST_HOME", home.c_str());
    ScopedEnv vesko_home("VESKO_HOME", home.c_str());
    ScopedEnv trace_log("VESKO_TRACE_LOG", log.c_str());
    ScopedEnv trace_file("VESKO_TRACE_FILE", events.c_str());
    EXPECT_EXIT(
        {
            std::string problems = echoed_key_problems(home);
            std::fputs(problems.c_str(), stderr);
            std::fflush(stderr);
            std::_Exit(problems.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vesko::query

// Model catalogue, configuration check, discovery and probes, against the
// scripted model server on loopback.
#include "model_access/model_catalogue.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "model_server.hpp"

namespace {

namespace mc = vesko::model_catalog;
using vesko::model_profiles::ResolvedProfile;
using vesko::testing::ScriptedModelServer;
using json = nlohmann::json;

// Marks the profile ok at both levels, so a case changes only the selection field it tests; key
// and model default to non-empty values, so a case must pass an explicit empty string to leave
// either out.
ResolvedProfile profile_for(std::string provider, std::string base_url, std::string key = "sk-test",
                            std::string model = "m-1") {
    ResolvedProfile p;
    p.ok = true;
    p.selection.ok = true;
    p.selection.provider = std::move(provider);
    p.selection.base_url = std::move(base_url);
    p.selection.api_key = std::move(key);
    p.selection.model = std::move(model);
    return p;
}

// Keeps only the ids, so a single vector comparison checks both the members and their order.
std::vector<std::string> ids_of(const std::vector<mc::CatalogEntry>& entries) {
    std::vector<std::string> ids;
    for (const auto& e : entries) ids.push_back(e.id);
    return ids;
}

TEST(ModelCatalogue, BuiltinCatalogIsFixedAndShared) {
    const auto& catalog = mc::builtin_catalog();
    // Two calls must yield the same address, so the list is one shared object returned by
    // reference.
    EXPECT_EQ(&catalog, &mc::builtin_catalog());
    // The ids are compared in order because the checks below reach entries by index.
    ASSERT_EQ(ids_of(catalog), (std::vector<std::string>{"claude-sonnet-4-6", "claude-opus-4-6", "gpt-4o",
                                                         "deepseek-chat", "deepseek-reasoner", "local-model"}));
    for (const auto& e : catalog) EXPECT_EQ(e.source, "builtin");
    EXPECT_EQ(catalog[0].provider, "anthropic");
    EXPECT_EQ(catalog[0].context_tokens, 200000);
    EXPECT_EQ(catalog[2].provider, "openai-chat");
    EXPECT_EQ(catalog[2].context_tokens, 128000);
    EXPECT_FALSE(catalog[4].supports_tools);
    EXPECT_EQ(catalog[5].provider, "local-llm");
    // The local entry carries a context size of 0, the same value discovered entries get below.
    EXPECT_EQ(catalog[5].context_tokens, 0);
}

TEST(ModelCatalogue, ConfigurationCheckNamesTheFirstGap) {
    struct Case {
        const char* name;
        ResolvedProfile profile;
        bool ok;
        std::string detail;
    };
    // A default profile with only an error set: its empty provider and URL would also fail, yet
    // the expected detail is the resolution error, so that check comes first.
    ResolvedProfile unresolved;
    unresolved.error = "selected model profile not found: p9";
    // With the key emptied, only the secret reference is left; the case passes, so a reference
    // alone satisfies the credential check.
    ResolvedProfile with_ref = profile_for("anthropic", "http://h", "");
    with_ref.primary_secret_ref = "vesko/profile/p1/primary";
    // The two last passing cases show that an empty key fails only the "anthropic" provider, not
    // the local or chat-completions ones.
    const std::vector<Case> cases = {
        {"unresolved", unresolved, false, "selected model profile not found: p9"},
        {"no provider", profile_for("", "http://h"), false, "provider is empty"},
        {"no base url", profile_for("anthropic", ""), false, "base URL is empty"},
        {"no model", profile_for("anthropic", "http://h", "k", ""), false, "model is empty"},
        {"anthropic without key or reference", profile_for("anthropic", "http://h", ""), false,
         "credential is unavailable"},
        {"anthropic with a reference", with_ref, true, ""},
        {"anthropic with a key", profile_for("anthropic", "http://h"), true, ""},
        {"local-llm without key", profile_for("local-llm", "http://h", ""), true, ""},
        {"openai-chat without key", profile_for("openai-chat", "http://h", ""), true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken before the call so the report's check time can be bounded from below; a
        // configuration check measures no latency, so it stays 0.
        const auto before = std::chrono::system_clock::now();
        const mc::HealthReport r = mc::check_configuration(c.profile);
        EXPECT_EQ(r.ok, c.ok);
        EXPECT_EQ(r.stage, "configuration");
        EXPECT_EQ(r.detail, c.detail);
        // Provider and model are copied into the report whether or not the check passes, empty
        // ones included.
        EXPECT_EQ(r.provider, c.profile.selection.provider);
        EXPECT_EQ(r.model, c.profile.selection.model);
        EXPECT_EQ(r.latency_ms, 0);
        EXPECT_GE(r.checked_ms, std::chrono::duration_cast<std::chrono::milliseconds>(
                                    before.time_since_epoch()).count());
    }
}

// A profile that failed to resolve must stop both discovery and the probe before any traffic, and
// the server's request count proves none was sent.
TEST(ModelCatalogue, FailedConfigurationSendsNoRequest) {
    ScriptedModelServer server;
    server.start();
    ResolvedProfile p = profile_for("anthropic", server.base_url());
    p.ok = false;
    p.error = "profile has no credential reference";

    // Seeded with a stale value so the test sees that the error is overwritten, not left alone.
    std::string error = "stale";
    EXPECT_TRUE(mc::discover_models(p, &error).empty());
    EXPECT_EQ(error, "profile has no credential reference");

    // The profile error comes back under the configuration stage, not as a request failure.
    const mc::HealthReport r = mc::probe_http(p);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.stage, "configuration");
    EXPECT_EQ(r.detail, "profile has no credential reference");
    EXPECT_EQ(server.request_count(), 0u);
}

TEST(ModelCatalogue, DiscoverySendsTheProviderHeadersAndReadsTheList) {
    // One id is a bare string and one sits inside an object; both yield entries.
    ScriptedModelServer server(json{{"models", json::array({"alpha", json{{"id", "beta"}, {"object", "model"}}})}});
    server.start();

    std::string error = "stale";
    const auto entries = mc::discover_models(profile_for("openai-chat", server.base_url(), "sk-open"), &error);
    EXPECT_EQ(error, "");
    ASSERT_EQ(ids_of(entries), (std::vector<std::string>{"alpha", "beta"}));
    // Discovered entries take the profile's provider, support tools and get a context size of 0.
    for (const auto& e : entries) {
        EXPECT_EQ(e.provider, "openai-chat");
        EXPECT_EQ(e.source, "discovered");
        EXPECT_TRUE(e.supports_tools);
        EXPECT_EQ(e.context_tokens, 0);
    }

    // The same reply serves all three providers; only the headers differ, checked below from the
    // recorded requests.
    EXPECT_EQ(mc::discover_models(profile_for("anthropic", server.base_url(), "sk-ant")).size(), 2u);
    // A keyless local server gets no empty credential header.
    EXPECT_EQ(mc::discover_models(profile_for("local-llm", server.base_url(), "")).size(), 2u);

    // Requests are recorded in send order: index 0 is the chat-completions call, 1 the "anthropic"
    // call and 2 the keyless local call.
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 3u);
    for (const auto& r : reqs) {
        EXPECT_EQ(r.method, "GET");
        EXPECT_EQ(r.target, "/v1/models");
    }
    // The chat-completions provider sends a bearer authorization header and no key header, so the
    // two schemes never mix.
    EXPECT_EQ(reqs[0].header("authorization"), "Bearer sk-open");
    EXPECT_FALSE(reqs[0].has_header("x-api-key"));
    EXPECT_EQ(reqs[1].header("x-api-key"), "sk-ant");
    // The "anthropic" provider sends its key in its own header together with a fixed version
    // header, and no authorization header.
    EXPECT_EQ(reqs[1].header("anthropic-version"), "2023-06-01");
    EXPECT_FALSE(reqs[1].has_header("authorization"));
    // With an empty key the local provider sends no authorization header at all.
    EXPECT_FALSE(reqs[2].has_header("authorization"));
}

// Every reply an endpoint might give, well-formed or not: discovery returns an
// error text or the usable ids (elements without a string id are skipped), and
// never throws; the live probe reports the same outcome.
TEST(ModelCatalogue, RepliesOfEveryShapeGiveEntriesOrAClearError) {
    // Each case pairs a server script with the exact error text and ids discovery must give; an
    // empty error means success.
    struct Case {
        const char* name;
        json script;
        std::string error;
        std::vector<std::string> ids;
    };
    // Passes the text as a string, so malformed JSON reaches the client exactly as written.
    auto body = [](std::string text) { return json{{"models", std::move(text)}}; };
    // A single scripted reply on the discovery path, for cases where the status or an empty body
    // matters rather than the list.
    auto step = [](json s) {
        s["path"] = "/v1/models";
        return json{{"replies", json::array({std::move(s)})}};
    };
    // 200000 bytes of nested brackets: a top-level array whose only element is an array, so no id
    // is found, and the expected empty error means the parse neither fails nor throws.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    // Outcome classes: a parsed list gives ids and no error; text that is not complete JSON,
    // including a 204 with an empty body, gives the invalid-JSON text; JSON without an array of
    // entries gives the no-data-array text; a non-2xx status such as 302 puts the status in the
    // error.
    const std::vector<Case> cases = {
        {"string, object with id, object without id", body(R"({"data":["a",{"id":"b"},{"name":"c"}]})"), "",
         {"a", "b"}},
        {"top-level array of strings", body(R"(["x","y"])"), "", {"x", "y"}},
        {"numbers, nulls, arrays and non-string ids are skipped",
         body(R"({"data":[1,null,true,[2],{"id":7},{"id":["q"]},{"id":null},"",{"id":""},"ok1",{"id":"ok2"}]})"),
         "", {"ok1", "ok2"}},
        {"empty list", body(R"({"data":[]})"), "", {}},
        {"invalid UTF-8 in an id is repaired", body("{\"data\":[\"m\xff\"]}"), "", {"m\xEF\xBF\xBD"}},
        {"deeply nested arrays", body(deep), "", {}},
        {"not JSON", body("<html>gateway</html>"), "model discovery returned invalid JSON", {}},
        {"cut-off JSON", body(R"({"data":["a")"), "model discovery returned invalid JSON", {}},
        {"204 with an empty body", step({{"status", 204}, {"body", ""}}), "model discovery returned invalid JSON",
         {}},
        {"data is an object", body(R"({"data":{"id":"a"}})"), "model discovery response has no data array", {}},
        {"data is a number", body(R"({"data":5})"), "model discovery response has no data array", {}},
        {"no data member", body(R"({"models":["a"]})"), "model discovery response has no data array", {}},
        {"top-level number", body("42"), "model discovery response has no data array", {}},
        {"top-level string", body(R"("gpt")"), "model discovery response has no data array", {}},
        {"HTTP 401", step({{"status", 401}}), "model discovery HTTP 401", {}},
        {"HTTP 500", step({{"status", 500}}), "model discovery HTTP 500", {}},
        {"HTTP 302 without location", step({{"status", 302}, {"body", "{}"}}), "model discovery HTTP 302", {}},
    };
    ScriptedModelServer server;
    server.start();
    const ResolvedProfile p = profile_for("openai-chat", server.base_url());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.set_script(c.script);
        // Reset to "stale" for each case, so a success has to clear the error to empty.
        std::string error = "stale";
        std::vector<mc::CatalogEntry> entries;
        ASSERT_NO_THROW(entries = mc::discover_models(p, &error));
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(ids_of(entries), c.ids);

        // Reloaded so the probe receives the same reply discovery did.
        server.set_script(c.script);
        mc::HealthReport r;
        ASSERT_NO_THROW(r = mc::probe_http(p));
        // The probe passes exactly when discovery gave no error, and it copies that same text as
        // its detail.
        EXPECT_EQ(r.ok, c.error.empty());
        EXPECT_EQ(r.detail, c.error);
        // "authenticated" marks a success with an empty list, as in the empty-list and
        // deep-nesting cases; a success with ids, such as "a" and "b", and every failure report
        // "models".
        EXPECT_EQ(r.stage, c.error.empty() && c.ids.empty() ? "authenticated" : "models");
        EXPECT_EQ(r.provider, "openai-chat");
        EXPECT_EQ(r.model, "m-1");
    }
}

TEST(ModelCatalogue, UnreachableHangingOrOversizedEndpointFailsTheRequest) {
    // Headers are held back 20 seconds, far past the 300 ms limit below, so only the client's own
    // timeout can end the wait.
    const json hang = {{"path", "/v1/models"}, {"headers_delay_ms", 20000}, {"body", "[]"}};
    ScriptedModelServer server(json{{"repeat", true}, {"replies", json::array({hang})}});
    server.start();
    mc::DiscoveryLimits limits;
    limits.connect_timeout_ms = 2000;
    limits.timeout_ms = 300;

    // Both calls together must finish well under 10 seconds, which holds only if the 300 ms limit
    // cut off the 20-second delay.
    const auto started = std::chrono::steady_clock::now();
    std::string error;
    EXPECT_TRUE(mc::discover_models(profile_for("anthropic", server.base_url()), &error, limits).empty());
    EXPECT_EQ(error, "model discovery request failed");
    const mc::HealthReport r = mc::probe_http(profile_for("anthropic", server.base_url()), limits);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.stage, "models");
    EXPECT_EQ(r.detail, "model discovery request failed");
    // Latency covers the failed request: at least 250 ms under a 300 ms limit, a margin below the
    // limit itself.
    EXPECT_GE(r.latency_ms, 250);

    // A reply larger than the body limit.
    server.set_script(json{{"models", json::array({std::string(4096, 'm')})}});
    // The timeout is raised so that only the size limit can fail this request: an id of 4096
    // characters exceeds the 1024-byte cap.
    limits.timeout_ms = 5000;
    limits.max_response_bytes = 1024;
    EXPECT_TRUE(mc::discover_models(profile_for("anthropic", server.base_url()), &error, limits).empty());
    EXPECT_EQ(error, "model discovery request failed");

    // Nothing listening any more.
    const std::string gone = server.base_url();
    server.stop();
    // A refused connection, a timeout and an oversized reply all produce the same generic
    // request-failure text.
    EXPECT_TRUE(mc::discover_models(profile_for("anthropic", gone), &error, limits).empty());
    EXPECT_EQ(error, "model discovery request failed");
}

TEST(ModelCatalogue, ProbeTimesTheFunctionAndTurnsExceptionsIntoRequestFailures) {
    // The URL only has to pass the configuration check; each probe function used below is the
    // test's own.
    const ResolvedProfile p = profile_for("anthropic", "http://127.0.0.1:9", "k", "claude-x");

    // No function: the configuration report.
    mc::HealthReport r = mc::probe(p, {});
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.stage, "configuration");

    // The function's report wins, with provider, model and times set here.
    r = mc::probe(p, [](const ResolvedProfile&) {
        mc::HealthReport own;
        own.ok = true;
        own.stage = "models";
        own.provider = "other";
        own.latency_ms = -5;
        return own;
    });
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.stage, "models");
    EXPECT_EQ(r.provider, "anthropic");
    EXPECT_EQ(r.model, "claude-x");
    // Latency is measured around the call, so the -5 the function set cannot survive.
    EXPECT_GE(r.latency_ms, 0);
    EXPECT_GT(r.checked_ms, 0);

    // Each function fails in a different way, and each must turn into a failed report at the
    // request stage with a readable detail.
    struct Case {
        const char* name;
        mc::ProbeFn fn;
        std::string detail;
    };
    const std::vector<Case> cases = {
        {"standard exception",
         [](const ResolvedProfile&) -> mc::HealthReport { throw std::runtime_error("socket closed"); },
         "socket closed"},
        {"JSON library error",
         [](const ResolvedProfile&) -> mc::HealthReport {
             (void)json(7).get<std::string>();
             return {};
         },
         "[json.exception.type_error.302] type must be string, but is number"},
        {"anything else", [](const ResolvedProfile&) -> mc::HealthReport { throw 42; }, "unknown probe failure"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Probe catches the exception itself; provider and model still come from the profile.
        ASSERT_NO_THROW(r = mc::probe(p, c.fn));
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.stage, "request");
        EXPECT_EQ(r.detail, c.detail);
        EXPECT_EQ(r.provider, "anthropic");
        EXPECT_EQ(r.model, "claude-x");
        EXPECT_GT(r.checked_ms, 0);
    }
}

}  // namespace

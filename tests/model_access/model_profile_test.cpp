// The profile record: its JSON object, wrong-typed members, base-URL
// normalisation and validation.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "model_access/model_profile.hpp"

namespace mp = vesko::model_profiles;
using nlohmann::json;

namespace {

// Every field holds a non-default value, including a non-ASCII title and the largest 64-bit
// revision, so a round trip that drops or narrows any field fails the comparison.
mp::Profile full_profile() {
    mp::Profile p;
    p.id = "work";
    p.title = "Work — ünïcode";
    p.scope = "project";
    p.project_id = "proj-1";
    p.session_id = "s-1";
    p.tags = {"a", "b"};
    p.favorite = true;
    p.sort_order = -3;
    p.revision = 18446744073709551615ULL;
    p.transport = "openai-chat";
    p.base_url = "https://h.test";
    p.custom_headers = {{"X-One", "1"}, {"X-Two", "2"}};
    p.primary_model = "m1";
    p.fast_model = "m2";
    p.strong_model = "m3";
    p.fallback_model = "m4";
    p.agent_model = "m5";
    p.judge_model = "m6";
    p.completion_model = "m7";
    p.role_profiles = {{"judge", "other"}};
    p.primary_secret_ref = "work/primary";
    p.secondary_secret_ref = "env:SECOND";
    p.timeout_ms = 1234;
    p.max_stream_retries = 7;
    // Positional order is enabled, use_secondary_secret, use_fallback_model, max_attempts,
    // total_timeout_ms, circuit_breaker_failures, as the JSON check in the next test confirms.
    p.failover = {true, false, false, 5, 777, 9};
    p.active = true;
    p.updated_ms = 1700000000123;
    p.last_used_ms = 1;
    p.last_health_ms = 2;
    p.last_health_ok = true;
    p.last_latency_ms = 3;
    return p;
}

TEST(ProfileJson, WrittenWithAllKeysSortedAndReadBackEqual) {
    const mp::Profile defaults;
    json j = mp::profile_to_json(defaults);
    ASSERT_TRUE(j.is_object());
    // Every key is written even when it holds a default: 31 in all, with 6 inside failover.
    EXPECT_EQ(j.size(), 31u);
    EXPECT_EQ(j["failover"].size(), 6u);
    // nlohmann::json keeps object keys in a sorted map, so iteration starts at "active" and ends
    // at "updated_ms".
    EXPECT_EQ(j.begin().key(), "active");
    std::string last;
    for (auto it = j.begin(); it != j.end(); ++it) last = it.key();
    EXPECT_EQ(last, "updated_ms");
    EXPECT_TRUE(j["custom_headers"].is_object());
    EXPECT_TRUE(j["role_profiles"].is_object());
    EXPECT_TRUE(j["tags"].is_array());
    // The revision is written unsigned because the largest 64-bit value used in the full profile
    // would not fit a signed number.
    EXPECT_TRUE(j["revision"].is_number_unsigned());
    EXPECT_EQ(mp::profile_from_json(j), defaults);

    const mp::Profile full = full_profile();
    // Dumped to text and parsed again, so the round trip also covers serialisation and not just
    // the in-memory object.
    EXPECT_EQ(mp::profile_from_json(json::parse(mp::profile_to_json(full).dump())), full);
    EXPECT_EQ(mp::failover_to_json(full.failover),
              json::parse(R"({"enabled":true,"use_secondary_secret":false,"use_fallback_model":false,
                              "max_attempts":5,"total_timeout_ms":777,"circuit_breaker_failures":9})"));
}

TEST(ProfileJson, EmptyObjectAndNonObjectsReadAsDefaults) {
    // Values that are not objects, null and an empty array among them, read as a default profile
    // instead of failing.
    for (const char* text : {"{}", "[]", "\"x\"", "null", "5"}) {
        SCOPED_TRACE(text);
        mp::Profile p = mp::profile_from_json(json::parse(text));
        EXPECT_EQ(p, mp::Profile{});
    }
    mp::Profile p = mp::profile_from_json(json::object());
    EXPECT_EQ(p.scope, "global");
    EXPECT_EQ(p.transport, "anthropic");
    EXPECT_EQ(p.revision, 1u);
    EXPECT_EQ(p.timeout_ms, 60000);
    EXPECT_EQ(p.max_stream_retries, 4);
    EXPECT_FALSE(p.failover.enabled);
    EXPECT_TRUE(p.failover.use_secondary_secret);
    EXPECT_TRUE(p.failover.use_fallback_model);
    EXPECT_EQ(p.failover.max_attempts, 2);
    EXPECT_EQ(p.failover.total_timeout_ms, 90000);
    EXPECT_EQ(p.failover.circuit_breaker_failures, 3);
}

// A container member of the wrong JSON kind is dropped without error, unlike the wrong-typed
// scalars, which throw in the next test.
TEST(ProfileJson, ContainersOfTheWrongKindAreIgnored) {
    mp::Profile p = mp::profile_from_json(json::parse(
        R"({"id":"a","tags":"x","custom_headers":["h"],"role_profiles":1,"failover":"on"})"));
    EXPECT_EQ(p.id, "a");
    EXPECT_TRUE(p.tags.empty());
    EXPECT_TRUE(p.custom_headers.empty());
    EXPECT_TRUE(p.role_profiles.empty());
    EXPECT_EQ(p.failover, mp::FailoverPolicy{});
    // A partial failover object overrides only the members it names; the rest keep their defaults.
    p = mp::profile_from_json(json::parse(R"({"failover":{"max_attempts":7}})"));
    EXPECT_EQ(p.failover.max_attempts, 7);
    EXPECT_TRUE(p.failover.use_fallback_model);
}

// Wrong scalar types, and wrong element types inside containers of the right kind, are not
// ignored: the library's type_error propagates out of profile_from_json.
TEST(ProfileJson, WrongTypedMembersRaiseTheJsonTypeError) {
    struct Row {
        const char* json;
        const char* message;
    };
    // Booleans, strings and null are refused for numeric fields, and 1 is refused for a boolean
    // field.
    const Row rows[] = {
        {R"({"title":5})", "type must be string, but is number"},
        {R"({"id":null})", "type must be string, but is null"},
        {R"({"favorite":"yes"})", "type must be boolean, but is string"},
        {R"({"favorite":1})", "type must be boolean, but is number"},
        {R"({"timeout_ms":"1"})", "type must be number, but is string"},
        {R"({"sort_order":true})", "type must be number, but is boolean"},
        {R"({"revision":null})", "type must be number, but is null"},
        {R"({"tags":["a",1]})", "type must be string, but is number"},
        {R"({"custom_headers":{"X":1}})", "type must be string, but is number"},
        {R"({"role_profiles":{"judge":false}})", "type must be string, but is boolean"},
        {R"({"failover":{"enabled":1}})", "type must be boolean, but is number"},
        {R"({"failover":{"max_attempts":"2"}})", "type must be number, but is string"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.json);
        try {
            mp::profile_from_json(json::parse(r.json));
            // Reached only if reading returned normally.
            ADD_FAILURE() << "no exception";
        } catch (const json::type_error& e) {
            // Matched by substring because what() also carries the library's error prefix.
            EXPECT_NE(std::string(e.what()).find(r.message), std::string::npos) << e.what();
        }
    }
}

// Any number is truncated toward zero and clamped to the field's range: 1500.7 gives 1500, and
// 4294967297 gives the int32 maximum rather than wrapping.
TEST(ProfileJson, AnyNumberConvertsToAnIntegerFieldWithinItsRange) {
    mp::Profile p = mp::profile_from_json(json::parse(
        R"({"timeout_ms":1500.7,"sort_order":1e12,"max_stream_retries":-1e12,"revision":-4,
            "updated_ms":9.5,"failover":{"total_timeout_ms":4294967297}})"));
    EXPECT_EQ(p.timeout_ms, 1500);
    // 1e12 lies far above the int32 range and clamps to its maximum; -1e12 clamps to the minimum.
    EXPECT_EQ(p.sort_order, std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(p.max_stream_retries, std::numeric_limits<std::int32_t>::min());
    // A negative value for the unsigned revision clamps to 0.
    EXPECT_EQ(p.revision, 0u);
    EXPECT_EQ(p.updated_ms, 9);
    // Held to the range, never wrapped into a plausible small value.
    EXPECT_EQ(p.failover.total_timeout_ms, std::numeric_limits<std::int32_t>::max());
}

TEST(ProfileJson, UnknownKeysAreIgnored) {
    // Keys outside the profile, even one named "secret", are dropped without error.
    mp::Profile p = mp::profile_from_json(json::parse(R"({"id":"a","secret":"x","extra":{"y":1}})"));
    EXPECT_EQ(p.id, "a");
}

TEST(BaseUrl, Normalisation) {
    struct Row {
        const char* url;
        const char* transport;
        const char* expected;
    };
    const Row rows[] = {
        {"https://h/v1/chat/completions/", "openai-chat", "https://h"},
        {"https://h/v1", "openai", "https://h"},
        {"https://h/v1", "local-llm", "https://h"},
        {"https://h/v1/messages", "openai-chat", "https://h/v1/messages"},
        {"https://h/v1/messages", "anthropic", "https://h"},
        {"https://h/v1", "anthropic", "https://h/v1"},
        {"https://h/v1/messages", "bedrock", "https://h"},
        {"https://h/v1/messages", "no-such-transport", "https://h"},
        {"   https://h/ / ", "anthropic", "https://h"},
        {"\thttps://h", "anthropic", "\thttps://h"},  // only spaces are trimmed
        {"////", "anthropic", ""},
        {"", "openai", ""},
        // At most one suffix goes: the final /v1, not the path before it.
        {"https://h/v1/chat/completions/v1", "openai-chat", "https://h/v1/chat/completions"},
        {"https://h/v1/messages//v1/messages", "anthropic", "https://h/v1/messages"},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(mp::normalize_base_url(r.url, r.transport), r.expected) << r.url << " " << r.transport;
    }
}

// Checks run in a fixed order and the first failure is the only error reported; rows that break
// two things at once show which check comes first.
TEST(Validation, FirstFailingCheckDecides) {
    // Smallest valid profile: default transport and scope plus an id, a primary model and an https
    // base URL.
    auto valid = [] {
        mp::Profile p;
        p.id = "p";
        p.primary_model = "m";
        p.base_url = "https://api.test";
        return p;
    };
    struct Row {
        const char* what;
        void (*change)(mp::Profile&);
        const char* error;  // "" = valid
    };
    // Built from the constant, so the expected text follows whatever domain the header defines.
    const std::string relay = std::string(mp::kUnsupportedRelayDomain) + " is not the supported service domain";
    // Order shown: a missing id beats a bad transport, a missing model beats a missing base URL.
    // "/v1/messages/" counts as missing because normalisation leaves it empty. The scheme check is
    // case-sensitive, only local-llm may omit the base URL, retries may be 0 but the timeout must
    // be positive, and failover needs 1 to 8 attempts and positive timeout and breaker values even
    // while it is off.
    const Row rows[] = {
        {"valid", [](mp::Profile&) {}, ""},
        {"no id", [](mp::Profile& p) { p.id.clear(); p.transport = "x"; }, "profile id is required"},
        {"unknown transport", [](mp::Profile& p) { p.transport = "OpenAI"; }, "unsupported transport: OpenAI"},
        {"scope", [](mp::Profile& p) { p.scope = "Global"; }, "profile scope must be global, project, or session"},
        {"project scope", [](mp::Profile& p) { p.scope = "project"; },
         "project-scoped profile requires project_id"},
        {"project scope ok", [](mp::Profile& p) { p.scope = "project"; p.project_id = "x"; }, ""},
        {"session scope", [](mp::Profile& p) { p.scope = "session"; },
         "session-scoped profile requires session_id"},
        {"no model", [](mp::Profile& p) { p.primary_model.clear(); p.base_url.clear(); },
         "primary model is required"},
        {"no base URL", [](mp::Profile& p) { p.base_url = "/v1/messages/"; }, "base URL is required"},
        {"local-llm without base URL", [](mp::Profile& p) { p.transport = "local-llm"; p.base_url.clear(); }, ""},
        {"openai-chat without base URL", [](mp::Profile& p) { p.transport = "openai-chat"; p.base_url.clear(); },
         "base URL is required"},
        {"scheme", [](mp::Profile& p) { p.base_url = "ftp://h"; }, "base URL must use http or https"},
        {"scheme upper case", [](mp::Profile& p) { p.base_url = "HTTPS://h"; }, "base URL must use http or https"},
        {"plain http", [](mp::Profile& p) { p.base_url = "http://127.0.0.1:8080"; }, ""},
        {"relay domain", [](mp::Profile& p) { p.base_url = "https://x.airelay.example/api"; }, relay.c_str()},
        {"documentation host", [](mp::Profile& p) { p.base_url = "https://docs.readme.io/ref"; },
         "API documentation URL cannot be used as inference base URL"},
        {"timeout 0", [](mp::Profile& p) { p.timeout_ms = 0; }, "invalid timeout or retry count"},
        {"retries -1", [](mp::Profile& p) { p.max_stream_retries = -1; }, "invalid timeout or retry count"},
        {"retries 0", [](mp::Profile& p) { p.max_stream_retries = 0; }, ""},
        {"attempts 0 with failover off", [](mp::Profile& p) { p.failover.max_attempts = 0; }, "invalid failover policy"},
        {"attempts 9", [](mp::Profile& p) { p.failover.max_attempts = 9; }, "invalid failover policy"},
        {"attempts 1", [](mp::Profile& p) { p.failover.max_attempts = 1; }, ""},
        {"attempts 8", [](mp::Profile& p) { p.failover.enabled = true; p.failover.max_attempts = 8; }, ""},
        {"total timeout 0", [](mp::Profile& p) { p.failover.total_timeout_ms = 0; }, "invalid failover policy"},
        {"breaker 0", [](mp::Profile& p) { p.failover.circuit_breaker_failures = 0; }, "invalid failover policy"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        mp::Profile p = valid();
        r.change(p);
        // Copied before validating so the test can show validate_profile leaves the profile
        // unchanged.
        const mp::Profile before = p;
        mp::Status s = mp::validate_profile(p);
        EXPECT_EQ(s.ok, std::string(r.error).empty());
        EXPECT_EQ(s.error, r.error);
        EXPECT_EQ(p, before);
    }
}

}  // namespace

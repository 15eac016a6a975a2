// Profile resolution: which profile is chosen, how it merges with overrides,
// the environment view, the credential test, and the environment path.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "model_access/credential_env.hpp"
#include "model_access/profile_resolution.hpp"
#include "profiles_test_support.hpp"

namespace mp = vesko::model_profiles;
using vesko::testing::lookup_of;
using Sources = std::map<std::string, std::string>;

namespace {

mp::Profile profile(const std::string& id, const std::string& scope = "global") {
    mp::Profile p;
    p.id = id;
    p.scope = scope;
    p.primary_model = "model-" + id;
    p.base_url = "https://" + id + ".test";
    p.primary_secret_ref = id + "/primary";
    return p;
}

// Binds a profile to an owner. The owner goes into session_id when the scope is "session" and into
// project_id for any other scope. updated becomes updated_ms, which breaks ties among profiles of
// the same owner.
mp::Profile scoped(const std::string& id, const std::string& scope, const std::string& owner,
                   std::int64_t updated) {
    mp::Profile p = profile(id, scope);
    (scope == "session" ? p.session_id : p.project_id) = owner;
    p.updated_ms = updated;
    return p;
}

// With no profiles at all, resolve builds the selection from the ANTHROPIC_* variables in the
// lookup. profile_id stays empty.
TEST(Resolution, EmptyStoreTakesTheEnvironmentPath) {
    mp::Store store;
    mp::ResolveOverrides o;
    o.fallback_model = "fb";
    auto env = lookup_of({{"ANTHROPIC_API_KEY", "sk-a"}, {"ANTHROPIC_BASE_URL", "https://a.test/v1/messages"},
                          {"ANTHROPIC_MODEL", "claude"}});
    mp::ResolvedProfile r = mp::resolve(store, o, env, true);
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.profile_id, "");
    EXPECT_EQ(r.selection.provider, "anthropic");
    EXPECT_EQ(r.selection.api_key, "sk-a");
    EXPECT_EQ(r.selection.base_url, "https://a.test");
    EXPECT_EQ(r.fallback_model, "fb");
    // On this path only provider and model get a source entry, both "legacy". There are no
    // base_url or api_key entries.
    EXPECT_EQ(r.sources, (Sources{{"provider", "legacy"}, {"model", "legacy"}}));
    // 60000 is the timeout when no profile supplies one.
    EXPECT_EQ(r.timeout_ms, 60000);

    // A failing selection is the resolution's failure.
    r = mp::resolve(store, o, lookup_of({}), true);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error.rfind("no API key: ", 0), 0u) << r.error;
    // An unknown provider override fails even with no key required and no lookup at all.
    o.provider = "nope";
    r = mp::resolve(store, o, {}, false);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error.rfind("unknown provider 'nope'", 0), 0u);
}

TEST(Resolution, ChoiceOrder) {
    mp::Store store;
    // The profiles are built so each row below isolates one rule. Session S has a tie at 30,
    // session T has 5 against 6, project P has 10 against 20, and project Q is never asked for.
    store.profiles = {
        profile("active"),
        scoped("proj-old", "project", "P", 10),
        scoped("proj-new", "project", "P", 20),
        scoped("sess-a", "session", "S", 30),
        scoped("sess-b", "session", "S", 30),  // same time: the earlier one wins
        scoped("sess-late", "session", "T", 5),
        scoped("sess-later", "session", "T", 6),
        scoped("other-proj", "project", "Q", 99),
        scoped("wrong-scope", "global", "S", 999),  // a session id alone does not make it session-scoped
    };
    // scoped() put "S" into project_id because the scope is "global". Setting session_id too
    // proves that a matching session id without session scope is never picked, even with the
    // greatest updated_ms, 999.
    store.profiles.back().session_id = "S";
    store.active_id = "active";
    struct Row {
        const char* what;
        mp::ResolveOverrides o;
        const char* expected;
    };
    // As the expected ids show, the first override field is the profile id, the sixth is the
    // project id and the seventh is the session id. The fields in between stay empty here.
    const Row rows[] = {
        {"override wins over everything", {"proj-old", "", "", "", "", "P", "S"}, "proj-old"},
        {"session: equal times pick the earlier", {"", "", "", "", "", "P", "S"}, "sess-a"},
        {"session: greatest updated_ms", {"", "", "", "", "", "", "T"}, "sess-later"},
        {"session without match falls to the project", {"", "", "", "", "", "P", "none"}, "proj-new"},
        {"project wins over the active profile", {"", "", "", "", "", "P", ""}, "proj-new"},
        {"project without match falls to the active", {"", "", "", "", "", "none", "none"}, "active"},
        {"nothing but the active", {}, "active"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // Every row resolves with the key required and an empty lookup. This passes because each
        // profile carries a primary_secret_ref.
        mp::ResolvedProfile res = mp::resolve(store, r.o, {}, true);
        EXPECT_TRUE(res.ok) << res.error;
        EXPECT_EQ(res.profile_id, r.expected);
    }
}

// A missing id fails with the same message whether it came from the override or from a stale
// active_id.
TEST(Resolution, ChosenIdThatNamesNoProfile) {
    mp::Store store;
    store.profiles = {profile("a")};
    store.active_id = "a";
    mp::ResolveOverrides o;
    o.profile_id = "missing";
    mp::ResolvedProfile r = mp::resolve(store, o, {}, false);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "selected model profile not found: missing");
    store.active_id = "removed";
    // Passing {} as the overrides leaves no profile id override, so active_id decides and the
    // stale id "removed" is reported.
    r = mp::resolve(store, {}, {}, false);
    EXPECT_EQ(r.error, "selected model profile not found: removed");
}

TEST(Resolution, ProfileMergedWithOverrides) {
    mp::Store store;
    mp::Profile p = profile("work");
    // Transport "anthropic" becomes the selection's provider "anthropic".
    p.transport = "anthropic";
    p.fallback_model = "p-fallback";
    p.fast_model = "fast";
    p.strong_model = "strong";
    p.agent_model = "agent";
    p.judge_model = "judge";
    p.completion_model = "completion";
    p.custom_headers = {{"X-H", "v"}};
    p.timeout_ms = 1234;
    p.max_stream_retries = 2;
    p.secondary_secret_ref = "work/secondary";
    p.failover.enabled = true;
    store.profiles = {p};
    store.active_id = "work";

    mp::ResolvedProfile r = mp::resolve(store, {}, {}, true);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.selection.provider, "anthropic");
    EXPECT_EQ(r.selection.base_url, "https://work.test");
    EXPECT_EQ(r.selection.model, "model-work");
    EXPECT_EQ(r.selection.api_key, "");  // a stored secret is read by the snapshot
    EXPECT_TRUE(r.selection.ok);
    EXPECT_EQ(r.selection.error, "");
    EXPECT_EQ(r.fallback_model, "p-fallback");
    EXPECT_EQ(r.fast_model, "fast");
    EXPECT_EQ(r.completion_model, "completion");
    EXPECT_EQ(r.custom_headers, p.custom_headers);
    EXPECT_EQ(r.timeout_ms, 1234);
    EXPECT_EQ(r.max_stream_retries, 2);
    EXPECT_EQ(r.primary_secret_ref, "work/primary");
    EXPECT_EQ(r.secondary_secret_ref, "work/secondary");
    EXPECT_TRUE(r.failover.enabled);
    // api_key reports "credential-store" because a secret reference is set, even though the key
    // itself is still empty.
    EXPECT_EQ(r.sources, (Sources{{"provider", "profile"}, {"base_url", "profile"}, {"model", "profile"},
                                  {"api_key", "credential-store"}}));

    mp::ResolveOverrides o;
    o.provider = "openai";
    o.base_url = "https://gw.test/v1/chat/completions/";
    o.model = "gpt-x";
    o.fallback_model = "o-fallback";
    r = mp::resolve(store, o, {}, true);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.selection.provider, "openai-chat");
    EXPECT_EQ(r.selection.provider_source, "flag");
    EXPECT_EQ(r.selection.base_url, "https://gw.test");
    EXPECT_EQ(r.selection.model, "gpt-x");
    // The override's fallback_model replaces the profile's "p-fallback".
    EXPECT_EQ(r.fallback_model, "o-fallback");
    EXPECT_EQ(r.sources, (Sources{{"provider", "override"}, {"base_url", "override"}, {"model", "override"},
                                  {"api_key", "credential-store"}}));

    // Resetting o clears every override. A "/v1/messages" suffix is cut the same way.
    o = {};
    o.base_url = "https://gw.test/v1/messages";
    r = mp::resolve(store, o, {}, true);
    EXPECT_EQ(r.selection.base_url, "https://gw.test");
    EXPECT_EQ(r.sources["base_url"], "override");
}

TEST(Resolution, EnvironmentReferenceAndTheEnvironmentView) {
    mp::Store store;
    mp::Profile p = profile("e");
    // An "env:" reference names the variable that holds the primary key.
    p.primary_secret_ref = "env:MY_KEY";
    store.profiles = {p};
    store.active_id = "e";
    // The caller's own key variables never stand in for the profile's.
    auto env = lookup_of({{"MY_KEY", "from-my-key"}, {"ANTHROPIC_API_KEY", "ambient"},
                          {"ANTHROPIC_BASE_URL", "https://ambient.test"}, {"ANTHROPIC_MODEL", "ambient"}});
    mp::ResolvedProfile r = mp::resolve(store, {}, env, true);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.selection.api_key, "from-my-key");
    // The base URL and model stay the profile's own values; the ambient ANTHROPIC_BASE_URL and
    // ANTHROPIC_MODEL do not replace them.
    EXPECT_EQ(r.selection.base_url, "https://e.test");
    EXPECT_EQ(r.selection.model, "model-e");
    EXPECT_EQ(r.sources["api_key"], "credential-store");

    // With no lookup the reference yields an empty key. Resolution still succeeds because the
    // reference itself satisfies the credential test.
    r = mp::resolve(store, {}, {}, true);  // no lookup: no key, but the reference counts
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.selection.api_key, "");

    // A non-"env:" reference reads nothing from the lookup.
    store.profiles[0].primary_secret_ref = "work/primary";
    r = mp::resolve(store, {}, env, true);
    EXPECT_EQ(r.selection.api_key, "");  // not the ambient ANTHROPIC_API_KEY
}

// Both variables that a profile names as secrets ("env:" references) are
// kept from the commands the model runs, the secondary one too, although it
// yields no secret of its own.
TEST(Resolution, EnvironmentReferencesAreKeptFromModelCommands) {
    mp::Store store;
    mp::Profile p = profile("v");
    p.primary_secret_ref = "env:VESKO_TEST_REF_PRIMARY_A1";
    p.secondary_secret_ref = "env:VESKO_TEST_REF_SECONDARY_B2";
    store.profiles = {p};
    store.active_id = "v";
    auto env = lookup_of({{"VESKO_TEST_REF_PRIMARY_A1", "sk-primary"}, {"VESKO_TEST_REF_SECONDARY_B2", "sk-second"}});
    mp::ResolvedProfile r = mp::resolve(store, {}, env, true);
    ASSERT_TRUE(r.ok) << r.error;
    // The list is read after resolve returns, and both reference names must appear in it.
    const std::vector<std::string> hidden = vesko::credentials::credential_variables();
    for (const char* name : {"VESKO_TEST_REF_PRIMARY_A1", "VESKO_TEST_REF_SECONDARY_B2"}) {
        EXPECT_NE(std::find(hidden.begin(), hidden.end(), name), hidden.end()) << name;
    }
}

TEST(Resolution, CredentialTest) {
    struct Row {
        const char* transport;
        bool require;
        bool ok;
    };
    // local-llm, bedrock and vertex pass without any secret reference. anthropic, openai and an
    // unknown transport fail when a key is required. With require false, anthropic passes too.
    const Row rows[] = {
        {"local-llm", true, true}, {"bedrock", true, true},    {"vertex", true, true},
        {"anthropic", true, false}, {"openai", true, false},   {"no-such", true, false},
        {"anthropic", false, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.transport) + (row.require ? " required" : ""));
        mp::Store store;
        mp::Profile p = profile("p");
        p.transport = row.transport;
        // The reference is cleared so that only the transport and the require flag decide the
        // outcome.
        p.primary_secret_ref.clear();
        store.profiles = {p};
        store.active_id = "p";
        mp::ResolvedProfile r = mp::resolve(store, {}, {}, row.require);
        EXPECT_EQ(r.ok, row.ok);
        if (!row.ok) {
            EXPECT_EQ(r.error, "profile has no credential reference");
            // A credential failure still returns the profile id and the selection it had filled.
            EXPECT_EQ(r.profile_id, "p");  // filled fields stay
            EXPECT_EQ(r.selection.model, "model-p");
        } else {
            // Without a reference, the api_key source falls back to "legacy".
            EXPECT_EQ(r.sources["api_key"], "legacy");
        }
    }
}

TEST(Resolution, LocalServerProfileWithoutBaseUrlKeepsTheLocalDefault) {
    mp::Store store;
    mp::Profile p = profile("l");
    p.transport = "local-llm";
    p.base_url.clear();
    p.primary_secret_ref.clear();
    store.profiles = {p};
    store.active_id = "l";
    mp::ResolvedProfile r = mp::resolve(store, {}, {}, true);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.selection.provider, "openai-chat");
    EXPECT_EQ(r.selection.base_url, "http://127.0.0.1:8080");
    EXPECT_EQ(r.selection.api_key, "local");
    r = mp::resolve(store, {}, lookup_of({{"LOCAL_LLM_BASE_URL", "http://10.1.1.1:7000/v1"}}), true);
    EXPECT_EQ(r.selection.base_url, "http://10.1.1.1:7000");
    // A profile that names its base URL keeps it.
    store.profiles[0].base_url = "http://127.0.0.1:9999/v1";
    r = mp::resolve(store, {}, {}, true);
    EXPECT_EQ(r.selection.base_url, "http://127.0.0.1:9999");
}

// An openai-chat profile with an empty base URL resolves successfully, and the base URL stays
// empty.
TEST(Resolution, HandEditedProfileResolvesWithoutValidation) {
    mp::Store store;
    mp::Profile p = profile("raw");
    p.base_url.clear();
    p.transport = "openai-chat";
    store.profiles = {p};
    store.active_id = "raw";
    mp::ResolvedProfile r = mp::resolve(store, {}, {}, true);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.selection.base_url, "");  // never the public default for a profile
}

}  // namespace

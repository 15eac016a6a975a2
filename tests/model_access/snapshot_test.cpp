// The runtime model snapshot: building it with its secrets, applying it to a
// session's options, and the guarantee that no secret reaches the trace log
// or an error text.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "diagnostics/trace.hpp"
#include "model_access/credentials.hpp"
#include "model_access/profile_resolution.hpp"
#include "model_access/profile_store.hpp"
#include "model_access/snapshot.hpp"
#include "base/crypto.hpp"
#include "profiles_test_support.hpp"
#include "temp_dir.hpp"
#include "memory_store.hpp"

namespace mp = vesko::model_profiles;
namespace mr = vesko::model_runtime;
namespace cr = vesko::credentials;
using vesko::testing::lookup_of;
using vesko::testing::read_text;
using vesko::testing::ScopedEnv;
using vesko::testing::TempDir;

namespace {

using vesko::testing::MemoryStore;

// Builds a resolved profile that has already succeeded, with a distinct value in each field, so
// every snapshot assertion can tell which source field a value came from. Only the transport and
// the two secret references change between calls.
mp::ResolvedProfile resolved(const std::string& transport, const std::string& primary_ref = "",
                             const std::string& secondary_ref = "") {
    mp::ResolvedProfile r;
    // Both the profile's and the selection's ok flags are set. Tests that need a failed resolution
    // build their own profile, as `failed` does below.
    r.ok = true;
    r.profile_id = "p";
    r.selection.provider = transport;
    r.selection.base_url = "https://h.test";
    r.selection.model = "m";
    r.selection.ok = true;
    r.primary_secret_ref = primary_ref;
    r.secondary_secret_ref = secondary_ref;
    r.fallback_model = "fb";
    r.fast_model = "fast";
    r.strong_model = "strong";
    r.agent_model = "agent";
    r.judge_model = "judge";
    r.completion_model = "completion";
    // One custom header, checked after building and again after applying, to show that headers
    // pass through both steps.
    r.custom_headers = {{"X-A", "1"}};
    r.timeout_ms = 1500;
    r.max_stream_retries = 3;
    return r;
}

// Table of build_snapshot outcomes. According to the rows, local-llm, bedrock and vertex succeed
// with no primary secret. Anthropic, both openai names and an unknown transport fail unless a
// secret is found, either through a store reference or in the selection's key.
TEST(BuildSnapshot, SecretsAndTheCredentialRule) {
    auto store = std::make_shared<MemoryStore>();
    store->secrets = {{"p/primary", "sk-primary"}, {"p/secondary", "sk-secondary"}};
    // Row fields: the transport, the primary reference (empty for none), the key already placed in
    // the selection, whether a snapshot is expected, and the primary secret it must carry.
    struct Row {
        const char* transport;
        const char* primary_ref;
        const char* selection_key;
        bool ok;
        const char* primary_secret;
    };
    // The "ignored" row shows that a store reference wins over the selection's key. In the env:
    // row the key comes from the selection, because resolution has already read the variable.
    const Row rows[] = {
        {"local-llm", "", "", true, ""},
        {"bedrock", "", "", true, ""},
        {"vertex", "", "", true, ""},
        {"anthropic", "", "", false, ""},
        {"openai-chat", "", "", false, ""},
        {"openai", "", "", false, ""},
        {"unknown-transport", "", "", false, ""},
        {"anthropic", "p/absent", "", false, ""},          // reference the store does not hold
        {"anthropic", "p/primary", "ignored", true, "sk-primary"},
        {"anthropic", "", "sk-env", true, "sk-env"},        // no reference: the selection's key
        {"anthropic", "env:KEY", "sk-env", true, "sk-env"},  // resolution already read the variable
    };
    // Every row passes "p/secondary" as the secondary reference, so every successful snapshot must
    // carry "sk-secondary" whatever its transport.
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.transport) + " ref=" + row.primary_ref);
        // The profile is rebuilt on each pass, so the selection key set on the next line never
        // carries over to a later row.
        mp::ResolvedProfile r = resolved(row.transport, row.primary_ref, "p/secondary");
        r.selection.api_key = row.selection_key;
        mr::SnapshotResult result = mr::build_snapshot(r, store);
        EXPECT_EQ(result.ok, row.ok);
        // Every failing row gives the same error text and no snapshot object, so a caller never
        // receives a partly built one.
        if (!row.ok) {
            EXPECT_EQ(result.error, "active profile credential is unavailable");
            EXPECT_EQ(result.snapshot, nullptr);
            continue;
        }
        ASSERT_NE(result.snapshot, nullptr);
        const mr::Snapshot& s = *result.snapshot;
        EXPECT_EQ(s.primary_secret, row.primary_secret);
        EXPECT_EQ(s.secondary_secret, "sk-secondary");
        EXPECT_EQ(s.profile_id, "p");
        EXPECT_EQ(s.transport, row.transport);
        EXPECT_EQ(s.base_url, "https://h.test");
        EXPECT_EQ(s.model, "m");
        EXPECT_EQ(s.fallback_model, "fb");
        EXPECT_EQ(s.completion_model, "completion");
        EXPECT_EQ(s.custom_headers.at("X-A"), "1");
        EXPECT_EQ(s.timeout_ms, 1500);
        EXPECT_EQ(s.max_stream_retries, 3);
    }
}

// Two edge cases. An env: secondary reference yields an empty secondary even while the variable is
// set, and a null store yields an empty secret rather than an error.
TEST(BuildSnapshot, SecondaryReferenceAndUnresolvedProfiles) {
    auto store = std::make_shared<MemoryStore>();
    store->secrets = {{"p/primary", "sk-primary"}};
    // The variable really is set for this scope, so the empty secondary below cannot come from a
    // missing variable.
    ScopedEnv second("VESKO_TEST_SECOND", "sk-second-env");
    mr::SnapshotResult result = mr::build_snapshot(resolved("anthropic", "p/primary", "env:VESKO_TEST_SECOND"), store);
    ASSERT_TRUE(result.ok);
    EXPECT_EQ(result.snapshot->secondary_secret, "");  // an env: secondary yields nothing
    // With no store, the reference "p/primary" cannot be looked up, and resolve_secret returns an
    // empty string.
    EXPECT_EQ(mr::resolve_secret(resolved("anthropic"), nullptr, "p/primary", true), "");

    // A default profile with only an error set. build_snapshot must pass the resolution's error
    // text through unchanged.
    mp::ResolvedProfile failed;
    failed.error = "selected model profile not found: x";
    result = mr::build_snapshot(failed, store);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, "selected model profile not found: x");
    EXPECT_EQ(result.snapshot, nullptr);
}

// Builds a ready-made snapshot with both secrets, a fallback model and one header. Only the
// timeout, the failover policy and the snapshot's own stream retry count vary, which is what the
// apply_snapshot tables need.
mr::Snapshot snapshot_with(std::int32_t timeout_ms, mp::FailoverPolicy failover, std::int32_t retries = 4) {
    mr::Snapshot s;
    s.transport = "anthropic";
    s.base_url = "https://h.test";
    s.model = "m";
    s.primary_secret = "sk-1";
    s.secondary_secret = "sk-2";
    s.fallback_model = "fb";
    s.custom_headers = {{"X-A", "1"}};
    s.timeout_ms = timeout_ms;
    s.max_stream_retries = retries;
    s.failover = failover;
    return s;
}

// apply_snapshot timeouts. The rows show the connect timeout clamped between 1000 and 30000
// (500→1000, 1500→1500, 45000→30000). The total timeout is the snapshot's own, except when
// failover is on, where it becomes the policy's total_timeout_ms (777).
TEST(ApplySnapshot, ConnectionAndTimeouts) {
    // Both stream variables are unset, so the first-byte and idle limits below take their defaults
    // of 300000 and 60000.
    ScopedEnv ttft("VESKO_STREAM_TTFT_MS", nullptr);
    ScopedEnv idle("VESKO_STREAM_IDLE_MS", nullptr);
    struct Row {
        std::int32_t timeout_ms;
        bool failover;
        std::int32_t connect, request;
    };
    const Row rows[] = {
        {500, false, 1000, 500},    {45000, false, 30000, 45000}, {1500, false, 1500, 1500},
        {45000, true, 30000, 777},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.timeout_ms);
        mp::FailoverPolicy f;
        f.enabled = r.failover;
        f.total_timeout_ms = 777;
        vesko::query::SessionOptions o;
        // These fields do not come from a snapshot. They are set beforehand so the test can check
        // that applying leaves them as they were.
        o.prompt = "kept";
        o.max_turns = 3;
        mr::apply_snapshot(snapshot_with(r.timeout_ms, f), o);
        EXPECT_EQ(o.connect_timeout_ms, r.connect);
        EXPECT_EQ(o.total_timeout_ms, r.request);
        EXPECT_EQ(o.first_byte_timeout_ms, 300000);
        EXPECT_EQ(o.idle_timeout_ms, 60000);
        EXPECT_EQ(o.transport, "anthropic");
        EXPECT_EQ(o.base_url, "https://h.test");
        EXPECT_EQ(o.model, "m");
        EXPECT_EQ(o.api_key, "sk-1");
        EXPECT_EQ(o.headers.at("X-A"), "1");
        EXPECT_EQ(o.prompt, "kept");  // the rest of the options are left alone
        EXPECT_EQ(o.max_turns, 3);
    }
    // Transport names are made canonical: openai and local-llm both become openai-chat, while
    // vertex and an unrecognised name pass through unchanged.
    for (const auto& [name, canonical] : std::vector<std::pair<const char*, const char*>>{
             {"openai", "openai-chat"}, {"local-llm", "openai-chat"}, {"vertex", "vertex"}, {"odd", "odd"}}) {
        mr::Snapshot s = snapshot_with(1000, {});
        s.transport = name;
        vesko::query::SessionOptions o;
        mr::apply_snapshot(s, o);
        EXPECT_EQ(o.transport, canonical);
    }
}

// Failover table. With failover off, the retries stay at the snapshot's own count, and no fallback
// model or secondary key is copied. With it on, the retries become the smallest of the snapshot's
// count, attempts−1 and the last policy value −1, floored at zero. For example, own 4, attempts 2,
// last 3 gives min(4,1,2)=1.
TEST(ApplySnapshot, FailoverSettings) {
    // Row fields: a label, the policy, the snapshot's own retry count, its secondary secret, then
    // the expected retries, fallback model, secondary key and credential-failover flag.
    struct Row {
        const char* what;
        mp::FailoverPolicy f;
        std::int32_t retries_in;
        const char* secondary;
        std::int32_t retries;
        const char* fallback;
        const char* secondary_key;
        bool allow;
    };
    // Positionally, the policy values are: enabled, secondary allowed, fallback allowed, attempts,
    // total timeout and the last (breaker) value, as the row labels show. The minimum-int32 row
    // expects 0, so subtracting one must not overflow. The no-secondary and not-allowed rows show
    // that credential failover needs all three: failover on, the secondary allowed, and a
    // non-empty secret.
    const Row rows[] = {
        {"off", {false, true, true, 2, 90000, 3}, 4, "sk-2", 4, "", "", false},
        {"on: attempts bound the retries", {true, true, true, 2, 90000, 3}, 4, "sk-2", 1, "fb", "sk-2", true},
        {"on: one attempt, no retry", {true, true, true, 1, 90000, 3}, 4, "sk-2", 0, "fb", "sk-2", true},
        {"on: breaker bounds", {true, true, true, 8, 90000, 2}, 4, "sk-2", 1, "fb", "sk-2", true},
        {"on: own limit bounds", {true, true, true, 8, 90000, 8}, 2, "sk-2", 2, "fb", "sk-2", true},
        {"on: hand-edited zeros", {true, true, true, 0, 90000, 0}, 4, "sk-2", 0, "fb", "sk-2", true},
        {"on: lowest values", {true, true, true, std::numeric_limits<std::int32_t>::min(), 1,
                                std::numeric_limits<std::int32_t>::min()}, 4, "sk-2", 0, "fb", "sk-2", true},
        {"on: no secondary secret", {true, true, true, 2, 90000, 3}, 4, "", 1, "fb", "", false},
        {"on: secondary not allowed", {true, false, true, 2, 90000, 3}, 4, "sk-2", 1, "fb", "", false},
        {"on: fallback not allowed", {true, true, false, 2, 90000, 3}, 4, "sk-2", 1, "", "sk-2", true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // The snapshot timeout is fixed at 1000 here, so only the failover policy and retry count
        // decide the outcome.
        mr::Snapshot s = snapshot_with(1000, r.f, r.retries_in);
        s.secondary_secret = r.secondary;
        vesko::query::SessionOptions o;
        mr::apply_snapshot(s, o);
        EXPECT_EQ(o.max_retries, r.retries);
        EXPECT_EQ(o.fallback_model, r.fallback);
        EXPECT_EQ(o.secondary_api_key, r.secondary_key);
        EXPECT_EQ(o.allow_credential_failover, r.allow);
    }
}

// Stream limits from the environment. According to the rows, zero, negative, non-numeric and empty
// values keep the defaults. A leading number is taken ("1500ms"→1500). Values past int32 saturate
// at its maximum instead of wrapping.
TEST(ApplySnapshot, StreamLimitsFromTheEnvironmentAtEachCall) {
    struct Row {
        const char* value;
        std::int32_t ttft, idle;
    };
    const Row rows[] = {
        {"0", 300000, 60000},
        {"-5", 300000, 60000},
        {"soon", 300000, 60000},
        {"", 300000, 60000},
        {"600000", 600000, 600000},
        {"1500ms", 1500, 1500},
        {"2147483648", std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::max()},
        {"99999999999999999999999", std::numeric_limits<std::int32_t>::max(),
         std::numeric_limits<std::int32_t>::max()},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.value);
        // Both variables get the same value, so one row checks both limits. Each ScopedEnv ends
        // with its iteration, so values never leak into the next row.
        ScopedEnv ttft("VESKO_STREAM_TTFT_MS", r.value);
        ScopedEnv idle("VESKO_STREAM_IDLE_MS", r.value);
        vesko::query::SessionOptions o;
        mr::apply_snapshot(snapshot_with(1000, {}), o);
        EXPECT_EQ(o.first_byte_timeout_ms, r.ttft);
        EXPECT_EQ(o.idle_timeout_ms, r.idle);
        // A session opened without a snapshot (the environment path of the
        // command line, the REPL, the headless API) has the same limits.
        const vesko::query::SessionOptions plain;
        // `plain` is constructed after the variables are set, so these checks show that a default
        // SessionOptions reads the same variables when it is built.
        EXPECT_EQ(plain.first_byte_timeout_ms, r.ttft);
        EXPECT_EQ(plain.idle_timeout_ms, r.idle);
    }
}

// ---------------------------------------------------------------------------
// No secret in the trace log or in any error text. Tracing is process-wide,
// so the scenario runs in a forked child with the log open; the parent greps
// what the child left.

const std::string kEnvSecret = "sk-env-PLANTED-7f3a9c";
// Each planted secret contains the word PLANTED, so the closing searches for that word alone also
// catch shortened or partial copies.
const std::string kPrimarySecret = "sk-primary-PLANTED-91c2e0";
const std::string kSecondarySecret = "sk-secondary-PLANTED-44d0b7";
// Over 2600 characters long. Per the expected error list, its put fails with "credential exceeds
// platform size limit", which exercises an error path that holds a large secret.
const std::string kLongSecret = "sk-long-PLANTED-" + std::string(2600, 'z');

// Runs inside the forked child. It returns 0 when the scenario completes, 3 if tracing is not on,
// 4 if an applied snapshot has no API key, and 5 if the shared vault still hands out a secret. The
// error texts are written to errors.txt for the parent.
int leak_scenario(const TempDir& dir) {
    namespace trace = vesko::trace;
    // Clears the trace filters so no area is left out. Otherwise the rejection records the parent
    // looks for might never be written.
    for (const char* name : {"VESKO_TRACE_OFF", "VESKO_TRACE_AREAS", "VESKO_TRACE_EXCLUDE_AREAS"}) {
        ::unsetenv(name);
    }
    ::setenv("VESKO_TRACE_LOG", (dir / "trace.log").c_str(), 1);
    ::setenv("VESKO_TRACE_LEVEL", "debug", 1);
    ::setenv("VESKO_HOME", (dir / "home").c_str(), 1);
    // init is called after the variables are set, so it can take the log path and level from them.
    trace::init(trace::Tracer::instance(), (dir / "fallback").string());
    // The distinct return code lets the parent tell "tracing never came on" apart from a leak or a
    // failure later in the scenario.
    if (!trace::enabled(3)) return 3;

    std::vector<std::string> errors;
    // Every call's error text is kept, including empty ones from successful calls. Empty lines in
    // errors.txt do not affect the searches.
    auto keep = [&](const std::string& e) { errors.push_back(e); };

    // Credential store, including failing puts that carry a secret.
    auto vault = cr::native_store();
    keep(vault->put("work/primary", kPrimarySecret).error);
    keep(vault->put("work/secondary", kSecondarySecret).error);
    keep(vault->put("work/long", kLongSecret).error);
    // An empty reference with a real secret; the expected text is "credential reference and secret
    // are required".
    keep(vault->put("", kPrimarySecret).error);

    // Environment path, succeeding and failing, with a key in the environment.
    auto env = lookup_of({{"ANTHROPIC_API_KEY", kEnvSecret}, {"OPENAI_API_KEY", kEnvSecret},
                          {"WORK_KEY", kEnvSecret}});
    // An empty store and no overrides send resolution down the environment path. The lookup serves
    // the planted key under three variable names.
    mp::Store empty;
    mp::ResolveOverrides o;
    mp::ResolvedProfile r = mp::resolve(empty, o, env, true);
    keep(r.error);
    keep(mr::build_snapshot(r, vault).error);
    // An unknown provider must give "unknown provider 'no-such-provider'" without echoing the key
    // found in the environment.
    o.provider = "no-such-provider";
    keep(mp::resolve(empty, o, env, true).error);
    o.provider = "openai";
    keep(mp::resolve(empty, o, env, true).error);

    // Profile path through the store file.
    const std::string store_path = mp::store_path();
    // Three profiles share one body: `work` uses vault references, `from-env` takes its primary
    // from WORK_KEY, and `missing-secret` names a reference the vault lacks. The last is what
    // yields "active profile credential is unavailable".
    mp::Profile work;
    work.id = "work";
    work.primary_model = "m";
    work.base_url = "https://api.test";
    work.primary_secret_ref = "work/primary";
    work.secondary_secret_ref = "work/secondary";
    work.failover.enabled = true;
    mp::Profile from_env = work;
    from_env.id = "from-env";
    from_env.primary_secret_ref = "env:WORK_KEY";
    mp::Profile missing_secret = work;
    missing_secret.id = "missing-secret";
    missing_secret.primary_secret_ref = "nobody/primary";
    // The upserts and the activation all run in one update. The first status that is not ok stops
    // the rest and becomes the update's result.
    keep(mp::update_store(store_path, [&](mp::Store& s) {
             mp::Status a = mp::upsert_profile(s, work);
             if (!a.ok) return a;
             a = mp::upsert_profile(s, from_env);
             if (!a.ok) return a;
             a = mp::upsert_profile(s, missing_secret);
             if (!a.ok) return a;
             return mp::activate_profile(s, "work");
         }).error);
    mp::Profile stale = work;
    // A revision that does not match the stored one; the expected text is "profile revision
    // conflict".
    stale.revision = 99;
    keep(mp::update_store(store_path, [&](mp::Store& s) { return mp::upsert_profile(s, stale); }).error);
    mp::Store store;
    keep(mp::load_store(store_path, store).error);
    // "absent" produces "selected model profile not found: absent". Every id is resolved, built
    // into a snapshot and, when one results, applied, so the secrets pass through every step.
    for (const char* id : {"work", "from-env", "missing-secret", "absent"}) {
        mp::ResolveOverrides pick;
        pick.profile_id = id;
        mp::ResolvedProfile res = mp::resolve(store, pick, env, true);
        keep(res.error);
        mr::SnapshotResult snap = mr::build_snapshot(res, vault);
        keep(snap.error);
        if (snap.snapshot) {
            vesko::query::SessionOptions options;
            mr::apply_snapshot(*snap.snapshot, options);
            // An applied snapshot without an API key means the secret never arrived, and the
            // scenario ends early with 4.
            if (options.api_key.empty()) return 4;
        }
    }
    // A profile whose id is a number gives "model profile JSON type error".
    vesko::testing::write_text(dir / "bad.json", R"({"profiles": [{"id": 1}]})");
    keep(mp::load_store((dir / "bad.json").string(), store).error);

    // A vault that became readable by others: refused, with a warn record.
    ::chmod(cr::vault_path().c_str(), 0644);
    // After the chmod to 0644, get must refuse. A secret read from a shared vault ends the
    // scenario with 5.
    if (vault->get("work/primary").has_value()) return 5;
    // The put and list against the shared vault are expected to give "vault file is not
    // owner-only", plus the shared_mode warn record the parent checks.
    keep(vault->put("work/other", kPrimarySecret).error);
    std::vector<std::string> names;
    keep(vault->list("", names).error);

    // The errors are written only after every call, in binary mode, so the parent reads the
    // complete texts byte for byte.
    std::ofstream out(dir / "errors.txt", std::ios::binary);
    for (const std::string& e : errors) out << e << "\n";
    out.close();
    // The child ends through _exit in start_child, which runs no destructors, so buffered trace
    // records must be flushed here or they are lost.
    trace::Tracer::instance().flush();
    return 0;
}

TEST(Secrets, NeverInTheTraceLogOrInErrorTexts) {
    TempDir dir;
    // run_in_child returns -1 for a crash or a child that runs over 60 seconds, and the scenario's
    // own nonzero codes point to the failed step. Either way the test stops here.
    ASSERT_EQ(vesko::testing::run_in_child([&] { return leak_scenario(dir); }), 0);
    const std::string log = read_text(dir / "trace.log");
    const std::string errors = read_text(dir / "errors.txt");
    // The log was on and caught the failures of the scenario.
    EXPECT_NE(log.find("[model.snapshot.rejected] reason=unresolved_profile"), std::string::npos) << log;
    EXPECT_NE(log.find("[model.snapshot.rejected] reason=credential_unavailable"), std::string::npos) << log;
    EXPECT_NE(log.find("[credentials.vault] refused vault that is not owner-only reason=shared_mode"),
              std::string::npos)
        << log;
    // And the failures produced error texts.
    for (const char* expected :
         {"credential exceeds platform size limit", "credential reference and secret are required",
          "unknown provider 'no-such-provider'", "profile revision conflict",
          "selected model profile not found: absent", "active profile credential is unavailable",
          "model profile JSON type error", "vault file is not owner-only"}) {
        EXPECT_NE(errors.find(expected), std::string::npos) << expected << "\n" << errors;
    }
    // Only the first 40 characters of the long secret are searched. That covers its marker and the
    // start of its run of 'z's, enough to spot any copy.
    const std::string secrets[] = {kEnvSecret, kPrimarySecret, kSecondarySecret, kLongSecret.substr(0, 40)};
    for (const std::string& secret : secrets) {
        SCOPED_TRACE(secret.substr(0, 24));
        EXPECT_EQ(log.find(secret), std::string::npos);
        EXPECT_EQ(errors.find(secret), std::string::npos);
        // A 16-character base64 prefix depends only on the secret's first 12 bytes. It therefore
        // also catches a secret written in encoded form, from its start onward.
        const std::string encoded = vesko::crypto::base64_encode(secret).substr(0, 16);
        EXPECT_EQ(log.find(encoded), std::string::npos);
        EXPECT_EQ(errors.find(encoded), std::string::npos);
    }
    // The bare marker catches fragments, such as a secret cut short inside a longer message.
    EXPECT_EQ(log.find("PLANTED"), std::string::npos);
    EXPECT_EQ(errors.find("PLANTED"), std::string::npos);
    // The profile store holds references only.
    const std::string store_text = read_text(dir / "home" / "model-profiles.json");
    EXPECT_NE(store_text.find("work/primary"), std::string::npos);
    EXPECT_EQ(store_text.find("PLANTED"), std::string::npos);
}

}  // namespace

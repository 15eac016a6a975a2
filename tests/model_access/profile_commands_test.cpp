// The model profile commands on a temporary home: every operation, the
// redacted export, secrets (restored when the store cannot be saved),
// checks and discovery against the scripted model server, concurrent runners,
// and the command-line and REPL mappings.
#include "model_access/profile_commands.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "as_nobody.hpp"
#include "diagnostics/trace.hpp"
#include "model_access/credentials.hpp"
#include "model_access/profile_command_line.hpp"
#include "model_access/profile_store.hpp"
#include "model_server.hpp"
#include "platform/thread_start.hpp"
#include "profiles_test_support.hpp"
#include "temp_dir.hpp"

namespace {

namespace mp = vesko::model_profiles;
namespace cr = vesko::credentials;
namespace fsys = std::filesystem;
using json = nlohmann::json;
using vesko::testing::read_text;
using vesko::testing::ScopedEnv;
using vesko::testing::ScriptedModelServer;
using vesko::testing::TempDir;
using vesko::testing::write_text;

constexpr const char* kPlanted = "sk-PLANTED-5e1d9a77c0";

// A runner on a fresh VESKO_HOME with the vault of that home.
class ProfileCommands : public ::testing::Test {
protected:
    TempDir dir;
    ScopedEnv home{"VESKO_HOME", (dir / "home").c_str()};
    std::string path = mp::store_path();
    std::shared_ptr<cr::Store> vault = cr::native_store();
    mp::CommandRunner runner{path, vault};

    mp::CommandResult run(std::string_view op, const json& input = json::object()) {
        return runner.run_command(op, input);
    }
    // Runs an operation that must succeed.
    mp::CommandResult ok(std::string_view op, const json& input = json::object()) {
        mp::CommandResult r = run(op, input);
        EXPECT_TRUE(r.ok) << op << " " << input.dump() << ": " << r.message;
        return r;
    }
    void add(const std::string& id, json extra = json::object()) {
        json input{{"id", id}, {"transport", "local-llm"}, {"model", "m-" + id}};
        input.update(extra);
        ok("add", input);
    }
    mp::Store store() {
        mp::Store s;
        EXPECT_TRUE(mp::load_store(path, s).ok);
        return s;
    }
    mp::Profile profile(const std::string& id) {
        mp::Store s = store();
        const mp::Profile* p = mp::find_profile(s, id);
        EXPECT_NE(p, nullptr) << id;
        return p != nullptr ? *p : mp::Profile{};
    }
    std::string file() { return read_text(path); }
    // Runs `op`, expects `error`, and checks the store file did not change.
    void expect_refused(std::string_view op, const json& input, const std::string& error) {
        SCOPED_TRACE(std::string(op) + " " + input.dump());
        const std::string before = file();
        mp::CommandResult r = run(op, input);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.message, error);
        EXPECT_TRUE(r.data.is_null()) << r.data.dump();
        EXPECT_EQ(file(), before);
    }
};

std::vector<std::string> ids_of(const json& list) {
    std::vector<std::string> ids;
    for (const json& p : list) ids.push_back(p.at("id").get<std::string>());
    return ids;
}

// ---------------------------------------------------------------------------

TEST_F(ProfileCommands, ListOrdersFavoritesThenSortOrderThenNewest) {
    mp::CommandResult empty = ok("list");
    EXPECT_EQ(empty.message, "0 profile(s)");
    EXPECT_EQ(empty.data, json::array());
    EXPECT_FALSE(fsys::exists(path)) << "listing must not create the store";

    mp::Store s;
    auto make = [](std::string id, bool favorite, int sort_order, std::int64_t updated) {
        mp::Profile p;
        p.id = id;
        p.transport = "local-llm";
        p.primary_model = "m";
        p.favorite = favorite;
        p.sort_order = sort_order;
        p.updated_ms = updated;
        return p;
    };
    s.profiles = {make("old", false, 0, 100), make("fav", true, 0, 50), make("new", false, 0, 300),
                  make("late", false, 5, 999), make("tie-a", false, 1, 7), make("tie-b", false, 1, 7)};
    ASSERT_TRUE(mp::save_store(path, s).ok);
    mp::CommandResult r = ok("list");
    EXPECT_EQ(r.message, "6 profile(s)");
    EXPECT_EQ(ids_of(r.data), (std::vector<std::string>{"fav", "new", "old", "tie-a", "tie-b", "late"}));
}

TEST_F(ProfileCommands, ShowNamesTheActiveProfileByDefault) {
    expect_refused("show", json::object(), "profile not found");  // nothing active, no store
    add("a");
    add("b");
    expect_refused("show", json::object(), "profile not found");  // still nothing active
    ok("activate", {{"id", "b"}});
    mp::CommandResult active = ok("show");
    EXPECT_EQ(active.message, "profile b");
    EXPECT_EQ(active.data.at("id"), "b");
    EXPECT_EQ(active.data.at("active"), true);
    mp::CommandResult other = ok("show", {{"id", "a"}});
    EXPECT_EQ(other.data.at("primary_model"), "m-a");
    EXPECT_EQ(other.data.at("active"), false);
    expect_refused("show", {{"id", "zz"}}, "profile not found");
}

TEST_F(ProfileCommands, AddAndEdit) {
    // A first add: defaults from the input table.
    mp::CommandResult r = ok("add", {{"id", "p"}, {"transport", "local-llm"}, {"model", "m"}});
    EXPECT_EQ(r.message, "profile saved");
    EXPECT_TRUE(r.data.is_null());
    mp::Profile p = profile("p");
    EXPECT_EQ(p.primary_model, "m");
    EXPECT_EQ(p.title, "p");
    EXPECT_EQ(p.revision, 1u);
    EXPECT_EQ(p.scope, "global");
    EXPECT_FALSE(p.active);

    struct Refusal {
        const char* name;
        json input;
        std::string error;
    };
    const std::vector<Refusal> refusals = {
        {"default transport needs a base URL", {{"id", "q"}, {"model", "m"}}, "base URL is required"},
        {"empty id", {{"transport", "local-llm"}, {"model", "m"}}, "profile id is required"},
        {"stale revision", {{"id", "p"}, {"transport", "local-llm"}, {"model", "m"}, {"revision", 7}},
         "profile revision conflict"},
        {"unknown transport", {{"id", "q"}, {"transport", "carrier-pigeon"}, {"model", "m"}},
         "unsupported transport: carrier-pigeon"},
        {"no model", {{"id", "q"}, {"transport", "local-llm"}}, "primary model is required"},
    };
    for (const Refusal& c : refusals) {
        SCOPED_TRACE(c.name);
        for (const char* op : {"add", "edit"}) expect_refused(op, c.input, c.error);
    }

    // Adding the same id again without a revision advances the stored one.
    ok("add", {{"id", "p"}, {"transport", "local-llm"}, {"model", "m2"}});
    EXPECT_EQ(profile("p").revision, 2u);
    EXPECT_EQ(profile("p").primary_model, "m2");
    ok("edit", {{"id", "p"}, {"transport", "local-llm"}, {"model", "m3"}, {"revision", 2}});
    EXPECT_EQ(profile("p").revision, 3u);

    // An edit that restates only the connection keeps everything else.
    ok("add", {{"id", "full"},
               {"title", "Full title"},
               {"transport", "anthropic"},
               {"base_url", "https://api.example.test/v1/messages"},
               {"model", "claude-x"},
               {"tags", {"work", "fast"}},
               {"favorite", true},
               {"sort_order", 4},
               {"primary_secret_ref", "env:WORK_KEY"},
               {"secondary_secret_ref", "full/secondary"},
               {"fast_model", "haiku"},
               {"custom_headers", {{"x-team", "core"}}},
               {"timeout_ms", 12345},
               {"failover", {{"enabled", true}, {"max_attempts", 3}}},
               {"active", true},
               {"last_used_ms", 99}});
    mp::Profile before = profile("full");
    EXPECT_EQ(before.base_url, "https://api.example.test");  // normalised
    EXPECT_FALSE(before.active) << "state is never read from input";
    EXPECT_EQ(before.last_used_ms, 0);
    ok("edit", {{"id", "full"},
                {"transport", "anthropic"},
                {"base_url", "https://api2.example.test"},
                {"primary_model", "claude-y"}});
    mp::Profile after = profile("full");
    EXPECT_EQ(after.title, "full");
    EXPECT_EQ(after.base_url, "https://api2.example.test");
    EXPECT_EQ(after.primary_model, "claude-y");
    EXPECT_EQ(after.tags, before.tags);
    EXPECT_TRUE(after.favorite);
    EXPECT_EQ(after.sort_order, 4);
    EXPECT_EQ(after.primary_secret_ref, "env:WORK_KEY");
    EXPECT_EQ(after.secondary_secret_ref, "full/secondary");
    EXPECT_EQ(after.fast_model, "haiku");
    EXPECT_EQ(after.custom_headers, before.custom_headers);
    EXPECT_EQ(after.timeout_ms, 12345);
    EXPECT_EQ(after.failover, before.failover);
    EXPECT_TRUE(after.failover.enabled);
    EXPECT_EQ(after.revision, before.revision + 1);
}

TEST_F(ProfileCommands, Clone) {
    add("src", {{"title", "Source"}, {"tags", {"t"}}, {"primary_secret_ref", "src/primary"},
                {"secondary_secret_ref", "env:K"}});
    add("taken");
    ok("activate", {{"id", "src"}});
    expect_refused("clone", {{"id", "nope"}, {"new_id", "x"}}, "profile not found");
    expect_refused("clone", {{"id", "src"}, {"new_id", "taken"}}, "new profile id is empty or already exists");
    expect_refused("clone", {{"id", "src"}}, "new profile id is empty or already exists");

    mp::CommandResult r = ok("clone", {{"id", "src"}, {"new_id", "copy"}});
    EXPECT_EQ(r.message, "profile cloned");
    EXPECT_EQ(r.data, (json{{"id", "copy"}, {"secrets", "must-be-set"}}));
    mp::Profile c = profile("copy");
    EXPECT_EQ(c.title, "Source copy");
    EXPECT_EQ(c.tags, std::vector<std::string>{"t"});
    EXPECT_EQ(c.revision, 1u);
    EXPECT_FALSE(c.active);
    mp::CommandResult shown = ok("show", {{"id", "copy"}});
    EXPECT_EQ(shown.data.at("primary_secret"), "unset");
    EXPECT_EQ(shown.data.at("secondary_secret"), "unset");
    EXPECT_EQ(store().active_id, "src");

    ok("clone", {{"id", "src"}, {"new_id", "named"}, {"title", "My name"}});
    EXPECT_EQ(profile("named").title, "My name");
}

TEST_F(ProfileCommands, ReorderAndRoles) {
    add("a");
    add("b");
    ok("activate", {{"id", "a"}});

    // reorder: sort order only.
    EXPECT_EQ(ok("reorder", {{"id", "b"}, {"sort_order", -3}}).message, "profile order updated");
    EXPECT_EQ(profile("b").sort_order, -3);
    EXPECT_EQ(profile("b").revision, 1u);
    ok("reorder", {{"id", "b"}});  // the current value by default
    EXPECT_EQ(profile("b").sort_order, -3);
    expect_refused("reorder", {{"id", "zz"}, {"sort_order", 1}}, "profile not found");

    // set-role: each role names its model field; the revision grows.
    struct RoleRow {
        const char* role;
        std::string mp::Profile::*field;
    };
    const RoleRow roles[] = {{"primary", &mp::Profile::primary_model}, {"fast", &mp::Profile::fast_model},
                             {"strong", &mp::Profile::strong_model},   {"fallback", &mp::Profile::fallback_model},
                             {"agent", &mp::Profile::agent_model},     {"judge", &mp::Profile::judge_model},
                             {"completion", &mp::Profile::completion_model}};
    std::uint64_t revision = profile("a").revision;
    for (const RoleRow& row : roles) {
        SCOPED_TRACE(row.role);
        const std::string model = std::string("model-for-") + row.role;
        EXPECT_EQ(ok("set-role", {{"role", row.role}, {"model", model}}).message, "model role updated");
        mp::Profile a = profile("a");
        EXPECT_EQ(a.*row.field, model);
        EXPECT_EQ(a.revision, ++revision);
    }
    ok("set-role", {{"id", "a"}, {"role", "fast"}});  // empty model clears the field
    EXPECT_EQ(profile("a").fast_model, "");
    expect_refused("set-role", {{"role", "chef"}, {"model", "m"}}, "unknown model role");
    expect_refused("set-role", {{"id", "zz"}, {"role", "fast"}, {"model", "m"}}, "profile not found");

    // set-role-profile: bindings to other profiles.
    expect_refused("set-role-profile", {{"role", "primary"}, {"profile_id", "b"}},
                   "unknown or non-bindable role: primary");
    expect_refused("set-role-profile", {{"id", "zz"}, {"role", "fast"}, {"profile_id", "b"}}, "profile not found");
    expect_refused("set-role-profile", {{"role", "fast"}, {"profile_id", "a"}}, "a role cannot bind to its own profile");
    expect_refused("set-role-profile", {{"role", "fast"}, {"profile_id", "ghost"}}, "bound profile not found: ghost");
    revision = profile("a").revision;
    EXPECT_EQ(ok("set-role-profile", {{"role", "judge"}, {"profile_id", "b"}}).message,
              "role connection binding updated");
    EXPECT_EQ(profile("a").role_profiles, (std::map<std::string, std::string>{{"judge", "b"}}));
    ok("set-role-profile", {{"role", "judge"}});
    EXPECT_TRUE(profile("a").role_profiles.empty());
    EXPECT_EQ(profile("a").revision, revision + 2);
}

TEST_F(ProfileCommands, ExportListAndShowAreRedacted) {
    ok("add", {{"id", "work"},
               {"transport", "anthropic"},
               {"base_url", "https://svc-user:PLANTED-url-pass@gateway.example.test"},
               {"model", "claude-x"},
               {"custom_headers", {{"Authorization", "Bearer PLANTED-header"},
                                   {"X-Api-Key", "PLANTED-key-header"},
                                   {"x-team", "core"}}}});
    add("envkey", {{"primary_secret_ref", "env:WORK_KEY"}});
    ok("set-secret", {{"id", "work"}, {"secret", kPlanted}});
    ok("set-secret", {{"id", "work"}, {"slot", "secondary"}, {"secret", std::string(kPlanted) + "-2"}});
    ok("activate", {{"id", "work"}});

    mp::CommandResult r = ok("export-redacted");
    EXPECT_EQ(r.message, "redacted profile export");
    EXPECT_EQ(r.data.at("schema"), "vesko.model-profiles.redacted");
    EXPECT_EQ(r.data.at("version"), 2);
    EXPECT_EQ(r.data.at("active_id"), "work");
    ASSERT_EQ(ids_of(r.data.at("profiles")), (std::vector<std::string>{"work", "envkey"}));  // store order
    const json& work = r.data["profiles"][0];
    EXPECT_EQ(work.at("primary_secret"), "stored");
    EXPECT_EQ(work.at("secondary_secret"), "stored");
    EXPECT_EQ(work.at("custom_headers"),
              (json{{"Authorization", "[redacted]"}, {"X-Api-Key", "[redacted]"}, {"x-team", "core"}}));
    EXPECT_EQ(work.at("base_url"), "https://[redacted]@gateway.example.test");
    const json& envkey = r.data["profiles"][1];
    EXPECT_EQ(envkey.at("primary_secret"), "environment");
    EXPECT_EQ(envkey.at("secondary_secret"), "unset");

    // Exactly the documented members: no reference, no usage or health field.
    std::vector<std::string> keys;
    for (auto it = work.begin(); it != work.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "active", "agent_model", "base_url", "completion_model", "custom_headers", "failover",
                        "fallback_model", "fast_model", "favorite", "id", "judge_model", "max_stream_retries",
                        "primary_model", "primary_secret", "project_id", "revision", "role_profiles",
                        "scope", "secondary_secret", "session_id", "sort_order", "strong_model", "tags",
                        "timeout_ms", "title", "transport"}));
    EXPECT_EQ(work.at("failover").size(), 6u);

    for (const char* op : {"export-redacted", "list", "show"}) {
        SCOPED_TRACE(op);
        const std::string text = run(op).data.dump();
        EXPECT_EQ(text.find("PLANTED"), std::string::npos) << text;
        EXPECT_EQ(text.find("_secret_ref"), std::string::npos) << text;
        EXPECT_EQ(text.find("work/primary"), std::string::npos) << text;
        EXPECT_EQ(text.find("WORK_KEY"), std::string::npos) << text;
    }
    // The secret lives in the vault only, never in the store file.
    EXPECT_EQ(file().find(kPlanted), std::string::npos);
    EXPECT_EQ(vault->get("work/primary"), std::optional<std::string>(kPlanted));
}

TEST_F(ProfileCommands, RemoveDeletesTheProfileAndItsOwnCredentials) {
    add("gone", {{"primary_secret_ref", "env:GONE_KEY"}});
    ok("set-secret", {{"id", "gone"}, {"slot", "secondary"}, {"secret", "s-gone"}});
    add("keeper");
    ok("set-secret", {{"id", "keeper"}, {"secret", "s-keeper"}});
    add("shared", {{"primary_secret_ref", "keeper/primary"}});
    ok("activate", {{"id", "gone"}});

    expect_refused("remove", {{"id", "zz"}}, "profile not found");
    expect_refused("remove", json::object(), "profile not found");  // no default id

    mp::CommandResult r = ok("remove", {{"id", "gone"}});
    EXPECT_EQ(r.message, "profile removed");
    EXPECT_EQ(vault->get("gone/secondary"), std::nullopt);
    mp::Store s = store();
    EXPECT_EQ(mp::find_profile(s, "gone"), nullptr);
    EXPECT_EQ(s.active_id, "");

    // A credential another profile still names stays in the vault.
    ok("remove", {{"id", "shared"}});
    EXPECT_EQ(vault->get("keeper/primary"), std::optional<std::string>("s-keeper"));
    ok("remove", {{"id", "keeper"}});
    EXPECT_EQ(vault->get("keeper/primary"), std::nullopt);
    EXPECT_EQ(ok("list").message, "0 profile(s)");
}

TEST_F(ProfileCommands, ActivateAndRollBack) {
    add("a");
    add("b");
    expect_refused("rollback", json::object(), "no previous active profile");
    expect_refused("activate", {{"id", "zz"}}, "profile not found");
    expect_refused("activate", json::object(), "profile not found");  // no default id

    mp::CommandResult r = ok("activate", {{"id", "a"}});
    EXPECT_EQ(r.message, "active profile: a");
    EXPECT_EQ(r.data, (json{{"active_id", "a"}, {"effective", "next-turn"}}));
    ok("activate", {{"id", "b"}});
    EXPECT_TRUE(profile("b").active);
    EXPECT_FALSE(profile("a").active);

    r = ok("rollback");
    EXPECT_EQ(r.message, "rolled back to profile: a");
    EXPECT_EQ(r.data, (json{{"active_id", "a"}, {"effective", "next-turn"}}));
    EXPECT_TRUE(profile("a").active);
    EXPECT_EQ(ok("rollback").message, "rolled back to profile: b");  // a second rollback swaps back

    ok("remove", {{"id", "a"}});  // a was the previous one
    expect_refused("rollback", json::object(), "no previous active profile");
}

TEST_F(ProfileCommands, SetSecret) {
    add("my profile");
    add("my-profile", {{"primary_secret_ref", "env:X"}});
    mp::CommandResult r = ok("set-secret", {{"id", "my profile"}, {"slot", "secondary"}, {"secret", kPlanted}});
    EXPECT_EQ(r.message, "secondary credential stored");
    EXPECT_EQ(r.data, (json{{"slot", "secondary"}, {"fingerprint", cr::secret_fingerprint(kPlanted)}}));
    EXPECT_EQ(profile("my profile").secondary_secret_ref, "my-profile/secondary");
    EXPECT_EQ(profile("my profile").revision, 1u);
    EXPECT_EQ(ok("show", {{"id", "my profile"}}).data.at("secondary_secret"), "stored");
    // The vault keeps it under the system's target name.
    const json vault_file = json::parse(read_text(cr::vault_path()));
    EXPECT_NE(vault_file.dump().find("Vesko/ModelProfile/my-profile/secondary"), std::string::npos)
        << vault_file.dump();
    EXPECT_EQ(vault->get("my-profile/secondary"), std::optional<std::string>(kPlanted));

    // Replacing a secret keeps the slot's reference.
    ok("set-secret", {{"id", "my profile"}, {"slot", "secondary"}, {"secret", "newer"}});
    EXPECT_EQ(vault->get("my-profile/secondary"), std::optional<std::string>("newer"));

    struct Refusal {
        const char* name;
        json input;
        std::string error;
    };
    const std::vector<Refusal> refusals = {
        {"unknown profile", {{"id", "zz"}, {"secret", "s"}}, "profile not found"},
        {"bad slot", {{"id", "my profile"}, {"slot", "tertiary"}, {"secret", "s"}},
         "slot must be primary or secondary"},
        {"empty secret", {{"id", "my profile"}}, "credential reference and secret are required"},
        {"too long", {{"id", "my profile"}, {"secret", std::string(3000, 'k')}},
         "credential exceeds platform size limit"},
        // "my-profile" maps onto the reference "my profile" already holds.
        {"shared reference", {{"id", "my-profile"}, {"slot", "secondary"}, {"secret", "s"}},
         "credential reference is used by another profile: my profile"},
    };
    for (const Refusal& c : refusals) {
        SCOPED_TRACE(c.name);
        expect_refused("set-secret", c.input, c.error);
    }
    EXPECT_EQ(profile("my profile").primary_secret_ref, "");
    EXPECT_EQ(vault->get("my-profile/primary"), std::nullopt);
    EXPECT_EQ(vault->get("my-profile/secondary"), std::optional<std::string>("newer"));

    // Without a credential store the operation is refused.
    mp::CommandRunner bare(path, nullptr);
    const std::string before = file();
    mp::CommandResult refused = bare.run_command("set-secret", {{"id", "my profile"}, {"secret", "s"}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.message, "credential store is unavailable");
    EXPECT_EQ(file(), before);
}

// A save that fails after the secret was written puts the slot back as it
// was: the earlier secret when there was one, nothing otherwise. The store
// directory belongs to root and the check runs as nobody, so the store can be
// read and locked but not replaced.
TEST_F(ProfileCommands, SetSecretIsUndoneWhenTheStoreCannotBeSaved) {
    add("work");
    add("fresh");
    const fsys::path vault_parent = dir / "nobody-vault";
    fsys::create_directories(vault_parent);
    ASSERT_EQ(::chown(vault_parent.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod((path + ".lock").c_str(), 0666), 0);
    // The store is written owner-only; opened to nobody for reading here.
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string before = file();

    const std::string report = vesko::testing::as_nobody([&]() -> std::string {
        auto child_vault = cr::vault_store_at((vault_parent / "credentials").string());
        if (!child_vault->put(cr::profile_secret_ref("work", "primary"), "old-secret").ok) return "seed failed";
        mp::CommandRunner child(path, child_vault);
        std::string problems;
        for (const char* id : {"work", "fresh"}) {
            mp::CommandResult r = child.run_command("set-secret", {{"id", id}, {"secret", "new-secret"}});
            if (r.ok) problems += std::string(id) + ": save unexpectedly succeeded; ";
            if (r.message != "cannot write model profile store") problems += id + (": " + r.message) + "; ";
            if (!r.data.is_null()) problems += std::string(id) + ": data on failure; ";
        }
        if (child_vault->get("work/primary") != std::optional<std::string>("old-secret")) {
            problems += "the earlier secret of work was not restored; ";
        }
        if (child_vault->get("fresh/primary").has_value()) problems += "fresh keeps a secret it never saved; ";
        return problems;
    });
    EXPECT_EQ(report, "");
    EXPECT_EQ(file(), before);
}

TEST_F(ProfileCommands, SetFailover) {
    add("p", {{"failover", {{"total_timeout_ms", 5000}, {"circuit_breaker_failures", 7},
                            {"use_secondary_secret", false}}}});
    ok("activate", {{"id", "p"}});
    EXPECT_EQ(ok("set-failover").message, "failover policy updated");
    mp::FailoverPolicy f = profile("p").failover;
    EXPECT_TRUE(f.enabled);
    EXPECT_TRUE(f.use_secondary_secret);
    EXPECT_TRUE(f.use_fallback_model);
    EXPECT_EQ(f.max_attempts, 2);
    EXPECT_EQ(f.total_timeout_ms, 5000);  // current values kept
    EXPECT_EQ(f.circuit_breaker_failures, 7);
    EXPECT_EQ(profile("p").revision, 1u);

    ok("set-failover", {{"id", "p"}, {"enabled", false}, {"max_attempts", 8}, {"total_timeout_ms", 100}});
    f = profile("p").failover;
    EXPECT_FALSE(f.enabled);
    EXPECT_EQ(f.max_attempts, 8);
    EXPECT_EQ(f.total_timeout_ms, 100);

    expect_refused("set-failover", {{"max_attempts", 9}}, "invalid failover policy");
    expect_refused("set-failover", {{"max_attempts", 5000000000LL}}, "invalid failover policy");
    expect_refused("set-failover", {{"total_timeout_ms", 0}}, "invalid failover policy");
    expect_refused("set-failover", {{"id", "zz"}}, "profile not found");
}

TEST_F(ProfileCommands, TestChecksConfigurationAndLive) {
    ScriptedModelServer server(json{{"models", {"model-a", "model-b"}}});
    server.start();
    add("srv", {{"transport", "openai-chat"}, {"base_url", server.base_url()}, {"model", "model-a"}});
    ok("set-secret", {{"id", "srv"}, {"secret", kPlanted}});
    ok("activate", {{"id", "srv"}});
    add("lost", {{"transport", "anthropic"}, {"base_url", server.base_url()}, {"primary_secret_ref", "lost/primary"}});
    add("nokey", {{"transport", "anthropic"}, {"base_url", server.base_url()}});

    const std::string before = file();
    mp::CommandResult r = ok("test");
    EXPECT_EQ(r.message, "configuration valid");
    EXPECT_EQ(r.data, (json{{"stage", "configuration"},
                            {"provider", "openai-chat"},
                            {"model", "model-a"},
                            {"latency_ms", 0},
                            {"live", false}}));
    EXPECT_EQ(server.request_count(), 0u);

    r = ok("test", {{"id", "srv"}, {"live", true}});
    EXPECT_EQ(r.data.at("stage"), "models");
    EXPECT_EQ(r.data.at("live"), true);
    ASSERT_EQ(server.request_count(), 1u);
    const auto request = server.requests()[0];
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.path, "/v1/models");
    EXPECT_EQ(request.header("authorization"), std::string("Bearer ") + kPlanted);

    // A failed report keeps its data; a missing stored credential is the
    // snapshot's failure, without data.
    struct Row {
        const char* name;
        json input;
        std::string message;
        json data;
    };
    const std::vector<Row> rows = {
        {"unknown profile", {{"id", "absent"}}, "selected model profile not found: absent",
         {{"stage", "configuration"}, {"provider", ""}, {"model", ""}, {"latency_ms", 0}, {"live", false}}},
        {"no credential reference", {{"id", "nokey"}}, "profile has no credential reference",
         {{"stage", "configuration"}, {"provider", "anthropic"}, {"model", "m-nokey"}, {"latency_ms", 0},
          {"live", false}}},
        {"stored credential missing", {{"id", "lost"}, {"live", true}}, "active profile credential is unavailable",
         nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        r = run("test", row.input);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.message, row.message);
        EXPECT_EQ(r.data, row.data);
    }

    // An endpoint that lists nothing still authenticated the key.
    server.set_script(json{{"models", json::array()}});
    r = ok("test", {{"live", true}});
    EXPECT_EQ(r.data.at("stage"), "authenticated");
    server.set_script(json{{"replies", {{{"path", "/v1/models"}, {"status", 401}}}}});
    r = run("test", {{"live", true}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, "model discovery HTTP 401");
    EXPECT_EQ(r.data.at("stage"), "models");
    EXPECT_EQ(server.request_count(), 3u);  // the credential-less profile sent nothing
    EXPECT_EQ(file(), before);

    // A profile whose key stays in the environment ("env:NAME"), which a run
    // resolves: the check reads that variable, and only that one, from the
    // environment the runner is given; without it the key is missing.
    server.set_script(json{{"models", {"model-e"}}});
    add("fromenv", {{"transport", "openai-chat"}, {"base_url", server.base_url()}, {"model", "model-e"},
                    {"primary_secret_ref", "env:VESKO_TEST_PROFILE_KEY"}});
    r = run("test", {{"id", "fromenv"}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, "active profile credential is unavailable");
    std::vector<std::string> asked;
    runner.set_secret_environment([&asked](std::string_view name) {
        asked.emplace_back(name);
        return name == "VESKO_TEST_PROFILE_KEY" ? std::string(kPlanted) : std::string("wrong");
    });
    r = ok("test", {{"id", "fromenv"}, {"live", true}});
    EXPECT_EQ(r.data.at("stage"), "models");
    EXPECT_EQ(server.requests().back().header("authorization"), std::string("Bearer ") + kPlanted);
    for (const std::string& name : asked) EXPECT_EQ(name, "VESKO_TEST_PROFILE_KEY");
}

TEST_F(ProfileCommands, DiscoverBuiltinAndLive) {
    struct Row {
        const char* provider;
        std::vector<std::string> ids;
    };
    const std::vector<Row> rows = {
        {"local-llm", {"local-model"}},
        {"openai-chat", {"gpt-4o", "deepseek-chat", "deepseek-reasoner"}},
        {"", {"claude-sonnet-4-6", "claude-opus-4-6", "gpt-4o", "deepseek-chat", "deepseek-reasoner", "local-model"}},
        {"bedrock", {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.provider);
        mp::CommandResult r = ok("discover", {{"provider", row.provider}});
        EXPECT_EQ(r.message, std::to_string(row.ids.size()) + " model(s)");
        EXPECT_EQ(ids_of(r.data), row.ids);
    }
    mp::CommandResult local = ok("discover", {{"provider", "local-llm"}});
    EXPECT_EQ(local.data[0], (json{{"id", "local-model"},
                                   {"provider", "local-llm"},
                                   {"source", "builtin"},
                                   {"supports_tools", true},
                                   {"context_tokens", 0}}));

    ScriptedModelServer server(json{{"models", {"served-1", "served-2"}}});
    server.start();
    add("srv", {{"transport", "anthropic"}, {"base_url", server.base_url()}});
    ok("set-secret", {{"id", "srv"}, {"secret", kPlanted}});
    ok("activate", {{"id", "srv"}});
    mp::CommandResult live = ok("discover", {{"live", true}, {"provider", "ignored"}});
    EXPECT_EQ(live.message, "2 model(s)");
    EXPECT_EQ(ids_of(live.data), (std::vector<std::string>{"served-1", "served-2"}));
    EXPECT_EQ(live.data[0].at("source"), "discovered");
    EXPECT_EQ(live.data[0].at("provider"), "anthropic");
    ASSERT_EQ(server.request_count(), 1u);
    EXPECT_EQ(server.requests()[0].header("x-api-key"), kPlanted);

    server.set_script(json{{"models", "not json at all"}});
    mp::CommandResult bad = run("discover", {{"live", true}});
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.message, "model discovery returned invalid JSON");
    mp::CommandResult missing = run("discover", {{"live", true}, {"id", "absent"}});
    EXPECT_EQ(missing.message, "selected model profile not found: absent");
}

TEST_F(ProfileCommands, UnknownOperationsBrokenStoresAndWrongTypes) {
    add("p");
    expect_refused("delete", {{"id", "p"}}, "unknown model operation: delete");
    expect_refused("List", json::object(), "unknown model operation: List");  // names are case-sensitive

    // Wrong-typed input is the JSON library's error; nothing is saved, and
    // the runner (its mutex released) keeps working.
    const std::string before = file();
    EXPECT_THROW(run("show", {{"id", 5}}), json::type_error);
    EXPECT_THROW(run("test", {{"live", "yes"}}), json::type_error);
    EXPECT_THROW(run("add", json::array()), json::type_error);
    EXPECT_THROW(run("set-secret", {{"id", "p"}, {"secret", 42}}), json::type_error);
    EXPECT_THROW(run("remove", nullptr), json::type_error);
    EXPECT_THROW(run("add", {{"id", "q"}, {"transport", "local-llm"}, {"model", "m"}, {"tags", {1}}}),
                 json::type_error);
    EXPECT_EQ(file(), before);
    EXPECT_EQ(vault->get("p/primary"), std::nullopt);
    EXPECT_TRUE(ok("list").ok);

    // A store that cannot be read fails every operation with the load error.
    struct Broken {
        const char* name;
        std::string content;
        std::string error;
    };
    const std::vector<Broken> broken = {
        {"not JSON", "{ nope", "model profile JSON parse error"},
        {"newer schema", R"({"version": 3, "profiles": []})", "model profile schema is newer than this build"},
    };
    for (const Broken& b : broken) {
        SCOPED_TRACE(b.name);
        write_text(path, b.content);
        for (const char* op : {"list", "add", "activate", "delete"}) {
            expect_refused(op, {{"id", "p"}, {"transport", "local-llm"}, {"model", "m"}}, b.error);
        }
    }
}

// Runners in several threads (as in several processes) each add their own
// profiles; every change survives.
TEST_F(ProfileCommands, ConcurrentRunnersKeepEveryChange) {
    constexpr int kWriters = 3;
    constexpr int kEach = 6;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        threads.push_back(vesko::spawn_worker_thread("profcmd.writer", [&, w] {
            mp::CommandRunner own(path, vault);
            for (int i = 0; i < kEach; ++i) {
                const std::string id = "w" + std::to_string(w) + "-" + std::to_string(i);
                json input{{"id", id}, {"transport", "local-llm"}, {"model", "m"}};
                if (!own.run_command("add", input).ok) ++failures;
                if (!own.run_command("set-role", {{"id", id}, {"role", "fast"}, {"model", "f"}}).ok) ++failures;
            }
        }));
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    mp::Store s = store();
    EXPECT_EQ(s.profiles.size(), std::size_t(kWriters * kEach));
    for (const mp::Profile& p : s.profiles) {
        EXPECT_EQ(p.fast_model, "f") << p.id;
        EXPECT_EQ(p.revision, 2u) << p.id;
    }
}

// Trace records of the runner, and no secret in the trace log. Tracing is
// process-wide, so the scenario runs in a forked child.
TEST_F(ProfileCommands, TraceRecordsCarryNoSecret) {
    const fsys::path log = dir / "trace.log";
    const int rc = vesko::testing::run_in_child([&] {
        ::unsetenv("VESKO_TRACE_OFF");
        ::unsetenv("VESKO_TRACE_AREAS");
        ::unsetenv("VESKO_TRACE_EXCLUDE_AREAS");
        ::setenv("VESKO_TRACE_LOG", log.c_str(), 1);
        ::setenv("VESKO_TRACE_LEVEL", "info", 1);
        vesko::trace::init(vesko::trace::Tracer::instance(), (dir / "fallback").string());
        if (!vesko::trace::enabled(2)) return 3;
        add("p");
        ok("set-secret", {{"id", "p"}, {"secret", kPlanted}});
        ok("test", {{"id", "p"}});
        (void)run("test", {{"id", "absent"}});
        (void)run("delete");
        (void)run("set-secret", {{"id", "p"}, {"secret", std::string(kPlanted) + std::string(3000, 'x')}});
        write_text(path, "{ broken");
        (void)run("list");
        vesko::trace::Tracer::instance().flush();
        return ::testing::Test::HasFailure() ? 4 : 0;
    });
    ASSERT_EQ(rc, 0);
    const std::string text = read_text(log);
    for (const char* line : {"[model.test.completed] live=false latency_ms=0",
                             "[model.test.failed] live=false latency_ms=0",
                             "[model.command.rejected] reason=unknown_operation",
                             "[model.command.load_failed] store=profiles"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    }
    EXPECT_EQ(text.find("PLANTED"), std::string::npos) << text;
}

// ---------------------------------------------------------------------------
// Command line and REPL.

class ProfileCommandLine : public ProfileCommands {
protected:
    int cli(const mp::ProfileCommandLine& c, std::string& out,
            std::map<std::string, std::string> env = {}) {
        std::ostringstream stream;
        const int code = mp::run_profile_command_line(runner, c, vesko::testing::lookup_of(std::move(env)), stream);
        out = stream.str();
        return code;
    }
};

TEST_F(ProfileCommandLine, SwitchesRunTheirOperations) {
    add("a");
    std::string out;
    mp::ProfileCommandLine list;
    list.list = true;
    list.json = true;
    EXPECT_EQ(cli(list, out), 0);
    const json object = json::parse(out);  // exactly one JSON object
    EXPECT_EQ(object.at("ok"), true);
    EXPECT_EQ(object.at("message"), "1 profile(s)");
    EXPECT_EQ(ids_of(object.at("data")), std::vector<std::string>{"a"});
    EXPECT_EQ(out.find("{\n  \"data\": ["), 0u) << out;

    mp::ProfileCommandLine show;
    show.show_id = "a";
    EXPECT_EQ(cli(show, out), 0);
    EXPECT_EQ(out.substr(0, out.find('\n')), "profile a");
    EXPECT_EQ(json::parse(out.substr(out.find('\n') + 1)).at("id"), "a");

    mp::ProfileCommandLine activate;
    activate.activate_id = "a";
    EXPECT_EQ(cli(activate, out), 0);
    EXPECT_EQ(out, "active profile: a\n{\n  \"active_id\": \"a\",\n  \"effective\": \"next-turn\"\n}\n");

    mp::ProfileCommandLine test;
    test.test_id = "a";
    EXPECT_EQ(cli(test, out), 0);
    EXPECT_EQ(out.substr(0, out.find('\n')), "configuration valid");

    mp::ProfileCommandLine missing;
    missing.show_id = "zz";
    EXPECT_EQ(cli(missing, out), 2);
    EXPECT_EQ(out, "profile not found\n");
    EXPECT_FALSE(mp::has_profile_command(mp::ProfileCommandLine{}));
    EXPECT_TRUE(mp::has_profile_command(missing));
}

TEST_F(ProfileCommandLine, ImportFromTheEnvironment) {
    const std::map<std::string, std::string> env = {{"ANTHROPIC_API_KEY", kPlanted},
                                                    {"ANTHROPIC_BASE_URL", "https://gateway.example.test"},
                                                    {"ANTHROPIC_MODEL", "claude-x"}};
    mp::ProfileCommandLine import;
    import.import_env = true;
    std::string out;

    // No key: the resolver's message, nothing written.
    import.json = true;
    EXPECT_EQ(cli(import, out, {{"ANTHROPIC_BASE_URL", "https://gateway.example.test"}}), 2);
    const json failed = json::parse(out);
    EXPECT_EQ(failed.at("ok"), false);
    EXPECT_EQ(failed.at("data"), json::object());
    EXPECT_EQ(failed.at("message").get<std::string>().rfind("no API key", 0), 0u) << out;
    EXPECT_FALSE(fsys::exists(path));

    import.json = false;
    EXPECT_EQ(cli(import, out, env), 0);
    EXPECT_EQ(out.substr(0, out.find('\n')), "active profile: imported-anthropic");
    EXPECT_EQ(out.find(kPlanted), std::string::npos);
    mp::Profile p = profile("imported-anthropic");
    EXPECT_EQ(p.title, "Imported anthropic");
    EXPECT_EQ(p.transport, "anthropic");
    EXPECT_EQ(p.base_url, "https://gateway.example.test");
    EXPECT_EQ(p.primary_model, "claude-x");
    EXPECT_EQ(p.primary_secret_ref, "imported-anthropic/primary");
    EXPECT_TRUE(p.active);
    EXPECT_EQ(vault->get("imported-anthropic/primary"), std::optional<std::string>(kPlanted));

    // A second import updates the same profile; a profile with the same
    // transport and model under another name is reused.
    EXPECT_EQ(cli(import, out, env), 0);
    EXPECT_EQ(profile("imported-anthropic").revision, 2u);
    ok("clone", {{"id", "imported-anthropic"}, {"new_id", "aaa-mine"}});
    ok("remove", {{"id", "imported-anthropic"}});
    EXPECT_EQ(cli(import, out, env), 0);
    EXPECT_EQ(out.substr(0, out.find('\n')), "active profile: aaa-mine");
    EXPECT_EQ(store().profiles.size(), 1u);

    // A named local provider needs no key and gets no placeholder secret.
    import.provider = "local-llm";
    EXPECT_EQ(cli(import, out), 0);
    p = profile("imported-local-llm");
    EXPECT_EQ(p.transport, "local-llm");
    EXPECT_EQ(p.primary_model, "local-model");
    EXPECT_EQ(p.primary_secret_ref, "");
}

TEST_F(ProfileCommandLine, ReplModelsAndProfile) {
    std::ostringstream out;
    mp::run_repl_models(runner, out);
    EXPECT_EQ(out.str(), "");
    add("a");
    add("b", {{"favorite", true}});
    ok("activate", {{"id", "a"}});
    mp::run_repl_models(runner, out);
    EXPECT_EQ(out.str(), "    b  m-b  local-llm\n  * a  m-a  local-llm\n");

    struct Row {
        const char* argument;
        bool ok;
        bool reconnect;
        std::string first_line;
        std::string active_after;
    };
    const std::vector<Row> rows = {
        {"", true, false, "  profile a", "a"},
        {"  b ", true, true, "  active profile: b", "b"},
        {"rollback", true, true, "  rolled back to profile: a", "a"},
        {"test b", true, false, "  configuration valid", "a"},
        {"test", true, false, "  configuration valid", "a"},
        {"zz", false, false, "  error: profile not found", "a"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.argument);
        std::ostringstream text;
        mp::ReplProfileOutcome outcome = mp::run_repl_profile(runner, row.argument, text);
        EXPECT_EQ(outcome.result.ok, row.ok);
        EXPECT_EQ(outcome.reconnect, row.reconnect);
        EXPECT_EQ(text.str().substr(0, text.str().find('\n')), row.first_line) << text.str();
        EXPECT_EQ(store().active_id, row.active_after);
    }

    write_text(path, "{ broken");
    std::ostringstream broken;
    EXPECT_FALSE(mp::run_repl_models(runner, broken).ok);
    EXPECT_EQ(broken.str(), "  error: model profile JSON parse error\n");
}

}  // namespace

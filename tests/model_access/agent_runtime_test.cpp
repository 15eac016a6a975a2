// A sub-agent's model runtime resolved from its definition's model fields and
// the parent run's snapshot: model roles, profiles named by the definition
// or bound to a role by the parent's profile, limits and failover.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>

#include "model_access/agent_runtime.hpp"
#include "model_access/profile_store.hpp"
#include "memory_store.hpp"

namespace mp = vesko::model_profiles;
namespace mr = vesko::model_runtime;
namespace cr = vesko::credentials;

namespace {

using vesko::testing::MemoryStore;

// Builds a store profile whose base URL is made from its id, so every profile differs; the
// secret_ref is the key looked up in the credential store, and SetUp gives a secret only to
// ref-main and ref-other.
mp::Profile profile(const std::string& id, const std::string& model, const std::string& secret_ref) {
    mp::Profile p;
    p.id = id;
    p.transport = "anthropic";
    p.base_url = "https://" + id + ".test";
    p.primary_model = model;
    p.primary_secret_ref = secret_ref;
    return p;
}

// Each test starts from a parent run on profile "main" that holds two secrets with failover on,
// and a store of three profiles; tests may change `store` before resolving.
class AgentRuntime : public ::testing::Test {
protected:
    void SetUp() override {
        parent.profile_id = "main";
        parent.transport = "anthropic";
        parent.model = "parent-model";
        parent.agent_model = "parent-agent";
        parent.primary_secret = "k1";
        parent.secondary_secret = "k2";
        parent.failover.enabled = true;
        mp::Profile main = profile("main", "parent-model", "ref-main");
        store.profiles.push_back(main);
        store.profiles.push_back(profile("other", "other-model", "ref-other"));
        store.profiles.push_back(profile("nokey", "nokey-model", "ref-missing"));
        // No secret is stored under "ref-missing", so resolving the "nokey" profile must fail.
        credentials->secrets = {{"ref-main", "k1"}, {"ref-other", "k3"}};
    }
    mr::AgentRuntime resolve(const mr::AgentRuntimeRequest& d) {
        // The 12 is the parent's turn limit; a request without maxTurns gets exactly this value
        // back.
        return mr::resolve_agent_runtime(d, parent, 12, store, credentials, {});
    }
    mr::Snapshot parent;
    mp::Store store;
    std::shared_ptr<MemoryStore> credentials = std::make_shared<MemoryStore>();
};

}  // namespace

// An empty request keeps the parent's profile and takes the model from the parent's agent_model,
// with 60000 ms timeout, concurrency 1 and permission "inherit" as defaults.
TEST_F(AgentRuntime, ModelRolesAndDefaults) {
    mr::AgentRuntimeRequest d;
    d.name = "a";
    auto rt = resolve(d);
    ASSERT_TRUE(rt.ok);
    EXPECT_EQ(rt.snapshot.model, "parent-agent");
    EXPECT_EQ(rt.sources, (std::map<std::string, std::string>{{"model", "agent-default"}, {"profile", "parent"}}));
    EXPECT_EQ(rt.max_turns, 12);
    EXPECT_EQ(rt.timeout_ms, 60000);
    EXPECT_EQ(rt.concurrency, 1);
    EXPECT_EQ(rt.permission_mode, "inherit");
    EXPECT_EQ(rt.snapshot.secondary_secret, "k2");

    d.modelRole = "fast";  // empty fast model: the parent's main model
    // A negative concurrency is not kept: it comes back as 1.
    d.concurrency = -3;
    // Turning credential failover off removes the secondary secret from the snapshot and disables
    // failover.
    d.allowCredentialFailover = false;
    // The fallback model comes from the named role, here the parent's agent model.
    d.fallbackRole = "agent";
    d.maxTurns = 3;
    rt = resolve(d);
    EXPECT_EQ(rt.snapshot.model, "parent-model");
    EXPECT_EQ(rt.sources["model"], "agent-role");
    EXPECT_EQ(rt.snapshot.fallback_model, "parent-agent");
    EXPECT_EQ(rt.concurrency, 1);
    EXPECT_EQ(rt.max_turns, 3);
    EXPECT_TRUE(rt.snapshot.secondary_secret.empty());
    EXPECT_FALSE(rt.snapshot.failover.enabled);

    // "inherit" for model and profile acts like leaving them unset; any other model string is
    // pinned and reported as coming from the definition.
    mr::AgentRuntimeRequest inherit;
    inherit.model = "inherit";
    inherit.profile = "inherit";
    EXPECT_EQ(resolve(inherit).snapshot.model, "parent-agent");
    inherit.model = "pinned";
    EXPECT_EQ(resolve(inherit).sources["model"], "agent-definition");
    EXPECT_EQ(resolve(inherit).snapshot.model, "pinned");
}

TEST_F(AgentRuntime, ProfilesByDefinitionAndRoleBinding) {
    mr::AgentRuntimeRequest d;
    // Naming a profile switches the profile id, the model and the primary secret, which is looked
    // up through that profile's secret ref ("ref-other" gives "k3").
    d.profile = "other";
    auto rt = resolve(d);
    ASSERT_TRUE(rt.ok) << rt.error;
    EXPECT_EQ(rt.snapshot.profile_id, "other");
    EXPECT_EQ(rt.snapshot.primary_secret, "k3");
    EXPECT_EQ(rt.snapshot.model, "other-model");
    EXPECT_EQ(rt.sources["profile"], "agent-definition");

    // With the parent's profile binding role "agent" to "other", an empty request moves to "other"
    // without naming it, and both sources report the binding.
    store.profiles[0].role_profiles["agent"] = "other";
    rt = resolve(mr::AgentRuntimeRequest{});
    ASSERT_TRUE(rt.ok) << rt.error;
    EXPECT_EQ(rt.snapshot.model, "other-model");
    EXPECT_EQ(rt.sources, (std::map<std::string, std::string>{{"model", "role-binding"}, {"profile", "role-binding"}}));

    // A profile whose secret ref has no stored secret is refused with a non-empty error.
    d.profile = "nokey";
    rt = resolve(d);
    EXPECT_FALSE(rt.ok);
    EXPECT_FALSE(rt.error.empty());
    // An unknown profile is refused, and the error names it.
    d.profile = "ghost";
    rt = resolve(d);
    EXPECT_FALSE(rt.ok);
    EXPECT_NE(rt.error.find("ghost"), std::string::npos) << rt.error;
}

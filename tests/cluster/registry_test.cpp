/*
 * Checks host probing and the node registry: parse_probe_output turns key=value probe text into a
 * HostProfile, caps_from_profile and recommend_spec derive node settings from it, and NodeRegistry
 * tracks each managed node's lifecycle. The registry test drives one registry through probes,
 * transitions, cordon, failures and the history cap in sequence. Each expectation therefore
 * depends on the state the earlier calls left. Its injected clock hands out increasing timestamps
 * starting at 100.
 */
#include "cluster/registry.hpp"

#include <gtest/gtest.h>

#include "run_command.hpp"

namespace vesko::cluster {
namespace {

// Every node carries a secret env value so the JSON dump check at the end can prove the secret is
// never written out.
NodeSpec ssh_node(std::string id) {
    NodeSpec n;
    n.id = std::move(id);
    n.transport = TransportKind::ssh;
    n.address = "u@h";
    n.env["API_KEY"] = "sk-secret";
    return n;
}

TEST(HostProbe, ParseTable) {
    // CRLF line endings are accepted; 8 cpus and 65536 MB give 7 parallel slots, weight 2, and the
    // labels linux, highmem, docker in that order.
    HostProfile p = parse_probe_output("os=Linux\r\ncpus=8\r\nmem_mb=65536\r\ndocker=1\r\n");
    EXPECT_EQ(p.os, OsKind::linux_os);
    EXPECT_EQ(p.cpus, 8);
    EXPECT_EQ(p.mem_mb, 65536);
    EXPECT_TRUE(p.docker);
    RecommendedSpec r = recommend_spec(caps_from_profile(p));
    EXPECT_EQ(r.max_parallel, 7);
    EXPECT_EQ(r.weight, 2);
    EXPECT_EQ(r.labels, (std::vector<std::string>{"linux", "highmem", "docker"}));

    // Each line tests one parsing rule. Matching of the os value is case-sensitive. yes and 11 are
    // not read as true, while True is. Padding around a whole line is trimmed, but a space before
    // the = leaves the key unmatched. A number with trailing junk leaves uid at its default of -1.
    // A final line with no newline must not break the parse.
    p = parse_probe_output("os=linux\nsystemd=yes\nsudo=11\nadmin=True\n  cpus=4  \ngpus =3\nuid=-1x\nlast=no newline");
    EXPECT_EQ(p.os, OsKind::unknown);
    EXPECT_FALSE(p.systemd);
    EXPECT_FALSE(p.sudo);
    EXPECT_TRUE(p.admin);
    EXPECT_EQ(p.cpus, 4);
    EXPECT_EQ(p.gpus, 0);
    EXPECT_EQ(p.uid, -1);
    // With no input at all, uid stays -1 and the derived caps carry an empty os.
    EXPECT_EQ(parse_probe_output("").uid, -1);
    EXPECT_EQ(caps_from_profile(parse_probe_output("")).os, "");

    struct Case { int cpus; std::int64_t mem; int parallel, weight; bool highmem; };
    // Boundaries of recommend_spec: 0 cpus falls back to 3 parallel, 1 and 2 cpus both give 1, 5
    // cpus give 4 parallel and weight 2, and 200 cpus are capped at 32 parallel with weight 50.
    // highmem starts exactly at 32768 MB.
    for (const Case& c : {Case{0, 0, 3, 1, false}, Case{1, 0, 1, 1, false}, Case{2, 0, 1, 1, false},
                          Case{5, 32767, 4, 2, false}, Case{200, 32768, 32, 50, true}}) {
        NodeCaps caps;
        caps.cpus = c.cpus;
        caps.mem_mb = c.mem;
        RecommendedSpec s = recommend_spec(caps);
        EXPECT_EQ(s.max_parallel, c.parallel) << c.cpus;
        EXPECT_EQ(s.weight, c.weight) << c.cpus;
        EXPECT_EQ(std::find(s.labels.begin(), s.labels.end(), "highmem") != s.labels.end(), c.highmem) << c.mem;
    }
}

// The probe is run for real under dash and bash; its output parses back.
TEST(HostProbe, PosixProbeRunsUnderRealShells) {
    EXPECT_EQ(posix_probe_script().size(), 865u);
    EXPECT_EQ(windows_probe_script().size(), 691u);
    for (const char* shell : {"/bin/dash", "/bin/bash"}) {
        ASSERT_TRUE(std::filesystem::exists(shell)) << shell;
        auto r = testing::run_command(std::string(shell) + " -c " + testing::sh_quote(posix_probe_script()));
        ASSERT_EQ(r.status, 0) << shell;
        HostProfile p = parse_probe_output(r.out);
        EXPECT_EQ(p.os, OsKind::linux_os) << r.out;
        EXPECT_GT(p.cpus, 0) << r.out;
        EXPECT_GT(p.mem_mb, 0) << r.out;
        EXPECT_GE(p.uid, 0) << r.out;
        EXPECT_FALSE(p.arch.empty()) << r.out;
    }
}

TEST(NodeRegistry, LifecycleTransitionsAndDocument) {
    NodeRegistry registry;
    std::int64_t now = 100;
    // Each call returns the current value and then advances it, so every timestamp is distinct.
    registry.clock = [&] { return now++; };
    FleetSpec fleet;
    fleet.nodes = {ssh_node("a"), ssh_node("b"), ssh_node("c")};
    registry.reset(fleet);
    // Locking labels and weight on b means later probes must keep b's own labels and its default
    // weight of 1, while max_parallel is still updated.
    registry.find("b")->locked_fields = {"labels", "weight"};
    registry.find("b")->spec.labels = {"mine"};

    NodeCaps caps;
    caps.os = "linux";
    caps.cpus = 16;
    caps.arch = "x86_64";
    caps.mem_mb = 65536;
    // The third argument tells whether the worker is already present: a without it moves to
    // deploying, b with it moves to ready, and an unknown id returns false.
    ASSERT_TRUE(registry.probe_managed_node("a", caps, false));
    ASSERT_TRUE(registry.probe_managed_node("b", caps, true));
    EXPECT_FALSE(registry.probe_managed_node("zz", caps, true));
    const ManagedNode& a = *registry.find("a");
    EXPECT_EQ(a.state, NodeLifecycle::deploying);
    ASSERT_EQ(a.history.size(), 2u);
    EXPECT_EQ(a.history[1].reason, "worker absent \xe2\x80\x94 needs deploy");
    // 16 cpus and 65536 MB give 15 parallel slots and weight 4; the arch becomes an arch: label.
    EXPECT_EQ(a.spec.max_parallel, 15);
    EXPECT_EQ(a.spec.weight, 4);
    EXPECT_EQ(a.spec.labels, (std::vector<std::string>{"linux", "arch:x86_64", "highmem"}));
    const ManagedNode& b = *registry.find("b");
    EXPECT_EQ(b.state, NodeLifecycle::ready);
    EXPECT_EQ(b.spec.labels, std::vector<std::string>{"mine"});
    EXPECT_EQ(b.spec.weight, 1);
    EXPECT_EQ(b.spec.max_parallel, 15);

    // A probe of a node already past probing changes settings, not state.
    EXPECT_TRUE(registry.probe_managed_node("a", caps, true));
    EXPECT_EQ(registry.find("a")->history.size(), 2u);

    struct Step { const char* id; NodeLifecycle to; bool ok; std::size_t history; };
    // Rows run in order against the live registry. Moving b from ready to deploying is refused,
    // while offline is accepted. Repeating the same state returns true without a new history
    // entry. a cannot go from deploying straight to ready, but can through registering.
    const Step steps[] = {
        {"b", NodeLifecycle::deploying, false, 2}, {"b", NodeLifecycle::offline, true, 3},
        {"b", NodeLifecycle::offline, true, 3},    {"a", NodeLifecycle::ready, false, 2},
        {"a", NodeLifecycle::registering, true, 3}, {"a", NodeLifecycle::ready, true, 4},
    };
    for (const Step& s : steps) {
        EXPECT_EQ(registry.transition(s.id, s.to, "t"), s.ok) << s.id << lifecycle_name(s.to);
        EXPECT_EQ(registry.find(s.id)->history.size(), s.history) << s.id << lifecycle_name(s.to);
    }
    // Cordoning twice adds no history; a failure on a cordoned node counts a retry but leaves the
    // node cordoned.
    registry.cordon("c", true);
    registry.cordon("c", true);
    EXPECT_EQ(registry.find("c")->history.size(), 1u);
    EXPECT_TRUE(registry.record_failure("c", "boom"));
    EXPECT_EQ(registry.find("c")->state, NodeLifecycle::cordoned);
    EXPECT_EQ(registry.find("c")->retries, 1);
    EXPECT_EQ(registry.find("c")->history.size(), 1u);
    // A probe lifts the cordon.
    registry.probe_managed_node("c", caps, true);
    EXPECT_EQ(registry.find("c")->history[1].reason, "re-probe after offline/cordon");
    EXPECT_EQ(registry.find("c")->state, NodeLifecycle::ready);
    EXPECT_EQ(registry.find("c")->retries, 0);
    // a and c are ready now while b stays offline, giving 2.
    EXPECT_EQ(registry.ready_count(), 2);

    // apply_transition appends even for a same-state move. a held 4 entries, so 74 exceed the cap
    // of 64 by 10, which drops the four older entries and reasons 0 to 5.
    for (int i = 0; i < 70; ++i) registry.apply_transition(*registry.find("a"), NodeLifecycle::ready, std::to_string(i));
    ASSERT_EQ(registry.find("a")->history.size(), 64u);
    EXPECT_EQ(registry.find("a")->history.front().reason, "6");
    EXPECT_EQ(registry.find("a")->history.back().reason, "69");

    // The dump must leave out node env entirely, both the key and the secret value.
    const std::string text = registry.to_json().dump();
    EXPECT_EQ(text.find("sk-secret"), std::string::npos);
    EXPECT_EQ(text.find("\"env\""), std::string::npos);
    Json doc = registry.to_json();
    EXPECT_EQ(doc["managed_nodes"].size(), 3u);
    // Field counts pin the document shape: 7 fields per managed node and 11 in its caps, so adding
    // or removing one fails here.
    EXPECT_EQ(doc["managed_nodes"][0].size(), 7u);
    EXPECT_EQ(doc["managed_nodes"][0]["caps"].size(), 11u);
}

}  // namespace
}  // namespace vesko::cluster

// The key-value store behind the one-shot run's switches, on the real vesko
// binary against the scripted model server, read back with RocksDB's ldb:
// --trajectory-db keeps the run's trajectory (secrets scrubbed), and --memory
// recalls what an earlier run captured into the next run's request while the
// secrets of that earlier turn never reach the store; a run that started
// while another vesko held the store keeps what it captures once that one
// has ended, and one that ends first says that its capture was not stored.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "model_server.hpp"
#include "run_command.hpp"
#include "run_vesko.hpp"
#include "temp_dir.hpp"

namespace fs = std::filesystem;
namespace vt = vesko::testing;

namespace {

class KvSwitches : public ::testing::Test {
protected:
    vt::TempDir home;
    vt::TempDir project;
    std::string store_dir() const { return (home.path() / "vesko-home" / "store.rocksdb").string(); }

    vt::VeskoRun run(std::vector<std::string> args, const vt::ScriptedModelServer& server) const {
        vt::VeskoCall call;
        call.args = std::move(args);
        call.env = {{"HOME", home.str()},
                    {"VESKO_HOME", (home.path() / "vesko-home").string()},
                    {"VESKO_TRACE_OFF", "1"},
                    {"VESKO_DUMP_OFF", "1"},
                    {"ANTHROPIC_API_KEY", "sk-test"},
                    {"ANTHROPIC_BASE_URL", server.base_url()},
                    {"ANTHROPIC_MODEL", "scripted-model"}};
        call.cwd = project.str();
        call.timeout_ms = 120000;
        return vt::run_vesko(call);
    }
    std::string ldb_scan() const {
        EXPECT_TRUE(vt::have_program("ldb")) << "RocksDB's ldb tool is missing: run scripts/setup.sh (rocksdb-tools)";
        const auto r = vt::run_command("ldb --db=" + vt::sh_quote(store_dir()) + " scan 2>&1");
        EXPECT_EQ(r.status, 0) << r.out;
        return r.out;
    }
};

TEST_F(KvSwitches, TrajectoryDbKeepsTheRunScrubbed) {
    const std::string bearer = "Bearer PLANTEDbearerToken0123456789";
    vt::ScriptedModelServer server(nlohmann::json{{"replies", {{{"text", "done with " + bearer}}}}});
    server.start();
    const auto r = run({"--trajectory-db", "call the API with Authorization: " + bearer}, server);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string scan = ldb_scan();
    EXPECT_NE(scan.find("trajectory\x1f"), std::string::npos) << scan;
    EXPECT_NE(scan.find("trajectory_time\x1f"), std::string::npos) << scan;
    EXPECT_NE(scan.find("\"schema_version\":\"2.0\""), std::string::npos) << scan;
    EXPECT_EQ(scan.find("PLANTED"), std::string::npos) << scan;
}

TEST_F(KvSwitches, MemoryCapturedInOneRunIsRecalledIntoTheNext) {
    const std::string pem = "-----BEGIN PRIVATE KEY-----\nPLANTEDpemLine0123456789\nPLANTEDpemTail.abc\n-----END PRIVATE KEY-----";
    vt::ScriptedModelServer server(nlohmann::json{{"replies",
        {{{"text", "We decided to use PostgreSQL 16 for the staging database. Use Authorization: Bearer "
                   "PLANTEDjwt0123.PLANTEDjwtBody.sig for the API; the CI has token=PLANTEDabc.PLANTEDdef set."}},
         {{"text", "Staging runs PostgreSQL 16."}}}}});
    server.start();
    auto first = run({"--memory", "proj", "Pick a database for staging. My key is " + pem}, server);
    ASSERT_EQ(first.exit_code, 0) << first.err;
    auto second = run({"--memory", "proj", "Which database does staging use?"}, server);
    ASSERT_EQ(second.exit_code, 0) << second.err;

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    const std::string sent = requests[1].json()["messages"].dump();
    EXPECT_NE(sent.find("## Relevant memory"), std::string::npos) << sent;
    EXPECT_NE(sent.find("PostgreSQL 16"), std::string::npos) << sent;
    EXPECT_NE(sent.find("Which database does staging use?"), std::string::npos);
    EXPECT_EQ(requests[0].json()["messages"].dump().find("## Relevant memory"), std::string::npos);

    const std::string scan = ldb_scan();
    EXPECT_NE(scan.find("mem:proj\x1f"), std::string::npos) << scan;
    EXPECT_EQ(scan.find("PLANTED"), std::string::npos) << scan;
    EXPECT_EQ(sent.find("PLANTED"), std::string::npos) << sent;
}

// A model turn that runs a shell command waiting (at most two minutes) for
// `flag` to appear, so the test decides when the run may end.
nlohmann::json wait_for(const std::string& conversation, const std::filesystem::path& flag) {
    const std::string command = "for i in $(seq 1200); do [ -e " + vt::sh_quote(flag.string()) +
                                " ] && exit 0; sleep 0.1; done; exit 1";
    return {{"conversation", conversation},
            {"content", {{{"type", "tool_use"}, {"name", "bash"}, {"input", {{"command", command}}}}}}};
}

// Run A holds the store; run "held" starts and ends inside A's hold (its
// capture cannot be stored, and it says so once); run "late" starts inside
// A's hold too but captures after A has ended, and that capture and its
// trajectory (the only one: --trajectory-db is its alone) are stored.
TEST_F(KvSwitches, ARunStartedWhileAnotherHeldTheStoreWritesOnceThatOneHasEnded) {
    const auto a_go = project.path() / "a-go", late_go = project.path() / "late-go";
    vt::ScriptedModelServer server(nlohmann::json{{"replies",
        {wait_for("alpha-run", a_go),
         {{"conversation", "alpha-run"}, {"text", "Done."}},
         {{"conversation", "held-run"}, {"text", "We decided to use PostgreSQL 16 for the staging database."}},
         wait_for("late-run", late_go),
         {{"conversation", "late-run"}, {"text", "We decided to deploy staging with Kubernetes 1.29 from now on."}}}}});
    server.start();
    const std::vector<std::string> common = {"--run-mode", "everything", "--memory", "proj"};
    auto args = [&](const char* prompt) {
        std::vector<std::string> a = common;
        a.emplace_back(prompt);
        return a;
    };
    const std::string note = "[vesko] kv: the store " + std::filesystem::weakly_canonical(store_dir()).string() +
                             " is held by another process; what is written to it is not stored until that one "
                             "lets go\n";
    auto count = [](const std::string& text, const std::string& part) {
        std::size_t n = 0;
        for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
        return n;
    };

    vt::VeskoRun alpha, late;
    std::thread alpha_thread([&] { alpha = run(args("alpha-run: wait for the go"), server); });
    // A's first request comes after it opened the store.
    const bool alpha_asked = server.wait_for_requests(1, std::chrono::seconds(60));
    vt::VeskoRun held;
    std::thread late_thread;
    if (alpha_asked) {
        held = run(args("held-run: pick a database for staging"), server);
        auto late_args = args("late-run: how do we deploy staging?");
        late_args.insert(late_args.begin(), "--trajectory-db");
        late_thread = std::thread([&, late_args] { late = run(late_args, server); });
        server.wait_for_requests(3, std::chrono::seconds(60));
    }
    vt::write_text(a_go, "");
    alpha_thread.join();
    vt::write_text(late_go, "");
    if (late_thread.joinable()) late_thread.join();
    ASSERT_TRUE(alpha_asked) << alpha.err;

    EXPECT_EQ(alpha.exit_code, 0) << alpha.err;
    EXPECT_EQ(held.exit_code, 0) << held.err;
    EXPECT_EQ(late.exit_code, 0) << late.err;
    EXPECT_EQ(count(alpha.err, "[vesko] kv:"), 0u) << alpha.err;
    EXPECT_EQ(count(held.err, note), 1u) << held.err;
    EXPECT_EQ(count(late.err, "[vesko] kv:"), 0u) << late.err;
    EXPECT_EQ(server.request_count(), 5u);

    const std::string scan = ldb_scan();
    EXPECT_NE(scan.find("deploy staging with Kubernetes"), std::string::npos) << scan;
    EXPECT_EQ(scan.find("PostgreSQL 16"), std::string::npos) << scan;
    EXPECT_NE(scan.find("trajectory\x1f"), std::string::npos) << scan;
    EXPECT_NE(scan.find("late-run: how do we deploy staging?"), std::string::npos) << scan;
}

}  // namespace

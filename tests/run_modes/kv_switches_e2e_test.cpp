// The key-value store behind the one-shot run's switches, on the real vesko
// binary against the scripted model server, read back with RocksDB's ldb:
// --trajectory-db keeps the run's trajectory (secrets scrubbed), and --memory
// recalls what an earlier run captured into the next run's request while the
// secrets of that earlier turn never reach the store.
#include <gtest/gtest.h>

#include <filesystem>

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

    vt::VeskoRun run(std::vector<std::string> args, const vt::ScriptedModelServer& server) {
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

}  // namespace

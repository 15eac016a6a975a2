// The key-value store behind the one-shot run's switches, on the real vesko
// binary against the scripted model server, read back with RocksDB's ldb:
// --trajectory-db keeps the run's trajectory (secrets scrubbed), and --memory
// recalls what an earlier run captured into the next run's request while the
// secrets of that earlier turn never reach the store, the trace log or the
// trajectory; a run that started while another vesko held the store keeps
// what it captures once that one has ended, and one that ends first says that
// its capture was not stored.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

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

    vt::VeskoRun run(std::vector<std::string> args, const vt::ScriptedModelServer& server,
                     std::map<std::string, std::string> extra_env = {{"VESKO_TRACE_OFF", "1"}}) {
        vt::VeskoCall call;
        call.args = std::move(args);
        call.env = {{"HOME", home.str()},
                    {"VESKO_HOME", (home.path() / "vesko-home").string()},
                    {"VESKO_DUMP_OFF", "1"},
                    {"ANTHROPIC_API_KEY", "sk-test"},
                    {"ANTHROPIC_BASE_URL", server.base_url()},
                    {"ANTHROPIC_MODEL", "scripted-model"}};
        for (auto& [name, value] : extra_env) call.env.insert_or_assign(name, value);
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

// The run's own API key, of no shape a scan knows, is masked in what the turn
// leaves in memory: the model exchange that knew it has closed by the time
// the turn is captured.
TEST_F(KvSwitches, TheRunsOwnKeyNeverReachesTheStore) {
    const std::string key = "Qx7PLANTEDmirrorKEY42zz";
    vt::ScriptedModelServer server(nlohmann::json{
        {"replies", {{{"text", "We decided to keep the key " + key + " in the vault for the deploy mirror."}},
                     {{"text", "It is in the vault."}}}}});
    server.start();
    const std::map<std::string, std::string> env = {{"VESKO_TRACE_OFF", "1"}, {"ANTHROPIC_API_KEY", key}};
    auto first = run({"--memory", "proj", "Where do we keep the deploy mirror key?"}, server, env);
    ASSERT_EQ(first.exit_code, 0) << first.err;
    auto second = run({"--memory", "proj", "Which key does the deploy mirror vault keep?"}, server, env);
    ASSERT_EQ(second.exit_code, 0) << second.err;

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    const std::string recalled = requests[1].json()["messages"].dump();
    EXPECT_NE(recalled.find("## Relevant memory"), std::string::npos) << recalled;
    EXPECT_NE(recalled.find("keep the key [REDACTED] in the vault"), std::string::npos) << recalled;
    EXPECT_EQ(recalled.find("PLANTED"), std::string::npos) << recalled;
    const std::string scan = ldb_scan();
    EXPECT_NE(scan.find("mem:proj\x1f"), std::string::npos) << scan;
    EXPECT_EQ(scan.find("PLANTED"), std::string::npos) << scan;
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

// A conversation full of secrets of every common spelling: the model reads
// them from a file, repeats them, and the user types one. Memory captures
// three turns and a fourth run recalls them; a fifth gets a provider error
// that quotes secrets back, which the trace log records. None of the secret
// values is in the recalled memory the model is sent, the store, the trace
// log or any trajectory, while the words around them are kept.
TEST_F(KvSwitches, SecretsOfACapturedConversationReachNoMemoryTraceOrTrajectory) {
    const std::vector<std::string> secrets = {
        "wJalrXUtnFEMI/K7MDENG/bPxRfiCYPLANTED01", "je7MtGbClwBF/2Zp9Utk/h3yCo8nvbPLANTED02",
        "sk_live_51PLANTEDaBcDeFgHiJkLmNoPq",      "sk_test_51PLANTEDqRsTuVwXyZ0123456",
        "rk_live_51PLANTEDzYxWvUtSrQpOnMlKj",      "PLANTEDdbPass42",
        "hunter2PLANTED",                          "hf_PLANTEDabcdefghijklmnopqrstuvwxyzAB",
        "npm_PLANTEDabcdefghijklmnopqrstuvwxyz0123", "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9",
        "eyJzdWIiOiJQTEFOVEVEIn0",                 "PLANTEDsig0123456789",
        "PLANTEDcurlPw",                           "3f9a1c0e7b2d4f6a8c0e1b3d5f7a9c2e"};
    const std::string jwt = secrets[9] + "." + secrets[10] + "." + secrets[11];
    vt::write_text(project.path() / "staging.env",
                   "aws_secret_access_key = " + secrets[0] + "\nAWS_SECRET_ACCESS_KEY=" + secrets[1] +
                       "\nSTRIPE=" + secrets[2] + "\nDATABASE_URL=postgres://admin:" + secrets[5] + "@db:5432/app\n");
    const nlohmann::json read_env = {
        {"content", {{{"type", "tool_use"}, {"id", "t1"}, {"name", "read_file"}, {"input", {{"path", "staging.env"}}}}}}};
    vt::ScriptedModelServer server(nlohmann::json{{"replies",
        {read_env,
         {{"text", "The staging database is postgres://admin:" + secrets[5] + "@db:5432/app for the app\n"
                   "The staging AWS profile has aws_secret_access_key = " + secrets[0] + "\n"
                   "The staging CI exports AWS_SECRET_ACCESS_KEY=" + secrets[1] + "\n"
                   "The staging deploy runs curl -u deploy:" + secrets[12] + " https://ci/api\n"}},
         {{"text", "The staging Stripe live key is " + secrets[2] + " and the test key is " + secrets[3] + "\n"
                   "The staging restricted Stripe key is " + secrets[4] + "\n"
                   "The staging Hugging Face token is " + secrets[7] + "\n"
                   "The staging npm token is " + secrets[8] + "\n"}},
         {{"text", "The staging session JWT is " + jwt + "\n"
                   "The staging Datadog api key " + secrets[13] + " is set\n"
                   "The staging admin password is " + secrets[6] + " for the console\n"}},
         {{"text", "Staging is set up."}},
         {{"status", 400},
          {"error", {{"type", "invalid_request_error"},
                     {"message", "gateway refused key " + secrets[2] + " with token " + secrets[7] + " and " + jwt}}}}}}});
    server.start();
    const fs::path out = home.path() / "out";
    fs::create_directories(out);
    const std::map<std::string, std::string> traced = {{"VESKO_TRACE_LOG", (out / "trace.log").string()},
                                                       {"VESKO_TRACE_LEVEL", "info"},
                                                       {"VESKO_TOOLS", "read_file"}};
    const std::string prompts[] = {"Write down the staging setup from staging.env",
                                   "Which keys and tokens does staging use?",
                                   "Remember for staging: the admin password is " + secrets[6] + ", and the JWT"};
    for (int i = 0; i < 3; ++i) {
        const auto r = run({"--memory", "proj", "--no-auto-session", "--trajectory",
                            (out / ("run" + std::to_string(i) + ".jsonl")).string(), prompts[i]},
                           server, traced);
        ASSERT_EQ(r.exit_code, 0) << r.err;
    }
    const auto last = run({"--memory", "proj", "--no-auto-session", "--trajectory", (out / "run3.jsonl").string(),
                           "What is the staging setup: database, AWS, Stripe, tokens, JWT, api key, password?"},
                          server, traced);
    ASSERT_EQ(last.exit_code, 0) << last.err;

    const auto refused = run({"--no-auto-session", "--trajectory", (out / "run4.jsonl").string(), "Deploy staging"},
                             server, traced);
    EXPECT_NE(refused.exit_code, 0);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 6u);
    const std::string recalled = requests[4].json()["messages"].dump();
    EXPECT_NE(recalled.find("## Relevant memory"), std::string::npos) << recalled;
    EXPECT_NE(recalled.find("[REDACTED:"), std::string::npos) << "sentences that held secrets are recalled\n" << recalled;
    const std::string store = ldb_scan();
    EXPECT_NE(store.find("The staging Datadog api key [REDACTED:hex_key] is set"), std::string::npos) << store;
    EXPECT_NE(store.find("postgres://admin:[REDACTED:url_password]@db:5432/app"), std::string::npos) << store;
    const std::string trace_log = vt::read_text(out / "trace.log");
    EXPECT_NE(trace_log.find("gateway refused key [REDACTED]"), std::string::npos) << trace_log;
    std::vector<std::pair<std::string, std::string>> places = {
        {"recalled memory", recalled}, {"store", store}, {"trace log", trace_log}};
    for (int i = 0; i < 5; ++i) {
        const fs::path t = out / ("run" + std::to_string(i) + ".jsonl");
        places.emplace_back(t.filename().string(), vt::read_text(t));
        EXPECT_FALSE(places.back().second.empty()) << t;
    }
    for (const auto& [place, text] : places) {
        for (const std::string& secret : secrets) {
            EXPECT_EQ(text.find(secret), std::string::npos) << secret << " reached the " << place << ":\n" << text;
        }
    }
}

}  // namespace

// A store damaged on disk (its manifest overwritten) keeps no memory, and the
// run says so once with the reason instead of going on as if it recalled and
// captured; the damaged files are left for the user.
TEST_F(KvSwitches, ADamagedStoreIsSaidOnceAndLeftAsItIs) {
    vt::ScriptedModelServer server(nlohmann::json{{"replies",
        {{{"text", "We decided to use PostgreSQL 16 for the staging database."}},
         {{"text", "Staging runs PostgreSQL 16."}}}}});
    server.start();
    auto first = run({"--memory", "proj", "Pick a database for staging."}, server);
    ASSERT_EQ(first.exit_code, 0) << first.err;
    fs::path manifest;
    for (const auto& e : fs::directory_iterator(store_dir())) {
        if (e.path().filename().string().rfind("MANIFEST-", 0) == 0) manifest = e.path();
    }
    ASSERT_FALSE(manifest.empty());
    vt::write_text(manifest, "garbage");

    auto second = run({"--memory", "proj", "Which database does staging use?"}, server);
    ASSERT_EQ(second.exit_code, 0) << second.err;
    const std::string head = "[vesko] kv: the store " + fs::weakly_canonical(store_dir()).string() +
                             " cannot be opened (Corruption: ";
    const auto at = second.err.find(head);
    EXPECT_NE(at, std::string::npos) << second.err;
    EXPECT_EQ(second.err.find(head, at + 1), std::string::npos) << second.err;
    EXPECT_EQ(vt::read_text(manifest), "garbage");
}

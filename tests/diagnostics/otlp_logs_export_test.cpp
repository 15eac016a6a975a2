// OTLP logs export and its spool against a strict OTLP/HTTP JSON collector
// (node, with the message types generated from the opentelemetry-proto
// definitions), including a collector that is down and comes back.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "diagnostics/otlp_export.hpp"
#include "diagnostics/telemetry.hpp"
#include "otlp_receiver.hpp"
#include "base/text.hpp"
#include "run_command.hpp"
#include "temp_dir.hpp"

namespace telemetry = vesko::telemetry;
namespace fs = std::filesystem;
using nlohmann::json;
using vesko::testing::OtlpReceiver;
using Options = vesko::testing::OtlpReceiver::Options;
using vesko::testing::ScopedEnv;
using vesko::testing::TempDir;

namespace {

// Each test starts and ends with an empty process-wide hub, so events from other tests cannot
// reach its queue or its posts; the environment members below apply to every test and are restored
// afterwards.
class OtlpLogsExport : public ::testing::Test {
protected:
    void SetUp() override { hub().clear(); }
    void TearDown() override { hub().clear(); }

    static telemetry::Hub& hub() { return telemetry::Hub::instance(); }

    // The timestamp follows seq, so seq 5 gives ts_ms 1700000000005, and events published in order
    // carry rising times.
    static telemetry::Event event(const std::string& name, std::int64_t seq = 0) {
        telemetry::Event e;
        e.name = name;
        e.seq = seq;
        e.ts_ms = 1700000000000 + seq;
        return e;
    }
    static void publish(const std::string& name, std::int64_t seq = 0) {
        hub().publish(event(name, seq));
    }
    // Reads up to the hub's whole capacity through snapshot, which does not empty the queue: the
    // first test takes a snapshot and then still exports all three events.
    static std::vector<std::string> queued_names() {
        std::vector<std::string> names;
        for (const auto& e : hub().snapshot(static_cast<int>(telemetry::kHubCapacity))) {
            names.push_back(e.name);
        }
        return names;
    }
    // Builds the exact compact body an export would post for events with these names, so spool
    // files can be prefilled with valid OTLP and replays compared against it.
    static std::string body_of(const std::vector<std::string>& names) {
        std::vector<telemetry::Event> events;
        for (const auto& n : names) events.push_back(event(n));
        return vesko::text::safe_json_dump(telemetry::build_otlp_logs_json(events), -1);
    }
    // The receiver records each request as one JSON line with ok, error, authorization, raw (the
    // bytes posted) and decoded (the parsed message).
    static std::vector<json> requests(const OtlpReceiver& receiver) {
        std::vector<json> out;
        for (const std::string& line : receiver.records()) out.push_back(json::parse(line));
        return out;
    }
    // Looks only at the first resource and its first scope; value() turns a missing logRecords
    // into an empty array, so such a request reads as no records.
    static json records_of(const json& request) {
        return request["decoded"]["resourceLogs"][0]["scopeLogs"][0].value("logRecords", json::array());
    }
    static std::vector<std::string> names_in(const json& request) {
        std::vector<std::string> names;
        for (const json& r : records_of(request)) names.push_back(r["body"]["stringValue"]);
        return names;
    }
    static std::vector<std::string> file_names(const std::vector<fs::path>& files) {
        std::vector<std::string> out;
        for (const auto& f : files) out.push_back(f.filename().string());
        return out;
    }
    // A spool file with a chosen age, so that the listing order is known.
    static void put_spool_file(const fs::path& dir, const std::string& name, const std::string& body,
                               int age_s) {
        vesko::testing::write_text(dir / name, body);
        fs::last_write_time(dir / name, fs::file_time_type::clock::now() - std::chrono::seconds(age_s));
    }

    // Unsetting the spool variables gives each test the defaults checked in
    // SettingsAreReadAtEachUseAndClamped, unless the test sets its own.
    ScopedEnv crumbs_{"VESKO_TRACE_CRUMB_TO_HUB", "off"};
    ScopedEnv spool_{"VESKO_OTLP_SPOOL_DIR", nullptr};
    ScopedEnv max_files_{"VESKO_OTLP_SPOOL_MAX_FILES", nullptr};
    ScopedEnv max_bytes_{"VESKO_OTLP_SPOOL_MAX_BYTES", nullptr};
    ScopedEnv batch_{"VESKO_OTLP_SPOOL_REPLAY_BATCH", nullptr};
};

}  // namespace

TEST_F(OtlpLogsExport, BodyDecodesAsAnExportLogsServiceRequest) {
    VESKO_REQUIRE_OTLP_RECEIVER();
    OtlpReceiver receiver;
    ASSERT_EQ(receiver.start(Options()), "");

    telemetry::Event full;
    full.source = telemetry::Source::run;
    full.name = "tool_call_completed";
    full.severity = "warning";
    full.ts_ms = 1700000000123;
    full.session_id = "s1";
    full.run_id = "r1";
    full.parent_run_id = "p1";
    full.trace_id = "t1";
    full.span_id = "sp1";
    full.traj_id = "tj1";
    full.tool_use_id = "tu1";
    full.agent_id = "a1";
    full.mcp_server = "m1";
    full.dag_node_id = "d1";
    full.seq = 5;
    full.artifact_refs = json::array({"r1"});
    full.payload = {{"api_key", "sk-secret"}};
    telemetry::Event bare;
    bare.source = telemetry::Source::trajectory;
    bare.name = "trajectory_record";
    telemetry::Event odd;
    // 9 names no Source, so this event's source attribute is exported as "unknown".
    odd.source = static_cast<telemetry::Source>(9);
    odd.name = "odd";
    odd.artifact_refs = json::object();
    hub().publish(std::move(full));
    hub().publish(std::move(bare));
    hub().publish(std::move(odd));
    // Taken before the export, while all three events are still queued, so it must equal the
    // posted bytes exactly.
    const std::string body = vesko::text::safe_json_dump(
        telemetry::build_otlp_logs_json(hub().snapshot(256)), -1);

    ASSERT_TRUE(hub().export_otlp_logs(receiver.url("/v1/logs"), "tok", 5000, true));
    EXPECT_TRUE(queued_names().empty());

    auto got = requests(receiver);
    ASSERT_EQ(got.size(), 1u);
    ASSERT_TRUE(got[0]["ok"].get<bool>()) << got[0].value("error", "");
    EXPECT_EQ(got[0]["authorization"], "Bearer tok");
    EXPECT_EQ(got[0]["raw"], body);
    const std::string raw = body;
    // The raw body writes seq as a JSON number, while the decoded message shows it as the string
    // "5", the protobuf JSON form of a 64-bit integer.
    EXPECT_NE(raw.find(R"({"key":"seq","value":{"intValue":5}})"), std::string::npos)
        << "seq is a JSON number";
    EXPECT_EQ(raw.find("sk-secret"), std::string::npos) << "payloads are not exported";

    const json& scope_logs = got[0]["decoded"]["resourceLogs"][0]["scopeLogs"][0];
    EXPECT_EQ(scope_logs["scope"], json({{"name", "vesko.telemetry"}}));
    EXPECT_EQ(got[0]["decoded"]["resourceLogs"][0]["resource"]["attributes"],
              json::parse(R"([{"key":"service.name","value":{"stringValue":"vesko"}}])"));
    json records = records_of(got[0]);
    ASSERT_EQ(records.size(), 3u);

    // Milliseconds times one million, as a decimal string: 1700000000123 becomes
    // "1700000000123000000".
    EXPECT_EQ(records[0]["timeUnixNano"], "1700000000123000000");
    EXPECT_EQ(records[0]["severityText"], "warning");
    EXPECT_EQ(records[0]["body"], json({{"stringValue", "tool_call_completed"}}));
    std::vector<std::string> keys;
    for (const json& a : records[0]["attributes"]) keys.push_back(a["key"]);
    // The order is fixed: source, the ten trace ids, payload_digest, artifact_refs, then seq; the
    // payload itself appears only as a digest.
    EXPECT_EQ(keys, (std::vector<std::string>{"source", "session_id", "run_id", "parent_run_id",
                                              "trace_id", "span_id", "traj_id", "tool_use_id",
                                              "agent_id", "mcp_server", "dag_node_id",
                                              "payload_digest", "artifact_refs", "seq"}));
    EXPECT_EQ(records[0]["attributes"][0]["value"], json({{"stringValue", "run"}}));
    // artifact_refs is sent as the JSON text of the array, inside a string value.
    EXPECT_EQ(records[0]["attributes"][12]["value"], json({{"stringValue", R"(["r1"])"}}));
    EXPECT_EQ(records[0]["attributes"][13]["value"], json({{"intValue", "5"}}));

    // An unset timestamp exports as "0" and empty ids are left out, which leaves only source,
    // payload_digest and seq.
    EXPECT_EQ(records[1]["timeUnixNano"], "0");
    ASSERT_EQ(records[1]["attributes"].size(), 3u) << records[1].dump();
    EXPECT_EQ(records[1]["attributes"][0]["value"]["stringValue"], "trajectory");
    EXPECT_EQ(records[1]["attributes"][1]["key"], "payload_digest");
    EXPECT_EQ(records[1]["attributes"][2]["key"], "seq");
    EXPECT_EQ(records[2]["attributes"][0]["value"]["stringValue"], "unknown");
    EXPECT_EQ(records[2]["attributes"].size(), 3u) << "an empty artifact object is left out";
}

// 300 events exceed the 256 that one export sends. The newest 256 are e44 through e299 (300 - 256
// = 44), and the 44 older ones leave the queue too.
TEST_F(OtlpLogsExport, SendsTheNewest256AndAnEmptyQueueStillPosts) {
    VESKO_REQUIRE_OTLP_RECEIVER();
    OtlpReceiver receiver;
    ASSERT_EQ(receiver.start(Options()), "");
    for (int i = 0; i < 300; ++i) publish("e" + std::to_string(i), i);
    ASSERT_TRUE(hub().export_otlp_logs(receiver.url("/v1/logs"), "", 5000, true));
    EXPECT_TRUE(queued_names().empty()) << "the 44 oldest are dropped with the sent ones";
    // With an empty queue the export still posts a body with "logRecords":[]; an empty token sends
    // no Authorization header, hence the null.
    ASSERT_TRUE(hub().export_otlp_logs(receiver.url("/v1/logs"), "", 5000, true));

    auto got = requests(receiver);
    ASSERT_EQ(got.size(), 2u);
    std::vector<std::string> names = names_in(got[0]);
    ASSERT_EQ(names.size(), 256u);
    EXPECT_EQ(names.front(), "e44");
    EXPECT_EQ(names.back(), "e299");
    EXPECT_TRUE(got[1]["authorization"].is_null());
    EXPECT_TRUE(got[1]["ok"].get<bool>()) << got[1].value("error", "");
    EXPECT_NE(got[1]["raw"].get<std::string>().find(R"("logRecords":[])"), std::string::npos);
}

// An empty endpoint returns false at once: the queued event stays, and the existing spool file is
// neither replayed nor deleted, nor is a new one written.
TEST_F(OtlpLogsExport, AnEmptyEndpointTouchesNothing) {
    TempDir dir;
    put_spool_file(dir.path(), "otlp-1-0.json", body_of({"old"}), 10);
    ScopedEnv spool("VESKO_OTLP_SPOOL_DIR", dir.str().c_str());
    publish("kept");
    EXPECT_FALSE(hub().export_otlp_logs("", "", 5000, true));
    EXPECT_EQ(file_names(telemetry::list_spool_files(dir.path())),
              std::vector<std::string>{"otlp-1-0.json"});
    EXPECT_EQ(queued_names(), std::vector<std::string>{"kept"});
}

// A body the collector does not accept is spooled byte for byte and the queue
// is kept; once the collector is back the spooled body goes first.
TEST_F(OtlpLogsExport, FailedBodiesAreSpooledAndReplayedWhenTheCollectorIsBack) {
    VESKO_REQUIRE_OTLP_RECEIVER();
    // Answers 500, then the replay and the current body; 302, then both again.
    OtlpReceiver flaky;
    // The scripted answers are used up across the loop: the "answers 500" pass takes 500, 200, 200
    // and the "answers 302" pass takes 302, 200, 200; the "collector down" pass never reaches this
    // receiver.
    ASSERT_EQ(flaky.start(Options::answering({500, 200, 200, 302, 200, 200})), "");
    // Starting and then stopping a receiver leaves a port with no listener, so posts to down_url
    // fail to connect; the same port is reopened later to bring the collector back.
    OtlpReceiver probe;
    ASSERT_EQ(probe.start(Options()), "");
    const int down_port = probe.port();
    const std::string down_url = probe.url("/v1/logs");
    probe.stop();

    // A redirect counts as a refusal, just like a 500 or a failed connection: each case must spool
    // the body and keep the queue.
    for (const char* what : {"collector down", "answers 500", "answers 302"}) {
        SCOPED_TRACE(what);
        const bool down = std::string(what) == "collector down";
        hub().clear();
        TempDir dir;
        // The nested folder does not exist yet, so spooling has to create it.
        const fs::path spool = dir / "spool" / "nested";
        ScopedEnv env("VESKO_OTLP_SPOOL_DIR", spool.string().c_str());
        publish("first");
        const std::string body = vesko::text::safe_json_dump(
            telemetry::build_otlp_logs_json(hub().snapshot(256)), -1);
        const std::string url = down ? down_url : flaky.url("/v1/logs");
        const std::size_t seen_before = flaky.records().size();

        EXPECT_FALSE(hub().export_otlp_logs(url, "", 5000, true));
        EXPECT_EQ(queued_names(), std::vector<std::string>{"first"});
        auto files = telemetry::list_spool_files(spool);
        ASSERT_EQ(files.size(), 1u);
        const std::string name = files[0].filename().string();
        // Spool names start with "otlp-", end with ".json" and carry exactly two dashes.
        EXPECT_EQ(name.rfind("otlp-", 0), 0u) << name;
        EXPECT_EQ(name.substr(name.size() - 5), ".json") << name;
        EXPECT_EQ(std::count(name.begin(), name.end(), '-'), 2) << name;
        EXPECT_EQ(vesko::testing::read_text(files[0]), body);
        // Only the owner may read or write the spooled file, as with mode 0600.
        EXPECT_EQ(fs::status(files[0]).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
        if (!down) {
            auto seen = requests(flaky);
            // The refused attempt still reached the receiver, which parsed it as valid OTLP; only
            // the status code made the export fail.
            ASSERT_EQ(seen.size(), seen_before + 1);
            EXPECT_TRUE(seen.back()["ok"].get<bool>()) << "the refused body was valid OTLP";
        }

        OtlpReceiver back;
        if (down) {
            ASSERT_EQ(back.start(Options::on_port(down_port)), "");
        }
        OtlpReceiver& collector = down ? back : flaky;
        const std::size_t before = collector.records().size();
        publish("second");
        // The export first replays the spooled body unchanged, then posts the queue, which still
        // holds "first" beside the new "second"; both answers are 200, so spool and queue end
        // empty.
        EXPECT_TRUE(hub().export_otlp_logs(url, "", 5000, true));
        auto got = requests(collector);
        ASSERT_EQ(got.size(), before + 2);
        EXPECT_EQ(got[before]["raw"], body) << "the spooled body is replayed as it was";
        EXPECT_EQ(names_in(got[before + 1]), (std::vector<std::string>{"first", "second"}));
        EXPECT_TRUE(telemetry::list_spool_files(spool).empty());
        EXPECT_TRUE(queued_names().empty());
    }
}

TEST_F(OtlpLogsExport, WithoutASpoolFolderAFailedBodyIsNotWritten) {
    VESKO_REQUIRE_OTLP_RECEIVER();
    // An empty VESKO_OTLP_SPOOL_DIR means no spool folder: the refused body is written nowhere,
    // the current folder included, and only the queue keeps it.
    ScopedEnv no_spool("VESKO_OTLP_SPOOL_DIR", "");
    OtlpReceiver receiver;
    ASSERT_EQ(receiver.start(Options::answering({500})), "");
    publish("only");
    EXPECT_FALSE(hub().export_otlp_logs(receiver.url("/v1/logs"), "", 5000, true));
    EXPECT_EQ(queued_names(), std::vector<std::string>{"only"});
    EXPECT_TRUE(telemetry::list_spool_files(fs::current_path()).empty());
}

// A long outage: the spool keeps only the newest bodies within its file and
// byte limits, and replays the survivors oldest first once the collector is up.
TEST_F(OtlpLogsExport, SpoolLimitsHoldThroughAnOutageAndSurvivorsReplayInOrder) {
    VESKO_REQUIRE_OTLP_RECEIVER();
    TempDir dir;
    ScopedEnv env("VESKO_OTLP_SPOOL_DIR", dir.str().c_str());
    OtlpReceiver probe;
    ASSERT_EQ(probe.start(Options()), "");
    const int port = probe.port();
    const std::string url = probe.url("/v1/logs");
    probe.stop();

    {
        // With at most three files, five failed exports leave only the newest three bodies,
        // outage-3 to outage-5.
        ScopedEnv files("VESKO_OTLP_SPOOL_MAX_FILES", "3");
        for (int i = 1; i <= 5; ++i) {
            hub().clear();
            publish("outage-" + std::to_string(i));
            EXPECT_FALSE(hub().export_otlp_logs(url, "", 5000, true));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));  // distinct write times
        }
        ASSERT_EQ(telemetry::list_spool_files(dir.path()).size(), 3u);
    }
    {
        // 1000 is raised to 1 MiB: three bodies of about 400 KiB do not fit.
        ScopedEnv bytes("VESKO_OTLP_SPOOL_MAX_BYTES", "1000");
        // Each event name carries 400 KiB of 'b', so each body is a little over 400 KiB.
        const std::string big(400 * 1024, 'b');
        for (int i = 6; i <= 8; ++i) {
            hub().clear();
            publish("outage-" + std::to_string(i) + "-" + big);
            EXPECT_FALSE(hub().export_otlp_logs(url, "", 5000, true));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::uintmax_t total = 0;
        auto files = telemetry::list_spool_files(dir.path());
        for (const auto& f : files) total += fs::file_size(f);
        // The file limit's scope has closed, so the default of 256 files applies again. outage-6
        // and outage-7 fit beside the three small files within 1 MiB (1048576 bytes). outage-8
        // pushes the total past it, so the oldest files go until it fits: first the small ones,
        // then outage-6.
        EXPECT_LE(total, 1048576u);
        EXPECT_EQ(files.size(), 2u) << "the small ones and outage-6 went first";
    }

    OtlpReceiver back;
    // The collector returns on the same port. The replay posts outage-7 and then outage-8, oldest
    // first, followed by the current queue: three requests in all.
    ASSERT_EQ(back.start(Options::on_port(port)), "");
    hub().clear();
    publish("after");
    ASSERT_TRUE(hub().export_otlp_logs(url, "", 5000, true));
    auto got = requests(back);
    ASSERT_EQ(got.size(), 3u);
    for (const json& r : got) ASSERT_TRUE(r["ok"].get<bool>()) << r.value("error", "");
    // The first ten characters identify each body without comparing 400 KiB of text.
    EXPECT_EQ(names_in(got[0])[0].substr(0, 10), "outage-7-b");
    EXPECT_EQ(names_in(got[1])[0].substr(0, 10), "outage-8-b");
    EXPECT_EQ(names_in(got[2]), std::vector<std::string>{"after"});
    EXPECT_TRUE(telemetry::list_spool_files(dir.path()).empty());
}

TEST_F(OtlpLogsExport, ReplayTakesABatchOldestFirstAndStopsAtARefusal) {
    VESKO_REQUIRE_OTLP_RECEIVER();
    TempDir dir;
    ScopedEnv env("VESKO_OTLP_SPOOL_DIR", dir.str().c_str());
    // Listing is case-sensitive on the "otlp-" prefix, so this file is never replayed;
    // "otlp-notes.txt", though, is listed and, at age 90, is the oldest one replayed.
    put_spool_file(dir.path(), "OTLP-1.json", body_of({"ignored"}), 100);
    put_spool_file(dir.path(), "otlp-notes.txt", body_of({"notes"}), 90);
    for (int i = 0; i < 10; ++i) {
        put_spool_file(dir.path(), "otlp-1-" + std::to_string(i) + ".json",
                       body_of({"spooled-" + std::to_string(i)}), 80 - i);
    }
    // The folder, and the symlink to a file outside the spool, carry the prefix but are not
    // replayed; the symlink is still there afterwards.
    fs::create_directory(dir / "otlp-folder");
    TempDir outside;
    vesko::testing::write_text(outside / "private", "not telemetry");
    fs::create_symlink(outside / "private", dir / "otlp-link");

    {
        OtlpReceiver receiver;
        ASSERT_EQ(receiver.start(Options()), "");
        publish("current");
        // The default batch of 8 replays the notes file and spooled-0 to spooled-6, oldest first,
        // before the current post; spooled-7 to spooled-9 wait for the next export.
        ASSERT_TRUE(hub().export_otlp_logs(receiver.url("/v1/logs"), "", 5000, true));
        std::vector<std::string> posted;
        for (const json& r : requests(receiver)) {
            ASSERT_TRUE(r["ok"].get<bool>()) << r.value("error", "");
            posted.push_back(names_in(r)[0]);
        }
        EXPECT_EQ(posted, (std::vector<std::string>{"notes", "spooled-0", "spooled-1", "spooled-2",
                                                    "spooled-3", "spooled-4", "spooled-5",
                                                    "spooled-6", "current"}));
        EXPECT_EQ(file_names(telemetry::list_spool_files(dir.path())),
                  (std::vector<std::string>{"otlp-1-7.json", "otlp-1-8.json", "otlp-1-9.json"}));
        EXPECT_TRUE(fs::exists(dir / "OTLP-1.json"));
        EXPECT_TRUE(fs::is_symlink(dir / "otlp-link"));
    }
    {
        OtlpReceiver refusing;
        // The 503 refuses spooled-7, the oldest file left. The replay stops there without trying
        // spooled-8 or spooled-9, yet the current queue is still posted and accepted, and the
        // export returns true.
        ASSERT_EQ(refusing.start(Options::answering({503, 200})), "");
        publish("current-2");
        EXPECT_TRUE(hub().export_otlp_logs(refusing.url("/v1/logs"), "", 5000, true));
        auto got = requests(refusing);
        ASSERT_EQ(got.size(), 2u) << "the replay stopped at the refused oldest file";
        EXPECT_EQ(names_in(got[0]), std::vector<std::string>{"spooled-7"});
        EXPECT_EQ(names_in(got[1]), std::vector<std::string>{"current-2"});
        EXPECT_EQ(telemetry::list_spool_files(dir.path()).size(), 3u) << "nothing was deleted";
    }
}

// The settings come from the environment at each call, and a pointer to member lets one loop check
// all three fields. Unset, empty or non-numeric text gives the default. Leading blanks, a plus
// sign and trailing text are accepted ("  +12 files" is 12). Values are clamped: the batch to
// 1..1024, files to at least 1, and bytes to between 1 MiB and 64 GiB, even for a number too large
// for 64 bits; the default for bytes is 256 MiB.
TEST_F(OtlpLogsExport, SettingsAreReadAtEachUseAndClamped) {
    struct Case {
        const char* name;
        const char* value;
        std::int64_t telemetry::SpoolSettings::*field;
        std::int64_t want;
    };
    using S = telemetry::SpoolSettings;
    const Case cases[] = {
        {"VESKO_OTLP_SPOOL_REPLAY_BATCH", nullptr, &S::replay_batch, 8},
        {"VESKO_OTLP_SPOOL_REPLAY_BATCH", "abc", &S::replay_batch, 8},
        {"VESKO_OTLP_SPOOL_REPLAY_BATCH", "5000", &S::replay_batch, 1024},
        {"VESKO_OTLP_SPOOL_REPLAY_BATCH", "-3", &S::replay_batch, 1},
        {"VESKO_OTLP_SPOOL_REPLAY_BATCH", "  +12 files", &S::replay_batch, 12},
        {"VESKO_OTLP_SPOOL_MAX_FILES", nullptr, &S::max_files, 256},
        {"VESKO_OTLP_SPOOL_MAX_FILES", "0", &S::max_files, 1},
        {"VESKO_OTLP_SPOOL_MAX_FILES", "", &S::max_files, 256},
        {"VESKO_OTLP_SPOOL_MAX_BYTES", nullptr, &S::max_bytes, 268435456},
        {"VESKO_OTLP_SPOOL_MAX_BYTES", "1000", &S::max_bytes, 1048576},
        {"VESKO_OTLP_SPOOL_MAX_BYTES", "99999999999999999999", &S::max_bytes, 68719476736},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + (c.value ? c.value : "(unset)"));
        ScopedEnv env(c.name, c.value);
        EXPECT_EQ(telemetry::read_spool_settings().*(c.field), c.want);
    }
}

// 256 files already fill the default limit, so spooling one more prunes the oldest, otlp-1-0 at
// age 1000, and the new body is listed last as the newest.
TEST_F(OtlpLogsExport, PruningKeepsTheNewestFiles) {
    TempDir dir;
    for (int i = 0; i < 256; ++i) {
        put_spool_file(dir.path(), "otlp-1-" + std::to_string(i) + ".json", "{}", 1000 - i);
    }
    telemetry::spool_body(dir.path(), "{\"newest\":1}");
    auto files = telemetry::list_spool_files(dir.path());
    ASSERT_EQ(files.size(), 256u);
    EXPECT_EQ(files.front().filename(), "otlp-1-1.json") << "the oldest one went";
    EXPECT_EQ(vesko::testing::read_text(files.back()), "{\"newest\":1}");

    // "0" is raised to 1, so spooling prunes every older file and keeps just the body it has
    // written.
    ScopedEnv one("VESKO_OTLP_SPOOL_MAX_FILES", "0");
    telemetry::spool_body(dir.path(), "{\"last\":1}");
    files = telemetry::list_spool_files(dir.path());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(vesko::testing::read_text(files[0]), "{\"last\":1}");
}

TEST_F(OtlpLogsExport, HalfWrittenBodiesAreNeitherListedNorReplayed) {
    TempDir dir;
    put_spool_file(dir.path(), "otlp-1-1.json", "{}", 100);
    // What the owner-only writer leaves while writing (or after dying mid-write).
    put_spool_file(dir.path(), "otlp-1-2.json.tmp.4242.7", "{\"resourceLo", 50);
    // A temporary name with a suffix after ".json" is not listed, so a partial body is never
    // replayed.
    const auto files = telemetry::list_spool_files(dir.path());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].filename(), "otlp-1-1.json");
}

TEST_F(OtlpLogsExport, NothingPublishedDuringThePostIsLost) {
    VESKO_REQUIRE_OTLP_RECEIVER();
    OtlpReceiver receiver;
    // A holding receiver keeps the request open until release(), which lets the test publish while
    // the post is in flight.
    ASSERT_EQ(receiver.start(Options::holding()), "");
    publish("before");
    bool accepted = false;
    std::thread exporting(
        [&] { accepted = hub().export_otlp_logs(receiver.url("/v1/logs"), "", 5000, true); });
    const bool in_flight = receiver.wait_for_records(1, 10000);
    publish("during");
    receiver.release();
    exporting.join();
    // These asserts come after join, so the thread is never left joinable when an assert returns
    // early; that would end the process in std::thread's destructor.
    ASSERT_TRUE(in_flight);
    ASSERT_TRUE(accepted);
    // An export removes only what it sent, so the event published during the post stays queued.
    EXPECT_EQ(queued_names(), std::vector<std::string>{"during"});

    // The exit flush sends exactly what the export could not include.
    telemetry::shutdown(2000);
    auto got = requests(receiver);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(names_in(got[0]), std::vector<std::string>{"before"});
    EXPECT_EQ(names_in(got[1]), std::vector<std::string>{"during"});
    EXPECT_TRUE(queued_names().empty());
    // A second shutdown finds nothing queued and posts nothing, so the receiver still holds two
    // requests.
    telemetry::shutdown(2000);
    EXPECT_EQ(receiver.records().size(), 2u);
}

// Only the interactive loop exports: a process that never did sends nothing at
// shutdown even with both endpoints set. Runs in a fresh copy of this program.
TEST(OtlpShutdown, AProcessThatNeverExportedSendsNothing) {
    VESKO_REQUIRE_OTLP_RECEIVER();
    // In the child run, this same test, re-entered with VESKO_OTLP_SHUTDOWN_CHILD set, publishes
    // an event, ends a span and shuts down without ever exporting.
    if (std::getenv("VESKO_OTLP_SHUTDOWN_CHILD") != nullptr) {
        telemetry::Hub::instance().publish(telemetry::Event{});
        vesko::trace::Span("child.span").end();
        telemetry::shutdown(2000);
        return;
    }
    OtlpReceiver receiver;
    ASSERT_EQ(receiver.start(Options()), "");
    // Reads /proc/self/exe to re-run this binary; the child gets both endpoints in its
    // environment, and its stderr is merged into the captured output.
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    using vesko::testing::sh_quote;
    auto run = vesko::testing::run_command(
        "VESKO_OTLP_SHUTDOWN_CHILD=1 VESKO_OTLP_LOGS_ENDPOINT=" + sh_quote(receiver.url("/v1/logs")) +
        " VESKO_OTLP_TRACES_ENDPOINT=" + sh_quote(receiver.url("/v1/traces")) + " " + sh_quote(self) +
        " --gtest_filter=OtlpShutdown.AProcessThatNeverExportedSendsNothing 2>&1");
    // A zero status and the passed banner show that the child ran; an empty record list shows that
    // neither endpoint received anything.
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.out;
    EXPECT_TRUE(receiver.records().empty());
}

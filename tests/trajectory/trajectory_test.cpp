// Trajectory records: the recorder's life cycle, quarantine and validation,
// origins of tool calls, scrubbing of secrets, addresses and auto-names, and
// the JSON-lines sink.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "temp_dir.hpp"
#include "trajectory/recorder.hpp"

namespace tj = vesko::trajectory;
namespace vt = vesko::testing;

namespace {

const std::string kApiKey = "sk-proj-AbCdEf0123456789xyz";
const std::string kBearer = "Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.payload.sig";
const std::string kPem =
    "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASC\nqoZ2bm9=\n-----END PRIVATE KEY-----";

class MemorySink : public tj::ISink {
public:
    std::vector<tj::Record> records;
    void write(const tj::Record& r) override { records.push_back(r); }
};

std::vector<std::string> lines_of(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

TEST(Scrub, SecretsAreRedactedAddressesAndNamesGetStableLabels) {
    EXPECT_EQ(tj::redact_secrets("key " + kApiKey + " end"), "key \u00abREDACTED\u00bb end");
    EXPECT_EQ(tj::redact_secrets("Bearer 1234567"), "Bearer 1234567");  // seven characters stay
    EXPECT_EQ(tj::redact_secrets("Bearer 12345678"), "\u00abREDACTED\u00bb");
    EXPECT_EQ(tj::redact_secrets("a " + kPem + " b"), "a \u00abREDACTED\u00bb b");
    EXPECT_EQ(tj::redact_secrets("-----BEGIN CERTIFICATE-----\nMIIB cut off"), "\u00abREDACTED\u00bb");
    EXPECT_EQ(tj::redact_secrets("psql postgres://admin:S3cret@db:5432/app; curl -u me:pw42 x"),
              "psql postgres://admin:\u00abREDACTED\u00bb@db:5432/app; curl -u me:\u00abREDACTED\u00bb x");
    EXPECT_EQ(tj::redact_secrets("the commit 3f9a1c0e7b2d4f6a8c0e1b3d5f7a9c2e01234567 is fine"),
              "the commit 3f9a1c0e7b2d4f6a8c0e1b3d5f7a9c2e01234567 is fine");

    tj::Scrubber s(true, true, true);
    EXPECT_EQ(s.scrub_text("at 0x401000 and 0x401000, 0X401000, 0x0401000"), "at ADDR_0 and ADDR_0, ADDR_1, ADDR_2");
    EXPECT_EQ(s.scrub_text("sub_0x10 loc_zz 0x"), "FUNC_0x10 loc_zz 0x");
    EXPECT_EQ(s.scrub_text("sk-0x1234567890abcdef"), "\u00abREDACTED\u00bb");
    nlohmann::json j = {{"0x10", {"0x10", {{"k", "sub_abc"}}}}};
    s.scrub_json(j);
    EXPECT_EQ(j, (nlohmann::json{{"0x10", {"ADDR_3", {{"k", "FUNC_1"}}}}}));
    tj::Scrubber off(false, false, false);
    EXPECT_EQ(off.scrub_text("0x1 sub_1 " + kApiKey), "0x1 sub_1 " + kApiKey);
}

TEST(Origin, ToolNamesAreClassified) {
    setenv("VESKO_TRAJECTORY_DOWNSTREAM", " Ghidra , ,ida", 1);
    struct Case {
        const char* name;
        const char* origin;
        const char* server;
    };
    const Case cases[] = {{"bash", "shell", ""},          {"mcp__files__read", "mcp", "files"},
                          {"mcp__GHIDRA__x", "downstream", "GHIDRA"}, {"Ida.decompile", "downstream", "Ida"},
                          {"other.thing", "self", ""},    {"read_file", "self", ""}};
    for (const auto& c : cases) {
        const auto o = tj::classify_tool_origin(c.name);
        EXPECT_EQ(o.origin, c.origin) << c.name;
        EXPECT_EQ(o.server, c.server) << c.name;
    }
    unsetenv("VESKO_TRAJECTORY_DOWNSTREAM");
}

// The recorder is process-wide; these cases share it with one memory sink.
class RecorderTest : public ::testing::Test {
protected:
    static std::shared_ptr<MemorySink> sink;
    static void SetUpTestSuite() {
        sink = std::make_shared<MemorySink>();
        tj::Recorder::instance().add_sink(sink);
    }
    void SetUp() override { sink->records.clear(); }
};
std::shared_ptr<MemorySink> RecorderTest::sink;

TEST_F(RecorderTest, AFinishedRunIsValidScrubbedAndWrittenOnce) {
    auto& rec = tj::Recorder::instance();
    ASSERT_TRUE(rec.enabled());
    tj::Task task;
    task.type = "agent_run";
    task.goal = "use " + kApiKey + " at 0xdead";
    const std::string id = rec.begin(task, tj::Header{});
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4');
    rec.set_think(id, "first");
    rec.set_think(id, "second");
    tj::Observation obs;
    obs.content = "curl -H '" + kBearer + "' 0xdead\n" + kPem;
    obs.content_ref = "artifacts/out.txt";
    rec.record_step(id, "bash", {{"command", "echo " + kApiKey}}, obs, "", "");
    rec.record_step(id, "read_file", nlohmann::json::object(), tj::Observation{}, "", "");
    rec.set_answer(id, tj::Answer{"done", nullptr, {}});
    tj::Outcome out;
    out.success = true;
    out.label_grade = "gold";
    rec.set_outcome(id, out);
    EXPECT_EQ(rec.finish(id), id);
    EXPECT_EQ(rec.finish(id), "");  // closed
    ASSERT_EQ(sink->records.size(), 1u);
    const auto& r = sink->records[0];
    EXPECT_FALSE(r.quarantine);
    EXPECT_TRUE(r.quarantine_reasons.empty());
    EXPECT_EQ(r.task.goal, "use \u00abREDACTED\u00bb at ADDR_0");
    ASSERT_EQ(r.steps.size(), 2u);
    EXPECT_EQ(r.steps[0].think, "second");
    EXPECT_EQ(r.steps[1].think, "");
    EXPECT_EQ(r.steps[0].origin, "shell");
    EXPECT_EQ(r.steps[0].observation.sha256.size(), 64u);
    EXPECT_NE(r.steps[0].observation.content.find("ADDR_0"), std::string::npos);
    EXPECT_EQ(r.outcome.metrics["steps"], 2);
    EXPECT_EQ(r.task.target.hash_strategy, "unknown_sentinel_sha256");
    EXPECT_EQ(r.header.family_hash, tj::sha256_hex(r.task.target.binary_sha256 + "|agent_run"));
    const std::string text = tj::to_json(r).dump();
    for (const std::string& secret : {kApiKey, std::string("eyJhbGciOiJIUzI1NiJ9"), std::string("MIIEvQIBADAN")}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }
}

TEST_F(RecorderTest, IncompleteRecordsAreQuarantinedWithReasonsInRuleOrder) {
    auto& rec = tj::Recorder::instance();
    std::string id = rec.begin(tj::Task{}, tj::Header{});
    rec.finish(id);
    ASSERT_EQ(sink->records.size(), 1u);
    EXPECT_TRUE(sink->records[0].quarantine);
    EXPECT_EQ(sink->records[0].quarantine_reasons,
              (std::vector<std::string>{"missing_outcome", "schema:task.type is required"}));
    EXPECT_FALSE(tj::to_json(sink->records[0]).contains("outcome"));
    EXPECT_EQ(sink->records[0].task.goal, "unspecified agent objective");

    id = rec.begin(tj::Task{}, tj::Header{});
    tj::Outcome out;
    out.verifier.clear();
    out.label_grade = "Gold";
    rec.set_outcome(id, out);
    rec.finish(id);
    EXPECT_EQ(sink->records[1].quarantine_reasons,
              (std::vector<std::string>{"schema:task.type is required", "schema:outcome.verifier is required",
                                        "schema:outcome.label_grade must be gold, silver, or quarantine"}));
}

TEST(JsonlSink, AppendsOneCompactLinePerRecordAndSkipsAMissingFolder) {
    vt::TempDir dir;
    const std::string path = (dir / "t.jsonl").string();
    tj::JsonlSink sink(path);
    tj::Record r;
    r.traj_id = "one";
    r.answer.text = "é";
    sink.write(r);
    r.traj_id = "two";
    sink.write(r);
    const auto lines = lines_of(path);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(nlohmann::json::parse(lines[0])["traj_id"], "one");
    EXPECT_EQ(nlohmann::json::parse(lines[1])["traj_id"], "two");
    EXPECT_NE(lines[0].find("é"), std::string::npos);
    EXPECT_EQ(lines[0].find(": "), std::string::npos);
    tj::JsonlSink lost((dir / "no/such/t.jsonl").string());
    lost.write(r);
    EXPECT_FALSE(std::ifstream((dir / "no/such/t.jsonl").string()).good());
}

}  // namespace

// OTLP span export against a strict OTLP/HTTP JSON collector (node, with the
// message types generated from the opentelemetry-proto definitions).
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "diagnostics/otlp_export.hpp"
#include "diagnostics/span.hpp"
#include "diagnostics/trace_context.hpp"
#include "otlp_receiver.hpp"
#include "base/text.hpp"

namespace telemetry = vesko::telemetry;
namespace trace = vesko::trace;
using nlohmann::json;
using vesko::testing::OtlpReceiver;
using Options = vesko::testing::OtlpReceiver::Options;

namespace {

class OtlpSpanExport : public ::testing::Test {
protected:
    void SetUp() override { clear_recorder(); }
    void TearDown() override { clear_recorder(); }

    static void clear_recorder() {
        auto& r = trace::SpanRecorder::instance();
        std::lock_guard lock(r.mutex);
        r.spans.clear();
    }
    static std::vector<trace::FinishedSpan> recorded() {
        auto& r = trace::SpanRecorder::instance();
        std::lock_guard lock(r.mutex);
        return {r.spans.begin(), r.spans.end()};
    }
    static std::vector<std::string> recorded_names() {
        std::vector<std::string> names;
        for (const auto& s : recorded()) names.push_back(s.name);
        return names;
    }
    static void end_span(const std::string& name, bool ok = true) {
        trace::Span span(name);
        span.ok = ok;
        span.end();
    }
    static std::vector<json> requests(const OtlpReceiver& receiver) {
        std::vector<json> out;
        for (const std::string& line : receiver.records()) out.push_back(json::parse(line));
        return out;
    }
    static json decoded_spans(const json& request) {
        return request["decoded"]["resourceSpans"][0]["scopeSpans"][0].value("spans", json::array());
    }
    static std::vector<std::string> names_of(const json& spans) {
        std::vector<std::string> names;
        for (const json& s : spans) names.push_back(s["name"]);
        return names;
    }
    static telemetry::OtlpSpanExporter exporter_for(const OtlpReceiver& receiver,
                                                    std::string bearer = "") {
        return {receiver.url("/v1/traces"), std::move(bearer), 5000};
    }
};

}  // namespace

TEST_F(OtlpSpanExport, BodyDecodesAsAnExportTraceServiceRequest) {
    VESKO_REQUIRE_OTLP_RECEIVER();
    OtlpReceiver receiver;
    ASSERT_EQ(receiver.start(Options::answering({204})), "");

    trace::TraceContext ctx;
    ctx.trace_id = "0af7651916cd43dd8448eb211c80319c";
    ctx.span_id = "b7ad6b7169203331";
    {
        trace::ContextScope scope(ctx);
        trace::Span tool("tool.dispatch");
        tool.set_attribute("text", "bad \xff byte, caf\xc3\xa9");
        tool.set_attribute("count", -42);
        tool.set_attribute("huge", std::numeric_limits<std::uint64_t>::max());
        tool.set_attribute("ratio", 2.5);
        tool.set_attribute("nan", std::nan(""));
        tool.set_attribute("flag", true);
        tool.set_attribute("list", json::array({1, "x"}));
        tool.set_attribute("nested", json{{"k", nullptr}});
        tool.end();
        end_span("agent.classic.turn", /*ok=*/false);
    }
    const std::vector<trace::FinishedSpan> before = recorded();
    ASSERT_EQ(before.size(), 2u);
    const std::string body = vesko::text::safe_json_dump(
        telemetry::build_otlp_spans_json(trace::SpanRecorder::instance()), -1);

    EXPECT_TRUE(telemetry::export_spans_otlp(exporter_for(receiver, "tok-123"), true));
    EXPECT_TRUE(recorded().empty()) << "an accepted export with clear empties the recorder";

    auto got = requests(receiver);
    ASSERT_EQ(got.size(), 1u);
    const json& req = got[0];
    ASSERT_TRUE(req["ok"].get<bool>()) << req.value("error", "");
    EXPECT_EQ(req["authorization"], "Bearer tok-123");
    EXPECT_EQ(req["content_type"], "application/json");
    EXPECT_EQ(req["raw"], body) << "the compact, repaired serialisation is what was posted";

    const json& resource = req["decoded"]["resourceSpans"][0]["resource"];
    EXPECT_EQ(resource["attributes"],
              json::parse(R"([{"key":"service.name","value":{"stringValue":"vesko"}}])"));
    json spans = decoded_spans(req);
    ASSERT_EQ(spans.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(spans[i]["name"], before[i].name);
        EXPECT_EQ(spans[i]["traceId"], ctx.trace_id);
        EXPECT_EQ(spans[i]["spanId"], ctx.span_id);
        // Nanoseconds exactly: written as decimal text, no double rounding.
        EXPECT_EQ(spans[i]["startTimeUnixNano"], std::to_string(before[i].start_ns));
        EXPECT_EQ(spans[i]["endTimeUnixNano"], std::to_string(before[i].end_ns));
    }
    EXPECT_EQ(spans[0]["status"], json({{"code", 1}}));
    EXPECT_EQ(spans[1]["status"], json({{"code", 2}}));
    EXPECT_FALSE(spans[1].contains("attributes"));

    const json want = json::parse(R"([
        {"key":"count","value":{"intValue":"-42"}},
        {"key":"flag","value":{"boolValue":true}},
        {"key":"huge","value":{"doubleValue":18446744073709551615.0}},
        {"key":"list","value":{"arrayValue":{"values":[{"intValue":"1"},{"stringValue":"x"}]}}},
        {"key":"nan","value":{"doubleValue":"NaN"}},
        {"key":"nested","value":{"kvlistValue":{"values":[{"key":"k","value":{}}]}}},
        {"key":"ratio","value":{"doubleValue":2.5}},
        {"key":"text","value":{"stringValue":"bad \ufffd byte, caf\u00e9"}}])");
    EXPECT_EQ(spans[0]["attributes"], want);
}

// What each outcome of the post does to the recorder. One collector answers
// the cases in turn; another is stopped before its case.
TEST_F(OtlpSpanExport, OnlyA2xxAnswerWithClearEmptiesTheRecorder) {
    VESKO_REQUIRE_OTLP_RECEIVER();
    struct Case {
        const char* what;
        bool spans;          // a span is recorded before the export
        std::string bearer;
        bool clear;
        bool accepted;
        bool reaches;        // the request reaches the collector
    };
    const Case cases[] = {
        // The collector answers 200, 200, 400 and 302 to the requests that reach it.
        {"empty recorder, no bearer", false, "", true, true, true},
        {"accepted without clear", true, "", false, true, true},
        {"rejected with 400", true, "t", true, false, true},
        {"redirect is not followed", true, "", true, false, true},
        {"bearer with a line break is never sent", true, "t\r\nX-Injected: 1", true, false, false},
    };
    OtlpReceiver receiver;
    ASSERT_EQ(receiver.start(Options::answering({200, 200, 400, 302})), "");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        clear_recorder();
        if (c.spans) end_span("kept");
        const std::size_t before = receiver.records().size();
        EXPECT_EQ(telemetry::export_spans_otlp(exporter_for(receiver, c.bearer), c.clear), c.accepted);
        EXPECT_EQ(recorded().size(), c.spans && !(c.accepted && c.clear) ? 1u : 0u);
        auto got = requests(receiver);
        ASSERT_EQ(got.size(), before + (c.reaches ? 1 : 0));
        if (!c.reaches) continue;
        const json& req = got.back();
        ASSERT_TRUE(req["ok"].get<bool>()) << req.value("error", "");
        EXPECT_EQ(req["authorization"].is_null(), c.bearer.empty());
        if (!c.spans) {
            EXPECT_NE(req["raw"].get<std::string>().find(R"("scopeSpans":[{"spans":[]}])"),
                      std::string::npos);
        }
    }

    clear_recorder();
    end_span("kept");
    OtlpReceiver down;
    ASSERT_EQ(down.start(Options()), "");
    const auto exporter = exporter_for(down);
    down.stop();
    EXPECT_FALSE(telemetry::export_spans_otlp(exporter, true)) << "nothing listening";
    EXPECT_EQ(recorded().size(), 1u);
    EXPECT_FALSE(telemetry::export_spans_otlp({"", "", 5000}, true)) << "no endpoint, no export";
    EXPECT_EQ(recorded().size(), 1u);
}

TEST_F(OtlpSpanExport, SpansEndedDuringThePostStayAndTheExitFlushSendsThem) {
    VESKO_REQUIRE_OTLP_RECEIVER();
    OtlpReceiver receiver;
    ASSERT_EQ(receiver.start(Options::holding()), "");
    end_span("before");

    bool accepted = false;
    std::thread exporting([&] { accepted = telemetry::export_spans_otlp(exporter_for(receiver), true); });
    const bool in_flight = receiver.wait_for_records(1, 10000);
    end_span("during");
    receiver.release();
    exporting.join();
    ASSERT_TRUE(in_flight);
    ASSERT_TRUE(accepted);
    EXPECT_EQ(names_of(decoded_spans(requests(receiver)[0])), std::vector<std::string>{"before"});
    EXPECT_EQ(recorded_names(), std::vector<std::string>{"during"});

    telemetry::shutdown(2000);
    auto got = requests(receiver);
    ASSERT_EQ(got.size(), 2u);
    ASSERT_TRUE(got[1]["ok"].get<bool>()) << got[1].value("error", "");
    EXPECT_EQ(names_of(decoded_spans(got[1])), std::vector<std::string>{"during"});
    EXPECT_TRUE(recorded().empty());

    telemetry::shutdown(2000);
    EXPECT_EQ(receiver.records().size(), 2u) << "nothing new, nothing sent";
}

TEST_F(OtlpSpanExport, ASilentCollectorEndsThePostAtTheTimeOut) {
    VESKO_REQUIRE_OTLP_RECEIVER();
    OtlpReceiver receiver;
    ASSERT_EQ(receiver.start(Options::holding()), "");
    end_span("waiting");
    auto exporter = exporter_for(receiver);
    exporter.timeout_ms = 300;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(telemetry::export_spans_otlp(exporter, true));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(250));
    EXPECT_LT(took, std::chrono::seconds(4));
    EXPECT_EQ(recorded().size(), 1u);
}

// The receiver is strict: the shapes a careless encoder writes are refused,
// so its acceptance of the exporter's bodies means something.
TEST(OtlpReceiverStrictness, RefusesBodiesThatAreNotOtlpJson) {
    VESKO_REQUIRE_OTLP_RECEIVER();
    OtlpReceiver receiver;
    ASSERT_EQ(receiver.start(Options()), "");
    const std::string ids = R"("traceId":"0af7651916cd43dd8448eb211c80319c","spanId":"b7ad6b7169203331")";
    auto span_body = [&](const std::string& members) {
        return R"({"resourceSpans":[{"scopeSpans":[{"spans":[{)" + ids + members + "}]}]}]}";
    };
    struct Case {
        const char* what;
        std::string path;
        std::string body;
    };
    const Case cases[] = {
        {"attributes as a plain object", "/v1/traces", span_body(R"(,"attributes":{"k":1})")},
        {"nanoseconds as a rounded number", "/v1/traces", span_body(R"(,"startTimeUnixNano":1700000000123456789)")},
        {"an unknown member", "/v1/traces", span_body(R"(,"kindOf":1)")},
        {"a status code outside the enum", "/v1/traces", span_body(R"(,"status":{"code":7})")},
        {"ids that are not hex", "/v1/traces",
         R"({"resourceSpans":[{"scopeSpans":[{"spans":[{"traceId":"CvdlGRbNQ92ESOshHIAxnA==","spanId":"b7ad6b7169203331"}]}]}]})"},
        {"a log body that is not an AnyValue", "/v1/logs",
         R"({"resourceLogs":[{"scopeLogs":[{"logRecords":[{"body":"text"}]}]}]})"},
        {"invalid UTF-8", "/v1/logs",
         "{\"resourceLogs\":[{\"scopeLogs\":[{\"logRecords\":[{\"severityText\":\"\xff\"}]}]}]}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t before = receiver.records().size();
        EXPECT_FALSE(telemetry::post_otlp_json(receiver.url(c.path), "", 5000, c.body));
        auto lines = receiver.records();
        ASSERT_EQ(lines.size(), before + 1);
        json rec = json::parse(lines.back());
        EXPECT_EQ(rec["status"], 400);
        EXPECT_FALSE(rec["ok"].get<bool>());
    }
    EXPECT_TRUE(telemetry::post_otlp_json(receiver.url("/v1/traces"), "", 5000, span_body("")));
}

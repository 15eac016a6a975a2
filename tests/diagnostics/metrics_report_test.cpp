/*
 * Checks that a MetricRegistry snapshot serializes to a fixed JSON shape. It also checks that
 * evaluate_alerts and format_metrics_report turn a snapshot into ordered alert lines and a
 * printable report. The alert cases use hand-built snapshots rather than a registry.
 */
#include <gtest/gtest.h>

#include "diagnostics/metrics_report.hpp"
#include "diagnostics/span.hpp"

namespace vesko::trace {
namespace {

// Fixes dropped_series and series_capacity so that only counters and histograms vary between
// cases.
nlohmann::json snapshot_with(nlohmann::json counters, nlohmann::json histograms = nlohmann::json::object()) {
    return {{"counters", std::move(counters)}, {"histograms", std::move(histograms)}, {"dropped_series", 0},
            {"series_capacity", 4096}};
}

TEST(MetricsReport, SnapshotOfARegistry) {
    MetricRegistry registry;
    // nlohmann objects keep their keys sorted, which is why dropped_series precedes histograms in
    // the expected text.
    EXPECT_EQ(registry.snapshot_json().dump(),
              R"({"counters":{},"dropped_series":0,"histograms":{},"series_capacity":4096})");
    record_counter(registry, "cluster.exec.tasks", 19, "ok");
    record_histogram(registry, "cluster.exec.task_ms", 10, "ok");
    record_histogram(registry, "cluster.exec.task_ms", 30, "ok");
    // Lowering the capacity to 2 once two series exist means the third series, "refused", is
    // counted in dropped_series instead of stored; the histogram averages 40 / 2 = 20.
    registry.series_capacity = 2;
    record_counter(registry, "refused", 1, "");
    EXPECT_EQ(registry.snapshot_json().dump(),
              R"({"counters":{"cluster.exec.tasks{ok}":19.0},"dropped_series":1,)"
              R"("histograms":{"cluster.exec.task_ms{ok}":{"avg_ms":20.0,"count":2,"max_ms":30.0,"sum_ms":40.0}},)"
              R"("series_capacity":2})");
}

TEST(MetricsReport, AlertsFromErrorRatesAndLatencies) {
    struct Row {
        const char* name;
        nlohmann::json snapshot;
        std::vector<std::string> lines;  // "<severity> <message>"
    };
    // These are the default thresholds. The rows show that 5% warns, 25% and 100% are critical,
    // and 1% (1 error in 100) raises nothing.
    const AlertThresholds t;
    const Row rows[] = {
        {"nothing recorded", snapshot_with(nlohmann::json::object()), {}},
        {"5 percent warns", snapshot_with({{"cluster.exec.tasks{ok}", 19}, {"cluster.exec.tasks{err}", 1}}),
         {"warning cluster.exec.tasks error rate 5%"}},
        {"25 percent is critical", snapshot_with({{"cluster.exec.tasks{ok}", 3.0}, {"cluster.exec.tasks{err}", 1}}),
         {"critical cluster.exec.tasks error rate 25%"}},
        {"errors only", snapshot_with({{"x{err}", 2}}), {"critical x error rate 100%"}},
        {"below the threshold", snapshot_with({{"x{ok}", 99}, {"x{err}", 1}}), {}},
        {"keys without labels and labels with both words",
         snapshot_with({{"plain", 5}, {"x{ok_or_err}", 1}, {"y{other}", 3}}), {}},
        {"latencies: average then maximum, by key",
         snapshot_with(nlohmann::json::object(),
                       {{"b", {{"avg_ms", 2500.7}, {"max_ms", 31000.0}, {"count", 3}}},
                        {"a", {{"avg_ms", 10000.0}, {"max_ms", 1.0}}},
                        {"c", {{"avg_ms", 0.0}, {"count", 0}}}}),
         {"critical a avg latency 10000ms", "warning b avg latency 2500ms", "warning b max latency 31000ms"}},
        {"error rates before latencies",
         snapshot_with({{"z{err}", 1}}, {{"a", {{"avg_ms", 2000}}}}),
         {"critical z error rate 100%", "warning a avg latency 2000ms"}},
        {"not an object", nlohmann::json::array(), {}},
    };
    // Order matters: error rates come before latencies, latencies go by key, and the average comes
    // before the maximum; an average of 2500.7 ms prints as 2500ms.
    for (const auto& row : rows) {
        std::vector<std::string> got;
        for (const auto& a : evaluate_alerts(row.snapshot, t)) got.push_back(a.severity + " " + a.message);
        EXPECT_EQ(got, row.lines) << row.name;
    }
    const auto report = format_metrics_report(snapshot_with(nlohmann::json::object()), t);
    // The report opens with a newline and the "[obs] metrics: " prefix, sixteen characters in all,
    // and a "[obs] no alerts" line follows the JSON.
    EXPECT_EQ(report.substr(0, 16), "\n[obs] metrics: ");
    EXPECT_NE(report.find("}\n[obs] no alerts\n"), std::string::npos);
    EXPECT_NE(format_metrics_report(snapshot_with({{"x{err}", 1}}), t).find("[obs][critical] x error rate 100%\n"),
              std::string::npos);
}

}  // namespace
}  // namespace vesko::trace

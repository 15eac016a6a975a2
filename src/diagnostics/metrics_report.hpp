// The observability report over the process's metrics registry: the JSON
// snapshot of MetricRegistry::snapshot_json and the threshold alerts that
// evaluate_alerts derives from it.
//
// Snapshot layout: {"counters": {key: total (float)}, "histograms": {key:
// {"count", "sum_ms", "max_ms", "avg_ms"}}, "dropped_series": n,
// "series_capacity": n}; members in ascending key order.
//
// evaluate_alerts keeps no state and takes no lock; it reads only the copy.
// Error rates come from counter series labelled "...ok..." / "...err..."
// (a label holding both counts as ok); latency alerts from every histogram.
// Error-rate alerts come first (by metric name), then latency alerts (by
// series key, the average before the maximum). Every comparison is "at
// least".
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vesko::trace {

struct AlertThresholds {
    double error_rate_warn = 0.05;
    double error_rate_critical = 0.25;
    double avg_latency_warn_ms = 2000;
    double avg_latency_critical_ms = 10000;
    double max_latency_warn_ms = 30000;
};

struct Alert {
    std::string severity;  // "warning" or "critical"
    std::string metric;
    std::string message;
};

std::vector<Alert> evaluate_alerts(const nlohmann::json& snapshot, const AlertThresholds& thresholds);

// The printed report: "\n[obs] metrics: <snapshot, indent 2>\n", then
// "[obs] no alerts\n" or one "[obs][<severity>] <message>\n" per alert.
std::string format_metrics_report(const nlohmann::json& snapshot, const AlertThresholds& thresholds);

}  // namespace vesko::trace

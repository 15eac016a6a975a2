/*
 * Builds a JSON snapshot of the metric registry, derives threshold alerts from any such snapshot,
 * and renders both as report text. snapshot_json reads the registry under its mutex, while
 * evaluate_alerts and format_metrics_report work only on the returned JSON, so a report never
 * touches the registry again. Counter keys carry their labels after a '{', which is how
 * evaluate_alerts pairs the ok and err series of one metric.
 */
#include "diagnostics/metrics_report.hpp"

#include <cstdint>
#include <map>

#include "diagnostics/span.hpp"

namespace vesko::trace {

nlohmann::json MetricRegistry::snapshot_json() const {
    nlohmann::json out = nlohmann::json::object();
    // The lock covers every read of the counters, the histograms and the two totals below, so all
    // of them describe one moment.
    std::lock_guard lock(mutex);
    nlohmann::json counter_values = nlohmann::json::object();
    for (const auto& [key, total] : counters) counter_values[key] = static_cast<double>(total);
    nlohmann::json histogram_values = nlohmann::json::object();
    for (const auto& [key, series] : histograms) {
        // An empty series reports an average of 0 so a zero count never divides; count 4 with
        // total 10 gives avg_ms 2.5.
        histogram_values[key] = {{"count", series.count},
                                 {"sum_ms", series.total},
                                 {"max_ms", series.max},
                                 {"avg_ms", series.count == 0 ? 0.0 : series.total / static_cast<double>(series.count)}};
    }
    out["counters"] = std::move(counter_values);
    out["histograms"] = std::move(histogram_values);
    out["dropped_series"] = dropped_series;
    out["series_capacity"] = static_cast<std::uint64_t>(series_capacity);
    return out;
}

namespace {

double number_or_zero(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    // A missing or non-numeric field reads as 0, which is below any positive threshold, so it
    // raises no alert.
    return it != object.end() && it->is_number() ? it->get<double>() : 0.0;
}

// The integer part of a figure, truncated toward zero, in decimal.
std::string whole(double value) { return std::to_string(static_cast<std::int64_t>(value)); }

}  // namespace

std::vector<Alert> evaluate_alerts(const nlohmann::json& snapshot, const AlertThresholds& thresholds) {
    std::vector<Alert> alerts;
    if (!snapshot.is_object()) return alerts;

    auto counters = snapshot.find("counters");
    if (counters != snapshot.end() && counters->is_object()) {
        std::map<std::string, double> ok_total;
        std::map<std::string, double> err_total;
        for (auto it = counters->begin(); it != counters->end(); ++it) {
            if (!it->is_number()) continue;
            const std::string& key = it.key();
            // Keys are read as "name{labels}"; a key with no '{' takes no part in error rates.
            // Only label text containing "ok" or "err" counts, and "ok" is checked first.
            auto brace = key.find('{');
            if (brace == std::string::npos) continue;
            const std::string name = key.substr(0, brace);
            const std::string labels = key.substr(brace);
            if (labels.find("ok") != std::string::npos) ok_total[name] += it->get<double>();
            else if (labels.find("err") != std::string::npos) err_total[name] += it->get<double>();
        }
        // With the default thresholds, "calls{status=ok}" 90 and "calls{status=err}" 10 give a
        // rate of 10 / 100 = 0.1, which is at least 0.05 but below 0.25, so the result is a
        // warning "calls error rate 10%". A name with only ok series is never visited.
        for (const auto& [name, errors] : err_total) {
            auto ok = ok_total.find(name);
            const double total = (ok == ok_total.end() ? 0.0 : ok->second) + errors;
            // Counts that are all zero would divide by zero, so they raise nothing.
            if (total <= 0) continue;
            const double rate = errors / total;
            const char* severity = nullptr;
            if (rate >= thresholds.error_rate_critical) severity = "critical";
            else if (rate >= thresholds.error_rate_warn) severity = "warning";
            if (severity) alerts.push_back({severity, name, name + " error rate " + whole(rate * 100) + "%"});
        }
    }

    auto histograms = snapshot.find("histograms");
    if (histograms != snapshot.end() && histograms->is_object()) {
        for (auto it = histograms->begin(); it != histograms->end(); ++it) {
            if (!it->is_object()) continue;
            const std::string& key = it.key();
            const double avg = number_or_zero(*it, "avg_ms");
            const double max = number_or_zero(*it, "max_ms");
            const char* severity = nullptr;
            if (avg >= thresholds.avg_latency_critical_ms) severity = "critical";
            else if (avg >= thresholds.avg_latency_warn_ms) severity = "warning";
            if (severity) alerts.push_back({severity, key, key + " avg latency " + whole(avg) + "ms"});
            // The maximum is checked apart from the average, so one series can give both an
            // average alert and a max warning, in that order.
            if (max >= thresholds.max_latency_warn_ms)
                alerts.push_back({"warning", key, key + " max latency " + whole(max) + "ms"});
        }
    }
    return alerts;
}

std::string format_metrics_report(const nlohmann::json& snapshot, const AlertThresholds& thresholds) {
    // The replace handler swaps invalid UTF-8 in keys or strings for U+FFFD instead of throwing,
    // so a bad label cannot stop the report.
    std::string out = "\n[obs] metrics: " + snapshot.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    const auto alerts = evaluate_alerts(snapshot, thresholds);
    if (alerts.empty()) out += "[obs] no alerts\n";
    for (const auto& a : alerts) out += "[obs][" + a.severity + "] " + a.message + "\n";
    return out;
}

}  // namespace vesko::trace

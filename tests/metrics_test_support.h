// Shared by the metrics tests: writing into a string, and a set of families of every kind.
#pragma once

#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/metrics.h"

namespace metrics_test {

using Writer = bool (*)(std::span<const metrics::MetricFamily>, const metrics::Sink&);

inline std::string written(Writer write, std::span<const metrics::MetricFamily> families) {
  std::string out;
  bool ok = write(families, [&](std::string_view bytes) {
    out.append(bytes);
    return true;
  });
  if (!ok) out += "<write failed>";
  return out;
}

// Families in gathered order with labels, escapes, a summary, a time stamp and a negative zero.
// Names follow the exposition lint rules, so a checker has nothing to complain about.
inline std::vector<metrics::MetricFamily> every_kind_families() {
  using metrics::MetricType;
  std::vector<metrics::MetricFamily> families;
  families.push_back({"build_info", "Build information, \"quoted\" and \\ back-slashed.",
                      MetricType::gauge,
                      {{.labels = {{"version", "v1.2 \"rc\"\\\n\t°C"}}, .value = 1}}});
  families.push_back({"gc_pause_seconds", "Pauses of collection cycles.\nSecond line.",
                      MetricType::summary,
                      {{.summary = {4, 0.5, {{0, 0.0001}, {0.25, 0.1}, {0.5, 0.125}, {0.75, 0.2}, {1, 0.3}}}},
                       {.labels = {{"kind", "forced"}}, .summary = {0, 0, {}}}}});
  families.push_back({"humidity_percentage", "Percentage of atmospheric humidity.",
                      MetricType::gauge, {{.value = -0.0}}});
  families.push_back({"odd_readings", "Readings of no fixed kind.", MetricType::untyped,
                      {{.value = std::numeric_limits<double>::infinity(), .timestamp_ms = 1700000000123},
                       {.labels = {{"sensor", "b"}}, .value = -1.5e-07, .timestamp_ms = -5}}});
  families.push_back({"scrape_requests_total", "Total number of scrapes by HTTP status code.",
                      MetricType::counter,
                      {{.labels = {{"code", "200"}}, .value = 3}, {.labels = {{"code", "500"}}, .value = 0}}});
  families.push_back({"temperature_in_celsius", "Current temperature in celsius.", MetricType::gauge,
                      {{.value = 21.299999237060547}}});
  return families;
}

}  // namespace metrics_test

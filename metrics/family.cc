// Helpers for collect functions: families and samples made from a descriptor.
#include <algorithm>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "metrics/metrics.h"

namespace metrics {

// Builds collect output in two steps: a family is appended with its descriptor's name, help and
// type, then samples are appended to it with their labels filled in, and the caller sets each
// value through the returned reference. Both references point into vectors, so a later append to
// the same vector may leave them dangling.
std::string_view type_name(MetricType type) {
  switch (type) {
    case MetricType::counter: return "counter";
    case MetricType::gauge: return "gauge";
    case MetricType::summary: return "summary";
    case MetricType::untyped: return "untyped";
    case MetricType::histogram: return "histogram";
  }
  return "untyped";
}

MetricFamily& append_family(std::vector<MetricFamily>& out, const Desc& desc, MetricType type) {
  MetricFamily& family = out.emplace_back();
  family.name = desc.fq_name;
  family.help = desc.help;
  family.type = type;
  return family;
}

Metric& append_metric(MetricFamily& family, const Desc& desc,
                      std::initializer_list<std::string_view> label_values) {
  Metric& metric = family.metrics.emplace_back();
  metric.labels.reserve(desc.const_labels.size() + desc.variable_labels.size());
  metric.labels = desc.const_labels;
  const std::string_view* value = label_values.begin();
  for (const std::string& name : desc.variable_labels) {
    // Values pair with the variable labels by position; a missing one becomes an empty string and
    // surplus ones are ignored.
    std::string_view text = value != label_values.end() ? *value++ : std::string_view();
    metric.labels.push_back({name, std::string(text)});
  }
  // Constant labels from new_desc are already in name order, so only added variable labels call
  // for a sort.
  if (!desc.variable_labels.empty()) {
    std::sort(metric.labels.begin(), metric.labels.end(),
              [](const LabelPair& a, const LabelPair& b) { return a.name < b.name; });
  }
  return metric;
}

}  // namespace metrics

// Gathering: collect every collector, file samples into families by name, check each sample and
// put families and samples in their order.
#include <algorithm>
#include <memory>
#include <numeric>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "metrics/metrics.h"
#include "metrics/metrics_internal.h"

namespace metrics {
namespace {

bool label_name_less(const LabelPair& a, const LabelPair& b) { return a.name < b.name; }

// name{a="x",b="y"}, naming a sample in an error text.
std::string sample_text(std::string_view name, const Metric& metric) {
  std::string out = quote(name);
  out += " {";
  append_quoted_labels(out, metric.labels);
  out += '}';
  return out;
}

// The label a family type reserves for its own series, if any.
std::string_view reserved_label(MetricType type) {
  if (type == MetricType::summary) return "quantile";
  if (type == MetricType::histogram) return "le";
  return {};
}

// The first fault of one sample filed into `family`, or "".
std::string sample_fault(const MetricFamily& family, const MetricFamily& source, Metric& metric) {
  if (source.help != family.help) {
    return "collected metric " + sample_text(source.name, metric) + " has help " + quote(source.help) +
           " but should have " + quote(family.help);
  }
  if (source.type != family.type) {
    return "collected metric " + sample_text(source.name, metric) + " has type " +
           std::string(type_name(source.type)) + " but should have " +
           std::string(type_name(family.type));
  }
  if (!std::is_sorted(metric.labels.begin(), metric.labels.end(), label_name_less)) {
    std::sort(metric.labels.begin(), metric.labels.end(), label_name_less);
  }
  std::string_view reserved = reserved_label(family.type);
  for (std::size_t i = 0; i < metric.labels.size(); ++i) {
    const std::string& name = metric.labels[i].name;
    if (!valid_label_name(name)) {
      return "collected metric " + sample_text(source.name, metric) + " has invalid label name " +
             quote(name);
    }
    if (i > 0 && metric.labels[i - 1].name == name) {
      return "collected metric " + sample_text(source.name, metric) +
             " has two or more labels with the same name: " + name;
    }
    if (!reserved.empty() && name == reserved) {
      return "collected metric " + sample_text(source.name, metric) + " has the label " +
             quote(name) + ", which its type keeps for its own series";
    }
  }
  return {};
}

// Label count, then label values in label-name order, then label names. The names come after
// the values only so that equal label sets always end up side by side.
int compare_labels(const Metric& a, const Metric& b) {
  if (a.labels.size() != b.labels.size()) return a.labels.size() < b.labels.size() ? -1 : 1;
  for (std::size_t i = 0; i < a.labels.size(); ++i) {
    if (int c = a.labels[i].value.compare(b.labels[i].value); c != 0) return c;
  }
  for (std::size_t i = 0; i < a.labels.size(); ++i) {
    if (int c = a.labels[i].name.compare(b.labels[i].name); c != 0) return c;
  }
  return 0;
}

// Then the time stamp; a sample without one counts as 0.
bool sample_less(const Metric& a, const Metric& b) {
  if (int c = compare_labels(a, b); c != 0) return c < 0;
  return a.timestamp_ms.value_or(0) < b.timestamp_ms.value_or(0);
}

// Sorts the samples and drops each that repeats the label set of the one before it.
void order_samples(MetricFamily& family, std::vector<std::string>& errors) {
  std::sort(family.metrics.begin(), family.metrics.end(), sample_less);
  auto kept = family.metrics.begin();
  for (auto it = family.metrics.begin(); it != family.metrics.end(); ++it) {
    if (it != family.metrics.begin() && compare_labels(*std::prev(kept), *it) == 0) {
      errors.push_back("collected metric " + sample_text(family.name, *it) +
                       " was collected before with the same name and label values");
      continue;
    }
    if (kept != it) *kept = std::move(*it);
    ++kept;
  }
  family.metrics.erase(kept, family.metrics.end());
}

// Drops every family whose name is a series name of a summary or histogram family.
void drop_series_clashes(std::vector<MetricFamily>& families, std::vector<std::string>& errors) {
  std::vector<bool> dropped(families.size(), false);
  const auto find = [&](const std::string& name) {
    auto it = std::lower_bound(families.begin(), families.end(), name,
                               [](const MetricFamily& f, const std::string& n) { return f.name < n; });
    return it != families.end() && it->name == name ? it - families.begin() : -1;
  };
  for (const MetricFamily& family : families) {
    bool histogram = family.type == MetricType::histogram;
    if (family.type != MetricType::summary && !histogram) continue;
    for (std::string_view suffix : {"_count", "_sum", "_bucket"}) {
      if (suffix == "_bucket" && !histogram) continue;
      auto at = find(family.name + std::string(suffix));
      if (at < 0 || dropped[at]) continue;
      dropped[at] = true;
      errors.push_back("collected metric named " + quote(families[at].name) +
                       " collides with previously collected " + std::string(type_name(family.type)) +
                       " named " + quote(family.name));
    }
  }
  std::size_t kept = 0;
  for (std::size_t i = 0; i < families.size(); ++i) {
    if (dropped[i]) continue;
    if (kept != i) families[kept] = std::move(families[i]);
    ++kept;
  }
  families.resize(kept);
}

}  // namespace

std::string GatherResult::error_text() const {
  if (errors.empty()) return {};
  if (errors.size() == 1) return errors.front();
  std::string out = std::to_string(errors.size()) + " error(s) occurred:";
  for (const std::string& error : errors) {
    out += "\n* ";
    out += error;
  }
  return out;
}

GatherResult file_families(std::vector<MetricFamily> collected) {
  // Sort an index, not the families, and keep collection order within a name (stable), so
  // that the first family of a name sets its help and type.
  std::vector<std::size_t> order(collected.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return collected[a].name < collected[b].name; });

  GatherResult result;
  result.families.reserve(collected.size());
  for (std::size_t run = 0; run < order.size();) {
    std::size_t end = run + 1;
    while (end < order.size() && collected[order[end]].name == collected[order[run]].name) ++end;
    // The first family of the run becomes the gathered one, its samples checked in place.
    MetricFamily family = std::move(collected[order[run]]);
    if (!valid_metric_name(family.name)) {
      result.errors.push_back("collected metric " + quote(family.name) + " is not a valid metric name");
      run = end;
      continue;
    }
    std::erase_if(family.metrics, [&](Metric& metric) {
      std::string fault = sample_fault(family, family, metric);
      if (fault.empty()) return false;
      result.errors.push_back(std::move(fault));
      return true;
    });
    for (std::size_t i = run + 1; i < end; ++i) {
      MetricFamily& source = collected[order[i]];
      for (Metric& metric : source.metrics) {
        std::string fault = sample_fault(family, source, metric);
        if (!fault.empty()) {
          result.errors.push_back(std::move(fault));
          continue;
        }
        family.metrics.push_back(std::move(metric));
      }
    }
    run = end;
    if (family.metrics.empty()) continue;
    order_samples(family, result.errors);
    result.families.push_back(std::move(family));
  }
  drop_series_clashes(result.families, result.errors);
  return result;
}

GatherResult gather(const Registry& registry) {
  std::vector<std::shared_ptr<const Collector>> collectors = registry.collectors();
  std::vector<MetricFamily> collected;
  collected.reserve(64);
  // One after another on this thread: each collector is cheap, and reading at slightly
  // different moments is all the data model promises.
  for (const std::shared_ptr<const Collector>& c : collectors) {
    if (c->collect) c->collect(collected);
  }
  return file_families(std::move(collected));
}

}  // namespace metrics

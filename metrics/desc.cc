// Descriptors: the fixed description of a metric, its construction error and its registry keys.
#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "metrics/metrics.h"
#include "metrics/metrics_internal.h"

namespace metrics {
namespace {

// Length-prefixed, so no two different lists of parts give the same key.
void append_key_part(std::string& key, std::string_view part) {
  // The parts "ab", "c" give "2:ab1:c", while "a", "bc" give "1:a2:bc".
  key += std::to_string(part.size());
  key += ':';
  key.append(part);
}

// Returns the first fault found, or an empty string: the metric name is checked first, then each
// label name, then duplicates across both kinds of label.
std::string construction_error(const Desc& desc) {
  if (!valid_metric_name(desc.fq_name)) return quote(desc.fq_name) + " is not a valid metric name";
  std::vector<std::string_view> names;
  for (const LabelPair& label : desc.const_labels) names.push_back(label.name);
  for (const std::string& name : desc.variable_labels) names.push_back(name);
  for (std::string_view name : names) {
    if (!valid_label_name(name)) {
      return quote(name) + " is not a valid label name for metric " + quote(desc.fq_name);
    }
  }
  // Sorting brings equal names side by side for adjacent_find. It moves only the views, so the
  // label order in desc is kept.
  std::sort(names.begin(), names.end());
  if (std::adjacent_find(names.begin(), names.end()) != names.end()) {
    return "duplicate label names in constant and variable labels for metric " + quote(desc.fq_name);
  }
  return {};
}

}  // namespace

// Never rejects its input: a faulty descriptor is returned too, with the reason in `error` and
// both keys filled in.
Desc new_desc(std::string fq_name, std::string help, std::vector<std::string> variable_labels,
              const std::map<std::string, std::string>& const_labels) {
  Desc desc;
  desc.fq_name = std::move(fq_name);
  desc.help = std::move(help);
  desc.variable_labels = std::move(variable_labels);
  for (const auto& [name, value] : const_labels) desc.const_labels.push_back({name, value});  // map order: by name
  desc.error = construction_error(desc);

  // The identity takes the constant labels' values but not their names: metric "up" with a="x"
  // gives "2:up1:x". The values follow label-name order, so equal label maps give equal keys.
  append_key_part(desc.identity, desc.fq_name);
  for (const LabelPair& label : desc.const_labels) append_key_part(desc.identity, label.value);

  // The dimensions key joins the help text and all label names, sorted, so neither the order of
  // the variable labels nor which labels are constant changes it. Help "h" with labels b and a
  // gives "1:h1:a1:b".
  std::vector<std::string_view> names;
  for (const LabelPair& label : desc.const_labels) names.push_back(label.name);
  for (const std::string& name : desc.variable_labels) names.push_back(name);
  std::sort(names.begin(), names.end());
  append_key_part(desc.dimensions, desc.help);
  for (std::string_view name : names) append_key_part(desc.dimensions, name);
  return desc;
}

std::string desc_string(const Desc& desc) {
  std::string out = "Desc{fqName: ";
  append_quoted(out, desc.fq_name);
  out += ", help: ";
  append_quoted(out, desc.help);
  out += ", constLabels: {";
  append_quoted_labels(out, desc.const_labels);
  out += "}, variableLabels: [";
  // Variable label names are written bare with a blank between them, unlike the quoted texts
  // before.
  for (std::size_t i = 0; i < desc.variable_labels.size(); ++i) {
    if (i > 0) out += ' ';
    out += desc.variable_labels[i];
  }
  out += "]}";
  return out;
}

}  // namespace metrics

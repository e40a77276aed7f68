// Metrics for the Prometheus data model: gauges, counter families, constant gauges, descriptors, a
// registry that refuses clashing collectors, gathering with per-scrape checks, and four writers.
//
// Offers: plain data (MetricFamily, Metric) between collecting and printing; the writers are pure
// functions of it and stream family by family into a Sink. Leaves out: HTTP (the scrape handler
// lives in scrape.h), histograms with buckets, exemplars, unregistering.
//
//   metrics::Gauge temperature = metrics::new_gauge({.name = "temperature_in_celsius",
//                                                    .help = "Current temperature in celsius."});
//   metrics::must_register(metrics::default_registry(), metrics::collector(temperature));
//   metrics::set(temperature, 21.5);
//   metrics::GatherResult got = metrics::gather(metrics::default_registry());
//   bool sent = metrics::write_text(got.families, sink);
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace metrics {

// ---------------------------------------------------------------------------------------------
// Plain data: what collectors fill and writers print.

// Numbered as the wire format's enumeration.
enum class MetricType { counter = 0, gauge = 1, summary = 2, untyped = 3, histogram = 4 };

struct LabelPair {
  std::string name{};
  std::string value{};
};

struct Quantile {
  double quantile = 0;  // 0 to 1
  double value = 0;
};

struct Summary {
  std::uint64_t sample_count = 0;
  double sample_sum = 0;
  std::vector<Quantile> quantiles{};  // ascending by quantile
};

// One sample. `value` serves counter, gauge and untyped families; `summary` serves summaries.
// Histogram is a type name only (no collector here fills buckets); writers print such a sample's
// value as for untyped.
struct Metric {
  std::vector<LabelPair> labels{};  // sorted by name once gathered
  double value = 0;
  Summary summary{};
  std::optional<std::int64_t> timestamp_ms{};
};

struct MetricFamily {
  std::string name{};
  std::string help{};
  MetricType type = MetricType::untyped;
  std::vector<Metric> metrics{};
};

// "counter", "gauge", "summary", "untyped", "histogram".
std::string_view type_name(MetricType type);

// ---------------------------------------------------------------------------------------------
// Names and descriptors.

// Metric name rule: [a-zA-Z_:][a-zA-Z0-9_:]*, ASCII only.
bool valid_metric_name(std::string_view name);
// Label name rule: [a-zA-Z_][a-zA-Z0-9_]*, and no "__" prefix (reserved).
bool valid_label_name(std::string_view name);

// The parts joined by "_", empty ones left out; an empty name gives an empty full name.
std::string full_name(std::string_view name_space, std::string_view subsystem, std::string_view name);

// A double-quoted copy of `text`: \" \\ \n \t \r, other control bytes and bytes of invalid UTF-8
// as \xNN; valid non-ASCII UTF-8 kept as it is.
std::string quote(std::string_view text);
void append_quoted(std::string& out, std::string_view text);

// The description of one metric, fixed at creation. Never fails: a bad name or label name stays
// in `error`, and registration reports it.
struct Desc {
  std::string fq_name{};
  std::string help{};
  std::vector<LabelPair> const_labels{};       // sorted by name
  std::vector<std::string> variable_labels{};  // in the order label values are given
  std::string error{};                         // construction error; empty when valid
  std::string identity{};    // registry key: full name and constant label values
  std::string dimensions{};  // registry key: help and all label names, sorted
};

Desc new_desc(std::string fq_name, std::string help, std::vector<std::string> variable_labels,
              const std::map<std::string, std::string>& const_labels);

// "Desc{fqName: %q, help: %q, constLabels: {%s}, variableLabels: %v}".
std::string desc_string(const Desc& desc);

// ---------------------------------------------------------------------------------------------
// Collectors.

// Anything that can be registered: what it will send, and a way to send it. Both functions must
// be safe to call from any thread, and whatever they capture must outlive the registry.
struct Collector {
  std::function<void(std::vector<Desc>& out)> describe{};
  // Appends families; gathering merges families of one name and checks every sample.
  std::function<void(std::vector<MetricFamily>& out)> collect{};
};

// Helpers for collect functions.
// Appends an empty family with the descriptor's full name and help.
MetricFamily& append_family(std::vector<MetricFamily>& out, const Desc& desc, MetricType type);
// Appends a sample carrying the descriptor's constant labels and `label_values` for its variable
// labels (in the order of desc.variable_labels; missing ones are empty), sorted by name.
Metric& append_metric(MetricFamily& family, const Desc& desc,
                      std::initializer_list<std::string_view> label_values = {});

// ---------------------------------------------------------------------------------------------
// Gauges.

struct GaugeOpts {
  std::string name_space{};
  std::string subsystem{};
  std::string name{};
  std::string help{};
  std::map<std::string, std::string> const_labels{};
};

// A 64-bit float kept as its bit pattern in one atomic word; a new gauge holds +0.
// Not movable (the word is shared with scrapes): keep it where it is made, e.g. a global.
struct Gauge {
  Desc desc{};
  std::atomic<std::uint64_t> bits{0};
};

Gauge new_gauge(const GaugeOpts& opts);
// One seq_cst exchange; lock-free, no retry.
void set(Gauge& gauge, double value);
// Compare-and-swap loop; for gauges that several threads move up and down.
void add(Gauge& gauge, double delta);
// One atomic load.
double value(const Gauge& gauge);
// A collector sending the gauge as one untimestamped sample. The gauge must outlive it.
Collector collector(Gauge& gauge);

// A gauge that never changes, such as build information carried in constant labels.
Collector const_gauge(const GaugeOpts& opts, double value);

// ---------------------------------------------------------------------------------------------
// Counter families with one variable label.

using CounterOpts = GaugeOpts;

// One series of a counter family; only grows.
struct Counter {
  std::string label_value{};
  std::atomic<std::uint64_t> bits{0};  // a 64-bit float
  Counter* next = nullptr;             // list of the family's series, newest first
};

// Lock-free once the series exists.
void add(Counter& counter, double delta);
void inc(Counter& counter);
double value(const Counter& counter);

// Owns its series and the lock under which a new series is created. Lookups walk an append-only
// list without locking.
class CounterFamily {
 public:
  CounterFamily(const CounterOpts& opts, std::string label_name,
                std::initializer_list<std::string_view> initial_label_values = {});
  CounterFamily(const CounterFamily&) = delete;
  CounterFamily& operator=(const CounterFamily&) = delete;
  ~CounterFamily();

  // The series for `label_value`, created at 0 on first use.
  Counter& with_label_value(std::string_view label_value);
  const Desc& desc() const { return desc_; }
  // Calls `each` for every series, newest first.
  void for_each(const std::function<void(const Counter&)>& each) const;

 private:
  Desc desc_;
  std::mutex create_mutex_;
  std::atomic<Counter*> head_{nullptr};
};

// A collector sending one counter sample per series. The family must outlive it.
Collector collector(CounterFamily& family);

// ---------------------------------------------------------------------------------------------
// Registry.

// A refused registration; no refusal when `text` is empty. Tests as true when refused, like
// std::error_code.
struct [[nodiscard]] RegisterError {
  std::string text{};
  bool already_registered = false;  // a collector with the same descriptors is registered
  Collector existing{};             // that collector, when already_registered
  explicit operator bool() const { return !text.empty(); }
};

// Owns the registered collectors and their descriptor keys. Registration takes the lock
// exclusively; gathering takes it shared only while listing the collectors.
class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  RegisterError register_collector(Collector collector);
  // The registered collectors, in order of registration. Shared, so listing them for a gather
  // copies pointers only.
  std::vector<std::shared_ptr<const Collector>> collectors() const;

 private:
  struct Entry {
    std::shared_ptr<const Collector> collector;
    std::vector<std::string> identities;  // sorted; compared for duplicate collectors
  };
  mutable std::shared_mutex mutex_;
  std::vector<Entry> entries_;
  std::set<std::string, std::less<>> identities_;                       // every registered one
  std::map<std::string, std::string, std::less<>> dimensions_by_name_;  // full name -> dimensions
};

// Registers or ends the process: on refusal writes "panic: " + text, a line end and a stack
// report to standard error, and exits with status 2.
void must_register(Registry& registry, Collector collector);

// The process-wide registry, built on first use (safe during static initialisation).
Registry& default_registry();

// Registers the library's own collectors in the default registry while it is being built.
// Defined in default_collectors.cc. Must use `registry` and never call default_registry().
void install_default_collectors(Registry& registry);

// ---------------------------------------------------------------------------------------------
// Gathering.

struct GatherResult {
  std::vector<MetricFamily> families{};  // checked, sorted by name, none empty
  std::vector<std::string> errors{};     // samples failing the checks are left out
  // "" when none; one error's own text; else "%d error(s) occurred:" and "\n* " + each text.
  std::string error_text() const;
};

// Collects every registered collector on the calling thread and files the result.
GatherResult gather(const Registry& registry);

// The second half of gather: merges families by name, checks each sample, drops empty families
// and orders families by name and samples by label count, label values, label names, time stamp.
GatherResult file_families(std::vector<MetricFamily> collected);

// ---------------------------------------------------------------------------------------------
// Writers. Each streams family by family into a Sink, and stops at the first failed write.

// Takes bytes; returns false when they could not be written.
using Sink = std::function<bool(std::string_view bytes)>;

// Text exposition format 0.0.4.
[[nodiscard]] bool write_text(std::span<const MetricFamily> families, const Sink& sink);
// Protocol-buffers wire format, each family preceded by its length as a varint.
[[nodiscard]] bool write_delimited(std::span<const MetricFamily> families, const Sink& sink);
// Protocol-buffers text format, one field a line, each family followed by an empty line.
[[nodiscard]] bool write_proto_text(std::span<const MetricFamily> families, const Sink& sink);
// Protocol-buffers text format, each family on one line.
[[nodiscard]] bool write_compact_text(std::span<const MetricFamily> families, const Sink& sink);

// One family appended to `out`, as the writers above send it.
void append_text(std::string& out, const MetricFamily& family);
void append_delimited(std::string& out, const MetricFamily& family);
void append_proto_text(std::string& out, const MetricFamily& family);
void append_compact_text(std::string& out, const MetricFamily& family);

// Numbers. The text format's rule: "1", "0" (also for -0), "-1", "NaN", "+Inf", "-Inf", else as
// append_shortest.
void append_text_number(std::string& out, double value);
// Shortest round-trip digits; plain form for decimal exponents -4 to 5 (21.5, 123456, 0.0001),
// else exponent form with at least two exponent digits (1e+06, 9.999999747378752e-05). Writes
// "-0" for negative zero and "inf", "-inf", "nan" for the rest.
void append_shortest(std::string& out, double value);

}  // namespace metrics

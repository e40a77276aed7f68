// Gathering: families merged by name and sorted, samples ordered, empty families dropped, and
// the per-scrape checks with their error texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "metrics/metrics.h"

namespace {

using metrics::LabelPair;
using metrics::Metric;
using metrics::MetricFamily;
using metrics::MetricType;

// The label sets of a family's samples, as {a=1,b=2} texts, in order.
std::vector<std::string> label_sets(const MetricFamily& family) {
  std::vector<std::string> out;
  for (const Metric& m : family.metrics) {
    std::string text = "{";
    // The text holds just the opening brace before the first label, so a size above 1 means that a
    // comma is needed: "{a=1" is followed by ",b=2".
    for (const LabelPair& l : m.labels) text += (text.size() > 1 ? "," : "") + l.name + "=" + l.value;
    out.push_back(text + "}");
  }
  return out;
}

std::vector<std::string> names(const std::vector<MetricFamily>& families) {
  std::vector<std::string> out;
  for (const MetricFamily& f : families) out.push_back(f.name);
  return out;
}

TEST(MetricsGather, RegistryFamiliesSortedMergedAndCounted) {
  metrics::Gauge temperature =
      metrics::new_gauge({.name = "temperature_in_celsius", .help = "Current temperature in celsius."});
  metrics::Gauge humidity =
      metrics::new_gauge({.name = "humidity_percentage", .help = "Percentage of atmospheric humidity."});
  // Three codes are given up front and so show up as zero before any use; 404 appears later,
  // through its first increment, and must be sorted in between 200 and 500.
  metrics::CounterFamily scrapes({.name = "scrape_requests_total", .help = "Scrapes."}, "code",
                                 {"200", "500", "503"});
  // Has no starting values and is never incremented, so it has no series, and its family must be
  // missing from the result although its name would sort first.
  metrics::CounterFamily unused({.name = "aaa_unused_total", .help = "Never used."}, "cause");
  metrics::Registry registry;
  for (metrics::Collector c :
       {metrics::collector(temperature), metrics::collector(humidity), metrics::collector(scrapes),
        metrics::collector(unused),
        // Two collectors of one family, told apart by a constant label.
        metrics::const_gauge({.name = "build_info", .help = "Build.", .const_labels = {{"version", "b"}}}, 1),
        metrics::const_gauge({.name = "build_info", .help = "Build.", .const_labels = {{"version", "a"}}}, 1)}) {
    // Registering gives back something that tests false on success. The two build_info collectors
    // pass because their constant label values differ, and they are added as b, then a, so that
    // the sorting has work to do.
    ASSERT_FALSE(registry.register_collector(c));
  }
  // The values change after registration, so the gather below must read the live gauges and
  // counters, not a copy from when they were registered.
  metrics::set(temperature, 21.5);
  metrics::inc(scrapes.with_label_value("404"));
  metrics::add(scrapes.with_label_value("200"), 2);

  metrics::GatherResult got = metrics::gather(registry);
  EXPECT_EQ(got.error_text(), "");
  EXPECT_EQ(names(got.families), (std::vector<std::string>{"build_info", "humidity_percentage",
                                                           "scrape_requests_total", "temperature_in_celsius"}));
  EXPECT_EQ(label_sets(got.families[0]), (std::vector<std::string>{"{version=a}", "{version=b}"}));
  EXPECT_EQ(label_sets(got.families[2]),
            (std::vector<std::string>{"{code=200}", "{code=404}", "{code=500}", "{code=503}"}));
  // Positions follow the sorted codes: 0 is 200, 1 is 404 and 3 is 503, which nobody touched.
  EXPECT_EQ(got.families[2].metrics[0].value, 2);
  EXPECT_EQ(got.families[2].metrics[1].value, 1);
  EXPECT_EQ(got.families[2].metrics[3].value, 0);
  EXPECT_EQ(got.families[2].type, MetricType::counter);
  EXPECT_EQ(got.families[3].metrics[0].value, 21.5);
  EXPECT_EQ(got.families[1].metrics[0].value, 0) << "a new gauge holds +0";
}

TEST(MetricsGather, SampleOrder) {
  // Samples with fewer labels come first. Among equals the values are compared as text, in label
  // name order, and the names themselves don't count: 10, 2, 9, Z, a puts a=9 between b=2 and b=Z.
  // With two labels the first value decides before the second, so 1,9 stands ahead of 2,1.
  std::vector<MetricFamily> collected = {
      {"m", "h", MetricType::untyped,
       {{.labels = {{"b", "2"}}},
        {.labels = {{"a", "2"}, {"b", "1"}}},
        {},
        {.labels = {{"a", "1"}, {"b", "9"}}},
        {.labels = {{"b", "10"}}},
        {.labels = {{"a", "9"}}},
        {.labels = {{"b", "Z"}}},
        {.labels = {{"b", "a"}}},
        {.labels = {{"b", "1"}, {"a", "1"}}}}},  // unsorted labels are put in name order
  };
  metrics::GatherResult got = metrics::file_families(collected);
  EXPECT_EQ(got.error_text(), "");
  ASSERT_EQ(got.families.size(), 1u);
  EXPECT_EQ(label_sets(got.families[0]),
            (std::vector<std::string>{"{}", "{b=10}", "{b=2}", "{a=9}", "{b=Z}", "{b=a}", "{a=1,b=1}",
                                      "{a=1,b=9}", "{a=2,b=1}"}));
}

TEST(MetricsGather, ChecksDropFaultySamples) {
  const Metric plain{};
  const Metric x1{.labels = {{"x", "1"}}};
  // A kept entry reads like "m:{} {x=1}", the family name and then its label sets in order, with @
  // and the time stamp after a sample that has one.
  struct Case {
    const char* what;
    std::vector<MetricFamily> collected;
    std::vector<std::string> kept;  // family: label sets
    std::vector<std::string> errors;
  };
  // The first family collected under a name sets the help and type that later ones are held to,
  // and a fault costs the sample, not its good neighbours. The name collisions don't depend on
  // order: s_count is collected before the summary s and is still the one refused. A summary
  // claims the _sum and _count names but not _bucket, which a histogram does claim. With no
  // samples it claims nothing, so s_sum stays.
  const std::vector<Case> cases = {
      {"help differs", {{"m", "a", MetricType::gauge, {plain}}, {"m", "b", MetricType::gauge, {x1}}},
       {"m:{}"}, {R"(collected metric "m" {x="1"} has help "b" but should have "a")"}},
      {"type differs", {{"m", "a", MetricType::gauge, {plain}}, {"m", "a", MetricType::counter, {x1}}},
       {"m:{}"}, {R"(collected metric "m" {x="1"} has type counter but should have gauge)"}},
      {"invalid label name", {{"m", "a", MetricType::gauge, {{.labels = {{"1x", "v"}}}, plain}}},
       {"m:{}"}, {R"(collected metric "m" {1x="v"} has invalid label name "1x")"}},
      {"repeated label name",
       {{"m", "a", MetricType::gauge, {{.labels = {{"a", "1"}, {"a", "2"}}}}}},
       {}, {R"(collected metric "m" {a="1",a="2"} has two or more labels with the same name: a)"}},
      {"repeated label set", {{"m", "a", MetricType::gauge, {x1, plain}}, {"m", "a", MetricType::gauge, {x1}}},
       {"m:{} {x=1}"}, {R"(collected metric "m" {x="1"} was collected before with the same name and label values)"}},
      {"quantile label on a summary", {{"s", "a", MetricType::summary, {{.labels = {{"quantile", "1"}}}}}},
       {}, {R"(collected metric "s" {quantile="1"} has the label "quantile", which its type keeps for its own series)"}},
      {"invalid family name", {{"bad-name", "a", MetricType::gauge, {plain}}},
       {}, {R"(collected metric "bad-name" is not a valid metric name)"}},
      {"summary series names",
       {{"s_count", "a", MetricType::gauge, {plain}}, {"s", "a", MetricType::summary, {plain}},
        {"s_sum", "a", MetricType::counter, {plain}}, {"s_bucket", "a", MetricType::gauge, {plain}}},
       {"s:{}", "s_bucket:{}"},
       {R"(collected metric named "s_count" collides with previously collected summary named "s")",
        R"(collected metric named "s_sum" collides with previously collected summary named "s")"}},
      {"histogram series names",
       {{"h", "a", MetricType::histogram, {plain}}, {"h_bucket", "a", MetricType::gauge, {plain}}},
       {"h:{}"}, {R"(collected metric named "h_bucket" collides with previously collected histogram named "h")"}},
      {"an empty summary has no series", {{"s", "a", MetricType::summary, {}}, {"s_sum", "a", MetricType::gauge, {plain}}},
       {"s_sum:{}"}, {}},
      {"a time stamp doesn't make a label set new, the earliest is kept",
       {{"m", "a", MetricType::gauge, {{.timestamp_ms = 5}, {.timestamp_ms = 3}}}},
       {"m:{}@3"}, {R"(collected metric "m" {} was collected before with the same name and label values)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Goes straight to the filing step with hand-made families, because faults such as these are
    // easier to build without collectors and a registry.
    metrics::GatherResult got = metrics::file_families(c.collected);
    std::vector<std::string> kept;
    for (const MetricFamily& f : got.families) {
      std::string text = f.name + ":";
      std::vector<std::string> sets = label_sets(f);
      // label_sets keeps the order of the samples, so one index serves both the texts and the
      // metrics.
      for (std::size_t i = 0; i < sets.size(); ++i) {
        text += (i > 0 ? " " : "") + sets[i];
        if (f.metrics[i].timestamp_ms) text += "@" + std::to_string(*f.metrics[i].timestamp_ms);
      }
      // Runs for a family without samples too, so one left behind empty would show as "m:" and
      // fail the comparison.
      kept.push_back(text);
    }
    EXPECT_EQ(kept, c.kept);
    EXPECT_EQ(got.errors, c.errors);
  }
}

TEST(MetricsGather, CombinedErrorText) {
  // A single error is given as it stands; the count and the starred list appear from two errors
  // on.
  metrics::GatherResult one{{}, {"first"}};
  EXPECT_EQ(one.error_text(), "first");
  metrics::GatherResult three{{}, {"first", "second", "third"}};
  EXPECT_EQ(three.error_text(), "3 error(s) occurred:\n* first\n* second\n* third");

  // Errors of several kinds in one gather, with the good samples still sent.
  metrics::Gauge ok = metrics::new_gauge({.name = "ok", .help = "h"});
  metrics::Registry registry;
  ASSERT_FALSE(registry.register_collector(metrics::collector(ok)));
  // This collector describes nothing and still registers, so its families are first checked when
  // they are gathered.
  ASSERT_FALSE(registry.register_collector(metrics::Collector{
      [](std::vector<metrics::Desc>&) {},
      [](std::vector<MetricFamily>& out) {
        // The gauge registered above already gives ok the help text "h", so this sample is the one
        // dropped.
        out.push_back({"ok", "other", MetricType::gauge, {{.labels = {{"a", "1"}}}}});
        out.push_back({"z", "h", MetricType::gauge, {{.labels = {{"__a", "1"}}}}});
      }}));
  metrics::GatherResult got = metrics::gather(registry);
  EXPECT_EQ(got.error_text(),
            "2 error(s) occurred:\n"
            R"(* collected metric "ok" {a="1"} has help "other" but should have "h")" "\n"
            R"(* collected metric "z" {__a="1"} has invalid label name "__a")");
  // Family z lost its only sample and goes with it, while the good sample of ok is still
  // delivered.
  EXPECT_EQ(names(got.families), std::vector<std::string>{"ok"});
}

}  // namespace

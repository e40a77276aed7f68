// The run-time collector's 27 families, and the size classes of the allocation accounting.
#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "metrics/collectors.h"

namespace {

using metrics::MetricFamily;
using metrics::MetricType;

// Starts from an empty vector on each call, so the family count and order a test sees come from a
// single collect run.
std::vector<MetricFamily> collect_runtime() {
  std::vector<MetricFamily> families;
  metrics::runtime_collector().collect(families);
  return families;
}

// Linear search by exact name. The result points into `families`, so it is good only while that
// vector lives and is not changed; a missing name gives null, which the tests assert on before
// they dereference.
const MetricFamily* find_family(const std::vector<MetricFamily>& families, std::string_view name) {
  for (const MetricFamily& family : families) {
    if (family.name == name) return &family;
  }
  return nullptr;
}

TEST(RuntimeCollector, SendsTwentySevenFamiliesWithValidUniqueNamesBeforeTheGauges) {
  std::vector<MetricFamily> families = collect_runtime();
  ASSERT_EQ(families.size(), 27u);
  std::set<std::string> names;
  std::map<MetricType, int> types;
  for (const MetricFamily& family : families) {
    SCOPED_TRACE(family.name);
    EXPECT_TRUE(metrics::valid_metric_name(family.name));
    // A gather lists families by name, so sorting below "humidity_percentage" is what puts every
    // run-time family ahead of the exporter's gauges. The registry test below relies on this when
    // it indexes position 27.
    EXPECT_LT(family.name, "humidity_percentage");
    EXPECT_FALSE(family.help.empty());
    // One metric per family is also what lets the later tests read `metrics[0]` without checking
    // the size first.
    EXPECT_EQ(family.metrics.size(), 1u);
    // `insert` returns a pair whose second member is false when the name was already in the set,
    // so a duplicate fails here under its own name.
    EXPECT_TRUE(names.insert(family.name).second) << "repeated";
    ++types[family.type];
  }
  // Comparing whole maps also fails on a type not listed here. The counts add up to the total
  // asserted above: 4 + 22 + 1 = 27.
  EXPECT_EQ(types, (std::map<MetricType, int>{
                       {MetricType::counter, 4}, {MetricType::gauge, 22}, {MetricType::summary, 1}}));

  // What it describes is what it sends.
  std::vector<metrics::Desc> descs;
  metrics::runtime_collector().describe(descs);
  std::set<std::string> described;
  for (const metrics::Desc& desc : descs) {
    EXPECT_TRUE(desc.error.empty()) << desc.error;
    described.insert(desc.fq_name);
  }
  // Both sides are sets, so the order of the descriptors does not matter, only that neither side
  // has a name the other lacks.
  EXPECT_EQ(described, names);

  // The gatherer's checks pass, _sum and _count series of the summary included.
  metrics::GatherResult filed = metrics::file_families(std::move(families));
  // `families` was moved from in the call above, so from here on only `filed` and the copies in
  // `names` may be read.
  EXPECT_TRUE(filed.errors.empty()) << filed.error_text();
  EXPECT_EQ(filed.families.size(), 27u);
}

TEST(RuntimeCollector, RegistersBesideTheOtherCollectorsOfTheExporter) {
  metrics::Registry registry;
  // A result that tests true is a refusal, so EXPECT_FALSE demands that the collector was
  // accepted.
  EXPECT_FALSE(registry.register_collector(metrics::process_collector()));
  EXPECT_FALSE(registry.register_collector(metrics::runtime_collector()));
  metrics::Gauge humidity = metrics::new_gauge({.name = "humidity_percentage", .help = "h"});
  metrics::Gauge temperature = metrics::new_gauge({.name = "temperature_in_celsius", .help = "t"});
  EXPECT_FALSE(registry.register_collector(metrics::collector(humidity)));
  EXPECT_FALSE(registry.register_collector(metrics::collector(temperature)));
  metrics::GatherResult got = metrics::gather(registry);
  EXPECT_TRUE(got.errors.empty()) << got.error_text();
  // Stops the test on a mismatch, because the fixed indexes below would otherwise read past the
  // end. The layout is 0 to 26 run-time, 27 humidity, 28 to 34 process and 35 temperature, 36 in
  // all.
  ASSERT_EQ(got.families.size(), 27u + 7u + 2u);
  // The run-time families come first, then the humidity gauge and the process families.
  EXPECT_EQ(got.families[27].name, "humidity_percentage");
  EXPECT_TRUE(got.families[28].name.starts_with("process_"));
  EXPECT_EQ(got.families.back().name, "temperature_in_celsius");
}

TEST(RuntimeCollector, SendsTheFixedFamiliesOfARunTimeWithoutCollector) {
  std::vector<MetricFamily> families = collect_runtime();

  const MetricFamily* threads = find_family(families, "cxx_threads");
  ASSERT_NE(threads, nullptr);
  EXPECT_EQ(threads->help, "Number of OS threads created.");
  // The live count depends on the process, so only a lower bound is checked; the thread running
  // this test already makes it one.
  EXPECT_GE(threads->metrics[0].value, 1);
  const MetricFamily* tasks = find_family(families, "cxx_tasks");
  ASSERT_NE(tasks, nullptr);
  EXPECT_GE(tasks->metrics[0].value, 1);

  const MetricFamily* last = find_family(families, "cxx_last_collection_time_seconds");
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->help, "Number of seconds since 1970 of last garbage collection.");
  // With no garbage collector there is never a last cycle, so the family is still sent but stays
  // at zero, as do the pause summary and the pointer lookups below.
  EXPECT_EQ(last->metrics[0].value, 0);

  const MetricFamily* pause = find_family(families, "cxx_collection_pause_seconds");
  ASSERT_NE(pause, nullptr);
  EXPECT_EQ(pause->help, "A summary of the pause duration of garbage collection cycles.");
  EXPECT_EQ(pause->type, MetricType::summary);
  std::string text;
  metrics::append_text(text, *pause);
  // The full text is compared so that the quantile order, the label format and the closing _sum
  // and _count lines are all pinned at once.
  EXPECT_EQ(text,
            "# HELP cxx_collection_pause_seconds A summary of the pause duration of garbage "
            "collection cycles.\n"
            "# TYPE cxx_collection_pause_seconds summary\n"
            "cxx_collection_pause_seconds{quantile=\"0\"} 0\n"
            "cxx_collection_pause_seconds{quantile=\"0.25\"} 0\n"
            "cxx_collection_pause_seconds{quantile=\"0.5\"} 0\n"
            "cxx_collection_pause_seconds{quantile=\"0.75\"} 0\n"
            "cxx_collection_pause_seconds{quantile=\"1\"} 0\n"
            "cxx_collection_pause_seconds_sum 0\n"
            "cxx_collection_pause_seconds_count 0\n");

  const MetricFamily* info = find_family(families, "cxx_info");
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->type, MetricType::gauge);
  EXPECT_EQ(info->metrics[0].value, 1);
  ASSERT_EQ(info->metrics[0].labels.size(), 1u);
  EXPECT_EQ(info->metrics[0].labels[0].name, "version");
  EXPECT_EQ(info->metrics[0].labels[0].value, metrics::runtime_version());
  EXPECT_FALSE(metrics::runtime_version().empty());

  const MetricFamily* lookups = find_family(families, "cxx_memory_pointer_lookups_total");
  ASSERT_NE(lookups, nullptr);
  EXPECT_EQ(lookups->type, MetricType::counter);
  EXPECT_EQ(lookups->metrics[0].value, 0);
}

TEST(SizeClasses, MapABlockToTheFirstClassThatHoldsIt) {
  const std::array<std::uint32_t, metrics::size_class_count>& bytes = metrics::size_class_bytes();
  // `is_sorted` accepts equal neighbours, and `adjacent_find` returning the end rules them out.
  // Together they demand strictly rising bounds, without which two classes could hold the same
  // sizes.
  EXPECT_TRUE(std::is_sorted(bytes.begin(), bytes.end()));
  EXPECT_EQ(std::adjacent_find(bytes.begin(), bytes.end()), bytes.end());
  struct Case {
    std::size_t block, size_class;
  };
  // The cases sit on both sides of class bounds. For example 8 maps to class 1 and 9 to class 2,
  // so with the checks below the bound of class 1 must be exactly 8; likewise 320 and 321 fix the
  // bound of class 33 at 320.
  const Case cases[] = {
      {0, 0},     {1, 1},      {8, 1},      {9, 2},      {24, 3},     {256, 32},
      {257, 33},  {320, 33},   {321, 34},   {4096, 48},  {32767, 60}, {32768, 60},
      {32769, 61}, {1u << 30, 61},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.block);
    EXPECT_EQ(metrics::size_class_of(c.block), c.size_class);
    // An index at or beyond `size_class_count` stands for blocks larger than the table covers and
    // has no upper bound to compare with.
    if (c.size_class < metrics::size_class_count) {
      EXPECT_GE(bytes[c.size_class], c.block);
    }
    // The class below must be too small, which makes the answer the first fitting class and not
    // just a fitting one. Class 0 has none below it, and its index minus one would wrap around.
    if (c.size_class > 0) {
      EXPECT_LT(bytes[c.size_class - 1], c.block);
    }
  }
}

// All threads call one shared collector, while each scrape fills a vector of its own, so the
// collector's internals are the only state under contention.
TEST(RuntimeCollectorConcurrency, ServesScrapesAtTheSameTime) {
  metrics::Collector collector = metrics::runtime_collector();
  std::vector<std::thread> scrapers;
  std::atomic<int> complete{0};
  for (int t = 0; t < 4; ++t) {
    scrapers.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        std::vector<MetricFamily> families;
        collector.collect(families);
        // Threads only count complete scrapes; the verdict is given after the joins, when 4
        // threads of 50 rounds must have added up to 200.
        if (families.size() == 27) complete.fetch_add(1);
      }
    });
  }
  for (std::thread& scraper : scrapers) scraper.join();
  EXPECT_EQ(complete.load(), 4 * 50);
}

}  // namespace

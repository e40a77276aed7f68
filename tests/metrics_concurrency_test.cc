// Gauges and counters updated from many threads while other threads gather and write.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "metrics/metrics.h"
#include "tests/metrics_test_support.h"

namespace {

// Six writer threads change two gauges and a counter family while two other threads keep gathering
// the registry and formatting the result. The gatherers loop until the writers are joined and the
// flag is set, and count anything odd in a shared atomic. After the last join the final values are
// compared with the number of updates made.
constexpr int writer_threads = 6;
constexpr int rounds = 20000;

TEST(MetricsConcurrency, UpdatesDuringGathers) {
  metrics::Gauge temperature =
      metrics::new_gauge({.name = "temperature_in_celsius", .help = "Current temperature in celsius."});
  metrics::Gauge in_flight = metrics::new_gauge({.name = "scrapes_in_flight", .help = "In flight."});
  metrics::CounterFamily scrapes({.name = "scrape_requests_total", .help = "Scrapes."}, "code", {"200"});
  metrics::Registry registry;
  ASSERT_FALSE(registry.register_collector(metrics::collector(temperature)));
  ASSERT_FALSE(registry.register_collector(metrics::collector(in_flight)));
  ASSERT_FALSE(registry.register_collector(metrics::collector(scrapes)));

  // Every value ever set is a small whole number of halves, so a torn read would show.
  std::atomic<bool> done{false};
  std::atomic<int> bad_reads{0};
  std::vector<std::thread> gatherers;
  for (int g = 0; g < 2; ++g) {
    gatherers.emplace_back([&] {
      while (!done.load()) {
        metrics::GatherResult got = metrics::gather(registry);
        if (!got.errors.empty()) ++bad_reads;
        for (const metrics::MetricFamily& f : got.families) {
          for (const metrics::Metric& m : f.metrics) {
            // Doubling, truncating and halving gives back a multiple of one half: 49.5 becomes 99,
            // then 49.5, while 0.3 becomes 0 and is counted.
            if (m.value < 0 || m.value != static_cast<double>(static_cast<long>(m.value * 2)) / 2) ++bad_reads;
          }
        }
        if (metrics_test::written(metrics::write_text, got.families).empty()) ++bad_reads;
      }
    });
  }
  std::vector<std::thread> writers;
  for (int t = 0; t < writer_threads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < rounds; ++i) {
        // Adding 1 before taking it away keeps the shared sum at zero or above at every moment,
        // which the gatherers' negative check relies on.
        metrics::add(in_flight, 1);
        metrics::set(temperature, (i % 100) / 2.0);
        // New series appear while others are read and incremented.
        metrics::inc(scrapes.with_label_value(std::to_string(200 + (i + t) % 9)));
        metrics::add(in_flight, -1);
      }
    });
  }
  // Writers are joined before the flag is set, so gathering spans all updates.
  for (std::thread& w : writers) w.join();
  done = true;
  for (std::thread& g : gatherers) g.join();

  EXPECT_EQ(bad_reads.load(), 0);
  EXPECT_EQ(metrics::value(in_flight), 0);
  double total = 0;
  std::set<std::string> codes;
  scrapes.for_each([&](const metrics::Counter& c) {
    total += metrics::value(c);
    EXPECT_TRUE(codes.insert(c.label_value).second) << "series made twice: " << c.label_value;
  });
  EXPECT_EQ(total, writer_threads * rounds);
  // The codes run from 200 to 208, and only "200" existed at the start.
  EXPECT_EQ(codes.size(), 9u);
}

}  // namespace

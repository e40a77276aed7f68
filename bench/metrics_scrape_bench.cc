// One whole scrape through the real "/metrics" handler over the default registry (the process and
// run-time collectors, two gauges, the handler's own metrics), plain and gzip, from one and from
// many threads at once; and each piece of it alone: the two collectors, one memory reading and
// the C allocator's own figure.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <string>
#include <string_view>
#include <vector>

#include "metrics/collectors.h"
#include "metrics/metrics.h"
#include "metrics/scrape.h"
#include "service/handler.h"

// Heap allocations so far, counted by the replaced operator new of metrics_bench_alloc.cc.
std::uint64_t allocation_count();

namespace {

struct ScrapeTarget {
  metrics::Gauge temperature = metrics::new_gauge(
      {.name = "temperature_in_celsius", .help = "Current temperature in celsius."});
  metrics::Gauge humidity = metrics::new_gauge(
      {.name = "humidity_percentage", .help = "Percentage of atmospheric humidity."});
  service::Handler handler;
};

// Built once for the process, as the exporter's main does.
ScrapeTarget& target() {
  static ScrapeTarget* made = [] {
    auto* t = new ScrapeTarget;
    metrics::Registry& registry = metrics::default_registry();
    metrics::must_register(registry, metrics::collector(t->temperature));
    metrics::must_register(registry, metrics::collector(t->humidity));
    t->handler = metrics::build_scrape_handler(registry);
    return t;
  }();
  return *made;
}

// `total`, counted across all threads, per iteration of all of them; set by the first thread only,
// as the counters of the threads are added up.
void set_per_scrape(benchmark::State& state, const char* name, double total) {
  if (state.thread_index() != 0) return;
  state.counters[name] =
      total / static_cast<double>(state.iterations()) / static_cast<double>(state.threads());
}

struct Sent {
  std::size_t bytes = 0;
  std::size_t sends = 0;  // overflow calls plus the final one: the server's sends of body bytes
};

// Serves one request as the server would, dropping the bytes at each overflow.
Sent scrape_once(const service::Handler& handler, bool gzip) {
  Sent sent;
  service::ResponseWriter reply([&sent](service::ResponseWriter& writer, std::string_view more) {
    sent.bytes += writer.buffered_body().size() + more.size();
    ++sent.sends;
    writer.mark_streaming();
    writer.clear_buffered_body();
    return true;
  });
  service::Request request;
  request.method = "GET";
  request.target = request.path = "/metrics";
  request.headers.push_back({"Host", "127.0.0.1:8080"});
  if (gzip) request.headers.push_back({"Accept-Encoding", "gzip"});
  handler(reply, request);
  sent.bytes += reply.buffered_body().size();
  ++sent.sends;
  return sent;
}

void scrape_benchmark(benchmark::State& state, bool gzip) {
  const service::Handler& handler = target().handler;
  Sent last;
  std::uint64_t before = allocation_count();
  for (auto _ : state) last = scrape_once(handler, gzip);
  set_per_scrape(state, "allocs", static_cast<double>(allocation_count() - before));
  state.counters["bytes"] = benchmark::Counter(static_cast<double>(last.bytes),
                                               benchmark::Counter::kAvgThreads);
  state.counters["sends"] = benchmark::Counter(static_cast<double>(last.sends),
                                               benchmark::Counter::kAvgThreads);
}

void BM_Scrape(benchmark::State& state) { scrape_benchmark(state, false); }
void BM_ScrapeGzip(benchmark::State& state) { scrape_benchmark(state, true); }
BENCHMARK(BM_Scrape)->ThreadRange(1, 16)->UseRealTime();
BENCHMARK(BM_ScrapeGzip)->ThreadRange(1, 16)->UseRealTime();

void BM_GatherDefault(benchmark::State& state) {
  target();
  for (auto _ : state) {
    metrics::GatherResult got = metrics::gather(metrics::default_registry());
    benchmark::DoNotOptimize(got.families.data());
  }
}
BENCHMARK(BM_GatherDefault)->ThreadRange(1, 16)->UseRealTime();

void collector_benchmark(benchmark::State& state, const metrics::Collector& collector) {
  std::vector<metrics::MetricFamily> out;
  std::uint64_t before = allocation_count();
  for (auto _ : state) {
    out.clear();
    collector.collect(out);
    benchmark::DoNotOptimize(out.data());
  }
  set_per_scrape(state, "allocs", static_cast<double>(allocation_count() - before));
  state.counters["families"] =
      benchmark::Counter(static_cast<double>(out.size()), benchmark::Counter::kAvgThreads);
}

void BM_ProcessCollector(benchmark::State& state) {
  static const metrics::Collector collector = metrics::process_collector();
  collector_benchmark(state, collector);
}
void BM_RuntimeCollector(benchmark::State& state) {
  static const metrics::Collector collector = metrics::runtime_collector();
  collector_benchmark(state, collector);
}
BENCHMARK(BM_ProcessCollector)->ThreadRange(1, 16)->UseRealTime();
BENCHMARK(BM_RuntimeCollector)->ThreadRange(1, 16)->UseRealTime();

void BM_ReadMemoryStats(benchmark::State& state) {
  for (auto _ : state) {
    metrics::MemoryStats stats = metrics::read_memory_stats();
    benchmark::DoNotOptimize(stats.threads);
  }
}
BENCHMARK(BM_ReadMemoryStats);

// The C allocator's own figure alone; it walks every arena, so it grows with the threads that
// have allocated.
void BM_Mallinfo2(benchmark::State& state) {
  for (auto _ : state) {
    struct mallinfo2 heap = ::mallinfo2();
    benchmark::DoNotOptimize(heap.arena);
  }
}
BENCHMARK(BM_Mallinfo2);

}  // namespace

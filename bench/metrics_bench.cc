// Gathering and writing a registry shaped like a full scrape (38 families) in each format, with
// zlib at level 6 compressing the text exposition as the yardstick. A counting operator new shows
// the heap allocations of each step.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/metrics.h"

// Heap allocations so far, counted by the replaced operator new of metrics_bench_alloc.cc.
std::uint64_t allocation_count();

namespace {

using metrics::Collector;
using metrics::MetricFamily;
using metrics::MetricType;

// Everything the registry gathers lives here for the life of the benchmark.
struct Scrape {
  // Pointers, not gauges: as the vector grows only the pointers move, so the references that
  // gauge() handed out stay good.
  std::vector<metrics::Gauge*> gauges;  // owned for the process, like the program's globals
  metrics::CounterFamily scrapes{{.name = "scrape_requests_total",
                                  .help = "Total number of scrapes by HTTP status code."},
                                 "code",
                                 {"200", "500", "503"}};
  // Holds the collectors of everything above plus the run-time-like one; full_scrape() fills it
  // and gather() reads it.
  metrics::Registry registry;
};

// Makes a gauge on the heap and notes it in s.gauges, but does not register it. The loop at the
// end of full_scrape() does that for all of them.
metrics::Gauge& gauge(Scrape& s, std::string name, std::string help) {
  auto* g = new metrics::Gauge{metrics::new_gauge({.name = std::move(name), .help = std::move(help)})};
  s.gauges.push_back(g);
  return *g;
}

// 27 run-time-like families: 4 counters, 21 gauges, a pause summary of 5 quantiles, build info.
Collector runtime_like() {
  std::vector<metrics::Desc> descs;
  for (int i = 0; i < 25; ++i) {
    // Indexes 0 to 3 are named as counters: i = 3 gives runtime_memory_figure_3_total, i = 4 gives
    // runtime_memory_figure_4_bytes. The collect function below repeats the test i < 4 to choose
    // the type, so the two must change together.
    descs.push_back(metrics::new_desc("runtime_memory_figure_" + std::to_string(i) + (i < 4 ? "_total" : "_bytes"),
                                      "A memory figure of the run time, number " + std::to_string(i) + ".", {}, {}));
  }
  // Lands at index 25, and the info family after it at 26. The collect function finds both by
  // these fixed positions.
  descs.push_back(metrics::new_desc("runtime_gc_pause_seconds",
                                    "A summary of the pause duration of garbage collection cycles.", {}, {}));
  descs.push_back(metrics::new_desc("runtime_info", "Information about the run time.", {}, {{"version", "c++20 g++12"}}));
  // A collector is a describe function and a collect function. Each captures its own copy of
  // descs, as the local vector is gone once this function returns.
  return Collector{
      [descs](std::vector<metrics::Desc>& out) { out.insert(out.end(), descs.begin(), descs.end()); },
      [descs](std::vector<MetricFamily>& out) {
        for (int i = 0; i < 25; ++i) {
          MetricType type = i < 4 ? MetricType::counter : MetricType::gauge;
          // A different value for each family: i = 0 gives 1060921 and i = 24 gives 26226745.
          metrics::append_metric(metrics::append_family(out, descs[i], type), descs[i]).value =
              1048576.0 * (i + 1) + 12345;
        }
        metrics::Metric& pause =
            metrics::append_metric(metrics::append_family(out, descs[25], MetricType::summary), descs[25]);
        pause.summary = {1234, 0.0567, {{0, 1.2e-05}, {0.25, 2.5e-05}, {0.5, 4.1e-05}, {0.75, 8.8e-05}, {1, 0.0031}}};
        // An info metric is a constant 1; what it tells is in its labels.
        metrics::append_metric(metrics::append_family(out, descs[26], MetricType::gauge), descs[26]).value = 1;
      }};
}

// Builds the registry on the first call and hands out the same one afterwards. It is never
// deleted, so the gauges and the counter family outlive the collectors made from them.
Scrape& full_scrape() {
  static Scrape* s = [] {
    auto* made = new Scrape;
    must_register(made->registry, runtime_like());
    const char* const process[][2] = {
        {"process_cpu_seconds_total", "Total user and system CPU time spent in seconds."},
        {"process_virtual_memory_bytes", "Virtual memory size in bytes."},
        {"process_resident_memory_bytes", "Resident memory size in bytes."},
        {"process_start_time_seconds", "Start time of the process since unix epoch in seconds."},
        {"process_open_fds", "Number of open file descriptors."},
        {"process_max_fds", "Maximum number of open file descriptors."},
        {"process_virtual_memory_max_bytes", "Maximum amount of virtual memory available in bytes."},
    };
    // All seven get 1700000000.37, a value with many digits to format, whatever the name says.
    for (const auto& p : process) set(gauge(*made, p[0], p[1]), 1.7e9 + 0.37);
    set(gauge(*made, "temperature_in_celsius", "Current temperature in celsius."), 21.299999237060547);
    set(gauge(*made, "humidity_percentage", "Percentage of atmospheric humidity."), 45.70000076293945);
    set(gauge(*made, "scrape_requests_in_flight", "Current number of scrapes being served."), 1);
    // Has to follow the last gauge() call: a gauge made later would not be registered, and the
    // count checked in gathered() would fall short.
    for (metrics::Gauge* g : made->gauges) must_register(made->registry, metrics::collector(*g));
    must_register(made->registry, metrics::collector(made->scrapes));
    metrics::add(made->scrapes.with_label_value("200"), 41);
    return made;
  }();
  return *s;
}

// Gathers once and keeps the result, so the writing benchmarks time the writing alone.
const std::vector<MetricFamily>& gathered() {
  static const std::vector<MetricFamily> families = [] {
    metrics::GatherResult got = metrics::gather(full_scrape().registry);
    // 27 run-time-like families, 7 process gauges, 3 other gauges and 1 counter family make 38. A
    // family added or dropped above must change this number, or the program aborts.
    if (!got.errors.empty() || got.families.size() != 38) std::abort();
    return got.families;
  }();
  return families;
}

// Counts metrics, not output lines: the pause summary is one sample here, with its five quantiles.
std::size_t samples_of(const std::vector<MetricFamily>& families) {
  std::size_t n = 0;
  for (const MetricFamily& f : families) n += f.metrics.size();
  return n;
}

void BM_Gather(benchmark::State& state) {
  Scrape& s = full_scrape();
  // Read after full_scrape() has returned, so building the registry is not counted.
  std::uint64_t before = allocation_count();
  for (auto _ : state) {
    // The result is destroyed at the end of each pass, so its release is timed along with the
    // gathering.
    metrics::GatherResult got = metrics::gather(s.registry);
    benchmark::DoNotOptimize(got.families.data());
  }
  state.counters["allocs_per_gather"] =
      static_cast<double>(allocation_count() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Gather);

using Writer = bool (*)(std::span<const MetricFamily>, const metrics::Sink&);

// Shared body of the four format benchmarks, which differ only in the writer passed in.
void write_benchmark(benchmark::State& state, Writer write) {
  const std::vector<MetricFamily>& families = gathered();
  std::size_t bytes = 0;
  // Adds up sizes and drops the text, so no output buffer adds its own allocations or copying to
  // the figures.
  metrics::Sink sink = [&](std::string_view piece) {
    bytes += piece.size();
    benchmark::DoNotOptimize(piece.data());
    return true;
  };
  // The families and the sink both exist by now; what they allocated stays out of the count.
  std::uint64_t before = allocation_count();
  for (auto _ : state) {
    if (!write(families, sink)) state.SkipWithError("write failed");
  }
  double iterations = static_cast<double>(state.iterations());
  double allocs = static_cast<double>(allocation_count() - before) / iterations;
  state.counters["allocs_per_write"] = allocs;
  state.counters["allocs_per_sample"] = allocs / static_cast<double>(samples_of(families));
  // bytes has grown over all iterations, so the division gives the size of one exposition, while
  // SetBytesProcessed below takes the undivided total.
  state.counters["bytes"] = static_cast<double>(bytes) / iterations;
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_WriteText(benchmark::State& state) { write_benchmark(state, metrics::write_text); }
void BM_WriteDelimited(benchmark::State& state) { write_benchmark(state, metrics::write_delimited); }
void BM_WriteProtoText(benchmark::State& state) { write_benchmark(state, metrics::write_proto_text); }
void BM_WriteCompactText(benchmark::State& state) { write_benchmark(state, metrics::write_compact_text); }
BENCHMARK(BM_WriteText);
BENCHMARK(BM_WriteDelimited);
BENCHMARK(BM_WriteProtoText);
BENCHMARK(BM_WriteCompactText);

// The yardstick: gzip at level 6 over the same text, one reused stream as a pooled compressor.
void BM_ZlibText(benchmark::State& state) {
  std::string text;
  // The text is collected before the timed loop, so only compression is measured.
  if (!metrics::write_text(gathered(), [&](std::string_view piece) {
        text.append(piece);
        return true;
      })) {
    state.SkipWithError("write failed");
    return;
  }
  // Zeroed because zlib reads the allocator fields at initialisation; null ones select its default
  // allocator.
  z_stream stream{};
  // Window bits 15 give a 32 KiB window, and adding 16 asks for a gzip header and trailer instead
  // of zlib ones. 8 is zlib's default memory level.
  if (deflateInit2(&stream, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    state.SkipWithError("deflateInit2 failed");
    return;
  }
  // deflateBound needs the initialised stream, as the bound depends on its settings. With this
  // much room a single deflate call can finish.
  std::vector<unsigned char> out(deflateBound(&stream, text.size()));
  std::size_t compressed = 0;
  for (auto _ : state) {
    // Keeps the stream's memory and settings, so an iteration does not pay for another
    // initialisation.
    deflateReset(&stream);
    stream.next_in = reinterpret_cast<Bytef*>(text.data());
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    // Z_STREAM_END means that all input was taken and the trailer written; Z_OK would mean the
    // output space ran out.
    if (deflate(&stream, Z_FINISH) != Z_STREAM_END) state.SkipWithError("deflate failed");
    compressed = out.size() - stream.avail_out;
    benchmark::DoNotOptimize(out.data());
  }
  deflateEnd(&stream);
  state.counters["bytes"] = static_cast<double>(text.size());
  state.counters["compressed_bytes"] = static_cast<double>(compressed);
  // Counts input bytes, so the rate is of uncompressed text and compares directly with that of
  // BM_WriteText.
  state.SetBytesProcessed(static_cast<std::int64_t>(text.size()) * state.iterations());
}
BENCHMARK(BM_ZlibText);

}  // namespace

BENCHMARK_MAIN();
